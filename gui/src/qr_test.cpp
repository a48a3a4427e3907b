#include "qr.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace vyr::gui {
namespace {

// The 15 format bits of a symbol, read from their copy around the top-left finder pattern and
// unmasked: error-correction level (2 bits), data mask (3 bits), BCH remainder (10 bits).
int format_bits(const QrSymbol& s) {
    int bits = 0;
    auto put = [&](int i, int x, int y) { bits |= (s.dark(x, y) ? 1 : 0) << i; };
    for (int i = 0; i <= 5; ++i) put(i, 8, i);
    put(6, 8, 7);
    put(7, 8, 8);
    put(8, 7, 8);
    for (int i = 9; i < 15; ++i) put(i, 14 - i, 8);
    return bits ^ 0x5412;
}

int bch_remainder(int data) {
    int rem = data;
    for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    return rem & 0x3FF;
}

constexpr int LEVEL_M = 0;  // the format field's value for level M (L = 1, Q = 3, H = 2)

std::string run_zbarimg(const std::filesystem::path& png) {
    const std::string command = "zbarimg --quiet --raw '" + png.string() + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return {};
    std::string out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), pipe.get())) out += buf.data();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(QrCode, LevelMInTheSmallestVersionThatHoldsTheText) {
    struct Case {
        std::string text;
        int version;
    };
    // Capacities at level M: 20 / 38 / 61 upper-case alphanumerics in versions 1 / 2 / 3, 14 / 26
    // bytes of other text in versions 1 / 2.
    const Case cases[] = {
        {"VYR-ABCD2345", 1},
        {"VYR-ABCD23456789", 1},
        {std::string(20, 'A'), 1},
        {std::string(21, 'A'), 2},
        {std::string(38, '7'), 2},
        {std::string(39, 'A'), 3},
        {std::string(14, 'a'), 1},
        {std::string(15, 'a'), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto symbol = qr_encode(c.text);
        ASSERT_TRUE(symbol);
        EXPECT_EQ(symbol->version, c.version);
        EXPECT_EQ(symbol->width, 17 + 4 * c.version);
        const int format = format_bits(*symbol);
        EXPECT_EQ(bch_remainder(format >> 10), format & 0x3FF) << "format bits misread";
        EXPECT_EQ(format >> 13, LEVEL_M) << "the encoder changed the error-correction level";
    }
}

TEST(QrCode, NothingForEmptyOrOversizedText) {
    EXPECT_FALSE(qr_encode(""));
    EXPECT_FALSE(qr_encode(std::string(4000, 'a')));  // beyond version 40 at level M
}

TEST(QrCode, ImageHasFourPixelsPerModuleNoQuietZoneAndDecodesToTheCode) {
    const std::string code = "VYR-K7M2Q9XB";
    const auto symbol = qr_encode(code);
    ASSERT_TRUE(symbol);
    const Image image = qr_image(*symbol);
    ASSERT_EQ(image.width, symbol->width * 4);
    ASSERT_EQ(image.height, symbol->width * 4);

    // Only the two colours; each module is a 4 x 4 block; the top-left corner is the finder
    // pattern's dark edge (no quiet zone).
    std::set<std::array<std::uint8_t, 4>> colours;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const auto* px = &image.rgba[static_cast<std::size_t>(y * image.width + x) * 4];
            colours.insert({px[0], px[1], px[2], px[3]});
            const bool dark = px[0] == 10;
            ASSERT_EQ(dark, symbol->dark(x / 4, y / 4)) << x << "," << y;
        }
    }
    EXPECT_EQ(colours, (std::set<std::array<std::uint8_t, 4>>{{10, 14, 23, 255}, {255, 255, 255, 255}}));

    // The image itself, as a PNG, read back by a real decoder.
    const std::filesystem::path dir = VYR_GUI_ARTIFACTS;
    std::filesystem::create_directories(dir);
    const std::filesystem::path png = dir / "qr.png";
    ASSERT_TRUE(stbi_write_png(png.c_str(), image.width, image.height, 4, image.rgba.data(), image.width * 4));
    if (std::system("command -v zbarimg >/dev/null") != 0) GTEST_SKIP() << "zbarimg is not installed";
    EXPECT_EQ(run_zbarimg(png), code);
}

}  // namespace
}  // namespace vyr::gui
