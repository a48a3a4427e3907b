/*
 * Runs the node program as a child process and turns what it prints into node rows and tracker
 * checks. For the list, fetch_nodes builds the arguments, captures the output, parses it and then
 * times each row with a UDP ping. For a tracker, probe_tracker captures one probe and
 * parse_tracker_probe reads its outcome. Failures come back as an empty list, an absent time or a
 * Failed check.
 */
#include "nodes.h"

#include "platform.h"
#include "supervisor.h"
#include "text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace vyr::gui {

namespace {

constexpr std::size_t MIN_NODE_ID_LEN = 8;
constexpr char PING_TYPE = 0x05;
constexpr char PONG_TYPE = 0x06;
constexpr std::size_t TRANSPORT_HEADER_LEN = 9;

using nlohmann::json;

// The type is checked before get, which would throw on a number or null; such a member counts as
// missing.
std::string string_member(const json& obj, const char* key, std::string fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// 0 stands for no usable port, be it missing, negative or not an integer; parse_node_list drops
// such rows.
std::uint16_t punch_port(const json& obj) {
    auto it = obj.find("punch_port");
    if (it == obj.end()) return 0;
    if (it->is_number_unsigned()) return static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFF);
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint16_t>(it->get<std::int64_t>() & 0xFFFF);
    return 0;
}

}  // namespace

std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        // Takes one byte, then the continuation bytes (10xxxxxx) behind it, so a two-byte Cyrillic
        // letter counts once and is not split. Taking that first byte unconditionally keeps the
        // loop moving on malformed text.
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(s.substr(0, i));
}

std::vector<std::string> list_nodes_args(const std::optional<std::string>& tracker_url) {
    std::vector<std::string> args{"--list-nodes"};
    if (tracker_url) args.insert(args.end(), {"--tracker-host", *tracker_url});
    return args;
}

std::vector<NodeRow> parse_node_list(std::string_view output) {
    // json::parse rejects invalid UTF-8, so the output is converted first. With exceptions off,
    // anything but a single JSON array, such as one with other text around it, gives no rows.
    std::string text = utf8_lossy(output);
    json value = json::parse(trim(text), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_array()) return {};
    std::vector<NodeRow> rows;
    for (const auto& el : value) {
        if (!el.is_object()) continue;
        std::string node_id = string_member(el, "nodeId", "");
        std::string role = string_member(el, "role", "node");
        // A missing role reads as "node" and stays; guests are left out in any letter case.
        if (to_lower_ascii(role) == "guest") continue;
        std::string ip = string_member(el, "external_ip", "");
        if (ip.empty()) ip = string_member(el, "host", "");
        if (ip.empty()) continue;
        std::uint16_t port = punch_port(el);
        if (node_id.size() < MIN_NODE_ID_LEN || port == 0) continue;
        rows.push_back({node_id, role, ip + ":" + std::to_string(port), std::nullopt});
    }
    return rows;
}

std::optional<std::uint32_t> probe_rtt(std::string_view target, std::chrono::milliseconds timeout) {
    auto addr = parse_socket_addr(target);
    if (!addr) return std::nullopt;
    // The ping is nine bytes, 0x05 and then zeros. A reply counts only if it is at least as long
    // and starts with 0x06.
    std::string ping(TRANSPORT_HEADER_LEN, '\0');
    ping[0] = PING_TYPE;
    auto reply = platform::udp_exchange(*addr, ping, timeout);
    if (!reply || reply->bytes.size() < TRANSPORT_HEADER_LEN || reply->bytes[0] != PONG_TYPE) return std::nullopt;
    // Cut to whole milliseconds, not rounded: 79.9 becomes 79.
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(reply->elapsed).count());
}

std::vector<NodeRow> fetch_nodes(const std::filesystem::path& core_path, std::string_view secret,
                                 const std::optional<std::string>& tracker_url) {
    std::vector<std::string> argv{path_text(core_path)};
    auto args = list_nodes_args(tracker_url);
    argv.insert(argv.end(), args.begin(), args.end());
    auto output = platform::run_capture(argv, secret_env(secret));
    if (!output) return {};
    auto rows = parse_node_list(*output);
    // Nodes are probed in turn, so the timeouts of silent ones add up and a long list can hold the
    // caller for a while.
    for (auto& row : rows) row.rtt_ms = probe_rtt(row.target);
    return rows;
}

TrackerCheck parse_tracker_probe(std::string_view url, std::string_view output) {
    // The node prints the URL as it was given, then the outcome.
    const std::string ok = "[PROBE] OK url=" + std::string(url) + " nodes=";
    const std::string fail = "[PROBE] FAIL url=" + std::string(url) + " error=";
    TrackerCheck check;
    check.url = std::string(url);
    check.state = TrackerCheck::State::Failed;
    std::string text = utf8_lossy(output);
    for (std::string_view rest = text; !rest.empty();) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        // Steps past the newline too; min covers a last line without one, where size + 1 would run
        // past the end.
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (starts_with(line, ok)) {
            auto digits = line.substr(ok.size());
            std::size_t nodes = 0;
            // The number must fill the rest of the line; with "12x" or nothing there, the line is
            // skipped and the search goes on.
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), nodes);
            if (ec != std::errc() || end != digits.data() + digits.size()) continue;
            check.state = TrackerCheck::State::Ok;
            check.nodes = nodes;
            return check;
        }
        if (starts_with(line, fail)) {
            check.error = std::string(line.substr(fail.size()));
            // The probe asks without a secret; a tracker that keeps its list to holders of the
            // secret answers 403.
            if (check.error.ends_with("HTTP 403")) check.state = TrackerCheck::State::Refused;
            return check;
        }
    }
    // No outcome line was found, so whatever the node printed serves as the error.
    check.error = std::string(trim(text));
    if (check.error.empty()) check.error = "no answer from the node";
    return check;
}

TrackerCheck probe_tracker(const std::filesystem::path& core_path, const std::string& url) {
    auto output = platform::run_capture({path_text(core_path), "--tracker-probe", url});
    if (!output) {
        TrackerCheck failed;
        failed.url = url;
        failed.state = TrackerCheck::State::Failed;
        failed.error = output.error();
        return failed;
    }
    return parse_tracker_probe(url, *output);
}

}  // namespace vyr::gui
