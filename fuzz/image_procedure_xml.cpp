// Image resource procedures from outside. The first bytes give the sizes of
// up to four plain source images ("img0" to "img3"); the rest is a document
// whose root's children are procedure elements ("proc_id" chooses the kind,
// "name" the resource), read with ReadXML, so that the references between
// procedures and images are random, cycles included. The sizes a procedure
// asks for and the document's pixel budget are kept small here so that a
// run stays quick; the procedures'
// own limits are tested by the unit tests. The container produces every
// resource, then each procedure collects its dependents and is written
// back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/composer/s3d_composer_image_procedures.h"
#include "common/image/mgl_image.h"
#include "common/system/s_xml_document.h"

using namespace MirelGL;
using SC = S3DSceneComposer;
using SSystem::SXMLDocument;

namespace {

void ImageProcFuzzKeepSmall(SC::ImageRsrcProcedure* pProc) {
    if (auto* p = vslDynamicCast<S3DRsrcImagePerlinProc>(pProc)) {
        p->SetInteger(S3DRsrcImagePerlinProc::propWidth,
                      std::min(p->GetInteger(S3DRsrcImagePerlinProc::propWidth), 48));
        p->SetInteger(S3DRsrcImagePerlinProc::propHeight,
                      std::min(p->GetInteger(S3DRsrcImagePerlinProc::propHeight), 48));
        p->SetInteger(S3DRsrcImagePerlinProc::propDepth,
                      std::min(p->GetInteger(S3DRsrcImagePerlinProc::propDepth), 3));
    } else if (auto* a = vslDynamicCast<S3DResourceAtlasTextureProc>(pProc)) {
        a->SetInteger(S3DResourceAtlasTextureProc::propInitWidth,
                      std::min(a->GetInteger(S3DResourceAtlasTextureProc::propInitWidth), 256));
        a->SetInteger(S3DResourceAtlasTextureProc::propInitHeight,
                      std::min(a->GetInteger(S3DResourceAtlasTextureProc::propInitHeight), 256));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 5) {
        return 0;
    }
    SC::CompositionInfo info;
    // the document's pixel budget cut down (a run's images are small), so
    // that its refusals are explored too
    info.GetBudget()->SetLimit(S3DComposerBudget::kindImagePixels, uint64_t(1) << 15);
    SC::ResourceContainer& container = info.m_resources;
    const uint32_t nImages = pData[0] & 3;
    for (uint32_t i = 0; i <= nImages && i < 4; ++i) {
        const int32_t w = 1 + (pData[1 + i] & 31);
        const int32_t h = 1 + ((pData[1 + i] >> 5) * 5);
        auto* pImage = new MGLImage();
        const uint32_t nFrames = 1 + ((pData[0] >> (2 + i)) & 1);
        const uint32_t nFormat = (pData[0] & 0x80) != 0 && i == 0 ? 0x1u : 0x4000001u;
        if (pImage->CreateImage(w, h, nFormat, 32, 0, nFrames, 0) != 0) {
            delete pImage;
            continue;
        }
        const std::u16string name = u"img" + std::u16string(1, char16_t(u'0' + i));
        container.AddResource(name.c_str(), pImage);
    }
    const size_t nOffset = 5;
    SXMLDocument document;
    document.ReadBytes(pData + nOffset, static_cast<uint32_t>(nSize - nOffset));
    SXMLDocument* pRoot = nullptr;
    for (uint32_t i = 0; i < document.GetChildCount(); ++i) {
        SXMLDocument* p = document.GetChildAt(i);
        if (p != nullptr && p->GetNodeType() == SXMLDocument::nodeElement) {
            pRoot = p;
            break;
        }
    }
    if (pRoot == nullptr) {
        return 0;
    }
    uint32_t nProcedures = 0;
    for (uint32_t i = 0; i < pRoot->GetChildCount() && nProcedures < 16; ++i) {
        SXMLDocument* pChild = pRoot->GetChildAt(i);
        if (pChild == nullptr || pChild->GetNodeType() != SXMLDocument::nodeElement) {
            continue;
        }
        const SSystem::SString* pId = pChild->FindAttribute(u"proc_id");
        SC::ImageRsrcProcedure* pProc =
            SC::ImageRsrcProcedure::Create(pId != nullptr ? pId->GetText() : nullptr);
        if (pProc == nullptr) {
            continue;
        }
        pProc->SetOwner(&info);
        pProc->ReadXML(*pChild);
        ImageProcFuzzKeepSmall(pProc);
        const SSystem::SString* pName = pChild->FindAttribute(u"name");
        SC::ResourceContainer::Record* pRecord =
            container.AddResource(pName != nullptr ? pName->GetText() : u"", nullptr);
        if (pRecord->m_pProcedure != nullptr) {
            delete pRecord->m_pProcedure;
        }
        pRecord->m_pProcedure = pProc;
        ++nProcedures;
    }
    container.ProduceResources();
    for (uint32_t i = 0; i < container.GetEntryCount(); ++i) {
        SC::ResourceContainer::Entry* pEntry = container.GetEntry(i);
        if (pEntry == nullptr || pEntry->m_record.m_pProcedure == nullptr) {
            continue;
        }
        SSystem::SPointerArray<MGLImageBuffer> buffers;
        pEntry->m_record.m_pProcedure->CollectDependents(container, buffers);
        SSystem::SObjectArray<SSystem::SString> choices;
        if (auto* p = vslDynamicCast<SC::Controller>(pEntry->m_record.m_pProcedure)) {
            for (int32_t k = 0; k < p->GetPropertyCount(); ++k) {
                p->ListChoices(k, choices);
            }
        }
        SXMLDocument out;
        out.SetNodeType(SXMLDocument::nodeElement);
        out.SetTag(u"resource");
        pEntry->m_record.m_pProcedure->WriteXML(out);
        SSystem::SString strText;
        out.ToString(strText);
    }
    return 0;
}
