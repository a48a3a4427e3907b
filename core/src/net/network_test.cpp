#include "net/network.h"
#include "net/adopt.h"
#include "testing/address_cases.h"
#include "testing/stun.h"
#include "testing/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace vyr {
namespace {

using namespace std::chrono_literals;

// test::eventually for a task on the runtime: checks every millisecond without holding a worker;
// false when `limit` passes first.
template <typename Done>
awaitable<bool> eventually_here(Done done, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until) co_return false;
        co_await sleep_for(1ms);
    }
    co_return true;
}

const std::string GUEST_ID = "11111111-2222-3333-4444-555555555555";
const std::string HOST_ID = "22222222-3333-4444-5555-666666666666";
const std::string OTHER_ID = "99999999-8888-7777-6666-555555555555";

// Runs one task to its end on the runtime and hands back its result.
template <typename T>
T run_task(Runtime& rt, awaitable<T> task) {
    std::optional<T> out;
    rt.block_on([](std::optional<T>& out, awaitable<T> t) -> awaitable<void> {
        out.emplace(co_await std::move(t));
    }(out, std::move(task)));
    return std::move(*out);
}

TEST(Endpoint, ParsesIpv4AndBracketedIpv6AndRejectsTheRest) {
    for (const auto& c : test::ADDRESS_CASES) {
        SCOPED_TRACE(c.text);
        auto ep = parse_endpoint(c.text);
        ASSERT_EQ(ep.ok(), c.ok);
        if (ep.ok()) {
            EXPECT_EQ(endpoint_text(*ep), c.text);
        } else {
            EXPECT_EQ(ep.error().message(), "invalid socket address syntax");
        }
    }
}

TEST(NodeSocketBind, BindsAndReportsItsPortOrSaysWhyNot) {
    Runtime rt(1);
    auto node = bind_node_socket(rt.executor(), "127.0.0.1", 0, HOST_ID, std::nullopt);
    ASSERT_TRUE(node.ok()) << fmt::format("{:#}", node.error());
    std::uint16_t port = (*node)->local_port();
    EXPECT_NE(port, 0);
    EXPECT_EQ((*node)->id, HOST_ID);

    auto taken = bind_node_socket(rt.executor(), "127.0.0.1", port, HOST_ID, std::nullopt);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().message(), fmt::format("bind 127.0.0.1:{}", port));
    ASSERT_NE(taken.error().cause(), nullptr);

    auto unresolvable = bind_node_socket(rt.executor(), "999.1.1.1", 0, HOST_ID, std::nullopt);
    ASSERT_FALSE(unresolvable.ok());
    EXPECT_EQ(unresolvable.error().message(), "bind 999.1.1.1:0");
}

// --- STUN ---

using test::Txid;
using test::stun_response;

constexpr std::uint16_t XOR_MAPPED = test::STUN_XOR_MAPPED;
constexpr std::uint16_t MAPPED = test::STUN_MAPPED;
constexpr std::uint16_t SOFTWARE = test::STUN_SOFTWARE;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(StunResponse, TheFirstIpv4XorMappedAddressIsTheAnswer) {
    Txid txid{};
    txid[0] = 7;
    Txid other = txid;
    other[11] = 1;
    Bytes ipv6_xor = {0x00, 0x02, 0x11, 0x11};
    ipv6_xor.resize(20, 0xAB);
    auto good = test::stun_address("203.0.113.9", 40000, true);
    const auto expected = udp::endpoint(asio::ip::make_address_v4("203.0.113.9"), 40000);

    struct Case {
        std::string name;
        Bytes datagram;
        bool answers;
    };
    std::vector<Case> cases = {
        {"plain", stun_response(txid, {{XOR_MAPPED, good}}), true},
        {"odd-length SOFTWARE first", stun_response(txid, {{SOFTWARE, text_bytes("odd")}, {XOR_MAPPED, good}}), true},
        {"IPv6 entry skipped", stun_response(txid, {{XOR_MAPPED, ipv6_xor}, {XOR_MAPPED, good}}), true},
        {"short value skipped", stun_response(txid, {{XOR_MAPPED, Bytes(4, 0)}, {XOR_MAPPED, good}}), true},
        {"MAPPED-ADDRESS only", stun_response(txid, {{MAPPED, test::stun_address("203.0.113.9", 40000, false)}}), false},
        {"other transaction", stun_response(other, {{XOR_MAPPED, good}}), false},
        {"no attributes", stun_response(txid, {}), false},
    };
    // Not a success response.
    auto error_response = stun_response(txid, {{XOR_MAPPED, good}});
    error_response[1] = 0x11;
    cases.push_back({"error response", error_response, false});
    // The message length ends before the attribute: bytes after it do not count.
    auto cut = stun_response(txid, {{XOR_MAPPED, good}});
    cut[3] = 4;
    cases.push_back({"attribute beyond message length", cut, false});
    // The magic cookie of the answer is not examined.
    auto no_cookie = stun_response(txid, {{XOR_MAPPED, good}});
    no_cookie[4] = 0;
    cases.push_back({"cookie ignored", no_cookie, true});
    cases.push_back({"header only, truncated", Bytes(no_cookie.begin(), no_cookie.begin() + 19), false});

    for (const auto& c : cases) {
        auto got = parse_stun_response(c.datagram, txid);
        EXPECT_EQ(got.has_value(), c.answers) << c.name;
        if (got && c.answers) {
            EXPECT_EQ(*got, expected) << c.name;
        }
    }
}

TEST(StunRequest, IsTwentyBytesWithCookieAndTransaction) {
    Txid txid;
    for (std::size_t i = 0; i < txid.size(); ++i) txid[i] = static_cast<std::uint8_t>(i + 1);
    auto req = stun_binding_request(txid);
    const std::uint8_t head[8] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    EXPECT_TRUE(std::equal(head, head + 8, req.begin()));
    EXPECT_TRUE(std::equal(txid.begin(), txid.end(), req.begin() + 8));
}

// A loopback UDP server that answers each Binding Request with the datagrams `reply` builds,
// `gap` apart.
struct FakeStun {
    udp::socket socket;
    std::function<std::vector<Bytes>(const Txid&, const udp::endpoint&)> reply;
    std::chrono::milliseconds gap{0};
    std::atomic<int> requests{0};

    FakeStun(asio::any_io_executor ex, decltype(reply) r, std::chrono::milliseconds g = 0ms)
        : socket(ex, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)), reply(std::move(r)), gap(g) {}
    StunServer server() const { return {"127.0.0.1", socket.local_endpoint().port()}; }

    awaitable<void> serve() {
        Bytes buf(1500);
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, use_nothrow);
            if (ec) co_return;
            if (n != 20 || buf[0] != 0x00 || buf[1] != 0x01) continue;
            ++requests;
            Txid txid;
            std::copy(buf.begin() + 8, buf.begin() + 20, txid.begin());
            for (auto& d : reply ? reply(txid, from) : std::vector<Bytes>{}) {
                co_await socket.async_send_to(asio::buffer(d), from, use_nothrow);
                if (gap.count() > 0) co_await sleep_for(gap);
            }
        }
    }
};

udp::socket loopback_socket(asio::any_io_executor ex) {
    return udp::socket(ex, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
}

TEST(StunQuery, OddSoftwareBeforeXorMappedAddressStillGivesTheAddress) {
    Runtime rt(2);
    FakeStun fake(rt.executor(), [](const Txid& t, const udp::endpoint&) {
        return std::vector<Bytes>{stun_response(
            t, {{SOFTWARE, text_bytes("fake stun 1.0!")}, {XOR_MAPPED, test::stun_address("198.51.100.7", 61000, true)}})};
    });
    spawn(rt.executor(), fake.serve());
    auto socket = loopback_socket(rt.executor());
    auto r = run_task(rt, stun_query(socket, std::vector<StunServer>{fake.server()}));
    ASSERT_TRUE(r.ok()) << fmt::format("{:#}", r.error());
    EXPECT_EQ(endpoint_text(*r), "198.51.100.7:61000");
}

TEST(StunQuery, AnAnswerToAnotherTransactionIsIgnoredAndTheWaitGoesOn) {
    Runtime rt(2);
    FakeStun fake(
        rt.executor(),
        [](const Txid& t, const udp::endpoint&) {
            Txid wrong = t;
            wrong[0] ^= 0xFF;
            return std::vector<Bytes>{
                stun_response(wrong, {{XOR_MAPPED, test::stun_address("192.0.2.1", 1111, true)}}),
                Bytes{0x01},  // junk
                stun_response(t, {{XOR_MAPPED, test::stun_address("192.0.2.2", 2222, true)}}),
            };
        },
        300ms);
    spawn(rt.executor(), fake.serve());
    auto socket = loopback_socket(rt.executor());
    auto r = run_task(rt, stun_query(socket, std::vector<StunServer>{fake.server()}));
    ASSERT_TRUE(r.ok()) << fmt::format("{:#}", r.error());
    EXPECT_EQ(endpoint_text(*r), "192.0.2.2:2222");
    EXPECT_EQ(fake.requests.load(), 1);
}

TEST(StunQuery, ServersAreTriedInOrderUntilOneAnswers) {
    Runtime rt(2);
    // Answers with MAPPED-ADDRESS only: no usable answer, the next server is tried at its deadline.
    FakeStun mapped_only(rt.executor(), [](const Txid& t, const udp::endpoint& from) {
        return std::vector<Bytes>{stun_response(
            t, {{MAPPED, test::stun_address(from.address().to_string(), from.port(), false)}})};
    });
    FakeStun good(rt.executor(), [](const Txid& t, const udp::endpoint& from) {
        return std::vector<Bytes>{stun_response(
            t, {{XOR_MAPPED, test::stun_address(from.address().to_string(), from.port(), true)}})};
    });
    spawn(rt.executor(), mapped_only.serve());
    spawn(rt.executor(), good.serve());
    auto socket = loopback_socket(rt.executor());
    std::vector<StunServer> servers = {
        {"::1", 3478},  // resolves, but to no IPv4 address
        mapped_only.server(),
        good.server(),
    };
    auto r = run_task(rt, stun_query(socket, servers));
    ASSERT_TRUE(r.ok()) << fmt::format("{:#}", r.error());
    EXPECT_EQ(*r, socket.local_endpoint());
    EXPECT_EQ(mapped_only.requests.load(), 1);
    EXPECT_EQ(good.requests.load(), 1);
}

TEST(StunQuery, WhenEveryServerFailsTheLastErrorIsReported) {
    Runtime rt(2);
    FakeStun silent(rt.executor(), nullptr);
    spawn(rt.executor(), silent.serve());
    auto socket = loopback_socket(rt.executor());
    auto server = silent.server();
    std::vector<Result<udp::endpoint>> results;
    rt.block_on([&]() -> awaitable<void> {
        // (lists built outside the co_await expressions: GCC 12 mishandles braced temporaries there)
        const std::vector<StunServer> none, v6_only = {{"::1", 3478}}, v6_then_silent = {{"::1", 3478}, server};
        results.push_back(co_await stun_query(socket, none));
        results.push_back(co_await stun_query(socket, v6_only));
        // The silent server's wait (2.5 s in the node) cut short.
        results.push_back(co_await stun_query(socket, v6_then_silent, 300ms));
    }());
    const std::string expected[] = {
        "no STUN servers configured",
        "no IPv4 address for ::1:3478",
        fmt::format("STUN timeout for 127.0.0.1:{}", server.port),
    };
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_FALSE(results[i].ok()) << i;
        EXPECT_EQ(fmt::format("{:#}", results[i].error()), expected[i]);
    }
    EXPECT_EQ(silent.requests.load(), 1);
}

// A real STUN server: coturn in STUN-only mode on a free loopback port.
TEST(StunQuery, RealStunServerReportsTheSocketsOwnAddress) {
    auto port = test::free_udp_port();
    test::Child coturn({"/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1",
                        fmt::format("--listening-port={}", port), "--no-tls", "--no-dtls", "--stun-only",
                        "--no-cli", "--log-file=stdout", "--simple-log",
                        fmt::format("--pidfile=/tmp/vyr-coturn-{}.pid", port)});
    std::vector<StunServer> servers = {{"127.0.0.1", port}};
    // coturn needs a moment before it listens; a query that times out is simply repeated.
    Result<udp::endpoint> r = Error("not tried");
    for (int attempt = 0; attempt < 6 && !r.ok(); ++attempt) {
        Runtime once(2);
        auto s = loopback_socket(once.executor());
        r = run_task(once, stun_query(s, servers));
        if (r.ok()) {
            EXPECT_EQ(*r, s.local_endpoint());
        }
    }
    ASSERT_TRUE(r.ok()) << fmt::format("{:#}", r.error()) << "\n" << coturn.text();
}

#ifdef _WIN32
// Fills the stack below the caller with `h`, so that what a later call leaves unset reads as `h`.
[[gnu::noinline]] void fill_stack_with(HANDLE h) {
    volatile HANDLE fill[16384];
    for (auto& slot : fill) slot = h;
    (void)fill[0];
}

// Under wine a Linux program (coturn above) is started beside wine: CreateProcess reports
// success but sets neither handle it hands back, so they hold whatever its stack held. Closing
// that "thread handle" closed a handle of the test program (once a thread's wake-up event: the
// suite then hung). Starting such a program leaves every handle of ours open.
TEST(ChildProcess, ALinuxProgramStartedUnderWineLeavesOurHandlesOpen) {
    HANDLE ours = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(ours, nullptr);
    for (int i = 0; i < 3; ++i) {
        fill_stack_with(ours);
        test::Child child({"/bin/true"});
        ASSERT_NE(WaitForSingleObject(ours, 0), WAIT_FAILED) << "the event was closed (start " << i << ")";
    }
    fill_stack_with(ours);
    (void)test::run({"/bin/true"}, 5s);
    EXPECT_NE(WaitForSingleObject(ours, 0), WAIT_FAILED) << "the event was closed by run()";
    CloseHandle(ours);
}
#endif

// --- punching ---

// The other end of a punch in the tests: a loopback socket with its own identity.
struct Peer {
    udp::socket socket;
    std::string id;
    KeyPair keys = generate_keypair();

    Peer(asio::any_io_executor ex, std::string node_id) : socket(loopback_socket(ex)), id(std::move(node_id)) {}
    udp::endpoint endpoint() const { return socket.local_endpoint(); }

    awaitable<void> send(Type type, const udp::endpoint& to, std::string_view as_id = {}) {
        auto d = encode_punch(type, as_id.empty() ? id : std::string(as_id), keys.public_key);
        co_await socket.async_send_to(asio::buffer(*d), to, use_nothrow);
    }
    // The next datagram within `limit`, with its sender.
    awaitable<std::optional<std::pair<Bytes, udp::endpoint>>> receive(Clock::duration limit = 3s) {
        Bytes buf(1500);
        udp::endpoint from;
        auto r = co_await with_timeout(socket.async_receive_from(asio::buffer(buf), from, use_nothrow), limit);
        if (!r || std::get<0>(*r)) co_return std::nullopt;
        buf.resize(std::get<1>(*r));
        co_return std::make_pair(std::move(buf), from);
    }
};

// Sent by the test from the guest's socket once its punch has ended: a peer's task reads up to it,
// so everything the punch sent that peer has been read (loopback keeps the order of one sender).
const Bytes END_MARK = {0xEE, 'e', 'n', 'd'};

awaitable<void> send_end_mark(NodeSocket& guest, const udp::endpoint& to) {
    co_await guest.socket.async_send_to(asio::buffer(END_MARK), to, use_nothrow);
}

std::shared_ptr<NodeSocket> guest_socket(Runtime& rt, std::string id = GUEST_ID) {
    auto node = bind_node_socket(rt.executor(), "127.0.0.1", 0, std::move(id), std::nullopt);
    EXPECT_TRUE(node.ok());
    return *node;
}

TEST(Punch, AnsweredPunchReqGivesTheSameKeyOnBothSides) {
    test::LineCapture capture;
    Runtime rt(2);
    auto guest = guest_socket(rt);
    Peer host(rt.executor(), HOST_ID);
    std::optional<Key32> host_key;
    auto peer_task1 = [&]() -> awaitable<void> {
        auto got = co_await host.receive();
        if (!got || got->first[0] != 0x10) co_return;
        auto msg = parse_punch(got->first);
        auto s = accept_peer(msg->id, msg->public_key, host.keys, host.id);
        host_key = s->key;
        co_await host.send(Type::PUNCH_ACK, got->second);
    };
    spawn(rt.executor(), peer_task1());
    auto r = run_task(rt, punch(*guest, host.endpoint(), 5s));
    ASSERT_TRUE(r.ok()) << fmt::format("{:#}", r.error());
    EXPECT_EQ(r->peer, host.endpoint());
    EXPECT_EQ(r->peer_id, HOST_ID);
    EXPECT_EQ(r->peer_public, host.keys.public_key);
    ASSERT_TRUE(host_key.has_value());
    EXPECT_EQ(r->key, *host_key);
    EXPECT_EQ(guest->sessions.get(endpoint_text(host.endpoint())), r->key);
    EXPECT_TRUE(capture.has_line(fmt::format("[PUNCH] start: target={} my_port={}",
                                             endpoint_text(host.endpoint()), guest->local_port())));
}

TEST(Punch, PunchPrepareCountsOnlyFromAnExpectedIdentifier) {
    Runtime rt(2);
    auto guest = guest_socket(rt);
    guest->expected = {HOST_ID};
    Peer stranger(rt.executor(), OTHER_ID);
    Peer host(rt.executor(), HOST_ID);
    std::optional<Bytes> answer_to_host;
    std::optional<Bytes> answer_to_stranger;
    std::atomic<int> peers_done = 0;
    // The stranger's PUNCH_PREPARE comes first (sent first, from one machine: it arrives first)
    // and must not end the punch; the host's does.
    auto peer_task2 = [&]() -> awaitable<void> {
        co_await stranger.send(Type::PUNCH_PREPARE, guest->socket.local_endpoint());
        co_await host.send(Type::PUNCH_PREPARE, guest->socket.local_endpoint());
        if (auto got = co_await host.receive(10s)) answer_to_host = got->first;
        ++peers_done;
    };
    spawn(rt.executor(), peer_task2());
    auto peer_task3 = [&]() -> awaitable<void> {
        for (;;) {  // the stranger is the target: it sees PUNCH_REQs, and must see no PUNCH_ACK
            auto got = co_await stranger.receive(10s);
            if (!got || got->first == END_MARK) break;
            if (got->first[0] == 0x11) answer_to_stranger = got->first;
        }
        ++peers_done;
    };
    spawn(rt.executor(), peer_task3());
    auto r = run_task(rt, [&]() -> awaitable<Result<PunchResult>> {
        auto r = co_await punch(*guest, stranger.endpoint(), 5s);
        co_await send_end_mark(*guest, stranger.endpoint());
        // The peers run on this runtime, which stops with this task: wait for them here.
        co_await eventually_here([&] { return peers_done.load() == 2; }, 10s);
        co_return r;
    }());
    ASSERT_EQ(peers_done.load(), 2);
    ASSERT_TRUE(r.ok()) << fmt::format("{:#}", r.error());
    EXPECT_EQ(r->peer, host.endpoint());
    EXPECT_EQ(r->peer_id, HOST_ID);
    EXPECT_FALSE(answer_to_stranger.has_value());
    ASSERT_TRUE(answer_to_host.has_value());
    auto ack = parse_punch(*answer_to_host);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ((*answer_to_host)[0], 0x11);
    EXPECT_EQ(ack->id, GUEST_ID);
    EXPECT_EQ(ack->public_key, guest->keys.public_key);
    EXPECT_EQ(r->key, accept_peer(GUEST_ID, guest->keys.public_key, host.keys, HOST_ID)->key);
}

TEST(Punch, APeerThatOnlySendsPunchReqIsAnsweredEachTimeAndThePunchGoesOn) {
    Runtime rt(2);
    auto guest = guest_socket(rt);
    Peer host(rt.executor(), HOST_ID);
    int acks = 0;
    auto peer_task4 = [&]() -> awaitable<void> {
        auto to = guest->socket.local_endpoint();
        for (int i = 0; i < 3; ++i) {
            co_await host.send(Type::PUNCH_REQ, to);
            // Skip the guest's own PUNCH_REQs until the PUNCH_ACK to ours shows up.
            for (;;) {
                auto got = co_await host.receive();
                if (!got) co_return;
                if (got->first[0] != 0x11) continue;
                auto msg = parse_punch(got->first);
                if (msg && msg->id == GUEST_ID && msg->public_key == guest->keys.public_key) ++acks;
                break;
            }
        }
        co_await host.send(Type::PUNCH_ACK, to);
    };
    spawn(rt.executor(), peer_task4());
    auto r = run_task(rt, punch(*guest, host.endpoint(), 5s));
    ASSERT_TRUE(r.ok()) << fmt::format("{:#}", r.error());
    EXPECT_EQ(acks, 3);
    EXPECT_EQ(r->peer_id, HOST_ID);
}

TEST(Punch, ASilentTargetEndsInTheTimeoutError) {
    Runtime rt(2);
    auto guest = guest_socket(rt);
    Peer silent(rt.executor(), HOST_ID);
    std::atomic<int> reqs = 0;
    auto peer_task5 = [&]() -> awaitable<void> {
        while (auto got = co_await silent.receive(5s)) {
            auto msg = parse_punch(got->first);
            if (got->first[0] == 0x10 && msg && msg->id == GUEST_ID) ++reqs;
        }
    };
    spawn(rt.executor(), peer_task5());
    // A closed port too: whatever the system reports for it is skipped, not fatal.
    auto closed = udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), test::free_udp_port());
    std::optional<Result<PunchResult>> r, r2;
    rt.block_on([&]() -> awaitable<void> {
        r.emplace(co_await punch(*guest, silent.endpoint(), 1s));
        r2.emplace(co_await punch(*guest, closed, 1s));
    }());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(fmt::format("{:#}", r->error()),
              fmt::format("punch timeout (no ACK from {})", endpoint_text(silent.endpoint())));
    EXPECT_GE(reqs.load(), 2);  // one at once, then every 500 ms
    ASSERT_FALSE(r2->ok());
    EXPECT_EQ(r2->error().message(), fmt::format("punch timeout (no ACK from {})", endpoint_text(closed)));
}

TEST(Punch, RefusesAnOwnIdentifierOfTheWrongLength) {
    Runtime rt(1);
    auto guest = guest_socket(rt, "short-id");
    auto r = run_task(rt, punch(*guest, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 9), 1s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "node id must be 36 bytes for punch");
}

TEST(Punch, ARequiredPeerIgnoresAnswersFromAnyOtherNode) {
    Runtime rt(2);
    auto guest = guest_socket(rt);
    guest->expected = {HOST_ID, OTHER_ID};
    Peer host(rt.executor(), HOST_ID);
    Peer impostor(rt.executor(), OTHER_ID);
    // The impostor's answers are sent first, from one machine: the guest reads them first.
    auto peer_task6 = [&]() -> awaitable<void> {
        auto to = guest->socket.local_endpoint();
        co_await impostor.send(Type::PUNCH_ACK, to);
        co_await impostor.send(Type::PUNCH_PREPARE, to);
        co_await host.send(Type::PUNCH_ACK, to);
    };
    spawn(rt.executor(), peer_task6());
    auto r = run_task(rt, punch(*guest, host.endpoint(), 5s, HOST_ID));
    ASSERT_TRUE(r.ok()) << fmt::format("{:#}", r.error());
    EXPECT_EQ(r->peer_id, HOST_ID);
    EXPECT_EQ(r->peer, host.endpoint());
    EXPECT_FALSE(guest->sessions.contains(endpoint_text(impostor.endpoint())));

    // Only the impostor answers: the punch runs into its timeout.
    Runtime rt2(2);
    auto guest2 = guest_socket(rt2);
    Peer impostor2(rt2.executor(), OTHER_ID);
    auto peer_task7 = [&]() -> awaitable<void> {
        while (auto got = co_await impostor2.receive(5s))
            if (got->first[0] == 0x10) co_await impostor2.send(Type::PUNCH_ACK, got->second);
    };
    spawn(rt2.executor(), peer_task7());
    std::optional<Result<PunchResult>> r2, r3;
    rt2.block_on([&]() -> awaitable<void> {
        r2.emplace(co_await punch(*guest2, impostor2.endpoint(), 1s, HOST_ID));
        // Without a required peer the same answer is taken.
        r3.emplace(co_await punch(*guest2, impostor2.endpoint(), 2s));
    }());
    ASSERT_FALSE(r2->ok());
    EXPECT_EQ(r2->error().message(),
              fmt::format("punch timeout (no ACK from {})", endpoint_text(impostor2.endpoint())));
    ASSERT_TRUE(r3->ok()) << fmt::format("{:#}", r3->error());
    EXPECT_EQ((*r3)->peer_id, OTHER_ID);
}

TEST(PunchAdopts, OnlyTheRequiredOrAnExpectedPeerMovesAPunch) {
    struct Case {
        std::string id;
        std::optional<std::string> required;
        std::set<std::string> expected;
        bool adopts;
    };
    const Case cases[] = {
        {HOST_ID, HOST_ID, {}, true},
        {OTHER_ID, HOST_ID, {}, false},
        {OTHER_ID, HOST_ID, {OTHER_ID}, false},  // a required peer outranks the expected set
        {HOST_ID, std::nullopt, {HOST_ID}, true},
        {OTHER_ID, std::nullopt, {HOST_ID}, false},
        {HOST_ID, std::nullopt, {}, false},  // nobody named: nobody moves it
    };
    for (const auto& c : cases) EXPECT_EQ(punch_adopts(c.id, c.required, c.expected), c.adopts) << c.id;
}

// The host's NAT gives it a fresh port towards the guest (or it speaks through a relay): its
// PUNCH_REQ arrives from an address the token never named. The guest punches back there and the
// host's answer ends the punch; a stranger punching the same way gets its PUNCH_ACK and no more.
TEST(Punch, TheExpectedHostIsPunchedBackWhereItsPunchCameFrom) {
    test::LineCapture capture;
    Runtime rt(2);
    auto guest = guest_socket(rt);
    Peer announced(rt.executor(), HOST_ID);  // the token's address: nothing answers there
    Peer host(rt.executor(), HOST_ID);
    Peer stranger(rt.executor(), OTHER_ID);
    std::atomic<int> stranger_reqs = 0;
    std::atomic<bool> stranger_sent = false;
    std::atomic<bool> stranger_done = false;
    auto stranger_task = [&]() -> awaitable<void> {
        co_await stranger.send(Type::PUNCH_REQ, guest->socket.local_endpoint());
        stranger_sent = true;
        while (auto got = co_await stranger.receive(10s)) {
            if (got->first == END_MARK) break;
            if (got->first[0] == 0x10) ++stranger_reqs;
        }
        stranger_done = true;
    };
    auto host_task = [&]() -> awaitable<void> {
        // After the stranger's PUNCH_REQ, so that the guest reads that one first.
        co_await eventually_here([&] { return stranger_sent.load(); }, 5s);
        co_await host.send(Type::PUNCH_REQ, guest->socket.local_endpoint());
        while (auto got = co_await host.receive(3s)) {
            if (got->first[0] != 0x10) continue;  // our PUNCH_ACK; wait for the guest's own PUNCH_REQ
            co_await host.send(Type::PUNCH_ACK, got->second);
            co_return;
        }
    };
    spawn(rt.executor(), stranger_task());
    spawn(rt.executor(), host_task());
    auto r = run_task(rt, [&]() -> awaitable<Result<PunchResult>> {
        auto r = co_await punch(*guest, announced.endpoint(), 3s, HOST_ID);
        co_await send_end_mark(*guest, stranger.endpoint());  // everything sent to it is read then
        // The peers run on this runtime, which stops with this task: wait for the stranger here.
        co_await eventually_here([&] { return stranger_done.load(); }, 10s);
        co_return r;
    }());
    ASSERT_TRUE(stranger_done.load());
    ASSERT_TRUE(r.ok()) << fmt::format("{:#}", r.error());
    EXPECT_EQ(r->peer, host.endpoint());
    EXPECT_EQ(r->peer_id, HOST_ID);
    EXPECT_EQ(stranger_reqs.load(), 0);
    EXPECT_TRUE(capture.has_line(fmt::format("[PUNCH] peer {} punches from {} -- punching there too",
                                             HOST_ID.substr(0, 8), endpoint_text(host.endpoint()))));
}

TEST(PunchBurst, SendsPunchReqAtOnceAndEveryHalfSecondUntilTheDurationEnds) {
    Runtime rt(2);
    Peer guest(rt.executor(), GUEST_ID);
    auto host = loopback_socket(rt.executor());
    auto host_keys = generate_keypair();
    std::atomic<int> received = 0;
    std::atomic<bool> read_all = false;
    auto peer_task8 = [&]() -> awaitable<void> {
        while (auto got = co_await guest.receive(3s)) {
            if (got->first == END_MARK) break;
            auto msg = parse_punch(got->first);
            if (got->first[0] == 0x10 && msg && msg->id == HOST_ID && msg->public_key == host_keys.public_key)
                ++received;
        }
        read_all = true;
    };
    spawn(rt.executor(), peer_task8());
    std::vector<udp::endpoint> noted;
    rt.block_on([&]() -> awaitable<void> {
        std::function<void(const udp::endpoint&)> note = [&](const udp::endpoint& ep) { noted.push_back(ep); };
        co_await punch_burst(host, guest.endpoint(), 1200ms, HOST_ID, host_keys.public_key, std::move(note));
        // Sent after the burst from the same socket: once the peer has read it, it has read the
        // whole burst.
        co_await host.async_send_to(asio::buffer(END_MARK), guest.endpoint(), use_nothrow);
        co_await eventually_here([&] { return read_all.load(); }, 5s);
    }());
    ASSERT_TRUE(read_all.load());
    EXPECT_GE(noted.size(), 2u);  // at 0, 500 and 1000 ms on an idle machine
    EXPECT_LE(noted.size(), 4u);
    for (auto& ep : noted) EXPECT_EQ(ep, guest.endpoint());
    EXPECT_EQ(received.load(), static_cast<int>(noted.size()));
}

}  // namespace
}  // namespace vyr

namespace vyr {
namespace {

// The token's first contact stays silent; the host's relayed address (a further contact) is
// punched only after the wait, with a line saying so, and its answer ends the punch. The host
// punching from a fresh address meanwhile does not push the relayed address out of the targets.
TEST(Punch, FurtherContactsJoinAfterTheWaitAndKeepTheirPlace) {
    test::LineCapture capture;
    Runtime rt(2);
    auto guest = guest_socket(rt);
    Peer announced(rt.executor(), HOST_ID);  // the first contact: nothing answers there
    Peer relayed(rt.executor(), HOST_ID);    // the further contact
    std::deque<Peer> fresh;                   // the host punching from ever new ports
    for (int i = 0; i < 5; ++i) fresh.emplace_back(rt.executor(), HOST_ID);
    std::atomic<std::int64_t> first_req_ms = -1;
    const auto started = Clock::now();
    auto relayed_task = [&]() -> awaitable<void> {
        // Answers the guest's PUNCH_REQ only after every fresh port has punched the guest.
        int seen = 0;
        while (auto got = co_await relayed.receive(5s)) {
            if (got->first[0] != 0x10) continue;
            if (first_req_ms < 0)
                first_req_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
            if (++seen < 3) continue;
            co_await relayed.send(Type::PUNCH_ACK, got->second);
            co_return;
        }
    };
    auto fresh_task = [&]() -> awaitable<void> {
        // Once the relayed address is a target: it has had its first PUNCH_REQ.
        co_await eventually_here([&] { return first_req_ms.load() >= 0; }, 8s);
        for (auto& p : fresh) co_await p.send(Type::PUNCH_REQ, guest->socket.local_endpoint());
    };
    spawn(rt.executor(), relayed_task());
    spawn(rt.executor(), fresh_task());
    LaterTargets later{{relayed.endpoint()}, 700ms};
    auto r = run_task(rt, punch(*guest, announced.endpoint(), 8s, HOST_ID, later));
    ASSERT_TRUE(r.ok()) << fmt::format("{:#}", r.error());
    EXPECT_EQ(r->peer, relayed.endpoint());
    EXPECT_EQ(r->peer_id, HOST_ID);
    EXPECT_GE(first_req_ms.load(), 700);  // not before the wait
    bool said = false;
    for (const auto& l : capture.lines())
        if (l.starts_with(fmt::format("[PUNCH] no answer from {} after ", endpoint_text(announced.endpoint()))) &&
            l.ends_with(
                fmt::format(" s -- punching the host's relayed address {} too", endpoint_text(relayed.endpoint()))))
            said = true;
    EXPECT_TRUE(said);
}

}  // namespace
}  // namespace vyr
