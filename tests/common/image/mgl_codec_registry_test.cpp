/*
 * Checks the image decoder, image encoder and audio decoder registries with fake codecs that log
 * what they are asked and answer from values given at construction. A Registries object swaps
 * empty arrays into the static registry pointers, the test adds fakes in a chosen order, and the
 * calls under test go through the static manager functions. The order in the logs shows which
 * codec was tried and from what stream position. Streams that refuse to seek or run on without end
 * cover the paths where input or output is buffered. Several tests also check that the global lock
 * is free afterwards.
 */
#include "common/image/mgl_codec_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/system/s_synchronism.h"
#include "image_test_stream.h"

namespace {

using namespace MirelGL;
using ImageTest::Stream;

using ImageTest::Registries;

// Turns null into a visible word, so the fakes can compare and log a null name instead of building
// a string from a null pointer.
std::u16string Text(const char16_t* p) {
    return p != nullptr ? std::u16string(p) : std::u16string(u"(null)");
}

// A decoder that takes one extension and one type, reads a few bytes and
// succeeds when they begin with its magic byte; it logs every call.
class FakeDecoder : public MGLImageDecoderInterface {
public:
    // The log is borrowed. In the tests it is declared after the registries and so destroyed
    // before them, which means a fake must not write to it from a destructor.
    FakeDecoder(std::u16string ext, std::u16string type, uint8_t magic, std::vector<uint64_t>* pLog)
        : m_ext(std::move(ext)), m_type(std::move(type)), m_magic(magic), m_pLog(pLog) {}
    bool IsLoadableFileExtension(const char16_t* p) override { return Text(p) == m_ext; }
    bool IsLoadableMIMEType(const char16_t* p) override { return Text(p) == m_type; }
    // Returns 0 for success and 1 for failure. It leaves the stream advanced either way, so the
    // next decoder can only start at the right place if the caller puts the position back.
    int DecodeImage(MGLImageObject*, SSystem::SFileInterface* pStream, uint32_t) override {
        // Logged before the read, so the entry is the place where the registry started this
        // decoder.
        m_pLog->push_back(pStream->GetPosition());
        uint8_t bytes[3] = {};
        const uint32_t n = pStream->Read(bytes, 3);
        // The global lock is free while a decoder runs.
        EXPECT_FALSE(SSystem::g_csmutexGlobal->IsLocked());
        // The count is checked first, so an empty stream fails whatever the magic byte is.
        return n > 0 && bytes[0] == m_magic ? 0 : 1;
    }
    std::u16string m_ext, m_type;
    uint8_t m_magic;
    std::vector<uint64_t>* m_pLog;
};

TEST(MGLCodecRegistry, MissingRegistriesBehaveEmpty) {
    // Built before the pointers are set to null, so its destructor puts the earlier registries
    // back when the test ends.
    Registries saved;
    MGLImageDecoderManager::m_arrayImageDecoder = nullptr;
    MGLImageEncoderManager::m_arrayImageEncoder = nullptr;
    MGLAudioDecoderManager::m_arrayAudioDecoder = nullptr;
    Stream stream({1, 2, 3});
    EXPECT_EQ(MGLImageDecoderManager::FindDecoderByExtension(u"png"), nullptr);
    EXPECT_EQ(MGLImageDecoderManager::FindDecoderByMIMEType(u"image/png"), nullptr);
    // With nothing registered, decoding reports the same 1 as when every decoder refuses.
    EXPECT_EQ(MGLImageDecoderManager::DecodeImage(nullptr, &stream, 0), 1);
    EXPECT_EQ(MGLImageEncoderManager::FindEncoder(u"image/png"), nullptr);
    EXPECT_EQ(MGLImageEncoderManager::EncodeImage(&stream, nullptr, nullptr, 90), 1);
    EXPECT_EQ(MGLAudioDecoderManager::FindDecoderByExtension(u"wav"), nullptr);
    EXPECT_EQ(MGLAudioDecoderManager::CreateDecoder(u"a/b.wav", 0), nullptr);
    EXPECT_EQ(MGLAudioDecoderManager::CreateDecoder(&stream, 0), nullptr);
    // Every path leaves the global lock free.
    EXPECT_FALSE(SSystem::g_csmutexGlobal->IsLocked());
}

TEST(MGLCodecRegistry, LookupsTakeTheFirstThatAccepts) {
    Registries r;
    std::vector<uint64_t> log;
    auto* pA = new FakeDecoder(u"png", u"image/png", 'P', &log);
    auto* pB = new FakeDecoder(u"jpg", u"image/jpeg", 'J', &log);
    // Shares its extension with pA and its type with pB, so a lookup that preferred a later entry
    // would return pC and fail the checks.
    auto* pC = new FakeDecoder(u"png", u"image/jpeg", 'Q', &log);
    r.decoders.Add(pA);
    r.decoders.Add(nullptr);  // a hole in the array is skipped
    r.decoders.Add(pB);
    r.decoders.Add(pC);
    EXPECT_EQ(MGLImageDecoderManager::FindDecoderByExtension(u"png"), pA);
    EXPECT_EQ(MGLImageDecoderManager::FindDecoderByExtension(u"jpg"), pB);
    EXPECT_EQ(MGLImageDecoderManager::FindDecoderByExtension(u"gif"), nullptr);
    EXPECT_EQ(MGLImageDecoderManager::FindDecoderByMIMEType(u"image/jpeg"), pB);
    EXPECT_EQ(MGLImageDecoderManager::FindDecoderByMIMEType(nullptr), nullptr);
}

// Three decoders run in order and only the last accepts. Each reads up to three bytes, so without
// a rewind the second would log 5 instead of 2.
TEST(MGLCodecRegistry, FailingDecoderLeavesStreamWhereDecodingStarted) {
    Registries r;
    std::vector<uint64_t> log;
    r.decoders.Add(new FakeDecoder(u"a", u"a", 'A', &log));
    r.decoders.Add(new FakeDecoder(u"b", u"b", 'B', &log));
    r.decoders.Add(new FakeDecoder(u"c", u"c", 'C', &log));
    Stream stream({'x', 'x', 'C', 'z', 'z'});
    // Starting at 2 tells a return to the starting position apart from a plain rewind to 0, where
    // the decoders would meet 'x' and all fail.
    stream.Seek(2, SSystem::SFILE_SEEK_BEGIN);
    EXPECT_EQ(MGLImageDecoderManager::DecodeImage(nullptr, &stream, 0), 0);
    EXPECT_EQ(log, (std::vector<uint64_t>{2, 2, 2}));
    log.clear();
    Stream none({'x', 'y'});
    EXPECT_EQ(MGLImageDecoderManager::DecodeImage(nullptr, &none, 0), 1);
    EXPECT_EQ(log, (std::vector<uint64_t>{0, 0, 0}));
    // After the last failure the position is put back too, so the caller can try something else on
    // the same stream.
    EXPECT_EQ(none.GetPosition(), 0u);
}

TEST(MGLCodecRegistry, UnseekableInputIsDecodedFromACopy) {
    Registries r;
    std::vector<uint64_t> log;
    r.decoders.Add(new FakeDecoder(u"a", u"a", 'A', &log));
    r.decoders.Add(new FakeDecoder(u"b", u"b", 'B', &log));
    Stream pipe({'B', '1', '2', '3'}, false);
    EXPECT_EQ(MGLImageDecoderManager::DecodeImage(nullptr, &pipe, 0), 0);
    // The second decoder saw the bytes from the start: the first one's reads
    // were undone on the copy, which the pipe itself cannot do.
    EXPECT_EQ(log, (std::vector<uint64_t>{0, 0}));
    // The stream counts refused seeks as well, so 0 means that none was even attempted.
    EXPECT_EQ(pipe.m_nSeeks, 0);
    // All four bytes were drained into the copy, although a decoder reads three at most.
    EXPECT_EQ(pipe.GetPosition(), 4u);
}

// A stream that cannot seek and reports an endless run of bytes.
class EndlessPipe : public Stream {
public:
    uint64_t m_nGiven = 0;
    EndlessPipe() { m_bSeekable = false; }
    // Never comes up short, so only the reader's own limit can end the copying. The bytes are 'A',
    // which the registered decoder would accept, so a failure cannot come from the contents.
    uint32_t Read(void* p, uint32_t n) override {
        std::memset(p, 'A', n);
        m_nGiven += n;
        return n;
    }
};

TEST(MGLCodecRegistry, UnseekableInputBeyondTheCapFails) {
    Registries r;
    std::vector<uint64_t> log;
    r.decoders.Add(new FakeDecoder(u"a", u"a", 'A', &log));
    EXPECT_EQ(MGLImageDecoderManager::m_nMaxUnseekableBytes, uint64_t{256} << 20);
    // A smaller cap keeps the test quick; the rule is the same.
    const uint64_t nSaved = MGLImageDecoderManager::m_nMaxUnseekableBytes;
    // The cap is a static shared with other tests. The checks below are EXPECTs, which do not
    // leave the test early, so the line that restores it is reached.
    MGLImageDecoderManager::m_nMaxUnseekableBytes = 100000;
    EndlessPipe pipe;
    EXPECT_EQ(MGLImageDecoderManager::DecodeImage(nullptr, &pipe, 0), 1);
    // No decoder was offered the truncated copy.
    EXPECT_TRUE(log.empty());
    // It stopped reading one byte past the cap.
    EXPECT_EQ(pipe.m_nGiven, 100001u);
    // At the cap itself the copy is decoded.
    Stream exact(std::vector<uint8_t>(100000, 'A'), false);
    // Together with the count above this fixes the boundary: 100000 bytes pass, and reading byte
    // 100001 is what proves the input too long.
    EXPECT_EQ(MGLImageDecoderManager::DecodeImage(nullptr, &exact, 0), 0);
    MGLImageDecoderManager::m_nMaxUnseekableBytes = nSaved;
}

class FakeEncoder : public MGLImageEncoderInterface {
public:
    FakeEncoder(std::u16string type, int nResult, std::vector<std::u16string>* pAsked)
        : m_type(std::move(type)), m_nResult(nResult), m_pAsked(pAsked) {}
    // Logs the question before answering, so a test can see which type the registry asked for even
    // when the answer is no.
    bool IsEncodableMIMEType(const char16_t* p) override {
        m_pAsked->push_back(Text(p));
        return Text(p) == m_type;
    }
    // Writes its bytes before returning the preset result, so an encoder set to fail still
    // produces output that the registry has to hold back.
    int EncodeImage(SSystem::SFileInterface* pStream, MGLImageObject*, const char16_t*,
                    int32_t nQuality) override {
        const std::string s = "enc" + std::to_string(nQuality);
        pStream->Write(s.data(), static_cast<uint32_t>(s.size()));
        return m_nResult;
    }
    std::u16string m_type;
    int m_nResult;
    std::vector<std::u16string>* m_pAsked;
};

TEST(MGLCodecRegistry, NullTypeAsksForTheEngineFormat) {
    Registries r;
    std::vector<std::u16string> asked;
    r.encoders.Add(new FakeEncoder(u"image/png", 0, &asked));
    Stream out;
    // The only encoder takes image/png, so the default type finds none: the result is 1 and
    // nothing is written.
    EXPECT_EQ(MGLImageEncoderManager::EncodeImage(&out, nullptr, nullptr, 80), 1);
    EXPECT_EQ(asked, (std::vector<std::u16string>{u"image/x-zri"}));
    EXPECT_TRUE(out.m_bytes.empty());
    EXPECT_EQ(MGLImageEncoderManager::EncodeImage(&out, nullptr, u"image/png", 80), 0);
    EXPECT_EQ(out.Text(), "enc80");
}

TEST(MGLCodecRegistry, UnseekableOutputGetsTheWholeFileOnlyOnSuccess) {
    Registries r;
    std::vector<std::u16string> asked;
    r.encoders.Add(new FakeEncoder(u"good", 0, &asked));
    r.encoders.Add(new FakeEncoder(u"bad", 7, &asked));
    Stream pipe({}, false);
    EXPECT_EQ(MGLImageEncoderManager::EncodeImage(&pipe, nullptr, u"good", 5), 0);
    EXPECT_EQ(pipe.Text(), "enc5");
    Stream pipe2({}, false);
    // The encoder's own code 7 comes back unchanged, and the four bytes it wrote do not reach the
    // pipe.
    EXPECT_EQ(MGLImageEncoderManager::EncodeImage(&pipe2, nullptr, u"bad", 5), 7);
    EXPECT_TRUE(pipe2.m_bytes.empty());
    // A sink that takes only part of the file fails the encoding.
    Stream pipe3({}, false);
    // The encoder returns 0 after writing "enc5", but the sink takes two of the four bytes, so the
    // result becomes 1.
    pipe3.m_nTotalLimit = 2;
    EXPECT_EQ(MGLImageEncoderManager::EncodeImage(&pipe3, nullptr, u"good", 5), 1);
}

// An audio decoder kind: takes one extension; its decoders open the paths
// and streams that contain its word.
class FakeAudio : public MGLAudioDecoderInterface {
public:
    FakeAudio(std::u16string ext, std::u16string word, std::vector<std::u16string>* pLog)
        : m_ext(std::move(ext)), m_word(std::move(word)), m_pLog(pLog) {}
    bool IsLoadableFileExtension(const char16_t* p) override { return Text(p) == m_ext; }
    // The registered object serves as a factory: the new decoder copies its extension and word and
    // shares its log. The caller owns the result.
    MGLAudioDecoderInterface* NewDecoder() override { return new FakeAudio(m_ext, m_word, m_pLog); }
    int OpenFile(const char16_t* p, uint32_t) override {
        m_pLog->push_back(m_ext + u":" + Text(p));
        return Text(p).find(m_word) != std::u16string::npos ? 0 : 1;
    }
    // Consumes one byte even when it refuses, so the next kind depends on the registry rewinding.
    // On an empty stream b stays 0, which matches neither word used here.
    int OpenStream(SSystem::SFileInterface* pStream, uint32_t) override {
        uint8_t b = 0;
        pStream->Read(&b, 1);
        m_pLog->push_back(m_ext + u":stream");
        return b == m_word[0] ? 0 : 1;
    }
    std::u16string m_ext, m_word;
    std::vector<std::u16string>* m_pLog;
};

TEST(MGLCodecRegistry, AudioDecodersByExtensionThenInOrder) {
    Registries r;
    std::vector<std::u16string> log;
    r.audio.Add(new FakeAudio(u"ogg", u"vorbis", &log));
    r.audio.Add(new FakeAudio(u"wav", u"riff", &log));
    // Held in a unique_ptr because a lookup hands out a new decoder, not the registered one.
    std::unique_ptr<MGLAudioDecoderInterface> p(
        MGLAudioDecoderManager::FindDecoderByExtension(u"wav"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<FakeAudio*>(p.get())->m_ext, u"wav");
    EXPECT_EQ(MGLAudioDecoderManager::FindDecoderByExtension(u"mp3"), nullptr);

    // The extension is taken from the file name, not from a folder name.
    std::unique_ptr<MGLAudioDecoderInterface> q(
        MGLAudioDecoderManager::CreateDecoder(u"d.wav/x\\a.b.ogg", 0));
    // The name's extension is ogg, so that kind is tried first, and then the walk tries ogg again
    // and wav. Neither word is in the path, which gives three log entries and null.
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(log, (std::vector<std::u16string>{u"ogg:d.wav/x\\a.b.ogg", u"ogg:d.wav/x\\a.b.ogg",
                                                u"wav:d.wav/x\\a.b.ogg"}));
    log.clear();
    // The extension's kind fails; the walk finds the kind that opens it.
    std::unique_ptr<MGLAudioDecoderInterface> s(
        MGLAudioDecoderManager::CreateDecoder(u"riff.ogg", 0));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(static_cast<FakeAudio*>(s.get())->m_ext, u"wav");
    // ogg by extension, ogg again in the walk, then wav, whose word is in the name.
    EXPECT_EQ(log.size(), 3u);

    Stream stream({'r', 'x'});
    std::unique_ptr<MGLAudioDecoderInterface> t(MGLAudioDecoderManager::CreateDecoder(&stream, 0));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(static_cast<FakeAudio*>(t.get())->m_ext, u"wav");
    // The first kind's read was undone before the second tried.
    EXPECT_EQ(stream.GetPosition(), 1u);
    EXPECT_FALSE(SSystem::g_csmutexGlobal->IsLocked());
}

}  // namespace
