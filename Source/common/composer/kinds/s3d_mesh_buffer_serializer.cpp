// The mesh buffer item's mesh list (binary and Base64 forms) and the
// mesh-controller base.
#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/composer/kinds/s3d_particle_instances.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/sprite/mglx_object.h"
#include "common/system/s_text_encoding.h"

namespace MirelGL {

using SSystem::SArray;
using MB = S3DMeshBufferItemSerializer;

using SSystem::SObjectArray;
using SSystem::SString;
using Row = S3DSceneComposer::PropertyRow;
using SC = S3DSceneComposer;

VSL_IMPLEMENT_DYNAMIC(S3DMeshBufferItemSerializer, "MirelGL::S3DMeshBufferItemSerializer",
                      S3DSceneComposer::ItemBasicSerializer, S3DParticleSerializer::RenderTarget)
VSL_IMPLEMENT_DYNAMIC(S3DMeshBufferItemSerializer::MeshController,
                      "MirelGL::S3DMeshBufferItemSerializer::MeshController",
                      S3DSceneComposer::Controller)

namespace {

// The property accessors hand the instance data an index relative to propInstancing, so the rows
// from "instancing" on have to keep their order. The number of rows is repeated in
// kMeshBufferTable and has to change with it.
const Row kMeshBufferRows[14] = {
    {u"dynamic_mesh", 9, 0x105, u"動的メッシュ", u"メッシュバッファの更新モードを指定します", 0.0,
     0.0},
    {u"material", 10, 0x105, u"マテリアル", u"描画に使用するマテリアルを指定します", 0.0, 0.0},
    {u"mesh_data", 12, 0x101, u"メッシュ", u"静的なメッシュデータ", 0.0, 0.0},
    {u"enable_collider", 8, 0x101, u"当たり判定", u"当たり判定を行います", 0.0, 0.0},
    {u"collider_classes", 7, 0x121, u"衝突フラグ",
     u"当たり判定の対象を判別するためのビット集合を指定する。\nシステム既定値として 0x01 "
     u"が形状、0x02 が移動障壁として定義済み。\n0x04 は当たり判定（敵）、0x08 "
     u"は（敵）攻撃当たり判定、0x10 はイベント発生判定として推奨。\n0x10～0x80 "
     u"は未定義の予約領域で、0x0100 以上がユーザー領域である。",
     0.0, 0.0},
    {u"enable_instancing", 8, 0x201, u"複数描画有効", u"インスタンシング描画を行います", 0.0, 0.0},
    {u"instancing", 12, 0x201, u"インスタンス", nullptr, 0.0, 0.0},
    {u"instance_rotate", 4, 0x201, u"回転", nullptr, 0.0, 0.0},
    {u"instance_zoom", 3, 0x201, u"拡大", nullptr, 0.0, 0.0},
    {u"sorting_method", 9, 0x205, u"ソート", nullptr, 0.0, 0.0},
    {u"culling_method", 9, 0x215, u"カリング", nullptr, 0.0, 0.0},
    {u"culling_near_z", 6, 0x201, u"カリング最近ｚ", nullptr, 0.0, 0.0},
    {u"culling_far_z", 6, 0x201, u"カリング最遠ｚ", nullptr, 0.0, 0.0},
    {u"culling_offset", 6, 0x201, u"カリングオフセット", nullptr, 0.0, 0.0},
};

// The factory that the registration below stores in the runtime class record.
VSLObject* NewMeshBufferItemSerializer() {
    return static_cast<MGLObject*>(new S3DMeshBufferItemSerializer());
}

// Words are stored low byte first. Reading them byte by byte works on any host byte order and
// needs no alignment: the bytes 10 00 02 00 give 0x00020010.
uint32_t MeshDataGet32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void MeshDataPut32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Copies the bit pattern instead of converting the value, so each float comes back exactly as it
// was.
uint32_t MeshDataGetFloatBits(float r) {
    uint32_t v;
    std::memcpy(&v, &r, 4);
    return v;
}

float MeshDataFloat(const uint8_t* p) {
    const uint32_t v = MeshDataGet32(p);
    float r;
    std::memcpy(&r, &v, 4);
    return r;
}

// Rounds up to a multiple of 16: 16 stays 16, 17 becomes 32. The 64-bit type keeps sums near the
// 32-bit limit from wrapping.
uint64_t MeshDataRound16(uint64_t n) {
    return (n + 15) & ~uint64_t(15);
}

// The chunk sizes of an entry as the writer writes them: kinds 0-3 by the
// stored vertex count, present when the entry holds that many elements.
struct MeshDataChunk {
    uint32_t nKind;
    uint32_t nSize;
    // The name and the bytes are set for kind 4 alone. Both point into the entry's attachments and
    // hold only until those change.
    const std::u16string* pName;
    const std::vector<uint8_t>* pBytes;
};

// MeshDataBuildCache lays out the descriptors from this list and WriteBinary writes the data from
// it, so both must get the same list for an entry. An entry changed in between needs m_bCacheStale
// set.
void MeshDataChunks(const MB::MeshEntry& e, std::vector<MeshDataChunk>& chunks) {
    chunks.clear();
    const uint32_t n = e.m_nStoredVertices;
    // Positions are listed even when the entry holds fewer than n; the writer fills up the rest
    // with zeros. The optional streams are left out when their length does not fit.
    chunks.push_back({0, n * 16, nullptr, nullptr});
    if (e.m_normals.GetLength() == n) {
        chunks.push_back({1, n * 16, nullptr, nullptr});
    }
    if (e.m_texCoords.GetLength() == uint64_t(n) * 2) {
        chunks.push_back({2, n * 8, nullptr, nullptr});
    }
    if (e.m_colors.GetLength() == n) {
        chunks.push_back({3, n * 8, nullptr, nullptr});
    }
    for (const auto& a : e.m_attachments) {
        // An attachment without bytes is not written, so it does not survive writing and reading
        // back.
        if (!a.second.empty()) {
            chunks.push_back({4, static_cast<uint32_t>(a.second.size()), &a.first, &a.second});
        }
    }
}

// Writes only the characters, low byte first. The terminator comes from the buffer, which the
// caller has filled with zeros and sized for one more unit.
void MeshDataPutName(std::vector<uint8_t>& out, size_t nAt, const char16_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out[nAt + i * 2] = uint8_t(p[i]);
        out[nAt + i * 2 + 1] = uint8_t(p[i] >> 8);
    }
}

// The header area and record size of an entry.
void MeshDataBuildCache(MB::MeshEntry& e) {
    std::vector<MeshDataChunk> chunks;
    MeshDataChunks(e, chunks);
    const char16_t* pName = e.m_strName.GetText() != nullptr ? e.m_strName.GetText() : u"";
    const size_t nNameUnits = std::char_traits<char16_t>::length(pName) + 1;
    // The header area is seven words (28 bytes), 16 bytes for each descriptor and the
    // zero-terminated names, padded to 16. An entry named "box" with positions and texture
    // coordinates takes 28 + 32 + 8 = 68, so 80 bytes.
    uint64_t nHeader = 28 + uint64_t(chunks.size()) * 16 + nNameUnits * 2;
    for (const auto& c : chunks) {
        if (c.nKind == 4) {
            nHeader += (c.pName->size() + 1) * 2;
        }
    }
    nHeader = MeshDataRound16(nHeader);
    e.m_cache.assign(static_cast<size_t>(nHeader), 0);
    uint8_t* p = e.m_cache.data();
    uint64_t nData = 0;
    for (const auto& c : chunks) {
        nData += c.nSize;
    }
    // Runs through the names behind the descriptors: the entry's own name first, then those of the
    // attachments.
    size_t nText = 28 + chunks.size() * 16;
    MeshDataPut32(p + 0, e.m_nPrimitiveType);
    MeshDataPut32(p + 4, static_cast<uint32_t>(nText));
    // The stored count goes into both vertex words, so an entry that is read back has equal stored
    // and actual vertex counts.
    MeshDataPut32(p + 8, e.m_nStoredVertices);
    MeshDataPut32(p + 12, e.m_nStoredVertices);
    MeshDataPut32(p + 16, e.m_nIndices);
    // The indices begin right behind the data of the last chunk.
    MeshDataPut32(p + 20, static_cast<uint32_t>(nHeader + nData));
    MeshDataPut32(p + 24, static_cast<uint32_t>(chunks.size()));
    MeshDataPutName(e.m_cache, nText, pName, nNameUnits - 1);
    nText += nNameUnits * 2;
    // Data offsets count from the start of the record, the first chunk lying directly behind the
    // padded header.
    uint64_t nOffset = nHeader;
    for (size_t i = 0; i < chunks.size(); ++i) {
        uint8_t* d = p + 28 + i * 16;
        MeshDataPut32(d, chunks[i].nKind);
        if (chunks[i].nKind == 4) {
            MeshDataPut32(d + 4, static_cast<uint32_t>(nText));
            MeshDataPutName(e.m_cache, nText, chunks[i].pName->data(), chunks[i].pName->size());
            nText += (chunks[i].pName->size() + 1) * 2;
        }
        MeshDataPut32(d + 8, static_cast<uint32_t>(nOffset));
        MeshDataPut32(d + 12, chunks[i].nSize);
        nOffset += chunks[i].nSize;
    }
    // The size covers the indices too and is padded so that the next record starts on a multiple
    // of 16. With the 80-byte header above and 3 vertices and 3 indices: 80 + 48 + 24 + 12 = 164,
    // so 176.
    e.m_nCacheSize = static_cast<uint32_t>(MeshDataRound16(nOffset + uint64_t(e.m_nIndices) * 4));
    e.m_bCacheStale = false;
}

// Reads a zero-terminated UTF-16 name at nOffset inside the record; false
// when it does not end inside the record or within nMaxBytes (terminator
// included).
bool MeshDataReadName(const uint8_t* pRecord, uint32_t nSize, uint32_t nOffset, uint64_t nMaxBytes,
                      std::u16string& name) {
    name.clear();
    // The sum is formed in 64 bits, so a large offset cannot wrap round to a place inside the
    // record.
    const uint64_t nEnd = std::min<uint64_t>(nSize, uint64_t(nOffset) + nMaxBytes);
    for (uint64_t at = nOffset; at + 2 <= nEnd; at += 2) {
        const char16_t u = char16_t(pRecord[at] | (pRecord[at + 1] << 8));
        if (u == 0) {
            return true;
        }
        name.push_back(u);
    }
    return false;
}

}  // namespace

// Registers the factory during static initialisation, so the class record can create the item
// without a caller naming the type.
const bool g_bMeshBufferKindRegistered = [] {
    S3DMeshBufferItemSerializer::m_RuntimeClass.m_pfnCreateObject =
        MGLObject::RegisterNewObjectFunc(S3DMeshBufferItemSerializer::m_RuntimeClass.m_pszClassName,
                                         &NewMeshBufferItemSerializer);
    return true;
}();

// ---------------------------------------------------------------- entries

void MB::MeshEntry::SetAttachment(const std::u16string& name, const uint8_t* pBytes,
                                  uint32_t nCount) {
    // Replaces whatever was stored under the name. The cached header contains names, sizes and
    // offsets, so it has to be built again.
    m_attachments[name].assign(pBytes, pBytes + nCount);
    m_bCacheStale = true;
}

// ---------------------------------------------------------------- list

MB::MeshData::~MeshData() {
    Clear();
}

// The list owns its entries through plain pointers, so they are deleted before the slots are
// dropped.
void MB::MeshData::Clear() {
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i) {
        delete m_entries[i];
    }
    m_entries.SetCount(0);
}

// The list takes over pEntry, which Clear deletes later.
void MB::MeshData::AddEntry(MeshEntry* pEntry) {
    m_entries.AddElement(pEntry);
    m_bTextStale = true;
}

// Adds up 16 bytes of preamble, the padded directory and the records, and brings stale entry
// caches up to date on the way. An empty list still takes 16 + 16 = 32 bytes; 0 therefore means
// that the total does not fit into 32 bits.
uint32_t MB::MeshData::ComputeBinarySize() {
    const uint32_t n = m_entries.GetLength();
    uint64_t nTotal = 16 + MeshDataRound16(4 + uint64_t(n) * 8);
    for (uint32_t i = 0; i < n; ++i) {
        MeshEntry& e = *m_entries[i];
        if (e.m_bCacheStale) {
            MeshDataBuildCache(e);
        }
        nTotal += e.m_nCacheSize;
    }
    return nTotal > 0xFFFFFFF0u ? 0 : static_cast<uint32_t>(nTotal);
}

// The buffer must have room for ComputeBinarySize() bytes. Calling that here also makes sure that
// the caches copied below are current.
void MB::MeshData::WriteBinary(uint8_t* pBuffer) {
    const uint32_t nTotal = ComputeBinarySize();
    if (nTotal == 0) {
        return;
    }
    // The fill is part of the format: it supplies the padding and the unused preamble words, and
    // zeros for indices that the entry does not hold in full.
    std::memset(pBuffer, 0, nTotal);
    const uint32_t n = m_entries.GetLength();
    MeshDataPut32(pBuffer, kFormatWord);
    MeshDataPut32(pBuffer + 8, nTotal - 16);
    uint8_t* pPayload = pBuffer + 16;
    MeshDataPut32(pPayload, n);
    // Directory offsets count from the payload, which starts 16 bytes into the buffer.
    uint64_t nOffset = MeshDataRound16(4 + uint64_t(n) * 8);
    std::vector<MeshDataChunk> chunks;
    for (uint32_t i = 0; i < n; ++i) {
        const MeshEntry& e = *m_entries[i];
        MeshDataPut32(pPayload + 4 + i * 8, static_cast<uint32_t>(nOffset));
        MeshDataPut32(pPayload + 8 + i * 8, e.m_nCacheSize);
        uint8_t* r = pPayload + nOffset;
        std::memcpy(r, e.m_cache.data(), e.m_cache.size());
        // Has to give the same chunks in the same order as when the cache was built, because the
        // descriptors just copied already name their offsets and sizes.
        MeshDataChunks(e, chunks);
        uint8_t* d = r + e.m_cache.size();
        const uint32_t nv = e.m_nStoredVertices;
        for (const auto& c : chunks) {
            switch (c.nKind) {
                case 0:
                    for (uint32_t v = 0; v < nv; ++v) {
                        // Vertices without a stored position are written as zero vectors, so that
                        // the chunk keeps the size its descriptor declares.
                        const bool bHave = v < e.m_positions.GetLength();
                        const S3DFloatVector4 p = bHave ? e.m_positions[v] : S3DFloatVector4{};
                        MeshDataPut32(d + v * 16, MeshDataGetFloatBits(p.x));
                        MeshDataPut32(d + v * 16 + 4, MeshDataGetFloatBits(p.y));
                        MeshDataPut32(d + v * 16 + 8, MeshDataGetFloatBits(p.z));
                        MeshDataPut32(d + v * 16 + 12, MeshDataGetFloatBits(p.w));
                    }
                    break;
                case 1:
                    for (uint32_t v = 0; v < nv; ++v) {
                        const S3DFloatVector4 p = e.m_normals[v];
                        MeshDataPut32(d + v * 16, MeshDataGetFloatBits(p.x));
                        MeshDataPut32(d + v * 16 + 4, MeshDataGetFloatBits(p.y));
                        MeshDataPut32(d + v * 16 + 8, MeshDataGetFloatBits(p.z));
                        MeshDataPut32(d + v * 16 + 12, MeshDataGetFloatBits(p.w));
                    }
                    break;
                case 2:
                    for (uint32_t v = 0; v < nv * 2; ++v) {
                        MeshDataPut32(d + v * 4, MeshDataGetFloatBits(e.m_texCoords[v]));
                    }
                    break;
                case 3:
                    for (uint32_t v = 0; v < nv; ++v) {
                        MeshDataPut32(d + v * 8, e.m_colors[v].m_rgbMul);
                        MeshDataPut32(d + v * 8 + 4, e.m_colors[v].m_rgbAdd);
                    }
                    break;
                default:
                    std::memcpy(d, c.pBytes->data(), c.nSize);
                    break;
            }
            d += c.nSize;
        }
        // An index list whose length differs from the declared count is not written; its room
        // stays zero and the record keeps its size.
        if (e.m_indices.GetLength() == e.m_nIndices) {
            for (uint32_t k = 0; k < e.m_nIndices; ++k) {
                MeshDataPut32(d + k * 4, e.m_indices[k]);
            }
        }
        // m_nCacheSize is padded already, so the next record starts on a multiple of 16.
        nOffset += e.m_nCacheSize;
    }
}

// The old entries go first, so refused input leaves an empty list and not the previous meshes.
void MB::MeshData::ReadBinary(const uint8_t* pBytes, uint32_t nSize) {
    Clear();
    m_bTextStale = true;
    // The smallest input worth reading is 16 bytes of preamble, the 4-byte count and one 8-byte
    // directory entry.
    if (pBytes == nullptr || nSize < 28 || MeshDataGet32(pBytes) != kFormatWord) {
        return;
    }
    const uint64_t nPayload = MeshDataGet32(pBytes + 8);
    // Bytes behind the payload are ignored, but a payload longer than the input is refused as a
    // whole.
    if (uint64_t(nSize) < nPayload + 16) {
        return;
    }
    const uint8_t* pPayload = pBytes + 16;
    const uint64_t n = nPayload >= 4 ? MeshDataGet32(pPayload) : 0;
    // The directory must lie inside the payload.
    if (n == 0 || 4 + n * 8 > nPayload) {
        return;
    }
    // Records share no bytes: the directory and the records together fit in
    // the payload once. A directory that names one record many times would
    // otherwise read it (and write it back) many times over.
    uint64_t nUsed = 4 + n * 8;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t o = MeshDataGet32(pPayload + 4 + i * 8);
        const uint64_t s = MeshDataGet32(pPayload + 8 + i * 8);
        // A directory entry that does not fit is passed over on its own; the ones after it are
        // still read.
        if (o + s > nPayload || nUsed + s > nPayload) {
            continue;
        }
        nUsed += s;
        ReadRecord(pPayload + o, static_cast<uint32_t>(s));
    }
}

// Works in two passes: the first checks the whole record, the second allocates and copies. A
// record is thus either added complete or leaves no trace in the list.
void MB::MeshData::ReadRecord(const uint8_t* r, uint32_t nSize) {
    if (nSize < 28) {
        return;
    }
    const uint32_t nVertices = MeshDataGet32(r + 12);
    const uint32_t nIndices = MeshDataGet32(r + 16);
    const uint64_t nChunks = MeshDataGet32(r + 24);
    const uint32_t nStored = MeshDataGet32(r + 8);
    // The counts are capped before any size is worked out from them, and the descriptors must fit
    // before the loops below read them.
    if (nVertices > kMaxCount || nStored > kMaxCount || nIndices > kMaxCount ||
        28 + nChunks * 16 > nSize) {
        return;
    }
    // The writer writes the stored count's worth of positions (zeros for
    // those the entry lacks), so a stored count above the vertices the
    // record holds would make a few bytes write back as megabytes.
    if (nStored > nVertices) {
        return;
    }
    const uint64_t nIndexAt = MeshDataGet32(r + 20);
    if (nIndexAt + uint64_t(nIndices) * 4 > nSize) {
        return;
    }
    // Everything the record declares must fit in it once: the words, the
    // descriptors, the names, the chunk data and the indices together are
    // at most its size. Descriptors that share data or names would
    // otherwise make a small record read (and write back) as a huge one.
    uint64_t nUsed = 28 + nChunks * 16 + uint64_t(nIndices) * 4;
    std::u16string name;
    // The name may use only the bytes that are still unclaimed after the words, the descriptors
    // and the indices.
    if (nUsed > nSize || !MeshDataReadName(r, nSize, MeshDataGet32(r + 4), nSize - nUsed, name)) {
        return;
    }
    nUsed += (name.size() + 1) * 2;
    // Check every descriptor before anything is kept.
    bool bPositions = false;
    for (uint64_t c = 0; c < nChunks; ++c) {
        const uint8_t* d = r + 28 + c * 16;
        const uint32_t nKind = MeshDataGet32(d);
        const uint64_t nAt = MeshDataGet32(d + 8);
        const uint64_t nBytes = MeshDataGet32(d + 12);
        // Unknown kinds are passed over here and again in the second pass, so their offsets and
        // sizes are not checked and not used either.
        if (nKind > 4) {
            continue;
        }
        if (nAt + nBytes > nSize) {
            return;
        }
        static const uint32_t kElement[4] = {16, 16, 8, 8};
        // A vertex chunk has to match the vertex count exactly: 3 vertices need 48 bytes of
        // positions or normals and 24 of texture coordinates or colours.
        if (nKind < 4 && nBytes != uint64_t(nVertices) * kElement[nKind]) {
            return;
        }
        bPositions = bPositions || nKind == 0;
        nUsed += nBytes;
        if (nUsed > nSize) {
            return;
        }
        std::u16string attachment;
        if (nKind == 4) {
            if (!MeshDataReadName(r, nSize, MeshDataGet32(d + 4), nSize - nUsed, attachment)) {
                return;
            }
            nUsed += (attachment.size() + 1) * 2;
        }
    }
    // Vertices are held by a positions chunk; a record that declares
    // vertices without one holds nothing to write them back from.
    if (nVertices != 0 && !bPositions) {
        return;
    }
    // From here on nothing is refused any more, so the entry cannot be dropped half filled.
    auto* e = new MeshEntry();
    e->m_strName.AssignText(name.c_str());
    e->m_nPrimitiveType = MeshDataGet32(r);
    e->m_nStoredVertices = nStored;
    e->m_nVertices = nVertices;
    e->m_nIndices = nIndices;
    e->m_indices.SetCount(nIndices);
    // The second condition stops the loop if the array came out shorter than was asked for.
    for (uint32_t k = 0; k < nIndices && k < e->m_indices.GetLength(); ++k) {
        e->m_indices[k] = MeshDataGet32(r + nIndexAt + uint64_t(k) * 4);
    }
    for (uint64_t c = 0; c < nChunks; ++c) {
        const uint8_t* d = r + 28 + c * 16;
        const uint32_t nKind = MeshDataGet32(d);
        const uint8_t* p = r + MeshDataGet32(d + 8);
        const uint32_t nBytes = MeshDataGet32(d + 12);
        // Each chunk's elements are appended in one step, not one by one.
        switch (nKind) {
            case 0:
            case 1: {
                // A second chunk of the same kind is appended behind the first. The array is then
                // longer than the vertex count, and the length tests in RefillBuffer and
                // MeshDataChunks no longer match: doubled positions make RefillBuffer pass over
                // the mesh, doubled normals are just left out.
                SArray<S3DFloatVector4>& a = nKind == 0 ? e->m_positions : e->m_normals;
                const uint32_t nFirst = a.GetLength();
                a.SetCount(nFirst + nVertices);
                for (uint32_t v = 0; v < nVertices && nFirst + v < a.GetLength(); ++v) {
                    const uint8_t* q = p + uint64_t(v) * 16;
                    a[nFirst + v] = S3DFloatVector4{MeshDataFloat(q), MeshDataFloat(q + 4),
                                                    MeshDataFloat(q + 8), MeshDataFloat(q + 12)};
                }
                break;
            }
            case 2: {
                const uint32_t nFirst = e->m_texCoords.GetLength();
                e->m_texCoords.SetCount(nFirst + nVertices * 2);
                for (uint32_t v = 0; v < nVertices * 2 && nFirst + v < e->m_texCoords.GetLength();
                     ++v) {
                    e->m_texCoords[nFirst + v] = MeshDataFloat(p + uint64_t(v) * 4);
                }
                break;
            }
            case 3: {
                const uint32_t nFirst = e->m_colors.GetLength();
                e->m_colors.SetCount(nFirst + nVertices);
                for (uint32_t v = 0; v < nVertices && nFirst + v < e->m_colors.GetLength(); ++v) {
                    e->m_colors[nFirst + v].m_rgbMul = MeshDataGet32(p + uint64_t(v) * 8);
                    e->m_colors[nFirst + v].m_rgbAdd = MeshDataGet32(p + uint64_t(v) * 8 + 4);
                }
                break;
            }
            case 4: {
                std::u16string attachment;
                // The first pass has shown that this name ends inside the record, so the result
                // needs no test. If two attachments share a name, the later one replaces the
                // earlier.
                MeshDataReadName(r, nSize, MeshDataGet32(d + 4), nSize, attachment);
                e->m_attachments[attachment].assign(p, p + nBytes);
                break;
            }
            default:
                break;
        }
    }
    // The record just read may be laid out differently from what the writer produces, so the
    // header is built from the entry before it is written.
    e->m_bCacheStale = true;
    m_entries.AddElement(e);
}

// The Base64 text is made on demand and kept until the list is marked as changed. When the size
// comes out as 0, no bytes are encoded. The result is never null; it points into m_strText and
// holds until that text is replaced.
const char16_t* MB::MeshData::GetText() {
    if (m_bTextStale) {
        const uint32_t nSize = ComputeBinarySize();
        std::vector<uint8_t> bytes(nSize);
        if (nSize != 0) {
            WriteBinary(bytes.data());
        }
        vslEncodeBase64(m_strText, bytes.data(), nSize);
        m_bTextStale = false;
    }
    return m_strText.GetText() != nullptr ? m_strText.GetText() : u"";
}

void MB::MeshData::SetText(const char16_t* pwszText) {
    const char16_t* pwsz = pwszText != nullptr ? pwszText : u"";
    SArray<uint8_t> bytes;
    vslDecodeBase64(bytes, pwsz);
    ReadBinary(bytes.GetData(), bytes.GetLength());
    m_strText.AssignText(pwsz);
    // The text kept above is only provisional: the next GetText encodes the entries again, so
    // records that were refused are missing from the text read back.
    m_bTextStale = true;
}

// ---------------------------------------------------------------- controllers

MB::MeshController::MeshController(const char16_t* pwszTypeKey) : Controller(pwszTypeKey) {}

MB::MeshController::~MeshController() = default;

// Does nothing by default. A controller that only overrides BuildMesh therefore keeps its vertices
// unchanged between rebuilds in updatable mode.
void MB::MeshController::UpdateMesh(S3DScene*, SSystem::SObject*, S3DVertexBufferInterface*) {}

// ---------------------------------------------------------------- item

const char16_t* const MB::kUpdateModeNames[3] = {u"static", u"updatable", u"dynamic"};

const SC::ItemSerializer::PropertyTable MB::kMeshBufferTable = {
    &SC::ItemCommonSerializer::kItemTable, 14, kMeshBufferRows};

MB::S3DMeshBufferItemSerializer() : ItemBasicSerializer(u"mesh_buffer", &kMeshBufferTable) {
    // The item asks for the prepare step and for the prerender layer because the vertices are
    // filled in Prepare and completed by OnLayerPass in that layer.
    m_flags |= s3dItemPrepare;
    m_drawLayerMask |= uint32_t(1) << s3dLayerPrerender;
    m_vertexBuffer.SetUserObject(3);
}

MB::~S3DMeshBufferItemSerializer() {
    // Hands the reserved vertices back, so that a deleted item does not go on weighing on the
    // shared budget.
    ReleaseBuiltVertices();
}

// Asks two limits in turn: the item's own kMaxBuiltVertices and then the budget shared through the
// composition. A refusal is counted and reported and changes nothing else, so the caller must not
// build the vertices when this returns false.
bool MB::ReserveBuiltVertices(uint64_t nVertices, const char* pszWhat) {
    // The first test keeps the subtraction from wrapping, and the subtraction keeps the sum from
    // overflowing. With a limit of 1000 and 900 reserved, 200 more are refused because 900 > 800.
    if (nVertices > kMaxBuiltVertices || m_nBuiltVertices > kMaxBuiltVertices - nVertices) {
        ++m_nBuiltRefusals;
        // Before the first reservation reaches the budget there is no reference to it, so the
        // report goes through the static function with the item's own count.
        if (m_pBuiltBudget != nullptr) {
            m_pBuiltBudget->NoteRefusal(S3DComposerBudget::kindBuiltVertices, nVertices, pszWhat);
        } else {
            S3DComposerBudget::ReportRefusal(S3DComposerBudget::kindBuiltVertices, nVertices,
                                             m_nBuiltRefusals, pszWhat);
        }
        return false;
    }
    // The budget is fetched at the first reservation and then held, so ReleaseBuiltVertices gives
    // back to the same one even if the item's composition changes meanwhile. Without a composition
    // only the item's own limit applies.
    if (m_pBuiltBudget == nullptr) {
        SC::Composition* pComposition = GetComposition();
        SC::CompositionInfo* pInfo =
            pComposition != nullptr ? pComposition->GetCompositionInfo() : nullptr;
        if (pInfo != nullptr) {
            m_pBuiltBudget = pInfo->GetBudgetRef();
        }
    }
    if (m_pBuiltBudget != nullptr &&
        !m_pBuiltBudget->Take(S3DComposerBudget::kindBuiltVertices, nVertices, pszWhat)) {
        ++m_nBuiltRefusals;
        return false;
    }
    // Counted only once the budget has agreed, since ReleaseBuiltVertices gives back this number.
    m_nBuiltVertices += nVertices;
    return true;
}

// An object that is not a mesh buffer item has no limit here, so the answer for it is true.
bool MB::ReserveBuiltVerticesOf(SSystem::SObject* pItem, uint64_t nVertices, const char* pszWhat) {
    auto* pMesh = vslDynamicCast<MB>(pItem);
    return pMesh == nullptr || pMesh->ReserveBuiltVertices(nVertices, pszWhat);
}

// Dropping the reference makes the next reservation look up the budget of the composition the item
// belongs to by then.
void MB::ReleaseBuiltVertices() {
    if (m_pBuiltBudget != nullptr) {
        m_pBuiltBudget->Give(S3DComposerBudget::kindBuiltVertices, m_nBuiltVertices);
    }
    m_nBuiltVertices = 0;
    m_pBuiltBudget.reset();
}

// The instance data is asked first, by the row's distance from propInstancing; what it does not
// answer goes to the base. The vector and real accessors and their setters follow the same order.
S3DMatrix MB::GetMatrix(int32_t nIndex) {
    S3DMatrix matrix;
    if (m_instances.GetRowMatrix(nIndex - propInstancing, matrix)) {
        return matrix;
    }
    return ItemBasicSerializer::GetMatrix(nIndex);
}

S3DVector MB::GetVector(int32_t nIndex) {
    S3DVector vector;
    if (m_instances.GetRowVector(nIndex - propInstancing, vector)) {
        return vector;
    }
    return ItemBasicSerializer::GetVector(nIndex);
}

double MB::GetReal(int32_t nIndex) {
    double rValue = 0.0;
    // The culling offset is a member of the item and not of the instance data, so it is passed in
    // for the row that shows it.
    if (m_instances.GetRowReal(nIndex - propInstancing, m_rCullingOffset, rValue)) {
        return rValue;
    }
    return ItemBasicSerializer::GetReal(nIndex);
}

int32_t MB::GetInteger(int32_t nIndex) {
    if (nIndex == propColliderClasses) {
        return static_cast<int32_t>(m_colliderClasses);
    }
    return ItemBasicSerializer::GetInteger(nIndex);
}

bool MB::GetBoolean(int32_t nIndex) {
    switch (nIndex) {
        case propEnableCollider:
            return m_bCollider;
        case propEnableInstancing:
            return m_bInstancing;
        default:
            return ItemBasicSerializer::GetBoolean(nIndex);
    }
}

const char16_t* MB::GetString(int32_t nIndex) {
    switch (nIndex) {
        case propDynamicMesh:
            // The mode indexes the name table directly. SetString takes it from a loop over 0 to
            // 2, so the order of the names is also the numbering of the modes.
            return kUpdateModeNames[m_updateMode];
        case propMaterial:
            return m_strMaterial.GetText() != nullptr ? m_strMaterial.GetText() : u"";
        case propMeshData:
            return m_meshData.GetText();
        case propInstancing:
            return m_instances.GetText();
        case propSortingMethod:
            return S3DInstancingData::kSortingNames[m_instances.m_sortingMethod];
        case propCullingMethod:
            return S3DInstancingData::kCullingNames[m_instances.m_cullingMethod];
        default:
            return ItemBasicSerializer::GetString(nIndex);
    }
}

void MB::SetMatrix(int32_t nIndex, const S3DMatrix& matrix) {
    if (m_instances.SetRowMatrix(nIndex - propInstancing, matrix)) {
        return;
    }
    ItemBasicSerializer::SetMatrix(nIndex, matrix);
}

void MB::SetVector(int32_t nIndex, const S3DVector& vector) {
    if (m_instances.SetRowVector(nIndex - propInstancing, vector)) {
        return;
    }
    ItemBasicSerializer::SetVector(nIndex, vector);
}

void MB::SetReal(int32_t nIndex, double rValue) {
    if (m_instances.SetRowReal(nIndex - propInstancing, rValue, m_rCullingOffset)) {
        return;
    }
    ItemBasicSerializer::SetReal(nIndex, rValue);
}

void MB::SetInteger(int32_t nIndex, int32_t nValue) {
    if (nIndex == propColliderClasses) {
        m_colliderClasses = static_cast<uint32_t>(nValue);
        return;
    }
    ItemBasicSerializer::SetInteger(nIndex, nValue);
}

void MB::SetBoolean(int32_t nIndex, bool bValue) {
    switch (nIndex) {
        case propEnableCollider:
            m_bCollider = bValue;
            // The item flag has to follow the property, since the property reads m_bCollider while
            // the flags carry the collision state of the item.
            if (bValue) {
                m_flags |= s3dItemCollision;
            } else {
                m_flags &= ~uint32_t(s3dItemCollision);
            }
            return;
        case propEnableInstancing:
            m_bInstancing = bValue;
            m_bCollisionDirty = true;
            return;
        default:
            ItemBasicSerializer::SetBoolean(nIndex, bValue);
            return;
    }
}

void MB::SetString(int32_t nIndex, const char16_t* pwszText) {
    const char16_t* pwsz = pwszText != nullptr ? pwszText : u"";
    switch (nIndex) {
        case propDynamicMesh:
            // An unknown mode name is ignored, and setting the current mode again does not cause a
            // rebuild.
            for (int32_t i = 0; i < 3; ++i) {
                if (std::u16string_view(kUpdateModeNames[i]) == pwsz) {
                    if (i != m_updateMode) {
                        m_updateMode = i;
                        m_bRebuild = true;
                    }
                    return;
                }
            }
            return;
        case propMaterial:
            // An unchanged name is not looked up again; LinkReferences does that when the library
            // may have changed.
            if (m_strMaterial.CompareText(pwsz) != 0) {
                m_strMaterial.AssignText(pwsz);
                ResolveMaterial();
            }
            return;
        case propMeshData:
            m_meshData.SetText(pwsz);
            // The new meshes reach the vertex buffer only in the next Prepare, and the collision
            // shape is derived from that buffer.
            m_bRebuild = true;
            m_bCollisionDirty = true;
            return;
        case propInstancing:
            m_instances.SetText(pwsz);
            m_bCollisionDirty = true;
            return;
        case propSortingMethod:
            m_instances.SetSortingMethod(pwsz);
            return;
        case propCullingMethod:
            m_instances.SetCullingMethod(pwsz);
            return;
        default:
            // The base receives the caller's pointer, not the empty text put in its place above,
            // so it can still tell null from empty.
            ItemBasicSerializer::SetString(nIndex, pwszText);
            return;
    }
}

uint32_t MB::GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) {
    if (nIndex == propMeshData) {
        // A null buffer asks for the size. The second call has to pass exactly that size, so the
        // list must not change between the two; any other size returns 0, as does a list too large
        // to write.
        const uint32_t nNeed = m_meshData.ComputeBinarySize();
        if (pBuffer == nullptr) {
            return nNeed;
        }
        if (nSize != nNeed || nNeed == 0) {
            return 0;
        }
        m_meshData.WriteBinary(static_cast<uint8_t*>(pBuffer));
        return nNeed;
    }
    if (nIndex == propInstancing) {
        return m_instances.GetValue(pBuffer, nSize);
    }
    return ItemBasicSerializer::GetValue(pBuffer, nSize, nIndex);
}

uint32_t MB::SetValue(int32_t nIndex, const void* pBuffer, uint32_t nSize) {
    if (nIndex == propMeshData) {
        m_meshData.ReadBinary(static_cast<const uint8_t*>(pBuffer), nSize);
        m_bRebuild = true;
        m_bCollisionDirty = true;
        // Reports the whole size as taken even when the data was refused, in which case the list
        // is now empty.
        return nSize;
    }
    if (nIndex == propInstancing) {
        const uint32_t n = m_instances.SetValue(pBuffer, nSize);
        // Instance data that was not accepted leaves the collision shape as it is.
        if (n != 0) {
            m_bCollisionDirty = true;
        }
        return n;
    }
    return ItemBasicSerializer::SetValue(nIndex, pBuffer, nSize);
}

bool MB::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    const char16_t* const* pNames = nullptr;
    switch (nIndex) {
        case propDynamicMesh:
            pNames = kUpdateModeNames;
            break;
        case propSortingMethod:
            pNames = S3DInstancingData::kSortingNames;
            break;
        case propCullingMethod:
            pNames = S3DInstancingData::kCullingNames;
            break;
        case propMaterial: {
            SC::Composition* pComposition = GetComposition();
            SC::CompositionInfo* pInfo =
                pComposition != nullptr ? pComposition->GetCompositionInfo() : nullptr;
            if (pInfo != nullptr && pInfo->m_pMaterialLibrary != nullptr) {
                SC::Composition::ListMaterialNames(choices, pInfo->m_pMaterialLibrary);
            }
            // The row counts as one with choices even when no library can be found; the list then
            // gains nothing.
            return true;
        }
        default:
            return ItemBasicSerializer::ListChoices(nIndex, choices);
    }
    // Shared by the three name tables above, so each of them has to have three entries.
    for (int i = 0; i < 3; ++i) {
        choices.Add(new SString(pNames[i]));
    }
    return true;
}

bool MB::IsPropertyAvailable(int32_t nIndex) {
    // Hides the base rows from propForceToon to propUseCollision, both included.
    return nIndex < propForceToon || nIndex > propUseCollision;
}

const char16_t* MB::GetPageName(int32_t nPage) {
    switch (nPage) {
        case 0:
            return u"基本設定";
        case 1:
            return u"メッシュ";
        case 2:
            return u"複数描画";
        default:
            return nullptr;
    }
}

int MB::LinkReferences(SC::Composition* pComposition, uint32_t nFlags) {
    const int nResult = ItemBasicSerializer::LinkReferences(pComposition, nFlags);
    // The library is found through the composition, so the material can be resolved only once the
    // item is linked; a name set earlier gets its material here.
    if ((nFlags & 0x1) != 0) {
        ResolveMaterial();
    }
    return nResult;
}

void MB::ApplySequencers(double rTime, int32_t nMode) {
    ItemBasicSerializer::ApplySequencers(rTime, nMode);
    // A dynamic mesh can take a new shape at any time step, so its collision shape is not kept
    // across one.
    if (m_updateMode == modeDynamic) {
        m_bCollisionDirty = true;
    }
    if (nMode == 2) {
        m_bRebuild = true;
    }
}

void MB::NotifyControllerAttached(SC::Controller* pController) {
    // Outside dynamic mode the controllers build only as part of a rebuild, so a new mesh
    // controller would otherwise add nothing to the buffer.
    if (vslDynamicCast<MeshController>(pController) != nullptr) {
        m_bRebuild = true;
    }
    ItemBasicSerializer::NotifyControllerAttached(pController);
}

void MB::NotifyControllerDetached(SC::Controller* pController) {
    // The vertices that the leaving controller built are still in the buffer; a rebuild without it
    // removes them.
    if (vslDynamicCast<MeshController>(pController) != nullptr) {
        m_bRebuild = true;
    }
    ItemBasicSerializer::NotifyControllerDetached(pController);
}

void MB::ResolveMaterial() {
    // Both pointers are cleared before the lookup, so a name that cannot be resolved does not
    // leave the previous material in use. OnRender adds nothing while there is no material, and
    // the buffer gets the new default in the next RefillBuffer.
    m_pMaterial = nullptr;
    m_vertexBuffer.SetDefaultMaterial(nullptr);
    if (m_strMaterial.IsEmpty()) {
        return;
    }
    SC::Composition* pComposition = GetComposition();
    SC::CompositionInfo* pInfo =
        pComposition != nullptr ? pComposition->GetCompositionInfo() : nullptr;
    if (pInfo == nullptr || pInfo->m_pMaterialLibrary == nullptr) {
        return;
    }
    m_pMaterial = pInfo->m_pMaterialLibrary->FindMaterial(m_strMaterial.GetText());
}

// Empties the vertex buffer and fills it with the stored meshes only. What the controllers add
// comes afterwards, from Prepare or from OnLayerPass depending on the mode. In dynamic mode it
// runs at each call, otherwise only when a rebuild is due.
void MB::RefillBuffer() {
    if (m_updateMode != modeDynamic && !m_bRebuild) {
        return;
    }
    m_vertexBuffer.SetDefaultMaterial(m_pMaterial);
    m_vertexBuffer.ClearBuffer();
    // Clearing the buffer also removed the vertices built by controllers, so their reservation
    // ends here and they have to reserve again.
    ReleaseBuiltVertices();
    for (uint32_t i = 0; i < m_meshData.GetCount(); ++i) {
        const MeshEntry& e = *m_meshData.GetEntry(i);
        const uint32_t nv = e.m_nVertices;
        const uint32_t ni = e.m_nIndices;
        // Without a position for each vertex the mesh is passed over. The other streams are
        // optional and are copied below only when their length fits.
        if (e.m_positions.GetLength() != nv) {
            continue;
        }
        S3DPrimitiveArraySet arrays;
        // A result other than 0 means that no arrays were handed out, so this mesh is left out and
        // the next one is tried.
        if (m_vertexBuffer.AllocatePrimitiveBuffer(&arrays, e.m_nPrimitiveType, ni, nv) != 0) {
            continue;
        }
        if (arrays.pPositions != nullptr && nv != 0) {
            // The entry and the buffer use the same element layout, so whole streams are copied:
            // 16 bytes for a position or normal, 8 for a texture coordinate pair or a colour pair,
            // 4 for an index.
            std::memcpy(arrays.pPositions, e.m_positions.GetData(), size_t(nv) * 16);
        }
        if (arrays.pNormals != nullptr && e.m_normals.GetLength() == nv && nv != 0) {
            std::memcpy(arrays.pNormals, e.m_normals.GetData(), size_t(nv) * 16);
        }
        if (arrays.pTexCoords != nullptr && e.m_texCoords.GetLength() == uint64_t(nv) * 2 &&
            nv != 0) {
            std::memcpy(arrays.pTexCoords, e.m_texCoords.GetData(), size_t(nv) * 8);
        }
        if (arrays.pColors != nullptr && e.m_colors.GetLength() == nv && nv != 0) {
            std::memcpy(static_cast<void*>(arrays.pColors), e.m_colors.GetData(), size_t(nv) * 8);
        }
        if (arrays.pIndices != nullptr && e.m_indices.GetLength() == ni && ni != 0) {
            std::memcpy(arrays.pIndices, e.m_indices.GetData(), size_t(ni) * 4);
        }
        // Has to come after the copying, since it hands the filled arrays to the buffer with the
        // same type and counts they were allocated for.
        m_vertexBuffer.CommitPrimitiveBuffer(nullptr, 0, e.m_nPrimitiveType, &arrays, ni, nv);
    }
    m_bRebuild = false;
    // The collision shape is made from this buffer and is now out of date.
    m_bCollisionDirty = true;
}

// Runs the mesh controllers in their order on the item; other controllers are passed over. What
// they build goes behind the stored meshes, so RefillBuffer has to come first.
void MB::BuildByControllers(S3DScene* pContext) {
    const int32_t n = GetControllerCount();
    for (int32_t i = 0; i < n; ++i) {
        auto* pMesh = vslDynamicCast<MeshController>(GetController(i));
        if (pMesh != nullptr) {
            pMesh->BuildMesh(pContext, static_cast<SC::ItemSerializer*>(this), &m_vertexBuffer);
        }
    }
}

// The counterpart for updatable mode: the buffer is not cleared before it, so the controllers work
// on the vertices that BuildByControllers left there.
void MB::UpdateByControllers(S3DScene* pContext) {
    const int32_t n = GetControllerCount();
    for (int32_t i = 0; i < n; ++i) {
        auto* pMesh = vslDynamicCast<MeshController>(GetController(i));
        if (pMesh != nullptr) {
            pMesh->UpdateMesh(pContext, static_cast<SC::ItemSerializer*>(this), &m_vertexBuffer);
        }
    }
}

void MB::Prepare(S3DScene* pRenderer) {
    // Instances added from outside, such as those of particles, count only until the next Prepare;
    // without this step they would pile up.
    m_instances.ClearAddedInstances();
    // In dynamic mode only the stored meshes are put back here, and the controllers build in the
    // prerender pass. In the other modes both steps happen at once and only when a rebuild is due,
    // so a static mesh costs nothing afterwards.
    if (m_updateMode == modeDynamic) {
        RefillBuffer();
    } else if (m_bRebuild) {
        RefillBuffer();
        BuildByControllers(pRenderer);
    }
}

// Mesh work is done in the prerender layer alone. In dynamic mode it relies on Prepare having
// emptied the buffer before; otherwise the controllers would add their vertices to those of the
// previous pass.
void MB::OnLayerPass(S3DScene* pRenderer, int32_t nLayer) {
    DispatchLayerPass(pRenderer, nLayer);
    if (nLayer != s3dLayerPrerender) {
        return;
    }
    m_instances.CollectEntryInstances(this);
    if (m_updateMode == modeUpdatable) {
        UpdateByControllers(pRenderer);
    } else if (m_updateMode == modeDynamic) {
        BuildByControllers(pRenderer);
    }
}

void MB::OnCollision(S3DScene* pRenderer, S3DRenderBufferInterface* pCollision) {
    DispatchCollision(pRenderer, pCollision);
    // Making the shape again means running the whole vertex buffer through it, so this is done
    // only after a change. The owner tag is the address of the item.
    if (m_bCollisionDirty) {
        m_collision.ClearBuffer();
        m_collision.m_ownerTag = reinterpret_cast<uintptr_t>(static_cast<S3DScene::Item*>(this));
        m_vertexBuffer.RenderBufferTo(&m_collision, 0, 0, -1, 0, nullptr, nullptr);
        m_bCollisionDirty = false;
    }
    S3DCollision* pTarget = vslDynamicCast<S3DCollision>(pCollision);
    if (pTarget == nullptr) {
        return;
    }
    // The low 21 group bits stay as they are and the collider classes take the bits above: class
    // 0x01 becomes 0x200000 and class 0x100 becomes 0x20000000.
    pTarget->m_groups = (pTarget->m_groups & 0x1FFFFF) | (uint64_t(m_colliderClasses) << 21);
    // Without instancing the shape is added once, with no matrix and number 0.
    if (!m_bInstancing) {
        pTarget->AddColliderShape(&m_collision, nullptr, 0);
        return;
    }
    const uint32_t nOwn = m_instances.GetCount();
    for (uint32_t i = 0; i < nOwn; ++i) {
        pTarget->AddColliderShape(&m_collision, m_instances.m_matrices[i].m, i);
    }
    // The added instances continue the numbering of the item's own, so each shape number stands
    // for one instance: with 3 own and 2 added ones they run 0 to 2 and then 3 and 4.
    const uint32_t nAdded = m_instances.GetAddedCount();
    for (uint32_t j = 0; j < nAdded; ++j) {
        pTarget->AddColliderShape(&m_collision, m_instances.m_addedMatrices[j].m, nOwn + j);
    }
}

void MB::OnRender(S3DScene* pRenderer, S3DRenderContextInterface* pContext, uint32_t a,
                  uint32_t b) {
    DispatchRender(pRenderer, pContext, a, b);
    if (m_pMaterial == nullptr || pContext == nullptr) {
        return;
    }
    S3DSurfaceAttribute attribute;
    m_pMaterial->GetSurfaceAttribute(&attribute);
    // The two arguments form one 64-bit mask, b being the upper half: a = 0 and b = 1 test bit 32.
    // A material that has any of these flags set is left out of this pass.
    if ((attribute.nFlags & ((uint64_t(b) << 32) | a)) != 0) {
        return;
    }
    auto* pTarget = static_cast<S3DRenderBufferInterface*>(pContext);
    if (!m_bInstancing) {
        pTarget->AddVertexBuffer(m_pMaterial, 0, &m_vertexBuffer, 0, -1, 0, nullptr, nullptr);
        return;
    }
    // The colour arrays are handed over as S3DColorTransform without a copy, which works only
    // while both types have the same size.
    static_assert(sizeof(S3DInstanceColorPair) == sizeof(S3DColorTransform));
    const uint32_t nOwn = m_instances.GetCount();
    // The test matters for two reasons: element 0 of an empty array must not be touched, and a
    // count of 0 is what the call without instancing passes.
    if (nOwn != 0) {
        pTarget->AddVertexBuffer(
            m_pMaterial, 0, &m_vertexBuffer, 0, -1, nOwn, m_instances.m_matrices[0].m,
            reinterpret_cast<const S3DColorTransform*>(m_instances.m_colors.GetData()));
    }
    const uint32_t nAdded = m_instances.GetAddedCount();
    if (nAdded != 0) {
        pTarget->AddVertexBuffer(
            m_pMaterial, 0, &m_vertexBuffer, 0, -1, nAdded, m_instances.m_addedMatrices[0].m,
            reinterpret_cast<const S3DColorTransform*>(m_instances.m_addedColors.GetData()));
    }
}

// ---------------------------------------------------------------- particles

bool MB::GetAnimationLength(double& rLength) {
    // The mesh has no animation of its own for particles to follow; together with the single frame
    // below it stands as one still picture.
    rLength = 0.0;
    return false;
}

int MB::GetFrameCount() {
    return 1;
}

void MB::GetWorldToLocal(S3DMatrix& matrix, S3DVector& translation) {
    S3DParticleInstances::WorldToLocal(*this, matrix, translation);
}

// The unnamed pointer argument is not used: particles become instances of the one mesh, and the
// feed gets the rest of the arguments unchanged.
void MB::AddParticles(uint32_t nCount, const S3DParticleVector4* pPositions, const uint32_t*,
                      const S3DInstanceColorPair* pColors, const float* pSizes,
                      const S3DParticleVector4* pOrientations) {
    ParticleFeed().AddParticles(nCount, pPositions, pColors, pSizes, pOrientations);
}

void MB::AddParticleMatrices(uint32_t nCount, const S3DParticleVector4* pPositions,
                             const S3DParticleIndexRecord* pIndices, const uint32_t*,
                             const S3DInstanceColorPair* pColors,
                             const S3DParticleMatrix* pMatrices) {
    ParticleFeed().AddParticleMatrices(nCount, pPositions, pIndices, pColors, pMatrices);
}

// Both particle entry points go through this feed, which ties the item's instance data to its two
// work arrays. What they add shows only if instancing is enabled, because OnRender and OnCollision
// ignore instances otherwise.
S3DParticleInstances::Feed MB::ParticleFeed() {
    return {m_instances, m_particleMatrices, m_particleColors,
            static_cast<SC::ItemSerializer*>(this)};
}

}  // namespace MirelGL
