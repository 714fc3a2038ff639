// Reads the screen of a virtual X server through xwd: a ZPixmap dump of 24
// or 32 bits per pixel becomes 0xAARRGGBB words (alpha 0xFF), rows top-down.
// For tests that check windows the window service cannot capture itself
// (popups over the client area) and keep them as pictures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/io/child_process.h"

namespace qgx_test {

struct XwdImage {
    int32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t At(int32_t x, int32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Decodes an xwd file's bytes; false for a form other than ZPixmap with
// 24- or 32-bit pixels and 8-bit channels.
inline bool DecodeXwd(const std::vector<uint8_t>& bytes, XwdImage* out) {
    auto card = [&](size_t index) -> uint32_t {
        size_t at = index * 4;
        if (at + 4 > bytes.size()) {
            return 0;
        }
        return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
               (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
    };
    if (bytes.size() < 100) {
        return false;
    }
    uint32_t headerSize = card(0), format = card(2), width = card(4), height = card(5);
    uint32_t byteOrder = card(7), bitsPerPixel = card(11), bytesPerLine = card(12);
    uint32_t colours = card(19);
    if (format != 2 || (bitsPerPixel != 32 && bitsPerPixel != 24) || width == 0 || height == 0 ||
        width > 16384 || height > 16384) {
        return false;
    }
    size_t data = size_t{headerSize} + size_t{colours} * 12;
    if (data + size_t{bytesPerLine} * height > bytes.size()) {
        return false;
    }
    out->width = static_cast<int32_t>(width);
    out->height = static_cast<int32_t>(height);
    out->pixels.assign(size_t{width} * height, 0);
    const size_t step = bitsPerPixel / 8;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = bytes.data() + data + size_t{y} * bytesPerLine;
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = row + x * step;
            uint32_t v = 0;
            if (byteOrder == 0) {  // LSBFirst
                for (size_t k = 0; k < step; ++k) {
                    v |= uint32_t{p[k]} << (8 * k);
                }
            } else {
                for (size_t k = 0; k < step; ++k) {
                    v = (v << 8) | p[k];
                }
            }
            out->pixels[size_t{y} * width + x] = 0xFF000000u | (v & 0xFFFFFFu);
        }
    }
    return true;
}

// The whole screen of the display (":N"); false when xwd is missing or fails.
inline bool CaptureScreenWithXwd(const std::string& display, const std::string& file,
                                 XwdImage* out) {
    if (Platform::FindProgram("xwd").empty()) {
        return false;
    }
    Platform::ChildProcess tool;
    if (!tool.StartProgram({"xwd", "-root", "-silent", "-out", file}, {"DISPLAY=" + display})) {
        return false;
    }
    tool.Wait(15000);
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return DecodeXwd(bytes, out);
}

}  // namespace qgx_test
