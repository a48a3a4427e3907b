#include "host/host.h"

#include "base/output.h"
#include "base/platform.h"
#include "wire/protocol.h"
#include "net/batch.h"
#include "net/transport.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>

namespace vyr {

namespace {

constexpr std::size_t SHORT_ID_LEN = 8;

std::string short_id(std::string_view id) { return std::string(id.substr(0, SHORT_ID_LEN)); }

// Bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t c = bytes[i];
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (c < 0x80) len = 1;
        else if ((c & 0xE0) == 0xC0) { len = 2; min = 0x80; }
        else if ((c & 0xF0) == 0xE0) { len = 3; min = 0x800; }
        else if ((c & 0xF8) == 0xF0) { len = 4; min = 0x10000; }
        bool ok = len != 0 && i + len <= bytes.size();
        std::uint32_t cp = len == 1 ? c : (c & (0x7F >> len));
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (bytes[i + k] & 0x3F);
        }
        if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::array<std::uint8_t, TRANSPORT_HEADER_LEN> header(Type type, std::uint32_t a, std::uint32_t b) {
    std::array<std::uint8_t, TRANSPORT_HEADER_LEN> h{};
    write_transport_header(h.data(), type, a, b);
    return h;
}

}  // namespace

// --- HostState ---------------------------------------------------------------------------------

void HostState::store_session_key(const std::string& address, const Key32& key) {
    const auto now = Clock::now();
    if (session_keys.with(address, [&](SessionKey& s) {
            if (s.key != key) {
                s.used = {};
                s.path = std::make_shared<PathModel>();
                s.mtu.reset();
            }
            s.key = key;
            s.refreshed = now;
        })) {
        return;
    }
    // Only the listener stores keys, so the bound holds without a wider lock.
    while (session_keys.size() >= SESSION_KEYS_MAX) {
        // Rank: never used before used; then by stored time, or by last use.
        std::optional<std::pair<std::string, std::pair<bool, Clock::time_point>>> victim;
        session_keys.for_each([&](const std::string& a, const SessionKey& s) {
            const bool used = s.used != Clock::time_point{};
            const std::pair<bool, Clock::time_point> rank{used, used ? s.used : s.refreshed};
            if (!victim || rank < victim->second) victim.emplace(a, rank);
        });
        if (!victim) break;
        session_keys.erase(victim->first);
    }
    SessionKey fresh;
    fresh.key = key;
    fresh.refreshed = now;
    session_keys.insert_or_assign(address, std::move(fresh));
}

std::optional<Key32> HostState::session_key(const std::string& address) const {
    auto s = session_keys.get(address);
    if (!s) return std::nullopt;
    return s->key;
}

std::shared_ptr<PathModel> HostState::session_path(const std::string& address) const {
    auto s = session_keys.get(address);
    return s ? s->path : std::make_shared<PathModel>();
}

void HostState::note_session_use(const std::string& address, Clock::time_point now) {
    session_keys.with(address, [&](SessionKey& s) { s.used = now; });
}

namespace {

// Inserts or refreshes key -> now; a new key in a full map first evicts the oldest entry.
template <typename K, typename H, std::size_t N>
void bounded_insert(ConcurrentMap<K, Clock::time_point, H, N>& map, const K& key, Clock::time_point now,
                    std::size_t max, const ConcurrentMap<udp::endpoint, std::monostate>* keep = nullptr) {
    if (map.with(key, [&](Clock::time_point& t) { t = now; })) return;
    while (map.size() >= max) {
        std::optional<std::pair<K, Clock::time_point>> oldest;
        map.for_each([&](const K& k, const Clock::time_point& t) {
            if constexpr (std::is_same_v<K, udp::endpoint>) {
                if (keep && keep->contains(k)) return;
            }
            if (!oldest || t < oldest->second) oldest.emplace(k, t);
        });
        if (!oldest) break;
        map.erase(oldest->first);
    }
    map.insert_or_assign(key, now);
}

}  // namespace

void HostState::note_refresh(const udp::endpoint& address, Clock::time_point now) {
    bounded_insert(last_refresh, address, now, LAST_REFRESH_MAX);
}

void HostState::add_reflexive_target(const udp::endpoint& address, Clock::time_point now) {
    bounded_insert(reflexive_targets, address, now, REFLEXIVE_TARGETS_MAX, &punch_peers);
}

void HostState::add_known_id(const std::string& id, Clock::time_point now) {
    bounded_insert(node.known_ids, id, now, KNOWN_IDS_MAX);
}

void HostState::sweep_tables(Clock::time_point now) {
    last_refresh.erase_if([&](const udp::endpoint&, const Clock::time_point& t) { return now - t >= REFLEXIVE_STALE; });
    reflexive_targets.erase_if([&](const udp::endpoint& a, const Clock::time_point& t) {
        return now - t >= REFLEXIVE_STALE && !punch_peers.contains(a);
    });
    node.known_ids.erase_if([&](const std::string&, const Clock::time_point& t) { return now - t >= KNOWN_ID_STALE; });
}

// --- DropLines ---------------------------------------------------------------------------------

namespace {

const char* drop_label(DropKind kind) {
    switch (kind) {
    case DropKind::unknown_type: return "[UDP] unknown type";
    case DropKind::syn_no_key: return "[UDP-SYN] no key";
    case DropKind::syn_decrypt: return "[UDP-SYN] target decrypt failed";
    case DropKind::punch_unknown: return "[PUNCH] PUNCH_REQ from unknown id";
    case DropKind::prepare_unknown: return "[REFLEXIVE] PUNCH_PREPARE from unknown id";
    case DropKind::count: break;
    }
    return "?";
}

}  // namespace

void DropLines::report_locked(DropKind kind, State& s, Clock::time_point now) {
    if (s.suppressed == 0 || now - s.reported < SUPPRESSED_REPORT_PERIOD) return;
    say("{}: {} more lines suppressed", drop_label(kind), s.suppressed);
    s.suppressed = 0;
    s.reported = now;
}

bool DropLines::allow(DropKind kind, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto& s = states_[static_cast<std::size_t>(kind)];
    report_locked(kind, s, now);
    if (s.window == Clock::time_point{} || now - s.window >= std::chrono::seconds(1)) {
        s.window = now;
        s.in_window = 0;
    }
    if (s.in_window < LINES_PER_SECOND) {
        ++s.in_window;
        return true;
    }
    if (s.suppressed++ == 0 && s.reported == Clock::time_point{}) s.reported = now;
    return false;
}

void DropLines::flush(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (std::size_t k = 0; k < states_.size(); ++k) report_locked(static_cast<DropKind>(k), states_[k], now);
}

// --- background tasks --------------------------------------------------------------------------

namespace {

awaitable<void> host_retransmit_loop(std::shared_ptr<HostState> st) {
    auto* raw = st.get();
    co_await retransmission_task(st->send_queue, st->node.socket(),
                                 [raw](std::uint32_t flow, const udp::endpoint& dest) {
                                     auto e = raw->flows.get(flow);
                                     if (e && e->peer == dest) {
                                         break_exit(*raw, e->exit, true);
                                         return;
                                     }
                                     const auto close = header(Type::CLOSE, flow, CLOSE_ABORT);
                                     asio::error_code ec;
                                     raw->node.socket().send_to(asio::buffer(close), dest, 0, ec);
                                 },
                                 nullptr,
                                 [raw](const Outgoing& d) {
                                     auto e = raw->flows.get(d.flow);
                                     if (e && e->exit->cc) e->exit->cc->timed_out(d);
                                 },
                                 st->inbox_budget);
}

// The searches for larger DATA toward the guests (PathMtuSearch) that still look: each sends its
// probe when one is due. False when none looks any more.
bool search_paths(HostState& st) {
    std::vector<std::pair<std::string, std::shared_ptr<PathMtuSearch>>> searching;
    st.session_keys.for_each([&](const std::string& a, const SessionKey& s) {
        if (s.mtu && !s.mtu->done()) searching.emplace_back(a, s.mtu);
    });
    for (auto& [address, search] : searching) {
        auto to = parse_endpoint(address);
        if (to) send_path_probe(*search, st.node.socket(), *to, st.send_queue.smoothed_rtt_us());
    }
    return !searching.empty();
}

// The probe timer of the controlled downlinks (FlowCongestion::probe).
awaitable<void> host_probes(std::shared_ptr<HostState> st) {
    std::vector<std::shared_ptr<FlowCongestion>> controlled;
    for (;;) {
        controlled.clear();
        st->flows.for_each([&](const std::uint32_t&, const FlowEntry& e) {
            if (e.exit->cc) controlled.push_back(e.exit->cc);
        });
        const bool busy = send_probes(controlled, st->node.socket());
        controlled.clear();
        const bool searching = search_paths(*st);
        // Nothing in flight and no search: no pass until something is sent (or a search starts).
        if (!busy && !searching) co_await sleep_until_entries(st->send_queue, false, nullptr);
        co_await sleep_for(busy ? Clock::duration(PROBE_TICK) : Clock::duration(RETRANSMIT_TICK));
    }
}

awaitable<void> host_replay_sweep(std::shared_ptr<HostState> st) {
    static_assert(HOST_SWEEP_PERIOD == REPLAY_SWEEP_PERIOD);
    for (;;) {
        co_await sleep_for(REPLAY_SWEEP_PERIOD);
        const auto now = Clock::now();
        const auto cutoff = now - REPLAY_IDLE;
        st->recv_windows.erase_if([&](const WindowKey&, const ReplayWindow& w) { return w.last_seen < cutoff; });
        st->sweep_tables(now);
    }
}

// Probes every flow whose guest has been silent for flow_idle, once per silence: a live guest
// acknowledges, and a probe given up ends the flow (the retransmission task's give-up).
awaitable<void> host_liveness(std::shared_ptr<HostState> st) {
    const auto period = std::max<Clock::duration>(st->flow_idle / 4, std::chrono::milliseconds(10));
    for (;;) {
        co_await sleep_for(period);
        const auto now = Clock::now();
        std::vector<std::shared_ptr<ExitFlow>> due;
        st->flows.for_each([&](const std::uint32_t&, const FlowEntry& e) {
            const auto heard = Clock::time_point(Clock::duration(e.exit->heard.load()));
            if (now - heard >= st->flow_idle) due.push_back(e.exit);
        });
        for (auto& x : due) {
            x->heard = now.time_since_epoch().count();  // the next probe after another silence
            probe_exit(st, x);
        }
        st->drop_lines.flush(now);
    }
}

}  // namespace

void start_host_retransmission(const std::shared_ptr<HostState>& state) {
    const auto ex = state->node.socket().get_executor();
    spawn(ex, host_retransmit_loop(state));
    spawn(ex, host_probes(state));
    spawn(ex, host_replay_sweep(state));
    spawn(ex, host_liveness(state));
}

// --- the listener ------------------------------------------------------------------------------

namespace {

// The listener's per-task context: the state, the socket and the prebuilt PUNCH_ACK.
struct Listener {
    std::shared_ptr<HostState> st;
    udp::socket& socket;
    std::optional<Bytes> punch_ack;
    Replies replies;
    std::optional<Bytes> punch_ack_offer;  // with our flow-control offer, answering one
};

// Peers we keep a flow-control offer for at most (beyond, a peer gets the fixed window).
constexpr std::size_t FLOW_PEERS_MAX = 1024;

// Answers go out together once the listener's batch of datagrams is handled (a UDP send does not
// wait for the peer); errors are ignored, as a lost answer is.
void send_to(Listener& l, ByteView bytes, const udp::endpoint& to) { l.replies.add(bytes, to); }

awaitable<void> on_data(Listener& l, const TransportMsg& m, const udp::endpoint& from) {
    auto& st = *l.st;
    auto e = st.flows.get(m.a);
    if (!e || e->peer != from) co_return;
    if (m.payload.size() < SEAL_OVERHEAD) co_return;
    auto& x = *e->exit;
    // New DATA is kept only while the flow can take everything it might release in order;
    // otherwise it is refused (not acknowledged) and the guest sends it again later. Refused
    // before it is opened, as a forged datagram is dropped; a guest that takes notes is told
    // (Replies::full): it holds its resends instead of giving the flow up.
    if (lacks_room(x.reorder, *x.inbox, m.b)) {
        if (x.ack_floor) {
            l.replies.full(m.a, from, x.reorder.next());
            x.inbox->refused(x.reorder.next());
        }
        co_return;
    }
    Bytes plain = x.inbox->buffer(m.payload.size() - SEAL_OVERHEAD);
    if (!open_into(e->key, m.payload, plain.data())) co_return;

    const auto now = Clock::now();
    x.heard = now.time_since_epoch().count();
    if (now - x.key_noted >= std::chrono::seconds(1)) {  // at most once a second per flow
        x.key_noted = now;
        st.note_session_use(endpoint_text(from), now);
    }
    DataVerdict verdict = DataVerdict::refused;
    st.recv_windows.upsert(
        WindowKey{from, m.a}, [] { return ReplayWindow{}; },
        [&](ReplayWindow& w) { verdict = admit_data(w, x.reorder, m.b, now); });
    if (verdict == DataVerdict::refused) co_return;

    if (verdict == DataVerdict::fresh) {
        x.reorder.store(m.b, std::move(plain));
        while (auto payload = x.reorder.pop()) {
            if (x.up_done || x.broken || payload->empty()) continue;
            x.inbox->push(asio::error_code{}, std::move(*payload));
        }
    }
    // The floor: every number below the next one to hand on arrived.
    l.replies.ack(m.a, m.b, from, x.ack_lists, x.ack_floor ? std::optional(x.reorder.next()) : std::nullopt);
}

// An ACK on a congestion-controlled downlink: resend at once what it shows lost.
void flow_acked(Listener& l, const TransportMsg& m, const udp::endpoint& from) {
    auto e = l.st->flows.get(m.a);
    if (!e || e->peer != from || !e->exit->cc) return;
    std::vector<Outgoing> resend;
    e->exit->cc->acked(m.b, resend);
    for (auto& d : resend) l.replies.resend(std::move(d.datagram), d.destination);
}

awaitable<void> on_close(Listener& l, const TransportMsg& m, const udp::endpoint& from) {
    auto e = l.st->flows.get(m.a);
    if (e && e->peer != from) co_return;
    // CLOSE is acknowledged like DATA (its second field is its sequence slot), also when repeated
    // after the flow is gone.
    const auto ack = header(Type::ACK, m.a, m.b);
    send_to(l, ack, from);
    if (!e) co_return;
    auto& x = *e->exit;
    if (m.b == CLOSE_ABORT) {
        break_exit(*l.st, e->exit, false);
        co_return;
    }
    // A clean CLOSE comes after the guest's last DATA was acknowledged and names how many it sent:
    // nothing may be missing.
    if (x.reorder.buffered() != 0 || m.b > x.reorder.next()) {
        break_exit(*l.st, e->exit, true);
        co_return;
    }
    if (!x.up_done.exchange(true)) x.inbox->push(asio::error::eof, Bytes{});
}

awaitable<void> on_udp_syn(Listener& l, const TransportMsg& m, const udp::endpoint& from) {
    auto& st = *l.st;
    const auto from_text = endpoint_text(from);
    auto key = st.session_key(from_text);
    if (!key) {
        if (st.drop_lines.allow(DropKind::syn_no_key, Clock::now())) {
            say("[UDP-SYN] no key for {} -- rejected", from_text);
        }
        co_return;
    }
    const auto decrypt_failed = [&] {
        if (st.drop_lines.allow(DropKind::syn_decrypt, Clock::now())) {
            say("[UDP-SYN] target decrypt failed from {}", from_text);
        }
    };
    if (m.payload.size() < SEAL_OVERHEAD) {
        decrypt_failed();
        co_return;
    }
    auto plain = open(*key, m.payload);
    if (!plain) {
        decrypt_failed();
        co_return;
    }
    st.note_session_use(from_text, Clock::now());

    if (auto existing = st.flows.get(m.a)) {
        if (existing->peer == from) {
            // The guest did not hear our SYN-ACK yet: answer again once connected, never reconnect.
            if (existing->exit->connected) {
                const auto syn_ack = header(Type::SYN_ACK, m.a, 0);
                send_to(l, syn_ack, from);
            }
            co_return;
        }
        // Another peer takes over the flow id: the old flow cannot go on beside it.
        break_exit(st, existing->exit, true);
    }

    const std::string target = lossy_text(*plain);
    auto ch = make_channel<Bytes>(st.node.socket().get_executor());
    auto x = std::make_shared<ExitFlow>(m.a, from, *key, ch, st.node.socket().get_executor(), st.inbox_budget);
    // Both ends offered congestion-controlled flows in the punch: our receive window is wide and
    // the downlink follows the controller within the guest's.
    if (auto window = st.node.punch->flow_peers.get(from_text)) {
        x->reorder.widen(RECEIVE_WINDOW);
        x->inbox->widen(RECEIVE_WINDOW);
        x->cc = std::make_shared<FlowCongestion>(st.send_queue, m.a, *window, Congestion::Algorithm::bbr,
                                                st.session_path(from_text));
        if (auto floor = st.node.punch->ack_list_peers.get(from_text)) {
            x->ack_lists = true;
            x->ack_floor = *floor;
        }
        // The guest held the flow's DATA on our note; the target took the bytes: it hears so at once.
        if (x->ack_floor) {
            x->inbox->on_room([w = std::weak_ptr<HostState>(l.st), id = m.a, from](std::uint32_t floor) {
                if (auto state = w.lock()) send_room_again(state->node.socket(), from, id, floor);
            });
        }
    }
    st.flows.insert_or_assign(m.a, FlowEntry{ch, from, *key, x});
    st.recv_windows.erase(WindowKey{from, m.a});
    say("[UDP-SYN] flow={} -> {} (peer {})", m.a, target, from_text);
    start_exit(l.st, target, x);
}

// A punch from a peer: derive and store its session key. Nothing when the datagram is malformed
// or the peer key is degenerate.
std::optional<Session> punch_session(Listener& l, const PunchMsg& p, const udp::endpoint& from) {
    auto& st = *l.st;
    auto session = accept_peer(p.id, p.public_key, st.node.keys(), st.node.id());
    if (!session) return std::nullopt;
    st.store_session_key(endpoint_text(from), session->key);
    return std::move(*session);
}

awaitable<void> on_punch_req(Listener& l, ByteView datagram, const udp::endpoint& from) {
    auto p = parse_punch(datagram);
    if (!p) co_return;
    auto& st = *l.st;
    const auto sid = short_id(p->id);
    if (!st.node.known_ids.contains(p->id)) {
        if (!st.accept_any_punch) {
            if (st.drop_lines.allow(DropKind::punch_unknown, Clock::now())) {
                say("[PUNCH] PUNCH_REQ from unknown id={} -- silent drop", sid);
            }
            co_return;
        }
        say("[PUNCH] PUNCH_REQ from unknown id={} -- accepted (--accept-any-punch)", sid);
    }
    const auto now = Clock::now();
    if (st.reflexive_targets.size() >= REFLEXIVE_PRUNE_AT) {
        st.reflexive_targets.erase_if(
            [&](const udp::endpoint&, const Clock::time_point& t) { return now - t >= REFLEXIVE_STALE; });
    }
    auto session = punch_session(l, *p, from);
    if (!session) co_return;
    // A guest that offers congestion-controlled flows gets our offer back; any other gets the
    // plain answer and the fixed window.
    const auto offer = st.node.punch->offer_flow_control ? parse_flow_capability(datagram) : std::nullopt;
    auto& flow_peers = st.node.punch->flow_peers;
    if (offer && l.punch_ack_offer && (flow_peers.size() < FLOW_PEERS_MAX || flow_peers.contains(endpoint_text(from)))) {
        flow_peers.insert_or_assign(endpoint_text(from), offer->receive_window);
        if (offer->ack_lists) st.node.punch->ack_list_peers.insert_or_assign(endpoint_text(from), offer->ack_floor);
        else st.node.punch->ack_list_peers.erase(endpoint_text(from));
        // Larger DATA only on a direct path: through our relay a guest speaks from a stand-in.
        const bool direct = !st.relay || !st.relay->peer_of(from);
        st.session_keys.with(endpoint_text(from), [&](SessionKey& s) {
            if (!offer->large_data || !direct) s.mtu.reset();
            else if (!s.mtu) s.mtu = std::make_shared<PathMtuSearch>(from.address().is_v6());
        });
        st.send_queue.wake_idle();  // the probe timer runs the search
        send_to(l, *l.punch_ack_offer, from);
    } else {
        flow_peers.erase(endpoint_text(from));
        st.node.punch->ack_list_peers.erase(endpoint_text(from));
        st.session_keys.with(endpoint_text(from), [&](SessionKey& s) { s.mtu.reset(); });
        if (l.punch_ack) send_to(l, *l.punch_ack, from);
    }
    st.add_reflexive_target(from, now);
    st.note_refresh(from, now);
    const auto from_text = endpoint_text(from);
    say("[UDP] PUNCH_REQ from {} id={} -- PUNCH_ACK with key", from_text, sid);
    say("[PUNCH] UDP key established peer={} fp={}", sid, key_fingerprint(session->key));
    // Through the relay the guest speaks from a loopback stand-in; it really is where it stands for.
    const auto relayed = st.relay ? st.relay->peer_of(from) : std::nullopt;
    if (relayed) {
        say("[RELAY] guest {} reaches this host through relayed address {} (from {}, no direct path)", sid,
            endpoint_text(st.relay->relayed()), endpoint_text(*relayed));
    }
    say("[UI-PEER] id={} addr={}", p->id, relayed ? endpoint_text(*relayed) : from_text);
}

awaitable<void> on_punch_prepare(Listener& l, ByteView datagram, const udp::endpoint& from) {
    auto p = parse_punch(datagram);
    if (!p) co_return;
    auto& st = *l.st;
    const auto sid = short_id(p->id);
    if (!st.node.known_ids.contains(p->id)) {
        if (st.drop_lines.allow(DropKind::prepare_unknown, Clock::now())) {
            say("[REFLEXIVE] PUNCH_PREPARE from unknown id={} -- silent drop", sid);
        }
        co_return;
    }
    auto session = punch_session(l, *p, from);
    if (!session) co_return;
    if (l.punch_ack) send_to(l, *l.punch_ack, from);
    st.note_refresh(from, Clock::now());
    say("[REFLEXIVE] PUNCH_PREPARE from {} id={} -- PUNCH_ACK fp={}", endpoint_text(from), sid,
        key_fingerprint(session->key));
}

// One datagram of the listener's batch.
awaitable<void> on_datagram(Listener& l, ByteView datagram, const udp::endpoint& from) {
    auto& state = l.st;
    const auto n = datagram.size();
    if (n == 0) co_return;
    const std::uint8_t type = datagram[0];
    const auto msg = parse_transport(datagram);
    switch (type) {
    case static_cast<std::uint8_t>(Type::DATA):
        if (msg) co_await on_data(l, *msg, from);
        co_return;
    case static_cast<std::uint8_t>(Type::ACK):
        if (msg) {
            state->send_queue.acknowledge(msg->a, msg->b, from);
            state->flows.with(msg->a, [&](FlowEntry& e) {
                if (e.peer == from) e.exit->heard = Clock::now().time_since_epoch().count();
            });
            flow_acked(l, *msg, from);
        }
        co_return;
    case static_cast<std::uint8_t>(Type::ACK_LIST):
    case static_cast<std::uint8_t>(Type::ACK_FLOOR):
        // Only a guest we told that we take them sends lists (take_ack_list).
        if (auto list = msg ? parse_ack_list(*msg) : std::nullopt) {
            std::shared_ptr<FlowCongestion> cc;
            state->flows.with(list->flow, [&](FlowEntry& e) {
                if (e.peer != from) return;
                e.exit->heard = Clock::now().time_since_epoch().count();
                cc = e.exit->cc;
            });
            std::vector<Outgoing> resend;
            take_ack_list(state->send_queue, cc.get(), *list, from, resend);
            for (auto& d : resend) l.replies.resend(std::move(d.datagram), d.destination);
        }
        co_return;
    case static_cast<std::uint8_t>(Type::CLOSE):
        if (msg) co_await on_close(l, *msg, from);
        co_return;
    case static_cast<std::uint8_t>(Type::PING):
        if (msg) {
            auto pong = header(Type::PONG, msg->a, msg->b);
            send_to(l, pong, from);
        }
        co_return;
    case static_cast<std::uint8_t>(Type::PATH_PROBE):
        // Answered for a session whose guest announced large DATA on a direct path (it has a search).
        if (msg) {
            bool answer = false;
            state->session_keys.with(endpoint_text(from), [&](SessionKey& s) { answer = s.mtu != nullptr; });
            if (answer) send_to(l, path_probe_answer(*msg, n), from);
        }
        co_return;
    case static_cast<std::uint8_t>(Type::PATH_PROBE_ACK):
        if (msg) {
            std::optional<std::size_t> chunk;
            state->session_keys.with(endpoint_text(from), [&](SessionKey& s) {
                if (!s.mtu) return;
                chunk = s.mtu->confirmed(msg->a, msg->b);
                if (chunk) s.path->raise_chunk(*chunk);
            });
            if (chunk) {
                spdlog::debug("path to {} carries datagrams of {} bytes: DATA of up to {} bytes", endpoint_text(from),
                              msg->b, *chunk);
            }
        }
        co_return;
    case static_cast<std::uint8_t>(Type::PUNCH_REQ):
        if (n >= PUNCH_LEN) co_await on_punch_req(l, datagram, from);
        co_return;
    case static_cast<std::uint8_t>(Type::UDP_SYN):
        if (msg) co_await on_udp_syn(l, *msg, from);
        co_return;
    case static_cast<std::uint8_t>(Type::PUNCH_PREPARE):
        if (n >= PUNCH_LEN) co_await on_punch_prepare(l, datagram, from);
        co_return;
    default:
        break;
    }
    if (type == 0x01 && n >= 2 && datagram[1] == 0x01) co_return;  // STUN Binding Success Response
    if (state->drop_lines.allow(DropKind::unknown_type, Clock::now())) {
        say("[UDP] unknown type=0x{:02x} {} bytes from {}", type, n, endpoint_text(from));
    }
}

}  // namespace

// Takes the datagrams in batches; the answers a batch owes go out together after it.
awaitable<void> host_listener(std::shared_ptr<HostState> state) {
    Listener l{state, state->node.socket(), std::nullopt, Replies(state->node.socket()), std::nullopt};
    if (auto ack = encode_punch(Type::PUNCH_ACK, state->node.id(), state->node.keys().public_key)) {
        l.punch_ack = std::move(*ack);
        l.punch_ack_offer = *l.punch_ack;
        append_flow_capability(*l.punch_ack_offer, FlowCapability{RECEIVE_WINDOW, true, true, true});
    }
    // The listener alone reads the punch socket once the host runs: runs of a guest's datagrams
    // may come coalesced.
    DatagramReader reader(l.socket, true);
    for (;;) {
        auto [ec, n] = co_await reader.next();
        state->send_queue.hold_wakes();
        for (std::size_t i = 0; i < n; ++i) co_await on_datagram(l, reader.datagram(i), reader.from(i));
        state->send_queue.release_wakes();
        l.replies.flush();
        if (ec && !platform::is_icmp_unreachable(ec)) co_return;
    }
}

}  // namespace vyr
