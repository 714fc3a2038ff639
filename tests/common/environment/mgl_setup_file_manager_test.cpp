// The environment's install log: finding and creating directory and file
// elements, and loading and saving the log as a file.
#include "common/environment/mgl_setup_file_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "common/base/text/vsl_stream_buffer.h"
#include "common/system/s_string.h"
#include "support/temp_directory.h"

using MirelGL::MGLSetupFileManager;

namespace {

// Drives an install log, held as an XML tree, through lookups that create what they do not find,
// and then through a trip to disk and back. Each test builds its own manager, so elements made in
// one test are not seen by another. Most checks compare element pointers: a second lookup that
// returns the same pointer proves the first element was reused and not duplicated. LoadText and
// kLog give a starting tree where a test needs one, and PathOf turns an element's stored path into
// a string that can be compared.
std::u16string PathOf(const EDescription* p) {
    return std::u16string(p->GetAttribute(u"path", u"").GetText());
}

// Load and Save are given UTF-16 paths while the temporary folder yields narrow ones, so SString
// converts them, and the text is copied out before it goes away.
std::u16string SetupWide(const std::string& s) {
    SSystem::SString str(s.c_str());
    return std::u16string(str.GetText());
}

// The manager with a log read from XML text.
void LoadText(MGLSetupFileManager& manager, const std::string& text) {
    EStreamBuffer buffer;
    // The space is filled first and committed with the same byte count, and only then handed to
    // the reader. A failed ASSERT leaves just this helper, so the calling test would run on with
    // whatever the manager holds.
    uint8_t* p = buffer.GetWriteBuffer(uint32_t(text.size()));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, text.data(), text.size());
    buffer.Commit(uint32_t(text.size()));
    ASSERT_EQ(manager.GetDocument().ReadDescription(buffer, VSL_DESCRIPTION_DETECT, 1), 0);
}

// The stored spellings differ in case from the lookups below, and the file's path has two
// components, so both ways of matching can be tried on it.
const char kLog[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<setup>\r\n"
    "\t<directory path=\"Data\">\r\n"
    "\t\t<file path=\"sub\\Old.png\"/>\r\n"
    "\t</directory>\r\n"
    "</setup>\r\n";

TEST(MGLSetupFileManager, RuntimeClass) {
    MGLSetupFileManager manager;
    EXPECT_STREQ(manager.GetClassName(), "MirelGL::MGLSetupFileManager");
    EXPECT_TRUE(manager.IsKindOf(&VSLObject::m_RuntimeClass));
}

TEST(MGLSetupFileManager, LogWithoutSetupGainsOne) {
    MGLSetupFileManager manager;
    EDescription* pSetup = manager.GetDirectoryElement(u"");
    ASSERT_NE(pSetup, nullptr);
    EXPECT_EQ(std::u16string(pSetup->GetTag().GetText()), u"setup");
    EXPECT_EQ(manager.GetDirectoryElement(nullptr), pSetup);
    // Both the empty and the null path mean the root element, and asking twice did not add a
    // second one.
    EXPECT_EQ(manager.GetDocument().GetContentCount(), 1u);
}

TEST(MGLSetupFileManager, NestedPathsExtendTheirParents) {
    MGLSetupFileManager manager;
    LoadText(manager, kLog);
    EDescription* pData = manager.GetDirectoryElement(u"data");
    ASSERT_NE(pData, nullptr);
    EXPECT_EQ(PathOf(pData), u"Data");
    // A trailing separator does not count as another component.
    EXPECT_EQ(manager.GetDirectoryElement(u"DATA\\"), pData);

    // "Data" covers the start of the path, which leaves "Image\a.png": the last component becomes
    // the file and the rest a new directory under "Data".
    EDescription* pFile = manager.GetFileElement(u"data\\Image\\a.png");
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(std::u16string(pFile->GetTag().GetText()), u"file");
    EXPECT_EQ(PathOf(pFile), u"a.png");
    EDescription* pImage = pFile->GetParent();
    EXPECT_EQ(PathOf(pImage), u"Image");
    // A directory made by a lookup carries this mark; the "Data" element read from kLog has none.
    EXPECT_EQ(std::u16string(pImage->GetAttribute(u"created", u"").GetText()), u"1");
    EXPECT_EQ(pImage->GetParent(), pData);
    // Either separator, any ASCII case: the same elements.
    EXPECT_EQ(manager.GetFileElement(u"DATA/image/A.PNG"), pFile);
    EXPECT_EQ(manager.GetDirectoryElement(u"data/image"), pImage);
}

TEST(MGLSetupFileManager, PrefixNeedsASeparatorAfterIt) {
    MGLSetupFileManager manager;
    LoadText(manager, kLog);
    // "database" starts with the letters of "Data", but the next character is "b" and not a
    // separator, so a new directory is made under "setup".
    EDescription* pFile = manager.GetFileElement(u"database\\x");
    EDescription* pDatabase = pFile->GetParent();
    EXPECT_EQ(PathOf(pDatabase), u"database");
    EXPECT_EQ(pDatabase->GetParent(), manager.GetDirectoryElement(u""));
    EXPECT_EQ(PathOf(pFile), u"x");
}

TEST(MGLSetupFileManager, MissingComponentsMakeOneElement) {
    MGLSetupFileManager manager;
    EDescription* pDeep = manager.GetDirectoryElement(u"a\\b/c");
    // The separators are stored as they were given, mixed or not.
    EXPECT_EQ(PathOf(pDeep), u"a\\b/c");
    EXPECT_EQ(pDeep->GetParent(), manager.GetDirectoryElement(u""));
    // Found again as a whole; a path below it extends it.
    EXPECT_EQ(manager.GetDirectoryElement(u"A\\B/C"), pDeep);
    EDescription* pBelow = manager.GetDirectoryElement(u"a\\b/c\\d");
    EXPECT_EQ(pBelow->GetParent(), pDeep);
    EXPECT_EQ(PathOf(pBelow), u"d");
}

TEST(MGLSetupFileManager, FilesAreRecordedOnceAndMatchedByTheirLastComponent) {
    MGLSetupFileManager manager;
    LoadText(manager, kLog);
    EDescription* pData = manager.GetDirectoryElement(u"Data");
    const uint32_t nBefore = pData->GetContentCount();
    // "sub\Old.png" answers to old.png.
    EDescription* pOld = manager.GetFileElement(u"data\\OLD.PNG");
    // The entry keeps its stored path; only its last component was compared.
    EXPECT_EQ(PathOf(pOld), u"sub\\Old.png");
    EXPECT_EQ(MGLSetupFileManager::FindFileElement(pData, u"old.png"), pOld);
    EXPECT_EQ(pData->GetContentCount(), nBefore);
    EDescription* pNew = manager.GetFileElement(u"data\\new.txt");
    EXPECT_EQ(manager.GetFileElement(u"Data\\New.TXT"), pNew);
    // Two lookups of the new name added one element.
    EXPECT_EQ(pData->GetContentCount(), nBefore + 1);
    // Unlike GetFileElement, this call only searches: a miss or a null directory gives null and
    // adds nothing.
    EXPECT_EQ(MGLSetupFileManager::FindFileElement(pData, u"missing.txt"), nullptr);
    EXPECT_EQ(MGLSetupFileManager::FindFileElement(nullptr, u"x"), nullptr);
    // A bare name lands under "setup".
    EDescription* pTop = manager.GetFileElement(u"readme.txt");
    EXPECT_EQ(pTop->GetParent(), manager.GetDirectoryElement(u""));
}

TEST(MGLSetupFileManager, SavesAndLoadsTheLog) {
    qgx_test::TempDirectory folder;
    const std::u16string path = SetupWide(folder / "sub/dir/install.log");
    {
        MGLSetupFileManager manager;
        manager.GetFileElement(u"Data\\image\\a.png");
        // "Data\image" was recorded as one element, so "Data" alone matches nothing and becomes a
        // second directory beside it.
        manager.GetFileElement(u"Data\\b.txt");
        ASSERT_EQ(manager.Save(path.c_str()), 0);
    }
    std::ifstream in(folder / "sub/dir/install.log", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With a start position of 0, rfind can match only at the very beginning, so this tests for a
    // prefix.
    EXPECT_EQ(text.rfind("<?xml", 0), 0u);
    EXPECT_NE(text.find("<setup>"), std::string::npos);
    EXPECT_NE(text.find("created=\"1\""), std::string::npos);

    MGLSetupFileManager again;
    ASSERT_EQ(again.Load(path.c_str()), 0);
    // The missing components were made one element.
    EDescription* pImage = again.GetDirectoryElement(u"data\\image");
    EXPECT_EQ(PathOf(pImage), u"Data\\image");
    EXPECT_NE(MGLSetupFileManager::FindFileElement(pImage, u"A.PNG"), nullptr);
    EXPECT_NE(MGLSetupFileManager::FindFileElement(again.GetDirectoryElement(u"data"), u"b.txt"),
              nullptr);
    // Loading replaces what was held.
    ASSERT_EQ(again.Load(path.c_str()), 0);
    EXPECT_EQ(again.GetDocument().GetContentCount(), 1u);
}

TEST(MGLSetupFileManager, UnopenablePathsFail) {
    qgx_test::TempDirectory folder;
    MGLSetupFileManager manager;
    EXPECT_EQ(manager.Load(SetupWide(folder / "missing.log").c_str()), 1);
    { std::ofstream blocker(folder / "plain"); }
    // "plain" is an ordinary file, so no directory of that name can be made to hold the log.
    EXPECT_EQ(manager.Save(SetupWide(folder / "plain/install.log").c_str()), 1);
}

}  // namespace
