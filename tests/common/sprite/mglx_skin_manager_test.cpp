/*
 * Checks how a skin manager reads a skin archive, hands out its images, sounds, styles and pages
 * by id, and frees them again. Most tests feed it one small archive made in memory from an index
 * and three image entries. The read is either static, which makes the images at once, or deferred,
 * which keeps their data and makes each image on first request. A bad entry only yields null when
 * asked for, while a bad archive or index makes the read return 1 and leaves the manager empty.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/sprite/mglx_skin_manager.h"
#include "common/sprite/mglx_sprite_button.h"
#include "common/system/s_xml_document.h"
#include "mglx_skin_test_support.h"

using MirelGL::MGLSkinImageRef;
using MirelGL::MGLSkinManager;
using skin_test::Bytes;
using skin_test::TextBytes;

namespace {

// Usable entries are mixed with ones that must be dropped: an undecodable file, one that is not in
// the archive, a path leading outside it, and elements without an id.
const char kSkinIndex[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<skin>\n"
    " <resource>\n"
    "  <image id=\"big\" src=\"big.png\"/>\n"
    "  <image id=\"same\" src=\"big.png\"/>\n"
    "  <image id=\"small\" src=\"small.png\"/>\n"
    "  <image id=\"broken\" src=\"broken.png\"/>\n"
    "  <image id=\"missing\" src=\"nothing.png\"/>\n"
    "  <image id=\"outside\" src=\"../small.png\"/>\n"
    "  <image src=\"small.png\"/>\n"
    "  <movie id=\"other\" src=\"small.png\"/>\n"
    " </resource>\n"
    " <resource><image id=\"second\" src=\"small.png\"/></resource>\n"
    " <style id=\"loose\"/>\n"
    " <declare_style>\n"
    "  <style id=\"plain\"><normal image=\"small\"/></style>\n"
    "  <style id=\"plain\"><pushed image=\"small\"/></style>\n"
    "  <other id=\"ignored\"/>\n"
    "  <style/>\n"
    " </declare_style>\n"
    " <declare_style><style id=\"later\"/></declare_style>\n"
    " <page id=\"p1\" bg=\"big\"/>\n"
    " <window id=\"w1\" width=\"10\"/>\n"
    " <page bg=\"big\"/>\n"
    "</skin>\n";

std::vector<std::pair<std::string, Bytes>> TestSkinFiles() {
    return {{"system.inf", TextBytes(kSkinIndex)},
            {"big.png", skin_test::SolidPng(100, 50, 0xFF2040C0)},
            {"small.png", skin_test::SolidPng(8, 6, 0xFFC04020)},
            {"broken.png", TextBytes("not a picture")}};
}

}  // namespace

TEST(SkinManager, ReadsResourcesStylesAndPagesInBothModes) {
    // Both modes must answer these lookups alike; the trace names the mode that failed.
    for (bool bStatic : {true, false}) {
        SCOPED_TRACE(bStatic ? "static" : "deferred");
        MGLSkinManager manager;
        ASSERT_EQ(skin_test::ReadSkin(manager, TestSkinFiles(), bStatic), 0);
        ASSERT_NE(manager.GetImage(u"big"), nullptr);
        EXPECT_EQ(manager.GetImage(u"big")->GetImageSize().width, 100);
        EXPECT_NE(manager.GetImage(u"small"), nullptr);
        EXPECT_NE(manager.GetImage(u"same"), nullptr);
        // Undecodable, missing and outside entries and other kinds give
        // nothing; only the first "resource" list counts.
        for (const char16_t* id : {u"broken", u"missing", u"outside", u"other", u"second"}) {
            EXPECT_EQ(manager.GetResource(id), nullptr);
        }
        EXPECT_EQ(manager.GetAudioPlayer(u"big"), nullptr);
        // Styles only inside the first "declare_style"; a later duplicate id
        // replaces the first.
        EXPECT_EQ(manager.GetStyleCount(), 1u);
        ASSERT_NE(manager.FindStyle(u"plain"), nullptr);
        // Only the second "plain" has a "pushed" child, so finding it shows which of the two was
        // kept.
        EXPECT_NE(manager.FindStyle(u"plain")->GetChildElement(u"pushed"), nullptr);
        EXPECT_EQ(manager.FindStyle(u"loose"), nullptr);
        EXPECT_EQ(manager.FindStyle(u"later"), nullptr);
        // "p1" and the window "w1" share one count; the page without an id is left out.
        EXPECT_EQ(manager.GetPageCount(), 2u);
        EXPECT_NE(manager.FindPage(u"p1"), nullptr);
        EXPECT_NE(manager.FindPage(u"w1"), nullptr);
    }
}

TEST(SkinManager, DeferredResourcesAreMadeOnceAndShareTheirData) {
    MGLSkinManager manager;
    ASSERT_EQ(skin_test::ReadSkin(manager, TestSkinFiles(), false), 0);
    EXPECT_EQ(manager.GetResourceCount(), 0u);
    // "big" and "same" share one buffer: three sources kept ("nothing.png"
    // and "../small.png" did not open).
    EXPECT_EQ(manager.GetDataCount(), 3u);
    EXPECT_NE(manager.GetResourceData(u"big.png"), nullptr);
    MirelGL::MGLImageObject* p = manager.GetImage(u"big");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(manager.GetImage(u"big"), p);
    EXPECT_EQ(manager.GetResourceCount(), 1u);
    MirelGL::MGLImageObject* pSame = manager.GetImage(u"same");
    ASSERT_NE(pSame, nullptr);
    // Shared data does not mean a shared object: each id gets an image of its own.
    EXPECT_NE(pSame, p);
    EXPECT_EQ(pSame->GetImageSize().height, 50);
    // An undecodable declaration stays null and is not stored.
    EXPECT_EQ(manager.GetImage(u"broken"), nullptr);
    // Asked twice, since the first failure must leave no entry behind; the count of 2 stands for
    // "big" and "same".
    EXPECT_EQ(manager.GetImage(u"broken"), nullptr);
    EXPECT_EQ(manager.GetResourceCount(), 2u);
}

TEST(SkinManager, ImageReferences) {
    MGLSkinManager manager;
    ASSERT_EQ(skin_test::ReadSkin(manager, TestSkinFiles(), true), 0);
    // Holds the expected return value, whether pRect is set, and the numbers left in ref.rect,
    // which are filled in even for some references whose pRect stays null.
    struct Case {
        const char16_t* text;
        int result;
        bool bRect;
        MirelGL::MGLRect rect;
    };
    // The rectangle starts as the whole image and the numbers read replace its fields in order, so
    // "big:RECT(7" gives {7, 0, 100, 50}. Four numbers that overlap the image set pRect and are
    // clipped: (-5, -5, 20, 20) becomes 15 x 15 at the origin, since -5 + 20 = 15, and (90, 40,
    // 64, 64) keeps 100 - 90 = 10 by 50 - 40 = 10. The keyword is case-sensitive, spaces and
    // hexadecimal are accepted, and a missing closing bracket is no error.
    const Case cases[] = {
        {u"big", 0, false, {0, 0, 100, 50}},
        {u"big:RECT(0,0,64,32)", 0, true, {0, 0, 64, 32}},
        {u" big : RECT ( 10 , 5 , 0x10 , 8 )", 0, true, {10, 5, 16, 8}},
        {u"big:RECT(0,0,0,32)", 0, false, {0, 0, 0, 32}},
        {u"big:RECT(7", 0, false, {7, 0, 100, 50}},
        {u"big:RECT(1,2,3", 0, false, {1, 2, 3, 50}},
        {u"big:RECT(1,2,3,4", 0, true, {1, 2, 3, 4}},
        {u"big:rect(1,2,3,4)", 0, false, {0, 0, 100, 50}},
        {u"big:RECT(-5,-5,20,20)", 0, true, {0, 0, 15, 15}},
        {u"big:RECT(90,40,64,64)", 0, true, {90, 40, 10, 10}},
        {u"big:RECT(200,0,8,8)", 0, false, {200, 0, 100, 50}},
        {u"big:RECT(0,0,99999999999,5)", 0, true, {0, 0, 100, 5}},
        {u"nothing", 1, false, {0, 0, 0, 0}},
        {u"", 1, false, {0, 0, 0, 0}},
        {u":RECT(0,0,1,1)", 1, false, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(skin_test::Narrow(SSystem::SString(c.text)));
        MGLSkinImageRef ref;
        // Starts from a pointer that is neither null nor the image, so a failed parse must have
        // cleared the field itself.
        ref.pImage = reinterpret_cast<MirelGL::MGLImageObject*>(&manager);  // overwritten
        EXPECT_EQ(manager.ParseImageReference(&ref, SSystem::SString(c.text)), c.result);
        EXPECT_EQ(ref.pImage, c.result == 0 ? manager.GetImage(u"big") : nullptr);
        // A null pRect covers a plain id, missing numbers, a zero width and a start beyond the
        // image. In the last case, (200, 0, 8, 8), width and height go back to the whole image's
        // 100 x 50.
        EXPECT_EQ(ref.pRect != nullptr, c.bRect);
        EXPECT_EQ(ref.rect.x, c.rect.x);
        EXPECT_EQ(ref.rect.y, c.rect.y);
        EXPECT_EQ(ref.rect.width, c.rect.width);
        EXPECT_EQ(ref.rect.height, c.rect.height);
        if (ref.pRect != nullptr) {
            EXPECT_EQ(ref.pRect, &ref.rect);
            // A copy refers to its own rectangle.
            MGLSkinImageRef copy = ref;
            // pRect points into the object itself, so a plain member-by-member copy would still
            // point into ref and dangle once ref is gone.
            EXPECT_EQ(copy.pRect, &copy.rect);
            EXPECT_EQ(copy.GetSize().width, c.rect.width);
        }
    }
}

TEST(SkinManager, SoundWayModes) {
    struct Case {
        const char* xml;
        uint64_t mode;
    };
    // Only the exact lower-case words count; a missing, unknown or upper-case way gives 0.
    const Case cases[] = {
        {"<sound way=\"static\"/>", 1}, {"<sound way=\"auto\"/>", 2}, {"<sound/>", 0},
        {"<sound way=\"stream\"/>", 0}, {"<sound way=\"AUTO\"/>", 0},
    };
    for (const Case& c : cases) {
        SSystem::SXMLDocument document;
        ASSERT_EQ(document.ReadBytes(reinterpret_cast<const uint8_t*>(c.xml),
                                     static_cast<uint32_t>(std::string(c.xml).size()), nullptr),
                  0);
        EXPECT_EQ(MGLSkinManager::SoundOpenMode(document.GetChildElement(u"sound")), c.mode)
            << c.xml;
    }
    // A sound no decoder reads yields no player.
    MGLSkinManager manager;
    // The bad sound does not reject the skin: the read returns 0 and only the lookup gives null.
    const std::string index =
        "<skin><resource><sound id=\"click\" src=\"click.wav\" way=\"auto\"/></resource></skin>";
    ASSERT_EQ(skin_test::ReadSkin(manager,
                                  {{"system.inf", TextBytes(index)},
                                   {"click.wav", TextBytes("RIFF....not a sound")}},
                                  false),
              0);
    EXPECT_EQ(manager.GetAudioPlayer(u"click"), nullptr);
}

namespace {

// "skin" elements nested deeper than the XML reader accepts.
std::string DeepSkinIndex() {
    std::string s;
    // The tags balance, so their depth is the only reason for the refusal.
    for (int i = 0; i < 600; ++i) {
        s += "<skin>";
    }
    for (int i = 0; i < 600; ++i) {
        s += "</skin>";
    }
    return s;
}

}  // namespace

TEST(SkinManager, RejectedSkinsLeaveTheManagerEmpty) {
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, Bytes>>>> cases = {
        {"no index", {{"other.inf", TextBytes("<skin/>")}}},
        {"malformed", {{"system.inf", TextBytes("<skin><resource></skin>")}}},
        {"no skin", {{"system.inf", TextBytes("<other/>")}}},
        {"too deep", {{"system.inf", TextBytes(DeepSkinIndex())}}},
    };
    for (const auto& [name, files] : cases) {
        SCOPED_TRACE(name);
        MGLSkinManager manager;
        // A good skin is read first, so that the zero counts afterwards come from clearing it and
        // not from a manager that was empty all along.
        ASSERT_EQ(skin_test::ReadSkin(manager, TestSkinFiles(), true), 0);
        EXPECT_NE(manager.GetResourceCount(), 0u);
        EXPECT_EQ(skin_test::ReadSkin(manager, files, true), 1);
        EXPECT_EQ(manager.GetResourceCount(), 0u);
        EXPECT_EQ(manager.GetStyleCount(), 0u);
        EXPECT_EQ(manager.GetPageCount(), 0u);
        EXPECT_EQ(manager.GetImage(u"big"), nullptr);
    }
    // Not an archive at all.
    MGLSkinManager manager;
    SSystem::SSmartBuffer junk;
    junk.Write("junk", 4);
    // Rewinds, so that the reader meets the junk bytes and not the end of the stream.
    junk.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    EXPECT_EQ(manager.ReadSkinFile(&junk, true), 1);
    EXPECT_EQ(manager.ReadSkinFile(nullptr, true), 1);
    // A path that does not open keeps the current skin.
    ASSERT_EQ(skin_test::ReadSkin(manager, TestSkinFiles(), true), 0);
    // Unlike a rejected archive, a file that cannot be opened fails without clearing the skin
    // already read.
    EXPECT_EQ(manager.LoadSkinFile(SSystem::SString("/nonexistent/skin.arc"), true), 1);
    EXPECT_NE(manager.GetImage(u"big"), nullptr);
}

namespace {

// A stream that cannot seek, over bytes.
class ForwardOnlyFile : public SSystem::SByteBuffer {
public:
    // Only this answer changes: the bytes and Seek come from the base, which is how the test of
    // the memory caps rewinds the file between two reads.
    bool IsSeekable() override { return false; }
};

}  // namespace

TEST(SkinManager, UnseekableSkinIsReadIntoMemory) {
    std::unique_ptr<SSystem::SSmartBuffer> pArchive(skin_test::WriteSkinArchive(TestSkinFiles()));
    ASSERT_NE(pArchive, nullptr);
    ForwardOnlyFile file;
    file.ReadFromFile(pArchive.get(), static_cast<int64_t>(pArchive->GetLength()));
    MGLSkinManager manager;
    ASSERT_EQ(manager.ReadSkinFile(&file, true), 0);
    EXPECT_NE(manager.GetImage(u"small"), nullptr);
}

TEST(SkinManager, MemoryCaps) {
    std::unique_ptr<SSystem::SSmartBuffer> pArchive(skin_test::WriteSkinArchive(TestSkinFiles()));
    ASSERT_NE(pArchive, nullptr);
    const uint64_t nArchive = pArchive->GetLength();
    ForwardOnlyFile file;
    file.ReadFromFile(pArchive.get(), static_cast<int64_t>(nArchive));
    // An unseekable skin above the cap is refused.
    MGLSkinManager manager;
    // One byte less than the archive is refused and a cap equal to its size is accepted, so the
    // limit is inclusive.
    manager.SetMemoryCaps(nArchive - 1, MGLSkinManager::kMaxDeferredBytes);
    EXPECT_EQ(manager.ReadSkinFile(&file, true), 1);
    manager.SetMemoryCaps(nArchive, MGLSkinManager::kMaxDeferredBytes);
    file.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    EXPECT_EQ(manager.ReadSkinFile(&file, true), 0);
    // Deferred entries count against one cap per skin: the entries that
    // would pass it are skipped.
    const uint64_t nBig = skin_test::SolidPng(100, 50, 0xFF2040C0).size();
    const uint64_t nSmall = skin_test::SolidPng(8, 6, 0xFFC04020).size();
    // The cap fits the two pictures exactly. "same" uses the data of "big" and takes no extra
    // room, while the 13 bytes of "broken.png" come last and no longer fit.
    manager.SetMemoryCaps(MGLSkinManager::kMaxUnseekableBytes, nBig + nSmall);
    ASSERT_EQ(skin_test::ReadSkin(manager, TestSkinFiles(), false), 0);
    EXPECT_LE(manager.GetDeferredBytes(), nBig + nSmall);
    EXPECT_NE(manager.GetImage(u"big"), nullptr);
    EXPECT_NE(manager.GetImage(u"small"), nullptr);
    EXPECT_EQ(manager.GetResourceData(u"broken.png"), nullptr);
    // Skipping an entry does not end the reading: "big" is one byte too large, yet "small",
    // declared after it, is still kept.
    manager.SetMemoryCaps(MGLSkinManager::kMaxUnseekableBytes, nBig - 1);
    ASSERT_EQ(skin_test::ReadSkin(manager, TestSkinFiles(), false), 0);
    EXPECT_EQ(manager.GetImage(u"big"), nullptr);
    EXPECT_NE(manager.GetImage(u"small"), nullptr);
}

// The button holds "small" through its style, so CleanupResource must spare that object while it
// drops "big" and "same". The skin was read statically, and a dropped image is not made again on
// request: "big" gives null afterwards.
TEST(SkinManager, CleanupKeepsWhatAButtonShows) {
    MGLSkinManager manager;
    ASSERT_EQ(skin_test::ReadSkin(manager, TestSkinFiles(), true), 0);
    MirelGL::MGLImageObject* pSmall = manager.GetImage(u"small");
    ASSERT_NE(pSmall, nullptr);
    MirelGL::MGLSpriteButton button;
    MirelGL::MGLSpriteButton::ButtonStyle style;
    style.maskStatus = MirelGL::MGLSpriteButton::flagNormal;
    ASSERT_EQ(manager.ParseImageReference(&style.imgStatus[0], SSystem::SString("small")), 0);
    button.SetButtonStyle(style);
    manager.CleanupResource();
    EXPECT_EQ(manager.GetImage(u"small"), pSmall);
    EXPECT_EQ(manager.GetImage(u"big"), nullptr);
    EXPECT_EQ(manager.GetResourceCount(), 1u);
}
