// The access code as a QR symbol and as the image the window shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vyr::gui {

// A QR symbol: width x width modules, row by row, true = dark.
struct QrSymbol {
    int version = 0;
    int width = 0;
    std::vector<bool> modules;

    bool dark(int x, int y) const { return modules[static_cast<std::size_t>(y * width + x)]; }
};

// An RGBA image, 4 bytes per pixel, row by row.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// Encodes `text` at error-correction level M in the smallest version that holds it.
// Nothing for an empty text or one too long for any version.
std::optional<QrSymbol> qr_encode(std::string_view text);

// The symbol drawn 4 pixels per module, no quiet zone: dark modules (10, 14, 23), light white.
Image qr_image(const QrSymbol& symbol);

}  // namespace vyr::gui
