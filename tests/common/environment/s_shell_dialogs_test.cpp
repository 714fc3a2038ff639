// Language variants, the shell helpers, the selection dialogs and the
// text-input dialog (scripted dialog service).
#include "common/environment/s_shell_dialogs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/environment/environment_test_support.h"
#include "common/environment/s_environment_text.h"
#include "platform/io/child_process.h"
#include "platform/ui/message_box.h"
#include "support/temp_directory.h"

namespace {

using EnvironmentTestSupport::ScriptedService;
using SSystem::SString;

// Sets the language for one scope.
class LanguageScope {
public:
    // The old language is saved in the initializer, before the body overwrites the global. The
    // destructor puts it back, so scopes can be nested.
    explicit LanguageScope(SSystem::LanguageType language) : m_saved(SSystem::g_languageTarget) {
        SSystem::g_languageTarget = language;
    }
    ~LanguageScope() { SSystem::g_languageTarget = m_saved; }

private:
    SSystem::LanguageType m_saved;
};

// Copies the chosen text while the language is still set, and turns a null result into "(null)" so
// that the table can compare it like the others.
std::u16string Selected(const char16_t* text, int language) {
    LanguageScope scope{SSystem::LanguageType(language)};
    const char16_t* p = SSystem::SelectLanguageText(text);
    return p != nullptr ? std::u16string(p) : u"(null)";
}

TEST(SelectLanguageText, PicksTheVariantOfTheLanguage) {
    // ESC "[en]" English, Japanese untagged, then the empty end segment.
    static const char16_t kBilingual[] = u"\x1b[en]Update now?\0今すぐ更新しますか？\0";
    // Each segment ends with \0, and the literal's own terminator adds the empty segment that
    // closes the list.
    static const char16_t kTagged[] = u"\x1b[en]English\0\x1b[jp]日本語\0";
    static const char16_t kEnglishOnly[] = u"\x1b[en]English only\0";
    static const char16_t kNoBracket[] = u"\x1b[en\0既定\0";
    // When no variant is tagged for the language, the result is the untagged segment or the "jp"
    // one, whichever the text has. With neither, the whole text comes back with its tag still in
    // front, as for kEnglishOnly in language 0.
    struct Case {
        const char16_t* text;
        int language;
        std::u16string expected;
    } cases[] = {
        {kBilingual, 1, u"Update now?"},
        {kBilingual, 0, u"今すぐ更新しますか？"},  // the untagged segment
        {kTagged, 0, u"日本語"},
        {kTagged, 1, u"English"},
        {kTagged, 2, u"日本語"},                     // no such language: the "jp" variant
        {kEnglishOnly, 0, u"\x1b[en]English only"},  // no "jp" variant: the whole text
        {kBilingual, 2, u"今すぐ更新しますか？"},
        {u"plain text", 1, u"plain text"},
        {u"", 0, u""},
        {kNoBracket, 1, u"既定"},  // a tag without its bracket matches nothing
        {nullptr, 0, u"(null)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Selected(c.text, c.language), c.expected) << "language " << c.language;
    }
    // Also shows that the scopes opened by Selected have put the language back.
    EXPECT_EQ(SSystem::g_languageTarget, SSystem::languageJapanese);  // the default
}

// Builds the string from pointer and length, so that the embedded and closing zero bytes are
// compared too.
std::string FilterText(const char16_t* const* filters) {
    SSystem::SArray<uint8_t> bytes = SSystem::MakeFileFilterText(filters);
    return std::string(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetLength());
}

TEST(FileFilterText, PairsBecomeDescriptionsAndPatterns) {
    // Entries come in pairs, a description and then extensions separated by semicolons; a null
    // pointer ends the list.
    static const char16_t* const kImages[] = {u"Images", u"png;jpg", nullptr};
    static const char16_t* const kTwo[] = {u"画像", u"png", u"Empty", u"", nullptr};
    static const char16_t* const kNone[] = {nullptr};
    using namespace std::string_literals;
    // The s suffix keeps the literal's full length. As a plain C string it would end at the first
    // \0 and the patterns would go unchecked.
    EXPECT_EQ(FilterText(kImages), "Images\0*.png;*.jpg\0\0"s);
    // An empty extension still makes a pattern, "*.", whereas an empty or null list falls back to
    // "all files".
    EXPECT_EQ(FilterText(kTwo), "画像\0*.png\0Empty\0*.\0\0"s);
    EXPECT_EQ(FilterText(kNone), "all files\0*.*\0\0"s);
    EXPECT_EQ(FilterText(nullptr), "all files\0*.*\0\0"s);
}

TEST(OpenShellFile, StartsProgramsWithArgumentsAndWaitsWhenAsked) {
    // Filled with values the call would not leave behind, so the checks show that it really writes
    // both fields.
    SSystem::SHELL_RESULT result{0xFFFFFFFF, 0xFFFFFFFF};
    EXPECT_EQ(
        SSystem::OpenShellFile(u"-c \"exit 7\"", u"sh", nullptr, SSystem::shellExeSync, &result),
        0);
    EXPECT_EQ(result.m_nFlags, SSystem::shellResultSuccess | SSystem::shellResultExitCode);
    EXPECT_EQ(result.m_nExitCode, 7u);

    EXPECT_EQ(SSystem::OpenShellFile(u"", u"true", nullptr, 0, &result), 0);
    // Without shellExeSync there is no exit code to report, so only the success flag is set and
    // m_nExitCode isn't looked at.
    EXPECT_EQ(result.m_nFlags, SSystem::shellResultSuccess);  // not waited for

    qgx_test::TempDirectory folder;
    SString dir = SSystem::EnvironmentWide(folder.Path().string());
    // The third argument is the working folder: the command writes here.txt by a relative name,
    // and the test finds it in that folder. It has to be waited for, as the file is read straight
    // afterwards.
    EXPECT_EQ(SSystem::OpenShellFile(u"-c \"pwd > here.txt\"", u"sh", dir.GetText(),
                                     SSystem::shellExeSync | SSystem::shellNoConsole, &result),
              0);
    std::ifstream here(folder / "here.txt");
    std::string line;
    std::getline(here, line);
    // The temporary path may run through symbolic links, so it is resolved before being compared
    // with what the shell printed.
    EXPECT_EQ(line, std::filesystem::canonical(folder.Path()).string());

    EXPECT_EQ(SSystem::OpenShellFile(u"x", u"qgx-no-such-program", nullptr, 0, &result), 1);
    // A failed start clears the flags left by the call before; the next line shows that the result
    // pointer may be null.
    EXPECT_EQ(result.m_nFlags, 0u);
    EXPECT_EQ(SSystem::OpenShellFile(u"x", u"qgx-no-such-program", nullptr, 0, nullptr), 1);
}

TEST(OpenShellFile, DocumentsGoToTheDesktopOpenerAndOptionsAreRefused) {
    qgx_test::TempDirectory folder;
    std::string opener = folder / "xdg-open";
    {
        std::ofstream script(opener);
        // The script records its arguments and exits with 4. printf repeats its format for each
        // argument, so an address split at its space would leave "更新|ページ|" instead of a single
        // closing bar.
        script << "#!/bin/sh\nprintf '%s|' \"$@\" > " << (folder / "args.txt") << "\nexit 4\n";
    }
    // Without execute permission the script could not be started as a program.
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    // PATH is changed for a child process only. The temporary folder comes first in it, so this
    // xdg-open is found before an installed one.
    Platform::ChildProcess child;
    ASSERT_TRUE(child.StartFunction(
        [] {
            SSystem::SHELL_RESULT result{};
            // A leading "-" would be an option of the opener.
            if (SSystem::OpenShellFile(u"--help", nullptr, nullptr, SSystem::shellExeSync,
                                       &result) != 1 ||
                result.m_nFlags != 0) {
                return 10;
            }
            if (SSystem::OpenShellFile(u"https://example.invalid/更新 ページ", nullptr, nullptr,
                                       SSystem::shellExeSync, &result) != 0) {
                return 11;
            }
            // Codes 10 to 12 name the step that failed; on success the opener's own exit code is
            // passed on, which is the 4 expected below.
            return result.m_nFlags == 3 ? int(result.m_nExitCode) : 12;
        },
        {"PATH=" + folder.Path().string() + ":/usr/bin:/bin"}));
    EXPECT_EQ(child.Wait(20000), 4) << child.Errors();
    std::ifstream args(folder / "args.txt");
    std::string text;
    std::getline(args, text);
    EXPECT_EQ(text, "https://example.invalid/更新 ページ|");  // one argument
}

TEST(ActivateWindow, FindsNothingWithoutADisplay) {
    // The scripted and terminal services have no windows to raise.
    ASSERT_EQ(Platform::StartDialogService(Platform::DialogBackendKind::Scripted),
              Platform::DialogBackendKind::Scripted);
    EXPECT_EQ(SSystem::ActivateWindow(nullptr, u""), 1);
    EXPECT_EQ(SSystem::ActivateWindow(u"Quillmere", u"ZavraQGX_GameWindow"), 1);
    // This test started the service itself, not through the fixture, so it also has to stop it.
    Platform::StopDialogService();
}

class SelectionDialogs : public ScriptedService {};

TEST_F(SelectionDialogs, FolderAndFileChoicesWithTheirCaptionsAndFilters) {
    static const char16_t* const kImages[] = {u"Images", u"png;jpg", nullptr};
    // Queued answers are used up in order, one for each dialog call below: folder, open, save and
    // finally the cancelled open.
    script.ChooseFile("/data/セーブ");
    script.ChooseFile("/data/a.png");
    script.ChooseFile("/data/new.txt");
    script.CancelChooser();
    SString path(u"before");
    // A null caption gives the built-in title, and the empty one in the next call does the same;
    // only "書き出し" is shown as passed.
    EXPECT_EQ(SSystem::BrowseDirectoryDialog(path, nullptr, u"/data", 0x55, nullptr), 0);
    EXPECT_EQ(path, u"/data/セーブ");
    EXPECT_EQ(SSystem::BrowseOpenFileDialog(path, u"", u"/data", kImages, nullptr), 0);
    EXPECT_EQ(path, u"/data/a.png");
    EXPECT_EQ(SSystem::BrowseSaveFileDialog(path, u"書き出し", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(path, u"/data/new.txt");
    EXPECT_EQ(SSystem::BrowseOpenFileDialog(path, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(path, u"/data/new.txt");  // a cancel leaves it
    // A null folder is recorded as "" and null filters as "all files". Only the save dialog asks
    // to confirm an overwrite.
    EXPECT_EQ(script.Transcript(),
              "choose folder \"ディレクトリ選択\" in \"/data\" -> \"/data/セーブ\"\n"
              "choose open \"ファイルを開く\" in \"/data\" [Images: *.png *.jpg] -> "
              "\"/data/a.png\"\n"
              "choose save \"書き出し\" in \"\" [all files: *] (confirm overwrite) -> "
              "\"/data/new.txt\"\n"
              "choose open \"ファイルを開く\" in \"\" [all files: *] -> cancel\n");
}

class TextInput : public ScriptedService {};

TEST_F(TextInput, OkReturnsTheTypedTextAndCancelKeepsTheOld) {
    // Typing and the press are queued first, because MessageEditBox returns only after the dialog
    // has ended.
    script.Type(SSystem::SMessageEditBoxDialog::idInput, "新しい名前");
    script.Press(Platform::kIdOk);
    SString text(u"古い名前");
    EXPECT_EQ(SSystem::MessageEditBox(text, u"名前を入力してください", nullptr, 0, nullptr), 0);
    EXPECT_EQ(text, u"新しい名前");
    // The edit control opens with the caller's old text, and the null title is replaced by
    // "文字列入力".
    EXPECT_EQ(script.Transcript(),
              "show 1005 \"文字列入力\" depth 1: button 1* \"OK\" | button 2 \"キャンセル\" | "
              "text 1004 \"名前を入力してください\" | edit 1005 \"古い名前\"\n"
              "type 1005 1005 \"新しい名前\"\n"
              "press 1005 1\n"
              "end 1005 -> 1\n");

    // Four ways to end without OK. Each must return 1 and leave the caller's string alone, even
    // after something was typed. The last queues no input at all, and the dialog must still end as
    // a cancel.
    struct Case {
        const char* name;
        void (*act)(Platform::DialogScript&);
    } cases[] = {
        {"cancel button", [](Platform::DialogScript& s) { s.Press(Platform::kIdCancel); }},
        {"close box", [](Platform::DialogScript& s) { s.Cancel(); }},
        {"typed then cancelled",
         [](Platform::DialogScript& s) {
             s.Type(SSystem::SMessageEditBoxDialog::idInput, "捨てる");
             s.Press(Platform::kIdCancel);
         }},
        {"no input left", [](Platform::DialogScript&) {}},
    };
    for (const Case& c : cases) {
        script.Reset();
        c.act(script);
        SString kept(u"そのまま");
        EXPECT_EQ(SSystem::MessageEditBox(kept, u"", u"題", 0, nullptr), 1) << c.name;
        EXPECT_EQ(kept, u"そのまま") << c.name;
    }
}

// 300 letters and three Japanese characters make 303, enough to show up a short fixed buffer. The
// non-ASCII ending also checks that the tail survives the conversions in both directions.
TEST_F(TextInput, LongTextsComeBackWhole) {
    std::string typed;
    for (int i = 0; i < 300; ++i) {
        typed += char('a' + i % 26);
    }
    typed += "終わり";
    script.Type(SSystem::SMessageEditBoxDialog::idInput, typed);
    script.Press(Platform::kIdOk);
    SString text;
    EXPECT_EQ(SSystem::MessageEditBox(text, u"長い", u"題", 0, nullptr), 0);
    EXPECT_EQ(SSystem::EnvironmentNarrow(text.GetText()), typed);
}

TEST(TextInputLayout, StylesAndAMissingMessageReshapeTheDialog) {
    using SSystem::SMessageEditBoxDialog;
    // Bit 0x01 makes the input multi-line and 48 units taller, moving the buttons from 48 to 96
    // and the height from 70 to 118. 0x02 selects numbers and 0x04 a password, so 0x05 combines
    // two styles. Leaving out the message removes one control and moves everything up by 12, as in
    // 118 - 12 = 106.
    struct Case {
        uint32_t style;
        bool message;
        int height;  // dialog units
        int inputY, inputHeight, buttonY;
        uint32_t inputStyle;
        size_t controls;
    } cases[] = {
        {0, true, 70, 24, 12, 48, 0, 4},
        {0x05, true, 118, 24, 60, 96, Platform::kControlMultiLine | Platform::kControlPassword, 4},
        {0x02, true, 70, 24, 12, 48, Platform::kControlNumber, 4},
        {0, false, 58, 12, 12, 36, 0, 3},  // shorter by the message's height
        {0x01, false, 106, 12, 60, 84, Platform::kControlMultiLine, 3},
    };
    for (const Case& c : cases) {
        Platform::DialogTemplate t = SMessageEditBoxDialog::MakeTemplate(c.style, c.message);
        SCOPED_TRACE(testing::Message() << "style " << c.style << " message " << c.message);
        EXPECT_EQ(t.width, 293);
        EXPECT_EQ(t.height, c.height);
        // Stops the test on a wrong count, because the checks below index the controls directly.
        ASSERT_EQ(t.controls.size(), c.controls);
        // The checks depend on the template's order: OK first, cancel second and the input last,
        // whether or not there is a message between them.
        const Platform::ControlTemplate& input = t.controls.back();
        EXPECT_EQ(input.id, SMessageEditBoxDialog::idInput);
        EXPECT_EQ(input.rect.y, c.inputY);
        EXPECT_EQ(input.rect.height, c.inputHeight);
        EXPECT_EQ(input.style, c.inputStyle);
        EXPECT_EQ(t.controls[0].rect.y, c.buttonY);  // OK
        EXPECT_EQ(t.controls[1].rect.y, c.buttonY);  // cancel
        // The buttons move only vertically; their x positions are the same for every style.
        EXPECT_EQ(t.controls[0].rect.x, 180);
        EXPECT_EQ(t.controls[1].rect.x, 234);
    }
}

TEST(TextInputLayout, RuntimeClass) {
    // A default-constructed dialog is enough here, as the class data doesn't need it to be shown.
    SSystem::SMessageEditBoxDialog dialog;
    EXPECT_STREQ(dialog.GetRuntimeClass()->m_pszClassName, "SSystem::SMessageEditBoxDialog");
}

}  // namespace
