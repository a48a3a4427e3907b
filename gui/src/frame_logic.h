// The decisions the window's frame makes, apart from the drawing: the colours, which badge and
// status line, the labels of the power button, version and round-trip times, and the layout
// sizes. Pure functions, so they are tested without a window.
#pragma once

#include "nodes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::gui {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

namespace colours {
inline constexpr Rgb ACCENT{0, 224, 184};
inline constexpr Rgb VIOLET{124, 92, 255};
inline constexpr Rgb ERROR_RED{255, 120, 120};
inline constexpr Rgb WARN_YELLOW{240, 210, 110};
inline constexpr Rgb INFO_GREY{215, 215, 215};
inline constexpr Rgb SECONDARY{141, 154, 179};
inline constexpr Rgb TITLE{233, 238, 248};
inline constexpr Rgb MUTED{150, 150, 150};
inline constexpr Rgb PLACEHOLDER{110, 110, 110};
inline constexpr Rgb VERSION{90, 90, 90};
inline constexpr Rgb IDLE_STATUS{140, 140, 140};
inline constexpr Rgb CARD_FILL{22, 29, 43};
inline constexpr Rgb SELECTED_TAB_FILL{27, 23, 48};
inline constexpr Rgb CONNECTED_FILL{15, 42, 38};
inline constexpr Rgb BACKGROUND_TOP{10, 14, 23};
inline constexpr Rgb BACKGROUND_BOTTOM{17, 24, 39};
inline constexpr Rgb BUTTON_DISC{11, 16, 26};
inline constexpr Rgb BUTTON_INNER{14, 21, 33};
}  // namespace colours

// A status text of at least 5 bytes that begins with "Error".
bool is_error_status(std::string_view status);

struct Badge {
    const char* text;
    Rgb text_colour;
    Rgb fill;
    bool operator==(const Badge& o) const {
        return std::string_view(text) == o.text && text_colour == o.text_colour && fill == o.fill;
    }
};
// The top bar's badge: "ОШИБКА" for an error status, else "ПОДКЛЮЧЕНО" while running, else
// "ОТКЛЮЧЕНО".
Badge status_badge(std::string_view status, bool running);

struct ColouredText {
    std::string text;
    Rgb colour;
    bool operator==(const ColouredText&) const = default;
};
// The line under the power button.
ColouredText status_line(std::string_view status, bool running);
// The power button's caption.
const char* power_caption(bool running);
// "VYR 0.2.1 · " and the first 8 characters of the node identifier.
std::string version_line(std::string_view node_id);
// A tracker row's round-trip time: "{} мс" coloured by speed, or "—".
ColouredText rtt_label(std::optional<std::uint32_t> rtt_ms);

// The status beside the tracker field: the built-in tracker when the field is blank, else what
// the last probe of the typed URL found.
ColouredText tracker_status(const TrackerCheck& check, bool field_blank);

// The access-code card exists in host mode only.
inline bool shows_access_code_card(bool host_mode) { return host_mode; }

// Layout.
float side_panel_default_width(float available_width);
float side_panel_top_space(float available_height);
float card_content_width(float available_width);

struct PowerButtonGeometry {
    float width;       // g
    float height;      // 1.08 g
    float centre_y;    // from the top of the reserved rectangle: 0.46 g
    float radius;      // R = 0.4 g
};
PowerButtonGeometry power_button_geometry(float available_width, float available_height);

}  // namespace vyr::gui
