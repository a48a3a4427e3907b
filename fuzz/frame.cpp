// A TCP session's byte stream through the frame decoder. The stream is fed whole to one decoder
// and in pieces (sizes taken from the input's first bytes) to another: both must yield the same
// frames and keep the same rest.
#include "check.h"
#include "wire/frame.h"

#include <vector>

using namespace vyr;

namespace {
std::vector<Frame> drain(FrameDecoder& d) {
    std::vector<Frame> out;
    while (auto f = d.next()) out.push_back(std::move(*f));
    return out;
}
bool same(const Frame& x, const Frame& y) {
    return x.type == y.type && x.a == y.a && x.b == y.b && x.payload == y.payload;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint8_t* cuts = data;  // four piece sizes, used in turn
    const ByteView stream = fuzz::bytes(data + 4, size - 4);

    FrameDecoder whole;
    whole.feed(stream);
    const std::vector<Frame> expected = drain(whole);
    for (const Frame& f : expected) FUZZ_CHECK(f.payload.size() <= FRAME_MAX_PAYLOAD);

    FrameDecoder pieces;
    std::vector<Frame> got;
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < stream.size(); ++i) {
        const std::size_t n = std::min<std::size_t>(stream.size() - pos, std::size_t{cuts[i % 4]} + 1);
        pieces.feed(stream.subspan(pos, n));
        pos += n;
        for (auto& f : drain(pieces)) got.push_back(std::move(f));
    }
    FUZZ_CHECK(got.size() == expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(same(got[i], expected[i]));
    FUZZ_CHECK(whole.take_rest() == pieces.take_rest());

    // Every frame decoded re-encodes to a record the decoder reads back as itself.
    for (const Frame& f : expected) {
        FrameDecoder back;
        back.feed(encode_frame(f.type, f.a, f.b, f.payload));
        auto g = back.next();
        FUZZ_CHECK(g.has_value() && same(*g, f));
    }
    return 0;
}
