/*
 * Renders the wanted code ranges at each size with MGLFont and writes them as a file that
 * MGLBitmapFontLoader can load. The glyphs of all sizes are gathered in memory first, along with
 * one record per size whose entries point into them. The glyph body is written last because the
 * loader stops reading there.
 */
#include "common/image/font/mgl_bitmap_font_writer.h"

#include <vector>

#include "common/image/font/mgl_bitmap_font.h"
#include "common/system/s_chunk_file.h"

namespace MirelGL {

namespace {

// Low byte first, as LE32 in the loader expects.
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) {
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    }
}

bool WriteAll(SSystem::SChunkFile& chunk, const std::vector<uint8_t>& v) {
    return v.empty() || chunk.Write(v.data(), static_cast<uint32_t>(v.size())) == v.size();
}

}  // namespace

int mglWriteBitmapFont(SSystem::SFileInterface* pFile, const char16_t* pwszFace,
                       const std::vector<int32_t>& sizes,
                       const std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint32_t nStyles) {
    if (pFile == nullptr) {
        return 1;
    }
    // Glyphs of every size into one body; headers never cross a 64 KB page.
    std::vector<uint8_t> body;
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint8_t> bits;
    for (int32_t size : sizes) {
        MGLFontStyle style;
        style.nSize = size;
        style.nStyles = nStyles;
        style.strFace = pwszFace;
        MGLFont font;
        if (font.SetStyle(&style) != 0) {
            // The file is consumed on this failure too, as it is when Open fails; after a
            // successful Open it is left to the chunk file.
            delete pFile;
            return 1;
        }
        std::vector<uint8_t> entries;
        uint32_t nCount = 0;
        MGLGlyphMetrics fm{};
        for (const auto& [first, last] : ranges) {
            for (uint32_t c = first; c <= last; ++c) {
                MGLGlyphMetrics m{};
                if (font.GetMetrics(nullptr, 0, &m, c) != 0) {
                    continue;
                }
                // The last glyph found supplies the ascent, descent, leading and height for the
                // whole face.
                fm = m;
                bits.assign(static_cast<size_t>(m.widthGlyph) * m.heightGlyph, 0);
                if (!bits.empty() &&
                    font.GetMetrics(bits.data(), static_cast<uint32_t>(bits.size()), &m, c) != 0) {
                    continue;
                }
                if ((body.size() & 0xFFFF) > kBitmapFontLastHeaderOffset) {
                    // A body of 65,520 bytes grows to 65,536, so the header opens the next page.
                    // Pixels may cross pages.
                    body.resize((body.size() | 0xFFFF) + 1, 0);
                }
                Put32(entries, c);
                Put32(entries, static_cast<uint32_t>(body.size()));
                // The order in which FaceGlyph reads the 20 bytes back.
                for (int32_t v : {m.advance, m.xGlyph, m.yGlyph, m.widthGlyph, m.heightGlyph}) {
                    Put32(body, static_cast<uint32_t>(v));
                }
                body.insert(body.end(), bits.begin(), bits.end());
                ++nCount;
            }
        }
        std::vector<uint8_t> r;
        Put32(r, static_cast<uint32_t>(size));
        Put32(r, 0);
        // Advance and the glyph box stay 0 here because each glyph's header brings its own.
        for (int32_t v : {0, fm.ascent, fm.descent, fm.externalLeading, 0, fm.height, 0, 0, 0, 0}) {
            Put32(r, static_cast<uint32_t>(v));
        }
        Put32(r, 0);
        Put32(r, 8);
        Put32(r, nCount);
        r.insert(r.end(), entries.begin(), entries.end());
        records.push_back(std::move(r));
    }

    SSystem::SChunkFile::FILE_HEADER header;
    header.Initialize(0, "bitmap font");
    SSystem::SChunkFile chunk;
    if (chunk.Open(pFile, true, 1, &header) != 0) {
        delete pFile;
        return 1;
    }
    bool ok = true;
    for (const auto& r : records) {
        ok = ok && chunk.DescendChunk("fontentr") == 0 && WriteAll(chunk, r) &&
             chunk.AscendChunk() == 0;
    }
    ok = ok && chunk.DescendChunk("fontgrph") == 0 && WriteAll(chunk, body) &&
         chunk.AscendChunk() == 0;
    // Close stands first so that it runs even after a failed write.
    ok = chunk.Close() == 0 && ok;
    return ok ? 0 : 1;
}

}  // namespace MirelGL
