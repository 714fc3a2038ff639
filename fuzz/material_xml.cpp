// Material XML from outside: a random document read into a material with a
// stub texture library, written back and read again. The second material
// must equal the first (the writer keeps only the slots that name a
// texture, packed from slot 0, so the slots are compared in that order).
// The same document is also read as a "materials" section into a material
// library, with a model texture library (own entries, a parent and a link)
// as the referencer, written and read again: the same names in the same
// order, and the same materials.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/graphics/s3d/s3d_material.h"
#include "common/image/mgl_image.h"
#include "common/scene/model/s3d_model_library.h"
#include "platform/core/debug_output.h"

using namespace MirelGL;
using SSystem::SXMLDocument;

namespace {

// Ids of an even length name textures, registered on first use.
class Referencer : public S3DTextureLibraryReferencer {
public:
    std::vector<std::u16string> m_names;

    MGLImageObject* FindTexture(const char16_t* pwszId, bool) override {
        const std::u16string id = pwszId != nullptr ? pwszId : u"";
        if (id.size() % 2 != 0) {
            return nullptr;
        }
        for (size_t i = 0; i < m_names.size(); ++i) {
            if (m_names[i] == id) {
                return Image(i);
            }
        }
        m_names.push_back(id);
        return Image(m_names.size() - 1);
    }
    int32_t IndexOfTexture(MGLImageObject* p) override {
        for (size_t i = 0; i < m_names.size(); ++i) {
            if (Image(i) == p) {
                return static_cast<int32_t>(i);
            }
        }
        return -1;
    }
    uint32_t GetTextureCount() override { return static_cast<uint32_t>(m_names.size()); }
    const char16_t* GetTextureName(int32_t n) override {
        return n >= 0 && static_cast<size_t>(n) < m_names.size() ? m_names[n].c_str() : nullptr;
    }
    MGLImageObject* GetTexture(int32_t n) override {
        return n >= 0 && static_cast<size_t>(n) < m_names.size() ? Image(n) : nullptr;
    }

private:
    static MGLImageObject* Image(size_t i) {
        return reinterpret_cast<MGLImageObject*>((i + 1) * 64);
    }
};

void Same(const S3DMaterial::Side& a, const S3DMaterial::Side& b) {
    if (!(a.attribute == b.attribute)) {
        std::abort();
    }
    uint32_t k = 0;
    for (uint32_t i = 0; i < S3DMaterial::kTextureSlots; ++i) {
        if (a.pTexture[i] == nullptr && a.strTextureId[i].IsEmpty()) {
            continue;
        }
        if (b.pTexture[k] != a.pTexture[i] || !(b.strTextureId[k] == a.strTextureId[i]) ||
            b.nTextureFlags[k] != a.nTextureFlags[i] ||
            std::memcmp(&b.rApplication[k], &a.rApplication[i], 4) != 0 ||
            std::memcmp(&b.rParameter[k], &a.rParameter[i], 4) != 0) {
            std::abort();
        }
        ++k;
    }
}

void Silent(void*, const char*) {}

// Texture libraries whose names the seeds use: own entries, a parent and a
// link, no name twice in one library.
struct Libraries {
    S3DTextureLibrary own;
    S3DTextureLibrary parent;
    S3DTextureLibrary link;
    Libraries() {
        own.AddTexture(u"wood", new MGLImage());
        own.AddTexture(u"t0", new MGLImage());
        parent.AddTexture(u"bump", new MGLImage());
        parent.AddTexture(u"wood", new MGLImage());
        link.AddTexture(u"x", new MGLImage());
        link.AddTexture(u"ba", new MGLImage());
        own.SetParent(&parent);
        own.AddLink(&link);
    }
};

// The library read back: the same names in the same order, each material
// equal to its first reading. Entries of one name come back in reverse
// order (each is inserted in front of the equal names already read).
void SameMaterials(S3DMaterialLibrary& a, S3DMaterialLibrary& b) {
    const uint32_t n = a.m_materials.GetLength();
    if (b.m_materials.GetLength() != n) {
        std::abort();
    }
    uint32_t nRun = 0;
    for (uint32_t i = 0; i < n; i += nRun) {
        const SSystem::SString& name = a.m_materials.GetAt(i)->m_strName;
        nRun = 1;
        while (i + nRun < n && a.m_materials.GetAt(i + nRun)->m_strName == name.GetText()) {
            ++nRun;
        }
        for (uint32_t k = 0; k < nRun; ++k) {
            const uint32_t j = i + nRun - 1 - k;
            if (!(b.m_materials.GetAt(j)->m_strName == name.GetText())) {
                std::abort();
            }
            S3DMaterial* pA =
                vslDynamicCast<S3DMaterial>(a.m_materials.GetAt(i + k)->m_value->GetTarget());
            S3DMaterial* pB =
                vslDynamicCast<S3DMaterial>(b.m_materials.GetAt(j)->m_value->GetTarget());
            if (pA == nullptr || pB == nullptr ||
                pA->IsEnabledBackSurfaceAttribute() != pB->IsEnabledBackSurfaceAttribute()) {
                std::abort();
            }
            Same(pA->m_face, pB->m_face);
            if (pA->IsEnabledBackSurfaceAttribute()) {
                Same(pA->m_back, pB->m_back);
            }
        }
    }
}

void FuzzMaterialLibrary(SXMLDocument& doc) {
    SXMLDocument* pSection = doc.GetChildElement(u"materials");
    if (pSection == nullptr) {
        pSection = &doc;
    }
    Libraries textures;
    S3DMaterialLibrary first;
    if (first.ReadXML(pSection, &textures.own) != 0) {
        std::abort();
    }
    SXMLDocument written;
    written.SetNodeType(SXMLDocument::nodeElement);
    written.SetTag(u"materials");
    first.WriteXML(&written, &textures.own);
    S3DMaterialLibrary second;
    second.ReadXML(&written, &textures.own);
    SameMaterials(first, second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > (1u << 20)) {
        return 0;
    }
    Platform::SetDebugOutputSink(&Silent, nullptr);
    SXMLDocument doc;
    doc.ReadBytes(pData, static_cast<uint32_t>(nSize));
    FuzzMaterialLibrary(doc);
    SXMLDocument* pElement = doc.GetChildElement(u"material");
    if (pElement == nullptr) {
        pElement = &doc;
    }
    Referencer referencer;
    S3DMaterial first;
    if (first.ReadXML(pElement, &referencer) != 0) {
        return 0;
    }
    SXMLDocument written;
    written.SetNodeType(SXMLDocument::nodeElement);
    written.SetTag(u"material");
    first.WriteXML(&written, &referencer);
    S3DMaterial second;
    if (second.ReadXML(&written, &referencer) != 0 ||
        first.IsEnabledBackSurfaceAttribute() != second.IsEnabledBackSurfaceAttribute()) {
        std::abort();
    }
    Same(first.m_face, second.m_face);
    if (first.IsEnabledBackSurfaceAttribute()) {
        Same(first.m_back, second.m_back);
    }
    return 0;
}
