// One UDP datagram as the host's and the guest's receive loops read it: a punch datagram
// (PUNCH_REQ, PUNCH_ACK, PUNCH_PREPARE) or a transport datagram (SYN_ACK, DATA, ACK, ACK_LIST,
// ACK_FLOOR, ...).
#include "check.h"
#include "wire/protocol.h"

using namespace vyr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView d = fuzz::bytes(data, size);
    if (auto p = parse_punch(d)) {
        FUZZ_CHECK(size >= PUNCH_LEN);
        FUZZ_CHECK(p->id.size() == NODE_ID_LEN);
        // The identifier and key read back into the same datagram.
        auto again = encode_punch(static_cast<Type>(data[0]), p->id, p->public_key);
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(again->size() == PUNCH_LEN && std::equal(again->begin(), again->end(), data));
    }
    // A punch's flow-control tail: each flag only beside those it needs, and what it announced
    // reads back the same once written again.
    if (auto c = parse_flow_capability(d)) {
        FUZZ_CHECK(size >= PUNCH_LEN + FLOW_CAPABILITY_LEN && c->receive_window != 0);
        FUZZ_CHECK(!c->ack_floor || c->ack_lists);
        FUZZ_CHECK(!c->large_data || c->ack_floor);
        Bytes again(data, data + PUNCH_LEN);
        append_flow_capability(again, *c);
        const auto back = parse_flow_capability(again);
        FUZZ_CHECK(back && back->receive_window == c->receive_window && back->ack_lists == c->ack_lists &&
                   back->ack_floor == c->ack_floor && back->large_data == c->large_data);
    }
    if (auto t = parse_transport(d)) {
        FUZZ_CHECK(size >= TRANSPORT_HEADER_LEN);
        FUZZ_CHECK(t->payload.data() == data + TRANSPORT_HEADER_LEN);
        FUZZ_CHECK(t->payload.size() == size - TRANSPORT_HEADER_LEN);
        const Bytes again = encode_transport(static_cast<Type>(t->type), t->a, t->b, t->payload);
        FUZZ_CHECK(std::equal(again.begin(), again.end(), data, data + size));
        // An acknowledgement list (with a floor or without) is taken only whole, and writes back as
        // the same datagram; only one with a floor may hold no number (a full receiver's note).
        if (auto list = parse_ack_list(*t)) {
            FUZZ_CHECK(list->count >= (list->floor ? 0 : 1) && list->count <= ACK_LIST_MAX);
            std::uint8_t out[ACK_LIST_MAX_LEN];
            const auto n = write_ack_list(out, list->flow, std::span(list->seqs.data(), list->count), list->floor);
            FUZZ_CHECK(n == size && std::equal(out, out + n, data));
        }
    } else {
        FUZZ_CHECK(size < TRANSPORT_HEADER_LEN);
    }
    return 0;
}
