/*
 * Works out what the frame shows from plain values: texts and colours from the status, the running
 * flag, the tracker check and the round-trip time, and sizes from the space available. Nothing is
 * kept between calls. An error status outranks the running flag both in the badge and in the line
 * under the power button.
 */
#include "frame_logic.h"

#include "nodes.h"

#include <algorithm>
#include <fmt/format.h>

namespace vyr::gui {

namespace {

constexpr std::string_view ERROR_PREFIX = "Error";
constexpr std::string_view VERSION_TEXT = "VYR 0.2.1";
constexpr std::size_t SHORT_ID_CHARS = 8;
constexpr std::uint32_t RTT_FAST_MS = 80;
constexpr std::uint32_t RTT_MEDIUM_MS = 200;

constexpr float SIDE_PANEL_SHARE = 0.38f;
constexpr float SIDE_PANEL_MIN = 240.0f;
constexpr float SIDE_PANEL_MAX = 420.0f;
constexpr float SIDE_PANEL_CAP_SHARE = 0.48f;
constexpr float CARD_MIN = 240.0f;
constexpr float CARD_MAX = 900.0f;
constexpr float CARD_SHRINK = 8.0f;
constexpr float BUTTON_MAX_WIDTH = 300.0f;
constexpr float BUTTON_MIN_HEIGHT = 180.0f;

}  // namespace

bool is_error_status(std::string_view status) {
    return status.size() >= ERROR_PREFIX.size() && status.starts_with(ERROR_PREFIX);
}

Badge status_badge(std::string_view status, bool running) {
    if (is_error_status(status)) return {"ОШИБКА", colours::ERROR_RED, colours::CARD_FILL};
    if (running) return {"ПОДКЛЮЧЕНО", colours::ACCENT, colours::CONNECTED_FILL};
    return {"ОТКЛЮЧЕНО", colours::SECONDARY, colours::CARD_FILL};
}

ColouredText status_line(std::string_view status, bool running) {
    if (is_error_status(status)) return {std::string(status), colours::ERROR_RED};
    if (running) return {"соединение активно", colours::ACCENT};
    return {"не подключено", colours::IDLE_STATUS};
}

const char* power_caption(bool running) { return running ? "ПОДКЛЮЧЕНО" : "ПОДКЛЮЧИТЬСЯ"; }

std::string version_line(std::string_view node_id) {
    return fmt::format("{} · {}", VERSION_TEXT, first_chars(node_id, SHORT_ID_CHARS));
}

ColouredText rtt_label(std::optional<std::uint32_t> rtt_ms) {
    if (!rtt_ms) return {"—", colours::PLACEHOLDER};
    // Both bounds are exclusive: 79 ms is ACCENT, 80 to 199 WARN_YELLOW, 200 and above MUTED.
    const Rgb colour = *rtt_ms < RTT_FAST_MS     ? colours::ACCENT
                       : *rtt_ms < RTT_MEDIUM_MS ? colours::WARN_YELLOW
                                                 : colours::MUTED;
    return {fmt::format("{} мс", *rtt_ms), colour};
}

float side_panel_default_width(float available_width) {
    const float width = std::clamp(available_width * SIDE_PANEL_SHARE, SIDE_PANEL_MIN, SIDE_PANEL_MAX);
    // Applied after the clamp, so the share cap beats the minimum: 400 wide gives 152, raised to
    // 240, then cut to 192. At 960 neither limit bites and the result is 364.8.
    return std::min(width, available_width * SIDE_PANEL_CAP_SHARE);
}

// Half the height less 260, but at least 12: a height of 600 gives 40, and below 544 the floor
// holds.
float side_panel_top_space(float available_height) { return std::max(available_height * 0.5f - 260.0f, 12.0f); }

float card_content_width(float available_width) {
    return std::clamp(available_width - CARD_SHRINK, CARD_MIN, CARD_MAX);
}

PowerButtonGeometry power_button_geometry(float available_width, float available_height) {
    const float w = std::min(available_width, BUTTON_MAX_WIDTH);
    // The minimum holds even when less space is available: 100 high still gives 180. With 300 wide
    // and 400 high, h_min and g are 248 and the radius is 99.2.
    const float h_min = std::max(0.62f * available_height, BUTTON_MIN_HEIGHT);
    const float g = std::min(w, h_min);
    return {g, 1.08f * g, 0.46f * g, 0.4f * g};
}

ColouredText tracker_status(const TrackerCheck& check, bool field_blank) {
    // A blank field wins over whatever an earlier probe left in check.
    if (field_blank) return {"встроенный", colours::PLACEHOLDER};
    switch (check.state) {
        case TrackerCheck::State::Unchecked: return {"не проверен", colours::PLACEHOLDER};
        case TrackerCheck::State::Checking: return {"проверка…", colours::MUTED};
        case TrackerCheck::State::Ok: return {"отвечает · узлов: " + std::to_string(check.nodes), colours::ACCENT};
        case TrackerCheck::State::Refused: return {"отвечает · нужен секрет", colours::WARN_YELLOW};
        case TrackerCheck::State::Failed: return {"не отвечает", colours::ERROR_RED};
    }
    return {"", colours::PLACEHOLDER};
}

}  // namespace vyr::gui
