// The XML model file's writer: the document, texture files beside the model
// file, materials, meshes, mesh groups, morph meshes, markers, cloth
// entries, poses, the scene and extensions. The bones are in
// s3d_model_xml_bones.cpp.
#include <cstdint>

#include "common/image/mgl_codec_registry.h"
#include "common/image/mgl_image_object.h"
#include "common/scene/model/files/s3d_model_files.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_xml_document.h"

namespace MirelGL {

namespace {

using SSystem::SString;
using SSystem::SXMLDocument;

// The new element is handed to pParent through AppendChild and nothing in this file deletes it
// afterwards. Callers keep the returned pointer only to set attributes or hang further children on
// it.
SXMLDocument* XmlSaverAppend(SXMLDocument* pParent, const char16_t* pwszTag) {
    auto* p = new SXMLDocument();
    p->SetNodeType(SXMLDocument::nodeElement);
    p->SetTag(pwszTag);
    return pParent->AppendChild(p);
}

// The list text moves into the new element's text node.
void XmlSaverAppendText(SXMLDocument* pParent, const char16_t* pwszTag, SString&& text) {
    SXMLDocument* p = XmlSaverAppend(pParent, pwszTag);
    // An empty list still leaves its element in the document, just without a text node.
    if (!text.IsEmpty()) {
        p->AppendText(static_cast<SString&&>(text));
    }
}

// x, y, z of n records of a pool from the first (zeros past its end).
SString XmlSaverVectors(const SSystem::SArray<S3DFloatVector4>& pool, int64_t nFirst, uint32_t n) {
    SSystem::SArray<float> values;
    values.SetCount(n * 3);
    // If SetCount did not give the full n * 3 floats, the loop does not run at all, so no index
    // can go past the array. The w part of each vector is dropped.
    for (uint32_t i = 0; i < n && values.GetLength() == n * 3; ++i) {
        // The sum is taken in 64 bits so that it cannot wrap. A negative nFirst zeroes every
        // record, even where k itself reaches the pool: with nFirst = -1 and i = 1, k is 0, yet
        // the record is still written as zeros.
        const int64_t k = nFirst + i;
        const bool bIn = nFirst >= 0 && k < pool.GetLength();
        values[3 * i] = bIn ? pool[static_cast<uint32_t>(k)].x : 0.0f;
        values[3 * i + 1] = bIn ? pool[static_cast<uint32_t>(k)].y : 0.0f;
        values[3 * i + 2] = bIn ? pool[static_cast<uint32_t>(k)].z : 0.0f;
    }
    SString text;
    s3dFormatRealList(text, values.GetData(), values.GetLength(), 3);
    return text;
}

// Colour pairs: six upper-case digits a word, four pairs a line.
SString XmlSaverColors(const S3DColorTransform* pColors, uint32_t n) {
    SString text;
    // Each pair takes 14 units: two words of six digits, each followed by one separator. The
    // writes below go through a raw pointer with no bounds test, so this figure must grow with any
    // change to the layout. Four pairs fill 56 of the 57 units reserved.
    char16_t* p = text.ReserveAppendBuffer(n * 14 + 1);
    char16_t* const pStart = p;
    static const char16_t s_digits[] = u"0123456789ABCDEF";
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t words[2] = {pColors[i].m_rgbMul, pColors[i].m_rgbAdd};
        // The multiply word comes first and is always followed by a blank. The add word is
        // followed by a line feed when it closes the fourth, eighth and so on pair, and by a blank
        // otherwise.
        for (int w = 0; w < 2; ++w) {
            // Digits go from bits 23-20 down to bits 3-0, so the top byte of the word is not
            // written: 0xFFFF8000 gives FF8000.
            for (int d = 5; d >= 0; --d) {
                *p++ = s_digits[(words[w] >> (4 * d)) & 15];
            }
            *p++ = w == 0 || (i + 1) % 4 != 0 ? u' ' : u'\n';
        }
    }
    // The string does not see writes made through the pointer, so its length is set from the
    // distance p has moved.
    text.SetBufferLength(static_cast<int>(p - pStart));
    return text;
}

// Each index followed by a blank, or a line feed after every ninth.
SString XmlSaverIndices(const uint32_t* pIndices, uint32_t n) {
    SString text;
    // The largest 32-bit index, 4294967295, has ten digits, and one separator makes eleven units
    // an index.
    char16_t* p = text.ReserveAppendBuffer(n * 11 + 1);
    char16_t* const pStart = p;
    for (uint32_t i = 0; i < n; ++i) {
        // The call returns the number of units it wrote, which moves p to where the separator
        // belongs. Indices 0 to 9 come out as eight numbers each with a blank, then 8 with a line
        // feed, then 9 with a blank.
        p += SString::FormatIntegerUnits(p, pIndices[i], 0, 10);
        *p++ = (i + 1) % 9 == 0 ? u'\n' : u' ';
    }
    text.SetBufferLength(static_cast<int>(p - pStart));
    return text;
}

// A texture name as a file name beside the model file: lower case, and no
// folder separators, drive colons, control characters or ".." that would
// lead out of the model's folder.
SString XmlSaverTextureBase(const SString& name) {
    SString base(name);
    base.MakeLower();
    for (uint32_t i = 0; i < base.GetLength(); ++i) {
        const char16_t c = base.GetBuffer()[i];
        // Each character is replaced one for one, so the length and the loop index stay valid:
        // "Skin\Face:01" becomes "skin_face_01".
        if (c == u'/' || c == u'\\' || c == u':' || c < 0x20 || c == 0x7F) {
            base.GetBuffer()[i] = u'_';
        }
    }
    // Only a name that is exactly ".." needs this. With the separators already replaced, "../x"
    // has become ".._x", which is a plain file name.
    if (base.CompareText(u"..") == 0) {
        base.AssignText(u"__");
    }
    // Without this an empty name would give a file name made of the extension alone.
    if (base.IsEmpty()) {
        base.AssignText(u"texture");
    }
    return base;
}

}  // namespace

// ------------------------------------------------------------ settings

int S3DStdXMLModelSaver::SetImageMIMEType(const char16_t* pwszMimeType,
                                          const char16_t* pwszExtension, const uint32_t* pPair) {
    // A null type is stored as an empty string, so SaveTextures can read the member without a null
    // test.
    m_imageMimeType.AssignText(pwszMimeType != nullptr ? pwszMimeType : u"");
    m_textureExtension.AssignText(u"");
    // The stored extension carries its dot whether or not the caller gave one: "jpg" and ".jpg"
    // both become ".jpg". Null or empty means no extension, and then no dot is added either.
    if (pwszExtension != nullptr && pwszExtension[0] != 0 && pwszExtension[0] != u'.') {
        m_textureExtension.AppendChar(u'.');
    }
    if (pwszExtension != nullptr) {
        m_textureExtension.AppendText(pwszExtension);
    }
    // A non-null pPair must point to two words. SaveTextures passes the first to the encoder as
    // its parameter, and 0 there stands for the default of 100.
    m_pair[0] = pPair != nullptr ? pPair[0] : 0;
    m_pair[1] = pPair != nullptr ? pPair[1] : 0;
    return 0;
}

// ------------------------------------------------------------ document

int S3DStdXMLModelSaver::SaveModel(SSystem::SFileInterface* pFile, S3DModelBuffer* pModel) {
    if (pModel == nullptr || pFile == nullptr) {
        return 1;
    }
    // The whole tree is built in memory and reaches pFile only in the last statement, so a save
    // that stops at the textures has written no XML to the model file.
    SXMLDocument document;
    SXMLDocument* pRoot = XmlSaverAppend(&document, u"model");
    // Textures are the one section that writes files of its own, and the only one whose result is
    // checked here. pFile is passed along because the image files are looked up and opened through
    // it. Images already written stay on disk when a later one fails.
    const int nTextures = SaveTextures(XmlSaverAppend(pRoot, u"textures"), pModel, pFile);
    if (nTextures != 0) {
        return nTextures;
    }
    SaveMaterials(XmlSaverAppend(pRoot, u"materials"), pModel);
    SaveMeshes(XmlSaverAppend(pRoot, u"meshs"), pModel);
    SaveMeshGroups(XmlSaverAppend(pRoot, u"mesh_group"), pModel);
    SaveMorphMeshes(XmlSaverAppend(pRoot, u"morph_meshs"), pModel);
    SaveBones(XmlSaverAppend(pRoot, u"bones"), pModel, 0);
    SaveMarkers(XmlSaverAppend(pRoot, u"markers"), pModel);
    SaveClothEntries(XmlSaverAppend(pRoot, u"cloth_entries"), pModel);
    SavePoses(XmlSaverAppend(pRoot, u"poses"), pModel);
    // m_scene may be the scene element itself or a document node that holds one, and both forms
    // end up as a scene element under the root. A copy is appended, so the model's own tree is not
    // tied to the local document. In any other case no scene element is written.
    const SXMLDocument& scene = pModel->m_scene;
    if (scene.GetTag().CompareText(u"scene") == 0) {
        pRoot->AppendChild(new SXMLDocument(scene));
    } else if (scene.GetNodeType() == SXMLDocument::nodeDocument) {
        if (SXMLDocument* p = scene.GetChildElement(u"scene")) {
            pRoot->AppendChild(new SXMLDocument(*p));
        }
    }
    SaveExtensions(XmlSaverAppend(pRoot, u"extensions"), pModel);
    // a document the file did not take whole is a failed save
    return document.Write(pFile) != 0 ? 1 : 0;
}

// Adds nothing and reports success, so the extensions element that SaveModel has just appended
// stays empty.
int S3DStdXMLModelSaver::SaveExtensions(SSystem::SXMLDocument*, S3DModelBuffer*) {
    return 0;
}

// ------------------------------------------------------------ textures

int S3DStdXMLModelSaver::SaveTextures(SSystem::SXMLDocument* pSection, S3DModelBuffer* pModel,
                                      SSystem::SFileInterface* pFile) {
    S3DTextureLibrary* pLibrary = pModel->GetTextureLibrary();
    constexpr uint32_t kCreate =
        SSystem::SFILE_OPEN_CREATE | SSystem::SFILE_OPEN_WRITE | SSystem::SFILE_OPEN_CREATE_DIRS;
    // The engine's own image type has no encoder here: such textures are
    // written as PNG files, named ".png" when the extension was the type's
    // own, as the binary saver stores them.
    const char16_t* pwszMime = m_imageMimeType.GetText();
    // The type and extension are adjusted in locals, so the fallback below does not alter the
    // settings kept for the next save.
    SString extension = m_textureExtension;
    // Both conditions are needed: a registered encoder for the type is used as it is, and any
    // other type without an encoder is kept and fails the save when its first image is encoded.
    if (MGLImageEncoderManager::FindEncoder(pwszMime) == nullptr &&
        m_imageMimeType.CompareTextNoCase(u"image/x-zri") == 0) {
        pwszMime = u"image/png";
        if (extension.CompareTextNoCase(u".zri") == 0) {
            extension.AssignText(u".png");
        }
    }
    // 1 when the texture file cannot be made or written whole
    const auto write = [&](const SString& name, MGLImageObject* pImage) {
        const SString base = XmlSaverTextureBase(name);
        SString candidate = base;
        candidate += extension;
        // The names tried are skin.png, skin1.png, skin2.png and so on until one is free. Files
        // written earlier in the same save count as taken, which keeps apart names that reduce to
        // the same base, such as "A/b" and "a_b". Saving a model again therefore adds numbered
        // files and does not overwrite the earlier ones.
        for (uint32_t n = 1; n <= 99999 && pFile->IsExistingFile(candidate.GetText()); ++n) {
            candidate = base;
            candidate += SString::FromInteger(n);
            candidate += extension;
        }
        SSystem::SFileInterface* pImageFile = pFile->OpenFile(candidate.GetText(), kCreate);
        if (pImageFile == nullptr) {
            return 1;
        }
        // the encoders take one parameter word; 100 is their default. A
        // texture file that is not written whole (no encoder for the type,
        // a short write) fails the save, as the model file itself does.
        const int nEncoded = MGLImageEncoderManager::EncodeImage(
            pImageFile, pImage, pwszMime, m_pair[0] != 0 ? static_cast<int32_t>(m_pair[0]) : 100);
        // Deleted before the result is tested, so the file object is released on failure as well
        // as on success.
        delete pImageFile;
        if (nEncoded != 0) {
            return 1;
        }
        // The element is added only once the image is written. The id keeps the name unchanged
        // while src holds the file name really used, for example id "Skin/Face" with src
        // "skin_face.png". The mime value is the type actually encoded, so it reads image/png
        // after the fallback.
        SXMLDocument* p = XmlSaverAppend(pSection, u"image");
        p->SetAttribute(u"id", name.GetText());
        p->SetAttribute(u"src", candidate.GetText());
        p->SetAttribute(u"mime", pwszMime);
        return 0;
    };
    for (uint32_t i = 0; i < pLibrary->GetOwnCount(); ++i) {
        const auto* pEntry = pLibrary->m_textures.GetAt(i);
        MGLImageObject* pImage = pLibrary->GetTexture(static_cast<int32_t>(i));
        // An entry without a name or an image is passed over and does not count as a failure.
        if (pEntry == nullptr || pEntry->m_strName.IsEmpty() || pImage == nullptr) {
            continue;
        }
        if (write(pEntry->m_strName, pImage) != 0) {
            return 1;
        }
    }
    // the images that materials show without the library holding them
    S3DModelTextureTable table(pModel);
    // These go through the same lambda as the library's textures, so they share its numbering, its
    // image elements and its failure result.
    for (uint32_t j = 0; j < table.GetAddedCount(); ++j) {
        if (write(table.GetAddedName(j), table.GetAddedImage(j)) != 0) {
            return 1;
        }
    }
    return 0;
}

// ------------------------------------------------------------ sections

int S3DStdXMLModelSaver::SaveMaterials(SSystem::SXMLDocument* pSection, S3DModelBuffer* pModel) {
    // This table is built anew from the same model as the one in SaveTextures. The model must not
    // change between the two sections, or the names given to added images could differ from the
    // ids already written.
    S3DModelTextureTable textures(pModel);
    return pModel->GetMaterialLibrary()->WriteXML(pSection, &textures);
}

int S3DStdXMLModelSaver::SaveMarkers(SSystem::SXMLDocument* pSection, S3DModelBuffer* pModel) {
    return pModel->WriteMarkers(pSection);
}

int S3DStdXMLModelSaver::SaveClothEntries(SSystem::SXMLDocument* pSection, S3DModelBuffer* pModel) {
    return pModel->WriteClothEntries(pSection);
}

int S3DStdXMLModelSaver::SavePoses(SSystem::SXMLDocument* pSection, S3DModelBuffer* pModel) {
    return pModel->GetPoseLibrary()->WriteXML(pSection);
}

int S3DStdXMLModelSaver::SaveMeshes(SSystem::SXMLDocument* pSection, S3DModelBuffer* pModel) {
    static const SSystem::NamedValue s_types[] = {
        {u"point", 0}, {u"line", 2}, {u"triangle", 4}, {nullptr, 0}};
    S3DMaterialLibrary* pLibrary = pModel->GetMaterialLibrary();
    for (uint32_t i = 0; i < pModel->GetMeshCount(); ++i) {
        const S3DModelBuffer::MeshRecord* pRecord = pModel->GetMeshRecord(i);
        if (pRecord == nullptr) {
            continue;
        }
        // An instance shows its source's geometry: the pools and the
        // per-mesh arrays of the source's record of the mesh.
        S3DModelBuffer* pGeometry = pModel;
        const S3DModelBuffer::MeshRecord* pMesh = pRecord;
        // The choice is made mesh by mesh: where the source has no record at this index, the mesh
        // keeps its own geometry. From here on pMesh supplies the arrays and pool offsets, while
        // pRecord still supplies the type, counts, material and density.
        if (pModel->m_source != nullptr) {
            if (const S3DModelBuffer::MeshRecord* s = pModel->m_source->GetMeshRecord(i)) {
                pGeometry = pModel->m_source;
                pMesh = s;
            }
        }
        const uint32_t nType = pRecord->m_primitiveType;
        SXMLDocument* e = XmlSaverAppend(pSection, nType == 4   ? u"indexed_triangle_list"
                                                   : nType == 5 ? u"triangle_strip"
                                                                : u"primitive");
        // Materials are referred to by name, not by index. A mesh whose material is not in the
        // library gets no material attribute.
        const int32_t nMaterial = pLibrary->IndexOfMaterial(pRecord->m_material);
        if (nMaterial >= 0) {
            e->SetAttribute(
                u"material",
                pLibrary->m_materials.GetAt(static_cast<uint32_t>(nMaterial))->m_strName.GetText());
        }
        const uint32_t p = pRecord->m_primitiveCount;
        // This count comes from the model's own record while the arrays may belong to the source,
        // which is why the array lengths are compared with n before they are read below.
        const uint32_t n = pRecord->m_vertexCount;
        e->SetAttributeInteger(u"polygons", p);
        e->SetAttributeInteger(u"vertics", n);
        e->SetAttributeReal(u"sub_mesh_density", pRecord->m_density);
        e->SetAttributeEnum(u"primitive_type", s_types, nType);
        // Vertex and normal need no length test, since XmlSaverVectors fills in zeros for records
        // outside the pool. A mesh whose first normal is negative gets n zero normals.
        XmlSaverAppendText(e, u"vertex",
                           XmlSaverVectors(pGeometry->m_vertices, pMesh->m_firstVertex, n));
        XmlSaverAppendText(e, u"normal",
                           XmlSaverVectors(pGeometry->m_normals, pMesh->m_firstNormal, n));
        // The pairs are read as one flat run of n * 2 floats, so the array must hold at least n of
        // them. A shorter array leaves the element out; it is not padded.
        if (pMesh->m_uvs.GetLength() >= n) {
            SString text;
            s3dFormatRealList(text, reinterpret_cast<const float*>(pMesh->m_uvs.GetData()), n * 2,
                              4);
            XmlSaverAppendText(e, u"uv_map", static_cast<SString&&>(text));
        }
        if (pMesh->m_colors.GetLength() >= n) {
            XmlSaverAppendText(e, u"color_map", XmlSaverColors(pMesh->m_colors.GetData(), n));
        }
        // as many indices as the primitives take, so that point and line
        // lists come back as well
        const uint32_t c = nType < 2 ? 1 : nType < 4 ? 2 : 3;
        // The product is formed in 64 bits so that it cannot wrap before the test below. Once it
        // has passed that test it is no larger than the array length, so the cast to 32 bits loses
        // nothing.
        const uint64_t nIndices = uint64_t{c} * p;
        if (pMesh->m_indices.GetLength() >= nIndices) {
            XmlSaverAppendText(
                e, u"indexed_list",
                XmlSaverIndices(pMesh->m_indices.GetData(), static_cast<uint32_t>(nIndices)));
        }
        for (uint32_t k = 0; k < 4; ++k) {
            static const char16_t* const s_apwszSub[4] = {u"indexed_list1", u"indexed_list2",
                                                          u"indexed_list3", u"indexed_list4"};
            const uint64_t t = pRecord->m_subTriangleCounts[k];
            const SSystem::SArray<uint32_t>& sub = pMesh->m_subIndices[k];
            // A sub-list with no triangles or no indices gets no element at all, unlike the vertex
            // and normal lists.
            if (t == 0 || sub.GetLength() == 0) {
                continue;
            }
            // The smaller of the two lengths is written, where the main list is all or nothing.
            // With nine indices stored, a count of 2 writes six of them and a count of 4 writes
            // all nine.
            const uint64_t nSub = t * 3 < sub.GetLength() ? t * 3 : sub.GetLength();
            XmlSaverAppendText(e, s_apwszSub[k],
                               XmlSaverIndices(sub.GetData(), static_cast<uint32_t>(nSub)));
        }
    }
    return 0;
}

int S3DStdXMLModelSaver::SaveMeshGroups(SSystem::SXMLDocument* pSection, S3DModelBuffer* pModel) {
    auto* pGroups = pModel->GetMeshGroups();
    for (uint32_t i = 0; i < pGroups->GetLength(); ++i) {
        const auto* pEntry = pGroups->GetAt(i);
        if (pEntry == nullptr || pEntry->m_value == nullptr) {
            continue;
        }
        SXMLDocument* e = XmlSaverAppend(pSection, u"group_item");
        e->SetAttribute(u"id", pEntry->m_strName.GetText());
        // A group names its meshes as a run of indices, the first one and how many follow in model
        // order, not as a list.
        e->SetAttributeInteger(u"first_mesh", pEntry->m_value->m_firstMesh);
        e->SetAttributeInteger(u"mesh_count", pEntry->m_value->m_meshCount);
        e->SetAttributeReal(u"center_x", pEntry->m_value->m_center[0]);
        e->SetAttributeReal(u"center_y", pEntry->m_value->m_center[1]);
        e->SetAttributeReal(u"center_z", pEntry->m_value->m_center[2]);
    }
    return 0;
}

int S3DStdXMLModelSaver::SaveMorphMeshes(SSystem::SXMLDocument* pSection, S3DModelBuffer* pModel) {
    // An instance takes its morph meshes from its source, but the rel_mesh list below is still
    // built from the meshes of pModel itself.
    const auto& morphs =
        pModel->m_source != nullptr ? pModel->m_source->m_morphMeshes : pModel->m_morphMeshes;
    for (uint32_t i = 0; i < morphs.GetLength(); ++i) {
        const auto* pEntry = morphs.GetAt(i);
        if (pEntry == nullptr || pEntry->m_value == nullptr) {
            continue;
        }
        const S3DModelBuffer::MorphMesh& morph = *pEntry->m_value;
        const uint32_t n = morph.m_vertexCount;
        SXMLDocument* e = XmlSaverAppend(pSection, u"mesh");
        e->SetAttribute(u"id", pEntry->m_strName.GetText());
        e->SetAttributeInteger(u"vertics", n);
        // Each array is written only when it covers all n vertices. Unlike in SaveMeshes,
        // positions and normals that are too short are left out, not filled with zeros.
        if (morph.m_positions.GetLength() >= n) {
            XmlSaverAppendText(e, u"vertex", XmlSaverVectors(morph.m_positions, 0, n));
        }
        if (morph.m_normals.GetLength() >= n) {
            XmlSaverAppendText(e, u"normal", XmlSaverVectors(morph.m_normals, 0, n));
        }
        if (morph.m_uvs.GetLength() >= n) {
            SString text;
            s3dFormatRealList(text, reinterpret_cast<const float*>(morph.m_uvs.GetData()), n * 2,
                              4);
            XmlSaverAppendText(e, u"uv_map", static_cast<SString&&>(text));
        }
        if (morph.m_colors.GetLength() >= n) {
            XmlSaverAppendText(e, u"color_map", XmlSaverColors(morph.m_colors.GetData(), n));
        }
        if (morph.m_weights.GetLength() >= n) {
            SString text;
            s3dFormatRealList(text, morph.m_weights.GetData(), n, 4);
            XmlSaverAppendText(e, u"weight_map", static_cast<SString&&>(text));
        }
        SString related;
        // The link is stored on the mesh side as a morph name, so each morph searches all the
        // meshes for its own name. If meshes 0 and 3 use it, the text is "0 3 " with a trailing
        // blank. A morph that no mesh uses still gets an empty rel_mesh element.
        for (uint32_t j = 0; j < pModel->GetMeshCount(); ++j) {
            const S3DModelBuffer::MeshRecord* pMesh = pModel->GetMeshRecord(j);
            if (pMesh != nullptr && pMesh->FindMorphName(pEntry->m_strName.GetText()) >= 0) {
                related += SString::FromInteger(j);
                related.AppendChar(u' ');
            }
        }
        XmlSaverAppendText(e, u"rel_mesh", static_cast<SString&&>(related));
    }
    return 0;
}

}  // namespace MirelGL
