// JSON the tracker API carries: the "/nodes" and "/pending" answers a node reads, and the
// "/register" and "/punch" bodies the tracker server reads. Lists that read write back to
// themselves.
#include "check.h"
#include "tracker/tracker.h"
#include "tracker/tracker_server.h"

using namespace vyr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::text(data, size);
    if (auto n = parse_node_list(in)) {
        auto again = parse_node_list(node_list_json(*n));
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(*again == *n);
    } else {
        FUZZ_CHECK(!n.error().message().empty());
    }
    if (auto p = parse_pending_list(in)) {
        auto again = parse_pending_list(pending_list_json(*p));
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(*again == *p);
    }
    if (auto rec = parse_node_rec(in)) (void)node_recs_json({*rec});
    (void)parse_req(in);
    return 0;
}
