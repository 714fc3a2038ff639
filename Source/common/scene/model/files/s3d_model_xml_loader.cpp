// The XML model file's reader: the document, textures beside the model
// file, materials, meshes, mesh groups, morph meshes, markers, cloth
// entries, poses, the scene and extensions. The bones are in
// s3d_model_xml_bones.cpp.
#include <cstdint>
#include <map>
#include <string>

#include "common/image/mgl_image.h"
#include "common/scene/model/files/s3d_model_files.h"
#include "common/scene/model/files/s3d_model_load_budget.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_name_table.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_system_info.h"
#include "common/system/s_xml_document.h"

namespace MirelGL {

// Builds a model from an XML document. LoadModel parses the file, makes a load budget current for
// the thread and hands the model element to LoadModelDocument, which calls the section readers in
// a fixed order, so that materials find their textures, meshes their materials, and morphs and
// bones their meshes. The list helpers turn element text into arrays and fill what the text lacks
// with zeros, which the mesh and morph readers pay for from the budget beforehand. A nonzero
// result stops the load, and what was added until then stays in the model.
int64_t S3DStdXMLModelLoader::m_nMaxXMLMeshVertices = int64_t{1} << 24;

namespace {

using SSystem::SString;
using SSystem::SXMLDocument;

// The text of the first child element with the tag; null when there is
// none or it is empty.
const SString* XmlLoaderText(const SXMLDocument* pElement, const char16_t* pwszTag) {
    // Folds the empty text into null, so callers have one case to test.
    const SString* p = pElement->GetChildText(pwszTag);
    return p != nullptr && !p->IsEmpty() ? p : nullptr;
}

// The text node of the first child element with the tag; null when there
// is none or its text is empty.
const SXMLDocument* XmlLoaderList(const SXMLDocument* pElement, const char16_t* pwszTag) {
    // A list that is absent and one that is empty look the same to the callers. Text the node
    // keeps as bytes counts as present without making its string.
    const SXMLDocument* pChild = pElement->GetChildElement(pwszTag);
    const SXMLDocument* p = pChild != nullptr ? pChild->FindTextNode() : nullptr;
    const uint8_t* pBytes;
    uint32_t nBytes;
    return p != nullptr && (p->GetTextBytes(pBytes, nBytes) || !p->GetText().IsEmpty()) ? p
                                                                                        : nullptr;
}

}  // namespace

namespace {

// A list read from a text node: straight from the bytes of the file where
// the node keeps them and they read as its units would, else from the
// units. read is one of the list readers (both overloads).
template <class T, class Read>
uint32_t XmlLoaderReadText(T* pValues, uint32_t nCount, const SXMLDocument* pText, Read read) {
    // A missing node reads as no values, which lets the callers fill the whole list with zeros.
    if (pText == nullptr) {
        return 0;
    }
    const uint8_t* pBytes;
    uint32_t nBytes;
    if (pText->GetTextBytes(pBytes, nBytes)) {
        const uint32_t n = read(pValues, nCount, pBytes, nBytes);
        // UINT32_MAX is the byte reader's sign that these bytes cannot be read directly. The units
        // are then read from the beginning, and writing starts again at pValues[0].
        if (n != UINT32_MAX) {
            return n;
        }
    }
    const SString& text = pText->GetText();
    return read(pValues, nCount, text.GetText(), text.GetLength());
}

}  // namespace

uint32_t s3dReadTextNumbers(double* pValues, uint32_t nCount, const SXMLDocument* pText) {
    // The list reader is overloaded for bytes and for units, and an overloaded name cannot be
    // passed as a template argument. The generic lambda picks the overload at each of the two
    // calls; the two functions below do the same.
    return XmlLoaderReadText(pValues, nCount, pText,
                             [](auto... a) { return s3dReadNumberList(a...); });
}

uint32_t s3dReadTextHex(uint32_t* pValues, uint32_t nCount, const SXMLDocument* pText) {
    return XmlLoaderReadText(pValues, nCount, pText,
                             [](auto... a) { return s3dReadHexList(a...); });
}

uint32_t s3dReadTextIntegers(uint32_t* pValues, uint32_t nCount, const SXMLDocument* pText) {
    return XmlLoaderReadText(pValues, nCount, pText,
                             [](auto... a) { return s3dReadIntegerList(a...); });
}

namespace {

// nCount reals of the element's list into pValues; those the text does not
// give are 0.
void XmlLoaderReals(SSystem::SArray<double>& values, uint32_t nCount, const SXMLDocument* pText) {
    // The array is reused from list to list and may hold old values, so the tail after nRead has
    // to be cleared. If SetCount gives another length nothing is read, and callers notice by
    // comparing the length.
    values.SetCount(nCount);
    const uint32_t nRead = pText != nullptr && values.GetLength() == nCount
                               ? s3dReadTextNumbers(values.GetData(), nCount, pText)
                               : 0;
    for (uint32_t i = nRead; i < values.GetLength(); ++i) {
        values[i] = 0.0;
    }
}

// Positions or normals: 3 numbers a record, the fourth float 0.
void XmlLoaderVectors(SSystem::SArray<S3DFloatVector4>& out, uint32_t n, const SXMLDocument* pText,
                      SSystem::SArray<double>& scratch) {
    // Three numbers make a record: for n = 2 the scratch array gets 6 doubles, and record 1 takes
    // scratch[3] to scratch[5].
    XmlLoaderReals(scratch, n * 3, pText);
    out.SetCount(n);
    // Either array falling short empties the result, so a caller sees the failure as a length
    // other than n.
    if (out.GetLength() != n || scratch.GetLength() != n * 3) {
        out.SetCount(0);
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = {static_cast<float>(scratch[3 * i]), static_cast<float>(scratch[3 * i + 1]),
                  static_cast<float>(scratch[3 * i + 2]), 0.0f};
    }
}

void XmlLoaderTexCoords(SSystem::SArray<S3DModelBuffer::TexCoord>& out, uint32_t n,
                        const SXMLDocument* pText, SSystem::SArray<double>& scratch) {
    // Works like XmlLoaderVectors with two numbers a record: record 1 takes scratch[2] as u and
    // scratch[3] as v.
    XmlLoaderReals(scratch, n * 2, pText);
    out.SetCount(n);
    if (out.GetLength() != n || scratch.GetLength() != n * 2) {
        out.SetCount(0);
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        out[i].u = static_cast<float>(scratch[2 * i]);
        out[i].v = static_cast<float>(scratch[2 * i + 1]);
    }
}

void XmlLoaderColors(SSystem::SArray<S3DColorTransform>& out, uint32_t n,
                     const SXMLDocument* pText) {
    out.SetCount(n);
    if (out.GetLength() != n) {
        return;
    }
    // A colour is read as two 32-bit words, written in the text as hexadecimal numbers, so n
    // colours need n * 2 of them. Words the text does not give are set to 0 below.
    auto* pWords = reinterpret_cast<uint32_t*>(out.GetData());
    const uint32_t nRead = n != 0 ? s3dReadTextHex(pWords, n * 2, pText) : 0;
    for (uint32_t i = nRead; i < n * 2; ++i) {
        pWords[i] = 0;
    }
}

// The most numbers the list text can hold: each takes a character and
// stands apart from the next by at least one more. A count above it asks
// for values the file does not hold.
uint64_t XmlLoaderCapacity(const SXMLDocument* pText) {
    if (pText == nullptr) {
        return 0;
    }
    const uint8_t* pBytes;
    uint32_t nBytes;
    const uint64_t nLength =
        pText->GetTextBytes(pBytes, nBytes) ? nBytes : pText->GetText().GetLength();
    // The text "1 2 3" has 5 characters and gives (5 + 1) / 2 = 3. An empty text gives 0. Rounding
    // up counts the last number, which needs no separator after it.
    return (nLength + 1) / 2;
}

// Pays for the zeros a list of nCount values gets where its text holds
// fewer (nBytes each) out of the load's fill budget; false when they cannot
// be paid.
bool XmlLoaderTakeFill(S3DModelLoadBudget& budget, uint64_t nCount, const SXMLDocument* pText,
                       uint64_t nBytes) {
    // For 100 vertices of 3 numbers and a text of 11 characters the capacity is 6, so (300 - 6) *
    // 8 = 2352 bytes are taken. A text long enough for the count costs nothing. The count is 64
    // bits wide so that the product does not wrap.
    const uint64_t nCapacity = XmlLoaderCapacity(pText);
    return budget.TakeFill(nCount > nCapacity ? (nCount - nCapacity) * nBytes : 0);
}

// The budget of the load in progress, else the one given.
S3DModelLoadBudget& XmlLoaderBudget(S3DModelLoadBudget& own) {
    // Section readers called through LoadModel share one budget this way, so many small lists add
    // up against the same limit. The reference to the caller's own budget is valid as long as that
    // object lives.
    S3DModelLoadBudget* p = S3DModelLoadBudget::Current();
    return p != nullptr ? *p : own;
}

// Decimal integers up to the end of the text or the first place where no
// number begins; values beyond 32 bits, negative ones included, become -1.
void XmlLoaderMeshNumbers(SSystem::SArray<int64_t>& out, const SString& text) {
    const char16_t* p = text.GetText();
    const uint32_t nLength = text.GetLength();
    uint32_t i = 0;
    for (;;) {
        // Everything up to and including the space character separates numbers. A comma does not:
        // "3 5,7" gives 3 and 5 and then stops.
        while (i < nLength && p[i] <= 0x20) {
            ++i;
        }
        bool bNegative = false;
        if (i < nLength && (p[i] == u'+' || p[i] == u'-')) {
            bNegative = p[i] == u'-';
            ++i;
        }
        if (i >= nLength || p[i] < u'0' || p[i] > u'9') {
            break;
        }
        int64_t nValue = 0;
        while (i < nLength && p[i] >= u'0' && p[i] <= u'9') {
            // Digits stop counting once the value has passed 32 bits, but they are still skipped,
            // so a number of any length stays one number and the 64-bit value cannot overflow.
            if (nValue <= 0xFFFFFFFF) {
                nValue = nValue * 10 + (p[i] - u'0');
            }
            ++i;
        }
        // The -1 keeps the entry in the list; LoadMorphMeshes drops it when it checks the mesh
        // number.
        out.AddElement(bNegative || nValue > 0xFFFFFFFF ? -1 : nValue);
    }
}

// The path as narrow text for a debug message.
void XmlLoaderTrace(const char* pszFormat, const SString& path) {
    // The narrow text may lie in the local array, so it is printed before the array goes out of
    // scope.
    SSystem::SArray<uint8_t> ansi;
    const uint8_t* psz = path.ToAnsi(ansi);
    vslDebugPrintf(pszFormat, psz != nullptr ? reinterpret_cast<const char*>(psz) : "");
}

}  // namespace

// ------------------------------------------------------------ document

int S3DStdXMLModelLoader::LoadModel(S3DModelBuffer* pModel, SSystem::SFileInterface* pFile) {
    // Success is 0 and failure 1. A file that does not parse or has no model element fails before
    // the model is touched.
    if (pModel == nullptr || pFile == nullptr) {
        return 1;
    }
    SXMLDocument document;
    if (document.Read(pFile) != 0) {
        return 1;
    }
    SXMLDocument* pElement = document.GetChildElement(u"model");
    if (pElement == nullptr) {
        return 1;
    }
    // The limits grow with the file's size. The scope puts the thread's previous budget back on
    // every way out, so a load started inside another one leaves the outer budget in place.
    S3DModelLoadScope scope(pFile->GetLength());
    int nResult = LoadModelDocument(pModel, pElement, pFile);
    if (nResult == 0) {
        pModel->Flush();
        // Some readers go on after a refusal and return 0, as LoadMorphMeshes does. Looking at the
        // count here turns such a load into a failure, while the model keeps what was read and has
        // been flushed.
        if (scope.Budget().GetRefusals() != 0) {
            nResult = 1;
        }
    }
    return nResult;
}

// Sections may stand in any order in the file, as each is looked up by its tag; a section that is
// absent is skipped.
int S3DStdXMLModelLoader::LoadModelDocument(S3DModelBuffer* pModel, SSystem::SXMLDocument* e,
                                            SSystem::SFileInterface* pFile) {
    if (pModel == nullptr || e == nullptr) {
        return 1;
    }
    int nResult = 0;
    // Handled apart from the table because this reader also needs the model file, through which
    // image paths are opened first.
    if (SXMLDocument* p = e->GetChildElement(u"textures")) {
        nResult = LoadTextures(pModel, p, pFile);
        if (nResult != 0) {
            return nResult;
        }
    }
    using Reader = int (S3DStdXMLModelLoader::*)(S3DModelBuffer*, SXMLDocument*);
    // The order of the rows matters. LoadMeshes fails on a material it cannot find, morphs and
    // bone weight maps check their mesh numbers against the meshes already loaded, so materials
    // come before meshes and meshes before those two.
    static const struct {
        const char16_t* m_pwszTag;
        Reader m_pfn;
    } s_sections[] = {
        {u"materials", &S3DStdXMLModelLoader::LoadMaterials},
        {u"meshs", &S3DStdXMLModelLoader::LoadMeshes},
        {u"mesh_group", &S3DStdXMLModelLoader::LoadMeshGroups},
        {u"morph_meshs", &S3DStdXMLModelLoader::LoadMorphMeshes},
        {u"bones", &S3DStdXMLModelLoader::LoadBones},
        {u"markers", &S3DStdXMLModelLoader::LoadMarkers},
        {u"cloth_entries", &S3DStdXMLModelLoader::LoadClothEntries},
        {u"poses", &S3DStdXMLModelLoader::LoadPoses},
    };
    for (const auto& section : s_sections) {
        if (SXMLDocument* p = e->GetChildElement(section.m_pwszTag)) {
            nResult = (this->*section.m_pfn)(pModel, p);
            if (nResult != 0) {
                return nResult;
            }
        }
    }
    // The scene element goes to the model as a whole; nothing in it is interpreted here.
    if (SXMLDocument* p = e->GetChildElement(u"scene")) {
        pModel->m_scene.Assign(*p);
    }
    if (SXMLDocument* p = e->GetChildElement(u"extensions")) {
        for (uint32_t i = 0; i < p->GetChildCount(); ++i) {
            // Children are passed on unfiltered, text nodes included, so a reader of extensions
            // has to check the node type itself.
            nResult = LoadExtension(pModel, p->GetChildAt(i));
            if (nResult != 0) {
                return nResult;
            }
        }
    }
    return 0;
}

// Accepts any extension and does nothing with it, so an unknown one does not stop the load.
int S3DStdXMLModelLoader::LoadExtension(S3DModelBuffer*, SSystem::SXMLDocument*) {
    return 0;
}

// ------------------------------------------------------------ textures

int S3DStdXMLModelLoader::LoadTextures(S3DModelBuffer* pModel, SSystem::SXMLDocument* pSection,
                                       SSystem::SFileInterface* pFile) {
    // Regular files only: a pipe or device named by a model would never
    // end the load.
    constexpr uint32_t kTextureOpen = SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ |
                                      SSystem::SFILE_OPEN_REGULAR_ONLY;
    // each file is decoded once per load: a later name for the same path
    // shares the image of the first
    std::map<std::u16string, SString> decoded;
    // One image that cannot be opened or decoded fails the whole load; textures added before it
    // stay in the library.
    for (uint32_t i = 0; i < pSection->GetChildCount(); ++i) {
        SXMLDocument* p = pSection->GetChildAt(i);
        if (p == nullptr || p->GetNodeType() != SXMLDocument::nodeElement ||
            p->GetTag().CompareText(u"image") != 0) {
            continue;
        }
        const SString name = p->GetAttribute(u"id", u"");
        const SString path = p->GetAttribute(u"src", u"");
        // a path is read inside the model's folder and the mounts only
        if (!s3dIsContainedTexturePath(path.GetText())) {
            XmlLoaderTrace("texture path '%s' leaves the model's folder.\n", path);
            XmlLoaderTrace("falied to open '%s' for texture.\n", path);
            return 1;
        }
        const SString key = s3dTexturePathKey(path.GetText());
        const auto seen = decoded.find(std::u16string(key.GetText()));
        if (seen != decoded.end()) {
            // With ids "a" and "b" on the same file, "b" becomes a second name for the image of
            // "a". If the alias cannot be made, the code goes on and decodes the file again.
            if (pModel->GetTextureLibrary()->AddTextureAlias(name.GetText(),
                                                             seen->second.GetText()) == 0) {
                continue;
            }
        }
        SSystem::SFileInterface* pImageFile =
            pFile != nullptr ? pFile->OpenFile(path.GetText(), kTextureOpen) : nullptr;
        // The model file gets the first try, which finds images stored beside it. Without a model
        // file, or when it has no such image, the general opener is asked.
        if (pImageFile == nullptr) {
            pImageFile = SSystem::vslOpenFile(path.GetText(), kTextureOpen);
        }
        if (pImageFile == nullptr) {
            XmlLoaderTrace("falied to open '%s' for texture.\n", path);
            return 1;
        }
        const SString* pMime = p->FindAttribute(u"mime");
        // An absent and an empty mime attribute both become null.
        const char16_t* pwszMime =
            pMime != nullptr && !pMime->IsEmpty() ? pMime->GetText() : nullptr;
        // The callback reads from pImageFile, so the file has to stay open until this call has
        // returned; both ways out below delete it afterwards.
        MGLImage* pImage = s3dDecodeModelTexture(
            pModel->GetTextureLibrary(), pImageFile, name,
            [pImageFile, pwszMime](MGLImageObject* pTarget) {
                return pTarget->ReadImage(pImageFile, pwszMime);
            },
            nullptr);
        if (pImage == nullptr) {
            XmlLoaderTrace("falied to read '%s' for texture.\n", path);
            delete pImageFile;
            return 1;
        }
        pImage->NormalizeToTexture(0);
        pModel->GetTextureLibrary()->AddTexture(name.GetText(), pImage);
        // Entered after decoding has succeeded, so an alias cannot point to an image that failed.
        // emplace leaves an existing entry alone, so the first name for a path stays the one that
        // aliases use.
        decoded.emplace(std::u16string(key.GetText()), name);
        delete pImageFile;
    }
    return 0;
}

// ------------------------------------------------------------ materials and the rest

int S3DStdXMLModelLoader::LoadMaterials(S3DModelBuffer* pModel, SSystem::SXMLDocument* pSection) {
    // The texture library is passed along, which is why the textures section has to be read before
    // this one.
    return pModel->GetMaterialLibrary()->ReadXML(pSection, pModel->GetTextureLibrary());
}

int S3DStdXMLModelLoader::LoadMarkers(S3DModelBuffer* pModel, SSystem::SXMLDocument* pSection) {
    return pModel->ReadMarkers(pSection);
}

int S3DStdXMLModelLoader::LoadClothEntries(S3DModelBuffer* pModel,
                                           SSystem::SXMLDocument* pSection) {
    return pModel->ReadClothEntries(pSection);
}

int S3DStdXMLModelLoader::LoadPoses(S3DModelBuffer* pModel, SSystem::SXMLDocument* pSection) {
    return pModel->GetPoseLibrary()->ReadXML(pSection);
}

// ------------------------------------------------------------ meshes

int S3DStdXMLModelLoader::LoadMeshes(S3DModelBuffer* pModel, SSystem::SXMLDocument* pSection) {
    // Used when the reader is called outside a load. With a file size of 0 it allows the base
    // amounts, 4 MiB of zeros among them.
    S3DModelLoadBudget own(0);
    S3DModelLoadBudget& budget = XmlLoaderBudget(own);
    static const SSystem::NamedValue s_types[] = {
        {u"point", 0}, {u"line", 2}, {u"triangle", 4}, {nullptr, 0}};
    SSystem::SArray<double> scratch;
    SSystem::SArray<S3DFloatVector4> positions;
    SSystem::SArray<S3DFloatVector4> normals;
    SSystem::SArray<S3DModelBuffer::TexCoord> uvs;
    SSystem::SArray<S3DColorTransform> colors;
    SSystem::SArray<uint32_t> indices;
    for (uint32_t i = 0; i < pSection->GetChildCount(); ++i) {
        SXMLDocument* e = pSection->GetChildAt(i);
        if (e == nullptr || e->GetNodeType() != SXMLDocument::nodeElement) {
            continue;
        }
        const SString& tag = e->GetTag();
        // 5 is a strip, 4 an indexed triangle list and 0 a primitive whose real type comes from an
        // attribute. Elements with other tags are skipped.
        const int nKind = tag.CompareText(u"triangle_strip") == 0          ? 5
                          : tag.CompareText(u"indexed_triangle_list") == 0 ? 4
                          : tag.CompareText(u"primitive") == 0             ? 0
                                                                           : -1;
        if (nKind < 0) {
            continue;
        }
        const SString name = e->GetAttribute(u"material", u"");
        S3DMaterial* pMaterial = pModel->GetMaterialLibrary()->FindMaterial(name.GetText());
        // A mesh naming an unknown material ends the load; meshes read before it stay in the
        // model.
        if (pMaterial == nullptr) {
            XmlLoaderTrace("not found '%s' material.\n", name);
            return 1;
        }
        const int64_t nPolygons = e->GetAttributeInteger(u"polygons", 0);
        const int64_t nVertices = e->GetAttributeInteger(u"vertics", 0);
        // counts that no mesh can have: the file asks for memory it does
        // not describe
        if (nPolygons < 0 || nVertices < 0 || nPolygons > m_nMaxXMLMeshVertices ||
            nVertices > m_nMaxXMLMeshVertices) {
            return 1;
        }
        // The limit test above makes these casts lossless. It also keeps the products below in 32
        // bits: at the limit of 16777216, n * 3 is 50331648. A limit above 1431655765 would let p
        // * 3 wrap.
        const uint32_t p = static_cast<uint32_t>(nPolygons);
        const uint32_t n = static_cast<uint32_t>(nVertices);
        // A primitive without a type attribute counts as triangles, type 4.
        const uint32_t nType =
            nKind == 0 ? static_cast<uint32_t>(e->GetAttributeEnum(u"primitive_type", s_types, 4))
                       : static_cast<uint32_t>(nKind);
        // values a list's text does not hold are zeros, paid for out of the
        // load's fill budget: a few bytes may not declare gigabytes
        const SXMLDocument* pVertices = XmlLoaderList(e, u"vertex");
        const SXMLDocument* pNormals = XmlLoaderList(e, u"normal");
        const SXMLDocument* pUvs = XmlLoaderList(e, u"uv_map");
        const SXMLDocument* pColors = XmlLoaderList(e, u"color_map");
        const SXMLDocument* pIndices = XmlLoaderList(e, u"indexed_list");
        // Payment comes before the arrays are sized, so a refused mesh costs no memory. A missing
        // vertex list is charged in full because positions are needed anyway; other lists are
        // charged when present. Strips use no index list and are not charged for one.
        if (!XmlLoaderTakeFill(budget, uint64_t{n} * 3, pVertices, 8) ||
            (pNormals != nullptr && !XmlLoaderTakeFill(budget, uint64_t{n} * 3, pNormals, 8)) ||
            (pUvs != nullptr && !XmlLoaderTakeFill(budget, uint64_t{n} * 2, pUvs, 8)) ||
            (pColors != nullptr && !XmlLoaderTakeFill(budget, uint64_t{n} * 2, pColors, 4)) ||
            (nKind != 5 && pIndices != nullptr &&
             !XmlLoaderTakeFill(budget, uint64_t{p} * 3, pIndices, 4))) {
            budget.Refuse(
                "mesh of %u vertices and %u polygons: its lists pass the load's fill "
                "budget",
                n, p);
            return 1;
        }
        XmlLoaderVectors(positions, n, pVertices, scratch);
        // A mesh cannot do without positions, so a failed allocation ends the load. With n = 0 the
        // lengths agree and reading goes on.
        if (positions.GetLength() != n) {
            return 1;
        }
        if (pNormals != nullptr) {
            XmlLoaderVectors(normals, n, pNormals, scratch);
        }
        if (pUvs != nullptr) {
            XmlLoaderTexCoords(uvs, n, pUvs, scratch);
        }
        if (pColors != nullptr) {
            XmlLoaderColors(colors, n, pColors);
        }
        // The arrays still hold the previous mesh's values when this mesh lacks a list, so an
        // absent list must go to the model as a null pointer.
        const S3DFloatVector4* pN = pNormals != nullptr ? normals.GetData() : nullptr;
        const float* pT = pUvs != nullptr ? reinterpret_cast<const float*>(uvs.GetData()) : nullptr;
        const S3DColorTransform* pC = pColors != nullptr ? colors.GetData() : nullptr;
        if (nKind == 5) {
            // A strip of p triangles uses p + 2 vertices: 10 triangles need 12. AddTriangleStrip
            // is told p and not n, so too few vertices have to be caught here. The sum is made in
            // 64 bits.
            if (uint64_t{n} < uint64_t{p} + 2) {
                return 1;
            }
            pModel->AddTriangleStrip(pMaterial, 0, p, positions.GetData(), pN, pT, pC);
            // Strips end here: they take neither sub-lists nor a density.
            continue;
        }
        if (pIndices == nullptr) {
            return 1;
        }
        // Room for three indices a polygon is made for points and lines too, although they use
        // fewer.
        indices.SetCount(p * 3);
        if (indices.GetLength() != p * 3) {
            return 1;
        }
        const uint32_t nRead = s3dReadTextIntegers(indices.GetData(), p * 3, pIndices);
        // Indices the text does not give point to vertex 0 instead of keeping values of the mesh
        // before.
        for (uint32_t k = nRead; k < p * 3; ++k) {
            indices[k] = 0;
        }
        // The number the new mesh will have, taken before the add so that the count afterwards
        // shows whether the mesh was accepted.
        const uint32_t m = pModel->GetMeshCount();
        if (nKind == 4) {
            pModel->AddIndexedTriangleList(pMaterial, 0, p, n, positions.GetData(), pN, pT, pC,
                                           indices.GetData());
        } else {
            // Indices per primitive: type 0 takes 1, type 2 takes 2 and type 4 takes 3. Ten lines
            // pass 2 * 10 = 20 indices of the 30 in the array.
            const uint32_t c = nType < 2 ? 1 : nType < 4 ? 2 : 3;
            pModel->AddIndexedPrimitiveList(pMaterial, 0, nType, c * p, n, positions.GetData(), pN,
                                            pT, pC, indices.GetData());
        }
        // a mesh the model refused (an index past its vertices, say) has no
        // sub-lists or density to take
        if (pModel->GetMeshCount() != m + 1) {
            continue;
        }
        for (uint32_t k = 0; k < 4; ++k) {
            static const char16_t* const s_apwszSub[4] = {u"indexed_list1", u"indexed_list2",
                                                          u"indexed_list3", u"indexed_list4"};
            const SXMLDocument* pSub = XmlLoaderList(e, s_apwszSub[k]);
            if (pSub == nullptr) {
                continue;
            }
            // Reads into the same array as the main list, which the model has been given by now; p
            // * 3 is its size. Only the numbers really read are passed on, so no zeros are needed.
            const uint32_t r = s3dReadTextIntegers(indices.GetData(), p * 3, pSub);
            // Whole triangles count: 10 indices give 10 / 3 = 3 triangles and the last index is
            // dropped.
            pModel->UpdateSubIndexedTriangleList(m, k, 0, r / 3, indices.GetData());
        }
        // A mesh element without the attribute gets a density of 4.
        pModel->SetSubMeshDensity(m,
                                  static_cast<float>(e->GetAttributeReal(u"sub_mesh_density", 4.0)),
                                  reinterpret_cast<const void*>(intptr_t{-1}));
    }
    return 0;
}

// A group is stored under its id, so an item with a missing or empty id is skipped. Absent numbers
// become 0.
int S3DStdXMLModelLoader::LoadMeshGroups(S3DModelBuffer* pModel, SSystem::SXMLDocument* pSection) {
    for (uint32_t i = 0; i < pSection->GetChildCount(); ++i) {
        SXMLDocument* e = pSection->GetChildAt(i);
        if (e == nullptr || e->GetNodeType() != SXMLDocument::nodeElement ||
            e->GetTag().CompareText(u"group_item") != 0) {
            continue;
        }
        const SString* pId = e->FindAttribute(u"id");
        if (pId == nullptr || pId->IsEmpty()) {
            continue;
        }
        auto* pGroup = new S3DModelBuffer::MeshGroup();
        pGroup->m_firstMesh = static_cast<uint32_t>(e->GetAttributeInteger(u"first_mesh", 0));
        pGroup->m_meshCount = static_cast<uint32_t>(e->GetAttributeInteger(u"mesh_count", 0));
        pGroup->m_center[0] = e->GetAttributeReal(u"center_x", 0.0);
        pGroup->m_center[1] = e->GetAttributeReal(u"center_y", 0.0);
        pGroup->m_center[2] = e->GetAttributeReal(u"center_z", 0.0);
        // The group is filled before it is inserted and not touched afterwards, because the table
        // may delete a value it does not take, as LoadBones shows.
        s3dInsertBeforeEqual(*pModel->GetMeshGroups(), pId->GetText(), pGroup);
    }
    return 0;
}

// Keeps the morph targets' lists under their ids and then adds each id to the meshes that rel_mesh
// names. A bad target is skipped and a list or name over budget is left out, so one of them does
// not stop the others.
int S3DStdXMLModelLoader::LoadMorphMeshes(S3DModelBuffer* pModel, SSystem::SXMLDocument* pSection) {
    S3DModelLoadBudget own(0);
    S3DModelLoadBudget& budget = XmlLoaderBudget(own);
    SSystem::SArray<double> scratch;
    SSystem::SArray<int64_t> related;
    for (uint32_t i = 0; i < pSection->GetChildCount(); ++i) {
        SXMLDocument* e = pSection->GetChildAt(i);
        if (e == nullptr || e->GetNodeType() != SXMLDocument::nodeElement ||
            e->GetTag().CompareText(u"mesh") != 0) {
            continue;
        }
        const SString* pId = e->FindAttribute(u"id");
        if (pId == nullptr || pId->IsEmpty()) {
            continue;
        }
        const int64_t nVertices = e->GetAttributeInteger(u"vertics", 0);
        // a count no mesh can have is skipped rather than allocated
        if (nVertices < 0 || nVertices > m_nMaxXMLMeshVertices) {
            vslDebugPrintf("model load: morph mesh of %lld vertices skipped\n",
                           static_cast<long long>(nVertices));
            continue;
        }
        const uint32_t n = static_cast<uint32_t>(nVertices);
        auto* pMorph = new S3DModelBuffer::MorphMesh();
        pMorph->m_vertexCount = n;
        // The pointer that comes back is the one to use from here on. Null means there is no
        // target to fill, and the element is skipped.
        pMorph = pModel->AddMorphMesh(pId->GetText(), pMorph);
        if (pMorph == nullptr) {
            continue;
        }
        // a list whose zeros the load cannot pay for is left out (the
        // target then takes the mesh's own values there)
        auto holds = [&](const SXMLDocument* p, uint64_t nPer, const char* pszList) {
            // Numbers are charged at 8 bytes, the size of a double. A weight list for 1000
            // vertices with a text of 99 characters has a capacity of 50 and costs (1000 - 50) * 8
            // = 7600 bytes.
            if (XmlLoaderTakeFill(budget, uint64_t{n} * nPer, p, 8)) {
                return true;
            }
            SSystem::SArray<uint8_t> ansi;
            const uint8_t* psz = pId->ToAnsi(ansi);
            budget.Refuse("morph mesh '%s' of %u vertices: its %s list passes the fill budget",
                          psz != nullptr ? reinterpret_cast<const char*>(psz) : "", n, pszList);
            return false;
        };
        // An absent list is caught by the null test before holds runs, so it costs nothing and its
        // array stays as it was. The lists below follow the same pattern.
        if (const SXMLDocument* p = XmlLoaderList(e, u"vertex");
            p != nullptr && holds(p, 3, "vertex")) {
            XmlLoaderVectors(pMorph->m_positions, n, p, scratch);
        }
        if (const SXMLDocument* p = XmlLoaderList(e, u"normal");
            p != nullptr && holds(p, 3, "normal")) {
            XmlLoaderVectors(pMorph->m_normals, n, p, scratch);
        }
        if (const SXMLDocument* p = XmlLoaderList(e, u"uv_map");
            p != nullptr && holds(p, 2, "uv")) {
            XmlLoaderTexCoords(pMorph->m_uvs, n, p, scratch);
        }
        if (const SXMLDocument* p = XmlLoaderList(e, u"color_map");
            p != nullptr && holds(p, 2, "colour")) {
            XmlLoaderColors(pMorph->m_colors, n, p);
        }
        if (const SXMLDocument* p = XmlLoaderList(e, u"weight_map");
            p != nullptr && holds(p, 1, "weight")) {
            XmlLoaderReals(scratch, n, p);
            // Takes the length scratch really got, so the loop cannot read past it if the
            // allocation fell short.
            pMorph->m_weights.SetCount(scratch.GetLength());
            for (uint32_t k = 0; k < pMorph->m_weights.GetLength(); ++k) {
                pMorph->m_weights[k] = static_cast<float>(scratch[k]);
            }
        }
        if (const SString* p = XmlLoaderText(e, u"rel_mesh")) {
            // The array is shared by all targets; without emptying it, the numbers of the target
            // before would be applied again.
            related.SetCount(0);
            XmlLoaderMeshNumbers(related, *p);
            const uint32_t nMeshes = pModel->GetMeshCount();
            for (uint32_t k = 0; k < related.GetLength(); ++k) {
                const int64_t j = related[k];
                // With 3 meshes in the model, "0 2 -1 9" reaches meshes 0 and 2; the -1 and the 9
                // give null and are ignored.
                S3DModelBuffer::MeshRecord* pMesh =
                    j >= 0 && j < nMeshes ? pModel->GetMeshRecord(static_cast<uint32_t>(j))
                                          : nullptr;
                if (pMesh != nullptr) {
                    // A mesh of 1000 vertices takes 1001 slots. A number repeated in the list, as
                    // in "2 2", adds the name once and pays once. The result can be ignored, since
                    // a refusal is counted in the budget and LoadModel looks at that count.
                    budget.AddMorphName(pMesh, static_cast<uint32_t>(j), *pId);
                }
            }
        }
    }
    // Runs once, after all targets are stored and the meshes have their morph names.
    pModel->BindMorphMeshes();
    return 0;
}

}  // namespace MirelGL
