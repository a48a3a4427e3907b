/*
 * Keeps one OpenGL texture per name, creating it on first use and refilling it on later calls, so
 * the id for a name stays the same.
 */
#include "texture.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
#include <GL/gl.h>

#include <cstdint>

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F  // OpenGL 1.2; absent from older gl.h headers
#endif

namespace vyr::gui {

// Deleting textures also needs the OpenGL context, so destroy this object before the context goes
// away.
Textures::~Textures() {
    for (auto& [name, id] : ids_) glDeleteTextures(1, &id);
}

void* Textures::set(const std::string& name, const Image& image) {
    auto [it, fresh] = ids_.try_emplace(name, 0u);
    if (fresh) {
        glGenTextures(1, &it->second);
        glBindTexture(GL_TEXTURE_2D, it->second);
        // Modules stay crisp when the image is scaled.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    glBindTexture(GL_TEXTURE_2D, it->second);
    // Rows are read as tightly packed, width * 4 bytes each.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.rgba.data());
    // The pointer only carries the id and must not be dereferenced.
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(it->second));
}

}  // namespace vyr::gui
