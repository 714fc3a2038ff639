/*
 * These tests check how an animator turns elapsed time into a position in a sequence of frames,
 * how loops wrap or stop it, and what its saved record brings back. Images come either from
 * SetSource or from a path. A path in a record is first checked to lie inside the namespace and
 * then opened through the default environment, while LoadFile takes a path outside it. The helper
 * scopes replace process-wide settings (image decoders, default environment, debug output) and put
 * the old ones back when they end, so they must be nested and not used from parallel tests.
 */
#include "common/sprite/mglx_sprite_animator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/image/mgl_codec_registry.h"
#include "common/image/mgl_multi_image.h"
#include "common/system/s_environment_interface.h"
#include "common/system/s_test_memory_file.h"
#include "mglx_sprite_test_support.h"
#include "platform/core/debug_output.h"
#include "support/temp_directory.h"

using MirelGL::MGLImageBufferInfo;
using MirelGL::MGLMultiImage;
using MirelGL::MGLSprite;
using MirelGL::MGLSpriteAnimator;
using s_test::MemoryFile;

namespace {

// A multi-frame image of n 4 x 4 frames over a total time.
class FramesImage : public MGLMultiImage {
public:
    // The duration covers the whole sequence: 10 frames over 1000 ms show for 100 ms each. The
    // pixels are left alone, since the tests only look at frame numbers.
    FramesImage(uint32_t nFrames, uint64_t nDuration) {
        MGLImageBufferInfo info = {};
        info.format = MirelGL::formatARGB;
        info.depth = 32;
        info.width = 4;
        info.height = 4;
        CreateBuffer(&info, 0, nFrames, nDuration);
    }
};

// Collects what the debug output receives while it lives.
class DebugCapture {
public:
    // The earlier sink is kept together with its context, because the destructor has to give both
    // back.
    DebugCapture() { m_previous = Platform::SetDebugOutputSink(&Sink, this, &m_previousContext); }
    ~DebugCapture() { Platform::SetDebugOutputSink(m_previous, m_previousContext); }
    std::string m_text;

private:
    static void Sink(void* context, const char* text) {
        // Text is appended, so a test comparing the whole string also notices a message that came
        // twice.
        static_cast<DebugCapture*>(context)->m_text += text;
    }
    Platform::DebugOutputSink m_previous;
    void* m_previousContext = nullptr;
};

// A decoder of a tiny multi-frame format ("F", frame count): 2 x 2 frames
// of 100 ms each; installed, alone, for a scope.
class FrameDecoder : public MirelGL::MGLImageDecoderInterface {
public:
    bool IsLoadableFileExtension(const char16_t* p) override {
        // The null check comes first because building a string from a null pointer is undefined.
        // The extension arrives without its dot.
        return p != nullptr && std::u16string(p) == u"frm";
    }
    bool IsLoadableMIMEType(const char16_t*) override { return false; }
    int DecodeImage(MirelGL::MGLImageObject* pImage, SSystem::SFileInterface* pStream,
                    uint32_t) override {
        uint8_t head[2];
        // A short read, a wrong first byte and a count of zero all fail, so no image without
        // frames is created.
        if (pStream->Read(head, 2) != 2 || head[0] != 'F' || head[1] == 0) {
            return 1;
        }
        // The second byte sets both count and total time: "F\x05" gives 5 frames over 500 ms.
        // Tests recognise a loaded file by this count.
        return pImage->CreateImage(2, 2, MirelGL::formatARGB, 32, 0, head[1], head[1] * 100u);
    }
};

struct FrameDecoderScope {
    // Initialised before the constructor body runs, so it holds the earlier list and not the one
    // installed below.
    MirelGL::MGLImageDecoderArray* pSaved = MirelGL::MGLImageDecoderManager::m_arrayImageDecoder;
    MirelGL::MGLImageDecoderArray decoders;
    FrameDecoderScope() {
        decoders.Add(new FrameDecoder());
        MirelGL::MGLImageDecoderManager::m_arrayImageDecoder = &decoders;
    }
    // The destructor body runs before the members are destroyed, so the global pointer has left
    // the decoders array by the time that array goes away.
    ~FrameDecoderScope() { MirelGL::MGLImageDecoderManager::m_arrayImageDecoder = pSaved; }
    // A copy would put the saved pointer back a second time, possibly while another scope is in
    // use.
    FrameDecoderScope(const FrameDecoderScope&) = delete;
    FrameDecoderScope& operator=(const FrameDecoderScope&) = delete;
};

// A default environment whose namespace holds one file, "anim/walk.frm";
// it records every path it is asked for. Installed for a scope.
class NamespaceEnvironment : public SSystem::SEnvironmentInterface {
public:
    // The saved pointer is taken in the initialiser list, before the body puts this object in its
    // place.
    NamespaceEnvironment() : m_pSaved(SSystem::SEnvironmentInterface::m_pDefault) {
        SSystem::SEnvironmentInterface::m_pDefault = this;
    }
    ~NamespaceEnvironment() override { SSystem::SEnvironmentInterface::m_pDefault = m_pSaved; }
    NamespaceEnvironment(const NamespaceEnvironment&) = delete;
    NamespaceEnvironment& operator=(const NamespaceEnvironment&) = delete;
    SSystem::SFileInterface* OpenFile(const char16_t* pwszPath, uint32_t) override {
        // Recorded before the comparison, so that requests for unknown paths are seen as well.
        m_asked.emplace_back(pwszPath);
        if (m_asked.back() == u"anim/walk.frm") {
            // The length is given because the content is two raw bytes and not text. The caller
            // receives a new file object.
            return new MemoryFile(std::string("F\x06", 2));
        }
        return nullptr;
    }
    std::vector<std::u16string> m_asked;

private:
    SSystem::SEnvironmentInterface* m_pSaved;
};

// The stored form of an animator that was loaded from a path.
std::vector<uint8_t> StoredAnimator(const char16_t* pwszPath) {
    MGLSpriteAnimator animator;
    // The path is set directly and nothing is loaded, so records can be made even for paths that
    // no file has.
    animator.m_strFile = SSystem::SString(pwszPath);
    // A position other than 0 lets the tests see that the numbers are restored even when the
    // images are not.
    animator.m_iPosition = 3;
    MemoryFile file;
    EXPECT_EQ(animator.Save(&file), 0);
    return file.m_bytes;
}

int32_t SelectedFrame(MGLSpriteAnimator& animator) {
    // The image is used without a check, so the animator must have a source.
    return animator.GetAnimationImage()->GetSelectedFrame(nullptr);
}

}  // namespace

TEST(SpriteAnimator, TicksStepFramesAndCarryTheRemainder) {
    FramesImage frames(10, 1000);
    MGLSpriteAnimator animator;
    animator.SetSource(&frames, nullptr);
    ASSERT_NE(animator.GetAnimationImage(), nullptr);
    // Images handed over with SetSource have no path, which is why a record of such an animator
    // cannot bring them back.
    EXPECT_TRUE(animator.GetFile().IsEmpty());
    animator.Tick(nullptr, 100);
    EXPECT_EQ(animator.m_iPosition, 1u);
    EXPECT_EQ(SelectedFrame(animator), 1);
    // 50 ms is less than one frame of 100 ms, so the position stays and the time is kept. The next
    // 50 ms complete the frame; without the remainder, short ticks would never advance.
    animator.Tick(nullptr, 50);
    EXPECT_EQ(animator.m_iPosition, 1u);
    EXPECT_EQ(animator.m_msecRemainder, 50u);
    animator.Tick(nullptr, 50);
    EXPECT_EQ(animator.m_iPosition, 2u);
    EXPECT_EQ(animator.m_msecRemainder, 0u);
}

TEST(SpriteAnimator, LoopsWrapAndStop) {
    // The three lists run in parallel: each tick has one expected position and one expected loop
    // count.
    struct Case {
        int32_t loop;
        std::vector<int64_t> ticks;
        std::vector<uint32_t> positions;
        std::vector<int32_t> loops;
    };
    // The start is position 0, so 1000 ms reach the loop end at 10 and go back to 2, using one
    // loop. In the last row the count falls from 5 to 4 at the end, to 3 and 2 after two passes of
    // 8, and the 4 positions left lead from 2 to 6. A count of -1 is not reduced.
    const Case cases[] = {
        // two passes of 2..9: wraps once, then stops on 9
        {2, {1000, 800}, {2, 9}, {1, 0}},
        {1, {1000}, {9}, {0}},
        // endless
        {-1, {1000, 800, 800}, {2, 2, 2}, {-1, -1, -1}},
        // one tick of several passes uses them up: 3000 ms is 30 positions,
        // 10 to the end and 20 more, two and a half passes of 8
        {5, {3000}, {6}, {2}},
    };
    for (const Case& c : cases) {
        FramesImage frames(10, 1000);
        MGLSpriteAnimator animator;
        animator.SetSource(&frames, nullptr);
        // The loop end is exclusive: 2 to 10 plays positions 2 to 9, and a finished animation
        // rests on 9.
        animator.SetLoopAnimation(c.loop, 2, 10);
        for (size_t i = 0; i < c.ticks.size(); ++i) {
            animator.Tick(nullptr, c.ticks[i]);
            EXPECT_EQ(animator.m_iPosition, c.positions[i]) << "loop " << c.loop << " tick " << i;
            EXPECT_EQ(animator.m_nLoop, c.loops[i]) << "loop " << c.loop << " tick " << i;
        }
    }
}

TEST(SpriteAnimator, LongTicksOfLongSequencesStayExact) {
    // 3000 frames over 10 s: a tick of 2,000,000 ms gives a product beyond
    // 32 bits (6e9); with 64-bit arithmetic it is 600,000 positions.
    FramesImage frames(3000, 10000);
    MGLSpriteAnimator animator;
    animator.SetSource(&frames, nullptr);
    // The 200 passes do not stop the animation, so a source set without any loop call goes on
    // repeating.
    animator.Tick(nullptr, 2000000);
    EXPECT_EQ(animator.m_iPosition, 0u);  // 600,000 = 200 whole passes
    EXPECT_EQ(animator.m_msecRemainder, 0u);
    // 10 ms times 3000 frames over 10000 ms is 3 positions, which shows that the long tick left no
    // error behind.
    animator.Tick(nullptr, 10);
    EXPECT_EQ(animator.m_iPosition, 3u);
}

TEST(SpriteAnimator, SequenceTableMapsPositions) {
    FramesImage frames(4, 400);
    // The position counts steps in the sequence, and the table turns it into a frame: position 1
    // shows frame 2, position 2 shows frame 1.
    const int32_t table[4] = {3, 2, 1, 0};
    frames.SetSequenceTable(table, 4);
    MGLSpriteAnimator animator;
    animator.SetSource(&frames, nullptr);
    animator.Tick(nullptr, 100);
    EXPECT_EQ(animator.m_iPosition, 1u);
    EXPECT_EQ(SelectedFrame(animator), 2);
    animator.Tick(nullptr, 100);
    EXPECT_EQ(animator.m_iPosition, 2u);
    EXPECT_EQ(SelectedFrame(animator), 1);
}

TEST(SpriteAnimator, NoSourceStopsAndSpriteShowsTheFrames) {
    FramesImage frames(10, 1000);
    MGLSprite sprite;
    auto* pAnimator = new MGLSpriteAnimator();
    pAnimator->SetSource(&frames, nullptr);
    sprite.SetImager(pAnimator);
    // The sprite has no image of its own here and shows whatever its imager currently holds.
    EXPECT_EQ(sprite.GetImage(), pAnimator->GetAnimationImage());
    EXPECT_EQ(sprite.GetImage2(), pAnimator->GetAnimationImage2());
    // The sprite passes its time on to the imager: 300 ms are 3 frames of 100 ms.
    sprite.TickFrame(300);
    EXPECT_EQ(pAnimator->m_iPosition, 3u);
    // Taking the source away also sets the loop count to 0, so the animator is stopped and not
    // merely without a picture.
    pAnimator->SetSource(nullptr, nullptr);
    EXPECT_EQ(pAnimator->m_nLoop, 0);
    EXPECT_EQ(pAnimator->GetAnimationImage(), nullptr);
    sprite.TickFrame(300);  // nothing to step
}

TEST(SpriteAnimatorRecord, SourceAnimatorLoadsWithoutImages) {
    FramesImage frames(10, 1000);
    MGLSpriteAnimator animator;
    animator.SetSource(&frames, nullptr);
    // In order: loop count, loop start, loop end, first position and duration, as the checks after
    // loading show.
    animator.BeginAnimation(3, 1, 8, 4, 500);
    MemoryFile file;
    ASSERT_EQ(animator.Save(&file), 0);
    // The first 4 bytes stand for the empty path and the other 24 for the numbers.
    EXPECT_EQ(file.m_bytes.size(), 4u + 24u);
    file.m_nPos = 0;
    MGLSpriteAnimator loaded;
    ASSERT_EQ(loaded.Load(&file), 0);
    EXPECT_EQ(loaded.GetAnimationImage(), nullptr);
    EXPECT_EQ(loaded.m_nLoop, 3);
    EXPECT_EQ(loaded.m_iLoopStart, 1u);
    EXPECT_EQ(loaded.m_iLoopEnd, 8u);
    EXPECT_EQ(loaded.m_iPosition, 4u);
    EXPECT_EQ(loaded.m_msecDuration, 500u);
    // One missing byte at the very end is enough to make the load fail, unlike a missing image,
    // which it tolerates.
    MemoryFile cut(std::vector<uint8_t>(file.m_bytes.begin(), file.m_bytes.end() - 1));
    MGLSpriteAnimator partial;
    EXPECT_EQ(partial.Load(&cut), 1);
}

TEST(SpriteAnimatorRecord, PathsOutsideTheNamespaceAreRefused) {
    struct Case {
        const char16_t* path;
        bool inside;
    };
    // What counts is the depth along the way: a/../b.png goes one down and one up and stays
    // inside, while a/../../b.png climbs above the start. Backslashes separate like slashes, and a
    // drive or scheme with a colon is refused even without a slash.
    const Case cases[] = {
        {u"images/a.png", true},   {u"a/../b.png", true},     {u"./a.png", true},
        {u"/etc/passwd", false},   {u"\\\\server\\x", false}, {u"../a.png", false},
        {u"a/../../b.png", false}, {u"c:\\a.png", false},     {u"file:a.png", false},
        {u"a\\..\\..\\b", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MGLSpriteAnimator::IsPathInsideNamespace(SSystem::SString(c.path)), c.inside)
            << SSystem::SString(c.path).GetAnsiString().GetData();
    }
}

TEST(SpriteAnimatorRecord, StoredPathsLoadOnlyInsideTheNamespace) {
    FrameDecoderScope decoders;
    qgx_test::TempDirectory dir;
    const std::string path = (dir.Path() / "walk.frm").string();
    // The stream is a temporary, closed at the end of this statement, so both bytes are on disk
    // before LoadFile opens the file.
    std::ofstream(path, std::ios::binary).write("F\x05", 2);
    const SSystem::SString strPath(path.c_str());
    // LoadFile takes a file by any path, through the image decoders.
    MGLSpriteAnimator animator;
    ASSERT_EQ(animator.LoadFile(strPath), 0);
    ASSERT_NE(animator.GetAnimationImage(), nullptr);
    EXPECT_EQ(animator.GetAnimationImage()->GetFrameCount(), 5u);
    animator.Tick(nullptr, 200);
    EXPECT_EQ(animator.m_iPosition, 2u);
    // A failed load returns 1 and keeps the images the animator already had.
    EXPECT_EQ(animator.LoadFile(SSystem::SString((dir.Path() / "none.frm").string().c_str())), 1);
    EXPECT_EQ(animator.GetAnimationImage()->GetFrameCount(), 5u);  // unchanged
    // A stored full path is refused with the message.
    MemoryFile file;
    ASSERT_EQ(animator.Save(&file), 0);
    file.m_nPos = 0;
    {
        // The block ends this capture before the next one starts, so each message is compared
        // alone.
        DebugCapture capture;
        MGLSpriteAnimator loaded;
        // A refused path does not fail the record: Load returns 0 and restores the position, and
        // only the images are absent.
        EXPECT_EQ(loaded.Load(&file), 0);
        EXPECT_EQ(loaded.GetAnimationImage(), nullptr);
        EXPECT_EQ(loaded.m_iPosition, 2u);
        EXPECT_EQ(capture.m_text, "failed to load image '" + path + "'\n");
    }
    // A missing relative file: the same message, no images.
    MGLSpriteAnimator missing;
    // This path would be allowed, so here it is the opening that fails and not the check.
    missing.m_strFile = SSystem::SString("no_such_dir/none.frm");
    MemoryFile file2;
    ASSERT_EQ(missing.Save(&file2), 0);
    file2.m_nPos = 0;
    DebugCapture capture;
    MGLSpriteAnimator loaded;
    EXPECT_EQ(loaded.Load(&file2), 0);
    EXPECT_EQ(loaded.GetAnimationImage(), nullptr);
    EXPECT_EQ(capture.m_text, "failed to load image 'no_such_dir/none.frm'\n");
}

TEST(SpriteAnimatorRecord, StoredPathsOpenThroughTheEnvironmentOnly) {
    FrameDecoderScope decoders;
    NamespaceEnvironment environment;
    struct Case {
        const char16_t* path;
        bool asked;   // whether the environment is asked for it
        bool loaded;  // whether the frames come back
    };
    // The two flags separate the ways to fail: a path refused by the check never reaches the
    // environment, while anim/./walk.frm passes it, is asked for unchanged and is not found.
    const Case cases[] = {
        {u"anim/walk.frm", true, true},
        {u"anim/./walk.frm", true, false},  // passed on as stored; not in this namespace
        {u"../anim/walk.frm", false, false},
        {u"anim/../../walk.frm", false, false},
        {u"/anim/walk.frm", false, false},
        {u"\\anim\\walk.frm", false, false},
        {u"c:anim/walk.frm", false, false},
    };
    for (const Case& c : cases) {
        // The characters are copied into the string before the temporaries that hold them are
        // destroyed.
        const std::string narrow =
            reinterpret_cast<const char*>(SSystem::SString(c.path).GetAnsiString().GetData());
        // The environment serves all rows, so the requests of the row before have to go.
        environment.m_asked.clear();
        MemoryFile file(StoredAnimator(c.path));
        DebugCapture capture;
        MGLSpriteAnimator loaded;
        EXPECT_EQ(loaded.Load(&file), 0) << narrow;
        EXPECT_EQ(environment.m_asked.size(), c.asked ? 1u : 0u) << narrow;
        // The size check above does not stop the test, so an empty list must not be indexed here.
        if (c.asked && !environment.m_asked.empty()) {
            EXPECT_EQ(environment.m_asked[0], std::u16string(c.path)) << narrow;
        }
        EXPECT_EQ(loaded.m_iPosition, 3u) << narrow;
        if (c.loaded) {
            ASSERT_NE(loaded.GetAnimationImage(), nullptr) << narrow;
            // Six frames is the count in the environment's own file, so the images came from
            // there.
            EXPECT_EQ(loaded.GetAnimationImage()->GetFrameCount(), 6u);
            EXPECT_EQ(loaded.GetFile(), SSystem::SString(c.path));
            EXPECT_TRUE(capture.m_text.empty()) << capture.m_text;
        } else {
            EXPECT_EQ(loaded.GetAnimationImage(), nullptr) << narrow;
            EXPECT_EQ(capture.m_text, "failed to load image '" + narrow + "'\n");
        }
    }
}

TEST(SpriteAnimatorRecord, DuplicateKeepsThePosition) {
    FramesImage frames(10, 1000);
    MGLSprite sprite;
    auto* pAnimator = new MGLSpriteAnimator();
    pAnimator->SetSource(&frames, nullptr);
    // The position is moved off 0 first, so a copy that started afresh would be noticed.
    pAnimator->Tick(nullptr, 400);
    sprite.SetImager(pAnimator);
    MirelGL::MGLObject* pCopy = sprite.Duplicate();
    auto* pSprite = vslDynamicCast<MGLSprite>(pCopy);
    ASSERT_NE(pSprite, nullptr);
    auto* pCopied = vslDynamicCast<MGLSpriteAnimator>(pSprite->GetImager());
    ASSERT_NE(pCopied, nullptr);
    EXPECT_EQ(pCopied->m_iPosition, 4u);
    // The copied sprite must show the images of its own animator; otherwise ticking the copy would
    // leave its picture behind.
    EXPECT_EQ(pSprite->GetImage(), pCopied->GetAnimationImage());
    // Deleting the copy is the last step because pSprite and pCopied point into it.
    delete pCopy;
}
