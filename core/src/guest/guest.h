// The guest: from an invite token to a working tunnel and the local proxy, plus the one-shot
// diagnostics (tracker probe, node list, HELLO probe, UDP HTTP probe).
#pragma once

#include "base/text.h"
#include "net/network.h"
#include "base/runtime.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vyr {

// How long the host's signalling port is given to answer a SIGNAL.
inline constexpr auto SIGNAL_REPLY_WAIT = std::chrono::seconds(5);

// The options the guest flow reads (taken from the command line).
struct GuestSettings {
    std::string node_id;
    std::optional<std::string> tracker_host;
    std::optional<std::string> advertise;
    std::optional<std::string> signal;
    std::uint64_t punch_timeout = 20;
    bool reflexive = true;
    bool no_reflexive = false;
    std::optional<std::uint16_t> socks_serve;
    std::optional<std::string> socks_exit;
    std::string socks_bind = "127.0.0.1";
    bool prefer_tcp = false;
    std::optional<std::string> udp_http;
    // --relay: the TURN server to relay through when no direct path comes up (holds a password).
    std::optional<std::string> relay;
    // How long the punch runs alone before a relayed address is used: the host's (the token's
    // further contacts) is punched, and ours (--relay, allocated as the punch starts) announced.
    Clock::duration relay_after = std::chrono::seconds(3);
    // STUN servers to ask; the built-in list unless a test says otherwise.
    std::vector<StunServer> stun_servers = default_stun_servers();
    // Timing the node keeps as it is; tests shorten it.
    Clock::duration stun_wait = STUN_WAIT;  // each STUN server's time to answer
    Clock::duration signal_reply_wait = SIGNAL_REPLY_WAIT;
};

// Decodes the token, punches the host and serves (or probes) until the work ends. Every outcome
// is a printed line.
awaitable<void> run_guest(std::string token_text, GuestSettings settings);

// --tracker-probe: "[PROBE] OK url=... nodes=N" or "[PROBE] FAIL url=... error=...".
awaitable<void> run_tracker_probe(std::string url);

// --list-nodes: one line of JSON on stdout and 0, or "[NODES] ..." on stderr and 1.
awaitable<int> run_list_nodes(std::string base, std::optional<std::string> secret);

// --hello-probe: HELLO and PING against a TCP exit. The probe authenticates with `secret`
// ("mavo" unless --secret is given) and waits `pong_wait` for the PONG (tests shorten it).
inline constexpr const char* HELLO_PROBE_ID = "11111111-2222-3333-4444-555555555555";
inline constexpr const char* HELLO_PROBE_SECRET = "mavo";
inline constexpr auto HELLO_PROBE_PONG_WAIT = std::chrono::seconds(3);
awaitable<void> run_hello_probe(std::string address, std::string secret,
                                Clock::duration pong_wait = HELLO_PROBE_PONG_WAIT);

struct PunchResult;
struct NodeSocket;
// --udp-http: one HTTP request through one flow of the punched tunnel.
awaitable<void> run_udp_http_probe(std::shared_ptr<NodeSocket> node, udp::endpoint peer, Key32 key,
                                   std::string target);

}  // namespace vyr
