// The main window: the frame function that describes the whole window from App every frame.
#pragma once

#include "fonts.h"
#include "texture.h"
#include "tray.h"

#include <cstddef>
#include <string>

struct GLFWwindow;

namespace vyr::gui {

class App;

// What the window keeps between frames, besides App itself.
struct Ui {
    GLFWwindow* window = nullptr;
    Fonts fonts;
    Textures textures;
    Tray* tray = nullptr;            // absent when the system offers no tray
    float side_width = 0.0f;         // the side panel's width; 0 until the first frame
    bool reveal_secret = false;      // the add-host window shows the secret in clear text
    std::string qr_code;             // the code whose image the "vyr_qr" texture holds
    void* qr_texture = nullptr;
    std::size_t log_lines_seen = 0;  // to follow new lines in the log view
};

// Dark theme with the panel's colours.
void apply_theme();

// The frame function: poll the node and the node list, then draw and handle the whole window.
// Runs between ImGui::NewFrame and ImGui::Render.
void update(App& app, Ui& ui);

}  // namespace vyr::gui
