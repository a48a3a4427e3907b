// Host mode: the order in which a host comes up and what it prints, its invite token and short
// code, and the background tasks it keeps running (punch peers, tracker registration, pending
// punch requests, the node list).
#pragma once

#include "host/host.h"
#include "host/keeper.h"
#include "net/network.h"
#include "base/runtime.h"
#include "tracker/tracker.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vyr {

// Registration with the tracker is repeated this often.
inline constexpr auto REGISTER_PERIOD = std::chrono::seconds(30);
// The tracker is asked for pending punch requests this often.
inline constexpr auto PENDING_PERIOD = std::chrono::seconds(2);
// The tracker's node list is fetched this often.
inline constexpr auto NODES_PERIOD = std::chrono::seconds(30);
// How long a host punches towards a guest that asked through the tracker.
inline constexpr auto AUTO_PUNCH_DURATION = std::chrono::seconds(60);
// A punch peer (--punch-peer) gets a PUNCH_REQ this often, for as long as the host runs.
inline constexpr auto PUNCH_PEER_INTERVAL = std::chrono::milliseconds(500);

// What a host starts with (from the command line, or the fixed values of a side host).
struct HostSettings {
    std::uint16_t port = 9443;           // punch socket, UDP on all interfaces
    std::string node_id;                 // 36 characters
    std::optional<std::string> secret;   // tracker requests, signalling MAC, token
    std::optional<std::string> tracker_host;  // also written into the token
    bool no_register = false;            // no tracker tasks
    std::uint16_t socks_port = 10500;    // written into the token
    std::optional<std::string> advertise;  // IP text for the token instead of the STUN result
    std::vector<std::string> punch_peers;  // addresses punched for as long as the host runs
    std::optional<std::uint16_t> signal_port;  // TCP port of the signalling listener
    bool reflexive = true;               // run the reflexive keeper
    bool publish_code = false;           // claim a short code for the token
    bool accept_any_punch = false;       // answer PUNCH_REQ from unknown ids
    // --relay turn://USER:PASS@HOST:PORT: a relayed address on that TURN server, announced as the
    // token's second contact and opened to every guest the tracker names (holds a password).
    std::optional<std::string> relay;
    std::vector<StunServer> stun_servers = default_stun_servers();
    // Timing the node keeps as it is; tests shorten it.
    Clock::duration stun_wait = STUN_WAIT;  // each STUN server's time to answer
    KeeperClock keeper;                      // the reflexive keeper's period and freshness
    Clock::duration pending_period = PENDING_PERIOD;  // how often punch requests are fetched
};

// Startup up to the running host: binds the punch socket, asks STUN, starts every task and
// prints the startup lines, the token and (with publish_code) the short code. Returns the host's
// state, or nothing after printing "[HOST] start failed: ..." when the punch socket or the
// signalling listener cannot be set up. The tasks run on the calling task's executor.
awaitable<std::shared_ptr<HostState>> start_host(HostSettings settings);

// Host mode: starts the host and runs it until Ctrl-C.
awaitable<void> host_main(HostSettings settings);

// Host mode on a runtime of its own; returns after Ctrl-C (or a startup failure). Exit status 0.
int run_host(HostSettings settings);

// A node list from the tracker: every other node's id becomes known, and the reflexive targets
// become the listed nodes' punch addresses (external IP, else host, with a non-zero punch port),
// keeping the configured punch peers. Returns the number of targets found.
std::size_t apply_node_list(HostState& state, const std::vector<NodeInfo>& nodes);

// "name:port..." -> the tracker host name (text before the first colon) and port (the decimal
// text between the first and second colon, when it parses).
struct TrackerAddress {
    std::string host;
    std::optional<std::uint16_t> port;
};
TrackerAddress split_tracker_host(std::string_view text);

}  // namespace vyr
