// The proxy's SOCKS5 and HTTP head parsers fed random and damaged requests, read the way the
// connection reads them: every request ends in a decision after a bounded number of bytes, and
// nothing is taken from beyond what was read.
#include "proxy/socks5.h"
#include "testing/fuzz.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vyr {
namespace {

using namespace test;

// Fixed, so a failing round comes back on the next run. The later tests add 1, 2 and 3 to it and
// so draw different sequences.
constexpr std::uint32_t SEED = 0x50c4'5500;
// The longest SOCKS5 request: header (4), name length (1), name (255), port (2).
constexpr std::size_t LONGEST_REQUEST = 4 + 1 + 255 + 2;

// Reads a request from `source` the way the proxy does: parse, and while more is needed read
// exactly up to `need`. Each parse sees a buffer of exactly the bytes read.
Socks5Request read_like_the_proxy(const Bytes& source, std::size_t& consumed) {
    Bytes request;
    // The longest path is a domain: need 4, then 5, then the full length, then a decision on the
    // fourth parse. Ten steps leave room for that and still stop a parser that keeps asking.
    for (int steps = 0; steps < 10; ++steps) {
        // A separate copy, because `request` may keep spare capacity behind its last byte, where a
        // read too far could go unnoticed.
        const Bytes exact = request;
        Socks5Request r = parse_socks5_request(exact);
        if (r.kind != Socks5Request::Kind::need_more) {
            consumed = request.size();
            return r;
        }
        // `need` is a total, so a value no larger than what is held would make the loop read
        // nothing and parse the same bytes again.
        EXPECT_GT(r.need, request.size()) << "asks for nothing new";
        EXPECT_LE(r.need, LONGEST_REQUEST);
        if (r.need <= request.size() || r.need > source.size()) break;
        request.assign(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(r.need));
    }
    consumed = request.size();
    // Reached only when no parse gave a decision: the parser made no progress, asked for more than
    // the source holds, or used up the steps.
    return Socks5Request{};
}

TEST(Socks5Fuzz, GreetingIsTheVersionAndTheMethodCount) {
    std::mt19937 rng(SEED);
    for (int round = 0; round < 5000; ++round) {
        // Lengths around the two bytes a greeting needs: too short, exact, and one byte more.
        const Bytes g = noise_bytes(rng, pick(rng, 0, 3));
        auto r = parse_socks5_greeting(g);
        // This is the whole rule: two bytes present and the first equal to 5. The size is tested
        // first, so `g[0]` is not read from an empty buffer, and a third byte changes nothing.
        ASSERT_EQ(r.ok(), g.size() >= 2 && g[0] == 0x05);
        if (r) { EXPECT_EQ(*r, g[1]); }
    }
}

TEST(Socks5Fuzz, AnyRequestEndsInADecisionWithinTheLongestRequest) {
    std::mt19937 rng(SEED + 1);
    for (int round = 0; round < 20000; ++round) {
        // Always 262 bytes, the longest request, so a parser that keeps to that bound cannot run
        // out of source.
        Bytes source = noise_bytes(rng, LONGEST_REQUEST);
        // Mostly well-formed headers, so the address forms are reached.
        if (round % 4 != 0) {
            source[0] = 0x05;
            // One round in eight gets a random command and the other shaped rounds get CONNECT,
            // since another command is decided before its address is looked at.
            source[1] = round % 8 == 1 ? static_cast<std::uint8_t>(rng()) : 0x01;
            // Three address types the parser knows and three it does not.
            static constexpr std::uint8_t atyps[] = {0x01, 0x03, 0x04, 0x00, 0x02, 0xFF};
            source[3] = atyps[pick(rng, 0, std::size(atyps) - 1)];
            // Byte 4 is a length only for the domain type. For an IPv4 or IPv6 address it is
            // simply the first address byte.
            if (round % 5 == 0) source[4] = 0xFF;  // longest name
            if (round % 5 == 1) source[4] = 0x00;  // empty name
        }
        std::size_t consumed = 0;
        const Socks5Request r = read_like_the_proxy(source, consumed);
        ASSERT_NE(r.kind, Socks5Request::Kind::need_more) << "round " << round;
        EXPECT_LE(consumed, LONGEST_REQUEST);
        if (r.kind == Socks5Request::Kind::connect) {
            // Only the domain form may give an empty host, from length 0. An address always has a
            // text, even when all its bytes are zero.
            EXPECT_FALSE(r.host.empty() && source[3] != 0x03);
            EXPECT_LE(r.host.size(), 255u);
            EXPECT_TRUE(is_valid_utf8(r.host)) << "round " << round;
        } else {
            EXPECT_FALSE(r.reason.empty());
        }
    }
}

// Bytes 0x01, 0xBB give port 443, 0x00, 0x50 give 80 and 0x1F, 0x90 give 8080. Fifteen zeros and a
// one make `::1`.
TEST(Socks5Fuzz, EveryPrefixOfAValidRequestAsksForMoreAndTheWholeConnects) {
    const Bytes ipv4 = {0x05, 0x01, 0x00, 0x01, 203, 0, 113, 9, 0x01, 0xBB};
    Bytes domain = {0x05, 0x01, 0x00, 0x03, 11};
    for (char c : std::string_view("example.org")) domain.push_back(static_cast<std::uint8_t>(c));
    domain.push_back(0x00);
    domain.push_back(0x50);
    Bytes ipv6 = {0x05, 0x01, 0x00, 0x04};
    for (int i = 0; i < 15; ++i) ipv6.push_back(0);
    ipv6.push_back(1);
    ipv6.push_back(0x1F);
    ipv6.push_back(0x90);
    struct Case {
        Bytes request;
        std::string host;
        std::uint16_t port;
    };
    const Case cases[] = {{ipv4, "203.0.113.9", 443}, {domain, "example.org", 80}, {ipv6, "::1", 8080}};
    for (const auto& c : cases) {
        // Covers each cut from nothing to one byte short. `need` must lie above the cut and within
        // the request: asking for more would leave a connection waiting for bytes the client has
        // no reason to send.
        for (std::size_t cut = 0; cut < c.request.size(); ++cut) {
            const Bytes part(c.request.begin(), c.request.begin() + static_cast<std::ptrdiff_t>(cut));
            auto r = parse_socks5_request(part);
            ASSERT_EQ(r.kind, Socks5Request::Kind::need_more) << c.host << " cut " << cut;
            EXPECT_GT(r.need, cut);
            EXPECT_LE(r.need, c.request.size());
        }
        auto r = parse_socks5_request(c.request);
        ASSERT_EQ(r.kind, Socks5Request::Kind::connect);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.port, c.port);
    }
}

TEST(HttpHeadFuzz, HeadLengthNeverPassesWhatWasReadAndIgnoresChunking) {
    std::mt19937 rng(SEED + 2);
    for (int round = 0; round < 3000; ++round) {
        // A head made of random lines, sometimes with a blank line, sometimes never ending.
        std::string text = "GET http://h/ HTTP/1.1\r\n";
        // One round in fifty has 400 lines, so its head is spread over many of the reads below.
        const std::size_t lines = round % 50 == 0 ? 400 : pick(rng, 0, 8);
        for (std::size_t i = 0; i < lines; ++i) {
            auto junk = noise_bytes(rng, pick(rng, 0, 30));
            // Line breaks inside the noise become 'x', so lines end only where the next statement
            // ends them. A piece of length 0 can still form a blank line and end the head early.
            for (auto& b : junk) b = b == '\r' || b == '\n' ? 'x' : b;
            text.append(junk.begin(), junk.end()).append(pick(rng, 0, 3) == 0 ? "\n" : "\r\n");
        }
        const bool ends = round % 3 != 0;
        // The body text shows whether the length stops at the head. After a line ended by a bare
        // line feed, this is still not the double CRLF the checks below look for.
        if (ends) text += "\r\nbody bytes";
        const Bytes all(text.begin(), text.end());

        // Read in pieces, as the connection does, until the length is known.
        Bytes read;
        std::optional<std::size_t> len;
        std::size_t at = 0;
        // The length is asked for before each piece and once more after the last. Pieces are 1 to
        // 700 bytes, so the closing CRLF pair can be split between two reads.
        while (!(len = http_head_length(read)) && at < all.size()) {
            const std::size_t n = std::min(all.size() - at, pick(rng, 1, 700));
            read.insert(read.end(), all.begin() + static_cast<std::ptrdiff_t>(at),
                        all.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
        }
        if (!len) {
            // No length means the parser is still waiting, which it may do only up to the limit.
            EXPECT_LE(read.size(), HTTP_HEAD_LIMIT);
            continue;
        }
        ASSERT_LE(*len, read.size());
        const std::string_view got(reinterpret_cast<const char*>(read.data()), *len);
        // A head without its blank line gets a length only once the limit is passed, and the
        // parser must then call it too large.
        if (!got.ends_with("\r\n\r\n")) { EXPECT_GT(read.size(), HTTP_HEAD_LIMIT); }
        auto req = parse_proxy_http_request(ByteView(read).first(*len));
        // The request line is fixed as a GET with an absolute URL, so no random field may turn it
        // into a tunnel or an unsupported target.
        EXPECT_NE(req.kind, ProxyHttpRequest::Kind::unsupported);
        EXPECT_NE(req.kind, ProxyHttpRequest::Kind::connect);
        if (!got.ends_with("\r\n\r\n")) { EXPECT_EQ(req.kind, ProxyHttpRequest::Kind::too_large); }
    }
}

TEST(HttpHeadFuzz, AnyHeadGivesADecisionAndAPlainOneGoesOnWithoutThisHopsFields) {
    std::mt19937 rng(SEED + 3);
    static const char* starts[] = {"CONNECT ", "connect ", "GET ", "POST ", "", " ", "\r\n"};
    static const char* targets[] = {"http://", "https://", "http://[::1]:8080/x", "http://h:99999/",
                                    "http://h:/", "http://:80", "[", "]:", ":", "h:+1", "[::1]:443",
                                    "example.org:443", "http://[::1", "http://h:1:2/"};
    static const char* fields[] = {"Host: x\r\n", "Connection: close, X-A\r\n", "X-A: 1\r\n",
                                   "Proxy-Connection: keep-alive\r\n", "Content-Length: 3\r\n",
                                   "Transfer-Encoding: chunked\r\n", "Keep-Alive: 1\r\n", ": x\r\n", " x\r\n"};
    for (int round = 0; round < 20000; ++round) {
        std::string text = std::string(starts[pick(rng, 0, std::size(starts) - 1)]) +
                           targets[pick(rng, 0, std::size(targets) - 1)];
        // Goes into the target unfiltered, so it may hold spaces, line breaks or bytes that are
        // not UTF-8.
        auto junk = noise_bytes(rng, pick(rng, 0, 40));
        text.append(junk.begin(), junk.end());
        text += " HTTP/1.1\r\n";
        for (std::size_t i = pick(rng, 0, 4); i > 0; --i) text += fields[pick(rng, 0, std::size(fields) - 1)];
        if (pick(rng, 0, 3) > 0) text += "\r\n";
        const Bytes read(text.begin(), text.end());

        auto req = parse_proxy_http_request(read);
        // Checked for every decision, refusals included, because it comes before the filter for
        // plain requests.
        EXPECT_TRUE(is_valid_utf8(req.method));
        EXPECT_TRUE(is_valid_utf8(req.target));
        if (req.kind != ProxyHttpRequest::Kind::plain) continue;
        const std::string forward(req.forward.begin(), req.forward.end());
        // The forwarded head begins with the path form of the request line and a Host field,
        // whatever fields came in.
        EXPECT_TRUE(forward.starts_with(req.method + " " + req.path + " HTTP/1.1\r\nHost: ")) << forward;
        EXPECT_TRUE(forward.ends_with("\r\nConnection: close\r\n\r\n")) << forward;
        EXPECT_EQ(forward.find("Proxy-Connection"), std::string::npos);
        EXPECT_EQ(forward.find("Keep-Alive"), std::string::npos);
        // A field named in Connection belongs to this hop only, so X-A must go too, whether it
        // stands before or after the Connection field.
        if (text.find("Connection: close, X-A") != std::string::npos) {
            EXPECT_EQ(forward.find("X-A: 1"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace vyr
