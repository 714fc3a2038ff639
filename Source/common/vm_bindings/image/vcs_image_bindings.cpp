/*
 * Ties VM names to C++ entry points for the image, paint-context, pixel and font classes, and
 * enters them into the VM's tables through NativeBinding. Two constant tables hold the rows, one
 * for natives and one for constructors. The getters and the registration read the same arrays, so
 * the rows a caller inspects are those that get registered. Registration calls the system bindings
 * first and then enters the image rows under a once flag, whose outcome is kept for later calls.
 * Reading the rows through a getter needs no registration before it.
 */
#include "common/vm_bindings/image/vcs_image_bindings.h"

#include <iterator>
#include <mutex>

#include "common/vm/vcs_native_binding.h"
#include "common/vm_bindings/image/vcs_font_object.h"
#include "common/vm_bindings/image/vcs_image_buffer_natives.h"
#include "common/vm_bindings/image/vcs_image_object.h"
#include "common/vm_bindings/image/vcs_paint_context_object.h"
#include "common/vm_bindings/system/vcs_system_bindings.h"

namespace {

// The rows of this library, sorted by UTF-16 code units; each native row
// declares the slots its native reads.
const VCSMirel2::NATIVE_ENTRY g_imageNatives[] = {
    {u"MirelGL_Font_EnumerateFonts", &vcs_nakedcall_MirelGL_Font_EnumerateFonts, 1},
    {u"MirelGL_Font_GetMetrics", &vcs_nakedcall_MirelGL_Font_GetMetrics, 5},
    {u"MirelGL_Font_SetStyle", &vcs_nakedcall_MirelGL_Font_SetStyle, 2},
    {u"MirelGL_Image_CreateBuffer", &vcs_nakedcall_MirelGL_Image_CreateBuffer, 5},
    {u"MirelGL_Image_DenormalizeForTexture", &vcs_nakedcall_MirelGL_Image_DenormalizeForTexture, 2},
    {u"MirelGL_Image_FlushBuffer", &vcs_nakedcall_MirelGL_Image_FlushBuffer, 2},
    {u"MirelGL_Image_FlushImageObject", &vcs_nakedcall_MirelGL_Image_FlushImageObject, 1},
    {u"MirelGL_Image_FrameFromMilliSec", &vcs_nakedcall_MirelGL_Image_FrameFromMilliSec, 2},
    {u"MirelGL_Image_GetBufferFlags", &vcs_nakedcall_MirelGL_Image_GetBufferFlags, 1},
    {u"MirelGL_Image_GetFrameCount", &vcs_nakedcall_MirelGL_Image_GetFrameCount, 1},
    {u"MirelGL_Image_GetImageInfo", &vcs_nakedcall_MirelGL_Image_GetImageInfo, 2},
    {u"MirelGL_Image_GetPaletteTable", &vcs_nakedcall_MirelGL_Image_GetPaletteTable, 3},
    {u"MirelGL_Image_GetSelectedFrame", &vcs_nakedcall_MirelGL_Image_GetSelectedFrame, 2},
    {u"MirelGL_Image_GetSequenceLength", &vcs_nakedcall_MirelGL_Image_GetSequenceLength, 1},
    {u"MirelGL_Image_GetSequenceTable", &vcs_nakedcall_MirelGL_Image_GetSequenceTable, 3},
    {u"MirelGL_Image_GetTotalTime", &vcs_nakedcall_MirelGL_Image_GetTotalTime, 1},
    {u"MirelGL_Image_IsLoadableFileExtension", &vcs_nakedcall_MirelGL_Image_IsLoadableFileExtension,
     1},
    {u"MirelGL_Image_IsLoadableMIMEType", &vcs_nakedcall_MirelGL_Image_IsLoadableMIMEType, 1},
    {u"MirelGL_Image_LoadImage", &vcs_nakedcall_MirelGL_Image_LoadImage, 4},
    {u"MirelGL_Image_LockBuffer", &vcs_nakedcall_MirelGL_Image_LockBuffer, 4},
    {u"MirelGL_Image_NewAnimationReference", &vcs_nakedcall_MirelGL_Image_NewAnimationReference, 3},
    {u"MirelGL_Image_NewReference", &vcs_nakedcall_MirelGL_Image_NewReference, 4},
    {u"MirelGL_Image_NormalizeFormat", &vcs_nakedcall_MirelGL_Image_NormalizeFormat, 5},
    {u"MirelGL_Image_NormalizeToMipmapTexture",
     &vcs_nakedcall_MirelGL_Image_NormalizeToMipmapTexture, 2},
    {u"MirelGL_Image_NormalizeToRenderTarget", &vcs_nakedcall_MirelGL_Image_NormalizeToRenderTarget,
     2},
    {u"MirelGL_Image_NormalizeToTexture", &vcs_nakedcall_MirelGL_Image_NormalizeToTexture, 2},
    {u"MirelGL_Image_ReadFrameBuffer", &vcs_nakedcall_MirelGL_Image_ReadFrameBuffer, 5},
    {u"MirelGL_Image_ReadImage", &vcs_nakedcall_MirelGL_Image_ReadImage, 4},
    {u"MirelGL_Image_ReleaseBuffer", &vcs_nakedcall_MirelGL_Image_ReleaseBuffer, 1},
    {u"MirelGL_Image_SelectFrame", &vcs_nakedcall_MirelGL_Image_SelectFrame, 3},
    {u"MirelGL_Image_SetAnimationDuration", &vcs_nakedcall_MirelGL_Image_SetAnimationDuration, 2},
    {u"MirelGL_Image_SetImageOrigin", &vcs_nakedcall_MirelGL_Image_SetImageOrigin, 3},
    {u"MirelGL_Image_SetPaletteTable", &vcs_nakedcall_MirelGL_Image_SetPaletteTable, 3},
    {u"MirelGL_Image_SetSequenceTable", &vcs_nakedcall_MirelGL_Image_SetSequenceTable, 3},
    {u"MirelGL_Image_UnlockBuffer", &vcs_nakedcall_MirelGL_Image_UnlockBuffer, 2},
    {u"MirelGL_PaintContext_AddTransformation",
     &vcs_nakedcall_MirelGL_PaintContext_AddTransformation, 3},
    {u"MirelGL_PaintContext_AttachTargetImage",
     &vcs_nakedcall_MirelGL_PaintContext_AttachTargetImage, 4},
    {u"MirelGL_PaintContext_CurrentAffine", &vcs_nakedcall_MirelGL_PaintContext_CurrentAffine, 2},
    {u"MirelGL_PaintContext_CurrentTransparency",
     &vcs_nakedcall_MirelGL_PaintContext_CurrentTransparency, 1},
    {u"MirelGL_PaintContext_DetachTargetImage",
     &vcs_nakedcall_MirelGL_PaintContext_DetachTargetImage, 1},
    {u"MirelGL_PaintContext_DrawImage", &vcs_nakedcall_MirelGL_PaintContext_DrawImage, 4},
    {u"MirelGL_PaintContext_DrawMesh", &vcs_nakedcall_MirelGL_PaintContext_DrawMesh, 8},
    {u"MirelGL_PaintContext_FillClearTarget", &vcs_nakedcall_MirelGL_PaintContext_FillClearTarget,
     3},
    {u"MirelGL_PaintContext_FillPolygon", &vcs_nakedcall_MirelGL_PaintContext_FillPolygon, 6},
    {u"MirelGL_PaintContext_FillRectangle", &vcs_nakedcall_MirelGL_PaintContext_FillRectangle, 8},
    {u"MirelGL_PaintContext_Finish", &vcs_nakedcall_MirelGL_PaintContext_Finish, 1},
    {u"MirelGL_PaintContext_Flush", &vcs_nakedcall_MirelGL_PaintContext_Flush, 1},
    {u"MirelGL_PaintContext_GetPaintFlags", &vcs_nakedcall_MirelGL_PaintContext_GetPaintFlags, 1},
    {u"MirelGL_PaintContext_GetTargetImage", &vcs_nakedcall_MirelGL_PaintContext_GetTargetImage, 1},
    {u"MirelGL_PaintContext_GetTargetZBuffer", &vcs_nakedcall_MirelGL_PaintContext_GetTargetZBuffer,
     1},
    {u"MirelGL_PaintContext_GetViewPort", &vcs_nakedcall_MirelGL_PaintContext_GetViewPort, 2},
    {u"MirelGL_PaintContext_NewContext", &vcs_nakedcall_MirelGL_PaintContext_NewContext, 0},
    {u"MirelGL_PaintContext_PopTransformation",
     &vcs_nakedcall_MirelGL_PaintContext_PopTransformation, 1},
    {u"MirelGL_PaintContext_PushTransformation",
     &vcs_nakedcall_MirelGL_PaintContext_PushTransformation, 1},
    {u"MirelGL_PaintContext_ResetTransformation",
     &vcs_nakedcall_MirelGL_PaintContext_ResetTransformation, 1},
    {u"MirelGL_PaintContext_SetPaintFlags", &vcs_nakedcall_MirelGL_PaintContext_SetPaintFlags, 2},
    {u"MirelGL_PaintContext_SetTransformation",
     &vcs_nakedcall_MirelGL_PaintContext_SetTransformation, 3},
    {u"MirelGL_mglAdditionalBlendImageBuffer", &vcs_nakedcall_MirelGL_mglAdditionalBlendImageBuffer,
     5},
    {u"MirelGL_mglApplyToneImageFilter", &vcs_nakedcall_MirelGL_mglApplyToneImageFilter, 6},
    {u"MirelGL_mglBlendImageBuffer", &vcs_nakedcall_MirelGL_mglBlendImageBuffer, 5},
    {u"MirelGL_mglBlendWithAlphaChannel", &vcs_nakedcall_MirelGL_mglBlendWithAlphaChannel, 7},
    {u"MirelGL_mglConvertImageBuffer", &vcs_nakedcall_MirelGL_mglConvertImageBuffer, 5},
    {u"MirelGL_mglCopyImageBuffer", &vcs_nakedcall_MirelGL_mglCopyImageBuffer, 5},
    {u"MirelGL_mglEnlargeHalfImageBuffer", &vcs_nakedcall_MirelGL_mglEnlargeHalfImageBuffer, 2},
    {u"MirelGL_mglFillImageBuffer", &vcs_nakedcall_MirelGL_mglFillImageBuffer, 3},
    {u"MirelGL_mglGaussianBlur", &vcs_nakedcall_MirelGL_mglGaussianBlur, 5},
    {u"MirelGL_mglMakeGrayImageFromRGB", &vcs_nakedcall_MirelGL_mglMakeGrayImageFromRGB, 1},
    {u"MirelGL_mglMultiplierBlendImageBuffer", &vcs_nakedcall_MirelGL_mglMultiplierBlendImageBuffer,
     5},
    {u"MirelGL_mglMultiplyImageRGBAlpha", &vcs_nakedcall_MirelGL_mglMultiplyImageRGBAlpha, 1},
    {u"MirelGL_mglOrthogonalRotateImageBuffer",
     &vcs_nakedcall_MirelGL_mglOrthogonalRotateImageBuffer, 3},
    {u"MirelGL_mglPutImageChannelTo", &vcs_nakedcall_MirelGL_mglPutImageChannelTo, 7},
};

// The key of each row is the class part of the native names: MirelGL_Font here goes with
// MirelGL_Font_SetStyle above. The pixel functions (MirelGL_mgl...) belong to no class and so have
// no row. The three rows stand in code-unit order, like the natives.
const VCSMirel2::CONSTRUCTOR_ENTRY g_imageConstructors[] = {
    {u"MirelGL_Font", &vcs_new_object_MirelGL_Font},
    {u"MirelGL_Image", &vcs_new_object_MirelGL_Image},
    {u"MirelGL_PaintContext", &vcs_new_object_MirelGL_PaintContext},
};

// Lets the image rows be entered once for the process. Threads that arrive during the first
// registration wait until it has finished. A registration that returns false still uses the flag
// up, so it is not tried again.
std::once_flag g_imageOnce;
// Written only inside the call_once and read only after it. That order makes the value visible to
// each calling thread, so a plain bool is enough. Reading it anywhere else would need a lock or an
// atomic.
bool g_bImageRegistered = false;

}  // namespace

// The array has static storage, so the pointer stays good and the caller must not free it. A new
// row has to go in at its code-unit place: capitals sort before small letters, which is why
// MirelGL_PaintContext_... precedes MirelGL_mgl.... Its number must cover the highest slot read:
// Font_GetMetrics reads a[0] to a[4] and declares 5.
const VCSMirel2::NATIVE_ENTRY* vcsGetImageBindingNatives(uint32_t* pCount) {
    // A null pCount is allowed, but the table has no closing row, so a caller who wants to walk it
    // must ask for the count. The count comes from the array itself and follows when rows are
    // added.
    if (pCount != nullptr) {
        *pCount = uint32_t(std::size(g_imageNatives));
    }
    return g_imageNatives;
}

// Works like the getter for the natives, with the count taken from the constructor array, at
// present 3. The two counts differ, so each must be used with its own table.
const VCSMirel2::CONSTRUCTOR_ENTRY* vcsGetImageBindingConstructors(uint32_t* pCount) {
    if (pCount != nullptr) {
        *pCount = uint32_t(std::size(g_imageConstructors));
    }
    return g_imageConstructors;
}

// Can be called repeatedly and from several threads as far as the image rows go, since the once
// flag guards them.
bool vcsRegisterImageBindings() {
    // Stands outside the once block, so it runs on each call and its result is taken anew, while
    // the image result is remembered. The value is only stored here: a false does not keep the
    // image rows from being entered.
    const bool bSystem = vcsRegisterSystemBindings();
    std::call_once(g_imageOnce, [] {
        // The constructors are tried only after the natives went in. If the natives are refused,
        // the && stops there, no constructor row is entered and the flag stays false.
        g_bImageRegistered = VCSMirel2::NativeBinding::RegisterNatives(
                                 g_imageNatives, uint32_t(std::size(g_imageNatives))) &&
                             VCSMirel2::NativeBinding::RegisterConstructors(
                                 g_imageConstructors, uint32_t(std::size(g_imageConstructors)));
    });
    // Both halves must have succeeded. With the system rows in and the image rows refused, this
    // call and each later one return false.
    return bSystem && g_bImageRegistered;
}
