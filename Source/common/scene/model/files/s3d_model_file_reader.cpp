// The binary model file's reader: the container walk and every section.
#include <cstring>

#include "common/base/vsl_result.h"
#include "common/image/mgl_codec_registry.h"
#include "common/image/mgl_image.h"
#include "common/image/mgl_multi_image.h"
#include "common/scene/model/files/s3d_model_files.h"
#include "common/scene/model/files/s3d_model_load_budget.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_name_table.h"
#include "common/system/s_chunk_file.h"

namespace MirelGL {

// Reads the chunked binary model into a model buffer. LoadModel opens the file, passes older files
// to S3DModelMDFLoader, and otherwise sends each top-level chunk to its section reader. Sections
// are linked by name or index as they are read, so textures must precede materials, materials
// meshes, and meshes morphs. A shared budget limits the memory that declared sizes can claim; a
// refusal may skip just one item, but it makes the finished load report 1. These caps bound a mesh
// before its arrays are sized.
uint32_t S3DStdModelLoader::m_nMaxMeshVertices = 1u << 24;
// Counts index entries, not triangles: 67108864 entries are enough for 22369621 whole triangles.
// The sub-index lists are held to the same cap.
uint32_t S3DStdModelLoader::m_nMaxMeshIndices = 1u << 26;

namespace {

uint32_t ReaderLoadU32(const uint8_t* p) {
    // Built byte by byte, so the value is little-endian on every host and the pointer needs no
    // alignment.
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

float ReaderLoadF32(const uint8_t* p) {
    const uint32_t n = ReaderLoadU32(p);
    float r;
    std::memcpy(&r, &n, 4);
    return r;
}

// The string at the index, or null.
const SSystem::SString* ReaderString(const S3DStringList& list, int64_t nIndex) {
    // The index is 64-bit so that both styles of "no string" fail here: a signed -1 from a texture
    // table, and the unsigned 0xFFFFFFFF from a mesh record.
    if (nIndex < 0 || nIndex >= list.GetLength()) {
        return nullptr;
    }
    return list.GetAt(static_cast<uint32_t>(nIndex));
}

// Reads the current chunk's body into an array of nCount elements: the
// array grows with the bytes that arrive and is zero-filled to the count.
// The caller has checked the count against the caps. The zeros come out of
// the load's fill budget: when it cannot pay for them the array keeps only
// the elements the chunk holds whole, and the result is false.
template <class T>
bool ReaderReadArray(SSystem::SChunkFile* pFile, SSystem::SArray<T>& array, uint64_t nCount,
                     S3DModelLoadBudget& budget) {
    const uint64_t nWanted = nCount * sizeof(T);
    const uint64_t nAvailable = pFile->GetLength();
    const uint64_t nBytes = nWanted < nAvailable ? nWanted : nAvailable;
    const uint32_t nWhole = static_cast<uint32_t>(nBytes / sizeof(T));
    // Ten 4-byte elements from a 30-byte chunk want 40 bytes, so 10 bytes of zeros are charged. If
    // the budget refuses, the 7 whole elements remain.
    const bool bFilled = budget.TakeFill(nWanted - nBytes);
    // Emptied first, so a second chunk with the same tag replaces the earlier contents.
    array.SetCount(0);
    // A trailing part of an element needs a slot of its own, or the read would run past the array.
    // In the example above that makes 8 slots for 30 bytes.
    array.SetCount(nWhole + (nBytes % sizeof(T) != 0 ? 1 : 0));
    if (nBytes != 0 && array.GetLength() != 0) {
        pFile->Read(array.GetData(), static_cast<uint32_t>(nBytes));
    }
    array.SetCount(bFilled ? static_cast<uint32_t>(nCount) : nWhole);
    // The length test also reports an array that could not grow to the full count.
    return bFilled && array.GetLength() == nCount;
}

// The whole file's length behind a chunk file, for a budget.
uint64_t ReaderFileLength(SSystem::SChunkFile* pFile) {
    SSystem::SFileInterface* pWhole = pFile->GetFile();
    return pWhole != nullptr ? pWhole->GetLength() : 0;
}

// Vertices per primitive by primitive type; 0 for types outside 0 to 5.
uint32_t ReaderVerticesPerPrimitive(uint32_t nType) {
    // Types 0 and 1 use one vertex, 2 and 3 use two, 4 and 5 use three. LoadMeshes treats the 0
    // for other types as a reason to skip the mesh.
    static const uint32_t s_an[6] = {1, 1, 2, 2, 3, 3};
    return nType < 6 ? s_an[nType] : 0;
}

}  // namespace

// ------------------------------------------------------------ container

int S3DStdModelLoader::LoadModel(S3DModelBuffer* pModel, SSystem::SFileInterface* pFile) {
    if (pModel == nullptr) {
        return 1;
    }
    SSystem::SChunkFile chunks;
    if (chunks.Open(pFile, false, 0, nullptr) != 0) {
        return 1;
    }
    // Older files share the container but not the sections. The chunk file is already open, so the
    // other loader continues on it and does not reopen the file.
    if (chunks.GetFileHeader().m_nFileType == kS3DOlderModelFileType) {
        S3DModelMDFLoader older;
        const int nOlder = older.LoadChunks(pModel, &chunks);
        chunks.Close();
        return nOlder;
    }
    // Must live until the refusals are read at the end. The file's length is what the budget is
    // measured from.
    S3DModelLoadScope scope(ReaderFileLength(&chunks));
    int nResult = 0;
    while (chunks.DescendChunk(nullptr) == 0) {
        const uint8_t* tag = chunks.GetCurrentRecord()->m_tag;
        using Reader = int (S3DStdModelLoader::*)(S3DModelBuffer*, SSystem::SChunkFile*);
        // Tags are eight characters, padded with spaces. To support a new section, add its tag and
        // reader here; a tag that is not listed goes to LoadExtraChunk.
        static const struct {
            const char* m_pszId;
            Reader m_pfn;
        } s_sections[] = {
            {"texture ", &S3DStdModelLoader::LoadTextures},
            {"material", &S3DStdModelLoader::LoadMaterials},
            {"mesh    ", &S3DStdModelLoader::LoadMeshes},
            {"mesh_grp", &S3DStdModelLoader::LoadMeshGroups},
            {"morphmsh", &S3DStdModelLoader::LoadMorphMeshes},
            {"bones   ", &S3DStdModelLoader::LoadBones},
            {"markinfo", &S3DStdModelLoader::LoadMarkers},
            {"clothinf", &S3DStdModelLoader::LoadClothEntries},
            {"poses   ", &S3DStdModelLoader::LoadPoses},
            {"scene   ", &S3DStdModelLoader::LoadScene},
        };
        Reader pfn = &S3DStdModelLoader::LoadExtraChunk;
        for (const auto& section : s_sections) {
            if (SSystem::SChunkFile::MatchChunkId(tag, section.m_pszId)) {
                pfn = section.m_pfn;
                break;
            }
        }
        nResult = (this->*pfn)(pModel, &chunks);
        // Leaves with chunks still entered; closing the file below ends the walk, so the readers
        // need not climb out before they return an error.
        if (nResult != 0) {
            break;
        }
        // leave whatever the section entered, then the section itself
        while (chunks.GetDepth() > 2) {
            chunks.AscendChunk();
        }
        // Ascending out of the section puts the walk back at the top level, whether or not the
        // reader consumed the whole body.
        chunks.AscendChunk();
    }
    // a chunk running past the end of the file (or of its parent) was cut:
    // what the file meant to hold is not all there
    const bool bCutShort = chunks.IsCutShort();
    chunks.Close();
    if (nResult == 0) {
        // Runs for a cut or partly refused file as well: the caller gets 1, but the sections that
        // were read are in the model. A section that failed outright skips the flush.
        pModel->Flush();
        if (bCutShort) {
            vslDebugPrintf("model load: a chunk runs past the end of the file\n");
            nResult = 1;
        } else if (scope.Budget().GetRefusals() != 0) {
            nResult = 1;
        }
    }
    return nResult;
}

int S3DStdModelLoader::LoadExtraChunk(S3DModelBuffer*, SSystem::SChunkFile*) {
    // Returning 0 lets the walk pass over sections it does not know.
    return 0;
}

// ------------------------------------------------------------ textures

int S3DStdModelLoader::LoadTextures(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile) {
    while (pFile->DescendChunk(nullptr) == 0) {
        // The short-circuit matters: the strings chunk is entered only inside an image chunk. In
        // both failing cases one level is open, so a single ascend is right.
        if (!SSystem::SChunkFile::MatchChunkId(pFile->GetCurrentRecord()->m_tag, "image   ") ||
            pFile->DescendChunk("strings ") != 0) {
            pFile->AscendChunk();
            continue;
        }
        S3DStringList strings;
        s3dReadChunkStrings(strings, pFile);
        pFile->AscendChunk();
        // The first string is the texture's name, which materials use to find it, and the second
        // is its MIME type. A missing type is allowed, but an image without a name is skipped.
        const SSystem::SString* pName = ReaderString(strings, 0);
        const SSystem::SString* pMime = ReaderString(strings, 1);
        if (pName == nullptr) {
            pFile->AscendChunk();
            continue;
        }
        uint32_t nFlags = 0;
        // Remembered because a search for a chunk that is not there may move past img_data.
        const uint64_t nBeforeInfo = pFile->GetPosition();
        if (pFile->DescendChunk("txt_info") == 0) {
            // Zero-filled, so a short chunk means that the missing flags are off.
            uint8_t info[8] = {};
            pFile->Read(info, 8);
            nFlags = ReaderLoadU32(info);
            pFile->AscendChunk();
        } else {
            // an optional chunk that is missing hides nothing after it
            pFile->Seek(static_cast<int64_t>(nBeforeInfo), SSystem::SFILE_SEEK_BEGIN);
        }
        if (pFile->DescendChunk("img_data") != 0) {
            pFile->AscendChunk();
            continue;
        }
        MGLImageDecoderInterface* pDecoder =
            pMime != nullptr ? MGLImageDecoderManager::FindDecoderByMIMEType(pMime->GetText())
                             : nullptr;
        // the pixels within the model's budget: a refusal ends the load
        // with 1 (reported on the debug channel)
        bool bOverBudget = false;
        MGLImage* pImage = s3dDecodeModelTexture(
            pModel->GetTextureLibrary(), pFile, *pName,
            [pDecoder, pFile](MGLImageObject* pTarget) {
                // The decoder for the stated type gets the first try. If it fails, the data is
                // rewound and the registry chooses a decoder itself, so a wrong MIME type does not
                // lose the image.
                if (pDecoder != nullptr) {
                    if (pDecoder->DecodeImage(pTarget, pFile, 0) == 0) {
                        return 0;
                    }
                    pFile->Seek(0, SSystem::SFILE_SEEK_BEGIN);
                }
                return MGLImageDecoderManager::DecodeImage(pTarget, pFile, 0);
            },
            &bOverBudget);
        pFile->AscendChunk();
        if (bOverBudget) {
            return 1;
        }
        // An image that cannot be decoded is traced and skipped without failing the load. Material
        // slots that name it stay unset, because ReaderTextureTable does not find it.
        if (pImage == nullptr) {
            SSystem::SArray<uint8_t> ansi;
            const uint8_t* pszName = pName->ToAnsi(ansi);
            vslTrace("failed to read texture image '%s'\n",
                     pszName != nullptr ? reinterpret_cast<const char*>(pszName) : "");
            pFile->AscendChunk();
            continue;
        }
        pImage->NormalizeToTexture((nFlags & 2) != 0 ? 0x800 : 0);
        // Mipmaps are built after the normalisation above, so they start from the adjusted image.
        if ((nFlags & 1) != 0) {
            pImage->NormalizeToMipmapTexture(0);
        }
        pModel->GetTextureLibrary()->AddTexture(pName->GetText(), pImage);
        pFile->AscendChunk();
    }
    return 0;
}

// ------------------------------------------------------------ materials

namespace {

// Reads a surface attribute over the defaults.
S3DSurfaceAttribute ReaderSurfaceAttribute(SSystem::SChunkFile* pFile) {
    uint8_t bytes[120];
    S3DSurfaceAttribute attribute;
    // The bytes are laid over a default attribute. A chunk of 88 bytes replaces the first 88, and
    // the remaining 32 keep their defaults. This relies on the structure having the same layout as
    // the file record.
    std::memcpy(bytes, &attribute, sizeof(bytes));
    const uint32_t n = pFile->Read(bytes, sizeof(bytes));
    (void)n;
    std::memcpy(&attribute, bytes, sizeof(bytes));
    return attribute;
}

// Fills the face or back slots from a 496-byte texture table.
void ReaderTextureTable(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel, S3DMaterial* pMaterial,
                        const S3DStringList& strings, bool bBack) {
    uint8_t table[496] = {};
    pFile->Read(table, sizeof(table));
    const uint32_t nCount = ReaderLoadU32(table);
    for (uint32_t j = 0; j < nCount && j < 5; ++j) {
        // Entries start at byte 16 and are 32 bytes apart, so entry 2 is at 80. The fields used
        // are the name index, one integer and two floats.
        const uint8_t* p = table + 16 + 32 * j;
        const int32_t nName = static_cast<int32_t>(ReaderLoadU32(p));
        const SSystem::SString* pName = ReaderString(strings, nName);
        // A skipped entry leaves its slot empty. Later entries keep their own number j and do not
        // move down.
        if (pName == nullptr) {
            continue;
        }
        MGLImageObject* pTexture =
            pModel->GetTextureLibrary()->FindTexture(pName->GetText(), false);
        if (pTexture == nullptr) {
            continue;
        }
        if (bBack) {
            pMaterial->SetBackTexture(j, pTexture, ReaderLoadU32(p + 4), ReaderLoadF32(p + 8),
                                      ReaderLoadF32(p + 12), pName->GetText());
        } else {
            pMaterial->SetTexture(j, pTexture, ReaderLoadU32(p + 4), ReaderLoadF32(p + 8),
                                  ReaderLoadF32(p + 12), pName->GetText());
        }
    }
}

}  // namespace

int S3DStdModelLoader::LoadMaterials(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile) {
    while (pFile->DescendChunk("surface ") == 0) {
        S3DStringList strings;
        // The strings chunk is needed for the name and the texture names. A surface without it is
        // passed over, and the next one is still read.
        if (pFile->DescendChunk("strings ") != 0) {
            pFile->AscendChunk();
            continue;
        }
        s3dReadChunkStrings(strings, pFile);
        pFile->AscendChunk();
        const SSystem::SString* pName = ReaderString(strings, 0);
        // The material is created only after this test, so there is nothing to free when a surface
        // is skipped.
        if (pName == nullptr || pFile->DescendChunk("faceattr") != 0) {
            pFile->AscendChunk();
            continue;
        }
        auto* pMaterial = new S3DMaterial();
        pMaterial->SetSurfaceAttribute(ReaderSurfaceAttribute(pFile));
        pFile->AscendChunk();
        const uint64_t nBeforeTable = pFile->GetPosition();
        if (pFile->DescendChunk("face_txt") == 0) {
            ReaderTextureTable(pFile, pModel, pMaterial, strings, false);
            pFile->AscendChunk();
        } else {
            // an optional chunk that is missing hides nothing after it
            pFile->Seek(static_cast<int64_t>(nBeforeTable), SSystem::SFILE_SEEK_BEGIN);
        }
        if (pFile->DescendChunk("backattr") == 0) {
            pMaterial->SetBackSurfaceAttribute(ReaderSurfaceAttribute(pFile));
            // Back attributes are switched on only when the file has a backattr chunk.
            pMaterial->EnableBackSurfaceAttribute(true);
            pFile->AscendChunk();
        }
        if (pFile->DescendChunk("back_txt") == 0) {
            ReaderTextureTable(pFile, pModel, pMaterial, strings, true);
            pFile->AscendChunk();
        }
        // Added once the slots and attributes are filled. Meshes later find the material under
        // this name.
        pModel->GetMaterialLibrary()->AddMaterial(pName->GetText(), pMaterial);
        pFile->AscendChunk();
    }
    return 0;
}

// ------------------------------------------------------------ meshes

int S3DStdModelLoader::LoadMeshes(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile) {
    // Used when no load scope is active, for instance if this reader is called without LoadModel.
    // Otherwise the budget is shared with the other sections.
    S3DModelLoadBudget own(ReaderFileLength(pFile));
    S3DModelLoadBudget& budget =
        S3DModelLoadBudget::Current() != nullptr ? *S3DModelLoadBudget::Current() : own;
    while (pFile->DescendChunk(nullptr) == 0) {
        const uint8_t* tag = pFile->GetCurrentRecord()->m_tag;
        // The tag gives the primitive type for strips (5) and indexed triangle lists (4). Kind 0
        // takes its type from the mesh record, and -1 marks a chunk to pass over.
        const int nKind = SSystem::SChunkFile::MatchChunkId(tag, "tristrip")   ? 5
                          : SSystem::SChunkFile::MatchChunkId(tag, "itrilist") ? 4
                          : SSystem::SChunkFile::MatchChunkId(tag, "primitiv") ? 0
                                                                               : -1;
        S3DStringList strings;
        if (nKind < 0 || pFile->DescendChunk("strings ") != 0) {
            pFile->AscendChunk();
            continue;
        }
        s3dReadChunkStrings(strings, pFile);
        pFile->AscendChunk();
        // Zero-filled, so fields past the end of a short record read as 0.
        uint8_t info[32] = {};
        if (pFile->DescendChunk("meshinfo") != 0) {
            pFile->AscendChunk();
            continue;
        }
        pFile->Read(info, sizeof(info));
        pFile->AscendChunk();
        const SSystem::SString* pMaterialName = ReaderString(strings, ReaderLoadU32(info));
        S3DMaterial* pMaterial =
            pMaterialName != nullptr
                ? pModel->GetMaterialLibrary()->FindMaterial(pMaterialName->GetText())
                : nullptr;
        const uint32_t nPrimitives = ReaderLoadU32(info + 4);
        uint64_t nVertices = ReaderLoadU32(info + 8);
        const uint32_t nFlags = ReaderLoadU32(info + 12);
        const float rDensity = ReaderLoadF32(info + 16);
        const uint32_t nType = nKind == 0 ? ReaderLoadU32(info + 20) : static_cast<uint32_t>(nKind);
        const uint32_t nPerPrimitive = ReaderVerticesPerPrimitive(nType);
        // a strip reads triangles + 2 vertices whatever the record says
        if (nKind == 5) {
            // Added in 64 bits, so the largest primitive count cannot wrap to a small one. A strip
            // of 10 triangles reads 12 vertices.
            nVertices = uint64_t{nPrimitives} + 2;
        }
        const uint64_t nIndices = uint64_t{nPerPrimitive} * nPrimitives;
        // Tested before any array is sized. Such a mesh is skipped without a refusal, so the load
        // can still return 0, and later meshes take lower indices.
        if (pMaterial != nullptr && nPerPrimitive != 0 &&
            (nVertices > m_nMaxMeshVertices || nIndices > m_nMaxMeshIndices)) {
            vslDebugPrintf(
                "model load: mesh %u declares %llu vertices and %llu indices, over "
                "the caps; skipped\n",
                pModel->GetMeshCount(), static_cast<unsigned long long>(nVertices),
                static_cast<unsigned long long>(nIndices));
            pFile->AscendChunk();
            continue;
        }
        if (pMaterial == nullptr || nPerPrimitive == 0 || pFile->DescendChunk("vertex  ") != 0) {
            pFile->AscendChunk();
            continue;
        }
        // the vertices must all be there: a record may not declare more than
        // its vertex chunk holds
        if (pFile->GetLength() / sizeof(S3DFloatVector4) < nVertices) {
            budget.Refuse("mesh %u declares %llu vertices, its vertex chunk holds %llu",
                          pModel->GetMeshCount(), static_cast<unsigned long long>(nVertices),
                          static_cast<unsigned long long>(pFile->GetLength() / 16));
            // Two levels are open here, the vertex chunk and the mesh chunk.
            pFile->AscendChunk();
            pFile->AscendChunk();
            continue;
        }
        SSystem::SArray<S3DFloatVector4> vertices;
        // The chunk was just shown to hold every vertex, so no zeros are charged to the budget.
        ReaderReadArray(pFile, vertices, nVertices, budget);
        pFile->AscendChunk();
        SSystem::SArray<S3DFloatVector4> normals;
        SSystem::SArray<S3DModelBuffer::TexCoord> uvs;
        SSystem::SArray<S3DColorTransform> colors;
        SSystem::SArray<uint32_t> indices;
        SSystem::SArray<uint32_t> subIndices[4];
        bool bNormals = false;
        bool bUvs = false;
        bool bColors = false;
        bool bIndices = false;
        bool bWhole = true;
        while (pFile->DescendChunk(nullptr) == 0) {
            const uint8_t* sub = pFile->GetCurrentRecord()->m_tag;
            if (SSystem::SChunkFile::MatchChunkId(sub, "normal  ")) {
                // The read stands on the left of && so that it still runs after an earlier list
                // has failed. A short normal list is padded with zeros and does not fail if the
                // budget can pay.
                bWhole = ReaderReadArray(pFile, normals, nVertices, budget) && bWhole;
                bNormals = true;
            } else if (SSystem::SChunkFile::MatchChunkId(sub, "uv_map  ")) {
                bWhole = ReaderReadArray(pFile, uvs, nVertices, budget) && bWhole;
                bUvs = true;
            } else if (SSystem::SChunkFile::MatchChunkId(sub, "color   ")) {
                bWhole = ReaderReadArray(pFile, colors, nVertices, budget) && bWhole;
                bColors = true;
            } else if (SSystem::SChunkFile::MatchChunkId(sub, "index   ")) {
                bWhole = ReaderReadArray(pFile, indices, nIndices, budget) && bWhole;
                bIndices = true;
            } else {
                for (int k = 0; k < 4; ++k) {
                    static const char* const s_apszSub[4] = {"index1  ", "index2  ", "index3  ",
                                                             "index4  "};
                    if (SSystem::SChunkFile::MatchChunkId(sub, s_apszSub[k])) {
                        // Sub-lists have no declared count, so their size comes from the chunk
                        // itself and needs no padding. One over the cap is ignored.
                        const uint64_t nEntries = pFile->GetLength() / 4;
                        if (nEntries <= m_nMaxMeshIndices) {
                            ReaderReadArray(pFile, subIndices[k], nEntries, budget);
                        }
                    }
                }
            }
            pFile->AscendChunk();
        }
        // The index the new mesh will get if the model accepts it. It is taken before the add so
        // that the count can be compared afterwards.
        const uint32_t nMesh = pModel->GetMeshCount();
        // lists whose zeros the load cannot pay for: the mesh is refused
        if (!bWhole) {
            budget.Refuse("mesh %u: its lists pass the load's fill budget", nMesh);
            pFile->AscendChunk();
            continue;
        }
        // Null marks a list whose chunk was absent, which differs from a list that was present and
        // padded with zeros.
        const S3DFloatVector4* pNormals = bNormals ? normals.GetData() : nullptr;
        const float* pUvs = bUvs ? reinterpret_cast<const float*>(uvs.GetData()) : nullptr;
        const S3DColorTransform* pColors = bColors ? colors.GetData() : nullptr;
        const uint32_t* pIndices = bIndices ? indices.GetData() : nullptr;
        // Strips pass no index list, and their sub-lists and density are not used even if the file
        // holds them.
        if (nKind == 5) {
            pModel->AddTriangleStrip(pMaterial, 0, nPrimitives, vertices.GetData(), pNormals, pUvs,
                                     pColors);
        } else {
            if (nKind == 4) {
                pModel->AddIndexedTriangleList(pMaterial, 0, nPrimitives,
                                               static_cast<uint32_t>(nVertices), vertices.GetData(),
                                               pNormals, pUvs, pColors, pIndices);
            } else {
                pModel->AddIndexedPrimitiveList(
                    pMaterial, 0, nType, static_cast<uint32_t>(nIndices),
                    static_cast<uint32_t>(nVertices), vertices.GetData(), pNormals, pUvs, pColors,
                    pIndices);
            }
            // a mesh the model refused (an index past its vertices, say)
            // has no index: its sub-lists and density go nowhere
            if (pModel->GetMeshCount() != nMesh + 1) {
                pFile->AscendChunk();
                continue;
            }
            for (uint32_t k = 0; k < 4; ++k) {
                if (subIndices[k].GetLength() != 0) {
                    // The sub-list length is in entries, so it is divided by 3: 300 entries make
                    // 100 triangles.
                    pModel->UpdateSubIndexedTriangleList(nMesh, k, 0, subIndices[k].GetLength() / 3,
                                                         subIndices[k].GetData());
                }
            }
            // The density counts only when bit 0 of the record's flags is set.
            if ((nFlags & 1) != 0) {
                pModel->SetSubMeshDensity(nMesh, rDensity,
                                          reinterpret_cast<const void*>(intptr_t{-1}));
            }
        }
        pFile->AscendChunk();
    }
    return 0;
}

int S3DStdModelLoader::LoadMeshGroups(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile) {
    if (pFile->DescendChunk("strings ") != 0) {
        return 1;
    }
    S3DStringList strings;
    s3dReadChunkStrings(strings, pFile);
    pFile->AscendChunk();
    uint32_t i = 0;
    while (pFile->DescendChunk("group   ") == 0) {
        uint8_t bytes[32] = {};
        pFile->Read(bytes, sizeof(bytes));
        pFile->AscendChunk();
        // Groups are matched to names by order. The counter moves even when the name is missing,
        // so the pairing stays fixed.
        const SSystem::SString* pName = ReaderString(strings, i++);
        if (pName == nullptr) {
            continue;
        }
        auto* pGroup = new S3DModelBuffer::MeshGroup();
        // Copies the 32-byte record straight over the object, so the first 32 bytes of MeshGroup
        // must keep the file's layout. A short chunk leaves zeros at the end.
        std::memcpy(static_cast<void*>(pGroup), bytes, sizeof(bytes));
        s3dInsertBeforeEqual(*pModel->GetMeshGroups(), pName->GetText(), pGroup);
    }
    return 0;
}

int S3DStdModelLoader::LoadMorphMeshes(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile) {
    if (pFile->DescendChunk("strings ") != 0) {
        return 1;
    }
    S3DStringList strings;
    s3dReadChunkStrings(strings, pFile);
    pFile->AscendChunk();
    S3DModelLoadBudget own(ReaderFileLength(pFile));
    S3DModelLoadBudget& budget =
        S3DModelLoadBudget::Current() != nullptr ? *S3DModelLoadBudget::Current() : own;
    while (pFile->DescendChunk("mesh    ") == 0) {
        // A mesh chunk without its record ends the list instead of failing it; the morphs read
        // before it are still bound below.
        if (pFile->DescendChunk("meshinfo") != 0) {
            pFile->AscendChunk();
            break;
        }
        uint8_t info[32] = {};
        if (pFile->Read(info, sizeof(info)) != sizeof(info)) {
            return 1;
        }
        const uint64_t nVertices = ReaderLoadU32(info + 4);
        const uint64_t nRelated = ReaderLoadU32(info + 8);
        // Unlike a plain mesh over the cap, this ends the section with 1, and so the load.
        if (nVertices > m_nMaxMeshVertices) {
            budget.Refuse("morph mesh declares %llu vertices, over the cap",
                          static_cast<unsigned long long>(nVertices));
            return 1;
        }
        SSystem::SArray<uint32_t> related;
        // The related mesh indices follow the record in the same chunk. Limiting the count by the
        // chunk's length keeps a large declared number from claiming memory that the file does not
        // back.
        ReaderReadArray(pFile, related,
                        nRelated < pFile->GetLength() / 4 ? nRelated : pFile->GetLength() / 4,
                        budget);
        pFile->AscendChunk();
        const SSystem::SString* pName = ReaderString(strings, ReaderLoadU32(info));
        if (pName == nullptr) {
            return 1;
        }
        for (uint32_t k = 0; k < related.GetLength(); ++k) {
            S3DModelBuffer::MeshRecord* pMesh = pModel->GetMeshRecord(related[k]);
            // An index with no mesh behind it is ignored. The meshes must already be loaded, or
            // the morph's name would not be attached to them.
            if (pMesh != nullptr) {
                budget.AddMorphName(pMesh, related[k], *pName);
            }
        }
        auto* pMorph = new S3DModelBuffer::MorphMesh();
        pMorph->m_vertexCount = static_cast<uint32_t>(nVertices);
        // Continue with the returned pointer and not the one passed in. It may be null, in which
        // case the chunks below are stepped through without being stored.
        pMorph = pModel->AddMorphMesh(pName->GetText(), pMorph);
        while (pFile->DescendChunk(nullptr) == 0) {
            const uint8_t* sub = pFile->GetCurrentRecord()->m_tag;
            // an array the fill budget cannot complete keeps what its chunk
            // holds, which is too short to be handed on
            bool bWhole = true;
            if (pMorph != nullptr) {
                if (SSystem::SChunkFile::MatchChunkId(sub, "vertex  ")) {
                    bWhole = ReaderReadArray(pFile, pMorph->m_positions, nVertices, budget);
                } else if (SSystem::SChunkFile::MatchChunkId(sub, "normal  ")) {
                    bWhole = ReaderReadArray(pFile, pMorph->m_normals, nVertices, budget);
                } else if (SSystem::SChunkFile::MatchChunkId(sub, "uv_map  ")) {
                    bWhole = ReaderReadArray(pFile, pMorph->m_uvs, nVertices, budget);
                } else if (SSystem::SChunkFile::MatchChunkId(sub, "color   ")) {
                    bWhole = ReaderReadArray(pFile, pMorph->m_colors, nVertices, budget);
                } else if (SSystem::SChunkFile::MatchChunkId(sub, "weight  ")) {
                    bWhole = ReaderReadArray(pFile, pMorph->m_weights, nVertices, budget);
                }
            }
            // The morph stays in the model and its remaining chunks are still read, but the
            // refusal makes LoadModel return 1.
            if (!bWhole) {
                SSystem::SArray<uint8_t> ansi;
                const uint8_t* psz = pName->ToAnsi(ansi);
                budget.Refuse("morph '%s': an array passes the load's fill budget",
                              psz != nullptr ? reinterpret_cast<const char*>(psz) : "");
            }
            pFile->AscendChunk();
        }
        pFile->AscendChunk();
    }
    // Done once at the end, when the morphs and the names on their meshes are in place.
    pModel->BindMorphMeshes();
    return 0;
}

// ------------------------------------------------------------ XML sections

namespace {

// Parses the rest of the chunk as one XML document; 0, or 1.
int ReaderReadXML(SSystem::SChunkFile* pFile, SSystem::SXMLDocument& document) {
    // Measured from the current position, so LoadScene can read its leading word first and leave
    // it out of the document.
    const uint64_t nLeft = pFile->GetLength() - pFile->GetPosition();
    if (nLeft > 0x7FFFFFFFu) {
        return 1;
    }
    SSystem::SArray<uint8_t> bytes;
    bytes.SetCount(static_cast<uint32_t>(nLeft));
    const uint32_t nRead =
        nLeft != 0 ? pFile->Read(bytes.GetData(), static_cast<uint32_t>(nLeft)) : 0;
    // Passes the number of bytes that arrived, not the number wanted, so a short read does not
    // feed the parser unread bytes.
    return document.ReadBytes(bytes.GetData(), nRead) != 0 ? 1 : 0;
}

// The first top-level element with the tag.
SSystem::SXMLDocument* ReaderTopElement(SSystem::SXMLDocument& document, const char16_t* pwszTag) {
    return document.GetChildElement(pwszTag);
}

}  // namespace

int S3DStdModelLoader::LoadMarkers(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile) {
    SSystem::SXMLDocument document;
    if (ReaderReadXML(pFile, document) != 0) {
        return 1;
    }
    // A document without this element is accepted and adds no markers; only XML that cannot be
    // read fails the section.
    if (SSystem::SXMLDocument* pSection = ReaderTopElement(document, u"markers")) {
        pModel->ReadMarkers(pSection);
    }
    return 0;
}

int S3DStdModelLoader::LoadClothEntries(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile) {
    SSystem::SXMLDocument document;
    if (ReaderReadXML(pFile, document) != 0) {
        return 1;
    }
    if (SSystem::SXMLDocument* pSection = ReaderTopElement(document, u"cloth_entries")) {
        pModel->ReadClothEntries(pSection);
    }
    return 0;
}

int S3DStdModelLoader::LoadPoses(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile) {
    // The pose library reads its own chunks from here, and its result becomes the section's
    // result.
    return pModel->GetPoseLibrary()->ReadChunks(pFile);
}

int S3DStdModelLoader::LoadScene(S3DModelBuffer* pModel, SSystem::SChunkFile* pFile) {
    uint8_t word[4];
    // Steps over the four bytes before the XML; their value is not used.
    pFile->Read(word, sizeof(word));
    // Cleared before parsing, so the old scene is gone even if the new document cannot be read.
    pModel->m_scene.RemoveAll();
    return ReaderReadXML(pFile, pModel->m_scene);
}

}  // namespace MirelGL
