// Running the node program: where it is, the command line for the chosen mode, and the
// reader threads that turn its output into lines.
#pragma once

#include "channel.h"
#include "config.h"
#include "platform.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::gui {

// The tracker the node uses when none is given; the same value as the node's own default.
inline constexpr const char* DEFAULT_TRACKER_URL = "https://tracker.vyr.example/api/v1";
inline constexpr std::uint16_t DEFAULT_PORT = 9443;
inline constexpr const char* GUEST_PROXY_PORT = "10501";
inline constexpr const char* GUEST_PUNCH_TIMEOUT_SECS = "120";
// The node reads the network secret from this variable (and then removes it), so the secret
// never shows in the process list as a "--secret" argument would.
inline constexpr const char* SECRET_ENV_VAR = "VYR_SECRET";

// The core beside the panel's executable if it is there, else the development build's core if
// that is there, else the bare name (reported by the start when it is missing).
std::filesystem::path locate_core();
std::filesystem::path locate_core(const std::optional<std::filesystem::path>& own_exe,
                                  const std::optional<std::filesystem::path>& fallback);

// The node's arguments (without the program) for a start with these settings. Guest mode makes
// a fresh node id each time. The secret is not among them: see secret_env.
std::vector<std::string> core_args(const Config& cfg, std::string_view entry_text, std::string_view tracker_url);
// The environment that hands the trimmed secret to the node; empty when the secret is blank.
std::vector<platform::EnvVar> secret_env(std::string_view secret);

// Cuts a byte stream into lines: a line ends at a line feed, which is removed together with a
// carriage return right before it; a last line without a line feed comes out at finish().
// Lines that are not valid UTF-8 are skipped.
class LineSplitter {
public:
    explicit LineSplitter(std::function<void(std::string)> emit) : emit_(std::move(emit)) {}
    void feed(std::string_view bytes);
    void finish();

private:
    void deliver(std::string line);
    std::function<void(std::string)> emit_;
    std::string pending_;
};

// Starts a detached thread that reads `pipe` to its end and sends each line on `tx`.
void start_line_reader(platform::PipeReader pipe, Sender<std::string> tx);

// A path as UTF-8 text (for log lines and command lines).
std::string path_text(const std::filesystem::path& p);

}  // namespace vyr::gui
