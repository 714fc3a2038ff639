// The versions list: loading, the choice of packages by their conditions,
// the package summaries, and the condition evaluator on its own.
#include "common/environment/mgl_version_downloader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/environment/mgl_version_condition.h"
#include "support/temp_directory.h"

namespace {

using MirelGL::MGLVersionCondition;
using MirelGL::MGLVersionDownloader;
using SSystem::SString;
using SSystem::SXMLDocument;

// Checks how a version number decides which packages of an XML list apply. Eval runs the condition
// evaluator alone, which answers true, false or error, and the first two tests pin down its
// grammar and its limits. The downloader tests then load a list from memory through ReadList, or
// from a file, and select packages for a version: a package is taken only when its condition comes
// out true, so an error counts the same as false. The list must be loaded before anything is
// selected from it.
int Eval(const char16_t* text, int64_t version) {
    return MGLVersionCondition::Evaluate(text, -1, version);
}

void ReadList(MGLVersionDownloader& downloader, const char* xml) {
    // The length leaves out the terminating null, so the parser sees only the XML itself.
    ASSERT_EQ(downloader.GetDocument().ReadBytes(reinterpret_cast<const uint8_t*>(xml),
                                                 static_cast<uint32_t>(std::strlen(xml))),
              0);
}

TEST(MGLVersionCondition, Table) {
    struct Case {
        const char16_t* text;
        int64_t version;
        int expected;
    };
    const int T = MGLVersionCondition::resultTrue, F = MGLVersionCondition::resultFalse,
              E = MGLVersionCondition::resultError;
    // A plain number is true when it is not zero, so "version" holds for -1 and fails for 0.
    // Arithmetic keeps the usual order: (102 - 100) * 2 is 4, and -16 >> 2 is -4 because the sign
    // is kept. Booleans and numbers do not mix, so "true + 1" and "true == 1" are errors, as are
    // bit operations on fractions, assignments, calls, strings and text left over after a full
    // expression.
    const Case cases[] = {
        {u"version < 103", 102, T},
        {u"version < 103", 103, F},
        {u"version >= 103", 102, F},
        {u"version>=100&&version!=101", 102, T},
        {u"version>=100&&version!=101", 101, F},
        {u"version == 101 || version == 102", 102, T},
        {u"!(version <= 101)", 102, T},
        {u"(version - 100) * 2 == 4", 102, T},
        {u"version % 2 == 0 ? 1 : 0", 102, T},
        {u"version % 2 == 0 ? 1 : 0", 101, F},
        {u"version / 0", 102, E},
        {u"0 && version / 0", 102, F},  // the right side is not evaluated
        {u"1 || version / 0", 102, T},
        {u"0x10 == 16 && (1 << 4) == 16 && (-16 >> 2) == -4 && (6 & 3) == 2", 1, T},
        {u"(5 | 2) == 7 && (5 ^ 1) == 4 && ~0 == -1", 1, T},
        {u"version < 102.5", 102, T},
        {u"1.5e1 == 15", 0, T},
        {u"version", 0, F},
        {u"version", -1, T},
        {u"true", 0, T},
        {u"false", 0, F},
        {u"version < 103;", 102, T},
        {u"", 102, E},
        {u"   ", 102, E},
        {u"version <", 102, E},
        {u"version < 103 103", 102, E},
        {u"System.exit(0)", 102, E},
        {u"version = 5", 102, E},
        {u"version++", 102, E},
        {u"(version", 102, E},
        {u"true + 1", 102, E},
        {u"true == 1", 102, E},
        {u"1.5 & 1", 102, E},
        {u"99999999999999999999", 0, E},
        {u"9223372036854775807 + 1 < 0", 0, T},  // integers wrap around
        {u"-9223372036854775807 - 1 == -9223372036854775807 - 1", 0, T},
        {u"(-9223372036854775807 - 1) / -1 < 0", 0, T},
        {u"\"text\"", 0, E},
    };
    for (const Case& c : cases) {
        // Each UTF-16 unit is cut down to a char for the failure message, which loses nothing
        // because the conditions in the table are ASCII.
        std::u16string text(c.text);
        EXPECT_EQ(Eval(c.text, c.version), c.expected)
            << std::string(text.begin(), text.end()) << " with version " << c.version;
    }
}

TEST(MGLVersionCondition, BoundsDepthLengthAndSteps) {
    // The expression is well formed, so only its nesting can make it fail: 200 levels are refused,
    // while the 20 levels further down still evaluate.
    std::u16string deep(200, u'(');
    deep += u"1";
    deep += std::u16string(200, u')');
    std::string reason;
    EXPECT_EQ(MGLVersionCondition::Evaluate(deep.c_str(), -1, 0, &reason),
              MGLVersionCondition::resultError);
    EXPECT_NE(reason.find("deep"), std::string::npos);

    std::u16string shallow(20, u'(');
    shallow += u"1";
    shallow += std::u16string(20, u')');
    EXPECT_EQ(Eval(shallow.c_str(), 0), MGLVersionCondition::resultTrue);

    // An even number of negations of 1 would come out true, so the error shows that a limit
    // stopped the evaluation.
    std::u16string nots(100000, u'!');
    nots += u"1";
    EXPECT_EQ(Eval(nots.c_str(), 0), MGLVersionCondition::resultError);

    // This makes 2001 characters that add up to 1001 without any nesting. It passes under the
    // default step budget and fails when the last argument lowers the budget to 100.
    std::u16string sum = u"1";
    for (int i = 0; i < 1000; ++i) {
        sum += u"+1";
    }
    EXPECT_EQ(Eval(sum.c_str(), 0), MGLVersionCondition::resultTrue);
    // Emptied so that the text searched below can come only from the next call.
    reason.clear();
    EXPECT_EQ(MGLVersionCondition::Evaluate(sum.c_str(), -1, 0, &reason, 100),
              MGLVersionCondition::resultError);
    EXPECT_NE(reason.find("budget"), std::string::npos);
}

TEST(MGLVersionDownloader, RuntimeClass) {
    MGLVersionDownloader downloader;
    EXPECT_STREQ(downloader.GetRuntimeClass()->m_pszClassName, "MirelGL::MGLVersionDownloader");
    EXPECT_TRUE(downloader.IsKindOf(&VSLObject::m_RuntimeClass));
}

TEST(MGLVersionDownloader, SelectsByCondition) {
    MGLVersionDownloader downloader;
    // The entities stand for < and >, which the parser restores before the condition is evaluated.
    // For version 102, "one" and "three" hold and "two" does not; a package without a condition,
    // one whose condition divides by zero, and an element that is not a package are all passed
    // over.
    ReadList(downloader,
             "<versions>"
             "<package condition=\"version &lt; 103\" display_name=\"one\"/>"
             "<package condition=\"version &gt;= 103\" display_name=\"two\"/>"
             "<package display_name=\"no condition\"/>"
             "<package condition=\"version / 0\" display_name=\"raises\"/>"
             "<package condition=\"version == 102\" display_name=\"three\"/>"
             "<other condition=\"1\"/>"
             "</versions>");
    MGLVersionDownloader::PackageList packages;
    packages.Add(nullptr);  // emptied first
    // The count covers only the two matches, and they stand in document order.
    ASSERT_EQ(downloader.SelectPackages(packages, 102), 2u);
    EXPECT_EQ(packages.GetAt(0)->GetAttribute(u"display_name"), u"one");
    EXPECT_EQ(packages.GetAt(1)->GetAttribute(u"display_name"), u"three");
    // For 103, "one" fails because 103 < 103 is false, and "three" wants exactly 102, which leaves
    // "two".
    EXPECT_EQ(downloader.SelectPackages(packages, 103), 1u);
    EXPECT_EQ(packages.GetAt(0)->GetAttribute(u"display_name"), u"two");
}

TEST(MGLVersionDownloader, ListWithoutVersionsSelectsNothing) {
    MGLVersionDownloader downloader;
    ReadList(downloader, "<other><package condition=\"1\"/></other>");
    MGLVersionDownloader::PackageList packages;
    // The condition would hold, but packages are looked for only under a "versions" element.
    EXPECT_EQ(downloader.SelectPackages(packages, 1), 0u);
    EXPECT_EQ(packages.GetLength(), 0u);
}

TEST(MGLVersionDownloader, ReadPackage) {
    MGLVersionDownloader downloader;
    ReadList(downloader,
             "<versions><package version=\"4294967401\" display_name=\"Update 1.03\" "
             "description=\"fixes\"><file size=\"1024\"/><file size=\"2048\"/>"
             "<note/><file/></package><package/></versions>");
    SXMLDocument* pVersions = downloader.GetDocument().GetChildElement(u"versions");
    ASSERT_NE(pVersions, nullptr);
    MGLVersionDownloader::PACKAGE_INFO info;
    EXPECT_EQ(downloader.ReadPackage(info, pVersions->GetChildAt(0)), 0);
    EXPECT_EQ(info.m_nVersion, 105u);  // the low 32 bits of 0x100000069
    EXPECT_EQ(info.m_strDisplayName, u"Update 1.03");
    EXPECT_EQ(info.m_strDescription, u"fixes");
    // The "note" element is not counted. The file without a size is counted but adds nothing to
    // the total: 1024 + 2048 + 0 = 3072.
    EXPECT_EQ(info.m_nFileCount, 3u);
    EXPECT_EQ(info.m_nTotalSize, 3072u);

    // The same structure is used again, so each field must be reset and not added to. A package
    // without attributes or files still reads successfully.
    EXPECT_EQ(downloader.ReadPackage(info, pVersions->GetChildAt(1)), 0);
    EXPECT_EQ(info.m_nVersion, 0u);
    EXPECT_TRUE(info.m_strDisplayName.IsEmpty());
    EXPECT_EQ(info.m_nFileCount, 0u);
    EXPECT_EQ(info.m_nTotalSize, 0u);
}

TEST(MGLVersionDownloader, LoadFromFile) {
    qgx_test::TempDirectory folder;
    std::filesystem::path path = folder.Path() / "versions.xml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Load opens it.
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<versions><package condition=\"version&lt;103\"/></versions>\n";
    MGLVersionDownloader downloader;
    EXPECT_EQ(downloader.Load(SString(path.string().c_str())), 0);
    MGLVersionDownloader::PackageList packages;
    EXPECT_EQ(downloader.SelectPackages(packages, 102), 1u);
    EXPECT_NE(downloader.Load(SString((folder.Path() / "missing.xml").string().c_str())), 0);
    // The failed load did not leave the earlier list in place: the version that selected one
    // package before now selects none.
    EXPECT_EQ(downloader.SelectPackages(packages, 102), 0u);
}

}  // namespace
