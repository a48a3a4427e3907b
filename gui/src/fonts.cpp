#include "fonts.h"

#include "platform.h"

#include <imgui.h>

#include <cstdlib>
#include <filesystem>

namespace vyr::gui {

namespace {

// Every size the window draws text at, besides the body size.
constexpr int FONT_SIZES[] = {9, 10, 11, 12, 14, 16, 20, 24};

constexpr ImWchar GLYPH_RANGES[] = {
    0x0020, 0x00FF,  // Basic Latin, Latin-1 ("·", "«", "»")
    0x0400, 0x052F,  // Cyrillic and its supplement
    0x2010, 0x2027,  // dashes, quotes, bullets, "—", "…"
    0x2190, 0x2193,  // arrows
    0x2715, 0x2715,  // "✕"
    0,
};

bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Adds one family at one size: the first existing file, then the others merged into it.
ImFont* add_family(ImFontAtlas& atlas, const std::vector<std::string>& files, float size) {
    ImFont* font = nullptr;
    for (const auto& path : files) {
        if (!exists(path)) continue;
        ImFontConfig config;
        config.MergeMode = font != nullptr;
        config.OversampleH = 2;
        config.OversampleV = 1;
        ImFont* added = atlas.AddFontFromFileTTF(path.c_str(), size, &config, GLYPH_RANGES);
        if (!font) font = added;
    }
    return font;
}

}  // namespace

FontFiles system_font_files() {
#ifdef _WIN32
    std::string dir = "C:\\Windows\\Fonts\\";
    if (const char* windir = std::getenv("WINDIR"); windir && *windir) dir = std::string(windir) + "\\Fonts\\";
    // Segoe UI and Consolas cover Cyrillic; Segoe UI Symbol adds "✕".
    if (exists(dir + "segoeui.ttf") && exists(dir + "consola.ttf")) {
        return FontFiles{
            {dir + "segoeui.ttf", dir + "seguisym.ttf"},
            {dir + "consola.ttf", dir + "seguisym.ttf"},
        };
    }
    // Without them (a stripped-down system, wine): the DejaVu fonts shipped in the "fonts" folder
    // beside the program, which cover Cyrillic too.
    std::filesystem::path shipped = "fonts";
    if (auto exe = platform::own_executable(); exe && exe->has_parent_path()) shipped = exe->parent_path() / "fonts";
    return FontFiles{
        {(shipped / "DejaVuSans.ttf").string()},
        {(shipped / "DejaVuSansMono.ttf").string(), (shipped / "DejaVuSans.ttf").string()},
    };
#else
    const std::string dejavu = "/usr/share/fonts/truetype/dejavu/";
    return FontFiles{
        {dejavu + "DejaVuSans.ttf"},
        {dejavu + "DejaVuSansMono.ttf", dejavu + "DejaVuSans.ttf"},
    };
#endif
}

void Fonts::load(const FontFiles& files) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    atlas.Clear();
    // The body size goes first: ImGui uses the atlas's first font as the default.
    std::vector<int> sizes{static_cast<int>(BODY_FONT_SIZE)};
    for (int size : FONT_SIZES)
        if (size != static_cast<int>(BODY_FONT_SIZE)) sizes.push_back(size);

    bool from_files = true;
    for (int size : sizes) {
        ImFont* prop = add_family(atlas, files.proportional, static_cast<float>(size));
        ImFont* mono = add_family(atlas, files.monospace, static_cast<float>(size));
        if (!prop || !mono) {
            from_files = false;
            break;
        }
        proportional_[size] = prop;
        monospace_[size] = mono;
    }
    if (!from_files) {
        // No usable font files: ImGui's own font at every size (ASCII only, but readable).
        atlas.Clear();
        proportional_.clear();
        monospace_.clear();
        for (int size : sizes) {
            ImFontConfig config;
            config.SizePixels = static_cast<float>(size);
            ImFont* font = atlas.AddFontDefault(&config);
            proportional_[size] = font;
            monospace_[size] = font;
        }
    }
}

ImFont* Fonts::get(float size, Family family) const {
    const auto& fonts = family == Family::Monospace ? monospace_ : proportional_;
    if (fonts.empty()) return ImGui::GetFont();
    const auto wanted = static_cast<int>(size + 0.5f);
    auto best = fonts.begin();
    for (auto it = fonts.begin(); it != fonts.end(); ++it)
        if (std::abs(it->first - wanted) < std::abs(best->first - wanted)) best = it;
    return best->second;
}

}  // namespace vyr::gui
