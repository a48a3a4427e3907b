// The stream frame decoder fed arbitrary bytes in arbitrary pieces: it consumes every complete
// record, never hands out more than a record holds, and a valid stream survives any chunking.
#include "wire/frame.h"
#include "testing/fuzz.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vyr {
namespace {

using namespace test;

constexpr std::uint32_t SEED = 0x5eed'f4a3;

// Feeds `stream` in random pieces (1..max_piece bytes), draining after every piece.
std::vector<Frame> feed_in_pieces(FrameDecoder& d, const Bytes& stream, std::mt19937& rng,
                                  std::size_t max_piece) {
    std::vector<Frame> out;
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t n = std::min(stream.size() - at, pick(rng, 1, max_piece));
        d.feed(ByteView(stream.data() + at, n));
        at += n;
        while (auto f = d.next()) out.push_back(std::move(*f));
    }
    return out;
}

// Walks the records of `stream` as the format defines them: how many whole records it holds,
// the largest body among them, and how many bytes trail after the last whole record.
struct Walk {
    std::size_t records = 0;
    std::size_t largest_body = 0;
    std::size_t trailing = 0;
};
Walk walk_records(const Bytes& stream) {
    Walk w;
    std::size_t at = 0;
    while (stream.size() - at >= 2) {
        const std::size_t n = (std::size_t{stream[at]} << 8) | stream[at + 1];
        if (stream.size() - at - 2 < n) break;
        ++w.records;
        w.largest_body = std::max(w.largest_body, n);
        at += 2 + n;
    }
    w.trailing = stream.size() - at;
    return w;
}

TEST(FrameDecoderFuzz, RandomBytesInRandomPiecesAreConsumedRecordByRecord) {
    std::mt19937 rng(SEED);
    for (int round = 0; round < 400; ++round) {
        // Short length fields keep records complete often enough to matter.
        Bytes stream;
        const std::size_t records = pick(rng, 0, 30);
        for (std::size_t r = 0; r < records; ++r) {
            const std::size_t body = pick(rng, 0, 40);
            stream.push_back(static_cast<std::uint8_t>(body >> 8));
            stream.push_back(static_cast<std::uint8_t>(body));
            auto junk = noise_bytes(rng, body);
            stream.insert(stream.end(), junk.begin(), junk.end());
        }
        auto tail = noise_bytes(rng, pick(rng, 0, 8));
        stream.insert(stream.end(), tail.begin(), tail.end());

        const Walk w = walk_records(stream);
        FrameDecoder d;
        auto frames = feed_in_pieces(d, stream, rng, 17);
        EXPECT_LE(frames.size(), w.records) << "round " << round;
        for (const auto& f : frames) {
            // The payload always fits inside one record's body after the 11 header bytes.
            EXPECT_LE(f.payload.size() + 11, w.largest_body) << "round " << round;
        }
        // Every complete record is consumed, whatever it holds; only the partial tail stays.
        EXPECT_EQ(d.take_rest().size(), w.trailing) << "round " << round;
    }
}

TEST(FrameDecoderFuzz, PureNoiseNeverYieldsAnOversizedFrame) {
    std::mt19937 rng(SEED + 1);
    for (int round = 0; round < 60; ++round) {
        const Bytes stream = noise_bytes(rng, pick(rng, 0, 200'000));
        const Walk w = walk_records(stream);
        FrameDecoder d;
        auto frames = feed_in_pieces(d, stream, rng, 5000);
        EXPECT_LE(frames.size(), w.records);
        for (const auto& f : frames) { EXPECT_LE(f.payload.size() + 11, w.largest_body); }
        EXPECT_EQ(d.take_rest().size(), w.trailing);
    }
}

TEST(FrameDecoderFuzz, ValidFramesSurviveAnyChunking) {
    std::mt19937 rng(SEED + 2);
    for (int round = 0; round < 120; ++round) {
        std::vector<Frame> sent;
        Bytes stream;
        const std::size_t count = pick(rng, 1, 20);
        for (std::size_t i = 0; i < count; ++i) {
            Frame f;
            f.type = static_cast<std::uint8_t>(rng());
            f.a = static_cast<std::uint32_t>(rng());
            f.b = static_cast<std::uint32_t>(rng());
            // Now and then a payload at the very limit.
            const std::size_t len = pick(rng, 0, 9) == 0 ? FRAME_MAX_PAYLOAD : pick(rng, 0, 1500);
            f.payload = noise_bytes(rng, len);
            auto bytes = encode_frame(f.type, f.a, f.b, f.payload);
            ASSERT_EQ(bytes.size(), FRAME_HEADER_LEN + len);
            stream.insert(stream.end(), bytes.begin(), bytes.end());
            sent.push_back(std::move(f));
        }
        FrameDecoder d;
        // Piece sizes from one byte to many records at once.
        const std::size_t max_piece = round % 3 == 0 ? 1 : round % 3 == 1 ? 7 : 70'000;
        auto got = feed_in_pieces(d, stream, rng, max_piece);
        ASSERT_EQ(got.size(), sent.size()) << "round " << round;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(got[i].type, sent[i].type);
            EXPECT_EQ(got[i].a, sent[i].a);
            EXPECT_EQ(got[i].b, sent[i].b);
            EXPECT_EQ(got[i].payload, sent[i].payload) << "round " << round << " frame " << i;
        }
        EXPECT_TRUE(d.take_rest().empty());
    }
}

TEST(FrameDecoderFuzz, MutatedRecordsDoNotDesynchroniseTheFramesAfterThem) {
    std::mt19937 rng(SEED + 3);
    for (int round = 0; round < 300; ++round) {
        // A damaged record (length field kept, anything inside changed) followed by good frames.
        const Bytes payload = noise_bytes(rng, pick(rng, 0, 64));
        Bytes bad = encode_frame(0x02, 1, 2, payload);
        for (std::size_t k = 2; k < bad.size(); ++k) {
            if (pick(rng, 0, 3) == 0) bad[k] = static_cast<std::uint8_t>(rng());
        }
        // Payload length field at its extremes now and then.
        if (round % 4 == 0) bad[11] = bad[12] = 0xFF;
        if (round % 4 == 1) bad[11] = bad[12] = 0x00;

        const Bytes good1 = encode_frame(0x05, 7, 8, noise_bytes(rng, pick(rng, 0, 32)));
        const Bytes good2 = encode_frame(0x04, 9, 0);
        Bytes stream = bad;
        stream.insert(stream.end(), good1.begin(), good1.end());
        stream.insert(stream.end(), good2.begin(), good2.end());

        FrameDecoder d;
        auto frames = feed_in_pieces(d, stream, rng, 1 + round % 13);
        ASSERT_GE(frames.size(), 2u) << "round " << round;
        ASSERT_LE(frames.size(), 3u) << "round " << round;
        if (frames.size() == 3) { EXPECT_LE(frames[0].payload.size(), payload.size()); }
        EXPECT_EQ(frames[frames.size() - 2].type, 0x05);
        EXPECT_EQ(frames[frames.size() - 2].a, 7u);
        EXPECT_EQ(frames.back().type, 0x04);
        EXPECT_EQ(frames.back().a, 9u);
        EXPECT_TRUE(d.take_rest().empty());
    }
}

TEST(FrameDecoderFuzz, EveryTruncationOfAValidFrameWaitsAndTheRestCompletesIt) {
    std::mt19937 rng(SEED + 4);
    const Bytes full = encode_frame(0x0B, 0, 0, noise_bytes(rng, 101));
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
        FrameDecoder d;
        d.feed(ByteView(full.data(), cut));
        EXPECT_FALSE(d.next().has_value()) << cut;
        d.feed(ByteView(full.data() + cut, full.size() - cut));
        auto f = d.next();
        ASSERT_TRUE(f.has_value()) << cut;
        EXPECT_EQ(f->payload, Bytes(full.begin() + FRAME_HEADER_LEN, full.end()));
        EXPECT_FALSE(d.next().has_value());
    }
}

}  // namespace
}  // namespace vyr
