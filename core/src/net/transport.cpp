#include "net/transport.h"

#include "base/output.h"
#include "base/platform.h"
#include "net/batch.h"
#include "net/congestion.h"
#include "wire/protocol.h"

#include <spdlog/spdlog.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>

namespace vyr {

// One flow of the guest transport. The reorder state is touched by the receive loop only.
struct GuestFlow {
    GuestFlow(std::uint32_t flow_id, std::shared_ptr<ByteChannel> channel, std::weak_ptr<Transport> owner,
              std::shared_ptr<InboxBudget> budget)
        : id(flow_id), ch(std::move(channel)), inbox(std::make_shared<Inbox>(ch, std::move(budget))),
          transport(std::move(owner)) {}

    const std::uint32_t id;
    const std::shared_ptr<ByteChannel> ch;  // downstream chunks to the flow's reader
    const std::shared_ptr<Inbox> inbox;     // the receive loop's way into ch, never waiting
    const std::weak_ptr<Transport> transport;
    std::atomic<std::uint32_t> next_seq{0};  // upstream DATA numbering
    Reorder reorder;                         // downstream in-order delivery
    std::shared_ptr<FlowCongestion> cc;      // upstream window, when the host offered it
    std::atomic<bool> broken{false};
    std::atomic<bool> up_done{false};    // our CLOSE went out
    std::atomic<bool> down_done{false};  // the host's clean CLOSE arrived, or the reader left

    // relay_flow's way to reset the local connection when the flow breaks.
    std::mutex hook_mutex;
    std::function<void()> on_break;
};

namespace {

// What one read of a local connection takes at most.
constexpr std::size_t UPSTREAM_READ = 65536;

std::array<std::uint8_t, TRANSPORT_HEADER_LEN> header(Type type, std::uint32_t a, std::uint32_t b) {
    std::array<std::uint8_t, TRANSPORT_HEADER_LEN> h{};
    write_transport_header(h.data(), type, a, b);
    return h;
}

// Takes the flow out of the transport's tables (only this flow object, not a newer one).
// Closing the channel discards what its reader has not taken yet, so a flow that ended cleanly
// keeps it open: the reader still drains the last chunks and the end-of-stream mark.
void remove_flow(Transport& t, const std::shared_ptr<GuestFlow>& f, bool close_channel = true) {
    t.flows.erase_if_value(f->id, [&](const std::shared_ptr<GuestFlow>& v) { return v == f; });
    t.recv_windows.erase(WindowKey{t.peer, f->id});
    if (close_channel) f->ch->close();
}

// The flow lost data for good, or one of its ends failed: end it on both sides.
// `file` and `line` name the caller in the debug log.
void break_flow(Transport& t, const std::shared_ptr<GuestFlow>& f, bool tell_peer,
                const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (f->broken.exchange(true)) return;
    spdlog::debug("flow {} broken ({}:{})", f->id, file, line);
    remove_flow(t, f);
    t.send_queue.forget_flow(f->id);
    std::function<void()> hook;
    {
        std::lock_guard lock(f->hook_mutex);
        hook = std::move(f->on_break);
    }
    if (hook) hook();
    if (tell_peer) {
        const auto close = header(Type::CLOSE, f->id, CLOSE_ABORT);
        t.send_queue.track(f->id, CLOSE_ABORT, Bytes(close.begin(), close.end()), t.peer);
        asio::error_code ec;
        t.node->socket.send_to(asio::buffer(close), t.peer, 0, ec);
    }
}

void retire_if_done(Transport& t, const std::shared_ptr<GuestFlow>& f) {
    if (f->up_done && f->down_done) remove_flow(t, f, false);
}

std::shared_ptr<GuestFlow> find_flow(Transport& t, std::uint32_t id) {
    auto f = t.flows.get(id);
    return f ? *f : nullptr;
}

void note_abandoned(Transport& t, std::uint32_t id) {
    std::lock_guard lock(t.abandoned_mutex);
    t.abandoned[t.abandoned_next] = id;
    t.abandoned_valid[t.abandoned_next] = true;
    t.abandoned_next = (t.abandoned_next + 1) % Transport::ABANDONED_KEPT;
}

bool was_abandoned(Transport& t, std::uint32_t id) {
    std::lock_guard lock(t.abandoned_mutex);
    for (std::size_t i = 0; i < Transport::ABANDONED_KEPT; ++i) {
        if (t.abandoned_valid[i] && t.abandoned[i] == id) return true;
    }
    return false;
}

// The host has a flow we gave up opening: it ends it on this CLOSE (an abort, not tracked), sent
// with the batch's other answers, after the ACK it may follow.
void refuse_abandoned(Transport& t, Replies& replies, std::uint32_t id) {
    const auto close = header(Type::CLOSE, id, CLOSE_ABORT);
    replies.add(close, t.peer);
}

// --- receive loop ------------------------------------------------------------------------------

void handle_data(Transport& t, Replies& replies, std::uint32_t id, std::uint32_t seq, ByteView box) {
    if (box.size() < SEAL_OVERHEAD) return;
    auto f = find_flow(t, id);
    // New DATA is kept only while the flow can take everything it might release in order;
    // otherwise it is refused (not acknowledged) and the host sends it again later. Refused
    // before it is opened: a refusal drops the datagram as a forged one is dropped, and a
    // receiver behind a slow reader refuses many. A host that takes notes is told (Replies::full):
    // it holds its resends instead of giving the flow up.
    if (f && lacks_room(f->reorder, *f->inbox, seq)) {
        if (t.ack_floor) {
            replies.full(id, t.peer, f->reorder.next());
            f->inbox->refused(f->reorder.next());
        }
        return;
    }
    Bytes plain = f ? f->inbox->buffer(box.size() - SEAL_OVERHEAD) : Bytes(box.size() - SEAL_OVERHEAD);
    if (!open_into(t.key, box, plain.data())) return;
    const auto now = Clock::now();
    DataVerdict verdict = DataVerdict::fresh;
    if (f) {
        t.recv_windows.upsert(
            WindowKey{t.peer, id}, [] { return ReplayWindow{}; },
            [&](ReplayWindow& w) { verdict = admit_data(w, f->reorder, seq, now); });
    } else {
        // A flow we no longer have: acknowledge so the host stops resending, deliver nothing.
        t.recv_windows.upsert(
            WindowKey{t.peer, id}, [] { return ReplayWindow{}; },
            [&](ReplayWindow& w) {
                w.last_seen = now;
                verdict = w.check(seq) ? DataVerdict::fresh : DataVerdict::duplicate;
            });
    }
    if (verdict == DataVerdict::refused) return;

    if (!f) {
        // A flow we no longer have gets its ACK at once, ahead of the CLOSE that may follow it.
        replies.ack(id, seq, t.peer, false);
        if (was_abandoned(t, id)) refuse_abandoned(t, replies, id);
        return;
    }
    if (verdict == DataVerdict::fresh) {
        f->reorder.store(seq, std::move(plain));
        while (auto payload = f->reorder.pop()) {
            if (f->down_done || f->broken) continue;
            if (payload->empty()) continue;
            f->inbox->push(asio::error_code{}, std::move(*payload));
        }
    }
    // The floor: every number below the next one to hand on arrived.
    replies.ack(id, seq, t.peer, t.ack_lists, t.ack_floor ? std::optional(f->reorder.next()) : std::nullopt);
}

void handle_close(Transport& t, Replies& replies, std::uint32_t id, std::uint32_t how) {
    // CLOSE is acknowledged like DATA (its second field is its sequence slot), also when repeated.
    const auto ack = header(Type::ACK, id, how);
    replies.add(ack, t.peer);
    auto f = find_flow(t, id);
    if (!f) return;
    if (how == CLOSE_ABORT) {
        break_flow(t, f, false);
        return;
    }
    // A clean CLOSE follows the host's last acknowledged DATA and names how many it sent: nothing
    // may still be missing.
    if (f->reorder.buffered() != 0 || how > f->reorder.next()) {
        break_flow(t, f, true);
        return;
    }
    if (!f->down_done.exchange(true)) f->inbox->push(asio::error::eof, Bytes{});
    retire_if_done(t, f);
}

// An ACK on a congestion-controlled flow: resend at once what it shows lost.
void flow_acked(Transport& t, Replies& replies, std::uint32_t id, std::uint32_t seq) {
    if (t.peer_window == 0) return;
    auto f = find_flow(t, id);
    if (!f || !f->cc) return;
    std::vector<Outgoing> resend;
    f->cc->acked(seq, resend);
    for (auto& d : resend) replies.resend(std::move(d.datagram), t.peer);
}

void handle_datagram(Transport& t, Replies& replies, ByteView datagram, const udp::endpoint& from) {
    auto msg = parse_transport(datagram);
    if (!msg || from != t.peer) return;
    switch (static_cast<Type>(msg->type)) {
    case Type::DATA:
        handle_data(t, replies, msg->a, msg->b, msg->payload);
        break;
    case Type::ACK:
        t.send_queue.acknowledge(msg->a, msg->b, from);
        flow_acked(t, replies, msg->a, msg->b);
        break;
    case Type::ACK_LIST:
    case Type::ACK_FLOOR:
        // Only a host we told that we take them sends lists (take_ack_list).
        if (auto list = parse_ack_list(*msg)) {
            auto f = t.peer_window != 0 ? find_flow(t, list->flow) : nullptr;
            std::vector<Outgoing> resend;
            take_ack_list(t.send_queue, f ? f->cc.get() : nullptr, *list, from, resend);
            for (auto& d : resend) replies.resend(std::move(d.datagram), t.peer);
        }
        break;
    case Type::CLOSE:
        handle_close(t, replies, msg->a, msg->b);
        break;
    case Type::PATH_PROBE:
        if (t.mtu) replies.add(path_probe_answer(*msg, datagram.size()), t.peer);
        break;
    case Type::PATH_PROBE_ACK:
        if (t.mtu) {
            if (auto chunk = t.mtu->confirmed(msg->a, msg->b)) {
                t.path->raise_chunk(*chunk);
                spdlog::debug("path to {} carries datagrams of {} bytes: DATA of up to {} bytes", endpoint_text(t.peer), msg->b, *chunk);
            }
        }
        break;
    case Type::SYN_ACK:
        // The waiter stays registered until open_flow is done with it: a SYN-ACK that lands just
        // as its wait times out is lost with the wait, and the next one (answering the next
        // UDP-SYN) must still find it.
        if (auto w = t.syn_waiters.get(msg->a)) {
            (*w)->try_send(asio::error_code{}, Bytes{});
        } else if (was_abandoned(t, msg->a)) {
            refuse_abandoned(t, replies, msg->a);  // connected after we gave up waiting
        }
        break;
    default:
        break;
    }
}

// Takes the datagrams in batches; the ACKs a batch owes go out together after it.
awaitable<void> receive_loop(std::shared_ptr<Transport> t) {
    // The transport alone reads its socket: runs of the host's datagrams may come coalesced.
    DatagramReader reader(t->node->socket, true);
    Replies replies(t->node->socket);
    while (!t->stopped) {
        auto [ec, n] = co_await reader.next();
        t->send_queue.hold_wakes();
        for (std::size_t i = 0; i < n; ++i) handle_datagram(*t, replies, reader.datagram(i), reader.from(i));
        t->send_queue.release_wakes();
        replies.flush();
        if (ec && !platform::is_icmp_unreachable(ec)) break;
    }
    t->stopped = true;
    t->send_queue.wake_idle();
}

awaitable<void> sweep_loop(std::shared_ptr<Transport> t) {
    while (!t->stopped) {
        co_await sleep_for(REPLAY_SWEEP_PERIOD);
        const auto cutoff = Clock::now() - REPLAY_IDLE;
        t->recv_windows.erase_if([&](const WindowKey&, const ReplayWindow& w) { return w.last_seen < cutoff; });
    }
}

awaitable<void> retransmit_loop(std::shared_ptr<Transport> t) {
    auto* raw = t.get();
    co_await retransmission_task(
        t->send_queue, t->node->socket,
        [raw](std::uint32_t flow, const udp::endpoint&) {
            if (auto f = find_flow(*raw, flow)) {
                break_flow(*raw, f, true);
            } else {
                const auto close = header(Type::CLOSE, flow, CLOSE_ABORT);
                asio::error_code ec;
                raw->node->socket.send_to(asio::buffer(close), raw->peer, 0, ec);
            }
        },
        &t->stopped,
        [raw](const Outgoing& d) {
            if (raw->peer_window == 0) return;
            if (auto f = find_flow(*raw, d.flow); f && f->cc) f->cc->timed_out(d);
        },
        t->inbox_budget);
}

// The probe timer of the controlled upstream flows (FlowCongestion::probe).
awaitable<void> probe_loop(std::shared_ptr<Transport> t) {
    std::vector<std::shared_ptr<FlowCongestion>> controlled;
    while (!t->stopped) {
        controlled.clear();
        t->flows.for_each([&](const std::uint32_t&, const std::shared_ptr<GuestFlow>& f) {
            if (f->cc) controlled.push_back(f->cc);
        });
        const bool busy = send_probes(controlled, t->node->socket);
        controlled.clear();
        if (t->mtu) send_path_probe(*t->mtu, t->node->socket, t->peer, t->send_queue.smoothed_rtt_us());
        // Nothing in flight and no search for larger datagrams: no pass until something is sent.
        if (!busy && (!t->mtu || t->mtu->done())) co_await sleep_until_entries(t->send_queue, false, &t->stopped);
        co_await sleep_for(busy ? Clock::duration(PROBE_TICK) : Clock::duration(RETRANSMIT_TICK));
    }
}

Error flow_closed(std::uint32_t flow) { return make_error("flow {} is closed", flow); }

}  // namespace

// --- public interface --------------------------------------------------------------------------

std::shared_ptr<Transport> transport_start(std::shared_ptr<NodeSocket> node, udp::endpoint peer, Key32 key,
                                           bool direct, std::size_t inbox_budget) {
    auto t = std::make_shared<Transport>(std::move(node), peer, key);
    if (inbox_budget != INBOX_BUDGET) t->inbox_budget = std::make_shared<InboxBudget>(inbox_budget);
    if (auto w = t->node->flow_peers.get(endpoint_text(peer))) {
        t->peer_window = *w;
        if (auto floor = t->node->ack_list_peers.get(endpoint_text(peer))) {
            t->ack_lists = true;
            t->ack_floor = *floor;
        }
        if (direct && t->node->large_data_peers.contains(endpoint_text(peer))) {
            t->mtu = std::make_shared<PathMtuSearch>(peer.address().is_v6());
        }
    }
    // Our offer went out with every punch, but a host that did not answer it sends as designed:
    // keep the designed receive span with it.
    t->wide_receive = t->peer_window != 0;
    const auto ex = t->node->socket.get_executor();
    spawn(ex, retransmit_loop(t));
    spawn(ex, receive_loop(t));
    spawn(ex, sweep_loop(t));
    if (t->peer_window != 0) spawn(ex, probe_loop(t));
    return t;
}

void transport_stop(Transport& t) {
    t.stopped = true;
    t.send_queue.wake_idle();  // its timers end now, not at their next entry
    asio::error_code ec;
    t.node->socket.cancel(ec);
}

void OpenedFlow::release() noexcept {
    if (!flow) return;
    flow->ch->close();
    flow->down_done = true;
    if (auto t = flow->transport.lock()) retire_if_done(*t, flow);
    flow.reset();
}

OpenedFlow::~OpenedFlow() { release(); }

void OpenedFlow::written(Bytes chunk) {
    if (!flow) return;
    std::vector<Bytes> done;
    done.push_back(std::move(chunk));
    flow->inbox->give_back(done);
}

OpenedFlow& OpenedFlow::operator=(OpenedFlow&& other) noexcept {
    if (this != &other) {
        release();
        id = other.id;
        rx = std::move(other.rx);
        flow = std::move(other.flow);
    }
    return *this;
}

Clock::duration syn_resend_after(const Transport& t) {
    const auto srtt_us = t.send_queue.smoothed_rtt_us();
    if (t.peer_window == 0 || srtt_us == 0) return t.syn_resend;
    const auto sooner = std::chrono::microseconds(SYN_RESEND_RTTS * srtt_us);
    return std::min<Clock::duration>(std::max<Clock::duration>(sooner, SYN_RESEND_MIN), t.syn_resend);
}

awaitable<Result<OpenedFlow>> open_flow(Transport& t, std::string target) {
    const auto ex = t.node->socket.get_executor();
    std::shared_ptr<GuestFlow> f;
    std::uint32_t id = 0;
    do {
        id = random_u32();
        f = std::make_shared<GuestFlow>(id, make_channel<Bytes>(ex), t.weak_from_this(), t.inbox_budget);
        if (t.wide_receive) {
            f->reorder.widen(RECEIVE_WINDOW);
            f->inbox->widen(RECEIVE_WINDOW);
        }
        if (t.peer_window) f->cc = std::make_shared<FlowCongestion>(t.send_queue, id, t.peer_window, Congestion::Algorithm::bbr, t.path);
        // The host held the flow's DATA on our note; its reader read on: it hears so at once.
        f->inbox->on_room([w = t.weak_from_this(), id](std::uint32_t floor) {
            if (auto tp = w.lock()) send_room_again(tp->node->socket, tp->peer, id, floor);
        });
    } while (!t.flows.try_emplace(id, f));
    auto waiter = make_channel<Bytes>(ex, 1);
    t.syn_waiters.insert_or_assign(id, waiter);

    auto abandon = [&] {
        t.syn_waiters.erase_if_value(id, [&](const auto& w) { return w == waiter; });
        remove_flow(t, f);
        note_abandoned(t, id);
    };

    const Bytes syn = encode_transport(Type::UDP_SYN, id, 0, seal(t.key, as_bytes(target)));
    const auto deadline = Clock::now() + t.syn_timeout;
    for (;;) {
        auto [ec, sent] = co_await t.node->socket.async_send_to(asio::buffer(syn), t.peer, use_nothrow);
        if (ec) {
            abandon();
            co_return Error::from(ec);
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            abandon();
            co_return make_error("udp-syn timeout for {}", target);
        }
        auto got = co_await with_timeout(waiter->async_receive(use_nothrow),
                                         std::min<Clock::duration>(deadline - now, syn_resend_after(t)));
        if (!got) continue;
        if (std::get<0>(*got)) {
            abandon();
            co_return make_error("syn-ack channel closed");
        }
        t.syn_waiters.erase_if_value(id, [&](const auto& w) { return w == waiter; });
        OpenedFlow opened;
        opened.id = id;
        opened.rx = f->ch;
        opened.flow = f;
        co_return opened;
    }
}

awaitable<Status> send_on_flow(Transport& t, std::uint32_t flow, ByteView bytes) {
    auto f = find_flow(t, flow);
    std::vector<Bytes> batch;
    do {
        if (!f || f->broken || f->up_done) co_return flow_closed(flow);
        co_await wait_window(t.send_queue, flow, &f->broken);
        if (f->broken) co_return flow_closed(flow);
        // As many DATA datagrams as the window has room for go out in one batch; a controlled
        // flow's batch is at most FlowCongestion::batch() and paced as a whole (the pacer's slot
        // moves on by its size), so its window does not leave in one burst.
        const std::size_t chunk = f->cc ? f->cc->chunk() : CHUNK;
        const std::size_t room = std::clamp<std::size_t>(t.send_queue.room(flow), 1, f->cc ? f->cc->batch() : SIZE_MAX);
        const auto part = bytes.first(std::min(bytes.size(), room * chunk));
        const auto count = std::max<std::uint32_t>(1, static_cast<std::uint32_t>((part.size() + chunk - 1) / chunk));
        if (f->cc) co_await f->cc->pace(count * f->cc->datagram());
        if (f->broken) co_return flow_closed(flow);
        bytes = bytes.subspan(part.size());
        const std::uint32_t first = f->next_seq.fetch_add(count);
        const auto n = seal_data(t.key, flow, first, part, batch, chunk);
        if (auto ec = co_await send_batch(t.node->socket, batch, n, t.peer)) {
            // The sequence numbers are spent: the stream cannot go on past them.
            break_flow(t, f, true);
            co_return Error::from(ec);
        }
        // The controller first: tracking swaps the sealed buffers for spare ones.
        if (f->cc) f->cc->sent_batch(first, std::span(batch.data(), n));
        const bool tracked = t.send_queue.track_batch(flow, first, std::span(batch.data(), n), t.peer);
        if (!tracked) {
            // A datagram nobody resends would leave a hole the host waits at for good.
            break_flow(t, f, true);
            co_return flow_closed(flow);
        }
    } while (!bytes.empty());
    co_return Status{};
}

namespace {

// A clean CLOSE names the number of DATA sent (the slot after the last); it is tracked and resent
// like DATA until the peer acknowledges it. False when the table refused it (nothing was sent).
awaitable<bool> send_close(Transport& t, std::uint32_t flow, std::uint32_t sent) {
    const auto close = header(Type::CLOSE, flow, sent);
    if (t.send_queue.track(flow, sent, Bytes(close.begin(), close.end()), t.peer) == RetransmitTable::Tracked::full) {
        co_return false;
    }
    co_await t.node->socket.async_send_to(asio::buffer(close), t.peer, use_nothrow);
    co_return true;
}

// The end of a flow's upstream direction: a clean end waits until the host has everything, then
// sends CLOSE; anything else breaks the flow.
awaitable<void> finish_upstream(Transport& t, std::shared_ptr<GuestFlow> f, bool clean) {
    if (f->broken || f->up_done) co_return;
    bool drained = false;
    if (clean) drained = co_await wait_drained(t.send_queue, f->id, f->broken);
    if (!drained) {
        break_flow(t, f, true);
        co_return;
    }
    f->up_done = true;
    const std::uint32_t sent = f->next_seq.load();
    if (!co_await send_close(t, f->id, sent)) {
        break_flow(t, f, true);
        co_return;
    }
    retire_if_done(t, f);
}

}  // namespace

awaitable<void> pump_flow(Transport& t, std::uint32_t flow, asio::ip::tcp::socket& local) {
    auto f = find_flow(t, flow);
    if (!f) co_return;
    // A read takes up to a window of DATA at once (more, larger ones once the path carries them:
    // FlowCongestion::chunk); send_on_flow sends it in batches. Not zeroed: only what reads fill
    // becomes resident, and a flow that uploads little costs little.
    const std::size_t size = std::max(FLOW_WINDOW * CHUNK, UPSTREAM_READ);
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    bool clean = false;
    for (;;) {
        auto [ec, n] = co_await local.async_read_some(asio::buffer(buf.get(), size), use_nothrow);
        if (ec == asio::error::eof) {
            clean = true;
            break;
        }
        if (ec) break;
        if (!co_await send_on_flow(t, flow, ByteView(buf.get(), n))) break;
    }
    co_await finish_upstream(t, f, clean);
}

namespace {

// Chunks a writer hands to the system in one call at most.
constexpr std::size_t WRITE_BATCH = 32;

void reset_connection(asio::ip::tcp::socket& s) {
    asio::error_code ec;
    s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
}

// Writes the host's chunks to the local connection, as many as are waiting in one write.
awaitable<void> downstream(Transport& t, std::shared_ptr<GuestFlow> f, std::shared_ptr<ByteChannel> rx,
                           std::shared_ptr<asio::ip::tcp::socket> local) {
    std::vector<Bytes> chunks;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
        f->inbox->give_back(chunks);  // written: the receive loop opens the next payloads into them
        const auto ec = co_await receive_some(*rx, chunks, WRITE_BATCH);
        if (!chunks.empty()) {
            if (co_await write_chunks(*local, chunks, buffers)) {
                break_flow(t, f, true);
                co_return;
            }
        }
        if (ec == asio::error::eof) {
            asio::error_code ignored;
            local->shutdown(asio::socket_base::shutdown_send, ignored);
            co_return;
        }
        if (ec) {
            if (f->broken) reset_connection(*local);
            co_return;
        }
    }
}

awaitable<void> relay_on_strand(std::shared_ptr<Transport> t, std::shared_ptr<GuestFlow> f,
                                std::shared_ptr<ByteChannel> rx, std::shared_ptr<asio::ip::tcp::socket> local) {
    using namespace asio::experimental::awaitable_operators;
    co_await (pump_flow(*t, f->id, *local) && downstream(*t, f, rx, local));
}

}  // namespace

awaitable<void> relay_flow(Transport& t, OpenedFlow flow, asio::ip::tcp::socket local) {
    auto f = flow.flow;
    if (!f) co_return;
    // A strand of its own beneath the connection's: one made on that strand would hand every
    // step to both strands in turn, and would not fit in an any_io_executor either.
    auto strand = new_strand(local.get_executor());
    auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(local));
    {
        std::lock_guard lock(f->hook_mutex);
        f->on_break = [strand, sock] { asio::post(strand, [sock] { reset_connection(*sock); }); };
    }
    if (f->broken) asio::post(strand, [sock] { reset_connection(*sock); });
    co_await asio::co_spawn(strand, relay_on_strand(t.shared_from_this(), f, flow.rx, sock), use_awaitable);
    {
        std::lock_guard lock(f->hook_mutex);
        f->on_break = nullptr;
    }
}

awaitable<void> close_flow(Transport& t, std::uint32_t flow) {
    std::uint32_t sent = 0;
    if (auto f = find_flow(t, flow)) {
        f->up_done = true;
        f->down_done = true;
        sent = f->next_seq.load();
        remove_flow(t, f);
    }
    t.send_queue.forget_flow(flow);
    co_await send_close(t, flow, sent);
}

}  // namespace vyr
