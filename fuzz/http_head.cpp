// An HTTP proxy client's bytes as the local proxy reads them: the head's end, then the request,
// then a chunked body after the head.
#include "check.h"
#include "proxy/http.h"

using namespace vyr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in = fuzz::bytes(data, size);
    auto len = http_head_length(in);
    if (!len) {
        FUZZ_CHECK(size <= HTTP_HEAD_LIMIT);
        return 0;
    }
    FUZZ_CHECK(*len <= size);
    const ByteView head = in.first(*len);
    const ProxyHttpRequest r = parse_proxy_http_request(head);
    if (r.kind == ProxyHttpRequest::Kind::plain) {
        // The head for the origin: a request line, its own Host, and the blank line; invalid UTF-8
        // in the head comes back as U+FFFD (three bytes for one).
        FUZZ_CHECK(!r.forward.empty());
        FUZZ_CHECK(r.forward.size() <= 3 * head.size() + r.host.size() + 256);
    }
    // Whatever follows the head, read as a chunked body, ends or is refused without reading past it.
    ChunkedBodyEnd body;
    std::string reason;
    if (auto taken = body.feed(in.subspan(*len), reason)) FUZZ_CHECK(*taken <= size - *len);
    return 0;
}
