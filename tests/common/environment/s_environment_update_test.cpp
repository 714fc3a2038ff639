// The start-up update against a loopback HTTPS server with a test
// certificate authority: the versions list, pending files copied and
// downloaded with CRC-32 checks, staged replacement (a failure or an
// interruption leaves the old files), hostile file-information paths, the
// journal of an interrupted replacement, confirmations and cancel.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/environment/mgl_archive_file.h"
#include "common/environment/mgl_privilege_write_client.h"
#include "common/environment/s_environment.h"
#include "common/environment/s_environment_text.h"
#include "common/system/s_file.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_http_file.h"
#include "support/http_test_server.h"
#include "support/temp_directory.h"
#include "support/write_helper_place.h"

namespace {

namespace fs = std::filesystem;
using SSystem::SEnvironment;
using SSystem::SString;

SString UpdateWide(const std::string& text) {
    return SString(text.c_str());
}
SString UpdateWide(const fs::path& path) {
    return UpdateWide(path.string());
}
std::string Narrow(const char16_t* text) {
    return SSystem::EnvironmentNarrow(text);
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a check that
// some text is absent also holds when the file does not exist.
std::string ReadAllUpdate(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
// Creates the missing folders on the way, then replaces what the file held. The stream is a
// temporary, so the data is flushed and the file closed before the function returns.
void WriteAll(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}
// The CRC-32 of the whole string in one call, starting from zlib's initial value 0. The length
// passes through a 32-bit type, which the test data of at most a few hundred thousand bytes fits
// easily.
uint32_t Crc(const std::string& data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}
// Eight upper-case digits with leading zeros, so a value of 1 becomes 00000001. The tests search
// the written XML for this exact form.
std::string Hex(uint32_t n) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", n);
    return text;
}

// The bytes of an archive holding one stored file (enciphered with the
// entry password when one is given).
std::string ArchiveBytes(const fs::path& scratch, const std::string& name, const std::string& data,
                         const char16_t* pwszKey = nullptr) {
    using Orvix::MGLArchiveFile;
    // The archive is built in a real file and read back by path at the end. If the file cannot be
    // made, the test is marked as failed and an empty string returned, which the callers check
    // with ASSERT_FALSE before they go on.
    SSystem::SFile* pFile = SSystem::SFile::OpenPlainFile(
        UpdateWide(scratch),
        SSystem::SFILE_OPEN_CREATE | SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_WRITE);
    if (pFile == nullptr) {
        ADD_FAILURE() << "cannot write " << scratch;
        return {};
    }
    // The entry is described completely before the archive is opened, because Open takes the
    // directory as an argument. DescendFile later finds the entry by the same name.
    MGLArchiveFile::Directory root;
    MGLArchiveFile::FILE_INFO info{};
    info.SetAttributes(0u);
    // The key decides both the encoding and the extra length: with a key the entry uses
    // encodeOrvixCrypt32 and 8, without one encodeRaw and 0. The two have to change together.
    info.SetEncoding(pwszKey != nullptr ? uint32_t(MGLArchiveFile::encodeOrvixCrypt32)
                                        : uint32_t(MGLArchiveFile::encodeRaw));
    info.SetExtraLength(pwszKey != nullptr ? 8 : 0);
    root.AddEntry(name.c_str(), info, nullptr);
    MGLArchiveFile archive;
    EXPECT_EQ(archive.Open(pFile, true, 0x85, &root), 0);
    // The calls go in a fixed order: enter the entry, write its data, leave it, close the archive.
    // The file is read back after Close, so the returned bytes are those of the finished archive.
    EXPECT_EQ(archive.DescendFile(UpdateWide(name), pwszKey, 1), 0);
    EXPECT_EQ(archive.Write(data.data(), uint32_t(data.size())), data.size());
    EXPECT_EQ(archive.AscendFile(), 0);
    EXPECT_EQ(archive.Close(), 0);
    return ReadAllUpdate(scratch);
}

// Records what the update shows and answers its questions as told.
class RecordingProgress : public SSystem::SProgressiveUserInterface {
public:
    int Create() override { return 0; }
    void Close() override {}
    int SetCaption(const char16_t* p) override {
        captions.push_back(Narrow(p));
        return 0;
    }
    int SetMessage(const char16_t* p) override {
        messages.push_back(Narrow(p));
        return 0;
    }
    int SetStatus(uint32_t, uint32_t) override { return 0; }
    // An empty cancelWhen counts as not cancelled. The test before the call matters, since calling
    // an empty std::function throws.
    bool IsCanceled() override { return cancelWhen && cancelWhen(*this); }
    // Gives the same answer to every question until the test changes it. Failure messages arrive
    // here too, so the tests count confirms to see both what was asked and what was reported, and
    // use kinds to tell them apart.
    int Confirm(const char16_t* pText, const char16_t*, int nKind) override {
        confirms.push_back(Narrow(pText));
        kinds.push_back(nKind);
        return answer;
    }

    // 0 agrees and 1 declines. Agreeing is the default, so a test that wants a refusal must set
    // it.
    int answer = 0;
    // Gets the recorder itself, so a test can cancel depending on what has been shown so far.
    std::function<bool(RecordingProgress&)> cancelWhen;
    std::vector<std::string> captions, messages, confirms;
    std::vector<int> kinds;
};

// The server and the folder it serves are shared by the whole suite, while the folders, the
// session, the environment and the recorder are new for each test. A test queues entries on env,
// lets ProcessPendingFiles work them off, and then looks at the game and save folders and at what
// progress recorded.
class Update : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process number in the name keeps test processes that run at the same time from
        // serving each other's files. The folder is made before the server starts with its path.
        s_files = new fs::path(fs::temp_directory_path() /
                               ("qgx-update-files-" + std::to_string(::getpid())));
        fs::create_directories(*s_files);
        s_server = new qgx_test::HttpTestServer();
        s_server->Start(true, s_files->string());
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
        // With an error code, a folder that cannot be removed does not throw out of the teardown.
        std::error_code error;
        fs::remove_all(*s_files, error);
        delete s_files;
    }
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so the tests need not check the
        // server again.
        ASSERT_NE(s_server->Port("good"), 0) << "no test server";
        // A session of the test's own, trusting the test authority, serves
        // as the default one while the test runs.
        ASSERT_EQ(session.Open(u"qgx-test"), 0);
        session.SetCertificateAuthorityFile(UpdateWide(s_server->CaFile()));
        session.SetTimeouts(10000, 10000);
        // The session is a member of the fixture and dies with it, so the earlier default is
        // remembered here and put back in TearDown. Otherwise the global pointer would dangle
        // after the test.
        savedSession = SSystem::SInternetSession::m_pisDefault;
        SSystem::SInternetSession::m_pisDefault = &session;
        game = temp.Path() / "game";
        save = temp.Path() / "save";
        fs::create_directories(game);
        fs::create_directories(save);
        // The tests find downloaded.xml, the dynamic environment and the update journal in this
        // folder. An environment that a test makes for itself needs the same call.
        env.SetSaveDirectory(env.CreateDirectoryOpener(UpdateWide(save), false, -1));
        env.SetApplicationName(u"Quillmere");
    }
    void TearDown() override { SSystem::SInternetSession::m_pisDefault = savedSession; }
    // A file served at /files/<name>; its https address.
    static SString Serve(const std::string& name, const std::string& data) {
        // The name may hold folders, as in arc/info.xml, and WriteAll makes them. The folder is
        // shared by the suite, so tests use different names to keep from overwriting each other's
        // files.
        WriteAll(*s_files / name, data);
        return Url("/files/" + name);
    }
    // Only builds the address and does not check that a file is there, which lets a test ask for
    // one that is missing.
    static SString Url(const std::string& path) { return UpdateWide(s_server->Url(path, "good")); }
    // Writes the data to the source folder and queues a copy of it to the same name under game.
    // The size is the true one, but the checksum comes from the caller, so a test can pass a wrong
    // one. The result is null when the identifier is already pending.
    SEnvironment::UPDATE_ENTRY* Copy(const std::string& name, const std::string& data,
                                     uint32_t nCrc, const std::string& id = std::string()) {
        fs::path source = temp.Path() / "source" / name;
        WriteAll(source, data);
        return env.AddCopyArchive(UpdateWide(id), UpdateWide(name), UpdateWide(game / name),
                                  UpdateWide(source), u"", nCrc, data.size());
    }
    // Finds files whose names start with .~qgx, as staged files and the journal do. Without an
    // argument it walks the whole temporary folder, which covers both game and save. When game
    // lies elsewhere, that folder must be passed as well.
    std::vector<std::string> Leftovers(const fs::path& top = fs::path()) {
        std::vector<std::string> names;
        for (const auto& entry :
             fs::recursive_directory_iterator(top.empty() ? temp.Path() : top)) {
            std::string name = entry.path().filename().string();
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix and ignores names with the text further in.
            if (name.rfind(".~qgx", 0) == 0) {
                names.push_back(entry.path().string());
            }
        }
        return names;
    }

    static inline fs::path* s_files = nullptr;
    static inline qgx_test::HttpTestServer* s_server = nullptr;
    // Members are destroyed in reverse order, so env goes before temp and session, which it works
    // with.
    SSystem::SInternetSession session;
    SSystem::SInternetSession* savedSession = nullptr;
    qgx_test::TempDirectory temp;
    fs::path game, save;
    SEnvironment env;
    RecordingProgress progress;
};

int LoadEnvironment(SEnvironment& env, const std::string& xml) {
    // The memory file is built on writable bytes, which a const string does not give, hence the
    // copy. It stays alive until the load has returned.
    std::string bytes = xml;
    SSystem::SMemoryReferenceFile file(bytes.data(), uint32_t(bytes.size()));
    return env.LoadEnvironment(&file, nullptr);
}

TEST_F(Update, VersionsListSelectsPackagesForTheCurrentVersion) {
    SString url = Serve("versions.xml",
                        "<versions>"
                        "<package condition=\"version &lt; 103\" display_name=\"Update 1.03\">"
                        "<file size=\"1024\"/><file size=\"2048\"/></package>"
                        "<package condition=\"version &gt;= 103\" display_name=\"later\"/>"
                        "</versions>");
    // Starts again from an empty environment with the given version. Reset comes first, and the
    // save directory is set again after it. The recorder is not reset, so its questions add up
    // until a test clears them.
    auto load = [&](int version, const char* extra) {
        env.Reset();
        env.SetSaveDirectory(env.CreateDirectoryOpener(UpdateWide(save), false, -1));
        std::string xml = "<script><update version=\"" + std::to_string(version) + "\" url=\"" +
                          Narrow(url) + "\" cmd=\"/bin/true %(version)\" " + extra + "/></script>";
        LoadEnvironment(env, xml);
    };
    // Version 102 meets the condition below 103 and not the one from 103 on, so just the first
    // package is offered. Its two files of 1024 and 2048 bytes make 3072, shown as 3KB.
    load(102, "must_update=\"true\"");
    progress.answer = 1;  // declined
    EXPECT_EQ(env.CheckUpdate(&progress), 2) << "must update: declining ends the application";
    ASSERT_EQ(progress.confirms.size(), 1u);
    EXPECT_NE(progress.confirms[0].find("Update 1.03 (2files, 3KB)\n"), std::string::npos)
        << progress.confirms[0];
    EXPECT_EQ(progress.confirms[0].find("later"), std::string::npos);
    EXPECT_EQ(progress.kinds[0], 1);

    // The same list and the same refusal, but without must_update the result is 0 instead of 2. A
    // result of 2 tells the application to end, either because a required update was declined or
    // because the update command was started.
    load(102, "");
    EXPECT_EQ(env.CheckUpdate(&progress), 0) << "declined without must_update: go on";
    progress.answer = 0;
    EXPECT_EQ(env.CheckUpdate(&progress), 2) << "the update command started";

    // Cleared so that index 0 is the question of the next check and not an earlier one.
    progress.confirms.clear();
    progress.answer = 1;
    // 103 is the boundary: it fails the first condition and meets the second. A package without
    // files is still offered, with zero counts.
    load(103, "");
    EXPECT_EQ(env.CheckUpdate(&progress), 0);
    ASSERT_EQ(progress.confirms.size(), 1u);
    EXPECT_NE(progress.confirms[0].find("later (0files, 0KB)"), std::string::npos);
    EXPECT_EQ(progress.confirms[0].find("Update 1.03"), std::string::npos);

    progress.confirms.clear();
    // The recorder would still decline here, so a result of 2 together with no recorded question
    // shows that nobody was asked.
    load(1, "no_confirm=\"true\"");
    EXPECT_EQ(env.CheckUpdate(&progress), 2) << "no question, the command runs";
    EXPECT_TRUE(progress.confirms.empty());

    load(102, "");
    env.Reset();  // no update source
    EXPECT_EQ(env.CheckUpdate(&progress), 0);

    // The server is the usual one, but no file of this name was written to its folder.
    SString missing = Url("/files/none.xml");
    env.SetSaveDirectory(env.CreateDirectoryOpener(UpdateWide(save), false, -1));
    LoadEnvironment(env, "<script><update version=\"1\" url=\"" + Narrow(missing) +
                             "\" cmd=\"/bin/true\"/></script>");
    EXPECT_EQ(env.CheckUpdate(&progress), 0) << "a list that cannot be read: no update";
}

TEST_F(Update, PendingFilesAreCopiedWithCRCChecksAndTrustedAfterwards) {
    std::vector<std::string> data;
    for (int i = 0; i < 5; ++i) {
        // The files differ in length and in letter, from 70000 times a to 74000 times e, so a
        // mix-up between two of them would show in the comparison.
        data.push_back(std::string(70000 + i * 1000, char('a' + i)));
        ASSERT_NE(Copy("f" + std::to_string(i) + ".dat", data.back(), Crc(data.back())), nullptr);
    }
    // One target already exists, so the run covers both replacing a file and creating one.
    WriteAll(game / "f1.dat", "old");
    // With true as the first argument the files are fetched without asking, so confirms must stay
    // empty.
    EXPECT_EQ(env.ProcessPendingFiles(true, &progress), 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ReadAllUpdate(game / ("f" + std::to_string(i) + ".dat")), data[i]);
    }
    EXPECT_TRUE(progress.confirms.empty());
    EXPECT_EQ(ReadAllUpdate(game / "uninst.log").find("f0.dat"), std::string::npos)
        << "no log named, none written";
    // The caption of a file being fetched carries its number and the total in brackets. The search
    // goes over all captions, because others may come between.
    bool bThirdOfFive = false;
    for (const std::string& caption : progress.captions) {
        bThirdOfFive = bThirdOfFive || caption.find("[3/5]") != std::string::npos;
    }
    EXPECT_TRUE(bThirdOfFive);
    EXPECT_FALSE(env.HasPendingFiles());
    EXPECT_TRUE(Leftovers().empty());
    std::string downloaded = ReadAllUpdate(save / "downloaded.xml");
    // The record in the save folder keeps the checksum, which is what lets the second round below
    // trust the files.
    EXPECT_NE(downloaded.find("crc=\"" + Hex(Crc(data[0])) + "\""), std::string::npos)
        << downloaded;

    // The same files again: the right size and an unchanged record are
    // trusted without reading or copying.
    progress.captions.clear();
    for (int i = 0; i < 5; ++i) {
        Copy("f" + std::to_string(i) + ".dat", data[i], Crc(data[i]));
    }
    // This time with false, so a file that needed fetching would lead to a question. No question
    // and no bracket in a caption together show that the files were left alone.
    EXPECT_EQ(env.ProcessPendingFiles(false, &progress), 0);
    EXPECT_TRUE(progress.confirms.empty()) << "nothing to fetch, nothing asked";
    for (const std::string& caption : progress.captions) {
        EXPECT_EQ(caption.find('['), std::string::npos) << caption;
    }
}

TEST_F(Update, CopiedFilesEnterTheInstallLog) {
    WriteAll(game / "uninst.log", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<setup/>\n");
    // The log is found through log_file in the environment, so it has to be loaded before the
    // pending files are processed.
    LoadEnvironment(
        env, "<nivolen><install log_file=\"" + (game / "uninst.log").string() + "\"/></nivolen>");
    Copy("x.dat", "x", Crc("x"));
    Copy("y.dat", "y", Crc("y"));
    EXPECT_EQ(env.ProcessPendingFiles(true, &progress), 0);
    std::string log = ReadAllUpdate(game / "uninst.log");
    EXPECT_NE(log.find("\"x.dat\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"y.dat\""), std::string::npos) << log;

    // A log that cannot be read does not fail the update.
    WriteAll(game / "uninst.log", "<setup");
    Copy("z.dat", "z", Crc("z"));
    EXPECT_EQ(env.ProcessPendingFiles(true, &progress), 0);
    EXPECT_EQ(ReadAllUpdate(game / "z.dat"), "z");
}

TEST_F(Update, RelativeTargetsOfTheDefaultEnvironmentLandInTheSaveDirectory) {
    SSystem::SEnvironmentInterface* pSaved = SSystem::SEnvironmentInterface::m_pDefault;
    // A relative target is resolved through the default environment, so env has to take that place
    // before the files are processed. It stays there for the second round, which looks up the
    // existing file the same way.
    SSystem::SEnvironmentInterface::m_pDefault = &env;
    WriteAll(temp.Path() / "source" / "r.dat", "relative");
    env.AddCopyArchive(u"", u"", u"data/r.dat", UpdateWide(temp.Path() / "source" / "r.dat"), u"",
                       Crc("relative"), 8);
    EXPECT_EQ(env.ProcessPendingFiles(true, &progress), 0);
    EXPECT_EQ(ReadAllUpdate(save / "data" / "r.dat"), "relative");
    // Found current the next time, through the environment's namespace.
    progress.captions.clear();
    env.AddCopyArchive(u"", u"", u"data/r.dat", UpdateWide(temp.Path() / "source" / "r.dat"), u"",
                       Crc("relative"), 8);
    EXPECT_EQ(env.ProcessPendingFiles(true, &progress), 0);
    for (const std::string& caption : progress.captions) {
        EXPECT_EQ(caption.find('['), std::string::npos) << caption;
    }
    // Put back before the fixture destroys env, so the global pointer does not outlive it.
    SSystem::SEnvironmentInterface::m_pDefault = pSaved;
}

TEST_F(Update, MarkedEntriesAreRecordedInTheDynamicEnvironment) {
    LoadEnvironment(env, "<script dynamic_env=\"dynamic.xml\"/>");
    ASSERT_NE(env.GetDynamicRoot(), nullptr);
    SEnvironment::UPDATE_ENTRY* pEntry = Copy("arc.dat", "archive", Crc("archive"), "arc");
    ASSERT_NE(pEntry, nullptr);
    // The mark is set on the queued entry, so it must come after adding and before processing. It
    // makes the fetched file appear as an archive element in dynamic.xml.
    pEntry->m_bDynamic = 1;
    EXPECT_EQ(Copy("arc.dat", "archive", Crc("archive"), "arc"), nullptr) << "one per identifier";
    EXPECT_EQ(env.ProcessPendingFiles(true, &progress), 0);
    std::string dynamic = ReadAllUpdate(save / "dynamic.xml");
    EXPECT_NE(dynamic.find("<archive"), std::string::npos) << dynamic;
    EXPECT_NE(dynamic.find("id=\"arc\""), std::string::npos) << dynamic;
    EXPECT_NE(dynamic.find("crc=\"" + Hex(Crc("archive")) + "\""), std::string::npos) << dynamic;
    EXPECT_NE(dynamic.find("size=\"7\""), std::string::npos) << dynamic;

    // Recorded once, however often it is fetched.
    pEntry = Copy("arc.dat", "archive", Crc("archive"), "arc");
    ASSERT_NE(pEntry, nullptr);
    pEntry->m_bDynamic = 1;
    EXPECT_EQ(env.ProcessPendingFiles(true, &progress), 0);
    dynamic = ReadAllUpdate(save / "dynamic.xml");
    // The first and the last place of the text are the same when it occurs once, so a second
    // record would make them differ.
    EXPECT_EQ(dynamic.find("<archive"), dynamic.rfind("<archive")) << dynamic;
}

// An archive that the environment file offers for loading on request, with
// an entry password: requested by the program, fetched, mounted with the
// password, and recorded in the dynamic environment for the next start,
// without the password. The next start mounts it again with the password
// that the environment file gives.
TEST_F(Update, RequestedArchivesAreRecordedWithoutTheirKey) {
    // Must match the key attribute in the XML below, since the archive is enciphered with one and
    // opened with the other.
    const char16_t* kKey = u"TopSecretKey";
    std::string bytes =
        ArchiveBytes(temp.Path() / "scratch.arc", "inside.txt", "deciphered text", kKey);
    ASSERT_FALSE(bytes.empty());
    fs::path source = temp.Path() / "source" / "req.arc";
    WriteAll(source, bytes);
    const std::string xml =
        "<script dynamic_env=\"dynamic.xml\"><archive id=\"req\" path=\"" +
        (game / "req.arc").string() + "\" key=\"TopSecretKey\" load_dynamic=\"true\" " +
        "display_name=\"Requested\"><file path=\"" + source.string() + "\" crc=\"" +
        Hex(Crc(bytes)) + "\" size=\"" + std::to_string(bytes.size()) + "\"/></archive></script>";
    // Reads through the environment and not from the archive directly, so it succeeds only if the
    // archive is mounted and the password fits. The buffer starts as zeros and one byte is held
    // back, so the text is always terminated. A missing file gives a marker that shows up in the
    // failure message.
    auto readInside = [](SEnvironment& e) {
        std::unique_ptr<SSystem::SFileInterface> file(e.OpenFile(u"inside.txt", 0x12));
        if (file == nullptr) {
            return std::string("<null>");
        }
        char text[64] = {};
        file->Read(text, sizeof text - 1);
        return std::string(text);
    };

    LoadEnvironment(env, xml);
    ASSERT_NE(env.GetDynamicRoot(), nullptr);
    // FindArchive gives a negative number for an archive that is not mounted and an index from 0
    // up otherwise. With load_dynamic the entry is not pending either until RequestArchive names
    // it.
    EXPECT_LT(env.FindArchive(u"req"), 0) << "not fetched yet";
    EXPECT_FALSE(env.HasPendingFiles());
    env.RequestArchive(u"req");
    ASSERT_TRUE(env.HasPendingFiles());
    EXPECT_EQ(env.ProcessPendingFiles(true, &progress), 0);
    ASSERT_GE(env.FindArchive(u"req"), 0);
    EXPECT_EQ(readInside(env), "deciphered text");

    const std::string dynamic = ReadAllUpdate(save / "dynamic.xml");
    EXPECT_NE(dynamic.find("id=\"req\""), std::string::npos) << dynamic;
    EXPECT_NE(dynamic.find("size=\"" + std::to_string(bytes.size()) + "\""), std::string::npos)
        << dynamic;
    // Both the value and the attribute name are looked for, so a password stored in a changed form
    // would be noticed too.
    EXPECT_EQ(dynamic.find("TopSecretKey"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("key="), std::string::npos) << dynamic;

    // The next start, with the fetched copy gone: the recorded archive is
    // fetched again and opened with the environment file's password.
    fs::remove(game / "req.arc");
    // A second environment on the same save folder stands for the next start: it shares nothing
    // with env except the files on disk.
    SEnvironment next;
    next.SetSaveDirectory(next.CreateDirectoryOpener(UpdateWide(save), false, -1));
    SSystem::SEnvironmentInterface* pSaved = SSystem::SEnvironmentInterface::m_pDefault;
    SSystem::SEnvironmentInterface::m_pDefault = &next;  // the dynamic path is in the save folder
    LoadEnvironment(next, xml);
    SSystem::SEnvironmentInterface::m_pDefault = pSaved;
    // Nobody has requested the archive from this environment. It is pending because of the record
    // in dynamic.xml.
    EXPECT_TRUE(next.HasPendingFiles());
    EXPECT_EQ(next.ProcessPendingFiles(true, &progress), 0);
    ASSERT_GE(next.FindArchive(u"req"), 0);
    EXPECT_EQ(readInside(next), "deciphered text");
    EXPECT_EQ(ReadAllUpdate(save / "dynamic.xml").find("TopSecretKey"), std::string::npos);
}

// A dynamic environment written before passwords were kept out of it loses
// them the next time it is saved.
TEST_F(Update, PasswordsOfAnOlderDynamicEnvironmentAreNotSavedAgain) {
    WriteAll(save / "dynamic.xml",
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<nivolen><archive id=\"old\" path=\"" +
                 (game / "old.arc").string() + "\" key=\"OldSecret\"/></nivolen>\n");
    SSystem::SEnvironmentInterface* pSaved = SSystem::SEnvironmentInterface::m_pDefault;
    SSystem::SEnvironmentInterface::m_pDefault = &env;
    LoadEnvironment(env, "<script dynamic_env=\"dynamic.xml\"/>");
    SSystem::SEnvironmentInterface::m_pDefault = pSaved;
    ASSERT_NE(env.GetDynamicRoot(), nullptr);
    // Shows that the old record was really read. Without this, a missing password in the saved
    // file could simply mean that the record was lost.
    ASSERT_NE(env.GetDynamicRoot()->GetChildElement(u"archive"), nullptr) << "loaded";
    // Any processing of pending files saves the dynamic environment.
    ASSERT_NE(Copy("x.dat", "x", Crc("x")), nullptr);
    EXPECT_EQ(env.ProcessPendingFiles(true, &progress), 0);
    const std::string dynamic = ReadAllUpdate(save / "dynamic.xml");
    // The record itself must survive the save, with just its key gone.
    EXPECT_NE(dynamic.find("id=\"old\""), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("OldSecret"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("key="), std::string::npos) << dynamic;
}

// The dynamic environment's path stays inside the save folder, however it
// is written.
TEST_F(Update, TheDynamicEnvironmentIsSavedOnlyInsideTheSaveFolder) {
    struct Case {
        std::string path;
        fs::path outside;  // where nothing may appear
        fs::path inside;   // where it lands, or empty when refused
    };
    // The first three climb out of the save folder, the second after entering sub and the third
    // with a backslash, and are not written. An inner dot is dropped, so sub/./inner.xml becomes
    // sub/inner.xml. An absolute path loses its root and is taken below the save folder:
    // /tmp/t/abs.xml lands in save/tmp/t/abs.xml.
    const Case cases[] = {
        {"../outside.xml", temp.Path() / "outside.xml", {}},
        {"sub/../../outside2.xml", temp.Path() / "outside2.xml", {}},
        {"..\\outside3.xml", temp.Path() / "outside3.xml", {}},
        {"sub/./inner.xml", {}, save / "sub" / "inner.xml"},
        {(temp.Path() / "abs.xml").string(), temp.Path() / "abs.xml",
         save / fs::relative(temp.Path() / "abs.xml", "/")},
    };
    const fs::path source = temp.Path() / "source" / "x.dat";
    WriteAll(source, "x");
    for (const Case& c : cases) {
        // A new environment for each case, so no dynamic path carries over from the one before.
        SEnvironment e;
        e.SetSaveDirectory(e.CreateDirectoryOpener(UpdateWide(save), false, -1));
        LoadEnvironment(e, "<script dynamic_env=\"" + c.path + "\"/>");
        ASSERT_NE(e.GetDynamicRoot(), nullptr) << c.path;
        // Any processing of pending files saves the dynamic environment.
        ASSERT_NE(e.AddCopyArchive(u"", u"", UpdateWide(game / "x.dat"), UpdateWide(source), u"",
                                   Crc("x"), 1),
                  nullptr);
        // The result is 0 for the refused paths as well: a dynamic environment that cannot be
        // saved there does not fail the update.
        EXPECT_EQ(e.ProcessPendingFiles(true, &progress), 0) << c.path;
        if (!c.outside.empty()) {
            EXPECT_FALSE(fs::exists(c.outside)) << c.path;
        }
        if (!c.inside.empty()) {
            EXPECT_TRUE(fs::exists(c.inside)) << c.path << " -> " << c.inside;
        }
    }
}

TEST_F(Update, FetchedArchivesAreMounted) {
    std::string bytes = ArchiveBytes(temp.Path() / "scratch.arc", "inside.txt", "from the archive");
    ASSERT_FALSE(bytes.empty());
    Serve("arc/pkg.arc", bytes);
    // The path in the file information is relative to the information file, so pkg.arc in
    // /files/arc/info.xml means /files/arc/pkg.arc.
    SString info = Serve("arc/info.xml", "<file path=\"pkg.arc\" crc=\"" + Hex(Crc(bytes)) +
                                             "\" size=\"" + std::to_string(bytes.size()) + "\"/>");
    ASSERT_NE(
        env.AddDownloadArchive(u"pkg", u"Package", UpdateWide(game / "pkg.arc"), info, u"", false),
        nullptr);
    EXPECT_EQ(env.ProcessPendingFiles(true, &progress), 0);
    ASSERT_GE(env.FindArchive(u"pkg"), 0);
    std::unique_ptr<SSystem::SFileInterface> file(env.OpenFile(u"inside.txt", 0x12));
    ASSERT_NE(file, nullptr);
    char text[64] = {};
    // The stored text has 16 characters. The buffer is larger and zeroed, so the rest of it ends
    // the string.
    EXPECT_EQ(file->Read(text, sizeof text), 16u);
    EXPECT_EQ(std::string(text), "from the archive");
    EXPECT_EQ(env.AddDownloadArchive(u"pkg", u"", UpdateWide(game / "x"), info, u"", false),
              nullptr)
        << "mounted already";

    // Declining the download of a newer one still mounts what is there.
    SEnvironment other;
    other.SetSaveDirectory(other.CreateDirectoryOpener(UpdateWide(save), false, -1));
    WriteAll(game / "local.arc", bytes);
    // The size of 5 does not match the archive already in place, so a download is offered.
    // Declining gives 2, yet the local archive is mounted.
    SString newer = Serve("arc/newer.xml", "<file path=\"pkg.arc\" crc=\"1\" size=\"5\"/>");
    other.AddDownloadArchive(u"local", u"", UpdateWide(game / "local.arc"), newer, u"", false);
    progress.answer = 1;
    EXPECT_EQ(other.ProcessPendingFiles(false, &progress), 2);
    EXPECT_GE(other.FindArchive(u"local"), 0);
}

TEST_F(Update, WrongCRCFailsWithoutChangingTheGame) {
    WriteAll(game / "a.dat", "old a");
    WriteAll(game / "b.dat", "old b");
    Copy("a.dat", "new a", Crc("new a"));
    // Flipping the lowest bit makes the expected checksum wrong while the data and size stay
    // right, so nothing but the CRC check can reject the file.
    Copy("b.dat", "new b", Crc("new b") ^ 1);
    EXPECT_EQ(env.ProcessPendingFiles(true, &progress), 1);
    EXPECT_EQ(ReadAllUpdate(game / "a.dat"), "old a") << "the good file waits for the whole update";
    EXPECT_EQ(ReadAllUpdate(game / "b.dat"), "old b");
    // One message for the whole failed run. Its kind is 0, where the update question in the
    // versions test has kind 1.
    ASSERT_EQ(progress.confirms.size(), 1u);
    EXPECT_EQ(progress.confirms[0], "ファイルのコピーが失敗しました");
    EXPECT_EQ(progress.kinds[0], 0);
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Update, DownloadsOverHttpsThroughFileInformation) {
    std::string data(200000, 'd');
    for (size_t i = 0; i < data.size(); ++i) {
        // The values run from 0 to 250 in steps of 7 and repeat after 251 bytes. A block lost or
        // put in the wrong place would therefore usually change the content, which a file of one
        // letter would not show.
        data[i] = char(i * 7 % 251);
    }
    Serve("pkg/data.bin", data);
    SString info = Serve("pkg/info.xml", "<file path=\"data.bin\" crc=\"" + Hex(Crc(data)) +
                                             "\" size=\"" + std::to_string(data.size()) + "\"/>");
    WriteAll(game / "data.bin", "old");
    ASSERT_NE(
        env.AddDownloadArchive(u"d", u"Data", UpdateWide(game / "data.bin"), info, u"", false),
        nullptr);
    // Refused although the target differs: the identifier alone decides.
    EXPECT_EQ(env.AddDownloadArchive(u"d", u"Data", UpdateWide(game / "x"), info, u"", false),
              nullptr)
        << "one pending entry per identifier";
    progress.answer = 0;
    EXPECT_EQ(env.ProcessPendingFiles(false, &progress), 0);
    EXPECT_EQ(ReadAllUpdate(game / "data.bin"), data);
    ASSERT_EQ(progress.confirms.size(), 1u) << "ID_CONFIRM_DOWNLOAD";
    EXPECT_NE(progress.confirms[0].find("1"), std::string::npos);
    std::string downloaded = ReadAllUpdate(save / "downloaded.xml");
    // The record holds the full address that the relative data.bin was resolved to, next to
    // info.xml.
    EXPECT_NE(downloaded.find("/files/pkg/data.bin"), std::string::npos) << downloaded;
}

TEST_F(Update, DecliningStillGivesTwoAndLeavesTheFiles) {
    // The file x.bin itself is never served. The refusal comes before its download, so just the
    // information file is needed.
    SString info = Serve("decline/info.xml", "<file path=\"x.bin\" crc=\"1\" size=\"1\"/>");
    env.AddDownloadArchive(u"", u"", UpdateWide(game / "x.bin"), info, u"", false);
    progress.answer = 1;
    EXPECT_EQ(env.ProcessPendingFiles(false, &progress), 2);
    EXPECT_FALSE(fs::exists(game / "x.bin"));
    // A declined entry is dropped and does not wait for another call.
    EXPECT_FALSE(env.HasPendingFiles());
}

TEST_F(Update, HostileFileInformationPathsAreRefused) {
    WriteAll(temp.Path() / "outside.bin", "keep");
    // Each path breaks a different rule: climbing out directly or from inside a folder, an
    // absolute path, a full address, a drive letter, an empty path, an empty segment and a dot
    // segment.
    const char* hostile[] = {"../outside.bin", "/etc/passwd", "sub/../../x",
                             "https://evil/x", "C:\\x",       "",
                             "a//b",           "./x"};
    int n = 0;
    for (const char* path : hostile) {
        SEnvironment local;
        local.SetSaveDirectory(local.CreateDirectoryOpener(UpdateWide(save), false, -1));
        RecordingProgress answers;
        // Each case gets its own information file through the counter, so no case can read the
        // answer meant for another.
        SString info = Serve("hostile" + std::to_string(n++) + ".xml",
                             std::string("<file path=\"") + path + "\" crc=\"0\" size=\"0\"/>");
        local.AddDownloadArchive(u"", u"", UpdateWide(game / "t.bin"), info, u"", true);
        EXPECT_EQ(local.ProcessPendingFiles(true, &answers), 1) << path;
        ASSERT_EQ(answers.confirms.size(), 1u) << path;
        EXPECT_EQ(answers.confirms[0], "ファイル情報をインターネットから取得出来ませんでした");
    }
    EXPECT_FALSE(fs::exists(game / "t.bin"));
    EXPECT_EQ(ReadAllUpdate(temp.Path() / "outside.bin"), "keep");
    EXPECT_TRUE(SEnvironment::IsSafeRelativePath(u"sub/data.bin"));
    // A query after the name is accepted. The interrupted download test relies on this to pass its
    // cut through the file information.
    EXPECT_TRUE(SEnvironment::IsSafeRelativePath(u"data.bin?cut=5"));
}

TEST_F(Update, InterruptedDownloadLeavesTheOldFile) {
    std::string data(300000, 'n');
    Serve("cut/data.bin", data);
    SString info =
        Serve("cut/info.xml", "<file path=\"data.bin?cut=100000\" crc=\"" + Hex(Crc(data)) +
                                  "\" size=\"" + std::to_string(data.size()) + "\"/>");
    WriteAll(game / "data.bin", "old");
    env.AddDownloadArchive(u"", u"", UpdateWide(game / "data.bin"), info, u"", false);
    EXPECT_EQ(env.ProcessPendingFiles(true, &progress), 1);
    EXPECT_EQ(ReadAllUpdate(game / "data.bin"), "old");
    ASSERT_EQ(progress.confirms.size(), 1u);
    EXPECT_EQ(progress.confirms[0], "ファイルのダウンロードが失敗しました");
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Update, CancelDuringACopyGivesOneWithoutAMessage) {
    WriteAll(game / "big.dat", "old");
    std::string data(600000, 'c');
    Copy("big.dat", data, Crc(data));
    // Becomes true once a caption with a bracket has appeared, which is when a file is being
    // fetched. The cancel thus falls into the copy and not into the checks before it.
    progress.cancelWhen = [](RecordingProgress& p) {
        for (const std::string& caption : p.captions) {
            if (caption.find('[') != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    // The result is 1, as for a failure. What tells a cancel apart is that no message was shown.
    EXPECT_EQ(env.ProcessPendingFiles(true, &progress), 1);
    EXPECT_TRUE(progress.confirms.empty());
    EXPECT_EQ(ReadAllUpdate(game / "big.dat"), "old");
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Update, JournalOfAnInterruptedReplacement) {
    // Killed after every file was staged and the journal finished: the next
    // start puts the staged files in place.
    WriteAll(game / "a.dat", "old a");
    WriteAll(game / ".~qgx-update-a.dat", "new a");
    WriteAll(game / "sub" / ".~qgx-update-b.dat", "new b");
    // Each journal line holds the staged path, a tab and the target, and a last line END marks the
    // journal as complete. The second target does not exist yet, so recovery also has to create
    // files.
    WriteAll(save / ".~qgx-update-journal",
             (game / ".~qgx-update-a.dat").string() + "\t" + (game / "a.dat").string() + "\n" +
                 (game / "sub" / ".~qgx-update-b.dat").string() + "\t" +
                 (game / "sub" / "b.dat").string() + "\nEND\n");
    EXPECT_EQ(env.RecoverInterruptedUpdate(), 0);
    EXPECT_EQ(ReadAllUpdate(game / "a.dat"), "new a");
    EXPECT_EQ(ReadAllUpdate(game / "sub" / "b.dat"), "new b");
    EXPECT_TRUE(Leftovers().empty());

    // Killed while the journal was written: the staged files go, the old
    // ones stay.
    WriteAll(game / ".~qgx-update-a.dat", "newer a");
    // The same kind of line but without END, so the list may be incomplete and must not be
    // applied. The target still holds the text from the recovery above.
    WriteAll(save / ".~qgx-update-journal",
             (game / ".~qgx-update-a.dat").string() + "\t" + (game / "a.dat").string() + "\n");
    EXPECT_EQ(env.RecoverInterruptedUpdate(), 0);
    EXPECT_EQ(ReadAllUpdate(game / "a.dat"), "new a");
    EXPECT_TRUE(Leftovers().empty());

    // A journal that names anything but staged files is not followed.
    WriteAll(game / "victim", "keep");
    // This journal is complete, so END alone is not enough: the source must also carry the name of
    // a staged file. Otherwise victim would be moved over a.dat.
    WriteAll(save / ".~qgx-update-journal",
             (game / "victim").string() + "\t" + (game / "a.dat").string() + "\nEND\n");
    env.RecoverInterruptedUpdate();
    EXPECT_EQ(ReadAllUpdate(game / "victim"), "keep");
    EXPECT_EQ(ReadAllUpdate(game / "a.dat"), "new a");
}

TEST_F(Update, WritesThroughTheHelperWhenTheEnvironmentNamesIt) {
    // The helper is started directly (no pkexec) for the test, on a game's
    // folder where it takes one.
    qgx_test::WriteHelperPlace place;
    if (place.Path().empty()) {
        // Skips before the launcher is changed, so there is nothing to restore on this way out.
        GTEST_SKIP() << "no folder where the write helper takes a root is writable";
    }
    // The game folder now lies outside the temporary one, so Leftovers has to be called for this
    // place too. Copy follows along, because it builds its target from game.
    game = place.Path() / "game";
    fs::create_directories(game);
    // The empty launcher makes the helper start directly. The call returns the earlier setting,
    // which is put back at the end because it is shared by the whole process.
    std::string savedLauncher = MirelGL::MGLPrivilegeWriteClient::SetDefaultLauncher("");
    // The quotes are written as XML entities because the line goes into an attribute. After
    // parsing they are real quotes, which keep a path with spaces together as one argument.
    std::string line = std::string("&quot;") + QGX_WRITE_HELPER + "&quot; --root &quot;" +
                       game.string() + "&quot;";
    WriteAll(game / "uninst.log", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<setup/>\n");
    LoadEnvironment(env, "<nivolen><update serv_cmd_line=\"" + line + "\"/><install log_file=\"" +
                             (game / "uninst.log").string() + "\"/></nivolen>");
    SString strLine;
    // Checks that the line can be read back from the environment, so the copies below are not made
    // without a helper line.
    ASSERT_TRUE(env.GetEnvironmentString(strLine, u"nivolen\\update\\serv_cmd_line"));

    WriteAll(game / "a.dat", "old a");
    Copy("a.dat", "new a", Crc("new a"));
    // The folder sub does not exist in the game yet, so this also covers a folder made through the
    // helper.
    Copy("sub/b.dat", "new b", Crc("new b"));
    EXPECT_EQ(env.ProcessPendingFiles(true, &progress), 0);
    EXPECT_EQ(ReadAllUpdate(game / "a.dat"), "new a");
    EXPECT_EQ(ReadAllUpdate(game / "sub" / "b.dat"), "new b");
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_TRUE(Leftovers(place.Path()).empty());
    std::string log = ReadAllUpdate(game / "uninst.log");
    EXPECT_NE(log.find("b.dat"), std::string::npos) << log;
    EXPECT_NE(log.find("a.dat"), std::string::npos) << log;

    // A target outside the helper's folders fails, and changes nothing.
    WriteAll(game / "a.dat", "old a");
    WriteAll(temp.Path() / "elsewhere.dat", "keep");
    Copy("a.dat", "newer a", Crc("newer a"));
    // Uses the source file that the Copy above has just written, whose text newer a has 7 bytes.
    // Data, size and checksum are right, so the target is what makes this entry fail.
    env.AddCopyArchive(u"", u"", UpdateWide(temp.Path() / "elsewhere.dat"),
                       UpdateWide(temp.Path() / "source" / "a.dat"), u"", Crc("newer a"), 7);
    EXPECT_EQ(env.ProcessPendingFiles(true, &progress), 1);
    // The entry for a.dat was allowed, but it is not put in place when another entry of the same
    // run fails.
    EXPECT_EQ(ReadAllUpdate(game / "a.dat"), "old a");
    EXPECT_EQ(ReadAllUpdate(temp.Path() / "elsewhere.dat"), "keep");
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_TRUE(Leftovers(place.Path()).empty());
    MirelGL::MGLPrivilegeWriteClient::SetDefaultLauncher(savedLauncher);
}

}  // namespace
