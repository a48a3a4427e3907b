// The tracker client: every request a node makes to a tracker (register, node list, pending
// punches, punch requests) and to the short-code service (claim, resolve).
//
// Requests run on libcurl in a thread of their own, so they never block the runtime's workers;
// each operation returns an awaitable Result and behaves as if it had its own client with a
// 10-second timeout. Query values are percent-encoded.
#pragma once

#include "base/error.h"
#include "base/runtime.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr {

// Timeout of every tracker request, connection and answer included.
inline constexpr std::chrono::seconds TRACKER_TIMEOUT{10};

// One element of the "/nodes" answer. Every member is optional on the wire and takes the default
// below when absent; other members are ignored.
struct NodeInfo {
    std::string host;
    std::uint16_t port = 0;
    std::string nodeId;
    std::optional<std::uint16_t> punch_port;
    std::optional<std::string> external_ip;
    std::optional<std::string> role;
    std::optional<std::string> nat;  // only an external tracker sends it

    bool operator==(const NodeInfo&) const = default;
};

// One element of the "/pending" answer: a guest asking this host to punch towards ip:punch_port.
// Written by the tracker server with its members in this order.
struct PendingPunch {
    std::string from;
    std::string ip;
    std::uint16_t punch_port = 0;

    bool operator==(const PendingPunch&) const = default;
};

// The body of "/register", written with its members in this order.
struct RegisterBody {
    std::string nodeId;
    std::string host;  // the address the node advertises
    std::uint16_t port = 0;
    std::uint16_t punch_port = 0;
    std::string external_ip;
    std::optional<std::string> secret;
    std::string role;            // "host" or "guest"
    std::string nat = "unknown";
};

// --- the requests ---
// Each takes the time it may run as its last argument: TRACKER_TIMEOUT, which tests shorten.

// POST base/register with the record as JSON; succeeds on any 2xx status.
awaitable<Status> tracker_register(std::string base, RegisterBody body,
                                   std::chrono::milliseconds timeout = TRACKER_TIMEOUT);

// GET base/nodes[?secret=...]; the answer as a list of NodeInfo.
awaitable<Result<std::vector<NodeInfo>>> tracker_nodes(std::string base,
                                                       std::optional<std::string> secret,
                                                       std::chrono::milliseconds timeout = TRACKER_TIMEOUT);

// GET base/pending?node=ID[&secret=...]; the punch requests queued for this node.
awaitable<Result<std::vector<PendingPunch>>> tracker_pending(std::string base, std::string node_id,
                                                             std::optional<std::string> secret,
                                                             std::chrono::milliseconds timeout = TRACKER_TIMEOUT);

// POST base/punch[?secret=...] with {"from": own, "to": target}. The caller logs
// "[TRACKER] punch requested: ..." on success.
awaitable<Status> tracker_punch(std::string base, std::optional<std::string> secret,
                                std::string own_id, std::string target_id,
                                std::chrono::milliseconds timeout = TRACKER_TIMEOUT);

// POST base/claim with {"token", "secret"}; the short code the service assigned (without "VYR-").
awaitable<Result<std::string>> tracker_claim(std::string base, std::string token,
                                             std::optional<std::string> secret,
                                             std::chrono::milliseconds timeout = TRACKER_TIMEOUT);

// GET base/resolve?code=CODE[&secret=...] with the code normalised; the invite token text.
awaitable<Result<std::string>> tracker_resolve(std::string base, std::string code,
                                               std::optional<std::string> secret,
                                               std::chrono::milliseconds timeout = TRACKER_TIMEOUT);

// --- the insecure-TLS switch ---
// Process-wide: when on, tracker requests over HTTPS accept any server certificate (self-signed
// included). Set it once, before any network activity (main does so for --insecure-tls); it is
// only read afterwards.
void set_tracker_insecure_tls(bool on);
bool tracker_insecure_tls();

// --- pure helpers ---

// Trims white space, removes every trailing "/", and puts "http://" in front unless the text
// starts with "http://" or "https://".
std::string normalize_tracker_base(std::string_view base);

// Percent-encodes a query value: everything but ALPHA / DIGIT / "-" / "." / "_" / "~".
std::string percent_encode(std::string_view value);

// The node list as printed by --list-nodes: one compact JSON array, every object with exactly the
// keys host, port, nodeId, punch_port, external_ip, role, nat in this order ("[]" when empty).
std::string node_list_json(const std::vector<NodeInfo>& nodes);

// The "/pending" answer: a compact JSON array of {"from","ip","punch_port"}.
std::string pending_list_json(const std::vector<PendingPunch>& list);

// The "/register" body for the record, members in declared order.
std::string register_body_json(const RegisterBody& body);

// Readers of the two list answers (strict JSON: a duplicate member anywhere is an error).
Result<std::vector<NodeInfo>> parse_node_list(std::string_view text);
Result<std::vector<PendingPunch>> parse_pending_list(std::string_view text);

}  // namespace vyr
