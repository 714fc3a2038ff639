// The device-side companions of an image buffer record (OpenGL textures,
// DIB sections, system-memory copies, image objects) hang in a singly linked
// chain from the record; the record tells them when pixels change, when they
// must bring themselves up to date and when it changes shape or dies, and it
// deletes the chain when it dies.
//
// Chain edits and every step of a walk run under SSystem::g_csmutexGlobal;
// the interface calls of a walk run outside it. An interface that is deleted
// through the chain while a walk is inside one of its calls is deleted when
// the last such walk leaves it.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/image/mgl_image_buffer.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLImageObject;

// Kind keys of the buffer interfaces.
enum : uint32_t {
    bufferInterfaceImageObject = 4,
    bufferInterfaceSystemMemory = 16,
    bufferInterfaceDIBitmap = 256,
    bufferInterfaceOpenGLTexture = 0x1000000,
};

class QGX_EXPORT MGLImageBufferInterface : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLImageBufferInterface)
public:
    explicit MGLImageBufferInterface(uint32_t nKind = 0) : m_nKind(nKind) {}
    ~MGLImageBufferInterface() override = default;
    MGLImageBufferInterface(const MGLImageBufferInterface&) = delete;
    MGLImageBufferInterface& operator=(const MGLImageBufferInterface&) = delete;

    // A value handed on by the image's NotifyBufferInterfaces; 0 or an error.
    virtual int NotifyParameter(MGLImageBuffer* pBuffer, uint32_t nValue);
    // A rectangle (null: all) of the record changed; 0 or an error.
    virtual int NotifyModified(MGLImageBuffer* pBuffer, const MGLRect* pRect);
    // Brings the device copy up to date with the record; 0 or an error.
    virtual int CommitBuffer(MGLImageBuffer* pBuffer);
    // Copies the device contents back into the record's pixels.
    virtual int ReadBackBuffer(MGLImageBuffer* pBuffer, uint32_t nReserved);
    // The record now wants mip levels.
    virtual int RequestMipmap();
    // True: delete me when the record is reshaped by normalisation.
    virtual bool ReleaseOnReformat(MGLImageBuffer* pBuffer);
    // True: delete me when this image lets go of the record.
    virtual bool ReleaseOnImageRelease(MGLImageObject* pImage);

    MGLImageBufferInterface* m_pNext = nullptr;
    uint32_t m_nKind = 0;
    // Walks inside a call of this interface; zero when none is.
    uint32_t m_nWalks = 0;
    // Deleted through the chain while a walk was inside it: the last walk
    // to leave deletes it.
    bool m_bDeletePending = false;
};

// NotifyParameter on every interface of the record, then of its parent; the
// parent's answer for a view, else the last non-zero answer, else 0.
QGX_EXPORT int mglNotifyImageParameter(MGLImageBuffer* pBuffer, uint32_t nValue);
// NotifyModified on every interface of the record, then of its parent with
// the rectangle moved into the parent (a null rectangle becomes the view's
// whole rectangle there). Result as above.
QGX_EXPORT int mglNotifyImageModified(MGLImageBuffer* pBuffer, const MGLRect* pRect);
// CommitBuffer on every interface of each level from the record up to its
// root, each with its own level's record; the last non-zero answer, else 0.
QGX_EXPORT int mglCommitImageBuffer(MGLImageBuffer* pBuffer);
// RequestMipmap on every interface of the record and of its parent.
QGX_EXPORT int mglRequestImageMipmap(MGLImageBuffer* pBuffer);
// The first interface of the kind in the record's chain (the rectangle is
// then the whole record) or, unless bThisOnly, in its parent's (the
// rectangle is then the view's place in it); *ppBuffer becomes the record.
// Null when absent.
QGX_EXPORT MGLImageBufferInterface* mglFindImageBufferInterface(MGLImageBuffer* pBuffer,
                                                                uint32_t nKind,
                                                                MGLImageBuffer** ppBuffer,
                                                                MGLRect* pRect, bool bThisOnly);
QGX_EXPORT void mglPushImageBufferInterface(MGLImageBuffer* pBuffer,
                                            MGLImageBufferInterface* pInterface);
// Takes the interface out of the chain without deleting it; true when it
// was there.
QGX_EXPORT bool mglUnlinkImageBufferInterface(MGLImageBuffer* pBuffer,
                                              MGLImageBufferInterface* pInterface);
// Unlinks and deletes the first interface of the kind; true when one was.
QGX_EXPORT bool mglRemoveImageBufferInterface(MGLImageBuffer* pBuffer, uint32_t nKind);
QGX_EXPORT void mglRemoveAllImageBufferInterfaces(MGLImageBuffer* pBuffer);
// Deletes the interfaces that ask to go when the record is reshaped.
QGX_EXPORT void mglDropImageBufferInterfacesOnReformat(MGLImageBuffer* pBuffer);
// Deletes the interfaces that ask to go when the image lets go of the record.
QGX_EXPORT void mglDropImageBufferInterfacesOnRelease(MGLImageBuffer* pBuffer,
                                                      MGLImageObject* pImage);
// Holds an interface for a call made outside the global lock, as a walk
// holds it: hold under the lock in which the interface was found, leave
// after the call (an interface deleted meanwhile goes then).
QGX_EXPORT void mglHoldImageBufferInterface(MGLImageBufferInterface* pInterface);
QGX_EXPORT void mglLeaveImageBufferInterface(MGLImageBufferInterface* pInterface);
// Deletes an interface that is in no chain, or marks it to be deleted by the
// last walk inside it. Under the global lock.
QGX_EXPORT void mglDeleteImageBufferInterface(MGLImageBufferInterface* pInterface);

}  // namespace MirelGL
