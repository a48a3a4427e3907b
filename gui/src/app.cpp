/*
 * Runs one node as a child process and keeps the log the panel shows. start checks the settings,
 * spawns the core and hands its two output pipes to reader threads, which feed one channel;
 * poll_core, called per frame, moves waiting lines from that channel into push_line. push_line
 * writes the log file, remembers published tokens in the settings and appends to log_lines, which
 * access_code later searches. An exit is noticed in two stages: the child is released at once,
 * while exit_seen_ keeps the channel open until its last lines are in.
 */
#include "app.h"

#include "supervisor.h"
#include "text.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace vyr::gui {

namespace {

// After the node exits, its last lines may still be in the pipes: wait this long at most for
// the readers to reach the end before "[ui] core exited" is logged.
constexpr std::chrono::seconds EXIT_DRAIN_LIMIT{2};
constexpr std::string_view TOKEN_PREFIX = "[TOKEN] ";
constexpr std::size_t MIN_TOKEN_LEN = 41;
constexpr std::string_view CODE_PREFIX = "[CODE] ";
constexpr std::size_t CODE_MIN = 8;
constexpr std::size_t CODE_MAX = 12;

// A published invite token: more than 40 bytes of printable ASCII without spaces.
bool is_token_text(std::string_view t) {
    if (t.size() < MIN_TOKEN_LEN) return false;
    for (char c : t)
        if (c < 33 || c > 126) return false;
    return true;
}

// The prefix ends in a space, so "[CODE]VYR-ZZZZ9999" is not a code line. An optional "VYR-" is
// cut off before the length test and put back at the end: both "[CODE] ABCD2345" and "[CODE]
// VYR-ABCD2345" give "VYR-ABCD2345", with 8 characters counted.
std::optional<std::string> code_of_line(std::string_view line) {
    line = trim(line);
    if (line.size() < CODE_PREFIX.size() || !starts_with(line, CODE_PREFIX)) return std::nullopt;
    std::string_view code = trim(line.substr(CODE_PREFIX.size()));
    if (starts_with(code, "VYR-")) code.remove_prefix(4);
    if (code.size() < CODE_MIN || code.size() > CODE_MAX) return std::nullopt;
    for (char c : code)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
    return "VYR-" + std::string(code);
}

}  // namespace

std::optional<std::string> find_access_code(const std::vector<LogLine>& lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (auto code = code_of_line(it->text)) return code;
    return std::nullopt;
}

App::App() : App(AppOptions{}) {}

// The order matters. Settings come first because push_line and restore_last_host use them. The
// settings warning is pushed before the log file is open, so it reaches only the view.
// restore_last_host follows the recent-token default and may replace entry_text; the final save
// then also stores the punch_to it set.
App::App(AppOptions options) : options_(std::move(options)) {
    core_path = options_.core_path ? *options_.core_path : locate_core();
    auto loaded = load_config();
    config = std::move(loaded.config);
    if (!config.recent_tokens.empty()) entry_text = config.recent_tokens.front();
    if (loaded.warning) push_line(*loaded.warning, Level::Warn);
    open_log_file();
    restore_last_host();
    save_config(config);
}

App::~App() {
    if (child_) child_->terminate_and_wait();
}

std::string App::tracker_for_start() const {
    if (std::string own(trim(config.tracker)); !own.empty()) return own;
    return options_.tracker_url.value_or(DEFAULT_TRACKER_URL);
}

std::optional<std::string> App::tracker_for_listing() const {
    if (std::string own(trim(config.tracker)); !own.empty()) return own;
    return options_.tracker_url;
}

// The checks return before log_lines is cleared, so a refused start adds its error below the
// previous run's log and leaves running untouched.
void App::start() {
    if (child_) return;
    save_config(config);

    if (config.host_mode) {
        // Port text that does not parse is checked as DEFAULT_PORT.
        std::uint16_t port = parse_u16(trim(config.port)).value_or(DEFAULT_PORT);
        if (auto err = platform::udp_bind_error(port)) {
            status = "Error: port busy";
            push_line(fmt::format("[ui] UDP port {} is busy ({}) - another VYR instance may be running", port, *err),
                      Level::Err);
            push_line("[ui] close the other instance (tray -> Exit) or change the port", Level::Warn);
            return;
        }
    }

    std::error_code ec;
    // An error while looking the path up counts as a missing core.
    if (!std::filesystem::exists(core_path, ec) || ec) {
        status = "Error: core not found";
        push_line(fmt::format("[ui] core not found: {}", path_text(core_path)), Level::Err);
        return;
    }

    std::vector<std::string> argv{path_text(core_path)};
    auto args = core_args(config, entry_text, tracker_for_start());
    argv.insert(argv.end(), args.begin(), args.end());

    if (!config.host_mode && trim(entry_text).empty()) {
        status = "Error: token required";
        push_line("[ui] guest mode needs an invite token", Level::Err);
        return;
    }

    auto spawned = platform::spawn_piped(argv, secret_env(config.secret));
    if (!spawned) {
        status = "Error: " + spawned.error();
        push_line(fmt::format("[ui] spawn failed: {}", spawned.error()), Level::Err);
        return;
    }

    auto [tx, rx] = make_channel<std::string>();
    // The first reader gets a copy of tx and the second the original, so no sender stays behind in
    // start; poll_core relies on finished() to tell that both readers are done.
    start_line_reader(std::move(spawned->out), tx);
    start_line_reader(std::move(spawned->err), std::move(tx));

    // A previous node may have exited under two seconds ago and still be draining. Its wait is
    // dropped here and its channel replaced below, so its late lines cannot mix with the new run's
    // log.
    exit_seen_.reset();
    log_lines.clear();
    child_ = std::move(spawned->child);
    lines_rx_ = std::move(rx);

    status = "Running";
    set_running(true);
    push_line(fmt::format("[ui] started ({})", config.host_mode ? "host" : "guest"), Level::Info);

    if (config.host_mode && config.local_test) {
        push_line("[ui] local test: ON -> token advertises 127.0.0.1", Level::Info);
    } else if (config.host_mode) {
        push_line("[ui] local test: OFF -> token advertises the public IP", Level::Warn);
        push_line("[ui] same-machine test needs 'Local test (127.0.0.1)' ticked before Start", Level::Warn);
    } else if (!trim(entry_text).empty() && !contains(entry_text, "127.0.0.1")) {
        push_line("[ui] guest: if the host is on THIS machine, its token must be from a Local-test host", Level::Warn);
    }
}

void App::stop() {
    // With an exit still pending, "[ui] core exited" is logged before "[ui] stopped".
    if (exit_seen_) finish_exit();
    if (auto child = std::exchange(child_, std::nullopt)) child->terminate_and_wait();
    // Lines not yet taken from the channel are dropped with it.
    lines_rx_.reset();
    status = "Idle";
    set_running(false);
    push_line("[ui] stopped", Level::Info);
}

void App::drain_lines() {
    if (!lines_rx_) return;
    // Info is only a starting level; push_line lets classify choose the one shown from the text.
    for (auto& line : lines_rx_->take_all()) push_line(std::move(line), Level::Info);
}

void App::poll_core() {
    drain_lines();
    if (child_) {
        auto state = child_->try_wait();
        if (state == platform::ChildProcess::State::Exited) {
            child_.reset();
            status = "Idle";
            // The tray follows the flag here too, as after a stop.
            set_running(false);
            exit_seen_ = std::chrono::steady_clock::now();
        }
    }
    // Runs in the frame that saw the exit and in later ones until the readers finish or
    // EXIT_DRAIN_LIMIT passes, so a pipe that stays open cannot hold back the exit line for good.
    if (exit_seen_) {
        drain_lines();
        bool readers_done = !lines_rx_ || lines_rx_->finished();
        if (readers_done || std::chrono::steady_clock::now() - *exit_seen_ >= EXIT_DRAIN_LIMIT) finish_exit();
    }
}

void App::finish_exit() {
    // Takes lines that arrived between poll_core's drain and its finished() check, which would
    // otherwise be lost with the receiver.
    drain_lines();
    lines_rx_.reset();
    exit_seen_.reset();
    push_line("[ui] core exited", Level::Warn);
}

void App::on_exit() {
    save_config(config);
    if (child_) child_->terminate_and_wait();
    // Leaves the destructor nothing to terminate.
    child_.reset();
}

void App::set_running(bool value) {
    running = value;
    if (on_running_changed) on_running_changed(value);
}

void App::push_line(std::string text, Level level) {
    if (log_file_) {
        // The file is handed the caller's level, while the view gets the classified one below.
        // text must be written and searched before it is moved into log_lines.
        auto now = static_cast<std::int64_t>(std::time(nullptr));
        log_file_->write(file_line(now, local_offset_secs(), level, text));
    }

    if (starts_with(text, TOKEN_PREFIX)) {
        std::string token(trim(std::string_view(text).substr(TOKEN_PREFIX.size())));
        auto& recent = config.recent_tokens;
        // A known token keeps its place and causes no save. A new one goes to the front, and the
        // resize then cuts the oldest.
        if (is_token_text(token) && std::find(recent.begin(), recent.end(), token) == recent.end()) {
            recent.insert(recent.begin(), token);
            if (recent.size() > MAX_RECENT_TOKENS) recent.resize(MAX_RECENT_TOKENS);
            save_config(config);
        }
    }

    Level shown = classify(text, level);
    log_lines.push_back({std::move(text), shown});
}

void App::open_log_file() {
    auto dir = options_.logs_dir ? *options_.logs_dir : logs_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    rotate_logs(dir);
    auto now = static_cast<std::int64_t>(std::time(nullptr));
    auto path = dir / log_file_name(now, local_offset_secs());
    log_file_ = platform::AppendFile::open(path);
    // Pushed after log_file_ is set, so this line also goes into the new file.
    push_line(fmt::format("[ui] журнал: {}", path_text(path)), Level::Info);
}

std::optional<std::string> App::access_code() const { return find_access_code(log_lines); }

void App::switch_mode(bool host_mode) {
    if (host_mode == config.host_mode) return;
    if (child_) {
        push_line("[ui] сначала останови соединение", Level::Warn);
        return;
    }
    config.host_mode = host_mode;
    save_config(config);
}

void App::open_logs_folder() const {
    auto dir = options_.logs_dir ? *options_.logs_dir : logs_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    platform::open_folder(dir);
}

}  // namespace vyr::gui
