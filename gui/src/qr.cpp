/*
 * Turns a text into a QR symbol through libqrencode and draws such a symbol as an opaque RGBA
 * image. The two steps share no state: the QrSymbol from the first is the whole input of the
 * second, so it can be kept and drawn again.
 */
#include "qr.h"

#include <qrencode.h>

#include <memory>
#include <string>

namespace vyr::gui {

namespace {

constexpr int QR_PIXELS_PER_MODULE = 4;
constexpr std::uint8_t QR_DARK[3] = {10, 14, 23};
constexpr std::uint8_t QR_LIGHT[3] = {255, 255, 255};

struct QrcodeFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<QrSymbol> qr_encode(std::string_view text) {
    // The library reads a C string, so an embedded zero would silently cut the text; such text is
    // refused.
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string owned(text);
    // Version 0 asks for the smallest version that fits; the level is taken as given.
    std::unique_ptr<QRcode, QrcodeFree> code(
        QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code) return std::nullopt;

    QrSymbol symbol;
    symbol.version = code->version;
    symbol.width = code->width;
    const auto count = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
    symbol.modules.resize(count);
    // Only the lowest bit of each byte is the colour; the others describe the module's role.
    for (std::size_t i = 0; i < count; ++i) symbol.modules[i] = (code->data[i] & 1) != 0;
    return symbol;
}

Image qr_image(const QrSymbol& symbol) {
    Image image;
    // A version 1 symbol has 21 modules a side, which gives 84 x 84 pixels.
    image.width = symbol.width * QR_PIXELS_PER_MODULE;
    image.height = image.width;
    image.rgba.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            // Integer division maps each 4 x 4 block to one module: pixels 4 to 7 fall on module
            // 1.
            const bool dark = symbol.dark(x / QR_PIXELS_PER_MODULE, y / QR_PIXELS_PER_MODULE);
            const std::uint8_t* colour = dark ? QR_DARK : QR_LIGHT;
            std::uint8_t* px = &image.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                                            static_cast<std::size_t>(x)) * 4];
            px[0] = colour[0];
            px[1] = colour[1];
            px[2] = colour[2];
            px[3] = 255;
        }
    }
    return image;
}

}  // namespace vyr::gui
