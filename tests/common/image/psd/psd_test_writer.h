// Writes small PSD files for the reader's tests and fuzz seeds: layers with
// any rectangle, channel table, blend key, opacity, flags, mask data, name,
// Unicode name, section markers and raw or PackBits channels, and the merged
// image. Lengths can be overridden to make broken files.
#pragma once

#include <cstdint>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace PsdTest {

// Builds the bytes of a PSD in memory, every number big-endian. Write goes through a File from
// front to back: header, colour data, resources, layer section, merged image. Parts whose length
// comes before them are first built in a buffer of their own, and an override changes only the
// number written, not the bytes that follow. ChannelData encodes one channel of a layer, and
// PackRow compresses single rows both for it and for the merged image.
inline void Put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}
// The high half goes first, so 0x01020304 becomes the bytes 01 02 03 04.
inline void Put32(std::vector<uint8_t>& v, uint32_t x) {
    Put16(v, x >> 16);
    Put16(v, x & 0xFFFF);
}
// Copies exactly four bytes and no terminator, so k must point to at least four characters.
inline void PutKey(std::vector<uint8_t>& v, const char* k) {
    for (int i = 0; i < 4; ++i) {
        v.push_back(static_cast<uint8_t>(k[i]));
    }
}

// PackBits of one row: literal runs only, 128 bytes at most each.
inline std::vector<uint8_t> PackRow(const std::vector<uint8_t>& row) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < row.size(); i += 128) {
        const size_t n = std::min<size_t>(128, row.size() - i);
        // A PackBits header of 0 to 127 means that header + 1 literal bytes follow, which is why n
        // stops at 128. A row of 200 bytes becomes 127, 128 bytes, 71, 72 bytes: 202 in all. An
        // empty row gives no output.
        out.push_back(static_cast<uint8_t>(n - 1));
        out.insert(out.end(), row.begin() + static_cast<long>(i),
                   row.begin() + static_cast<long>(i + n));
    }
    return out;
}

struct Channel {
    // Written as two's complement, so -1 goes out as 0xFFFF.
    int16_t id = 0;
    std::vector<uint8_t> pixels;  // rows x cols, top-down
    // Read only to cut pixels into rows for PackBits; raw channels are copied whole and ignore it.
    int32_t cols = 0;             // row length in pixels
    bool packBits = false;
    std::optional<uint32_t> lengthOverride;  // the length written in the table
};

struct Layer {
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    std::vector<Channel> channels;
    const char* blend = "norm";
    uint8_t opacity = 255;
    uint8_t flags = 0;
    std::vector<uint8_t> mask;          // mask data bytes (0 to 20)
    std::string name;                   // bytes of the Pascal name
    std::vector<char16_t> unicode;      // "luni" when not empty
    // Setting this writes the block even when unicode is empty, and the block's own length still
    // follows the real text.
    std::optional<uint32_t> luniCount;  // count written in "luni"
    const char* lnsr = nullptr;         // "bgnd", "lset", ...
    // A negative value leaves the block out.
    int32_t lsctLength = -1;            // 4 or 12 writes "lsct"
    uint32_t lsctType = 1;
    std::optional<uint32_t> extraOverride;
    // Channel data written as given (compression word included) in place of
    // the channel's pixels, by channel index; empty entries are not replaced.
    std::vector<std::vector<uint8_t>> channelBytes;
};

struct File {
    uint16_t channels = 3;
    uint32_t width = 1, height = 1;
    uint16_t depth = 8;
    uint16_t mode = 3;
    std::vector<uint8_t> colorData;
    std::vector<uint8_t> resources;
    std::vector<Layer> layers;
    int32_t layerCountSign = 1;  // -1 writes a negative count
    // When false, the section is empty but its length field is still written.
    bool writeLayerSection = true;
    std::optional<uint32_t> colorLengthOverride, resourceLengthOverride, sectionLengthOverride;
    // Merged image: one plane per channel (width x height), raw or PackBits.
    std::vector<std::vector<uint8_t>> merged;
    bool mergedPackBits = false;
    // The merged data written as given (compression word included) when not
    // empty.
    std::vector<uint8_t> mergedBytes;
};

// Returns the compression word and then the pixels. Packed data has a table of 16-bit row lengths
// in between: two rows of 3 pixels give 2 + 4 + 8 = 14 bytes.
inline std::vector<uint8_t> ChannelData(const Channel& c) {
    std::vector<uint8_t> d;
    const int32_t cols = c.cols;
    // The test on cols avoids a division by zero and leaves packed data with just its compression
    // word. Only whole rows are counted: 10 pixels with cols 4 make 2 rows.
    const size_t rows = cols > 0 ? c.pixels.size() / static_cast<size_t>(cols) : 0;
    Put16(d, c.packBits ? 1 : 0);
    if (!c.packBits) {
        d.insert(d.end(), c.pixels.begin(), c.pixels.end());
        return d;
    }
    // Packed rows are held back because the lengths of all rows must come before the first row.
    std::vector<std::vector<uint8_t>> packed;
    for (size_t r = 0; r < rows; ++r) {
        std::vector<uint8_t> row(c.pixels.begin() + static_cast<long>(r * cols),
                                 c.pixels.begin() + static_cast<long>((r + 1) * cols));
        packed.push_back(PackRow(row));
        Put16(d, static_cast<uint32_t>(packed.back().size()));
    }
    for (const auto& p : packed) {
        d.insert(d.end(), p.begin(), p.end());
    }
    return d;
}

inline std::vector<uint8_t> Write(const File& f) {
    std::vector<uint8_t> v;
    PutKey(v, "8BPS");
    Put16(v, 1);
    // Six reserved zero bytes; the header up to and including the mode is 26 bytes long.
    v.insert(v.end(), 6, 0);
    Put16(v, f.channels);
    Put32(v, f.height);
    Put32(v, f.width);
    Put16(v, f.depth);
    Put16(v, f.mode);
    Put32(v, f.colorLengthOverride.value_or(static_cast<uint32_t>(f.colorData.size())));
    v.insert(v.end(), f.colorData.begin(), f.colorData.end());
    Put32(v, f.resourceLengthOverride.value_or(static_cast<uint32_t>(f.resources.size())));
    v.insert(v.end(), f.resources.begin(), f.resources.end());

    std::vector<uint8_t> section;
    if (f.writeLayerSection) {
        std::vector<uint8_t> info;
        // Masking keeps the low 16 bits of the signed count, so two layers with sign -1 are
        // written as 0xFFFE.
        Put16(info,
              static_cast<uint32_t>(static_cast<int32_t>(f.layers.size()) * f.layerCountSign) &
                  0xFFFF);
        // Channel data of all layers is collected here, since it follows the last layer record. It
        // must stay in the order of the channel tables, because a reader finds each channel by
        // adding up the lengths before it.
        std::vector<uint8_t> data;
        for (const Layer& l : f.layers) {
            Put32(info, static_cast<uint32_t>(l.top));
            Put32(info, static_cast<uint32_t>(l.left));
            Put32(info, static_cast<uint32_t>(l.bottom));
            Put32(info, static_cast<uint32_t>(l.right));
            Put16(info, static_cast<uint32_t>(l.channels.size()));
            for (size_t i = 0; i < l.channels.size(); ++i) {
                const Channel& c = l.channels[i];
                const std::vector<uint8_t> d =
                    i < l.channelBytes.size() && !l.channelBytes[i].empty() ? l.channelBytes[i]
                                                                            : ChannelData(c);
                Put16(info, static_cast<uint16_t>(c.id));
                // The length includes the two bytes of the compression word, which d already
                // starts with.
                Put32(info, c.lengthOverride.value_or(static_cast<uint32_t>(d.size())));
                data.insert(data.end(), d.begin(), d.end());
            }
            PutKey(info, "8BIM");
            PutKey(info, l.blend);
            info.push_back(l.opacity);
            // Clipping byte, then after the flags a filler byte; both are zero.
            info.push_back(0);
            info.push_back(l.flags);
            info.push_back(0);
            std::vector<uint8_t> extra;
            Put32(extra, static_cast<uint32_t>(l.mask.size()));
            extra.insert(extra.end(), l.mask.begin(), l.mask.end());
            // Zero length for the blending ranges, so none follow.
            Put32(extra, 0);
            // The length has one byte, so a name can have 255 bytes at most.
            extra.push_back(static_cast<uint8_t>(l.name.size()));
            extra.insert(extra.end(), l.name.begin(), l.name.end());
            // Pads so that the length byte plus the name fill a multiple of 4. An empty name gives
            // 3 (4 with the length byte), 3 bytes also give 3, and 4 bytes give 7. The result is
            // never below the name's size, so the subtraction below can't wrap.
            const size_t padded = (l.name.size() / 4) * 4 + 3;
            extra.insert(extra.end(), padded - l.name.size(), 0);
            if (!l.unicode.empty() || l.luniCount) {
                PutKey(extra, "8BIM");
                PutKey(extra, "luni");
                // Four bytes for the count and two for each UTF-16 unit: two units give 8.
                Put32(extra, static_cast<uint32_t>(4 + l.unicode.size() * 2));
                Put32(extra, l.luniCount.value_or(static_cast<uint32_t>(l.unicode.size())));
                for (char16_t u : l.unicode) {
                    Put16(extra, u);
                }
            }
            if (l.lnsr != nullptr) {
                PutKey(extra, "8BIM");
                PutKey(extra, "lnsr");
                Put32(extra, 4);
                PutKey(extra, l.lnsr);
            }
            if (l.lsctLength >= 0) {
                PutKey(extra, "8BIM");
                PutKey(extra, "lsct");
                Put32(extra, static_cast<uint32_t>(l.lsctLength));
                Put32(extra, l.lsctType);
                // A length of 12 is the type, the signature and a blend key, 4 bytes each.
                if (l.lsctLength >= 12) {
                    PutKey(extra, "8BIM");
                    PutKey(extra, "pass");
                }
            }
            Put32(info, l.extraOverride.value_or(static_cast<uint32_t>(extra.size())));
            info.insert(info.end(), extra.begin(), extra.end());
        }
        info.insert(info.end(), data.begin(), data.end());
        // The layer info has its own length inside the section, so the outer length is 4 more than
        // this one.
        Put32(section, static_cast<uint32_t>(info.size()));
        section.insert(section.end(), info.begin(), info.end());
    }
    Put32(v, f.sectionLengthOverride.value_or(static_cast<uint32_t>(section.size())));
    v.insert(v.end(), section.begin(), section.end());

    if (!f.mergedBytes.empty()) {
        v.insert(v.end(), f.mergedBytes.begin(), f.mergedBytes.end());
        return v;
    }
    Put16(v, f.mergedPackBits ? 1 : 0);
    if (!f.mergedPackBits) {
        for (const auto& plane : f.merged) {
            v.insert(v.end(), plane.begin(), plane.end());
        }
    } else {
        // One compression word serves the whole image, and the row lengths of all planes come
        // before any row: two planes of height 3 give six lengths first. Each plane must hold at
        // least width x height bytes, as rows are cut by the File's size.
        std::vector<std::vector<uint8_t>> rows;
        for (const auto& plane : f.merged) {
            for (uint32_t y = 0; y < f.height; ++y) {
                std::vector<uint8_t> row(plane.begin() + static_cast<long>(y * f.width),
                                         plane.begin() + static_cast<long>((y + 1) * f.width));
                rows.push_back(PackRow(row));
                Put16(v, static_cast<uint32_t>(rows.back().size()));
            }
        }
        for (const auto& r : rows) {
            v.insert(v.end(), r.begin(), r.end());
        }
    }
    return v;
}

}  // namespace PsdTest
