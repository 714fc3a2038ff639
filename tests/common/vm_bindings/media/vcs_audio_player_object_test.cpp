// The audio player and audio decoder natives: the player chosen in order
// (held, decoding, graph), a stream that no player takes, answers without an
// inner player, the decoder's PCM read into VM memory, its tag texts in its
// own VM memory, and file wrappers released while a player or decoder made
// from them is still there.
#include "common/vm_bindings/media/vcs_audio_player_object.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "common/media/audio/mgl_directshow_audio_player.h"
#include "common/media/audio/test_wav_decoder.h"
#include "common/media/graph/media_test_support.h"
#include "common/vm_bindings/system/vcs_file_object.h"
#include "media_bindings_test_support.h"
#include "support/temp_directory.h"

namespace {

using namespace VCSMirel2;
using MediaBindingsTest::MediaRig;
using MirelGL::MGLMediaOptionalInfo;

// The tag information the test decoder gives (and whether it fails).
struct AudioTags {
    uint64_t nFlags = 0;
    int64_t nLoopStart = 0;
    std::u16string title, composer;
    bool bFail = false;
};
AudioTags& Tags() {
    static AudioTags tags;
    return tags;
}

// The tests' WAV decoder, which deletes a stream only when it opened it,
// and gives the tags above.
class VmTestDecoder : public qgx_test::TestWavDecoder {
public:
    MirelGL::MGLAudioDecoderInterface* NewDecoder() override { return new VmTestDecoder; }
    int OpenStream(SSystem::SFileInterface* pStream, uint32_t nFlags) override {
        const int n = TestWavDecoder::OpenStream(pStream, nFlags & ~uint32_t(flagDeleteStream));
        if (n == 0 && (nFlags & flagDeleteStream) != 0) {
            delete pStream;
        }
        return n;
    }
    int GetOptinalInfo(MGLMediaOptionalInfo& info) override {
        const AudioTags& t = Tags();
        if (t.bFail) {
            return 1;  // fills nothing
        }
        info.m_nFlags = t.nFlags;
        info.m_nLoopStart = t.nLoopStart;
        info.m_strTitle = SSystem::SString(t.title.c_str());
        info.m_strComposer = SSystem::SString(t.composer.c_str());
        return 0;
    }
};

class RegisteredVmDecoder {
public:
    RegisteredVmDecoder() {
        m_pPrevious = MirelGL::MGLAudioDecoderManager::m_arrayAudioDecoder;
        m_array.Add(new VmTestDecoder);
        MirelGL::MGLAudioDecoderManager::m_arrayAudioDecoder = &m_array;
        Tags() = AudioTags{};
    }
    ~RegisteredVmDecoder() { MirelGL::MGLAudioDecoderManager::m_arrayAudioDecoder = m_pPrevious; }

private:
    MirelGL::MGLAudioDecoderArray m_array;
    MirelGL::MGLAudioDecoderArray* m_pPrevious;
};

std::vector<uint8_t> RampPCM(uint32_t nFrames) {
    std::vector<uint8_t> pcm(size_t(nFrames) * 4);
    for (uint32_t i = 0; i < nFrames * 2; ++i) {
        const int16_t v = int16_t(i * 3);
        std::memcpy(pcm.data() + 2 * i, &v, 2);
    }
    return pcm;
}

struct AudioOutput {
    qgx_test::ManualAudio m_audio;
};

class AudioRig : public AudioOutput, public MediaRig {
public:
    AudioRig() { m_audio.Open(qgx_test::PCMFormat(44100, 2, 16)); }

    std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = m_dir / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }
    uint64_t Path(const std::string& path) {
        return Text(std::u16string(path.begin(), path.end()));
    }
    // A file wrapper over the path opened for reading.
    uint64_t FileWrapper(const std::string& path) {
        const std::u16string wide(path.begin(), path.end());
        SSystem::SFileInterface* pFile = Vm().OpenFile(wide.c_str(), 0x12);
        EXPECT_NE(pFile, nullptr);
        return Add(new FileObject(wide.c_str(), pFile, 0x12, true));
    }
    uint64_t NewPlayer() { return Add(vcs_new_object_MirelGL_AudioPlayer(Ctx(), 0)); }
    uint64_t NewDecoder() { return Add(vcs_new_object_MirelGL_AudioDecoder(Ctx(), 0)); }

    RegisteredVmDecoder m_decoder;
    qgx_test::TempDirectory m_dir;
};

TEST(VmAudioPlayer, WithoutInnerPlayer) {
    AudioRig rig;
    const uint64_t p = rig.NewPlayer();
    const struct {
        const char16_t* native;
        std::vector<uint64_t> args;
        uint64_t nR0;
    } cases[] = {
        {u"MirelGL::AudioPlayer::Play", {p, 0}, 1},
        {u"MirelGL::AudioPlayer::Stop", {p}, 1},
        {u"MirelGL::AudioPlayer::Pause", {p}, 1},
        {u"MirelGL::AudioPlayer::Restart", {p}, 1},
        {u"MirelGL::AudioPlayer::SetLoop", {p, 1, 0, 100}, 1},
        {u"MirelGL::AudioPlayer::GetVolume", {p, 0, 0}, 1},
        {u"MirelGL::AudioPlayer::IsPlaying", {p}, 0},
        {u"MirelGL::AudioPlayer::IsPaused", {p}, 0},
        {u"MirelGL::AudioPlayer::GetSampleFrequency", {p}, 0},
        {u"MirelGL::AudioPlayer::GetTotalLength", {p}, 0},
        {u"MirelGL::AudioPlayer::GetPosition", {p}, 0},
        {u"MirelGL::AudioPlayer::Close", {p}, 0},
        {u"MirelGL::AudioPlayer::SeekPosition", {p, 5}, 99},  // r0 untouched
    };
    for (const auto& c : cases) {
        rig.R0() = 99;
        EXPECT_EQ(rig.Call(c.native, c.args), u"<null>");
        EXPECT_EQ(rig.R0(), c.nR0) << std::string(c.native, c.native + 30);
    }
    // ClonePlayer of a never-opened player: a new wrapper, no inner player.
    EXPECT_EQ(rig.Call(u"MirelGL::AudioPlayer::ClonePlayer", {p}), u"<null>");
    const uint64_t nClone = rig.R0();
    ASSERT_NE(nClone, 0u);
    EXPECT_NE(nClone, p);
    auto* pClone = rig.ObjectOf<AudioPlayerObject>(nClone);
    ASSERT_NE(pClone, nullptr);
    EXPECT_EQ(pClone->GetInner(), nullptr);
    EXPECT_EQ(std::u16string(pClone->GetVMClassName()), u"MirelGL::AudioPlayer");

    const struct {
        const char16_t* native;
        std::vector<uint64_t> args;
        const char16_t* error;
    } bad[] = {
        {u"MirelGL::AudioPlayer::Open",
         {p, 0xBAD0000000000000ull, 0},
         u"invalid pointer for pszFilePath at AudioPlayer::Open"},
        {u"MirelGL::AudioPlayer::SetVolume",
         {p, 0xBAD0000000000000ull, 2},
         u"invalid pointer for AudioPlayer::SetVolume"},
        // A count far past the 4 bytes the pointer holds: refused before an
        // array of that many volumes is made (16 GiB).
        {u"MirelGL::AudioPlayer::SetVolume",
         {p, rig.AtEnd(4), 0xFFFFFFFFull},
         u"invalid pointer for AudioPlayer::SetVolume"},
        {u"MirelGL::AudioPlayer::SetVolume",
         {p, rig.AtEnd(4), 0x08000000ull},
         u"invalid pointer for AudioPlayer::SetVolume"},
        {u"MirelGL::AudioPlayer::GetVolume",
         {p, rig.AtEnd(4), 2},
         u"invalid pointer for AudioPlayer::GetVolume"},
        {u"MirelGL::AudioPlayer::Play",
         {rig.AtEnd(4), 0},
         u"invalid this pointer at AudioPlayer::Play"},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(rig.Call(b.native, b.args), b.error);
    }
}

// A volume count is the program's: the natives check it against the VM
// memory behind the pointer before they make an array of that many
// volumes (which a count of 2^27 would make 512 MiB, zero-filled).
TEST(VmAudioPlayer, AHugeVolumeCountMakesNoArray) {
    AudioRig rig;
    const uint64_t p = rig.NewPlayer();
    auto peakKiB = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<long>(usage.ru_maxrss);
    };
    const long nBefore = peakKiB();
    for (const char16_t* native :
         {u"MirelGL::AudioPlayer::SetVolume", u"MirelGL::AudioPlayer::GetVolume"}) {
        EXPECT_NE(rig.Call(native, {p, rig.AtEnd(4), 0x08000000ull}), u"<null>");
    }
    EXPECT_LT(peakKiB() - nBefore, 256L * 1024) << "KiB more at the peak";
}

TEST(VmAudioPlayer, PlayersChosenInOrder) {
    AudioRig rig;
    const std::string wav =
        rig.WriteFile("ramp.wav", qgx_test::MakeWav(44100, 2, 16, RampPCM(4410)));
    const uint64_t p = rig.NewPlayer();
    ASSERT_EQ(rig.Call(u"MirelGL::AudioPlayer::Open", {p, rig.Path(wav), 0}), u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    auto* pWrapper = rig.ObjectOf<AudioPlayerObject>(p);
    EXPECT_NE(vslDynamicCast<MirelGL::MGLAudioDecodingPlayer>(pWrapper->GetInner()), nullptr);
    EXPECT_EQ(rig.Call(u"MirelGL::AudioPlayer::GetTotalLength", {p}), u"<null>");
    EXPECT_EQ(rig.R0(), 4410u);
    EXPECT_EQ(rig.Call(u"MirelGL::AudioPlayer::Play", {p, 0}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.Call(u"MirelGL::AudioPlayer::IsPlaying", {p}), u"<null>");
    EXPECT_EQ(rig.R0(), ~uint64_t(0));
    // The cast to the inner player's classes goes through the wrapper.
    EXPECT_NE(rig.ObjectOf<MirelGL::MGLAudioPlayerInterface>(p), nullptr);
    EXPECT_EQ(rig.Call(u"MirelGL::AudioPlayer::Stop", {p}), u"<null>");
    // Reopened on a file nothing opens: no inner player, the decoding
    // player's result.
    const std::string junk = rig.WriteFile("junk.bin", std::vector<uint8_t>(100, 0x5A));
    EXPECT_EQ(rig.Call(u"MirelGL::AudioPlayer::Open", {p, rig.Path(junk), 0}), u"<null>");
    EXPECT_EQ(rig.R0(), 1u);
    EXPECT_EQ(pWrapper->GetInner(), nullptr);
}

// A clip only the graph player opens (made with the ffmpeg tool) gets the
// graph player, and plays through it.
TEST(VmAudioPlayer, GraphOnlyClipGetsTheGraphPlayer) {
    if (!qgx_test::HaveMediaTools()) {
        GTEST_SKIP() << "sox, ffmpeg or the media codec module is missing";
    }
    AudioRig rig;
    const std::string mp3 = rig.m_dir / "tone.mp3";
    ASSERT_TRUE(qgx_test::MakeTone(mp3, 0.5));
    const uint64_t p = rig.NewPlayer();
    ASSERT_EQ(rig.Call(u"MirelGL::AudioPlayer::Open", {p, rig.Path(mp3), 0}), u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    auto* pWrapper = rig.ObjectOf<AudioPlayerObject>(p);
    EXPECT_NE(vslDynamicCast<MirelGL::MGLDirectShowAudioPlayer>(pWrapper->GetInner()), nullptr);
    EXPECT_EQ(rig.Call(u"MirelGL::AudioPlayer::GetSampleFrequency", {p}), u"<null>");
    EXPECT_EQ(rig.R0(), 1000u);  // the graph player counts milliseconds
    EXPECT_EQ(rig.Call(u"MirelGL::AudioPlayer::GetTotalLength", {p}), u"<null>");
    EXPECT_NEAR(double(rig.R0()), 500.0, 60.0);
    EXPECT_EQ(rig.Call(u"MirelGL::AudioPlayer::Play", {p, 0}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.Call(u"MirelGL::AudioPlayer::IsPlaying", {p}), u"<null>");
    EXPECT_EQ(rig.R0(), ~uint64_t(0));
    EXPECT_EQ(rig.Call(u"MirelGL::AudioPlayer::Stop", {p}), u"<null>");
    // The clone opens the same clip with the same kind of player.
    EXPECT_EQ(rig.Call(u"MirelGL::AudioPlayer::ClonePlayer", {p}), u"<null>");
    auto* pClone = rig.ObjectOf<AudioPlayerObject>(rig.R0());
    ASSERT_NE(pClone, nullptr);
    EXPECT_NE(vslDynamicCast<MirelGL::MGLDirectShowAudioPlayer>(pClone->GetInner()), nullptr);
}

TEST(VmAudioPlayer, StreamsAndTheirWrappers) {
    AudioRig rig;
    // A stream that no candidate accepts keeps its position.
    const std::string junk = rig.WriteFile("junk.bin", std::vector<uint8_t>(100, 0x5A));
    const uint64_t f = rig.FileWrapper(junk);
    auto* pFile = rig.ObjectOf<SSystem::SFileInterface>(f);
    pFile->Seek(7, SSystem::SFILE_SEEK_BEGIN);
    const uint64_t p = rig.NewPlayer();
    EXPECT_EQ(rig.Call(u"MirelGL::AudioPlayer::Create", {p, f, 0}), u"<null>");
    EXPECT_NE(rig.R0(), 0u);
    EXPECT_EQ(pFile->GetPosition(), 7u);
    EXPECT_EQ(rig.ObjectOf<AudioPlayerObject>(p)->GetInner(), nullptr);
    // A handle that is no file is a null stream: 1.
    EXPECT_EQ(rig.Call(u"MirelGL::AudioPlayer::Create", {p, p, 0}), u"<null>");
    EXPECT_EQ(rig.R0(), 1u);

    // A player made from a stream, whose file wrapper is released while it
    // plays: the player is closed before the file goes.
    const std::string wav =
        rig.WriteFile("long.wav", qgx_test::MakeWav(44100, 2, 16, RampPCM(44100 * 4)));
    const uint64_t g = rig.FileWrapper(wav);
    ASSERT_EQ(rig.Call(u"MirelGL::AudioPlayer::Create", {p, g, 4}), u"<null>");  // read on demand
    ASSERT_EQ(rig.R0(), 0u);
    ASSERT_EQ(rig.Call(u"MirelGL::AudioPlayer::Play", {p, 0}), u"<null>");
    std::atomic<bool> bStop{false};
    std::thread clock([&] {
        while (!bStop.load()) {
            MirelGL::MGLSoundMixer::Get()->AdvanceClock(512);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    rig.Vm().ReleaseObject(g, rig.Ctx());
    EXPECT_EQ(rig.Call(u"MirelGL::AudioPlayer::IsPlaying", {p}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    bStop = true;
    clock.join();
    rig.Vm().ReleaseObject(p, rig.Ctx());
}

// Open and Create on one VM thread replace and delete the inner player while
// another VM thread plays, stops, seeks and sets the volume of the same
// player: the natives are serialised on the wrapper, so none of them uses a
// deleted inner player, and every open succeeds.
TEST(VmAudioPlayer, OpenOnOneThreadWhileAnotherDrivesThePlayer) {
    AudioRig rig;
    const std::string wav =
        rig.WriteFile("ramp.wav", qgx_test::MakeWav(44100, 2, 16, RampPCM(44100)));
    const uint64_t nPath = rig.Path(wav);
    const uint64_t f = rig.FileWrapper(wav);
    auto* pFile = rig.ObjectOf<SSystem::SFileInterface>(f);
    const uint64_t p = rig.NewPlayer();
    ASSERT_EQ(rig.Call(u"MirelGL::AudioPlayer::Open", {p, nPath, 0}), u"<null>");
    const uint64_t nVolumes = rig.Alloc(8);
    const float volumes[2] = {0.5f, 0.25f};
    std::memcpy(rig.Host(nVolumes, 8), volumes, 8);

    std::atomic<bool> bStop{false};
    std::thread clock([&] {
        while (!bStop.load()) {
            MirelGL::MGLSoundMixer::Get()->AdvanceClock(512);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::atomic<bool> bOpening{true};
    int nOpenFailures = 0;
    std::u16string openError;
    std::thread opener([&] {
        Context other;
        other.vm = &rig.Vm();
        std::atomic_ref<uint32_t>(other.runState).store(VCSMirel2Processor::RUN_RUNNING);
        for (int i = 0; i < 60; ++i) {
            std::u16string e;
            if (i % 2 == 0) {
                e = rig.CallOn(&other, u"MirelGL::AudioPlayer::Open", {p, nPath, 0});
            } else {
                // The player made from the file on the last turn is gone:
                // nothing reads the file while it is set back.
                pFile->Seek(0, SSystem::SFILE_SEEK_BEGIN);
                e = rig.CallOn(&other, u"MirelGL::AudioPlayer::Create", {p, f, 0});
            }
            if (e != u"<null>") {
                openError = e;
            } else if (other.regs[VCSMirel2Processor::REG_ACC] != 0) {
                ++nOpenFailures;
            }
        }
        bOpening = false;
    });
    const char16_t* const natives[] = {
        u"MirelGL::AudioPlayer::Play",         u"MirelGL::AudioPlayer::GetPosition",
        u"MirelGL::AudioPlayer::SetVolume",    u"MirelGL::AudioPlayer::GetVolume",
        u"MirelGL::AudioPlayer::IsPlaying",    u"MirelGL::AudioPlayer::SetLoop",
        u"MirelGL::AudioPlayer::Pause",        u"MirelGL::AudioPlayer::Restart",
        u"MirelGL::AudioPlayer::SeekPosition", u"MirelGL::AudioPlayer::GetTotalLength",
        u"MirelGL::AudioPlayer::IsPaused",     u"MirelGL::AudioPlayer::GetSampleFrequency",
        u"MirelGL::AudioPlayer::Stop",         u"MirelGL::AudioPlayer::Close",
    };
    int nCalls = 0;
    std::u16string driveError;
    while (bOpening.load()) {
        for (const char16_t* pwszNative : natives) {
            const bool bVolume = std::u16string(pwszNative).find(u"Volume") != std::u16string::npos;
            const std::u16string e =
                rig.Call(pwszNative, bVolume ? std::vector<uint64_t>{p, nVolumes, 2}
                                             : std::vector<uint64_t>{p, 0, 0});
            if (e != u"<null>") {
                driveError = e;
            }
            ++nCalls;
        }
    }
    opener.join();
    bStop = true;
    clock.join();
    EXPECT_EQ(openError, u"");
    EXPECT_EQ(driveError, u"");
    EXPECT_EQ(nOpenFailures, 0);
    EXPECT_GT(nCalls, 0);
    rig.Vm().ReleaseObject(p, rig.Ctx());
    rig.Vm().ReleaseObject(f, rig.Ctx());
}

TEST(VmAudioDecoder, DecodesIntoVMMemory) {
    AudioRig rig;
    const std::vector<uint8_t> pcm = RampPCM(5000);
    const std::string wav = rig.WriteFile("ramp.wav", qgx_test::MakeWav(44100, 2, 16, pcm));
    const uint64_t d = rig.NewDecoder();
    // Not a file, a file nothing decodes, then the WAV.
    EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::Open", {d, rig.Path(rig.m_dir / "missing.wav")}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 1u);
    EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::Open", {d, 0xBAD0000000000000ull}),
              u"invalid pointer for pszFilePath at AudioDecoder::Open");
    EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::DecodeNext", {d}),
              u"invalid this pointer at AudioDecoder::DecodeNext");
    ASSERT_EQ(rig.Call(u"MirelGL::AudioDecoder::Open", {d, rig.Path(wav)}), u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    const uint64_t nFormat = rig.Alloc(16);
    EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::GetFormat", {d, nFormat}), u"<null>");
    const uint32_t want[4] = {0, 44100, 2, 16};
    EXPECT_EQ(std::memcmp(rig.Host(nFormat, 16), want, 16), 0);
    EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::GetTotalLength", {d}), u"<null>");
    EXPECT_EQ(rig.R0(), 5000u);
    // Decoded blocks read into VM memory give back the file's PCM.
    const uint64_t nBlock = rig.Alloc(16384);
    std::vector<uint8_t> got;
    for (;;) {
        ASSERT_EQ(rig.Call(u"MirelGL::AudioDecoder::DecodeNext", {d}), u"<null>");
        const uint32_t n = uint32_t(rig.R0());
        if (n == 0) {
            break;
        }
        ASSERT_EQ(rig.Call(u"MirelGL::AudioDecoder::ReadDecodedBuffer", {d, nBlock, n, 0}),
                  u"<null>");
        ASSERT_EQ(rig.R0(), n);
        const auto* p = static_cast<const uint8_t*>(rig.Host(nBlock, n));
        got.insert(got.end(), p, p + n);
    }
    EXPECT_EQ(got, pcm);
    EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::ReadDecodedBuffer", {d, rig.AtEnd(64), 65, 0}),
              u"invalid pointer for AudioDecoder::ReadDecodedBuffer");
    EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::ReadDecodedBuffer", {d, nBlock, 0xFFFFFFF0ull, 0}),
              u"invalid pointer for AudioDecoder::ReadDecodedBuffer");
    EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::SeekPosition", {d, 10}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::Close", {d}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::GetTotalLength", {d}),
              u"invalid this pointer at AudioDecoder::GetTotalLength");
    EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::Create", {d, d}),
              u"invalid object pointer at pFile of AudioDecoder::Create");
}

// Title and composer: two VM pointers into the decoder's own memory, the
// second just after the first text's NUL. A failing decoder gives a record
// of zeros; no decoder leaves the record as it was.
TEST(VmAudioDecoder, OptionalInformationInItsOwnMemory) {
    AudioRig rig;
    const std::string wav = rig.WriteFile("t.wav", qgx_test::MakeWav(44100, 2, 16, RampPCM(10)));
    const uint64_t d = rig.NewDecoder();
    const uint64_t nRecord = rig.Alloc(56);
    std::memset(rig.Host(nRecord, 56), 0xEE, 56);
    EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::GetOptinalInfo", {d, nRecord}), u"<null>");
    EXPECT_EQ(rig.R0(), 1u);
    EXPECT_EQ(static_cast<uint8_t*>(rig.Host(nRecord, 56))[0], 0xEE);
    EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::GetOptinalInfo", {d, rig.AtEnd(48)}),
              u"invalid pointer for AudioDecoder::GetOptinalInfo");

    ASSERT_EQ(rig.Call(u"MirelGL::AudioDecoder::Open", {d, rig.Path(wav)}), u"<null>");
    Tags().nFlags = MGLMediaOptionalInfo::flagTitle | MGLMediaOptionalInfo::flagComposer |
                    MGLMediaOptionalInfo::flagLoopStart;
    Tags().nLoopStart = 1234;
    Tags().title = u"Title";
    Tags().composer = u"Composer";
    EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::GetOptinalInfo", {d, nRecord}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    uint64_t record[7];
    std::memcpy(record, rig.Host(nRecord, 56), 56);
    EXPECT_EQ(record[0], Tags().nFlags);
    EXPECT_EQ(record[1], 1234u);
    EXPECT_EQ(record[2], 0u);
    EXPECT_EQ(record[3], d);                // offset 0, the decoder's handle
    EXPECT_EQ(record[5], d + (5 + 1) * 2);  // just after "Title" and its NUL
    EXPECT_EQ(record[4], 0u);
    EXPECT_EQ(record[6], 0u);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(rig.Host(record[3], 12))), u"Title");
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(rig.Host(record[5], 18))), u"Composer");

    Tags().bFail = true;
    std::memset(rig.Host(nRecord, 56), 0xEE, 56);
    EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::GetOptinalInfo", {d, nRecord}), u"<null>");
    EXPECT_EQ(rig.R0(), 1u);
    const std::vector<uint8_t> zeros(56, 0);
    EXPECT_EQ(std::memcmp(rig.Host(nRecord, 56), zeros.data(), 56), 0);
}

// A decoder made from a file wrapper goes when the wrapper is released,
// while another VM thread keeps decoding: no fault, and the decoding natives
// then find no decoder.
TEST(VmAudioDecoder, FileReleasedWhileDecoding) {
    AudioRig rig;
    const std::string wav =
        rig.WriteFile("d.wav", qgx_test::MakeWav(44100, 2, 16, RampPCM(44100 * 2)));
    for (int round = 0; round < 3; ++round) {
        const uint64_t d = rig.NewDecoder();
        const uint64_t f = rig.FileWrapper(wav);
        ASSERT_EQ(rig.Call(u"MirelGL::AudioDecoder::Create", {d, f}), u"<null>");
        ASSERT_EQ(rig.R0(), 0u);
        const uint64_t nBlock = rig.Alloc(16384);
        std::atomic<bool> bGone{false};
        std::atomic<int> nDecoded{0};
        std::thread decoding([&] {
            Context c;
            c.vm = &rig.Vm();
            std::atomic_ref<uint32_t>(c.runState).store(VCSMirel2Processor::RUN_RUNNING);
            while (!bGone.load()) {
                if (rig.CallOn(&c, u"MirelGL::AudioDecoder::DecodeNext", {d}) != u"<null>") {
                    bGone = true;
                    break;
                }
                rig.CallOn(&c, u"MirelGL::AudioDecoder::ReadDecodedBuffer", {d, nBlock, 16384, 0});
                if (c.regs[VCSMirel2Processor::REG_ACC] == 0) {
                    rig.CallOn(&c, u"MirelGL::AudioDecoder::SeekPosition", {d, 0});
                }
                ++nDecoded;
            }
        });
        while (nDecoded.load() < 10) {
            std::this_thread::yield();
        }
        rig.Vm().ReleaseObject(f, rig.Ctx());
        decoding.join();
        EXPECT_EQ(rig.ObjectOf<AudioDecoderObject>(d)->GetDecoder(), nullptr);
        rig.Vm().ReleaseObject(d, rig.Ctx());
    }
}

// The first read of a gated stream waits here until the test lets it go;
// the gate lives apart from the stream, so a waiting reader touches nothing
// of a stream deleted meanwhile.
struct ReadGate {
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bReading = false;
    bool m_bGo = false;

    void Pass() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bReading = true;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_bGo; });
    }
    void WaitForReader() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_bReading; });
    }
    void Go() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bGo = true;
        m_cv.notify_all();
    }
};

// Bytes in memory whose first read waits at the gate, like a pipe whose
// writer is slow.
class GatedStream : public SSystem::SMemoryReferenceFile {
public:
    GatedStream(std::vector<uint8_t> bytes, std::shared_ptr<ReadGate> pGate)
        : m_bytes(std::move(bytes)), m_pGate(std::move(pGate)) {
        AttachMemory(m_bytes.data(), uint32_t(m_bytes.size()));
    }
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        if (!m_bPassed) {
            m_bPassed = true;
            const std::shared_ptr<ReadGate> pGate = m_pGate;
            pGate->Pass();
        }
        return SMemoryReferenceFile::Read(pBuffer, nBytes);
    }

private:
    std::vector<uint8_t> m_bytes;
    std::shared_ptr<ReadGate> m_pGate;
    bool m_bPassed = false;
};

// A file wrapper released on one VM thread while AudioDecoder::Create on
// another reads its file: the release waits until Create is done, the
// decoder made from the file goes before the file does, and the released
// wrapper is then no file for Create.
TEST(VmAudioDecoder, FileReleasedDuringCreateWaitsForIt) {
    AudioRig rig;
    const std::vector<uint8_t> wav = qgx_test::MakeWav(44100, 2, 16, RampPCM(4000));
    const std::string path = rig.WriteFile("keep.wav", wav);
    const uint64_t d = rig.NewDecoder();
    // A decoder held before is replaced by the one Create makes.
    ASSERT_EQ(rig.Call(u"MirelGL::AudioDecoder::Open", {d, rig.Path(path)}), u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    auto pGate = std::make_shared<ReadGate>();
    const uint64_t f = rig.Add(new FileObject(u"", new GatedStream(wav, pGate), 0, true));
    auto startContext = [&rig](Context& c) {
        c.vm = &rig.Vm();
        std::atomic_ref<uint32_t>(c.runState).store(VCSMirel2Processor::RUN_RUNNING);
    };
    Context creator;
    startContext(creator);
    std::u16string result;
    std::thread creating([&] {
        result = rig.CallOn(&creator, u"MirelGL::AudioDecoder::Create", {d, f});
    });
    pGate->WaitForReader();
    std::atomic<bool> bReleased{false};
    std::thread releasing([&] {
        Context releaser;
        startContext(releaser);
        rig.Vm().ReleaseObject(f, &releaser);
        bReleased = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(bReleased.load());
    pGate->Go();
    creating.join();
    releasing.join();
    EXPECT_EQ(result, u"<null>");
    EXPECT_EQ(creator.regs[VCSMirel2Processor::REG_ACC], 0u);
    EXPECT_EQ(rig.ObjectOf<AudioDecoderObject>(d)->GetDecoder(), nullptr);
    EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::GetTotalLength", {d}),
              u"invalid this pointer at AudioDecoder::GetTotalLength");
    EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::Create", {d, f}),
              u"invalid object pointer at pFile of AudioDecoder::Create");
    rig.Vm().ReleaseObject(d, rig.Ctx());
}

// A Create whose file no decoder takes leaves the decoder held before, and
// its file wrapper still deletes it when released.
TEST(VmAudioDecoder, CreateThatFindsNoDecoderKeepsTheOldOne) {
    AudioRig rig;
    const std::string wav = rig.WriteFile("w.wav", qgx_test::MakeWav(44100, 2, 16, RampPCM(300)));
    const std::string junk = rig.WriteFile("junk.bin", std::vector<uint8_t>(64, 0x11));
    const uint64_t d = rig.NewDecoder();
    const uint64_t f = rig.FileWrapper(wav);
    const uint64_t g = rig.FileWrapper(junk);
    ASSERT_EQ(rig.Call(u"MirelGL::AudioDecoder::Create", {d, f}), u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::Create", {d, g}), u"<null>");
    EXPECT_EQ(rig.R0(), 1u);
    EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::GetTotalLength", {d}), u"<null>");
    EXPECT_EQ(rig.R0(), 300u);
    // The junk file's release leaves the decoder; the WAV file's takes it.
    rig.Vm().ReleaseObject(g, rig.Ctx());
    EXPECT_NE(rig.ObjectOf<AudioDecoderObject>(d)->GetDecoder(), nullptr);
    rig.Vm().ReleaseObject(f, rig.Ctx());
    EXPECT_EQ(rig.ObjectOf<AudioDecoderObject>(d)->GetDecoder(), nullptr);
    rig.Vm().ReleaseObject(d, rig.Ctx());
}

// A decoder that reads its stream as it goes: "PIPE" when it opens, then 64
// bytes for each block.
class PipeDecoder : public qgx_test::TestWavDecoder {
public:
    MirelGL::MGLAudioDecoderInterface* NewDecoder() override { return new PipeDecoder; }
    int OpenStream(SSystem::SFileInterface* pStream, uint32_t) override {
        char magic[4] = {};
        if (pStream->Read(magic, 4) != 4 || std::memcmp(magic, "PIPE", 4) != 0) {
            return 1;
        }
        m_pStream = pStream;
        return 0;
    }
    uint32_t DecodeNext() override {
        m_block.resize(64);
        m_block.resize(m_pStream != nullptr ? m_pStream->Read(m_block.data(), 64) : 0);
        return uint32_t(m_block.size());
    }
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
};

class RegisteredPipeDecoder {
public:
    RegisteredPipeDecoder() {
        m_pPrevious = MirelGL::MGLAudioDecoderManager::m_arrayAudioDecoder;
        m_array.Add(new PipeDecoder);
        MirelGL::MGLAudioDecoderManager::m_arrayAudioDecoder = &m_array;
    }
    ~RegisteredPipeDecoder() { MirelGL::MGLAudioDecoderManager::m_arrayAudioDecoder = m_pPrevious; }

private:
    MirelGL::MGLAudioDecoderArray m_array;
    MirelGL::MGLAudioDecoderArray* m_pPrevious;
};

bool WaitForFlag(const std::atomic<bool>& bFlag, int nSeconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    while (!bFlag.load()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A decoder reads a FIFO that never delivers (the test holds its other end
// open and sends nothing), in Create or in DecodeNext, while another VM
// thread releases the file wrapper: the release returns at once, the
// decoding call fails (no decoder; no block) and the decoder made from the
// file goes with it.
TEST(VmAudioDecoder, ReleasingAPipeThatNeverDeliversEndsTheDecodersRead) {
    const struct {
        const char16_t* native;
        uint64_t nR0;
    } cases[] = {
        {u"MirelGL::AudioDecoder::Create", 1},
        {u"MirelGL::AudioDecoder::DecodeNext", 0},
    };
    int nCase = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(nCase);
        AudioRig rig;
        RegisteredPipeDecoder pipeDecoder;
        const std::string fifo = rig.m_dir / ("pipe" + std::to_string(nCase++));
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int fdWriter = open(fifo.c_str(), O_RDWR);
        ASSERT_GE(fdWriter, 0);
        const bool bCreate = std::u16string(k.native).find(u"Create") != std::u16string::npos;
        if (!bCreate) {
            ASSERT_EQ(write(fdWriter, "PIPE", 4), 4);
        }
        const uint64_t f = rig.FileWrapper(fifo);
        const uint64_t d = rig.NewDecoder();
        if (!bCreate) {
            ASSERT_EQ(rig.Call(u"MirelGL::AudioDecoder::Create", {d, f}), u"<null>");
            ASSERT_EQ(rig.R0(), 0u);
        }
        Context caller;
        caller.vm = &rig.Vm();
        std::atomic_ref<uint32_t>(caller.runState).store(VCSMirel2Processor::RUN_RUNNING);
        std::u16string answer;
        std::atomic<bool> bReturned{false};
        std::thread calling([&] {
            answer = bCreate ? rig.CallOn(&caller, k.native, {d, f})
                             : rig.CallOn(&caller, k.native, {d});
            bReturned = true;
        });
        // The call waits on the pipe.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(bReturned.load());
        std::atomic<bool> bReleased{false};
        std::thread releasing([&] {
            rig.Vm().ReleaseObject(f, nullptr);
            bReleased = true;
        });
        EXPECT_TRUE(WaitForFlag(bReleased, 5));
        EXPECT_TRUE(WaitForFlag(bReturned, 5));
        // Whatever happened, the pipe ends so that every thread ends.
        close(fdWriter);
        releasing.join();
        calling.join();
        EXPECT_EQ(answer, u"<null>");
        EXPECT_EQ(caller.regs[VCSMirel2Processor::REG_ACC], k.nR0);
        EXPECT_EQ(rig.ObjectOf<AudioDecoderObject>(d)->GetDecoder(), nullptr);
        EXPECT_EQ(rig.Call(u"MirelGL::AudioDecoder::DecodeNext", {d}),
                  u"invalid this pointer at AudioDecoder::DecodeNext");
        rig.Vm().ReleaseObject(d, rig.Ctx());
    }
}

}  // namespace
