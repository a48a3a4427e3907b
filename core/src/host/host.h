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
#include "net/turn.h"
#include "net/congestion.h"
#include "net/path_mtu.h"
#include "base/runtime.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include <array>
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

// Session keys the host keeps at most; storing one more evicts first a key never used to open
// anything (the one stored longest ago), else the key whose last authenticated use is oldest.
inline constexpr std::size_t SESSION_KEYS_MAX = 256;
// reflexive_targets is pruned of entries this old when a PUNCH_REQ finds it this full.
inline constexpr std::size_t REFLEXIVE_PRUNE_AT = 256;
inline constexpr auto REFLEXIVE_STALE = std::chrono::seconds(600);
// Bounds of the address and id tables: adding one more evicts the oldest entry. Entries older
// than REFLEXIVE_STALE (addresses) or KNOWN_ID_STALE (ids) are also swept every HOST_SWEEP_PERIOD;
// addresses given with --punch-peer stay.
inline constexpr std::size_t REFLEXIVE_TARGETS_MAX = 1024;
inline constexpr std::size_t LAST_REFRESH_MAX = 1024;
inline constexpr std::size_t KNOWN_IDS_MAX = 4096;
inline constexpr auto KNOWN_ID_STALE = std::chrono::seconds(600);
inline constexpr auto HOST_SWEEP_PERIOD = std::chrono::seconds(30);
// A flow that has heard nothing from its guest this long gets a liveness probe: an empty DATA,
// acknowledged by any live guest and retransmitted like any DATA; when it is given up the flow
// ends. An idle but live flow (an SSH session at rest) therefore survives.
inline constexpr auto FLOW_IDLE_PROBE = std::chrono::seconds(60);

// The host's identity and its punch socket.
struct HostNode {
    std::shared_ptr<NodeSocket> punch;  // id, key pair and socket of the host
    // Peer node ids the host answers punches from, with the time each was last named (by the
    // tracker); see HostState::add_known_id.
    ConcurrentMap<std::string, Clock::time_point> known_ids;

    const std::string& id() const { return punch->id; }
    const KeyPair& keys() const { return punch->keys; }
    udp::socket& socket() const { return punch->socket; }
};

struct SessionKey {
    Key32 key{};
    // What the controlled flows to this guest measured of the path (their warm start); a new key
    // (a new punch) starts a new model.
    std::shared_ptr<PathModel> path = std::make_shared<PathModel>();
    // The search for larger DATA toward this guest (it took them in its punch, and no relay is
    // between us); null otherwise, and then the guest's own probes are not answered either.
    std::shared_ptr<PathMtuSearch> mtu;
    Clock::time_point refreshed{};  // last PUNCH_REQ / PUNCH_PREPARE that stored it
    Clock::time_point used{};       // last time it opened a datagram (zero: never)
};

// The state of one exit connection, shared by the listener (which delivers the guest's bytes in
// order) and the exit task (exit.cpp). Internal to the host module.
struct ExitFlow {
    ExitFlow(std::uint32_t flow_id, udp::endpoint from, const Key32& k, std::shared_ptr<ByteChannel> inbound,
             const asio::any_io_executor& ex, std::shared_ptr<InboxBudget> budget = nullptr)
        : id(flow_id), peer(from), key(k), ch(std::move(inbound)), inbox(std::make_shared<Inbox>(ch, std::move(budget))),
          strand(new_strand(ex)) {}

    const std::uint32_t id;
    const udp::endpoint peer;
    const Key32 key;
    const std::shared_ptr<ByteChannel> ch;         // the uplink's inbound channel (FlowEntry::tx)
    const std::shared_ptr<Inbox> inbox;            // the listener's way into ch, never waiting
    const Strand strand;  // the exit task and its relays run here
    Reorder reorder;                                // touched by the listener only
    std::atomic<std::uint32_t> next_seq{0};         // downstream DATA numbering (probes included)
    std::atomic<bool> down_done{false};             // our clean CLOSE went out: no DATA after it
    std::atomic<Clock::rep> heard{Clock::now().time_since_epoch().count()};  // last datagram of the guest
    Clock::time_point key_noted{};                  // listener only: last note_session_use
    std::shared_ptr<FlowCongestion> cc;             // downlink window, when the guest offered it
    bool ack_lists = false;                         // the guest takes ACK_LIST (set before the flow is shared)
    bool ack_floor = false;                         // ... and ACK_FLOOR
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

// Lines about datagrams the host cannot use, one kind each. A sender of junk must not turn into
// a flood of lines: the first of each kind is written as it is, then at most LINES_PER_SECOND a
// second, and the number left out is reported at most every SUPPRESSED_REPORT_PERIOD.
enum class DropKind : std::uint8_t { unknown_type, syn_no_key, syn_decrypt, punch_unknown, prepare_unknown, count };

class DropLines {
public:
    static constexpr int LINES_PER_SECOND = 5;
    static constexpr auto SUPPRESSED_REPORT_PERIOD = std::chrono::seconds(10);

    // Whether a line of this kind may be written at `now` (counted as suppressed otherwise).
    // Reports a pending count first when its time has come.
    bool allow(DropKind kind, Clock::time_point now);
    // Reports the counts whose time has come (called now and then, so the last ones are told).
    void flush(Clock::time_point now);

private:
    struct State {
        Clock::time_point window{};
        Clock::time_point reported{};
        int in_window = 0;
        std::uint64_t suppressed = 0;
    };
    void report_locked(DropKind kind, State& s, Clock::time_point now);
    std::mutex mutex_;
    std::array<State, static_cast<std::size_t>(DropKind::count)> states_{};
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
    // What the exit flows' inboxes hold together (see InboxBudget).
    std::shared_ptr<InboxBudget> inbox_budget = std::make_shared<InboxBudget>(INBOX_BUDGET);
    ConcurrentMap<WindowKey, ReplayWindow, WindowKeyHash> recv_windows;
    // External address of the punch socket found by STUN at startup.
    std::optional<udp::endpoint> external;
    // --relay: the host's relayed address on a TURN server, set at startup before any task runs.
    // Guests named by the tracker get a permission on it; their datagrams arrive from stand-ins.
    std::shared_ptr<TurnRelay> relay;
    // --accept-any-punch: answer PUNCH_REQ from ids not in known_ids. Set once at startup.
    std::atomic<bool> accept_any_punch{false};
    DropLines drop_lines;
    // Silence after which a flow's guest is probed (FLOW_IDLE_PROBE; tests shorten it). Set
    // before start_host_retransmission.
    Clock::duration flow_idle = FLOW_IDLE_PROBE;

    // Stores (or refreshes) the key of a peer address; when the table is full it evicts a key
    // never used (stored longest ago) before any used one (least recently used first), so
    // punches alone cannot push out guests that use their keys.
    void store_session_key(const std::string& address, const Key32& key);
    std::optional<Key32> session_key(const std::string& address) const;
    // The path model of the address's session (a fresh one when it has none).
    std::shared_ptr<PathModel> session_path(const std::string& address) const;
    // Notes that the address's key just opened a datagram (an authenticated use).
    void note_session_use(const std::string& address, Clock::time_point now);

    // The bounded writes of the address and id tables (each evicts its oldest entry when full).
    void note_refresh(const udp::endpoint& address, Clock::time_point now);
    void add_reflexive_target(const udp::endpoint& address, Clock::time_point now);
    void add_known_id(const std::string& id, Clock::time_point now);
    // Removes entries of last_refresh, reflexive_targets (not --punch-peer ones) and known_ids
    // too old to matter, as of `now`.
    void sweep_tables(Clock::time_point now);
};

// Starts the host's retransmission task over send_queue, the sweep of idle replay windows and
// old table entries, and the liveness check of flows.
void start_host_retransmission(const std::shared_ptr<HostState>& state);

// The datagram listener on the punch socket: punches, flow openings, DATA/ACK/CLOSE/PING. Runs
// until a receive error other than an ICMP unreachable report. Spawn it; nobody waits for it.
awaitable<void> host_listener(std::shared_ptr<HostState> state);

// The exit connection of one accepted flow (started by the listener; exit.cpp): connects to the
// target, answers SYN-ACK, relays both ways, and removes its own flow entry at the end.
void start_exit(const std::shared_ptr<HostState>& state, std::string target, std::shared_ptr<ExitFlow> exit);

// Sends the flow's liveness probe (an empty DATA, tracked) on its strand, unless the flow
// already ended its downstream direction.
void probe_exit(const std::shared_ptr<HostState>& state, const std::shared_ptr<ExitFlow>& exit);

// Ends a flow on both sides: its entry and tables go, the target connection is reset, and with
// tell_peer the guest gets a CLOSE marked as an abort. Only the given flow object is affected.
// `file` and `line` name the caller in the debug log.
void break_exit(HostState& state, const std::shared_ptr<ExitFlow>& exit, bool tell_peer,
                const char* file = __builtin_FILE(), int line = __builtin_LINE());

}  // namespace vyr
