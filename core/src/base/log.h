// Diagnostic logger for library diagnostics only (spdlog on standard error).
//   VYR_LOG        level: trace, debug, info, warn, error, critical, off (default: warn)
//   VYR_LOG_STYLE  "plain" for bare messages, "full" for time, thread and level (default: full)
// The program's own lines never go through here; see output.h.
#pragma once

namespace vyr {

void init_logger();

}  // namespace vyr
