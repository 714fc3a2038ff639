/*
 * Captures audio through the platform input and queues it for a caller to read. A facade picks one
 * of two recorders on the first enumeration or open and forwards to it. In both recorders Open
 * obtains the input, Start runs a thread that moves frames from the input into a byte queue, and
 * Read drains that queue under the lock the thread also takes. One recorder has the input opened
 * in the caller's format and collects it in two halves, so it needs PrepareStream before Start.
 * The other queues device frames and converts sample depth, channels and rate inside Read.
 */
#include "common/media/audio/mgl_sound_recorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "common/system/s_string.h"
#include "platform/audio/audio_device.h"

namespace MirelGL {

using SSystem::SCriticalSectionLock;

namespace {

// Recorded data nobody reads is kept for at most this many seconds.
constexpr uint64_t kQueueSeconds = 10;

// Writes the names one after another with their terminators; counts the
// names whose terminator fitted.
uint32_t StoreNames(const std::vector<std::string>& names, char16_t* pNames, uint32_t nCapacity) {
    // With "Mic" and "Line" and room for 6 characters, "Mic" and its terminator take 0 to 3 and
    // nAt becomes 4. "Line" would need 4 + 4 + 1 = 9, so just "Li" is copied, without a
    // terminator, and the result is 1. A null buffer gives 0.
    uint32_t nAt = 0, nCount = 0;
    for (const std::string& name : names) {
        const SSystem::SString text(name.c_str());
        const uint32_t nLength = text.GetLength();
        if (pNames == nullptr || nAt + nLength + 1 > nCapacity) {
            // As much of the name as fits; it is not counted.
            if (pNames != nullptr && nAt < nCapacity)
                std::memcpy(pNames + nAt, text.GetBuffer(),
                            sizeof(char16_t) * std::min(nLength, nCapacity - nAt));
            break;
        }
        std::memcpy(pNames + nAt, text.GetBuffer(), sizeof(char16_t) * nLength);
        pNames[nAt + nLength] = 0;
        nAt += nLength + 1;
        ++nCount;
    }
    return nCount;
}

// Keeps the queue under its cap by dropping the oldest bytes.
void CapQueue(SSystem::SQueueBuffer& queue, uint64_t nCap, std::atomic<uint64_t>* pnDropped) {
    // Both callers hold the queue's lock. The excess goes in pieces of at most 1 MiB, since one
    // contiguous piece may not cover it all; the break keeps the loop from spinning when no bytes
    // can be reached.
    while (queue.GetLength() > nCap) {
        uint32_t n = uint32_t(std::min<uint64_t>(queue.GetLength() - nCap, 1u << 20));
        if (queue.PeekContiguous(n) == nullptr || n == 0)
            break;
        queue.Consume(n);
        *pnDropped += n;
    }
}

}  // namespace

VSL_IMPLEMENT_DYNAMIC(MGLSoundRecorderInterface, "MGLSoundRecorderInterface", SSystem::SObject)
MGLSoundRecorderInterface::~MGLSoundRecorderInterface() = default;

// ---------------------------------------------------------------------------
// MGLSoundRecorder

VSL_IMPLEMENT_DYNAMIC(MGLSoundRecorder, "MGLSoundRecorder", MGLSoundRecorderInterface)

MGLSoundRecorder::~MGLSoundRecorder() {
    // The implementation is deleted here without a Close from the facade: each recorder's
    // destructor closes itself and so ends its own thread.
    if (m_bOwned)
        delete m_pImplementation;
}

// The choice is made once and kept, so sources that appear or vanish later do not switch the
// recorder. Device numbers therefore keep one numbering scheme between EnumerateDevices and Open.
void MGLSoundRecorder::MakeImplementation() {
    if (m_pImplementation != nullptr)
        return;
    if (!Platform::ListAudioSources().empty())
        m_pImplementation = new MGLWinCoreAudioRecorder;
    else
        m_pImplementation = new MGLWin32MMSoundRecorder;
    m_bOwned = true;
}

uint32_t MGLSoundRecorder::EnumerateDevices(char16_t* pNames, uint32_t nCapacity) {
    MakeImplementation();
    return m_pImplementation->EnumerateDevices(pNames, nCapacity);
}

intptr_t MGLSoundRecorder::Open(uint32_t nDevice, const MGLSoundFormat& format) {
    MakeImplementation();
    return m_pImplementation->Open(nDevice, format);
}

// Before an implementation exists, closing succeeds because nothing is open, Read yields 0 bytes,
// and the calls that need a device return 1. None of these creates an implementation.
intptr_t MGLSoundRecorder::Close() {
    return m_pImplementation ? m_pImplementation->Close() : 0;
}

intptr_t MGLSoundRecorder::PrepareStream(uint32_t nBytes) {
    return m_pImplementation ? m_pImplementation->PrepareStream(nBytes) : 1;
}

uint32_t MGLSoundRecorder::Read(void* pData, uint32_t nBytes) {
    return m_pImplementation ? m_pImplementation->Read(pData, nBytes) : 0;
}

intptr_t MGLSoundRecorder::Start(uint64_t nFlags) {
    return m_pImplementation ? m_pImplementation->Start(nFlags) : 1;
}

intptr_t MGLSoundRecorder::Stop() {
    return m_pImplementation ? m_pImplementation->Stop() : 1;
}

intptr_t MGLSoundRecorder::GetVolume(float* pVolumes, uint32_t nCount) {
    return m_pImplementation ? m_pImplementation->GetVolume(pVolumes, nCount) : 1;
}

intptr_t MGLSoundRecorder::SetVolume(const float* pVolumes, uint32_t nCount) {
    return m_pImplementation ? m_pImplementation->SetVolume(pVolumes, nCount) : 1;
}

bool MGLSoundRecorder::IsRecording() {
    return m_pImplementation ? m_pImplementation->IsRecording() : false;
}

// ---------------------------------------------------------------------------
// MGLWin32MMSoundRecorder

VSL_IMPLEMENT_DYNAMIC(MGLWin32MMSoundRecorder, "MGLWin32MMSoundRecorder", MGLSoundRecorderInterface)

MGLWin32MMSoundRecorder::MGLWin32MMSoundRecorder() = default;

// Close joins the capture thread, which uses this object's buffers and input, before the members
// are destroyed.
MGLWin32MMSoundRecorder::~MGLWin32MMSoundRecorder() {
    Close();
}

// Monitor sources are left out, so a name's place in this list is the device number that Open
// counts to, not its index in the platform's list.
uint32_t MGLWin32MMSoundRecorder::EnumerateDevices(char16_t* pNames, uint32_t nCapacity) {
    std::vector<std::string> names;
    for (const Platform::AudioSourceInfo& source : Platform::ListAudioSources())
        if (!source.monitor)
            names.push_back(source.description);
    return StoreNames(names, pNames, nCapacity);
}

intptr_t MGLWin32MMSoundRecorder::Open(uint32_t nDevice, const MGLSoundFormat& format) {
    // An earlier session ends first, even if the new format is then refused; after a failed Open
    // the recorder is closed.
    Close();
    if ((format.bitsPerSample != 8 && format.bitsPerSample != 16) || format.channels == 0 ||
        format.channels > 8 || format.frequency == 0 || format.frequency > 384000)
        return 1;
    // The device numbers count the ordinary sources only.
    const std::vector<Platform::AudioSourceInfo> sources = Platform::ListAudioSources();
    uint32_t nIndex = 0, nSeen = 0;
    // Turns the caller's device number into an index in the full list. With monitor, A, monitor, B
    // and device 1, the monitors are skipped, A raises nSeen to 1, and B matches at nIndex 3. A
    // number past the last ordinary source runs off the end and fails below.
    for (; nIndex < sources.size(); ++nIndex) {
        if (sources[nIndex].monitor)
            continue;
        if (nSeen++ == nDevice)
            break;
    }
    if (nIndex >= sources.size())
        return 1;
    const Platform::AudioFormat wanted{format.frequency, uint16_t(format.channels),
                                       uint16_t(format.bitsPerSample),
                                       Platform::AudioSampleKind::Integer};
    // The wanted format is passed along so that the bytes read can be queued and handed to the
    // caller without conversion here.
    m_pInput = Platform::OpenAudioInput(nIndex, &wanted);
    if (!m_pInput)
        return 1;
    m_format = format;
    return 0;
}

intptr_t MGLWin32MMSoundRecorder::Close() {
    // The thread must be joined before the input is released, because its loop reads from
    // m_pInput.
    if (m_bRecording)
        Stop();
    m_pInput.reset();
    SCriticalSectionLock lock(m_cs);
    // The queue length is 64-bit while a piece is counted in 32 bits, hence the clamp. Emptying
    // repeats piece by piece, so that a later Open does not deliver sound from this session.
    uint32_t n = uint32_t(std::min<uint64_t>(m_queue.GetLength(), 0xFFFFFFFFu));
    while (n > 0 && m_queue.PeekContiguous(n) != nullptr) {
        m_queue.Consume(n);
        n = uint32_t(std::min<uint64_t>(m_queue.GetLength(), 0xFFFFFFFFu));
    }
    return 0;
}

// Sets how much sound is gathered before it reaches the queue. It belongs between Open and Start,
// since the format gives the frame size and the capture loop keeps working inside m_capture.
intptr_t MGLWin32MMSoundRecorder::PrepareStream(uint32_t nBytes) {
    if (!m_pInput)
        return 1;
    const uint64_t nBlock = m_format.BlockSize();
    uint64_t n = nBytes;
    // A request smaller than one frame gets about a sixteenth of a second: at 44100 Hz, 16-bit
    // stereo, 4 x 2756 = 11024 bytes. Other requests round down to whole frames, so 1001 becomes
    // 1000.
    if (n < nBlock || nBlock == 0)
        n = nBlock * (m_format.frequency / 16);
    else
        n = n / nBlock * nBlock;
    // The 8 MiB limit need not be a multiple of the frame size; the capture loop allows for an
    // unused tail shorter than a frame.
    n = std::min<uint64_t>(n, 8u << 20);
    m_capture.assign(size_t(2 * n), 0);
    return 0;
}

// Runs on the capture thread. For 44100 Hz, 16-bit stereo the cap is 176400 x 10 = 1764000 bytes;
// beyond it the oldest sound is lost and counted in m_nDropped.
void MGLWin32MMSoundRecorder::OnData(const uint8_t* pData, uint32_t nBytes) {
    SCriticalSectionLock lock(m_cs);
    m_queue.Write(pData, nBytes);
    CapQueue(m_queue, uint64_t(m_format.BytesPerSecond()) * kQueueSeconds, &m_nDropped);
}

// Fills one half, queues it whole, then turns to the other, so a reader sees new data in steps of
// a half. The input counts in frames and the fill in bytes. With 4-byte frames and 1000-byte
// halves, a read of 200 frames gives nFill 800, and the next may ask for at most 50.
uint32_t MGLWin32MMSoundRecorder::Capture::Run() {
    MGLWin32MMSoundRecorder* p = m_p;
    const uint32_t nFrame = std::max<uint32_t>(p->m_format.BlockSize(), 1);
    const uint32_t nHalf = uint32_t(p->m_capture.size() / 2);
    int nCurrent = 0;
    uint32_t nFill = 0;
    while (!p->m_bStopRequested) {
        uint8_t* pHalf = p->m_capture.data() + size_t(nCurrent) * nHalf;
        const int64_t n = p->m_pInput->Read(pHalf + nFill, (nHalf - nFill) / nFrame);
        if (n < 0)
            break;
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        nFill += uint32_t(n) * nFrame;
        // The half is full once another whole frame no longer fits. Testing for nFill == nHalf
        // would never succeed when the half is not a multiple of the frame, and the loop would
        // then ask for zero frames forever.
        if (nFill + nFrame > nHalf) {
            p->OnData(pHalf, nFill);
            nCurrent = 1 - nCurrent;
            nFill = 0;
        }
    }
    return 0;
}

intptr_t MGLWin32MMSoundRecorder::Start(uint64_t) {
    if (!m_pInput)
        return 1;
    if (m_bRecording)
        return 0;
    // Each half has to hold at least one frame, or the loop could never complete one.
    if (m_capture.size() < 2u * std::max<uint32_t>(m_format.BlockSize(), 1))
        return 1;  // no halves to record into: PrepareStream first
    // Cleared before the thread begins; a flag left set by the last Stop would end the new loop at
    // once.
    m_bStopRequested = false;
    m_thread.Close();
    if (m_thread.BeginThread(&m_procedure) != 0)
        return 1;
    m_bRecording = true;
    return 0;
}

intptr_t MGLWin32MMSoundRecorder::Stop() {
    if (!m_pInput)
        return 1;
    if (!m_bRecording)
        return 0;
    // The loop checks the flag between reads, so the wait lasts until the current read or sleep
    // returns. After it nothing else uses m_pInput or m_capture, and Close may release the input.
    m_bStopRequested = true;
    m_thread.Wait(-1);
    m_thread.Close();
    m_bRecording = false;
    return 0;
}

// Bytes are already in the caller's format. It does not wait for data, and the queue can still be
// read after Stop, until Close empties it.
uint32_t MGLWin32MMSoundRecorder::Read(void* pData, uint32_t nBytes) {
    SCriticalSectionLock lock(m_cs);
    return m_queue.Read(pData, nBytes);
}

// Reports full gain for each requested entry without asking the input; SetVolume refuses any
// change.
intptr_t MGLWin32MMSoundRecorder::GetVolume(float* pVolumes, uint32_t nCount) {
    for (uint32_t i = 0; i < nCount; ++i)
        pVolumes[i] = 1.0f;
    return 0;
}

intptr_t MGLWin32MMSoundRecorder::SetVolume(const float*, uint32_t) {
    return 1;
}

bool MGLWin32MMSoundRecorder::IsRecording() {
    return m_bRecording;
}

// ---------------------------------------------------------------------------
// MGLWinCoreAudioRecorder

VSL_IMPLEMENT_DYNAMIC(MGLWinCoreAudioRecorder, "MGLWinCoreAudioRecorder", MGLSoundRecorderInterface)

MGLWinCoreAudioRecorder::MGLWinCoreAudioRecorder() = default;

MGLWinCoreAudioRecorder::~MGLWinCoreAudioRecorder() {
    Close();
}

// Monitor sources are included, so positions here equal indices in the platform's list and Open
// can use the number directly.
uint32_t MGLWinCoreAudioRecorder::EnumerateDevices(char16_t* pNames, uint32_t nCapacity) {
    std::vector<std::string> names;
    for (const Platform::AudioSourceInfo& source : Platform::ListAudioSources())
        names.push_back(source.description);
    return StoreNames(names, pNames, nCapacity);
}

intptr_t MGLWinCoreAudioRecorder::Open(uint32_t nDevice, const MGLSoundFormat& format) {
    Close();
    const std::vector<Platform::AudioSourceInfo> sources = Platform::ListAudioSources();
    if (nDevice >= sources.size())
        return 1;
    const Platform::AudioSourceInfo& source = sources[nDevice];
    Platform::AudioFormat device = source.format;
    // 32-bit samples are read as floats; a source of 32-bit integers is
    // converted to them by the service.
    const bool bAsFloat = device.bits == 32 && device.kind != Platform::AudioSampleKind::Float;
    if (bAsFloat)
        device.kind = Platform::AudioSampleKind::Float;
    // Depths that cannot be converted, and more caller channels than the
    // device has, are refused rather than read past the frames.
    if ((device.bits != 8 && device.bits != 16 && device.bits != 24 && device.bits != 32) ||
        device.channels == 0 || format.channels == 0 || format.channels > device.channels ||
        device.rate == 0 || format.frequency == 0 ||
        (format.bitsPerSample != 8 && format.bitsPerSample != 16))
        return 1;
    // A null format leaves the source's own format in place; one is passed only to turn 32-bit
    // integers into floats. The format the input reports is stored afterwards, because Run and
    // Read size their frames by it.
    m_pInput = Platform::OpenAudioInput(nDevice, bAsFloat ? &device : nullptr);
    if (!m_pInput)
        return 1;
    const Platform::AudioFormat got = m_pInput->Format();
    m_nDeviceRate = got.rate;
    m_nDeviceChannels = got.channels;
    m_nDeviceBits = got.bits;
    m_bLoopback = source.monitor;
    m_format = format;
    m_bOpened = true;
    return 0;
}

intptr_t MGLWinCoreAudioRecorder::Close() {
    Stop();
    m_pInput.reset();
    m_bOpened = false;
    return 0;
}

// The size is ignored, as Run chooses its own packet length.
intptr_t MGLWinCoreAudioRecorder::PrepareStream(uint32_t) {
    return m_bOpened ? 0 : 1;
}

intptr_t MGLWinCoreAudioRecorder::Start(uint64_t) {
    if (!m_bOpened)
        return 1;
    if (m_bRecording)
        return 0;
    m_bStopRequested = false;
    // Read derives its output from these running totals, so both restart together; resetting one
    // alone would skew the rate calculation.
    m_nConsumed = m_nProduced = 0;
    m_thread.Close();
    if (m_thread.BeginThread(this) != 0)
        return 1;
    m_bRecording = true;
    return 0;
}

intptr_t MGLWinCoreAudioRecorder::Stop() {
    if (!m_bRecording)
        return 0;
    m_bStopRequested = true;
    m_thread.Wait(-1);
    m_thread.Close();
    m_bRecording = false;
    return 0;
}

uint32_t MGLWinCoreAudioRecorder::Run() {
    const uint32_t nFrame = m_nDeviceChannels * (m_nDeviceBits / 8);
    // A packet is 10 ms, 480 frames at 48000 Hz. The input is read outside the lock, so a reader
    // waits only for the queue write. After data the loop reads again at once to work off a
    // backlog, and sleeps only when nothing came.
    const uint32_t nPeriod = std::max<uint32_t>(m_nDeviceRate / 100, 1);
    std::vector<uint8_t> packet(size_t(nPeriod) * nFrame);
    const uint64_t nCap = uint64_t(m_nDeviceRate) * nFrame * kQueueSeconds;
    while (!m_bStopRequested) {
        const int64_t n = m_pInput->Read(packet.data(), nPeriod);
        if (n < 0)
            break;
        if (n > 0) {
            SCriticalSectionLock lock(m_cs);
            m_queue.Write(packet.data(), uint32_t(n) * nFrame);
            CapQueue(m_queue, nCap, &m_nDropped);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

// Counts bytes in the device's format, before conversion, so they are not comparable with the byte
// counts of Read.
uint64_t MGLWinCoreAudioRecorder::GetQueuedBytes() {
    SCriticalSectionLock lock(m_cs);
    return m_queue.GetLength();
}

void MGLWinCoreAudioRecorder::ResampleLinear(const int16_t* s, uint32_t nAvailable,
                                             uint32_t nChannels, int16_t* d, uint32_t nProduce) {
    if (nAvailable == 0 || nProduce == 0)
        return;
    if (nAvailable == 1) {
        // One frame: repeated, never a second frame read.
        for (uint32_t j = 0; j < nProduce; ++j)
            std::memcpy(d + size_t(j) * nChannels, s, sizeof(int16_t) * nChannels);
        return;
    }
    // Positions are 32.32 fixed point. The last one is (nProduce - 1) x nStep, below nAvailable -
    // 1, so frame i + 1 exists. For 3 frames in and 4 out the step is 0.5, giving positions 0,
    // 0.5, 1 and 1.5.
    const uint64_t nStep = (uint64_t(nAvailable - 1) << 32) / nProduce;
    for (uint32_t c = 0; c < nChannels; ++c) {
        uint64_t nPosition = 0;
        for (uint32_t j = 0; j < nProduce; ++j, nPosition += nStep) {
            const uint32_t i = uint32_t(nPosition >> 32);
            // The top 8 bits of the fraction weigh the two neighbours: halfway between 100 and
            // 200, f is 128 and the result is 100 + 100 x 128 / 256 = 150.
            const int32_t f = int32_t((nPosition >> 24) & 0xFF);
            const int32_t a = s[size_t(i) * nChannels + c];
            const int32_t b = s[size_t(i + 1) * nChannels + c];
            d[size_t(j) * nChannels + c] = int16_t(a + ((b - a) * f) / 256);
        }
    }
}

uint32_t MGLWinCoreAudioRecorder::Read(void* pData, uint32_t nBytes) {
    if (!m_bOpened)
        return 0;
    const uint32_t nCallerFrame = m_format.BlockSize();
    const uint32_t nDeviceFrame = m_nDeviceChannels * (m_nDeviceBits / 8);
    if (nCallerFrame == 0 || nDeviceFrame == 0)
        return 0;
    const uint32_t nChannels = m_format.channels;
    const uint64_t nWanted = nBytes / nCallerFrame;
    // Converts the request into device frames: 441 frames at 44100 Hz need 480 from a 48000 Hz
    // device.
    const uint64_t nDeviceWanted = nWanted * m_nDeviceRate / m_format.frequency;
    m_cs.Lock();
    uint32_t nContiguous = uint32_t(std::min<uint64_t>(nDeviceWanted * nDeviceFrame, 0xFFFFFFFFu));
    const uint8_t* pFront = nContiguous > 0 ? m_queue.PeekContiguous(nContiguous) : nullptr;
    const uint32_t nAvailable = pFront != nullptr ? nContiguous / nDeviceFrame : 0;
    // Output is the difference of totals since Start, so rounding does not add up. From 48000 to
    // 44100 Hz, 100 device frames give 91 (91.875 cut), and the next 100 give 183 - 91 = 92.
    const uint64_t nTarget = (m_nConsumed + nAvailable) * m_format.frequency / m_nDeviceRate;
    int64_t nProduce = int64_t(nTarget) - int64_t(m_nProduced);
    // Leaving before Consume keeps the device frames queued for a later call.
    if (nAvailable == 0 || nProduce <= 0) {
        m_cs.Unlock();
        return 0;
    }
    // Never more than the destination holds; the rest carries over.
    nProduce = std::min<int64_t>(nProduce, int64_t(nWanted));
    m_convert.resize(size_t(nAvailable) * nChannels);
    for (uint32_t i = 0; i < nAvailable; ++i) {
        const uint8_t* pFrame = pFront + size_t(i) * nDeviceFrame;
        // Takes the first channels of each device frame without mixing, so a mono caller of a
        // stereo device hears the first channel alone.
        for (uint32_t c = 0; c < nChannels; ++c) {
            const uint8_t* p = pFrame + size_t(c) * (m_nDeviceBits / 8);
            int16_t v;
            switch (m_nDeviceBits) {
                case 8:
                    // Unsigned 8-bit is centred on 128: 128 becomes 0, 0 becomes -32768 and 255
                    // becomes 32512.
                    v = int16_t((int32_t(p[0]) - 128) * 256);
                    break;
                case 16:
                    v = int16_t(uint16_t(p[0] | (p[1] << 8)));
                    break;
                case 24:
                    // Keeps the upper two of three little-endian bytes and drops the lowest.
                    v = int16_t(uint16_t(p[1] | (p[2] << 8)));
                    break;
                default: {
                    float x;
                    std::memcpy(&x, p, 4);
                    // Full scale 1.0 gives 32768 and is clamped to 32767; infinities and NaN
                    // become silence, as their conversion to an integer would be undefined.
                    const double r = std::isfinite(x) ? std::round(double(x) * 32768.0) : 0.0;
                    v = int16_t(std::clamp(r, -32768.0, 32767.0));
                    break;
                }
            }
            m_convert[size_t(i) * nChannels + c] = v;
        }
    }
    // Consumed only now, since pFront points into the queue and the lock must cover the whole
    // conversion. Resampling works on the copy, outside the lock, so the capture thread is not
    // held up.
    m_queue.Consume(int64_t(nAvailable) * nDeviceFrame);
    m_nConsumed += nAvailable;
    m_nProduced += uint64_t(nProduce);
    m_cs.Unlock();

    m_resample.resize(size_t(nProduce) * nChannels);
    ResampleLinear(m_convert.data(), nAvailable, nChannels, m_resample.data(), uint32_t(nProduce));
    if (m_format.bitsPerSample == 16) {
        std::memcpy(pData, m_resample.data(), size_t(nProduce) * nCallerFrame);
        return uint32_t(nProduce) * nCallerFrame;
    }
    if (m_format.bitsPerSample == 8) {
        auto* d = static_cast<uint8_t*>(pData);
        // Back to unsigned 8-bit through wraparound: 0 gives -128, stored as 128; 32767 gives 127
        // - 128 = -1, stored as 255; -32768 gives -256, stored as 0.
        for (size_t k = 0; k < m_resample.size(); ++k)
            d[k] = uint8_t((m_resample[k] >> 8) - 128);
        return uint32_t(nProduce) * nCallerFrame;
    }
    return 0;
}

// Volume is not supported here: the call fails and the caller's array stays untouched.
intptr_t MGLWinCoreAudioRecorder::GetVolume(float*, uint32_t) {
    return 1;
}

intptr_t MGLWinCoreAudioRecorder::SetVolume(const float*, uint32_t) {
    return 1;
}

bool MGLWinCoreAudioRecorder::IsRecording() {
    return m_bRecording;
}

}  // namespace MirelGL
