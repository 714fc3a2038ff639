// "Image" and "Image.BufferInfo".
#include "common/script_engine_classes/graphics/od_image_class.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "common/base/vsl_object.h"
#include "common/image/mgl_codec_registry.h"
#include "common/image/mgl_image.h"
#include "common/image/mgl_image_buffer.h"
#include "common/image/mgl_image_convert.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/script/od_arg_list.h"
#include "common/script/od_array.h"
#include "common/script/od_array_buffer.h"
#include "common/script/od_context.h"
#include "common/script/od_native_object.h"
#include "common/script/od_typed_pointer.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/graphics/od_2d_value_classes.h"
#include "common/script_engine_classes/od_debug_report.h"
#include "common/script_engine_classes/od_stream_reading.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"

// Binds engine images to the script class "Image": each native unwraps the script object to its
// MGLImageObject, converts the arguments, calls the engine and turns the result into a script
// value, an engine result of 0 becoming true. The shared state is one process-wide table of the
// array buffers that lockBuffer handed out over raw pixel memory. Calls that may replace or free
// an image's pixels must first empty those buffers through odDetachImageLockViews, and the holder
// that owns an image does the same when it dies. Pixel drawing goes through a scoped lock instead
// and leaves the table alone. The constant tables near the end tie script names and signatures to
// the natives, and DefineMembers installs them.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODImageClass, "Ondrel::ODImageClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODImageClass::BufferInfoClass,
                      "Ondrel::ODImageClass::BufferInfoClass", Ondrel::ODStructuredPointerClass)

namespace Ondrel {

using MirelGL::MGLImageBuffer;
using MirelGL::MGLImageBufferInfo;
using MirelGL::MGLImageObject;
using MirelGL::MGLRect;
using SSystem::SString;

// The BufferInfo record is the engine's description, byte for byte.
static_assert(sizeof(MGLImageBufferInfo) == 40);
// The script reads these fields through kImageInfoMembers, so the offsets must agree with that
// table's order. Four ints take bytes 0 to 15, ptOrigin is a Point of 8 bytes at 16, colorClip and
// pitchPixel follow at 24 and 28, pitchLine stands at 32 and reserved at 36, which makes 40.
static_assert(offsetof(MGLImageBufferInfo, ptOrigin) == 16);
static_assert(offsetof(MGLImageBufferInfo, pitchLine) == 32);

// --- locked-buffer pointers ---

namespace {

// Every buffer lockBuffer gave out, by image, each with one count.
struct ImageLockViewTable {
    // Guards entries. It is held only while the vector is read or changed, never while a buffer is
    // emptied or released.
    std::mutex lock;
    // The image pointer serves as a key for comparison and is neither owned nor dereferenced here.
    // One image may stand in several entries, one for each successful lockBuffer.
    std::vector<std::pair<MGLImageObject*, ODArrayBuffer*>> entries;
};

// The table is created on first use, which C++ makes thread-safe for a function's static, and it
// is never deleted. Holders destroyed late, during static destruction, therefore still find a live
// mutex and vector.
ImageLockViewTable& ImageLockViews() {
    static ImageLockViewTable* s_pTable = new ImageLockViewTable;
    return *s_pTable;
}

// Takes the table's own count on the buffer, so the buffer stays valid as an entry even when the
// script drops every pointer to it. odDetachImageLockViews gives that count back.
void ImageAddLockView(MGLImageObject* pImage, ODArrayBuffer* pBuffer) {
    ODObject::AddRef(pBuffer);
    ImageLockViewTable& table = ImageLockViews();
    std::lock_guard<std::mutex> guard(table.lock);
    table.entries.emplace_back(pImage, pBuffer);
}

// A holder that owns an image and takes back its locked-buffer pointers
// before the image goes.
class ImageOwningHolder : public SSystem::SSmartObject {
public:
    // The base class receives the same pointer as the object to hold; m_pImage is a typed copy
    // kept for the detach in the destructor.
    explicit ImageOwningHolder(MGLImageObject* pImage) : SSmartObject(pImage), m_pImage(pImage) {}
    // A derived destructor's body runs before the base destructor, so the script's pointers are
    // emptied while the base still holds the image. With the order reversed they would point at
    // freed pixels for a moment.
    ~ImageOwningHolder() override { odDetachImageLockViews(m_pImage); }
    ImageOwningHolder(const ImageOwningHolder&) = delete;
    ImageOwningHolder& operator=(const ImageOwningHolder&) = delete;

private:
    MGLImageObject* m_pImage;
};

}  // namespace

// Works in two phases: the image's entries are moved out of the table under the mutex, then the
// buffers are emptied and released after it is unlocked. Releasing can destroy objects, and an
// ImageOwningHolder destroyed on that path would call this function again and block on the
// non-recursive mutex. A null image, or one without entries, changes nothing.
void odDetachImageLockViews(MGLImageObject* pImage) {
    if (pImage == nullptr) {
        return;
    }
    std::vector<ODArrayBuffer*> detached;
    {
        ImageLockViewTable& table = ImageLockViews();
        std::lock_guard<std::mutex> guard(table.lock);
        // Walking from the end keeps the index valid across erase, which shifts only entries
        // already visited. With entries A, B, A and image A, index 2 is erased, 1 is kept and 0 is
        // erased, leaving B.
        for (size_t i = table.entries.size(); i-- > 0;) {
            if (table.entries[i].first == pImage) {
                detached.push_back(table.entries[i].second);
                table.entries.erase(table.entries.begin() + static_cast<ptrdiff_t>(i));
            }
        }
    }
    for (ODArrayBuffer* pBuffer : detached) {
        // The buffer is emptied before the count is dropped, because script pointers may keep the
        // buffer object alive longer. They then find a length of 0 instead of the old pixel
        // address.
        pBuffer->SetExternalMemory(nullptr, 0, nullptr);
        ODObject::Release(pBuffer);
    }
}

// Counts table entries, not engine locks: an image locked twice through lockBuffer and not yet
// unlocked gives 2, and a single unlockBuffer brings it to 0, since the detach removes all its
// entries.
uint32_t odCountImageLockViews(MGLImageObject* pImage) {
    ImageLockViewTable& table = ImageLockViews();
    std::lock_guard<std::mutex> guard(table.lock);
    uint32_t n = 0;
    for (const auto& entry : table.entries) {
        n += entry.first == pImage ? 1 : 0;
    }
    return n;
}

// Takes over pImage in either outcome: with a null object the image is deleted at once and false
// returned, otherwise the new holder has it. The caller must not delete the image afterwards.
bool odAttachOwnedImage(ODNativeObject* pObject, MGLImageObject* pImage) {
    if (pObject == nullptr) {
        delete pImage;
        return false;
    }
    auto* pHolder = new ImageOwningHolder(pImage);
    pObject->m_native.SetTarget(pHolder);
    return true;
}

// --- the class ---

MGLImageObject* ODImageClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<MGLImageObject>(pContext, pThis, u"Image");
}

// Takes over pImage as well. Without a context, or when the context knows no class "Image", the
// image is deleted and null returned, so callers can pass a fresh engine image without a cleanup
// path of their own.
ODObject* ODImageClass::WrapImage(ODContext* pContext, MGLImageObject* pImage) {
    ODClass* pClass = pContext != nullptr ? pContext->FindClass(u"Image") : nullptr;
    if (pClass == nullptr) {
        delete pImage;
        return nullptr;
    }
    auto* pObject = new ODNativeObject(nullptr, pClass);
    odAttachOwnedImage(pObject, pImage);
    return pObject;
}

namespace {

// The engine image of an image argument, or null.
MGLImageObject* ImageArgument(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    return odGetNative<MGLImageObject>(odArgument(ppArgs, nArgCount, i));
}

// A text argument; an empty text counts as none (null).
const char16_t* ImageTextArgument(ODObject** ppArgs, int32_t nArgCount, int32_t i,
                                  SString& strText) {
    // The returned text belongs to strText, so the caller has to keep that string alive and
    // unchanged until the engine call is over. A missing argument, a null value and a failed
    // conversion all give null, as the empty text does, and the engine then receives no type.
    ODObject* pArg = odArgument(ppArgs, nArgCount, i);
    if (pArg == nullptr || ODTypedArrayPointer::IsNullValue(pArg) || !pArg->ToString(strText) ||
        strText.IsEmpty()) {
        return nullptr;
    }
    return strText.GetText();
}

// The description record of a BufferInfo argument: a typed pointer whose
// window holds 40 bytes with data; null otherwise.
uint8_t* ImageInfoArgument(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    return odTypedPointerBytes(odArgument(ppArgs, nArgCount, i), sizeof(MGLImageBufferInfo));
}

// A whole-image lock for a pixel function, released at the end of the scope.
class ImagePixelLock {
public:
    // The record starts out empty; m_palette stays uninitialised until Lock meets a palette image,
    // and nothing points at it before then.
    ImagePixelLock() { MirelGL::mglInitEmptyImageBuffer(&m_record); }
    // m_pImage is set only after a successful lock, so a failed or unused lock unlocks nothing.
    // The flags are remembered because the unlock is given the same ones as the lock.
    ~ImagePixelLock() {
        if (m_pImage != nullptr) {
            m_pImage->UnlockBuffer(m_nFlags);
        }
    }
    ImagePixelLock(const ImagePixelLock&) = delete;
    ImagePixelLock& operator=(const ImagePixelLock&) = delete;

    // False when the lock yields no pixel address (nothing is locked then).
    bool Lock(MGLImageObject* pImage, uint32_t nFlags) {
        // Meant to succeed once per object: a second success would overwrite m_pImage, and the
        // first image would never be unlocked.
        MGLImageBufferInfo info;
        MirelGL::mglInitImageBufferInfo(&info);
        void* pPixels = pImage->LockBuffer(&info, nFlags, nullptr);
        if (pPixels == nullptr) {
            return false;
        }
        m_pImage = pImage;
        m_nFlags = nFlags;
        // The description has no field for the pixel address, so the address the lock returned is
        // put into the record separately.
        MirelGL::mglInitImageBufferFromInfo(&m_record, &info);
        m_record.pImage = static_cast<uint8_t*>(pPixels);
        // A palette image is read with its palette.
        if ((info.format & MirelGL::formatFlagPalette) != 0) {
            // Cleared first because the image may supply fewer than 256 entries; the remaining
            // ones then read as 0. The record points into this object, so it must not be used
            // after the lock's scope ends, which is also why the class cannot be copied. The table
            // is a copy, and changes to it are not written back to the image.
            std::memset(m_palette, 0, sizeof(m_palette));
            pImage->GetPaletteTable(m_palette, 256);
            m_record.pPalette = m_palette;
        }
        return true;
    }
    MGLImageBuffer* Record() { return &m_record; }

private:
    MGLImageObject* m_pImage = nullptr;
    uint32_t m_nFlags = 0;
    MGLImageBuffer m_record;
    uint32_t m_palette[256];
};

// Engine calls report success as 0 and a failure as another number, so 0 becomes true and, for
// example, 3 becomes false. The number itself is lost to the script.
ODObject* ImageBoolean(ODContext* pContext, int nResult) {
    return odNewBoolean(pContext, nResult == 0);
}

ODObject* ImageUnsigned(ODContext* pContext, uint32_t n) {
    return odNewInteger(pContext, n);
}

// A new Array of Integers holding the entries.
template <class T>
ODObject* ImageIntegerArray(ODContext* pContext, const T* pEntries, uint32_t nCount) {
    // Each entry is widened by its own type: an int32_t of -1 stays -1, while a uint32_t palette
    // entry 0xFF000000 becomes the positive 4278190080. Null is returned when the array cannot be
    // created.
    ODArray* pArray = pContext->NewArray(kODArrayDefaultMaxLength, pContext->FindClass(u"int"));
    if (pArray == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        pArray->SetElementInteger(pContext, i, static_cast<int64_t>(pEntries[i]));
    }
    return pArray;
}

// The low 32 bits of every element of an array argument (0 for an element
// that does not convert); false when the argument is missing or null.
bool ImageIntegerTable(ODContext* pContext, ODObject* pArg, std::vector<uint32_t>& entries) {
    // An empty array counts as present: it returns true and adds nothing, which lets callers tell
    // it from a missing argument. Only the low 32 bits are kept, so -1 and 0xFFFFFFFF both end up
    // as 0xFFFFFFFF. The second loop bound keeps the number of entries within a positive 32-bit
    // int.
    if (pArg == nullptr || ODTypedArrayPointer::IsNullValue(pArg)) {
        return false;
    }
    const int64_t nCount = pArg->GetElementCount();
    for (int64_t i = 0; i < nCount && i < int64_t{0x7FFFFFFF}; ++i) {
        entries.push_back(static_cast<uint32_t>(pArg->GetElementInteger(pContext, i)));
    }
    return true;
}

// --- natives ---

ODObject* ImageConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    // The image is created only once `this` has passed the check, and its ownership goes straight
    // to the object's holder. Nothing needs deleting here when the check fails.
    if (ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, u"Image")) {
        odAttachOwnedImage(pObject, new MirelGL::MGLImage);
    }
    return nullptr;
}

ODObject* ImageGetFrameCount(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    return pImage != nullptr ? ImageUnsigned(pContext, pImage->GetFrameCount()) : nullptr;
}

ODObject* ImageGetSequenceTable(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    // The table is sized by the reported length, and the smaller of that length and the returned
    // count is used. A differing count can therefore neither read past the vector nor add unfilled
    // entries; an image without a sequence gives an empty array.
    const uint32_t n = pImage->GetSequenceLength();
    std::vector<int32_t> table(n);
    const uint32_t m = pImage->GetSequenceTable(table.data(), n);
    return ImageIntegerArray(pContext, table.data(), m < n ? m : n);
}

ODObject* ImageGetTotalTime(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    return pImage != nullptr ? odNewInteger(pContext, static_cast<int64_t>(pImage->GetTotalTime()))
                             : nullptr;
}

ODObject* ImageFrameFromMilliSec(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                 int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    // The cast keeps the bits, so a negative time turns into a very late one: -1 becomes
    // 18446744073709551615.
    const auto nMilliSec = static_cast<uint64_t>(odArgInteger(ppArgs, nArgCount, 0, 0));
    return ImageUnsigned(pContext, static_cast<uint32_t>(pImage->FrameFromMilliSec(nMilliSec)));
}

ODObject* ImageSelectFrame(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    return ImageBoolean(
        pContext, pImage->SelectFrame(static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)),
                                      static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 1, 0))));
}

ODObject* ImageGetSelectedFrame(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    // The side comes back through the optional int[] argument, whose element 0 is overwritten; the
    // frame is the return value. A missing or null array is skipped. The frame is cast to
    // unsigned, so a frame of -1 is passed on as 4294967295.
    int32_t iSide = 0;
    const int32_t iFrame = pImage->GetSelectedFrame(&iSide);
    ODObject* pSide = odArgument(ppArgs, nArgCount, 0);
    if (pSide != nullptr && !ODTypedArrayPointer::IsNullValue(pSide)) {
        pSide->SetElementInteger(pContext, 0, iSide);
    }
    return ImageUnsigned(pContext, static_cast<uint32_t>(iFrame));
}

ODObject* ImageGetImageSize(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    const MirelGL::MGLSize size = pImage->GetImageSize();
    // The members travel as doubles, which hold every 32-bit int exactly, so no size is rounded.
    const ODResultMember members[] = {{u"w", static_cast<double>(size.width), true},
                                      {u"h", static_cast<double>(size.height), true}};
    return odNewStructure(pContext, u"Size", members);
}

ODObject* ImageGetImageInfo(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    // The argument is both input and output. Without 40 usable bytes the call answers false,
    // whereas createBuffer raises an exception for the same argument.
    uint8_t* pRecord = ImageInfoArgument(ppArgs, nArgCount, 0);
    if (pRecord == nullptr) {
        return odNewBoolean(pContext, false);
    }
    // The record is copied into a local and back because the script's bytes may start at any
    // address, which an MGLImageBufferInfo in memory may not. The bytes go back whatever the
    // result was, so the script's record can change even when false is returned.
    MGLImageBufferInfo info;
    std::memcpy(&info, pRecord, sizeof(info));
    const int nResult = pImage->GetImageInfo(&info);
    std::memcpy(pRecord, &info, sizeof(info));
    return ImageBoolean(pContext, nResult);
}

ODObject* ImageGetPaletteTable(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    // Zeroed and clamped: at most 256 entries are handed out, however many the image reports.
    uint32_t palette[256] = {};
    const uint32_t m = pImage->GetPaletteTable(palette, 256);
    return ImageIntegerArray(pContext, palette, m < 256 ? m : 256);
}

// Locks the image or a part of it and returns a Uint8Pointer straight onto the engine's pixels,
// without a copy. The memory is wrapped as an external array buffer and entered in the lock table,
// so that a later unlock, replacement or destruction of the image can empty it. Null is returned
// when there is no usable BufferInfo or the engine yields no pixels.
ODObject* ImageLockBuffer(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    uint8_t* pRecord = ImageInfoArgument(ppArgs, nArgCount, 0);
    if (pRecord == nullptr) {
        return nullptr;
    }
    const auto nFlags =
        static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 1, MirelGL::lockReadWrite));
    const ODContext::SArgList args(ppArgs, nArgCount);
    MGLRect rect;
    const MGLRect* pRect = nullptr;
    // The rectangle is read from its bytes here, unlike in newReference, which reads members by
    // name. An argument that is not a typed pointer with 16 bytes counts as none, and the lock is
    // then asked for without a rectangle.
    if (const void* pRectBytes = args.GetTypedPointerOfSize(2, sizeof(MGLRect))) {
        std::memcpy(&rect, pRectBytes, sizeof(rect));
        pRect = &rect;
    }
    MGLImageBufferInfo info;
    std::memcpy(&info, pRecord, sizeof(info));
    auto* pPixels = static_cast<uint8_t*>(pImage->LockBuffer(&info, nFlags, pRect));
    // Written back before the pixel check, so the script sees what the engine put into the
    // description even when the lock failed.
    std::memcpy(pRecord, &info, sizeof(info));
    if (pPixels == nullptr) {
        return nullptr;
    }
    // Every line of the locked area lies inside the buffer; the pointer
    // stands on the top line's first pixel. The last line in memory ends
    // with the area's last pixel, not a whole pitch further: an area that
    // does not start at the buffer's first column would reach past it.
    const int64_t nLines = info.height > 0 ? info.height : 0;
    const int64_t nPitch = info.pitchLine;
    // The pitch is negative when lines run upwards in memory; sizes need its magnitude. It was
    // widened to 64 bits beforehand, so negating even the lowest 32-bit value does not overflow.
    const uint64_t nAbsPitch =
        nPitch < 0 ? static_cast<uint64_t>(-nPitch) : static_cast<uint64_t>(nPitch);
    const int64_t nWidth = info.width > 0 ? info.width : 0;
    const int64_t nDepth = info.depth > 0 ? info.depth : 0;
    // Below 8 bits per pixel the row's bits are rounded up to bytes: 10 pixels of depth 1 take (10
    // + 7) / 8 = 2 bytes. From 8 bits on, the larger of pitchPixel and depth / 8 counts: 10 pixels
    // of depth 24 with a pitchPixel of 4 take 40 bytes, not 30.
    uint64_t nRowBytes =
        nDepth < 8 ? static_cast<uint64_t>((nWidth * nDepth + 7) / 8)
                   : static_cast<uint64_t>(nWidth) *
                         static_cast<uint64_t>(std::max<int64_t>(info.pitchPixel, nDepth / 8));
    // A row never counts for more than one line step, so the computed length cannot exceed pitch
    // times lines.
    nRowBytes = std::min(nRowBytes, nAbsPitch);
    // For 4 lines of 10 pixels at 4 bytes each with a pitch of 64, this gives 64 * 3 + 40 = 232
    // bytes, not 256. An area without lines has length 0.
    uint64_t nLength = nLines > 0 ? nAbsPitch * static_cast<uint64_t>(nLines - 1) + nRowBytes : 0;
    uint64_t nOffset = 0;
    uint8_t* pStart = pPixels;
    if (nPitch < 0 && nLines > 0) {
        nOffset = nAbsPitch * static_cast<uint64_t>(nLines - 1);
        pStart = pPixels - nOffset;
    }
    // An area longer than an array buffer may be is exposed as an empty buffer. The offset has to
    // be reset with the length, since it would otherwise lie outside the buffer.
    if (nLength > ODArrayBuffer::kMaxLength) {
        nLength = 0;
        nOffset = 0;
        pStart = pPixels;
    }
    ODArrayBuffer* pBuffer = pContext->NewArrayBuffer(0);
    if (pBuffer == nullptr) {
        return nullptr;
    }
    pBuffer->SetExternalMemory(pStart, nLength, nullptr);
    // Entered before the pointer reaches the script. An unregistered buffer would keep its pixel
    // address after the image is unlocked or destroyed.
    ImageAddLockView(pImage, pBuffer);
    return pContext->NewTypedPointer(pBuffer, ODTypedArrayPointerClass::elementUint8,
                                     static_cast<int64_t>(nOffset), -1);
}

ODObject* ImageUnlockBuffer(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    // Detaches before the unlock, because the address is good only while the lock lasts. Every
    // pointer of this image goes, including those of earlier lockBuffer calls, and this happens
    // even if the engine then reports a failure.
    odDetachImageLockViews(pImage);
    const auto nFlags =
        static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, MirelGL::lockReadWrite));
    return ImageBoolean(pContext, pImage->UnlockBuffer(nFlags));
}

ODObject* ImageNewReference(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    ODObject* pRectArg = odArgument(ppArgs, nArgCount, 0);
    MGLRect rect;
    const MGLRect* pRect = nullptr;
    // Any object with the members x, y, w and h serves as the rectangle. A missing member reads as
    // 0 and raises nothing, so an unrelated object gives an all-zero rectangle and not "no
    // rectangle".
    if (pRectArg != nullptr && !ODTypedArrayPointer::IsNullValue(pRectArg)) {
        rect = odReadRectMembers(pContext, pRectArg);
        pRect = &rect;
    }
    const auto iFrame = static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 1, -1));
    const auto iSide = static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 2, 0));
    MGLImageObject* pReference = pImage->NewReference(pRect, iFrame, iSide);
    return pReference != nullptr ? ODImageClass::WrapImage(pContext, pReference) : nullptr;
}

// The engine method is a template argument, so one body yields three separate functions, each of
// which fits the method table as a plain function pointer. The engine's result is dropped, as the
// script methods are declared without a return value.
template <int (MGLImageObject::*Normalize)(uint32_t)>
ODObject* ImageNormalize(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage != nullptr) {
        // The buffer may be replaced: locked pointers let go first.
        odDetachImageLockViews(pImage);
        (pImage->*Normalize)(static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)));
    }
    return nullptr;
}

// The duration argument: its low 32 bits, sign-extended.
uint64_t ImageDuration(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    // 1000 stays 1000, 4294967296 becomes 0, and 0xFFFFFFFF is first read as -1 and then becomes
    // 0xFFFFFFFFFFFFFFFF. A script long above 2147483647 therefore does not arrive unchanged.
    return static_cast<uint64_t>(
        static_cast<int64_t>(static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, i, 0))));
}

ODObject* ImageCreateBuffer(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    const uint8_t* pRecord = ImageInfoArgument(ppArgs, nArgCount, 0);
    if (pRecord == nullptr) {
        pContext->ThrowError(u"Image.createBuffer の引数が null です", u"NullPointerException");
        return nullptr;
    }
    MGLImageBufferInfo info;
    std::memcpy(&info, pRecord, sizeof(info));
    const auto nFlags = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 1, 0));
    const auto nFrames = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 2, 1));
    // Stands after the argument check, so a call rejected with an exception leaves earlier
    // lockBuffer pointers working. From here on they are gone, even if the creation fails.
    odDetachImageLockViews(pImage);
    return ImageBoolean(pContext, pImage->CreateBuffer(&info, nFlags, nFrames,
                                                       ImageDuration(ppArgs, nArgCount, 3)));
}

ODObject* ImageCreateImage(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    // The old buffer is given up before the engine is asked for a new one, so lockBuffer pointers
    // are lost whether or not the creation succeeds.
    odDetachImageLockViews(pImage);
    return ImageBoolean(
        pContext, pImage->CreateImage(static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)),
                                      static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 1, 0)),
                                      static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 2, 0)),
                                      static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 3, 32)),
                                      static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 4, 0)),
                                      static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 5, 1)),
                                      ImageDuration(ppArgs, nArgCount, 6)));
}

// Locks the source, gives this image a new buffer of the same description and copies the pixels
// over. A missing source raises an error; a source that is the same underlying image, or one that
// cannot be locked, gives false and leaves this image as it was.
ODObject* ImageCreateCloneBuffer(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                 int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    MGLImageObject* pSource = ImageArgument(ppArgs, nArgCount, 0);
    if (pSource == nullptr) {
        pContext->ThrowError(u"createCloneBuffer に複製元 Image が指定されていません");
        return nullptr;
    }
    // The source's pixels must outlive the new buffer's creation: an image
    // cannot be cloned from itself (its buffer is replaced before the copy).
    if (pSource->GetImageObject() == pImage->GetImageObject()) {
        return odNewBoolean(pContext, false);
    }
    const auto nFlags = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 1, 0));
    MGLImageBuffer record;
    MirelGL::mglInitEmptyImageBuffer(&record);
    uint32_t palette[256] = {};
    // The palette is attached only when the source reports entries; otherwise record.pPalette
    // keeps the value of the empty record.
    if (pSource->GetPaletteTable(palette, 256) != 0) {
        record.pPalette = palette;
    }
    MGLImageBufferInfo info;
    MirelGL::mglInitImageBufferInfo(&info);
    void* pPixels = pSource->LockBuffer(&info, MirelGL::lockReadWrite, nullptr);
    if (pPixels == nullptr) {
        return odNewBoolean(pContext, false);
    }
    // The palette pointer is kept aside while the record is filled again from the description and
    // then put back, so the copy below sees the source's palette whatever the fill does to that
    // member.
    uint32_t* pPalette = record.pPalette;
    MirelGL::mglInitImageBufferFromInfo(&record, &info);
    record.pPalette = pPalette;
    record.pImage = static_cast<uint8_t*>(pPixels);
    odDetachImageLockViews(pImage);
    // One frame with a duration of 0 is created and a single copy made, so the other frames of an
    // animated source are not carried over. The copy runs only when the creation returned 0;
    // otherwise that error is the result.
    int nResult = pImage->CreateBuffer(&info, nFlags, 1, 0);
    if (nResult == 0) {
        nResult = pImage->CopyFromImageBuffer(&record);
    }
    // Reached whether or not the creation and the copy succeeded. No return may be added between
    // the source's lock and this line without unlocking there too.
    pSource->UnlockBuffer(MirelGL::lockReadWrite);
    return ImageBoolean(pContext, nResult);
}

ODObject* ImageReleaseBuffer(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage != nullptr) {
        odDetachImageLockViews(pImage);
        pImage->ReleaseBuffer();
    }
    return nullptr;
}

ODObject* ImageSetPaletteTable(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    std::vector<uint32_t> entries;
    // A missing or null array raises an error, while an empty one is passed on with a count of 0.
    // In that case data() must not be dereferenced.
    if (!ImageIntegerTable(pContext, odArgument(ppArgs, nArgCount, 0), entries)) {
        pContext->ThrowError(u"Image.setPaletteTable の引数が null です");
        return nullptr;
    }
    pImage->SetPaletteTable(entries.data(), static_cast<uint32_t>(entries.size()));
    return nullptr;
}

ODObject* ImageSetSequenceTable(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    std::vector<uint32_t> entries;
    if (!ImageIntegerTable(pContext, odArgument(ppArgs, nArgCount, 0), entries)) {
        pContext->ThrowError(u"Image.setSequenceTable の引数が null です");
        return nullptr;
    }
    // Turns the low 32 bits back into signed numbers: a script's -1, held as 0xFFFFFFFF in
    // entries, is -1 again for the engine.
    std::vector<int32_t> table(entries.begin(), entries.end());
    pImage->SetSequenceTable(table.data(), static_cast<uint32_t>(table.size()));
    return nullptr;
}

ODObject* ImageSetImageOrigin(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                              int32_t nArgCount) {
    if (MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis)) {
        pImage->SetImageOrigin(static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)),
                               static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 1, 0)));
    }
    return nullptr;
}

ODObject* ImageSetAnimationDuration(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                    int32_t nArgCount) {
    if (MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis)) {
        pImage->SetAnimationDuration(static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)));
    }
    return nullptr;
}

ODObject* ImageLoadImage(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    SString strPath;
    SString strType;
    odArgString(ppArgs, nArgCount, 0, strPath);
    // pwszType points into strType, so both strings are declared at function level to outlive the
    // LoadImage call.
    const char16_t* pwszType = ImageTextArgument(ppArgs, nArgCount, 1, strType);
    // Done before the attempt, since loading can replace the pixels. After a failed load the
    // earlier lockBuffer pointers are empty as well.
    odDetachImageLockViews(pImage);
    const int nResult = pImage->LoadImage(strPath.GetText(), pwszType);
    if (nResult != 0) {
        odReportLoadFailure(pContext, "Image.loadImage", strPath.GetText(),
                            "no image decoder reads it");
    }
    return ImageBoolean(pContext, nResult);
}

// Both readImage overloads: the first argument's engine object must be a
// file interface (an InputStream, a RandomAccessFile, ...).
ODObject* ImageReadImage(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    auto* pFile = odGetNative<SSystem::SFileInterface>(odArgument(ppArgs, nArgCount, 0));
    if (pFile == nullptr) {
        pContext->ThrowError(u"Image.readImage の引数が null です");
        return nullptr;
    }
    SString strType;
    const char16_t* pwszType = ImageTextArgument(ppArgs, nArgCount, 1, strType);
    odDetachImageLockViews(pImage);
    // Decoded from a memory copy of the stream's rest: an InputStream's
    // reads end at a 0x1A byte (which a PNG signature holds), and a decoder
    // tried in vain seeks back for the next one.
    SSystem::SSmartBuffer copy;
    // The copy is limited to the decoder manager's own bound for streams that cannot seek. If the
    // stream cannot be read, the image is not touched, but its lockBuffer pointers are already
    // gone; the 1 passed below simply stands for false.
    if (!odReadStreamRest(pFile, copy, MirelGL::MGLImageDecoderManager::m_nMaxUnseekableBytes)) {
        odReportStreamLoadFailure(pContext, "Image.readImage", "the stream cannot be read");
        return ImageBoolean(pContext, 1);
    }
    // An MGLImage is called through its own type and any other image through the base type, so the
    // ReadImage that each type declares is the one chosen.
    auto* pForwarding = vslDynamicCast<MirelGL::MGLImage>(pImage);
    const int nResult = pForwarding != nullptr ? pForwarding->ReadImage(&copy, pwszType)
                                               : pImage->ReadImage(&copy, pwszType);
    if (nResult != 0) {
        odReportStreamLoadFailure(pContext, "Image.readImage", "no image decoder reads it");
    }
    return ImageBoolean(pContext, nResult);
}

ODObject* ImageSaveImage(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    SString strPath;
    SString strType;
    odArgString(ppArgs, nArgCount, 0, strPath);
    const char16_t* pwszType = ImageTextArgument(ppArgs, nArgCount, 1, strType);
    const auto nQuality = static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 2, 0x100));
    return ImageBoolean(pContext, pImage->SaveImage(strPath.GetText(), pwszType, nQuality));
}

ODObject* ImageWriteImage(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    auto* pFile = odGetNative<SSystem::SFileInterface>(odArgument(ppArgs, nArgCount, 0));
    if (pFile == nullptr) {
        pContext->ThrowError(u"Image.writeImage の引数が null です");
        return nullptr;
    }
    SString strType;
    const char16_t* pwszType = ImageTextArgument(ppArgs, nArgCount, 1, strType);
    const auto nQuality = static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 2, 0x100));
    // Encodes through the encoder manager into the file interface, whereas saveImage passes a path
    // to the image itself. Neither detaches locked pointers, as the image's buffer is not
    // replaced.
    return ImageBoolean(
        pContext, MirelGL::MGLImageEncoderManager::EncodeImage(pFile, pImage, pwszType, nQuality));
}

ODObject* ImageFillImage(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    // The lock lasts until the function returns: the fill in the return statement runs on locked
    // pixels, and the destructor unlocks them afterwards on every path.
    ImagePixelLock lock;
    if (!lock.Lock(pImage, MirelGL::lockReadWrite)) {
        return odNewBoolean(pContext, false);
    }
    // Only the low 32 bits of the argument make up the colour, and the fill takes it by address.
    const auto nColor = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0));
    MGLRect rect;
    const MGLRect* pRect = odRectFromBytes(odArgument(ppArgs, nArgCount, 1), &rect);
    return ImageBoolean(pContext, MirelGL::mglFillImageBuffer(lock.Record(), &nColor, pRect));
}

// The pixel function of a two-image operation.
enum ImagePairOperation {
    imagePairCopy,
    imagePairBlend,
    imagePairHalfBlend,
    imagePairConvert,
    imagePairAlphaChannel,
    imagePairEnlargeHalf,
    imagePairRotate,
};

// The operation is a template argument, so each script method gets a function of its own for the
// table while the locking and the argument checks exist once. A missing source gives false here,
// not an error as in createCloneBuffer.
template <ImagePairOperation Operation>
ODObject* ImagePair(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                    int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    MGLImageObject* pSource = ImageArgument(ppArgs, nArgCount, 0);
    if (pSource == nullptr) {
        return odNewBoolean(pContext, false);
    }
    // Declared in this order, the source is unlocked first.
    ImagePixelLock dstLock;
    // The destination is locked first, and the source is not tried if that fails. If only the
    // source fails, the destination is unlocked by its destructor on the way out.
    ImagePixelLock srcLock;
    if (!dstLock.Lock(pImage, MirelGL::lockReadWrite) ||
        !srcLock.Lock(pSource, MirelGL::lockRead)) {
        return odNewBoolean(pContext, false);
    }
    MGLImageBuffer* pDst = dstLock.Record();
    const MGLImageBuffer* pSrc = srcLock.Record();
    MGLRect rect;
    // Starts as a failure code; each branch of the switch overwrites it.
    int nResult = 3;
    switch (Operation) {
        case imagePairAlphaChannel: {
            // This operation takes two more numbers before the position, so x and y are arguments
            // 3 and 4 and the rectangle is 5; in the default branch they are 1, 2 and 3.
            const MGLRect* pRect = odRectFromBytes(odArgument(ppArgs, nArgCount, 5), &rect);
            nResult = MirelGL::mglBlendWithAlphaChannel(
                pDst, pSrc, static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 1, 0x100)),
                static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 2, 0)),
                static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 3, 0)),
                static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 4, 0)), pRect);
            break;
        }
        case imagePairEnlargeHalf:
            nResult = MirelGL::mglEnlargeHalfImageBuffer(pDst, pSrc);
            break;
        case imagePairRotate:
            nResult = MirelGL::mglOrthogonalRotateImageBuffer(
                pDst, pSrc, static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 1, 0)));
            break;
        // Copy, blend, half blend and convert share the arguments of kImageTwoImageArguments and
        // differ only in the function called. An operation added to the enum without a case of its
        // own would land in the last else and convert.
        default: {
            const MGLRect* pRect = odRectFromBytes(odArgument(ppArgs, nArgCount, 3), &rect);
            const auto x = static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 1, 0));
            const auto y = static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 2, 0));
            if (Operation == imagePairCopy) {
                nResult = MirelGL::mglCopyImageBuffer(pDst, pSrc, x, y, pRect);
            } else if (Operation == imagePairBlend) {
                nResult = MirelGL::mglBlendImageBuffer(pDst, pSrc, x, y, pRect);
            } else if (Operation == imagePairHalfBlend) {
                nResult = MirelGL::mglHalfBlendImageBuffer(pDst, pSrc, x, y, pRect);
            } else {
                nResult = MirelGL::mglConvertImageBuffer(pDst, pSrc, x, y, pRect);
            }
            break;
        }
    }
    return ImageBoolean(pContext, nResult);
}

ODObject* ImageMultiplyRGBAlpha(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    ImagePixelLock lock;
    if (!lock.Lock(pImage, MirelGL::lockReadWrite)) {
        return odNewBoolean(pContext, false);
    }
    return ImageBoolean(pContext, MirelGL::mglMultiplyImageRGBAlpha(lock.Record()));
}

// A tone table argument: 256 bytes at a typed pointer's position, else none
// (a shorter view counts as none and is never read past its end).
const uint8_t* ImageToneTable(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    return odTypedPointerBytes(odArgument(ppArgs, nArgCount, i), 256);
}

ODObject* ImageFilterToneTable(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    MGLImageObject* pImage = ODImageClass::CheckThis(pContext, pThis);
    if (pImage == nullptr) {
        return nullptr;
    }
    ImagePixelLock lock;
    if (!lock.Lock(pImage, MirelGL::lockReadWrite)) {
        return odNewBoolean(pContext, false);
    }
    MGLRect rect;
    // The rectangle follows the four tables, which are passed on in the order red, green, blue,
    // alpha. A table that is missing or shorter than 256 bytes reaches the filter as null;
    // makeToneFilter fills tables of just this size.
    const MGLRect* pRect = odRectFromBytes(odArgument(ppArgs, nArgCount, 4), &rect);
    return ImageBoolean(
        pContext, MirelGL::mglApplyToneImageFilter(
                      lock.Record(), pRect, ImageToneTable(ppArgs, nArgCount, 0),
                      ImageToneTable(ppArgs, nArgCount, 1), ImageToneTable(ppArgs, nArgCount, 2),
                      ImageToneTable(ppArgs, nArgCount, 3)));
}

ODObject* ImageMakeToneFilter(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                              int32_t nArgCount) {
    // Writes straight into the script's own 256 bytes, starting at the pointer's position. A
    // shorter view is refused with an exception before anything is written. `this` is not used, as
    // the function is installed as a static one.
    uint8_t* pTable = odTypedPointerBytes(odArgument(ppArgs, nArgCount, 0), 256);
    if (pTable == nullptr) {
        pContext->ThrowError(u"Image.makeToneFilter 引数が null です", u"NullPointerException");
        return nullptr;
    }
    const auto nValue = static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 1, 0));
    switch (static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 2, 0))) {
        case MirelGL::toneMultiple:
            MirelGL::mglMakeToneMultiple(pTable, nValue);
            break;
        case MirelGL::toneAdditional:
            MirelGL::mglMakeToneAdditional(pTable, nValue);
            break;
        case MirelGL::toneOffsetMultiple:
            MirelGL::mglMakeToneOffsetMultiple(pTable, nValue);
            break;
        case MirelGL::toneGamma:
            MirelGL::mglMakeToneGamma(pTable, nValue);
            break;
        // A type that matches none of the cases builds a brightness table and raises nothing.
        default:
            MirelGL::mglMakeToneBrightness(pTable, nValue);
            break;
    }
    return nullptr;
}

// --- tables ---

constexpr ODStructureMemberEntry kImageInfoMembers[] = {
    {u"format", u"int", 0, 0},     {u"depth", u"int", 0, 0},      {u"width", u"int", 0, 0},
    {u"height", u"int", 0, 0},     {u"ptOrigin", u"Point", 0, 0}, {u"colorClip", u"int", 0, 0},
    {u"pitchPixel", u"int", 0, 0}, {u"pitchLine", u"int", 0, 0},  {u"reserved", u"int", 0, 0},
};

// A plain function, because the nested class table stores a function pointer for creating the
// class.
ODClass* ImageNewBufferInfo(ODClass* pClassOfClass, const char16_t* pwszName) {
    return new ODImageClass::BufferInfoClass(pClassOfClass, pwszName);
}

constexpr ODNestedClassEntry kImageNested[] = {{u"BufferInfo", &ImageNewBufferInfo}};

// Natives hand these numbers to the engine unconverted, so each must equal the engine's own value.
// Several are combinations: lockReadWrite 3 is lockRead 1 plus lockWrite 2, formatARGB 0x4000001
// is formatRGB 1 plus formatFlagAlpha 0x4000000, and formatDepth 0x12005 is formatZ 0x2005 plus
// formatFlagDepth 0x10000.
constexpr ODIntegerConstantEntry kImageConstants[] = {
    {u"stereoBoth", -1},
    {u"stereoRight", 0},
    {u"stereoLeft", 1},
    {u"formatDefaultRGBA", 0},
    {u"formatRGB", 1},
    {u"formatGray", 2},
    {u"formatBGR", 3},
    {u"formatYUV", 4},
    {u"formatHSB", 6},
    {u"formatZ", 0x2005},
    {u"formatDepth", 0x12005},
    {u"formatARGB", 0x4000001},
    {u"formatABGR", 0x4000003},
    {u"formatTypeMask", 0xFFFF},
    {u"formatFlagDepth", 0x10000},
    {u"formatFlagPalette", 0x1000000},
    {u"formatFlagClipping", 0x2000000},
    {u"formatFlagAlpha", 0x4000000},
    {u"formatFlagNoProductOfAlpha", 0x8000000},
    {u"formatFlagSideBySide", 0x10000000},
    {u"lockRead", 1},
    {u"lockWrite", 2},
    {u"lockReadWrite", 3},
    {u"bufferNoWritable", 1},
    {u"bufferNoReadable", 2},
    {u"bufferNonPowerOf2", 8},
    {u"bufferForTexture", 16},
    {u"bufferForMipmapTexture", 32},
    {u"bufferForRenderTarget", 64},
    {u"bufferOnMemory", 0},
    {u"bufferOnDeviceOnly", 256},
    {u"toneBrightness", 0},
    {u"toneMultiple", 1},
    {u"toneAdditional", 2},
    {u"toneOffsetMultiple", 3},
    {u"toneGamma", 4},
};

// The order must match the argument indexes in ImagePair's default branch: source 0, x 1, y 2,
// rectangle 3.
constexpr const char16_t* kImageTwoImageArguments =
    u"Image imgSrc, int x = 0, int y = 0, Rect rctSrc = null";

// Parameter defaults exist twice, in these signature texts and as the fallback in the natives'
// odArgInteger calls, for example depth 32 or quality 0x100; change both together. Argument order
// matters too, since natives read by index. Entries with a null return type are the constructor
// and the methods that return nothing.
constexpr ODNativeMethodEntry kImageMethods[] = {
    {u"<init>", nullptr, u"", &ImageConstruct, kODMethodPlain},
    {u"getFrameCount", u"int", u"", &ImageGetFrameCount, kODMethodConst},
    {u"getSequenceTable", u"int[]", u"", &ImageGetSequenceTable, kODMethodConst},
    {u"getTotalTime", u"long", u"", &ImageGetTotalTime, kODMethodConst},
    {u"frameFromMilliSec", u"int", u"long msec", &ImageFrameFromMilliSec, kODMethodConst},
    {u"selectFrame", u"boolean", u"int iFrame, int iSide = Image.stereoRight", &ImageSelectFrame,
     kODMethodPlain},
    {u"getSelectedFrame", u"int", u"int[] side = null", &ImageGetSelectedFrame, kODMethodConst},
    {u"getImageSize", u"Size", u"", &ImageGetImageSize, kODMethodConst},
    {u"getImageInfo", u"boolean", u"Image.BufferInfo imginf", &ImageGetImageInfo, kODMethodConst},
    {u"getPaletteTable", u"int[]", u"", &ImageGetPaletteTable, kODMethodConst},
    {u"lockBuffer", u"Uint8Pointer",
     u"Image.BufferInfo imginf, int flags = Image.lockReadWrite, Rect rect = null",
     &ImageLockBuffer, kODMethodPlain},
    {u"unlockBuffer", u"boolean", u"int flags = Image.lockReadWrite", &ImageUnlockBuffer,
     kODMethodPlain},
    {u"newReference", u"Image",
     u"Rect rectClip = null, int iFrame = -1, int iSide = Image.stereoRight", &ImageNewReference,
     kODMethodPlain},
    {u"normalizeToTexture", nullptr, u"int nFlags = 0",
     &ImageNormalize<&MGLImageObject::NormalizeToTexture>, kODMethodPlain},
    {u"normalizeToMipmapTexture", nullptr, u"int nFlags = 0",
     &ImageNormalize<&MGLImageObject::NormalizeToMipmapTexture>, kODMethodPlain},
    {u"normalizeToRenderTarget", nullptr, u"int nFlags = 0",
     &ImageNormalize<&MGLImageObject::NormalizeToRenderTarget>, kODMethodPlain},
    {u"createBuffer", u"boolean",
     u"Image.BufferInfo imginf, int nFlags = Image.bufferOnMemory, int countFrame = 1, "
     u"long msecLong = 0",
     &ImageCreateBuffer, kODMethodPlain},
    {u"createImage", u"boolean",
     u"int width, int height, int format = Image.formatDefaultRGBA, int depth = 32, "
     u"int nFlags = Image.bufferOnMemory, int countFrame = 1, long msecLong = 0",
     &ImageCreateImage, kODMethodPlain},
    {u"createCloneBuffer", u"boolean", u"Image src, int nFlags = Image.bufferOnMemory",
     &ImageCreateCloneBuffer, kODMethodPlain},
    {u"releaseBuffer", nullptr, u"", &ImageReleaseBuffer, kODMethodPlain},
    {u"setPaletteTable", nullptr, u"int[] palette", &ImageSetPaletteTable, kODMethodPlain},
    {u"setSequenceTable", nullptr, u"int[] seq", &ImageSetSequenceTable, kODMethodPlain},
    {u"setImageOrigin", nullptr, u"int x, int y", &ImageSetImageOrigin, kODMethodPlain},
    {u"setAnimationDuration", nullptr, u"int duration", &ImageSetAnimationDuration, kODMethodPlain},
    {u"loadImage", u"boolean", u"String file, String mime = null", &ImageLoadImage, kODMethodPlain},
    {u"readImage", u"boolean", u"InputStream is, String mime = null", &ImageReadImage,
     kODMethodPlain},
    {u"saveImage", u"boolean", u"String file, String mime = null, int quality = 0x100",
     &ImageSaveImage, kODMethodConst},
    // Until the random-access file class is installed, an output stream
    // takes the random-access file's place here.
    {u"writeImage", u"boolean", u"OutputStream file, String mime = null, int quality = 0x100",
     &ImageWriteImage, kODMethodConst},
    {u"fillImage", u"boolean", u"int argb, Rect rect = null", &ImageFillImage, kODMethodPlain},
    {u"copyImage", u"boolean", kImageTwoImageArguments, &ImagePair<imagePairCopy>, kODMethodPlain},
    {u"blendImage", u"boolean", kImageTwoImageArguments, &ImagePair<imagePairBlend>,
     kODMethodPlain},
    {u"halfBlendImage", u"boolean", kImageTwoImageArguments, &ImagePair<imagePairHalfBlend>,
     kODMethodPlain},
    {u"convertImage", u"boolean", kImageTwoImageArguments, &ImagePair<imagePairConvert>,
     kODMethodPlain},
    {u"multiplyImageRGBAlpha", u"boolean", u"", &ImageMultiplyRGBAlpha, kODMethodPlain},
    {u"blendWithAlphaChannel", u"boolean",
     u"Image imgAlpha, int fxCoefficient = 0x100, int fxIntercept = 0, int x = 0, int y = 0, "
     u"Rect rctSrc = null",
     &ImagePair<imagePairAlphaChannel>, kODMethodPlain},
    {u"filterToneTable", u"boolean",
     u"Uint8Pointer pRedTone, Uint8Pointer pGreenTone, Uint8Pointer pBlueTone, "
     u"Uint8Pointer pAlphaTone, Rect rect = null",
     &ImageFilterToneTable, kODMethodPlain},
    {u"enlargeHalfImage", u"boolean", u"Image imgSrc", &ImagePair<imagePairEnlargeHalf>,
     kODMethodPlain},
    {u"orthogonalRotate", u"boolean", u"Image imgSrc, int degAngle", &ImagePair<imagePairRotate>,
     kODMethodPlain},
};

// The overloads over the random-access file class, declared when that
// class is installed (it belongs to the system group, which runs first).
constexpr ODNativeMethodEntry kImageRandomAccessMethods[] = {
    {u"readImage", u"boolean", u"RandomAccessFile file, String mime = null", &ImageReadImage,
     kODMethodPlain},
    {u"writeImage", u"boolean", u"RandomAccessFile file, String mime = null, int quality = 0x100",
     &ImageWriteImage, kODMethodConst},
};

}  // namespace

ODImageClass::BufferInfoClass::BufferInfoClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODStructuredPointerClass(pClassOfClass, pwszName) {}
ODImageClass::BufferInfoClass::~BufferInfoClass() = default;

// The base class defines its members first, then the record's fields are added from the table,
// whose order gives the 40-byte layout checked at the top.
void ODImageClass::BufferInfoClass::DefineMembers(ODContext* pContext) {
    ODStructuredPointerClass::DefineMembers(pContext);
    ODClassDeclaration declaration;
    declaration.members = kImageInfoMembers;
    odDeclareClassMembers(this, pContext, declaration);
}

ODImageClass::ODImageClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}
ODImageClass::~ODImageClass() = default;

// Sets the native prototype first, then declares the nested class, the constants and the methods
// from the tables in one declaration.
void ODImageClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.nested = kImageNested;
    declaration.integers = kImageConstants;
    declaration.methods = kImageMethods;
    odDeclareClassMembers(this, pContext, declaration);
    // The signatures of these overloads name RandomAccessFile, so they are declared only when the
    // context already knows that class. They lead to the same natives as the stream versions,
    // which accept any object whose native part is a file interface.
    if (pContext->FindClass(u"RandomAccessFile") != nullptr) {
        ODClassDeclaration randomAccess;
        randomAccess.methods = kImageRandomAccessMethods;
        odDeclareClassMembers(this, pContext, randomAccess);
    }
    SSystem::SParserErrorTracer tracer;
    // makeToneFilter is the one method defined outside the table, since it is static and called
    // without an image.
    DefineNativeStaticFunction(pContext, &tracer, u"makeToneFilter", nullptr,
                               u"Uint8Pointer pTone, int nValue, int nType", nullptr,
                               &ImageMakeToneFilter, nullptr);
}

}  // namespace Ondrel
