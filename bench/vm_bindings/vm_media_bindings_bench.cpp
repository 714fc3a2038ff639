// The media bindings beside their reference, in one run:
// - a 5-minute stereo 16-bit WAV file decoded to PCM from VM code: a VM
//   loop calling MirelGL::AudioDecoder::DecodeNext and ReadDecodedBuffer
//   into a VM block (over a PCM WAV decoder of this benchmark that reads
//   each block of 4,096 frames from the file as it decodes, registered with
//   the decoder registry), beside FFmpeg's own decode loop (libavformat and
//   libavcodec, one thread) copying every decoded frame into a buffer of the
//   same size;
// - the streaming path's listener calls: the sound player wrapper's refill
//   call reaching a VM listener that writes 1,024 bytes through
//   MirelGL::SoundPlayer::Write (a pooled callback context each call), on
//   the null sink.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/media/audio/mgl_sound_mixer.h"
#include "common/media/audio/test_wav_decoder.h"
#include "common/vm/module_writer.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm/vm_test_support.h"
#include "common/vm_bindings/media/vcs_audio_player_object.h"
#include "common/vm_bindings/media/vcs_media_bindings.h"
#include "common/vm_bindings/media/vcs_sound_player_object.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "platform/audio/audio_device.h"
#include "platform/audio/wav_file.h"
#include "support/vm_assembler.h"

namespace {

namespace fs = std::filesystem;
using namespace VCSMirel2;

// One pass over the file is 44,100 x 300 frames of 4 bytes (two 16-bit channels), 52,920,000
// bytes. Both decode benchmarks check their byte count against this product, so a change to the
// rate or the length carries through to the file and the checks together.
constexpr uint32_t kRate = 44100;
constexpr uint32_t kSeconds = 300;
// The VM loop asks for as many bytes as DecodeNext reported and does not compare that with the
// size of its block. This must therefore stay at least as large as the decoder's biggest block,
// 4,096 frames x 4 bytes = 16,384.
constexpr uint32_t kBlockBytes = 4096 * 4;  // the decoder's block

// The 5-minute file, in memory (/dev/shm) where the machine has it, removed
// at exit.
class MediaBenchFile {
public:
    MediaBenchFile() {
        std::random_device random;
        std::error_code error;
        // The error_code overload gives false instead of throwing where /dev/shm does not exist,
        // and the choice then falls to the temporary directory.
        const fs::path base =
            fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        // The random number keeps two runs on one machine from sharing a file, which the first to
        // exit would remove.
        m_path = (base / ("qgx-media-binding-bench-" + std::to_string(random()) + ".wav")).string();
        std::vector<uint8_t> pcm(size_t(kRate) * kSeconds * 4);
        // The fixed seed gives the same samples on each run. They lie between -10,000 and 9,999,
        // and the two channels simply take alternate values.
        std::mt19937 generator(109);
        for (size_t i = 0; i < pcm.size(); i += 2) {
            const int16_t v = int16_t(int32_t(generator() % 20000) - 10000);
            std::memcpy(pcm.data() + i, &v, 2);
        }
        const std::vector<uint8_t> wav = qgx_test::MakeWav(kRate, 2, 16, pcm);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a reader can open the path.
        std::ofstream(m_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
    }
    ~MediaBenchFile() {
        // Removal reports through an error code, since an exception must not leave a destructor.
        std::error_code error;
        fs::remove(m_path, error);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

MediaBenchFile& MediaFile() {
    // Built at the first call and shared by both decode benchmarks, so they read the same bytes.
    static MediaBenchFile s_file;
    return s_file;
}

// PCM WAV read as it is decoded: the header at the open, then each block of
// 4,096 frames read from the file into the decoded block, as a decoder
// produces its output block by block.
class BenchWavDecoder : public MirelGL::MGLAudioDecoder {
public:
    // The match is exact: lower case and without the dot. A null extension is refused.
    bool IsLoadableFileExtension(const char16_t* pwszExtension) override {
        return pwszExtension != nullptr && std::u16string(pwszExtension) == u"wav";
    }
    // The registered object acts as a factory; position, block and stream belong to the new
    // decoder made here.
    MirelGL::MGLAudioDecoderInterface* NewDecoder() override { return new BenchWavDecoder; }
    // Opening by name is refused with a non-zero result, as this decoder reads through a stream
    // handed to it.
    int OpenFile(const char16_t*, uint32_t) override { return 1; }
    // The stream stays the caller's (the decoder wrapper owns the file).
    int OpenStream(SSystem::SFileInterface* pStream, uint32_t) override {
        m_pStream = pStream;
        std::vector<uint8_t> head(4096);
        // Shrunk to what was really read, so that the bounds checks below hold for a file shorter
        // than 4,096 bytes.
        head.resize(pStream->Read(head.data(), uint32_t(head.size())));
        // The chunks of the header: the format, then where the data starts.
        auto u32 = [&](size_t at) {
            uint32_t n = 0;
            std::memcpy(&n, head.data() + at, 4);
            return n;
        };
        if (head.size() < 12 || std::memcmp(head.data(), "RIFF", 4) != 0) {
            return 1;
        }
        bool bFormat = false;
        // The walk starts after the RIFF tag, the size and the WAVE tag (12 bytes) and needs a
        // chunk's full 8-byte header within the bytes read. With a 16-byte format chunk first and
        // the data chunk next, the data chunk is found at 12 + 8 + 16 = 36 and its samples start
        // at 44.
        for (size_t at = 12; at + 8 <= head.size();) {
            const uint32_t nSize = u32(at + 4);
            // Offsets count from the chunk's tag: the body starts at 8, with the channels at 10,
            // the rate at 12 and the bits per sample at 22. The check for 24 bytes covers the last
            // byte read here, at 23.
            if (std::memcmp(head.data() + at, "fmt ", 4) == 0 && at + 24 <= head.size()) {
                m_info.format.channels = uint16_t(head[at + 10] | head[at + 11] << 8);
                m_info.format.rate = u32(at + 12);
                m_info.format.bits = uint16_t(head[at + 22] | head[at + 23] << 8);
                bFormat = true;
            } else if (std::memcmp(head.data() + at, "data", 4) == 0 && bFormat) {
                m_info.dataOffset = at + 8;
                m_info.frames = nSize / m_info.format.FrameBytes();
                break;
            }
            at += 8 + nSize + (nSize & 1);
        }
        if (m_info.dataOffset == 0) {
            return 1;
        }
        m_pStream->Seek(int64_t(m_info.dataOffset), SSystem::SFILE_SEEK_BEGIN);
        m_nPosition = 0;
        return 0;
    }
    int Close() override {
        m_pStream = nullptr;
        return 0;
    }
    int GetFormat(MirelGL::MGLSoundFormat& f) override {
        f = {0, m_info.format.rate, m_info.format.channels, m_info.format.bits};
        return 0;
    }
    int GetOptinalInfo(MirelGL::MGLMediaOptionalInfo&) override { return 0; }
    int64_t GetTotalLength() override { return int64_t(m_info.frames); }
    int SeekPosition(int64_t n) override {
        // The target is held to the stream, so a negative position becomes 0 and one past the end
        // becomes the end, where DecodeNext gives 0. The position counts frames, while the stream
        // is moved in bytes from the start of the file.
        m_nPosition = uint64_t(std::clamp<int64_t>(n, 0, int64_t(m_info.frames)));
        m_pStream->Seek(int64_t(m_info.dataOffset + m_nPosition * m_info.format.FrameBytes()),
                        SSystem::SFILE_SEEK_BEGIN);
        return 0;
    }
    uint32_t DecodeNext() override {
        // At the end no frames are left, the block becomes empty and the result 0 ends the VM
        // loop. The benchmark's 13,230,000 frames make 3,229 full blocks and a last one of 4,016
        // frames, or 16,064 bytes.
        const uint64_t n = std::min<uint64_t>(4096, m_info.frames - m_nPosition);
        m_block.resize(size_t(n * m_info.format.FrameBytes()));
        // The block is cut to the bytes the stream delivered, so the size returned and later reads
        // cover file data alone.
        m_block.resize(m_pStream->Read(m_block.data(), uint32_t(m_block.size())));
        m_nPosition += n;
        return uint32_t(m_block.size());
    }
    // Copies from the current block without consuming it: the same offset gives the same bytes
    // until the next DecodeNext or a new block. A request past the end is shortened, and an offset
    // at or beyond the end gives 0.
    uint32_t ReadDecodedBuffer(void* p, uint32_t nBytes, uint32_t nOffset) override {
        if (nOffset >= m_block.size()) {
            return 0;
        }
        const uint32_t n = std::min<uint32_t>(nBytes, uint32_t(m_block.size()) - nOffset);
        std::memcpy(p, m_block.data() + nOffset, n);
        return n;
    }

private:
    SSystem::SFileInterface* m_pStream = nullptr;
    std::vector<uint8_t> m_block;
    Platform::WavInfo m_info;
    // In frames, not bytes.
    uint64_t m_nPosition = 0;
};

class MediaBenchVM : public StandardVM {
public:
    const char16_t* GetVMClassName() const override { return u"MediaBenchVM"; }
};

// Decode(decoder, block): DecodeNext until it gives 0, each block read into
// the VM block; r0 the bytes read.
// Stream(this, player): Write (player, this + 64, 1024).
std::vector<uint8_t> MediaBenchModule() {
    using VCSMirel2Processor::MEMORY_64;
    using VCSMirel2Processor::REG_SP;
    using VCSMirel2Processor::REG_ZERO;
    VmTest::VmAssembler a;
    std::vector<uint32_t> refs;
    std::vector<uint32_t> natives;
    // Notes where each call's operand lies, one byte into the instruction, for the module's import
    // table. The number passed is an index into the list given to Natives below, so the order of
    // that list must match the calls.
    auto sysCall = [&](uint32_t n) {
        refs.push_back(a.Position() + 1);
        a.SysCall(n);
    };
    auto loop = a.NewLabel();
    auto done = a.NewLabel();
    // The arguments lie above the return address, the first at sp + 8. The decoder goes to r6, the
    // block to r7 and the running total to r11; the loop relies on these three surviving the
    // system calls.
    a.Load(MEMORY_64, REG_SP, 6, 8).Load(MEMORY_64, REG_SP, 7, 16).MoveImm(11, 0);
    a.Bind(loop);
    a.Push(6);
    sysCall(0);
    // The stack slot pushed for the call is dropped first. The byte count is kept in r9 for the
    // read, while the copy in r5 is used up by the test for 0.
    a.AddSp(8).Move(9, 0).Move(5, 9).Binary(0xC0, 5, REG_ZERO).JumpIfClear(5, done);
    // r1 to r4 become the four slots of ReadDecodedBuffer: decoder, block, byte count and offset
    // 0. They take 32 bytes, which are dropped after the call, before the result is added to r11.
    a.Move(1, 6).Move(2, 7).Move(3, 9).MoveImm(4, 0).PushN(1, 4);
    sysCall(1);
    a.AddSp(32).Binary(0xA0, 11, 0).Jump(loop);
    a.Bind(done);
    a.Move(0, 11).Ret();
    // Stream begins where Decode ends. This position serves as the length of the one and the start
    // of the other, so code added to Decode must go before this line.
    const uint32_t nStream = a.Position();
    a.Load(MEMORY_64, REG_SP, 1, 16).Load(MEMORY_64, REG_SP, 2, 8).AddImm(2, 2, 64);
    a.MoveImm(3, 1024).PushN(1, 3);
    sysCall(2);
    a.AddSp(24).Ret();
    VmTest::ModuleWriter writer;
    writer.Header(0x4000, 0x10000, 0xFFFFFFFFu, 0xFFFFFFFFu);
    writer.Add("image", a.Code());
    writer.Function(u"Decode", 0, 0, int32_t(nStream));
    writer.Function(u"Stream", 0, nStream, int32_t(a.Position() - nStream));
    writer.Natives({u"MirelGL::AudioDecoder::DecodeNext",
                    u"MirelGL::AudioDecoder::ReadDecodedBuffer", u"MirelGL::SoundPlayer::Write"},
                   refs);
    return writer.Build();
}

// The VM with the module attached.
class MediaBenchMachine {
public:
    MediaBenchMachine() {
        vcsRegisterMediaBindings();
        VmTest::MemoryFile file(MediaBenchModule());
        m_bReady = m_module.ReadModule(file.Get()) == 0;
        m_vm.Initialize();
        // Attaching is skipped if the module could not be read; null means success. Initialize
        // runs in either case, so the destructor's Shutdown has its counterpart.
        m_bReady = m_bReady && m_vm.AttachModule(&m_module, -1) == nullptr;
        m_context.vm = &m_vm;
        // The benchmark's own thread makes native calls with this context, so the context is put
        // into the running state by hand.
        std::atomic_ref<uint32_t>(m_context.runState).store(VCSMirel2Processor::RUN_RUNNING);
    }
    ~MediaBenchMachine() {
        // The objects are released while the VM is still up, and both steps come before the module
        // and the VM are destroyed as members.
        m_vm.ResetObjectSpace(nullptr);
        m_vm.Shutdown();
    }
    bool Ready() const { return m_bReady; }
    MediaBenchVM& Vm() { return m_vm; }
    Context* Ctx() { return &m_context; }
    uint64_t Add(Object* p) {
        // The world lock is held until AddObject has returned the reference.
        WorldLock world;
        return m_vm.AddObject(p, 0);
    }

private:
    MediaBenchVM m_vm;
    ExecutableModule m_module;
    Context m_context;
    bool m_bReady = false;
};

void BM_DecodeToVM(benchmark::State& state) {
    MirelGL::MGLAudioDecoderArray decoders;
    decoders.Add(new BenchWavDecoder);
    MirelGL::MGLAudioDecoderArray* pPrevious = MirelGL::MGLAudioDecoderManager::m_arrayAudioDecoder;
    // The registry is replaced for this benchmark, so that the bench decoder is the one entry in
    // it. The pointer refers to a local, hence it is put back before the function returns.
    MirelGL::MGLAudioDecoderManager::m_arrayAudioDecoder = &decoders;
    {
        // The inner scope destroys the machine, with the decoder objects it still holds, before
        // the registry is restored and the local array goes.
        MediaBenchMachine machine;
        if (!machine.Ready()) {
            state.SkipWithError("module");
        } else {
            // This first use also writes the file if it does not exist yet, ahead of the timed
            // loop.
            const std::u16string path(MediaFile().Path().begin(), MediaFile().Path().end());
            const uint32_t nPathBytes = uint32_t(path.size() + 1) * 2;
            const uint64_t nPath = machine.Vm().AllocateMemory(nPathBytes, 0);
            std::memcpy(machine.Vm().GetHostPointer(nPath, nPathBytes), path.c_str(), nPathBytes);
            const uint64_t nBlock = machine.Vm().AllocateMemory(kBlockBytes, 0);
            const uint64_t nDecode = machine.Vm().GetFunctionAddress(u"Decode", nullptr);
            uint64_t nBytes = 0;
            for (auto _ : state) {
                // Each pass creates, opens, decodes and releases a decoder, to match the FFmpeg
                // loop, which also opens the file anew each time. The release keeps decoders from
                // piling up in the object space.
                const uint64_t d =
                    machine.Add(vcs_new_object_MirelGL_AudioDecoder(machine.Ctx(), 0));
                uint64_t open[4] = {d, nPath, 0, 0};
                vcs_nakedcall_MirelGL_AudioDecoder_Open(machine.Ctx(), open);
                const uint64_t args[2] = {d, nBlock};
                nBytes = machine.Vm().CallFunction(nDecode, args, 2);
                machine.Vm().ReleaseObject(d, machine.Ctx());
            }
            if (nBytes != uint64_t(kRate) * kSeconds * 4) {
                state.SkipWithError("wrong length");
            }
            state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(nBytes));
        }
    }
    MirelGL::MGLAudioDecoderManager::m_arrayAudioDecoder = pPrevious;
}
BENCHMARK(BM_DecodeToVM)->Unit(benchmark::kMillisecond);

void BM_DecodeFFmpeg(benchmark::State& state) {
    std::vector<uint8_t> out(kBlockBytes);
    uint64_t nBytes = 0;
    for (auto _ : state) {
        // Reset for each pass, so the check after the loop sees the bytes of the last pass and not
        // a sum.
        nBytes = 0;
        AVFormatContext* format = nullptr;
        if (avformat_open_input(&format, MediaFile().Path().c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(format, nullptr) < 0) {
            state.SkipWithError("open");
            return;
        }
        const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        const AVCodec* codec = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
        AVCodecContext* context = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(context, format->streams[stream]->codecpar);
        // The thread count takes effect when the codec is opened, so it is set before
        // avcodec_open2.
        context->thread_count = 1;
        avcodec_open2(context, codec, nullptr);
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        auto drain = [&] {
            // Runs until the decoder wants more input or has reached its end. The size of 4 bytes
            // a sample and the single plane data[0] hold for interleaved 16-bit stereo, which
            // FFmpeg's PCM decoder gives for this file.
            while (avcodec_receive_frame(context, frame) == 0) {
                const size_t n = size_t(frame->nb_samples) * 4;
                if (out.size() < n) {
                    out.resize(n);
                }
                std::memcpy(out.data(), frame->data[0], n);
                benchmark::DoNotOptimize(out.data());
                nBytes += n;
                av_frame_unref(frame);
            }
        };
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == stream && avcodec_send_packet(context, packet) >= 0) {
                drain();
            }
            // av_read_frame hands over a reference each time, which must be dropped for packets of
            // other streams too.
            av_packet_unref(packet);
        }
        // The null packet tells the decoder that the input has ended; the drain after it collects
        // frames still held back.
        avcodec_send_packet(context, nullptr);
        drain();
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
        avformat_close_input(&format);
    }
    if (nBytes != uint64_t(kRate) * kSeconds * 4) {
        state.SkipWithError("wrong length");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(nBytes));
}
BENCHMARK(BM_DecodeFFmpeg)->Unit(benchmark::kMillisecond);

// The refill call of a streaming player, made as the feeding thread makes
// it, reaching VM code that writes the next kilobyte.
void BM_ListenerCallbacks(benchmark::State& state) {
    // Set before the mixer is opened below, so that the choice of backend is in place by then.
    setenv("QGX_AUDIO_BACKEND", "null", 1);
    Platform::SetAudioManualClockForTesting(true);
    MediaBenchMachine machine;
    if (!machine.Ready()) {
        state.SkipWithError("module");
        return;
    }
    auto* pWrapper =
        static_cast<SoundPlayerObject*>(vcs_new_object_MirelGL_SoundPlayer(machine.Ctx(), 0));
    machine.Add(pWrapper);
    VSLPCMFormat wfx{};
    wfx.wFormatTag = 1;
    wfx.nChannels = 2;
    wfx.nSamplesPerSec = kRate;
    wfx.wBitsPerSample = 16;
    // Derived from the fields above: 2 channels x 16 bits / 8 = 4 bytes a frame, and 44,100 x 4 =
    // 176,400 bytes a second.
    wfx.nBlockAlign = 4;
    wfx.nAvgBytesPerSec = kRate * 4;
    if (MirelGL::MGLSoundMixer::Open(wfx) != 0) {
        state.SkipWithError("no mixer");
        return;
    }
    MirelGL::MGLSoundPlayerInterface* pPlayer = pWrapper->GetPlayer();
    if (pPlayer->Open(MirelGL::MGLSoundFormat{0, kRate, 2, 16}) != 0 ||
        pPlayer->PrepareStream(1 << 20) != 0) {
        state.SkipWithError("no sound output");
        return;
    }
    // The listener is laid out by hand: a 64-byte head, then the 1,024 bytes that Stream passes to
    // Write from this + 64. They stay zero, which is silence in 16-bit PCM.
    const uint64_t nListener = machine.Vm().AllocateMemory(64 + 1024, 0);
    auto* pBytes = static_cast<uint8_t*>(machine.Vm().GetHostPointer(nListener, 64 + 1024));
    std::memset(pBytes, 0, 64 + 1024);
    // The object's first 8 bytes point to its function table, placed at offset 16 inside the same
    // block. The table's first entry is the address of Stream, and it is the one entry filled.
    const uint64_t nTable = nListener + 16;
    const uint64_t nEntry = machine.Vm().GetFunctionAddress(u"Stream", nullptr);
    std::memcpy(pBytes, &nTable, 8);
    std::memcpy(pBytes + 16, &nEntry, 8);
    // Stored without handing the wrapper to the player: the calls below are
    // the only ones.
    pWrapper->SetVMListener(nListener);
    pPlayer->SetListener(nullptr);
    for (auto _ : state) {
        pWrapper->OnStream(pPlayer);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    // The player is closed before the mixer, and both before the machine's destructor clears the
    // object space that holds the wrapper.
    pPlayer->Close();
    MirelGL::MGLSoundMixer::CloseForTesting();
    Platform::SetAudioManualClockForTesting(false);
}
BENCHMARK(BM_ListenerCallbacks);

}  // namespace
