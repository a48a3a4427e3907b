/*
 * Finds the node program, turns the panel's settings into its arguments and environment, and cuts
 * its output into lines. locate_core, core_args and secret_env share no state and start nothing,
 * so their order among themselves is free. Once the node runs, start_line_reader gives a pipe its
 * own thread, where a LineSplitter keeps the unfinished tail between reads and sends finished
 * lines on the channel. finish has to follow the last feed, or that tail is lost.
 */
#include "supervisor.h"

#include "text.h"

#include <thread>

namespace vyr::gui {

namespace {

constexpr std::size_t READ_BUFFER = 8 * 1024;

// A path that cannot be checked, say for lack of rights on its folder, counts as absent instead of
// throwing.
bool metadata_readable(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec) && !ec;
}

std::optional<std::filesystem::path> dev_build_core() {
#ifdef VYR_CORE_FALLBACK_PATH
    return std::filesystem::path(VYR_CORE_FALLBACK_PATH);
#else
    return std::nullopt;
#endif
}

}  // namespace

std::string path_text(const std::filesystem::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

std::filesystem::path locate_core() { return locate_core(platform::own_executable(), dev_build_core()); }

std::filesystem::path locate_core(const std::optional<std::filesystem::path>& own_exe,
                                  const std::optional<std::filesystem::path>& fallback) {
    std::filesystem::path chosen = platform::CORE_EXE_NAME;
    if (own_exe && own_exe->has_parent_path()) {
        auto beside = own_exe->parent_path() / platform::CORE_EXE_NAME;
        if (metadata_readable(beside)) chosen = beside;
    }
    // While chosen is still the bare name, it is looked up in the working directory, so a file of
    // that name there wins over the fallback.
    if (!metadata_readable(chosen) && fallback && metadata_readable(*fallback)) chosen = *fallback;
    return chosen;
}

std::vector<std::string> core_args(const Config& cfg, std::string_view entry_text, std::string_view tracker_url) {
    std::vector<std::string> args;
    if (cfg.host_mode) {
        args = {"--mode", "host", "--port", std::string(trim(cfg.port)), "--node-id", cfg.node_id};
        if (cfg.local_test) args.insert(args.end(), {"--advertise", "127.0.0.1"});
        if (std::string punch(trim(cfg.punch_to)); !punch.empty()) args.insert(args.end(), {"--punch-peer", punch});
        args.push_back("--publish-code");
    } else {
        std::string entry(trim(entry_text));
        args = {"--node-id", gen_uuid()};
        // A short code goes out in capitals, vyr-abcd2345 as VYR-ABCD2345; anything else is taken
        // for a token and keeps its case.
        if (is_short_code(entry)) args.insert(args.end(), {"--code", to_upper_ascii(entry)});
        else args.insert(args.end(), {"--token", entry});
        args.insert(args.end(), {"--socks-serve", GUEST_PROXY_PORT, "--socks-bind",
                                 cfg.allow_lan ? "0.0.0.0" : "127.0.0.1", "--punch-timeout",
                                 GUEST_PUNCH_TIMEOUT_SECS});
    }
    args.insert(args.end(), {"--tracker-host", std::string(tracker_url)});
    return args;
}

std::vector<platform::EnvVar> secret_env(std::string_view secret) {
    std::string s(trim(secret));
    if (s.empty()) return {};
    return {platform::EnvVar{SECRET_ENV_VAR, std::move(s)}};
}

void LineSplitter::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending_.find('\n', start)) != std::string::npos; start = lf + 1) {
        std::size_t end = lf;
        // Without end > start, an empty line would look at the byte before it, which at start 0
        // lies outside the text.
        if (end > start && pending_[end - 1] == '\r') --end;
        deliver(pending_.substr(start, end - start));
    }
    pending_.erase(0, start);
}

void LineSplitter::finish() {
    if (!pending_.empty()) deliver(std::exchange(pending_, {}));
}

void LineSplitter::deliver(std::string line) {
    // Checked on the whole line, not on each read, so a character split between two reads is
    // complete again by now.
    if (is_valid_utf8(line)) emit_(std::move(line));
}

void start_line_reader(platform::PipeReader pipe, Sender<std::string> tx) {
    // The thread owns the pipe and the sender, since the caller returns at once and nobody joins
    // it.
    std::thread([pipe = std::move(pipe), tx = std::move(tx)]() mutable {
        LineSplitter lines([&](std::string line) { tx.send(std::move(line)); });
        std::vector<char> buf(READ_BUFFER);
        for (std::size_t n; (n = pipe.read(buf.data(), buf.size())) > 0;) lines.feed(std::string_view(buf.data(), n));
        lines.finish();
    }).detach();
}

}  // namespace vyr::gui
