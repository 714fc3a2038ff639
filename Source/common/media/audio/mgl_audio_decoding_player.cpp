/*
 * Plays a sound from a file or stream, either decoded whole into one shared PCM block or decoded
 * piece by piece while the output runs. Open picks a decoder, and Prepare chooses between the two
 * ways from the flags, the decoded size and the memory limit. A streamed sound has its decoder
 * wrapped in one that decodes the next block on a stock thread while the current one is consumed.
 * The output then asks for data through OnStream, which shares the decoder, the leftover block and
 * the position counters with the owner's calls under m_cs. Play must follow a successful Open.
 */
#include "common/media/audio/mgl_audio_decoding_player.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace MirelGL {

using SSystem::SCriticalSectionLock;

namespace {

// A decoded block above this stops decoding.
constexpr uint32_t kMaxDecodedBlock = 16u << 20;

// total x channels x bits / 8 in 64 bits; false when it overflows.
bool DecodedBytes(int64_t nTotal, const MGLSoundFormat& f, uint64_t* pnBytes) {
    if (nTotal < 0)
        return false;
    // Counts in bits and divides last, so sample sizes that are not whole bytes still work. 44100
    // samples of 2 channels at 16 bits give 44100 * 32 / 8 = 176400 bytes. The overflow test
    // therefore applies to the bit count, eight times the result.
    const uint64_t nBitsPerFrame = uint64_t(f.channels) * f.bitsPerSample;
    if (nBitsPerFrame != 0 &&
        uint64_t(nTotal) > std::numeric_limits<uint64_t>::max() / nBitsPerFrame)
        return false;
    *pnBytes = uint64_t(nTotal) * nBitsPerFrame / 8;
    return true;
}

}  // namespace

VSL_IMPLEMENT_DYNAMIC(MGLAudioDecoder, "MGLAudioDecoder", MGLAudioDecoderInterface)
MGLAudioDecoder::~MGLAudioDecoder() = default;

MGLAudioBufferObserver::~MGLAudioBufferObserver() = default;

VSL_IMPLEMENT_DYNAMIC(MGLAudioBufferReader, "MGLAudioBufferReader", VSLObject)
MGLAudioBufferReader::~MGLAudioBufferReader() = default;

// ---------------------------------------------------------------------------
// MGLThreadingAudioDecoder

VSL_IMPLEMENT_DYNAMIC(MGLThreadingAudioDecoder, "MGLThreadingAudioDecoder", MGLAudioDecoder)

MGLThreadingAudioDecoder::MGLThreadingAudioDecoder(MGLAudioDecoder* pInner, bool bOwned)
    : m_pInner(pInner), m_bOwned(bOwned) {
    m_evDone.Create(false);
}

MGLThreadingAudioDecoder::~MGLThreadingAudioDecoder() {
    // The stock thread uses both this object and the inner decoder, so it has to finish before
    // either goes away.
    WaitDecodeAhead();
    if (m_pInner != nullptr) {
        m_pInner->Close();
        if (m_bOwned)
            delete m_pInner;
    }
    m_evDone.Close();
}

// Collects a decode-ahead that was started and drops its result. m_bRunning means "started and not
// yet collected": DecodeAhead never clears it, so it stays true after the thread has finished.
// Anything that moves or closes the inner decoder calls this first, because that decoder must not
// be used from two threads at once.
void MGLThreadingAudioDecoder::WaitDecodeAhead() {
    if (m_bRunning) {
        m_evDone.Wait(-1);
        m_bRunning = false;
    }
}

void MGLThreadingAudioDecoder::DecodeAhead(void* pThis) {
    auto* p = static_cast<MGLThreadingAudioDecoder*>(pThis);
    // The size is stored before the signal, and DecodeNext reads it after waiting for that signal,
    // so the event orders the two threads' use of m_nAheadSize.
    p->m_nAheadSize = p->m_pInner->DecodeNext();
    p->m_evDone.SetSignal();
}

// Call it with no decode-ahead pending. The event is reset before the thread begins, otherwise the
// signal of a quick thread could be wiped out and the next wait would not end. If no thread can be
// had, m_bRunning goes back to false and the next DecodeNext decodes on the calling thread.
void MGLThreadingAudioDecoder::StartDecodeAhead() {
    m_evDone.ResetSignal();
    m_bRunning = true;
    if (SSystem::SThread::BeginStockThread(&DecodeAhead, this) == nullptr)
        m_bRunning = false;
}

bool MGLThreadingAudioDecoder::IsLoadableFileExtension(const char16_t* pwszExtension) {
    return m_pInner != nullptr && m_pInner->IsLoadableFileExtension(pwszExtension);
}

MGLAudioDecoderInterface* MGLThreadingAudioDecoder::NewDecoder() {
    if (m_pInner == nullptr)
        return new MGLThreadingAudioDecoder(nullptr, false);
    MGLAudioDecoder* pNew = vslDynamicCast<MGLAudioDecoder>(m_pInner->NewDecoder());
    // The new inner decoder belongs to the new wrapper, whatever the ownership of this one's inner
    // decoder.
    return new MGLThreadingAudioDecoder(pNew, true);
}

int MGLThreadingAudioDecoder::OpenFile(const char16_t* pwszPath, uint32_t nFlags) {
    if (m_pInner == nullptr)
        return 1;
    // A decode-ahead may still be reading the old source, so it is waited for before the inner
    // decoder closes it. Opening starts no new one: the first DecodeNext decodes in place unless a
    // SeekPosition came before it.
    WaitDecodeAhead();
    m_pInner->Close();
    return m_pInner->OpenFile(pwszPath, nFlags);
}

int MGLThreadingAudioDecoder::OpenStream(SSystem::SFileInterface* pStream, uint32_t nFlags) {
    if (m_pInner == nullptr)
        return 1;
    WaitDecodeAhead();
    m_pInner->Close();
    return m_pInner->OpenStream(pStream, nFlags);
}

int MGLThreadingAudioDecoder::Close() {
    if (m_pInner == nullptr)
        return 1;
    WaitDecodeAhead();
    return m_pInner->Close();
}

int MGLThreadingAudioDecoder::GetFormat(MGLSoundFormat& format) {
    return m_pInner != nullptr ? m_pInner->GetFormat(format) : 1;
}

int MGLThreadingAudioDecoder::GetOptinalInfo(MGLMediaOptionalInfo& info) {
    return m_pInner != nullptr ? m_pInner->GetOptinalInfo(info) : 1;
}

int64_t MGLThreadingAudioDecoder::GetTotalLength() {
    return m_pInner != nullptr ? m_pInner->GetTotalLength() : 1;
}

// Throws away the block decoded ahead, since it belongs to the old position, and starts decoding
// at the new one at once. If the inner seek fails nothing is started, and the next DecodeNext runs
// on the calling thread.
int MGLThreadingAudioDecoder::SeekPosition(int64_t nSample) {
    if (m_pInner == nullptr)
        return 1;
    WaitDecodeAhead();
    if (const int nResult = m_pInner->SeekPosition(nSample); nResult != 0)
        return nResult;
    StartDecodeAhead();
    return 0;
}

// Takes the block decoded ahead, or decodes one now, copies it into m_block and starts on the
// following one. The caller then reads from m_block while the inner decoder is already busy with
// the next block.
uint32_t MGLThreadingAudioDecoder::DecodeNext() {
    if (m_pInner == nullptr)
        return 0;
    uint32_t nSize;
    if (m_bRunning) {
        m_evDone.Wait(-1);
        nSize = m_nAheadSize;
    } else {
        nSize = m_pInner->DecodeNext();
    }
    m_bRunning = false;
    if (nSize > kMaxDecodedBlock)
        nSize = 0;  // refused: decoding stops
    m_block.resize(nSize);
    // A short read shrinks the block, and the size returned is what was really copied. The copy
    // has to come before StartDecodeAhead, after which the inner decoder's buffer belongs to the
    // thread.
    if (nSize != 0)
        m_block.resize(m_pInner->ReadDecodedBuffer(m_block.data(), nSize, 0));
    nSize = uint32_t(m_block.size());
    StartDecodeAhead();
    return nSize;
}

// Reads from the copy in m_block, so it needs no wait for the thread. With a block of 4096 bytes,
// offset 4000 and a request for 200, it copies 96.
uint32_t MGLThreadingAudioDecoder::ReadDecodedBuffer(void* pDestination, uint32_t nBytes,
                                                     uint32_t nOffset) {
    if (nOffset >= m_block.size())
        return 0;
    const uint32_t n = std::min<uint32_t>(nBytes, uint32_t(m_block.size()) - nOffset);
    std::memcpy(pDestination, m_block.data() + nOffset, n);
    return n;
}

// ---------------------------------------------------------------------------
// MGLAudioDecodingPlayer

VSL_IMPLEMENT_DYNAMIC(MGLAudioDecodingPlayer, "MGLAudioDecodingPlayer", MGLAudioPlayerInterface,
                      MGLAudioBufferReader)

MGLAudioDecodingPlayer::MGLAudioDecodingPlayer() {
    std::fill(std::begin(m_fVolumes), std::end(m_fVolumes), 1.0f);
}

MGLAudioDecodingPlayer::~MGLAudioDecodingPlayer() {
    Close();
}

// Negative positions become 0 and an overflow becomes the largest value, so callers can clamp the
// result with a plain min against a buffer length.
uint64_t MGLAudioDecodingPlayer::BytesOf(int64_t nSamples) const {
    if (nSamples <= 0)
        return 0;
    uint64_t n = 0;
    return DecodedBytes(nSamples, m_format, &n) ? n : std::numeric_limits<uint64_t>::max();
}

void MGLAudioDecodingPlayer::EmptyBlock() {
    // In static mode m_pPCM is the whole sound, possibly shared with clones, and must survive;
    // otherwise it is just the block being fed to the output.
    if (m_nMode != modeStatic)
        m_pPCM.reset();
    m_nReadPosition = 0;
}

intptr_t MGLAudioDecodingPlayer::Open(const char16_t* pwszPath, uint64_t nFlags,
                                      SSystem::SFileOpener* pOpener) {
    Close();
    MGLAudioDecoderInterface* pFound = nullptr;
    if (pOpener != nullptr) {
        // Through the opener: the decoder reads the opened file and deletes it.
        SSystem::SFileInterface* pFile =
            pOpener->NewOpen(pwszPath, SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ);
        if (pFile == nullptr)
            return 1;
        pFound = MGLAudioDecoderManager::CreateDecoder(pFile, MGLAudioDecoder::flagDeleteStream);
        // With no decoder made, nobody has taken over the file, so it is deleted here. Once one
        // exists, flagDeleteStream leaves that to the decoder.
        if (pFound == nullptr)
            delete pFile;
    } else {
        pFound = MGLAudioDecoderManager::CreateDecoder(pwszPath, 0);
    }
    MGLAudioDecoder* pDecoder = vslDynamicCast<MGLAudioDecoder>(pFound);
    if (pDecoder == nullptr) {
        delete pFound;
        return 1;
    }
    m_pDecoder = pDecoder;
    m_bOwnedDecoder = true;
    m_strPath = SSystem::SString(pwszPath);
    // Prepare reads modeClosed as "source not in memory" and turns it into modeDynamicRead if the
    // sound is streamed.
    m_nMode = modeClosed;
    return Prepare(nFlags);
}

intptr_t MGLAudioDecodingPlayer::Open(SSystem::SFileInterface* pFile, bool bDelete,
                                      uint64_t nFlags) {
    Close();
    if (pFile == nullptr)
        return 1;
    const uint64_t nLength = pFile->GetLength();
    // Decides whether to hold the encoded bytes in memory: flags 2 and 3 ask for it, 0 allows it
    // up to the memory limit, and 1 reads straight from the stream. The length must fit the 32-bit
    // count passed to Read.
    const bool bCopy = nLength <= 0xFFFFFFFFu &&
                       (nFlags == 2 || nFlags == 3 || (nFlags == 0 && nLength <= m_nMemoryLimit));
    m_refSource = pFile;
    SSystem::SFileInterface* pRead = pFile;
    uint32_t nOpenFlags = bDelete ? uint32_t(MGLAudioDecoder::flagDeleteStream) : 0u;
    if (bCopy) {
        m_source.resize(size_t(nLength));
        // A short read keeps only the bytes read.
        const uint32_t nRead = nLength > 0 ? pFile->Read(m_source.data(), uint32_t(nLength)) : 0;
        m_source.resize(nRead);
        m_memoryFile.AttachMemory(m_source.data(), uint32_t(m_source.size()));
        m_memoryFile.Seek(0, SSystem::SFILE_SEEK_BEGIN);
        // From here the bytes come from m_source, so the caller's stream is let go, and deleted if
        // it was handed over. The decoder gets no delete flag because m_memoryFile is a member of
        // this player.
        m_refSource = static_cast<SSystem::SFileInterface*>(nullptr);
        if (bDelete)
            delete pFile;
        m_nMode = modeDynamicOnMemory;
        pRead = &m_memoryFile;
        nOpenFlags = 0;
    }
    MGLAudioDecoderInterface* pFound = MGLAudioDecoderManager::CreateDecoder(pRead, nOpenFlags);
    MGLAudioDecoder* pDecoder = vslDynamicCast<MGLAudioDecoder>(pFound);
    if (pDecoder == nullptr) {
        delete pFound;
        // The stream handed over is not leaked when no decoder takes it.
        if (!bCopy && bDelete) {
            m_refSource = static_cast<SSystem::SFileInterface*>(nullptr);
            delete pFile;
        }
        Close();
        return 1;
    }
    m_pDecoder = pDecoder;
    m_bOwnedDecoder = true;
    return Prepare(nFlags);
}

// Flag 1 asks for a static sound whatever the memory limit, 0 and 2 allow one within the limit,
// and other values stream. A total length that is negative or overflows also streams.
intptr_t MGLAudioDecodingPlayer::Prepare(uint64_t nFlags) {
    m_pDecoder->GetFormat(m_format);
    m_pDecoder->GetOptinalInfo(m_info);
    m_nTotalLength = m_pDecoder->GetTotalLength();
    m_nDecodePosition = 0;
    uint64_t nDecoded = 0;
    const bool bSized = DecodedBytes(m_nTotalLength, m_format, &nDecoded);
    // A static block larger than 4 GiB cannot be held: such a sound streams.
    const bool bFits = bSized && nDecoded < (uint64_t(1) << 32);
    const bool bStatic =
        bFits && (nFlags == 1 || ((nFlags == 0 || nFlags == 2) && nDecoded <= m_nMemoryLimit));
    if (!bStatic) {
        if (m_nMode == modeClosed)
            m_nMode = modeDynamicRead;
        // The wrapper inherits whatever ownership the player had of the plain decoder, and the
        // player now owns the wrapper. Deleting m_pDecoder thus releases both when the inner one
        // was owned.
        m_pDecoder = new MGLThreadingAudioDecoder(m_pDecoder, m_bOwnedDecoder);
        m_bOwnedDecoder = true;
        return 0;
    }
    // Filled with zeros at the full size, so a decoder that stops early leaves zero bytes at the
    // end and the length still matches m_nTotalLength.
    auto pPCM = std::make_shared<std::vector<uint8_t>>(size_t(nDecoded), 0);
    m_pDecoder->SeekPosition(0);
    uint64_t nAt = 0;
    while (nAt < nDecoded) {
        const uint32_t nBlock = m_pDecoder->DecodeNext();
        if (nBlock == 0 || nBlock > kMaxDecodedBlock)
            break;
        // The last block may run past the announced length; the surplus is left unread. With 1000
        // bytes still to fill and a block of 4096, 1000 are copied.
        const uint32_t nCopy = uint32_t(std::min<uint64_t>(nBlock, nDecoded - nAt));
        nAt += m_pDecoder->ReadDecodedBuffer(pPCM->data() + nAt, nCopy, 0);
    }
    m_strPath = SSystem::SString();
    m_refSource = static_cast<SSystem::SFileInterface*>(nullptr);
    m_memoryFile.AttachMemory(nullptr, 0);
    std::vector<uint8_t>().swap(m_source);
    if (m_bOwnedDecoder)
        delete m_pDecoder;
    m_pDecoder = nullptr;
    m_bOwnedDecoder = false;
    m_pPCM = std::move(pPCM);
    // The memory file and the output are given pointers into this vector, so it must not be
    // resized while the mode is static.
    m_memoryFile.AttachMemory(m_pPCM->data(), uint32_t(m_pPCM->size()));
    m_nMode = modeStatic;
    return 0;
}

// Gives a player with its own output on the same PCM block, ready to play. Volumes, loop settings
// and observer are not carried over. A streamed sound cannot be shared, as its decoder holds a
// single position.
MGLAudioPlayerInterface* MGLAudioDecodingPlayer::ClonePlayer() {
    auto* pClone = new MGLAudioDecodingPlayer;
    pClone->m_nMemoryLimit = m_nMemoryLimit;
    if (m_nMode != modeStatic || !m_pPCM)
        return pClone;  // nothing to share: a closed player
    pClone->m_nMode = modeStatic;
    pClone->m_format = m_format;
    pClone->m_info.m_nFlags = m_info.m_nFlags;
    pClone->m_info.m_nLoopStart = m_info.m_nLoopStart;
    pClone->m_info.m_nLoopEnd = m_info.m_nLoopEnd;
    pClone->m_info.m_strTitle = m_info.m_strTitle;
    pClone->m_info.m_strPlayer = m_info.m_strPlayer;
    pClone->m_info.m_strComposer = m_info.m_strComposer;
    pClone->m_info.m_strArranger = m_info.m_strArranger;
    pClone->m_nTotalLength = m_nTotalLength;
    // The PCM block is shared and counted: it lives while any clone does.
    pClone->m_pPCM = m_pPCM;
    pClone->m_memoryFile.AttachMemory(m_pPCM->data(), uint32_t(m_pPCM->size()));
    pClone->PrepareOutput();
    return pClone;
}

// Stops and closes the output before the decoder is deleted, because OnStream uses the decoder for
// as long as the output asks for data. The loop settings, volumes, observer and memory limit stay
// for the next Open.
intptr_t MGLAudioDecodingPlayer::Close() {
    Stop();
    if (m_bPrepared) {
        m_output.Close();
        m_bPrepared = false;
    }
    m_nMode = modeClosed;
    m_strPath = SSystem::SString();
    m_refSource = static_cast<SSystem::SFileInterface*>(nullptr);
    if (m_pDecoder != nullptr && m_bOwnedDecoder)
        delete m_pDecoder;
    m_pDecoder = nullptr;
    m_bOwnedDecoder = false;
    m_nDecodePosition = 0;
    m_nTotalLength = 0;
    m_pPCM.reset();
    m_nReadPosition = 0;
    std::vector<uint8_t>().swap(m_source);
    m_memoryFile.AttachMemory(nullptr, 0);
    return 0;
}

// Opens the output once and fills or connects it; later calls return at once until m_bPrepared is
// cleared. A looping static sound hands over just its region: with 4 bytes per sample frame, a
// loop from 1000 to 3000 writes 8000 bytes from offset 4000. A streamed sound registers this
// player as listener, so OnStream supplies the data.
intptr_t MGLAudioDecodingPlayer::PrepareOutput() {
    if (m_bPrepared)
        return 0;
    if (m_output.Open(m_format) != 0)
        return 1;
    if (m_nMode == modeStatic) {
        const uint64_t nLength = m_pPCM ? m_pPCM->size() : 0;
        uint64_t nStart = 0, nEnd = nLength;
        if (m_bLoop) {
            nStart = std::min(BytesOf(m_nLoopStart), nLength);
            nEnd = std::min(BytesOf(m_nLoopEnd), nLength);
        }
        m_output.SetListener(nullptr);
        if (nEnd < nStart)
            nEnd = nStart;
        m_output.WriteStatic(m_pPCM ? m_pPCM->data() + nStart : nullptr, uint32_t(nEnd - nStart));
    } else {
        m_output.PrepareStream(0);
        m_output.SetListener(this);
    }
    m_output.SetVolume(m_fVolumes, std::min<uint32_t>(m_format.channels, 16));
    m_bPrepared = true;
    return 0;
}

intptr_t MGLAudioDecodingPlayer::Play(uint64_t) {
    if (m_bActive)
        Stop();
    if (m_nMode == modeClosed)
        return 1;
    if (PrepareOutput() != 0)
        return 1;
    if (m_nMode == modeStatic) {
        if (m_output.Play(m_bLoop ? 1 : 0) != 0)
            return 1;
        m_nCurrentOffset = m_nPreviousOffset = m_nQueued = 0;
    } else {
        {
            SCriticalSectionLock lock(m_cs);
            // Playback begins where the decoder stands, which is how a SeekPosition before Play
            // takes effect. The output counts from the start of playback, and GetPosition adds
            // this offset: after a seek to 48000, an output position of 100 is reported as 48100.
            m_nCurrentOffset = m_nPreviousOffset = m_nDecodePosition;
            m_nQueued = 0;
            m_wraps.clear();
        }
        if (m_output.Play(0) != 0)
            return 1;
        if (m_pObserver != nullptr)
            m_pObserver->OnPlaybackStarted(this);
    }
    m_bActive = true;
    m_bPaused = false;
    return 0;
}

intptr_t MGLAudioDecodingPlayer::Stop() {
    if (!m_bActive)
        return 0;
    m_output.Stop();
    bool bStopped = false;
    {
        SCriticalSectionLock lock(m_cs);
        // Tested again under the lock, since another thread may have finished the stop after the
        // first test. Rewinding the decoder and m_nDecodePosition makes the next Play of a
        // streamed sound begin at the start.
        if (m_bActive) {
            if (m_nMode != modeStatic) {
                EmptyBlock();
                if (m_pDecoder != nullptr)
                    m_pDecoder->SeekPosition(0);
                m_nDecodePosition = 0;
            }
            m_bPaused = false;
            m_bActive = false;
            bStopped = true;
        }
    }
    // The owner and the refill's end of data may stop at once: the one that
    // ended the playback tells the observer.
    if (bStopped && m_pObserver != nullptr)
        m_pObserver->OnPlaybackStopped(this);
    return 0;
}

// A negative start or end means "use the default": the loop point stored in the sound if it has
// one, otherwise 0 or the total length. With bLoop false the bounds are ignored and the stored
// region stays as it was.
intptr_t MGLAudioDecodingPlayer::SetLoop(bool bLoop, int64_t nStart, int64_t nEnd) {
    const bool bOpen = m_nMode != modeClosed;
    if (bLoop) {
        if (nStart < 0)
            nStart = bOpen && (m_info.m_nFlags & MGLMediaOptionalInfo::flagLoopStart)
                         ? m_info.m_nLoopStart
                         : 0;
        if (nEnd < 0)
            nEnd = bOpen && (m_info.m_nFlags & MGLMediaOptionalInfo::flagLoopEnd)
                       ? m_info.m_nLoopEnd
                       : m_nTotalLength;
        // A region that ends before it starts is refused.
        if (nEnd < nStart)
            return 1;
        // The static output holds the region's bytes themselves, so a changed region means closing
        // it and writing anew. The loop fields are set first because PrepareOutput reads them.
        if (m_nMode == modeStatic && m_bPrepared &&
            (!m_bLoop || nStart != m_nLoopStart || nEnd != m_nLoopEnd)) {
            m_output.Close();
            m_bPrepared = false;
            m_bLoop = true;
            m_nLoopStart = nStart;
            m_nLoopEnd = nEnd;
            PrepareOutput();
        }
        // The refill reads the region on the feeding thread.
        SCriticalSectionLock lock(m_cs);
        m_nLoopStart = nStart;
        m_nLoopEnd = nEnd;
    }
    m_bLoop = bLoop;
    return 0;
}

intptr_t MGLAudioDecodingPlayer::Pause() {
    if (!m_bActive)
        return 1;
    if (m_output.Pause() != 0)
        return 1;
    m_bPaused = true;
    return 0;
}

intptr_t MGLAudioDecodingPlayer::Restart() {
    if (!m_bPaused)
        return 1;
    if (m_output.Restart() != 0)
        return 1;
    m_bPaused = false;
    return 0;
}

intptr_t MGLAudioDecodingPlayer::GetVolume(float* pVolumes, uint32_t nCount) {
    nCount = std::min<uint32_t>(nCount, 16);
    // Refreshes the stored levels from the output, which may have a value of its own; without an
    // output the stored ones are returned.
    if (m_bPrepared)
        m_output.GetVolume(m_fVolumes, std::min<uint32_t>(m_format.channels, 16));
    std::copy_n(m_fVolumes, nCount, pVolumes);
    return 0;
}

intptr_t MGLAudioDecodingPlayer::SetVolume(const float* pVolumes, uint32_t nCount) {
    nCount = std::min<uint32_t>(nCount, 16);
    // Kept even when no output is open, for PrepareOutput to apply later. Channels from nCount on
    // keep their earlier level.
    std::copy_n(pVolumes, nCount, m_fVolumes);
    return m_bPrepared ? m_output.SetVolume(m_fVolumes, nCount) : 0;
}

bool MGLAudioDecodingPlayer::IsPlaying() {
    return m_bActive && m_output.IsPlaying();
}

bool MGLAudioDecodingPlayer::IsPaused() {
    return m_bPaused;
}

uint32_t MGLAudioDecodingPlayer::GetSampleFrequency() {
    return m_format.frequency;
}

int64_t MGLAudioDecodingPlayer::GetTotalLength() {
    return m_nTotalLength;
}

// While stopped, gives the position the decoder stands at. While a stream plays, it turns the
// output's running count into a position in the sound by adding an offset that changes at each
// loop wrap.
int64_t MGLAudioDecodingPlayer::GetPosition() {
    if (!m_bActive) {
        SCriticalSectionLock lock(m_cs);
        return m_nDecodePosition;
    }
    const int64_t p = m_output.GetPlayingPosition();
    if (m_nMode == modeStatic)
        return p;
    // The offset of the last wrap the output has played past: the output
    // may hold several turns of a short loop queued ahead.
    SCriticalSectionLock lock(m_cs);
    int64_t nOffset = m_nPreviousOffset;
    if (m_wraps.empty() || p < m_wraps.front().nAt)
        return p + m_nPreviousOffset;
    // Drops wraps already overtaken, leaving the latest one passed at the front. For a loop from
    // 1000 to 3000 played from 0, the wraps are {3000, -2000} and {5000, -4000}: output position
    // 3500 gives 1500, and 5200 gives 1200.
    while (m_wraps.size() > 1 && p >= m_wraps[1].nAt)
        m_wraps.pop_front();
    nOffset = m_wraps.front().nOffset;
    return p + nOffset;
}

void MGLAudioDecodingPlayer::SeekPosition(int64_t nPosition) {
    if (m_nMode == modeClosed)
        return;
    if (m_nMode == modeStatic) {
        PrepareOutput();
        const uint64_t nBytes = BytesOf(nPosition);
        // The static output is sought by byte offset, so the sample position is converted first
        // and limited to what a signed 64-bit value holds.
        m_output.SeekPosition(int64_t(std::min<uint64_t>(nBytes, uint64_t(INT64_MAX))));
        return;
    }
    SCriticalSectionLock lock(m_cs);
    if (m_pDecoder != nullptr) {
        // The position moves only if the decoder did. The leftover block is dropped in both cases,
        // so the next refill decodes afresh.
        if (m_pDecoder->SeekPosition(nPosition) == 0)
            m_nDecodePosition = nPosition;
        EmptyBlock();
    }
}

intptr_t MGLAudioDecodingPlayer::GetSoundFormat(MGLSoundFormat& format) {
    if (m_nMode == modeClosed)
        return 1;
    format = m_format;
    return 0;
}

// Only a static sound has a buffer to read; a streamed one reports 0, which makes ReadBuffer
// return 0 as well.
uint64_t MGLAudioDecodingPlayer::GetBufferLength() {
    return m_nMode == modeStatic && m_pPCM ? m_pPCM->size() : 0;
}

uint64_t MGLAudioDecodingPlayer::ReadBuffer(void* pDestination, uint64_t nOffset, uint64_t nBytes) {
    const uint64_t nLength = GetBufferLength();
    if (nOffset >= nLength)
        return 0;
    const uint64_t n = std::min(nBytes, nLength - nOffset);
    std::memcpy(pDestination, m_pPCM->data() + nOffset, size_t(n));
    return n;
}

bool MGLAudioDecodingPlayer::SetBufferObserver(MGLAudioBufferObserver* pObserver) {
    m_pObserver = pObserver;
    // True tells the caller that the whole sound can be read through ReadBuffer. The observer is
    // registered either way, and for a streamed sound it receives the blocks through OnDataQueued.
    return m_nMode == modeStatic;
}

// Runs with m_cs held, once m_nQueued includes the last sample before the wrap. The offset maps
// that count to the loop start: 3000 samples queued and a start of 1000 give -2000. It seeks the
// decoder directly, since the player's own SeekPosition would also discard a block the output has
// not finished taking.
void MGLAudioDecodingPlayer::LoopWrap() {
    m_nCurrentOffset = m_nLoopStart - m_nQueued;
    m_wraps.push_back({m_nQueued, m_nCurrentOffset});
    if (m_pDecoder != nullptr)
        m_pDecoder->SeekPosition(m_nLoopStart);
    m_nDecodePosition = m_nLoopStart;
}

// Refills the output, first with what it left of the previous block, then with one newly decoded
// block. The lock is taken by hand because the end of data has to release it before Stop.
void MGLAudioDecodingPlayer::OnStream(MGLSoundPlayerInterface* pPlayer) {
    m_cs.Lock();
    if (m_pDecoder == nullptr || m_nMode == modeStatic) {
        m_cs.Unlock();
        return;
    }
    if (m_pPCM && m_nReadPosition < m_pPCM->size()) {
        const uint8_t* p = m_pPCM->data() + m_nReadPosition;
        const uint32_t nTaken = pPlayer->Write(p, uint32_t(m_pPCM->size() - m_nReadPosition));
        if (m_pObserver != nullptr && nTaken != 0)
            m_pObserver->OnDataQueued(this, p, nTaken);
        m_nReadPosition += nTaken;
        // The output is full for now; the rest waits in m_pPCM for the next call.
        if (m_nReadPosition < m_pPCM->size()) {
            m_cs.Unlock();
            return;
        }
    }
    EmptyBlock();
    uint32_t nBytes = m_pDecoder->DecodeNext();
    // The data may end before the loop end is reached, so this wraps too. It tries just once: if
    // decoding at the loop start also gives nothing, the call goes on as at the end of the sound.
    if (nBytes == 0 && m_bLoop) {
        LoopWrap();
        nBytes = m_pDecoder->DecodeNext();
    }
    if (nBytes == 0) {
        m_cs.Unlock();
        // Decoding runs ahead of the output, so the end of data is not yet the end of playback.
        // Stop waits until the output has played up to the total length.
        if (GetPosition() >= m_nTotalLength)
            Stop();
        return;
    }
    const uint64_t nFrameBits = uint64_t(m_format.channels) * m_format.bitsPerSample;
    // Converts bytes to sample frames: 4096 bytes of 2 channels at 16 bits are 32768 / 32 = 1024.
    int64_t nSamples = nFrameBits != 0 ? int64_t(uint64_t(nBytes) * 8 / nFrameBits) : 0;
    bool bWrap = false;
    if (m_bLoop && m_nDecodePosition + nSamples >= m_nLoopEnd) {
        // Cuts the block at the loop end. With the end at 3000, the position at 2560 and 1024
        // samples decoded, 440 samples or 1760 bytes are kept. A position already past the end
        // gives 0 samples, and the call just wraps.
        nSamples = std::max<int64_t>(m_nLoopEnd - m_nDecodePosition, 0);
        nBytes = uint32_t(std::min<uint64_t>(BytesOf(nSamples), nBytes));
        bWrap = true;
    }
    m_nDecodePosition += nSamples;
    m_nQueued += nSamples;
    m_pPCM = std::make_shared<std::vector<uint8_t>>(nBytes);
    m_pPCM->resize(m_pDecoder->ReadDecodedBuffer(m_pPCM->data(), nBytes, 0));
    const uint32_t nTaken = pPlayer->Write(m_pPCM->data(), uint32_t(m_pPCM->size()));
    m_nReadPosition = nTaken;
    if (m_pObserver != nullptr && nTaken != 0)
        m_pObserver->OnDataQueued(this, m_pPCM->data(), nTaken);
    // Comes after the block is copied and counted: the wrap moves the decoder off this block and
    // records m_nQueued as the boundary.
    if (bWrap)
        LoopWrap();
    m_cs.Unlock();
}

}  // namespace MirelGL
