// The program's own output lines. Each line is written whole, with its line feed, in one locked
// write, so lines from different threads never interleave (the control panel parses them).
// Library diagnostics go through the logger (log.h), never through here.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace vyr {

enum class Stream { out, err };

void write_line(Stream stream, std::string_view line);

// One line on standard output; the line feed is added.
template <typename... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
    write_line(Stream::out, fmt::format(f, std::forward<Args>(args)...));
}

// One line on standard error; the line feed is added.
template <typename... Args>
void say_err(fmt::format_string<Args...> f, Args&&... args) {
    write_line(Stream::err, fmt::format(f, std::forward<Args>(args)...));
}

// Tests divert lines to a sink while it is installed; the real streams see nothing then.
using LineSink = std::function<void(Stream, std::string_view)>;
void set_line_sink(LineSink sink);

}  // namespace vyr
