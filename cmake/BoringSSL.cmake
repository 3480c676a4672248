# BoringSSL from Debian's android-libboringssl-dev. Linked by full path with an
# rpath; OpenSSL 3 exports the same unversioned symbols, so it must never be
# found or linked next to it.
set(BORINGSSL_INCLUDE_DIR /usr/include/android CACHE PATH "BoringSSL headers")
set(BORINGSSL_LIB_DIR /usr/lib/x86_64-linux-gnu/android CACHE PATH "BoringSSL libraries")

foreach(_lib crypto ssl)
  if(NOT EXISTS ${BORINGSSL_LIB_DIR}/lib${_lib}.so)
    message(FATAL_ERROR "BoringSSL lib${_lib}.so not found in ${BORINGSSL_LIB_DIR}: install android-libboringssl-dev (scripts/setup)")
  endif()
endforeach()
if(NOT EXISTS ${BORINGSSL_INCLUDE_DIR}/openssl/ssl.h)
  message(FATAL_ERROR "BoringSSL headers not found in ${BORINGSSL_INCLUDE_DIR}: install android-libboringssl-dev")
endif()

add_library(boringssl::crypto SHARED IMPORTED GLOBAL)
set_target_properties(boringssl::crypto PROPERTIES
  IMPORTED_LOCATION ${BORINGSSL_LIB_DIR}/libcrypto.so
  IMPORTED_NO_SONAME FALSE
  INTERFACE_INCLUDE_DIRECTORIES ${BORINGSSL_INCLUDE_DIR})
add_library(boringssl::ssl SHARED IMPORTED GLOBAL)
set_target_properties(boringssl::ssl PROPERTIES
  IMPORTED_LOCATION ${BORINGSSL_LIB_DIR}/libssl.so
  INTERFACE_INCLUDE_DIRECTORIES ${BORINGSSL_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES boringssl::crypto)

# The android libraries are not on the loader's default path.
list(APPEND CMAKE_BUILD_RPATH ${BORINGSSL_LIB_DIR})
list(APPEND CMAKE_INSTALL_RPATH ${BORINGSSL_LIB_DIR})
