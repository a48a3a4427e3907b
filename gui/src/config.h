// The panel's settings ("config.json") and the small functions used on settings values.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::gui {

inline constexpr const char* CONFIG_FILE_NAME = "config.json";
inline constexpr std::size_t MAX_RECENT_TOKENS = 5;

struct Config {
    bool host_mode = true;
    std::string secret;
    std::string port = "9443";
    std::vector<std::string> recent_tokens;  // newest first, at most 5, no duplicates
    std::string node_id;
    bool local_test = false;
    std::string punch_to;
    bool allow_lan = false;
    std::string last_host;
    // The tracker's base URL for the node list, host and guest starts; empty means the built-in
    // default. Optional in the file and written only when set, so a file without it stays as it
    // was and a panel that does not know the key reads the file unchanged.
    std::string tracker;

    bool operator==(const Config&) const = default;
};

// The settings directory: <per-user settings base>/VYR, or the working directory when the
// system names no base.
std::filesystem::path app_data_dir();
// The directory for log files: "logs" beside the program when it exists or can be made,
// else <app_data_dir>/logs. On Linux a program whose folder this user cannot write (an
// installed one) keeps its logs in the user's state directory instead ($XDG_STATE_HOME/vyr/logs,
// else ~/.local/state/vyr/logs).
std::filesystem::path logs_dir();
// The same for a program at `own_exe`.
std::filesystem::path logs_dir(const std::optional<std::filesystem::path>& own_exe);

// Reads a settings text. Nothing when the text is not a usable settings object (bad JSON, a
// wrong type, a required key missing, a member given twice, invalid UTF-8).
std::optional<Config> parse_config(std::string_view text);
// The file's text: pretty-printed, two-space indent, no final line feed.
std::string serialize_config(const Config& cfg);

struct LoadedConfig {
    Config config;
    std::optional<std::string> warning;  // "[CONFIG] ..." line, shown at WARN
};
// Loads <app_data_dir>/config.json (defaults when missing or unusable) and repairs it:
// a new node_id when it is not 36 bytes, an unusable punch_to cleared with a warning.
LoadedConfig load_config();
// The repair step alone, on a parsed or default record.
std::optional<std::string> repair_config(Config& cfg);
// Writes <app_data_dir>/config.json; errors are ignored.
void save_config(const Config& cfg);

// A new 36-character identifier in UUID layout.
std::string gen_uuid();
// True if the text is a short access code ("VYR-XXXXX", or the code alone) rather than an
// invite token or an address.
bool is_short_code(std::string_view text);

}  // namespace vyr::gui
