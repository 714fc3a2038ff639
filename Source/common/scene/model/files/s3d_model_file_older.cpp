// The older model file: textures, surfaces, one block of polygon geometry
// and mesh groups, read into a model buffer. There is no writer.
#include <cstring>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/image/mgl_image_buffer.h"
#include "common/scene/model/files/s3d_model_files.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_name_table.h"
#include "common/system/s_chunk_file.h"
#include "common/system/s_system_info.h"

namespace MirelGL {

namespace {

// Reads the older chunked model layout into a model buffer. LoadChunks walks the top-level chunks
// and sends them to the texture, surface, geometry or mesh group readers. Names link the parts:
// surfaces look up textures and meshes look up materials at the moment they are read, so the file
// must hold them in that order. Variable-size records are first copied whole into an OlderBody,
// whose bounded reads turn missing data into zeros. A nonzero result ends the walk, and what was
// already added stays in the model.
constexpr uint32_t kOlderSurfaceAttributeSize = 88;
// This and the next three values are bits of a surface's flag word; the kOlderHas values further
// down are bits of a mesh's kind word. The two sets must not be mixed.
constexpr uint32_t kOlderTextureMapping = 0x1000;
constexpr uint32_t kOlderEnvironmentMapping = 0x2000;
// Covers two bits, 0x100000 and 0x200000. s3dClassifyTextureAlpha answers with one of them, both,
// or neither.
constexpr uint32_t kOlderAlphaHint = 0x300000;
constexpr uint32_t kOlderLuminous = 0x400000;
constexpr uint32_t kOlderHasGeometry = 0x10;
constexpr uint32_t kOlderHasUvs = 0x2;
constexpr uint32_t kOlderHasColors = 0x4;
// Vertices the meshes may copy beyond twice the pool.
constexpr uint64_t kOlderCopyMargin = uint64_t{1} << 16;

// A body read whole, with two zero bytes after it so that every name in it
// ends. Reads past the body give 0.
struct OlderBody {
    // Holds m_length + 2 bytes once OlderReadBody has filled it.
    std::vector<uint8_t> m_bytes;
    uint64_t m_length = 0;  // the body's own length

    uint32_t U32(uint64_t nOffset) const {
        // A word that is only partly inside the body also reads as 0, so optional fields at the
        // end of a short record come out as zero.
        if (nOffset + 4 > m_length) {
            return 0;
        }
        const uint8_t* p = m_bytes.data() + nOffset;
        return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
               (uint32_t{p[3]} << 24);
    }
    bool Holds(uint64_t nOffset, uint64_t nBytes) const {
        // Comparing against the remaining length avoids adding the two values, so a large byte
        // count cannot wrap round and appear to fit.
        return nOffset <= m_length && nBytes <= m_length - nOffset;
    }
    // The 0-terminated UTF-16 name at the offset; false when the offset
    // lies outside the body.
    bool Name(uint64_t nOffset, SSystem::SString& name) const {
        if (nOffset >= m_length) {
            return false;
        }
        std::u16string units;
        // The offset may be odd, in which case the pairs can step over the two closing zeros
        // without forming a zero unit; the size test then ends the name.
        for (uint64_t k = nOffset; k + 1 < m_bytes.size(); k += 2) {
            const char16_t c = static_cast<char16_t>(m_bytes[k] | (m_bytes[k + 1] << 8));
            if (c == 0) {
                break;
            }
            units.push_back(c);
        }
        name.AssignText(units.c_str(), static_cast<int>(units.size()));
        return true;
    }
};

// Reads up to nBytes of the current chunk (never more than it holds).
void OlderReadBody(SSystem::SChunkFile* pFile, uint64_t nBytes, OlderBody& body) {
    // Starts at the current position, not at the chunk's start. That lets LoadGeometry take one
    // mesh body after another from a single chunk, while LoadSurfaces asks for UINT64_MAX to get
    // the whole chunk.
    const uint64_t nLength = pFile->GetLength();
    const uint64_t nPosition = pFile->GetPosition();
    const uint64_t nLeft = nPosition < nLength ? nLength - nPosition : 0;
    uint64_t n = nBytes < nLeft ? nBytes : nLeft;
    // Keeps the size within the 32-bit count that Read takes, with room for the two closing zeros.
    if (n > 0x7FFFFFF0u) {
        n = 0x7FFFFFF0u;
    }
    body.m_bytes.assign(static_cast<size_t>(n) + 2, 0);
    body.m_length = n != 0 ? pFile->Read(body.m_bytes.data(), static_cast<uint32_t>(n)) : 0;
    // A short read shrinks the body to what arrived, so the bounds used by U32, Holds and Name
    // follow the real data and not the requested size.
    body.m_bytes.resize(static_cast<size_t>(body.m_length) + 2);
    body.m_bytes[body.m_length] = 0;
    body.m_bytes[body.m_length + 1] = 0;
}

// A name list: a u32 count and that many length-prefixed strings. False
// when the count or a name cannot be read.
bool OlderReadNames(SSystem::SChunkFile* pFile, S3DStringList& names) {
    uint8_t count[4];
    if (pFile->Read(count, sizeof(count)) != sizeof(count)) {
        return false;
    }
    const uint32_t n = uint32_t{count[0]} | (uint32_t{count[1]} << 8) | (uint32_t{count[2]} << 16) |
                       (uint32_t{count[3]} << 24);
    // No memory is set aside from the count. A count larger than the list runs into a failed
    // ReadString and ends there, with the names read so far still in the list.
    for (uint32_t i = 0; i < n; ++i) {
        SSystem::SString name;
        if (pFile->ReadString(name) != 0) {
            return false;
        }
        names.Add(new SSystem::SString(name));
    }
    return true;
}

// The name list of the chunk: its whole body first, then the list.
bool OlderReadNameChunk(SSystem::SChunkFile* pFile, const char* pszId, S3DStringList& names) {
    if (pFile->DescendChunk(pszId) != 0) {
        return false;
    }
    const bool bRead = OlderReadNames(pFile, names);
    // Leaves the chunk on failure too, so the caller finds itself back at the level it came from.
    pFile->AscendChunk();
    return bRead;
}

const char16_t* OlderText(const SSystem::SString* p) {
    return p != nullptr && p->GetText() != nullptr ? p->GetText() : u"";
}

}  // namespace

// Chooses the alpha hint bits that LoadSurfaces merges into a surface's flags: 0x100000 for a
// wholly opaque image, 0x200000 when nearly all pixels are either opaque or fully clear, 0x300000
// for the rest. A missing or unreadable image is treated as opaque.
uint32_t s3dClassifyTextureAlpha(MGLImageObject* pImage) {
    MGLImageBufferInfo info{};
    if (pImage == nullptr || pImage->GetImageInfo(&info) != 0) {
        return 0x100000;
    }
    if ((info.format & 0x4000000u) == 0) {
        return 0x100000;
    }
    // Only 32-bit pixels can be counted by the loop below. Returning 0 adds no bits, so the
    // surface keeps its flags as they were.
    if (info.depth != 32) {
        return 0;
    }
    MGLImageBufferInfo locked{};
    const auto* pPixels =
        static_cast<const uint8_t*>(pImage->LockBuffer(&locked, lockRead, nullptr));
    if (pPixels == nullptr) {
        return 0x100000;
    }
    uint64_t nTransparent = 0;
    uint64_t nOpaque = 0;
    const uint64_t nWidth = locked.width > 0 ? static_cast<uint64_t>(locked.width) : 0;
    const uint64_t nHeight = locked.height > 0 ? static_cast<uint64_t>(locked.height) : 0;
    // The pitches are signed and come from the locked buffer, so rows may be padded or stored with
    // a negative step. A pixel pitch of 0 falls back to 4 bytes.
    const int64_t nPixelPitch = locked.pitchPixel != 0 ? locked.pitchPixel : 4;
    for (uint64_t y = 0; y < nHeight; ++y) {
        const uint8_t* pRow = pPixels + static_cast<int64_t>(y) * locked.pitchLine;
        for (uint64_t x = 0; x < nWidth; ++x) {
            uint32_t n;
            std::memcpy(&n, pRow + static_cast<int64_t>(x) * nPixelPitch, 4);
            // The whole word must be 0 to count as transparent. A pixel with zero alpha but some
            // colour counts as neither kind and pushes the image towards 0x300000.
            if (n == 0) {
                ++nTransparent;
            } else if ((n >> 24) == 0xFF) {
                ++nOpaque;
            }
        }
    }
    pImage->UnlockBuffer(lockRead);
    const uint64_t nPixels = nWidth * nHeight;
    // all opaque first: an image of no pixels is opaque, with no division
    if (nOpaque == nPixels) {
        return 0x100000;
    }
    // The division rounds down, so the limit is a full 95 percent. With 1000 pixels, 950 clear or
    // opaque ones give 95 and 0x200000; 949 give 94 and 0x300000.
    if ((nTransparent + nOpaque) * 100 / nPixels >= 95) {
        return 0x200000;
    }
    return 0x300000;
}

// ------------------------------------------------------------ container

int S3DModelMDFLoader::LoadChunks(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile) {
    if (pModel == nullptr || pFile == nullptr) {
        return 1;
    }
    // The depth on entry is the level to return to after each section. Taking it here instead of
    // assuming a number lets both callers pass a file they opened themselves.
    const uint32_t nDepth = pFile->GetDepth();
    while (pFile->DescendChunk(nullptr) == 0) {
        const uint8_t* tag = pFile->GetCurrentRecord()->m_tag;
        int nResult;
        if (SSystem::SChunkFile::MatchChunkId(tag, "texture ")) {
            nResult = LoadTextures(pModel, pFile);
        } else if (SSystem::SChunkFile::MatchChunkId(tag, "surface ")) {
            nResult = LoadSurfaces(pModel, pFile);
        } else if (SSystem::SChunkFile::MatchChunkId(tag, "model   ")) {
            nResult = LoadGeometry(pModel, pFile);
        } else {
            nResult = LoadOtherChunk(pModel, pFile);
        }
        if (nResult != 0) {
            return nResult;
        }
        // The section readers leave their own top-level chunk open, and this loop closes it along
        // with anything below it. Without it the next DescendChunk would search inside the
        // finished section.
        while (pFile->GetDepth() > nDepth) {
            pFile->AscendChunk();
        }
    }
    // Reached only when no section failed. The cut-short test comes afterwards, so such a model is
    // flushed and still reported as a failure.
    pModel->Flush();
    // a chunk running past the end of the file (or of its parent) was cut
    if (pFile->IsCutShort()) {
        vslDebugPrintf("model load: a chunk runs past the end of the file\n");
        return 1;
    }
    return 0;
}

// ------------------------------------------------------------ textures

int S3DModelMDFLoader::LoadTextures(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile) {
    S3DStringList names;
    if (!OlderReadNameChunk(pFile, "txt_name", names)) {
        return 1;
    }
    // Images carry no name of their own: the first txtimage belongs to the first name, and so on.
    // A missing or unreadable image fails the load, because skipping it would shift the pairing.
    for (uint32_t i = 0; i < names.GetLength(); ++i) {
        if (pFile->DescendChunk("txtimage") != 0) {
            return 1;
        }
        auto* pImage = new MGLImage();
        if (pImage->ReadImage(pFile, nullptr) != 0) {
            // The image has not been given to the library yet, so it must be freed here.
            delete pImage;
            pFile->AscendChunk();
            return 1;
        }
        pFile->AscendChunk();
        pImage->NormalizeToTexture(0);
        pModel->GetTextureLibrary()->AddTexture(OlderText(names.GetAt(i)), pImage);
    }
    return 0;
}

// ------------------------------------------------------------ surfaces

int S3DModelMDFLoader::LoadSurfaces(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile) {
    S3DStringList names;
    if (!OlderReadNameChunk(pFile, "surfname", names)) {
        return 1;
    }
    OlderBody body;
    for (uint32_t i = 0; i < names.GetLength(); ++i) {
        if (pFile->DescendChunk("surfattr") != 0) {
            return 1;
        }
        OlderReadBody(pFile, UINT64_MAX, body);
        pFile->AscendChunk();
        auto* pMaterial = new S3DMaterial();
        S3DSurfaceAttribute attribute;
        // Starts from a new material's own attribute, so fields that the record does not carry
        // keep their defaults.
        pMaterial->GetSurfaceAttribute(&attribute);
        const uint32_t nFlags = body.U32(0);
        attribute.nFlags = nFlags;
        attribute.rgbColorMul = body.U32(8);
        attribute.rgbColorAdd = body.U32(12);
        attribute.nAmbient = static_cast<int32_t>(body.U32(48));
        attribute.nDiffusion = static_cast<int32_t>(body.U32(52));
        attribute.nSpecular = static_cast<int32_t>(body.U32(56));
        attribute.nSpecularSize = static_cast<int32_t>(body.U32(60));
        attribute.nTransparency = static_cast<int32_t>(body.U32(64));
        attribute.nDeepness = static_cast<int32_t>(body.U32(68));
        attribute.rgbShadeMul = body.U32(72);
        attribute.rgbShadeAdd = body.U32(76);
        attribute.nReflection = body.U32(80);
        const uint32_t nRefraction = body.U32(84);
        // The word holds the bits of a float, so they are copied and not converted as a number
        // would be.
        std::memcpy(&attribute.rRefraction, &nRefraction, 4);
        // The record has no field for this value, so a fixed one is set for each surface.
        attribute.nDeepnessPow = 256;
        static_assert(kOlderSurfaceAttributeSize == 88, "the surface record is 88 bytes");

        // Names lie inside the same record, and these words are their byte offsets from its start.
        // Offset 0 is the flag word itself, so 0 can mean that there is no name.
        const uint32_t nTextureOffset = body.U32(16);
        const uint32_t nLuminousOffset = body.U32(20);
        SSystem::SString textureName;
        SSystem::SString luminousName;
        const bool bTexture = nTextureOffset != 0 && body.Name(nTextureOffset, textureName);
        const bool bLuminous = nLuminousOffset != 0 && body.Name(nLuminousOffset, luminousName);
        S3DTextureLibrary* pTextures = pModel->GetTextureLibrary();
        // Environment mapping wins when both mapping bits are set: a surface with 0x3000 takes
        // this branch, and its luminous texture is not looked at.
        if ((nFlags & kOlderEnvironmentMapping) != 0) {
            if (bTexture) {
                pMaterial->SetTexture(0, pTextures->FindTexture(textureName.GetText(), false), 4,
                                      1.0f, 0.0f, textureName.GetText());
            }
        } else if ((nFlags & kOlderTextureMapping) != 0) {
            if (bTexture) {
                MGLImageObject* pTexture = pTextures->FindTexture(textureName.GetText(), false);
                pMaterial->SetTexture(0, pTexture, 0, 1.0f, 0.0f, textureName.GetText());
                // A hint stored in the file is kept. Pixels are examined only when both hint bits
                // are clear, which also spares a scan of the image.
                if (pTexture != nullptr && (attribute.nFlags & kOlderAlphaHint) == 0) {
                    attribute.nFlags |= s3dClassifyTextureAlpha(pTexture);
                }
            }
            if (bLuminous) {
                attribute.nFlags |= kOlderLuminous;
                const uint32_t nLevel = body.U32(44);
                // Turns a level of 0 to 256 into a weight that falls as the level rises: 0 gives
                // 1.0, 64 gives 0.75 and 256 gives 0.0.
                const float rApply = static_cast<float>(static_cast<double>(256u - nLevel) / 256.0);
                pMaterial->SetTexture(1, pTextures->FindTexture(luminousName.GetText(), false), 3,
                                      rApply, 0.0f, luminousName.GetText());
            }
        }
        // Must follow the texture code above, which may still add alpha and luminous bits to the
        // local copy of the flags.
        pMaterial->SetSurfaceAttribute(attribute);
        pModel->GetMaterialLibrary()->AddMaterial(OlderText(names.GetAt(i)), pMaterial);
    }
    return 0;
}

// ------------------------------------------------------------ geometry

namespace {

// Reads a pool chunk of 16-byte records into the pool.
bool OlderReadPool(SSystem::SChunkFile* pFile, const char* pszId, S3DModelBuffer* pModel,
                   bool bNormals) {
    if (pFile->DescendChunk(pszId) != 0) {
        return false;
    }
    const uint64_t n64 = pFile->GetLength() / 16;
    // The cap makes n * 16 at most 0x7FFFFFF0, which fits the 32-bit read size. Bytes after the
    // last whole record are ignored.
    const uint32_t n = n64 > 0x7FFFFFFu ? 0x7FFFFFFu : static_cast<uint32_t>(n64);
    if (bNormals) {
        pModel->SetNormalCount(n);
        n != 0 ? pFile->Read(pModel->m_normals.GetData(), n * 16) : 0;
        // The data went straight into the pool's memory, so the model has to be told which range
        // changed.
        pModel->MarkNormalsUpdated(0, n);
    } else {
        pModel->SetVertexCount(n);
        n != 0 ? pFile->Read(pModel->m_vertices.GetData(), n * 16) : 0;
        pModel->MarkVerticesUpdated(0, n);
    }
    pFile->AscendChunk();
    return true;
}

}  // namespace

int S3DModelMDFLoader::LoadGeometry(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile) {
    // The chunks are looked for in this order, vertices, normals, then primitives. The pools must
    // be filled first, since meshes refer to runs inside them.
    if (!OlderReadPool(pFile, "vertexes", pModel, false) ||
        !OlderReadPool(pFile, "normals ", pModel, true)) {
        return 1;
    }
    if (pFile->DescendChunk("primitiv") != 0) {
        return 1;
    }
    uint8_t word[4];
    if (pFile->Read(word, sizeof(word)) != sizeof(word)) {
        pFile->AscendChunk();
        return 1;
    }
    const uint32_t nMeshes = uint32_t{word[0]} | (uint32_t{word[1]} << 8) |
                             (uint32_t{word[2]} << 16) | (uint32_t{word[3]} << 24);
    // Every mesh copies its range of the pools. The ranges of a real file
    // share out the pool; a few bytes of mesh record must not copy the
    // whole pool again and again, so all meshes together copy at most twice
    // the pool and a margin.
    uint64_t nCopyLeft = uint64_t{2} * pModel->m_vertices.GetLength() + kOlderCopyMargin;
    OlderBody body;
    std::vector<uint32_t> triangles;
    SSystem::SArray<float> uvs;
    SSystem::SArray<S3DColorTransform> colors;
    for (uint32_t iMesh = 0; iMesh < nMeshes; ++iMesh) {
        if (pFile->Read(word, sizeof(word)) != sizeof(word)) {
            pFile->AscendChunk();
            return 1;
        }
        const uint32_t nBody = uint32_t{word[0]} | (uint32_t{word[1]} << 8) |
                               (uint32_t{word[2]} << 16) | (uint32_t{word[3]} << 24);
        // The body is consumed before any decision about it, so a mesh that is skipped below still
        // leaves the position at the next length word.
        OlderReadBody(pFile, nBody, body);
        const uint32_t nKind = body.U32(0);
        // Tested before the material lookup, so meshes of these kinds need no valid material name.
        if (nKind == 256 || nKind == 10) {
            continue;
        }
        SSystem::SString materialName;
        S3DMaterial* pMaterial =
            body.Name(body.U32(4), materialName)
                ? pModel->GetMaterialLibrary()->FindMaterial(materialName.GetText())
                : nullptr;
        // An unknown material fails the whole load here, whereas the newer reader's LoadMeshes
        // passes over such a mesh.
        if (pMaterial == nullptr) {
            pFile->AscendChunk();
            return 1;
        }
        if ((nKind & kOlderHasGeometry) == 0) {
            continue;
        }
        const uint64_t v = body.U32(8);
        const uint64_t nFirstVertex = body.U32(16);
        const uint64_t nFirstNormal = body.U32(20);
        // a run outside the pools is skipped like the marked kinds
        if (nFirstVertex + v > pModel->m_vertices.GetLength() ||
            nFirstNormal + v > pModel->m_normals.GetLength()) {
            continue;
        }
        if (v > nCopyLeft) {
            vslDebugPrintf(
                "model load: older model mesh %u copies more of the vertex pool than "
                "the pool holds\n",
                iMesh);
            pFile->AscendChunk();
            return 1;
        }
        nCopyLeft -= v;
        // The fixed part is six words, after which the per-vertex data starts.
        uint64_t nAt = 24;
        const float* pUvs = nullptr;
        const S3DColorTransform* pColors = nullptr;
        if ((nKind & kOlderHasUvs) != 0) {
            if (v != 0 && body.Holds(nAt, v * 8)) {
                uvs.SetCount(static_cast<uint32_t>(v * 2));
                std::memcpy(uvs.GetData(), body.m_bytes.data() + nAt, static_cast<size_t>(v * 8));
                pUvs = uvs.GetData();
            }
            // The offset moves on even when the data was missing and pUvs stayed null, so that the
            // later fields are looked for in their proper place.
            nAt += v * 8;
        }
        if ((nKind & kOlderHasColors) != 0) {
            if (v != 0 && body.Holds(nAt, v * 8)) {
                colors.SetCount(static_cast<uint32_t>(v));
                std::memcpy(static_cast<void*>(colors.GetData()), body.m_bytes.data() + nAt,
                            static_cast<size_t>(v * 8));
                pColors = colors.GetData();
            }
            nAt += v * 8;
        }
        // With neither list present, one block of 8 bytes per vertex still has to be stepped over.
        // For v = 4 the size hint is then at 24 + 32 = 56, the count at 60 and the polygons at 64.
        if ((nKind & (kOlderHasUvs | kOlderHasColors)) == 0) {
            nAt += v * 8;
        }
        // the size hint, the polygon count, then the polygons; missing
        // polygon data ends the list
        const uint32_t nPolygons = body.U32(nAt + 4);
        nAt += 8;
        triangles.clear();
        for (uint32_t p = 0; p < nPolygons && body.Holds(nAt, 4); ++p) {
            const uint64_t c = body.U32(nAt);
            nAt += 4;
            if (!body.Holds(nAt, c * 4)) {
                break;
            }
            const uint64_t nCorners = nAt;
            // Moves past the polygon before its corners are judged, so a dropped one does not
            // disturb those after it.
            nAt += c * 4;
            bool bInside = true;
            for (uint64_t k = 0; k < c && bInside; ++k) {
                // Corners count from the mesh's own first vertex, not from the start of the pool,
                // hence the comparison with v.
                bInside = body.U32(nCorners + 4 * k) < v;
            }
            if (!bInside || c < 3) {
                continue;  // a corner past the mesh drops the polygon
            }
            const uint32_t a = body.U32(nCorners);
            // Splits the polygon into a fan round its first corner. Five corners 0 to 4 give
            // (0,1,2), (0,2,3) and (0,3,4), so c corners make c - 2 triangles.
            for (uint64_t k = 2; k < c; ++k) {
                triangles.push_back(a);
                triangles.push_back(body.U32(nCorners + 4 * (k - 1)));
                triangles.push_back(body.U32(nCorners + 4 * k));
            }
        }
        pModel->AddIndexedTriangleList(
            pMaterial, 0, static_cast<uint32_t>(triangles.size() / 3), static_cast<uint32_t>(v),
            pModel->m_vertices.GetData() + nFirstVertex, pModel->m_normals.GetData() + nFirstNormal,
            pUvs, pColors, triangles.data());
    }
    pFile->AscendChunk();
    // Done once, after the last mesh has been added.
    pModel->OrientTriangles();
    return 0;
}

// ------------------------------------------------------------ portions

int S3DModelMDFLoader::LoadOtherChunk(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile) {
    // Chunks with other tags are accepted and ignored, so extra sections do not stop a load.
    if (!SSystem::SChunkFile::MatchChunkId(pFile->GetCurrentRecord()->m_tag, "portion ")) {
        return 0;
    }
    uint8_t word[4];
    if (pFile->Read(word, sizeof(word)) != sizeof(word)) {
        return 1;
    }
    const uint32_t n = uint32_t{word[0]} | (uint32_t{word[1]} << 8) | (uint32_t{word[2]} << 16) |
                       (uint32_t{word[3]} << 24);
    auto* pGroups = pModel->GetMeshGroups();
    // The groups in the file replace those the model had, instead of adding to them.
    pGroups->RemoveAll();
    for (uint32_t i = 0; i < n; ++i) {
        SSystem::SString name;
        uint8_t range[8];
        if (pFile->ReadString(name) != 0 || pFile->Read(range, sizeof(range)) != sizeof(range)) {
            break;  // the list ends with the chunk
        }
        auto* pGroup = new S3DModelBuffer::MeshGroup();
        // Both words are little-endian: the first mesh, then the number of meshes. For example, 3
        // and 2 stand for meshes 3 and 4.
        pGroup->m_firstMesh = uint32_t{range[0]} | (uint32_t{range[1]} << 8) |
                              (uint32_t{range[2]} << 16) | (uint32_t{range[3]} << 24);
        pGroup->m_meshCount = uint32_t{range[4]} | (uint32_t{range[5]} << 8) |
                              (uint32_t{range[6]} << 16) | (uint32_t{range[7]} << 24);
        s3dInsertBeforeEqual(*pGroups, OlderText(&name), pGroup);
    }
    return 0;
}

}  // namespace MirelGL
