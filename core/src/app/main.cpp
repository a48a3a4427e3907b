// vyr_core: one peer-to-peer node. The command line chooses the mode; each mode runs on a runtime
// of its own, created when the mode starts, while the main thread waits for it.
#include "app/cli.h"
#include "guest/guest.h"
#include "host/host_start.h"
#include "base/log.h"
#include "base/output.h"
#include "base/runtime.h"
#include "proxy/socks5.h"
#include "tracker/tracker.h"

#include "tracker/tracker_server.h"
namespace {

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
        vyr::Runtime rt;
        rt.block_on(vyr::run_guest(std::move(token_text), guest_settings(args)));
        return 0;
    };
    h.host = [](vyr::HostParams params) {
        // A host answers a guest at whatever address it punches from, a guest's relayed one too.
        if (params.relay) vyr::say("[RELAY] host: guests started with --relay reach this host through their relay");
        return vyr::run_host(host_settings(params));
    };
    h.socks_exit = [](vyr::ExitProxyParams p) {
        vyr::Runtime rt;
        rt.block_on(vyr::run_socks_exit(std::move(p.exit_address), p.socks_port, std::move(p.node_id),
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
    vyr::init_logger();
    return vyr::run_main(argc, argv, handlers());
}
