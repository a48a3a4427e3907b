// The node list: fetching the tracker's nodes through the core, filtering them and measuring
// each host with one UDP ping.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::gui {

inline constexpr std::chrono::milliseconds PING_TIMEOUT{800};
inline constexpr std::chrono::seconds NODE_LIST_PERIOD{15};

struct NodeRow {
    std::string title;   // tracker row: the node id; saved row: the display label
    std::string role;    // tracker row: the node's role; saved row: "код", "узел", "токен", "последний"
    std::string target;  // "IP:PORT", or what selecting a saved row passes on
    std::optional<std::uint32_t> rtt_ms;

    bool operator==(const NodeRow&) const = default;
};

// Arguments of the listing run (without the program). `tracker_url` is only passed when given;
// the secret travels in the environment (secret_env).
std::vector<std::string> list_nodes_args(const std::optional<std::string>& tracker_url);

// The rows of a "--list-nodes" output, in the tracker's order, without round-trip times: guests,
// entries without an address, without a punch port or with a node id under 8 bytes are left out.
std::vector<NodeRow> parse_node_list(std::string_view output);

// One PING to an "IP:PORT" target and the time until a PONG, in whole milliseconds.
std::optional<std::uint32_t> probe_rtt(std::string_view target, std::chrono::milliseconds timeout = PING_TIMEOUT);

// The whole fetch: run the core, parse, probe each row in turn. An empty list on any failure.
std::vector<NodeRow> fetch_nodes(const std::filesystem::path& core_path, std::string_view secret,
                                 const std::optional<std::string>& tracker_url);

// What the node's tracker probe ("--tracker-probe URL") found.
struct TrackerCheck {
    // Refused: the tracker answers but lists its nodes only with the secret.
    enum class State { Unchecked, Checking, Ok, Refused, Failed };
    State state = State::Unchecked;
    std::string url;     // the URL checked
    std::size_t nodes = 0;
    std::string error;   // the node's error text when it failed
    bool operator==(const TrackerCheck&) const = default;
};
// Reads the probe's output line: "[PROBE] OK url=... nodes=N" or "[PROBE] FAIL url=... error=...".
// Anything else is a failure with the output as its text.
TrackerCheck parse_tracker_probe(std::string_view url, std::string_view output);
// Runs the node's probe of `url` to its end.
TrackerCheck probe_tracker(const std::filesystem::path& core_path, const std::string& url);

// The first n characters (not bytes) of a text.
std::string first_chars(std::string_view s, std::size_t n);

}  // namespace vyr::gui
