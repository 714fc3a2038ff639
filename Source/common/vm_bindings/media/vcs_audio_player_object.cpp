#include "common/vm_bindings/media/vcs_audio_player_object.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/image/mgl_codec_registry.h"
#include "common/media/audio/mgl_directshow_audio_player.h"
#include "common/media/audio/mgl_media_player_interface.h"
#include "common/vm/vcs_context.h"
#include "common/vm_bindings/media/vcs_media_args.h"
#include "common/vm_bindings/system/vcs_file_object.h"

using MirelGL::MGLAudioDecoder;
using MirelGL::MGLAudioPlayerInterface;

VSLRuntimeClass VCSMirel2::AudioPlayerObject::m_RuntimeClass = {
    "VCSMirel2::AudioPlayerObject", &VCSMirel2::VCSVolatileObject::m_RuntimeClass, nullptr};
VSLRuntimeClass VCSMirel2::AudioDecoderObject::m_RuntimeClass = {
    "VCSMirel2::AudioDecoderObject", &VCSMirel2::VCSVolatileObject::m_RuntimeClass, nullptr};

namespace VCSMirel2 {

// ---------------------------------------------------------------------------
// AudioPlayerObject

const VSLRuntimeClass* AudioPlayerObject::GetRuntimeClass() const {
    return &m_RuntimeClass;
}

const char* AudioPlayerObject::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

bool AudioPlayerObject::IsKindOf(const VSLRuntimeClass* pClass) const {
    if (VSLRuntime::KindList<AudioPlayerObject, VCSVolatileObject>::IsKindOf(this, pClass)) {
        return true;
    }
    return m_pInner != nullptr && m_pInner->IsKindOf(pClass);
}

void* AudioPlayerObject::DynamicCast(const VSLRuntimeClass* pClass) {
    if (void* p =
            VSLRuntime::KindList<AudioPlayerObject, VCSVolatileObject>::DynamicCast(this, pClass)) {
        return p;
    }
    return m_pInner != nullptr ? m_pInner->DynamicCast(pClass) : nullptr;
}

namespace {

// The wrapper whose notification runs on this thread (null: none).
thread_local AudioPlayerObject* t_pNotifying = nullptr;

}  // namespace

AudioPlayerObject::InnerLock::InnerLock(AudioPlayerObject* pOwner) : m_pOwner(pOwner) {
    if (t_pNotifying == pOwner) {
        return;
    }
    if (!pOwner->m_mutex.try_lock()) {
        // The holder may be waiting for g_mutexGlobal (the players take it
        // under the wrapper's lock): it is let go while this waits.
        const uint32_t nLevels = SSystem::g_mutexGlobal->ReleaseAll();
        pOwner->m_mutex.lock();
        if (nLevels != 0) {
            SSystem::g_mutexGlobal->Reacquire(nLevels);
        }
    }
    m_bLocked = true;
}

AudioPlayerObject::InnerLock::~InnerLock() {
    if (m_bLocked) {
        m_pOwner->m_mutex.unlock();
    }
}

AudioPlayerObject::NotifyingScope::NotifyingScope(AudioPlayerObject* pOwner)
    : m_pPrevious(t_pNotifying) {
    t_pNotifying = pOwner;
}

AudioPlayerObject::NotifyingScope::~NotifyingScope() {
    t_pNotifying = m_pPrevious;
}

AudioPlayerObject::AudioPlayerObject(const char16_t* pwszVMClassName)
    : VCSVolatileObject(pwszVMClassName),
      m_pStreamKeep(new KeptObject(&OnStreamReleased, this)),
      m_pIncomingKeep(new KeptObject(&OnStreamReleased, this)) {}

AudioPlayerObject::~AudioPlayerObject() {
    EndKeeperCallbacks();
    {
        InnerLock lock(this);
        DestroyInner();
    }
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    delete m_pStreamKeep;
    m_pStreamKeep = nullptr;
    delete m_pIncomingKeep;
    m_pIncomingKeep = nullptr;
}

void AudioPlayerObject::EndKeeperCallbacks() {
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        if (m_bKeepersEnded) {
            return;
        }
        m_bKeepersEnded = true;
        m_pStreamKeep->Keep(nullptr);
        m_pIncomingKeep->Keep(nullptr);
        DropKeepersLocked();
    }
    // A callback that started before runs outside the keepers' lock and may
    // need g_mutexGlobal (closing a player takes it): that is let go while
    // this waits.
    while (m_nKeeperCalls.load() != 0) {
        const uint32_t nLevels = SSystem::g_mutexGlobal->ReleaseAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (nLevels != 0) {
            SSystem::g_mutexGlobal->Reacquire(nLevels);
        }
    }
}

void AudioPlayerObject::OnStreamReleased(KeptObject*, Object*, void* pUser) {
    // The stream's wrapper goes: the player stops reading it first. Closing
    // takes the players' lock, which a playing thread holds while it waits
    // for the keepers' lock (image memory): the call is made outside it.
    // The wrapper's lock waits for a Create that is reading the stream.
    auto* pThis = static_cast<AudioPlayerObject*>(pUser);
    pThis->EnterKeeperCallback();
    KeepersLockGap gap;
    {
        InnerLock lock(pThis);
        if (pThis->m_pInner != nullptr) {
            pThis->m_pInner->Close();
        }
    }
    // The last use of the wrapper: its destructor may go on from here.
    pThis->LeaveKeeperCallback();
}

void AudioPlayerObject::KeepStream(Object* pKeep) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    m_pStreamKeep->Keep(pKeep);
    m_pIncomingKeep->Keep(nullptr);
}

bool AudioPlayerObject::KeepIncomingStream(Context* c, uint64_t nSlot, Object* pObject) {
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        m_pIncomingKeep->Keep(pObject);
    }
    if (pObject == nullptr) {
        return true;
    }
    if (vcsResolveObject<Object>(c, nSlot) == pObject) {
        return true;
    }
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    m_pIncomingKeep->Keep(nullptr);
    return false;
}

void AudioPlayerObject::SetInner(MGLAudioPlayerInterface* pInner) {
    if (pInner == m_pInner) {
        return;
    }
    DestroyInner();
    m_pInner = pInner;
}

void AudioPlayerObject::DestroyInner() {
    MGLAudioPlayerInterface* pInner = m_pInner;
    if (pInner == nullptr) {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        m_pStreamKeep->Keep(nullptr);
        return;
    }
    // Its threads stop before the stream it reads is let go.
    pInner->Close();
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        m_pStreamKeep->Keep(nullptr);
    }
    m_pInner = nullptr;
    delete pInner;
}

void AudioPlayerObject::DetachFromVM(VirtualMachine* pVM, Context* pContext) {
    VCSVolatileObject::DetachFromVM(pVM, pContext);
}

intptr_t AudioPlayerObject::Open(const char16_t* pwszPath, uint64_t nFlags, VirtualMachine* pVM) {
    VMPathOpener opener(pVM);
    SSystem::SFileOpener* pOpener = pVM != nullptr ? &opener : nullptr;
    if (m_pInner != nullptr) {
        if (m_pInner->Open(pwszPath, nFlags, pOpener) == 0) {
            KeepStream(nullptr);
            return 0;
        }
        DestroyInner();
    }
    KeepStream(nullptr);
    auto* pDecoding = new MirelGL::MGLAudioDecodingPlayer;
    const intptr_t nResult = pDecoding->Open(pwszPath, nFlags, pOpener);
    if (nResult == 0) {
        m_pInner = pDecoding;
        return 0;
    }
    delete pDecoding;
    auto* pGraph = new MirelGL::MGLDirectShowAudioPlayer;
    if (pGraph->Open(pwszPath, nFlags, pOpener) == 0) {
        m_pInner = pGraph;
        return 0;
    }
    delete pGraph;
    return nResult;
}

intptr_t AudioPlayerObject::Create(SSystem::SFileInterface* pStream, uint64_t nFlags,
                                   Object* pKeep) {
    if (pStream == nullptr) {
        return 1;
    }
    const uint64_t nPosition = pStream->GetPosition();
    auto rewind = [&] { pStream->Seek(int64_t(nPosition), SSystem::SFILE_SEEK_BEGIN); };
    if (m_pInner != nullptr) {
        if (m_pInner->Open(pStream, false, nFlags) == 0) {
            KeepStream(pKeep);
            return 0;
        }
        DestroyInner();
        rewind();
    }
    auto* pDecoding = new MirelGL::MGLAudioDecodingPlayer;
    const intptr_t nResult = pDecoding->Open(pStream, false, nFlags);
    if (nResult == 0) {
        m_pInner = pDecoding;
        KeepStream(pKeep);
        return 0;
    }
    delete pDecoding;
    rewind();
    auto* pGraph = new MirelGL::MGLDirectShowAudioPlayer;
    if (pGraph->Open(pStream, false, nFlags) == 0) {
        m_pInner = pGraph;
        KeepStream(pKeep);
        return 0;
    }
    delete pGraph;
    rewind();
    return nResult;
}

AudioPlayerObject* AudioPlayerObject::Clone(VirtualMachine*) {
    auto* pClone = new AudioPlayerObject(m_pwszVMClassName);
    pClone->m_pInner = m_pInner != nullptr ? m_pInner->ClonePlayer() : nullptr;
    return pClone;
}

intptr_t AudioPlayerObject::Close() {
    return m_pInner != nullptr ? m_pInner->Close() : 0;
}

// ---------------------------------------------------------------------------
// AudioDecoderObject

const VSLRuntimeClass* AudioDecoderObject::GetRuntimeClass() const {
    return &m_RuntimeClass;
}

const char* AudioDecoderObject::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

bool AudioDecoderObject::IsKindOf(const VSLRuntimeClass* pClass) const {
    if (VSLRuntime::KindList<AudioDecoderObject, VCSVolatileObject>::IsKindOf(this, pClass)) {
        return true;
    }
    return m_pDecoder != nullptr && m_pDecoder->IsKindOf(pClass);
}

void* AudioDecoderObject::DynamicCast(const VSLRuntimeClass* pClass) {
    if (void* p = VSLRuntime::KindList<AudioDecoderObject, VCSVolatileObject>::DynamicCast(
            this, pClass)) {
        return p;
    }
    return m_pDecoder != nullptr ? m_pDecoder->DynamicCast(pClass) : nullptr;
}

AudioDecoderObject::AudioDecoderObject()
    : VCSVolatileObject(u"MirelGL::AudioDecoder"),
      m_pFileKeep(new KeptObject(&OnFileReleased, this)),
      m_pIncomingKeep(new KeptObject(&OnIncomingReleased, this)) {}

AudioDecoderObject::~AudioDecoderObject() {
    EndKeeperCallbacks();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        DropDecoderLocked();
    }
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    delete m_pFileKeep;
    m_pFileKeep = nullptr;
    delete m_pIncomingKeep;
    m_pIncomingKeep = nullptr;
}

void AudioDecoderObject::EndKeeperCallbacks() {
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        if (m_bKeepersEnded) {
            return;
        }
        m_bKeepersEnded = true;
        m_pFileKeep->Keep(nullptr);
        m_pIncomingKeep->Keep(nullptr);
    }
    // A callback that started before runs outside the keepers' lock and may
    // wait for a decoding native that needs g_mutexGlobal: that is let go
    // while this waits.
    while (m_nKeeperCalls.load() != 0) {
        const uint32_t nLevels = SSystem::g_mutexGlobal->ReleaseAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (nLevels != 0) {
            SSystem::g_mutexGlobal->Reacquire(nLevels);
        }
    }
}

void AudioDecoderObject::DropDecoderLocked() {
    if (m_pDecoder != nullptr && m_bOwned) {
        delete m_pDecoder;
    }
    m_pDecoder = nullptr;
    m_bOwned = false;
    m_pDecoderSource = nullptr;
    delete m_pOwnedFile;
    m_pOwnedFile = nullptr;
}

void AudioDecoderObject::OnFileReleased(KeptObject*, Object* pKept, void* pUser) {
    // The decoder goes before the file. The wrapper's lock is held by
    // natives that read the file, which may need the keepers' lock: it is
    // taken outside it. A decoder made from another file in the meantime
    // stays.
    auto* pThis = static_cast<AudioDecoderObject*>(pUser);
    pThis->m_nKeeperCalls.fetch_add(1);
    {
        KeepersLockGap gap;
        std::lock_guard<std::mutex> lock(pThis->m_mutex);
        if (pThis->m_pDecoderSource == pKept) {
            pThis->DropDecoderLocked();
        }
    }
    // The last use of the wrapper: its destructor may go on from here.
    pThis->m_nKeeperCalls.fetch_sub(1);
}

void AudioDecoderObject::OnIncomingReleased(KeptObject*, Object*, void* pUser) {
    // A Create is reading the file under the wrapper's lock: the release
    // waits for it. A decoder it made is kept by the file keeper by then,
    // whose callback deletes it before the file goes.
    auto* pThis = static_cast<AudioDecoderObject*>(pUser);
    pThis->m_nKeeperCalls.fetch_add(1);
    {
        KeepersLockGap gap;
        std::lock_guard<std::mutex> lock(pThis->m_mutex);
    }
    pThis->m_nKeeperCalls.fetch_sub(1);
}

void AudioDecoderObject::SetDecoder(MGLAudioDecoder* pDecoder, bool bOwned,
                                    SSystem::SFileInterface* pFile, Object* pKeep) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        DropDecoderLocked();
    }
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        m_pFileKeep->Keep(pKeep);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pDecoder = pDecoder;
    m_bOwned = bOwned;
    m_pOwnedFile = pFile;
    m_pDecoderSource = pKeep;
}

AudioDecoderObject::CreateResult AudioDecoderObject::CreateFrom(Context* c, uint64_t nSlot,
                                                                Object* pKeep,
                                                                SSystem::SFileInterface* pFile,
                                                                HeldObject* pHeld) {
    std::lock_guard<std::mutex> lock(m_mutex);
    {
        SSystem::SCriticalSectionLock csLock(SSystem::g_csmutexGlobal);
        m_pIncomingKeep->Keep(pKeep);
    }
    // Kept: a release now waits through the keeper for this lock.
    if (pHeld != nullptr) {
        pHeld->Leave();
    }
    auto endIncoming = [this] {
        SSystem::SCriticalSectionLock csLock(SSystem::g_csmutexGlobal);
        m_pIncomingKeep->Keep(nullptr);
    };
    if (vcsResolveObject<Object>(c, nSlot) != pKeep) {
        endIncoming();
        return CreateResult::kGone;
    }
    // A file that may block for ever is read through a view whose reads the
    // file's release ends, so that the release (which waits for this lock)
    // does not wait for data that never comes; the decoder fails then.
    std::unique_ptr<SSystem::SFileInterface> pView(vcsNewReleasableFileView(pKeep));
    MirelGL::MGLAudioDecoderInterface* pFound =
        MirelGL::MGLAudioDecoderManager::CreateDecoder(pView != nullptr ? pView.get() : pFile, 0);
    auto* pDecoder = vslDynamicCast<MGLAudioDecoder>(pFound);
    if (pDecoder == nullptr) {
        // The decoder held before stays.
        delete pFound;
        endIncoming();
        return CreateResult::kNoDecoder;
    }
    // The old decoder goes; the new one's file is kept before the lock goes,
    // so a release waiting for it then finds the file keeper and deletes the
    // decoder first.
    DropDecoderLocked();
    {
        SSystem::SCriticalSectionLock csLock(SSystem::g_csmutexGlobal);
        m_pIncomingKeep->Keep(nullptr);
        m_pFileKeep->Keep(pKeep);
    }
    m_pDecoder = pDecoder;
    m_bOwned = true;
    // The view goes after the decoder that reads it.
    m_pOwnedFile = pView.release();
    m_pDecoderSource = pKeep;
    return CreateResult::kCreated;
}

void AudioDecoderObject::CloseDecoder() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        DropDecoderLocked();
    }
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    m_pFileKeep->Keep(nullptr);
}

int AudioDecoderObject::GetOptionalInfo(uint8_t record[56]) {
    // Every field starts at 0, so the record carries nothing but what the
    // decoder gave (nothing at all when it fails).
    std::memset(record, 0, 56);
    MirelGL::MGLMediaOptionalInfo info;
    int nResult;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pDecoder == nullptr) {
            return 1;
        }
        nResult = m_pDecoder->GetOptinalInfo(info);
    }
    const uint64_t nFlags = info.m_nFlags;
    std::memcpy(record, &nFlags, 8);
    std::memcpy(record + 8, &info.m_nLoopStart, 8);
    std::memcpy(record + 16, &info.m_nLoopEnd, 8);
    // The texts one after another, each with its NUL.
    std::vector<uint8_t> texts;
    const struct {
        uint64_t nFlag;
        const SSystem::SString* pText;
        uint32_t nField;
    } fields[] = {
        {MirelGL::MGLMediaOptionalInfo::flagTitle, &info.m_strTitle, 24},
        {MirelGL::MGLMediaOptionalInfo::flagVocalPlayer, &info.m_strPlayer, 32},
        {MirelGL::MGLMediaOptionalInfo::flagComposer, &info.m_strComposer, 40},
        {MirelGL::MGLMediaOptionalInfo::flagArranger, &info.m_strArranger, 48},
    };
    uint64_t offsets[4] = {};
    bool present[4] = {};
    for (uint32_t i = 0; i < 4; ++i) {
        if ((nFlags & fields[i].nFlag) == 0 || fields[i].pText->GetBuffer() == nullptr) {
            continue;
        }
        const uint32_t nUnits = fields[i].pText->GetLength();
        if (texts.size() + (uint64_t(nUnits) + 1) * 2 > 0x7FFFFFFFull) {
            break;
        }
        offsets[i] = texts.size();
        present[i] = true;
        const size_t nAt = texts.size();
        texts.resize(nAt + (size_t(nUnits) + 1) * 2, 0);
        std::memcpy(texts.data() + nAt, fields[i].pText->GetBuffer(), size_t(nUnits) * 2);
    }
    {
        // The buffer is VM memory: it changes only while the world stands.
        WorldLock world;
        m_texts.swap(texts);
        VCSMirel2Processor::NoteMappingChange();
    }
    for (uint32_t i = 0; i < 4; ++i) {
        if (present[i]) {
            const uint64_t nPointer = vcsMakePointer(GetHandle(), uint32_t(offsets[i]));
            std::memcpy(record + fields[i].nField, &nPointer, 8);
        }
    }
    return nResult;
}

int AudioDecoderObject::GetBufferInfo(BUFFER_INFO& info) {
    if (m_texts.empty()) {
        return 0;
    }
    info.m_nBase = 0;
    info.m_nSize = uint32_t(m_texts.size());
    info.m_pHost = m_texts.data();
    return 1;
}

void AudioDecoderObject::DetachFromVM(VirtualMachine* pVM, Context* pContext) {
    VCSVolatileObject::DetachFromVM(pVM, pContext);
}

}  // namespace VCSMirel2

using namespace VCSMirel2;

namespace {

// The file of a held object slot: its wrapper and the file interface, or
// null. The hold keeps the wrapper alive until its keeper has it.
SSystem::SFileInterface* AudioStreamOf(const HeldObject& held, Object** ppWrapper) {
    *ppWrapper = held.Get();
    auto* pFile = held.As<SSystem::SFileInterface>();
    if (pFile == nullptr) {
        *ppWrapper = nullptr;
    }
    return pFile;
}

const char16_t* AudioPlayerVolume(Context* c, const uint64_t* a, AudioPlayerObject* pWrapper,
                                  bool bSet, const char16_t* pwszPointer) {
    std::vector<float> volumes;
    const uint32_t nCount = uint32_t(a[2]);
    const MediaArg arg = bSet ? vcsMediaReadVolumes(c, a[1], nCount, volumes)
                              : vcsMediaPrepareVolumes(c, a[1], nCount, volumes);
    if (arg == MediaArg::kFailed) {
        return pwszPointer;
    }
    intptr_t nResult;
    {
        // VM memory is read and written outside the wrapper's lock.
        AudioPlayerObject::InnerLock innerLock(pWrapper);
        MGLAudioPlayerInterface* pInner = pWrapper->GetInner();
        if (pInner == nullptr) {
            vcsSetResultInt(c, 1);
            return nullptr;
        }
        float* pVolumes = arg == MediaArg::kOk ? volumes.data() : nullptr;
        nResult = bSet ? pInner->SetVolume(pVolumes, nCount) : pInner->GetVolume(pVolumes, nCount);
    }
    if (!bSet && arg == MediaArg::kOk) {
        vcsCopyToVM(c, a[1], volumes.data(), uint64_t(nCount) * 4);
    }
    vcsSetResultInt(c, int32_t(nResult));
    return nullptr;
}

}  // namespace

// The wrapper of `this`, held for the call (a release waits for it).
#define AUDIO_PLAYER_RESOLVE(Name)                             \
    HeldObject heldThis(c, a[0]);                              \
    auto* pWrapper = heldThis.As<AudioPlayerObject>();         \
    if (pWrapper == nullptr) {                                 \
        return u"invalid this pointer at AudioPlayer::" #Name; \
    }

// The inner player under the wrapper's lock for the rest of the native.
#define AUDIO_PLAYER_BEGIN(Name)                            \
    AUDIO_PLAYER_RESOLVE(Name)                              \
    AudioPlayerObject::InnerLock innerLock(pWrapper);       \
    MGLAudioPlayerInterface* pInner = pWrapper->GetInner(); \
    static_cast<void>(pInner);

const char16_t* vcs_nakedcall_MirelGL_AudioPlayer_Open(Context* c, uint64_t* a) {
    AUDIO_PLAYER_RESOLVE(Open)
    SSystem::SString strPath;
    if (vcsReadInputText(c, a[1], strPath) == VM_MAP_FAILED) {
        return u"invalid pointer for pszFilePath at AudioPlayer::Open";
    }
    AudioPlayerObject::InnerLock innerLock(pWrapper);
    vcsSetResultInt(c, int32_t(pWrapper->Open(strPath.GetText(), a[2], c->vm)));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioPlayer_Create(Context* c, uint64_t* a) {
    AUDIO_PLAYER_BEGIN(Create)
    HeldObject heldStream(c, a[1]);
    Object* pKeep = nullptr;
    SSystem::SFileInterface* pStream = AudioStreamOf(heldStream, &pKeep);
    // The stream is kept before the players read it; one that is no longer
    // registered is no stream. From the keep on, a release waits through the
    // keeper for the players, not for the hold.
    if (!pWrapper->KeepIncomingStream(c, a[1], pKeep)) {
        pStream = nullptr;
        pKeep = nullptr;
    }
    heldStream.Leave();
    vcsSetResultInt(c, int32_t(pWrapper->Create(pStream, a[2], pKeep)));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioPlayer_ClonePlayer(Context* c, uint64_t* a) {
    AUDIO_PLAYER_RESOLVE(ClonePlayer)
    // The duplicate is made outside the stop-the-world lock (it may open
    // files); only the registration stops the world.
    AudioPlayerObject* pClone;
    {
        AudioPlayerObject::InnerLock innerLock(pWrapper);
        pClone = pWrapper->Clone(c->vm);
    }
    vcsCreateAndRegister(c, [pClone] { return pClone; });
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioPlayer_Close(Context* c, uint64_t* a) {
    AUDIO_PLAYER_BEGIN(Close)
    vcsSetResultInt(c, int32_t(pWrapper->Close()));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioPlayer_Play(Context* c, uint64_t* a) {
    AUDIO_PLAYER_BEGIN(Play)
    vcsSetResultInt(c, pInner != nullptr ? int32_t(pInner->Play(a[1])) : 1);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioPlayer_Stop(Context* c, uint64_t* a) {
    AUDIO_PLAYER_BEGIN(Stop)
    vcsSetResultInt(c, pInner != nullptr ? int32_t(pInner->Stop()) : 1);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioPlayer_SetLoop(Context* c, uint64_t* a) {
    AUDIO_PLAYER_BEGIN(SetLoop)
    vcsSetResultInt(c, pInner != nullptr ? int32_t(pInner->SetLoop(vcsSlotBool(a[1]), int64_t(a[2]),
                                                                   int64_t(a[3])))
                                         : 1);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioPlayer_Pause(Context* c, uint64_t* a) {
    AUDIO_PLAYER_BEGIN(Pause)
    vcsSetResultInt(c, pInner != nullptr ? int32_t(pInner->Pause()) : 1);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioPlayer_Restart(Context* c, uint64_t* a) {
    AUDIO_PLAYER_BEGIN(Restart)
    vcsSetResultInt(c, pInner != nullptr ? int32_t(pInner->Restart()) : 1);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioPlayer_GetVolume(Context* c, uint64_t* a) {
    AUDIO_PLAYER_RESOLVE(GetVolume)
    return AudioPlayerVolume(c, a, pWrapper, false, u"invalid pointer for AudioPlayer::GetVolume");
}

const char16_t* vcs_nakedcall_MirelGL_AudioPlayer_SetVolume(Context* c, uint64_t* a) {
    AUDIO_PLAYER_RESOLVE(SetVolume)
    return AudioPlayerVolume(c, a, pWrapper, true, u"invalid pointer for AudioPlayer::SetVolume");
}

const char16_t* vcs_nakedcall_MirelGL_AudioPlayer_IsPlaying(Context* c, uint64_t* a) {
    AUDIO_PLAYER_BEGIN(IsPlaying)
    vcsSetResultBool(c, pInner != nullptr && pInner->IsPlaying());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioPlayer_IsPaused(Context* c, uint64_t* a) {
    AUDIO_PLAYER_BEGIN(IsPaused)
    vcsSetResultBool(c, pInner != nullptr && pInner->IsPaused());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioPlayer_GetSampleFrequency(Context* c, uint64_t* a) {
    AUDIO_PLAYER_BEGIN(GetSampleFrequency)
    vcsSetResultU64(c, pInner != nullptr ? pInner->GetSampleFrequency() : 0);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioPlayer_GetTotalLength(Context* c, uint64_t* a) {
    AUDIO_PLAYER_BEGIN(GetTotalLength)
    vcsSetResultU64(c, pInner != nullptr ? uint64_t(pInner->GetTotalLength()) : 0);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioPlayer_GetPosition(Context* c, uint64_t* a) {
    AUDIO_PLAYER_BEGIN(GetPosition)
    vcsSetResultU64(c, pInner != nullptr ? uint64_t(pInner->GetPosition()) : 0);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioPlayer_SeekPosition(Context* c, uint64_t* a) {
    AUDIO_PLAYER_BEGIN(SeekPosition)
    if (pInner != nullptr) {
        pInner->SeekPosition(int64_t(a[1]));
    }
    return nullptr;
}

#undef AUDIO_PLAYER_BEGIN
#undef AUDIO_PLAYER_RESOLVE

#define AUDIO_DECODER_BEGIN(Name)                               \
    HeldObject heldThis(c, a[0]);                               \
    auto* pWrapper = heldThis.As<AudioDecoderObject>();         \
    if (pWrapper == nullptr) {                                  \
        return u"invalid this pointer at AudioDecoder::" #Name; \
    }

// The decoding natives need a decoder: without one `this` does not cast.
#define AUDIO_DECODER_LOCKED(Name)                                \
    AUDIO_DECODER_BEGIN(Name)                                     \
    std::lock_guard<std::mutex> decoderLock(pWrapper->GetLock()); \
    MGLAudioDecoder* pDecoder = pWrapper->GetDecoder();           \
    if (pDecoder == nullptr) {                                    \
        return u"invalid this pointer at AudioDecoder::" #Name;   \
    }

const char16_t* vcs_nakedcall_MirelGL_AudioDecoder_Open(Context* c, uint64_t* a) {
    AUDIO_DECODER_BEGIN(Open)
    SSystem::SString strPath;
    if (vcsReadInputText(c, a[1], strPath) == VM_MAP_FAILED) {
        return u"invalid pointer for pszFilePath at AudioDecoder::Open";
    }
    vcsSetResultInt(c, 1);
    SSystem::SFileInterface* pFile =
        c->vm != nullptr ? c->vm->OpenFile(strPath.GetText(), SSystem::SFILE_OPEN_READ |
                                                                  SSystem::SFILE_OPEN_SHARE_READ)
                         : nullptr;
    if (pFile == nullptr) {
        return nullptr;
    }
    // The wrapper owns the file and deletes it after the decoder.
    MirelGL::MGLAudioDecoderInterface* pFound =
        MirelGL::MGLAudioDecoderManager::CreateDecoder(pFile, 0);
    auto* pDecoder = vslDynamicCast<MGLAudioDecoder>(pFound);
    if (pDecoder == nullptr) {
        delete pFound;
        delete pFile;
        return nullptr;
    }
    pWrapper->SetDecoder(pDecoder, true, pFile, nullptr);
    vcsSetResultInt(c, 0);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioDecoder_Create(Context* c, uint64_t* a) {
    AUDIO_DECODER_BEGIN(Create)
    HeldObject heldFile(c, a[1]);
    Object* pKeep = nullptr;
    SSystem::SFileInterface* pFile = AudioStreamOf(heldFile, &pKeep);
    if (pFile == nullptr) {
        return u"invalid object pointer at pFile of AudioDecoder::Create";
    }
    // The file's wrapper is kept before the decoders read it; one that was
    // released meanwhile is no file.
    switch (pWrapper->CreateFrom(c, a[1], pKeep, pFile, &heldFile)) {
        case AudioDecoderObject::CreateResult::kGone:
            return u"invalid object pointer at pFile of AudioDecoder::Create";
        case AudioDecoderObject::CreateResult::kNoDecoder:
            vcsSetResultInt(c, 1);
            return nullptr;
        case AudioDecoderObject::CreateResult::kCreated:
            break;
    }
    vcsSetResultInt(c, 0);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioDecoder_Close(Context* c, uint64_t* a) {
    AUDIO_DECODER_BEGIN(Close)
    pWrapper->CloseDecoder();
    vcsSetResultInt(c, 0);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioDecoder_GetFormat(Context* c, uint64_t* a) {
    AUDIO_DECODER_LOCKED(GetFormat)
    if (a[1] != 0 && vcsCheckPointer(c, a[1], 16) != VM_MAP_OK) {
        return u"invalid pointer for AudioDecoder::GetFormat";
    }
    MirelGL::MGLSoundFormat format;
    if (a[1] == 0) {
        vcsSetResultInt(c, 1);
        return nullptr;
    }
    const int nResult = pDecoder->GetFormat(format);
    vcsCopyToVM(c, a[1], &format, sizeof(format));
    vcsSetResultInt(c, nResult);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioDecoder_GetOptinalInfo(Context* c, uint64_t* a) {
    AUDIO_DECODER_BEGIN(GetOptinalInfo)
    if (a[1] != 0 && vcsCheckPointer(c, a[1], 56) != VM_MAP_OK) {
        return u"invalid pointer for AudioDecoder::GetOptinalInfo";
    }
    uint8_t record[56];
    const int nResult = pWrapper->GetOptionalInfo(record);
    if (pWrapper->GetDecoder() != nullptr || nResult == 0) {
        vcsCopyToVM(c, a[1], record, sizeof(record));
    }
    vcsSetResultInt(c, nResult);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioDecoder_GetTotalLength(Context* c, uint64_t* a) {
    AUDIO_DECODER_LOCKED(GetTotalLength)
    vcsSetResultU64(c, uint64_t(pDecoder->GetTotalLength()));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioDecoder_SeekPosition(Context* c, uint64_t* a) {
    AUDIO_DECODER_LOCKED(SeekPosition)
    vcsSetResultInt(c, pDecoder->SeekPosition(int64_t(a[1])));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioDecoder_DecodeNext(Context* c, uint64_t* a) {
    AUDIO_DECODER_LOCKED(DecodeNext)
    vcsSetResultU64(c, pDecoder->DecodeNext());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_AudioDecoder_ReadDecodedBuffer(Context* c, uint64_t* a) {
    AUDIO_DECODER_LOCKED(ReadDecodedBuffer)
    const uint32_t nBytes = uint32_t(a[2]);
    // The decoder copies from its decoded block and does not wait.
    VMMemoryScope scope(c);
    void* pData = nullptr;
    if (vcsMediaMapData(scope, a[1], nBytes, &pData) == MediaArg::kFailed) {
        return u"invalid pointer for AudioDecoder::ReadDecodedBuffer";
    }
    vcsSetResultU64(c, pData != nullptr ? pDecoder->ReadDecodedBuffer(pData, nBytes, uint32_t(a[3]))
                                        : pDecoder->ReadDecodedBuffer(nullptr, 0, uint32_t(a[3])));
    return nullptr;
}

#undef AUDIO_DECODER_LOCKED
#undef AUDIO_DECODER_BEGIN

Object* vcs_new_object_MirelGL_AudioPlayer(Context*, uint32_t) {
    return new AudioPlayerObject(u"MirelGL::AudioPlayer");
}

Object* vcs_new_object_MirelGL_AudioDecoder(Context*, uint32_t) {
    return new AudioDecoderObject;
}
