// "MediaOptionalInfo" and the four media stream classes over test streams
// that record what they are asked and answer as told, held by native
// objects made from C++.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/image/mgl_image_buffer.h"
#include "common/media/audio/mgl_media_streams.h"
#include "common/script_engine_classes/engine_script_machine.h"

using EngineScriptTest::EngineScriptMachine;
using MirelGL::MGLImageBufferInfo;
using MirelGL::MGLMediaOptionalInfo;
using MirelGL::MGLSoundFormat;

namespace {

// Keeps the low byte of each unit, which is enough for the ASCII texts used here. A null pointer
// gives an empty string, like an empty text.
std::string Narrow16(const char16_t* p) {
    std::string text;
    for (; p != nullptr && *p != 0; ++p) {
        text.push_back(char(*p));
    }
    return text;
}

// Turns an info into one line that can be compared with the log. A missing info reads "no info",
// so it cannot be mistaken for an empty one; flags 4 with only the title T set read "info 4 0 0
// T///".
std::string InfoText(const MGLMediaOptionalInfo* pInfo) {
    if (pInfo == nullptr) {
        return "no info";
    }
    return "info " + std::to_string(pInfo->m_nFlags) + " " + std::to_string(pInfo->m_nLoopStart) +
           " " + std::to_string(pInfo->m_nLoopEnd) + " " + Narrow16(pInfo->m_strTitle.GetText()) +
           "/" + Narrow16(pInfo->m_strPlayer.GetText()) + "/" +
           Narrow16(pInfo->m_strComposer.GetText()) + "/" +
           Narrow16(pInfo->m_strArranger.GetText());
}

// One log is shared by the four streams of a case, so its lines also show the order of calls
// across streams. bFail is the switch the other way: it tells the audio streams to fail, and the
// video streams do not look at it.
struct StreamLog {
    std::vector<std::string> lines;
    bool bFail = false;
};

// The values are picked to expose a narrowed conversion: the loop start is 2 to the power of 32,
// which would become 0 in 32 bits, and the loop end is negative. Every text differs, so swapped
// members would be noticed.
void FillInfo(MGLMediaOptionalInfo& info) {
    info.m_nFlags = 0x3F;
    info.m_nLoopStart = 0x100000000;
    info.m_nLoopEnd = -2;
    info.m_strTitle = SSystem::SString(u"Title");
    info.m_strPlayer = SSystem::SString(u"Player");
    info.m_strComposer = SSystem::SString(u"Composer");
    info.m_strArranger = SSystem::SString(u"Arranger");
}

// Logs reading and seeking only. The queries for format, info and length leave no line, so cases
// that use just those expect an empty log.
class TestAudioIn : public MirelGL::MGLAudioInputStream {
public:
    explicit TestAudioIn(StreamLog* pLog) : m_pLog(pLog) {}
    intptr_t GetAudioFormat(MGLSoundFormat& format) override {
        // Returns before writing to the argument, so the script can check that its object still
        // holds what it had: a frequency of 7 stays 7.
        if (m_pLog->bFail) {
            return 1;
        }
        // Two channels of 16 bits make 4 bytes a sample, the size that readAudio's check of the
        // buffer depends on.
        format = {0, 48000, 2, 16};
        return 0;
    }
    intptr_t GetOptionalInfo(MGLMediaOptionalInfo& info) override {
        if (m_pLog->bFail) {
            return 1;
        }
        FillInfo(info);
        return 0;
    }
    // Wider than 32 bits; the script must see the whole number, 4886718345.
    int64_t GetAudioLength() override { return 0x123456789; }
    // Claims to have read everything without touching the buffer. Thus a result equal to the count
    // means that the call came through, and 0 means that it was stopped before the stream. The log
    // tells a null buffer from a real one.
    uint32_t ReadAudio(void* pBuffer, uint32_t nSamples) override {
        m_pLog->lines.push_back(std::string("read ") + (pBuffer != nullptr ? "buf " : "null ") +
                                std::to_string(nSamples));
        return nSamples;
    }
    intptr_t SeekAudio(int64_t nSample) override {
        m_pLog->lines.push_back("seek " + std::to_string(nSample));
        return 0;
    }

private:
    StreamLog* m_pLog;
};

class TestAudioOut : public MirelGL::MGLAudioOutputStream {
public:
    explicit TestAudioOut(StreamLog* pLog) : m_pLog(pLog) {}
    intptr_t PrepareAudio(const MGLSoundFormat& format, int64_t nSamples,
                          const MGLMediaOptionalInfo* pInfo) override {
        // Logged before the answer is chosen, so a failing call would leave its line too.
        m_pLog->lines.push_back("prepare " + std::to_string(format.frequency) + " " +
                                std::to_string(format.channels) + " " +
                                std::to_string(format.bitsPerSample) + " " +
                                std::to_string(nSamples) + " " + InfoText(pInfo));
        return m_pLog->bFail ? 1 : 0;
    }
    // Accepts the full count, as ReadAudio does, so a 0 for a count above 0 can only come from the
    // script method.
    uint32_t WriteAudio(const void* pBuffer, uint32_t nSamples) override {
        m_pLog->lines.push_back(std::string("write ") + (pBuffer != nullptr ? "buf " : "null ") +
                                std::to_string(nSamples));
        return nSamples;
    }

private:
    StreamLog* m_pLog;
};

class TestVideoIn : public MirelGL::MGLVideoInputStream {
public:
    explicit TestVideoIn(StreamLog* pLog) : m_pLog(pLog) {}
    // Writes through pInfo without a null check; the script method has to refuse an unsuitable
    // object before it calls. The logged line proves that for the 32-byte one, which leaves none.
    intptr_t GetImageFormat(MGLImageBufferInfo* pInfo) override {
        m_pLog->lines.push_back("format");
        pInfo->width = 320;
        pInfo->height = 240;
        pInfo->depth = 32;
        return 0;
    }
    intptr_t GetOptionalInfo(MGLMediaOptionalInfo& info) override {
        FillInfo(info);
        // A different title from the audio stream's, so the script can tell which of the two
        // filled the object.
        info.m_strTitle = SSystem::SString(u"Video");
        return 0;
    }
    int64_t GetVideoLength() override { return 300; }
    int64_t GetVideoDuration() override { return 10000; }
    intptr_t ReadFrame(const MGLImageBufferInfo& info, void* pPixels) override {
        m_pLog->lines.push_back("readFrame " + std::to_string(info.width) + "x" +
                                std::to_string(info.height));
        // Marks the first byte of the locked image. The script locks the image again after
        // readFrame and must find 127 there, which shows that the frame went into the image's own
        // pixels.
        static_cast<uint8_t*>(pPixels)[0] = 0x7F;
        return 0;
    }
    intptr_t SeekFrame(int64_t nFrame) override {
        m_pLog->lines.push_back("seekFrame " + std::to_string(nFrame));
        // Valid frames are 0 to 299, in line with GetVideoLength: seeking to 3 succeeds, and 300,
        // the first one past the end, fails. Both attempts are logged.
        return nFrame < 300 ? 0 : 1;
    }

private:
    StreamLog* m_pLog;
};

class TestVideoOut : public MirelGL::MGLVideoOutputStream {
public:
    explicit TestVideoOut(StreamLog* pLog) : m_pLog(pLog) {}
    intptr_t PrepareVideo(const MGLImageBufferInfo* pFormat, int64_t nFrames, int64_t nDuration,
                          const MGLMediaOptionalInfo* pInfo) override {
        // The format is read without a null check, so a null format must be answered by the script
        // method itself. The info may be null and is then logged as "no info".
        m_pLog->lines.push_back("prepareVideo " + std::to_string(pFormat->width) + " " +
                                std::to_string(nFrames) + " " + std::to_string(nDuration) + " " +
                                InfoText(pInfo));
        return 0;
    }
    intptr_t WriteFrame(const MGLImageBufferInfo& info, const void* pPixels) override {
        // Logs the first byte of the pixels. An image filled with 0x01020309 gives 9, the lowest
        // byte, which comes first in memory.
        m_pLog->lines.push_back("writeFrame " + std::to_string(info.width) + " " +
                                std::to_string(static_cast<const uint8_t*>(pPixels)[0]));
        return 0;
    }

private:
    StreamLog* m_pLog;
};

// Three results are compared for each case: what the script emitted, what the streams were asked,
// and the exception. A refused call is therefore visible both in its answer and by its missing
// line in engine.
struct StreamCase {
    const char* pszName;
    bool bFail;
    std::string script;
    std::vector<std::string> lines;   // emitted
    std::vector<std::string> engine;  // what the streams were asked
    std::string error;                // the exception the script ends with
};

}  // namespace

TEST(ODMediaStreamClasses, PartExamples) {
    // In 16 bytes fit 4 samples of 4 bytes: readAudio takes 4, refuses 5, and from p + 4, with 12
    // bytes left, refuses 4 again. A null pointer has no size to check and goes through with its
    // count. For writing, the sample size is known only after prepareAudio, so a real buffer gives
    // 0 before it; with 2 channels of 16 bits, 4 samples then pass and 5 do not. Leaving out the
    // sample count of prepareAudio sends -1.
    const std::vector<StreamCase> cases = {
        {"a new MediaOptionalInfo",
         false,
         "MediaOptionalInfo m = new MediaOptionalInfo();\n"
         "emit(m.m_nFlags, m.m_nLoopStart, m.m_nLoopEnd, \"[\" + m.m_strTitle + m.m_strPlayer +\n"
         "     m.m_strComposer + m.m_strArranger + \"]\", MediaOptionalInfo.flagComposer);\n",
         {"0 0 0 [] 16"},
         {},
         ""},
        {"getAudioOptinalInfo fills all seven members",
         false,
         "MediaOptionalInfo m = new MediaOptionalInfo();\n"
         "emit(ain.getAudioOptinalInfo(m), m.m_nFlags, m.m_nLoopStart, m.m_nLoopEnd);\n"
         "emit(m.m_strTitle, m.m_strPlayer, m.m_strComposer, m.m_strArranger);\n"
         "emit(ain.getAudioOptinalInfo(null), vin.getVideoOptinalInfo(m), m.m_strTitle);\n",
         {"true 63 4294967296 -2", "Title Player Composer Arranger", "false true Video"},
         {},
         ""},
        {"a failing optional info and audio format leave the objects",
         true,
         "MediaOptionalInfo m = new MediaOptionalInfo(); m.m_strTitle = \"keep\";\n"
         "SoundPlayer.Format f = new SoundPlayer.Format(); f.frequency = 7;\n"
         "emit(ain.getAudioOptinalInfo(m), m.m_strTitle, ain.getAudioFormat(f), f.frequency);\n",
         {"false keep false 7"},
         {},
         ""},
        {"getAudioFormat, the length and seeking",
         false,
         "SoundPlayer.Format f = new SoundPlayer.Format();\n"
         "emit(ain.getAudioFormat(f), f.format, f.frequency, f.channels, f.bitsPerSample);\n"
         "emit(ain.getAudioFormat(null), ain.getAudioLength(), ain.seekAudio(0x100000000));\n",
         {"true 0 48000 2 16", "false 4886718345 true"},
         {"seek 4294967296"},
         ""},
        {"readAudio: a count past the pointer's bytes does not reach the stream",
         false,
         "Uint8Pointer p = new Uint8Pointer(new ArrayBuffer(16));\n"
         "emit(ain.readAudio(p, 4), ain.readAudio(p, 5), ain.readAudio(p + 4, 4),\n"
         "     ain.readAudio(p, 0xFFFFFFFF), ain.readAudio(null, 7));\n",
         {"4 0 0 0 7"},
         {"read buf 4", "read null 7"},
         ""},
        {"prepareAudio with a Format only, a null info and an info",
         false,
         "SoundPlayer.Format f = new SoundPlayer.Format(); f.frequency = 8000; f.channels = 1;\n"
         "f.bitsPerSample = 8;\n"
         "MediaOptionalInfo m = new MediaOptionalInfo(); m.m_nFlags = 4; m.m_strTitle = \"T\";\n"
         "emit(aout.prepareAudio(f), aout.prepareAudio(f, 10, null), aout.prepareAudio(f, 20, m),\n"
         "     aout.prepareAudio(null));\n",
         {"true true true false"},
         {"prepare 8000 1 8 -1 no info", "prepare 8000 1 8 10 no info",
          "prepare 8000 1 8 20 info 4 0 0 T///"},
         ""},
        {"writeAudio counts bytes in the prepared format",
         false,
         "Uint8Pointer p = new Uint8Pointer(new ArrayBuffer(16));\n"
         "emit(aout.writeAudio(p, 1), aout.writeAudio(null, 3));\n"
         "SoundPlayer.Format f = new SoundPlayer.Format(); f.frequency = 8000; f.channels = 2;\n"
         "f.bitsPerSample = 16; aout.prepareAudio(f);\n"
         "emit(aout.writeAudio(p, 4), aout.writeAudio(p, 5), aout.writeAudio(p, 0));\n",
         {"0 3", "4 0 0"},
         {"write null 3", "prepare 8000 2 16 -1 no info", "write buf 4", "write buf 0"},
         ""},
        {"an AudioOutputStream made with new holds no stream",
         false,
         "AudioOutputStream o = new AudioOutputStream(); Uint8Pointer p;\n"
         "emit(\"before\"); o.writeAudio(p, 1); emit(\"after\");\n",
         {"before"},
         {},
         "this が AudioOutputStream ではありません"},
        {"getImageFormat needs 40 bytes",
         false,
         "Image.BufferInfo small = new Image.BufferInfo(new ArrayBuffer(32));\n"
         "Image.BufferInfo info = new Image.BufferInfo();\n"
         "emit(vin.getImageFormat(small), vin.getImageFormat(info), info.width, info.height);\n",
         {"false true 320 240"},
         {"format"},
         ""},
        {"readFrame without an image, with one that cannot be locked, and with one",
         false,
         "Image none = new Image(); Image img = new Image(); img.createImage(4, 2);\n"
         "emit(vin.readFrame(null), vin.readFrame(none), vin.readFrame(img));\n"
         "Image.BufferInfo bi = new Image.BufferInfo();\n"
         "Uint8Pointer px = img.lockBuffer(bi, Image.lockRead); emit(px[0]);\n"
         "img.unlockBuffer(Image.lockRead);\n"
         "emit(vin.getVideoLength(), vin.getVideoDuration(), vin.seekFrame(3), "
         "vin.seekFrame(300));\n",
         {"false false true", "127", "300 10000 true false"},
         {"readFrame 4x2", "seekFrame 3", "seekFrame 300"},
         ""},
        {"prepareVideo and writeFrame",
         false,
         "Image img = new Image(); img.createImage(4, 2); img.fillImage(0x01020309);\n"
         "Image.BufferInfo bi = new Image.BufferInfo(); bi.width = 4;\n"
         "MediaOptionalInfo m = new MediaOptionalInfo(); m.m_nLoopEnd = 9;\n"
         "emit(vout.prepareVideo(bi, 5, 6), vout.prepareVideo(bi, 5, 6, m),\n"
         "     vout.prepareVideo(null, 1, 1), vout.writeFrame(img), vout.writeFrame(null));\n",
         {"true true false true false"},
         {"prepareVideo 4 5 6 no info", "prepareVideo 4 5 6 info 0 0 9 ///", "writeFrame 4 9"},
         ""},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Declared before the machine and so destroyed after it: the streams hold a bare pointer
        // to this log and must not outlive it.
        StreamLog log;
        log.bFail = c.bFail;
        EngineScriptMachine machine;
        // Each stream becomes a script variable of the given name, wrapped in an object of the
        // given class. The test keeps no pointer to the streams; all it learns from them is in the
        // log.
        machine.DefineNative(u"ain", u"AudioInputStream", new TestAudioIn(&log), true);
        machine.DefineNative(u"aout", u"AudioOutputStream", new TestAudioOut(&log), true);
        machine.DefineNative(u"vin", u"VideoInputStream", new TestVideoIn(&log), true);
        machine.DefineNative(u"vout", u"VideoOutputStream", new TestVideoOut(&log), true);
        // Starts the case with an empty list of lines, so that only what the script emits is
        // compared.
        machine.ClearLines();
        // Run returns the text of the exception that ended the script, or an empty text. Lines
        // emitted before an exception remain and are compared as well.
        EXPECT_EQ(machine.Run(c.script), c.error);
        EXPECT_EQ(machine.Lines(), c.lines);
        EXPECT_EQ(log.lines, c.engine);
    }
}

// With flags 8 without 0x10 there is no Image: the methods that name Image
// or Image.BufferInfo are left out, the others are declared.
TEST(ODMediaStreamClasses, ImageMethodsNeedTheGraphicsGroup) {
    // A machine with the media group alone. The next check makes sure that Image is really absent;
    // otherwise the missing methods would show nothing about the dependency.
    EngineScriptMachine machine(0x08);
    Ondrel::ODContext* pContext = machine.Context();
    EXPECT_EQ(pContext->FindClass(u"Image"), nullptr);
    Ondrel::ODClass* pVideoIn = pContext->FindClass(u"VideoInputStream");
    Ondrel::ODClass* pVideoOut = pContext->FindClass(u"VideoOutputStream");
    // Both classes must exist even without Image; only single methods are left out. Stopping here
    // also keeps the lookups below from using a null class.
    ASSERT_NE(pVideoIn, nullptr);
    ASSERT_NE(pVideoOut, nullptr);
    EXPECT_EQ(pVideoIn->PeekMethod(u"getImageFormat"), nullptr);
    EXPECT_EQ(pVideoIn->PeekMethod(u"readFrame"), nullptr);
    EXPECT_EQ(pVideoOut->PeekMethod(u"prepareVideo"), nullptr);
    EXPECT_EQ(pVideoOut->PeekMethod(u"writeFrame"), nullptr);
    // These two name no image type in their arguments, so they must have survived.
    EXPECT_NE(pVideoIn->PeekMethod(u"getVideoOptinalInfo"), nullptr);
    EXPECT_NE(pVideoIn->PeekMethod(u"seekFrame"), nullptr);
    // The group's order.
    const char16_t* const order[] = {
        u"SoundPlayer",       u"AudioPlayer",      u"MediaOptionalInfo", u"AudioInputStream",
        u"AudioOutputStream", u"VideoInputStream", u"VideoOutputStream"};
    for (const char16_t* pwszName : order) {
        EXPECT_NE(pContext->FindClass(pwszName), nullptr);
    }
    // The opposite case: without the bit 0x08 the media classes are not declared.
    EngineScriptMachine none(0x01);
    EXPECT_EQ(none.Context()->FindClass(u"SoundPlayer"), nullptr);
}
