/*
 * Forwards playback calls to an inner player that does the actual sound output, and adds volume
 * mixing and fades on top. Open picks or creates the inner player; Play pushes the mixed volumes
 * to it and links the front end into the playing list, and Stop, Close and the destructor unlink
 * it. The fade thread walks that list, and each step goes through SetVolumeLocked and ApplyVolume
 * to the inner player. The global mutex guards the list, the line table and the fades. Methods
 * that hold it call others that take it again, so the code relies on one thread being able to
 * enter it repeatedly.
 */
#include "common/media/audio/mgl_audio_player.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/media/audio/mgl_audio_decoding_player.h"
#include "common/media/audio/mgl_directshow_audio_player.h"
#include "common/system/s_stopwatch.h"
#include "common/system/s_synchronism.h"

namespace MirelGL {

VSLRuntimeClass MGLAudioPlayer::m_RuntimeClass = {
    "MGLAudioPlayer", &MGLAudioPlayerInterface::m_RuntimeClass, nullptr};

namespace {

// Process-wide state, under SSystem::g_mutexGlobal.
MGLAudioPlayer* g_pPlayingHead = nullptr;
// Factors, not levels: 1 leaves a player's volume unchanged. The initialiser spells out all 32
// entries, so a larger lineCount would leave the new lines at 0, which is silence.
float g_lineVolumes[MGLAudioPlayer::lineCount] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
// Non-null while the fade thread runs. It is set by whoever starts the thread and cleared by the
// thread itself, both under the lock.
SSystem::SThread* g_pFadeThread = nullptr;

class GlobalLock {
public:
    GlobalLock() { SSystem::g_mutexGlobal->Wait(-1); }
    ~GlobalLock() { SSystem::g_mutexGlobal->Release(); }
    GlobalLock(const GlobalLock&) = delete;
    GlobalLock& operator=(const GlobalLock&) = delete;
};

}  // namespace

const VSLRuntimeClass* MGLAudioPlayer::GetRuntimeClass() const {
    return &m_RuntimeClass;
}

const char* MGLAudioPlayer::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

// The test against this keeps a front end that holds itself as inner player from recursing without
// end.
bool MGLAudioPlayer::IsKindOf(const VSLRuntimeClass* pClass) const {
    if (pClass == &m_RuntimeClass || pClass == &MGLAudioPlayerInterface::m_RuntimeClass ||
        pClass == &SSystem::SObject::m_RuntimeClass || pClass == &VSLObject::m_RuntimeClass) {
        return true;
    }
    return m_pInner != nullptr && m_pInner != this && m_pInner->IsKindOf(pClass);
}

// Each base gets its own static_cast because the result is a void pointer and base subobjects may
// lie at different addresses. A class unknown here is asked of the inner player, so the pointer
// returned may belong to that object and is valid only while it is held.
void* MGLAudioPlayer::DynamicCast(const VSLRuntimeClass* pClass) {
    if (pClass == &m_RuntimeClass) {
        return this;
    }
    if (pClass == &MGLAudioPlayerInterface::m_RuntimeClass) {
        return static_cast<MGLAudioPlayerInterface*>(this);
    }
    if (pClass == &SSystem::SObject::m_RuntimeClass) {
        return static_cast<SSystem::SObject*>(this);
    }
    if (pClass == &VSLObject::m_RuntimeClass) {
        return static_cast<VSLObject*>(this);
    }
    if (m_pInner != nullptr && m_pInner != this) {
        return m_pInner->DynamicCast(pClass);
    }
    return nullptr;
}

MGLAudioPlayer::MGLAudioPlayer() = default;

MGLAudioPlayer::MGLAudioPlayer(MGLAudioPlayerInterface* pInner, bool bOwned)
    : m_pInner(pInner), m_bOwned(bOwned ? 1 : 0) {}

// The old player is deleted after the lock is released, so its destructor does not run inside this
// lock scope. Passing the player already held changes only the ownership. The new player gets the
// volumes at the next ApplyVolume, for example from Play.
void MGLAudioPlayer::SetInner(MGLAudioPlayerInterface* pInner, bool bOwned) {
    MGLAudioPlayerInterface* pOld = nullptr;
    {
        GlobalLock lock;
        if (m_bOwned != 0 && m_pInner != pInner) {
            pOld = m_pInner;
        }
        m_pInner = pInner;
        m_bOwned = bOwned ? 1 : 0;
    }
    delete pOld;
}

// Unlinking comes first: the fade thread reaches players only through the list and under the same
// lock, so afterwards it cannot step an object being destroyed. An inner player that is not owned
// is left alone.
MGLAudioPlayer::~MGLAudioPlayer() {
    {
        GlobalLock lock;
        DetachPlaying();
    }
    if (m_bOwned != 0 && m_pInner != nullptr) {
        delete m_pInner;
    }
    m_pInner = nullptr;
}

float MGLAudioPlayer::GetLineVolume(uint32_t nLine) {
    if (nLine >= lineCount) {
        return 1.0f;
    }
    GlobalLock lock;
    return g_lineVolumes[nLine];
}

// Only stores the factor. Players already sounding keep their old volume until ApplyLineVolumes or
// another ApplyVolume on them.
void MGLAudioPlayer::SetLineVolume(uint32_t nLine, float fVolume) {
    if (nLine >= lineCount) {
        return;
    }
    GlobalLock lock;
    g_lineVolumes[nLine] = fVolume;
}

intptr_t MGLAudioPlayer::Open(const char16_t* pwszPath, uint64_t nFlags,
                              SSystem::SFileOpener* pOpener) {
    // An inner player already held is tried first; the decoding player is created only when there
    // is none.
    if (m_pInner == nullptr) {
        m_pInner = new MGLAudioDecodingPlayer();
        m_bOwned = 1;
    }
    intptr_t r = m_pInner->Open(pwszPath, nFlags, pOpener);
    // Any nonzero result counts as failure and leads to a second try with the DirectShow player.
    // If that fails too, no inner player remains, and Play, Stop and Close then return 1.
    if (r != 0) {
        if (m_bOwned != 0) {
            delete m_pInner;
        }
        m_pInner = new MGLDirectShowAudioPlayer();
        m_bOwned = 1;
        r = m_pInner->Open(pwszPath, nFlags, pOpener);
        if (r != 0) {
            delete m_pInner;
            m_pInner = nullptr;
            m_bOwned = 0;
        }
    }
    ApplyVolume();
    return r;
}

// Unlike the path version there is no second player to try: on failure the inner player stays in
// place and its result is returned.
intptr_t MGLAudioPlayer::Open(SSystem::SFileInterface* pFile, bool bDelete, uint64_t nFlags) {
    if (m_pInner == nullptr) {
        m_pInner = new MGLAudioDecodingPlayer();
        m_bOwned = 1;
    }
    const intptr_t r = m_pInner->Open(pFile, bDelete, nFlags);
    ApplyVolume();
    return r;
}

MGLAudioPlayerInterface* MGLAudioPlayer::ClonePlayer() {
    if (m_pInner == nullptr) {
        return new MGLAudioPlayer();
    }
    // The clone owns its inner copy and takes over the line mask and channel volumes, but neither
    // a running fade nor a place in the playing list. The copied volumes reach its inner player
    // when Play calls ApplyVolume.
    auto* pClone = new MGLAudioPlayer(m_pInner->ClonePlayer(), true);
    GlobalLock lock;
    pClone->m_nLineMask = m_nLineMask;
    pClone->m_channelVolumes = m_channelVolumes;
    return pClone;
}

intptr_t MGLAudioPlayer::Close() {
    if (m_pInner == nullptr) {
        return 1;
    }
    {
        GlobalLock lock;
        DetachPlaying();
    }
    return m_pInner->Close();
}

intptr_t MGLAudioPlayer::Play(uint64_t nFlags) {
    if (m_pInner == nullptr) {
        return 1;
    }
    // Volumes go in before playback starts, so line changes made since the last ApplyVolume are
    // heard from the first sample.
    ApplyVolume();
    {
        GlobalLock lock;
        AttachPlaying();
    }
    return m_pInner->Play(nFlags);
}

// A fade in progress is not cancelled. It stands still while the player is off the list and goes
// on from the same elapsed time after the next Play.
intptr_t MGLAudioPlayer::Stop() {
    if (m_pInner == nullptr) {
        return 1;
    }
    {
        GlobalLock lock;
        DetachPlaying();
    }
    return m_pInner->Stop();
}

intptr_t MGLAudioPlayer::SetLoop(bool bLoop, int64_t nStart, int64_t nEnd) {
    return m_pInner != nullptr ? m_pInner->SetLoop(bLoop, nStart, nEnd) : 1;
}

intptr_t MGLAudioPlayer::Pause() {
    return m_pInner != nullptr ? m_pInner->Pause() : 1;
}

intptr_t MGLAudioPlayer::Restart() {
    return m_pInner != nullptr ? m_pInner->Restart() : 1;
}

// Returns the stored channel volumes without the line factors. Channels never set read as 1.0:
// with two stored and four asked for, the last two are 1.0.
intptr_t MGLAudioPlayer::GetVolume(float* pVolumes, uint32_t nCount) {
    GlobalLock lock;
    const uint32_t n = std::min<uint32_t>(nCount, uint32_t(m_channelVolumes.size()));
    for (uint32_t i = 0; i < nCount; ++i) {
        pVolumes[i] = i < n ? m_channelVolumes[i] : 1.0f;
    }
    return 0;
}

// The caller must hold the lock. Only the first nCount channels change; further stored ones keep
// their values, so a fade over fewer channels leaves the rest alone.
intptr_t MGLAudioPlayer::SetVolumeLocked(const float* pVolumes, uint32_t nCount) {
    if (m_channelVolumes.size() < nCount) {
        m_channelVolumes.resize(nCount, 1.0f);
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        m_channelVolumes[i] = pVolumes[i];
    }
    ApplyVolume();
    return 0;
}

intptr_t MGLAudioPlayer::SetVolume(const float* pVolumes, uint32_t nCount) {
    // The fade thread changes the same array: both run under the lock.
    GlobalLock lock;
    return SetVolumeLocked(pVolumes, nCount);
}

bool MGLAudioPlayer::IsPlaying() {
    return m_pInner != nullptr && m_pInner->IsPlaying();
}

bool MGLAudioPlayer::IsPaused() {
    return m_pInner != nullptr && m_pInner->IsPaused();
}

uint32_t MGLAudioPlayer::GetSampleFrequency() {
    return m_pInner != nullptr ? m_pInner->GetSampleFrequency() : 0;
}

int64_t MGLAudioPlayer::GetTotalLength() {
    return m_pInner != nullptr ? m_pInner->GetTotalLength() : 0;
}

int64_t MGLAudioPlayer::GetPosition() {
    return m_pInner != nullptr ? m_pInner->GetPosition() : 0;
}

void MGLAudioPlayer::SeekPosition(int64_t nPosition) {
    if (m_pInner != nullptr) {
        m_pInner->SeekPosition(nPosition);
    }
}

intptr_t MGLAudioPlayer::ApplyVolume() {
    if (m_pInner == nullptr) {
        return 0;
    }
    float local[16];
    uint32_t m;
    {
        GlobalLock lock;
        std::fill(std::begin(local), std::end(local), 1.0f);
        const uint32_t n = std::min<uint32_t>(uint32_t(m_channelVolumes.size()), 16);
        std::copy(m_channelVolumes.begin(), m_channelVolumes.begin() + n, local);
        m = std::max<uint32_t>(n, 2);
        for (uint32_t b = 0; b < lineCount; ++b) {
            if ((m_nLineMask & (1u << b)) != 0) {
                for (uint32_t i = 0; i < m; ++i) {
                    local[i] *= g_lineVolumes[b];
                }
            }
        }
    }
    return m_pInner->SetVolume(local, m);
}

void MGLAudioPlayer::BeginFadeVolume(const float* pVolumes, uint32_t nCount, uint32_t nDurationMs) {
    // The old fade must end even when the duration is 0, or its next step would overwrite the
    // volumes set here.
    CancelFadeVolume();
    if (nDurationMs == 0) {
        SetVolume(pVolumes, nCount);
        return;
    }
    GlobalLock lock;
    m_fadeStart = m_channelVolumes;
    m_fadeTarget.assign(pVolumes, pVolumes + nCount);
    if (m_fadeTarget.size() > m_fadeStart.size()) {
        m_fadeStart.resize(m_fadeTarget.size(), 1.0f);
    }
    m_nFadeDuration = nDurationMs;
    m_nFadeElapsed = 0;
    // If this player is not in the list, the thread may find nothing to step and end; the fade
    // then waits until AttachPlaying starts the thread again.
    if (g_pFadeThread == nullptr) {
        StartFadeThreadLocked();
    }
}

// Volumes stay where the last step left them. A duration of 0 is the mark for no fade, which
// StepFade and AttachPlaying test.
void MGLAudioPlayer::CancelFadeVolume() {
    GlobalLock lock;
    if (m_nFadeDuration == 0) {
        return;
    }
    m_fadeStart.clear();
    m_fadeStart.shrink_to_fit();
    m_fadeTarget.clear();
    m_fadeTarget.shrink_to_fit();
    m_nFadeDuration = 0;
    m_nFadeElapsed = 0;
}

void MGLAudioPlayer::FlushFadeVolume() {
    GlobalLock lock;
    if (m_nFadeDuration == 0) {
        return;
    }
    // The target has to be applied before CancelFadeVolume, which empties it.
    if (!m_fadeTarget.empty()) {
        SetVolumeLocked(m_fadeTarget.data(), uint32_t(m_fadeTarget.size()));
    }
    CancelFadeVolume();
}

bool MGLAudioPlayer::StepFade(uint32_t nDeltaMs) {
    if (m_nFadeDuration == 0) {
        return false;
    }
    // The target count decides; a start value that is missing is 1.0.
    const size_t n = m_fadeTarget.size();
    if (n == 0) {
        return false;
    }
    m_nFadeElapsed += nDeltaMs;
    if (m_nFadeElapsed >= m_nFadeDuration) {
        FlushFadeVolume();
        return false;
    }
    // Linear from start to target by elapsed time, not by step count, so late steps do not
    // lengthen the fade. From 1.0 to 0.0 over 300 ms, 90 ms elapsed gives t = 0.3 and a volume of
    // 0.7.
    const double t = double(m_nFadeElapsed) / double(m_nFadeDuration);
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) {
        const double start = i < m_fadeStart.size() ? m_fadeStart[i] : 1.0;
        values[i] = float((double(m_fadeTarget[i]) - start) * t + start);
    }
    SetVolumeLocked(values.data(), uint32_t(n));
    return true;
}

void MGLAudioPlayer::StartFadeThreadLocked() {
    // Runs with the lock held, so the pointer is stored before the new thread can get the lock and
    // clear it.
    g_pFadeThread = SSystem::SThread::BeginStockThread(&FadeThreadProc, nullptr);
}

void MGLAudioPlayer::FadeThreadProc(void*) {
    SSystem::SStopwatch stopwatch;
    int64_t last = stopwatch.GetElapsedMs();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kFadeStepMs));
        const int64_t now = stopwatch.GetElapsedMs();
        // Taken by hand because both breaks leave the loop still holding it. The thread pointer is
        // thus cleared in the same locked stretch that found nothing to fade, and a fade begun
        // afterwards sees null and starts a new thread.
        SSystem::g_mutexGlobal->Wait(-1);
        if (g_pPlayingHead == nullptr) {
            break;
        }
        bool bAny = false;
        for (MGLAudioPlayer* p = g_pPlayingHead; p != nullptr; p = p->m_pNext) {
            if (p->StepFade(uint32_t(now - last))) {
                bAny = true;
            }
        }
        if (!bAny) {
            break;
        }
        SSystem::g_mutexGlobal->Release();
        last = now;
    }
    g_pFadeThread = nullptr;
    SSystem::g_mutexGlobal->Release();
}

bool MGLAudioPlayer::IsListedLocked() const {
    // The only player in the list has no neighbours, so the head has to be compared as well.
    return m_pPrevious != nullptr || m_pNext != nullptr || g_pPlayingHead == this;
}

void MGLAudioPlayer::AttachPlaying() {
    GlobalLock lock;
    if (!IsListedLocked()) {
        m_pNext = g_pPlayingHead;
        if (g_pPlayingHead != nullptr) {
            g_pPlayingHead->m_pPrevious = this;
        }
        g_pPlayingHead = this;
    }
    // Picks up a fade begun, or left unfinished, while the player was off the list and the thread
    // had ended.
    if (m_nFadeDuration != 0 && g_pFadeThread == nullptr) {
        StartFadeThreadLocked();
    }
}

void MGLAudioPlayer::DetachPlaying() {
    GlobalLock lock;
    if (!IsListedLocked()) {
        return;
    }
    if (m_pPrevious != nullptr) {
        m_pPrevious->m_pNext = m_pNext;
    } else {
        g_pPlayingHead = m_pNext;
    }
    if (m_pNext != nullptr) {
        m_pNext->m_pPrevious = m_pPrevious;
    }
    // Both links must be null again, since IsListedLocked takes any leftover link to mean the
    // player is still listed.
    m_pPrevious = m_pNext = nullptr;
}

void MGLAudioPlayer::ApplyLineVolumes() {
    GlobalLock lock;
    MGLAudioPlayer* p = g_pPlayingHead;
    while (p != nullptr) {
        // Saved first because DetachPlaying clears the link. This walk also drops players whose
        // sound ended without a Stop or Close.
        MGLAudioPlayer* pNext = p->m_pNext;
        if (p->IsPlaying()) {
            p->ApplyVolume();
        } else {
            p->DetachPlaying();
        }
        p = pNext;
    }
}

bool MGLAudioPlayer::IsFadeThreadRunning() {
    GlobalLock lock;
    return g_pFadeThread != nullptr;
}

// Counts listed players, which can include ones that have finished but were not yet unlinked.
uint32_t MGLAudioPlayer::GetPlayingCount() {
    GlobalLock lock;
    uint32_t n = 0;
    for (MGLAudioPlayer* p = g_pPlayingHead; p != nullptr; p = p->m_pNext) {
        ++n;
    }
    return n;
}

}  // namespace MirelGL
