#include "net/reliable.h"

#include "base/platform_memory.h"
#include "base/platform_thread.h"
#include "wire/protocol.h"

#include <algorithm>

namespace vyr {

namespace {

constexpr auto TIMEOUT_NO_SAMPLE = std::chrono::milliseconds(300);
constexpr auto TIMEOUT_MIN = std::chrono::milliseconds(150);
constexpr auto TIMEOUT_MAX = std::chrono::milliseconds(1500);
constexpr auto WINDOW_LIMIT = std::chrono::seconds(2);
// The longest a wait_drained sleeps before it looks at its flow's `stop` again.
constexpr auto DRAIN_STEP = std::chrono::milliseconds(100);
// Per-flow counters kept at 0 for reuse are pruned when this many flows have been seen.
constexpr std::size_t PER_FLOW_PRUNE_AT = 1024;

}  // namespace

// --- RetransmitTable ---------------------------------------------------------------------------

RetransmitTable::RetransmitTable(NowFn now) : now_(std::move(now)) {
    // Reserved up front so that the table need not rehash while it holds up to its normal
    // capacity.
    entries_.reserve(SEND_TABLE_CAPACITY);
}

Clock::time_point RetransmitTable::now() const { return now_ ? now_() : Clock::now(); }

RetransmitTable::Tracked RetransmitTable::track(std::uint32_t flow, std::uint32_t seq, Bytes datagram,
                            const udp::endpoint& dest) {
    // The buffer that track_swap hands back lands in this by-value parameter and is freed on
    // return. Callers that want to reuse it call track_swap directly.
    return track_swap(flow, seq, datagram, dest);
}

RetransmitTable::Tracked RetransmitTable::track_swap(std::uint32_t flow, std::uint32_t seq, Bytes& datagram,
                                                     const udp::endpoint& dest) {
    const auto t = now();
    std::vector<Waker> woken;
    Tracked tracked;
    {
        std::lock_guard lock(mutex_);
        tracked = track_locked(flow, seq, datagram, dest, t);
        woken = take_entry_waiters_locked();
    }
    wake(woken);
    return tracked;
}

bool RetransmitTable::track_batch(std::uint32_t flow, std::uint32_t first, std::span<Bytes> datagrams,
                                  const udp::endpoint& dest) {
    const auto t = now();
    bool all = true;
    std::vector<Waker> woken;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            all &= track_locked(flow, first + static_cast<std::uint32_t>(i), datagrams[i], dest, t) != Tracked::full;
        }
        woken = take_entry_waiters_locked();
    }
    wake(woken);
    return all;
}

std::vector<RetransmitTable::Waker> RetransmitTable::take_entry_waiters_locked() {
    std::vector<Waker> woken;
    if (!entry_waiters_.empty() && !entries_.empty()) woken.swap(entry_waiters_);
    return woken;
}

bool RetransmitTable::wait_for_entries(const Waker& waker, bool released) const {
    std::lock_guard lock(mutex_);
    if (!entries_.empty() || (released && !idle_released_)) return false;
    entry_waiters_.push_back(waker);
    return true;
}

void RetransmitTable::cancel_entries_wait(const Waker& waker) const {
    std::lock_guard lock(mutex_);
    std::erase(entry_waiters_, waker);
}

void RetransmitTable::wake_idle() const {
    std::vector<Waker> woken;
    {
        std::lock_guard lock(mutex_);
        woken.swap(entry_waiters_);
    }
    wake(woken);
}

RetransmitTable::Tracked RetransmitTable::track_locked(std::uint32_t flow, std::uint32_t seq, Bytes& datagram,
                                                       const udp::endpoint& dest, Clock::time_point t) {
    const auto k = key(flow, seq);
    for (std::size_t i = 0; i < early_acks_.size(); ++i) {
        if (early_valid_[i] && early_acks_[i] == k && early_from_[i] == dest) {
            early_valid_[i] = false;
            return Tracked::acknowledged;
        }
    }
    if (auto it = entries_.find(k); it != entries_.end()) {
        std::swap(it->second.datagram, datagram);
        it->second.destination = dest;
        it->second.last_send = t;
        it->second.retransmissions = 0;
        it->second.fast_resends = 0;
        it->second.probed = false;
        return Tracked::yes;
    }
    if (entries_.size() >= SEND_TABLE_LIMIT) return Tracked::full;
    // Busy again, however briefly: the next idle spell counts from its own start.
    idle_since_.reset();
    idle_released_ = false;
    if (!spare_.empty()) {
        auto node = std::move(spare_.back());
        spare_.pop_back();
        node.key() = k;
        std::swap(node.mapped().datagram, datagram);  // the spare's buffer goes back to the caller
        node.mapped().destination = dest;
        node.mapped().last_send = t;
        node.mapped().retransmissions = 0;
        node.mapped().fast_resends = 0;
        node.mapped().probed = false;
        entries_.insert(std::move(node));
    } else {
        entries_.emplace(k, Entry{std::move(datagram), dest, t, 0});
        datagram = Bytes{};
    }
    if (per_flow_.size() >= PER_FLOW_PRUNE_AT && !per_flow_.count(flow)) {
        std::erase_if(per_flow_, [](const auto& kv) { return kv.second.count == 0; });
        std::erase_if(controlled_, [&](const auto& kv) { return !per_flow_.count(kv.first) && kv.first != flow; });
    }
    auto& pf = per_flow_[flow];
    ++pf.count;
    // The number after the highest sent (a CLOSE takes the slot after the last DATA).
    if (pf.count == 1 || seq - pf.next < (1u << 31)) pf.next = seq + 1;
    return Tracked::yes;
}

void RetransmitTable::release_locked(Map::iterator it) {
    const auto flow = static_cast<std::uint32_t>(it->first >> 32);
    // A count that drops to 0 stays (no node churn per datagram); track() prunes idle ones.
    if (auto pf = per_flow_.find(flow); pf != per_flow_.end() && pf->second.count > 0) --pf->second.count;
    auto node = entries_.extract(it);
    if (spare_.size() < SEND_TABLE_CAPACITY) spare_.push_back(std::move(node));
}

void RetransmitTable::acknowledge(std::uint32_t flow, std::uint32_t seq, const udp::endpoint& from, bool direct) {
    acknowledge_many(flow, std::span(&seq, 1), from, direct);
}

void RetransmitTable::acknowledge_many(std::uint32_t flow, std::span<const std::uint32_t> seqs,
                                       const udp::endpoint& from, bool direct) {
    const auto t = now();
    std::array<Waker, WAKE_BATCH> woken;
    std::size_t n = 0;
    std::vector<Waker> all;
    {
        std::lock_guard lock(mutex_);
        bool any = false;
        bool was_full = false;
        for (const auto seq : seqs) {
            const auto k = key(flow, seq);
            auto it = entries_.find(k);
            if (it == entries_.end()) {
                if (!direct) continue;
                early_acks_[early_next_] = k;
                early_from_[early_next_] = from;
                early_valid_[early_next_] = true;
                early_next_ = (early_next_ + 1) % early_acks_.size();
                continue;
            }
            // Only the peer the datagram went to can acknowledge it.
            if (it->second.destination != from) continue;
            if (direct && it->second.retransmissions == 0 && it->second.fast_resends == 0 && !it->second.probed) {
                const auto elapsed = std::max(Clock::duration::zero(), t - it->second.last_send);
                const auto sample = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
                srtt_us_ = srtt_us_ == 0 ? sample : 7 * (srtt_us_ / 8) + sample / 8;
                if (srtt_us_ == 0) srtt_us_ = 1;
            }
            was_full = was_full || entries_.size() >= SEND_TABLE_CAPACITY;
            release_locked(it);
            any = true;
        }
        if (!any) return;
        if (auto c = controlled_.find(flow); c != controlled_.end()) {
            c->second.last_ack = t;
            c->second.full = false;  // the receiver took some: it has room again
        }
        if (was_full) {
            all = take_all_woken_locked();
        } else {
            n = take_woken_locked(flow, woken);
        }
        if (!drain_waiters_.empty()) take_drained_locked(all);
    }
    wake(woken, n);
    wake(all);
}

bool RetransmitTable::has_room_locked(std::uint32_t flow) const {
    const std::size_t room = room_locked(flow);
    if (room == 0) return false;
    auto c = controlled_.find(flow);
    if (c == controlled_.end()) return true;
    auto it = per_flow_.find(flow);
    if (it == per_flow_.end() || it->second.count == 0) return true;
    return room >= std::min(SEND_ROOM_MIN, std::max<std::size_t>(1, c->second.limit / 2));
}

void RetransmitTable::set_window(std::uint32_t flow, std::size_t datagrams) {
    std::array<Waker, WAKE_BATCH> woken;
    std::size_t n = 0;
    {
        std::lock_guard lock(mutex_);
        auto [c, added] = controlled_.try_emplace(flow);
        // A new window starts as if just acknowledged, so collect_due does not take the flow for
        // silent before its peer could answer. Later calls leave last_ack alone.
        if (added) c->second.last_ack = now();
        // With a window of 0 nothing could be sent, and so no acknowledgement could ever open it
        // again.
        c->second.limit = std::max<std::size_t>(1, datagrams);
        n = take_woken_locked(flow, woken);
    }
    wake(woken, n);
}

// The flow falls back to FLOW_WINDOW, which may be larger than the window it had, so its waiters
// are checked again. It also loses the extra resends that collect_due grants to flows with a set
// window.
void RetransmitTable::clear_window(std::uint32_t flow) {
    std::array<Waker, WAKE_BATCH> woken;
    std::size_t n = 0;
    {
        std::lock_guard lock(mutex_);
        controlled_.erase(flow);
        n = take_woken_locked(flow, woken);
    }
    wake(woken, n);
}

Clock::duration RetransmitTable::full_patience(Clock::duration rto) {
    return 4 * std::max<Clock::duration>(rto, PERSIST_MAX);
}

void RetransmitTable::note_full(std::uint32_t flow) {
    const auto t = now();
    std::lock_guard lock(mutex_);
    auto c = controlled_.find(flow);
    if (c == controlled_.end()) return;
    auto& f = c->second;
    f.last_ack = t;
    if (!holding(f, t, full_patience(timeout_locked()))) {
        f.full = true;
        f.probed = t;
        f.persist = timeout_locked();
    }
    f.noted = t;
}

bool RetransmitTable::is_full(std::uint32_t flow) const {
    const auto t = now();
    std::lock_guard lock(mutex_);
    auto c = controlled_.find(flow);
    return c != controlled_.end() && holding(c->second, t, full_patience(timeout_locked()));
}

// Resends ahead of the timeout, at most MAX_FAST_RESENDS times per datagram. It returns false when
// that is used up or the datagram is no longer tracked. Moving last_send postpones the timed
// resend, while the retransmission count that leads to giving up is left alone.
bool RetransmitTable::resend_now(std::uint32_t flow, std::uint32_t seq, Outgoing& out) {
    const auto t = now();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key(flow, seq));
    if (it == entries_.end() || it->second.fast_resends >= MAX_FAST_RESENDS) return false;
    ++it->second.fast_resends;
    it->second.last_send = t;
    out.flow = flow;
    out.seq = seq;
    // A copy, because the entry must stay for later resends; assign reuses the capacity `out`
    // already has.
    out.datagram.assign(it->second.datagram.begin(), it->second.datagram.end());
    out.destination = it->second.destination;
    return true;
}

// Moves up to WAKE_BATCH waiters of one flow into `out` and returns their number. The last waiter
// fills each gap, so the iterator stays put to examine it, and waiters keep no order.
std::size_t RetransmitTable::take_woken_locked(std::uint32_t flow, std::array<Waker, WAKE_BATCH>& out) {
    if (wakes_held_ || waiters_.empty() || !has_room_locked(flow)) return 0;
    std::size_t n = 0;
    for (auto it = waiters_.begin(); it != waiters_.end() && n < out.size();) {
        if (it->first == flow) {
            out[n++] = std::move(it->second);
            *it = std::move(waiters_.back());
            waiters_.pop_back();
        } else {
            ++it;
        }
    }
    return n;
}

void RetransmitTable::wake(std::array<Waker, WAKE_BATCH>& woken, std::size_t n) {
    wake(std::span<const Waker>(woken.data(), n));
    for (std::size_t i = 0; i < n; ++i) woken[i].reset();
}

void RetransmitTable::wake(std::span<const Waker> woken) {
    for (const auto& w : woken) w->try_send(asio::error_code{}, 0);
}

void RetransmitTable::take_drained_locked(std::vector<Waker>& out) {
    for (auto it = drain_waiters_.begin(); it != drain_waiters_.end();) {
        auto pf = per_flow_.find(it->first);
        if (pf == per_flow_.end() || pf->second.count == 0) {
            out.push_back(std::move(it->second));
            *it = std::move(drain_waiters_.back());
            drain_waiters_.pop_back();
        } else {
            ++it;
        }
    }
}

// Until release_wakes, freed room leaves the waiters parked, so many acknowledgements can end in
// one round of wakes. forget_flow wakes its own flow's waiters even so.
void RetransmitTable::hold_wakes() {
    std::lock_guard lock(mutex_);
    wakes_held_ = true;
}

std::vector<RetransmitTable::Waker> RetransmitTable::take_all_woken_locked() {
    std::vector<Waker> woken;
    if (wakes_held_) return woken;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        // Waking does not reserve room, so several waiters may be woken for one free slot. Each
        // has to check again, as the loop in wait_window does.
        if (has_room_locked(it->first)) {
            woken.push_back(std::move(it->second));
            *it = std::move(waiters_.back());
            waiters_.pop_back();
        } else {
            ++it;
        }
    }
    return woken;
}

void RetransmitTable::release_wakes() {
    std::vector<Waker> woken;
    {
        std::lock_guard lock(mutex_);
        wakes_held_ = false;
        woken = take_all_woken_locked();
    }
    wake(woken);
}

// Returns false if there is room, otherwise parks the waker and returns true. The check and the
// parking share one lock, so an acknowledgement cannot slip in between and leave the sender
// asleep.
bool RetransmitTable::wait_for_room(std::uint32_t flow, const Waker& waker) const {
    std::lock_guard lock(mutex_);
    if (has_room_locked(flow)) return false;
    waiters_.emplace_back(flow, waker);
    return true;
}

namespace {

// Takes one registration of `waker` for `flow` out of a list of waiters (order does not matter).
void remove_waiter(std::vector<std::pair<std::uint32_t, RetransmitTable::Waker>>& list, std::uint32_t flow,
                   const RetransmitTable::Waker& waker) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->first == flow && it->second == waker) {
            *it = std::move(list.back());
            list.pop_back();
            return;
        }
    }
}

}  // namespace

void RetransmitTable::cancel_wait(std::uint32_t flow, const Waker& waker) const {
    std::lock_guard lock(mutex_);
    remove_waiter(waiters_, flow, waker);
}

bool RetransmitTable::wait_for_drain(std::uint32_t flow, const Waker& waker) const {
    std::lock_guard lock(mutex_);
    auto it = per_flow_.find(flow);
    if (it == per_flow_.end() || it->second.count == 0) return false;
    drain_waiters_.emplace_back(flow, waker);
    return true;
}

void RetransmitTable::cancel_drain_wait(std::uint32_t flow, const Waker& waker) const {
    std::lock_guard lock(mutex_);
    remove_waiter(drain_waiters_, flow, waker);
}

std::size_t RetransmitTable::outstanding(std::uint32_t flow) const {
    std::lock_guard lock(mutex_);
    auto it = per_flow_.find(flow);
    return it == per_flow_.end() ? 0 : it->second.count;
}

std::size_t RetransmitTable::room(std::uint32_t flow) const {
    std::lock_guard lock(mutex_);
    return room_locked(flow);
}

bool RetransmitTable::may_send(std::uint32_t flow) const {
    std::lock_guard lock(mutex_);
    return has_room_locked(flow);
}

std::size_t RetransmitTable::room_locked(std::uint32_t flow) const {
    if (entries_.size() >= SEND_TABLE_CAPACITY) return 0;
    const std::size_t left = SEND_TABLE_CAPACITY - entries_.size();
    auto c = controlled_.find(flow);
    const std::size_t limit = c == controlled_.end() ? FLOW_WINDOW : c->second.limit;
    auto it = per_flow_.find(flow);
    if (it == per_flow_.end()) return std::min(limit, left);
    const std::size_t used = it->second.count;
    if (used >= limit) return 0;
    const std::size_t room = std::min(limit - used, left);
    return c == controlled_.end() ? std::min(room, span_room_locked(flow, it->second)) : room;
}

std::size_t RetransmitTable::span_room_locked(std::uint32_t flow, const PerFlow& pf) const {
    if (pf.count == 0) return FLOW_WINDOW;
    // The flow's next numbers may go while nothing REORDER_SPAN below them is outstanding.
    std::size_t n = 0;
    while (n < FLOW_WINDOW && !entries_.count(key(flow, pf.next + static_cast<std::uint32_t>(n) - REORDER_SPAN))) ++n;
    return n;
}

std::size_t RetransmitTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void RetransmitTable::forget_flow(std::uint32_t flow) {
    std::vector<Waker> woken;
    {
        std::lock_guard lock(mutex_);
        if (auto pf = per_flow_.find(flow); pf != per_flow_.end() && pf->second.count != 0) {
            const bool was_full = entries_.size() >= SEND_TABLE_CAPACITY;
            for (auto it = entries_.begin(); it != entries_.end();) {
                auto next = std::next(it);
                if (static_cast<std::uint32_t>(it->first >> 32) == flow) release_locked(it);
                it = next;
            }
            if (was_full) woken = take_all_woken_locked();
        }
        // The flow's own senders are woken whether or not it has room now: a flow is forgotten
        // when it ends, and its sender must stop waiting and see that.
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            if (it->first == flow) {
                woken.push_back(std::move(it->second));
                *it = std::move(waiters_.back());
                waiters_.pop_back();
            } else {
                ++it;
            }
        }
        if (!drain_waiters_.empty()) take_drained_locked(woken);
    }
    wake(woken);
}

// Four times the smoothed round trip, kept between 150 and 1500 ms: 20 ms gives 150, 100 ms gives
// 400 and 500 ms gives 1500. Without a sample it is 300 ms.
Clock::duration RetransmitTable::timeout_locked() const {
    if (srtt_us_ == 0) return TIMEOUT_NO_SAMPLE;
    const Clock::duration t = std::chrono::microseconds(4 * srtt_us_);
    return std::clamp<Clock::duration>(t, TIMEOUT_MIN, TIMEOUT_MAX);
}

Clock::duration RetransmitTable::timeout() const {
    std::lock_guard lock(mutex_);
    return timeout_locked();
}

std::uint64_t RetransmitTable::smoothed_rtt_us() const {
    std::lock_guard lock(mutex_);
    return srtt_us_;
}

void RetransmitTable::collect_due(std::vector<Outgoing>& due, std::vector<Outgoing>& given_up) {
    std::size_t n_due = 0;
    std::size_t n_gone = 0;
    auto put = [](std::vector<Outgoing>& out, std::size_t& n, std::uint64_t k, Bytes&& moved,
                  const Bytes* copied, const udp::endpoint& dest) {
        if (out.size() <= n) out.emplace_back();
        auto& o = out[n++];
        o.flow = static_cast<std::uint32_t>(k >> 32);
        o.seq = static_cast<std::uint32_t>(k);
        if (copied) o.datagram.assign(copied->begin(), copied->end());
        else o.datagram = std::move(moved);
        o.destination = dest;
        o.persist = false;
    };
    const auto t = now();
    std::vector<Waker> woken;
    {
        std::lock_guard lock(mutex_);
        const auto rto = timeout_locked();
        const auto patience = full_patience(rto);
        for (auto it = entries_.begin(); it != entries_.end();) {
            auto next = std::next(it);
            auto& e = it->second;
            if (t - e.last_send >= rto) {
                const auto flow = static_cast<std::uint32_t>(it->first >> 32);
                const auto c = controlled_.empty() ? controlled_.end() : controlled_.find(flow);
                if (c != controlled_.end() && c->second.full) {
                    if (holding(c->second, t, patience)) {
                        // Held, but for the flow's lowest one, the next probe.
                        auto p = std::find_if(persist_due_.begin(), persist_due_.end(),
                                              [&](std::uint64_t k) { return k >> 32 == flow; });
                        if (p == persist_due_.end()) persist_due_.push_back(it->first);
                        else *p = std::min(*p, it->first);
                        it = next;
                        continue;
                    }
                    c->second.full = false;  // silent since: its datagrams time out as any do
                }
                const bool answering = e.retransmissions >= MAX_RETRANSMISSIONS && c != controlled_.end() &&
                                       t - c->second.last_ack < MAX_RETRANSMISSIONS * rto;
                if (e.retransmissions < MAX_RETRANSMISSIONS || answering) {
                    // Beyond the burst, a due datagram waits for the next tick, neither sent nor
                    // counted: many timing out together would overflow the same queue again.
                    if (n_due >= RESEND_BURST) {
                        it = next;
                        continue;
                    }
                    if (e.retransmissions < MAX_RETRANSMISSIONS) ++e.retransmissions;
                    e.last_send = t;
                    put(due, n_due, it->first, Bytes{}, &e.datagram, e.destination);
                } else {
                    put(given_up, n_gone, it->first, std::move(e.datagram), nullptr, e.destination);
                    release_locked(it);
                }
            }
            it = next;
        }
        for (const auto k : persist_due_) {
            auto& f = controlled_.at(static_cast<std::uint32_t>(k >> 32));
            if (t - f.probed < f.persist) continue;
            f.probed = t;
            f.persist = std::min<Clock::duration>(2 * f.persist, std::max<Clock::duration>(rto, PERSIST_MAX));
            auto& e = entries_.at(k);
            e.last_send = t;
            e.probed = true;
            put(due, n_due, k, Bytes{}, &e.datagram, e.destination);
            due[n_due - 1].persist = true;
        }
        persist_due_.clear();
        // What was given up left room: in its flow, and in the table for every flow.
        if (n_gone != 0 && !waiters_.empty()) woken = take_all_woken_locked();
        if (n_gone != 0 && !drain_waiters_.empty()) take_drained_locked(woken);
    }
    wake(woken);
    due.resize(n_due);
    given_up.resize(n_gone);
}

std::size_t seal_data(const Key32& key, std::uint32_t flow, std::uint32_t first_seq, ByteView bytes,
                      std::vector<Bytes>& out, std::size_t chunk) {
    std::size_t n = 0;
    do {
        const auto part = bytes.first(std::min(bytes.size(), chunk));
        bytes = bytes.subspan(part.size());
        if (out.size() <= n) out.emplace_back();
        auto& d = out[n];
        d.resize(TRANSPORT_HEADER_LEN + SEAL_OVERHEAD + part.size());
        write_transport_header(d.data(), Type::DATA, flow, first_seq + static_cast<std::uint32_t>(n));
        seal_into(key, part, d.data() + TRANSPORT_HEADER_LEN);
        ++n;
    } while (!bytes.empty());
    return n;
}

// --- waits and the retransmission task --------------------------------------------------------

// Each worker thread keeps one idle waker, so a saturated flow does not allocate per wait. (Plain
// functions: a coroutine may resume on another thread, so it must not hold on to a thread_local.)
namespace {

RetransmitTable::Waker& idle_waker() { return platform::thread_object<RetransmitTable::Waker>(); }

RetransmitTable::Waker take_idle_waker(const asio::any_io_executor& ex) {
    // Moving leaves the thread's slot empty, so a second wait that starts on this thread makes its
    // own waker.
    if (auto& idle = idle_waker()) return std::move(idle);
    return std::make_shared<RetransmitTable::Waker::element_type>(ex, 1);
}

void keep_idle_waker(RetransmitTable::Waker waker) { idle_waker() = std::move(waker); }

}  // namespace

awaitable<void> wait_window(const RetransmitTable& table, std::uint32_t flow,
                            const std::atomic<bool>* stop) {
    if (table.may_send(flow)) co_return;

    auto ex = co_await asio::this_coro::executor;
    RetransmitTable::Waker waker = take_idle_waker(ex);
    // Everything that makes room wakes the waker (an ACK, a datagram given up, a larger window)
    // and so does the end of the flow (forget_flow, after `stop` is set). The timer is only the
    // limit of the whole wait, armed once: far off, it is rarely the reactor's next deadline, so
    // a wait costs no timer system call.
    asio::steady_timer limit(ex);
    limit.expires_after(WINDOW_LIMIT);
    for (;;) {
        if (stop && stop->load(std::memory_order_relaxed)) break;
        while (waker->try_receive([](asio::error_code, int) {})) {
        }
        if (!table.wait_for_room(flow, waker)) break;
        using namespace asio::experimental::awaitable_operators;
        auto woke = co_await (waker->async_receive(use_nothrow) || limit.async_wait(use_nothrow));
        table.cancel_wait(flow, waker);
        if (woke.index() == 1) break;
    }
    keep_idle_waker(std::move(waker));
}

awaitable<void> sleep_until_entries(const RetransmitTable& table, bool released, const std::atomic<bool>* stop,
                                    Clock::duration limit) {
    if (stop && stop->load()) co_return;
    auto ex = co_await asio::this_coro::executor;
    // A waker of its own (an idle spell is rare): it must not outlive its executor in a thread's
    // keeping, as the senders' shared one may.
    auto waker = std::make_shared<RetransmitTable::Waker::element_type>(ex, 1);
    if (!table.wait_for_entries(waker, released)) co_return;
    asio::steady_timer timer(ex);
    timer.expires_after(limit);
    using namespace asio::experimental::awaitable_operators;
    co_await (waker->async_receive(use_nothrow) || timer.async_wait(use_nothrow));
    table.cancel_entries_wait(waker);
}

awaitable<bool> wait_drained(const RetransmitTable& table, std::uint32_t flow,
                             const std::atomic<bool>& stop, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    if (stop.load()) co_return false;
    if (table.outstanding(flow) == 0) co_return true;
    // The last acknowledgement wakes the waker, and so does the flow's end (forget_flow, after
    // `stop` is set); the timer only bounds each wait, in case `stop` is set without it.
    // (Once per flow: the waker is its own, not the thread's idle one.)
    auto ex = co_await asio::this_coro::executor;
    auto waker = std::make_shared<RetransmitTable::Waker::element_type>(ex, 1);
    asio::steady_timer step(ex);
    bool drained = false;
    for (;;) {
        if (stop.load(std::memory_order_relaxed)) break;
        while (waker->try_receive([](asio::error_code, int) {})) {
        }
        if (!table.wait_for_drain(flow, waker)) {
            drained = true;
            break;
        }
        const auto now = Clock::now();
        // A receiver that says it is full answers still: its reader may read on much later.
        if (now >= deadline && table.is_full(flow)) deadline = now + limit;
        if (now >= deadline) {
            table.cancel_drain_wait(flow, waker);
            break;
        }
        step.expires_after(std::min<Clock::duration>(DRAIN_STEP, deadline - now));
        using namespace asio::experimental::awaitable_operators;
        (void)co_await (waker->async_receive(use_nothrow) || step.async_wait(use_nothrow));
        table.cancel_drain_wait(flow, waker);
    }
    co_return drained;
}

bool RetransmitTable::release_if_idle(bool others_quiet) {
    const auto t = now();
    std::vector<Map::node_type> gone;  // freed after the lock
    std::lock_guard lock(mutex_);
    if (!entries_.empty()) return false;
    if (!others_quiet) {
        idle_since_.reset();
        idle_released_ = false;
        return false;
    }
    if (!idle_since_) idle_since_ = t;
    if (idle_released_ || t - *idle_since_ < IDLE_RELEASE_AFTER) return false;
    idle_released_ = true;
    gone.swap(spare_);
    return true;
}

awaitable<void> retransmission_task(RetransmitTable& table, udp::socket& socket, GiveUpFn on_give_up,
                                    const std::atomic<bool>* stop, ResendFn on_resend,
                                    std::shared_ptr<InboxBudget> inboxes) {
    std::vector<Outgoing> due;
    std::vector<Outgoing> given_up;
    for (;;) {
        co_await sleep_for(RETRANSMIT_TICK);
        if (stop && stop->load()) co_return;
        table.collect_due(due, given_up);
        for (auto& d : due) {
            if (on_resend) on_resend(d);
            co_await socket.async_send_to(asio::buffer(d.datagram), d.destination, use_nothrow);
        }
        if (on_give_up) {
            for (auto& g : given_up) on_give_up(g.flow, g.destination);
        }
        if (table.release_if_idle(!inboxes || inboxes->quiet_since_asked())) {
            if (inboxes) inboxes->release_spares();
            platform::release_free_memory();
        }
        // Nothing in flight and nothing left to release: no tick until something is sent.
        co_await sleep_until_entries(table, true, stop);
        if (stop && stop->load()) co_return;
    }
}

// --- receiver ----------------------------------------------------------------------------------

bool ReplayWindow::check(std::uint32_t seq) {
    if (seq < base) return false;
    std::uint32_t d = seq - base;
    if (d >= REPLAY_WINDOW_BITS) {
        const std::uint32_t shift = d - (REPLAY_WINDOW_BITS - 1);
        base = seq - (REPLAY_WINDOW_BITS - 1);
        // Shifting a 64-bit value by 64 or more is undefined, so a large jump clears the map
        // instead.
        bitmap = shift >= 64 ? 0 : bitmap >> shift;
        d = REPLAY_WINDOW_BITS - 1;
    }
    const std::uint64_t bit = std::uint64_t{1} << d;
    if (bitmap & bit) return false;
    bitmap |= bit;
    return true;
}

void Reorder::widen(std::uint32_t span) {
    if (span <= span_ || buffered_ != 0) return;
    span_ = (span + 63) / 64 * 64;
    present_.assign(span_ / 64, 0);
    pages_.clear();
}

std::size_t Reorder::pages() const {
    return static_cast<std::size_t>(std::count_if(pages_.begin(), pages_.end(), [](const auto& p) { return p != nullptr; }));
}

bool Reorder::has(std::uint32_t seq) const {
    if (seq < next_) return true;
    if (ready_ && seq == next_) return true;
    if (!within(seq) || pages_.empty()) return false;
    return present(seq % span_);
}

void Reorder::store(std::uint32_t seq, Bytes payload) {
    if (!within(seq)) return;
    // The next in order with nothing ahead of it, as on a path that neither loses nor reorders:
    // it is handed on at the next pop() without a slot, and a flow that never has a gap never
    // allocates its ring.
    if (seq == next_ && buffered_ == 0) {
        ready_ = std::move(payload);
        return;
    }
    if (pages_.size() != span_ / 64) pages_.resize(span_ / 64);
    const auto slot = seq % span_;
    auto& page = pages_[slot / 64];
    if (!page) page = std::make_unique<Page>();
    (*page)[slot % 64] = std::move(payload);
    if (!present(slot)) ++buffered_;
    present_[slot / 64] |= std::uint64_t{1} << (slot % 64);
}

std::optional<Bytes> Reorder::pop() {
    if (ready_) {
        ++next_;
        std::optional<Bytes> out = std::move(ready_);
        ready_.reset();
        return out;
    }
    if (buffered_ == 0) return std::nullopt;
    const auto slot = next_ % span_;
    if (!present(slot)) return std::nullopt;
    present_[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
    --buffered_;
    ++next_;
    auto& page = pages_[slot / 64];
    std::optional<Bytes> out = std::move((*page)[slot % 64]);
    if (present_[slot / 64] == 0) page.reset();
    return out;
}

bool lacks_room(const Reorder& reorder, const Inbox& inbox, std::uint32_t seq) {
    if (reorder.has(seq)) return false;
    return !inbox.has_room(seq == reorder.next() ? 1 : reorder.buffered() + 1);
}

// Every datagram refreshes last_seen, even a duplicate or refused one. The span is tested before
// window.check, since check records the number, and a refused datagram would then count as a
// duplicate when it is sent again.
DataVerdict admit_data(ReplayWindow& window, const Reorder& reorder, std::uint32_t seq,
                       Clock::time_point now) {
    window.last_seen = now;
    if (seq < reorder.next()) return DataVerdict::duplicate;
    if (!reorder.within(seq)) return DataVerdict::refused;
    // A widened span reaches beyond the 64-bit replay window: the reorder state itself tells
    // what was kept.
    if (reorder.span() > REPLAY_WINDOW_BITS) return reorder.has(seq) ? DataVerdict::duplicate : DataVerdict::fresh;
    if (!window.check(seq)) return DataVerdict::duplicate;
    return DataVerdict::fresh;
}

// --- Inbox -------------------------------------------------------------------------------------

namespace {
// What a payload counts for: the full chunks of CHUNK bytes it is worth (a larger DATA, on a path
// that carries them, counts as the chunks it replaces).
std::size_t chunk_units(std::size_t bytes) { return std::max<std::size_t>(1, (bytes + CHUNK - 1) / CHUNK); }
}  // namespace

Inbox::~Inbox() { forget_held_locked(); }

void Inbox::forget_held_locked() {
    if (budget_) budget_->held -= held_;
    held_ = 0;
    worth_.clear();
}

bool Inbox::has_room(std::size_t count) const {
    std::lock_guard lock(mutex_);
    return has_room_locked(count);
}

bool Inbox::has_room_locked(std::size_t count) const {
    if (queue_.size() + count > span_) return false;
    // The payloads to come are taken to be worth as much as the largest one so far.
    const std::size_t units = count * largest_units_;
    if (budget_ && held_ + units > INBOX_SPAN && budget_->held.load(std::memory_order_relaxed) + units > budget_->limit) {
        return false;
    }
    return true;
}

std::size_t Inbox::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t Inbox::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

Inbox::Spares Inbox::spares() {
    if (budget_) return Spares{budget_->spare_mutex, budget_->spare_pool, budget_->spare_limit};
    return Spares{spare_mutex_, spare_, SPARE_BUFFERS};
}

Bytes Inbox::buffer(std::size_t size) {
    Bytes b;
    {
        const auto pool = spares();
        std::lock_guard lock(pool.mutex);
        if (!pool.buffers.empty()) {
            b = std::move(pool.buffers.back());
            pool.buffers.pop_back();
        }
    }
    b.resize(size);
    return b;
}

void Inbox::refused(std::uint32_t floor) {
    std::lock_guard lock(mutex_);
    refused_floor_ = floor;
}

void Inbox::on_room(std::function<void(std::uint32_t floor)> fn) {
    std::lock_guard lock(mutex_);
    on_room_ = std::move(fn);
}

void Inbox::give_back(std::vector<Bytes>& done) {
    std::function<void(std::uint32_t)> room;
    std::uint32_t floor = 0;
    {
        std::lock_guard lock(mutex_);
        // The reader takes payloads in the order they were pushed, and may have changed the
        // buffers since: what each was worth was noted as it was pushed.
        std::size_t taken = 0;
        for (std::size_t i = 0; i < done.size() && !worth_.empty(); ++i) {
            taken += worth_.front();
            worth_.pop_front();
        }
        taken = std::min(held_, taken);
        held_ -= taken;
        if (budget_) budget_->held -= taken;
        if (refused_floor_ && on_room_ && has_room_locked(ROOM_AGAIN)) {
            floor = *refused_floor_;
            refused_floor_.reset();
            room = on_room_;
        }
    }
    if (room) room(floor);
    {
        const auto pool = spares();
        std::lock_guard lock(pool.mutex);
        for (auto& b : done) {
            if (pool.buffers.size() >= pool.limit) break;
            if (b.capacity() != 0) pool.buffers.push_back(std::move(b));
        }
    }
    done.clear();
}

void Inbox::push(asio::error_code ec, Bytes payload) {
    if (budget_) budget_->pushed.fetch_add(1, std::memory_order_relaxed);
    const std::size_t size = payload.size();
    bool start_drain = false;
    {
        std::lock_guard lock(mutex_);
        if (draining_) {
            queue_.emplace_back(ec, std::move(payload));
        } else if (!ch_->try_send(ec, std::move(payload))) {
            if (!ch_->is_open()) {
                forget_held_locked();
                return;
            }
            draining_ = start_drain = true;
            queue_.emplace_back(ec, std::move(payload));
        }
        // A payload (not an end mark) counts until the reader gives its buffer back.
        if (!ec) {
            const auto units = chunk_units(size);
            largest_units_ = std::max(largest_units_, units);
            worth_.push_back(static_cast<std::uint8_t>(units));
            held_ += units;
            if (budget_) budget_->held += units;
        }
    }
    if (start_drain) spawn(ch_->get_executor(), drain(shared_from_this()));
}

awaitable<void> Inbox::drain(std::shared_ptr<Inbox> self) {
    for (;;) {
        std::pair<asio::error_code, Bytes> next;
        {
            std::lock_guard lock(self->mutex_);
            if (self->queue_.empty()) {
                self->draining_ = false;
                co_return;
            }
            next = std::move(self->queue_.front());
            self->queue_.pop_front();
        }
        auto [ec] = co_await self->ch_->async_send(next.first, std::move(next.second), use_nothrow);
        if (ec) {
            // The reader is gone: what is left is dropped, and so is what comes later.
            std::lock_guard lock(self->mutex_);
            self->queue_.clear();
            self->draining_ = false;
            self->forget_held_locked();
            co_return;
        }
    }
}

}  // namespace vyr
