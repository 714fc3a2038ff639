// Reads random bytes as a skin through the script class SkinManager
// (readSkinFile from a SmartBufferFile), then asks the skin, as scripts do,
// for an image, a text style and a formed page under every id its index
// lists and under ids taken from the input; the images taken are measured
// and locked, the pages walked and ticked; cleanupResource and
// removeSkinResource run with the images still held, which must then fail
// their this check. It must end without a fault or a sanitizer report.
//
// Input: as the skin_archive target's. The first byte chooses the form: with
// bit 0 set the rest is a whole skin archive; otherwise the rest is the
// "system.inf" index of an archive written here with small PNG pieces
// ("a.png", "b.png"). Bit 1 asks for the resources at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/environment/mgl_archive_file.h"
#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"
#include "common/sprite/mglx_skin_manager.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_xml_document.h"
#include "mglx_skin_test_support.h"
#include "platform/core/debug_output.h"

namespace {

using namespace Ondrel;
using SSystem::SString;

// Ids asked for per input at most.
constexpr size_t kSkinReadsMaxIds = 64;

ODVirtualMachine* SkinReadsMachine() {
    static ODVirtualMachine* s_pVM = [] {
        Platform::SetDebugOutputSink(&Platform::DebugOutputSilent, nullptr);
        odRegisterScriptEngineClasses();
        MirelGL::RegisterStandardImageCodecs();
        auto* pVM = new ODVirtualMachine;
        pVM->Initialize(0x7F);
        return pVM;
    }();
    return s_pVM;
}

// The values of one input, released at its end (last first).
class SkinReadsValues {
public:
    explicit SkinReadsValues(ODContext* pContext) : m_pContext(pContext) {}
    ~SkinReadsValues() {
        for (size_t i = m_objects.size(); i-- > 0;) {
            m_pContext->ReleaseObject(m_objects[i]);
        }
    }
    SkinReadsValues(const SkinReadsValues&) = delete;
    SkinReadsValues& operator=(const SkinReadsValues&) = delete;
    ODObject* Keep(ODObject* pObject) {
        if (pObject != nullptr) {
            m_objects.push_back(pObject);
        }
        m_pContext->ClearException();
        return pObject;
    }
    ODObject* Call(ODObject* pObject, const char16_t* pwszMethod, std::vector<ODObject*> args) {
        if (pObject == nullptr) {
            return nullptr;
        }
        return Keep(m_pContext->CallMethod(pObject, pwszMethod, args.data(),
                                           static_cast<int32_t>(args.size()), 0, nullptr));
    }
    ODContext* Context() const { return m_pContext; }
    ODObject* Text(const SString& str) { return Keep(m_pContext->NewString(str)); }
    ODObject* Integer(int64_t n) { return Keep(m_pContext->NewInteger(n, ODInteger::widthS64)); }

private:
    ODContext* m_pContext;
    std::vector<ODObject*> m_objects;
};

// Every "id" attribute of the elements, depth first.
void SkinReadsIds(const SSystem::SXMLDocument* p, std::vector<SString>& ids) {
    if (p->GetNodeType() == SSystem::SXMLDocument::nodeElement) {
        if (const SString* pID = p->FindAttribute(u"id")) {
            ids.push_back(*pID);
        }
    }
    for (uint32_t i = 0; i < p->GetChildCount() && ids.size() < kSkinReadsMaxIds; ++i) {
        SkinReadsIds(p->GetChildAt(i), ids);
    }
}

// The index of the archive in the memory file, or empty.
std::string SkinReadsIndex(SSystem::SSmartBuffer* pFile) {
    std::string index;
    pFile->Seek(0, SSystem::SFILE_SEEK_BEGIN);
    Orvix::MGLArchiveFile archive;
    if (archive.Open(pFile, false, 18, nullptr) == 0) {
        std::unique_ptr<SSystem::SFileInterface> pIndex(archive.NewOpen(u"system.inf", 18));
        if (pIndex != nullptr && pIndex->GetLength() <= MirelGL::MGLSkinManager::kMaxIndexBytes) {
            index.resize(static_cast<size_t>(pIndex->GetLength()));
            index.resize(pIndex->Read(index.data(), static_cast<uint32_t>(index.size())));
        }
    }
    pFile->Seek(0, SSystem::SFILE_SEEK_BEGIN);
    return index;
}

// Uses what the skin gives for the id.
void SkinReadsUse(SkinReadsValues& values, ODObject* pSkin, ODObject* pID,
                  std::vector<ODObject*>& images) {
    if (ODObject* pImage = values.Call(pSkin, u"getImageAs", {pID})) {
        values.Call(pImage, u"getImageSize", {});
        values.Call(pImage, u"getFrameCount", {});
        values.Call(pImage, u"lockBuffer", {nullptr, values.Integer(1), nullptr});
        values.Call(pImage, u"unlockBuffer", {values.Integer(1)});
        images.push_back(pImage);
    }
    if (ODObject* pStyle = values.Call(pSkin, u"getTextStyleAs", {pID})) {
        // The style onto a text sprite, and back.
        ODObject* pText =
            values.Keep(values.Context()->EvaluateText(u"new TextSprite()", nullptr, nullptr));
        values.Call(pText, u"setTextStyle", {pStyle});
        values.Call(pText, u"getTextStyle", {});
    }
    if (ODObject* pPage = values.Call(pSkin, u"createFormedPage", {pID})) {
        values.Call(pPage, u"getChildCount", {});
        values.Call(pPage, u"getItemAs", {pID});
        values.Call(pPage, u"getSpriteText", {pID});
        values.Call(pPage, u"getSpriteRectangle", {pID});
        values.Call(pPage, u"getRectangle", {});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 1 || nSize > (size_t{1} << 20)) {
        return 0;
    }
    ODVirtualMachine* pVM = SkinReadsMachine();
    ODContext* pContext = pVM->GetMainContext();
    const bool bArchive = (pData[0] & 1) != 0;
    const bool bStatic = (pData[0] & 2) != 0;

    std::unique_ptr<SSystem::SSmartBuffer> pBytes;
    if (bArchive) {
        pBytes = std::make_unique<SSystem::SSmartBuffer>();
        if (nSize > 1) {
            pBytes->Write(pData + 1, static_cast<uint32_t>(nSize - 1));
        }
    } else {
        pBytes.reset(skin_test::WriteSkinArchive(
            {{"system.inf", skin_test::TextBytes(
                                std::string(reinterpret_cast<const char*>(pData + 1), nSize - 1))},
             {"a.png", skin_test::SolidPng(16, 8, 0xFF3060A0, 0xFFFFFFFF)},
             {"b.png", skin_test::SolidPng(4, 12, 0xFF20C040)}}));
        if (pBytes == nullptr) {
            std::abort();
        }
    }
    std::vector<SString> ids;
    {
        const std::string index = SkinReadsIndex(pBytes.get());
        SSystem::SXMLDocument document;
        if (!index.empty() &&
            document.ReadBytes(reinterpret_cast<const uint8_t*>(index.data()),
                               static_cast<uint32_t>(index.size()), nullptr) == 0) {
            SkinReadsIds(&document, ids);
        }
    }
    // Random ids: the input's bytes cut at every byte below 0x20.
    for (size_t i = 1, start = 1; i <= nSize && ids.size() < 2 * kSkinReadsMaxIds; ++i) {
        if (i == nSize || pData[i] < 0x20) {
            if (i > start && i - start < 64) {
                ids.push_back(SString(
                    std::string(reinterpret_cast<const char*>(pData + start), i - start).c_str()));
            }
            start = i + 1;
        }
    }
    ids.push_back(SString(u""));

    SkinReadsValues values(pContext);
    // The script's file: a SmartBufferFile holding the bytes.
    auto* pFile = new SSystem::SSmartBuffer;
    pFile->SharePages(*pBytes);
    pFile->Seek(0, SSystem::SFILE_SEEK_BEGIN);
    ODObject* pStream = values.Keep(odNewNativeObject(
        pContext, u"SmartBufferFile",
        static_cast<SSystem::SObject*>(static_cast<SSystem::SFileOpener*>(pFile)), true));
    ODObject* pSkin = values.Keep(pContext->EvaluateText(u"new SkinManager()", nullptr, nullptr));
    ODObject* pFlag = values.Keep(pContext->NewBoolean(bStatic));
    values.Call(pSkin, u"readSkinFile", {pStream, pFlag});

    std::vector<ODObject*> images;
    for (const SString& id : ids) {
        SkinReadsUse(values, pSkin, values.Text(id), images);
    }
    // Held images survive the clean-up; removeSkinResource takes them.
    values.Call(pSkin, u"cleanupResource", {});
    for (ODObject* pImage : images) {
        values.Call(pImage, u"getImageSize", {});
    }
    values.Call(pSkin, u"removeSkinResource", {});
    for (ODObject* pImage : images) {
        if (odGetNative<MirelGL::MGLImageObject>(pImage) != nullptr) {
            std::abort();  // an image of a removed skin still answers
        }
        values.Call(pImage, u"getImageSize", {});
    }
    return 0;
}
