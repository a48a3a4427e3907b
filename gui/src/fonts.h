// The window's fonts: a proportional and a monospace family at every size the panel uses,
// covering Latin, Cyrillic and the few symbols of its texts ("✕", "·", "—", "«", "»", "…").
#pragma once

#include <map>
#include <string>
#include <vector>

struct ImFont;

namespace vyr::gui {

enum class Family { Proportional, Monospace };

// Font files of one family: the main file, then files merged in for glyphs it lacks.
struct FontFiles {
    std::vector<std::string> proportional;
    std::vector<std::string> monospace;
};

// Where this system keeps fonts that cover the panel's texts (platform layer).
FontFiles system_font_files();

class Fonts {
public:
    // Adds every family and size to ImGui's font atlas; the first one added (the body size,
    // proportional) becomes the default. Must run before the atlas is built.
    void load(const FontFiles& files);

    // The font nearest to `size` of that family (exact sizes are loaded for all the panel uses).
    ImFont* get(float size, Family family = Family::Proportional) const;

private:
    std::map<int, ImFont*> proportional_;
    std::map<int, ImFont*> monospace_;
};

// Body text size of widgets that name no size of their own.
inline constexpr float BODY_FONT_SIZE = 14.0f;

}  // namespace vyr::gui
