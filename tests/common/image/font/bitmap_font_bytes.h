// Bitmap font files built byte by byte for the loader's tests and fuzz
// seeds: "fontentr" records (one per face) and a "fontgrph" body with glyphs
// placed at chosen offsets.
#pragma once

#include <cstdint>
#include <vector>

#include "support/chunk_bytes.h"

namespace BitmapFontTest {

using QgxTest::ByteVector;

struct Glyph {
    uint32_t code;
    uint32_t offset;  // in the body
    int32_t advance, x, y, w, h;
    std::vector<uint8_t> bits;  // w * h * bpp / 8 bytes
};

struct Face {
    int32_t size;
    int32_t metrics[10];  // reserved, ascent, descent, leading, advance, height, ...
    uint32_t bpp = 8;
    std::vector<Glyph> glyphs;
    uint32_t countOverride = 0xFFFFFFFF;
};

inline void PutGlyph(ByteVector& body, const Glyph& g) {
    const size_t end = g.offset + 20 + g.bits.size();
    if (body.size() < end) {
        body.resize(end, 0);
    }
    ByteVector h;
    for (int32_t v : {g.advance, g.x, g.y, g.w, g.h}) {
        QgxTest::AppendU32(h, static_cast<uint32_t>(v));
    }
    std::copy(h.begin(), h.end(), body.begin() + g.offset);
    std::copy(g.bits.begin(), g.bits.end(), body.begin() + g.offset + 20);
}

inline ByteVector FaceRecord(const Face& f) {
    ByteVector b;
    QgxTest::AppendU32(b, static_cast<uint32_t>(f.size));
    QgxTest::AppendU32(b, 0);
    for (int32_t v : f.metrics) {
        QgxTest::AppendU32(b, static_cast<uint32_t>(v));
    }
    QgxTest::AppendU32(b, 0);
    QgxTest::AppendU32(b, f.bpp);
    QgxTest::AppendU32(b, f.countOverride != 0xFFFFFFFF ? f.countOverride
                                                        : static_cast<uint32_t>(f.glyphs.size()));
    for (const Glyph& g : f.glyphs) {
        QgxTest::AppendU32(b, g.code);
        QgxTest::AppendU32(b, g.offset);
    }
    return QgxTest::ChunkRecord("fontentr", b);
}

inline ByteVector FontFile(const std::vector<Face>& faces, size_t minBody = 0,
                           bool withGlyphs = true) {
    ByteVector file = QgxTest::ChunkFileHeader();
    ByteVector body(minBody, 0);
    for (const Face& f : faces) {
        const ByteVector r = FaceRecord(f);
        file.insert(file.end(), r.begin(), r.end());
        for (const Glyph& g : f.glyphs) {
            PutGlyph(body, g);
        }
    }
    if (withGlyphs) {
        const ByteVector r = QgxTest::ChunkRecord("fontgrph", body);
        file.insert(file.end(), r.begin(), r.end());
    }
    return file;
}

}  // namespace BitmapFontTest
