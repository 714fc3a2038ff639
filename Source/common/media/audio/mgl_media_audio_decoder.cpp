/*
 * Turns a compressed or plain sound stream into blocks of 16-bit PCM that a player pulls one after
 * the other. An open wraps the stream in callbacks for the media container, picks an audio stream
 * and makes its decoder. After that DecodeNext fills m_block by way of NextFrame, and
 * ReadDecodedBuffer copies out of it. SeekPosition moves the container and leaves a target in
 * m_nSeekTarget, which the next DecodeNext calls use to drop early samples. The two functions at
 * the end put one such decoder into the shared registry and take it out.
 */
#include "common/media/audio/mgl_media_audio_decoder.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/system/s_file_opener.h"
#include "common/system/s_synchronism.h"
#include "platform/video/media_codec.h"

namespace MirelGL {

namespace {

constexpr int64_t kUnitsPerSecond = 10000000;  // media times are 100-ns units
// Bytes of PCM a block holds at most before DecodeNext returns it.
constexpr uint32_t kBlockBytes = 16384;

// time x rate / 10^7 without overflowing for any time a container gives.
int64_t SamplesOfTime(int64_t nTime, uint32_t nRate) {
    // Rounds to the nearest sample, so that a time cut down to whole units still gives its sample
    // back. At 44100 Hz sample 1 lies at 226.76 units, stored as 226; 226 x 44100 = 9966600, plus
    // 5000000, divided by 10^7 gives 1, where plain division would give 0.
    const __int128 n = __int128(nTime) * nRate;
    return int64_t((n >= 0 ? n + kUnitsPerSecond / 2 : n - kUnitsPerSecond / 2) / kUnitsPerSecond);
}

}  // namespace

VSL_IMPLEMENT_DYNAMIC(MGLMediaAudioDecoder, "MGLMediaAudioDecoder", MGLAudioDecoder)

MGLMediaAudioDecoder::MGLMediaAudioDecoder() = default;

MGLMediaAudioDecoder::~MGLMediaAudioDecoder() {
    Close();
}

bool MGLMediaAudioDecoder::IsLoadableFileExtension(const char16_t* pwszExtension) {
    if (pwszExtension == nullptr) {
        return false;
    }
    std::u16string s;
    // Stopping at eight characters bounds the copy and cannot cause a false match, since the
    // longest name in the list has four.
    for (const char16_t* p = pwszExtension; *p != 0 && s.size() < 8; ++p) {
        s.push_back(*p >= u'A' && *p <= u'Z' ? char16_t(*p - u'A' + u'a') : *p);
    }
    for (const char16_t* e : {u"wav", u"wave", u"ogg", u"oga", u"opus", u"flac", u"mp3"}) {
        if (s == e) {
            return true;
        }
    }
    return false;
}

MGLAudioDecoderInterface* MGLMediaAudioDecoder::NewDecoder() {
    return new MGLMediaAudioDecoder;
}

int MGLMediaAudioDecoder::OpenFile(const char16_t* pwszPath, uint32_t) {
    Close();
    if (pwszPath == nullptr) {
        return 1;
    }
    SSystem::SFileInterface* pStream =
        SSystem::vslOpenFile(pwszPath, SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ |
                                           SSystem::SFILE_OPEN_REGULAR_ONLY);
    if (pStream == nullptr) {
        return 1;
    }
    // A failed OpenSource never keeps the stream, so it is deleted here; after success Close
    // deletes it.
    if (OpenSource(pStream, true) != 0) {
        delete pStream;
        return 1;
    }
    return 0;
}

int MGLMediaAudioDecoder::OpenStream(SSystem::SFileInterface* pStream, uint32_t nFlags) {
    Close();
    if (pStream == nullptr) {
        return 1;
    }
    // The stream is the caller's until the open succeeds.
    return OpenSource(pStream, (nFlags & flagDeleteStream) != 0);
}

int MGLMediaAudioDecoder::OpenSource(SSystem::SFileInterface* pStream, bool bOwned) {
    // Set before the container is opened, because the callbacks reach the stream through this
    // member while Open is still reading.
    m_pStream = pStream;
    m_bOwnsStream = false;
    Platform::MediaByteSource source;
    source.context = this;
    source.read = &ReadCallback;
    source.seek = &SeekCallback;
    source.size = &SizeCallback;
    m_pContainer = Platform::MediaContainer::Open(source);
    if (m_pContainer) {
        // Takes the first audio stream of one or two channels whose decoder can be made; one whose
        // decoder fails is passed over and the search goes on.
        for (const Platform::MediaStreamInfo& info : m_pContainer->Streams()) {
            if (info.usable && info.kind == Platform::MediaStreamKind::Audio &&
                info.sampleRate != 0 && (info.channels == 1 || info.channels == 2)) {
                m_pDecoder = m_pContainer->OpenDecoder(info.index);
                if (m_pDecoder) {
                    m_nStream = info.index;
                    m_nRate = info.sampleRate;
                    m_nChannels = info.channels;
                    break;
                }
            }
        }
    }
    if (!m_pDecoder) {
        // Refused: the stream stays with the caller.
        m_pContainer.reset();
        m_pStream = nullptr;
        m_nStream = -1;
        return 1;
    }
    m_bOwnsStream = bOwned;
    // A duration of zero or less becomes 0, which stands for an unknown length and leads to the
    // count below. The decoding state is reset before that, since the count already decodes.
    m_nTotal = std::max<int64_t>(0, SamplesOfTime(m_pContainer->Duration(), m_nRate));
    m_bDrained = false;
    m_bPending = false;
    m_nSeekTarget = -1;
    if (m_nTotal == 0 && pStream->IsSeekable() && CountLength() != 0) {
        // Counted through, and no way back to its start (a stream that
        // cannot seek plays once with the length 0). Refused: the stream
        // stays with the caller.
        m_bOwnsStream = false;
        Close();
        return 1;
    }
    return 0;
}

int MGLMediaAudioDecoder::CountLength() {
    // A container that does not know its length (a bare stream) is decoded
    // through once; the player needs the length for its loop end and for
    // the size of a sound held in memory.
    int64_t nFrames = 0;
    // DecodeNext returns bytes, so a stereo block of 16384 bytes counts as 4096 sample frames. The
    // limit of 2^40 frames ends the loop on a stream that never stops.
    for (uint32_t n; (n = DecodeNext()) != 0 && nFrames < (int64_t(1) << 40);) {
        nFrames += n / (2 * m_nChannels);
    }
    // The total is stored before seeking because SeekPosition clamps to it. SeekPosition also
    // flushes the decoder and clears the drained state that the count left behind; without it the
    // first DecodeNext would return nothing.
    m_nTotal = nFrames;
    m_block.clear();
    return m_pContainer->Seek(0) == 0 ? SeekPosition(0) : 1;
}

// Lets go in reverse order of making: the decoder, the container it came from, then the stream the
// container reads. May be called again or without an open sound. Pending and drained flags are
// left alone, as OpenSource sets them anew.
int MGLMediaAudioDecoder::Close() {
    m_pDecoder.reset();
    m_pContainer.reset();
    if (m_bOwnsStream) {
        delete m_pStream;
    }
    m_pStream = nullptr;
    m_bOwnsStream = false;
    m_nStream = -1;
    m_nRate = m_nChannels = 0;
    m_nTotal = 0;
    m_block.clear();
    return 0;
}

int MGLMediaAudioDecoder::GetFormat(MGLSoundFormat& format) {
    if (!m_pDecoder) {
        return 1;
    }
    format.format = MGLSoundFormat::formatSoundLinearPCM;
    format.frequency = m_nRate;
    format.channels = m_nChannels;
    format.bitsPerSample = 16;
    return 0;
}

int MGLMediaAudioDecoder::GetOptinalInfo(MGLMediaOptionalInfo& info) {
    info.m_nFlags = 0;
    info.m_nLoopStart = 0;
    info.m_nLoopEnd = 0;
    return m_pDecoder ? 0 : 1;
}

int64_t MGLMediaAudioDecoder::GetTotalLength() {
    return m_nTotal;
}

int MGLMediaAudioDecoder::SeekPosition(int64_t nSample) {
    if (!m_pDecoder || m_nRate == 0) {
        return 1;
    }
    // With an unknown length the upper bound is INT64_MAX / rate instead of the total. Seeking to
    // the total itself is allowed.
    nSample = std::clamp<int64_t>(nSample, 0, m_nTotal > 0 ? m_nTotal : INT64_MAX / m_nRate);
    // The division rounds down, so the time asked for is never later than the sample; the
    // remaining samples are skipped in DecodeNext. If the container refuses the time, it goes to
    // its start, and the same skipping decodes forward to the target. If both seeks fail, the
    // flags, target and block stay as they were.
    const int64_t nTime = int64_t(__int128(nSample) * kUnitsPerSecond / m_nRate);
    if (m_pContainer->Seek(nTime) != 0 && m_pContainer->Seek(0) != 0) {
        return 1;
    }
    m_pDecoder->Flush();
    m_bDrained = false;
    m_bPending = false;
    m_nSeekTarget = nSample;
    m_block.clear();
    return 0;
}

// Asks the decoder for a frame first and feeds it only when it has none. The data pointer refers
// to the frame's own memory, so DecodeNext copies the samples before it calls again.
int MGLMediaAudioDecoder::NextFrame(const uint8_t*& pData, uint32_t& nFrames, int64_t& nTime) {
    for (;;) {
        Platform::MediaFrame frame;
        const int r = m_pDecoder->Receive(frame);
        if (r < 0) {
            return 0;
        }
        if (r > 0) {
            pData = frame.data;
            // The frame count is held to what the bytes really contain: 4096 bytes of stereo give
            // at most 1024 frames.
            nFrames = std::min<uint32_t>(frame.frames, frame.bytes / (2 * m_nChannels));
            nTime = frame.time;
            return 1;
        }
        if (m_bDrained) {
            return 0;
        }
        if (!m_bPending) {
            int nRead;
            // Packets of other streams, such as the pictures of a movie, are read and passed over.
            while ((nRead = m_pContainer->ReadPacket(m_pending)) > 0 &&
                   m_pending.stream != m_nStream) {
            }
            // The end of the data and a read error are handled alike: a null packet tells the
            // decoder to hand out the frames it still holds, and m_bDrained makes the next empty
            // answer the end.
            if (nRead <= 0) {
                m_bDrained = true;
                if (m_pDecoder->Send(nullptr) < 0) {
                    return 0;
                }
                continue;
            }
        }
        // A decoder that is full takes the same packet again once its
        // frames are out (the packet stays valid until the next read); a
        // damaged packet is left for the next one.
        const int nSent = m_pDecoder->Send(&m_pending);
        if (nSent == 1) {
            if (m_bPending) {
                return 0;  // full with nothing to give: the stream ends here
            }
            m_bPending = true;
            continue;
        }
        m_bPending = false;
    }
}

// Returns the bytes now in m_block, 0 at the end. The size is tested before each frame and frames
// are taken whole, so a block may end somewhat past kBlockBytes.
uint32_t MGLMediaAudioDecoder::DecodeNext() {
    m_block.clear();
    if (!m_pDecoder) {
        return 0;
    }
    const uint32_t nFrameBytes = 2 * m_nChannels;
    while (m_block.size() < kBlockBytes) {
        const uint8_t* pData = nullptr;
        uint32_t nFrames = 0;
        int64_t nTime = Platform::kMediaNoTime;
        if (NextFrame(pData, nFrames, nTime) == 0) {
            break;
        }
        uint32_t nSkip = 0;
        if (m_nSeekTarget >= 0) {
            if (nTime != Platform::kMediaNoTime) {
                const int64_t nFirst = SamplesOfTime(nTime, m_nRate);
                if (nFirst + int64_t(nFrames) <= m_nSeekTarget) {
                    continue;  // wholly before the place sought
                }
                // For target 1000 and a frame covering samples 0 to 1151, the first 1000 are
                // skipped and 152 kept. A frame starting after the target is kept whole. A frame
                // without a time cannot be compared, so it is also kept whole and ends the search.
                nSkip = uint32_t(std::clamp<int64_t>(m_nSeekTarget - nFirst, 0, nFrames));
            }
            m_nSeekTarget = -1;
        }
        m_block.insert(m_block.end(), pData + size_t(nSkip) * nFrameBytes,
                       pData + size_t(nFrames) * nFrameBytes);
    }
    return uint32_t(m_block.size());
}

// Reading does not use up the block: the caller advances nOffset itself, and the data stays until
// the next DecodeNext, seek or close. An offset at or past the end gives 0.
uint32_t MGLMediaAudioDecoder::ReadDecodedBuffer(void* pDestination, uint32_t nBytes,
                                                 uint32_t nOffset) {
    if (pDestination == nullptr || nOffset >= m_block.size()) {
        return 0;
    }
    const uint32_t n = std::min<uint32_t>(nBytes, uint32_t(m_block.size()) - nOffset);
    std::memcpy(pDestination, m_block.data() + nOffset, n);
    return n;
}

int32_t MGLMediaAudioDecoder::ReadCallback(void* pContext, uint8_t* pBuffer, int32_t nSize) {
    auto* self = static_cast<MGLMediaAudioDecoder*>(pContext);
    if (self->m_pStream == nullptr || nSize < 0) {
        return -1;
    }
    return int32_t(self->m_pStream->Read(pBuffer, uint32_t(nSize)));
}

int64_t MGLMediaAudioDecoder::SeekCallback(void* pContext, int64_t nOffset, int32_t nOrigin) {
    auto* self = static_cast<MGLMediaAudioDecoder*>(pContext);
    SSystem::SFileInterface* pStream = self->m_pStream;
    if (pStream == nullptr || !pStream->IsSeekable()) {
        return -1;
    }
    const int64_t nLength = int64_t(pStream->GetLength());
    // Origin 1 counts from the current position, 2 from the end, any other value from the start.
    // With length 1000, origin 2 and offset -128 the place is 872. Sums that would overflow or
    // fall before the start are refused.
    const int64_t nBase = nOrigin == 1   ? int64_t(pStream->GetPosition())
                          : nOrigin == 2 ? nLength
                                         : 0;
    if ((nOffset > 0 && nBase > INT64_MAX - nOffset) || nBase + nOffset < 0) {
        return -1;
    }
    return int64_t(pStream->Seek(nBase + nOffset, SSystem::SFILE_SEEK_BEGIN));
}

int64_t MGLMediaAudioDecoder::SizeCallback(void* pContext) {
    auto* self = static_cast<MGLMediaAudioDecoder*>(pContext);
    SSystem::SFileInterface* pStream = self->m_pStream;
    // A stream that cannot seek reports -1, an unknown size.
    return pStream != nullptr && pStream->IsSeekable() ? int64_t(pStream->GetLength()) : -1;
}

namespace {

// The registry this library made (deleted again when empty).
MGLAudioDecoderArray* g_pOwnAudioDecoders = nullptr;

}  // namespace

void RegisterStandardAudioDecoders() {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    if (MGLAudioDecoderManager::m_arrayAudioDecoder == nullptr) {
        g_pOwnAudioDecoders = new MGLAudioDecoderArray;
        MGLAudioDecoderManager::m_arrayAudioDecoder = g_pOwnAudioDecoders;
    }
    MGLAudioDecoderArray* pArray = MGLAudioDecoderManager::m_arrayAudioDecoder;
    // Looks for an entry of this class before adding, so repeated calls leave a single one.
    for (uint32_t i = 0; i < pArray->GetLength(); ++i) {
        MGLAudioDecoderInterface* p = pArray->GetAt(i);
        if (p != nullptr && p->IsKindOf(&MGLMediaAudioDecoder::m_RuntimeClass)) {
            return;
        }
    }
    pArray->Add(new MGLMediaAudioDecoder);
}

void UnregisterStandardAudioDecoders() {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    MGLAudioDecoderArray* pArray = MGLAudioDecoderManager::m_arrayAudioDecoder;
    if (pArray == nullptr) {
        return;
    }
    // Walks backwards so that removing an entry does not shift those still to be looked at.
    for (uint32_t i = pArray->GetLength(); i-- > 0;) {
        MGLAudioDecoderInterface* p = pArray->GetAt(i);
        if (p != nullptr && p->IsKindOf(&MGLMediaAudioDecoder::m_RuntimeClass)) {
            pArray->RemoveAt(i);
        }
    }
    // A registry made elsewhere, or one that still holds other decoders, is left in place.
    if (pArray == g_pOwnAudioDecoders && pArray->GetLength() == 0) {
        MGLAudioDecoderManager::m_arrayAudioDecoder = nullptr;
        delete pArray;
        g_pOwnAudioDecoders = nullptr;
    }
}

}  // namespace MirelGL
