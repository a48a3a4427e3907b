#include "net/path_mtu.h"

#include "wire/protocol.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <vector>

namespace vyr {
namespace {

using namespace std::chrono_literals;

// A search driven by a scripted path: which sizes get through, which the local link refuses, and
// what comes back.
struct Script {
    const char* name;
    bool ipv6;
    std::size_t local_link;  // datagrams above this are refused at once (too_big); 0: none
    std::size_t path;        // datagrams above this are lost on the way
    std::size_t chunk;       // what the search confirms (0: nothing)
    std::vector<std::size_t> probes;  // the sizes sent, in order
};

// Each size as often as the search tries it, then `last` once.
std::vector<std::size_t> tries(std::vector<std::size_t> sizes, std::vector<std::size_t> last = {}) {
    std::vector<std::size_t> out;
    for (auto s : sizes) out.insert(out.end(), PathMtuSearch::PROBE_TRIES, s);
    out.insert(out.end(), last.begin(), last.end());
    return out;
}

TEST(PathMtuSearch, TriesTheLargestSizesFirstAndSettlesAtWhatThePathCarries) {
    const Script scripts[] = {
        {"loopback: the jumbo size goes through", false, 0, 65507, 8935, {8972}},
        {"IPv6 headers are larger", true, 0, 65507, 8915, {8952}},
        {"the local link refuses jumbo frames", false, 1472, 65507, 1435, {8972, 1472}},
        {"a router drops jumbo frames", false, 0, 1472, 1435, tries({8972}, {1472})},
        {"PPPoE", false, 1472, 1464, 1427, {8972, 1472, 1472, 1472, 1464}},
        {"nothing larger than the plain DATA gets through", false, 1472, 1237, 0,
         {8972, 1472, 1472, 1472, 1464, 1464, 1464, 1444, 1444, 1444, 1422, 1422, 1422, 1392, 1392, 1392,
          1372, 1372, 1372, 1352, 1352, 1352, 1322, 1322, 1322, 1272, 1272, 1272}},
    };
    for (const auto& s : scripts) {
        SCOPED_TRACE(s.name);
        PathMtuSearch search(s.ipv6);
        auto t = Clock::time_point{} + 1s;
        std::vector<std::size_t> sent;
        std::optional<std::size_t> chunk;
        std::uint32_t token = 100;
        for (int step = 0; step < 100 && !search.done(); ++step) {
            auto probe = search.due(t, 50ms, token++);
            if (!probe) {
                t += 50ms;
                continue;
            }
            sent.push_back(probe->size);
            EXPECT_FALSE(search.due(t + 49ms, 50ms, 1)) << "one probe at a time, until its timeout";
            if (s.local_link != 0 && probe->size > s.local_link) {
                search.too_big(probe->size);
                continue;
            }
            if (probe->size <= s.path) chunk = search.confirmed(probe->token, static_cast<std::uint32_t>(probe->size));
        }
        EXPECT_TRUE(search.done());
        EXPECT_EQ(sent, s.probes);
        EXPECT_EQ(chunk.value_or(0), s.chunk);
        EXPECT_FALSE(search.due(t + 1h, 50ms, 1)) << "nothing after the search ended";
    }
}

TEST(PathMtuSearch, TakesOnlyAnswersToItsOwnProbes) {
    PathMtuSearch search(false);
    auto t = Clock::time_point{} + 1s;
    const auto first = *search.due(t, 50ms, 7);
    EXPECT_FALSE(search.confirmed(8, static_cast<std::uint32_t>(first.size))) << "another token";
    EXPECT_FALSE(search.confirmed(7, static_cast<std::uint32_t>(first.size) - 1)) << "another size";
    EXPECT_FALSE(search.confirmed(7, 65000)) << "a size never tried";
    // The jumbo probes go unanswered, and the search moves on to 1472...
    for (unsigned i = 1; i < PathMtuSearch::PROBE_TRIES; ++i) ASSERT_TRUE(search.due(t += 50ms, 50ms, 7 + i));
    const auto next = *search.due(t += 50ms, 50ms, 20);
    EXPECT_EQ(next.size, 1472u);
    // ...when the first jumbo answer arrives after all: the path carries it.
    EXPECT_EQ(search.confirmed(7, static_cast<std::uint32_t>(first.size)), LARGE_CHUNK);
    EXPECT_TRUE(search.done());
    EXPECT_EQ(search.largest(), first.size);
    EXPECT_FALSE(search.confirmed(20, 1472)) << "a smaller size confirms nothing more";
}

TEST(PathMtuSearch, ProbesWaitThreeRoundTripsWithinBounds) {
    const std::pair<std::uint64_t, Clock::duration> cases[] = {
        {0, 300ms}, {1'000, 50ms}, {20'000, 60ms}, {100'000, 300ms}, {400'000, 500ms}};
    for (const auto& [srtt_us, want] : cases) EXPECT_EQ(path_probe_timeout(srtt_us), want) << srtt_us;
}

// A probe leaves as a PATH_PROBE of its full size, and its answer names the token and the size it
// arrived with.
TEST(PathMtuSearch, AProbeArrivesWholeAndItsAnswerNamesItsSize) {
    asio::io_context io;
    asio::ip::udp::socket a(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::udp::socket b(io, {asio::ip::make_address("127.0.0.1"), 0});
    PathMtuSearch search(false);
    send_path_probe(search, a, b.local_endpoint(), 0);
    std::vector<std::uint8_t> buf(65536);
    asio::ip::udp::endpoint from;
    const auto n = b.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(n, 8972u);
    const auto msg = parse_transport(ByteView(buf.data(), n));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->type, static_cast<std::uint8_t>(Type::PATH_PROBE));
    const auto answer = path_probe_answer(*msg, n);
    const auto back = parse_transport(answer);
    EXPECT_EQ(back->type, static_cast<std::uint8_t>(Type::PATH_PROBE_ACK));
    EXPECT_EQ(back->a, msg->a);
    EXPECT_EQ(back->b, 8972u);
    EXPECT_EQ(search.confirmed(back->a, back->b), LARGE_CHUNK);
}

}  // namespace
}  // namespace vyr
