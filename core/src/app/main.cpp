// vyr_core: one peer-to-peer node. The command line chooses the mode; each mode runs on a runtime
// of its own, created when the mode starts, while the main thread waits for it.
//
// Modes that serve run until a stop request: Ctrl-C or SIGTERM ends the whole process with exit
// status 0, the side host of --serve-host included.
#include "app/cli.h"
#include "guest/guest.h"
#include "host/host_start.h"
#include "base/log.h"
#include "base/output.h"
#include "base/platform_win.h"
#include "base/runtime.h"
#include "base/stop.h"
#include "proxy/socks5.h"
#include "tracker/tracker.h"
#include "tracker/tracker_server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

using namespace asio::experimental::awaitable_operators;

// How long a guest that has ended waits for its side host (--serve-host) to wind down.
constexpr auto SIDE_HOST_STOP_WAIT = std::chrono::seconds(5);

// Hosts whose runtime has ended. The side host of --serve-host runs on a thread the command line
// starts and never joins; the guest waits here for it before the process ends, so the process
// never exits under a host still tearing down its runtime.
class HostsEnded {
public:
    void one_more() {
        {
            std::lock_guard lock(m_);
            ++ended_;
        }
        cv_.notify_all();
    }
    bool wait_for(int count, std::chrono::seconds limit) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return ended_ >= count; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int ended_ = 0;
};

// Never destroyed: when the guest stops waiting (its side host slow to end), the process exits
// while the side host may still be telling it has ended.
HostsEnded& hosts_ended() {
    static auto* h = new HostsEnded;
    return *h;
}

// Runs a serving mode until it ends or a stop request comes, whichever is first.
void serve_until_stopped(vyr::awaitable<void> mode) {
    vyr::Runtime rt;
    rt.block_on(std::move(mode) || vyr::wait_for_ctrl_c());
}

// The runtime hands back only default-constructible values; a resolved code arrives through here.
vyr::awaitable<void> resolve_into(std::optional<vyr::Result<std::string>>& out, std::string url,
                                  std::string code, std::optional<std::string> secret) {
    out.emplace(co_await vyr::tracker_resolve(std::move(url), std::move(code), std::move(secret)));
}

vyr::GuestSettings guest_settings(const vyr::Args& a) {
    vyr::GuestSettings s;
    s.node_id = a.node_id;
    s.tracker_host = a.tracker_host;
    s.advertise = a.advertise;
    s.signal = a.signal;
    s.punch_timeout = a.punch_timeout;
    s.reflexive = a.reflexive;
    s.no_reflexive = a.no_reflexive;
    s.socks_serve = a.socks_serve;
    s.socks_exit = a.socks_exit;
    s.socks_bind = a.socks_bind;
    s.prefer_tcp = a.prefer_tcp;
    s.udp_http = a.udp_http;
    s.relay = a.relay;
    return s;
}

vyr::HostSettings host_settings(const vyr::HostParams& p) {
    vyr::HostSettings s;
    s.port = p.port;
    s.node_id = p.node_id;
    s.secret = p.secret;
    s.tracker_host = p.tracker_url;
    s.no_register = p.no_register;
    s.socks_port = p.socks_port;
    s.advertise = p.advertise;
    s.punch_peers = p.punch_peers;
    s.signal_port = p.signal_port;
    s.reflexive = p.reflexive;
    s.publish_code = p.publish_code;
    s.accept_any_punch = vyr::process_switches().accept_any_punch;
    s.relay = p.relay;
    if (p.keeper_period_ms) {
        // The keeper's freshness keeps its proportion to the period (10 s of 15 s).
        s.keeper.period = std::chrono::milliseconds(std::clamp<std::uint64_t>(*p.keeper_period_ms, 1, 86'400'000));
        s.keeper.fresh = s.keeper.period * 2 / 3;
    }
    if (p.pending_period_ms)
        s.pending_period = std::chrono::milliseconds(std::clamp<std::uint64_t>(*p.pending_period_ms, 1, 86'400'000));
    return s;
}

vyr::ModeHandlers handlers() {
    vyr::ModeHandlers h;
    h.switches_set = [](const vyr::ProcessSwitches& s) { vyr::set_tracker_insecure_tls(s.insecure_tls); };
    h.tracker_probe = [](std::string url) {
        vyr::Runtime rt;
        rt.block_on(vyr::run_tracker_probe(std::move(url)));
        return 0;
    };
    h.list_nodes = [](std::string url, std::optional<std::string> secret) {
        vyr::Runtime rt;
        return rt.block_on(vyr::run_list_nodes(std::move(url), std::move(secret)));
    };
    h.hello_probe = [](std::string address, std::optional<std::string> secret) {
        vyr::Runtime rt;
        rt.block_on(vyr::run_hello_probe(std::move(address), secret.value_or(vyr::HELLO_PROBE_SECRET)));
        return 0;
    };
    h.resolve_code = [](std::string url, std::optional<std::string> secret, std::string code) {
        std::optional<vyr::Result<std::string>> token;
        vyr::Runtime rt;
        rt.block_on(resolve_into(token, std::move(url), std::move(code), std::move(secret)));
        return token ? std::move(*token) : vyr::Result<std::string>(vyr::Error("short code resolution ended early"));
    };
    h.guest = [](std::string token_text, vyr::Args args) {
        serve_until_stopped(vyr::run_guest(std::move(token_text), guest_settings(args)));
        if (args.serve_host) {
            // The guest has ended (by itself or by a stop request): the side host ends with it.
            vyr::request_stop();
            hosts_ended().wait_for(1, SIDE_HOST_STOP_WAIT);
        }
        return 0;
    };
    // The host mode and the side host of --serve-host alike; a stop request during start-up ends
    // it at once too.
    h.host = [](vyr::HostParams params) {
        serve_until_stopped(vyr::host_main(host_settings(params)));
        hosts_ended().one_more();
        return 0;
    };
    h.socks_exit = [](vyr::ExitProxyParams p) {
        serve_until_stopped(vyr::run_socks_exit(std::move(p.exit_address), p.socks_port, std::move(p.node_id),
                                                std::move(p.secret), std::move(p.socks_bind)));
        return 0;
    };
    h.tracker = [](std::uint16_t port, std::optional<std::string> secret) {
        vyr::run_tracker(port, std::move(secret));
        return 0;
    };
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    vyr::platform::use_utf8_console(argc, argv);
    vyr::catch_stop_signals();
    vyr::init_logger();
    return vyr::run_main(argc, argv, handlers());
}
