// The shell and dialog natives over the scripted dialog service: filter
// lists read from VM memory, texts returned through string records, the
// text-input dialog's initial text and the progress dialog wrapper.
#include "common/vm_bindings/system/vcs_shell_natives.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/environment/environment_test_support.h"
#include "common/environment/s_shell_dialogs.h"
#include "common/vm_bindings/system/vcs_file_object.h"
#include "common/vm_bindings/vm_bindings_test_support.h"
#include "platform/ui/dialog.h"
#include "support/temp_directory.h"

using namespace VCSMirel2;
using VmBindingsTest::BindingRig;

namespace {

constexpr uint64_t kShellBadPointer = 0x7700000000000000ull;

class ShellNatives : public EnvironmentTestSupport::ScriptedService {
protected:
    // A filter list in VM memory: the entries as given, text entries
    // replaced by VM pointers to their texts.
    uint64_t FilterList(const std::vector<std::u16string>& texts, uint64_t nHeader = 1) {
        std::vector<uint64_t> entries = {nHeader};
        for (const std::u16string& text : texts) {
            entries.push_back(text.empty() ? 0 : rig.Text(text));
        }
        entries.push_back(0);
        const uint32_t nBytes = uint32_t(entries.size() * 8);
        const uint64_t p = rig.Alloc(nBytes);
        std::memcpy(rig.Host(p, nBytes), entries.data(), nBytes);
        return p;
    }
    // A string record holding a text.
    uint64_t Record(const std::u16string& text) {
        const uint64_t nRecord = rig.Alloc(16);
        VMArrayRecord r{rig.Text(text), uint32_t(text.size()), uint32_t(text.size() + 1)};
        std::memcpy(rig.Host(nRecord, 16), &r, 16);
        return nRecord;
    }

    BindingRig<> rig;
};

}  // namespace

// The chooser natives: a filter list {1, A, B, 0} gives the pair A, B; a
// cancelled chooser leaves the record as it was; a null record still runs
// the dialog.
TEST_F(ShellNatives, ChoosersReturnThroughTheRecord) {
    const struct {
        const char16_t* m_pwszNative;
        uint64_t m_nFilter;
        bool m_bChoose;
        std::string m_transcript;
    } cases[] = {
        {u"SSystem::BrowseOpenFileDialog", FilterList({u"Images", u"png;jpg"}), true,
         "choose open \"開く\" in \"/data\" [Images: *.png *.jpg] -> \"/data/x\"\n"},
        {u"SSystem::BrowseSaveFileDialog", FilterList({u"Text", u"txt", u"Any", u"bin"}), true,
         "choose save \"開く\" in \"/data\" [Text: *.txt] [Any: *.bin] (confirm overwrite) -> "
         "\"/data/x\"\n"},
        {u"SSystem::BrowseOpenFileDialog", FilterList({}, 0), true,
         "choose open \"開く\" in \"/data\" [all files: *] -> \"/data/x\"\n"},
        {u"SSystem::BrowseOpenFileDialog", 0, false,
         "choose open \"開く\" in \"/data\" [all files: *] -> cancel\n"},
        {u"SSystem::BrowseOpenFileDialog", kShellBadPointer, true,
         "choose open \"開く\" in \"/data\" [all files: *] -> \"/data/x\"\n"},
        {u"SSystem::BrowseDirectoryDialog", 0, true,
         "choose folder \"開く\" in \"/data\" -> \"/data/x\"\n"},
        {u"SSystem::BrowseDirectoryDialog", 0, false,
         "choose folder \"開く\" in \"/data\" -> cancel\n"},
    };
    for (const auto& k : cases) {
        script.Reset();
        if (k.m_bChoose) {
            script.ChooseFile("/data/x");
        } else {
            script.CancelChooser();
        }
        const uint64_t nRecord = Record(u"before");
        EXPECT_EQ(rig.Call(k.m_pwszNative,
                           {nRecord, rig.Text(u"開く"), rig.Text(u"/data"), k.m_nFilter, 0, 0}),
                  u"<null>");
        EXPECT_EQ(rig.R0(), k.m_bChoose ? 0u : 1u);
        EXPECT_EQ(rig.RecordText(nRecord), k.m_bChoose ? u"/data/x" : u"before");
        EXPECT_EQ(script.Transcript(), k.m_transcript);
    }
    // A null record: the dialog runs, its result is returned.
    script.Reset();
    script.ChooseFile("/data/y");
    EXPECT_EQ(rig.Call(u"SSystem::BrowseSaveFileDialog", {0, 0, 0, 0, 0, 0}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    for (const char16_t* pwszNative :
         {u"SSystem::BrowseDirectoryDialog", u"SSystem::BrowseOpenFileDialog",
          u"SSystem::BrowseSaveFileDialog", u"SSystem::MessageEditBox"}) {
        const std::u16string name(pwszNative + 9);
        EXPECT_EQ(rig.Call(pwszNative, {kShellBadPointer}),
                  u"invalid pointer for strInitEdit at SSystem::" + name);
    }
}

// The filter list is read entry by entry: it ends with its memory object or
// after 256 patterns, never past them; texts that do not map are empty.
TEST_F(ShellNatives, FilterListEndsWithItsMemory) {
    std::vector<std::u16string> patterns;
    // No 0 entry: the list ends with its memory object (a block of its
    // own: 150 entries, the header and 149 patterns).
    const uint64_t nText = rig.Text(u"p");
    const uint32_t nOwn = 150;
    const uint64_t nOpen = rig.Alloc(nOwn * 8);
    std::vector<uint64_t> own(nOwn, nText);
    std::memcpy(rig.Host(nOpen, nOwn * 8), own.data(), nOwn * 8);
    ASSERT_TRUE(vcsReadFilterList(rig.Ctx(), nOpen, patterns));
    EXPECT_EQ(patterns, std::vector<std::u16string>(nOwn - 1, u"p"));
    // A text pointer that does not map is an empty pattern, and the list
    // goes on while its entry is not 0.
    const uint64_t nBad = rig.Alloc(32);
    const uint64_t bad[4] = {1, kShellBadPointer, rig.Text(u"C"), 0};
    std::memcpy(rig.Host(nBad, 32), bad, 32);
    ASSERT_TRUE(vcsReadFilterList(rig.Ctx(), nBad, patterns));
    EXPECT_EQ(patterns, (std::vector<std::u16string>{u"", u"C", u""}));
    // A long list stops at the maximum.
    const uint32_t nEntries = 1000;
    const uint64_t nLong = rig.Alloc(nEntries * 8);
    std::vector<uint64_t> entries(nEntries, nText);
    std::memcpy(rig.Host(nLong, nEntries * 8), entries.data(), nEntries * 8);
    ASSERT_TRUE(vcsReadFilterList(rig.Ctx(), nLong, patterns));
    EXPECT_EQ(patterns.size(), VM_FILTER_LIST_MAXIMUM);
    // No first entry: no filter.
    EXPECT_FALSE(vcsReadFilterList(rig.Ctx(), 0, patterns));
    EXPECT_FALSE(vcsReadFilterList(rig.Ctx(), kShellBadPointer, patterns));
}

// The text-input dialog starts from the record's text and returns the
// edited one; a cancel leaves the record.
TEST_F(ShellNatives, MessageEditBoxReadsItsInitialTextFromTheRecord) {
    script.Type(SSystem::SMessageEditBoxDialog::idInput, "新しい");
    script.Press(Platform::kIdOk);
    const uint64_t nRecord = Record(u"古い");
    EXPECT_EQ(
        rig.Call(u"SSystem::MessageEditBox", {nRecord, rig.Text(u"名前は"), rig.Text(u"題"), 0, 0}),
        u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.RecordText(nRecord), u"新しい");
    EXPECT_NE(
        script.Transcript().find("show 1005 \"題\" depth 1: button 1* \"OK\" | button 2 "
                                 "\"キャンセル\" | text 1004 \"名前は\" | edit 1005 \"古い\""),
        std::string::npos)
        << script.Transcript();

    script.Reset();
    script.Press(Platform::kIdCancel);
    EXPECT_EQ(rig.Call(u"SSystem::MessageEditBox", {nRecord, 0, 0, 0, 0}), u"<null>");
    EXPECT_EQ(rig.R0(), 1u);
    EXPECT_EQ(rig.RecordText(nRecord), u"新しい");
}

// Close before Create gives 0 and does nothing; the cancel button makes
// IsCanceled -1; the texts and the status reach the dialog.
TEST_F(ShellNatives, ProgressDialogWrapper) {
    const uint64_t nDialog = rig.Add(vcs_new_object_SSystem_ProgressiveDialog(rig.Ctx(), 0));
    auto* pObject = rig.ObjectOf<ProgressiveDialogObject>(nDialog);
    ASSERT_NE(pObject, nullptr);
    EXPECT_EQ(std::u16string(pObject->GetVMClassName()), u"SSystem::ProgressiveDialog");
    EXPECT_NE(rig.ObjectOf<SSystem::SProgressiveUserInterface>(nDialog), nullptr);

    rig.R0() = 5;
    EXPECT_EQ(rig.Call(u"SSystem::ProgressiveDialog::Close", {nDialog}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(script.Transcript(), "");

    script.Press(SSystem::SProgressiveDialog::idCancel);
    EXPECT_EQ(rig.Call(u"SSystem::ProgressiveDialog::SetCaption", {nDialog, rig.Text(u"コピー")}),
              u"<null>");
    ASSERT_EQ(rig.Call(u"SSystem::ProgressiveDialog::Create", {nDialog, 0, 0}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    ASSERT_TRUE(WaitForTranscript("press 1001 2\n"));
    // The press is written down before the dialog's thread marks the cancel.
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(rig.Call(u"SSystem::ProgressiveDialog::IsCanceled", {nDialog}), u"<null>");
        if (rig.R0() != 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rig.R0(), ~uint64_t(0));
    EXPECT_EQ(rig.Call(u"SSystem::ProgressiveDialog::SetMessage", {nDialog, rig.Text(u"残り")}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.Call(u"SSystem::ProgressiveDialog::SetStatus", {nDialog, 1, 2}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.Call(u"SSystem::ProgressiveDialog::Close", {nDialog}), u"<null>");
    const std::string transcript = script.Transcript();
    EXPECT_NE(transcript.find("show 1001 \"コピー\""), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("text 1001 1000 \"残り\""), std::string::npos) << transcript;

    const uint64_t nFile = rig.Add(new FileObject());
    for (const char16_t* pwszMethod :
         {u"Create", u"Close", u"SetCaption", u"SetMessage", u"SetStatus", u"IsCanceled"}) {
        const std::u16string method(pwszMethod);
        EXPECT_EQ(rig.Call((u"SSystem::ProgressiveDialog::" + method).c_str(), {nFile}),
                  u"invalid this pointer at ProgressiveDialog::" + method);
    }
    // Released while shown: the wrapper closes the dialog.
    ASSERT_EQ(rig.Call(u"SSystem::ProgressiveDialog::Create", {nDialog, 0, 0}), u"<null>");
    rig.Vm().ReleaseObject(nDialog, nullptr);
}

// ActivateWindow never fails: without a window of that title or class
// (here, no display at all) it gives 1, with an empty title or class alike.
// OpenShellFile starts a program with its parameters in the folder.
TEST_F(ShellNatives, ActivateWindowAndOpenShellFile) {
    const struct {
        std::u16string m_title, m_class;
    } windows[] = {{u"", u"NoSuchClass"}, {u"No such title", u""}, {u"", u""}};
    for (const auto& w : windows) {
        rig.R0() = 9;
        EXPECT_EQ(rig.Call(u"SSystem::ActivateWindow", {rig.Text(w.m_title), rig.Text(w.m_class)}),
                  u"<null>");
        EXPECT_EQ(rig.R0(), 1u);
    }
    EXPECT_EQ(rig.Call(u"SSystem::ActivateWindow", {kShellBadPointer, kShellBadPointer}),
              u"<null>");

    qgx_test::TempDirectory folder;
    const std::string dir = folder.Path().string();
    EXPECT_EQ(rig.Call(u"SSystem::OpenShellFile",
                       {rig.Text(u"sh"), 0, rig.Text(u"-c \"echo started > marker.txt\""),
                        rig.Text(std::u16string(dir.begin(), dir.end()))}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    const std::filesystem::path marker = folder.Path() / "marker.txt";
    for (int i = 0; i < 2000 && !std::filesystem::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(rig.Call(u"SSystem::OpenShellFile",
                       {rig.Text(u"qgx-no-such-program"), 0, rig.Text(u"x"), 0}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 1u);
}
