/*
 * Writes each line under one mutex, to the installed sink or else to a standard stream.
 */
#include "base/output.h"

#include <cstdio>
#include <mutex>

namespace vyr {

namespace {
std::mutex& output_mutex() {
    static std::mutex m;
    return m;
}
LineSink& sink() {
    static LineSink s;
    return s;
}
}  // namespace

void write_line(Stream stream, std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');

    std::lock_guard lock(output_mutex());
    if (sink()) {
        // The sink runs with the lock held and gets no line feed; calling write_line or
        // set_line_sink from it would deadlock.
        sink()(stream, line);
        return;
    }
    std::FILE* f = stream == Stream::out ? stdout : stderr;
    std::fwrite(whole.data(), 1, whole.size(), f);
    std::fflush(f);
}

void set_line_sink(LineSink s) {
    std::lock_guard lock(output_mutex());
    sink() = std::move(s);
}

}  // namespace vyr
