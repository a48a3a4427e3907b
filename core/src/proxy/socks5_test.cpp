// The proxy's request parsers: SOCKS5 requests, HTTP request heads, exit addresses.
#include "proxy/socks5.h"
#include "testing/address_cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyr {
namespace {

// Takes ints so cases can be written as plain literals. Each value is narrowed to one byte, so a
// list must stay within 0 to 255 or its high bits are lost.
Bytes bytes(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list) b.push_back(static_cast<std::uint8_t>(v));
    return b;
}

// Copies the characters without a terminator, so a name can stand between its length byte and the
// port.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Takes `a` by value, grows that copy and returns it, so calls nest: header plus name, then plus
// port.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Socks5Greeting, AnyMethodListIsAcceptedOnlyVersionFiveCounts) {
    auto ok = parse_socks5_greeting(bytes({0x05, 0x01}));
    ASSERT_TRUE(ok.ok());
    // The value is the second byte, the number of methods offered. No list has to follow it here,
    // and a count of 0 still parses.
    EXPECT_EQ(*ok, 1u);
    auto none = parse_socks5_greeting(bytes({0x05, 0x00}));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0u);
    auto v4 = parse_socks5_greeting(bytes({0x04, 0x01}));
    ASSERT_FALSE(v4.ok());
    EXPECT_EQ(v4.error().message(), "not socks5");
}

// Each case is a complete request or one already decided by its first bytes. Ports are big-endian:
// 0x1f, 0x90 is 31 * 256 + 144 = 8080, and 0x01, 0xbb is 443.
TEST(Socks5Request, WholeRequestsGiveTheTargetOrTheReason) {
    using Kind = Socks5Request::Kind;
    struct Case {
        const char* name;
        Bytes request;
        Kind kind;
        std::string host;
        std::uint16_t port;
        // Empty for a connect. For refuse and fail it holds the text, while host stays empty and
        // port 0.
        std::string reason;
    };
    // A domain's length byte counts bytes, not characters: the name with the two-byte letter has 7
    // characters and length 8.
    const std::vector<Case> cases = {
        {"ipv4", bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}), Kind::connect, "127.0.0.1", 8080, ""},
        {"domain", concat(concat(bytes({5, 1, 0, 3, 11}), text("example.org")), bytes({0x01, 0xbb})),
         Kind::connect, "example.org", 443, ""},
        {"empty domain", bytes({5, 1, 0, 3, 0, 0, 80}), Kind::connect, "", 80, ""},
        {"utf8 domain", concat(concat(bytes({5, 1, 0, 3, 8}), text("d\xc3\xb6m.org")), bytes({0, 80})),
         Kind::connect, "d\xc3\xb6m.org", 80, ""},
        {"ipv6 loopback", bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90}),
         Kind::connect, "::1", 8080, ""},
        {"ipv6 compressed",
         bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
         Kind::connect, "2001:db8::1", 80, ""},
        {"bind", bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), Kind::refuse, "", 0, "only CONNECT is supported"},
        {"udp associate", bytes({5, 3, 0, 1}), Kind::refuse, "", 0, "only CONNECT is supported"},
        {"address type 5", bytes({5, 1, 0, 5}), Kind::refuse, "", 0, "bad atyp"},
        {"version 4", bytes({4, 1, 0, 1}), Kind::fail, "", 0, "bad request version"},
        {"domain not utf8", bytes({5, 1, 0, 3, 2, 0xff, 0xfe, 0, 80}), Kind::fail, "", 0,
         "invalid utf-8 in domain name"},
        {"truncated utf8", bytes({5, 1, 0, 3, 2, 'a', 0xc3, 0, 80}), Kind::fail, "", 0,
         "invalid utf-8 in domain name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_socks5_request(c.request);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.reason, c.reason);
    }
}

TEST(Socks5Request, AsksForExactlyTheBytesTheRequestStillHolds) {
    struct Case {
        Bytes prefix;
        // The total length the buffer must reach, not the number of bytes still to come.
        std::size_t need;
    };
    // An IPv4 request is 4 + 4 + 2 = 10 bytes and an IPv6 one 4 + 16 + 2 = 22. A domain first
    // needs its length byte, so 5; with length 5 known it needs 4 + 1 + 5 + 2 = 12.
    const std::vector<Case> cases = {
        {{}, 4},
        {bytes({5, 1, 0}), 4},
        {bytes({5, 1, 0, 1}), 10},
        {bytes({5, 1, 0, 1, 127, 0, 0, 1, 0}), 10},
        {bytes({5, 1, 0, 3}), 5},
        {bytes({5, 1, 0, 3, 5}), 12},
        {bytes({5, 1, 0, 3, 0}), 7},
        {bytes({5, 1, 0, 4}), 22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix.size());
        auto r = parse_socks5_request(c.prefix);
        EXPECT_EQ(r.kind, Socks5Request::Kind::need_more);
        EXPECT_EQ(r.need, c.need);
    }
    // A refused command is decided from the first four bytes: no address is read for it.
    EXPECT_EQ(parse_socks5_request(bytes({5, 2, 0, 3})).kind, Socks5Request::Kind::refuse);
}

// Both SOCKS5 replies differ only in the second byte; the six zeros at the end are an IPv4 address
// and port.
TEST(Socks5Replies, AreTheTenByteFormsWithCodeZeroOrSeven) {
    EXPECT_EQ(Bytes(SOCKS5_SUCCESS_REPLY.begin(), SOCKS5_SUCCESS_REPLY.end()), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(SOCKS5_REFUSAL_REPLY.begin(), SOCKS5_REFUSAL_REPLY.end()), bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(HTTP_CONNECT_REPLY, "HTTP/1.1 200 Connection Established\r\n\r\n");
    EXPECT_EQ(HTTP_REFUSAL_REPLY, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
}

TEST(SocketAddress, IpAndPortOnly) {
    for (const auto& c : test::ADDRESS_CASES) {
        SCOPED_TRACE(c.text);
        auto r = parse_socket_address(c.text);
        // The verdict has to match before a branch reads the value or the error. An accepted
        // address must also print back as the text it came from.
        ASSERT_EQ(r.ok(), c.ok);
        if (c.ok)
            EXPECT_EQ(address_text(*r), c.text);
        else
            EXPECT_EQ(r.error().message(), "invalid socket address syntax");
    }
}

}  // namespace
}  // namespace vyr
