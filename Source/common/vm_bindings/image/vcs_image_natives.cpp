// The natives of the VM image. Natives that read, lock or set the image run
// inside one VMMemoryScope (the image cannot have its buffers replaced
// meanwhile) and pass host copies of their records to the engine; those that
// replace buffers or wait (loading, normalisation, new objects) run outside.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/environment/s_environment.h"
#include "common/image/mgl_codec_registry.h"
#include "common/vm/vcs_context.h"
#include "common/vm_bindings/image/vcs_image_memory.h"
#include "common/vm_bindings/image/vcs_image_object.h"
#include "common/vm_bindings/system/vcs_file_object.h"

using MirelGL::MGLImageBufferInfo;
using MirelGL::MGLImageObject;
using MirelGL::MGLRect;
using MirelGL::MGLSmartImage;
using VCSMirel2::Context;
using VCSMirel2::HeldObject;
using VCSMirel2::VCSImageObject;
using VCSMirel2::vcsSetResultInt;
using VCSMirel2::vcsSetResultU64;
using VCSMirel2::vcsSlotCount;
using VCSMirel2::vcsSlotInt;
using VCSMirel2::VM_MAP_FAILED;
using VCSMirel2::VM_MAP_OK;
using VCSMirel2::VMMemoryScope;

namespace {

// `this` of a scoped native, held for the call: null when the scope was not
// admitted (the thread is being stopped).
template <class T>
T* ImageNativeThis(const VMMemoryScope& scope, const HeldObject& held) {
    // Two causes of null meet here: a scope that was not admitted and a handle that holds no T.
    // Callers answer both with the same "invalid this pointer" text.
    return scope.IsAdmitted() ? held.As<T>() : nullptr;
}

// A record mapped in a scope: its host address, null for the null pointer;
// false when a non-null pointer does not map.
bool ImageNativeMap(const VMMemoryScope& scope, uint64_t nPointer, uint64_t nBytes, void** ppHost) {
    // VM_MAP_NULL counts as success, so a true result does not promise an address. Callers set
    // *ppHost to null first and test it before they read or write through it.
    return scope.Map(nPointer, nBytes, ppHost) != VM_MAP_FAILED;
}

// A 16-byte rectangle read silently: true and the rectangle when it maps.
bool ImageNativeRect(const VMMemoryScope& scope, uint64_t nPointer, MGLRect& rect) {
    void* p = nullptr;
    // The null pointer and a pointer that does not map end alike: false, with rect left unwritten.
    // Callers then pass a null rectangle to the engine instead of raising an error.
    if (scope.Map(nPointer, sizeof(MGLRect), &p) != VM_MAP_OK) {
        return false;
    }
    std::memcpy(&rect, p, sizeof(rect));
    return true;
}

// A creation that VM code may ask for: a description creation can take
// (vcsImageCreationInfoIsSound) and separate frames that together hold no
// more than the engine's largest pixel block, each counted at no less than
// its record and its pixels at the depth, and no more of them than a side
// has pixels (the bound of a volume's layers), so that a count from VM code
// cannot make the engine allocate frame after frame until memory runs out.
// Cube maps and volumes stack their layers in one block the engine bounds.
bool ImageNativeCreationFits(const MGLImageBufferInfo& info, uint32_t nBufferFlags,
                             uint32_t nFrames) {
    // This test comes before the cube map and volume exit below, so negative or oversized sides
    // are refused for those kinds as well.
    if (!VCSMirel2::vcsImageCreationInfoIsSound(info)) {
        return false;
    }
    if (nBufferFlags & (MirelGL::bufferCubeMap | MirelGL::bufferVolume)) {
        return true;
    }
    // Starting from the size of the record keeps the cost of a frame above zero, so even frames
    // without host pixels count towards the block limit.
    uint64_t nFrameBytes = sizeof(MirelGL::MGLImageBuffer);
    if (!(nBufferFlags & MirelGL::bufferOnDeviceOnly)) {
        // Sides of 0 and a depth of 0 are charged as 1. A 100 x 50 frame at depth 32 costs (100 *
        // 32 + 7) / 8 = 400 bytes a row and 20000 bytes in all, plus the record; 10 pixels at
        // depth 1 cost 2 bytes a row.
        const uint64_t w = uint64_t(std::max(info.width, 1));
        const uint64_t h = uint64_t(std::max(info.height, 1));
        nFrameBytes += (w * std::clamp<uint64_t>(info.depth, 1, 256) + 7) / 8 * h;
    }
    // The product is formed in 64 bits and only after the count has passed the side limit, so a
    // count near 2^32 is refused before it is multiplied. A count of 0 passes both tests.
    return nFrames <= uint32_t(MirelGL::MGL_IMAGE_MAX_SIDE) &&
           uint64_t(nFrames) * nFrameBytes <= uint64_t(MirelGL::MGL_IMAGE_MAX_BLOCK_BYTES);
}

// Registers a new image made by the engine (a reference): 0 and the object
// deleted when it is no VM object.
void ImageNativeRegister(Context* c, MGLImageObject* pImage) {
    if (pImage == nullptr) {
        vcsSetResultU64(c, 0);
        return;
    }
    // Registration takes a VCSMirel2::Object, so the engine's pointer has to be cast first. Until
    // the object is registered this function owns it, which is why a failed cast deletes it.
    auto* pObject = vslDynamicCast<VCSMirel2::Object>(pImage);
    if (pObject == nullptr) {
        delete pImage;
        vcsSetResultU64(c, 0);
        return;
    }
    // No result is written on this path: it is left to the registration, and the callers set none
    // afterwards either.
    VCSMirel2::vcsRegisterNewObject(c, pObject);
}

// The simple operations on `this` with one int argument or none.
template <class Op>
const char16_t* ImageNativeSimple(Context* c, uint64_t* a, const char16_t* pwszThisError, Op op) {
    // The scope is declared before the held object, so destruction in reverse order lets the
    // object go while the scope is still open. Keep this order in the scoped natives.
    VMMemoryScope scope(c);
    HeldObject heldThis(c, a[0]);
    auto* p = ImageNativeThis<MGLImageObject>(scope, heldThis);
    if (p == nullptr) {
        return pwszThisError;
    }
    // op writes the result slot itself when the native has a result; setters such as
    // SetImageOrigin write none. On the error path above op does not run, so the slot is left as
    // it was.
    op(p);
    return nullptr;
}

// The normalisations: outside any scope (they replace buffers).
template <class Op>
const char16_t* ImageNativeNormalize(Context* c, uint64_t* a, const char16_t* pwszThisError,
                                     Op op) {
    HeldObject heldThis(c, a[0]);
    auto* p = heldThis.As<MGLImageObject>();
    if (p == nullptr) {
        return pwszThisError;
    }
    // The low 32 bits of a[1] are the one argument, and the engine's int goes back to VM code
    // unchanged.
    vcsSetResultInt(c, op(p, uint32_t(a[1])));
    return nullptr;
}

}  // namespace

// Produces the head of one native. a[0] is the handle of `this` and the arguments follow from
// a[1], except in the two IsLoadable natives, which have no `this` and take their text in a[0].
// Returning null means the call was carried out; returning a text reports an error to the caller.
#define IMAGE_NATIVE(Name) \
    const char16_t* vcs_nakedcall_MirelGL_Image_##Name(Context* c, uint64_t* a)

IMAGE_NATIVE(GetFrameCount) {
    return ImageNativeSimple(c, a, u"invalid this pointer at Image::GetFrameCount",
                             [&](MGLImageObject* p) { vcsSetResultU64(c, p->GetFrameCount()); });
}

IMAGE_NATIVE(GetSequenceLength) {
    return ImageNativeSimple(
        c, a, u"invalid this pointer at Image::GetSequenceLength",
        [&](MGLImageObject* p) { vcsSetResultU64(c, p->GetSequenceLength()); });
}

IMAGE_NATIVE(GetSequenceTable) {
    VMMemoryScope scope(c);
    HeldObject heldThis(c, a[0]);
    auto* p = ImageNativeThis<MGLImageObject>(scope, heldThis);
    if (p == nullptr) {
        return u"invalid this pointer at Image::GetSequenceTable";
    }
    const uint64_t nCount = vcsSlotCount(a[2]);
    void* pTable = nullptr;
    // A count of 0 skips the mapping, so a bad pointer with no entries is not an error. pTable
    // then stays null and the call becomes a query, just as with a null pointer.
    if (nCount != 0 && !ImageNativeMap(scope, a[1], nCount * 4, &pTable)) {
        return u"invalid pointer for Image::GetSequenceTable";
    }
    uint32_t nCopied = 0;
    if (pTable == nullptr) {
        nCopied = p->GetSequenceTable(nullptr, uint32_t(nCount));
    } else {
        // The host table is as long as the smaller of the VM's count and the sequence, so a large
        // count does not cause a large allocation: a count of 1000 on a sequence of 12 allocates
        // 12 entries. The VM memory must still hold all 1000, because the mapping above asked for
        // 4000 bytes.
        std::vector<int32_t> table(std::min<uint64_t>(nCount, p->GetSequenceLength()));
        // The table is empty here when the sequence has no entries, since a mapped pointer implies
        // a count above 0. The engine is then asked with null and 0 instead of the data pointer of
        // an empty vector.
        nCopied = table.empty() ? p->GetSequenceTable(nullptr, 0)
                                : p->GetSequenceTable(table.data(), uint32_t(table.size()));
        if (nCopied != 0) {
            std::memcpy(pTable, table.data(), size_t(nCopied) * 4);
        }
    }
    vcsSetResultU64(c, nCopied);
    return nullptr;
}

IMAGE_NATIVE(GetTotalTime) {
    return ImageNativeSimple(c, a, u"invalid this pointer at Image::GetTotalTime",
                             [&](MGLImageObject* p) { vcsSetResultU64(c, p->GetTotalTime()); });
}

// a[1] is passed with all its 64 bits. The frame goes through uint32_t before it is widened, so -1
// reaches the result slot as 0xFFFFFFFF with the upper half zero, not as 64 set bits.
IMAGE_NATIVE(FrameFromMilliSec) {
    return ImageNativeSimple(
        c, a, u"invalid this pointer at Image::FrameFromMilliSec",
        [&](MGLImageObject* p) { vcsSetResultU64(c, uint32_t(p->FrameFromMilliSec(a[1]))); });
}

IMAGE_NATIVE(SelectFrame) {
    return ImageNativeSimple(
        c, a, u"invalid this pointer at Image::SelectFrame", [&](MGLImageObject* p) {
            vcsSetResultInt(c, p->SelectFrame(vcsSlotInt(a[1]), vcsSlotInt(a[2])));
        });
}

IMAGE_NATIVE(GetSelectedFrame) {
    VMMemoryScope scope(c);
    HeldObject heldThis(c, a[0]);
    auto* p = ImageNativeThis<MGLImageObject>(scope, heldThis);
    if (p == nullptr) {
        return u"invalid this pointer at Image::GetSelectedFrame";
    }
    int32_t iSide = 0;
    const int32_t iFrame = p->GetSelectedFrame(&iSide);
    void* pSide = nullptr;
    // The side is an optional output: a null pointer or one that does not map is skipped silently
    // and the frame is still returned. VM code receives the side as an 8-byte integer, so the
    // 32-bit value is sign-extended before the copy.
    if (scope.Map(a[1], 8, &pSide) == VM_MAP_OK) {
        const int64_t nSide = iSide;
        std::memcpy(pSide, &nSide, 8);
    }
    vcsSetResultU64(c, uint32_t(iFrame));
    return nullptr;
}

IMAGE_NATIVE(GetImageInfo) {
    VMMemoryScope scope(c);
    HeldObject heldThis(c, a[0]);
    auto* p = ImageNativeThis<MGLImageObject>(scope, heldThis);
    if (p == nullptr) {
        return u"invalid this pointer at Image::GetImageInfo";
    }
    void* pRecord = nullptr;
    if (!ImageNativeMap(scope, a[1], sizeof(MGLImageBufferInfo), &pRecord)) {
        return u"invalid pointer for Image::GetImageInfo";
    }
    MGLImageBufferInfo info{};
    // The record is copied in before the call and back after it, so fields the engine does not
    // write keep the values VM code had there. A null record is allowed and reaches the engine as
    // null.
    if (pRecord != nullptr) {
        std::memcpy(&info, pRecord, sizeof(info));
    }
    const int nResult = p->GetImageInfo(pRecord != nullptr ? &info : nullptr);
    // The copy back does not depend on nResult: a failed query also returns whatever the engine
    // left in the host copy.
    if (pRecord != nullptr) {
        std::memcpy(pRecord, &info, sizeof(info));
    }
    vcsSetResultInt(c, nResult);
    return nullptr;
}

IMAGE_NATIVE(GetPaletteTable) {
    VMMemoryScope scope(c);
    HeldObject heldThis(c, a[0]);
    auto* p = ImageNativeThis<MGLImageObject>(scope, heldThis);
    if (p == nullptr) {
        return u"invalid this pointer at Image::GetPaletteTable";
    }
    const uint64_t nCount = vcsSlotCount(a[2]);
    void* pTable = nullptr;
    if (nCount != 0 && !ImageNativeMap(scope, a[1], nCount * 4, &pTable)) {
        return u"invalid pointer for Image::GetPaletteTable";
    }
    uint32_t nCopied;
    if (pTable == nullptr) {
        nCopied = p->GetPaletteTable(nullptr, uint32_t(nCount));
    } else {
        // The engine fills a local table of at most 256 entries. With a count of 1000 the mapping
        // must cover 4000 bytes, but the engine is asked for 256. The outer minimum limits the
        // returned count too, so the memcpy cannot read past the local table.
        uint32_t entries[256] = {};
        nCopied = std::min<uint32_t>(
            p->GetPaletteTable(entries, uint32_t(std::min<uint64_t>(nCount, 256))), 256);
        std::memcpy(pTable, entries, size_t(nCopied) * 4);
    }
    vcsSetResultU64(c, nCopied);
    return nullptr;
}

IMAGE_NATIVE(LockBuffer) {
    VMMemoryScope scope(c);
    HeldObject heldThis(c, a[0]);
    // The type is MGLSmartImage here, because the pixel offset below needs the image buffer behind
    // the lock.
    auto* p = ImageNativeThis<MGLSmartImage>(scope, heldThis);
    if (p == nullptr) {
        return u"invalid this pointer at Image::LockBuffer";
    }
    void* pRecord = nullptr;
    if (!ImageNativeMap(scope, a[1], sizeof(MGLImageBufferInfo), &pRecord)) {
        return u"invalid pointer for Image::LockBuffer";
    }
    MGLRect rect;
    // The rectangle is optional: when it is null or does not map, the engine is given a null
    // rectangle and the lock goes on.
    const bool bRect = ImageNativeRect(scope, a[3], rect);
    MGLImageBufferInfo info{};
    if (pRecord != nullptr) {
        std::memcpy(&info, pRecord, sizeof(info));
    }
    auto* pLocked = static_cast<uint8_t*>(p->LockBuffer(pRecord != nullptr ? &info : nullptr,
                                                        uint32_t(a[2]), bRect ? &rect : nullptr));
    // The engine's description of the locked pixels goes back to VM code even when the lock
    // failed; the result slot tells the two cases apart.
    if (pRecord != nullptr) {
        std::memcpy(pRecord, &info, sizeof(info));
    }
    const MirelGL::MGLImageBuffer* pBuffer = p->GetImageBuffer();
    // The VM pointer is built from the distance between the locked pixel and the first pixel of
    // the buffer, so both addresses must exist. Otherwise the result is the null pointer, not an
    // error text.
    if (pLocked == nullptr || pBuffer == nullptr || pBuffer->pImage == nullptr) {
        vcsSetResultU64(c, 0);
        return nullptr;
    }
    // The pixels are the memory of the image's handle, from its first pixel.
    const uint32_t nOffset = uint32_t(a[0]) + uint32_t(pLocked - pBuffer->pImage);
    // The upper half of the handle names the memory and the lower half is the offset, added in 32
    // bits so that no carry reaches the upper half. With a handle of 0x0000000500000000 and a
    // locked pixel 0x1000 bytes into the buffer, VM code gets 0x0000000500001000.
    vcsSetResultU64(c, (a[0] & 0xFFFFFFFF00000000ull) | nOffset);
    return nullptr;
}

IMAGE_NATIVE(FlushBuffer) {
    return ImageNativeSimple(
        c, a, u"invalid this pointer at Image::FlushBuffer",
        [&](MGLImageObject* p) { vcsSetResultInt(c, p->FlushBuffer(uint32_t(a[1]))); });
}

IMAGE_NATIVE(UnlockBuffer) {
    return ImageNativeSimple(
        c, a, u"invalid this pointer at Image::UnlockBuffer",
        [&](MGLImageObject* p) { vcsSetResultInt(c, p->UnlockBuffer(uint32_t(a[1]))); });
}

IMAGE_NATIVE(ReadFrameBuffer) {
    VMMemoryScope scope(c);
    HeldObject heldThis(c, a[0]);
    auto* p = ImageNativeThis<MGLSmartImage>(scope, heldThis);
    if (p == nullptr) {
        return u"invalid this pointer at Image::ReadFrameBuffer";
    }
    void* pRecord = nullptr;
    if (!ImageNativeMap(scope, a[1], sizeof(MGLImageBufferInfo), &pRecord)) {
        return u"invalid pointer for Image::ReadFrameBuffer";
    }
    MGLImageBufferInfo info{};
    if (pRecord != nullptr) {
        std::memcpy(&info, pRecord, sizeof(info));
    }
    // This test must precede the mapping, because vcsMapImageBlock returns null for a null pointer
    // too and the call would end with an error text. Here VM code gets the result 1 and the engine
    // is not called.
    if (a[2] == 0) {
        vcsSetResultInt(c, 1);
        return nullptr;
    }
    // The whole frame the record describes must lie in the memory, from
    // the lowest to the highest byte its rows touch.
    uint8_t* pPixels = VCSMirel2::vcsMapImageBlock(scope, a[2], info);
    // Null also stands for a description no block can hold, such as a negative side or overlapping
    // rows. With width 100, depth 32, pixel pitch 4, line pitch -400 and height 10, the mapping
    // starts 3600 bytes below the VM pointer and covers 4000; pPixels is the address of the first
    // row, 3600 bytes into it.
    if (pPixels == nullptr) {
        return u"invalid pointer for Image::ReadFrameBuffer";
    }
    // The engine works on the host copy of the description, and unlike LockBuffer nothing is
    // copied back to the VM record.
    vcsSetResultInt(c, p->ReadFrameBuffer(pRecord != nullptr ? &info : nullptr, pPixels,
                                          vcsSlotInt(a[3]), vcsSlotInt(a[4])));
    return nullptr;
}

IMAGE_NATIVE(NewReference) {
    HeldObject heldThis(c, a[0]);
    auto* p = heldThis.As<MGLImageObject>();
    if (p == nullptr) {
        return u"invalid this pointer at Image::NewReference";
    }
    MGLRect rect;
    bool bRect;
    {
        // The scope covers just the reading of the rectangle and closes with this block, before
        // the world lock is taken and the engine makes the new object. rect is a host copy, so it
        // stays valid afterwards.
        VMMemoryScope scope(c);
        bRect = ImageNativeRect(scope, a[1], rect);
    }
    // The lock lasts to the end of the function, so the new reference is both made and registered
    // under it.
    VCSMirel2::WorldLock world;
    ImageNativeRegister(
        c, p->NewReference(bRect ? &rect : nullptr, vcsSlotInt(a[2]), vcsSlotInt(a[3])));
    return nullptr;
}

IMAGE_NATIVE(NormalizeToTexture) {
    return ImageNativeNormalize(
        c, a, u"invalid this pointer at Image::NormalizeToTexture",
        [](MGLImageObject* p, uint32_t n) { return p->NormalizeToTexture(n); });
}

IMAGE_NATIVE(NormalizeToMipmapTexture) {
    return ImageNativeNormalize(
        c, a, u"invalid this pointer at Image::NormalizeToMipmapTexture",
        [](MGLImageObject* p, uint32_t n) { return p->NormalizeToMipmapTexture(n); });
}

IMAGE_NATIVE(NormalizeToRenderTarget) {
    return ImageNativeNormalize(
        c, a, u"invalid this pointer at Image::NormalizeToRenderTarget",
        [](MGLImageObject* p, uint32_t n) { return p->NormalizeToRenderTarget(n); });
}

IMAGE_NATIVE(DenormalizeForTexture) {
    return ImageNativeNormalize(
        c, a, u"invalid this pointer at Image::DenormalizeForTexture",
        [](MGLImageObject* p, uint32_t n) { return p->DenormalizeForTexture(n); });
}

IMAGE_NATIVE(CreateBuffer) {
    HeldObject heldThis(c, a[0]);
    auto* p = heldThis.As<MGLImageObject>();
    if (p == nullptr) {
        return u"invalid this pointer at Image::CreateBuffer";
    }
    MGLImageBufferInfo info{};
    // The record is read by a copy, not through a scope of this function, so that no scope is open
    // here when the engine replaces the buffers.
    const VCSMirel2::VMMapStatus n = VCSMirel2::vcsCopyFromVM(c, a[1], &info, sizeof(info));
    if (n == VM_MAP_FAILED) {
        return u"invalid pointer for Image::CreateBuffer";
    }
    // A description creation cannot take fails as the engine fails it,
    // before the engine sees it.
    if (n == VM_MAP_OK && !ImageNativeCreationFits(info, uint32_t(a[2]), uint32_t(a[3]))) {
        // The result 1 reports the failure as a value; an error text is kept for a bad `this` or a
        // record that does not map.
        vcsSetResultInt(c, 1);
        return nullptr;
    }
    // A null record skips the check above and reaches the engine as null. The flags and the frame
    // count are cut to 32 bits, while a[4] is passed whole.
    vcsSetResultInt(
        c, p->CreateBuffer(n == VM_MAP_OK ? &info : nullptr, uint32_t(a[2]), uint32_t(a[3]), a[4]));
    return nullptr;
}

IMAGE_NATIVE(ReleaseBuffer) {
    HeldObject heldThis(c, a[0]);
    auto* p = heldThis.As<MGLImageObject>();
    if (p == nullptr) {
        return u"invalid this pointer at Image::ReleaseBuffer";
    }
    // Called outside any scope, since it gives up the buffers. The native has no result, so the
    // slot is not written.
    p->ReleaseBuffer();
    return nullptr;
}

IMAGE_NATIVE(GetBufferFlags) {
    return ImageNativeSimple(c, a, u"invalid this pointer at Image::GetBufferFlags",
                             [&](MGLImageObject* p) { vcsSetResultU64(c, p->GetBufferFlags()); });
}

IMAGE_NATIVE(SetPaletteTable) {
    VMMemoryScope scope(c);
    HeldObject heldThis(c, a[0]);
    auto* p = ImageNativeThis<MGLImageObject>(scope, heldThis);
    if (p == nullptr) {
        return u"invalid this pointer at Image::SetPaletteTable";
    }
    const uint64_t nCount = vcsSlotCount(a[2]);
    void* pTable = nullptr;
    if (nCount != 0 && !ImageNativeMap(scope, a[1], nCount * 4, &pTable)) {
        return u"invalid pointer for Image::SetPaletteTable";
    }
    uint32_t entries[256] = {};
    // Entries past the 256th are ignored, although the mapping above has already required them to
    // lie in the memory. A count of 300 must map 1200 bytes, of which 1024 are copied.
    const uint32_t n = uint32_t(std::min<uint64_t>(nCount, 256));
    if (pTable != nullptr) {
        std::memcpy(entries, pTable, size_t(n) * 4);
    }
    // Without a table the engine gets null together with the count as VM code gave it, not the
    // count cut to 256. A count of 0 takes this path even with a non-null pointer, because nothing
    // was mapped.
    vcsSetResultU64(c, p->SetPaletteTable(pTable != nullptr ? entries : nullptr,
                                          pTable != nullptr ? n : uint32_t(nCount)));
    return nullptr;
}

IMAGE_NATIVE(SetSequenceTable) {
    VMMemoryScope scope(c);
    HeldObject heldThis(c, a[0]);
    auto* p = ImageNativeThis<MGLImageObject>(scope, heldThis);
    if (p == nullptr) {
        return u"invalid this pointer at Image::SetSequenceTable";
    }
    const uint64_t nCount = vcsSlotCount(a[2]);
    void* pTable = nullptr;
    if (nCount != 0 && !ImageNativeMap(scope, a[1], nCount * 4, &pTable)) {
        return u"invalid pointer for Image::SetSequenceTable";
    }
    // Null and a count of 0 both arrive here, and the engine sees a null table with the count VM
    // code passed. The native has no result on either path.
    if (pTable == nullptr) {
        p->SetSequenceTable(nullptr, uint32_t(nCount));
        return nullptr;
    }
    // The allocation follows the mapping on purpose: once nCount * 4 bytes are known to lie in VM
    // memory, the size of that memory bounds the vector.
    std::vector<int32_t> table(static_cast<size_t>(nCount));
    std::memcpy(table.data(), pTable, size_t(nCount) * 4);
    p->SetSequenceTable(table.data(), uint32_t(nCount));
    return nullptr;
}

IMAGE_NATIVE(SetImageOrigin) {
    return ImageNativeSimple(
        c, a, u"invalid this pointer at Image::SetImageOrigin",
        [&](MGLImageObject* p) { p->SetImageOrigin(vcsSlotInt(a[1]), vcsSlotInt(a[2])); });
}

IMAGE_NATIVE(SetAnimationDuration) {
    return ImageNativeSimple(c, a, u"invalid this pointer at Image::SetAnimationDuration",
                             [&](MGLImageObject* p) { p->SetAnimationDuration(vcsSlotInt(a[1])); });
}

IMAGE_NATIVE(NormalizeFormat) {
    HeldObject heldThis(c, a[0]);
    auto* p = heldThis.As<VCSImageObject>();
    if (p == nullptr) {
        return u"invalid this pointer at Image::NormalizeFormat";
    }
    vcsSetResultInt(c, p->NormalizeFormat(uint32_t(a[1]), uint32_t(a[2]), uint32_t(a[3]),
                                          uint32_t(a[4]), uint32_t(a[4])));
    return nullptr;
}

IMAGE_NATIVE(NewAnimationReference) {
    HeldObject heldThis(c, a[0]);
    auto* p = heldThis.As<VCSImageObject>();
    if (p == nullptr) {
        return u"invalid this pointer at Image::NewAnimationReference";
    }
    const uint64_t nCount = vcsSlotCount(a[2]);
    std::vector<MGLRect> rects;
    // pTable is dereferenced only inside the scope below. After the scope closes, the code uses it
    // merely as a flag that VM code supplied a table, because the mapped address may no longer be
    // used.
    void* pTable = nullptr;
    {
        VMMemoryScope scope(c);
        if (nCount != 0 && !ImageNativeMap(scope, a[1], nCount * 16, &pTable)) {
            return u"invalid pointer for Image::NewAnimationReference";
        }
        if (pTable != nullptr) {
            // The rectangles are copied to the host so that the engine can read and write them
            // after the scope has closed.
            rects.resize(size_t(nCount));
            std::memcpy(rects.data(), pTable, size_t(nCount) * 16);
        }
    }
    MirelGL::MGLImageObject* pNew;
    {
        // The world lock covers the making of the object alone. It is released before the
        // rectangles are copied out and the object is registered.
        VCSMirel2::WorldLock world;
        // Without a table the count is forced to 0, so a null pointer with a count of 5 reaches
        // the engine as null and 0.
        pNew = p->NewAnimationReference(pTable != nullptr ? rects.data() : nullptr,
                                        pTable != nullptr ? uint32_t(nCount) : 0);
    }
    // The engine wrote the rectangles of the frames in its root.
    if (pNew != nullptr && pTable != nullptr) {
        // The write goes through the VM pointer again, since the scope that mapped the table is
        // closed. If the engine made no object, the VM's table stays as it was.
        VCSMirel2::vcsCopyToVM(c, a[1], rects.data(), nCount * 16);
    }
    ImageNativeRegister(c, pNew);
    return nullptr;
}

IMAGE_NATIVE(LoadImage) {
    // Held only until the source is opened: a release meanwhile returns at
    // once and the load fails.
    VCSMirel2::ObjectCall<VCSImageObject> call(c, a[0]);
    if (!call) {
        return u"invalid this pointer at Image::LoadImageA";
    }
    SSystem::SString strPath, strType;
    // Only a path that does not map is refused here; a null path pointer goes on to the load.
    if (VCSMirel2::vcsReadInputText(c, a[1], strPath) == VM_MAP_FAILED) {
        return u"invalid pointer for Image::LoadImageA";
    }
    // The type is optional: a null pointer and one that does not map both make bType false, and
    // the loader gets a null type instead of an error.
    const bool bType = VCSMirel2::vcsReadInputText(c, a[2], strType) == VM_MAP_OK;
    // A context without a VM has no environment, and the loader is then given null.
    SSystem::SEnvironmentInterface* pEnvironment =
        c->vm != nullptr ? c->vm->GetEnvironment() : nullptr;
    // The call object itself is handed over, not a plain image pointer, so that the loader can let
    // go of the image once the source is open.
    const int nResult = VCSImageObject::LoadImageInCall(
        call, pEnvironment, strPath, bType ? strType.GetText() : nullptr, uint32_t(a[3]));
    // Every failure code becomes 1 here, whereas ReadImage passes its code on unchanged.
    vcsSetResultInt(c, nResult == 0 ? 0 : 1);
    return nullptr;
}

IMAGE_NATIVE(ReadImage) {
    VCSMirel2::ObjectCall<VCSImageObject> call(c, a[0]);
    if (!call) {
        return u"invalid this pointer at Image::ReadImage";
    }
    // The file is held while a view of it is made; a file that may block
    // for ever is then read through the view, which a release of the file
    // ends, and the file's wrapper is let go.
    HeldObject heldFile(c, a[1]);
    auto* pFile = heldFile.As<SSystem::SFileInterface>();
    if (pFile == nullptr) {
        return u"invalid object pointer at Image::ReadImage";
    }
    // The view is owned by this function and destroyed when it returns, so pFile stays valid
    // throughout ReadImageInCall.
    const std::unique_ptr<SSystem::SFileInterface> view(
        VCSMirel2::vcsNewReleasableFileView(heldFile.Get()));
    // Without a view the file is read directly and heldFile keeps it for the whole call. With one,
    // pFile must point to the view before the hold is given up, because the old pointer is no
    // longer protected after Leave.
    if (view != nullptr) {
        pFile = view.get();
        heldFile.Leave();
    }
    SSystem::SString strType;
    const bool bType = VCSMirel2::vcsReadInputText(c, a[2], strType) == VM_MAP_OK;
    vcsSetResultInt(c, VCSImageObject::ReadImageInCall(
                           call, pFile, bType ? strType.GetText() : nullptr, uint32_t(a[3])));
    return nullptr;
}

IMAGE_NATIVE(IsLoadableFileExtension) {
    SSystem::SString strText;
    // a[0] is the text itself, as there is no `this`. The status of the read is not looked at: the
    // lookup runs on whatever strText holds, and the answer is true when a decoder is found.
    VCSMirel2::vcsReadInputText(c, a[0], strText);
    VCSMirel2::vcsSetResultBool(
        c, MirelGL::MGLImageDecoderManager::FindDecoderByExtension(strText) != nullptr);
    return nullptr;
}

IMAGE_NATIVE(IsLoadableMIMEType) {
    SSystem::SString strText;
    VCSMirel2::vcsReadInputText(c, a[0], strText);
    VCSMirel2::vcsSetResultBool(
        c, MirelGL::MGLImageDecoderManager::FindDecoderByMIMEType(strText) != nullptr);
    return nullptr;
}

IMAGE_NATIVE(FlushImageObject) {
    HeldObject heldThis(c, a[0]);
    auto* p = heldThis.As<VCSImageObject>();
    if (p == nullptr) {
        return u"invalid this pointer at Image::FlushImageObject";
    }
    // Runs outside any scope and writes no result; the error text for a bad `this` is the one
    // outcome VM code can see.
    p->FlushImageObject();
    return nullptr;
}

#undef IMAGE_NATIVE
