// The VM image: a multi-frame engine image that VM code holds by handle. The
// pixels of its current buffer are VM memory of the image's handle, so VM
// code reads and writes them through VM pointers (LockBuffer gives one).
// Pixels are not saved with the VM's state: the image records how it got
// its contents (a reference to another image, a loaded file, a created
// buffer) and rebuilds them after a load.
//
// Pixel memory that VM code can see is replaced or freed only under the
// stop-the-world lock and followed by NoteMappingChange, so that no VM thread
// keeps reading through a translation of freed pixels. The natives that only
// read or lock the image run inside a VMMemoryScope; the operations that
// replace buffers refuse (1) when called inside one.
//
// Natives hold the image for their call through its call gate (ObjectCall):
// a release waits for them. A load reads its source without holding the
// image, so that a release during a load from a slow source (a pipe, a
// socket) returns at once; the load then fails and the image is not touched
// again.
#pragma once

#include <cstdint>
#include <memory>

#include "common/image/mgl_multi_image.h"
#include "common/system/s_string.h"
#include "common/vm_bindings/image/vcs_object_calls.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SEnvironmentInterface;
}

namespace VCSMirel2 {

class QGX_EXPORT VCSImageObject : public VCSVolatileObject, public MirelGL::MGLMultiImage {
    VSL_DECLARE_DYNAMIC(VCSImageObject)
public:
    using Object::operator new;
    using Object::operator delete;

    // How the image got its contents.
    enum : uint32_t {
        sourceNone = 0,
        sourceReference = 1,
        sourceFile = 2,
        sourceBuffer = 3,
    };

    // The recorded reference (kind 1): source handle, frame (-1: the whole
    // image), flags and rectangle; 28 bytes in a saved state.
    struct SourceRecord {
        uint32_t hSource = 0;
        int32_t iFrame = 0;
        uint32_t nFlags = 0;
        MirelGL::MGLRect rect{0, 0, 0, 0};
    };
    // The creation block: flags (the normalisations add bits), frame count
    // and the two further creation arguments (the duration's halves).
    struct CreationBlock {
        uint32_t nFlags = 0;
        uint32_t nFrames = 0;
        uint32_t nArgument0 = 0;
        uint32_t nArgument1 = 0;
    };

    VCSImageObject();
    // A reference to the whole source image (the engine's reference
    // constructor), with the default records.
    VCSImageObject(MirelGL::MGLMultiImage& source, const MirelGL::MGLRect* pRect, int32_t nFlags);
    ~VCSImageObject() override;

    // The current buffer's pixels as memory of the image's handle: base 0,
    // bytes per line x height (for a view, up to the end of its last row);
    // none when there is no buffer, the pitch is not positive or the size
    // does not fit 32 bits.
    int GetBufferInfo(BUFFER_INFO& info) override;

    // Loads a file opened through the environment (null: the global opener)
    // with mode 0x12: the decoder of the file name's extension first, then
    // ReadImage. 0 loaded, 1 failed.
    virtual int LoadImage(SSystem::SEnvironmentInterface* pEnvironment, const char16_t* pwszPath,
                          const char16_t* pwszType, uint32_t nFlags);
    // Decodes an open file: the decoder of the type as a MIME type, then
    // every decoder. The new pixels replace the old ones only on success.
    virtual int ReadImage(SSystem::SFileInterface* pFile, const char16_t* pwszType,
                          uint32_t nFlags);

    // The natives' LoadImage and ReadImage on a held image: the image is
    // held while its record is reset and while it takes the decoded pixels,
    // not while the source is opened and read. 1 also when the image was
    // released meanwhile (it is then left alone).
    static int LoadImageInCall(ObjectCall<VCSImageObject>& call,
                               SSystem::SEnvironmentInterface* pEnvironment,
                               const char16_t* pwszPath, const char16_t* pwszType, uint32_t nFlags);
    static int ReadImageInCall(ObjectCall<VCSImageObject>& call, SSystem::SFileInterface* pFile,
                               const char16_t* pwszType, uint32_t nFlags);

    const std::shared_ptr<ObjectCallGate>& CallGate() const { return m_gate; }
    // Waits for the natives that hold the image, then tells its keepers.
    void DetachFromVM(VirtualMachine* pVM, Context* pContext) override;

    // Recorded image operations.
    int SelectFrame(int32_t iFrame, int32_t iSide) override;
    MirelGL::MGLImageObject* NewReference(const MirelGL::MGLRect* pRect, int32_t iFrame,
                                          int32_t nFlags) override;
    int NormalizeToTexture(uint32_t nBufferFlags) override;
    int NormalizeToMipmapTexture(uint32_t nBufferFlags) override;
    int NormalizeToRenderTarget(uint32_t nBufferFlags) override;
    int DenormalizeForTexture(uint32_t nBufferFlags) override;
    int CreateBuffer(const MirelGL::MGLImageBufferInfo* pInfo, uint32_t nBufferFlags,
                     uint32_t nFrames, uint64_t nDuration) override;
    // Forgets the recorded source (kind 0, creation flags 0); the engine
    // buffer stays.
    void ReleaseBuffer() override;
    int NormalizeFormat(uint32_t nFormat, uint32_t nDepth, uint32_t nOptions, uint32_t nMaxWidth,
                        uint32_t nMaxHeight) override;
    MirelGL::MGLImageObject* NewAnimationReference(MirelGL::MGLRect* pRects,
                                                   uint32_t nCount) override;

    // State: the volatile object's bytes, then the records by kind.
    int SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override;
    int LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override;
    int RelinkAfterLoad(VirtualMachine* pVM, Context* pContext) override;

    uint32_t GetSourceKind() const { return m_nSourceKind; }
    const SourceRecord& GetSourceRecord() const { return m_source; }
    const CreationBlock& GetCreationBlock() const { return m_creation; }
    const SSystem::SString& GetLoadedPath() const { return m_strPath; }
    const SSystem::SString& GetLoadedType() const { return m_strType; }
    void SetSourceRecord(const SourceRecord& source) {
        m_nSourceKind = sourceReference;
        m_source = source;
    }

private:
    void SetDefaults();
    // Replaces the engine buffers under the stop-the-world lock: takes the
    // frames, sequence, duration and selection of a decoded image.
    void TakeDecodedImage(MirelGL::MGLMultiImage& decoded);
    // Makes this image a reference to the whole source / a view of one of
    // its frames (the relink of a kind-1 image).
    void RebindToSource(VCSImageObject& source);
    // Takes decoded pixels and records the file they came from (kind 2;
    // null path: nothing recorded). 1 when the pixels cannot be replaced.
    int TakeLoadedImage(MirelGL::MGLMultiImage& decoded, const char16_t* pwszPath,
                        const char16_t* pwszType, uint32_t nFlags);

    uint32_t m_nSourceKind = sourceNone;
    int32_t m_iRecordedFrame = 0;
    int32_t m_iRecordedSide = -1;
    SSystem::SString m_strPath;
    SSystem::SString m_strType;
    uint32_t m_nLoadFlags = 0;
    SourceRecord m_source;
    CreationBlock m_creation;
    std::shared_ptr<ObjectCallGate> m_gate = std::make_shared<ObjectCallGate>();
};

}  // namespace VCSMirel2

#define VCS_IMAGE_NATIVE(Name)                                                             \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_Image_##Name(VCSMirel2::Context* c, \
                                                                    uint64_t* a)
VCS_IMAGE_NATIVE(GetFrameCount);
VCS_IMAGE_NATIVE(GetSequenceLength);
VCS_IMAGE_NATIVE(GetSequenceTable);
VCS_IMAGE_NATIVE(GetTotalTime);
VCS_IMAGE_NATIVE(FrameFromMilliSec);
VCS_IMAGE_NATIVE(SelectFrame);
VCS_IMAGE_NATIVE(GetSelectedFrame);
VCS_IMAGE_NATIVE(GetImageInfo);
VCS_IMAGE_NATIVE(GetPaletteTable);
VCS_IMAGE_NATIVE(LockBuffer);
VCS_IMAGE_NATIVE(FlushBuffer);
VCS_IMAGE_NATIVE(UnlockBuffer);
VCS_IMAGE_NATIVE(ReadFrameBuffer);
VCS_IMAGE_NATIVE(NewReference);
VCS_IMAGE_NATIVE(NormalizeToTexture);
VCS_IMAGE_NATIVE(NormalizeToMipmapTexture);
VCS_IMAGE_NATIVE(NormalizeToRenderTarget);
VCS_IMAGE_NATIVE(DenormalizeForTexture);
VCS_IMAGE_NATIVE(CreateBuffer);
VCS_IMAGE_NATIVE(ReleaseBuffer);
VCS_IMAGE_NATIVE(GetBufferFlags);
VCS_IMAGE_NATIVE(SetPaletteTable);
VCS_IMAGE_NATIVE(SetSequenceTable);
VCS_IMAGE_NATIVE(SetImageOrigin);
VCS_IMAGE_NATIVE(SetAnimationDuration);
VCS_IMAGE_NATIVE(NormalizeFormat);
VCS_IMAGE_NATIVE(NewAnimationReference);
VCS_IMAGE_NATIVE(LoadImage);
VCS_IMAGE_NATIVE(ReadImage);
VCS_IMAGE_NATIVE(IsLoadableFileExtension);
VCS_IMAGE_NATIVE(IsLoadableMIMEType);
VCS_IMAGE_NATIVE(FlushImageObject);
#undef VCS_IMAGE_NATIVE
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_MirelGL_Image(VCSMirel2::Context* c,
                                                             uint32_t nClassIndex);
