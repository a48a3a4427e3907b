// An HTTP proxy client's bytes as the local proxy reads them: the head's end, then the request.
#include "check.h"
#include "proxy/socks5.h"

using namespace vyr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in = fuzz::bytes(data, size);
    auto len = http_head_length(in);
    if (!len) {
        FUZZ_CHECK(size <= HTTP_HEAD_LIMIT);
        return 0;
    }
    FUZZ_CHECK(*len <= size);
    const ProxyHttpRequest r = parse_proxy_http_request(in, *len);
    if (r.kind == ProxyHttpRequest::Kind::plain) {
        // The rewritten request line, then every byte after the head's first line.
        FUZZ_CHECK(r.forward.size() >= r.method.size() + r.path.size() + 12);
        FUZZ_CHECK(r.forward.size() <= r.method.size() + r.path.size() + 12 + size);
    }
    return 0;
}
