// The SDK's two JSON readers: the agent configuration and the initialisation
// settings (read without acting on them, so the input makes no folders).
#include <cstddef>
#include <cstdint>
#include <string>

#include <memory>

#include <spdlog/logger.h>

#include "Util/SpdLogStream.h"
#include "agentservice/ZVAgentServiceMgr.h"
#include "interface/AgentConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Records of refused input would only slow the run down.
    static const bool quiet = [] {
        auto logger = std::make_shared<spdlog::logger>("fuzz");
        logger->set_level(spdlog::level::off);
        toolkit::setDefaultLogger(logger);
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char *>(data), size);
    ZVN::AgentConfig config;
    ZVN::AgentConfig::configParse(text, config);
    ZVN::InitSettings settings;
    ZVN::readInitSettings(text.c_str(), settings);
    return 0;
}
