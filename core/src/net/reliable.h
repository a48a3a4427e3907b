// Reliable delivery of DATA datagrams over UDP: the sender's retransmission table and task, the
// receiver's replay window and the in-order delivery state of a flow.
//
// Sender: wait_window, seal and send the DATA datagram, track it; ACKs remove it; the
// retransmission task resends what stays unacknowledged and reports a datagram it gives up on
// (after six retransmissions) so that the flow can be ended instead of going on with a hole.
//
// Receiver: a DATA payload is kept (delivered in order, or buffered for in-order delivery) or
// refused; only kept payloads are acknowledged. Every flow numbers its DATA from 0 in each
// direction, and delivery starts at 0.
#pragma once

#include "wire/crypto.h"
#include "wire/protocol.h"
#include "base/runtime.h"

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace vyr {

using asio::ip::udp;

// --- sender side -------------------------------------------------------------------------------

// Entries the retransmission table admits: past it no flow has room, and senders wait. A sender
// admitted just below it still tracks the batch it sends (pacing lets others fill the table in
// between), so the table holds up to SEND_TABLE_LIMIT; a datagram beyond that is refused, and its
// flow breaks rather than go on with a hole its peer would wait for.
inline constexpr std::size_t SEND_TABLE_CAPACITY = 4096;
inline constexpr std::size_t SEND_TABLE_LIMIT = 2 * SEND_TABLE_CAPACITY;
// DATA datagrams of one flow allowed unacknowledged before a sender waits.
inline constexpr std::size_t FLOW_WINDOW = 24;
// The room a controlled flow with datagrams in flight waits for at most (RetransmitTable::may_send).
inline constexpr std::size_t SEND_ROOM_MIN = 16;
// Retransmissions of one datagram before it is given up.
inline constexpr std::uint8_t MAX_RETRANSMISSIONS = 6;
// Resends of one datagram on a loss the acknowledgements showed (flows under a congestion
// controller only), counted apart from the timer's retransmissions.
inline constexpr std::uint8_t MAX_FAST_RESENDS = 12;
inline constexpr auto RETRANSMIT_TICK = std::chrono::milliseconds(50);
// How long a table holds nothing (and the node's inboxes take nothing) before the spare entries it
// keeps for the next datagrams (each with a datagram's buffer: up to SEND_TABLE_CAPACITY of them,
// 36 MB of large DATA, after a busy spell) are let go, and with them what the node's other pools
// kept (retransmission_task).
inline constexpr auto IDLE_RELEASE_AFTER = std::chrono::seconds(2);
// Timer retransmissions per tick at most (about 3 MB/s of full datagrams); the rest go at the next
// ticks. When a burst overflowed a queue (a peer's receive buffer), the datagrams it lost time out
// together, and sent again together they would overflow it again, until all their tries are spent.
inline constexpr std::size_t RESEND_BURST = 128;

// A datagram due to be sent again, or given up, with its destination.
struct Outgoing {
    std::uint32_t flow = 0;
    std::uint32_t seq = 0;
    Bytes datagram;
    udp::endpoint destination;
    // A probe of a flow whose receiver said it is full (RetransmitTable::note_full): no loss.
    bool persist = false;
};

// The longest a flow whose receiver is full waits between two probes of it.
inline constexpr auto PERSIST_MAX = std::chrono::milliseconds(500);

// The unacknowledged DATA datagrams of one instance (a guest transport or a host), keyed by
// (flow id, sequence number), with the instance's smoothed round-trip time. One lock, taken once
// per operation and never across a wait. Nodes are recycled, so steady-state tracking does not
// allocate beyond the datagram itself.
class RetransmitTable {
public:
    using NowFn = std::function<Clock::time_point()>;
    // `now` is the clock the table reads; tests inject their own, the node uses the steady clock.
    explicit RetransmitTable(NowFn now = {});

    // What track() did with a datagram.
    enum class Tracked {
        yes,           // resent until acknowledged
        acknowledged,  // its ACK came first (a fast peer can answer before the sender records it)
        full,          // SEND_TABLE_LIMIT reached: unprotected, its flow must break
    };
    // Records a datagram just sent (retransmission count 0, last send now), replacing one with the
    // same key.
    Tracked track(std::uint32_t flow, std::uint32_t seq, Bytes datagram, const udp::endpoint& dest);
    // The same for a sender that seals into buffers it keeps: the datagram is taken, and
    // `datagram` gets back the buffer of an acknowledged entry (empty when there is none, and
    // unchanged unless the result is Tracked::yes), so that steady sending allocates nothing.
    Tracked track_swap(std::uint32_t flow, std::uint32_t seq, Bytes& datagram, const udp::endpoint& dest);
    // track_swap for a batch just sent, numbered from `first`, under one lock and one reading of
    // the clock. False when the table refused one of them (Tracked::full).
    bool track_batch(std::uint32_t flow, std::uint32_t first, std::span<Bytes> datagrams, const udp::endpoint& dest);
    // Handles an ACK from `from`: removes the entry when it was sent there (an ACK from any other
    // address is ignored); a datagram never retransmitted gives an RTT sample. With `direct`
    // false the datagram is known to have arrived some time ago (an ACK_FLOOR covers it): no
    // sample, and nothing is noted for a datagram the table does not hold.
    void acknowledge(std::uint32_t flow, std::uint32_t seq, const udp::endpoint& from, bool direct = true);
    // acknowledge() for several numbers of one flow (an ACK_LIST's), under one lock.
    void acknowledge_many(std::uint32_t flow, std::span<const std::uint32_t> seqs, const udp::endpoint& from,
                          bool direct = true);
    // Entries of the flow (all peers).
    std::size_t outstanding(std::uint32_t flow) const;
    // DATA datagrams the flow may send now without waiting: FLOW_WINDOW less its entries, within
    // what the table has left.
    std::size_t room(std::uint32_t flow) const;
    // Whether a sender waiting for room goes on now (wait_window): the flow has room, and a
    // controlled flow with datagrams in flight has room for half its limit or SEND_ROOM_MIN
    // datagrams, whichever is less. Woken at each ACK, a flow among many, each with a small
    // window, would read its connection and send a datagram or two at a time: the same bytes
    // in many more reads, batches and ACK lists.
    bool may_send(std::uint32_t flow) const;
    // Total entries.
    std::size_t size() const;
    // Removes every entry of the flow.
    void forget_flow(std::uint32_t flow);
    // One retransmission step: every entry at least one timeout old is either due again (copied
    // into `due`, count + 1, last send now) or, after MAX_RETRANSMISSIONS, removed and reported in
    // `given_up`. Both vectors are cleared first; their buffers are reused across calls.
    void collect_due(std::vector<Outgoing>& due, std::vector<Outgoing>& given_up);

    // Flows under a congestion controller: their own limit of outstanding datagrams instead of
    // FLOW_WINDOW (a sender waiting for room is woken when the limit grows). clear_window returns
    // the flow to FLOW_WINDOW.
    // Such a flow is not given up while its peer answers: an entry past MAX_RETRANSMISSIONS is
    // sent again as long as another datagram of the flow was acknowledged within the time its
    // tries took (MAX_RETRANSMISSIONS timeouts). Six timeouts are a sign of a peer that stopped
    // answering; a peer that acknowledges the datagrams around the lost one is answering, and
    // its queue overflowed. A flow of a peer without the controller keeps the six tries.
    void set_window(std::uint32_t flow, std::size_t datagrams);
    void clear_window(std::uint32_t flow);
    // The receiver of a controlled flow said it holds everything it was sent below some number
    // but has no room for more now: its reader is behind, and it refuses the flow's DATA. Such a
    // flow's datagrams are held instead of resent on the timer, and none is counted or given up:
    // every PERSIST_MAX at most (the timeout first, then twice as long each time) only the
    // lowest of them goes again, as a probe (Outgoing::persist), until an ACK shows the receiver
    // took some. A receiver whose reader stopped for minutes loses nothing then, and is not sent
    // the flow's whole window each timeout meanwhile. Each refused probe brings the note again;
    // without one for four probe intervals the peer is taken as silent, and the datagrams time
    // out and are given up as before.
    void note_full(std::uint32_t flow);
    // Whether the flow's receiver is full as note_full says (and not silent since).
    bool is_full(std::uint32_t flow) const;
    // Resends one entry at once (a loss the acknowledgements showed) and restarts its timer. It
    // does not count against MAX_RETRANSMISSIONS: that budget is for timeouts, the sign of a peer
    // that stopped answering, while a loss shown by acknowledgements comes from a peer that is
    // answering. Such resends have a budget of their own, MAX_FAST_RESENDS; beyond it the timer
    // alone resends the entry. False when the entry is gone or that budget is spent.
    bool resend_now(std::uint32_t flow, std::uint32_t seq, Outgoing& out);

    // Current retransmission timeout: 300 ms without a sample, else 4 x SRTT within [150 ms, 1.5 s].
    Clock::duration timeout() const;
    // Smoothed RTT in microseconds, 0 before the first sample.
    std::uint64_t smoothed_rtt_us() const;

    // A sender waiting in wait_window, woken as soon as its flow may send again: an ACK, a
    // datagram given up or a larger window (set_window, clear_window) made room in the flow or
    // in a table that was full. forget_flow wakes the flow's senders in any case.
    using Waker = std::shared_ptr<asio::experimental::concurrent_channel<void(asio::error_code, int)>>;
    // Registers the waker unless the flow may send (may_send). Returns true when registered,
    // i.e. the sender must wait.
    bool wait_for_room(std::uint32_t flow, const Waker& waker) const;
    // Removes the waker again (when it was woken by its step timer instead).
    void cancel_wait(std::uint32_t flow, const Waker& waker) const;
    // The same for a sender waiting until its flow has nothing outstanding (wait_drained): the
    // waker is registered unless the flow's entries are gone already, and woken when the last one
    // leaves (acknowledged, given up, or the flow forgotten).
    bool wait_for_drain(std::uint32_t flow, const Waker& waker) const;
    void cancel_drain_wait(std::uint32_t flow, const Waker& waker) const;
    // The same for a task with nothing to do while the table is empty (the retransmission task,
    // a probe timer): the waker is registered unless the table holds entries (with `released`,
    // also unless it has yet to release its spares, see release_if_idle), and woken when the
    // first entry comes; wake_idle() wakes it in any case (its owner stops, or has other work).
    bool wait_for_entries(const Waker& waker, bool released) const;
    void cancel_entries_wait(const Waker& waker) const;
    void wake_idle() const;

    // A receive loop handles the ACKs of a batch of datagrams between hold_wakes and
    // release_wakes: the senders whose flows got room are woken once, at release, and each sees
    // all the room the batch made, to fill with one batch of its own.
    void hold_wakes();
    void release_wakes();

    // True once in each spell in which the table held nothing and the rest of the node was quiet
    // (`others_quiet` at every call), when IDLE_RELEASE_AFTER of it has passed. The spare entries
    // are freed by then (the next busy spell allocates them again).
    bool release_if_idle(bool others_quiet = true);

private:
    Tracked track_locked(std::uint32_t flow, std::uint32_t seq, Bytes& datagram, const udp::endpoint& dest,
                         Clock::time_point t);
    struct Entry {
        Bytes datagram;
        udp::endpoint destination;
        Clock::time_point last_send{};
        std::uint8_t retransmissions = 0;  // on the timer: MAX_RETRANSMISSIONS, then given up
        std::uint8_t fast_resends = 0;     // resend_now: at most MAX_FAST_RESENDS
        bool probed = false;               // sent again as a full receiver's probe
    };
    using Map = std::unordered_map<std::uint64_t, Entry>;
    static std::uint64_t key(std::uint32_t flow, std::uint32_t seq) {
        return (std::uint64_t{flow} << 32) | seq;
    }
    Clock::duration timeout_locked() const;
    void release_locked(Map::iterator it);
    std::size_t room_locked(std::uint32_t flow) const;
    bool has_room_locked(std::uint32_t flow) const;
    // Moves the waiters of flows that have room into `out` (at most out.size()); they are woken
    // after the lock is released. Returns how many were moved.
    static constexpr std::size_t WAKE_BATCH = 8;
    std::size_t take_woken_locked(std::uint32_t flow, std::array<Waker, WAKE_BATCH>& out);
    // The waiters of every flow that has room (none while wakes are held).
    std::vector<Waker> take_all_woken_locked();
    static void wake(std::array<Waker, WAKE_BATCH>& woken, std::size_t n);
    // Wakes each of them (after the table's lock).
    static void wake(std::span<const Waker> woken);
    // Moves the drain waiters of flows that have nothing outstanding into `out`.
    void take_drained_locked(std::vector<Waker>& out);
    Clock::time_point now() const;

    NowFn now_;
    mutable std::mutex mutex_;
    Map entries_;
    struct PerFlow {
        std::size_t count = 0;   // entries
        std::uint32_t next = 0;  // the number after the highest tracked
    };
    std::unordered_map<std::uint32_t, PerFlow> per_flow_;
    // Of a flow with the fixed window: how many of its next numbers may go now (FLOW_WINDOW at
    // most), as far as the receiver's span goes. A controlled flow's limit sees to that itself.
    std::size_t span_room_locked(std::uint32_t flow, const PerFlow& pf) const;
    // Flows under a controller: their set_window limit and their latest ACK.
    struct Controlled {
        std::size_t limit = 1;
        Clock::time_point last_ack{};
        // note_full: the receiver refused DATA for want of room, said so at `noted`; the
        // flow was last probed at `probed`, the next probe after `persist`.
        bool full = false;
        Clock::time_point noted{};
        Clock::time_point probed{};
        Clock::duration persist{};
    };
    // A full flow's time without a note before it is taken as silent.
    static Clock::duration full_patience(Clock::duration rto);
    // Whether the flow's datagrams are held at `t`: its receiver said it is full, and said so
    // again within `patience`.
    static bool holding(const Controlled& c, Clock::time_point t, Clock::duration patience) {
        return c.full && t - c.noted < patience;
    }
    // collect_due's lowest held datagram of each full flow (a probe, when its time has come).
    std::vector<std::uint64_t> persist_due_;
    std::unordered_map<std::uint32_t, Controlled> controlled_;
    std::vector<Map::node_type> spare_;
    // Since when the table held nothing (none while it holds any), and whether that spell's spares
    // were let go.
    std::optional<Clock::time_point> idle_since_;
    bool idle_released_ = false;
    // ACKs that found no entry, remembered briefly so that a late track() does not resurrect them.
    std::array<std::uint64_t, 64> early_acks_{};
    std::array<udp::endpoint, 64> early_from_{};
    std::array<bool, 64> early_valid_{};
    std::size_t early_next_ = 0;
    std::uint64_t srtt_us_ = 0;
    mutable std::vector<std::pair<std::uint32_t, Waker>> waiters_;
    mutable std::vector<std::pair<std::uint32_t, Waker>> drain_waiters_;
    mutable std::vector<Waker> entry_waiters_;
    // The entry waiters, once the table holds entries (woken by the caller after the lock).
    std::vector<Waker> take_entry_waiters_locked();
    bool wakes_held_ = false;
};

// Waits while the flow has FLOW_WINDOW or more datagrams outstanding or the table is full, until
// the table wakes it with room; returns early when `stop` becomes true (the flow's end, which
// forget_flow announces). After 2 s it returns anyway.
awaitable<void> wait_window(const RetransmitTable& table, std::uint32_t flow,
                            const std::atomic<bool>* stop = nullptr);

// How long a task waiting for the table's first entry (sleep_until_entries) sleeps at most: it
// then looks for other work (a search for larger datagrams begun without a word to it) once a
// second, not twenty times.
inline constexpr auto IDLE_WAIT_LIMIT = std::chrono::seconds(1);

// Returns at once while the table holds entries (with `released`, also while it has its spares to
// release); else sleeps until the first entry comes, wake_idle() is called, `stop` is seen true
// or `limit` passes. An idle node's timers then do not wake it (each RETRANSMIT_TICK, they did).
awaitable<void> sleep_until_entries(const RetransmitTable& table, bool released, const std::atomic<bool>* stop,
                                    Clock::duration limit = IDLE_WAIT_LIMIT);

// Waits until every datagram of the flow has been acknowledged. Returns false when `stop` became
// true first (the flow broke) or after `limit`, unless its receiver is full (note_full) then: a
// reader that paused at the end of a download gets its last bytes when it reads on.
awaitable<bool> wait_drained(const RetransmitTable& table, std::uint32_t flow,
                             const std::atomic<bool>& stop,
                             Clock::duration limit = std::chrono::seconds(30));

// Seals `bytes` as the flow's DATA datagrams, `chunk` bytes each (the last one shorter), numbered
// from `first_seq`, into out[0..n). Returns n. `out` keeps its buffers across calls.
std::size_t seal_data(const Key32& key, std::uint32_t flow, std::uint32_t first_seq, ByteView bytes,
                      std::vector<Bytes>& out, std::size_t chunk = CHUNK);

// Called by the retransmission task for each datagram given up: the flow lost data for good.
using GiveUpFn = std::function<void(std::uint32_t flow, const udp::endpoint& destination)>;

// Called by the retransmission task for each datagram it resends on the timer.
using ResendFn = std::function<void(const Outgoing&)>;

struct InboxBudget;

// Every RETRANSMIT_TICK: collect_due, send each due datagram on `socket` (errors ignored), report
// given-up datagrams. Once the table has held nothing and the node's `inboxes` took no payload
// for IDLE_RELEASE_AFTER, the table's spares and the inboxes' go, and what the node freed goes
// back to the system (platform::release_free_memory). Runs until `stop` becomes true (never,
// when null).
awaitable<void> retransmission_task(RetransmitTable& table, udp::socket& socket, GiveUpFn on_give_up,
                                    const std::atomic<bool>* stop = nullptr, ResendFn on_resend = {},
                                    std::shared_ptr<InboxBudget> inboxes = nullptr);

// --- receiver side -----------------------------------------------------------------------------

inline constexpr std::uint32_t REPLAY_WINDOW_BITS = 64;
// Sequence numbers a receiver accepts beyond its next in-order number; also the most payloads it
// buffers per flow. A DATA datagram further ahead is refused (not acknowledged) and comes again.
inline constexpr std::uint32_t REORDER_SPAN = 64;
// Replay windows idle this long are removed by the sweep, which runs every REPLAY_SWEEP_PERIOD.
inline constexpr auto REPLAY_IDLE = std::chrono::seconds(60);
inline constexpr auto REPLAY_SWEEP_PERIOD = std::chrono::seconds(30);

// 64-entry sliding window over the sequence numbers of one (peer, flow).
struct ReplayWindow {
    std::uint32_t base = 0;
    std::uint64_t bitmap = 0;  // bit i: base + i received
    Clock::time_point last_seen{};

    // Marks seq as received: true when new, false when a duplicate (below base, or bit set).
    bool check(std::uint32_t seq);
};

// Key of a replay window: the peer's address and the flow id.
struct WindowKey {
    udp::endpoint peer;
    std::uint32_t flow = 0;
    bool operator==(const WindowKey&) const = default;
};
struct WindowKeyHash {
    std::size_t operator()(const WindowKey& k) const {
        return std::hash<udp::endpoint>{}(k.peer) * 31u + k.flow;
    }
};

// In-order delivery state of one flow direction: the next sequence number to hand on, and the
// payloads that arrived ahead of it (at most span - 1, in a fixed ring, made when the first one
// does: a flow whose DATA all come in order never has one). The span is REORDER_SPAN unless the
// flow's receiver announced a larger receive window (widen, before the first DATA).
class Reorder {
public:
    std::uint32_t next() const { return next_; }
    std::uint32_t span() const { return span_; }
    void widen(std::uint32_t span);
    // Whether seq lies in the span the receiver can keep: [next, next + span).
    bool within(std::uint32_t seq) const { return seq - next_ < span_ && seq >= next_; }
    // Whether seq was kept already: handed on (below next) or buffered.
    bool has(std::uint32_t seq) const;
    // Keeps a payload; seq must be within(). A payload already buffered is replaced.
    void store(std::uint32_t seq, Bytes payload);
    // The payload at next, if it is here (next then moves on).
    std::optional<Bytes> pop();
    // Payloads buffered ahead of a gap.
    std::size_t buffered() const { return buffered_; }
    // Pages of 64 slots the ring holds now (each made for the payloads that land in it).
    std::size_t pages() const;

private:
    bool present(std::uint32_t slot) const { return (present_[slot / 64] >> (slot % 64)) & 1u; }
    using Page = std::array<Bytes, 64>;  // the slots of one word of present_
    std::uint32_t next_ = 0;
    std::uint32_t span_ = REORDER_SPAN;
    std::size_t buffered_ = 0;
    std::vector<std::uint64_t> present_ = std::vector<std::uint64_t>(1);  // bit (seq % span)
    // The ring: span / 64 pages, listed at the first payload ahead of a gap; a page is made when
    // a payload lands in it and freed when its last one is handed on, so a flow with a short gap
    // in a 4096-wide span holds a page or two, not the whole span's slots (98 kB).
    std::vector<std::unique_ptr<Page>> pages_;
    std::optional<Bytes> ready_;  // the payload at next, stored with nothing ahead of it
};

// Payloads a flow's inbox queues beyond its channel before the flow refuses new DATA.
inline constexpr std::size_t INBOX_SPAN = REORDER_SPAN;

// Spare payload buffers the inboxes of one instance keep together (2.3 MB of full DATA; kept by
// each flow, 16 each, 100 flows held 14 MB of them and freed them only as they ended).
inline constexpr std::size_t INBOX_SPARES = 256;

// What the inboxes of one instance (a guest transport, a host) hold together: payloads handed
// over and not yet written out by their readers, each counted as the CHUNK-byte chunks it is worth
// (a DATA of up to LARGE_CHUNK counts as several). Past `limit`, a flow that holds INBOX_SPAN or
// more of them refuses new DATA like a flow whose own inbox is full, so many flows with slow
// readers cannot hold a whole window each; a flow below INBOX_SPAN always takes more, so readers
// that stopped cannot stall the flows of readers that did not.
// Their spare buffers are one pool, bounded too (see Inbox::buffer).
struct InboxBudget {
    explicit InboxBudget(std::size_t most, std::size_t spares_most = INBOX_SPARES) : limit(most), spare_limit(spares_most) {}
    const std::size_t limit;
    std::atomic<std::size_t> held{0};
    // The spare buffers the inboxes share: the last given back is the next handed out, whichever
    // flow it came from (it is the one most likely still in the cache).
    const std::size_t spare_limit;
    std::size_t spares() const {
        std::lock_guard lock(spare_mutex);
        return spare_pool.size();
    }
    // Frees the spare buffers (the node is idle; busy inboxes allocate new ones).
    void release_spares() {
        std::vector<Bytes> gone;
        std::lock_guard lock(spare_mutex);
        gone.swap(spare_pool);
    }
    // Payloads handed to the inboxes so far, and whether none came since the last call (asked by
    // one task alone: the retransmission task, to tell an idle node).
    std::atomic<std::uint64_t> pushed{0};
    bool quiet_since_asked() {
        const auto n = pushed.load(std::memory_order_relaxed);
        return pushed_seen.exchange(n, std::memory_order_relaxed) == n;
    }
    std::atomic<std::uint64_t> pushed_seen{0};
    mutable std::mutex spare_mutex;
    std::vector<Bytes> spare_pool;
};

// Payloads the inboxes of one instance hold together before busy flows refuse new DATA (about
// 10 MB of full chunks).
inline constexpr std::size_t INBOX_BUDGET = 8192;

// The hand-off of one flow's in-order payloads from a receive loop to the flow's reader, which
// never makes the receive loop wait: a payload goes into the reader's channel at once when it has
// room, else into a short queue that a task of the flow's own moves on as the reader takes them.
// A receive loop asks has_room before it keeps (and acknowledges) new DATA, so a reader that stops
// reading stalls only its own flow: its sender's further DATA is refused and comes again.
class Inbox : public std::enable_shared_from_this<Inbox> {
public:
    explicit Inbox(std::shared_ptr<ByteChannel> channel, std::shared_ptr<InboxBudget> budget = nullptr)
        : ch_(std::move(channel)), budget_(std::move(budget)) {}
    ~Inbox();
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // Whether `count` more payloads can be handed over now without waiting (each counted, against
    // the budget, as the largest payload pushed so far).
    bool has_room(std::size_t count) const;
    // Queues up to `span` payloads (at least INBOX_SPAN): a flow whose Reorder was widened can
    // release that many at once when a gap fills, and must still take the datagram that fills it.
    void widen(std::size_t span) {
        std::lock_guard lock(mutex_);
        span_ = std::max(span_, span);
    }
    // Hands a payload (or, with an error, the end mark) to the reader, in order. Never waits;
    // dropped when the channel was closed.
    void push(asio::error_code ec, Bytes payload);
    // Payloads queued beyond the channel.
    std::size_t queued() const;

    // Buffers the flow's reader is done with come back here, and the receive loop opens the next
    // payloads into them: a flow in steady use allocates none per datagram. With a budget they
    // go to its pool, which every inbox of the instance takes from, up to its spare_limit; an
    // inbox without one keeps up to SPARE_BUFFERS of its own.
    static constexpr std::size_t SPARE_BUFFERS = 16;
    // A buffer of `size` bytes (contents unspecified), a spare one when there is one.
    Bytes buffer(std::size_t size);
    // Takes back the buffers (up to SPARE_BUFFERS kept in all) and clears `done`: the reader's
    // chunks, each taken from the channel and now written out.
    void give_back(std::vector<Bytes>& done);
    // Payloads handed over and not given back yet, in CHUNK-byte chunks (see InboxBudget).
    std::size_t held() const;

    // The receive loop refused the flow's DATA for want of room and said so to the sender (a note,
    // Replies::full), whose datagrams then wait for its probes; `floor` was the flow's next number.
    // Once the reader has given back enough for ROOM_AGAIN more payloads (a sender's batch at
    // most, PACED_BATCH_MAX), the function set with on_room runs, once, with that floor (from
    // give_back, outside the inbox's lock): the receiver tells the sender at once that it takes
    // DATA again, instead of at the sender's next probe.
    static constexpr std::size_t ROOM_AGAIN = 48;
    void refused(std::uint32_t floor);
    void on_room(std::function<void(std::uint32_t floor)> fn);

private:
    static awaitable<void> drain(std::shared_ptr<Inbox> self);
    // Where this inbox's spare buffers are kept: its instance's pool, or its own list.
    struct Spares {
        std::mutex& mutex;
        std::vector<Bytes>& buffers;
        std::size_t limit;
    };
    Spares spares();
    // The reader is gone (the channel closed): what it held no longer counts.
    void forget_held_locked();
    bool has_room_locked(std::size_t count) const;

    const std::shared_ptr<ByteChannel> ch_;
    const std::shared_ptr<InboxBudget> budget_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;  // chunks pushed, not given back yet (counted in budget_ too)
    std::deque<std::uint8_t> worth_;  // the chunks of each payload pushed, not given back yet
    std::size_t largest_units_ = 1;   // the most chunks one payload was worth
    std::deque<std::pair<asio::error_code, Bytes>> queue_;
    std::mutex spare_mutex_;  // guards spare_
    std::vector<Bytes> spare_;
    bool draining_ = false;  // the drain task runs (it alone empties the queue)
    std::size_t span_ = INBOX_SPAN;
    std::function<void(std::uint32_t)> on_room_;
    std::optional<std::uint32_t> refused_floor_;  // refused() since on_room_ last ran
};

// Whether new DATA `seq` of a flow must be refused for want of room: it is kept only while the
// flow's inbox can take what it might release in order. A number ahead of a gap is to be handed
// on with everything buffered there once the gap fills, so it needs room for all of them; the
// number that fills the gap needs room for itself alone, as the payloads it releases are held
// already. (Asking that one for room for them all too would refuse it for good once the buffered
// payloads are more than the inbox can ever take, however much its reader has read.)
bool lacks_room(const Reorder& reorder, const Inbox& inbox, std::uint32_t seq);

enum class DataVerdict {
    fresh,      // kept: acknowledge, store, hand on what is in order
    duplicate,  // kept before: acknowledge again, hand nothing on
    refused,    // too far ahead to keep: no acknowledgement (the sender retransmits)
};

// The receiver's decision for DATA seq: refuses what it cannot keep, then applies the replay
// check (which therefore never slides past a sequence number it has not kept). Sets last_seen.
DataVerdict admit_data(ReplayWindow& window, const Reorder& reorder, std::uint32_t seq,
                       Clock::time_point now);

}  // namespace vyr
