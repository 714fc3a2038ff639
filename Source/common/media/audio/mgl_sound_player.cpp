/*
 * Plays PCM sound through the shared mixer, either whole or as a stream. MGLSoundPlayer forwards
 * to an implementation it makes on the first Open; MGLDirectSoundPlayer does the work.
 * InitializeDirectSound must have opened the mixer, and Open must have set the format, before
 * WriteStatic or PrepareStream can make a buffer. A stream uses that buffer as a ring of two
 * halves: Write fills ahead of the cursor, a feeding thread asks the listener for more, and
 * UpdatePlayingHalf silences a half once it is played. m_mutex guards the ring, m_listenerCall the
 * calls to the listener.
 */
#include "common/media/audio/mgl_sound_player.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/media/audio/mgl_sound_mixer.h"

namespace MirelGL {

using SSystem::g_mutexGlobal;

namespace {

// Buffers and halves are computed in 64 bits and never exceed this.
constexpr uint64_t kMaxPlayerBufferBytes = 16u << 20;

}  // namespace

MGLSoundPlayerListener::~MGLSoundPlayerListener() = default;

VSL_IMPLEMENT_DYNAMIC(MGLSoundPlayerInterface, "MGLSoundPlayerInterface", SSystem::SObject)
MGLSoundPlayerInterface::~MGLSoundPlayerInterface() = default;

// ---------------------------------------------------------------------------
// MGLSoundPlayer

VSLRuntimeClass MGLSoundPlayer::m_RuntimeClass = {
    "MGLSoundPlayer", &MGLSoundPlayerInterface::m_RuntimeClass, nullptr};

const VSLRuntimeClass* MGLSoundPlayer::GetRuntimeClass() const {
    return &m_RuntimeClass;
}

const char* MGLSoundPlayer::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

// The wrapper also answers for the class of its implementation. The comparison with this keeps a
// player that is its own implementation from recursing without end.
bool MGLSoundPlayer::IsKindOf(const VSLRuntimeClass* pClass) const {
    if (pClass == &m_RuntimeClass || pClass == &MGLSoundPlayerInterface::m_RuntimeClass ||
        pClass == &SSystem::SObject::m_RuntimeClass || pClass == &VSLObject::m_RuntimeClass)
        return true;
    return m_pImplementation != nullptr && m_pImplementation != this &&
           m_pImplementation->IsKindOf(pClass);
}

// Has to agree with IsKindOf: for a class that only the implementation has, the pointer returned
// is into the implementation, not into this wrapper.
void* MGLSoundPlayer::DynamicCast(const VSLRuntimeClass* pClass) {
    if (pClass == &m_RuntimeClass)
        return this;
    if (pClass == &MGLSoundPlayerInterface::m_RuntimeClass)
        return static_cast<MGLSoundPlayerInterface*>(this);
    if (pClass == &SSystem::SObject::m_RuntimeClass)
        return static_cast<SSystem::SObject*>(this);
    if (pClass == &VSLObject::m_RuntimeClass)
        return static_cast<VSLObject*>(this);
    if (m_pImplementation != nullptr && m_pImplementation != this)
        return m_pImplementation->DynamicCast(pClass);
    return nullptr;
}

MGLSoundPlayer::~MGLSoundPlayer() {
    // Only an implementation marked as owned is deleted; Open marks the one it makes.
    if (m_bOwned)
        delete m_pImplementation;
}

intptr_t MGLSoundPlayer::Open(const MGLSoundFormat& format) {
    if (m_pImplementation == nullptr) {
        m_pImplementation = new MGLDirectSoundPlayer;
        m_bOwned = true;
        // The listener may have been set before there was an implementation, so it is handed on
        // now.
        if (m_pListener != nullptr)
            m_pImplementation->SetListener(m_pListener);
    }
    return m_pImplementation->Open(format);
}

// Without an implementation there is nothing to close, which counts as success. Play, Stop and the
// other commands return 1 in that state, and Write takes 0 bytes.
intptr_t MGLSoundPlayer::Close() {
    return m_pImplementation ? m_pImplementation->Close() : 0;
}

intptr_t MGLSoundPlayer::WriteStatic(const void* pData, uint32_t nBytes) {
    return m_pImplementation ? m_pImplementation->WriteStatic(pData, nBytes) : 1;
}

intptr_t MGLSoundPlayer::PrepareStream(uint32_t nBytes) {
    return m_pImplementation ? m_pImplementation->PrepareStream(nBytes) : 1;
}

uint32_t MGLSoundPlayer::Write(const void* pData, uint32_t nBytes) {
    return m_pImplementation ? m_pImplementation->Write(pData, nBytes) : 0;
}

intptr_t MGLSoundPlayer::Play(uint64_t nFlags) {
    return m_pImplementation ? m_pImplementation->Play(nFlags) : 1;
}

intptr_t MGLSoundPlayer::Stop() {
    return m_pImplementation ? m_pImplementation->Stop() : 1;
}

intptr_t MGLSoundPlayer::Pause() {
    return m_pImplementation ? m_pImplementation->Pause() : 1;
}

intptr_t MGLSoundPlayer::Restart() {
    return m_pImplementation ? m_pImplementation->Restart() : 1;
}

intptr_t MGLSoundPlayer::GetVolume(float* pVolumes, uint32_t nCount) {
    return m_pImplementation ? m_pImplementation->GetVolume(pVolumes, nCount) : 1;
}

intptr_t MGLSoundPlayer::SetVolume(const float* pVolumes, uint32_t nCount) {
    return m_pImplementation ? m_pImplementation->SetVolume(pVolumes, nCount) : 1;
}

bool MGLSoundPlayer::IsPlaying() {
    return m_pImplementation ? m_pImplementation->IsPlaying() : false;
}

bool MGLSoundPlayer::IsPaused() {
    return m_pImplementation ? m_pImplementation->IsPaused() : false;
}

int64_t MGLSoundPlayer::GetPlayingPosition() {
    return m_pImplementation ? m_pImplementation->GetPlayingPosition() : 0;
}

intptr_t MGLSoundPlayer::SeekPosition(int64_t nOffset) {
    return m_pImplementation ? m_pImplementation->SeekPosition(nOffset) : 1;
}

// The listener is recorded here as well, so that one set before Open is not lost. With an
// implementation, the previous listener is the one that it reports.
MGLSoundPlayerListener* MGLSoundPlayer::SetListener(MGLSoundPlayerListener* pListener) {
    MGLSoundPlayerListener* pPrevious = m_pListener;
    m_pListener = pListener;
    return m_pImplementation ? m_pImplementation->SetListener(pListener) : pPrevious;
}

// ---------------------------------------------------------------------------
// MGLDirectSoundPlayer

VSL_IMPLEMENT_DYNAMIC(MGLDirectSoundPlayer, "MGLDirectSoundPlayer", MGLSoundPlayerInterface)

MGLDirectSoundPlayer::MGLDirectSoundPlayer() {
    m_mutex.Create();
}

MGLDirectSoundPlayer::~MGLDirectSoundPlayer() {
    Close();
}

intptr_t MGLDirectSoundPlayer::InitializeDirectSound(const MGLSoundFormat& format) {
    VSLPCMFormat f{};
    f.wFormatTag = 1;
    f.nChannels = uint16_t(format.channels);
    f.nSamplesPerSec = format.frequency;
    f.wBitsPerSample = uint16_t(format.bitsPerSample);
    f.nBlockAlign = format.BlockSize();
    f.nAvgBytesPerSec = format.BytesPerSecond();
    // The casts above keep only 16 bits: 65537 channels would become 1 and pass for mono, so wider
    // values are refused here.
    if (format.channels > 0xFFFF || format.bitsPerSample > 0xFFFF)
        return 1;
    if (MGLSoundMixer* pMixer = MGLSoundMixer::Get()) {
        const VSLPCMFormat& now = pMixer->GetFormat();
        // Open would close the device and open it anew, so a mixer that already runs in this
        // format is left as it is.
        if (now.nChannels == f.nChannels && now.nSamplesPerSec == f.nSamplesPerSec &&
            now.wBitsPerSample == f.wBitsPerSample)
            return 0;
    }
    return MGLSoundMixer::Open(f) == 0 ? 0 : 1;
}

void MGLDirectSoundPlayer::ShutdownDirectSoundForTesting() {
    MGLSoundMixer::CloseForTesting();
}

// The louder side sets the attenuation and the ratio of the two sets the pan, negative when the
// left is louder. Left 0.5 and right 0.25 give log10(0.5) * 2000 = -602 for both the attenuation
// and the pan.
void MGLDirectSoundPlayer::VolumeToBuffer(float fLeft, float fRight, int32_t* pnAttenuation,
                                          int32_t* pnPan) {
    const double hi = std::max(fLeft, fRight), lo = std::min(fLeft, fRight);
    const double sign = fLeft > fRight ? 1.0 : -1.0;
    // Silence is handled apart because zero has no logarithm. The negated test also catches a NaN
    // in hi.
    if (!(hi >= 0.000001)) {
        *pnAttenuation = -10000;
        *pnPan = 0;
        return;
    }
    *pnAttenuation = int32_t(std::clamp(std::trunc(std::log10(hi) * 2000.0), -10000.0, 0.0));
    // A silent side makes the ratio 0, again without a logarithm, so the pan goes to its limit:
    // -10000 when only the left sounds.
    const double ratio = lo / hi;
    if (ratio >= 0.000001)
        *pnPan =
            int32_t(std::clamp(std::trunc(std::log10(ratio) * 2000.0 * sign), -10000.0, 10000.0));
    else
        *pnPan = int32_t(-10000.0 * sign);
}

// The reverse of VolumeToBuffer, with the limits giving exactly 0, so silence reads back as 0.
// Other values come back slightly changed by the truncation: 0.5 is stored as -602 and returns as
// about 0.50003.
void MGLDirectSoundPlayer::VolumeFromBuffer(int32_t nAttenuation, int32_t nPan, float* pfLeft,
                                            float* pfRight) {
    double level;
    if (nAttenuation >= 0)
        level = 1.0;
    else if (nAttenuation <= -10000)
        level = 0.0;
    else
        level = std::pow(10.0, nAttenuation / 2000.0);
    const int32_t a = nPan < 0 ? -nPan : nPan;
    double factor;
    if (nPan == 0)
        factor = 1.0;
    else if (a >= 10000)
        factor = 0.0;
    else
        factor = std::pow(10.0, -a / 2000.0);
    if (nPan <= 0) {
        *pfLeft = float(level);
        *pfRight = float(level * factor);
    } else {
        *pfLeft = float(level * factor);
        *pfRight = float(level);
    }
}

// Only records the format after closing what was open. A format the mixer cannot play is accepted
// here and fails later, in CreateBuffer.
intptr_t MGLDirectSoundPlayer::Open(const MGLSoundFormat& format) {
    Close();
    m_wfx.wFormatTag = 1;
    m_wfx.nChannels = uint16_t(format.channels);
    m_wfx.nSamplesPerSec = format.frequency;
    m_wfx.nAvgBytesPerSec = format.BytesPerSecond();
    m_wfx.nBlockAlign = format.BlockSize();
    m_wfx.wBitsPerSample = uint16_t(format.bitsPerSample);
    return 0;
}

// The format in m_wfx is kept, since WriteStatic and PrepareStream call this first and then use
// it. Feeding is stopped before anything else because the feeder works on the buffer and the
// halves.
intptr_t MGLDirectSoundPlayer::Close() {
    StopFeeding();
    if (m_pBuffer != nullptr) {
        m_pBuffer->Stop();
        if (MGLSoundMixer* pMixer = MGLSoundMixer::Get())
            pMixer->DestroyBuffer(m_pBuffer);
        m_pBuffer = nullptr;
    }
    for (Half& half : m_half) {
        // Swapping with an empty vector gives the memory back, which clear would not.
        std::vector<uint8_t>().swap(half.storage);
        half.pData = nullptr;
        half.nLength = half.nFill = 0;
    }
    m_nWriteHalf = 0;
    m_bStreaming = m_bPlaying = m_bPaused = 0;
    m_nPlayingHalf = -1;
    return 0;
}

// The size is tested while it is still 64 bits wide; after the cast to 32 bits, 4 GiB + 16 would
// look like 16.
bool MGLDirectSoundPlayer::CreateBuffer(uint64_t nBytes) {
    MGLSoundMixer* pMixer = MGLSoundMixer::Get();
    // A format the mixer cannot play, or a size past the cap, makes no buffer.
    if (pMixer == nullptr || nBytes == 0 || nBytes > kMaxPlayerBufferBytes ||
        !mglIsMixablePCMFormat(m_wfx))
        return false;
    m_pBuffer = pMixer->CreateBuffer(m_wfx, uint32_t(nBytes));
    return m_pBuffer != nullptr;
}

intptr_t MGLDirectSoundPlayer::WriteStatic(const void* pData, uint32_t nBytes) {
    Close();
    const uint32_t nBlock = m_wfx.nBlockAlign;
    // One extra frame goes in front because the mixer reports cursor 0 for a sound that ran to its
    // end. Starting behind it lets IsPlaying tell the start from the end: 1000 bytes of 4-byte
    // frames make a buffer of 1004, played from offset 4.
    const uint64_t nTotal = uint64_t(nBytes) + nBlock;
    if (!CreateBuffer(nTotal))
        return 1;
    m_bStreaming = 0;
    Half& half = m_half[0];
    // The leading copy of the first frame; bytes the data lacks are zeros.
    half.storage.assign(size_t(nTotal), 0);
    const auto* p = static_cast<const uint8_t*>(pData);
    // With no data the buffer keeps its zeros. Data shorter than one frame fills only part of the
    // lead frame.
    if (p != nullptr) {
        std::memcpy(half.storage.data(), p, std::min<uint32_t>(nBlock, nBytes));
        std::memcpy(half.storage.data() + nBlock, p, nBytes);
    }
    half.pData = half.storage.data();
    half.nLength = half.nFill = uint32_t(nTotal);
    m_pBuffer->SetPosition(nBlock);
    return Upload(0, nTotal);
}

intptr_t MGLDirectSoundPlayer::PrepareStream(uint32_t nBytes) {
    Close();
    const uint64_t n = nBytes != 0 ? nBytes : 131072;
    // Each half is a multiple of 8 bytes, hence whole frames in the mixable formats, and both
    // together hold at least n unless capped. For n = 1000, 1015 / 2 = 507 rounds down to 504, a
    // ring of 1008; the default 131072 gives halves of 65536.
    const uint64_t nHalf =
        std::min<uint64_t>(((n + 15) / 2) & ~uint64_t(7), kMaxPlayerBufferBytes / 2);
    if (!CreateBuffer(nHalf * 2))
        return 1;
    m_nHalfSize = uint32_t(nHalf);
    m_bStreaming = 1;
    ResetRing();
    return 0;
}

void MGLDirectSoundPlayer::ResetRing() {
    const uint64_t nRounded = (uint64_t(m_nHalfSize) + 7) & ~uint64_t(7);
    for (Half& half : m_half) {
        // Memory is allocated only when the half is too small, so the call made at each Play
        // reuses what PrepareStream set up.
        if (half.storage.size() < m_nHalfSize) {
            const uint64_t nGrown = ((half.storage.capacity() * 3 / 2) + 7) & ~uint64_t(7);
            half.storage.reserve(size_t(std::max(nGrown, nRounded)));
            half.storage.resize(m_nHalfSize);
        }
        std::fill(half.storage.begin(), half.storage.end(), 0);
        half.pData = half.storage.data();
        half.nLength = m_nHalfSize;
        half.nFill = 0;
    }
    m_nWriteHalf = 0;
    // -1 means that no half is being played, so Write may fill both halves before the start.
    m_nPlayingHalf = -1;
    m_nPlayedBytes = 0;
    m_nWrittenEnd = 0;
    m_gaps.clear();
    m_nPassedGapBytes = 0;
}

uint64_t MGLDirectSoundPlayer::RingPositionOf(bool bCursor, int nHalf, uint32_t nOffset,
                                              uint32_t nPosition) const {
    // A position in the writing half on the played-bytes scale. The writer
    // is never behind the cursor in the playing half, so the first half
    // while the cursor is in the second is the next turn of the ring.
    (void)nOffset;
    const uint64_t nAt = uint64_t(m_nHalfSize) * uint32_t(m_nWriteHalf) + nPosition;
    // Example with halves of 100 and m_nPlayedBytes 400: with the cursor in the second half, a
    // writer at 30 in the second is at 530, while one at 30 in the first is at 400 + 30 + 200 =
    // 630.
    const bool bNextTurn = bCursor && m_nWriteHalf < nHalf;
    return m_nPlayedBytes + nAt + (bNextTurn ? 2ull * m_nHalfSize : 0);
}

// With data written up to 900 and a gap from 300 to 400, cursor 350 gives 300 and cursor 500 gives
// 400. A passed gap is dropped for good, so cursors must not go backwards, and m_gaps must stay in
// rising order, as Write appends it.
uint64_t MGLDirectSoundPlayer::HeardBytes(uint64_t nCursor) {
    // Nothing past the written data is heard, and no gap before it counts.
    const uint64_t nAt = std::min(nCursor, m_nWrittenEnd);
    while (!m_gaps.empty() && m_gaps.front().second <= nAt) {
        m_nPassedGapBytes += m_gaps.front().second - m_gaps.front().first;
        m_gaps.pop_front();
    }
    const uint64_t nInGap =
        !m_gaps.empty() && m_gaps.front().first < nAt ? nAt - m_gaps.front().first : 0;
    return nAt - m_nPassedGapBytes - nInGap;
}

// Copies a range of ring bytes from the halves to the mixer's buffer, cut where the halves meet.
// With halves of 100, offset 80 and length 50 become 20 bytes from the first and 30 from the
// second.
intptr_t MGLDirectSoundPlayer::Upload(uint64_t nOffset, uint64_t nLength) {
    if (m_pBuffer == nullptr)
        return 1;
    uint64_t nHalfStart = 0;
    for (int h = 0; h < 2 && nLength > 0; ++h) {
        const Half& half = m_half[h];
        const uint64_t nHalfEnd = nHalfStart + half.nLength;
        if (nOffset < nHalfEnd && half.pData != nullptr) {
            const uint64_t nPiece = std::min(nLength, nHalfEnd - nOffset);
            void* pDst = nullptr;
            uint32_t nLocked = 0;
            if (m_pBuffer->Lock(uint32_t(nOffset), uint32_t(nPiece), &pDst, &nLocked) == 0) {
                // Lock may give fewer bytes than asked for at the buffer's end, so the copy goes
                // by nLocked.
                std::memcpy(pDst, half.pData + (nOffset - nHalfStart), nLocked);
                m_pBuffer->Unlock();
            }
            nOffset += nPiece;
            nLength -= nPiece;
        }
        nHalfStart = nHalfEnd;
    }
    return 0;
}

// More than a query: it silences the half the cursor has left and counts the turns of the ring. It
// must run at least once in each half, or a whole turn goes unnoticed and m_nPlayedBytes falls
// behind.
intptr_t MGLDirectSoundPlayer::UpdatePlayingHalf(int* pnHalf, uint32_t* pnOffset) {
    uint32_t nCursor = 0;
    if (m_pBuffer == nullptr || m_pBuffer->GetPlayCursor(&nCursor) != 0)
        return 1;
    if (!m_bStreaming) {
        *pnHalf = 0;
        *pnOffset = nCursor;
        return 0;
    }
    m_mutex.Wait(-1);
    int h = 0;
    uint32_t nRest = nCursor;
    // With halves of 100, cursor 130 becomes half 1, offset 30.
    while (h < 1 && m_half[h].nLength <= nRest) {
        nRest -= m_half[h].nLength;
        ++h;
    }
    if (h != m_nPlayingHalf) {
        // The half just played goes silent, so the ring plays silence where
        // no new data arrives.
        if (m_nPlayingHalf >= 0) {
            Half& previous = m_half[m_nPlayingHalf];
            std::fill_n(previous.pData, previous.nLength, 0);
            // An empty fill is what lets Write move into this half again.
            previous.nFill = 0;
            Upload(uint64_t(m_nHalfSize) * uint32_t(m_nPlayingHalf), previous.nLength);
        }
        m_nPlayingHalf = h;
        // Coming back to the first half completes a turn, so both halves are added.
        if (h == 0)
            m_nPlayedBytes += 2ull * m_nHalfSize;
    }
    m_mutex.Release();
    *pnHalf = h;
    *pnOffset = nRest;
    return 0;
}

uint32_t MGLDirectSoundPlayer::SkipMixedBytes(int nHalf, uint32_t nOffset, uint32_t nPosition) {
    // Positions count from the start of the playing half, which holds the
    // play cursor; the other half follows it. The mixer has taken the bytes
    // up to its write cursor, which runs ahead of the play cursor by the
    // output's latency: data that came late goes about a millisecond past
    // that, on a whole frame.
    const uint64_t nHalfSize = m_nHalfSize, nRing = 2 * nHalfSize;
    // The play cursor as a ring offset, needed to measure how far the mixer is ahead across the
    // ring's end.
    const uint64_t nPlay = nHalfSize * uint32_t(nHalf) + nOffset;
    uint64_t nRead = nOffset;
    uint32_t nMixed = 0;
    // Example with halves of 1000: the cursor at half 1, offset 900 is at 1900, and a write cursor
    // of 100 is (100 + 2000 - 1900) % 2000 = 200 bytes ahead, so nRead becomes 1100.
    if (m_pBuffer->GetWriteCursor(&nMixed) == 0 && nMixed < nRing)
        nRead += (nMixed + nRing - nPlay) % nRing;
    const uint32_t nBlock = std::max<uint32_t>(m_wfx.nBlockAlign, 1);
    // Going on from nRead 1100 at 176400 bytes per second with 4-byte frames: 172 more make 1272,
    // and the next whole frame is 1276. That lies past the playing half of 1000, so writing goes
    // on at 276 in the other half.
    uint64_t nTarget = nRead + m_wfx.nAvgBytesPerSec / 1024;
    nTarget = std::min((nTarget / nBlock + 1) * nBlock, nRing);
    const uint64_t nWriter =
        (m_nWriteHalf == m_nPlayingHalf ? 0 : nHalfSize) + m_half[m_nWriteHalf].nFill;
    // The writer is already far enough ahead, so the new data joins directly onto the old.
    if (nWriter >= nTarget)
        return nPosition;
    if (nTarget < nHalfSize) {
        m_nWriteHalf = m_nPlayingHalf;
        return uint32_t(nTarget);
    }
    // Into the other half; a mixer a whole turn ahead leaves the writer at
    // its end, waiting for the cursor.
    m_nWriteHalf = 1 - m_nPlayingHalf;
    return uint32_t(std::min<uint64_t>(nTarget - nHalfSize, m_half[m_nWriteHalf].nLength));
}

// Returns the bytes taken, which may be fewer than offered when the ring is full; the caller has
// to offer the rest again.
uint32_t MGLDirectSoundPlayer::Write(const void* pData, uint32_t nBytes) {
    if (!m_bStreaming || m_pBuffer == nullptr || pData == nullptr)
        return 0;
    // A bounded wait: when the ring stays locked, nothing is taken and the caller can try again.
    if (m_mutex.Wait(100) != 0)
        return 0;
    const auto* p = static_cast<const uint8_t*>(pData);
    uint32_t nPosition = m_half[m_nWriteHalf].nFill;
    int nHalf = 0;
    uint32_t nOffset = 0;
    // Read before anything is copied, since a half the cursor has just left is emptied here and
    // becomes free for writing.
    const bool bCursor = m_bPlaying && UpdatePlayingHalf(&nHalf, &nOffset) == 0;
    if (bCursor && m_nPlayingHalf >= 0)
        nPosition = SkipMixedBytes(nHalf, nOffset, nPosition);
    const uint64_t nStart = RingPositionOf(bCursor, nHalf, nOffset, nPosition);
    uint32_t nTaken = 0;
    while (nTaken < nBytes) {
        Half& half = m_half[m_nWriteHalf];
        if (nPosition < half.nLength) {
            const uint32_t nCopy = std::min(nBytes - nTaken, half.nLength - nPosition);
            std::memcpy(half.pData + nPosition, p + nTaken, nCopy);
            half.nFill = nPosition + nCopy;
            Upload(uint64_t(m_nHalfSize) * uint32_t(m_nWriteHalf) + nPosition, nCopy);
            nPosition += nCopy;
            nTaken += nCopy;
        } else {
            const int nOther = 1 - m_nWriteHalf;
            // The writer must not enter the half being played or one that is already full. With
            // halves of 100 and nothing playing, 80 bytes offered at 70 in the first half go in as
            // 30 there and 50 in an empty second.
            if (nOther == m_nPlayingHalf || m_half[nOther].nFill >= m_half[nOther].nLength)
                break;
            m_nWriteHalf = nOther;
            nPosition = m_half[nOther].nFill;
        }
    }
    // A start beyond m_nWrittenEnd means that silence lies between the old data and the new. It is
    // noted as a gap so that HeardBytes can leave it out.
    if (nTaken > 0) {
        if (nStart > m_nWrittenEnd)
            m_gaps.emplace_back(m_nWrittenEnd, nStart);
        m_nWrittenEnd = std::max(m_nWrittenEnd, RingPositionOf(bCursor, nHalf, nOffset, nPosition));
    }
    m_mutex.Release();
    return nTaken;
}

// The feeder has to look at the cursor in each half, so its period is no longer than a half and at
// most 16 ms. Halves of 504 bytes at 44100 Hz with 4-byte frames last 126 * 1000 / 44100 = 2 ms.
// The minimum of 1 keeps the loop from spinning.
uint32_t MGLDirectSoundPlayer::FeedPeriod() const {
    if (m_wfx.nBlockAlign == 0 || m_wfx.nSamplesPerSec == 0)
        return 16;
    const uint64_t ms = uint64_t(m_nHalfSize / m_wfx.nBlockAlign) * 1000 / m_wfx.nSamplesPerSec;
    if (ms == 0)
        return 1;
    return ms < 16 ? uint32_t(ms) : 16;
}

uint32_t MGLDirectSoundPlayer::Feeder::Run() {
    MGLDirectSoundPlayer* p = m_pPlayer;
    const uint32_t nPeriod = p->FeedPeriod();
    while (p->m_evStop.Wait(nPeriod) == 4) {
        // Held from reading the listener until its call returns.
        std::lock_guard<std::recursive_mutex> call(p->m_listenerCall);
        // The wait is bounded, and after a miss the loop goes back to m_evStop, so a busy lock
        // does not keep the feeder from seeing a stop.
        if (p->m_mutex.Wait(10) != 0)
            continue;
        int nHalf = 0;
        uint32_t nOffset = 0;
        if (p->m_pBuffer != nullptr)
            p->m_pBuffer->Restore();
        const bool ok = p->UpdatePlayingHalf(&nHalf, &nOffset) == 0;
        MGLSoundPlayerListener* pListener = p->m_pListener;
        // Released before the listener runs, so that other threads can read the position while
        // OnStream prepares data.
        p->m_mutex.Release();
        if (ok && pListener != nullptr)
            pListener->OnStream(p);
    }
    // Set as the last step, because StopFeeding waits for it before closing the thread and the
    // events.
    p->m_evExit.SetSignal();
    return 0;
}

void MGLDirectSoundPlayer::StartFeeding() {
    StopFeeding();
    // The events are made before the thread, since Run waits on m_evStop at once. StopFeeding
    // above has first dealt with a feeder left over from a stop made inside its own listener.
    m_evStop.Create(false);
    m_evExit.Create(false);
    m_thread.Close();
    if (m_thread.BeginThread(&m_feeder) == 0)
        m_bFeeding = true;
}

// When called on the feeding thread, it returns with m_bFeeding still set; the next call from
// another thread then waits for the end and closes the handles.
void MGLDirectSoundPlayer::StopFeeding() {
    if (!m_bFeeding)
        return;
    m_evStop.SetSignal();
    // On the feeding thread itself (a listener stopping its player) only
    // the signal is given; the thread ends after OnStream returns.
    if (SSystem::SThread::GetCurrentThread() == &m_thread)
        return;
    // These waits have no limit, so the caller must not hold a lock that the listener's OnStream
    // may be waiting for.
    m_evExit.Wait(-1);
    m_thread.Wait(-1);
    m_thread.Close();
    m_evStop.Close();
    m_evExit.Close();
    m_bFeeding = false;
}

void MGLDirectSoundPlayer::PreFill() {
    // The caller holds SSystem::g_mutexGlobal (Play took a level of it) and
    // keeps every level throughout: the listener is called under it and the
    // pre-fill never waits for it. Letting it go between the calls would let
    // in a thread that, holding it, waits for this one (as a movie player's
    // Stop waits for its playback thread); the wait to take it back would
    // then never end.
    std::lock_guard<std::recursive_mutex> call(m_listenerCall);
    m_mutex.Wait(-1);
    if (m_pListener != nullptr) {
        // Calls the listener until the first half is full, so that sound is there when playing
        // starts. A call that adds nothing ends the loop; otherwise a listener without data would
        // keep it running.
        while (m_half[0].nFill < m_half[0].nLength) {
            const uint32_t nBefore = m_half[0].nFill;
            MGLSoundPlayerListener* pListener = m_pListener;
            m_mutex.Release();
            pListener->OnStream(this);
            m_mutex.Wait(-1);
            if (m_half[0].nFill == nBefore || m_pListener == nullptr)
                break;
        }
    }
    m_mutex.Release();
}

intptr_t MGLDirectSoundPlayer::Play(uint64_t nFlags) {
    if (m_pBuffer == nullptr)
        return 1;
    if (m_bStreaming) {
        // A paused stream still counts as playing and is refused as well; Restart is the way to
        // continue it.
        if (m_bPlaying)
            return 1;
        // Done before the global mutex is taken: a feeder whose listener waits for that mutex
        // could otherwise not end.
        StopFeeding();
        g_mutexGlobal->Wait(-1);
        // Anything written before this call is dropped; the first data comes from PreFill.
        ResetRing();
        PreFill();
        if (m_pBuffer == nullptr) {
            // The listener closed the player during the pre-fill.
            g_mutexGlobal->Release();
            return 1;
        }
        m_bPlaying = m_bLoop = m_bPaused = 0;
        m_pBuffer->Restore();
        // The whole ring is copied, silent parts included, because the mixer's buffer may still
        // hold sound from an earlier run.
        Upload(0, 2ull * m_nHalfSize);
        m_pBuffer->SetPosition(0);
        // From -1, UpdatePlayingHalf would take the first half as a new turn and count a ring that
        // was not played.
        m_nPlayingHalf = 0;
        // The ring loops whatever nFlags says; its end is only the seam between two turns.
        if (m_pBuffer->Play(true) != 0) {
            g_mutexGlobal->Release();
            return 1;
        }
        m_bPlaying = 1;
        m_nPlayedBytes = 0;
        // With no listener there is no thread, and the calls to Write and the position methods
        // keep the ring up to date.
        if (m_pListener != nullptr)
            StartFeeding();
        g_mutexGlobal->Release();
        return 0;
    }
    if (m_bPlaying)
        m_pBuffer->Stop();
    m_bPlaying = m_bLoop = m_bPaused = 0;
    m_pBuffer->Restore();
    m_bLoop = (nFlags & 1) != 0;
    // Starts behind the lead frame, so that the cursor of a one-shot sound is 0 only after it has
    // ended.
    m_pBuffer->SetPosition(m_wfx.nBlockAlign);
    if (m_pBuffer->Play(m_bLoop != 0) != 0)
        return 1;
    m_bPlaying = 1;
    m_nPlayedBytes = 0;
    return 0;
}

intptr_t MGLDirectSoundPlayer::Stop() {
    if (m_pBuffer == nullptr)
        return 1;
    // Comes before the test of m_bPlaying, so a feeder is ended even if nothing plays. The buffer
    // itself is kept, and Play can start it again.
    StopFeeding();
    if (!m_bPlaying)
        return 1;
    m_pBuffer->Stop();
    // A listener stops its player on the feeding thread while the owner may
    // read the position: the ring's halves change under the lock.
    m_mutex.Wait(-1);
    m_nWriteHalf = 0;
    m_nPlayingHalf = -1;
    m_bPlaying = m_bPaused = 0;
    m_mutex.Release();
    return 0;
}

intptr_t MGLDirectSoundPlayer::Pause() {
    if (m_pBuffer == nullptr || !m_bPlaying || m_bPaused)
        return 1;
    // Before m_mutex is taken, because the feeder needs that mutex to finish its round.
    StopFeeding();
    // Under the lock: the position is read from other threads meanwhile.
    m_mutex.Wait(-1);
    if (m_bStreaming) {
        int nHalf = 0;
        uint32_t nOffset = 0;
        UpdatePlayingHalf(&nHalf, &nOffset);
        m_nSavedPosition = nOffset + uint64_t(m_nHalfSize) * uint32_t(nHalf);
    } else {
        // A cursor of 0 means that the sound has already ended. The last frame is saved instead,
        // 1000 in a buffer of 1004 with 4-byte frames, so Restart plays just that frame and ends.
        // A half shorter than one frame is tested first to keep the subtraction from wrapping.
        uint32_t nCursor = 0;
        m_pBuffer->GetPlayCursor(&nCursor);
        if (nCursor != 0)
            m_nSavedPosition = nCursor;
        else if (m_half[0].nLength < m_wfx.nBlockAlign)
            m_nSavedPosition = m_half[0].nLength;
        else
            m_nSavedPosition = m_half[0].nLength - m_wfx.nBlockAlign;
    }
    m_pBuffer->Stop();
    m_bPaused = 1;
    m_mutex.Release();
    return 0;
}

intptr_t MGLDirectSoundPlayer::Restart() {
    if (m_pBuffer == nullptr || !m_bPlaying || !m_bPaused)
        return 1;
    m_mutex.Wait(-1);
    m_pBuffer->Restore();
    m_pBuffer->SetPosition(uint32_t(m_nSavedPosition));
    // A stream goes on as a ring in any case; a static sound keeps the loop choice made in Play.
    if (m_pBuffer->Play(m_bStreaming ? true : m_bLoop != 0) != 0) {
        m_mutex.Release();
        return 1;
    }
    m_bPaused = 0;
    m_mutex.Release();
    if (m_bStreaming && m_pListener != nullptr)
        StartFeeding();
    return 0;
}

intptr_t MGLDirectSoundPlayer::GetVolume(float* pVolumes, uint32_t nCount) {
    if (m_pBuffer == nullptr)
        return 1;
    float fLeft, fRight;
    VolumeFromBuffer(m_pBuffer->GetVolume(), m_pBuffer->GetPan(), &fLeft, &fRight);
    if (nCount >= 1)
        pVolumes[0] = fLeft;
    if (nCount >= 2)
        pVolumes[1] = fRight;
    return 0;
}

// The volume lives in the mixer's buffer, so this fails before one exists, and a new buffer starts
// at full volume. One value sets both sides; with a count of 0 both become 1.0.
intptr_t MGLDirectSoundPlayer::SetVolume(const float* pVolumes, uint32_t nCount) {
    if (m_pBuffer == nullptr)
        return 1;
    float fLeft = 1.0f, fRight = 1.0f;
    if (nCount >= 2) {
        fLeft = pVolumes[0];
        fRight = pVolumes[1];
    } else if (nCount == 1) {
        fLeft = fRight = pVolumes[0];
    }
    int32_t nAttenuation, nPan;
    VolumeToBuffer(fLeft, fRight, &nAttenuation, &nPan);
    m_pBuffer->SetVolume(nAttenuation);
    m_pBuffer->SetPan(nPan);
    return 0;
}

bool MGLDirectSoundPlayer::IsPlaying() {
    if (m_pBuffer == nullptr || !m_bPlaying)
        return false;
    // A stream plays until it is stopped, even while it has only silence to give.
    if (m_bStreaming || m_bPaused)
        return true;
    // For a static sound, cursor 0 means the end, because playing started behind the lead frame.
    uint32_t nCursor = 0;
    m_pBuffer->GetPlayCursor(&nCursor);
    return nCursor != 0 && nCursor < m_half[0].nLength;
}

bool MGLDirectSoundPlayer::IsPaused() {
    return m_bPaused != 0;
}

// Gives frames, or bytes when no format is set. For a stream with halves of 65536, one turn done
// and offset 100 in the second half, it is 131072 + 65536 + 100 = 196708 bytes, 49177 frames of 4
// bytes, less any gaps. Reading the position also moves the ring on through UpdatePlayingHalf.
int64_t MGLDirectSoundPlayer::GetPlayingPosition() {
    m_mutex.Wait(-1);
    uint64_t nBytes;
    if (m_bPaused) {
        nBytes = m_nSavedPosition + m_nPlayedBytes;
    } else {
        int nHalf = 0;
        uint32_t nOffset = 0;
        if (UpdatePlayingHalf(&nHalf, &nOffset) != 0)
            nBytes = 0;
        else
            nBytes = m_nPlayedBytes + uint64_t(m_nHalfSize) * uint32_t(nHalf) + nOffset;
    }
    // A stream counts the data heard: the silence played where data came
    // late or ran out is left out.
    if (m_bStreaming)
        nBytes = HeardBytes(nBytes);
    m_mutex.Release();
    return m_wfx.nBlockAlign != 0 ? int64_t(nBytes / m_wfx.nBlockAlign) : int64_t(nBytes);
}

// The frames until the next data is heard: what the device still played at the start plus any
// silence before the data. It is -1 unless a stream is playing and not paused.
int64_t MGLDirectSoundPlayer::GetOutputDelay() {
    m_mutex.Wait(-1);
    int64_t nResult = -1;
    int nHalf = 0;
    uint32_t nOffset = 0;
    uint32_t nStartDelay = 0;
    const uint32_t nBlock = std::max<uint32_t>(m_wfx.nBlockAlign, 1);
    if (m_pBuffer != nullptr && m_bStreaming && m_bPlaying && !m_bPaused &&
        UpdatePlayingHalf(&nHalf, &nOffset) == 0 && m_pBuffer->GetStartDelay(&nStartDelay) == 0) {
        const uint64_t nHalfSize = m_nHalfSize, nRing = 2 * nHalfSize;
        const uint64_t nPlay = nHalfSize * uint32_t(nHalf) + nOffset;
        const uint64_t nCursor = m_nPlayedBytes + nPlay;
        uint64_t nAhead = 0;
        if (nCursor < m_nWrittenEnd) {
            // Data waits, or is being heard: the rest of a gap under the
            // cursor comes first.
            for (const auto& gap : m_gaps) {
                if (gap.first <= nCursor && nCursor < gap.second) {
                    nAhead = gap.second - nCursor;
                    break;
                }
            }
        } else {
            // Where Write puts data now: past the mixer's write cursor.
            uint32_t nMixed = 0;
            if (m_pBuffer->GetWriteCursor(&nMixed) == 0 && nMixed < nRing)
                nAhead = (nMixed + nRing - nPlay) % nRing;
            // The same lead that SkipMixedBytes adds, so the two must change together. With 200
            // bytes mixed ahead, 176400 bytes per second and 4-byte frames, (200 + 172) / 4 * 4 +
            // 4 = 376 bytes, 94 frames.
            nAhead = (nAhead + m_wfx.nAvgBytesPerSec / 1024) / nBlock * nBlock + nBlock;
        }
        nResult = int64_t(nStartDelay) + int64_t(nAhead / nBlock);
    }
    m_mutex.Release();
    return nResult;
}

// The offset is in bytes, while GetPlayingPosition gives frames. The lead frame is added, so 0
// seeks to the first frame of the data; negative offsets count as 0. Streams are refused.
intptr_t MGLDirectSoundPlayer::SeekPosition(int64_t nOffset) {
    m_mutex.Wait(-1);
    intptr_t result = 1;
    if (m_pBuffer != nullptr && !m_bStreaming) {
        // Kept inside the buffer.
        const uint64_t nTarget = std::min<uint64_t>(
            uint64_t(std::max<int64_t>(nOffset, 0)) + m_wfx.nBlockAlign, m_half[0].nLength);
        m_pBuffer->SetPosition(uint32_t(nTarget));
        result = 0;
    }
    m_mutex.Release();
    return result;
}

MGLSoundPlayerListener* MGLDirectSoundPlayer::SetListener(MGLSoundPlayerListener* pListener) {
    m_mutex.Wait(-1);
    MGLSoundPlayerListener* pPrevious = m_pListener;
    m_pListener = pListener;
    // Released before m_listenerCall is taken below: the feeder and PreFill take m_listenerCall
    // first and m_mutex second, and holding both here in the other order could deadlock.
    m_mutex.Release();
    // A call of the listener that the feeding thread or a pre-fill read
    // before the change ends before this returns, so the caller may destroy
    // the previous listener. A listener that replaces itself from its own
    // call holds the lock already and does not wait.
    if (pPrevious != nullptr && pPrevious != pListener) {
        std::lock_guard<std::recursive_mutex> call(m_listenerCall);
    }
    return pPrevious;
}

}  // namespace MirelGL
