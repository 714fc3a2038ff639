// "Image": scripts over the engine's image interface: frames, description,
// palette and sequence, pixel access through a locked buffer, creation,
// loading and saving through the codec registries, and the pixel functions
// (fill, copy, blends, conversion, tone tables, halving, quarter turns).
//
//   Image img = new Image();
//   img.createImage(64, 32);                        // 32-bit RGBA
//   img.fillImage(0xFF0000FF, new Rect(0, 0, 8, 8));
//   Image.BufferInfo info;
//   Uint8Pointer px = img.lockBuffer(info, Image.lockRead);
//   int first = px[0];                              // the top line's first byte
//   img.unlockBuffer(Image.lockRead);               // px holds nothing now
//
// A locked buffer reaches the script as a Uint8Pointer over the pixels,
// which the class takes back (the pointer's buffer then has no bytes) when
// the image is unlocked, its buffers are released or replaced, or the image
// goes away, so that no script read reaches memory the image let go of.
#pragma once

#include <cstdint>

#include "common/image/mgl_image_object.h"
#include "common/script/od_class.h"
#include "common/script/od_structure.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODNativeObject;
class ODObject;

class QGX_EXPORT ODImageClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODImageClass)
public:
    // "Image.BufferInfo": the engine's 40-byte image description.
    class QGX_EXPORT BufferInfoClass : public ODStructuredPointerClass {
        VSL_DECLARE_DYNAMIC(BufferInfoClass)
    public:
        BufferInfoClass(ODClass* pClassOfClass, const char16_t* pwszName);
        ~BufferInfoClass() override;
        void DefineMembers(ODContext* pContext) override;
    };

    explicit ODImageClass(ODClass* pClassOfClass, const char16_t* pwszName = u"Image");
    ~ODImageClass() override;
    // The prototype, "BufferInfo", the constants, the methods and the static
    // makeToneFilter.
    void DefineMembers(ODContext* pContext) override;

    // The image behind `this`, or null after raising
    // "this が Image ではありません" (unless one is pending).
    static MirelGL::MGLImageObject* CheckThis(ODContext* pContext, ODObject* pThis);
    // A new "Image" object that owns the engine image; null when the class
    // is unknown or memory runs out (the image is then deleted).
    static ODObject* WrapImage(ODContext* pContext, MirelGL::MGLImageObject* pImage);
};

// The native object owns the engine image through a holder that takes back
// the image's locked-buffer pointers before the image is deleted. False when
// the holder cannot be made (the image is then deleted).
QGX_EXPORT bool odAttachOwnedImage(ODNativeObject* pObject, MirelGL::MGLImageObject* pImage);
// Takes back every locked-buffer pointer lockBuffer gave out for the image:
// their buffers keep no bytes. Safe to call for any image, at any time.
QGX_EXPORT void odDetachImageLockViews(MirelGL::MGLImageObject* pImage);
// The number of locked-buffer pointers still attached to the image.
QGX_EXPORT uint32_t odCountImageLockViews(MirelGL::MGLImageObject* pImage);

}  // namespace Ondrel
