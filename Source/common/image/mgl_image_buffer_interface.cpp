// The buffer-interface contract's defaults and the chain operations on a
// record.
#include "common/image/mgl_image_buffer_interface.h"

#include <vector>

#include "common/system/s_synchronism.h"

// Lets a buffer record tell its chained companions about changes, and edits that chain while other
// threads may be walking it. The notify, commit and mipmap calls share one walk, which raises a
// per-interface count under the global lock, drops the lock for the virtual call, then retakes it
// to step on. From a view they go on to the parent record. Removal unlinks under the same lock and
// deletes outside it; an interface with a walk still inside is only marked, and whoever brings its
// count to zero deletes it. An interface called outside a walk needs a matching hold and leave to
// get the same protection.
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLImageBufferInterface, "MirelGL::MGLImageBufferInterface",
                      VSLObject)

namespace MirelGL {

int MGLImageBufferInterface::NotifyParameter(MGLImageBuffer*, uint32_t) {
    return 0;
}

int MGLImageBufferInterface::NotifyModified(MGLImageBuffer*, const MGLRect*) {
    return 0;
}

int MGLImageBufferInterface::CommitBuffer(MGLImageBuffer*) {
    return 0;
}

int MGLImageBufferInterface::ReadBackBuffer(MGLImageBuffer*, uint32_t) {
    return 0;
}

int MGLImageBufferInterface::RequestMipmap() {
    return 0;
}

// The default answer lets a reshape delete the interface; one that can survive a new format or
// size must override this.
bool MGLImageBufferInterface::ReleaseOnReformat(MGLImageBuffer*) {
    return true;
}

// By default an interface outlives the image that lets go of the record, and stays in the chain
// until something else removes it.
bool MGLImageBufferInterface::ReleaseOnImageRelease(MGLImageObject*) {
    return false;
}

namespace {

// The global section must already exist when a chain function is called, since the pointer is
// dereferenced without a test.
SSystem::SCriticalSection& GlobalLock() {
    return *SSystem::g_csmutexGlobal;
}

// Under the lock: true when the interface may be deleted now; otherwise it
// is marked for the last walk inside it.
bool ClaimForDeletion(MGLImageBufferInterface* p) {
    if (p->m_nWalks > 0) {
        p->m_bDeletePending = true;
        return false;
    }
    return true;
}

// Calls fn on every interface of one record's chain, outside the lock, the
// next link read under it. The interface being called is pinned by its walk
// count. Returns the last non-zero answer, else 0.
template <class Fn>
int WalkChain(MGLImageBuffer* pBuffer, Fn fn) {
    int nResult = 0;
    SSystem::SCriticalSection& cs = GlobalLock();
    cs.Lock();
    MGLImageBufferInterface* p = pBuffer->pInterface;
    while (p != nullptr) {
        // The count must rise before the lock is dropped; otherwise another thread could delete p
        // during the call.
        ++p->m_nWalks;
        const bool bLive = !p->m_bDeletePending;
        cs.Unlock();
        // An interface already marked for deletion is stepped over without a call, but is still
        // counted so that its link can be read.
        if (bLive) {
            const int n = fn(p);
            // A later zero does not wipe out an earlier error: answers 5, 0, 7, 0 give 7.
            if (n != 0) {
                nResult = n;
            }
        }
        cs.Lock();
        // An interface taken out of its chain meanwhile has no next link:
        // the walk ends there.
        MGLImageBufferInterface* pNext = p->m_pNext;
        // Count and mark are tested together under the lock, so exactly one leaver sees zero. With
        // two walks inside, the first takes the count from 2 to 1 and leaves the deletion to the
        // second.
        const bool bDelete = --p->m_nWalks == 0 && p->m_bDeletePending;
        if (bDelete) {
            cs.Unlock();
            delete p;
            cs.Lock();
        }
        p = pNext;
    }
    cs.Unlock();
    return nResult;
}

// The lock covers only the read of the link; no reference is taken on the parent that is returned.
MGLImageBuffer* ParentOf(MGLImageBuffer* pBuffer) {
    SSystem::SCriticalSectionLock lock(GlobalLock());
    return pBuffer->pParent;
}

}  // namespace

int mglNotifyImageParameter(MGLImageBuffer* pBuffer, uint32_t nValue) {
    if (pBuffer == nullptr) {
        return 3;
    }
    const int nResult = WalkChain(
        pBuffer, [&](MGLImageBufferInterface* p) { return p->NotifyParameter(pBuffer, nValue); });
    MGLImageBuffer* pParent = ParentOf(pBuffer);
    return pParent != nullptr ? mglNotifyImageParameter(pParent, nValue) : nResult;
}

int mglNotifyImageModified(MGLImageBuffer* pBuffer, const MGLRect* pRect) {
    if (pBuffer == nullptr) {
        return 3;
    }
    const int nResult = WalkChain(
        pBuffer, [&](MGLImageBufferInterface* p) { return p->NotifyModified(pBuffer, pRect); });
    MGLImageBuffer* pParent = ParentOf(pBuffer);
    if (pParent == nullptr) {
        return nResult;
    }
    // With no rectangle given, the parent is told that the view's whole area changed.
    MGLRect moved = pBuffer->rectClip;
    if (pRect != nullptr) {
        // The offset is added in 64 bits so that the sum cannot overflow a signed int. For a view
        // at (10, 20), a change at (3, 4) sized 5 by 6 reaches the parent as (13, 24), still 5 by
        // 6; it is not clipped to the view.
        moved = MGLRect{static_cast<int32_t>(int64_t{pRect->x} + pBuffer->rectClip.x),
                        static_cast<int32_t>(int64_t{pRect->y} + pBuffer->rectClip.y), pRect->width,
                        pRect->height};
    }
    return mglNotifyImageModified(pParent, &moved);
}

// A null record skips the loop and gives 0, unlike the notify functions, which answer 3.
int mglCommitImageBuffer(MGLImageBuffer* pBuffer) {
    int nResult = 0;
    for (MGLImageBuffer* pLevel = pBuffer; pLevel != nullptr; pLevel = ParentOf(pLevel)) {
        const int n =
            WalkChain(pLevel, [&](MGLImageBufferInterface* p) { return p->CommitBuffer(pLevel); });
        if (n != 0) {
            nResult = n;
        }
    }
    return nResult;
}

int mglRequestImageMipmap(MGLImageBuffer* pBuffer) {
    int nResult = 0;
    for (MGLImageBuffer* pLevel = pBuffer; pLevel != nullptr; pLevel = ParentOf(pLevel)) {
        const int n =
            WalkChain(pLevel, [](MGLImageBufferInterface* p) { return p->RequestMipmap(); });
        if (n != 0) {
            nResult = n;
        }
    }
    return nResult;
}

MGLImageBufferInterface* mglFindImageBufferInterface(MGLImageBuffer* pBuffer, uint32_t nKind,
                                                     MGLImageBuffer** ppBuffer, MGLRect* pRect,
                                                     bool bThisOnly) {
    if (pBuffer == nullptr) {
        return nullptr;
    }
    // One lock spans the whole search, so links and parents cannot change under it. The result is
    // not pinned when the lock is released.
    SSystem::SCriticalSectionLock lock(GlobalLock());
    int64_t x = 0, y = 0;
    for (MGLImageBuffer* pLevel = pBuffer; pLevel != nullptr; pLevel = pLevel->pParent) {
        for (MGLImageBufferInterface* p = pLevel->pInterface; p != nullptr; p = p->m_pNext) {
            if (p->m_nKind != nKind || p->m_bDeletePending) {
                continue;
            }
            if (ppBuffer != nullptr) {
                *ppBuffer = pBuffer;
            }
            if (pRect != nullptr) {
                *pRect = MGLRect{static_cast<int32_t>(x), static_cast<int32_t>(y), pBuffer->width,
                                 pBuffer->height};
            }
            return p;
        }
        if (bThisOnly) {
            break;
        }
        // Moving up a level adds the view's offset, so a match in the parent of a view at (10, 20)
        // reports position (10, 20) with the starting record's own width and height.
        x += pLevel->rectClip.x;
        y += pLevel->rectClip.y;
    }
    return nullptr;
}

void mglPushImageBufferInterface(MGLImageBuffer* pBuffer, MGLImageBufferInterface* pInterface) {
    if (pBuffer == nullptr || pInterface == nullptr) {
        return;
    }
    SSystem::SCriticalSectionLock lock(GlobalLock());
    // The interface must not be in a chain already, because its link is overwritten. Going in at
    // the head makes the newest of a kind the one found first.
    pInterface->m_pNext = pBuffer->pInterface;
    pBuffer->pInterface = pInterface;
}

namespace {

// Under the lock: takes the interface out of the record's chain.
bool Unlink(MGLImageBuffer* pBuffer, MGLImageBufferInterface* pInterface) {
    // pp points at the link that leads to the current interface, so the head needs no special
    // case.
    for (MGLImageBufferInterface** pp = &pBuffer->pInterface; *pp != nullptr;
         pp = &(*pp)->m_pNext) {
        if (*pp == pInterface) {
            *pp = pInterface->m_pNext;
            pInterface->m_pNext = nullptr;
            return true;
        }
    }
    return false;
}

// Takes out every interface the test picks (under the lock) and deletes
// them (outside it, or by the last walk inside one).
template <class Pick>
void RemoveWhere(MGLImageBuffer* pBuffer, Pick pick, bool bFirstOnly) {
    if (pBuffer == nullptr) {
        return;
    }
    std::vector<MGLImageBufferInterface*> doomed;
    {
        SSystem::SCriticalSectionLock lock(GlobalLock());
        MGLImageBufferInterface** pp = &pBuffer->pInterface;
        while (*pp != nullptr) {
            MGLImageBufferInterface* p = *pp;
            // The test runs with the global lock held, unlike the calls made by a walk.
            if (!pick(p)) {
                pp = &p->m_pNext;
                continue;
            }
            *pp = p->m_pNext;
            // Clearing the link ends a walk that is inside p, as it reads its next step from here.
            p->m_pNext = nullptr;
            // Interfaces left out of the list are now marked, and the last holder to leave deletes
            // them.
            if (ClaimForDeletion(p)) {
                doomed.push_back(p);
            }
            if (bFirstOnly) {
                break;
            }
        }
    }
    for (MGLImageBufferInterface* p : doomed) {
        delete p;
    }
}

}  // namespace

// Ownership passes to the caller: nothing is deleted or marked, even if a walk is inside.
bool mglUnlinkImageBufferInterface(MGLImageBuffer* pBuffer, MGLImageBufferInterface* pInterface) {
    if (pBuffer == nullptr || pInterface == nullptr) {
        return false;
    }
    SSystem::SCriticalSectionLock lock(GlobalLock());
    return Unlink(pBuffer, pInterface);
}

bool mglRemoveImageBufferInterface(MGLImageBuffer* pBuffer, uint32_t nKind) {
    bool bFound = false;
    RemoveWhere(
        pBuffer,
        [&](MGLImageBufferInterface* p) {
            // True means that a match was unlinked; its deletion may still be pending.
            bFound = bFound || p->m_nKind == nKind;
            return p->m_nKind == nKind;
        },
        true);
    return bFound;
}

void mglRemoveAllImageBufferInterfaces(MGLImageBuffer* pBuffer) {
    RemoveWhere(
        pBuffer, [](MGLImageBufferInterface*) { return true; }, false);
}

void mglDropImageBufferInterfacesOnReformat(MGLImageBuffer* pBuffer) {
    RemoveWhere(
        pBuffer, [&](MGLImageBufferInterface* p) { return p->ReleaseOnReformat(pBuffer); }, false);
}

void mglDropImageBufferInterfacesOnRelease(MGLImageBuffer* pBuffer, MGLImageObject* pImage) {
    RemoveWhere(
        pBuffer, [&](MGLImageBufferInterface* p) { return p->ReleaseOnImageRelease(pImage); },
        false);
}

void mglHoldImageBufferInterface(MGLImageBufferInterface* pInterface) {
    if (pInterface != nullptr) {
        SSystem::SCriticalSectionLock lock(GlobalLock());
        ++pInterface->m_nWalks;
    }
}

void mglLeaveImageBufferInterface(MGLImageBufferInterface* pInterface) {
    if (pInterface == nullptr) {
        return;
    }
    bool bDelete;
    {
        SSystem::SCriticalSectionLock lock(GlobalLock());
        // The count is unsigned, so a leave without an earlier hold would wrap it instead of
        // reaching zero.
        bDelete = --pInterface->m_nWalks == 0 && pInterface->m_bDeletePending;
    }
    if (bDelete) {
        delete pInterface;
    }
}

void mglDeleteImageBufferInterface(MGLImageBufferInterface* pInterface) {
    if (pInterface == nullptr) {
        return;
    }
    {
        SSystem::SCriticalSectionLock lock(GlobalLock());
        if (!ClaimForDeletion(pInterface)) {
            return;
        }
    }
    delete pInterface;
}

}  // namespace MirelGL
