// Datagrams, HELLO and SIGNAL: the pure encoders, parsers and judges.
#include "wire/protocol.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace vyr {
namespace {

// Both ids are 36 characters long, as the encoders require, and differ from the first character
// on, so a mixed-up guest and host would show.
const std::string GUEST_ID = "11111111-2222-3333-4444-555555555555";
const std::string HOST_ID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// --- punch and transport datagrams ---

TEST(Punch, DatagramIsTypeIdAndKey) {
    // Fresh random keys on each run; the expectations compare against kp and never against fixed
    // key bytes.
    KeyPair kp = generate_keypair();
    auto d = encode_punch(Type::PUNCH_REQ, GUEST_ID, kp.public_key);
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(d->size(), PUNCH_LEN);
    EXPECT_EQ((*d)[0], 0x10);
    // The id occupies bytes 1 to 36 and the key bytes 37 to 68, which together with the type byte
    // makes 69.
    EXPECT_EQ(std::string(d->begin() + 1, d->begin() + 37), GUEST_ID);
    EXPECT_TRUE(std::equal(kp.public_key.begin(), kp.public_key.end(), d->begin() + 37));

    // substr(1) drops the first character and leaves 35 bytes, one too few.
    auto bad = encode_punch(Type::PUNCH_ACK, GUEST_ID.substr(1), kp.public_key);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "node id must be 36 bytes for punch");
}

TEST(Punch, ReceiverTakesSixtyNineBytesOrMoreWithUtf8Id) {
    KeyPair kp = generate_keypair();
    // A different type from the test above: parse_punch reads past the type byte without looking
    // at it.
    Bytes d = *encode_punch(Type::PUNCH_PREPARE, GUEST_ID, kp.public_key);

    Bytes longer = d;
    longer.push_back(0xEE);  // one extra byte, ignored
    auto m = parse_punch(longer);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->id, GUEST_ID);
    EXPECT_EQ(m->public_key, kp.public_key);

    EXPECT_TRUE(parse_punch(d).has_value());
    // 68 is the boundary just below PUNCH_LEN; the line before covers 69 itself.
    EXPECT_FALSE(parse_punch(ByteView(d).first(68)).has_value());
    EXPECT_FALSE(parse_punch({}).has_value());

    Bytes not_utf8 = d;
    // Index 5 is the fifth character of the id, since byte 0 is the type. The length stays valid,
    // so the refusal can come from the encoding check alone.
    not_utf8[5] = 0xC0;  // an overlong lead byte
    EXPECT_FALSE(parse_punch(not_utf8).has_value());
}

TEST(Punch, FlowCapabilityTailFollowsTheSixtyNineBytes) {
    KeyPair kp = generate_keypair();
    Bytes d = *encode_punch(Type::PUNCH_REQ, GUEST_ID, kp.public_key);
    Bytes tailed = d;
    append_flow_capability(tailed, FlowCapability{2048});
    ASSERT_EQ(tailed.size(), 78u);
    EXPECT_EQ(Bytes(tailed.begin() + 69, tailed.end()),
              (Bytes{'V', 'Y', 'R', '+', 0x01, 0x00, 0x00, 0x08, 0x00}));

    // What a receiver that knows only the 69 bytes reads: the same identifier and key.
    auto m = parse_punch(tailed);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->id, GUEST_ID);
    EXPECT_EQ(m->public_key, kp.public_key);

    auto with = [&](std::initializer_list<std::uint8_t> tail) {
        Bytes b = d;
        b.insert(b.end(), tail);
        return parse_flow_capability(b);
    };
    struct Case { const char* name; std::optional<FlowCapability> got; std::optional<std::uint32_t> window; };
    const Case cases[] = {
        {"announced", parse_flow_capability(tailed), 2048u},
        {"plain punch", parse_flow_capability(d), std::nullopt},
        {"one stray byte", with({0xEE}), std::nullopt},
        {"cut short", with({'V', 'Y', 'R', '+', 0x01, 0x00, 0x00, 0x08}), std::nullopt},
        {"other tag", with({'V', 'Y', 'R', '-', 0x01, 0x00, 0x00, 0x08, 0x00}), std::nullopt},
        {"other version", with({'V', 'Y', 'R', '+', 0x02, 0x00, 0x00, 0x08, 0x00}), std::nullopt},
        {"window 0", with({'V', 'Y', 'R', '+', 0x01, 0x00, 0x00, 0x00, 0x00}), std::nullopt},
        {"longer tails are read up to the window", with({'V', 'Y', 'R', '+', 0x01, 0x00, 0x01, 0x00, 0x00, 0xFE}), 65536u},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.got.has_value(), c.window.has_value()) << c.name;
        if (c.got) {
            EXPECT_EQ(c.got->receive_window, *c.window) << c.name;
            EXPECT_FALSE(c.got->ack_lists) << c.name;
        }
    }

    // The flags byte after the window: bit 0 announces acknowledgement lists. A node that reads
    // only the nine bytes reads the same window.
    Bytes listed = d;
    append_flow_capability(listed, FlowCapability{2048, true});
    EXPECT_EQ(Bytes(listed.begin() + 69, listed.end()),
              (Bytes{'V', 'Y', 'R', '+', 0x01, 0x00, 0x00, 0x08, 0x00, 0x01}));
    const auto read = parse_flow_capability(listed);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->receive_window, 2048u);
    EXPECT_TRUE(read->ack_lists);
    EXPECT_FALSE(read->ack_floor);
    EXPECT_TRUE(with({'V', 'Y', 'R', '+', 0x01, 0x00, 0x00, 0x08, 0x00, 0xFF})->ack_lists);

    // Bit 1 announces lists with a floor; it means nothing without bit 0.
    Bytes floored = d;
    append_flow_capability(floored, FlowCapability{2048, true, true});
    EXPECT_EQ(floored.back(), 0x03);
    EXPECT_TRUE(parse_flow_capability(floored)->ack_floor);
    const auto alone = with({'V', 'Y', 'R', '+', 0x01, 0x00, 0x00, 0x08, 0x00, 0x02});
    EXPECT_FALSE(alone->ack_lists);
    EXPECT_FALSE(alone->ack_floor);
    Bytes unlisted = d;
    append_flow_capability(unlisted, FlowCapability{2048, false, true});
    EXPECT_EQ(unlisted.size(), 69u + 9u) << "no flags byte: a floor is announced only beside lists";

    // Bit 2 announces large DATA and path probes; only beside lists with a floor.
    Bytes large = d;
    append_flow_capability(large, FlowCapability{2048, true, true, true});
    EXPECT_EQ(large.back(), 0x07);
    EXPECT_TRUE(parse_flow_capability(large)->large_data);
    Bytes large_no_floor = d;
    append_flow_capability(large_no_floor, FlowCapability{2048, true, false, true});
    EXPECT_EQ(large_no_floor.back(), 0x01);
    EXPECT_FALSE(with({'V', 'Y', 'R', '+', 0x01, 0x00, 0x00, 0x08, 0x00, 0x05})->large_data);
    EXPECT_FALSE(with({'V', 'Y', 'R', '+', 0x01, 0x00, 0x00, 0x08, 0x00, 0x03})->large_data);
}

TEST(Transport, AckListCarriesAFlowsNumbersInOrderAndIsTakenOnlyWhole) {
    const std::uint32_t seqs[] = {7, 0x01020304, 9};
    std::uint8_t out[ACK_LIST_MAX_LEN];
    const auto n = write_ack_list(out, 0xA0B0C0D0, seqs);
    EXPECT_EQ(Bytes(out, out + n), (Bytes{0x07, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0, 3,  //
                                          0, 0, 0, 7, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 9}));
    const auto list = parse_ack_list(*parse_transport(ByteView(out, n)));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->flow, 0xA0B0C0D0u);
    ASSERT_EQ(list->count, 3u);
    EXPECT_EQ(list->seqs[0], 7u);
    EXPECT_EQ(list->seqs[1], 0x01020304u);
    EXPECT_EQ(list->seqs[2], 9u);

    auto parse = [](Type type, std::uint32_t count, std::size_t numbers) {
        return parse_ack_list(*parse_transport(encode_transport(type, 1, count, Bytes(4 * numbers, 0))));
    };
    struct Case { const char* name; bool taken; };
    const Case cases[] = {
        {"one number", parse(Type::ACK_LIST, 1, 1).has_value()},
        {"as many as a list holds", parse(Type::ACK_LIST, 32, 32).has_value()},
        {"no number", !parse(Type::ACK_LIST, 0, 0).has_value()},
        {"more than a list holds", !parse(Type::ACK_LIST, 33, 33).has_value()},
        {"fewer numbers than counted", !parse(Type::ACK_LIST, 3, 2).has_value()},
        {"more numbers than counted", !parse(Type::ACK_LIST, 2, 3).has_value()},
        {"a plain ACK", !parse(Type::ACK, 1, 1).has_value()},
        {"with a floor: one number", parse(Type::ACK_FLOOR, 1, 2).has_value()},
        {"with a floor: as many as a list holds", parse(Type::ACK_FLOOR, 32, 33).has_value()},
        {"with a floor: no number, the note of a full receiver", parse(Type::ACK_FLOOR, 0, 1).has_value()},
        {"with a floor: no number and no floor", !parse(Type::ACK_FLOOR, 0, 0).has_value()},
        {"with a floor: the floor missing", !parse(Type::ACK_FLOOR, 2, 2).has_value()},
        {"with a floor: more than counted", !parse(Type::ACK_FLOOR, 2, 4).has_value()},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.taken) << c.name;

    // With a floor: the floor comes first, then the same numbers.
    const auto m = write_ack_list(out, 0xA0B0C0D0, std::span(seqs).first(2), 0x11223344u);
    EXPECT_EQ(Bytes(out, out + m), (Bytes{0x08, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0, 2, 0x11, 0x22, 0x33, 0x44,  //
                                          0, 0, 0, 7, 0x01, 0x02, 0x03, 0x04}));
    const auto floored = parse_ack_list(*parse_transport(ByteView(out, m)));
    ASSERT_TRUE(floored.has_value());
    EXPECT_EQ(floored->floor, std::optional<std::uint32_t>(0x11223344u));
    ASSERT_EQ(floored->count, 2u);
    EXPECT_EQ(floored->seqs[1], 0x01020304u);
    EXPECT_FALSE(list->floor) << "an ACK_LIST has none";

    // The note of a full receiver: the floor alone.
    const auto k = write_ack_list(out, 0xA0B0C0D0, {}, 0x11223344u);
    EXPECT_EQ(Bytes(out, out + k), (Bytes{0x08, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}));
    const auto note = parse_ack_list(*parse_transport(ByteView(out, k)));
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->count, 0u);
    EXPECT_EQ(note->floor, std::optional<std::uint32_t>(0x11223344u));
}

TEST(Transport, HeaderIsBigEndianAndShortDatagramsAreIgnored) {
    const Bytes payload = bytes_of("xyz");
    // All eight number bytes differ, so swapped bytes or swapped A and B fields would change the
    // result.
    Bytes d = encode_transport(Type::DATA, 0x01020304, 0xA0B0C0D0, payload);
    EXPECT_EQ(d, (Bytes{0x02, 0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0, 'x', 'y', 'z'}));

    auto m = parse_transport(d);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, 0x02);
    EXPECT_EQ(m->a, 0x01020304u);
    EXPECT_EQ(m->b, 0xA0B0C0D0u);
    EXPECT_EQ(Bytes(m->payload.begin(), m->payload.end()), payload);

    // The payload argument defaults to empty, and a bare header is a valid datagram. One byte less
    // is not, as checked below.
    Bytes pong = encode_transport(Type::PONG, 7, 9);
    ASSERT_EQ(pong.size(), 9u);
    auto p = parse_transport(pong);
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->payload.empty());
    EXPECT_FALSE(parse_transport(ByteView(pong).first(8)).has_value());
    EXPECT_FALSE(parse_transport({}).has_value());

    // Exactly nine bytes, with no room for more: write_transport_header must not touch anything
    // past the header.
    std::uint8_t header[9];
    write_transport_header(header, Type::ACK, 1, 2);
    EXPECT_EQ(Bytes(header, header + 9), (Bytes{0x03, 0, 0, 0, 1, 0, 0, 0, 2}));
}

// Each end combines its own private key with the other's public key and passes the ids in the
// opposite order. Equal keys show that neither difference reaches the result.
TEST(Session, BothEndsOfAPunchDeriveTheSameKey) {
    KeyPair guest = generate_keypair();
    KeyPair host = generate_keypair();
    auto at_host = accept_peer(GUEST_ID, guest.public_key, host, HOST_ID);
    auto at_guest = accept_peer(HOST_ID, host.public_key, guest, GUEST_ID);
    ASSERT_TRUE(at_host.ok());
    ASSERT_TRUE(at_guest.ok());
    EXPECT_EQ(at_host->key, at_guest->key);
    EXPECT_EQ(at_host->peer_id, GUEST_ID);
    EXPECT_EQ(at_guest->peer_public, host.public_key);

    KeyPair other = generate_keypair();
    auto wrong = accept_peer(HOST_ID, other.public_key, guest, GUEST_ID);
    // A different but valid public key is no error to accept_peer; the mismatch shows up as a
    // session key that differs from the real one.
    ASSERT_TRUE(wrong.ok());
    EXPECT_NE(wrong->key, at_guest->key);
}

// --- HELLO ---

// The labels are part of the wire format: every node must produce these exact MACs.
TEST(Hmac, LabelsAreFixed) {
    // Compared with recorded text rather than with a value computed here. A changed label,
    // separator or port format would still let encoder and judge agree with each other, but not
    // with nodes already running.
    EXPECT_EQ(to_hex(hello_hmac("mavo", GUEST_ID)),
              "68eb9f448741627a714672748060dfc785d09e4ebec95c0ad6a8293861c0cf5d");
    EXPECT_EQ(to_hex(signal_hmac("s3cret", GUEST_ID, "203.0.113.7", 40000)),
              "77e3f4bba73a041501a3e926fb0d44b9fccf7824b344668b4c9d0937fcc02bba");
    EXPECT_EQ(to_hex(signal_hmac("", GUEST_ID, "203.0.113.7", 40000)),
              "4a48a1ace27e09244fe860dd5aa6ebe1d83e99249c1e864d4535d472e82a9293");
}

TEST(Hello, NewAndEncode) {
    KeyPair kp = generate_keypair();
    auto plain = hello_new(GUEST_ID, kp.public_key, std::nullopt);
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain->hmac.has_value());
    // Without a secret the message is 36 + 1 + 32 = 69 bytes; the MAC in the keyed case below adds
    // 32 and starts at byte 69.
    Bytes m = hello_encode(*plain);
    ASSERT_EQ(m.size(), 69u);
    EXPECT_EQ(std::string(m.begin(), m.begin() + 36), GUEST_ID);
    EXPECT_EQ(m[36], 0x00);
    EXPECT_TRUE(std::equal(kp.public_key.begin(), kp.public_key.end(), m.begin() + 37));

    // An empty secret is still a secret.
    auto keyed = hello_new(GUEST_ID, kp.public_key, std::string());
    ASSERT_TRUE(keyed.ok());
    Bytes k = hello_encode(*keyed);
    ASSERT_EQ(k.size(), 101u);
    Key32 mac = hello_hmac("", GUEST_ID);
    EXPECT_TRUE(std::equal(mac.begin(), mac.end(), k.begin() + 69));

    // Eight characters, and the message has to name that length.
    auto bad = hello_new("short-id", kp.public_key, std::nullopt);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "node id must be 36 bytes, got 8");
}

// The test framework builds a new fixture object for each test, so both key pairs are fresh every
// time and no test depends on another.
struct HelloFixture : ::testing::Test {
    KeyPair guest = generate_keypair();
    KeyPair host = generate_keypair();

    // The guest's HELLO as the host receives it.
    Bytes guest_hello(const std::optional<std::string>& secret) {
        // Dereferences the Result directly: GUEST_ID has the right length, the one thing hello_new
        // can refuse.
        return hello_encode(*hello_new(GUEST_ID, guest.public_key, secret));
    }
    // Plays the receiving side, with the host's key pair and id as its own.
    Result<Session> at_host(ByteView m, const std::optional<std::string>& secret) {
        return hello_accept(m, host, HOST_ID, secret);
    }
    // Derived from the guest's side, so a match shows that both ends agree and not merely that the
    // host's computation repeats itself.
    Key32 expected_key() { return accept_peer(HOST_ID, host.public_key, guest, GUEST_ID)->key; }
};

TEST_F(HelloFixture, AcceptedWithOrWithoutMacByLength) {
    struct Case {
        const char* name;
        Bytes message;
        std::optional<std::string> receiver_secret;
    };
    Bytes len100 = guest_hello(std::nullopt);
    len100.resize(100, 0xAB);  // 31 stray bytes: too few for a MAC, so no MAC
    // 101 bytes with a valid MAC, grown by 19. The MAC must be read from bytes 69 to 100 and not
    // from the end of the message.
    Bytes len120 = guest_hello("net");
    len120.resize(120, 0xCD);  // bytes after 100 are ignored
    // 69 bytes filled up to 101, so the length says there is a MAC but its 32 bytes are 0x77
    // throughout.
    Bytes garbage_mac = guest_hello(std::nullopt);
    garbage_mac.resize(101, 0x77);

    const Case cases[] = {
        {"69 bytes, receiver without secret", guest_hello(std::nullopt), std::nullopt},
        {"69 bytes, receiver with secret", guest_hello(std::nullopt), "net"},
        {"100 bytes count as no MAC", len100, "net"},
        {"101 bytes with the right MAC", guest_hello("net"), "net"},
        {"120 bytes with the right MAC", len120, "net"},
        {"receiver without secret ignores a MAC", garbage_mac, std::nullopt},
    };
    // SCOPED_TRACE adds the row's name to a failure inside the loop, which otherwise would report
    // the same source line for all rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = at_host(c.message, c.receiver_secret);
        ASSERT_TRUE(s.ok()) << s.error().chain();
        EXPECT_EQ(s->peer_id, GUEST_ID);
        EXPECT_EQ(s->peer_public, guest.public_key);
        EXPECT_EQ(s->key, expected_key());
    }
}

TEST_F(HelloFixture, RejectedInCheckOrder) {
    struct Case {
        const char* name;
        Bytes message;
        std::optional<std::string> receiver_secret;
        std::string error;
    };
    // The starting point for most of the broken messages: a valid 69-byte HELLO of which each copy
    // spoils one or two places.
    Bytes h = guest_hello(std::nullopt);
    Bytes short68(h.begin(), h.begin() + 68);
    short68[0] = 0xFF;  // length is checked before anything else
    Bytes bad_utf8 = h;
    bad_utf8[3] = 0xFF;
    // Two faults in one message: whichever check runs first decides the error, so the expected
    // text pins the order.
    bad_utf8[36] = 0x20;  // the identifier is checked before the separator
    Bytes space69 = h;
    space69[36] = 0x20;
    Bytes space100 = space69;
    // Longer than 69 bytes but still below the 101 at which a MAC is read, so the separator check
    // must fire with a secret set as well.
    space100.resize(100, 0);
    Bytes surrogate = h;
    // ED A0 80 would decode to U+D800. UTF-8 forbids surrogates, although the bytes have the shape
    // of a three-byte sequence.
    surrogate[0] = 0xED, surrogate[1] = 0xA0, surrogate[2] = 0x80;
    // Well-formed in length, id and separator, so the MAC check is the sole one that can refuse
    // it.
    Bytes wrong_mac = guest_hello("another secret");

    const Case cases[] = {
        {"empty", {}, std::nullopt, "hello too short: 0 bytes"},
        {"68 bytes", short68, "net", "hello too short: 68 bytes"},
        {"identifier not utf8", bad_utf8, std::nullopt, "node id is not utf8"},
        {"encoded surrogate in identifier", surrogate, std::nullopt, "node id is not utf8"},
        {"separator 0x20 at 69 bytes", space69, std::nullopt, "hello separator is not 0x00"},
        {"separator 0x20 at 100 bytes", space100, "net", "hello separator is not 0x00"},
        {"MAC made with another secret", wrong_mac, "net", "bad HMAC from " + GUEST_ID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = at_host(c.message, c.receiver_secret);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), c.error);
    }
}

TEST_F(HelloFixture, EveryMacByteCounts) {
    Bytes h = guest_hello("net");
    // Bytes 69 to 100 are the MAC. One bit is flipped in one byte at a time, so a comparison that
    // stopped early or skipped a byte would accept one of the 32 messages.
    for (std::size_t i = 69; i < 101; ++i) {
        Bytes m = h;
        m[i] ^= 0x01;
        auto s = at_host(m, "net");
        ASSERT_FALSE(s.ok()) << "byte " << i;
        EXPECT_EQ(s.error().message(), "bad HMAC from " + GUEST_ID);
    }
}

TEST_F(HelloFixture, DegeneratePeerKeyIsRefused) {
    Bytes h = guest_hello(std::nullopt);
    std::fill(h.begin() + 37, h.begin() + 69, 0);  // the all-zero point gives an all-zero shared value
    // Length, id and separator still hold and no secret is set, so the refusal has to come from
    // accept_peer.
    EXPECT_FALSE(at_host(h, std::nullopt).ok());
}

// --- SIGNAL ---

const std::string GOOD_IP = "203.0.113.7";
const std::string SECRET = "s3cret";
// Belongs to SECRET, GUEST_ID, GOOD_IP and port 40000 together. Changing any of the four means
// recomputing it, here and in the Hmac test.
const std::string GOOD_MAC = "77e3f4bba73a041501a3e926fb0d44b9fccf7824b344668b4c9d0937fcc02bba";

std::string upper(std::string s) {
    // The cast to unsigned char is required: toupper is undefined for negative values other than
    // EOF, and char may be signed.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The port is text and goes in without quotes, so a row can supply "-5", "40000.0" or a quoted
// string. Nothing is escaped, unlike in signal_message.
std::string body(std::string_view id, std::string_view ip, std::string_view port) {
    return fmt::format("{{\"id\":\"{}\",\"ip\":\"{}\",\"port\":{}}}\n", id, ip, port);
}

// The id is always GUEST_ID; rows that need a MAC vary the secret, the address or the port.
std::string mac_for(std::string_view secret, std::string_view ip, std::uint16_t port) {
    return to_hex(signal_hmac(secret, GUEST_ID, ip, port));
}

TEST(Signal, MessageIsTagMacAndJsonLine) {
    EXPECT_EQ(signal_message(GUEST_ID, GOOD_IP, 40000, SECRET),
              "VYR-SIGNAL/1 " + GOOD_MAC + "\n" + body(GUEST_ID, GOOD_IP, "40000"));
    // A text that would break the JSON is escaped, and the MAC still covers the text itself.
    const std::string odd_ip = "1.2.3.4\",\"x\":\"";
    const std::string msg = signal_message(GUEST_ID, odd_ip, 9, "k");
    const auto nl = msg.find('\n');
    auto j = judge_signal(msg.substr(0, nl + 1), msg.substr(nl + 1), std::string("k"));
    // The judge gets the address back unescaped. A verdict of bad rather than deny then proves
    // that the MAC matched, since a mismatch would have returned before the address was parsed.
    EXPECT_EQ(j.address, odd_ip);
    EXPECT_EQ(j.verdict, SignalVerdict::bad);  // passes the MAC, but is no socket address
}

TEST(Signal, ReceiverRules) {
    using V = SignalVerdict;
    // An empty optional turns the MAC check off, so the rows using it isolate the rules for the
    // JSON fields and the address.
    const std::optional<std::string> none;
    const std::optional<std::string> secret = SECRET;
    struct Case {
        const char* name;
        std::string line1;
        std::string line2;
        std::optional<std::string> secret;
        V verdict;
    };
    const std::string good_body = body(GUEST_ID, GOOD_IP, "40000");
    // Ends in one space, so the MAC can be appended directly. The row with two spaces spells the
    // tag out, because the second piece is then empty.
    const std::string tag = "VYR-SIGNAL/1 ";
    // The verdict tells which stage refused. Unusable fields are bad whatever the MAC; a wrong MAC
    // over usable fields is deny; an unusable address behind a right MAC is bad again. The row for
    // 65537 signs port 1, the value left after reduction to 16 bits (65537 - 65536), while 65536
    // leaves 0. Dropping one hex digit leaves an odd 63, and dropping two leaves 31 whole bytes,
    // so the two rows reach different parts of the same check.
    const Case cases[] = {
        {"right MAC", tag + GOOD_MAC + "\n", good_body, secret, V::ok},
        {"first word not examined", "HELLO/7 " + GOOD_MAC, good_body, secret, V::ok},
        {"lines trimmed", "  " + tag + GOOD_MAC + " \r\n", "\t " + good_body + "\r\n", secret, V::ok},
        {"upper-case hex", tag + upper(GOOD_MAC), good_body, secret, V::ok},
        {"63 hex digits", tag + GOOD_MAC.substr(1), good_body, secret, V::deny},
        {"not hex", tag + std::string(64, 'g'), good_body, secret, V::deny},
        {"31 bytes of hex", tag + GOOD_MAC.substr(2), good_body, secret, V::deny},
        {"MAC of another secret", tag + mac_for("other", GOOD_IP, 40000), good_body, secret, V::deny},
        {"no MAC while a secret is set", "VYR-SIGNAL/1", good_body, secret, V::deny},
        {"MAC is the second token only", "VYR-SIGNAL/1  " + GOOD_MAC, good_body, secret, V::deny},
        {"MAC over another port", tag + GOOD_MAC, body(GUEST_ID, GOOD_IP, "40001"), secret, V::deny},
        {"no secret: any MAC text", tag + "whatever", good_body, none, V::ok},
        {"no secret: no MAC at all", "", good_body, none, V::ok},
        {"no secret: empty MAC key MAC", tag + mac_for("", GOOD_IP, 40000), good_body, none, V::ok},
        {"port 65536 counts as 0", tag, body(GUEST_ID, GOOD_IP, "65536"), none, V::bad},
        {"port 65537 counts as 1", tag + mac_for(SECRET, GOOD_IP, 1), body(GUEST_ID, GOOD_IP, "65537"),
         secret, V::ok},
        {"port 0", tag, body(GUEST_ID, GOOD_IP, "0"), none, V::bad},
        {"negative port", tag, body(GUEST_ID, GOOD_IP, "-5"), none, V::bad},
        {"fractional port", tag, body(GUEST_ID, GOOD_IP, "40000.0"), none, V::bad},
        {"port as string", tag, body(GUEST_ID, GOOD_IP, "\"40000\""), none, V::bad},
        {"35-byte id", tag, body(GUEST_ID.substr(1), GOOD_IP, "40000"), none, V::bad},
        {"37-byte id", tag, body(GUEST_ID + "5", GOOD_IP, "40000"), none, V::bad},
        {"id not a string", tag, R"({"id":7,"ip":"203.0.113.7","port":40000})", none, V::bad},
        {"empty ip", tag, body(GUEST_ID, "", "40000"), none, V::bad},
        {"missing ip", tag, fmt::format(R"({{"id":"{}","port":40000}})", GUEST_ID), none, V::bad},
        {"not JSON", tag, "id=" + GUEST_ID, none, V::bad},
        {"JSON but not an object", tag, "[1,2,3]", none, V::bad},
        {"empty line 2", tag, "", none, V::bad},
        {"duplicate member", tag,
         fmt::format(R"({{"id":"{}","ip":"203.0.113.7","ip":"198.51.100.1","port":40000}})", GUEST_ID),
         none, V::bad},
        {"IPv6 without brackets", tag, body(GUEST_ID, "2001:db8::1", "40000"), none, V::bad},
        {"IPv6 without brackets, right MAC", tag + mac_for(SECRET, "2001:db8::1", 40000),
         body(GUEST_ID, "2001:db8::1", "40000"), secret, V::bad},
        {"IPv6 in brackets", tag, body(GUEST_ID, "[2001:db8::1]", "40000"), none, V::ok},
        {"host name", tag, body(GUEST_ID, "example.com", "40000"), none, V::bad},
        {"address with a port of its own", tag, body(GUEST_ID, "1.2.3.4:80", "40000"), none, V::bad},
        {"MAC checked before the address", tag + "00", body(GUEST_ID, "not-an-ip", "40000"), secret,
         V::deny},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = judge_signal(c.line1, c.line2, c.secret);
        EXPECT_EQ(j.verdict, c.verdict);
        // The endpoint must be set exactly when the verdict is ok, so a caller never finds one on
        // a refused signal.
        EXPECT_EQ(j.endpoint.has_value(), c.verdict == V::ok);
    }
}

TEST(Signal, AcceptedSignalNamesTheEndpoint) {
    auto j = judge_signal("VYR-SIGNAL/1 " + GOOD_MAC, body(GUEST_ID, GOOD_IP, "40000"), SECRET);
    ASSERT_EQ(j.verdict, SignalVerdict::ok);
    EXPECT_EQ(j.id, GUEST_ID);
    EXPECT_EQ(j.address, GOOD_IP);
    EXPECT_EQ(j.port, 40000);
    ASSERT_TRUE(j.endpoint.has_value());
    // Compared as an endpoint, not as text: the address and the port have both passed through the
    // parser.
    EXPECT_EQ(*j.endpoint, asio::ip::udp::endpoint(asio::ip::make_address("203.0.113.7"), 40000));

    auto v6 = judge_signal("", body(GUEST_ID, "[::1]", "9"), std::nullopt);
    ASSERT_TRUE(v6.endpoint.has_value());
    EXPECT_EQ(*v6.endpoint, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 9));

    // A denied signal still names who claimed it, for the host's log line.
    auto denied = judge_signal("VYR-SIGNAL/1 00", body(GUEST_ID, GOOD_IP, "40000"), SECRET);
    EXPECT_EQ(denied.verdict, SignalVerdict::deny);
    EXPECT_EQ(denied.id, GUEST_ID);
}

TEST(Signal, GuestMessagePassesTheHostJudge) {
    // The last secret is not ASCII: the MAC is keyed with the raw bytes of the string, so
    // multi-byte characters need no special handling.
    for (const std::string secret : {"", "s3cret", "пароль"}) {
        SCOPED_TRACE(secret);
        const std::string msg = signal_message(GUEST_ID, GOOD_IP, 5555, secret);
        const auto nl = msg.find('\n');
        // The sender's own output goes in unchanged, so encoder and judge must agree on the line
        // split, the escaping and the MAC input.
        auto j = judge_signal(msg.substr(0, nl + 1), msg.substr(nl + 1), secret);
        EXPECT_EQ(j.verdict, SignalVerdict::ok);
        // The same message against a secret one character longer. Without this, a judge that
        // skipped the MAC check would pass the line above too.
        EXPECT_EQ(judge_signal(msg.substr(0, nl + 1), msg.substr(nl + 1), secret + "x").verdict,
                  SignalVerdict::deny);
    }
}

}  // namespace
}  // namespace vyr
