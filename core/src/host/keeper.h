// The host's background tasks that keep its NAT mappings open and punch on request: the
// reflexive keeper, the STUN keepalive, and the signalling listener with its signal-triggered
// punching.
#pragma once

#include "host/host.h"
#include "net/network.h"
#include "base/runtime.h"

#include <asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vyr {

// Sleep before each keeper pass.
inline constexpr auto KEEPER_PERIOD = std::chrono::seconds(15);
// A target refreshed less than this long ago is skipped in a pass.
inline constexpr auto KEEPER_FRESH = std::chrono::seconds(10);
// Sleep before each STUN keepalive request.
inline constexpr auto STUN_KEEPALIVE_PERIOD = std::chrono::seconds(15);
// How long a host punches towards a guest that signalled it.
inline constexpr auto SIGNAL_PUNCH_DURATION = std::chrono::seconds(120);
// Longest SIGNAL line the listener reads; a longer one ends the connection without a reply.
inline constexpr std::size_t SIGNAL_LINE_MAX = 8192;

// The keeper's clock: the node keeps the defaults, tests shorten the period and freshness or
// inject "now".
struct KeeperClock {
    Clock::duration period = KEEPER_PERIOD;
    std::function<Clock::time_point()> now;  // empty: the steady clock
    Clock::duration fresh = KEEPER_FRESH;
};

// One keeper pass at `now`: PUNCH_PREPARE to every address of reflexive_targets (a snapshot of
// its keys) whose last_refresh is absent or at least `fresh` (10 s) old, noting the refresh and
// logging "[REFLEXIVE] PUNCH_PREPARE -> {} (keep mapping)". Returns how many were sent.
awaitable<std::size_t> keeper_pass(HostState& state, Clock::time_point now,
                                   Clock::duration fresh = KEEPER_FRESH);

// The reflexive keeper: sleeps one period, makes a pass, forever.
awaitable<void> run_keeper(std::shared_ptr<HostState> state, KeeperClock clock = {});

// The 20-byte Binding Request the keepalive sends every time (transaction id all zero).
std::array<std::uint8_t, 20> stun_keepalive_request();

// The STUN keepalive: resolves the server once (ending silently when it has no IPv4 address),
// then sends the keepalive request from the punch socket after every period, forever.
awaitable<void> run_stun_keepalive(std::shared_ptr<HostState> state,
                                   StunServer server = default_stun_servers().front(),
                                   Clock::duration period = STUN_KEEPALIVE_PERIOD);

// Punches towards a guest: logs "[PUNCH] punching {} (signal-triggered)", then sends PUNCH_REQ
// every 500 ms for `duration`, noting each send in last_refresh.
awaitable<void> punch_towards(std::shared_ptr<HostState> state, udp::endpoint target,
                              Clock::duration duration);

// The signalling listener: accepts connections until an accept error, each served by its own
// task (read the SIGNAL, answer OK/DENY/BAD, and on OK punch the guest for two minutes).
awaitable<void> run_signal_listener(asio::ip::tcp::acceptor acceptor, std::shared_ptr<HostState> state,
                                    std::optional<std::string> secret);

}  // namespace vyr
