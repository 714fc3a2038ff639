/*
 * Mixes the playing sound buffers, one device period at a time, into a block of the output format
 * and hands it to the audio device. Open makes the one mixer or reopens its device; from then on a
 * thread, or the device itself under a manual clock, runs MixAndWrite. Mixing runs ahead of what
 * is heard, so a buffer keeps m_nReadFrame, the frame mixed next, and a start pair from which
 * CursorFrame works out the frame heard now. Buffers and mixer share m_mutex, which is recursive,
 * so a thread inside Lock may still call the other methods.
 */
#include "common/media/audio/mgl_sound_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/audio/audio_device.h"
#include "platform/core/debug_output.h"

namespace MirelGL {

namespace {

constexpr uint32_t kMaxBufferBytes = 16u << 20;

// Guards the pointer g_pMixer, not the mixer's state. Open and CloseForTesting take m_mutex while
// holding it, so it must not be requested by a thread that already holds m_mutex.
std::mutex g_mixerMutex;
MGLSoundMixer* g_pMixer = nullptr;

Platform::AudioFormat DeviceFormatOf(const VSLPCMFormat& f) {
    return {f.nSamplesPerSec, f.nChannels, f.wBitsPerSample, Platform::AudioSampleKind::Integer};
}

uint32_t FrameBytes(const VSLPCMFormat& f) {
    return uint32_t(f.nChannels) * (f.wBitsPerSample / 8);
}

}  // namespace

// The block size must equal channels times bytes per sample, because the frame count, the cursors
// and MixPeriod divide or step by it. With 2 channels of 16 bits, 4 passes and 2 does not.
bool mglIsMixablePCMFormat(const VSLPCMFormat& f) {
    return (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) &&
           (f.nChannels == 1 || f.nChannels == 2) && f.nSamplesPerSec >= 100 &&
           f.nSamplesPerSec <= 192000 && f.nBlockAlign != 0 && f.nBlockAlign == FrameBytes(f);
}

void mglMixerGains(int32_t nAttenuation, int32_t nPan, float* pLeft, float* pRight) {
    const int32_t att = std::clamp(nAttenuation, -10000, 0);
    const int32_t pan = std::clamp(nPan, -10000, 10000);
    const double level = std::pow(10.0, att / 2000.0);
    const double side = std::pow(10.0, -std::abs(pan) / 2000.0);
    *pLeft = float(pan > 0 ? level * side : level);
    *pRight = float(pan < 0 ? level * side : level);
}

// ---------------------------------------------------------------------------

MGLMixerBuffer::MGLMixerBuffer(MGLSoundMixer* pMixer, const VSLPCMFormat& format, uint32_t nBytes)
    : m_pMixer(pMixer), m_format(format), m_memory(nBytes, format.wBitsPerSample == 8 ? 0x80 : 0) {
    // Only whole frames are played: 10 bytes of 4-byte frames give 2 frames, and the last 2 bytes
    // can be locked but are not mixed.
    m_nFrames = nBytes / format.nBlockAlign;
}

// On 0 the mixer's mutex stays held, so mixing waits until the same thread calls Unlock; on 1 it
// is already released and Unlock must not be called. Offset 90 with length 20 in a 100-byte buffer
// gives 10 bytes.
int MGLMixerBuffer::Lock(uint32_t nOffset, uint32_t nLength, void** ppData, uint32_t* pnLength) {
    m_pMixer->m_mutex.lock();
    if (nOffset >= m_memory.size()) {
        m_pMixer->m_mutex.unlock();
        return 1;
    }
    *ppData = m_memory.data() + nOffset;
    *pnLength = std::min<uint32_t>(nLength, uint32_t(m_memory.size()) - nOffset);
    return 0;
}

void MGLMixerBuffer::Unlock() {
    m_pMixer->m_mutex.unlock();
}

// While playing, the frame comes from the device's clock; otherwise it is m_nReadFrame, where Stop
// or SetPosition left it. CursorFrame may end the buffer during this call.
int MGLMixerBuffer::GetPlayCursor(uint32_t* pnCursor) {
    std::lock_guard<std::recursive_mutex> lock(m_pMixer->m_mutex);
    const uint64_t frame = m_bPlaying ? m_pMixer->CursorFrame(this) : m_nReadFrame;
    *pnCursor = uint32_t(frame * m_format.nBlockAlign);
    return 0;
}

// A one-shot buffer mixed to its end has m_nReadFrame equal to m_nFrames; the modulo turns that
// into 0, so the offset stays inside the buffer.
int MGLMixerBuffer::GetWriteCursor(uint32_t* pnCursor) {
    std::lock_guard<std::recursive_mutex> lock(m_pMixer->m_mutex);
    const uint64_t frame = m_nFrames != 0 ? m_nReadFrame % m_nFrames : 0;
    *pnCursor = uint32_t(frame * m_format.nBlockAlign);
    return 0;
}

// The wait is counted in device frames and scaled to the buffer's rate: 480 frames left at 48000
// Hz are 240 frames of a 24000 Hz buffer.
int MGLMixerBuffer::GetStartDelay(uint32_t* pnFrames) {
    std::lock_guard<std::recursive_mutex> lock(m_pMixer->m_mutex);
    const uint64_t played = m_pMixer->PlayedDeviceFrames();
    const uint64_t device = m_bPlaying && m_nStartDevice > played ? m_nStartDevice - played : 0;
    const uint32_t nDeviceRate = m_pMixer->m_format.nSamplesPerSec;
    const uint64_t frames = nDeviceRate == 0 ? 0 : device * m_format.nSamplesPerSec / nDeviceRate;
    *pnFrames = uint32_t(std::min<uint64_t>(frames, UINT32_MAX));
    return 0;
}

int MGLMixerBuffer::SetPosition(uint32_t nOffset) {
    std::lock_guard<std::recursive_mutex> lock(m_pMixer->m_mutex);
    m_nReadFrame = std::min<uint64_t>(nOffset / m_format.nBlockAlign, m_nFrames);
    m_nStartFrame = m_nReadFrame;
    // The new frame goes into the next period mixed, which begins at device frame m_nMixedDevice.
    // Until the device has played that far, CursorFrame stays at m_nStartFrame.
    m_nStartDevice = m_pMixer->m_nMixedDevice;
    m_nCarry = 0;
    return 0;
}

int MGLMixerBuffer::Play(bool bLoop) {
    std::lock_guard<std::recursive_mutex> lock(m_pMixer->m_mutex);
    // A buffer that is already playing starts again from the frame heard now, not from the frame
    // the mix has reached.
    if (m_bPlaying)
        m_nReadFrame = m_pMixer->CursorFrame(this);
    // A stopped buffer whose position was set to its end has nothing left to play, so it begins
    // again at the first frame.
    if (!m_bPlaying && m_nReadFrame >= m_nFrames)
        m_nReadFrame = 0;
    m_bPlaying = true;
    m_bLooping = bLoop;
    m_nStartFrame = m_nReadFrame;
    m_nStartDevice = m_pMixer->m_nMixedDevice;
    m_nCarry = 0;
    return 0;
}

int MGLMixerBuffer::Stop() {
    std::lock_guard<std::recursive_mutex> lock(m_pMixer->m_mutex);
    if (m_bPlaying) {
        // The position stays where the device is, not where the mix is.
        m_nReadFrame = m_pMixer->CursorFrame(this);
        m_bPlaying = false;
    }
    return 0;
}

bool MGLMixerBuffer::IsPlaying() {
    std::lock_guard<std::recursive_mutex> lock(m_pMixer->m_mutex);
    // Called for its side effect: MixPeriod leaves m_bPlaying set when a one-shot buffer runs out,
    // and only CursorFrame clears it, once the device has played the last frame.
    if (m_bPlaying)
        m_pMixer->CursorFrame(this);
    return m_bPlaying;
}

// A value out of range is refused and the old one kept. MixPeriod notices a new value by comparing
// it with the one its gains were made from.
int MGLMixerBuffer::SetVolume(int32_t nAttenuation) {
    if (nAttenuation < -10000 || nAttenuation > 0)
        return 1;
    std::lock_guard<std::recursive_mutex> lock(m_pMixer->m_mutex);
    m_nAttenuation = nAttenuation;
    return 0;
}

int MGLMixerBuffer::SetPan(int32_t nPan) {
    if (nPan < -10000 || nPan > 10000)
        return 1;
    std::lock_guard<std::recursive_mutex> lock(m_pMixer->m_mutex);
    m_nPan = nPan;
    return 0;
}

int32_t MGLMixerBuffer::GetVolume() {
    std::lock_guard<std::recursive_mutex> lock(m_pMixer->m_mutex);
    return m_nAttenuation;
}

int32_t MGLMixerBuffer::GetPan() {
    std::lock_guard<std::recursive_mutex> lock(m_pMixer->m_mutex);
    return m_nPan;
}

// ---------------------------------------------------------------------------

MGLSoundMixer* MGLSoundMixer::Get() {
    std::lock_guard<std::mutex> lock(g_mixerMutex);
    return g_pMixer;
}

int MGLSoundMixer::Open(const VSLPCMFormat& format, std::string* pError) {
    if (!mglIsMixablePCMFormat(format)) {
        if (pError)
            *pError = "the output format is not one the mixer plays";
        return 1;
    }
    std::lock_guard<std::mutex> lock(g_mixerMutex);
    MGLSoundMixer* pMixer = g_pMixer != nullptr ? g_pMixer : new MGLSoundMixer;
    // On failure only a mixer made just now is deleted. An existing one keeps its buffers but is
    // left without a device, since OpenDevice closes the old device first.
    if (pMixer->OpenDevice(format, pError) != 0) {
        if (pMixer != g_pMixer)
            delete pMixer;
        return 1;
    }
    g_pMixer = pMixer;
    return 0;
}

void MGLSoundMixer::CloseForTesting() {
    std::lock_guard<std::mutex> lock(g_mixerMutex);
    delete g_pMixer;
    g_pMixer = nullptr;
}

MGLSoundMixer::~MGLSoundMixer() {
    // The mixing thread walks m_buffers, so it has to end before the buffers are deleted.
    CloseDevice();
    for (MGLMixerBuffer* pBuffer : m_buffers)
        delete pBuffer;
}

int MGLSoundMixer::OpenDevice(const VSLPCMFormat& format, std::string* pError) {
    CloseDevice();
    std::string error;
    std::unique_ptr<Platform::AudioOutput> pOutput =
        Platform::OpenAudioOutput(DeviceFormatOf(format), &error);
    if (!pOutput) {
        Platform::DebugOutputFormat("The sound output cannot be opened: %s\n", error.c_str());
        if (pError)
            *pError = error;
        return 1;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_format = format;
        m_pOutput = std::move(pOutput);
        // The counters start from zero for the new device, so each buffer's start pair is moved
        // along with them. A playing buffer goes on from the frame mixed next.
        m_nMixedDevice = m_nWrittenDevice = 0;
        for (MGLMixerBuffer* pBuffer : m_buffers) {
            pBuffer->m_nStartDevice = 0;
            pBuffer->m_nStartFrame = pBuffer->m_nReadFrame;
            pBuffer->m_nCarry = 0;
        }
        // CloseDevice left this set; unless it is cleared before the thread starts, ThreadBody
        // returns at its first check.
        m_bStop = false;
    }
    // With a manual clock no thread is started: the device asks for each period through the
    // feeder.
    if (m_pOutput->IsManualClock())
        m_pOutput->SetManualFeeder([this] { MixAndWrite(); });
    else
        m_thread = std::thread([this] { ThreadBody(); });
    return 0;
}

void MGLSoundMixer::CloseDevice() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_bStop = true;
    }
    // Joined without holding m_mutex, which the thread needs in order to read m_bStop and finish
    // its period.
    if (m_thread.joinable())
        m_thread.join();
    // The same order as in MixAndWrite, write mutex first, since the reverse could deadlock. Write
    // uses m_pOutput without m_mutex, so the write mutex is what keeps the device in place during
    // it.
    std::lock_guard<std::mutex> write(m_writeMutex);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_pOutput.reset();
}

// The buffer belongs to the mixer, starts stopped at frame 0 and lives until DestroyBuffer or the
// mixer's end.
MGLMixerBuffer* MGLSoundMixer::CreateBuffer(const VSLPCMFormat& format, uint32_t nBytes) {
    if (!mglIsMixablePCMFormat(format) || nBytes == 0 || nBytes > kMaxBufferBytes)
        return nullptr;
    auto* pBuffer = new MGLMixerBuffer(this, format, nBytes);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_buffers.push_back(pBuffer);
    return pBuffer;
}

void MGLSoundMixer::DestroyBuffer(MGLMixerBuffer* pBuffer) {
    if (pBuffer == nullptr)
        return;
    // MixPeriod runs under this mutex, so a buffer is not deleted in the middle of a mix.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_buffers.erase(std::remove(m_buffers.begin(), m_buffers.end(), pBuffer), m_buffers.end());
    delete pBuffer;
}

size_t MGLSoundMixer::GetBufferCount() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_buffers.size();
}

size_t MGLSoundMixer::GetPlayingBufferCount() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    size_t n = 0;
    for (MGLMixerBuffer* pBuffer : m_buffers) {
        // A buffer that ran to its end stops at the cursor's next reading.
        if (pBuffer->m_bPlaying) {
            CursorFrame(pBuffer);
        }
        n += pBuffer->m_bPlaying ? 1 : 0;
    }
    return n;
}

uint64_t MGLSoundMixer::GetDevicePlayedFrames() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_pOutput ? m_pOutput->PlayedFrames() : 0;
}

bool MGLSoundMixer::IsManualClock() const {
    return m_pOutput && m_pOutput->IsManualClock();
}

// The device may call MixAndWrite from within this call, so m_writeMutex, which is not recursive,
// must not be held here.
void MGLSoundMixer::AdvanceClock(uint64_t nFrames) {
    if (IsManualClock())
        m_pOutput->AdvanceClock(nFrames);
}

void MGLSoundMixer::GetLastMixVolumes(const MGLMixerBuffer* pBuffer, float* pVolumes) {
    std::lock_guard<std::recursive_mutex> lock(pBuffer->m_pMixer->m_mutex);
    pVolumes[0] = pBuffer->m_fLastVolumes[0];
    pVolumes[1] = pBuffer->m_fLastVolumes[1];
}

// The loop has no sleep of its own: the wait inside the device's Write sets its pace. After a
// failed write the thread ends but stays joinable for CloseDevice.
void MGLSoundMixer::ThreadBody() {
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            if (m_bStop)
                return;
        }
        if (!MixAndWrite()) {
            Platform::DebugOutput("The sound output failed; the mixer stops\n");
            return;
        }
    }
}

bool MGLSoundMixer::MixAndWrite() {
    // Also protects m_block, which Write reads after m_mutex has been released.
    std::lock_guard<std::mutex> write(m_writeMutex);
    uint32_t nPeriod;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!m_pOutput)
            return false;
        nPeriod = m_pOutput->PeriodFrames();
        // A 10 ms period at 48000 Hz in 16-bit stereo is 480 frames of 4 bytes, 1920 bytes.
        m_block.resize(size_t(nPeriod) * FrameBytes(m_format));
        MixPeriod(m_block.data());
        // Counted in the same locked step as the mix, so a Play that comes during the Write below
        // starts at the following period and not in this one.
        m_nMixedDevice += nPeriod;
    }
    // The device may wait here; buffers stay usable meanwhile.
    const bool ok = m_pOutput->Write(m_block.data(), nPeriod);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_nWrittenDevice += nPeriod;
    return ok;
}

// The caller holds m_mutex. For each buffer it finds the frames due, gathers them, refreshes the
// gains and adds the result to the block.
void MGLSoundMixer::MixPeriod(uint8_t* pBlock) {
    const uint32_t nPeriod = m_pOutput->PeriodFrames();
    vslFillSilence(&m_format, pBlock, nPeriod);
    m_converted.resize(m_block.size());
    for (MGLMixerBuffer* b : m_buffers) {
        // A one-shot buffer that has been read out is passed over but still counts as playing,
        // because the device has yet to play its last frames.
        if (!b->m_bPlaying || (!b->m_bLooping && b->m_nReadFrame >= b->m_nFrames))
            continue;
        // The frames this buffer gives in this period, the remainder carried
        // so that no buffer drifts against the device.
        int64_t nRemainder = 0;
        uint64_t n = vslConvertSampleCount(&b->m_format, &m_format, nPeriod, 1, &nRemainder);
        b->m_nCarry += nRemainder;
        // Example: 480 frames at 48000 Hz call for 220.5 frames at 22050 Hz. With a remainder of
        // 24000 each time, the carry reaches 48000 every second period and adds one frame, giving
        // 220 and 221 in turn.
        if (b->m_nCarry >= int64_t(m_format.nSamplesPerSec)) {
            b->m_nCarry -= m_format.nSamplesPerSec;
            ++n;
        }
        const uint32_t nBlock = b->m_format.nBlockAlign;
        const uint8_t* pFrames;
        if (b->m_nReadFrame + n <= b->m_nFrames) {
            // The period's frames lie whole in the buffer: read in place.
            pFrames = b->m_memory.data() + b->m_nReadFrame * nBlock;
            b->m_nReadFrame += n;
        } else {
            // They wrap round a loop or run past the end (silence there).
            m_source.resize(size_t(n) * nBlock);
            uint64_t nDone = 0;
            // A 100-frame loop at frame 90 that owes 441 frames is copied in runs of 10, four
            // times 100, and 31. Without the test for m_nFrames, a looping buffer smaller than one
            // frame would never leave this loop.
            while (nDone < n && b->m_nFrames > 0) {
                if (b->m_nReadFrame >= b->m_nFrames) {
                    if (!b->m_bLooping)
                        break;
                    b->m_nReadFrame = 0;
                }
                const uint64_t nRun = std::min<uint64_t>(n - nDone, b->m_nFrames - b->m_nReadFrame);
                std::memcpy(m_source.data() + nDone * nBlock,
                            b->m_memory.data() + b->m_nReadFrame * nBlock, size_t(nRun) * nBlock);
                nDone += nRun;
                b->m_nReadFrame += nRun;
            }
            // Pads what a one-shot buffer lacks. Silence is 0x80 for 8-bit samples, which are
            // unsigned, and 0 for 16-bit ones.
            std::memset(m_source.data() + nDone * nBlock,
                        b->m_format.wBitsPerSample == 8 ? 0x80 : 0, size_t(n - nDone) * nBlock);
            pFrames = m_source.data();
        }
        // A read that ends exactly at the buffer's end wraps now, so the next period can again be
        // read in place.
        if (b->m_bLooping && b->m_nReadFrame >= b->m_nFrames)
            b->m_nReadFrame = 0;
        // The gains are worked out only after a change; the initial INT32_MIN differs from any
        // attenuation SetVolume accepts, so the first mix computes them.
        if (b->m_nAttenuation != b->m_nGainAttenuation || b->m_nPan != b->m_nGainPan) {
            float volumes[2];
            mglMixerGains(b->m_nAttenuation, b->m_nPan, &volumes[0], &volumes[1]);
            // A mono output has one gain, and the louder side is used so that a pan does not lower
            // the sound.
            if (m_format.nChannels == 1)
                volumes[0] = std::max(volumes[0], volumes[1]);
            b->m_fLastVolumes[0] = volumes[0];
            b->m_fLastVolumes[1] = volumes[1];
            b->m_nGainAttenuation = b->m_nAttenuation;
            b->m_nGainPan = b->m_nPan;
        }
        const VSLPCMFormat& f = b->m_format;
        if (f.nChannels == m_format.nChannels && f.wBitsPerSample == m_format.wBitsPerSample &&
            f.nSamplesPerSec == m_format.nSamplesPerSec) {
            // Equal formats: the conversion would be a copy of the same
            // frames, so they are mixed as they are.
            vslMixPCM(&m_format, pBlock, pFrames, b->m_fLastVolumes, nPeriod);
            continue;
        }
        vslConvertPCM(&m_format, m_converted.data(), &f, pFrames, uint32_t(n), nPeriod);
        vslMixPCM(&m_format, pBlock, m_converted.data(), b->m_fLastVolumes, nPeriod);
    }
}

uint64_t MGLSoundMixer::PlayedDeviceFrames() {
    // The device counts what it took and what it still holds in one step:
    // the mixer's own count of written periods lags the device's queue
    // while a Write returns, and would put the cursor a period back.
    if (!m_pOutput)
        return m_nWrittenDevice;
    // The cap keeps a cursor from passing the frames that have been mixed.
    return std::min(m_pOutput->PlayedWrittenFrames(), m_nMixedDevice);
}

// Scales the device frames played since the start to the buffer's rate. From start frame 1000, 960
// frames at 48000 Hz are 480 at 24000 Hz, so the position is 1480, or 280 in a loop of 1200
// frames. The product is taken in 128 bits so that a long run cannot overflow it.
uint64_t MGLSoundMixer::CursorFrame(MGLMixerBuffer* b) {
    const uint64_t played = PlayedDeviceFrames();
    const uint64_t device = played > b->m_nStartDevice ? played - b->m_nStartDevice : 0;
    using U128 = unsigned __int128;
    const uint64_t frames =
        m_format.nSamplesPerSec == 0
            ? 0
            : uint64_t(U128(device) * b->m_format.nSamplesPerSec / m_format.nSamplesPerSec);
    uint64_t position = b->m_nStartFrame + frames;
    if (b->m_nFrames == 0)
        return 0;
    if (b->m_bLooping)
        return position % b->m_nFrames;
    if (position >= b->m_nFrames) {
        // Ran to its end: stopped, and the position goes back to the start.
        b->m_bPlaying = false;
        b->m_nReadFrame = 0;
        position = 0;
    }
    return position;
}

}  // namespace MirelGL
