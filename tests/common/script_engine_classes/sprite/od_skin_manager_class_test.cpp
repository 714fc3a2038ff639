// "SkinManager": skin archives written by the test with the archive writer,
// read by scripts run through ondrel_run_engine; the resources taken from
// them and the images they lend.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/script_classes/script_class_test_support.h"
#include "mglx_skin_test_support.h"
#include "support/temp_directory.h"

using ScriptClassTest::ScriptCase;

namespace {

// One small skin that the cases share: two images, a bold text style of size 20, and a page with a
// background and one rectangle. The scripts expect these IDs and numbers, so a change here has to
// be made there too.
const char kSkinManagerIndex[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<skin>\n"
    " <resource>\n"
    "  <image id=\"bg\" src=\"bg.png\"/>\n"
    "  <image id=\"dot\" src=\"dot.png\"/>\n"
    " </resource>\n"
    " <declare_style>\n"
    "  <style id=\"caption\"><font face=\"Caption\" size=\"20\" bold=\"true\"/>"
    "</style>\n"
    " </declare_style>\n"
    " <page id=\"title\" bg=\"bg\"><rectangle id=\"r\" x=\"1\" y=\"2\" width=\"3\" height=\"4\"/>"
    "</page>\n"
    "</skin>\n";

// Writes the skin archive into the folder; its path.
std::string WriteSkinManagerArchive(const qgx_test::TempDirectory& folder) {
    // The writer returns a buffer that the caller owns, held here until the function ends.
    std::unique_ptr<SSystem::SSmartBuffer> pArchive(
        skin_test::WriteSkinArchive({{"system.inf", skin_test::TextBytes(kSkinManagerIndex)},
                                     {"bg.png", skin_test::SolidPng(64, 48, 0xFF2040C0)},
                                     {"dot.png", skin_test::SolidPng(2, 2, 0xFFFFFFFF)}}));
    // Not an ASSERT, since those can't be used in a function that returns a value. After a failure
    // the code goes on with an empty file, and the cases then fail too.
    EXPECT_NE(pArchive, nullptr);
    std::vector<uint8_t> bytes(pArchive != nullptr ? pArchive->GetLength() : 0);
    if (!bytes.empty()) {
        // Rewinds the buffer, so that reading starts at the first byte wherever the writer left
        // the position.
        pArchive->Seek(0, SSystem::SFILE_SEEK_BEGIN);
        pArchive->Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    const std::string path = (folder.Path() / "test.skin").string();
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // closed before its path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

// Takes the cases by value because it writes the archive's path into their scripts.
void RunSkinCases(std::vector<ScriptCase> cases) {
    // Stays until the function returns, so the files exist while the scripts run.
    qgx_test::TempDirectory folder;
    const std::string path = WriteSkinManagerArchive(folder);
    // The archive's first 200 bytes: the signature and no whole index.
    {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> head(200);
        in.read(head.data(), std::streamsize(head.size()));
        // gcount is the number of bytes really read, so a shorter archive would not be padded with
        // zeros.
        std::ofstream(path + ".part", std::ios::binary).write(head.data(), in.gcount());
    }
    for (ScriptCase& c : cases) {
        // The two characters alone are replaced, so "$S.part" and "$S.missing" become names beside
        // the archive. The search goes on from the start of the path just put in, so that path
        // must not contain the mark itself.
        for (size_t i = c.script.find("$S"); i != std::string::npos; i = c.script.find("$S", i)) {
            c.script.replace(i, 2, path);
        }
    }
    ScriptClassTest::RunScriptCases(cases);
}

}  // namespace

// Tells late loading from early loading by calling cleanupResource first. With the path alone the
// image is still made on request afterwards. With true the images were made at loading, cleanup
// drops the unused ones, and they are not made again.
TEST(ODSkinManagerScripts, Reading) {
    // An unknown or empty ID gives null. Reading the cut archive gives false and also leaves no
    // "bg" from the skin before, so a failed read does not bring the old one back. A formed page
    // stays usable after the manager is gone. Its background gives it the width 64, and its child
    // count is 2 although the index lists a single rectangle.
    RunSkinCases({
        {"loadSkinFile with the path alone reads the resources on first use",
         "SkinManager s = new SkinManager(); print(s.loadSkinFile(\"$S\"));\n"
         "s.cleanupResource(); Image bg = s.getImageAs(\"bg\");\n"
         "print(bg != null, bg.getImageSize().w, bg.getImageSize().h);\n"
         "print(s.getImageAs(\"nothing\"), s.getImageAs(\"\"), s.getImageAs(\"bg\") != null);\n"
         "print(s.loadSkinFile(\"$S.missing\"), s.loadSkinFile(\"$S\", false));\n",
         "true\ntrue 64 48\nnull null true\nfalse true\n", ""},
        {"loadSkinFile with fStaticRsrc true makes the resources at once",
         "SkinManager s = new SkinManager(); print(s.loadSkinFile(\"$S\", true));\n"
         "s.cleanupResource(); print(s.getImageAs(\"bg\"), s.getImageAs(\"dot\"));\n",
         "true\nnull null\n", ""},
        {"readSkinFile from a RandomAccessFile, and from an InputStream",
         // An InputStream is a buffered file, whose reads end right after
         // the byte 0x1A, which the archive's signature holds: the archive
         // opens through it all the same.
         "SkinManager s = new SkinManager();\n"
         "print(s.readSkinFile(new RandomAccessFile(\"$S\", \"r\")),\n"
         "      s.getImageAs(\"dot\").getImageSize().w);\n"
         "print(s.readSkinFile(new RandomAccessFile(\"$S\", \"r\"), true),\n"
         "      s.getImageAs(\"bg\") != null);\n"
         "print(s.readSkinFile(new InputStream(\"$S\"), true),\n"
         "      s.getImageAs(\"bg\").getImageSize().h);\n"
         "print(s.readSkinFile(new InputStream(\"$S\")), s.getImageAs(\"dot\").getImageSize().w);\n"
         "Sprite p = s.createFormedPage(\"title\"); print(p.getItemAs(\"r\").getID());\n"
         "print(s.readSkinFile(new InputStream(\"$S.part\")), s.getImageAs(\"bg\"));\n",
         "true 2\ntrue true\ntrue 48\ntrue 2\nr\nfalse null\n", ""},
        {"readSkinFile with neither raises the argument error and gives no value",
         "SkinManager s = new SkinManager(); print(s.loadSkinFile(\"$S\"));\n"
         "boolean b = s.readSkinFile(null);\n",
         "true\n", "SkinManager.readSkinFile の引数が InputStream ではありません"},
        {"text styles and formed pages",
         "SkinManager s = new SkinManager(); s.loadSkinFile(\"$S\");\n"
         "TextSprite.TextStyle c = s.getTextStyleAs(\"caption\");\n"
         "print(c.font.strFace, c.font.nSize, c.font.nStyles, c.boxAlign);\n"
         "print(s.getTextStyleAs(\"none\"), s.createFormedPage(\"none\"));\n"
         "Sprite p = s.createFormedPage(\"title\");\n"
         "print(p.getChildCount(), p.getItemAs(\"r\").getID(), p.getImageSize().w);\n"
         "s = null; print(p.getItemAs(\"r\") != null);\n",
         "Caption 20 2 0\nnull null\n2 r 64\ntrue\n", ""},
    });
}

// The manager owns the images it hands out. A script's Image object can outlive the picture behind
// it, and a method called on it then raises an error.
TEST(ODSkinManagerScripts, LentImages) {
    // cleanupResource spares "bg", which a variable still holds, and drops "dot".
    // removeSkinResource, loading another skin and the end of the manager do not wait for holders:
    // the next getImageSize on the old object fails. In the second case the manager gives a new
    // "dot" although the old object is dead. In the third, dropping the last reference to the
    // manager is enough.
    RunSkinCases({
        {"cleanupResource keeps an image a script holds; removeSkinResource takes it",
         "SkinManager s = new SkinManager(); s.loadSkinFile(\"$S\", true);\n"
         "Image bg = s.getImageAs(\"bg\"); s.cleanupResource();\n"
         "print(bg.getImageSize().w, s.getImageAs(\"bg\") != null, s.getImageAs(\"dot\"));\n"
         "s.removeSkinResource(); print(s.getImageAs(\"bg\")); bg.getImageSize();\n",
         "64 true null\nnull\n", "this が Image ではありません"},
        {"the next skin takes the images of the last one",
         "SkinManager s = new SkinManager(); s.loadSkinFile(\"$S\");\n"
         "Image dot = s.getImageAs(\"dot\"); s.loadSkinFile(\"$S\");\n"
         "print(s.getImageAs(\"dot\") != null); dot.getImageSize();\n",
         "true\n", "this が Image ではありません"},
        {"the images live as long as the skin manager",
         "SkinManager s = new SkinManager(); s.loadSkinFile(\"$S\");\n"
         "Image dot = s.getImageAs(\"dot\"); s = null; dot.getImageSize();\n",
         "", "this が Image ではありません"},
    });
}
