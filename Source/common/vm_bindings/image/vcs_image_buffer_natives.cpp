// Each pixel-function native runs on VM memory inside one VMMemoryScope:
// the records are converted, the engine function runs once on the mapped
// pixels and its result (sign-extended) goes to r0. Pixel functions never
// wait, so the scope holds no VM thread back for long.
#include "common/vm_bindings/image/vcs_image_buffer_natives.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "common/image/mgl_image_convert.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/vm_bindings/image/vcs_image_memory.h"

using MirelGL::MGLImageBuffer;
using MirelGL::MGLRect;
using VCSMirel2::Context;
using VCSMirel2::vcsConvertImageBuffer;
using VCSMirel2::vcsSetResultInt;
using VCSMirel2::vcsSlotInt;
using VCSMirel2::VM_MAP_FAILED;
using VCSMirel2::VM_MAP_OK;
using VCSMirel2::VMMemoryScope;

namespace VCSMirel2 {

// Builds the engine's view of a VM image record. The buffer ends up pointing at the caller's
// palette array and into memory mapped by the scope, so both must outlive its use. The status
// returned is that of the record alone: a palette or pixel block that does not map is no error
// here.
VMMapStatus vcsConvertImageBuffer(const VMMemoryScope& scope, uint64_t nPointer,
                                  MGLImageBuffer& buffer, uint32_t (&palette)[256]) {
    // Emptied before the first return, because Buffer() below lets through a status that is
    // neither VM_MAP_OK nor VM_MAP_FAILED, and the engine function then runs on this empty buffer.
    MirelGL::mglInitEmptyImageBuffer(&buffer);
    // Entries that the copy below does not reach read as 0. The parameter is a reference to an
    // array, so sizeof gives the full 1024 bytes and not the size of a pointer.
    std::memset(palette, 0, sizeof(palette));
    void* pRecord = nullptr;
    const VMMapStatus n = scope.Map(nPointer, sizeof(VMImageBuffer), &pRecord);
    if (n != VM_MAP_OK) {
        return n;
    }
    VMImageBuffer record;
    // Copied out so that all later lines use one set of values, even if VM code writes to the
    // record meanwhile. The copy also asks no alignment of the VM pointer.
    std::memcpy(&record, pRecord, sizeof(record));
    MirelGL::mglInitImageBufferFromInfo(&buffer, &record.m_info);
    // Bytes of a palette with 2^depth entries of 4 bytes: depth 4 gives 64, depth 8 gives 1024,
    // just the size of the host array. Deeper formats ask for a single entry.
    const uint64_t nNamed = record.m_info.depth <= 8 ? uint64_t(4) << record.m_info.depth : 4;
    void* pPalette = nullptr;
    uint64_t nAvailable = 0;
    if (scope.MapAvailable(record.m_pPalette, nNamed, &pPalette, &nAvailable) == VM_MAP_OK) {
        // The cap keeps the copy inside the host array, whatever length the mapping reports.
        std::memcpy(palette, pPalette, size_t(std::min<uint64_t>(nAvailable, sizeof(palette))));
        buffer.pPalette = palette;
    }
    // The pixels are not copied: what the engine writes lands directly in VM memory, and the
    // pointer holds only while the scope is open.
    buffer.pImage = vcsMapImageBlock(scope, record.m_pImage, record.m_info);
    return VM_MAP_OK;
}

}  // namespace VCSMirel2

namespace {

// The buffers of a call, converted in slot order; the first that fails
// names its argument.
struct PixelNativeCall {
    explicit PixelNativeCall(Context* c) : scope(c) {}
    // False (and the error text set) when the record pointer does not map.
    // A call converts at most three records, each with a palette of its own.
    bool Buffer(uint64_t nPointer, MGLImageBuffer& buffer, const char16_t* pwszError) {
        // The order matters: the index is taken and advanced only after the limit test, so it
        // stays within 0 to 2. Only VM_MAP_FAILED counts as an error.
        if (!scope.IsAdmitted() || nBuffers == kMaxBuffers ||
            vcsConvertImageBuffer(scope, nPointer, buffer, palettes[nBuffers++]) == VM_MAP_FAILED) {
            pwszFailed = pwszError;
            return false;
        }
        return true;
    }
    // A rectangle read silently: null (the whole buffer) when it does not map.
    const MGLRect* Rect(uint64_t nPointer) {
        void* p = nullptr;
        if (scope.Map(nPointer, sizeof(MGLRect), &p) != VM_MAP_OK) {
            return nullptr;
        }
        // The result points at the member, so it lives as long as the call object, and a second
        // Rect() on the same object would overwrite the first.
        std::memcpy(&rect, p, sizeof(rect));
        return &rect;
    }

    // Set by mglGaussianBlur, which converts a destination, a source and a temporary buffer.
    static constexpr int kMaxBuffers = 3;
    VMMemoryScope scope;
    MGLRect rect{};
    const char16_t* pwszFailed = nullptr;
    int nBuffers = 0;
    // One array for each buffer, since each buffer keeps a pointer to its own; a shared one would
    // give the destination the source's colours. Left unset here because the conversion clears the
    // array it uses.
    uint32_t palettes[kMaxBuffers][256];
};

// The copy, the blends and the conversion: destination, source, x, y, rectangle.
template <int (*Function)(MGLImageBuffer*, const MGLImageBuffer*, int32_t, int32_t, const MGLRect*)>
const char16_t* PixelNativePair(Context* c, uint64_t* a, const char16_t* pwszDstError,
                                const char16_t* pwszSrcError) {
    PixelNativeCall call(c);
    MGLImageBuffer dst, src;
    // The || stops at the first failure, so a bad destination is reported even when the source is
    // bad too.
    if (!call.Buffer(a[0], dst, pwszDstError) || !call.Buffer(a[1], src, pwszSrcError)) {
        return call.pwszFailed;
    }
    // Reached only when the records were accepted. An error code of the engine function is an
    // ordinary result in r0, not an error text.
    vcsSetResultInt(c, Function(&dst, &src, vcsSlotInt(a[2]), vcsSlotInt(a[3]), call.Rect(a[4])));
    return nullptr;
}

// The one-buffer functions.
template <int (*Function)(MGLImageBuffer*)>
const char16_t* PixelNativeSingle(Context* c, uint64_t* a, const char16_t* pwszError) {
    PixelNativeCall call(c);
    MGLImageBuffer dst;
    if (!call.Buffer(a[0], dst, pwszError)) {
        return call.pwszFailed;
    }
    vcsSetResultInt(c, Function(&dst));
    return nullptr;
}

}  // namespace

// Pastes the name into the function name that the header declares and the binding table refers to,
// and supplies the parameters c and a used in the bodies.
#define MGL_NATIVE(Name) const char16_t* vcs_nakedcall_MirelGL_##Name(Context* c, uint64_t* a)

MGL_NATIVE(mglFillImageBuffer) {
    PixelNativeCall call(c);
    MGLImageBuffer buffer;
    if (!call.Buffer(a[0], buffer, u"invalid pointer for imgbuf of mglFillImageBuffer")) {
        return call.pwszFailed;
    }
    void* pPixel = nullptr;
    // Only VM_MAP_FAILED is an error; another status that leaves pPixel null passes a null pixel
    // on to the engine.
    if (call.scope.Map(a[1], 4, &pPixel) == VM_MAP_FAILED) {
        return u"invalid pointer for pxcmp of mglFillImageBuffer";
    }
    uint32_t nPixel = 0;
    if (pPixel != nullptr) {
        // A host copy keeps the fill value steady even when the VM pixel lies inside the buffer
        // being filled.
        std::memcpy(&nPixel, pPixel, 4);
    }
    vcsSetResultInt(c, MirelGL::mglFillImageBuffer(&buffer, pPixel != nullptr ? &nPixel : nullptr,
                                                   call.Rect(a[2])));
    return nullptr;
}

MGL_NATIVE(mglCopyImageBuffer) {
    return PixelNativePair<&MirelGL::mglCopyImageBuffer>(
        c, a, u"invalid pointer for imgDst of mglCopyImageBuffer",
        u"invalid pointer for imgSrc of mglCopyImageBuffer");
}

MGL_NATIVE(mglBlendImageBuffer) {
    return PixelNativePair<&MirelGL::mglBlendImageBuffer>(
        c, a, u"invalid pointer for imgDst of mglBlendImageBuffer",
        u"invalid pointer for imgSrc of mglBlendImageBuffer");
}

MGL_NATIVE(mglAdditionalBlendImageBuffer) {
    return PixelNativePair<&MirelGL::mglAdditionalBlendImageBuffer>(
        c, a, u"invalid pointer for imgDst of mglAdditionalBlendImageBuffer",
        u"invalid pointer for imgSrc of mglAdditionalBlendImageBuffer");
}

MGL_NATIVE(mglMultiplierBlendImageBuffer) {
    return PixelNativePair<&MirelGL::mglMultiplierBlendImageBuffer>(
        c, a, u"invalid pointer for imgDst of mglMultiplierBlendImageBuffer",
        u"invalid pointer for imgSrc of mglMultiplierBlendImageBuffer");
}

MGL_NATIVE(mglEnlargeHalfImageBuffer) {
    PixelNativeCall call(c);
    MGLImageBuffer dst, src;
    if (!call.Buffer(a[0], dst, u"invalid pointer for imgDst of mglEnlargeHalfImageBuffer") ||
        !call.Buffer(a[1], src, u"invalid pointer for imgSrc of mglEnlargeHalfImageBuffer")) {
        return call.pwszFailed;
    }
    vcsSetResultInt(c, MirelGL::mglEnlargeHalfImageBuffer(&dst, &src));
    return nullptr;
}

MGL_NATIVE(mglOrthogonalRotateImageBuffer) {
    PixelNativeCall call(c);
    MGLImageBuffer dst, src;
    if (!call.Buffer(a[0], dst, u"invalid pointer for imgDst of mglOrthogonalRotateImageBuffer") ||
        !call.Buffer(a[1], src, u"invalid pointer for imgSrc of mglOrthogonalRotateImageBuffer")) {
        return call.pwszFailed;
    }
    vcsSetResultInt(c, MirelGL::mglOrthogonalRotateImageBuffer(&dst, &src, vcsSlotInt(a[2])));
    return nullptr;
}

MGL_NATIVE(mglConvertImageBuffer) {
    return PixelNativePair<&MirelGL::mglConvertImageBuffer>(
        c, a, u"invalid pointer for imgDst of mglConvertImageBuffer",
        u"invalid pointer for imgSrc of mglConvertImageBuffer");
}

MGL_NATIVE(mglMultiplyImageRGBAlpha) {
    return PixelNativeSingle<&MirelGL::mglMultiplyImageRGBAlpha>(
        c, a, u"invalid pointer for imgDst of mglMultiplyImageRGBAlpha");
}

MGL_NATIVE(mglMakeGrayImageFromRGB) {
    return PixelNativeSingle<&MirelGL::mglMakeGrayImageFromRGB>(
        c, a, u"invalid pointer for imgDst of mglMakeGrayImageFromRGB");
}

MGL_NATIVE(mglPutImageChannelTo) {
    PixelNativeCall call(c);
    MGLImageBuffer dst, src;
    // The record slots are not adjacent: a[1] is an integer that goes with the destination, and
    // the source record follows in a[2].
    if (!call.Buffer(a[0], dst, u"invalid pointer for imgDst of mglPutImageChannelTo") ||
        !call.Buffer(a[2], src, u"invalid pointer for imgSrc of mglPutImageChannelTo")) {
        return call.pwszFailed;
    }
    vcsSetResultInt(
        c, MirelGL::mglPutImageChannelTo(&dst, vcsSlotInt(a[1]), &src, vcsSlotInt(a[3]),
                                         vcsSlotInt(a[4]), vcsSlotInt(a[5]), call.Rect(a[6])));
    return nullptr;
}

MGL_NATIVE(mglApplyToneImageFilter) {
    PixelNativeCall call(c);
    MGLImageBuffer buffer;
    if (!call.Buffer(a[0], buffer, u"invalid pointer for imgbuf of mglApplyToneImageFilter")) {
        return call.pwszFailed;
    }
    const MGLRect* pRect = call.Rect(a[1]);
    const uint8_t* tables[4] = {};
    for (int i = 0; i < 4; ++i) {
        void* p = nullptr;
        // Tables come from slots a[2] to a[5], 256 bytes each. One that does not map stays null,
        // and the others are used in place, so the scope must still be open during the filter.
        if (call.scope.Map(a[2 + i], 256, &p) == VM_MAP_OK) {
            tables[i] = static_cast<const uint8_t*>(p);
        }
    }
    vcsSetResultInt(c, MirelGL::mglApplyToneImageFilter(&buffer, pRect, tables[0], tables[1],
                                                        tables[2], tables[3]));
    return nullptr;
}

MGL_NATIVE(mglBlendWithAlphaChannel) {
    PixelNativeCall call(c);
    MGLImageBuffer dst, alpha;
    if (!call.Buffer(a[0], dst, u"invalid pointer for imgDst of mglBlendWithAlphaChannel") ||
        !call.Buffer(a[1], alpha, u"invalid pointer for imgAlpha of mglBlendWithAlphaChannel")) {
        return call.pwszFailed;
    }
    vcsSetResultInt(
        c, MirelGL::mglBlendWithAlphaChannel(&dst, &alpha, vcsSlotInt(a[2]), vcsSlotInt(a[3]),
                                             vcsSlotInt(a[4]), vcsSlotInt(a[5]), call.Rect(a[6])));
    return nullptr;
}

MGL_NATIVE(mglGaussianBlur) {
    PixelNativeCall call(c);
    MGLImageBuffer dst, src, temp;
    if (!call.Buffer(a[0], dst, u"invalid pointer for imgDst of mglGaussianBlur") ||
        !call.Buffer(a[1], src, u"invalid pointer for imgSrc of mglGaussianBlur") ||
        !call.Buffer(a[2], temp, u"invalid pointer for imgTemp of mglGaussianBlur")) {
        return call.pwszFailed;
    }
    double fRadius;
    // The slot carries the bits of a double, so they are copied, not converted: 1.0 arrives as
    // 0x3FF0000000000000, which a numeric cast would turn into a huge number.
    std::memcpy(&fRadius, &a[3], sizeof(fRadius));
    // A finite value beyond single precision becomes its largest value.
    if (std::isfinite(fRadius) && std::fabs(fRadius) > double(FLT_MAX)) {
        // Narrowing an out-of-range finite double to float is undefined in C++, so it is clamped
        // first with its sign kept: -1e300 becomes -FLT_MAX. Infinities and NaN skip this and go
        // on as they are.
        fRadius = std::copysign(double(FLT_MAX), fRadius);
    }
    vcsSetResultInt(c,
                    MirelGL::mglGaussianBlur(&dst, &src, &temp, float(fRadius), vcsSlotInt(a[4])));
    return nullptr;
}

#undef MGL_NATIVE
