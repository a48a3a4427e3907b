// Stream frames carried over a TCP session to an exit:
//   length (u16: 11 + payload) | type (u8) | a (u32) | b (u32) | payload length (u16) | payload
#pragma once

#include "wire/crypto.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace vyr {

inline constexpr std::size_t FRAME_HEADER_LEN = 13;
inline constexpr std::size_t FRAME_MAX_PAYLOAD = 65524;

struct Frame {
    std::uint8_t type = 0;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    Bytes payload;
};

// Header and payload; the payload must not exceed FRAME_MAX_PAYLOAD.
Bytes encode_frame(std::uint8_t type, std::uint32_t a, std::uint32_t b, ByteView payload = {});

// Accumulates a byte stream and yields whole frames. Records too short or whose payload length
// does not fit are consumed and skipped, so the decoder stays in step.
class FrameDecoder {
public:
    void feed(ByteView chunk);
    // The next complete frame, or nothing until more bytes arrive.
    std::optional<Frame> next();
    // Bytes buffered but not yet consumed.
    Bytes take_rest();

private:
    Bytes buf_;
    std::size_t pos_ = 0;
};

}  // namespace vyr
