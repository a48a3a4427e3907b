#include "wire/frame.h"

#include <cassert>

namespace vyr {

namespace {

// The length field counts everything after itself: type, a, b, payload length and payload.
constexpr std::size_t LENGTH_FIELD_LEN = 2;
// A record must at least hold type (1), a (4), b (4) and the payload length (2).
constexpr std::size_t RECORD_HEADER_LEN = FRAME_HEADER_LEN - LENGTH_FIELD_LEN;  // 11
// Consumed bytes are dropped from the front of the buffer once they pass this size.
constexpr std::size_t COMPACT_THRESHOLD = 4096;

void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

std::uint16_t get_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace

Bytes encode_frame(std::uint8_t type, std::uint32_t a, std::uint32_t b, ByteView payload) {
    assert(payload.size() <= FRAME_MAX_PAYLOAD);
    Bytes out;
    out.reserve(FRAME_HEADER_LEN + payload.size());
    put_u16(out, static_cast<std::uint16_t>(RECORD_HEADER_LEN + payload.size()));
    out.push_back(type);
    put_u32(out, a);
    put_u32(out, b);
    put_u16(out, static_cast<std::uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void FrameDecoder::feed(ByteView chunk) {
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ >= COMPACT_THRESHOLD) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    buf_.insert(buf_.end(), chunk.begin(), chunk.end());
}

std::optional<Frame> FrameDecoder::next() {
    while (buf_.size() - pos_ >= LENGTH_FIELD_LEN) {
        const std::uint8_t* p = buf_.data() + pos_;
        const std::size_t n = get_u16(p);
        if (buf_.size() - pos_ < LENGTH_FIELD_LEN + n) return std::nullopt;  // wait for the rest
        // The whole record is consumed whatever it holds, so a bad one never stalls the stream.
        pos_ += LENGTH_FIELD_LEN + n;
        if (n < RECORD_HEADER_LEN) continue;
        const std::uint8_t* r = p + LENGTH_FIELD_LEN;
        const std::size_t payload_len = get_u16(r + 9);
        if (payload_len + RECORD_HEADER_LEN > n) continue;
        Frame f;
        f.type = r[0];
        f.a = get_u32(r + 1);
        f.b = get_u32(r + 5);
        f.payload.assign(r + RECORD_HEADER_LEN, r + RECORD_HEADER_LEN + payload_len);
        return f;
    }
    return std::nullopt;
}

Bytes FrameDecoder::take_rest() {
    Bytes rest(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end());
    buf_.clear();
    pos_ = 0;
    return rest;
}

}  // namespace vyr
