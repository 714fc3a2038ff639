/*
 * Makes a media player with video usable from VM code: a wrapper owns the engine player, remembers
 * the window it shows video in, and passes its frame and end events to a VM listener. Natives find
 * the wrapper from slot 0, take its lock and call the engine player; events travel the other way,
 * from the playback thread through Notify into the VM without that lock. Two keepers watch the
 * view window, one for the current window and one for a window being set, so that the player drops
 * a window before it is deleted. The notification has to be installed again after each successful
 * open.
 */
#include "common/vm_bindings/media/vcs_media_player_object.h"

#include <cstring>
#include <optional>

#include "common/graphics/window/mgl_abstract_window.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/vm_bindings/media/vcs_media_args.h"

using MirelGL::MGLMediaPlayer;
using MirelGL::MGLMediaPlayerInterface;

// Names AudioPlayerObject as the base for the run-time casts, so a media player wrapper is also
// found where a native asks for an AudioPlayerObject.
VSL_IMPLEMENT_DYNAMIC(VCSMirel2::MediaPlayerObject, "VCSMirel2::MediaPlayerObject",
                      VCSMirel2::AudioPlayerObject)

namespace VCSMirel2 {

// Takes ownership of pInner, which may be null. A VM that is not a StandardVM leaves m_pVM null,
// and Notify then drops every event.
MediaPlayerObject::MediaPlayerObject(VirtualMachine* pVM, MGLMediaPlayerInterface* pInner,
                                     const char16_t* pwszVMClassName)
    : AudioPlayerObject(pwszVMClassName),
      m_pVM(vslDynamicCast<StandardVM>(pVM)),
      m_pViewKeep(new KeptObject(&OnViewReleased, this)),
      m_pIncomingViewKeep(new KeptObject(&OnViewReleased, this)) {
    m_pInner = pInner;
}

// EndKeeperCallbacks has to be called here and not left to the base destructor: by then virtual
// calls no longer reach this class, and its DropKeepersLocked would not run.
MediaPlayerObject::~MediaPlayerObject() {
    // No keeper's callback reaches this wrapper from here on.
    EndKeeperCallbacks();
    {
        InnerLock lock(this);
        // An event that starts from here on finds no listener and returns at once; one already
        // inside the VM is waited for when the player is destroyed.
        m_nListener.store(0);
        if (auto* pMedia = vslDynamicCast<MGLMediaPlayer>(m_pInner)) {
            pMedia->SetNotificationListener(nullptr);
        }
        // The playback thread is joined here, while this part still exists;
        // the window is let go after it.
        DestroyInner();
        m_pViewObject = nullptr;
    }
    // Taken only after the wrapper's lock is free again. The keepers are changed under this lock
    // everywhere, so they are deleted under it too.
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    delete m_pViewKeep;
    m_pViewKeep = nullptr;
    delete m_pIncomingViewKeep;
    m_pIncomingViewKeep = nullptr;
}

// Runs with the keepers' lock already held by the caller, so it takes none itself.
void MediaPlayerObject::DropKeepersLocked() {
    m_pViewKeep->Keep(nullptr);
    m_pIncomingViewKeep->Keep(nullptr);
}

// Called with the wrapper's lock held. While the player switches, both the old and the new window
// are kept, and a release of either waits in OnViewReleased for that lock. Returns the player's
// result, or 1 when the inner player has no video interface.
intptr_t MediaPlayerObject::SetVideoView(Context* c, uint64_t nWindowSlot,
                                         const MirelGL::MGLVideoRect& rect, int64_t nParam) {
    Object* pObject = vcsResolveObject<Object>(c, nWindowSlot);
    auto* pWindow = vslDynamicCast<MirelGL::MGLAbstractWindow>(pObject);
    // An object that is no window counts as none, so that neither the keeper nor m_pViewObject
    // ever names it.
    if (pWindow == nullptr) {
        pObject = nullptr;
    }
    // The new window is kept before the player gets it, and then checked to
    // be still registered: released on another thread, it is either no
    // window here or its keeper's callback comes after this call.
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        m_pIncomingViewKeep->Keep(pObject);
    }
    // Resolving the slot a second time shows whether the window went away between the first lookup
    // and the keep: another object or none means it did, and the player is then given no window.
    if (pObject != nullptr && vcsResolveObject<Object>(c, nWindowSlot) != pObject) {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        m_pIncomingViewKeep->Keep(nullptr);
        pObject = nullptr;
        pWindow = nullptr;
    }
    // Stored before the player is called, so that a release callback waiting for the lock finds
    // its window here afterwards and detaches it.
    m_pViewObject = pObject;
    m_rectView = rect;
    m_nViewParam = nParam;
    auto* pMedia = vslDynamicCast<MGLMediaPlayerInterface>(m_pInner);
    const intptr_t nResult = pMedia != nullptr ? pMedia->SetVideoView(pWindow, rect, nParam) : 1;
    // The player no longer uses the old window: its keep ends.
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    // The target is read back from the incoming keeper and not taken from pObject, since the
    // window may have been released on another thread during the player's call.
    m_pViewKeep->Keep(vslDynamicCast<Object>(m_pIncomingViewKeep->GetTarget()));
    m_pIncomingViewKeep->Keep(nullptr);
    return nResult;
}

void MediaPlayerObject::OnViewReleased(KeptObject*, Object* pKept, void* pUser) {
    // The view's window goes: the player lets go of it first. That waits
    // for the playback thread, which may wait for the keepers' lock: the
    // call is made outside it.
    auto* pThis = static_cast<MediaPlayerObject*>(pUser);
    // Counted while the keepers' lock is still held: once the gap opens, a destructor on another
    // thread could otherwise see no running callback and delete the wrapper.
    pThis->EnterKeeperCallback();
    KeepersLockGap gap;
    {
        InnerLock lock(pThis);
        // A release of the old window during a switch fails this test, because m_pViewObject
        // already names the new one, and the new view stays as it is.
        if (pThis->m_pViewObject == pKept) {
            pThis->m_pViewObject = nullptr;
            if (auto* pMedia = vslDynamicCast<MGLMediaPlayerInterface>(pThis->m_pInner)) {
                pMedia->SetVideoView(nullptr, pThis->m_rectView, pThis->m_nViewParam);
            }
        }
    }
    // The last use of the wrapper: its destructor may go on from here.
    pThis->LeaveKeeperCallback();
}

// Connects the engine player to this wrapper only while a VM listener is set, so without one no
// event is sent here.
void MediaPlayerObject::InstallNotification() {
    if (auto* pMedia = vslDynamicCast<MGLMediaPlayer>(m_pInner)) {
        pMedia->SetNotificationListener(m_nListener.load() != 0 ? this : nullptr);
    }
}

// Tries the held player, then a fresh one, and returns the fresh one's error when both fail. The
// held player is gone by then, so a failed open also loses what was open before.
intptr_t MediaPlayerObject::Open(const char16_t* pwszPath, uint64_t nFlags, VirtualMachine* pVM) {
    VMPathOpener opener(pVM);
    SSystem::SFileOpener* pOpener = pVM != nullptr ? &opener : nullptr;
    // The engine player makes its inner player when it opens: the
    // notification is given to it after every open that succeeds.
    if (m_pInner != nullptr && m_pInner->Open(pwszPath, nFlags, pOpener) == 0) {
        // The player now reads a path, so a stream kept by an earlier Create is no longer needed.
        // On the other way through, DestroyInner lets it go.
        KeepStream(nullptr);
        InstallNotification();
        return 0;
    }
    DestroyInner();
    auto* pPlayer = new MGLMediaPlayer;
    const intptr_t nResult = pPlayer->Open(pwszPath, nFlags, pOpener);
    if (nResult != 0) {
        delete pPlayer;
        return nResult;
    }
    m_pInner = pPlayer;
    InstallNotification();
    return 0;
}

intptr_t MediaPlayerObject::Create(SSystem::SFileInterface* pStream, uint64_t nFlags,
                                   Object* pKeep) {
    if (pStream == nullptr) {
        return 1;
    }
    // A player that rejects the data may already have read some of it. With the stream at 128, the
    // fresh player must also start at 128, not where the held one stopped.
    const uint64_t nPosition = pStream->GetPosition();
    if (m_pInner != nullptr) {
        if (m_pInner->Open(pStream, false, nFlags) == 0) {
            KeepStream(pKeep);
            InstallNotification();
            return 0;
        }
        // The failed player is deleted before the seek, so that it cannot move the stream again
        // afterwards.
        DestroyInner();
        pStream->Seek(int64_t(nPosition), SSystem::SFILE_SEEK_BEGIN);
    }
    auto* pPlayer = new MGLMediaPlayer;
    const intptr_t nResult = pPlayer->Open(pStream, false, nFlags);
    if (nResult != 0) {
        delete pPlayer;
        return nResult;
    }
    m_pInner = pPlayer;
    KeepStream(pKeep);
    InstallNotification();
    return 0;
}

// A duplicate without the video interface is deleted, and the new wrapper then has no inner
// player. The listener and the view window are not handed to the new wrapper.
AudioPlayerObject* MediaPlayerObject::Clone(VirtualMachine* pVM) {
    MirelGL::MGLAudioPlayerInterface* pDuplicate =
        m_pInner != nullptr ? m_pInner->ClonePlayer() : nullptr;
    auto* pMedia = vslDynamicCast<MGLMediaPlayerInterface>(pDuplicate);
    if (pMedia == nullptr && pDuplicate != nullptr) {
        delete pDuplicate;
    }
    return new MediaPlayerObject(pVM != nullptr ? pVM : m_pVM, pMedia, m_pwszVMClassName);
}

uint64_t MediaPlayerObject::SetVMListener(uint64_t nListener) {
    InnerLock lock(this);
    // Atomic because Notify reads the listener on the playback thread without the lock; the lock
    // here protects the inner player that InstallNotification uses.
    const uint64_t nPrevious = m_nListener.exchange(nListener);
    InstallNotification();
    return nPrevious;
}

void MediaPlayerObject::Notify(uint32_t nFunction) {
    // Read once, so that the object called and the one in slot 0 are the same even if
    // SetVMListener changes the listener meanwhile. The old listener may thus get one last event.
    const uint64_t nListener = m_nListener.load();
    if (nListener == 0 || m_pVM == nullptr) {
        return;
    }
    const uint64_t slots[2] = {nListener, vcsObjectReference(this)};
    // Natives on this player called by the listener run on the player's
    // thread without the wrapper's lock.
    NotifyingScope scope(this);
    m_pVM->CallVirtualPooled(nListener, nFunction, slots, 2);
}

void MediaPlayerObject::OnFrameReady(MGLMediaPlayerInterface*) {
    Notify(0);
}

void MediaPlayerObject::OnPlaybackEnd(MGLMediaPlayerInterface*) {
    Notify(1);
}

// Appends the listener as 8 bytes after the base's state; LoadState has to read in the same order.
// The view window and its rectangle are not written.
int MediaPlayerObject::SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                                 Context* pContext) {
    if (AudioPlayerObject::SaveState(pFile, pVM, pContext) != 0) {
        return 1;
    }
    return vcsWriteU64(pFile, m_nListener.load()) ? 0 : 1;
}

int MediaPlayerObject::LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                                 Context* pContext) {
    // Read into a local first, so a short file leaves the current listener unchanged.
    uint64_t nListener = 0;
    if (AudioPlayerObject::LoadState(pFile, pVM, pContext) != 0 || !vcsReadU64(pFile, nListener)) {
        return 1;
    }
    if (m_pVM == nullptr) {
        m_pVM = vslDynamicCast<StandardVM>(pVM);
    }
    InnerLock lock(this);
    m_nListener.store(nListener);
    if (nListener != 0) {
        InstallNotification();
    }
    return 0;
}

}  // namespace VCSMirel2

using namespace VCSMirel2;

// The media player of `this`, held for the call (a release waits for it): a
// player wrapper's inner one under its lock, or what another object casts to.
#define MEDIA_PLAYER_BEGIN(Name)                                                 \
    HeldObject heldThis(c, a[0]);                                                \
    auto* pWrapper = heldThis.As<AudioPlayerObject>();                           \
    std::optional<AudioPlayerObject::InnerLock> innerLock;                       \
    MGLMediaPlayerInterface* pPlayer;                                            \
    if (pWrapper != nullptr) {                                                   \
        innerLock.emplace(pWrapper);                                             \
        pPlayer = vslDynamicCast<MGLMediaPlayerInterface>(pWrapper->GetInner()); \
    } else {                                                                     \
        pPlayer = heldThis.As<MGLMediaPlayerInterface>();                        \
    }                                                                            \
    if (pPlayer == nullptr) {                                                    \
        return u"invalid this pointer at MediaPlayer::" #Name;                   \
    }

const char16_t* vcs_nakedcall_MirelGL_MediaPlayer_GetVideoSize(Context* c, uint64_t* a) {
    // Filled from VM memory before the call, which also proves the record readable before the
    // player is asked; fields the player leaves alone go back with the program's own values.
    MirelGL::MGLVideoSize size{0, 0};
    if (a[1] != 0 && vcsCopyFromVM(c, a[1], &size, sizeof(size)) != VM_MAP_OK) {
        // The record is checked after `this`, as before.
        MEDIA_PLAYER_BEGIN(GetVideoSize)
        return u"invalid pointer for sizeVideo at MediaPlayer::GetVideoSize";
    }
    intptr_t nResult;
    {
        MEDIA_PLAYER_BEGIN(GetVideoSize)
        nResult = pPlayer->GetVideoSize(size);
    }
    // Done after the block has ended, so the wrapper's lock and the hold on the object are gone
    // before VM memory is written.
    vcsCopyToVM(c, a[1], &size, sizeof(size));
    vcsSetResultInt(c, int32_t(nResult));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_MediaPlayer_SetVideoView(Context* c, uint64_t* a) {
    MirelGL::MGLVideoRect rect{0, 0, 0, 0};
    // A null rectangle is allowed and stands for all zeros. A bad pointer is only noted here, so
    // that an invalid this is reported first.
    const bool bRect = a[2] == 0 || vcsCopyFromVM(c, a[2], &rect, sizeof(rect)) == VM_MAP_OK;
    MEDIA_PLAYER_BEGIN(SetVideoView)
    if (!bRect) {
        return u"invalid pointer for rectVideo at MediaPlayer::SetVideoView";
    }
    // Goes through the wrapper's own method, not straight to the player, because only that one
    // keeps the window and records it for OnViewReleased.
    if (auto* pMediaWrapper = vslDynamicCast<MediaPlayerObject>(pWrapper)) {
        vcsSetResultInt(c, int32_t(pMediaWrapper->SetVideoView(c, a[1], rect, int64_t(a[3]))));
        return nullptr;
    }
    // The window is held for the call.
    HeldObject window(c, a[1]);
    vcsSetResultInt(c, int32_t(pPlayer->SetVideoView(window.As<MirelGL::MGLAbstractWindow>(), rect,
                                                     int64_t(a[3]))));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_MediaPlayer_DrawVideo(Context* c, uint64_t* a) {
    MirelGL::MGLVideoRect rect{0, 0, 0, 0};
    const bool bRect = a[2] == 0 || vcsCopyFromVM(c, a[2], &rect, sizeof(rect)) == VM_MAP_OK;
    MEDIA_PLAYER_BEGIN(DrawVideo)
    if (!bRect) {
        return u"invalid pointer for rectDst at MediaPlayer::DrawVideo";
    }
    // The paint context is held for the call.
    HeldObject context(c, a[1]);
    // Null when slot 1 holds no paint context; the player is called all the same and its result
    // returned.
    auto* pContext = context.As<MirelGL::MGLPaintContextInterface>();
    vcsSetResultInt(
        c, int32_t(pPlayer->DrawVideo(pContext, rect, vcsSlotInt(a[3]), vcsSlotInt(a[4]))));
    return nullptr;
}

#undef MEDIA_PLAYER_BEGIN

// Takes no InnerLock, since SetVMListener takes it. It needs a MediaPlayerObject, because the
// listener is stored in the wrapper and not in the engine player. The result is the previous
// listener, 0 when there was none.
const char16_t* vcs_nakedcall_MirelGL_MediaPlayer_SetNotificationListener(Context* c, uint64_t* a) {
    HeldObject heldThis(c, a[0]);
    auto* pWrapper = heldThis.As<MediaPlayerObject>();
    if (pWrapper == nullptr) {
        return u"invalid this pointer at MediaPlayer::SetNotificationListener";
    }
    vcsSetResultU64(c, pWrapper->SetVMListener(a[1]));
    return nullptr;
}

// The wrapper gets an unopened engine player at once, so natives called before the first open find
// a player and do not fail with an invalid this.
Object* vcs_new_object_MirelGL_MediaPlayer(Context* c, uint32_t) {
    return new MediaPlayerObject(c != nullptr ? c->vm : nullptr, new MGLMediaPlayer);
}
