// What the panel needs from the operating system, behind one small interface:
// child processes with pipes, a few paths, local time, files only their user can read, and the
// two UDP exchanges (port test, ping). platform_posix.cpp and platform_win.cpp implement it.
#pragma once

#include "result.h"
#include "text.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyr::gui::platform {

#ifdef _WIN32
using NativeHandle = void*;  // HANDLE
inline constexpr const char* CORE_EXE_NAME = "vyr_core.exe";
#else
using NativeHandle = int;  // file descriptor or process id
inline constexpr const char* CORE_EXE_NAME = "vyr_core";
#endif

// The reading end of a pipe. Owns its handle.
class PipeReader {
public:
    PipeReader() = default;
    explicit PipeReader(NativeHandle h) : h_(h), open_(true) {}
    PipeReader(PipeReader&& o) noexcept : h_(o.h_), open_(std::exchange(o.open_, false)) {}
    PipeReader& operator=(PipeReader&& o) noexcept;
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader() { close(); }

    // Reads up to n bytes; 0 at end of stream or on an error.
    std::size_t read(char* buf, std::size_t n);
    void close();

private:
    NativeHandle h_{};
    bool open_ = false;
};

// A started child process. Dropping the handle leaves the process alone.
class ChildProcess {
public:
    enum class State { Running, Exited, Unknown };

    ChildProcess() = default;
    explicit ChildProcess(NativeHandle h) : h_(h), live_(true) {}
    ChildProcess(ChildProcess&& o) noexcept : h_(o.h_), live_(std::exchange(o.live_, false)) {}
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Asks, without waiting, whether the process has ended. Unknown when the question fails.
    State try_wait();
    // Kills the process and waits for it to end; errors of both are ignored.
    void terminate_and_wait();
    // Waits for the process to end by itself.
    void wait();

private:
    NativeHandle h_{};
    bool live_ = false;  // not yet waited for
};

struct Spawned {
    ChildProcess child;
    PipeReader out;
    PipeReader err;
};

// A variable set for a child on top of the panel's own environment (replacing one of the same
// name). Values handed over this way stay out of the process list, unlike arguments.
struct EnvVar {
    std::string name;
    std::string value;
};

// Starts argv[0] with the rest as separate arguments: standard input connected to nothing,
// standard output and standard error each into a new pipe, no console window, the panel's own
// working directory and environment plus `env`. The error is the operating system's text.
// The child ends with the panel, also when the panel is killed: on Linux it gets SIGKILL when
// the thread that started it ends (the parent-death signal), so start long-running children
// from the user-interface thread; on Windows it belongs to a job object that ends its processes
// when the panel's handle to it closes.
Result<Spawned> spawn_piped(const std::vector<std::string>& argv, const std::vector<EnvVar>& env = {});

// Runs argv to its end and returns what it wrote to standard output (standard error is read
// and dropped).
Result<std::string> run_capture(const std::vector<std::string>& argv, const std::vector<EnvVar>& env = {});

// Fills `buf` from the system's cryptographic random source (getrandom on Linux,
// BCryptGenRandom on Windows). False when the source fails.
bool secure_random(unsigned char* buf, std::size_t n);

// Base of the per-user settings directory: APPDATA on Windows; $XDG_CONFIG_HOME, else
// ~/.config elsewhere. Nothing when none is known.
std::optional<std::filesystem::path> settings_base_dir();

// Where an installed program keeps its logs: on Linux the user's state directory,
// $XDG_STATE_HOME/vyr/logs (an absolute value only), else ~/.local/state/vyr/logs. Nothing on
// Windows, where the program's own folder is the place (a portable folder), nor without a home.
std::optional<std::filesystem::path> user_logs_dir();

// Whether the program's folder can hold its logs: this user may write it, and it is not one of
// the system's program folders (which root could write, but where logs do not belong).
bool program_folder_writable(const std::filesystem::path& folder);

// Full path of the running program, if the system says.
std::optional<std::filesystem::path> own_executable();

// Local time of day (seconds since local midnight) at `utc`, from the system's time-zone data.
std::optional<std::int64_t> local_time_of_day(std::time_t utc);

// Opens a folder in the desktop's file browser; does not wait, errors ignored.
void open_folder(const std::filesystem::path& dir);

// Writes `content` as the whole file, readable by its user only, replacing the old file in one
// step (a temporary file beside it, then a rename). False on any error.
bool write_private_file(const std::filesystem::path& path, std::string_view content);

// A file opened for appending, created readable by its user only.
class AppendFile {
public:
    AppendFile() = default;
    AppendFile(AppendFile&& o) noexcept : h_(o.h_), open_(std::exchange(o.open_, false)) {}
    AppendFile& operator=(AppendFile&& o) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile() { close(); }

    static std::optional<AppendFile> open(const std::filesystem::path& path);
    bool write(std::string_view bytes);  // one write; false on error
    void close();

private:
    NativeHandle h_{};
    bool open_ = false;
};

// Binds a UDP socket to 0.0.0.0:port and closes it at once. The error text if the bind fails.
std::optional<std::string> udp_bind_error(std::uint16_t port);

// From a new UDP socket bound to 0.0.0.0 on a system-chosen port: sends `datagram` to `to` and
// receives one datagram of at most 32 bytes, waiting at most `timeout`. The reply and the time
// from the send to its arrival, or nothing on a timeout or any error.
struct UdpReply {
    std::string bytes;
    std::chrono::steady_clock::duration elapsed{};
};
std::optional<UdpReply> udp_exchange(const SocketAddr& to, std::string_view datagram,
                                     std::chrono::milliseconds timeout);

}  // namespace vyr::gui::platform
