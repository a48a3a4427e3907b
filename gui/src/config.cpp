#include "config.h"

#include "platform.h"
#include "text.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace vyr::gui {

namespace {

constexpr const char* APP_DIR_NAME = "VYR";
constexpr const char* LOGS_DIR_NAME = "logs";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::size_t UUID_BYTES = 16;
constexpr std::size_t NODE_ID_LEN = 36;
constexpr std::size_t SHORT_CODE_MAX = 12;

using nlohmann::json;

// Parses one JSON value; a member name given twice in one object is rejected like a syntax
// error. Trailing white space is allowed, anything else after the value is not.
std::optional<json> parse_json_strict(std::string_view text) {
    std::vector<std::set<std::string>> seen;  // member names of each open object
    bool duplicate = false;
    json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start: seen.emplace_back(); break;
        case json::parse_event_t::object_end:
            if (!seen.empty()) seen.pop_back();
            break;
        case json::parse_event_t::key:
            if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
            break;
        default: break;
        }
        return true;
    };
    json value = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    if (value.is_discarded() || duplicate) return std::nullopt;
    return value;
}

// Reads members into the record; false when a member has the wrong type or a required one is
// missing.
class Reader {
public:
    explicit Reader(const json& obj) : obj_(obj) {}

    bool boolean(const char* key, bool& out, bool required) {
        auto it = obj_.find(key);
        if (it == obj_.end()) return !required;
        if (!it->is_boolean()) return false;
        out = it->get<bool>();
        return true;
    }
    bool text(const char* key, std::string& out, bool required) {
        auto it = obj_.find(key);
        if (it == obj_.end()) return !required;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    }
    bool texts(const char* key, std::vector<std::string>& out, bool required) {
        auto it = obj_.find(key);
        if (it == obj_.end()) return !required;
        if (!it->is_array()) return false;
        std::vector<std::string> items;
        for (const auto& v : *it) {
            if (!v.is_string()) return false;
            items.push_back(v.get<std::string>());
        }
        out = std::move(items);
        return true;
    }

private:
    const json& obj_;
};

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace

std::filesystem::path app_data_dir() {
    if (auto base = platform::settings_base_dir()) return *base / APP_DIR_NAME;
    return ".";
}

std::filesystem::path logs_dir() { return logs_dir(platform::own_executable()); }

std::filesystem::path logs_dir(const std::optional<std::filesystem::path>& exe) {
    if (exe && exe->has_parent_path()) {
        if (!platform::program_folder_writable(exe->parent_path())) {
            if (auto user = platform::user_logs_dir()) return *user;
        } else {
            auto dir = exe->parent_path() / LOGS_DIR_NAME;
            std::error_code ec;
            if (std::filesystem::is_directory(dir, ec)) return dir;
            if (std::filesystem::create_directories(dir, ec) && !ec) return dir;
        }
    }
    return app_data_dir() / LOGS_DIR_NAME;
}

std::optional<Config> parse_config(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    while (starts_with(text, BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
    auto value = parse_json_strict(text);
    if (!value || !value->is_object()) return std::nullopt;
    Config cfg;
    Reader r(*value);
    bool ok = r.boolean("host_mode", cfg.host_mode, true) && r.text("secret", cfg.secret, true) &&
              r.text("port", cfg.port, true) && r.texts("recent_tokens", cfg.recent_tokens, true) &&
              r.text("node_id", cfg.node_id, false) && r.boolean("local_test", cfg.local_test, false) &&
              r.text("punch_to", cfg.punch_to, false) && r.boolean("allow_lan", cfg.allow_lan, false) &&
              r.text("last_host", cfg.last_host, false);
    if (!ok) return std::nullopt;
    // A key of our own, beyond the nine: a value of another type is ignored rather than
    // costing the user every other setting.
    if (auto it = value->find("tracker"); it != value->end() && it->is_string()) cfg.tracker = it->get<std::string>();
    return cfg;
}

std::string serialize_config(const Config& cfg) {
    nlohmann::ordered_json j;
    j["host_mode"] = cfg.host_mode;
    j["secret"] = cfg.secret;
    j["port"] = cfg.port;
    j["recent_tokens"] = nlohmann::ordered_json::array();
    for (const auto& t : cfg.recent_tokens) j["recent_tokens"].push_back(t);
    j["node_id"] = cfg.node_id;
    j["local_test"] = cfg.local_test;
    j["punch_to"] = cfg.punch_to;
    j["allow_lan"] = cfg.allow_lan;
    j["last_host"] = cfg.last_host;
    if (!cfg.tracker.empty()) j["tracker"] = cfg.tracker;
    // Texts typed in the window are UTF-8; anything else is written with replacement characters
    // rather than failing the save.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> repair_config(Config& cfg) {
    if (cfg.node_id.size() != NODE_ID_LEN) cfg.node_id = gen_uuid();
    std::string punch(trim(cfg.punch_to));
    if (!punch.empty() && !parse_socket_addr(punch)) {
        cfg.punch_to.clear();
        return "[CONFIG] cleared invalid punch_to: " + punch;
    }
    return std::nullopt;
}

LoadedConfig load_config() {
    LoadedConfig out;
    if (auto text = read_file(app_data_dir() / CONFIG_FILE_NAME)) {
        if (auto cfg = parse_config(*text)) out.config = std::move(*cfg);
    }
    out.warning = repair_config(out.config);
    return out;
}

void save_config(const Config& cfg) {
    auto dir = app_data_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    platform::write_private_file(dir / CONFIG_FILE_NAME, serialize_config(cfg));
}

// A random (version 4) UUID. Node ids are identities on the wire: they come from the system's
// cryptographic random source, never from the clock, so two made at once differ and none can be
// guessed. Without a working random source the panel cannot make an identity and stops.
std::string gen_uuid() {
    unsigned char bytes[UUID_BYTES];
    if (!platform::secure_random(bytes, sizeof bytes)) {
        std::fputs("[ui] the system's random source failed; no node id can be made\n", stderr);
        std::abort();
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < UUID_BYTES; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += HEX[bytes[i] >> 4];
        out += HEX[bytes[i] & 0x0F];
    }
    return out;
}

bool is_short_code(std::string_view text) {
    std::string s = to_upper_ascii(trim(text));
    std::string_view code = s;
    if (code.size() > 3 && starts_with(code, "VYR-")) code.remove_prefix(4);
    if (code.empty() || code.size() > SHORT_CODE_MAX) return false;
    for (char c : code) {
        bool digit = c >= '0' && c <= '9';
        bool letter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'O';
        if (!digit && !letter) return false;
    }
    return true;
}

}  // namespace vyr::gui
