/*
 * Draws the client's window afresh each frame and turns clicks straight into calls on App or
 * writes to its fields. update() is the entry point: it polls App, so the frame shows current
 * state, then paints the background, handles quit and tray events, draws the add-host window if
 * open, and lays out the main window. What must outlive a frame sits in Ui, such as the panel
 * width, the QR texture with its code and the log size last seen. The helpers at the top share
 * ImGui's cursor and font and style stacks, so pushes and pops must balance and the order of calls
 * is the layout. apply_theme() fills the global style whose paddings and colours those helpers
 * read back.
 */
#include "ui.h"

#include "app.h"
#include "frame_actions.h"
#include "frame_logic.h"
#include "qr.h"
#include "supervisor.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <optional>
#include <string_view>

namespace vyr::gui {

namespace {

// Text sizes.
constexpr float TITLE_SIZE = 24.0f;
constexpr float SUBTITLE_SIZE = 9.0f;
constexpr float BADGE_SIZE = 11.0f;
constexpr float CAPTION_SIZE = 10.0f;
constexpr float ROW_SIZE = 12.0f;
constexpr float SMALL_SIZE = 11.0f;
constexpr float PLUS_SIZE = 16.0f;
constexpr float CODE_SIZE = 20.0f;
constexpr float VERSION_SIZE = 9.0f;

// Top bar.
const ImVec2 TOP_BAR_MARGIN{20.0f, 12.0f};
const ImVec2 BADGE_MARGIN{12.0f, 6.0f};
constexpr float BADGE_ROUNDING = 14.0f;

// Side panel.
constexpr float SIDE_PANEL_MIN_WIDTH = 160.0f;
// Share of the window's width the side panel may take: 600 px of 1000. In windows narrower than
// about 267 px this falls under the 160 px minimum, and the minimum wins.
constexpr float SIDE_PANEL_MAX_SHARE = 0.6f;
constexpr float SPLITTER_WIDTH = 6.0f;
constexpr float POWER_RING_WIDTH = 3.0f;
constexpr float POWER_SYMBOL_WIDTH = 3.5f;
constexpr float POWER_INNER_INSET = 6.0f;
// Points, not segments: 37 points make 36 segments of about 8.3 degrees each.
constexpr int POWER_ARC_POINTS = 37;
// Screen y grows downwards, so angles run clockwise from the right: -60 is upper right, 90 the
// bottom, and -60 + 300 = 240 upper left. The 60 degrees left out are centred on the top.
constexpr float POWER_ARC_START_DEG = -60.0f;
constexpr float POWER_ARC_SWEEP_DEG = 300.0f;
constexpr int CIRCLE_SEGMENTS = 96;

// Central column.
constexpr float CENTRAL_MARGIN = 16.0f;
const ImVec2 TAB_MARGIN{14.0f, 7.0f};
constexpr float TAB_ROUNDING = 12.0f;
constexpr float TAB_SIZE = 11.0f;
const ImVec2 CARD_MARGIN{12.0f, 10.0f};
constexpr float CARD_ROUNDING = 14.0f;
constexpr float QR_SHOWN_SIZE = 150.0f;
constexpr float LOG_MAX_HEIGHT = 220.0f;
constexpr const char* QR_TEXTURE = "vyr_qr";

// Add-host window.
constexpr float ADD_HOST_INPUT_WIDTH = 360.0f;
constexpr int ADD_HOST_INPUT_ROWS = 3;
constexpr float SECRET_WIDTH = 240.0f;
constexpr float PORT_WIDTH = 80.0f;
constexpr float TRACKER_WIDTH = 240.0f;
constexpr const char* PROXY_ADDRESS = "127.0.0.1:10501";


// Packed form for draw lists; v4 below gives the same opaque colour as floats from 0 to 1, the
// form the style stack and colour table take.
ImU32 u32(Rgb c) { return IM_COL32(c.r, c.g, c.b, 255); }
ImVec4 v4(Rgb c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f); }
ImVec2 operator+(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }
ImVec2 operator-(ImVec2 a, ImVec2 b) { return ImVec2(a.x - b.x, a.y - b.y); }

// A font of the given size and family for as long as it lives.
class FontScope {
public:
    // ImGui's font stack is last in, first out, so a scope has to close in the same window it
    // opened in and nest properly with other pushes. Text measured inside the scope uses this font
    // too.
    FontScope(const Ui& ui, float size, Family family = Family::Proportional) {
        ImGui::PushFont(ui.fonts.get(size, family));
    }
    ~FontScope() { ImGui::PopFont(); }
    // A copy would pop the font a second time for a single push.
    FontScope(const FontScope&) = delete;
    FontScope& operator=(const FontScope&) = delete;
};

void label(const Ui& ui, std::string_view text, float size, Rgb colour, Family family = Family::Proportional) {
    FontScope font(ui, size, family);
    ImGui::PushStyleColor(ImGuiCol_Text, v4(colour));
    // Passing both ends lets the view lack a terminating zero, and percent signs in the text are
    // not read as format codes.
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
}

// Measures in the font the text will be drawn with. CalcTextSize uses the current font, so size
// and family here must match those of the later drawing call or alignment drifts.
ImVec2 text_size(const Ui& ui, std::string_view text, float size, Family family = Family::Proportional) {
    FontScope font(ui, size, family);
    return ImGui::CalcTextSize(text.data(), text.data() + text.size());
}

// A caption at the start of a row of buttons or fields, centred on their height.
void row_caption(const Ui& ui, std::string_view text, float size, Rgb colour,
                 Family family = Family::Proportional) {
    // Taken before the caption's own font is pushed, so it is the height of a button or field in
    // the surrounding font. With a 22 px row and 10 px text the caption starts 6 px down.
    const float row_height = ImGui::GetFrameHeight();
    const ImVec2 size_px = text_size(ui, text, size, family);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Reserves the space as a layout item; the text added to the draw list afterwards moves
    // nothing. This item is also what SameLine() continues from and what IsItemHovered() tests
    // after the call.
    ImGui::Dummy(ImVec2(size_px.x, row_height));
    FontScope font(ui, size, family);
    ImGui::GetWindowDrawList()->AddText(ImVec2(at.x, at.y + (row_height - size_px.y) * 0.5f), u32(colour),
                                       text.data(), text.data() + text.size());
}

// The width of a button with this text in the current font.
float button_width(std::string_view text) {
    // The last argument leaves out anything after "##", which a button does not show either. Call
    // it with the button's own font current: with 8 px frame padding, a 60 px text gives 76.
    return ImGui::CalcTextSize(text.data(), text.data() + text.size(), true).x + ImGui::GetStyle().FramePadding.x * 2;
}

// Continues the current row so that the next item of width `width` ends at `right` (screen x).
void same_line_right(float right, float width) {
    ImGui::SameLine();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The larger x wins, so the item never slides back over what the row already holds. With right
    // = 300 and width = 80 it starts at 220, but if the row already reaches 250 it starts there
    // and ends at 330.
    ImGui::SetCursorScreenPos(ImVec2(std::max(at.x, right - width), at.y));
}

// Centres the next item of width `width` in the current content region.
void centre_next(float width) {
    const float avail = ImGui::GetContentRegionAvail().x;
    // An item wider than the region keeps the left edge instead of being pushed out of view. With
    // 200 px available and an 80 px item the cursor moves 60 px.
    if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) * 0.5f);
}

void centred_label(const Ui& ui, std::string_view text, float size, Rgb colour) {
    centre_next(text_size(ui, text, size).x);
    label(ui, text, size, colour);
}

// A filled, rounded frame around what is drawn between its construction and end(): the fill
// goes behind the contents, which are laid out inside the margin.
class Frame {
public:
    // A content width of 0 means the frame fits its contents. The class has no destructor to
    // finish the job, so end() must run exactly once on each path, or the group and the split draw
    // list stay open.
    Frame(Rgb fill, float rounding, ImVec2 margin, float content_width = 0.0f)
        : fill_(fill), rounding_(rounding), margin_(margin), content_width_(content_width) {
        draw_ = ImGui::GetWindowDrawList();
        // The fill's size is known only after the contents are laid out, yet it must be painted
        // beneath them. Contents therefore go to channel 1, the fill later to channel 0, and
        // Merge() puts channel 0 first.
        splitter_.Split(draw_, 2);
        splitter_.SetCurrentChannel(draw_, 1);
        start_ = ImGui::GetCursorScreenPos();
        ImGui::SetCursorScreenPos(start_ + margin_);
        ImGui::BeginGroup();
    }

    float content_left() const { return start_.x + margin_.x; }
    // Useful only with a fixed content width; with 0 it equals content_left().
    float content_right() const { return start_.x + margin_.x + content_width_; }

    void end() {
        ImGui::EndGroup();
        // After EndGroup() the last item is the whole group, so this is the lower right corner of
        // everything drawn inside.
        const ImVec2 content_max = ImGui::GetItemRectMax();
        // A fixed width holds even if the contents run wider. With a content width of 300 and a 12
        // px side margin the card is 324 px across.
        const float width = content_width_ > 0.0f ? content_width_ : content_max.x - content_left();
        const ImVec2 outer_max(start_.x + width + margin_.x * 2, content_max.y + margin_.y);
        splitter_.SetCurrentChannel(draw_, 0);
        draw_->AddRectFilled(start_, outer_max, u32(fill_), rounding_);
        splitter_.Merge(draw_);
        // Going back to the corner and reserving the full outer rectangle makes the next item
        // start below the bottom margin, not just below the contents.
        ImGui::SetCursorScreenPos(start_);
        ImGui::Dummy(outer_max - start_);
    }

private:
    Rgb fill_;
    float rounding_;
    ImVec2 margin_;
    float content_width_;
    // The list that was current at construction; end() paints into it, so both must happen in the
    // same window.
    ImDrawList* draw_ = nullptr;
    ImDrawListSplitter splitter_;
    // Outer top left corner in screen coordinates, before the margin.
    ImVec2 start_;
};

// A framed label that answers clicks (the mode tabs): true when clicked.
bool framed_label(const Ui& ui, const char* id, std::string_view text, float size, Rgb text_colour, Rgb fill,
                  ImVec2 margin, float rounding) {
    const ImVec2 inner = text_size(ui, text, size);
    const ImVec2 outer(inner.x + margin.x * 2, inner.y + margin.y * 2);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The invisible button takes the space and the click; the fill and text are then painted over
    // its rectangle. Having no visible label, it depends on an id that is unique within the
    // window.
    const bool clicked = ImGui::InvisibleButton(id, outer);
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(at, at + outer, u32(fill), rounding);
    FontScope font(ui, size);
    draw->AddText(at + margin, u32(text_colour), text.data(), text.data() + text.size());
    return clicked;
}

// --- top bar --------------------------------------------------------------------------------

// Returns the bar's height.
float top_bar(App& app, Ui& ui, ImVec2 origin, float width) {
    // The whole bar is painted through the draw list and submits no layout items, so the cursor
    // stays put. The caller has to move it down by the returned height.
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 title = text_size(ui, "VYR", TITLE_SIZE);
    const ImVec2 subtitle = text_size(ui, "Vyr Tunnel Mesh", SUBTITLE_SIZE);
    const Badge badge = status_badge(app.status, app.running);
    const ImVec2 badge_text = text_size(ui, badge.text, BADGE_SIZE);
    const ImVec2 badge_outer(badge_text.x + BADGE_MARGIN.x * 2, badge_text.y + BADGE_MARGIN.y * 2);
    const float inner_height = std::max(title.y, badge_outer.y);

    const ImVec2 left = origin + TOP_BAR_MARGIN;
    const float title_y = left.y + (inner_height - title.y) * 0.5f;
    {
        FontScope font(ui, TITLE_SIZE);
        draw->AddText(ImVec2(left.x, title_y), u32(colours::TITLE), "VYR");
    }
    {
        // The subtitle sits on the title's baseline.
        FontScope font(ui, SUBTITLE_SIZE);
        // Four fifths of the text height serves as the baseline for both sizes. For a 24 px title
        // and a 9 px subtitle that is 19.2 and 7.2, so the subtitle starts 12 px below the title's
        // top.
        const float baseline = title_y + title.y * 0.8f;
        draw->AddText(ImVec2(left.x + title.x + 8.0f, baseline - subtitle.y * 0.8f), u32(colours::SECONDARY),
                      "Vyr Tunnel Mesh");
    }
    // Placed from the right edge, so a longer badge text grows to the left: in a 900 px bar a 100
    // px badge starts at 780.
    const ImVec2 badge_at(origin.x + width - TOP_BAR_MARGIN.x - badge_outer.x,
                          left.y + (inner_height - badge_outer.y) * 0.5f);
    draw->AddRectFilled(badge_at, badge_at + badge_outer, u32(badge.fill), BADGE_ROUNDING);
    {
        FontScope font(ui, BADGE_SIZE);
        draw->AddText(badge_at + BADGE_MARGIN, u32(badge.text_colour), badge.text);
    }
    // The taller of title and badge plus both margins: 24 px and 23 px give 24 + 24 = 48.
    return inner_height + TOP_BAR_MARGIN.y * 2;
}

// --- side panel -----------------------------------------------------------------------------

void power_button(App& app, Ui& ui) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // Works from the space left in the panel at this point, so the spacer above it must already be
    // submitted.
    const PowerButtonGeometry geo = power_button_geometry(avail.x, avail.y);
    centre_next(geo.width);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The click is handled before app.running is read below, so ring, symbol and caption all
    // reflect the same state within the frame.
    if (ImGui::InvisibleButton("power", ImVec2(geo.width, geo.height))) click_power_button(app);
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

    const Rgb state = app.running ? colours::ACCENT : colours::VIOLET;
    const ImVec2 centre(at.x + geo.width * 0.5f, at.y + geo.centre_y);
    const float r = geo.radius;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddCircleFilled(centre, r, u32(colours::BUTTON_DISC), CIRCLE_SEGMENTS);
    draw->AddCircle(centre, r, u32(state), CIRCLE_SEGMENTS, POWER_RING_WIDTH);
    // Painting order matters: this smaller disc covers the middle of the first one and leaves a
    // band of it inside the ring. With a radius of 60 it reaches 54, while the ring's inner edge
    // is near 58.5.
    draw->AddCircleFilled(centre, r - POWER_INNER_INSET, u32(colours::BUTTON_INNER), CIRCLE_SEGMENTS);

    // The power symbol: an arc open at the top and a vertical stroke into the gap.
    const float a = 0.34f * r;
    ImVec2 arc[POWER_ARC_POINTS];
    for (int i = 0; i < POWER_ARC_POINTS; ++i) {
        // Dividing by the number of segments makes the last point land on the end of the sweep: i
        // = 0 gives -60, i = 18 gives 90 and i = 36 gives 240.
        const float deg = POWER_ARC_START_DEG + static_cast<float>(i) * POWER_ARC_SWEEP_DEG / (POWER_ARC_POINTS - 1);
        const float rad = deg * 3.14159265f / 180.0f;
        arc[i] = ImVec2(centre.x + a * std::cos(rad), centre.y + a * std::sin(rad));
    }
    // The polyline must stay open; a closed one would draw a line across the gap.
    draw->AddPolyline(arc, POWER_ARC_POINTS, u32(state), ImDrawFlags_None, POWER_SYMBOL_WIDTH);
    // The stroke starts outside the arc's radius and stops just above the centre. With r = 100, a
    // is 34 and the stroke runs from 42.5 to 1.7 px above the centre.
    draw->AddLine(ImVec2(centre.x, centre.y - 1.25f * a), ImVec2(centre.x, centre.y - 0.05f * a), u32(state),
                  POWER_SYMBOL_WIDTH);

    const char* caption = power_caption(app.running);
    const ImVec2 size = text_size(ui, caption, SMALL_SIZE);
    FontScope font(ui, SMALL_SIZE);
    // The caption lies inside the button's rectangle, 4 px above its lower edge, so clicking it
    // counts as clicking the button.
    draw->AddText(ImVec2(centre.x - size.x * 0.5f, at.y + geo.height - 4.0f - size.y), u32(colours::MUTED), caption);
}

void side_panel(App& app, Ui& ui, float height) {
    // EndChild() is due whatever BeginChild() returns, which is why the result is not tested.
    ImGui::BeginChild("side", ImVec2(ui.side_width, height), false, ImGuiWindowFlags_NoScrollbar);
    ImGui::Dummy(ImVec2(0.0f, side_panel_top_space(ImGui::GetContentRegionAvail().y)));
    power_button(app, ui);
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    const ColouredText status = status_line(app.status, app.running);
    centred_label(ui, status.text, SMALL_SIZE, status.colour);
    ImGui::Dummy(ImVec2(0.0f, 18.0f));
    centred_label(ui, version_line(app.config.node_id), VERSION_SIZE, colours::VERSION);
    ImGui::EndChild();
}

// The handle between the side panel and the central column: dragging it resizes the panel.
void side_panel_splitter(Ui& ui, float height, float total_width) {
    // Zero spacing on both sides of the handle keeps it flush with the panel and the column.
    ImGui::SameLine(0.0f, 0.0f);
    ImGui::InvisibleButton("side-splitter", ImVec2(SPLITTER_WIDTH, height));
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    // The item stays active while the mouse button is held, even when the pointer leaves the
    // narrow strip. The panel is already drawn by now, so a new width shows in the next frame.
    if (ImGui::IsItemActive()) ui.side_width += ImGui::GetIO().MouseDelta.x;
    // Runs each frame, not just while dragging, so shrinking the window also narrows the panel.
    // The inner max keeps the upper bound from dropping below the lower one, which std::clamp
    // requires: at a width of 200 both bounds are 160.
    ui.side_width = std::clamp(ui.side_width, SIDE_PANEL_MIN_WIDTH,
                               std::max(SIDE_PANEL_MIN_WIDTH, total_width * SIDE_PANEL_MAX_SHARE));
    ImGui::SameLine(0.0f, 0.0f);
}

// --- central column -------------------------------------------------------------------------

void mode_tabs(App& app, Ui& ui) {
    // Read once before the loop, so a click that changes the mode halfway through cannot leave
    // both tabs or neither highlighted in this frame.
    const bool host = app.config.host_mode;
    struct Tab {
        const char* id;
        const char* text;
        bool host;
    };
    const Tab tabs[] = {{"tab-guest", "КЛИЕНТ", false}, {"tab-host", "ХОСТ", true}};
    bool first = true;
    for (const Tab& tab : tabs) {
        if (!first) ImGui::SameLine(0.0f, 8.0f);
        first = false;
        const bool current = tab.host == host;
        const Rgb fill = current ? colours::SELECTED_TAB_FILL : colours::CARD_FILL;
        const Rgb text = current ? colours::VIOLET : colours::MUTED;
        if (framed_label(ui, tab.id, tab.text, TAB_SIZE, text, fill, TAB_MARGIN, TAB_ROUNDING))
            click_mode_tab(app, tab.host);
    }
}

void nodes_section(App& app, Ui& ui, float content_width) {
    Frame card(colours::CARD_FILL, CARD_ROUNDING, CARD_MARGIN, content_width);
    const float right = card.content_right();

    // Header: caption, then "+" and "ОБНОВИТЬ" at the right edge.
    row_caption(ui, "УЗЛЫ", CAPTION_SIZE, colours::SECONDARY);
    // Each button is measured in the font it is drawn with: this one in the current font, "+" in
    // its larger one.
    const float refresh_w = button_width("ОБНОВИТЬ");
    float plus_w = 0.0f;
    {
        FontScope font(ui, PLUS_SIZE);
        plus_w = button_width("+");
    }
    // The pair is placed as one item including the gap between them: 30 + 8 + 90 means "+" starts
    // 128 px left of the edge and the second button ends on it.
    same_line_right(right, plus_w + ImGui::GetStyle().ItemSpacing.x + refresh_w);
    {
        FontScope font(ui, PLUS_SIZE);
        if (ImGui::Button("+##add-host")) app.add_host_open = true;
    }
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("добавить хост");
    ImGui::SameLine();
    if (ImGui::Button("ОБНОВИТЬ")) app.refresh_nodes();

    // Saved hosts; clicks take effect once every row is drawn.
    if (!app.saved_hosts.empty()) {
        ImGui::Dummy(ImVec2(0.0f, 4.0f));
        // Clicked targets are copied, because row refers into the vector and changing the vector
        // inside the loop could leave that reference dangling.
        std::optional<std::string> removed;
        std::optional<std::string> chosen;
        for (std::size_t i = 0; i < app.saved_hosts.size(); ++i) {
            const NodeRow& row = app.saved_hosts[i];
            // The index keeps ids apart for rows with equal titles and for the "✕" button that
            // repeats in each row.
            ImGui::PushID(static_cast<int>(i));
            {
                FontScope font(ui, ROW_SIZE);
                const bool selected = app.selected_host && *app.selected_host == row.target;
                const ImVec2 size = ImGui::CalcTextSize(row.title.c_str());
                // Sized to the text instead of the full row, so the selectable does not lie under
                // the "✕" button and take its clicks.
                if (ImGui::Selectable(row.title.c_str(), selected, 0, ImVec2(size.x, 0.0f))) chosen = row.target;
            }
            same_line_right(right, button_width("✕"));
            if (ImGui::SmallButton("✕")) removed = row.target;
            ImGui::PopID();
        }
        // Removal takes precedence if both were recorded in one frame.
        if (removed) app.remove_saved_host(*removed);
        else if (chosen) app.select_saved_host(*chosen);
    }

    // Tracker nodes.
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    if (app.tracker_nodes.empty()) {
        label(ui, "список пуст — проверь секрет и нажми «ОБНОВИТЬ»", CAPTION_SIZE, colours::PLACEHOLDER);
    } else {
        std::optional<std::string> chosen;
        for (std::size_t i = 0; i < app.tracker_nodes.size(); ++i) {
            const NodeRow& row = app.tracker_nodes[i];
            ImGui::PushID(static_cast<int>(i));
            // Only the display is shortened to eight characters. Selection compares and passes on
            // the full title, so nodes that look alike here remain distinct.
            const std::string text = fmt::format("{} · {}", row.role, first_chars(row.title, 8));
            {
                FontScope font(ui, ROW_SIZE);
                const bool selected = app.selected_host && *app.selected_host == row.title;
                const ImVec2 size = ImGui::CalcTextSize(text.c_str());
                if (ImGui::Selectable(text.c_str(), selected, 0, ImVec2(size.x, 0.0f))) chosen = row.title;
            }
            const ColouredText rtt = rtt_label(row.rtt_ms);
            // Size and family must be the same as in the label call below for the right edges to
            // line up.
            same_line_right(right, text_size(ui, rtt.text, SMALL_SIZE, Family::Monospace).x);
            label(ui, rtt.text, SMALL_SIZE, rtt.colour, Family::Monospace);
            ImGui::PopID();
        }
        if (chosen) app.select_tracker_node(*chosen);
    }
    card.end();
}

void access_code_section(App& app, Ui& ui, float content_width) {
    Frame card(colours::CARD_FILL, CARD_ROUNDING, CARD_MARGIN, content_width);
    label(ui, "КОД ДОСТУПА", CAPTION_SIZE, colours::SECONDARY);
    const std::optional<std::string> code = app.access_code();
    if (!code) {
        label(ui, "—", CODE_SIZE, colours::PLACEHOLDER, Family::Monospace);
        // The early return has to close the frame itself.
        card.end();
        return;
    }
    label(ui, *code, CODE_SIZE, colours::ACCENT, Family::Monospace);
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    // Encoding and uploading happen only when the code changes or no texture exists yet, not in
    // each frame.
    if (ui.qr_code != *code || !ui.qr_texture) {
        // A new code: encode it and replace the texture's image.
        if (const auto symbol = qr_encode(*code)) {
            ui.qr_texture = ui.textures.set(QR_TEXTURE, qr_image(*symbol));
            // Recorded only after a successful encode. On failure the old value stays, so the next
            // frame tries again.
            ui.qr_code = *code;
        }
    }
    // The second test keeps an earlier code's image from appearing under a new code that could not
    // be encoded.
    if (ui.qr_texture && ui.qr_code == *code) ImGui::Image(ui.qr_texture, ImVec2(QR_SHOWN_SIZE, QR_SHOWN_SIZE));
    if (ImGui::Button("Скопировать")) {
        ImGui::SetClipboardText(code->c_str());
        app.push_line("[ui] код скопирован", Level::Info);
    }
    card.end();
}

Rgb level_colour(Level level) {
    switch (level) {
        case Level::Warn: return colours::WARN_YELLOW;
        case Level::Err: return colours::ERROR_RED;
        case Level::Info: break;
    }
    // Reached by Info and by any value outside the enumerators. With no default label, compilers
    // can warn when a new level is left out of the switch.
    return colours::INFO_GREY;
}

void log_section(App& app, Ui& ui, float width) {
    row_caption(ui, "ЛОГ", CAPTION_SIZE, colours::ACCENT);
    ImGui::SameLine();
    // Clearing comes before the height is computed, so the box shrinks in the same frame.
    if (ImGui::Button("очистить")) app.log_lines.clear();
    ImGui::SameLine();
    if (ImGui::SmallButton("папка")) app.open_logs_folder();

    // Stays pushed to the end of the function, so the line height used for sizing is that of the
    // lines drawn in the child.
    FontScope font(ui, SMALL_SIZE, Family::Monospace);
    const float line_height = ImGui::GetTextLineHeightWithSpacing();
    const float padding = ImGui::GetStyle().WindowPadding.y * 2;
    // An empty log still gets the height of one line. With 17 px lines, 16 px of padding and a 14
    // px scroll bar, 10 lines need 200 px, while 20 lines would need 370 and are cut to the 220 px
    // limit.
    const float wanted = static_cast<float>(std::max<std::size_t>(app.log_lines.size(), 1)) * line_height + padding;
    // A horizontal scroll bar keeps long lines (tokens) whole.
    const float height = std::min(wanted + ImGui::GetStyle().ScrollbarSize, LOG_MAX_HEIGHT);
    ImGui::BeginChild("log", ImVec2(width, height), false, ImGuiWindowFlags_HorizontalScrollbar);
    // Follow new lines while the view is at the bottom.
    const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
    // Only the lines in view are submitted, which keeps a long log cheap. The clipper works from
    // one common height, so each entry has to take up the same space.
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(app.log_lines.size()));
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const LogLine& line = app.log_lines[static_cast<std::size_t>(i)];
            ImGui::PushStyleColor(ImGuiCol_Text, v4(level_colour(line.level)));
            ImGui::TextUnformatted(line.text.data(), line.text.data() + line.text.size());
            ImGui::PopStyleColor();
        }
    }
    // at_bottom was measured against the content height ImGui already knew, so a reader at the old
    // end counts as being at the bottom when lines arrive. One who has scrolled up is left in
    // place.
    if (app.log_lines.size() != ui.log_lines_seen && at_bottom) ImGui::SetScrollHereY(1.0f);
    ui.log_lines_seen = app.log_lines.size();
    ImGui::EndChild();
}

void central_column(App& app, Ui& ui, ImVec2 size) {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(CENTRAL_MARGIN, 0.0f));
    // A child without a border ignores the window padding unless this flag is set. The padding is
    // popped right after, so nested windows do not inherit it.
    ImGui::BeginChild("central", size, false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleVar();
    ImGui::Dummy(ImVec2(0.0f, 18.0f));
    mode_tabs(app, ui);
    const float avail = ImGui::GetContentRegionAvail().x;
    // The helper receives the room inside the card margins: 600 px available is passed as 576. The
    // log has no such margins, so its width adds them back and its edges match the cards.
    const float content_width = card_content_width(avail - CARD_MARGIN.x * 2);
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    nodes_section(app, ui, content_width);
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    if (shows_access_code_card(app.config.host_mode)) {
        access_code_section(app, ui, content_width);
        ImGui::Dummy(ImVec2(0.0f, 8.0f));
    }
    log_section(app, ui, content_width + CARD_MARGIN.x * 2);
    ImGui::Dummy(ImVec2(0.0f, 12.0f));
    ImGui::EndChild();
}

// --- the add-host window --------------------------------------------------------------------

void add_host_window(App& app, Ui& ui) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // Centred only when the window appears, with the pivot at its own middle, so it can be dragged
    // afterwards.
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    // ImGui clears this local when the title bar's close button is clicked; it is carried over to
    // app.add_host_open after End().
    bool open = true;
    if (!ImGui::Begin("Добавить хост / настройки", &open,
                      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse |
                          ImGuiWindowFlags_NoSavedSettings)) {
        // End() must be called even when Begin() returns false.
        ImGui::End();
        if (!open) app.add_host_open = false;
        return;
    }
    label(ui, "токен, код VYR-XXXXX или узел ID@IP:PORT", CAPTION_SIZE, colours::SECONDARY);
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    {
        const float rows = ImGui::GetTextLineHeight() * ADD_HOST_INPUT_ROWS + ImGui::GetStyle().FramePadding.y * 2;
        const ImVec2 at = ImGui::GetCursorScreenPos();
        if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();  // ready for a paste
        ImGui::InputTextMultiline("##add-host-input", &app.add_host_input, ImVec2(ADD_HOST_INPUT_WIDTH, rows));
        // The multi-line field has no hint of its own, so one is painted over it at the position
        // saved before the field moved the cursor. It disappears as soon as the field has focus.
        if (app.add_host_input.empty() && !ImGui::IsItemActive()) {
            ImGui::GetWindowDrawList()->AddText(at + ImGui::GetStyle().FramePadding,
                                                ImGui::GetColorU32(ImGuiCol_TextDisabled),
                                                "вставь токен, код или адрес");
        }
    }

    // The secret is masked unless the user asks to see it.
    row_caption(ui, "секрет", CAPTION_SIZE, colours::SECONDARY);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(SECRET_WIDTH);
    // Edits app.config directly as the user types, as the tracker, port and check box below also
    // do.
    ImGui::InputText("##secret", &app.config.secret, ui.reveal_secret ? 0 : ImGuiInputTextFlags_Password);
    ImGui::SameLine();
    if (ImGui::SmallButton(ui.reveal_secret ? "скрыть" : "показать")) ui.reveal_secret = !ui.reveal_secret;

    // The tracker, beside the secret it goes with; probed by the node when an edit ends.
    row_caption(ui, "трекер", CAPTION_SIZE, colours::SECONDARY);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(TRACKER_WIDTH);
    {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::InputText("##tracker", &app.config.tracker);
        // True once, when the field loses focus after a change, so the tracker is not reported
        // anew on each keystroke.
        if (ImGui::IsItemDeactivatedAfterEdit()) app.tracker_changed();
        if (app.config.tracker.empty() && !ImGui::IsItemActive()) {
            ImGui::GetWindowDrawList()->AddText(at + ImGui::GetStyle().FramePadding,
                                                ImGui::GetColorU32(ImGuiCol_TextDisabled), DEFAULT_TRACKER_URL);
        }
    }
    ImGui::SameLine();
    {
        // Spaces alone count as blank for the status, whereas the hint above needs a truly empty
        // field because it would otherwise be painted over typed characters.
        const bool blank = trim(app.config.tracker).empty();
        const ColouredText status = tracker_status(app.tracker_check, blank);
        row_caption(ui, status.text, CAPTION_SIZE, status.colour);
        // The hover test refers to the space reserved by the status caption just drawn, so it has
        // to follow that call directly. The error goes through "%s" so that percent signs in it
        // are printed as they are.
        if (!blank && app.tracker_check.state == TrackerCheck::State::Failed && ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", app.tracker_check.error.c_str());
    }

    row_caption(ui, "прокси", CAPTION_SIZE, colours::SECONDARY);
    ImGui::SameLine();
    row_caption(ui, PROXY_ADDRESS, SMALL_SIZE, colours::TITLE, Family::Monospace);
    ImGui::SameLine();
    if (ImGui::SmallButton("копировать")) ImGui::SetClipboardText(PROXY_ADDRESS);

    row_caption(ui, "порт", CAPTION_SIZE, colours::SECONDARY);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(PORT_WIDTH);
    ImGui::InputText("##port", &app.config.port);
    ImGui::SameLine();
    ImGui::Checkbox("локально", &app.config.local_test);

    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    if (ImGui::Button("Добавить")) app.add_host();
    ImGui::SameLine();
    // Only closes the window; values already typed into the fields stay in App.
    if (ImGui::Button("Отмена")) app.add_host_open = false;
    ImGui::End();
    if (!open) app.add_host_open = false;
}

void paint_background() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImU32 top = u32(colours::BACKGROUND_TOP);
    const ImU32 bottom = u32(colours::BACKGROUND_BOTTOM);
    // Goes behind all windows and shows through because the main window has no background and
    // child windows are transparent. Corner colours run clockwise from the upper left, hence top
    // twice, then bottom twice.
    ImGui::GetBackgroundDrawList()->AddRectFilledMultiColor(viewport->Pos, viewport->Pos + viewport->Size, top, top,
                                                            bottom, bottom);
}

}  // namespace

void apply_theme() {
    // Has to come first: it fills the whole colour table, and the assignments below replace
    // selected entries.
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 10.0f;
    style.ChildRounding = 8.0f;
    style.FrameRounding = 6.0f;
    style.PopupRounding = 6.0f;
    style.GrabRounding = 6.0f;
    style.ScrollbarRounding = 6.0f;
    // Also feeds button_width(), row_caption() and the painted hints, so changing it shifts
    // right-aligned buttons and row heights together.
    style.FramePadding = ImVec2(8.0f, 4.0f);
    style.ItemSpacing = ImVec2(8.0f, 6.0f);
    style.WindowBorderSize = 1.0f;
    style.ChildBorderSize = 0.0f;

    ImVec4* c = style.Colors;
    const ImVec4 card = v4(colours::CARD_FILL);
    c[ImGuiCol_WindowBg] = ImVec4(0.071f, 0.094f, 0.141f, 0.98f);
    // Fully transparent, so the side panel, central column and log show the gradient behind them.
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = ImVec4(0.086f, 0.114f, 0.169f, 0.98f);
    c[ImGuiCol_Border] = ImVec4(0.20f, 0.24f, 0.33f, 0.8f);
    c[ImGuiCol_FrameBg] = ImVec4(0.051f, 0.071f, 0.110f, 1.0f);
    c[ImGuiCol_FrameBgHovered] = ImVec4(0.10f, 0.13f, 0.20f, 1.0f);
    c[ImGuiCol_FrameBgActive] = ImVec4(0.12f, 0.16f, 0.25f, 1.0f);
    c[ImGuiCol_TitleBg] = card;
    c[ImGuiCol_TitleBgActive] = ImVec4(0.106f, 0.090f, 0.188f, 1.0f);
    c[ImGuiCol_Button] = ImVec4(0.13f, 0.17f, 0.25f, 1.0f);
    c[ImGuiCol_ButtonHovered] = ImVec4(0.22f, 0.19f, 0.42f, 1.0f);
    c[ImGuiCol_ButtonActive] = ImVec4(0.49f, 0.36f, 1.0f, 1.0f);
    c[ImGuiCol_Header] = ImVec4(0.106f, 0.090f, 0.188f, 1.0f);
    c[ImGuiCol_HeaderHovered] = ImVec4(0.16f, 0.14f, 0.30f, 1.0f);
    c[ImGuiCol_HeaderActive] = ImVec4(0.22f, 0.19f, 0.42f, 1.0f);
    c[ImGuiCol_CheckMark] = v4(colours::ACCENT);
    c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_Text] = v4(colours::INFO_GREY);
    c[ImGuiCol_TextDisabled] = v4(colours::PLACEHOLDER);
}

void update(App& app, Ui& ui) {
    // 1-2: the node's lines and exit, the node list and its timer. (3: the main loop wakes at
    // least every 500 ms.)
    app.poll();

    // 4: theme and background.
    paint_background();

    // 5: a quit from the tray closes the window.
    if (app.quit_requested && ui.window) glfwSetWindowShouldClose(ui.window, GLFW_TRUE);

    // 6: tray menu events.
    if (ui.tray) {
        // The quit check above has already run, so a quit requested while these items are handled
        // takes effect in the next frame. The callback shows a hidden window, restores a minimised
        // one and then focuses it, since focus needs a visible window.
        handle_tray_items(app, ui.tray->take_menu_events(), [&ui] {
            if (!ui.window) return;
            glfwShowWindow(ui.window);
            glfwRestoreWindow(ui.window);
            glfwFocusWindow(ui.window);
        });
    }

    // 7: the add-host window.
    if (app.add_host_open) add_host_window(app, ui);

    // 8: top bar, side panel, central column, all in one window covering the viewport.
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    // NoBringToFrontOnFocus keeps this viewport-sized window from covering the add-host window
    // when it is clicked.
    ImGui::Begin("VYR Client", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoScrollWithMouse);
    // Begin() has already used the three values, so dropping them here gives child windows and
    // tooltips the theme's own padding, border and rounding.
    ImGui::PopStyleVar(3);

    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float bar = top_bar(app, ui, origin, viewport->Size.x);
    ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + bar));
    // Zero or less means no width has been chosen yet; the default depends on the viewport's width
    // and so is set here. Later frames keep the user's value.
    if (ui.side_width <= 0.0f) ui.side_width = side_panel_default_width(viewport->Size.x);
    // ImGui takes a child height of 0 or less as "use the remaining space" and does not accept an
    // invisible button of zero height, so at least 1 px is kept in a very low window.
    const float height = std::max(1.0f, viewport->Size.y - bar);

    side_panel(app, ui, height);
    side_panel_splitter(ui, height, viewport->Size.x);
    // A width of 0 takes all that remains to the right of the splitter, whose closing SameLine()
    // put the cursor there. The three calls must keep this order.
    central_column(app, ui, ImVec2(0.0f, height));
    ImGui::End();
}

}  // namespace vyr::gui
