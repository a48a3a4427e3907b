// The node endpoint (one UDP socket with its identity and key pair), the STUN client, and hole
// punching: the guest's punch and the host's punch burst.
#pragma once

#include "base/concurrent_map.h"
#include "wire/crypto.h"
#include "base/error.h"
#include "wire/protocol.h"
#include "base/runtime.h"

#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vyr {

using asio::ip::udp;

// Address text as the tables key it: "1.2.3.4:9443", "[::1]:9443".
std::string endpoint_text(const udp::endpoint& ep);
// Parses "IP:PORT" (IPv4, or IPv6 in brackets) into an endpoint; the error says why not.
Result<udp::endpoint> parse_endpoint(std::string_view text);

// One UDP node socket with the node's identity: the guest's socket, or the host's punch socket.
struct NodeSocket {
    NodeSocket(udp::socket s, std::string node_id, std::optional<std::string> net_secret)
        : socket(std::move(s)), id(std::move(node_id)), keys(generate_keypair()),
          secret(std::move(net_secret)) {}

    udp::socket socket;
    std::string id;
    KeyPair keys;
    std::optional<std::string> secret;
    // Host identifiers whose PUNCH_PREPARE a guest's punch accepts.
    std::set<std::string> expected;
    // Session keys recorded by punches, by peer address text.
    ConcurrentMap<std::string, Key32> sessions;
    // Whether this node offers congestion-controlled flows in its punches (PUNCH_REQ of a guest,
    // PUNCH_ACK of a host answering an offer). Off, the node behaves as a peer that has never
    // heard of them.
    std::atomic<bool> offer_flow_control{true};
    // Peers (address text) whose punch offered them and that we offered them to: their flows
    // run under the congestion controller, within the receive window they announced.
    ConcurrentMap<std::string, std::uint32_t> flow_peers;
    // Those of them that also take acknowledgement lists (ACK_LIST) in place of an ACK per datagram.
    // Peers that take ACK_LIST; the value: whether they take ACK_FLOOR too.
    ConcurrentMap<std::string, bool> ack_list_peers;
    // Hosts that take DATA of up to LARGE_CHUNK and answer PATH_PROBE (a guest's record; the value is
    // unused). A host keeps this per session (SessionKey::mtu).
    ConcurrentMap<std::string, bool> large_data_peers;

    // Local port, 0 when it cannot be read.
    std::uint16_t local_port() const;
};

// Binds a UDP socket on host:port (the name is resolved; the first address that binds is used).
// The error reads "bind {host}:{port}" with the cause.
Result<std::shared_ptr<NodeSocket>> bind_node_socket(const asio::any_io_executor& ex,
                                                     const std::string& host, std::uint16_t port,
                                                     std::string node_id,
                                                     std::optional<std::string> secret);

struct StunServer {
    std::string host;
    std::uint16_t port = 3478;
};
// The four built-in public STUN servers, tried in order.
const std::vector<StunServer>& default_stun_servers();

// How long each STUN server is given to answer.
inline constexpr auto STUN_WAIT = std::chrono::milliseconds(2500);

// The socket's external IPv4 address and port, or the error of the last server tried, each server
// given `wait` to answer.
awaitable<Result<udp::endpoint>> stun_query(udp::socket& socket,
                                            const std::vector<StunServer>& servers = default_stun_servers(),
                                            Clock::duration wait = STUN_WAIT);

// The 20-byte Binding Request without attributes.
std::array<std::uint8_t, 20> stun_binding_request(const std::array<std::uint8_t, 12>& transaction);
// The IPv4 XOR-MAPPED-ADDRESS of a Binding Success Response to `transaction`; nothing when the
// datagram is not one or carries none.
std::optional<udp::endpoint> parse_stun_response(ByteView datagram,
                                                 const std::array<std::uint8_t, 12>& transaction);

struct PunchResult {
    udp::endpoint peer;
    std::string peer_id;
    Key32 peer_public{};
    Key32 key{};
};
// Further addresses of the host (the token's contacts after the first, a relayed address among
// them) that a punch adds to its targets once it has gone `after` without an answer.
struct LaterTargets {
    std::vector<udp::endpoint> targets;
    Clock::duration after{};
};

// The guest's punch towards `target` (prints its own "[PUNCH] start" line). With `required_peer`
// set, only a PUNCH_ACK or PUNCH_PREPARE carrying that identifier ends the punch; answers from
// any other node are ignored. `later` addresses join the targets after their wait, with a line
// saying so.
awaitable<Result<PunchResult>> punch(NodeSocket& node, udp::endpoint target, Clock::duration timeout,
                                     std::optional<std::string> required_peer = std::nullopt,
                                     LaterTargets later = {});

// Sends PUNCH_REQ to target now and every 500 ms until `duration` has passed; calls on_send(target)
// after each send so the host can note the refresh. Send errors are ignored.
awaitable<void> punch_burst(udp::socket& socket, udp::endpoint target, Clock::duration duration,
                            std::string own_id, Key32 own_public,
                            std::function<void(const udp::endpoint&)> on_send = {});

}  // namespace vyr
