#include "guest/guest.h"

#include "base/output.h"
#include "wire/protocol.h"
#include "proxy/socks5.h"
#include "wire/token.h"
#include "tracker/tracker.h"
#include "net/transport.h"
#include "net/turn.h"

#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <mutex>

namespace vyr {

namespace {

using asio::ip::tcp;

// Port the guest registers as its TCP port, and the TCP exit port of a host.
constexpr std::uint16_t GUEST_REGISTER_PORT = 9443;
constexpr std::uint16_t DEFAULT_EXIT_PORT = 9443;
constexpr std::size_t SIGNAL_REPLY_MAX = 32;
// Longest punch the clock can hold a deadline for (about a century); longer means "keep punching".
constexpr std::uint64_t PUNCH_TIMEOUT_MAX_S = 100ull * 365 * 24 * 3600;

std::string yes_no(bool b) { return b ? "yes" : "no"; }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Tells the tracker where this guest can be punched, then asks it to have the host punch us.
// Runs in the background; failures are silent.
awaitable<void> tracker_punch_request(std::string tracker, std::string own_id, std::string host,
                                      std::uint16_t port, std::optional<std::string> secret,
                                      std::string target) {
    RegisterBody body;
    body.nodeId = own_id;
    body.host = host;
    body.port = GUEST_REGISTER_PORT;
    body.punch_port = port;
    body.external_ip = host;
    body.secret = secret;
    body.role = "guest";
    body.nat = "unknown";
    (void)co_await tracker_register(tracker, body);
    if (target.empty()) co_return;
    auto r = co_await tracker_punch(tracker, secret, own_id, target);
    if (r) say("[TRACKER] punch requested: {} -> {}", short_id(own_id), short_id(target));
}

// Sends an address of ours to the host's signalling port and prints its one-word answer.
awaitable<void> signal_address(const NodeSocket& node, const std::string& signal_addr, const udp::endpoint& address,
                               Clock::duration reply_wait = SIGNAL_REPLY_WAIT) {
    std::string ip = address.address().to_string();
    std::string message =
        signal_message(node.id, ip, address.port(), node.secret ? *node.secret : std::string());

    auto ex = co_await asio::this_coro::executor;
    std::string host = signal_addr, port;
    if (auto colon = signal_addr.rfind(':'); colon != std::string::npos) {
        host = signal_addr.substr(0, colon);
        port = signal_addr.substr(colon + 1);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, port, use_nothrow);
    tcp::socket sock(ex);
    asio::error_code last = rec ? rec : asio::error::host_not_found;
    bool connected = false;
    if (!rec) {
        for (const auto& entry : results) {
            sock = tcp::socket(ex);
            auto [cec] = co_await sock.async_connect(entry.endpoint(), use_nothrow);
            if (!cec) {
                connected = true;
                break;
            }
            last = cec;
        }
    }
    if (!connected) {
        say("[SIGNAL] connect {} failed: {}", signal_addr, Error::from(last).message());
        co_return;
    }
    (void)co_await asio::async_write(sock, asio::buffer(message), use_nothrow);
    std::array<std::uint8_t, SIGNAL_REPLY_MAX> buf{};
    auto got = co_await with_timeout(sock.async_read_some(asio::buffer(buf), use_nothrow), reply_wait);
    std::string reply;
    if (got) {
        auto [ec, n] = *got;
        if (!ec) reply = utf8_lossy(ByteView(buf.data(), n));
    }
    say("[SIGNAL] reply: {}", trim(reply));
    asio::error_code ignored;
    sock.close(ignored);
}

// Sends our external address to the host's signalling port.
awaitable<void> send_signal(NodeSocket& node, const GuestSettings& s) {
    auto external = co_await stun_query(node.socket, s.stun_servers, s.stun_wait);
    if (!external) co_return;
    co_await signal_address(node, *s.signal, *external, s.signal_reply_wait);
}

// The relay beside a punch: the allocation is asked for as the punch starts, so that it is ready
// when the punch has found no path after a while; then the relayed address, open to the host's
// address, is announced where the guest announced its own (tracker, signalling port). The host
// punches it like any guest address; its datagrams reach the punch through a loopback stand-in.
struct RelayPlan {
    TurnUrl url;
    std::shared_ptr<NodeSocket> node;
    asio::ip::address host_ip;
    std::optional<std::string> tracker;
    std::optional<std::string> signal;
    std::string target;  // the token's "peer", for the tracker's punch request
    Clock::time_point started{};
    Clock::duration after{};

    std::mutex mutex;
    bool punch_over = false;
    std::shared_ptr<TurnRelay> relay;

    // Called when the punch ended: the relay, if one is up (a later allocation is dropped).
    std::shared_ptr<TurnRelay> finish() {
        std::lock_guard lock(mutex);
        punch_over = true;
        return relay;
    }
    bool over() {
        std::lock_guard lock(mutex);
        return punch_over;
    }
};

awaitable<void> relay_fallback(std::shared_ptr<RelayPlan> p) {
    say("[RELAY] asking {} for a relayed address beside the punch", p->url.server_text());
    auto opened = co_await TurnRelay::open(p->url, p->node->local_port());
    if (!opened) {
        say("[RELAY] no relay: {:#}", opened.error());
        co_return;
    }
    auto relay = std::move(*opened);
    if (auto permitted = co_await relay->permit(p->host_ip); !permitted) {
        say("[RELAY] no relay: {:#}", permitted.error());
        relay->stop();
        co_return;
    }
    {
        std::lock_guard lock(p->mutex);
        if (p->punch_over) {
            relay->stop();
            co_return;
        }
        p->relay = relay;  // from here on the end of the punch stops it
    }
    if (auto left = p->started + p->after - Clock::now(); left > Clock::duration::zero()) co_await sleep_for(left);
    if (p->over()) co_return;
    const auto relayed = relay->relayed();
    say("[RELAY] no direct path after {:.1f} s -- relayed address {} on {} open to {}",
        std::chrono::duration<double>(Clock::now() - p->started).count(), endpoint_text(relayed),
        p->url.server_text(), p->host_ip.to_string());
    if (p->tracker) {
        say("[TRACKER] my advertised {}:{} (relay)", relayed.address().to_string(), relayed.port());
        co_await tracker_punch_request(*p->tracker, p->node->id, relayed.address().to_string(), relayed.port(),
                                       p->node->secret, p->target);
    }
    if (p->signal) co_await signal_address(*p->node, *p->signal, relayed);
}

}  // namespace

awaitable<void> run_guest(std::string token_text, GuestSettings s) {
    // 1-2. The token.
    auto decoded = decode_token(token_text);
    if (!decoded) {
        say("[TOKEN] parse failed: {:#}", decoded.error());
        co_return;
    }
    InviteToken token = std::move(*decoded);
    say("[TOKEN] v={} type={} my_id={} secret={} contacts={}", token.v, token.type, token.my_id,
        yes_no(token.secret.has_value()), token.contacts.size());

    // 3-7. Contacts: open hidden ones with the secret, take the first.
    bool any_hidden = false;
    for (const auto& c : token.contacts)
        if (c.ip.empty() && c.addr_enc) any_hidden = true;
    open_contacts(token);
    if (token.contacts.empty()) {
        say("[TOKEN] contacts is empty -- punch impossible");
        co_return;
    }
    const Contact contact = token.contacts.front();
    if (!any_hidden) {
        say("[TOKEN] contact {} -> {}:{}", contact.id, contact.ip, contact.port);
    } else {
        say("[TOKEN] contact {} -> адрес скрыт (расшифрован секретом)", contact.id);
    }
    auto contact_addr = parse_endpoint(fmt::format("{}:{}", contact.ip, contact.port));
    if (!contact_addr) {
        say("[TOKEN] bad contact address: {}", contact_addr.error());
        co_return;
    }

    // 8. The node socket.
    auto ex = co_await asio::this_coro::executor;
    auto bound = bind_node_socket(ex, "0.0.0.0", 0, s.node_id, token.secret);
    if (!bound) {
        say("[PUNCH] bind failed: {:#}", bound.error());
        co_return;
    }
    std::shared_ptr<NodeSocket> node = std::move(*bound);

    // 9. Our external address, as peers will see it.
    if (auto ext = co_await stun_query(node->socket, s.stun_servers, s.stun_wait)) {
        say("[UDP] my external {}:{}", ext->address().to_string(), ext->port());
    }

    // 10. Which tracker to tell.
    std::optional<std::string> tracker = s.tracker_host;
    if (!tracker && token.tracker_host && token.tracker_port) {
        tracker = fmt::format("{}:{}", *token.tracker_host, *token.tracker_port);
    }

    // 11. The host may reach us first with PUNCH_PREPARE; accept it from the token's host.
    if (s.reflexive && !s.no_reflexive && token.peer) {
        node->expected.insert(*token.peer);
        say("[REFLEXIVE] guest expects host {}", short_id(*token.peer));
    }

    // 12. Ask the tracker to have the host punch towards us, in the background.
    if (tracker) {
        auto ext = co_await stun_query(node->socket, s.stun_servers, s.stun_wait);
        std::uint16_t local = node->local_port();
        std::string host;
        std::uint16_t port = 0;
        if (s.advertise && (starts_with(*s.advertise, "127.") || *s.advertise == "localhost")) {
            host = *s.advertise;
            port = local;
        } else if (s.advertise) {
            host = *s.advertise;
            port = ext ? ext->port() : 0;
        } else if (ext) {
            host = ext->address().to_string();
            port = ext->port();
        } else {
            host = "0.0.0.0";
            port = 0;
        }
        say("[TRACKER] my advertised {}:{}", host, port);
        spawn(ex, tracker_punch_request(*tracker, s.node_id, host, port, token.secret,
                                        token.peer.value_or(std::string())));
    }

    // 13. Tell the host's signalling port where to punch.
    if (s.signal) co_await send_signal(*node, s);

    // With --relay, a relayed address is ready for the host should the punch find no path.
    std::shared_ptr<RelayPlan> plan;
    if (s.relay) {
        if (auto url = parse_turn_url(*s.relay)) {
            plan = std::make_shared<RelayPlan>();
            plan->url = std::move(*url);
            plan->node = node;
            plan->host_ip = contact_addr->address();
            plan->tracker = tracker;
            plan->signal = s.signal;
            plan->target = token.peer.value_or(std::string());
            plan->started = Clock::now();
            plan->after = s.relay_after;
            spawn(ex, relay_fallback(plan));
        } else {
            say("[RELAY] not used: {}", url.error());
        }
    }

    // The token's further contacts (a host started with --relay announces its relayed address
    // there) are punched too once the first has stayed silent as long as the relay waits.
    LaterTargets later;
    later.after = s.relay_after;
    for (std::size_t i = 1; i < token.contacts.size(); ++i) {
        const auto& c = token.contacts[i];
        if (c.ip.empty()) continue;
        if (auto ep = parse_endpoint(fmt::format("{}:{}", c.ip, c.port)); ep && *ep != *contact_addr)
            later.targets.push_back(*ep);
    }

    // 14-15. Punch. When the token names its host, only that host's answer counts.
    const auto timeout = std::chrono::seconds(std::min(s.punch_timeout, PUNCH_TIMEOUT_MAX_S));
    auto punched = co_await punch(*node, *contact_addr, timeout, token.peer, later);
    std::shared_ptr<TurnRelay> relay = plan ? plan->finish() : nullptr;
    struct StopRelay {
        std::shared_ptr<TurnRelay>& r;
        ~StopRelay() { if (r) r->stop(); }
    } stop_relay{relay};
    if (!punched) {
        say("[PUNCH] Failed: {:#}", punched.error());
        co_return;
    }
    // Through our relay the host answers from a loopback stand-in; it really is where it stands
    // for. Through the host's relay it answers from its relayed address, and it is at the first
    // contact.
    std::optional<udp::endpoint> relayed_host = relay ? relay->peer_of(punched->peer) : std::nullopt;
    const bool own_relay = relayed_host.has_value();
    const bool host_relay = !own_relay && std::find(later.targets.begin(), later.targets.end(), punched->peer) !=
                                              later.targets.end();
    if (host_relay) relayed_host = *contact_addr;
    say("[PUNCH] Success peer={} key={}", punched->peer_id, key_fingerprint(punched->key));
    say("[UI-PEER] id={} addr={}", punched->peer_id, endpoint_text(relayed_host.value_or(punched->peer)));
    if (own_relay) {
        say("[RELAY] tunnel through relay {} to host {} (no direct path)", endpoint_text(relay->relayed()),
            endpoint_text(*relayed_host));
    } else if (host_relay) {
        say("[RELAY] tunnel through the host's relayed address {} to host {} (no direct path)",
            endpoint_text(punched->peer), endpoint_text(*relayed_host));
    }
    if (relay && !own_relay) {
        if (host_relay) {
            say("[RELAY] own relayed address {} released (the host's carries the tunnel)",
                endpoint_text(relay->relayed()));
        } else {
            say("[RELAY] direct path to {} -- relay released", endpoint_text(punched->peer));
        }
        relay->stop();
        relay.reset();
    }

    // 16. Serve the proxy, or probe once.
    if (s.socks_serve) {
        tcp::endpoint exit(relayed_host.value_or(punched->peer).address(), DEFAULT_EXIT_PORT);
        if (s.socks_exit) {
            auto parsed = parse_socket_address(*s.socks_exit);
            if (!parsed) {
                say("[SOCKS5] bad --socks-exit: {}", parsed.error());
                co_return;
            }
            exit = *parsed;
        }
        GuestProxyOptions proxy;
        proxy.bind_host = s.socks_bind;
        proxy.port = *s.socks_serve;
        proxy.prefer_tcp = s.prefer_tcp;
        proxy.exit = exit;
        auto transport = transport_start(node, punched->peer, punched->key, !relayed_host);
        proxy.transport = transport;
        proxy.node_id = s.node_id;
        proxy.secret = token.secret;
        co_await run_socks_guest(std::move(proxy));
        transport_stop(*transport);
    } else if (s.udp_http) {
        co_await run_udp_http_probe(node, punched->peer, punched->key, *s.udp_http);
    }
}

}  // namespace vyr
