// The mesh buffer item's mesh list (binary and Base64 forms) and the
// mesh-controller base.
#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"

#include <algorithm>
#include <cstring>

#include "common/system/s_text_encoding.h"

namespace MirelGL {

using SSystem::SArray;
using MB = S3DMeshBufferItemSerializer;

VSL_IMPLEMENT_DYNAMIC(S3DMeshBufferItemSerializer::MeshController,
                      "MirelGL::S3DMeshBufferItemSerializer::MeshController",
                      S3DSceneComposer::Controller)

namespace {

uint32_t MeshDataGet32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void MeshDataPut32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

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

uint64_t MeshDataRound16(uint64_t n) {
    return (n + 15) & ~uint64_t(15);
}

// The chunk sizes of an entry as the writer writes them: kinds 0-3 by the
// stored vertex count, present when the entry holds that many elements.
struct MeshDataChunk {
    uint32_t nKind;
    uint32_t nSize;
    const std::u16string* pName;
    const std::vector<uint8_t>* pBytes;
};

void MeshDataChunks(const MB::MeshEntry& e, std::vector<MeshDataChunk>& chunks) {
    chunks.clear();
    const uint32_t n = e.m_nStoredVertices;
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
        if (!a.second.empty()) {
            chunks.push_back({4, static_cast<uint32_t>(a.second.size()), &a.first, &a.second});
        }
    }
}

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
    size_t nText = 28 + chunks.size() * 16;
    MeshDataPut32(p + 0, e.m_nPrimitiveType);
    MeshDataPut32(p + 4, static_cast<uint32_t>(nText));
    MeshDataPut32(p + 8, e.m_nStoredVertices);
    MeshDataPut32(p + 12, e.m_nStoredVertices);
    MeshDataPut32(p + 16, e.m_nIndices);
    MeshDataPut32(p + 20, static_cast<uint32_t>(nHeader + nData));
    MeshDataPut32(p + 24, static_cast<uint32_t>(chunks.size()));
    MeshDataPutName(e.m_cache, nText, pName, nNameUnits - 1);
    nText += nNameUnits * 2;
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
    e.m_nCacheSize = static_cast<uint32_t>(MeshDataRound16(nOffset + uint64_t(e.m_nIndices) * 4));
    e.m_bCacheStale = false;
}

// Reads a zero-terminated UTF-16 name at nOffset inside the record; false
// when it does not end inside the record.
bool MeshDataReadName(const uint8_t* pRecord, uint32_t nSize, uint32_t nOffset,
                      std::u16string& name) {
    name.clear();
    for (uint64_t at = nOffset; at + 2 <= nSize; at += 2) {
        const char16_t u = char16_t(pRecord[at] | (pRecord[at + 1] << 8));
        if (u == 0) {
            return true;
        }
        name.push_back(u);
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- entries

void MB::MeshEntry::SetAttachment(const std::u16string& name, const uint8_t* pBytes,
                                  uint32_t nCount) {
    m_attachments[name].assign(pBytes, pBytes + nCount);
    m_bCacheStale = true;
}

// ---------------------------------------------------------------- list

MB::MeshData::~MeshData() {
    Clear();
}

void MB::MeshData::Clear() {
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i) {
        delete m_entries[i];
    }
    m_entries.SetCount(0);
}

void MB::MeshData::AddEntry(MeshEntry* pEntry) {
    m_entries.AddElement(pEntry);
    m_bTextStale = true;
}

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

void MB::MeshData::WriteBinary(uint8_t* pBuffer) {
    const uint32_t nTotal = ComputeBinarySize();
    if (nTotal == 0) {
        return;
    }
    std::memset(pBuffer, 0, nTotal);
    const uint32_t n = m_entries.GetLength();
    MeshDataPut32(pBuffer, kFormatWord);
    MeshDataPut32(pBuffer + 8, nTotal - 16);
    uint8_t* pPayload = pBuffer + 16;
    MeshDataPut32(pPayload, n);
    uint64_t nOffset = MeshDataRound16(4 + uint64_t(n) * 8);
    std::vector<MeshDataChunk> chunks;
    for (uint32_t i = 0; i < n; ++i) {
        const MeshEntry& e = *m_entries[i];
        MeshDataPut32(pPayload + 4 + i * 8, static_cast<uint32_t>(nOffset));
        MeshDataPut32(pPayload + 8 + i * 8, e.m_nCacheSize);
        uint8_t* r = pPayload + nOffset;
        std::memcpy(r, e.m_cache.data(), e.m_cache.size());
        MeshDataChunks(e, chunks);
        uint8_t* d = r + e.m_cache.size();
        const uint32_t nv = e.m_nStoredVertices;
        for (const auto& c : chunks) {
            switch (c.nKind) {
                case 0:
                    for (uint32_t v = 0; v < nv; ++v) {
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
        if (e.m_indices.GetLength() == e.m_nIndices) {
            for (uint32_t k = 0; k < e.m_nIndices; ++k) {
                MeshDataPut32(d + k * 4, e.m_indices[k]);
            }
        }
        nOffset += e.m_nCacheSize;
    }
}

void MB::MeshData::ReadBinary(const uint8_t* pBytes, uint32_t nSize) {
    Clear();
    m_bTextStale = true;
    if (pBytes == nullptr || nSize < 28 || MeshDataGet32(pBytes) != kFormatWord) {
        return;
    }
    const uint64_t nPayload = MeshDataGet32(pBytes + 8);
    if (uint64_t(nSize) < nPayload + 16) {
        return;
    }
    const uint8_t* pPayload = pBytes + 16;
    const uint64_t n = nPayload >= 4 ? MeshDataGet32(pPayload) : 0;
    // The directory must lie inside the payload.
    if (n == 0 || 4 + n * 8 > nPayload) {
        return;
    }
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t o = MeshDataGet32(pPayload + 4 + i * 8);
        const uint64_t s = MeshDataGet32(pPayload + 8 + i * 8);
        if (o + s > nPayload) {
            continue;
        }
        ReadRecord(pPayload + o, static_cast<uint32_t>(s));
    }
}

void MB::MeshData::ReadRecord(const uint8_t* r, uint32_t nSize) {
    if (nSize < 28) {
        return;
    }
    const uint32_t nVertices = MeshDataGet32(r + 12);
    const uint32_t nIndices = MeshDataGet32(r + 16);
    const uint64_t nChunks = MeshDataGet32(r + 24);
    if (nVertices > kMaxCount || nIndices > kMaxCount || 28 + nChunks * 16 > nSize) {
        return;
    }
    const uint64_t nIndexAt = MeshDataGet32(r + 20);
    if (nIndexAt + uint64_t(nIndices) * 4 > nSize) {
        return;
    }
    std::u16string name;
    if (!MeshDataReadName(r, nSize, MeshDataGet32(r + 4), name)) {
        return;
    }
    // Check every descriptor before anything is kept.
    for (uint64_t c = 0; c < nChunks; ++c) {
        const uint8_t* d = r + 28 + c * 16;
        const uint32_t nKind = MeshDataGet32(d);
        const uint64_t nAt = MeshDataGet32(d + 8);
        const uint64_t nBytes = MeshDataGet32(d + 12);
        if (nKind > 4) {
            continue;
        }
        if (nAt + nBytes > nSize) {
            return;
        }
        static const uint32_t kElement[4] = {16, 16, 8, 8};
        if (nKind < 4 && nBytes != uint64_t(nVertices) * kElement[nKind]) {
            return;
        }
        std::u16string attachment;
        if (nKind == 4 && !MeshDataReadName(r, nSize, MeshDataGet32(d + 4), attachment)) {
            return;
        }
    }
    auto* e = new MeshEntry();
    e->m_strName.AssignText(name.c_str());
    e->m_nPrimitiveType = MeshDataGet32(r);
    e->m_nStoredVertices = MeshDataGet32(r + 8);
    e->m_nVertices = nVertices;
    e->m_nIndices = nIndices;
    e->m_indices.SetCount(nIndices);
    for (uint32_t k = 0; k < nIndices && k < e->m_indices.GetLength(); ++k) {
        e->m_indices[k] = MeshDataGet32(r + nIndexAt + uint64_t(k) * 4);
    }
    for (uint64_t c = 0; c < nChunks; ++c) {
        const uint8_t* d = r + 28 + c * 16;
        const uint32_t nKind = MeshDataGet32(d);
        const uint8_t* p = r + MeshDataGet32(d + 8);
        const uint32_t nBytes = MeshDataGet32(d + 12);
        switch (nKind) {
            case 0:
            case 1: {
                SArray<S3DFloatVector4>& a = nKind == 0 ? e->m_positions : e->m_normals;
                for (uint32_t v = 0; v < nVertices; ++v) {
                    const uint8_t* q = p + uint64_t(v) * 16;
                    a.AddElement(S3DFloatVector4{MeshDataFloat(q), MeshDataFloat(q + 4),
                                                 MeshDataFloat(q + 8), MeshDataFloat(q + 12)});
                }
                break;
            }
            case 2:
                for (uint32_t v = 0; v < nVertices * 2; ++v) {
                    e->m_texCoords.AddElement(MeshDataFloat(p + uint64_t(v) * 4));
                }
                break;
            case 3:
                for (uint32_t v = 0; v < nVertices; ++v) {
                    S3DColorTransform c2;
                    c2.m_rgbMul = MeshDataGet32(p + uint64_t(v) * 8);
                    c2.m_rgbAdd = MeshDataGet32(p + uint64_t(v) * 8 + 4);
                    e->m_colors.AddElement(c2);
                }
                break;
            case 4: {
                std::u16string attachment;
                MeshDataReadName(r, nSize, MeshDataGet32(d + 4), attachment);
                e->m_attachments[attachment].assign(p, p + nBytes);
                break;
            }
            default:
                break;
        }
    }
    e->m_bCacheStale = true;
    m_entries.AddElement(e);
}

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
    m_bTextStale = true;
}

// ---------------------------------------------------------------- controllers

MB::MeshController::MeshController(const char16_t* pwszTypeKey) : Controller(pwszTypeKey) {}

MB::MeshController::~MeshController() = default;

void MB::MeshController::UpdateMesh(S3DScene*, SSystem::SObject*, S3DVertexBufferInterface*) {}

}  // namespace MirelGL
