// A connection's bytes as the tracker server reads them: the request reader at every length, as
// if the bytes came one at a time, then the query helpers on the path it read. The first input
// byte says whether the peer has closed its side.
#include "check.h"
#include "tracker/tracker_server.h"

using namespace vyr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool closed = data[0] & 1;
    const std::string_view in = fuzz::text(data + 1, size - 1);
    const ReadOutcome out = read_request(in, closed);
    if (const auto* r = std::get_if<HttpRequest>(&out)) {
        // Invalid UTF-8 is read as U+FFFD: three bytes for one at most.
        FUZZ_CHECK(r->method.size() + r->path.size() + r->body.size() <= 3 * in.size());
        (void)percent_decode(r->path);
        (void)query_param(r->path, "node");
        (void)query_param(r->path, "secret");
    } else if (const auto* d = std::get_if<DropRequest>(&out)) {
        FUZZ_CHECK(!d->reason.empty());
    } else {
        FUZZ_CHECK(!closed);
    }
    return 0;
}
