/*
 * Builds the names and lines of the log file and keeps the number of old files down. file_line
 * joins the time, the level tag and the text, which first passes through file_text to shorten a
 * token. Times are UTC seconds plus an offset given by the caller; local_offset_secs supplies that
 * offset and holds the only state here.
 */
#include "logfile.h"

#include "platform.h"
#include "text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace vyr::gui {

namespace {

constexpr std::int64_t SECS_PER_DAY = 86400;
constexpr std::int64_t HALF_DAY = 43200;
constexpr std::string_view TOKEN_PREFIX = "[TOKEN] ";
constexpr std::size_t TOKEN_SHOWN = 8;

// In C++ % keeps the sign of the dividend, so -3600 would stay negative; here it becomes 82800 for
// a day of 86400.
std::int64_t floor_mod(std::int64_t a, std::int64_t m) { return ((a % m) + m) % m; }

// Year, month and day of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
    // Shifted so that years start on 1 March and a leap day ends its year. Day 11016 (2000-02-29)
    // becomes 730484: era 4, doe 146096, yoe 399, doy 365, mp 11, hence day 29, month 2 and, with
    // one added for January and February, year 2000.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

}  // namespace

std::string_view level_tag(Level level) {
    switch (level) {
    case Level::Warn: return "WARN";
    case Level::Err: return "ERR ";
    case Level::Info: break;
    }
    return "INFO";
}

Level classify(std::string_view text, Level given) {
    if (given != Level::Info) return given;
    std::string lower = to_lower_ascii(text);
    // Tested before the warning words, so a line with both "failed" and "timeout" is Err.
    if (contains(lower, "error") || contains(lower, "failed") || contains(text, "[!]")) return Level::Err;
    if (contains(lower, "warn") || contains(lower, "timeout")) return Level::Warn;
    return Level::Info;
}

std::int64_t normalise_offset(std::int64_t local_time_of_day, std::int64_t utc_secs) {
    // 01:00 local at 23:00 UTC gives 3600 - 82800 = -79200, folded below to 7200.
    std::int64_t offset = local_time_of_day - floor_mod(utc_secs, SECS_PER_DAY);
    if (offset < -HALF_DAY) offset += SECS_PER_DAY;
    if (offset > HALF_DAY) offset -= SECS_PER_DAY;
    return offset;
}

std::int64_t local_offset_secs() {
    static std::once_flag once;
    static std::int64_t offset = 0;
    // Runs once, also when threads race for it; a clock change later in the process is not
    // followed.
    std::call_once(once, [] {
        std::time_t now = std::time(nullptr);
        if (auto local = platform::local_time_of_day(now)) offset = normalise_offset(*local, now);
    });
    return offset;
}

std::string time_of_day_text(std::int64_t utc_secs, std::int64_t offset) {
    std::int64_t t = floor_mod(utc_secs + offset, SECS_PER_DAY);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(t / 3600), static_cast<int>(t / 60 % 60),
                  static_cast<int>(t % 60));
    return buf;
}

std::string log_file_name(std::int64_t utc_secs, std::int64_t offset) {
    std::int64_t local = std::max<std::int64_t>(utc_secs + offset, 0);
    int y = 0;
    unsigned mo = 0, d = 0;
    civil_from_days(local / SECS_PER_DAY, y, mo, d);
    std::int64_t t = local % SECS_PER_DAY;
    char buf[64];
    std::snprintf(buf, sizeof buf, "vyr-%04d%02u%02u-%02d%02d%02d.log", y, mo, d, static_cast<int>(t / 3600),
                  static_cast<int>(t / 60 % 60), static_cast<int>(t % 60));
    return buf;
}

void rotate_logs(const std::filesystem::path& dir, std::size_t keep_old) {
    std::vector<std::filesystem::path> old;
    std::error_code ec;
    // A missing directory or a failed step sets ec and ends the loop instead of throwing.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (starts_with(name, LOG_PREFIX)) old.push_back(it->path());
    }
    std::sort(old.begin(), old.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
    // i counts files tried, not files deleted, so a failed remove still moves on. With 25 files
    // and 19 kept, i runs from 0 to 5. The subtraction cannot wrap, as the loop ends at i ==
    // old.size() at the latest.
    for (std::size_t i = 0; old.size() - i > keep_old; ++i) std::filesystem::remove(old[i], ec);
}

std::string file_text(std::string_view text) {
    if (!starts_with(text, TOKEN_PREFIX)) return std::string(text);
    // Trimmed first, so outer spaces neither add to the length nor make one token look like
    // several words.
    std::string_view token = trim(text.substr(TOKEN_PREFIX.size()));
    // Only a single word is a token; "[TOKEN] v=4 contacts=1 ..." describes one and stays.
    if (token.size() <= TOKEN_SHOWN || token.find_first_of(" \t") != std::string_view::npos)
        return std::string(text);
    return std::string(TOKEN_PREFIX) + std::string(utf8_prefix(token, TOKEN_SHOWN)) + "... (" +
           std::to_string(token.size()) + " chars)";
}

std::string file_line(std::int64_t utc_secs, std::int64_t offset, Level level, std::string_view text) {
    // Appended piece by piece: g++ 12 wrongly warns (-Wrestrict) on "[" + std::string.
    std::string line = "[";
    line += time_of_day_text(utc_secs, offset);
    line += "] ";
    line += level_tag(level);
    line += ' ';
    line += file_text(text);
    line += '\n';
    return line;
}

}  // namespace vyr::gui
