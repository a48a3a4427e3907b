// The log model shared by the log view and the log file: levels, file names, rotation, the
// local time of day used in timestamps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vyr::gui {

enum class Level : std::uint8_t { Info = 0, Warn = 1, Err = 2 };

struct LogLine {
    std::string text;  // as received, without its line terminator
    Level level = Level::Info;

    bool operator==(const LogLine&) const = default;
};

inline constexpr std::size_t MAX_OLD_LOGS = 19;
inline constexpr std::string_view LOG_PREFIX = "vyr-";

// "INFO", "WARN", "ERR " (four characters each).
std::string_view level_tag(Level level);

// Level of a core line given as INFO: ERR for "error", "failed" (any case) or "[!]"; WARN for
// "warn" or "timeout" (any case); else INFO. Lines given as WARN or ERR keep their level.
Level classify(std::string_view text, Level given);

// Local time minus UTC, in seconds, within -43200 ... 43200. Taken from the system's time-zone
// data once per process; 0 if the system cannot say.
std::int64_t local_offset_secs();
// local time of day minus UTC time of day, folded into -43200 ... 43200.
std::int64_t normalise_offset(std::int64_t local_time_of_day, std::int64_t utc_secs);

// "HH:MM:SS" of utc_secs + offset, modulo one day.
std::string time_of_day_text(std::int64_t utc_secs, std::int64_t offset);
// "vyr-YYYYMMDD-HHMMSS.log" for utc_secs + offset (not before 1970-01-01 00:00:00).
std::string log_file_name(std::int64_t utc_secs, std::int64_t offset);
// Deletes the entries named "vyr-..." with the smallest names until fewer than keep_old + 1
// remain, i.e. at most keep_old are left. Errors are ignored.
void rotate_logs(const std::filesystem::path& dir, std::size_t keep_old = MAX_OLD_LOGS);

// The text as it goes into the log file. An invite token carries the network secret, so a
// "[TOKEN] " line holding one word is filed with it shortened to its first characters and its
// length.
std::string file_text(std::string_view text);
// One log-file line: "[HH:MM:SS] TAG text\n".
std::string file_line(std::int64_t utc_secs, std::int64_t offset, Level level, std::string_view text);

}  // namespace vyr::gui
