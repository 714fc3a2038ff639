// "SoundPlayer", its Format and Listener, and "AudioPlayer": the examples as
// scripts run by ondrel_run_engine; in the test process, players that record
// what the classes ask of them, a script listener streaming into the WAV
// sink, and listeners replaced and dropped while the refill thread calls
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/media/audio/audio_test_support.h"
#include "common/media/audio/mgl_audio_player.h"
#include "common/media/audio/mgl_sound_mixer.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/media/audio/test_wav_decoder.h"
#include "common/script/od_native_object.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_file_interface.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/script_engine_classes/engine_script_machine.h"
#include "common/script_engine_classes/media/od_sound_player_class.h"
#include "platform/audio/audio_device.h"
#include "platform/audio/wav_file.h"
#include "support/scoped_environment.h"
#include "support/temp_directory.h"

using namespace Ondrel;
using EngineScriptTest::EngineScriptMachine;
using MirelGL::MGLSoundFormat;
using MirelGL::MGLSoundPlayerInterface;
using MirelGL::MGLSoundPlayerListener;
using ScriptClassTest::ScriptCase;

namespace {

// A PCM player that records the calls the class makes.
class RecordingSoundPlayer : public MGLSoundPlayerInterface {
public:
    // A result of 0 means success here, and the script side shows it as true; the 1 that GetVolume
    // can return comes out as false. The logged text holds frequency, channels and bits in that
    // order, so a Format of 22050, 1, 8 is recorded as "open 22050 1 8".
    intptr_t Open(const MGLSoundFormat& format) override {
        Log("open " + std::to_string(format.frequency) + " " + std::to_string(format.channels) +
            " " + std::to_string(format.bitsPerSample));
        return 0;
    }
    intptr_t Close() override { return 0; }
    // Only the size is recorded and the memory is never read. A size that the class refuses leaves
    // no line at all, which is how the tests tell a refusal by the class from a failure of the
    // player.
    intptr_t WriteStatic(const void*, uint32_t nBytes) override {
        Log("writeStatic " + std::to_string(nBytes));
        return 0;
    }
    intptr_t PrepareStream(uint32_t) override { return 0; }
    // Takes the whole block, so the byte count a script gets back from write is the count it
    // passed. A 0 in the script's output therefore did not come from here.
    uint32_t Write(const void*, uint32_t nBytes) override {
        Log("write " + std::to_string(nBytes));
        return nBytes;
    }
    intptr_t Play(uint64_t) override { return 0; }
    intptr_t Stop() override { return 0; }
    intptr_t Pause() override { return 0; }
    intptr_t Restart() override { return 0; }
    // The count is logged before the failure branch, so a failing call still shows in the log. On
    // failure pVolumes is left untouched; on success the channels get 0.25, 0.5, 0.75 and so on,
    // values that differ per channel so that swapped elements would be noticed.
    intptr_t GetVolume(float* pVolumes, uint32_t nCount) override {
        Log("getVolume " + std::to_string(nCount));
        if (bFailVolume) {
            return 1;
        }
        for (uint32_t i = 0; i < nCount; ++i) {
            pVolumes[i] = 0.25f * float(i + 1);
        }
        return 0;
    }
    // The log has the full count but at most four values, so a wrong, huge count would not flood
    // it. std::to_string prints six decimals and substr keeps four characters: 0.5 becomes
    // "0.500000" and then "0.50".
    intptr_t SetVolume(const float* pVolumes, uint32_t nCount) override {
        std::string line = "setVolume " + std::to_string(nCount);
        for (uint32_t i = 0; i < nCount && i < 4; ++i) {
            line += " " + std::to_string(pVolumes[i]).substr(0, 4);
        }
        Log(line);
        return 0;
    }
    bool IsPlaying() override { return false; }
    bool IsPaused() override { return false; }
    int64_t GetPlayingPosition() override { return 0; }
    intptr_t SeekPosition(int64_t) override { return 0; }
    // Swaps the listener and hands back the former one. The player does not own what it is given;
    // pCurrent is a plain pointer that the tests compare with the listener object kept by the
    // script side.
    MGLSoundPlayerListener* SetListener(MGLSoundPlayerListener* pListener) override {
        MGLSoundPlayerListener* pPrevious = pCurrent;
        pCurrent = pListener;
        Log(pListener != nullptr ? "setListener" : "setListener null");
        return pPrevious;
    }

    void Log(const std::string& line) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_log.push_back(line);
    }
    // Swapping under the lock hands out the lines and leaves the log empty in one step, so the
    // next caller sees only what was logged since.
    std::vector<std::string> TakeLog() {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::string> log;
        log.swap(m_log);
        return log;
    }

    // While set, GetVolume returns 1 and writes nothing; the other methods ignore it.
    bool bFailVolume = false;
    MGLSoundPlayerListener* pCurrent = nullptr;

private:
    std::mutex m_lock;
    std::vector<std::string> m_log;
};

// An audio player front end whose loop and clone calls are recorded.
class RecordingAudioPlayer : public MirelGL::MGLAudioPlayer {
public:
    // Does not call the base class, so the arguments can be checked with no sound open. It shows
    // what the script class passes for arguments left out: a bare setLoop() arrives as true, -1,
    // -1.
    intptr_t SetLoop(bool bLoop, int64_t nStart, int64_t nEnd) override {
        log.push_back("setLoop " + std::string(bLoop ? "true" : "false") + " " +
                      std::to_string(nStart) + " " + std::to_string(nEnd));
        return 0;
    }
    // A null clone lets the test check that the script gets null rather than an object with no
    // player in it.
    MirelGL::MGLAudioPlayerInterface* ClonePlayer() override { return nullptr; }
    // Logs the count and then lets the base class fill the array, so the script sees the volumes
    // of the real front end, not made-up ones.
    intptr_t GetVolume(float* pVolumes, uint32_t nCount) override {
        log.push_back("getVolume " + std::to_string(nCount));
        return MGLAudioPlayer::GetVolume(pVolumes, nCount);
    }
    // No lock guards this vector, unlike the log of RecordingSoundPlayer; the test reads it only
    // after the script has run.
    std::vector<std::string> log;
};

// Evaluates the name as script text and dereferences the result, as the value of a variable name
// may be a reference to the object. The evaluated value is released before returning, so the
// result is a borrowed pointer, valid only as long as something in the script still holds the
// object. Gives null when the evaluation fails or the value is not a native object.
ODNativeObject* GlobalNative(EngineScriptMachine& machine, const char16_t* pwszName) {
    ODObject* pValue = machine.Context()->EvaluateText(pwszName, nullptr, nullptr);
    auto* pNative =
        pValue != nullptr ? vslDynamicCast<ODNativeObject>(pValue->Dereference()) : nullptr;
    machine.Context()->ReleaseObject(pValue);
    return pNative;
}

}  // namespace

// The wrapping row can be worked by hand, with frequency 0xFFFFFFFF and channels both acting as
// -1. 2^60 bytes times 8 wraps to the smallest 64-bit integer, and dividing that by -1 would trap,
// so the smallest integer itself is the answer. (2^63 - 1) * 1000 wraps to -1000, and divided by
// -1 gives 1000. 2^62 * -1 / 1000 truncates to -4611686018427387.
TEST(ODSoundPlayerScripts, PartExamples) {
    const std::vector<ScriptCase> cases = {
        {"a new Format is all 0; the four conversions",
         "SoundPlayer.Format f = new SoundPlayer.Format();\n"
         "print(f.format, f.frequency, f.channels, f.bitsPerSample);\n"
         "f.format = SoundPlayer.formatSoundLinearPCM; f.frequency = 44100; f.channels = 2;\n"
         "f.bitsPerSample = 16;\n"
         "print(f.samplesToBytes(100), f.bytesToSamples(400), f.samplesToMilliSec(44100),\n"
         "      f.milliSecToSamples(500));\n",
         "0 0 0 0\n400 100 1000 22050\n", ""},
        {"channels 0 and frequency 0 give 0",
         "SoundPlayer.Format f = new SoundPlayer.Format(); f.bitsPerSample = 16;\n"
         "print(f.bytesToSamples(400), f.samplesToMilliSec(44100), f.milliSecToSamples(500));\n",
         "0 0 0\n", ""},
        {"members that are not integers count as 0, the low 32 bits are kept",
         "SoundPlayer.Format f = new SoundPlayer.Format(); f.frequency = \"x\";\n"
         "f.channels = 0x100000002; f.bitsPerSample = 8;\n"
         "print(f.samplesToMilliSec(10), f.samplesToBytes(3));\n",
         "0 6\n", ""},
        {"large values wrap and the one trapping division is answered",
         "SoundPlayer.Format f = new SoundPlayer.Format(); f.channels = -1; f.bitsPerSample = 1;\n"
         "f.frequency = 0xFFFFFFFF;\n"
         "print(f.bytesToSamples(0x1000000000000000), f.samplesToBytes(0x7FFFFFFFFFFFFFFF),\n"
         "      f.samplesToMilliSec(0x7FFFFFFFFFFFFFFF), "
         "f.milliSecToSamples(0x4000000000000000));\n",
         "-9223372036854775808 -1152921504606846976 1000 -4611686018427387\n", ""},
        {"open with null, write and writeStatic without a pointer",
         "SoundPlayer sp = new SoundPlayer();\n"
         "print(sp.open(null), sp.write(null, 4), sp.writeStatic(null, 1));\n"
         "print(sp.isPlaying(), sp.getPlayingPosition(), sp.play(), sp.close());\n",
         "false 0 false\nfalse 0 false true\n", ""},
        {"the line mask keeps lines 0 and 1",
         "AudioPlayer ap = new AudioPlayer(); print(ap.getVolumeLineMask());\n"
         "ap.setVolumeLineMask(0); print(ap.getVolumeLineMask());\n"
         "ap.resetVolumeLine(0); print(ap.getVolumeLineMask());\n"
         "ap.setVolumeLine(33); ap.setVolumeLine(AudioPlayer.lineMusic);\n"
         "print(ap.getVolumeLineMask()); ap.resetVolumeLine(36); print(ap.getVolumeLineMask());\n"
         "ap.setVolumeLineMask(0x1FFFFFF00); print(ap.getVolumeLineMask());\n",
         "3\n3\n3\n19\n3\n4294967043\n", ""},
        {"line volumes",
         "AudioPlayer.setLineVolume(32, 0.5); AudioPlayer.setLineVolume(-1, 0.5);\n"
         "print(AudioPlayer.getLineVolume(40), AudioPlayer.getLineVolume(-1),\n"
         "      AudioPlayer.getLineVolume(AudioPlayer.lineVoice));\n"
         "AudioPlayer.setLineVolume(AudioPlayer.lineVoice, 0.25);\n"
         "print(AudioPlayer.getLineVolume(6));\n",
         "1. 1. 1.\n0.25\n", ""},
        {"constants",
         "print(AudioPlayer.modeOpenAuto, AudioPlayer.modeOpenDynamicRead, "
         "AudioPlayer.modeOpenMask,\n"
         "      AudioPlayer.lineTotal2nd, AudioPlayer.lineUserFirst, AudioPlayer.lineCount,\n"
         "      SoundPlayer.formatSoundLinearPCM);\n",
         "0 4 255 1 7 32 0\n", ""},
        {"an AudioPlayer with nothing open",
         "AudioPlayer ap = new AudioPlayer(); float[] v = new float[2];\n"
         "print(ap.open(\"$T/none.wav\"), ap.create(null), ap.play(), ap.isPlaying(),\n"
         "      ap.getSampleFrequency(), ap.isVolumeFading(), ap.getVolume(null, 2));\n"
         "ap.beginFadeVolume(null, 2, 100); ap.seekPosition(5); ap.cancelFadeVolume();\n"
         "ap.flushFadeVolume(); print(\"done\");\n",
         "false false false false 0 false false\ndone\n", ""},
        {"a two-parameter onStream is kept as the listener",
         "class Two extends SoundPlayer.Listener {\n"
         "  void onStream(SoundPlayer p, int n) { print(\"entered\"); }\n"
         "}\n"
         "SoundPlayer sp = new SoundPlayer(); sp.setListener(new Two()); sp.setListener(null);\n"
         "print(\"ok\");\n",
         "ok\n", ""},
    };
    ScriptClassTest::RunScriptCases(cases);
}

TEST(ODSoundPlayerClass, ThisChecksAndDeclarations) {
    EngineScriptMachine machine;
    EXPECT_EQ(machine.Run("SoundPlayer.Listener l = new SoundPlayer.Listener();\n"
                          "emit(l.onStream == null);\n"),
              "");
    ODContext* pContext = machine.Context();
    ODClass* pSound = pContext->FindClass(u"SoundPlayer");
    ODClass* pAudio = pContext->FindClass(u"AudioPlayer");
    // These are fatal checks because the table below reads m_pPrototype through both pointers.
    ASSERT_NE(pSound, nullptr);
    ASSERT_NE(pAudio, nullptr);
    // The prototypes hold no player: every method fails its this check.
    struct {
        ODClass* pClass;
        const char16_t* pwszMethod;
        const char* pszError;
    } cases[] = {
        {pSound, u"close", "this が SoundPlayer ではありません"},
        {pSound, u"stop", "this が SoundPlayer ではありません"},
        {pAudio, u"getVolumeLineMask", "this が AudioPlayer ではありません"},
    };
    for (const auto& c : cases) {
        // Tells a method that was found and threw from a name that does not exist: both give a
        // null result, but only the first sets the flag.
        bool bFound = false;
        ODObject* pResult =
            pContext->CallMethod(c.pClass->m_pPrototype, c.pwszMethod, nullptr, 0, 1, &bFound);
        EXPECT_TRUE(bFound);
        EXPECT_EQ(pResult, nullptr);
        ODObject* pError = pContext->GetException();
        ASSERT_NE(pError, nullptr);
        EXPECT_EQ(ScriptMachineTest::TextOf(pError), c.pszError);
        // The exception stays pending in the context until cleared. Without this line the next
        // case would start with the message of the one before.
        pContext->ClearException();
    }
    ODClass* pListener = pContext->FindClass(u"SoundPlayer.Listener");
    ASSERT_NE(pListener, nullptr);
    // Unlike the prototypes of the two player classes, which hold no player, the Listener
    // prototype is itself a native Listener object.
    EXPECT_STREQ(pListener->m_pPrototype->GetClassName(), "Ondrel::ODSoundPlayerClass::Listener");
    EXPECT_EQ(ODNativeObject::GetSoundListenerClass(),
              &ODSoundPlayerClass::Listener::m_RuntimeClass);
}

// With flags 8 without 1 there is no RandomAccessFile: create is left out,
// the other methods are declared.
TEST(ODSoundPlayerClass, CreateNeedsRandomAccessFile) {
    EngineScriptMachine machine(0x08);
    ODClass* pAudio = machine.Context()->FindClass(u"AudioPlayer");
    ASSERT_NE(pAudio, nullptr);
    EXPECT_EQ(machine.Context()->FindClass(u"RandomAccessFile"), nullptr);
    EXPECT_EQ(pAudio->PeekMethod(u"create"), nullptr);
    EXPECT_NE(pAudio->PeekMethod(u"open"), nullptr);
    EXPECT_NE(pAudio->PeekMethod(u"resetVolumeLine"), nullptr);
    // The control: a machine with the default flags does have create, so the null found above is
    // due to the flags and not to a wrong method name.
    EngineScriptMachine full;
    EXPECT_NE(full.Context()->FindClass(u"AudioPlayer")->PeekMethod(u"create"), nullptr);
}

TEST(ODSoundPlayerClass, VolumesPointersAndListeners) {
    EngineScriptMachine machine;
    RecordingSoundPlayer player;
    // The script object only borrows the player, which lives on this function's stack and must not
    // be deleted by the script side. This machine is used for the listener checks further down;
    // the table steps make their own.
    machine.Define(u"rp", ODSoundPlayerClass::NewBorrowedPlayer(machine.Context(), &player));
    // "lines" is what the script emits and "engine" is what reaches the player. Both are needed: a
    // refused argument and a failing player can each give false, but only the second leaves an
    // engine line.
    struct Step {
        const char* pszName;
        std::string script;
        std::vector<std::string> lines;
        std::vector<std::string> engine;
    };
    // Counts are cut to the array's length before the call: for three elements 0x7FFFFFFF, -1 and
    // 0xFFFFFFFF all arrive as 3. Pointer sizes are refused instead of cut: q starts 8 bytes into
    // a buffer of 16, so 8 bytes pass and 9 do not. An element never assigned counts as 0.
    const std::vector<Step> steps = {
        {"getVolume on an engine failure leaves the array",
         "float[] v = new float[2]; v[0] = 7.0; emit(rp.getVolume(v, 2), v[0], v[1]);\n",
         {"false 7. 0."},
         {"getVolume 2"}},
        {"getVolume on success",
         "float[] v = new float[2]; emit(rp.getVolume(v, 2), v[0], v[1]);\n",
         {"true 0.25 0.5"},
         {"getVolume 2"}},
        {"setVolume with 0.5 and a missing element",
         "float[] v = new float[2]; v[0] = 0.5; emit(rp.setVolume(v, 2), rp.setVolume(null, 2));\n",
         {"true false"},
         {"setVolume 2 0.50 0.00"}},
        {"a huge count is cut to the array's length",
         "float[] v = new float[3]; v[2] = 2.0;\n"
         "emit(rp.setVolume(v, 0x7FFFFFFF), rp.setVolume(v, -1), rp.getVolume(v, 0xFFFFFFFF));\n",
         {"true true true"},
         {"setVolume 3 0.00 0.00 2.00", "setVolume 3 0.00 0.00 2.00", "getVolume 3"}},
        {"write and writeStatic past the pointer's bytes do not reach the engine",
         "Uint8Pointer p = new Uint8Pointer(new ArrayBuffer(16)); Uint8Pointer q = p + 8;\n"
         "emit(rp.write(p, 16), rp.write(p, 17), rp.write(q, 9), rp.write(q, 0xFFFFFFFF));\n"
         "emit(rp.writeStatic(q, 8), rp.writeStatic(q, 9), rp.writeStatic(p, -1));\n",
         {"16 0 0 0", "true false false"},
         {"write 16", "writeStatic 8"}},
        {"open reads the Format",
         "SoundPlayer.Format f = new SoundPlayer.Format(); f.frequency = 22050; f.channels = 1;\n"
         "f.bitsPerSample = 8; emit(rp.open(f));\n",
         {"true"},
         {"open 22050 1 8"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.pszName);
        // The step's name switches the failure on: a name containing "failure" makes GetVolume
        // fail. Keep that word when renaming the step, and out of the names of the others.
        player.bFailVolume = std::string(step.pszName).find("failure") != std::string::npos;
        // A new machine for each step, so that v, p and f of one script do not carry over into the
        // next; only the recording player is shared.
        EngineScriptMachine one;
        one.Define(u"rp", ODSoundPlayerClass::NewBorrowedPlayer(one.Context(), &player));
        one.ClearLines();
        EXPECT_EQ(one.Run(step.script), "");
        EXPECT_EQ(one.Lines(), step.lines);
        // Also empties the shared player's log, so each step is compared with its own calls alone.
        EXPECT_EQ(player.TakeLog(), step.engine);
    }

    // setListener twice with one listener, then null.
    ODNativeObject* pObject = GlobalNative(machine, u"rp");
    ASSERT_NE(pObject, nullptr);
    EXPECT_EQ(
        machine.Run("class L extends SoundPlayer.Listener { void onStream(SoundPlayer p) {} }\n"
                    "L l = new L(); rp.setListener(l); rp.setListener(l);\n"),
        "");
    EXPECT_NE(player.pCurrent, nullptr);
    // Setting the same listener again replaces the kept entry and does not add a second one, which
    // would keep the listener alive after setListener(null).
    EXPECT_EQ(pObject->GetKeptCount(), 1u);
    ODObject* pKept = pObject->FindKeptSoundListener();
    ASSERT_NE(pKept, nullptr);
    // The cast matters: the engine holds a pointer to the MGLSoundPlayerListener part of the
    // object, whose address may differ from that of the script object, so the two can be compared
    // only after converting.
    EXPECT_EQ(
        static_cast<MGLSoundPlayerListener*>(vslDynamicCast<ODSoundPlayerClass::Listener>(pKept)),
        player.pCurrent);
    EXPECT_EQ(machine.Run("rp.setListener(null);\n"), "");
    EXPECT_EQ(player.pCurrent, nullptr);
    EXPECT_EQ(pObject->GetKeptCount(), 0u);
    // A player object that goes takes its listener off the engine player.
    ODContext* pContext = machine.Context();
    // A second script object over the same player, this time held by the test alone, so that its
    // end can be brought about at a known point.
    ODObject* pOther = ODSoundPlayerClass::NewBorrowedPlayer(pContext, &player);
    ODObject* pListener = pContext->EvaluateText(u"l", nullptr, nullptr);
    ASSERT_NE(pListener, nullptr);
    bool bFound = false;
    // The call's result is a reference of its own and is released at once, as the test has no use
    // for it.
    pContext->ReleaseObject(
        pContext->CallMethod(pOther, u"setListener", &pListener, 1, 1, &bFound));
    EXPECT_TRUE(bFound);
    EXPECT_NE(player.pCurrent, nullptr);
    // The test's reference must be the last one, or the release below would not destroy the object
    // and the check after it would say nothing about destruction.
    EXPECT_EQ(pOther->GetRefCount(), 1);
    pContext->ReleaseObject(pOther);
    EXPECT_EQ(player.pCurrent, nullptr);
    // The listener itself lives on in the script.
    EXPECT_GE(pListener->GetRefCount(), 2);
    pContext->ReleaseObject(pListener);
}

TEST(ODAudioPlayerClass, LoopsClonesAndVolumes) {
    EngineScriptMachine machine;
    // The test never deletes this player, as it is handed over to the script object by the next
    // line. pPlayer is used for reading the log only while the machine still exists.
    auto* pPlayer = new RecordingAudioPlayer;
    machine.DefineNative(u"ap", u"AudioPlayer", pPlayer, true);
    machine.ClearLines();
    EXPECT_EQ(
        machine.Run("emit(ap.setLoop()); emit(ap.setLoop(false)); ap.setLoop(true, 5);\n"
                    "emit(ap.clonePlayer());\n"
                    "float[] v = new float[2]; emit(ap.getVolume(v, 1000000), v[0], v[1]);\n"),
        "");
    // Four lines for five calls, as the third setLoop is not emitted. The count of 1000000 is cut
    // to the array's 2 before it reaches the player, as the log below shows.
    EXPECT_EQ(machine.Lines(), (std::vector<std::string>{"true", "true", "null", "true 1. 1."}));
    EXPECT_EQ(pPlayer->log, (std::vector<std::string>{"setLoop true -1 -1", "setLoop false -1 -1",
                                                      "setLoop true 5 -1", "getVolume 2"}));
}

// A clone plays the same sound independently of its original.
TEST(ODAudioPlayerClass, CloneOfAnOpenPlayerPlaysOnItsOwn) {
    // Declared ahead of the machine on purpose: locals are destroyed in reverse order, so the
    // script's players go before the audio device they play on.
    qgx_test::ManualAudio audio;
    audio.Open(qgx_test::PCMFormat(44100, 2, 16));
    ASSERT_EQ(MirelGL::MGLDirectSoundPlayer::InitializeDirectSound({0, 44100, 2, 16}), 0);
    qgx_test::RegisteredWavDecoder decoder;
    qgx_test::TempDirectory folder;
    const std::string path = folder / "tone.wav";
    {
        // The inner block ends the writer's life before the script opens the file.
        Platform::WavWriter writer;
        Platform::AudioFormat format;
        format.rate = 44100;
        format.channels = 2;
        format.bits = 16;
        ASSERT_TRUE(writer.Open(path.c_str(), format));
        // One second of sound: 44100 frames of two samples each, all 1000. The script's
        // getTotalLength gives 44100 for it, so lengths count frames and not single samples.
        std::vector<int16_t> samples(44100 * 2, 1000);
        writer.Write(samples.data(), samples.size() * 2);
    }
    EngineScriptMachine machine;
    EXPECT_EQ(machine.Run("AudioPlayer a = new AudioPlayer();\n"
                          "emit(a.open(\"" +
                          path +
                          "\"), a.getSampleFrequency());\n"
                          "AudioPlayer b = a.clonePlayer();\n"
                          "emit(b != null, b.getSampleFrequency(), b.getTotalLength());\n"
                          "emit(b.play(), b.isPlaying(), a.isPlaying());\n"
                          "emit(b.stop(), a.play(), a.isPlaying(), b.isPlaying());\n"
                          "a.close(); b.close();\n"
                          "AudioPlayer c = new AudioPlayer();\n"
                          "emit(c.create(new RandomAccessFile(\"" +
                          path +
                          "\", \"r\")),\n"
                          "     c.getSampleFrequency(), c.create(null));\n"),
              "");
    // The third line shows b playing while a does not, the fourth a playing after b was stopped:
    // starting or stopping one leaves the other alone. The last line shows create on a file object
    // succeeding and a following create(null) returning false.
    EXPECT_EQ(machine.Lines(),
              (std::vector<std::string>{"true 44100", "true 44100 44100", "true true false",
                                        "true true true false", "true 44100 false"}));
    // The file object given to create lives as long as the player object.
    ODNativeObject* pCreated = GlobalNative(machine, u"c");
    ASSERT_NE(pCreated, nullptr);
    // The count is still 1 after the failed create(null), so that call neither drops the file
    // object nor keeps another one.
    ASSERT_EQ(pCreated->GetKeptCount(), 1u);
    auto* pKept = vslDynamicCast<ODNativeObject>(pCreated->GetKeptAt(0));
    ASSERT_NE(pKept, nullptr);
    // The kept object is the script's RandomAccessFile, recognised by its native side being a file
    // interface; the player reads through it, so it must not go first.
    EXPECT_NE(vslDynamicCast<SSystem::SFileInterface>(pKept->GetNativeObject()), nullptr);
    machine.Run("c.close();\n");
}

namespace {

// The WAV sink on the manual clock, and its file read back.
class WavSinkAudio {
public:
    // The environment variables have to be in place before the device is opened, so an object of
    // this class must exist before InitializeDirectSound is called.
    WavSinkAudio()
        : m_backend("QGX_AUDIO_BACKEND", "wav"),
          m_file("QGX_AUDIO_WAV", (m_folder / "out.wav").c_str()),
          m_capture("QGX_AUDIO_CAPTURE", nullptr) {
        Platform::SetAudioManualClockForTesting(true);
    }
    // The mixer is closed first, while the folder and the variables still exist, since members are
    // destroyed only after this body. After CloseAndRead this is a second close, so
    // CloseForTesting has to accept being called twice.
    ~WavSinkAudio() {
        MirelGL::MGLSoundMixer::CloseForTesting();
        Platform::SetAudioManualClockForTesting(false);
    }
    // Closes the mixer before reading, so that the sink has finished its file. Gives the 16-bit
    // samples with the channels interleaved, or an empty vector when the file cannot be read;
    // callers have to check the size.
    std::vector<int16_t> CloseAndRead() {
        MirelGL::MGLSoundMixer::CloseForTesting();
        Platform::WavInfo info;
        std::vector<uint8_t> bytes;
        std::vector<int16_t> samples;
        if (Platform::ReadWavFile((m_folder / "out.wav").c_str(), &info, &bytes)) {
            samples.resize(bytes.size() / 2);
            std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        }
        return samples;
    }

private:
    // Must stay the first member: members are built in the order of declaration, and m_file needs
    // the folder's path. The reverse order on destruction restores the variables before the folder
    // goes.
    qgx_test::TempDirectory m_folder;
    qgx_test::ScopedEnvironmentVariable m_backend;
    qgx_test::ScopedEnvironmentVariable m_file;
    qgx_test::ScopedEnvironmentVariable m_capture;
};

// A script listener that writes a ramp of 16-bit stereo samples (1, 2, ...)
// in blocks of 256 frames; "sent" counts the samples the player took.
constexpr const char* kRampListener =
    "class Ramp extends SoundPlayer.Listener {\n"
    "  int next = 1; int sent = 0; int calls = 0;\n"
    "  Uint8Pointer block = new Uint8Pointer(new ArrayBuffer(1024));\n"
    "  void onStream(SoundPlayer player) {\n"
    "    synchronized (this) {\n"
    "      calls++;\n"
    "      Int16Pointer s = new Int16Pointer(block.getBuffer());\n"
    "      for (int i = 0; i < 512; i++) s[i] = (next + i) % 30000;\n"
    "      int n = player.write(block, 1024);\n"
    "      next += n / 2; sent += n / 2;\n"
    "    }\n"
    "  }\n"
    "}\n";

}  // namespace

TEST(ODSoundPlayerStreaming, ScriptListenerFeedsTheWavSink) {
    WavSinkAudio audio;
    ASSERT_EQ(MirelGL::MGLDirectSoundPlayer::InitializeDirectSound({0, 44100, 2, 16}), 0);
    EngineScriptMachine machine;
    // Ramp moves next by what write took, not by what it offered. Of a 1024-byte block (512
    // samples) of which 600 bytes are taken, next grows by 300 and the following block starts with
    // the first sample not yet taken. So the accepted samples form one unbroken ramp, which the
    // check at the end relies on.
    ASSERT_EQ(machine.Run(std::string(kRampListener) +
                          "SoundPlayer.Format f = new SoundPlayer.Format();\n"
                          "f.frequency = 44100; f.channels = 2; f.bitsPerSample = 16;\n"
                          "SoundPlayer sp = new SoundPlayer(); Ramp r = new Ramp();\n"
                          "sp.setListener(r);\n"
                          "emit(sp.open(f), sp.prepareStream(32768), sp.play());\n"),
              "");
    EXPECT_EQ(machine.Lines(), std::vector<std::string>{"true true true"});
    // Play a little at a time, so that the refill thread keeps up (the ring
    // holds more than the device takes ahead).
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        // Forty steps of 256 frames make 10240 frames or 20480 samples. That is below 30000, where
        // the ramp wraps through 0, so within this span a zero in the output can only be silence.
        MirelGL::MGLSoundMixer::Get()->AdvanceClock(256);
    }
    machine.ClearLines();
    // The order matters: stop and setListener(null) come before r.sent is read, so that the refill
    // thread no longer changes the count.
    ASSERT_EQ(machine.Run("sp.stop(); sp.setListener(null); emit(r.sent); sp.close();\n"), "");
    const std::vector<std::string> lines = machine.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const long nSent = std::stol(lines[0]);
    const std::vector<int16_t> out = audio.CloseAndRead();
    // What the device played: the script's samples in order, with silence
    // only where data came late.
    std::vector<int16_t> heard;
    std::copy_if(out.begin(), out.end(), std::back_inserter(heard),
                 [](int16_t s) { return s != 0; });
    // Guards the loop below, which would pass with nothing heard at all.
    ASSERT_GT(heard.size(), 1000u);
    // Fewer samples may be heard than were sent, as some can still wait in the player when it is
    // stopped; more would mean that data was played twice.
    EXPECT_LE(long(heard.size()), nSent) << out.size();
    for (size_t i = 0; i < heard.size(); ++i) {
        // The ramp starts at 1, so sample i must be i + 1. A lost, repeated or swapped sample
        // breaks the match from there on, and stopping at the first mismatch names the place where
        // it happened.
        ASSERT_EQ(heard[i], int16_t((i + 1) % 30000)) << i;
    }
}

// A listener whose onStream takes two parameters is never entered: the
// prototype mismatch stays in the callback's context and nothing is written.
TEST(ODSoundPlayerStreaming, TwoParameterListenerWritesNothing) {
    qgx_test::ManualAudio audio;
    audio.Open(qgx_test::PCMFormat(44100, 2, 16));
    ASSERT_EQ(MirelGL::MGLDirectSoundPlayer::InitializeDirectSound({0, 44100, 2, 16}), 0);
    EngineScriptMachine machine;
    ASSERT_EQ(machine.Run("class Two extends SoundPlayer.Listener {\n"
                          "  int calls = 0;\n"
                          "  void onStream(SoundPlayer p, int n) { calls++; }\n"
                          "}\n"
                          "SoundPlayer.Format f = new SoundPlayer.Format();\n"
                          "f.frequency = 44100; f.channels = 2; f.bitsPerSample = 16;\n"
                          "SoundPlayer sp = new SoundPlayer(); Two t = new Two();\n"
                          "sp.setListener(t); sp.open(f); sp.prepareStream(4096); sp.play();\n"),
              "");
    const std::vector<uint8_t> out = audio.Advance(441 * 4);
    // In 16-bit PCM silence is zero bytes, so a single other byte would mean that something was
    // written.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
    machine.ClearLines();
    // The calls count of 0 shows that the body was not entered, and the position of 0 that the
    // player did not advance through empty data.
    ASSERT_EQ(machine.Run("emit(t.calls, sp.getPlayingPosition()); sp.close();\n"), "");
    EXPECT_EQ(machine.Lines(), std::vector<std::string>{"0 0"});
}

// A script replaces and drops listeners while the refill thread calls them;
// no listener is called after it went (the address and thread sanitizers
// watch the test).
TEST(ODSoundPlayerStreaming, ListenersReplacedWhileTheRefillThreadCallsThem) {
    qgx_test::ManualAudio audio;
    audio.Open(qgx_test::PCMFormat(44100, 2, 16));
    ASSERT_EQ(MirelGL::MGLDirectSoundPlayer::InitializeDirectSound({0, 44100, 2, 16}), 0);
    EngineScriptMachine machine;
    ASSERT_EQ(machine.Run(std::string(kRampListener) +
                          "SoundPlayer.Format f = new SoundPlayer.Format();\n"
                          "f.frequency = 44100; f.channels = 2; f.bitsPerSample = 16;\n"
                          "SoundPlayer sp = new SoundPlayer(); sp.setListener(new Ramp());\n"
                          "sp.open(f); sp.prepareStream(2048); sp.play();\n"),
              "");
    std::atomic<bool> bDone{false};
    // Plays 441 frames, 10 ms of sound, about every millisecond, so the stream keeps running low
    // and the refill thread keeps calling the listener while the script swaps it.
    std::thread clock([&] {
        while (!bDone.load()) {
            MirelGL::MGLSoundMixer::Get()->AdvanceClock(441);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    machine.ClearLines();
    // Each round waits up to 2000 sleeps of 1 ms for the new listener's first call, then replaces
    // it. Reading r.calls under synchronized (r) pairs with the synchronized (this) in onStream.
    // After r = null the script holds no reference of its own, so the next setListener can end the
    // old listener's life. The last line drops the player itself with the clock still running.
    const std::string script =
        "int total = 0;\n"
        "for (int i = 0; i < 60; i++) {\n"
        "  Ramp r = new Ramp(); sp.setListener(r);\n"
        "  int calls = 0;\n"
        "  for (int k = 0; k < 2000 && calls == 0; k++) {\n"
        "    Thread.sleep(1); synchronized (r) { calls = r.calls; }\n"
        "  }\n"
        "  if (calls > 0) total++;\n"
        "  r = null;\n"
        "}\n"
        "sp.setListener(null); emit(total > 0);\n"
        "sp = null;\n";
    // Not a fatal check: returning here would destroy the clock thread unjoined, which ends the
    // whole process through std::terminate.
    EXPECT_EQ(machine.Run(script), "");
    bDone = true;
    clock.join();
    // Only total > 0 is asked for, since how many of the 60 listeners get called in time depends
    // on thread scheduling.
    EXPECT_EQ(machine.Lines(), std::vector<std::string>{"true"});
}
