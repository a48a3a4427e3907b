// Images handed to the GPU by name, for the window to draw ("vyr_qr").
#pragma once

#include "qr.h"

#include <map>
#include <string>

namespace vyr::gui {

class Textures {
public:
    Textures() = default;
    Textures(const Textures&) = delete;
    Textures& operator=(const Textures&) = delete;
    ~Textures();

    // Uploads `image` under `name` (replacing an earlier image of that name) and returns the id
    // the toolkit draws it with. Needs the window's OpenGL context to be current.
    void* set(const std::string& name, const Image& image);

private:
    std::map<std::string, unsigned int> ids_;
};

}  // namespace vyr::gui
