// The stream frame codec: encoding and the decoder's record rules.
#include "wire/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace vyr {
namespace {

// Checks the stream frame codec by feeding a FrameDecoder encoded and hand-built bytes and
// comparing the frames that come out. The tests join records with concat, push them in with feed
// and pull complete frames out through drain, and expect_frame compares the fields. raw_record
// sets its two length fields independently of the body, which gives records whose lengths
// disagree. A decoder keeps unfinished bytes between feeds, so each test or case starts with a
// fresh one, and take_rest shows what was left unconsumed.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A raw record: length field, type, a, b, payload-length field, then `body` (whatever it holds).
// (Built in one allocation: g++ 12 warned -Warray-bounds, falsely, at an insert into a vector
// made from the 13 header bytes alone.)
Bytes raw_record(std::uint16_t length, std::uint16_t payload_len, const Bytes& body) {
    // Both lengths go out high byte first, and the cast keeps only the low byte: 300 (0x012C)
    // becomes 0x01, 0x2C. Type 0x02, a = 1 and b = 2 are fixed, and callers compare against them.
    const std::uint8_t head[] = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                                 0x02, 0, 0, 0, 1, 0, 0, 0, 2,
                                 static_cast<std::uint8_t>(payload_len >> 8), static_cast<std::uint8_t>(payload_len)};
    Bytes r(sizeof head + body.size());
    std::copy(std::begin(head), std::end(head), r.begin());
    std::copy(body.begin(), body.end(), r.begin() + sizeof head);
    return r;
}

// Stops at the first empty result, so next() has to step over a bad record by itself; an empty
// answer for one would hide the frames behind it.
std::vector<Frame> drain(FrameDecoder& d) {
    std::vector<Frame> out;
    while (auto f = d.next()) out.push_back(std::move(*f));
    return out;
}

void expect_frame(const Frame& f, std::uint8_t type, std::uint32_t a, std::uint32_t b, const Bytes& payload) {
    EXPECT_EQ(f.type, type);
    EXPECT_EQ(f.a, a);
    EXPECT_EQ(f.b, b);
    EXPECT_EQ(f.payload, payload);
}

TEST(Frame, EncodedHeaderIsBigEndian) {
    // The length field leaves out its own two bytes: 11 for type, a, b and payload length, plus 2
    // of payload, make 13.
    Bytes f = encode_frame(0x01, 0x0A0B0C0D, 0x01020304, bytes_of("ab"));
    EXPECT_EQ(f, (Bytes{0x00, 13, 0x01, 0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02, 0x03, 0x04, 0x00, 0x02, 'a', 'b'}));
    EXPECT_EQ(encode_frame(0x05, 0, 0).size(), FRAME_HEADER_LEN);
}

TEST(Frame, OneAndAHalfFramesThenTheRest) {
    const Bytes first = encode_frame(0x02, 7, 0, bytes_of("hello"));
    const Bytes second = encode_frame(0x04, 7, 0);
    const Bytes stream = concat({first, second});
    // The first frame is 13 + 5 = 18 bytes and the second 13, so the cut at 18 + 6 = 24 falls
    // inside the second header.
    const std::size_t cut = first.size() + second.size() / 2;

    FrameDecoder d;
    d.feed(ByteView(stream).first(cut));
    auto frames = drain(d);
    ASSERT_EQ(frames.size(), 1u);
    expect_frame(frames[0], 0x02, 7, 0, bytes_of("hello"));

    // The same decoder must join these 7 bytes to the 6 it kept.
    d.feed(ByteView(stream).subspan(cut));
    frames = drain(d);
    ASSERT_EQ(frames.size(), 1u);
    expect_frame(frames[0], 0x04, 7, 0, {});
    EXPECT_TRUE(d.take_rest().empty());
}

TEST(Frame, BadRecordsAreSkippedAndTheDecoderStaysInStep) {
    const Bytes good = encode_frame(0x06, 1, 2);
    struct Case {
        const char* name;
        Bytes record;
    };
    // A record needs at least 11 bytes after its length field. The one of length 10 does carry its
    // ten bytes, so a correct skip lands exactly on the next good frame.
    const Case cases[] = {
        {"length 0", {0x00, 0x00}},
        {"length 10", {0x00, 10, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // The record claims 100 payload bytes but holds 3; the trailing 3 bytes look like a frame
        // header start and must not be read as one.
        {"payload length beyond the record", raw_record(11 + 3, 100, {0x00, 0x20, 0x02})},
        {"payload length one beyond", raw_record(11 + 3, 4, {1, 2, 3})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder d;
        d.feed(concat({good, c.record, good}));
        auto frames = drain(d);
        // The frame behind the bad record comes out intact only if the skip had the right size.
        ASSERT_EQ(frames.size(), 2u);
        expect_frame(frames[0], 0x06, 1, 2, {});
        expect_frame(frames[1], 0x06, 1, 2, {});
        EXPECT_TRUE(d.take_rest().empty());
    }
}

TEST(Frame, BytesBeyondThePayloadInsideARecordAreIgnored) {
    FrameDecoder d;
    // The record spans 11 + 6 bytes after its length field but declares 2 as payload, so the next
    // record starts after JUNK, not after "ok".
    d.feed(concat({raw_record(11 + 6, 2, bytes_of("okJUNK")), encode_frame(0x04, 9, 0)}));
    auto frames = drain(d);
    ASSERT_EQ(frames.size(), 2u);
    expect_frame(frames[0], 0x02, 1, 2, bytes_of("ok"));
    expect_frame(frames[1], 0x04, 9, 0, {});
}

TEST(Frame, ByteAtATimeGivesTheSameFrames) {
    Bytes big(FRAME_MAX_PAYLOAD);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes stream = concat({
        encode_frame(0x0B, 0, 0, Bytes(69, 0x41)),
        raw_record(11, 0, {}),                 // the smallest valid record, empty payload
        Bytes{0x00, 0x03, 1, 2, 3},            // too short: skipped
        encode_frame(0x02, 0xFFFFFFFF, 42, big),
        encode_frame(0x04, 3, 0),
    });

    FrameDecoder whole;
    whole.feed(stream);
    const auto expected = drain(whole);
    // Five records went in and one was skipped, which puts the big frame at index 2.
    ASSERT_EQ(expected.size(), 4u);
    expect_frame(expected[2], 0x02, 0xFFFFFFFF, 42, big);

    FrameDecoder d;
    std::vector<Frame> got;
    for (std::uint8_t b : stream) {
        d.feed(ByteView(&b, 1));
        // Draining after every byte also covers each point at which a record can be incomplete.
        for (auto& f : drain(d)) got.push_back(std::move(f));
    }
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        expect_frame(got[i], expected[i].type, expected[i].a, expected[i].b, expected[i].payload);
    }
    EXPECT_TRUE(d.take_rest().empty());
}

TEST(Frame, RestHoldsTheUnconsumedBytes) {
    const Bytes first = encode_frame(0x0B, 0, 0, bytes_of("hi"));
    // Announces 20 bytes but holds 3 of them, so it stays buffered.
    const Bytes partial = {0x00, 20, 0x02, 0, 0};
    FrameDecoder d;
    d.feed(concat({first, partial}));
    ASSERT_TRUE(d.next().has_value());
    EXPECT_FALSE(d.next().has_value());
    EXPECT_EQ(d.take_rest(), partial);
    EXPECT_FALSE(d.next().has_value());  // the decoder starts empty again
}

}  // namespace
}  // namespace vyr
