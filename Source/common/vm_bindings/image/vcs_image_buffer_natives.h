// The pixel-function natives: the engine's pixel functions on image buffers
// that VM code describes itself (the pixels of a locked VM image or any
// block of VM memory) through VMImageBuffer records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/image/mgl_image_buffer.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

// The 56-byte record of an image buffer in VM memory.
struct VMImageBuffer {
    MirelGL::MGLImageBufferInfo m_info;
    uint64_t m_pPalette;  // VM pointer to the palette, or 0
    uint64_t m_pImage;    // VM pointer to the first pixel, or 0
};
static_assert(sizeof(VMImageBuffer) == 56, "a VM image buffer record is 56 bytes");
static_assert(offsetof(VMImageBuffer, m_pPalette) == 40 && offsetof(VMImageBuffer, m_pImage) == 48,
              "VM image buffer record layout");

// Converts a VM record at nPointer into a cleared engine record inside a
// scope: the description copied, the pixels mapped for the whole block the
// description covers (null when the description holds no block or the
// block does not lie in one memory object), and the palette copied into
// palette (zero past the entries copied) for the engine record to point at,
// so that the engine reads its 32-bit entries from an aligned table and
// never past the VM memory: every entry up to 256 that lies in the memory
// object is copied; the palette is null when the memory object does not
// hold the entries its pixels can name (2^depth for depths up to 8, one
// entry for deeper pixels). VM_MAP_FAILED when a non-null record pointer
// does not map (the engine record is then empty); VM_MAP_NULL for the null
// pointer (an empty record).
QGX_EXPORT VMMapStatus vcsConvertImageBuffer(const VMMemoryScope& scope, uint64_t nPointer,
                                             MirelGL::MGLImageBuffer& buffer,
                                             uint32_t (&palette)[256]);

}  // namespace VCSMirel2

#define VCS_MGL_NATIVE(Name) \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_##Name(VCSMirel2::Context* c, uint64_t* a)
VCS_MGL_NATIVE(mglFillImageBuffer);
VCS_MGL_NATIVE(mglCopyImageBuffer);
VCS_MGL_NATIVE(mglBlendImageBuffer);
VCS_MGL_NATIVE(mglAdditionalBlendImageBuffer);
VCS_MGL_NATIVE(mglMultiplierBlendImageBuffer);
VCS_MGL_NATIVE(mglEnlargeHalfImageBuffer);
VCS_MGL_NATIVE(mglOrthogonalRotateImageBuffer);
VCS_MGL_NATIVE(mglConvertImageBuffer);
VCS_MGL_NATIVE(mglMultiplyImageRGBAlpha);
VCS_MGL_NATIVE(mglMakeGrayImageFromRGB);
VCS_MGL_NATIVE(mglPutImageChannelTo);
VCS_MGL_NATIVE(mglApplyToneImageFilter);
VCS_MGL_NATIVE(mglBlendWithAlphaChannel);
VCS_MGL_NATIVE(mglGaussianBlur);
#undef VCS_MGL_NATIVE
