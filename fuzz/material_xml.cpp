// Material XML from outside: a random document read into a material with a
// stub texture library, written back and read again. The second material
// must equal the first (the writer keeps only the slots that name a
// texture, packed from slot 0, so the slots are compared in that order).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/graphics/s3d/s3d_material.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > (1u << 20)) {
        return 0;
    }
    Platform::SetDebugOutputSink(&Silent, nullptr);
    SXMLDocument doc;
    doc.ReadBytes(pData, static_cast<uint32_t>(nSize));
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
