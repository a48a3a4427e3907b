// Datagrams in batches over real loopback sockets: what a receive loop takes, what it answers and
// what a sender of DATA hands to the system.
#include "net/batch.h"

#include "base/runtime.h"

#include <gtest/gtest.h>

#include <map>

namespace vyr {
namespace {

using namespace std::chrono_literals;

udp::socket bound_socket(const asio::any_io_executor& ex) {
    udp::socket s(ex);
    s.open(udp::v4());
    s.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    s.set_option(asio::socket_base::receive_buffer_size(1 << 20));  // holds all a test sends
    return s;
}

Bytes numbered(std::size_t size, std::uint8_t n) { return Bytes(size, n); }

// Runs one task on the (started) runtime and waits for it.
void run(Runtime& rt, awaitable<void> task) { spawn_future(rt.executor(), std::move(task)).get(); }

// Reads until `want` datagrams (empty ones included) arrived; returns (sender port, bytes) pairs.
// With `coalesce`, the reader lets the system hand runs over coalesced; `runs` then counts the
// slots that held more than one datagram.
std::vector<std::pair<std::uint16_t, Bytes>> read_all(Runtime& rt, udp::socket& s, std::size_t want,
                                                      bool coalesce = false, std::size_t* runs = nullptr) {
    std::vector<std::pair<std::uint16_t, Bytes>> got;
    run(rt, [&]() -> awaitable<void> {
        DatagramReader reader(s, coalesce);
        if (coalesce) {
            EXPECT_EQ(reader.coalescing(), platform::WAIT_THEN_TAKE) << "Linux coalesces, others do not";
        }
        while (got.size() < want) {
            auto r = co_await with_timeout(reader.next(), 5s);
            if (!r) co_return;
            auto [ec, n] = *r;
            for (std::size_t i = 0; i < n; ++i) {
                const auto d = reader.datagram(i);
                got.emplace_back(reader.from(i).port(), Bytes(d.begin(), d.end()));
            }
            if (ec) co_return;
        }
        if (runs) *runs = reader.runs_seen();
    }());
    return got;
}

TEST(DatagramBatches, ReaderTakesEveryDatagramInOrderWithItsSender) {
    Runtime rt(1);
    rt.start();
    auto receiver = bound_socket(rt.executor());
    auto a = bound_socket(rt.executor());
    auto b = bound_socket(rt.executor());
    const auto to = receiver.local_endpoint();
    // More than one batch, from two senders, sizes from empty to the largest DATA datagram, the
    // largest path probe, and one larger than a slot, which is dropped (it comes back empty).
    struct Sent {
        udp::socket* from;
        Bytes bytes;
        std::size_t expect_size;
    };
    std::vector<Sent> sent;
    for (std::uint8_t i = 0; i < 70; ++i) {
        const std::size_t size = i == 40 ? DatagramReader::SLOT_SIZE + 1000 : i == 41 ? PATH_PROBE_MAX : (i * 37u) % 1238;
        sent.push_back({i % 3 ? &a : &b, numbered(size, i), i == 40 ? 0 : size});
    }
    for (auto& s : sent) s.from->send_to(asio::buffer(s.bytes), to);

    const auto got = read_all(rt, receiver, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].first, sent[i].from->local_endpoint().port()) << "datagram " << i;
        EXPECT_EQ(got[i].second.size(), sent[i].expect_size) << "datagram " << i;
        if (sent[i].expect_size) {
            EXPECT_EQ(got[i].second, sent[i].bytes) << "datagram " << i;
        }
    }
}

// A reader that finds datagrams waiting at every call still lets the other tasks of its thread
// run (a flow's writer, the reader of its target) once turn_every has passed since it last
// waited; the socket holds several batches, and a task posted after the first batch runs when
// the reader has taken only that one. (An hour never passes in a test: such a reader keeps the
// thread, on a system where a waiting datagram is taken without a wait.)
TEST(DatagramBatches, AReaderThatAlwaysFindsDatagramsLetsTheOtherTasksRun) {
    const std::size_t total = 4 * platform::DATAGRAM_BATCH;
    struct Case {
        Clock::duration turn_every;
        bool others_wait_for_the_socket_to_run_dry;
    };
    for (const auto& c : {Case{Clock::duration::zero(), false}, Case{std::chrono::hours(1), platform::WAIT_THEN_TAKE}}) {
        Runtime rt(1);
        rt.start();
        auto receiver = bound_socket(rt.executor());
        auto sender = bound_socket(rt.executor());
        for (std::size_t i = 0; i < total; ++i) sender.send_to(asio::buffer(numbered(100, 1)), receiver.local_endpoint());
        std::size_t taken = 0;
        std::optional<std::size_t> taken_when_others_ran;
        run(rt, [&]() -> awaitable<void> {
            DatagramReader reader(receiver, false, c.turn_every);
            while (taken < total) {
                auto [ec, n] = co_await reader.next();
                if (ec) co_return;
                if (taken == 0) asio::post(co_await asio::this_coro::executor, [&] { taken_when_others_ran = taken; });
                taken += n;
            }
            co_await asio::post(co_await asio::this_coro::executor, use_awaitable);  // the posted task's last chance
        }());
        ASSERT_EQ(taken, total);
        ASSERT_TRUE(taken_when_others_ran.has_value());
        if (c.others_wait_for_the_socket_to_run_dry) {
            EXPECT_EQ(*taken_when_others_ran, total);
        } else {
            EXPECT_LT(*taken_when_others_ran, total) << "turn every " << c.turn_every.count();
        }
    }
}

TEST(DatagramBatches, RepliesAndSendBatchDeliverEverything) {
    Runtime rt(1);
    rt.start();
    auto sender = bound_socket(rt.executor());
    auto peer1 = bound_socket(rt.executor());
    auto peer2 = bound_socket(rt.executor());

    // Replies: more than fit in one flush (it flushes when full), to two peers, then one too large
    // to be held (sent at once, after those held): each peer gets its answers in order.
    Replies replies(sender);
    std::map<std::uint16_t, std::size_t> expected;
    for (std::uint8_t i = 0; i < 45; ++i) {
        auto& to = i % 2 ? peer1 : peer2;
        const auto d = numbered(9, i);
        replies.add(d, to.local_endpoint());
        ++expected[to.local_endpoint().port()];
    }
    const auto big = numbered(Replies::MAX_REPLY + 1, 0xEE);
    replies.add(big, peer1.local_endpoint());
    replies.flush();
    replies.flush();  // nothing left: sends nothing twice

    const auto at1 = read_all(rt, peer1, expected[peer1.local_endpoint().port()] + 1);
    const auto at2 = read_all(rt, peer2, expected[peer2.local_endpoint().port()]);
    ASSERT_EQ(at1.size(), 23u);
    ASSERT_EQ(at2.size(), 23u);
    for (std::size_t i = 0; i + 1 < at1.size(); ++i) EXPECT_EQ(at1[i].second, numbered(9, static_cast<std::uint8_t>(2 * i + 1)));
    EXPECT_EQ(at1.back().second, big);
    for (std::size_t i = 0; i < at2.size(); ++i) EXPECT_EQ(at2[i].second, numbered(9, static_cast<std::uint8_t>(2 * i)));

    // Resends of DATA, larger than any answer: held with the batch's answers, more than one
    // system call's worth, mostly equal (sent as segmented runs): each arrives as itself, in order,
    // after the answers held beside them.
    std::vector<Bytes> resent;
    for (std::uint8_t i = 0; i < 40; ++i) resent.push_back(numbered(i == 20 ? 700 : 1237, i));
    for (std::size_t i = 0; i < resent.size(); ++i) {
        replies.resend(resent[i], peer1.local_endpoint());
        if (i == 10) replies.add(numbered(9, 0xAA), peer1.local_endpoint());
    }
    replies.flush();
    const auto again = read_all(rt, peer1, resent.size() + 1);
    ASSERT_EQ(again.size(), resent.size() + 1);
    EXPECT_EQ(again[0].second, numbered(9, 0xAA)) << "an answer before the resends it was held beside";
    for (std::size_t i = 1; i < again.size(); ++i) EXPECT_EQ(again[i].second, resent[i - 1]) << i;

    // send_batch: more than one system call's worth, all to one peer, in order.
    std::vector<Bytes> datagrams;
    for (std::uint8_t i = 0; i < 100; ++i) datagrams.push_back(numbered(1237, i));
    std::error_code ec;
    run(rt, [&]() -> awaitable<void> { ec = co_await send_batch(sender, datagrams, 90, peer2.local_endpoint()); }());
    EXPECT_FALSE(ec);
    const auto data = read_all(rt, peer2, 90);
    ASSERT_EQ(data.size(), 90u);
    for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(data[i].second, datagrams[i]) << i;
}


// A send batch goes to the system in runs of equal datagrams to one address, which it cuts apart
// itself where it can: whatever the mix of sizes and addresses, each peer gets exactly the
// datagrams sent to it, each on its own, in order.
TEST(DatagramBatches, EveryDatagramOfAMixedSendBatchArrivesAsItself) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::size_t>> sends;  // (peer, size)
    };
    auto repeat = [](int peer, std::size_t size, std::size_t n) {
        return std::vector<std::pair<int, std::size_t>>(n, {peer, size});
    };
    auto join = [](std::initializer_list<std::vector<std::pair<int, std::size_t>>> parts) {
        std::vector<std::pair<int, std::size_t>> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const std::vector<Case> cases = {
        {"one peer, full datagrams, more than a call", repeat(0, 1237, 75)},
        {"a shorter datagram ends a run, the next full one starts another",
         join({repeat(0, 1237, 5), {{0, 300}}, repeat(0, 1237, 5), {{0, 1}, {0, 1237}}})},
        {"a larger datagram after smaller ones", {{0, 100}, {0, 100}, {0, 1237}, {0, 1237}, {0, 50}}},
        {"empty datagrams inside a run", {{0, 9}, {0, 9}, {0, 0}, {0, 9}, {0, 0}, {0, 0}, {0, 9}}},
        {"two peers alternating", join({repeat(0, 1237, 3), repeat(1, 1237, 3), repeat(0, 1237, 3), {{1, 9}, {0, 9}, {1, 9}}})},
        {"runs past the largest message", repeat(1, 4000, 31)},
    };
    // Each case is read twice: datagram by datagram, and by a reader that takes coalesced runs
    // (which a run sent as one segmented message is, on loopback).
    for (const bool coalesce : {false, true})
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (coalesce ? ", coalesced" : ""));
        Runtime rt(1);
        rt.start();
        auto sender = bound_socket(rt.executor());
        std::array<udp::socket, 2> peers{bound_socket(rt.executor()), bound_socket(rt.executor())};
        // Set before the sends, as a receive loop sets it before its peer sends: a datagram queued
        // earlier was cut apart on arrival.
        if (coalesce) {
            for (auto& p : peers) platform::enable_receive_coalescing(p);
        }
        std::vector<Bytes> bytes;
        std::array<std::vector<Bytes>, 2> expected;
        for (std::size_t i = 0; i < c.sends.size(); ++i) {
            bytes.push_back(numbered(c.sends[i].second, static_cast<std::uint8_t>(i)));
            expected[static_cast<std::size_t>(c.sends[i].first)].push_back(bytes.back());
        }
        std::vector<platform::DatagramOut> out;
        for (std::size_t i = 0; i < c.sends.size(); ++i) {
            out.push_back({bytes[i].data(), bytes[i].size(), peers[static_cast<std::size_t>(c.sends[i].first)].local_endpoint()});
        }
        std::size_t done = 0;
        while (done < out.size()) {
            std::error_code ec;
            done += platform::send_queued(sender, std::span(out).subspan(done), ec);
            ASSERT_FALSE(ec) << ec.message();
        }
        std::size_t runs = 0;
        for (std::size_t p = 0; p < peers.size(); ++p) {
            std::size_t peer_runs = 0;
            const auto got = read_all(rt, peers[p], expected[p].size(), coalesce, &peer_runs);
            runs += peer_runs;
            ASSERT_EQ(got.size(), expected[p].size()) << "peer " << p;
            for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].second, expected[p][i]) << "peer " << p << ", datagram " << i;
        }
        if (coalesce && platform::WAIT_THEN_TAKE && c.sends.size() > 20) {
            EXPECT_GT(runs, 0u) << "runs of equal datagrams arrive coalesced";
        }
    }
}


// ACKs through Replies: to a peer that takes lists, one flow's ACKs of a batch leave as one
// ACK_LIST in arrival order (a full list at once, a lone ACK as a plain ACK), after the batch's
// other answers; to any other peer each is a plain ACK, in its place among the answers.
TEST(DatagramBatches, AcksOfABatchLeaveAsOneListPerFlowOnlyWhereListsAreTaken) {
    Runtime rt(1);
    rt.start();
    auto sender = bound_socket(rt.executor());
    auto lists = bound_socket(rt.executor());
    auto plain = bound_socket(rt.executor());
    const auto to_lists = lists.local_endpoint();
    const auto to_plain = plain.local_endpoint();

    Replies replies(sender);
    const auto pong = encode_transport(Type::PONG, 1, 2);
    replies.ack(5, 10, to_lists, true);
    replies.ack(6, 20, to_lists, true);
    replies.ack(9, 1, to_plain, false);
    replies.add(pong, to_lists);
    replies.ack(5, 12, to_lists, true);
    replies.ack(5, 11, to_lists, true);
    replies.ack(9, 2, to_plain, false);
    for (std::uint32_t seq = 100; seq < 133; ++seq) replies.ack(7, seq, to_lists, true);
    replies.flush();

    auto list_of = [](std::uint32_t flow, std::vector<std::uint32_t> seqs) {
        std::uint8_t out[ACK_LIST_MAX_LEN];
        return Bytes(out, out + write_ack_list(out, flow, seqs));
    };
    std::vector<std::uint32_t> full(32);
    for (std::uint32_t i = 0; i < 32; ++i) full[i] = 100 + i;
    // Flow 7's list filled up: it left at once, after what was held and the lists before it.
    const std::vector<Bytes> expect_lists = {
        pong,
        list_of(5, {10, 12, 11}),
        encode_transport(Type::ACK, 6, 20),
        list_of(7, full),
        encode_transport(Type::ACK, 7, 132),  // the one left over, at the flush
    };
    const auto at_lists = read_all(rt, lists, expect_lists.size());
    ASSERT_EQ(at_lists.size(), expect_lists.size());
    for (std::size_t i = 0; i < at_lists.size(); ++i) EXPECT_EQ(at_lists[i].second, expect_lists[i]) << i;

    const auto at_plain = read_all(rt, plain, 2);
    ASSERT_EQ(at_plain.size(), 2u);
    EXPECT_EQ(at_plain[0].second, encode_transport(Type::ACK, 9, 1));
    EXPECT_EQ(at_plain[1].second, encode_transport(Type::ACK, 9, 2));

    // With floors: the list carries the largest floor given in the batch, and one number with a
    // floor is a list of one (the floor is what protects it from a lost list before it).
    replies.ack(5, 40, to_lists, true, 30u);
    replies.ack(5, 42, to_lists, true, 41u);
    replies.ack(5, 41, to_lists, true, 41u);
    replies.ack(6, 3, to_lists, true, 4u);
    replies.flush();
    auto floored = [](std::uint32_t flow, std::vector<std::uint32_t> seqs, std::uint32_t floor) {
        std::uint8_t out[ACK_LIST_MAX_LEN];
        return Bytes(out, out + write_ack_list(out, flow, seqs, floor));
    };
    const auto with_floor = read_all(rt, lists, 2);
    ASSERT_EQ(with_floor.size(), 2u);
    EXPECT_EQ(with_floor[0].second, floored(5, {40, 42, 41}, 41));
    EXPECT_EQ(with_floor[1].second, floored(6, {3}, 4));
}

}  // namespace
}  // namespace vyr
