// The binary model file's writer: the container and every section.
#include <cstring>

#include "common/image/mgl_codec_registry.h"
#include "common/image/mgl_image_object.h"
#include "common/scene/model/files/s3d_model_files.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/system/s_chunk_file.h"

namespace MirelGL {

namespace {

// Stores the value low byte first whatever the host's byte order, so 0x03001201 becomes 01 12 00
// 03. The callers place each field by its byte offset, and p needs four writable bytes but no
// alignment.
void WriterStoreU32(uint8_t* p, uint32_t n) {
    p[0] = static_cast<uint8_t>(n);
    p[1] = static_cast<uint8_t>(n >> 8);
    p[2] = static_cast<uint8_t>(n >> 16);
    p[3] = static_cast<uint8_t>(n >> 24);
}

// Copies the float's bit pattern into an integer with memcpy, since reading it through a cast
// pointer would break the aliasing rules. 1.0 has the bits 0x3F800000 and is stored as 00 00 80
// 3F.
void WriterStoreF32(uint8_t* p, float r) {
    uint32_t n;
    std::memcpy(&n, &r, 4);
    WriterStoreU32(p, n);
}

}  // namespace

// ------------------------------------------------------------ helpers

void S3DStdModelSaver::WriteBytes(SSystem::SChunkFile* pFile, const void* pBytes, uint64_t nBytes) {
    // A null pointer is fine as long as nBytes is 0, because the loop is then never entered;
    // SaveMeshes relies on this for its empty chunks.
    const auto* p = static_cast<const uint8_t*>(pBytes);
    while (nBytes != 0) {
        // The 64-bit size is cut into parts of at most 1 GiB so that each fits the 32-bit count
        // that Write is given. A block of 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        const uint32_t nPart = nBytes > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(nBytes);
        // The first part that falls short ends the loop. The flag is the sole sign of it, as the
        // function returns nothing.
        if (pFile->Write(p, nPart) != nPart) {
            m_bShortWrite = true;
            return;
        }
        p += nPart;
        nBytes -= nPart;
    }
}

void S3DStdModelSaver::WriteChunk(SSystem::SChunkFile* pFile, const char* pszId, const void* pBytes,
                                  uint64_t nBytes) {
    // When the chunk cannot be begun there is nothing to close, so this returns at once; an
    // AscendChunk here would close the caller's chunk instead.
    if (pFile->DescendChunk(pszId) != 0) {
        m_bShortWrite = true;
        return;
    }
    WriteBytes(pFile, pBytes, nBytes);
    // Reached after a short write too, so that the chunk depth is the same as before the call and
    // the caller's own AscendChunk closes the right chunk.
    if (pFile->AscendChunk() != 0) {
        m_bShortWrite = true;
    }
}

void S3DStdModelSaver::WriteStringsChunk(SSystem::SChunkFile* pFile, const S3DStringList& list) {
    if (pFile->DescendChunk("strings ") != 0) {
        m_bShortWrite = true;
        return;
    }
    // A failed string write still goes on to AscendChunk, for the same balance of depth as in
    // WriteChunk.
    if (s3dWriteChunkStrings(pFile, list) != 0) {
        m_bShortWrite = true;
    }
    if (pFile->AscendChunk() != 0) {
        m_bShortWrite = true;
    }
}

// ------------------------------------------------------------ container

int S3DStdModelSaver::SaveModel(SSystem::SFileInterface* pFile, S3DModelBuffer* pModel) {
    // Tested before the file is opened, so a null model leaves the file untouched.
    if (pModel == nullptr) {
        return 1;
    }
    SSystem::SChunkFile::FILE_HEADER header;
    header.Initialize(kS3DModelFileType, "ZavraQGX4 standard model file");
    SSystem::SChunkFile chunks;
    if (chunks.Open(pFile, false, SSystem::SFileDomainInterface::modeWrite, &header) != 0) {
        return 1;
    }
    // Cleared for each save, so that a saver object that failed once can be used again. From here
    // on the section writers report trouble through this flag.
    m_bShortWrite = false;
    using Writer = int (S3DStdModelSaver::*)(SSystem::SChunkFile*, S3DModelBuffer*);
    // The order here is the order of the top-level chunks in the file. Ids are eight characters,
    // padded with blanks. The member pointers name virtual methods, so an override in a derived
    // saver is the one called.
    static const struct {
        const char* m_pszId;
        Writer m_pfn;
    } s_sections[] = {
        {"texture ", &S3DStdModelSaver::SaveTextures},
        {"material", &S3DStdModelSaver::SaveMaterials},
        {"mesh    ", &S3DStdModelSaver::SaveMeshes},
        {"mesh_grp", &S3DStdModelSaver::SaveMeshGroups},
        {"morphmsh", &S3DStdModelSaver::SaveMorphMeshes},
        {"bones   ", &S3DStdModelSaver::SaveBones},
        {"markinfo", &S3DStdModelSaver::SaveMarkers},
        {"clothinf", &S3DStdModelSaver::SaveClothEntries},
        {"poses   ", &S3DStdModelSaver::SavePoses},
        {"scene   ", &S3DStdModelSaver::SaveScene},
    };
    for (const auto& section : s_sections) {
        // The chunk is begun before its writer looks at the model, so a section with nothing to
        // store still gets its chunk. When it cannot be begun, the save ends here and the later
        // sections are not tried.
        if (chunks.DescendChunk(section.m_pszId) != 0) {
            chunks.Close();
            return 1;
        }
        (this->*section.m_pfn)(&chunks, pModel);
        // The section writer's return value is dropped; only m_bShortWrite counts. Depth 2 is the
        // inside of the section's own chunk, so anything deeper is closed first, or the next
        // section would land inside this one.
        while (chunks.GetDepth() > 2) {
            m_bShortWrite = true;  // a section left a chunk open
            chunks.AscendChunk();
        }
        if (chunks.AscendChunk() != 0) {
            m_bShortWrite = true;
        }
    }
    // Called at the top level, after the last section is closed. Its result is dropped as well, so
    // an override has to set m_bShortWrite to make the save fail.
    SaveExtraChunks(&chunks, pModel);
    // Closing can fail as well, so its result is folded into the flag before the flag decides the
    // return value.
    if (chunks.Close() != 0) {
        m_bShortWrite = true;
    }
    return m_bShortWrite ? 1 : 0;
}

int S3DStdModelSaver::SaveExtraChunks(SSystem::SChunkFile*, S3DModelBuffer*) {
    return 0;
}

// ------------------------------------------------------------ textures

int S3DStdModelSaver::SaveTextures(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel) {
    S3DTextureLibrary* pLibrary = pModel->GetTextureLibrary();
    // The engine's own image type has no encoder here: such textures are
    // stored as PNG, under the type they are stored with.
    const char16_t* pwszMime = m_imageMimeType.GetText();
    // The fallback needs both conditions: no encoder is registered for the type, and the type is
    // image/x-zri in any letter case. Another type without an encoder is kept as it is.
    if (MGLImageEncoderManager::FindEncoder(pwszMime) == nullptr &&
        m_imageMimeType.CompareTextNoCase(u"image/x-zri") == 0) {
        pwszMime = u"image/png";
    }
    // false when the image chunk cannot be begun
    const auto write = [&](const SSystem::SString& name, MGLImageObject* pImage) {
        // Each image becomes one "image   " chunk holding "strings ", "txt_info" and "img_data",
        // in that order.
        if (pFile->DescendChunk("image   ") != 0) {
            m_bShortWrite = true;
            return false;
        }
        // String 0 is the texture's name and string 1 the MIME type. The type is the one handed to
        // the encoder below, after the PNG fallback, so that it describes the stored bytes.
        S3DStringList strings;
        strings.Add(new SSystem::SString(name));
        strings.Add(new SSystem::SString(pwszMime));
        WriteStringsChunk(pFile, strings);
        const uint32_t nBufferFlags = pImage->GetBufferFlags();
        uint8_t info[8] = {};
        // Two buffer flags are repacked into the low bits of the first word: 0x20 becomes 1 and
        // 0x800 becomes 2, so flags of 0x820 store 3. The second word stays 0.
        WriterStoreU32(
            info, ((nBufferFlags & 0x20) != 0 ? 1u : 0u) | ((nBufferFlags & 0x800) != 0 ? 2u : 0u));
        WriteChunk(pFile, "txt_info", info, sizeof(info));
        // A failure here marks the save as failed but still closes the "image   " chunk and
        // returns true, so the remaining images are written.
        if (pFile->DescendChunk("img_data") != 0) {
            m_bShortWrite = true;
        } else {
            MGLImageEncoderManager::EncodeImage(pFile, pImage, pwszMime, 100);
            pFile->AscendChunk();
        }
        pFile->AscendChunk();
        return true;
    };
    for (uint32_t i = 0; i < pLibrary->GetOwnCount(); ++i) {
        const auto* pEntry = pLibrary->m_textures.GetAt(i);
        MGLImageObject* pImage = pLibrary->GetTexture(static_cast<int32_t>(i));
        // A library position without an entry or without an image is passed over, so the number of
        // "image   " chunks can be smaller than GetOwnCount.
        if (pEntry == nullptr || pImage == nullptr) {
            continue;
        }
        // Returning 0 hides nothing, because write has already set m_bShortWrite.
        if (!write(pEntry->m_strName, pImage)) {
            return 0;
        }
    }
    // the images that materials show without the library holding them
    S3DModelTextureTable table(pModel);
    // SaveMaterials builds its table from the same model, so the names stored here are the ones
    // its texture slots refer to.
    for (uint32_t j = 0; j < table.GetAddedCount(); ++j) {
        if (!write(table.GetAddedName(j), table.GetAddedImage(j))) {
            return 0;
        }
    }
    return 0;
}

// ------------------------------------------------------------ materials

namespace {

// The table is a 16-byte head followed by 32-byte records, one for each texture slot: slot 2
// starts at 16 + 32 * 2 = 80. Five records end at byte 176, and the rest of the 496 bytes stays 0.
void WriterTextureTable(uint8_t table[496], S3DModelTextureTable& textures,
                        const S3DMaterial::Side& side, const S3DStringList& strings) {
    std::memset(table, 0, 496);
    uint32_t nCount = 0;
    for (uint32_t j = 0; j < 5; ++j) {
        uint8_t* p = table + 16 + 32 * j;
        const char16_t* pwszName = textures.NameOf(side.pTexture[j]);
        if (pwszName == nullptr) {
            // An unused slot keeps its record, marked by an index of 0xFFFFFFFF, so that the later
            // slots stay at their own positions.
            WriterStoreU32(p, 0xFFFFFFFFu);
            continue;
        }
        // Textures are stored as positions in the surface's string list, not as names. The list
        // must therefore hold the name already, which SaveMaterials sees to.
        WriterStoreU32(p, static_cast<uint32_t>(s3dFindString(strings, pwszName)));
        WriterStoreU32(p + 4, side.nTextureFlags[j]);
        WriterStoreF32(p + 8, side.rApplication[j]);
        WriterStoreF32(p + 12, side.rParameter[j]);
        // This is the last used slot plus one, not the number of textures. With slots 0 and 2 in
        // use the head says 3, and slot 1 is among them as an unused record.
        nCount = j + 1;
    }
    WriterStoreU32(table, nCount);
}

}  // namespace

int S3DStdModelSaver::SaveMaterials(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel) {
    S3DMaterialLibrary* pMaterials = pModel->GetMaterialLibrary();
    S3DModelTextureTable textures(pModel);
    for (uint32_t i = 0; i < pMaterials->m_materials.GetLength(); ++i) {
        const auto* pEntry = pMaterials->m_materials.GetAt(i);
        S3DMaterial* pMaterial = pMaterials->GetOwnMaterial(i);
        if (pEntry == nullptr || pMaterial == nullptr) {
            continue;
        }
        S3DStringList strings;
        // The material's own name must go in first: it is string 0, and the texture names follow
        // it.
        strings.Add(new SSystem::SString(pEntry->m_strName));
        for (uint32_t g = 0; g < 5; ++g) {
            const char16_t* apwsz[2] = {textures.NameOf(pMaterial->m_face.pTexture[g]),
                                        textures.NameOf(pMaterial->m_back.pTexture[g])};
            for (const char16_t* pwsz : apwsz) {
                // A name is added once even when several slots or both sides use it. A texture
                // named like its material shares string 0, which is harmless because the text is
                // the same.
                if (pwsz != nullptr && s3dFindString(strings, pwsz) < 0) {
                    strings.Add(new SSystem::SString(pwsz));
                }
            }
        }
        if (pFile->DescendChunk("surface ") != 0) {
            m_bShortWrite = true;
            return 0;
        }
        WriteStringsChunk(pFile, strings);
        uint8_t table[496];
        // The attribute goes out as it lies in memory, without WriterStoreU32, so the layout of
        // its first 120 bytes is part of the file format.
        WriteChunk(pFile, "faceattr", &pMaterial->m_face.attribute, 120);
        WriterTextureTable(table, textures, pMaterial->m_face, strings);
        WriteChunk(pFile, "face_txt", table, sizeof(table));
        if (pMaterial->IsEnabledBackSurfaceAttribute()) {
            WriteChunk(pFile, "backattr", &pMaterial->m_back.attribute, 120);
            // The buffer of the face is used again; WriterTextureTable clears it first, so nothing
            // of the face's slots is left in the back's table.
            WriterTextureTable(table, textures, pMaterial->m_back, strings);
            WriteChunk(pFile, "back_txt", table, sizeof(table));
        }
        pFile->AscendChunk();
    }
    return 0;
}

// ------------------------------------------------------------ meshes

int S3DStdModelSaver::SaveMeshes(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel) {
    S3DMaterialLibrary* pMaterials = pModel->GetMaterialLibrary();
    // Indices per primitive, looked up by primitive type 0 to 5. The count for "index   " is built
    // from it below.
    static const uint32_t s_anPerPrimitive[6] = {1, 1, 2, 2, 3, 3};
    for (uint32_t i = 0; i < pModel->GetMeshCount(); ++i) {
        const S3DModelBuffer::MeshRecord* r = pModel->GetMeshRecord(i);
        if (r == nullptr) {
            continue;
        }
        // An instance shows its source's geometry: the pools and the
        // per-mesh arrays of the source's record of the mesh.
        S3DModelBuffer* pGeometry = pModel;
        // From here on r gives the material, the primitive type and the counts, while g gives the
        // pool positions and the arrays. They are the same record unless the model has a source
        // that holds mesh i.
        const S3DModelBuffer::MeshRecord* g = r;
        if (pModel->m_source != nullptr) {
            if (const S3DModelBuffer::MeshRecord* s = pModel->m_source->GetMeshRecord(i)) {
                pGeometry = pModel->m_source;
                g = s;
            }
        }
        // A mesh whose material is not in the library is left out. This is decided before the
        // chunk is begun, so no half-made mesh chunk remains.
        const int32_t nMaterial = pMaterials->IndexOfMaterial(r->m_material);
        if (nMaterial < 0) {
            continue;
        }
        // Only types 4 and 5 have chunk ids of their own. The others share "primitiv" and are told
        // apart by the type stored at offset 20 of "meshinfo".
        const char* pszId = r->m_primitiveType == 4   ? "itrilist"
                            : r->m_primitiveType == 5 ? "tristrip"
                                                      : "primitiv";
        if (pFile->DescendChunk(pszId) != 0) {
            m_bShortWrite = true;
            return 0;
        }
        S3DStringList strings;
        strings.Add(new SSystem::SString(
            pMaterials->m_materials.GetAt(static_cast<uint32_t>(nMaterial))->m_strName));
        WriteStringsChunk(pFile, strings);
        uint8_t info[32] = {};
        WriterStoreU32(info + 4, r->m_primitiveCount);
        WriterStoreU32(info + 8, r->m_vertexCount);
        WriterStoreU32(info + 12, 3);
        WriterStoreF32(info + 16, r->m_density);
        WriterStoreU32(info + 20, r->m_primitiveType);
        WriteChunk(pFile, "meshinfo", info, sizeof(info));
        // Widened to 64 bits so that neither the pool range checks nor the byte sizes below can
        // wrap around in 32 bits.
        const uint64_t nVertices = r->m_vertexCount;
        const S3DFloatVector4* pVertices =
            g->m_firstVertex >= 0 ? pGeometry->GetVertex(static_cast<uint32_t>(g->m_firstVertex))
                                  : nullptr;
        const S3DFloatVector4* pNormals =
            g->m_firstNormal >= 0 ? pGeometry->GetNormal(static_cast<uint32_t>(g->m_firstNormal))
                                  : nullptr;
        // The whole run must lie in the pool. With a first vertex of 900, a count of 200 and a
        // pool of 1000, the end is 1100 and the run is refused. A negative start already gave a
        // null pointer, so the sum is never made from one.
        const bool bVertices = pVertices != nullptr &&
                               g->m_firstVertex + nVertices <= pGeometry->m_vertices.GetLength();
        const bool bNormals =
            pNormals != nullptr && g->m_firstNormal + nVertices <= pGeometry->m_normals.GetLength();
        // "vertex  " and "normal  " are written for each stored mesh, with no bytes when the run
        // is refused; the optional arrays that follow are left out altogether instead.
        WriteChunk(pFile, "vertex  ", bVertices ? pVertices : nullptr,
                   bVertices ? nVertices * 16 : 0);
        WriteChunk(pFile, "normal  ", bNormals ? pNormals : nullptr, bNormals ? nVertices * 16 : 0);
        // An array longer than the vertex count is cut to it, and a shorter one is not written at
        // all. Each entry takes 8 bytes, as for the colors.
        if (g->m_uvs.GetLength() >= nVertices && nVertices != 0) {
            WriteChunk(pFile, "uv_map  ", g->m_uvs.GetData(), nVertices * 8);
        }
        if (g->m_colors.GetLength() >= nVertices && nVertices != 0) {
            WriteChunk(pFile, "color   ", g->m_colors.GetData(), nVertices * 8);
        }
        // A list of 100 triangles (type 4) gives 3 * 100 = 300 indices, or 1200 bytes. A type of 6
        // or above gives 0, which also keeps the lookup inside the table.
        const uint64_t nIndices =
            uint64_t{r->m_primitiveType < 6 ? s_anPerPrimitive[r->m_primitiveType] : 0} *
            r->m_primitiveCount;
        // A strip (type 5) never gets an "index   " chunk, although the table has a count for it.
        if (r->m_primitiveType != 5 && nIndices != 0 && g->m_indices.GetLength() >= nIndices) {
            WriteChunk(pFile, "index   ", g->m_indices.GetData(), nIndices * 4);
        }
        static const char* const s_apszSub[4] = {"index1  ", "index2  ", "index3  ", "index4  "};
        for (int k = 0; k < 4; ++k) {
            // The counts are in triangles, hence the 3. Each of the four lists is judged by
            // itself, so "index3  " can be present without "index2  ".
            const uint64_t nSub = uint64_t{r->m_subTriangleCounts[k]} * 3;
            if (nSub != 0 && g->m_subIndices[k].GetLength() >= nSub) {
                WriteChunk(pFile, s_apszSub[k], g->m_subIndices[k].GetData(), nSub * 4);
            }
        }
        pFile->AscendChunk();
    }
    return 0;
}

int S3DStdModelSaver::SaveMeshGroups(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel) {
    auto* pGroups = pModel->GetMeshGroups();
    S3DStringList strings;
    for (uint32_t i = 0; i < pGroups->GetLength(); ++i) {
        const auto* pEntry = pGroups->GetAt(i);
        // The same test must stand in both loops: the n-th string names the n-th "group   " chunk,
        // and the pairing would slip if one loop skipped an entry that the other kept.
        if (pEntry != nullptr && pEntry->m_value != nullptr) {
            strings.Add(new SSystem::SString(pEntry->m_strName));
        }
    }
    WriteStringsChunk(pFile, strings);
    for (uint32_t i = 0; i < pGroups->GetLength(); ++i) {
        const auto* pEntry = pGroups->GetAt(i);
        if (pEntry != nullptr && pEntry->m_value != nullptr) {
            WriteChunk(pFile, "group   ", pEntry->m_value, 32);
        }
    }
    return 0;
}

int S3DStdModelSaver::SaveMorphMeshes(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel) {
    // An instance stores its source's morph meshes, as SaveMeshes does with the geometry. The
    // related meshes below are still looked up in the instance's own records.
    auto& morphs =
        pModel->m_source != nullptr ? pModel->m_source->m_morphMeshes : pModel->m_morphMeshes;
    S3DStringList strings;
    for (uint32_t i = 0; i < morphs.GetLength(); ++i) {
        strings.Add(new SSystem::SString(morphs.GetAt(i)->m_strName));
    }
    WriteStringsChunk(pFile, strings);
    for (uint32_t i = 0; i < morphs.GetLength(); ++i) {
        const auto* pEntry = morphs.GetAt(i);
        if (pFile->DescendChunk("mesh    ") != 0) {
            m_bShortWrite = true;
            return 0;
        }
        const S3DModelBuffer::MorphMesh* pMorph = pEntry->m_value;
        // A morph without a value still gets its chunk, with 0 vertices and no arrays. Its name is
        // in the string list already, so skipping it would shift the chunks against the names.
        const uint32_t nVertices = pMorph != nullptr ? pMorph->m_vertexCount : 0;
        SSystem::SArray<uint8_t> info;
        info.SetCount(32);
        uint32_t nRelated = 0;
        for (uint32_t m = 0; m < pModel->GetMeshCount(); ++m) {
            const S3DModelBuffer::MeshRecord* r = pModel->GetMeshRecord(m);
            // A mesh is related when its record knows the morph's name. Its index is appended
            // behind the 32-byte head, so two related meshes make "meshinfo" 40 bytes long, with
            // the indices at offsets 32 and 36.
            if (r != nullptr && r->FindMorphName(pEntry->m_strName.GetText()) >= 0) {
                uint8_t word[4];
                WriterStoreU32(word, m);
                for (uint8_t b : word) {
                    info.AddElement(b);
                }
                ++nRelated;
            }
        }
        // The head is filled in after the loop because the number of related meshes is known only
        // then, and because growing the array may move its data.
        WriterStoreU32(info.GetData(), i);
        WriterStoreU32(info.GetData() + 4, nVertices);
        WriterStoreU32(info.GetData() + 8, nRelated);
        WriteChunk(pFile, "meshinfo", info.GetData(), info.GetLength());
        if (pMorph != nullptr && nVertices != 0) {
            // Each array is stored only if it covers all the vertices, independently of the
            // others. For 10 vertices that is 160 bytes each for positions and normals, 80 each
            // for uvs and colors, and 40 for weights.
            if (pMorph->m_positions.GetLength() >= nVertices) {
                WriteChunk(pFile, "vertex  ", pMorph->m_positions.GetData(),
                           uint64_t{nVertices} * 16);
            }
            if (pMorph->m_normals.GetLength() >= nVertices) {
                WriteChunk(pFile, "normal  ", pMorph->m_normals.GetData(),
                           uint64_t{nVertices} * 16);
            }
            if (pMorph->m_uvs.GetLength() >= nVertices) {
                WriteChunk(pFile, "uv_map  ", pMorph->m_uvs.GetData(), uint64_t{nVertices} * 8);
            }
            if (pMorph->m_colors.GetLength() >= nVertices) {
                WriteChunk(pFile, "color   ", pMorph->m_colors.GetData(), uint64_t{nVertices} * 8);
            }
            if (pMorph->m_weights.GetLength() >= nVertices) {
                WriteChunk(pFile, "weight  ", pMorph->m_weights.GetData(), uint64_t{nVertices} * 4);
            }
        }
        pFile->AscendChunk();
    }
    return 0;
}

// ------------------------------------------------------------ XML sections

namespace {

// Writes the node at level -1 in UTF-8; false on a short write.
bool WriterWriteXML(SSystem::SChunkFile* pFile, const SSystem::SXMLDocument& document) {
    // The text goes straight to the stream of the chunk that is open now, so the caller must
    // already be inside its section. No sub-chunk is made for it.
    return document.WriteNode(pFile->GetOutputStream(), -1, 1) == 0;
}

}  // namespace

int S3DStdModelSaver::SaveMarkers(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel) {
    SSystem::SXMLDocument document;
    auto* pSection = new SSystem::SXMLDocument();
    // The section node is hung under an outer document, which is what WriterWriteXML takes, and is
    // then filled through the pointer kept here.
    document.AppendChild(pSection);
    pModel->WriteMarkers(pSection);
    if (!WriterWriteXML(pFile, document)) {
        m_bShortWrite = true;
    }
    return 0;
}

int S3DStdModelSaver::SaveClothEntries(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel) {
    SSystem::SXMLDocument document;
    auto* pSection = new SSystem::SXMLDocument();
    document.AppendChild(pSection);
    // The model fills the node before anything is written, so the section is built whole in memory
    // first.
    pModel->WriteClothEntries(pSection);
    if (!WriterWriteXML(pFile, document)) {
        m_bShortWrite = true;
    }
    return 0;
}

int S3DStdModelSaver::SavePoses(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel) {
    // The pose library writes its own chunks into the open section; a non-zero result is turned
    // into the flag, since SaveModel does not look at the return value.
    if (pModel->GetPoseLibrary()->WriteChunks(pFile) != 0) {
        m_bShortWrite = true;
    }
    return 0;
}

int S3DStdModelSaver::SaveScene(SSystem::SChunkFile* pFile, S3DModelBuffer* pModel) {
    const uint8_t word[4] = {0, 0, 0, 0};
    // Four zero bytes stand before the scene's XML in the same chunk, so the document starts at
    // offset 4 of the section, unlike the marker and cloth sections, where it starts at 0.
    WriteBytes(pFile, word, sizeof(word));
    // The scene is the model's own even for an instance, whose geometry and morph meshes come from
    // the source.
    if (!WriterWriteXML(pFile, pModel->m_scene)) {
        m_bShortWrite = true;
    }
    return 0;
}

}  // namespace MirelGL
