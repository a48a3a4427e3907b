#include "host/host_start.h"

#include "host/keeper.h"
#include "base/output.h"
#include "wire/protocol.h"
#include "wire/token.h"
#include "tracker/tracker.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>

// GCC 12 inlines Asio's coroutine-frame allocation and then mistakes its matching delete for a
// mismatched one (a known false positive of -Wmismatched-new-delete with awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vyr {

using asio::ip::tcp;

namespace {

constexpr std::string_view ALL_INTERFACES = "0.0.0.0";
constexpr std::string_view LOOPBACK_ADVERTISE = "127.0.0.1";

std::optional<std::uint16_t> parse_decimal_port(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The address the token and the tracker carry.
struct Advertised {
    std::string ip;
    std::uint16_t port = 0;
};

Advertised advertised_address(const std::optional<std::string>& advertise,
                              const std::optional<udp::endpoint>& external, std::uint16_t local_port) {
    if (!advertise) {
        if (external) return {external->address().to_string(), external->port()};
        return {std::string(LOOPBACK_ADVERTISE), local_port};
    }
    if (advertise->starts_with("127.") || *advertise == "localhost") return {*advertise, local_port};
    return {*advertise, external ? external->port() : local_port};
}

// --- the relay ---

// The relayed address of --relay, asked for beside the STUN query; nothing, with a line saying
// why, when it cannot be had (the host then runs without it).
awaitable<std::shared_ptr<TurnRelay>> open_host_relay(std::optional<std::string> relay_text, std::uint16_t node_port) {
    if (!relay_text) co_return nullptr;
    auto url = parse_turn_url(*relay_text);
    if (!url) {
        say("[RELAY] not used: {}", url.error());
        co_return nullptr;
    }
    say("[RELAY] asking {} for a relayed address", url->server_text());
    auto opened = co_await TurnRelay::open(std::move(*url), node_port);
    if (!opened) {
        say("[RELAY] no relay: {:#}", opened.error());
        co_return nullptr;
    }
    co_return std::move(*opened);
}

// A guest the tracker named may send to the host's relayed address from its IP (any port).
awaitable<void> permit_guest(std::shared_ptr<HostState> state, std::string guest, asio::ip::address ip) {
    auto permitted = co_await state->relay->permit(ip);
    if (!permitted) {
        say("[RELAY] guest {} at {} not let in: {:#}", short_id(guest), ip.to_string(), permitted.error());
        co_return;
    }
    say("[RELAY] guest {} at {} may reach this host through relayed address {}", short_id(guest), ip.to_string(),
        endpoint_text(state->relay->relayed()));
}

// Whether a guest's address should get a permission on the host's relay (once; the relay renews
// its permissions itself).
bool wants_permission(const HostState& state, const asio::ip::address& ip) {
    if (!state.relay || ip.is_unspecified() || !ip.is_v4()) return false;
    return !state.relay->permitted(ip);
}

// --- punch peers ---

awaitable<void> punch_peer_task(std::shared_ptr<HostState> state, udp::endpoint peer) {
    auto req = encode_punch(Type::PUNCH_REQ, state->node.id(), state->node.keys().public_key);
    if (!req) co_return;
    for (;;) {
        auto [ec, n] = co_await state->node.socket().async_send_to(asio::buffer(*req), peer, use_nothrow);
        (void)ec;
        (void)n;
        co_await sleep_for(PUNCH_PEER_INTERVAL);
    }
}

// --- tracker tasks ---

awaitable<void> registration_task(std::string tracker, RegisterBody body) {
    for (;;) {
        auto registered = co_await tracker_register(tracker, body);
        if (registered) {
            say("[TRACKER] registered on {}", tracker);
        } else {
            say("[TRACKER] registration failed: {:#}", registered.error());
        }
        co_await sleep_for(REGISTER_PERIOD);
    }
}

// At most this many addresses are auto-punched at once; requests beyond it are not punched.
constexpr std::size_t MAX_AUTO_PUNCHES = 32;

// The addresses being auto-punched, each until its deadline. A repeated request for an address
// moves its deadline instead of starting a second task, so one address is punched by one task
// however often it is asked for.
class AutoPunches {
public:
    enum class Asked { start, extended, busy };

    Asked ask(const udp::endpoint& to, Clock::time_point until) {
        std::lock_guard lock(m_);
        if (auto it = until_.find(to); it != until_.end()) {
            it->second = std::max(it->second, until);
            return Asked::extended;
        }
        if (until_.size() >= MAX_AUTO_PUNCHES) return Asked::busy;
        until_.emplace(to, until);
        return Asked::start;
    }

    // The time left for `to`; nothing once it is up, and then the address is free again.
    std::optional<Clock::duration> left(const udp::endpoint& to, Clock::time_point now) {
        std::lock_guard lock(m_);
        auto it = until_.find(to);
        if (it == until_.end()) return std::nullopt;
        if (it->second <= now) {
            until_.erase(it);
            return std::nullopt;
        }
        return it->second - now;
    }

private:
    std::mutex m_;
    std::map<udp::endpoint, Clock::time_point> until_;
};

awaitable<void> auto_punch(std::shared_ptr<HostState> state, std::shared_ptr<AutoPunches> punches, udp::endpoint to) {
    while (auto left = punches->left(to, Clock::now())) {
        const auto started = Clock::now();
        co_await punch_towards(state, to, *left);
        // A punch that could not even start (no PUNCH_REQ to send) is not retried in a loop.
        if (Clock::now() - started < PUNCH_PEER_INTERVAL) co_await sleep_for(*left);
    }
}

awaitable<void> pending_task(std::shared_ptr<HostState> state, std::string tracker,
                             std::optional<std::string> secret, Clock::duration period) {
    const auto ex = co_await asio::this_coro::executor;
    auto punches = std::make_shared<AutoPunches>();
    for (;;) {
        co_await sleep_for(period);
        auto pending = co_await tracker_pending(tracker, state->node.id(), secret);
        if (!pending) continue;
        for (const auto& request : *pending) {
            auto address = parse_endpoint(fmt::format("{}:{}", request.ip, request.punch_port));
            if (!address) continue;
            say("[AUTO-PUNCH] {} -> {}", request.from, endpoint_text(*address));
            state->add_known_id(request.from, Clock::now());
            if (wants_permission(*state, address->address()))
                spawn(ex, permit_guest(state, request.from, address->address()));
            state->add_reflexive_target(*address, Clock::now());
            switch (punches->ask(*address, Clock::now() + AUTO_PUNCH_DURATION)) {
                case AutoPunches::Asked::start:
                    spawn(ex, auto_punch(state, punches, *address));
                    break;
                case AutoPunches::Asked::extended:
                    break;
                case AutoPunches::Asked::busy:
                    say("[AUTO-PUNCH] {} addresses punched already, {} is not", MAX_AUTO_PUNCHES,
                        endpoint_text(*address));
                    break;
            }
        }
    }
}

awaitable<void> node_list_task(std::shared_ptr<HostState> state, std::string tracker,
                               std::optional<std::string> secret) {
    for (;;) {
        co_await sleep_for(NODES_PERIOD);
        auto nodes = co_await tracker_nodes(tracker, secret);
        if (!nodes) continue;
        auto count = apply_node_list(*state, *nodes);
        say("[REFLEXIVE] targets={} (from /nodes)", count);
    }
}

}  // namespace

std::size_t apply_node_list(HostState& state, const std::vector<NodeInfo>& nodes) {
    std::set<udp::endpoint> targets;
    for (const auto& node : nodes) {
        if (node.nodeId.empty() || node.nodeId == state.node.id()) continue;
        state.add_known_id(node.nodeId, Clock::now());
        const std::string& ip = node.external_ip && !node.external_ip->empty() ? *node.external_ip : node.host;
        if (ip.empty() || !node.punch_port || *node.punch_port == 0) continue;
        if (auto address = parse_endpoint(fmt::format("{}:{}", ip, *node.punch_port))) targets.insert(*address);
    }

    // The list replaces the targets; the configured punch peers stay.
    std::set<udp::endpoint> keep;
    state.punch_peers.for_each([&](const udp::endpoint& ep, const std::monostate&) { keep.insert(ep); });
    const auto now = Clock::now();
    state.reflexive_targets.erase_if([&](const udp::endpoint& ep, const Clock::time_point&) {
        return !keep.contains(ep) && !targets.contains(ep);
    });
    for (const auto& target : targets) state.add_reflexive_target(target, now);
    return targets.size();
}

TrackerAddress split_tracker_host(std::string_view text) {
    TrackerAddress out;
    auto first = text.find(':');
    out.host = std::string(text.substr(0, first));
    if (first == std::string_view::npos) return out;
    auto rest = text.substr(first + 1);
    out.port = parse_decimal_port(rest.substr(0, rest.find(':')));
    return out;
}

awaitable<std::shared_ptr<HostState>> start_host(HostSettings settings) {
    const auto ex = co_await asio::this_coro::executor;

    // 1. The punch socket with the node's identity and a fresh key pair.
    auto punch_socket = bind_node_socket(ex, std::string(ALL_INTERFACES), settings.port, settings.node_id,
                                         settings.secret);
    if (!punch_socket) {
        say("[HOST] start failed: {:#}", punch_socket.error());
        co_return nullptr;
    }

    // 2. The external address of the punch socket; with --relay, a relayed address at the same time.
    std::optional<udp::endpoint> external;
    using namespace asio::experimental::awaitable_operators;
    auto [mapped, relay] = co_await (stun_query((*punch_socket)->socket, settings.stun_servers, settings.stun_wait) &&
                                     open_host_relay(settings.relay, (*punch_socket)->local_port()));
    if (mapped) external = *mapped;

    // 3-4. The shared state, the retransmission task, the listener and the STUN keepalive.
    auto state = std::make_shared<HostState>(*punch_socket);
    state->external = external;
    state->relay = relay;
    state->accept_any_punch = settings.accept_any_punch;
    start_host_retransmission(state);
    spawn(ex, host_listener(state));
    spawn(ex, run_stun_keepalive(state));

    // 5. The signalling listener.
    if (settings.signal_port) {
        tcp::acceptor acceptor(ex);
        const tcp::endpoint at(asio::ip::make_address_v4(std::string(ALL_INTERFACES)), *settings.signal_port);
        std::error_code ec;
        acceptor.open(at.protocol(), ec);
#ifndef _WIN32
        // Lets a restarted host rebind while old connections linger; on Windows the same option
        // would let another program take the port, so it stays off there.
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
        if (!ec) acceptor.bind(at, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            say("[HOST] start failed: {:#}",
                Error::from(ec).context(fmt::format("bind {}:{}", ALL_INTERFACES, *settings.signal_port)));
            co_return nullptr;
        }
        say("[SIGNAL] listening on 0.0.0.0:{}", *settings.signal_port);
        spawn(ex, run_signal_listener(std::move(acceptor), state, settings.secret));
    }

    // 6-9. Who and where we are.
    const std::uint16_t local_port = state->node.punch->local_port();
    say("[NODE] listening on 0.0.0.0:{}  NodeID={}", settings.port, settings.node_id);
    say("[UDP] listening on 0.0.0.0:{}", local_port);
    if (external) {
        say("[UDP] punch_port={} (external {})", external->port(), external->address().to_string());
    } else {
        say("[UDP] punch_port={} (STUN failed)", local_port);
    }
    say("[HOST] ready to accept PUNCH_REQ and UDP-SYN");

    // 10. The reflexive keeper.
    if (settings.reflexive) {
        spawn(ex, run_keeper(state, settings.keeper));
        say("[REFLEXIVE] keeper started (15s, adaptive)");
    }

    // 11. Punch peers.
    for (const auto& text : settings.punch_peers) {
        auto peer = parse_endpoint(text);
        if (!peer) {
            say("[PUNCH] bad peer address {}: {}", text, peer.error());
            continue;
        }
        state->punch_peers.insert_or_assign(*peer, std::monostate{});
        state->reflexive_targets.insert_or_assign(*peer, Clock::now());
        say("[PUNCH] punching peer {} (opens NAT filter)", endpoint_text(*peer));
        spawn(ex, punch_peer_task(state, *peer));
    }

    // 12-14. The invite token.
    std::optional<std::string> tracker_name;
    std::optional<std::uint16_t> tracker_port;
    if (settings.tracker_host) {
        auto split = split_tracker_host(*settings.tracker_host);
        tracker_name = std::move(split.host);
        tracker_port = split.port;
    }
    const auto advertised = advertised_address(settings.advertise, external, local_port);
    say("[NODE] advertised {}:{}", advertised.ip, advertised.port);

    auto token = host_token(settings.node_id, advertised.ip, advertised.port, tracker_name, tracker_port,
                            settings.secret, settings.port, settings.socks_port);
    if (relay) {
        // The second contact: guests use the first, and ours punch this one too when the first
        // stays silent.
        const auto relayed = relay->relayed();
        token.contacts.push_back(
            Contact{settings.node_id, relayed.address().to_string(), relayed.port(), std::nullopt});
        say("[RELAY] relayed address {} -- the token's second contact, for guests without a direct path",
            endpoint_text(relayed));
    }
    hide_contacts(token);
    say("[TOKEN] v=4 contacts={} ip={} punch={}", token.contacts.size(), advertised.ip, advertised.port);
    const std::string token_text = encode_token(token);
    say("[TOKEN] {}", token_text);

    // 15. The short code.
    if (settings.publish_code) {
        if (!settings.tracker_host) {
            say("[CODE] нужен --tracker-host для публикации кода");
        } else {
            auto code = co_await tracker_claim(*settings.tracker_host, token_text, settings.secret);
            if (code) {
                say("[CODE] VYR-{}", *code);
                say("[CODE] сообщи этот код гостю: VYR-{}", *code);
            } else {
                say("[CODE] claim failed: {:#}", code.error());
            }
        }
    }

    // 16. The tracker tasks.
    if (settings.tracker_host && !settings.no_register) {
        RegisterBody body;
        body.nodeId = settings.node_id;
        body.host = advertised.ip;
        body.port = settings.port;
        body.punch_port = advertised.port;
        body.external_ip = advertised.ip;
        body.secret = settings.secret;
        body.role = "host";
        body.nat = "unknown";
        spawn(ex, registration_task(*settings.tracker_host, std::move(body)));
        spawn(ex, pending_task(state, *settings.tracker_host, settings.secret, settings.pending_period));
        spawn(ex, node_list_task(state, *settings.tracker_host, settings.secret));
    }
    co_return state;
}

awaitable<void> host_main(HostSettings settings) {
    auto state = co_await start_host(std::move(settings));
    if (!state) co_return;
    co_await wait_for_ctrl_c();
}

int run_host(HostSettings settings) {
    Runtime runtime;
    runtime.block_on(host_main(std::move(settings)));
    return 0;
}

}  // namespace vyr
