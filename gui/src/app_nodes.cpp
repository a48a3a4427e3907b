// The application's node list and host selection.
#include "app.h"

#include "text.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <thread>

namespace vyr::gui {

namespace {

std::string before_at(const std::string& s) { return s.substr(0, s.find('@')); }
std::string after_at(const std::string& s) { return s.substr(s.find('@') + 1); }

}  // namespace

// An unset last_nodes_result means a fetch is due now, as in the first frame. The period counts
// from when a result was taken, not from when its fetch began, so slow fetches do not pile up.
void App::poll_nodes() {
    auto now = std::chrono::steady_clock::now();
    if (nodes_rx_) {
        if (auto rows = nodes_rx_->try_recv()) {
            tracker_nodes = std::move(*rows);
        } else if (nodes_rx_->finished()) {
            // The worker ended without a list; keep the old one and try again later.
        } else {
            return;
        }
        // Stamped for a worker that ended without a list too, so the retry waits a full period
        // instead of coming in the next frame.
        last_nodes_result = now;
        nodes_rx_.reset();
    }
    if (!last_nodes_result || now - *last_nodes_result >= NODE_LIST_PERIOD) refresh_nodes();
}

void App::refresh_nodes() {
    if (nodes_rx_) return;
    auto [tx, rx] = make_channel<std::vector<NodeRow>>();
    try {
        // The worker gets its own copies of the path, secret and tracker and never touches App, so
        // it can be detached and may outlive the window's record.
        std::thread([tx = std::move(tx), core = core_path, secret = config.secret,
                     tracker = tracker_for_listing()]() mutable {
            std::vector<NodeRow> rows;
            try {
                rows = fetch_nodes(core, secret, tracker);
            } catch (const std::exception&) {
                // A failed fetch is sent as an empty list, which replaces the rows shown.
                rows.clear();
            }
            tx.send(std::move(rows));
        }).detach();
    } catch (const std::exception&) {
        return;  // no thread: no fetch; the timer tries again
    }
    nodes_rx_ = std::move(rx);
}

void App::tracker_changed() {
    std::string url(trim(config.tracker));
    if (url.empty()) {
        tracker_check = TrackerCheck{};  // the built-in tracker: nothing to probe
    } else if (!check_rx_) {
        start_tracker_check(url);
    } else {
        // The running probe is not interrupted; poll_tracker_check compares its URL with the field
        // when it ends.
        tracker_check.state = TrackerCheck::State::Checking;  // probed again when this one ends
        tracker_check.url = url;
    }
    // The list comes from the new tracker from now on.
    last_nodes_result.reset();
    if (!nodes_rx_) refresh_nodes();
}

void App::start_tracker_check(const std::string& url) {
    auto [tx, rx] = make_channel<TrackerCheck>();
    try {
        std::thread([tx = std::move(tx), core = core_path, url]() mutable {
            TrackerCheck result;
            try {
                result = probe_tracker(core, url);
            } catch (const std::exception& e) {
                // The URL is filled in on failure as well, because poll_tracker_check uses it to
                // decide whether the answer still belongs to the field.
                result.url = url;
                result.state = TrackerCheck::State::Failed;
                result.error = e.what();
            }
            tx.send(std::move(result));
        }).detach();
    } catch (const std::exception&) {
        return;  // no thread: the field stays unchecked
    }
    // Set only once the thread exists; a receiver without a worker would make checking_tracker()
    // report a probe that never started.
    check_rx_ = std::move(rx);
    tracker_check = TrackerCheck{TrackerCheck::State::Checking, url, 0, {}};
}

void App::poll_tracker_check() {
    if (!startup_check_done_) {
        // A tracker saved in the settings is checked once at startup, as if just typed.
        startup_check_done_ = true;
        if (!trim(config.tracker).empty() && !check_rx_) start_tracker_check(std::string(trim(config.tracker)));
    }
    if (!check_rx_) return;
    auto result = check_rx_->try_recv();
    if (!result) {
        // No answer yet: return while the worker may still send one, otherwise make up a Failed
        // result so the field does not stay at Checking.
        if (!check_rx_->finished()) return;
        result = TrackerCheck{TrackerCheck::State::Failed, tracker_check.url, 0, "the probe ended without an answer"};
    }
    check_rx_.reset();
    std::string current(trim(config.tracker));
    // The field was blanked during the probe, so its answer is thrown away unlogged.
    if (current.empty()) {
        tracker_check = TrackerCheck{};
        return;
    }
    // If A was being probed when the field became B, the answer for A is neither shown nor logged,
    // and B is probed next.
    if (result->url != current) {
        start_tracker_check(current);  // the field changed while this probe ran
        return;
    }
    tracker_check = std::move(*result);
    if (tracker_check.state == TrackerCheck::State::Ok) {
        push_line(fmt::format("[ui] трекер {}: отвечает, узлов: {}", tracker_check.url, tracker_check.nodes),
                  Level::Info);
    } else if (tracker_check.state == TrackerCheck::State::Refused) {
        push_line(fmt::format("[ui] трекер {}: отвечает, список узлов только с секретом", tracker_check.url),
                  Level::Info);
    } else {
        push_line(fmt::format("[ui] трекер {} не отвечает: {}", tracker_check.url, tracker_check.error), Level::Warn);
    }
}

// An '@' marks a node address, which goes to punch_to and leaves entry_text alone. Other text
// becomes the guest's target and clears punch_to, so an address chosen earlier does not stay in
// force.
void App::github_select(const std::string& s) {
    config.last_host = s;
    if (contains(s, "@")) {
        config.punch_to = std::string(trim(after_at(s)));
        push_line(fmt::format("[ui] выбран хост {}", s), Level::Info);
    } else {
        entry_text = s;
        config.punch_to.clear();
        push_line("[ui] выбран хост по токену/коду", Level::Info);
    }
}

bool App::add_host() {
    std::string t(trim(add_host_input));
    if (t.empty()) return false;
    std::string label;
    std::string kind;
    // The tests run from narrow to wide: whatever is neither a short code nor contains '@' is
    // labelled a token without further checks. Only the label is upper-cased; the target keeps the
    // case typed.
    if (is_short_code(t)) {
        label = "код · " + to_upper_ascii(t);
        kind = "код";
    } else if (contains(t, "@")) {
        label = "узел · " + first_chars(before_at(t), 8);
        kind = "узел";
    } else {
        label = "токен · " + first_chars(t, 10) + "…";
        kind = "токен";
    }
    // Erasing by target first makes adding a known host move it to the front instead of listing it
    // twice.
    std::erase_if(saved_hosts, [&](const NodeRow& r) { return r.target == t; });
    saved_hosts.insert(saved_hosts.begin(), NodeRow{label, kind, t, std::nullopt});
    selected_host = t;
    github_select(t);
    add_host_open = false;
    add_host_input.clear();
    save_config(config);
    return true;
}

void App::select_saved_host(const std::string& target) {
    selected_host = target;
    github_select(target);
    save_config(config);
}

// Only the list and the highlight change. config.last_host stays, so restore_last_host can list
// the host again at the next startup.
void App::remove_saved_host(const std::string& target) {
    std::erase_if(saved_hosts, [&](const NodeRow& r) { return r.target == target; });
    if (selected_host == target) selected_host.reset();
}

void App::select_tracker_node(const std::string& title) {
    selected_host = title;
    // Searches from the back, so among rows with the same title the last one wins. If none
    // matches, the title is still selected but last_host and punch_to keep their values.
    auto it = std::find_if(tracker_nodes.rbegin(), tracker_nodes.rend(),
                           [&](const NodeRow& r) { return r.title == title; });
    if (it != tracker_nodes.rend()) {
        // Joined as title@address, the form restore_last_host splits again at startup.
        config.last_host = it->title + "@" + it->target;
        config.punch_to = it->target;
        push_line(fmt::format("[ui] выбран узел {}", it->title), Level::Info);
    }
    save_config(config);
}

void App::restore_last_host() {
    const std::string last = config.last_host;
    if (last.empty()) return;
    selected_host = last;
    // An address sets only punch_to, so entry_text keeps the newest recent token the constructor
    // put there; a token or code replaces it.
    bool node = contains(last, "@");
    std::string label = node ? "узел · " + first_chars(before_at(last), 8) : "токен · последний";
    saved_hosts.insert(saved_hosts.begin(), NodeRow{label, "последний", last, std::nullopt});
    if (node) config.punch_to = after_at(last);
    else entry_text = last;
    push_line(fmt::format("[ui] восстановлен узел {}", last), Level::Info);
}

}  // namespace vyr::gui
