// Fixtures for tests that run a real host listener on loopback: a guest transport with a punched
// session set directly, an impairing UDP relay between them, and plain blocking TCP endpoints for
// the local application and the target.
#pragma once

#include "host/host.h"
#include "wire/protocol.h"
#include "base/runtime.h"
#include "testing/raw_tcp.h"
#include "testing/test_support.h"
#include "net/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace vyr::test {

using asio::ip::tcp;
using namespace std::chrono_literals;

inline const std::string HOST_ID = "11111111-1111-4111-8111-111111111111";
inline const std::string GUEST_ID = "22222222-2222-4222-8222-222222222222";

template <typename T>
T await_on(Runtime& rt, awaitable<T> task) {
    return spawn_future(rt.executor(), std::move(task)).get();
}

inline Bytes pattern(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// --- plain blocking sockets for the application and the target --------------------------------

// A connection of the application to 127.0.0.1:port; null when it was refused. A receive buffer
// size other than 0 is set before connecting.
inline std::unique_ptr<RawTcp> connect_loopback(std::uint16_t port, int receive_buffer = 0) {
    auto c = std::make_unique<RawTcp>(port, receive_buffer);
    if (!c->connected()) return nullptr;
    return c;
}

inline bool send_all(RawTcp& c, const Bytes& data) {
    asio::error_code ec;
    asio::write(c.socket(), asio::buffer(data), ec);
    return !ec;
}

// One read of what arrives within a minute (a stuck flow fails the test instead of hanging it):
// some bytes (> 0), 0 at a clean end of stream, -1 on an error or when nothing came.
inline std::ptrdiff_t receive_some(RawTcp& c, std::uint8_t* out, std::size_t size) {
    if (!c.readable_within(60s)) return -1;
    return c.read_some(reinterpret_cast<char*>(out), size);
}

// Everything until end of stream or an error; `reset` tells which ended it.
struct ReadResult {
    Bytes bytes;
    bool reset = false;  // ended by an error (a reset, or a minute without anything) rather than a clean end
};
inline ReadResult read_all(RawTcp& c) {
    ReadResult r;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        const auto n = receive_some(c, buf.data(), buf.size());
        if (n == 0) return r;
        if (n < 0) {
            r.reset = true;
            return r;
        }
        r.bytes.insert(r.bytes.end(), buf.begin(), buf.begin() + n);
    }
}

// A target that echoes everything back on each connection it accepts, and closes after the
// client's end of stream. Counts connections; records how each ended.
class EchoTarget {
public:
    explicit EchoTarget(int backlog = 16) : listener_(backlog) {}
    ~EchoTarget() {
        // Without an accepting thread nothing waits on the listener (and a wake-up connection
        // could itself wait behind a full backlog).
        if (acceptor_.joinable()) {
            listener_.stop();
            acceptor_.join();
        }
        {
            std::lock_guard lock(m_);
            for (auto& c : conns_) c->shut();  // a failed test must not hang here
        }
        for (auto& t : threads_) t.join();
    }
    std::uint16_t port() const { return listener_.port(); }
    std::string target() const { return "127.0.0.1:" + std::to_string(port()); }
    // Starts accepting (a test may hold the backlog full first).
    void start() {
        acceptor_ = std::thread([this] {
            for (;;) {
                auto c = std::make_shared<RawTcp>();
                if (!listener_.accept(*c)) return;
                accepted_++;
                std::lock_guard lock(m_);
                conns_.push_back(c);
                threads_.emplace_back([this, c] { serve(*c); });
            }
        });
    }
    int accepted() const { return accepted_; }
    // How connections ended: true for each one ended by a reset.
    std::vector<bool> endings() const {
        std::lock_guard lock(m_);
        return endings_;
    }
    bool wait_endings(std::size_t n, std::chrono::milliseconds timeout) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (endings().size() >= n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    void serve(RawTcp& c) {
        std::vector<char> buf(65536);
        bool reset = false;
        for (;;) {
            const auto n = c.read_some(buf.data(), buf.size());
            if (n == 0) break;
            if (n < 0) {
                reset = true;
                break;
            }
            if (!c.send({buf.data(), static_cast<std::size_t>(n)})) {
                reset = true;
                break;
            }
        }
        std::lock_guard lock(m_);
        c.shut();
        endings_.push_back(reset);
    }

    RawListener listener_;
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    mutable std::mutex m_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<RawTcp>> conns_;  // closed when the target goes
    std::vector<bool> endings_;
};

// --- an impairing relay between the guest and the host ----------------------------------------

struct Impairment {
    double loss = 0;     // probability a datagram is dropped
    double dup = 0;      // probability it is sent twice
    double reorder = 0;  // probability it is held back 1-15 ms
};

// Forwards guest <-> host. The host sees the relay's host-side socket as the guest's address.
class Relay {
public:
    Relay(const asio::any_io_executor& ex, udp::endpoint host, Impairment up, Impairment down)
        : ex_(ex), guest_side_(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          host_side_(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), host_(host), up_(up), down_(down) {}

    udp::endpoint guest_facing() const { return guest_side_.local_endpoint(); }
    udp::endpoint host_facing() const { return host_side_.local_endpoint(); }

    // Drop every DATA datagram in one direction from now on (ACKs and the rest still pass).
    std::atomic<bool> drop_up_data{false};
    std::atomic<bool> drop_down_data{false};
    std::atomic<int> up_datagrams{0};
    std::atomic<int> up_syns{0};  // UDP-SYNs from the guest, before any impairment
    std::atomic<int> ack_lists{0};   // ACK_LIST and ACK_FLOOR datagrams either way, before any impairment
    std::atomic<int> ack_floors{0};  // ACK_FLOOR datagrams among them
    // A receiver's word that it has room again after its note (write_room_again): from the guest
    // (up) and from the host (down). Counted only when no DATA came the other way since the note:
    // a repeated acknowledgement of a repeated datagram looks the same.
    std::atomic<int> room_again_up{0};
    std::atomic<int> room_again_down{0};
    std::atomic<int> up_data{0};     // DATA datagrams each way, before any impairment
    std::atomic<int> down_data{0};
    // Datagrams larger than this are dropped, as a link with a smaller MTU drops what may not be
    // fragmented (0: none is).
    std::size_t max_datagram = 0;
    std::atomic<int> path_probes{0};                // PATH_PROBE datagrams either way that passed
    std::atomic<std::size_t> largest_up_data{0};    // the largest DATA datagram that passed, each way
    std::atomic<std::size_t> largest_down_data{0};

    void start() {
        spawn(ex_, forward(true));
        spawn(ex_, forward(false));
    }

private:
    awaitable<void> forward(bool up) {
        auto& in = up ? guest_side_ : host_side_;
        auto& out = up ? host_side_ : guest_side_;
        const Impairment imp = up ? up_ : down_;
        std::mt19937 rng(up ? 1234 : 5678);
        std::uniform_real_distribution<double> p(0, 1);
        std::vector<std::uint8_t> buf(65535);
        udp::endpoint from;
        // flow -> the floor of its receiver's last note, and the DATA that had come its way then
        std::map<std::uint32_t, std::pair<std::uint32_t, int>> noted;
        const auto& data_in = up ? down_data : up_data;
        for (;;) {
            auto [ec, n] = co_await in.async_receive_from(asio::buffer(buf), from, use_nothrow);
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            if (ec) continue;
            udp::endpoint to;
            if (up) {
                {
                    std::lock_guard lock(m_);
                    guest_ = from;
                }
                to = host_;
                up_datagrams++;
                if (n > 0 && buf[0] == static_cast<std::uint8_t>(Type::UDP_SYN)) up_syns++;
            } else {
                std::lock_guard lock(m_);
                if (!guest_) continue;
                to = *guest_;
            }
            if (n > 0 && (buf[0] == static_cast<std::uint8_t>(Type::ACK_LIST) ||
                          buf[0] == static_cast<std::uint8_t>(Type::ACK_FLOOR))) {
                ack_lists++;
                if (buf[0] == static_cast<std::uint8_t>(Type::ACK_FLOOR)) ack_floors++;
                const auto msg = parse_transport(ByteView(buf.data(), n));
                const auto list = msg ? parse_ack_list(*msg) : std::nullopt;
                if (list && list->floor && list->count == 0) noted[list->flow] = {*list->floor, data_in.load()};
                if (list && list->floor && list->count == 1 && noted.contains(list->flow) &&
                    noted[list->flow] == std::pair(*list->floor, data_in.load()) && list->seqs[0] + 1 == *list->floor) {
                    noted.erase(list->flow);
                    (up ? room_again_up : room_again_down)++;
                }
            }
            const bool is_data = n > 0 && buf[0] == static_cast<std::uint8_t>(Type::DATA);
            if (is_data) (up ? up_data : down_data)++;
            if (is_data && (up ? drop_up_data.load() : drop_down_data.load())) continue;
            if (max_datagram != 0 && n > max_datagram) continue;
            if (n > 0 && buf[0] == static_cast<std::uint8_t>(Type::PATH_PROBE)) path_probes++;
            if (is_data) {
                auto& largest = up ? largest_up_data : largest_down_data;
                largest = std::max(largest.load(), n);
            }
            if (p(rng) < imp.loss) continue;
            const int copies = p(rng) < imp.dup ? 2 : 1;
            if (p(rng) < imp.reorder) {
                auto held = std::make_shared<Bytes>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
                const auto delay = std::chrono::milliseconds(1 + rng() % 15);
                spawn(ex_, [](udp::socket& s, std::shared_ptr<Bytes> d, udp::endpoint dst, Clock::duration w,
                              int k) -> awaitable<void> {
                    co_await sleep_for(w);
                    for (int i = 0; i < k; ++i) co_await s.async_send_to(asio::buffer(*d), dst, use_nothrow);
                }(out, held, to, delay, copies));
                continue;
            }
            for (int i = 0; i < copies; ++i) {
                co_await out.async_send_to(asio::buffer(buf.data(), n), to, use_nothrow);
            }
        }
    }

    asio::any_io_executor ex_;
    udp::socket guest_side_;
    udp::socket host_side_;
    udp::endpoint host_;
    Impairment up_, down_;
    std::mutex m_;
    std::optional<udp::endpoint> guest_;
};

// --- a host and a guest on loopback -------------------------------------------------------------

// Which ends offer congestion-controlled flows, as their punches would have told each other.
// both: congestion-controlled flows with acknowledgement lists, as nodes of this version agree;
// both_plain_acks: controlled flows with an ACK per datagram, as with a node from before the lists;
// both_small_data: lists and floors without larger DATA, as with a node from before path probes.
enum class Offer { neither, both, both_plain_acks, both_small_data, guest_only, host_only };

class HostGuest : public ::testing::Test {
protected:
    Runtime rt{2};
    std::shared_ptr<NodeSocket> host_node;
    std::shared_ptr<NodeSocket> guest_node;
    std::shared_ptr<HostState> host;
    std::unique_ptr<Relay> relay;
    std::vector<std::unique_ptr<Relay>> old_relays;  // kept until the runtime stops
    std::shared_ptr<Transport> transport;
    Key32 session{};
    // Silence after which the host probes a flow's guest (a fixture may shorten it).
    Clock::duration flow_idle = FLOW_IDLE_PROBE;

    void SetUp() override {
        rt.start();
        auto h = bind_node_socket(rt.executor(), "127.0.0.1", 0, HOST_ID, std::nullopt);
        auto g = bind_node_socket(rt.executor(), "127.0.0.1", 0, GUEST_ID, std::nullopt);
        ASSERT_TRUE(h && g);
        host_node = *h;
        guest_node = *g;
        host = std::make_shared<HostState>(host_node);
        host->flow_idle = flow_idle;
        start_host_retransmission(host);
        spawn(rt.executor(), host_listener(host));
    }

    void TearDown() override { rt.stop(); }

    udp::endpoint host_address() const { return host_node->socket.local_endpoint(); }

    // The session a punch would have produced, stored on both sides; optionally through a relay.
    // With `max_datagram`, the relay drops datagrams larger than that.
    void connect(std::optional<std::pair<Impairment, Impairment>> impaired = std::nullopt,
                 Offer offer = Offer::neither, std::size_t max_datagram = 0) {
        auto s = accept_peer(HOST_ID, host_node->keys.public_key, guest_node->keys, GUEST_ID);
        ASSERT_TRUE(s);
        session = s->key;
        udp::endpoint peer = host_address();
        udp::endpoint seen_by_host = guest_node->socket.local_endpoint();
        if (impaired) {
            if (relay) old_relays.push_back(std::move(relay));
            relay = std::make_unique<Relay>(rt.executor(), host_address(), impaired->first, impaired->second);
            relay->max_datagram = max_datagram;
            relay->start();
            peer = relay->guest_facing();
            seen_by_host = relay->host_facing();
        }
        host->store_session_key(endpoint_text(seen_by_host), session);
        const bool controlled = offer == Offer::both || offer == Offer::both_plain_acks || offer == Offer::both_small_data;
        const bool lists = offer == Offer::both || offer == Offer::both_small_data;
        host_node->offer_flow_control = controlled || offer == Offer::host_only;
        guest_node->offer_flow_control = controlled || offer == Offer::guest_only;
        host_node->flow_peers.erase(endpoint_text(seen_by_host));
        guest_node->flow_peers.erase(endpoint_text(peer));
        host_node->ack_list_peers.erase(endpoint_text(seen_by_host));
        guest_node->ack_list_peers.erase(endpoint_text(peer));
        guest_node->large_data_peers.erase(endpoint_text(peer));
        if (controlled) {
            host_node->flow_peers.insert_or_assign(endpoint_text(seen_by_host), RECEIVE_WINDOW);
            guest_node->flow_peers.insert_or_assign(endpoint_text(peer), RECEIVE_WINDOW);
        }
        if (lists) {
            host_node->ack_list_peers.insert_or_assign(endpoint_text(seen_by_host), true);
            guest_node->ack_list_peers.insert_or_assign(endpoint_text(peer), true);
        }
        host->session_keys.with(endpoint_text(seen_by_host), [&](SessionKey& k) {
            k.mtu = offer == Offer::both ? std::make_shared<PathMtuSearch>(false) : nullptr;
        });
        host->send_queue.wake_idle();  // as a punch does: the probe timer runs the search
        if (offer == Offer::both) guest_node->large_data_peers.insert_or_assign(endpoint_text(peer), true);
        transport = transport_start(guest_node, peer, session);
    }

    // Opens a flow to target and relays one local connection over it; the future ends with the
    // relay. `local_port` receives the port the application connects to.
    std::future<Status> serve_one(const std::string& target, std::uint16_t& local_port) {
        auto acc = std::make_shared<tcp::acceptor>(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        local_port = acc->local_endpoint().port();
        auto t = transport;
        return asio::co_spawn(
            new_strand(rt.executor()),
            [t, acc, target]() -> awaitable<Status> {
                auto opened = co_await open_flow(*t, target);
                if (!opened) co_return opened.error();
                auto [ec, sock] = co_await acc->async_accept(use_nothrow);
                if (ec) co_return Error::from(ec);
                co_await relay_flow(*t, std::move(*opened), std::move(sock));
                co_return Status{};
            },
            asio::use_future);
    }

    // Each payload goes out on a connection of its own through the guest to `target`, all at
    // once; each connection ends its direction after its payload. What came back on each, in
    // order. The relays' futures are added to `relays`.
    std::vector<ReadResult> send_all_at_once(const std::string& target, const std::vector<Bytes>& sent,
                                             std::vector<std::future<Status>>& relays) {
        std::vector<std::thread> apps;
        std::vector<ReadResult> results(sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            std::uint16_t port = 0;
            relays.push_back(serve_one(target, port));
            apps.emplace_back([&, i, port] {
                auto app = connect_loopback(port);
                ASSERT_TRUE(app);
                std::thread writer([&] {
                    send_all(*app, sent[i]);
                    app->end_sending();
                });
                results[i] = read_all(*app);
                writer.join();
            });
        }
        for (auto& a : apps) a.join();
        return results;
    }
};

}  // namespace vyr::test
