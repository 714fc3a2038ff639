// Reads random bytes as a picture (Image.readImage through the host's PNG and
// JPEG decoders) and as a layered PSD file (ImageComposition.readPsdFile),
// both from an in-memory file held by a script stream, then walks what was
// read the way scripts do: the image's description, locks with rectangles
// from the input (the locked pointer read at both ends of its window), the
// two-image operations in both directions, every layer's bounds, lock and
// copy. It must end without a fault or a sanitizer report.
//
// Input: 16 bytes of parameters (a rectangle, a position, a threshold, an
// angle and a coefficient), then the file's bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"
#include "common/system/s_byte_buffer.h"
#include "platform/core/debug_output.h"

namespace {

using namespace Ondrel;

ODVirtualMachine* ReadsMachine() {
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

// The values of one input, released at its end.
class ReadsValues {
public:
    explicit ReadsValues(ODContext* pContext) : m_pContext(pContext) {}
    ~ReadsValues() {
        for (size_t i = m_objects.size(); i-- > 0;) {
            m_pContext->ReleaseObject(m_objects[i]);
        }
    }
    ReadsValues(const ReadsValues&) = delete;
    ReadsValues& operator=(const ReadsValues&) = delete;
    ODObject* Keep(ODObject* pObject) {
        if (pObject != nullptr) {
            m_objects.push_back(pObject);
        }
        m_pContext->ClearException();
        return pObject;
    }
    ODObject* New(const char16_t* pwszText, ODObject* pThis = nullptr) {
        return Keep(m_pContext->EvaluateText(pwszText, pThis, nullptr));
    }
    ODObject* Integer(int64_t n) { return Keep(m_pContext->NewInteger(n, ODInteger::widthS64)); }
    // Calls the method; its result kept.
    ODObject* Call(ODObject* pObject, const char16_t* pwszMethod, std::vector<ODObject*> args) {
        return Keep(m_pContext->CallMethod(pObject, pwszMethod, args.data(),
                                           static_cast<int32_t>(args.size()), 0, nullptr));
    }

private:
    ODContext* m_pContext;
    std::vector<ODObject*> m_objects;
};

// A script InputStream over the bytes.
ODObject* ReadsStream(ODContext* pContext, ReadsValues& values, const uint8_t* pData,
                      size_t nSize) {
    auto* pFile = new SSystem::SSmartBuffer;
    pFile->Write(pData, static_cast<uint32_t>(nSize));
    pFile->Seek(0, 0);
    return values.Keep(odNewNativeObject(
        pContext, u"InputStream",
        static_cast<SSystem::SObject*>(static_cast<SSystem::SFileOpener*>(pFile)), true));
}

// Locks the image with the rectangle and reads the pointer's first and last
// bytes; then unlocks.
void ReadsLockAndTouch(ReadsValues& values, ODObject* pImage, ODObject* pInfo, ODObject* pRect) {
    ODObject* pPointer = values.Call(pImage, u"lockBuffer", {pInfo, values.Integer(3), pRect});
    if (auto* pTyped =
            pPointer != nullptr ? vslDynamicCast<ODTypedArrayPointer>(pPointer) : nullptr) {
        const uint64_t n = pTyped->GetUsableLength();
        if (n > 0) {
            volatile uint8_t first = *pTyped->GetWindowBytes(0, 1);
            volatile uint8_t last = *pTyped->GetWindowBytes(n - 1, 1);
            (void)first;
            (void)last;
        }
        // Lines above the pointer (a bottom-up image) lie inside the buffer.
        if (pTyped->GetOffset() > 0) {
            volatile uint8_t below = pTyped->GetBuffer()->GetData()[0];
            (void)below;
        }
    }
    values.Call(pImage, u"unlockBuffer", {});
    values.Call(pImage, u"unlockBuffer", {});
}

// Every two-image operation with the source, into a small image.
void ReadsPairOperations(ReadsValues& values, ODObject* pTarget, ODObject* pSource, ODObject* pRect,
                         ODObject* pX, ODObject* pY, ODObject* pNumber) {
    for (const char16_t* pwszMethod :
         {u"copyImage", u"blendImage", u"halfBlendImage", u"convertImage"}) {
        values.Call(pTarget, pwszMethod, {pSource, pX, pY, pRect});
        values.Call(pSource, pwszMethod, {pTarget, pY, pX, pRect});
    }
    values.Call(pTarget, u"blendWithAlphaChannel", {pSource, pNumber, pX, pX, pY, pRect});
    values.Call(pTarget, u"enlargeHalfImage", {pSource});
    values.Call(pTarget, u"orthogonalRotate", {pSource, pNumber});
    values.Call(pSource, u"fillImage", {pNumber, pRect});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 16 || nSize > (size_t{1} << 20)) {
        return 0;
    }
    ODVirtualMachine* pVM = ReadsMachine();
    ODContext* pContext = pVM->GetMainContext();
    ReadsValues values(pContext);
    const auto param = [&](int i) { return static_cast<int8_t>(pData[i]); };
    const uint8_t* pFile = pData + 16;
    const size_t nFile = nSize - 16;

    ODObject* pRect = values.New(u"new Rect()");
    if (pRect != nullptr) {
        pRect->SetMemberInteger(pContext, u"x", param(0));
        pRect->SetMemberInteger(pContext, u"y", param(1));
        pRect->SetMemberInteger(pContext, u"w", param(2));
        pRect->SetMemberInteger(pContext, u"h", param(3));
    }
    ODObject* pNoRect = pData[15] & 1 ? nullptr : pRect;
    ODObject* pX = values.Integer(param(4));
    ODObject* pY = values.Integer(param(5));
    ODObject* pThreshold = values.Integer(pData[6] | (pData[7] << 8));
    ODObject* pNumber = values.Integer(static_cast<int16_t>(pData[8] | (pData[9] << 8)));
    ODObject* pInfo = values.New(u"new Image.BufferInfo()");
    ODObject* pTarget = values.New(u"new Image()");
    values.Call(pTarget, u"createImage",
                {values.Integer(1 + pData[10] % 16), values.Integer(1 + pData[11] % 16)});

    // The bytes as a picture.
    ODObject* pImage = values.New(u"new Image()");
    values.Call(pImage, u"readImage", {ReadsStream(pContext, values, pFile, nFile)});
    values.Call(pImage, u"getImageInfo", {pInfo});
    values.Call(pImage, u"getPaletteTable", {});
    ReadsLockAndTouch(values, pImage, pInfo, pNoRect);
    ReadsPairOperations(values, pTarget, pImage, pNoRect, pX, pY, pNumber);
    values.Call(pImage, u"newReference", {pRect, values.Integer(-1)});

    // The bytes as a layered file.
    ODObject* pComposition = values.New(u"new ImageComposition()");
    values.Call(pComposition, u"readPsdFile", {ReadsStream(pContext, values, pFile, nFile)});
    values.Call(pComposition, u"getCanvasSize", {});
    int64_t nCount = 0;
    if (ODObject* pCount = values.Call(pComposition, u"getLayerCount", {})) {
        pCount->GetInteger(nCount);
    }
    for (int64_t i = 0; i < nCount && i < 64; ++i) {
        ODObject* pLayer = values.Call(pComposition, u"getLayerAt", {values.Integer(i)});
        if (pLayer == nullptr) {
            continue;
        }
        values.Call(pLayer, u"layerSizeOf", {pThreshold});
        values.Call(pLayer, u"getChildrenCount", {});
        values.Call(pLayer, u"getParent", {});
        values.Call(pLayer, u"getImageInfo", {pInfo});
        ReadsLockAndTouch(values, pLayer, pInfo, pNoRect);
        ReadsPairOperations(values, pTarget, pLayer, pNoRect, pX, pY, pNumber);
    }
    // A read over the layers already taken lets them go.
    values.Call(pComposition, u"readPsdFile", {ReadsStream(pContext, values, pFile, nFile / 2)});
    return 0;
}
