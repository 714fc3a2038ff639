// Older model files (chunk-file type 0x03001200) written from their tables,
// for the tests and fuzz seeds of the older model loader. The format is
// read only: no tool writes it, so the tests make their own files here.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/chunk_bytes.h"

namespace QgxTest {

constexpr uint32_t kOlderModelFileType = 0x03001200;

inline void OlderAppendF32(ByteVector& b, float r) {
    uint32_t n;
    std::memcpy(&n, &r, 4);
    AppendU32(b, n);
}

// A name list: the count, then each name as its u32 length in UTF-16 units
// and the units (no terminator).
inline ByteVector OlderNameList(const std::vector<std::u16string>& names) {
    ByteVector b;
    AppendU32(b, static_cast<uint32_t>(names.size()));
    for (const std::u16string& s : names) {
        AppendU32(b, static_cast<uint32_t>(s.size()));
        for (char16_t c : s) {
            b.push_back(uint8_t(c));
            b.push_back(uint8_t(c >> 8));
        }
    }
    return b;
}

// A UTF-16 name with its 0 unit.
inline ByteVector OlderZeroName(const std::u16string& s) {
    ByteVector b;
    for (char16_t c : s) {
        b.push_back(uint8_t(c));
        b.push_back(uint8_t(c >> 8));
    }
    b.push_back(0);
    b.push_back(0);
    return b;
}

// The 88-byte surface record; the names the offsets point at follow it.
struct OlderSurface {
    uint32_t flags = 0;
    uint32_t color_mul = 0xFFFFFF;
    uint32_t color_add = 0;
    std::u16string texture;   // empty: offset 0
    std::u16string luminous;  // empty: offset 0
    uint32_t luminous_level = 0;
    int32_t ambient = 0;
    int32_t diffusion = 0;
    int32_t specular = 0;
    int32_t specular_size = 0;
    int32_t transparency = 0;
    int32_t deepness = 0;
    uint32_t shade_mul = 0;
    uint32_t shade_add = 0;
    uint32_t reflection = 0;
    float refraction = 0.0f;
    // Set to place the texture name offset at a value of the test's own.
    int64_t texture_offset = -1;
};

inline ByteVector OlderSurfaceBody(const OlderSurface& s) {
    ByteVector names;
    uint32_t nTexture = 0;
    uint32_t nLuminous = 0;
    if (!s.texture.empty()) {
        nTexture = 88 + static_cast<uint32_t>(names.size());
        const ByteVector n = OlderZeroName(s.texture);
        names.insert(names.end(), n.begin(), n.end());
    }
    if (!s.luminous.empty()) {
        nLuminous = 88 + static_cast<uint32_t>(names.size());
        const ByteVector n = OlderZeroName(s.luminous);
        names.insert(names.end(), n.begin(), n.end());
    }
    if (s.texture_offset >= 0) {
        nTexture = static_cast<uint32_t>(s.texture_offset);
    }
    ByteVector b;
    AppendU32(b, s.flags);
    AppendU32(b, 0);
    AppendU32(b, s.color_mul);
    AppendU32(b, s.color_add);
    AppendU32(b, nTexture);
    AppendU32(b, nLuminous);
    b.resize(44, 0);
    AppendU32(b, s.luminous_level);
    for (int32_t n :
         {s.ambient, s.diffusion, s.specular, s.specular_size, s.transparency, s.deepness}) {
        AppendU32(b, static_cast<uint32_t>(n));
    }
    AppendU32(b, s.shade_mul);
    AppendU32(b, s.shade_add);
    AppendU32(b, s.reflection);
    OlderAppendF32(b, s.refraction);
    b.insert(b.end(), names.begin(), names.end());
    return b;
}

// A mesh body: kind flags, the material name (by offset), the vertex count,
// and with flag 0x10 the pool positions, arrays and polygons.
struct OlderMesh {
    uint32_t kind = 0x10;
    std::u16string material;
    uint32_t vertices = 0;
    uint32_t first_vertex = 0;
    uint32_t first_normal = 0;
    std::vector<float> uvs;        // 2 a vertex, with flag 0x2
    std::vector<uint32_t> colors;  // 2 words a vertex, with flag 0x4
    std::vector<std::vector<uint32_t>> polygons;
    // Set to place the material name at an offset of the test's own.
    int64_t material_offset = -1;
};

inline ByteVector OlderMeshBody(const OlderMesh& m) {
    ByteVector fixed;
    AppendU32(fixed, m.kind);
    AppendU32(fixed, 0);  // the name offset, patched below
    AppendU32(fixed, m.vertices);
    AppendU32(fixed, 0);
    if ((m.kind & 0x10) != 0) {
        AppendU32(fixed, m.first_vertex);
        AppendU32(fixed, m.first_normal);
        if ((m.kind & 0x2) != 0) {
            for (float r : m.uvs) {
                OlderAppendF32(fixed, r);
            }
        }
        if ((m.kind & 0x4) != 0) {
            for (uint32_t n : m.colors) {
                AppendU32(fixed, n);
            }
        }
        if ((m.kind & 0x6) == 0) {
            fixed.resize(fixed.size() + 8 * size_t(m.vertices), 0);
        }
        ByteVector polygons;
        for (const auto& p : m.polygons) {
            AppendU32(polygons, static_cast<uint32_t>(p.size()));
            for (uint32_t n : p) {
                AppendU32(polygons, n);
            }
        }
        AppendU32(fixed, static_cast<uint32_t>(polygons.size()));
        AppendU32(fixed, static_cast<uint32_t>(m.polygons.size()));
        fixed.insert(fixed.end(), polygons.begin(), polygons.end());
    }
    const uint32_t nName = m.material_offset >= 0 ? static_cast<uint32_t>(m.material_offset)
                                                  : static_cast<uint32_t>(fixed.size());
    for (int i = 0; i < 4; ++i) {
        fixed[4 + i] = uint8_t(nName >> (8 * i));
    }
    const ByteVector name = OlderZeroName(m.material);
    fixed.insert(fixed.end(), name.begin(), name.end());
    return fixed;
}

// Pool records of four floats.
inline ByteVector OlderPool(const std::vector<float>& values) {
    ByteVector b;
    for (float r : values) {
        OlderAppendF32(b, r);
    }
    return b;
}

// "texture ": the names, then one "txtimage" per image given.
inline ByteVector OlderTextureChunk(const std::vector<std::u16string>& names,
                                    const std::vector<ByteVector>& images) {
    ByteVector body = ChunkRecord("txt_name", OlderNameList(names));
    for (const ByteVector& image : images) {
        const ByteVector c = ChunkRecord("txtimage", image);
        body.insert(body.end(), c.begin(), c.end());
    }
    return ChunkRecord("texture ", body);
}

// "surface ": the names, then one "surfattr" per surface given.
inline ByteVector OlderSurfaceChunk(const std::vector<std::u16string>& names,
                                    const std::vector<OlderSurface>& surfaces) {
    ByteVector body = ChunkRecord("surfname", OlderNameList(names));
    for (const OlderSurface& s : surfaces) {
        const ByteVector c = ChunkRecord("surfattr", OlderSurfaceBody(s));
        body.insert(body.end(), c.begin(), c.end());
    }
    return ChunkRecord("surface ", body);
}

// "model   ": the pools and the meshes.
inline ByteVector OlderModelChunk(const std::vector<float>& vertices,
                                  const std::vector<float>& normals,
                                  const std::vector<OlderMesh>& meshes) {
    ByteVector primitives;
    AppendU32(primitives, static_cast<uint32_t>(meshes.size()));
    for (const OlderMesh& m : meshes) {
        const ByteVector body = OlderMeshBody(m);
        AppendU32(primitives, static_cast<uint32_t>(body.size()));
        primitives.insert(primitives.end(), body.begin(), body.end());
    }
    return ChunkRecord("model   ", Concat({ChunkRecord("vertexes", OlderPool(vertices)),
                                           ChunkRecord("normals ", OlderPool(normals)),
                                           ChunkRecord("primitiv", primitives)}));
}

struct OlderPortion {
    std::u16string name;
    uint32_t first_mesh = 0;
    uint32_t mesh_count = 0;
};

inline ByteVector OlderPortionChunk(const std::vector<OlderPortion>& portions) {
    ByteVector b;
    AppendU32(b, static_cast<uint32_t>(portions.size()));
    for (const OlderPortion& p : portions) {
        AppendU32(b, static_cast<uint32_t>(p.name.size()));
        for (char16_t c : p.name) {
            b.push_back(uint8_t(c));
            b.push_back(uint8_t(c >> 8));
        }
        AppendU32(b, p.first_mesh);
        AppendU32(b, p.mesh_count);
    }
    return ChunkRecord("portion ", b);
}

// The file: the header of the older type, then the chunks in order.
inline ByteVector OlderModelFile(std::initializer_list<ByteVector> chunks) {
    ByteVector b = ChunkFileHeader(kOlderModelFileType);
    for (const ByteVector& c : chunks) {
        b.insert(b.end(), c.begin(), c.end());
    }
    return b;
}

}  // namespace QgxTest
