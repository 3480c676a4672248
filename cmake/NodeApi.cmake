include_guard(GLOBAL)
# Node-API headers and node-addon-api from zvosAddon/node_modules (npm ci).
# zv_node_module(target sources...) builds a Node-API MODULE named target.node.
set(ZV_NODE_MODULES ${CMAKE_SOURCE_DIR}/zvosAddon/node_modules)
if(NOT EXISTS ${ZV_NODE_MODULES}/node-api-headers/include/node_api.h OR
   NOT EXISTS ${ZV_NODE_MODULES}/node-addon-api/napi.h)
  message(FATAL_ERROR "Node-API headers missing: run scripts/setup (npm ci in zvosAddon/)")
endif()

add_library(zv_node_api INTERFACE)
target_include_directories(zv_node_api SYSTEM INTERFACE
  ${ZV_NODE_MODULES}/node-api-headers/include ${ZV_NODE_MODULES}/node-addon-api)
target_compile_definitions(zv_node_api INTERFACE NAPI_VERSION=8 NAPI_DISABLE_CPP_EXCEPTIONS
  NODE_ADDON_API_DISABLE_DEPRECATED)

function(zv_node_module target)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".node"
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE -fno-exceptions)
  target_link_libraries(${target} PRIVATE zv_node_api)
  # Node-API symbols come from the host process.
  target_link_options(${target} PRIVATE -Wl,--allow-shlib-undefined
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/node_module.map)
endfunction()
