// The STUN response check and the address parser fed random and damaged input, and a STUN query
// against a loopback server that sends garbage before its real answer.
#include "net/network.h"
#include "testing/fuzz.h"
#include "testing/stun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

namespace vyr {
namespace {

using namespace test;

using namespace std::chrono_literals;

// A fixed seed makes a failing round repeatable, since the standard fully defines what mt19937
// yields. The other tests add 1 or 2 to it, so each draws a different sequence.
constexpr std::uint32_t SEED = 0x57a4'0001;
constexpr std::uint16_t XOR_MAPPED = STUN_XOR_MAPPED;

const udp::endpoint ANSWER(asio::ip::make_address_v4("203.0.113.77"), 50123);

// Builds one valid response and checks that every proper prefix of it is refused. It then runs
// 30000 rounds that mix noise, well-formed answers with random contents and damaged copies of the
// valid response.
TEST(StunResponseFuzz, NoiseAndDamagedResponsesGiveTheAnswerOrNothing) {
    std::mt19937 rng(SEED);
    Txid txid{};
    for (auto& b : txid) b = static_cast<std::uint8_t>(rng());
    const Bytes valid = stun_response(txid, {{0x8022, Bytes{'a', 'b', 'c'}}, {XOR_MAPPED, stun_address("203.0.113.77", 50123, true)}});
    ASSERT_EQ(parse_stun_response(valid, txid), ANSWER);

    // Every truncation, in a buffer of exactly that size.
    for (std::size_t cut = 0; cut < valid.size(); ++cut) {
        // The copy ends exactly at the cut, so a memory checker can catch a read past it. A view
        // into the full response would hide such a read.
        const Bytes part(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(parse_stun_response(part, txid).has_value()) << cut;
    }
    int well_formed = 0;
    for (int round = 0; round < 30000; ++round) {
        Bytes d;
        if (round % 4 == 3) {
            // A well-formed answer: attributes of other types, of any length, before the
            // address. It must give exactly that address.
            std::vector<std::pair<std::uint16_t, Bytes>> attrs;
            for (std::size_t k = pick(rng, 0, 4); k > 0; --k) {
                std::uint16_t type = static_cast<std::uint16_t>(pick(rng, 0, 0xFFFF));
                // A noise attribute of the address type would stand before the real one, and the
                // response would no longer have a single expected result.
                if (type == XOR_MAPPED) type = STUN_SOFTWARE;
                // Lengths that are not a multiple of 4 make the parser step over padding to reach
                // the next attribute.
                attrs.emplace_back(type, noise_bytes(rng, pick(rng, 0, 40)));
            }
            const std::string ip = fmt::format("{}.{}.{}.{}", pick(rng, 0, 255), pick(rng, 0, 255),
                                               pick(rng, 0, 255), pick(rng, 0, 255));
            const auto port = static_cast<std::uint16_t>(pick(rng, 0, 65535));
            attrs.emplace_back(XOR_MAPPED, stun_address(ip, port, true));
            auto got = parse_stun_response(stun_response(txid, attrs), txid);
            // This must be an ASSERT, because the next line dereferences the result.
            ASSERT_TRUE(got.has_value()) << ip << ":" << port;
            EXPECT_EQ(*got, udp::endpoint(asio::ip::make_address_v4(ip), port));
            ++well_formed;
            continue;
        }
        if (round % 4 == 0) {
            d = noise_bytes(rng, pick(rng, 0, 100));
            if (d.size() >= 20 && round % 2) {
                d[0] = d[1] = 0x01;
                std::copy(txid.begin(), txid.end(), d.begin() + 8);
            }
        } else {
            d = valid;
            // Length fields (message, first and second attribute) at their extremes, or flipped bits.
            static constexpr std::size_t length_at[] = {2, 22, 30};
            switch (pick(rng, 0, 3)) {
                case 0: {
                    // The offsets follow from the layout of the valid response. The header takes
                    // 20 bytes with its length at 2, the first attribute starts at 20 with its
                    // length at 22, and its 3 value bytes are padded to 4, so the second starts at
                    // 28 with its length at 30.
                    const std::size_t at = length_at[pick(rng, 0, 2)];
                    const std::uint16_t v = pick(rng, 0, 1) ? 0xFFFF : static_cast<std::uint16_t>(pick(rng, 0, 40));
                    // STUN lengths are big-endian, so a value of 40 is written as 0x00, 0x28.
                    d[at] = static_cast<std::uint8_t>(v >> 8);
                    d[at + 1] = static_cast<std::uint8_t>(v);
                    break;
                }
                case 1: d[pick(rng, 0, d.size() - 1)] ^= static_cast<std::uint8_t>(1u << pick(rng, 0, 7)); break;
                case 2: d.resize(pick(rng, 0, d.size())); break;
                default: {
                    auto more = noise_bytes(rng, pick(rng, 1, 600));
                    d.insert(d.end(), more.begin(), more.end());
                    break;
                }
            }
        }
        // A flipped bit may lie in the address itself, so an accepted result is not compared with
        // ANSWER. What must hold is the minimum size, the success type 0x0101 and the transaction
        // id at bytes 8 to 19.
        auto got = parse_stun_response(d, txid);
        if (!got) continue;
        EXPECT_GE(d.size(), 28u);
        EXPECT_EQ(d[0], 0x01);
        EXPECT_EQ(d[1], 0x01);
        EXPECT_TRUE(std::equal(txid.begin(), txid.end(), d.begin() + 8));
    }
    // One round in four is well formed, and 30000 / 4 = 7500. The count proves that the strict
    // branch really ran.
    EXPECT_EQ(well_formed, 7500);
}

TEST(EndpointFuzz, ParsedIpv4EndpointsPrintAsTheirText) {
    std::mt19937 rng(SEED + 1);
    // The pieces sit on the edges of what is valid: 255 and 256, 65535 and 65536, a doubled zero,
    // signs, brackets and bytes outside ASCII.
    static const char* pieces[] = {"1", "255", "256", "0", "00", ".", ":", "[", "]", "::", "%", "+", "-",
                                   "65535", "65536", "ff", "\xC3\xA9", " "};
    int canonical = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string text;
        if (round % 3 == 0) {
            // IPv4 and port written as the node writes them: must parse.
            text = fmt::format("{}.{}.{}.{}:{}", pick(rng, 0, 255), pick(rng, 0, 255), pick(rng, 0, 255),
                               pick(rng, 0, 255), pick(rng, 0, 65535));
            auto ep = parse_endpoint(text);
            ASSERT_TRUE(ep.ok()) << text;
            ASSERT_TRUE(ep->address().is_v4()) << text;
            ++canonical;
        } else {
            for (std::size_t i = pick(rng, 0, 10); i > 0; --i) text += pieces[pick(rng, 0, std::size(pieces) - 1)];
        }
        auto ep = parse_endpoint(text);
        // Accepted IPv4 text must print back unchanged, which rules out leniency such as a leading
        // zero or a plus sign. IPv6 is left out because one address has several valid spellings.
        if (ep && ep->address().is_v4()) { EXPECT_EQ(endpoint_text(*ep), text); }
    }
    EXPECT_EQ(canonical, 10000);
}

TEST(EndpointFuzz, TextAfterANulIsNotIgnored) {
    // The explicit lengths keep the bytes after the NUL, where a constructor from a plain literal
    // would stop. They also differ, so the size printed on failure tells which text it was.
    for (const std::string& text : {std::string("1.2.3.4\0junk:80", 15), std::string("1.2.3.4\0:80", 11),
                                   std::string("[::1\0junk]:80", 13)}) {
        EXPECT_FALSE(parse_endpoint(text).ok()) << text.size();
    }
}

// A loopback STUN server whose every answer is a burst of garbage, then the real answer.
struct GarbageStun {
    udp::socket socket;
    // Atomic because the coroutine counts on a runtime thread while the test reads from its own.
    std::atomic<int> requests{0};
    std::uint32_t seed;

    // Port 0 lets the system pick a free port, which server() then reads back from the socket.
    GarbageStun(asio::any_io_executor ex, std::uint32_t s)
        : socket(ex, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)), seed(s) {}
    StunServer server() const { return {"127.0.0.1", socket.local_endpoint().port()}; }

    awaitable<void> serve() {
        std::mt19937 rng(seed);
        Bytes buf(1500);
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, use_nothrow);
            if (ec) co_return;
            // A request without attributes is just the 20-byte header, whose last 12 bytes are the
            // transaction id copied below.
            if (n != 20) continue;
            ++requests;
            Txid txid;
            std::copy(buf.begin() + 8, buf.begin() + 20, txid.begin());
            const Bytes real = stun_response(txid, {{XOR_MAPPED, stun_address("203.0.113.77", 50123, true)}});
            std::vector<Bytes> burst;
            burst.push_back({});                            // empty datagram
            burst.push_back(noise_bytes(rng, 1400));              // larger than any answer
            // Prefixes of 0, 3, 6 and so on bytes. The loop stops short of the full size, so the
            // complete answer is never among them.
            for (std::size_t cut = 0; cut < real.size(); cut += 3) burst.emplace_back(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(cut));
            Bytes lying = real;                              // claims a body far longer than it has
            lying[2] = lying[3] = 0xFF;
            // Bytes 22 and 23 are the length of the first attribute, so both the message and the
            // attribute overstate their size.
            lying[22] = lying[23] = 0xFF;
            burst.push_back(lying);
            Bytes wrong = real;                              // another transaction
            wrong[8] ^= 0xFF;
            // Byte 27 is the low byte of the port, so this datagram names port 50122. If the query
            // ignored the transaction id, the test would see a wrong endpoint.
            wrong[27] ^= 0x01;
            burst.push_back(wrong);
            for (int i = 0; i < 30; ++i) burst.push_back(noise_bytes(rng, pick(rng, 1, 600)));
            burst.push_back(real);
            // Each send is awaited before the next, so the real answer goes out last.
            for (const auto& d : burst) co_await socket.async_send_to(asio::buffer(d), from, use_nothrow);
        }
    }
};

TEST(StunQueryFuzz, GarbageBeforeTheAnswerIsSkipped) {
    Runtime rt(2);
    GarbageStun fake(rt.executor(), SEED + 2);
    spawn(rt.executor(), fake.serve());
    udp::socket socket(rt.executor(), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::optional<Result<udp::endpoint>> result;
    const std::vector<StunServer> servers = {fake.server()};
    // The closure is a temporary that lives until the end of this statement. Its coroutine uses
    // the captured references, so it has to finish inside block_on.
    rt.block_on([&]() -> awaitable<void> { result.emplace(co_await stun_query(socket, servers)); }());
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << fmt::format("{:#}", result->error());
    EXPECT_EQ(**result, ANSWER);
    // A single request shows that garbage did not make the query ask again.
    EXPECT_EQ(fake.requests.load(), 1);
}

}  // namespace
}  // namespace vyr
