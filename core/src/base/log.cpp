/*
 * Builds the diagnostic logger from two environment variables and makes it spdlog's default.
 */
#include "base/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string>

namespace vyr {

void init_logger() {
    // This registers the name, so a second call would throw.
    auto logger = spdlog::stderr_color_mt("vyr");
    const char* level = std::getenv("VYR_LOG");
    // spdlog reads an unknown level name as off, not as warn.
    logger->set_level(level ? spdlog::level::from_str(level) : spdlog::level::warn);
    const char* style = std::getenv("VYR_LOG_STYLE");
    if (style && std::string(style) == "plain") {
        logger->set_pattern("%v");
    } else {
        logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e [%t] %^%l%$ %v");
    }
    spdlog::set_default_logger(logger);
}

}  // namespace vyr
