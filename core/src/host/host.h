// The host side: HostState (the tables every host task shares), the datagram listener on the
// punch socket, and the exit connections that carry guests' flows out as TCP connections.
//
// Host startup creates one HostState and then, in order: start_host_retransmission(state),
// spawn(host_listener(state)), and its own background tasks (keeper, signalling, tracker).
#pragma once

#include "base/concurrent_map.h"
#include "wire/crypto.h"
#include "net/network.h"
#include "net/reliable.h"
#include "base/runtime.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace vyr {

using asio::ip::udp;

// Session keys the host keeps at most; storing one more evicts the one refreshed longest ago.
inline constexpr std::size_t SESSION_KEYS_MAX = 256;
// reflexive_targets is pruned of entries this old when a PUNCH_REQ finds it this full.
inline constexpr std::size_t REFLEXIVE_PRUNE_AT = 256;
inline constexpr auto REFLEXIVE_STALE = std::chrono::seconds(600);

// The host's identity and its punch socket.
struct HostNode {
    std::shared_ptr<NodeSocket> punch;  // id, key pair and socket of the host
    // Peer node ids the host answers punches from (a set: the value means nothing).
    ConcurrentMap<std::string, std::monostate> known_ids;

    const std::string& id() const { return punch->id; }
    const KeyPair& keys() const { return punch->keys; }
    udp::socket& socket() const { return punch->socket; }
};

struct SessionKey {
    Key32 key{};
    Clock::time_point refreshed{};  // last PUNCH_REQ / PUNCH_PREPARE that stored it
};

// The state of one exit connection, shared by the listener (which delivers the guest's bytes in
// order) and the exit task (exit.cpp). Internal to the host module.
struct ExitFlow {
    ExitFlow(std::uint32_t flow_id, udp::endpoint from, const Key32& k, std::shared_ptr<ByteChannel> inbound,
             const asio::any_io_executor& ex)
        : id(flow_id), peer(from), key(k), ch(std::move(inbound)), strand(asio::make_strand(ex)) {}

    const std::uint32_t id;
    const udp::endpoint peer;
    const Key32 key;
    const std::shared_ptr<ByteChannel> ch;         // the uplink's inbound channel (FlowEntry::tx)
    const asio::strand<asio::any_io_executor> strand;  // the exit task and its relays run here
    Reorder reorder;                                // touched by the listener only
    std::atomic<bool> connected{false};  // target connected, SYN-ACK sent
    std::atomic<bool> broken{false};
    std::atomic<bool> up_done{false};    // the guest's clean CLOSE arrived
    std::mutex target_mutex;
    std::shared_ptr<asio::ip::tcp::socket> target;  // set while connected, for a reset on break
};

// One open exit flow.
struct FlowEntry {
    std::shared_ptr<ByteChannel> tx;  // decrypted guest bytes, in sequence order, to the uplink
    udp::endpoint peer;               // DATA is accepted only from here
    Key32 key{};                      // opens the flow's DATA, seals its downstream DATA
    std::shared_ptr<ExitFlow> exit;   // internal: reorder state, connect state, abort hook
};

struct HostState {
    explicit HostState(std::shared_ptr<NodeSocket> punch_socket) { node.punch = std::move(punch_socket); }
    HostState(const HostState&) = delete;
    HostState& operator=(const HostState&) = delete;

    HostNode node;
    ConcurrentMap<std::uint32_t, FlowEntry> flows;
    // Peer address text (endpoint_text) -> session key; at most SESSION_KEYS_MAX entries.
    ConcurrentMap<std::string, SessionKey> session_keys;
    ConcurrentMap<udp::endpoint, Clock::time_point> last_refresh;
    ConcurrentMap<udp::endpoint, Clock::time_point> reflexive_targets;
    ConcurrentMap<udp::endpoint, std::monostate> punch_peers;
    RetransmitTable send_queue;  // the host's unacknowledged DATA (one lock of its own)
    ConcurrentMap<WindowKey, ReplayWindow, WindowKeyHash> recv_windows;
    // External address of the punch socket found by STUN at startup.
    std::optional<udp::endpoint> external;
    // --accept-any-punch: answer PUNCH_REQ from ids not in known_ids. Set once at startup.
    std::atomic<bool> accept_any_punch{false};

    // Stores (or refreshes) the key of a peer address, evicting the entry refreshed longest ago
    // when the table is full.
    void store_session_key(const std::string& address, const Key32& key);
    std::optional<Key32> session_key(const std::string& address) const;
};

// Starts the host's retransmission task over send_queue and the sweep of idle replay windows.
void start_host_retransmission(const std::shared_ptr<HostState>& state);

// The datagram listener on the punch socket: punches, flow openings, DATA/ACK/CLOSE/PING. Runs
// until a receive error other than an ICMP unreachable report. Spawn it; nobody waits for it.
awaitable<void> host_listener(std::shared_ptr<HostState> state);

// The exit connection of one accepted flow (started by the listener; exit.cpp): connects to the
// target, answers SYN-ACK, relays both ways, and removes its own flow entry at the end.
void start_exit(const std::shared_ptr<HostState>& state, std::string target, std::shared_ptr<ExitFlow> exit);

// Ends a flow on both sides: its entry and tables go, the target connection is reset, and with
// tell_peer the guest gets a CLOSE marked as an abort. Only the given flow object is affected.
void break_exit(HostState& state, const std::shared_ptr<ExitFlow>& exit, bool tell_peer);

}  // namespace vyr
