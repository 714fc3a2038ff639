/*
 * Lets VM code play and record sound through engine objects. Two wrappers each hold one engine
 * object, and the natives find the wrapper by slot 0, hold it for the call, cast it to the engine
 * interface and store the engine's answer as the result. A returned text means a bad pointer; null
 * means the native finished, even when the engine's number tells of a failure. While streaming,
 * the player's thread enters OnStream, which reads the listener pointer that SetVMListener stores,
 * so that pointer is atomic. A listener has to be taken out before its wrapper goes.
 */
#include "common/vm_bindings/media/vcs_sound_player_object.h"

#include <cstring>
#include <vector>

#include "common/vm_bindings/media/vcs_media_args.h"

using MirelGL::MGLSoundFormat;
using MirelGL::MGLSoundPlayerInterface;
using MirelGL::MGLSoundRecorderInterface;

// Both wrappers answer their own classes and forward every other one to the
// engine object they hold.
VSLRuntimeClass VCSMirel2::SoundPlayerObject::m_RuntimeClass = {
    "VCSMirel2::SoundPlayerObject", &VCSMirel2::VCSVolatileObject::m_RuntimeClass, nullptr};
VSLRuntimeClass VCSMirel2::SoundRecorderObject::m_RuntimeClass = {
    "VCSMirel2::SoundRecorderObject", &VCSMirel2::VCSVolatileObject::m_RuntimeClass, nullptr};

namespace VCSMirel2 {

// ---------------------------------------------------------------------------
// SoundPlayerObject

const VSLRuntimeClass* SoundPlayerObject::GetRuntimeClass() const {
    return &m_RuntimeClass;
}

const char* SoundPlayerObject::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

// Has to agree with DynamicCast below: both ask the same KindList first and the player second, so
// a class accepted here is one that the cast can reach.
bool SoundPlayerObject::IsKindOf(const VSLRuntimeClass* pClass) const {
    if (VSLRuntime::KindList<SoundPlayerObject, VCSVolatileObject>::IsKindOf(this, pClass)) {
        return true;
    }
    return m_pPlayer != nullptr && m_pPlayer->IsKindOf(pClass);
}

// The pointer may belong to the held player and not to the wrapper, which is how the natives get
// an MGLSoundPlayerInterface from a wrapper's handle. It is good only while the wrapper keeps the
// player, so the natives hold the wrapper until they return.
void* SoundPlayerObject::DynamicCast(const VSLRuntimeClass* pClass) {
    if (void* p =
            VSLRuntime::KindList<SoundPlayerObject, VCSVolatileObject>::DynamicCast(this, pClass)) {
        return p;
    }
    return m_pPlayer != nullptr ? m_pPlayer->DynamicCast(pClass) : nullptr;
}

// A VM that is not a StandardVM leaves m_pVM null, and OnStream then makes no calls until
// LoadState supplies one. The player is not given its listener here; SetVMListener and LoadState
// do that. With bOwned false the player is left for its owner to close and delete.
SoundPlayerObject::SoundPlayerObject(VirtualMachine* pVM, MGLSoundPlayerInterface* pPlayer,
                                     bool bOwned)
    : VCSVolatileObject(u"MirelGL::SoundPlayer"),
      m_pVM(vslDynamicCast<StandardVM>(pVM)),
      m_pPlayer(pPlayer),
      m_bOwned(bOwned) {}

SoundPlayerObject::~SoundPlayerObject() {
    // Zero goes in first, so that an OnStream call starting from now on returns at its check while
    // the player still has this wrapper as its listener.
    m_nListener.store(0);
    if (m_pPlayer != nullptr) {
        // Done for a borrowed player too: it outlives the wrapper and must not keep a pointer to
        // it.
        m_pPlayer->SetListener(nullptr);
        if (m_bOwned) {
            // Closing joins the feeding thread: no listener call is running
            // once the player is gone.
            m_pPlayer->Close();
            delete m_pPlayer;
        }
        m_pPlayer = nullptr;
    }
}

// The exchange stores the new pointer and fetches the old one in one step, so two callers cannot
// both get the same previous value. It comes before SetListener so that the first refill request
// already finds the pointer. After a change, a request that has loaded the old pointer still
// finishes with it.
uint64_t SoundPlayerObject::SetVMListener(uint64_t nListener) {
    const uint64_t nPrevious = m_nListener.exchange(nListener);
    if (m_pPlayer != nullptr) {
        m_pPlayer->SetListener(nListener != 0 ? this : nullptr);
    }
    return nPrevious;
}

void SoundPlayerObject::OnStream(MGLSoundPlayerInterface*) {
    // Loaded once, so that the check and the call use the same pointer even when SetVMListener
    // changes it in between.
    const uint64_t nListener = m_nListener.load();
    if (nListener == 0 || m_pVM == nullptr) {
        return;
    }
    // Counted before the call, so the number includes one that is still running.
    m_nCalls.fetch_add(1);
    // The slots are the arguments of the VM function: first its own this pointer, the listener,
    // then a reference to this wrapper, through which the VM code can write the next data.
    const uint64_t slots[2] = {nListener, vcsObjectReference(this)};
    m_pVM->CallVirtualPooled(nListener, 0, slots, 2);
}

// LoadState reads the same parts in the same order, the base part first, so a change here needs
// the same change there. Gives 0 when both parts were written and 1 otherwise.
int SoundPlayerObject::SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                                 Context* pContext) {
    if (VCSVolatileObject::SaveState(pFile, pVM, pContext) != 0) {
        return 1;
    }
    return vcsWriteU64(pFile, m_nListener.load()) ? 0 : 1;
}

int SoundPlayerObject::LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                                 Context* pContext) {
    uint64_t nListener = 0;
    // The listener is not read once the base part has failed, and m_nListener keeps its old value
    // unless both reads succeed.
    if (VCSVolatileObject::LoadState(pFile, pVM, pContext) != 0 || !vcsReadU64(pFile, nListener)) {
        return 1;
    }
    // Only a wrapper built without a StandardVM takes the loading one; otherwise it stays bound to
    // its first VM.
    if (m_pVM == nullptr) {
        m_pVM = vslDynamicCast<StandardVM>(pVM);
    }
    m_nListener.store(nListener);
    // Storing the pointer alone would bring no calls: the player must be given the wrapper again.
    // For a loaded 0 the player is not told, and a request that still arrives ends at the zero
    // check of OnStream.
    if (nListener != 0 && m_pPlayer != nullptr) {
        m_pPlayer->SetListener(this);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// SoundRecorderObject

const VSLRuntimeClass* SoundRecorderObject::GetRuntimeClass() const {
    return &m_RuntimeClass;
}

const char* SoundRecorderObject::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

bool SoundRecorderObject::IsKindOf(const VSLRuntimeClass* pClass) const {
    if (VSLRuntime::KindList<SoundRecorderObject, VCSVolatileObject>::IsKindOf(this, pClass)) {
        return true;
    }
    return m_pRecorder != nullptr && m_pRecorder->IsKindOf(pClass);
}

// Falls through to the recorder, so that SOUND_RECORDER_BEGIN can take the engine interface from a
// wrapper's handle; null when neither side knows the class.
void* SoundRecorderObject::DynamicCast(const VSLRuntimeClass* pClass) {
    if (void* p = VSLRuntime::KindList<SoundRecorderObject, VCSVolatileObject>::DynamicCast(
            this, pClass)) {
        return p;
    }
    return m_pRecorder != nullptr ? m_pRecorder->DynamicCast(pClass) : nullptr;
}

// Takes the recorder over for good: there is no flag for a borrowed one as in SoundPlayerObject.
// No VM is kept, since this wrapper makes no calls into VM code.
SoundRecorderObject::SoundRecorderObject(MGLSoundRecorderInterface* pRecorder)
    : VCSVolatileObject(u"MirelGL::SoundRecorder"), m_pRecorder(pRecorder) {}

// There is no listener to take out first, so closing the recorder and deleting it is enough.
SoundRecorderObject::~SoundRecorderObject() {
    if (m_pRecorder != nullptr) {
        m_pRecorder->Close();
        delete m_pRecorder;
        m_pRecorder = nullptr;
    }
}

}  // namespace VCSMirel2

using namespace VCSMirel2;

namespace {

// The volume natives of both families: n floats at slot 1, count at slot 2.
template <class T>
const char16_t* SoundVolumeCall(Context* c, const uint64_t* a, T* pTarget, bool bSet,
                                const char16_t* pwszPointer) {
    // The engine works on this host copy and is not given a VM pointer.
    std::vector<float> volumes;
    const uint32_t nCount = uint32_t(a[2]);
    // Setting reads the VM's floats into the copy; getting only prepares the buffer that the
    // engine fills. In both cases kFailed ends the native before the engine is called.
    const MediaArg arg = bSet ? vcsMediaReadVolumes(c, a[1], nCount, volumes)
                              : vcsMediaPrepareVolumes(c, a[1], nCount, volumes);
    if (arg == MediaArg::kFailed) {
        return pwszPointer;
    }
    // Without usable data the engine gets a null pointer together with the unchanged count, and
    // its own result is passed on.
    float* pVolumes = arg == MediaArg::kOk ? volumes.data() : nullptr;
    const intptr_t nResult =
        bSet ? pTarget->SetVolume(pVolumes, nCount) : pTarget->GetVolume(pVolumes, nCount);
    // The cast comes before the multiplication to keep the size in 64 bits: 2 volumes make 8
    // bytes, while 0x40000000 volumes would make 0 in 32 bits.
    if (!bSet && arg == MediaArg::kOk) {
        vcsCopyToVM(c, a[1], volumes.data(), uint64_t(nCount) * 4);
    }
    vcsSetResultInt(c, int32_t(nResult));
    return nullptr;
}

}  // namespace

// The player of `this`, held for the call (a release waits for it).
#define SOUND_PLAYER_BEGIN(Name)                               \
    HeldObject heldThis(c, a[0]);                              \
    auto* pPlayer = heldThis.As<MGLSoundPlayerInterface>();    \
    if (pPlayer == nullptr) {                                  \
        return u"invalid this pointer at SoundPlayer::" #Name; \
    }

// The format is copied to the host before the engine sees it. An invalid pointer gives the error
// text, while a null one gives result 1 without a call to the player.
const char16_t* vcs_nakedcall_MirelGL_SoundPlayer_Open(Context* c, uint64_t* a) {
    SOUND_PLAYER_BEGIN(Open)
    MGLSoundFormat format;
    const MediaArg arg = vcsMediaReadRecord(c, a[1], &format, sizeof(format));
    if (arg == MediaArg::kFailed) {
        return u"invalid pointer for fmt at SoundPlayer::Open";
    }
    // The engine takes the format by reference: without one it cannot open.
    vcsSetResultInt(c, arg == MediaArg::kNull ? 1 : int32_t(pPlayer->Open(format)));
    return nullptr;
}

// The wrapper keeps its player after this; only the destructor deletes it, so later natives still
// find one.
const char16_t* vcs_nakedcall_MirelGL_SoundPlayer_Close(Context* c, uint64_t* a) {
    SOUND_PLAYER_BEGIN(Close)
    vcsSetResultInt(c, int32_t(pPlayer->Close()));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_SoundPlayer_WriteStatic(Context* c, uint64_t* a) {
    SOUND_PLAYER_BEGIN(WriteStatic)
    const uint32_t nBytes = uint32_t(a[2]);
    // The player copies the data and does not wait: it reads VM memory
    // inside the scope.
    VMMemoryScope scope(c);
    void* pData = nullptr;
    if (vcsMediaMapData(scope, a[1], nBytes, &pData) == MediaArg::kFailed) {
        return u"invalid pointer for ptrSound at SoundPlayer::WriteStatic";
    }
    // When the mapping gave no data without failing, the length becomes 0 as well, so the player
    // does not get a null pointer with a length.
    vcsSetResultInt(c, int32_t(pPlayer->WriteStatic(pData, pData != nullptr ? nBytes : 0)));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_SoundPlayer_PrepareStream(Context* c, uint64_t* a) {
    SOUND_PLAYER_BEGIN(PrepareStream)
    vcsSetResultInt(c, int32_t(pPlayer->PrepareStream(uint32_t(a[1]))));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_SoundPlayer_Write(Context* c, uint64_t* a) {
    SOUND_PLAYER_BEGIN(Write)
    const uint32_t nBytes = uint32_t(a[2]);
    // The mapped pointer holds only inside this scope, so the scope has to last until the player's
    // Write has returned.
    VMMemoryScope scope(c);
    void* pData = nullptr;
    if (vcsMediaMapData(scope, a[1], nBytes, &pData) == MediaArg::kFailed) {
        return u"invalid pointer for ptrSound at SoundPlayer::Write";
    }
    vcsSetResultU64(c, pPlayer->Write(pData, pData != nullptr ? nBytes : 0));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_SoundPlayer_Play(Context* c, uint64_t* a) {
    SOUND_PLAYER_BEGIN(Play)
    vcsSetResultInt(c, int32_t(pPlayer->Play(a[1])));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_SoundPlayer_Stop(Context* c, uint64_t* a) {
    SOUND_PLAYER_BEGIN(Stop)
    vcsSetResultInt(c, int32_t(pPlayer->Stop()));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_SoundPlayer_Pause(Context* c, uint64_t* a) {
    SOUND_PLAYER_BEGIN(Pause)
    vcsSetResultInt(c, int32_t(pPlayer->Pause()));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_SoundPlayer_Restart(Context* c, uint64_t* a) {
    SOUND_PLAYER_BEGIN(Restart)
    vcsSetResultInt(c, int32_t(pPlayer->Restart()));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_SoundPlayer_GetVolume(Context* c, uint64_t* a) {
    SOUND_PLAYER_BEGIN(GetVolume)
    return SoundVolumeCall(c, a, pPlayer, false,
                           u"invalid pointer for pVolumes at SoundPlayer::GetVolume");
}

const char16_t* vcs_nakedcall_MirelGL_SoundPlayer_SetVolume(Context* c, uint64_t* a) {
    SOUND_PLAYER_BEGIN(SetVolume)
    return SoundVolumeCall(c, a, pPlayer, true,
                           u"invalid pointer for pVolumes at SoundPlayer::SetVolume");
}

const char16_t* vcs_nakedcall_MirelGL_SoundPlayer_IsPlaying(Context* c, uint64_t* a) {
    SOUND_PLAYER_BEGIN(IsPlaying)
    vcsSetResultBool(c, pPlayer->IsPlaying());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_SoundPlayer_IsPaused(Context* c, uint64_t* a) {
    SOUND_PLAYER_BEGIN(IsPaused)
    vcsSetResultBool(c, pPlayer->IsPaused());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_SoundPlayer_GetPlayingPosition(Context* c, uint64_t* a) {
    SOUND_PLAYER_BEGIN(GetPlayingPosition)
    vcsSetResultU64(c, uint64_t(pPlayer->GetPlayingPosition()));
    return nullptr;
}

// The slot is read as a signed number, so 0xFFFFFFFFFFFFFFFF reaches the player as -1.
const char16_t* vcs_nakedcall_MirelGL_SoundPlayer_SeekPosition(Context* c, uint64_t* a) {
    SOUND_PLAYER_BEGIN(SeekPosition)
    vcsSetResultInt(c, int32_t(pPlayer->SeekPosition(int64_t(a[1]))));
    return nullptr;
}

#undef SOUND_PLAYER_BEGIN

const char16_t* vcs_nakedcall_MirelGL_SoundPlayer_SetListener(Context* c, uint64_t* a) {
    HeldObject heldThis(c, a[0]);
    // Casts to the wrapper, where the other player natives take the engine interface, because the
    // listener pointer is kept in the wrapper. A bare engine player is therefore refused here.
    auto* pWrapper = heldThis.As<SoundPlayerObject>();
    if (pWrapper == nullptr) {
        return u"invalid this pointer at SoundPlayer::SetListener";
    }
    vcsSetResultU64(c, pWrapper->SetVMListener(a[1]));
    return nullptr;
}

// The recorder of `this`, held for the call (a release waits for it).
#define SOUND_RECORDER_BEGIN(Name)                               \
    HeldObject heldThis(c, a[0]);                                \
    auto* pRecorder = heldThis.As<MGLSoundRecorderInterface>();  \
    if (pRecorder == nullptr) {                                  \
        return u"invalid this pointer at SoundRecorder::" #Name; \
    }

const char16_t* vcs_nakedcall_MirelGL_SoundRecorder_EnumerateDevices(Context* c, uint64_t* a) {
    SOUND_RECORDER_BEGIN(EnumerateDevices)
    const uint32_t nLength = uint32_t(a[2]);
    // The names are gathered in a host buffer (listing the devices asks the
    // sound service) and copied afterwards.
    std::vector<char16_t> names;
    // With no buffer or a length of 0, names stays empty and the recorder is called with a null
    // buffer.
    if (a[1] != 0 && nLength != 0) {
        // The length counts char16_t units of two bytes, so 64 units need 128 bytes of VM memory.
        if (vcsCheckPointer(c, a[1], uint64_t(nLength) * 2) != VM_MAP_OK) {
            return u"invalid pointer for pwNameBuf at SoundRecorder::EnumerateDevices";
        }
        names.assign(nLength, u'\0');
        // The old content is fetched first because the whole buffer is copied back later: units
        // that the recorder does not write keep their VM values.
        if (vcsCopyFromVM(c, a[1], names.data(), uint64_t(nLength) * 2) != VM_MAP_OK) {
            return u"invalid pointer for pwNameBuf at SoundRecorder::EnumerateDevices";
        }
    }
    const uint32_t nResult =
        pRecorder->EnumerateDevices(names.empty() ? nullptr : names.data(), nLength);
    if (!names.empty()) {
        vcsCopyToVM(c, a[1], names.data(), uint64_t(nLength) * 2);
    }
    vcsSetResultU64(c, nResult);
    return nullptr;
}

// The format is at slot 2 here, after the number at slot 1, where SoundPlayer::Open has it at slot
// 1. A null format again gives 1 without a call to the engine.
const char16_t* vcs_nakedcall_MirelGL_SoundRecorder_Open(Context* c, uint64_t* a) {
    SOUND_RECORDER_BEGIN(Open)
    MGLSoundFormat format;
    const MediaArg arg = vcsMediaReadRecord(c, a[2], &format, sizeof(format));
    if (arg == MediaArg::kFailed) {
        return u"invalid pointer for fmt at SoundRecorder::Open";
    }
    vcsSetResultInt(c,
                    arg == MediaArg::kNull ? 1 : int32_t(pRecorder->Open(uint32_t(a[1]), format)));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_SoundRecorder_Close(Context* c, uint64_t* a) {
    SOUND_RECORDER_BEGIN(Close)
    vcsSetResultInt(c, int32_t(pRecorder->Close()));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_SoundRecorder_PrepareStream(Context* c, uint64_t* a) {
    SOUND_RECORDER_BEGIN(PrepareStream)
    vcsSetResultInt(c, int32_t(pRecorder->PrepareStream(uint32_t(a[1]))));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_SoundRecorder_Read(Context* c, uint64_t* a) {
    SOUND_RECORDER_BEGIN(Read)
    const uint32_t nBytes = uint32_t(a[2]);
    // Read copies what the queue holds and does not wait.
    VMMemoryScope scope(c);
    void* pData = nullptr;
    // The recorder writes straight into the mapped VM memory, so nothing is copied back
    // afterwards.
    if (vcsMediaMapData(scope, a[1], nBytes, &pData) == MediaArg::kFailed) {
        return u"invalid pointer for ptrSound at SoundRecorder::Read";
    }
    vcsSetResultU64(c, pRecorder->Read(pData, pData != nullptr ? nBytes : 0));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_SoundRecorder_Start(Context* c, uint64_t* a) {
    SOUND_RECORDER_BEGIN(Start)
    vcsSetResultInt(c, int32_t(pRecorder->Start(a[1])));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_SoundRecorder_Stop(Context* c, uint64_t* a) {
    SOUND_RECORDER_BEGIN(Stop)
    vcsSetResultInt(c, int32_t(pRecorder->Stop()));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_SoundRecorder_GetVolume(Context* c, uint64_t* a) {
    SOUND_RECORDER_BEGIN(GetVolume)
    return SoundVolumeCall(c, a, pRecorder, false,
                           u"invalid pointer for pVolumes at SoundRecorder::GetVolume");
}

const char16_t* vcs_nakedcall_MirelGL_SoundRecorder_SetVolume(Context* c, uint64_t* a) {
    SOUND_RECORDER_BEGIN(SetVolume)
    return SoundVolumeCall(c, a, pRecorder, true,
                           u"invalid pointer for pVolumes at SoundRecorder::SetVolume");
}

const char16_t* vcs_nakedcall_MirelGL_SoundRecorder_IsRecording(Context* c, uint64_t* a) {
    SOUND_RECORDER_BEGIN(IsRecording)
    vcsSetResultBool(c, pRecorder->IsRecording());
    return nullptr;
}

#undef SOUND_RECORDER_BEGIN

// Without a context the wrapper gets no VM, and OnStream makes no calls for it. The last argument
// makes the wrapper the owner of the new player.
Object* vcs_new_object_MirelGL_SoundPlayer(Context* c, uint32_t) {
    VirtualMachine* pVM = c != nullptr ? c->vm : nullptr;
    return new SoundPlayerObject(pVM, new MirelGL::MGLSoundPlayer, true);
}

Object* vcs_new_object_MirelGL_SoundRecorder(Context*, uint32_t) {
    return new SoundRecorderObject(new MirelGL::MGLSoundRecorder);
}
