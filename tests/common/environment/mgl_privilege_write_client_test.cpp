// The privileged write client with its helper program, started directly (no
// pkexec) as a child process: files written, replaced only when complete,
// renamed and removed inside the game's folder, and every path outside it
// refused. Run as root, the helper works on a game folder that belongs to an
// unprivileged user ("nobody"), as it does for a player: system folders are
// refused as roots, no set-ID bit and no file with another name is taken
// over, requests stay within the protocol's limits, a killed helper's
// temporaries go, and only the user who started it may talk to it.
#include "common/environment/mgl_privilege_write_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/environment/mgl_privilege_write_protocol.h"
#include "platform/core/error_code.h"
#include "platform/io/directory.h"
#include "platform/io/child_process.h"
#include "platform/net/local_socket.h"
#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;
namespace PW = MirelGL::PrivilegeWrite;
using MirelGL::MGLPrivilegeWriteClient;
using SSystem::SString;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

SString Wide(const fs::path& path) {
    return SString(path.string().c_str());
}

class PrivilegeWriteTest : public testing::Test {
protected:
    void SetUp() override {
        game = folder.Path() / "game";
        outside = folder.Path() / "outside";
        fs::create_directories(game / "data");
        fs::create_directories(outside);
        GiveAway();
        client.SetLauncher("");
        client.SetTimeouts(30000, 10000);
    }
    // As root, hands the game's folder with everything in it to "nobody", as
    // a game installed for the player belongs to another user than root.
    void GiveAway() {
        if (Platform::CurrentUserId() == 0) {
            ASSERT_EQ(Platform::RunProgram({"chown", "-R", "65534:65534", game.string()}), 0);
        }
    }
    std::string CommandLine() const {
        return std::string("\"") + QGX_WRITE_HELPER + "\" --root \"" + game.string() + "\"";
    }
    int Start() { return client.Start(SString(CommandLine().c_str())); }

    qgx_test::TempDirectory folder;
    fs::path game, outside;
    MGLPrivilegeWriteClient client;
};

TEST_F(PrivilegeWriteTest, NotStartedFailsWithoutSending) {
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.OpenFile(Wide(game / "a")), 1);
    EXPECT_EQ(client.WriteFile("x", 1), 0u);
    EXPECT_EQ(client.RemoveFile(Wide(game / "a")), 1);
    EXPECT_EQ(client.RenameFile(Wide(game / "a"), Wide(game / "b")), 1);
    EXPECT_EQ(client.QueryLength(), 0u);
    EXPECT_EQ(client.SeekFile(0, SSystem::SFILE_SEEK_END), 0u);
    EXPECT_EQ(client.SetEndOfFile(), 1);
    MGLPrivilegeWriteClient::File file(&client);
    EXPECT_EQ(file.Write("x", 1), 0u);
    EXPECT_EQ(file.GetLength(), 0u);
    EXPECT_EQ(file.SetEndOfFile(), 1);
    EXPECT_EQ(client.Stop(), 0);
    EXPECT_FALSE(fs::exists(game / "a"));
}

TEST_F(PrivilegeWriteTest, WritesThroughTheHelper) {
    std::ofstream(game / "data" / "old.bin") << "the old content, longer than the new";
    ASSERT_EQ(Start(), 0);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_NE(client.GetServerProcessId(), 0);
    EXPECT_EQ(Start(), 1);  // already connected: no second helper

    ASSERT_EQ(client.OpenFile(Wide(game / "data" / "old.bin")), 0);
    MGLPrivilegeWriteClient::File file(&client);
    EXPECT_TRUE(file.IsKindOf(&SSystem::SFileInterface::m_RuntimeClass));
    EXPECT_EQ(file.Write("new content", 11), 11u);
    EXPECT_EQ(file.GetLength(), 11u);
    EXPECT_EQ(file.Seek(4, SSystem::SFILE_SEEK_BEGIN), 4u);
    EXPECT_EQ(file.GetPosition(), 4u);
    EXPECT_EQ(file.SetEndOfFile(), 0);
    EXPECT_EQ(file.GetLength(), 4u);
    char buffer[4];
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);
    // Not in place until the next file is opened or the helper stops.
    EXPECT_EQ(ReadAll(game / "data" / "old.bin"), "the old content, longer than the new");

    // Missing folders are made; a write larger than one request goes in parts.
    ASSERT_EQ(client.OpenFile(Wide(game / "new" / "deep" / "big.bin")), 0);
    EXPECT_EQ(ReadAll(game / "data" / "old.bin"), "new ");
    std::string big(PW::kMaxRequestData * 2 + 12345, 'q');
    EXPECT_EQ(client.WriteFile(big.data(), static_cast<uint32_t>(big.size())), big.size());
    EXPECT_EQ(client.Stop(), 0);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(ReadAll(game / "new" / "deep" / "big.bin"), big);
    for (const auto& entry : fs::recursive_directory_iterator(game)) {
        EXPECT_EQ(entry.path().filename().string().rfind(".~qgxw", 0), std::string::npos)
            << "a temporary stayed: " << entry.path();
    }
}

TEST_F(PrivilegeWriteTest, RenamesAndRemoves) {
    std::ofstream(game / "data" / "staged") << "staged";
    std::ofstream(game / "data" / "target") << "target";
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(client.RenameFile(Wide(game / "data" / "staged"), Wide(game / "data" / "target")), 0);
    EXPECT_EQ(ReadAll(game / "data" / "target"), "staged");
    EXPECT_FALSE(fs::exists(game / "data" / "staged"));
    EXPECT_NE(client.RenameFile(Wide(game / "data" / "target"), Wide(game / "moved")), 0)
        << "a rename stays inside one folder";
    EXPECT_EQ(client.RemoveFile(Wide(game / "data" / "target")), 0);
    EXPECT_FALSE(fs::exists(game / "data" / "target"));
    EXPECT_NE(client.RemoveFile(Wide(game / "data" / "target")), 0);

    // Removing the file being written drops it.
    ASSERT_EQ(client.OpenFile(Wide(game / "data" / "partial")), 0);
    EXPECT_EQ(client.WriteFile("part", 4), 4u);
    EXPECT_EQ(client.RemoveFile(Wide(game / "data" / "partial")), 0x2u) << "it was never there";
    client.Stop();
    EXPECT_FALSE(fs::exists(game / "data" / "partial"));
}

TEST_F(PrivilegeWriteTest, RefusesPathsOutsideTheGameFolder) {
    std::ofstream(outside / "victim") << "keep";
    fs::create_directory_symlink(outside, game / "link");
    ASSERT_EQ(Start(), 0);
    const fs::path hostile[] = {
        outside / "victim",
        outside / "new",
        game / ".." / "outside" / "victim",
        game / "data" / ".." / ".." / "outside" / "new",
        game / "link" / "victim",
        game / "link" / "new",
        fs::path("/etc/qgx-write-helper-test"),
        game,  // the root itself is no file
    };
    for (const fs::path& path : hostile) {
        EXPECT_NE(client.OpenFile(Wide(path)), 0) << path;
        EXPECT_NE(client.RemoveFile(Wide(path)), 0) << path;
    }
    EXPECT_NE(client.RenameFile(Wide(outside / "victim"), Wide(outside / "renamed")), 0);
    EXPECT_EQ(client.WriteFile("x", 1), 0u) << "no file is open";
    client.Stop();
    EXPECT_EQ(ReadAll(outside / "victim"), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

TEST_F(PrivilegeWriteTest, QuotedProgramWithSpaces) {
    fs::path spaced = folder.Path() / "a folder" / "write helper";
    fs::create_directories(spaced.parent_path());
    fs::copy_file(QGX_WRITE_HELPER, spaced);
    std::string line = "\"" + spaced.string() + "\"   --root \"" + game.string() + "\"";
    ASSERT_EQ(client.Start(SString(line.c_str())), 0);
    EXPECT_EQ(client.OpenFile(Wide(game / "x")), 0);
    client.Stop();
    EXPECT_TRUE(fs::exists(game / "x"));
}

TEST_F(PrivilegeWriteTest, ProgramThatEndsOrNeverAnswers) {
    // A program that ends at once: Start fails without waiting for the time limit.
    EXPECT_EQ(client.Start(u"/bin/true"), 1);
    EXPECT_FALSE(client.IsConnected());
    // One that never connects: the time limit ends the wait.
    client.SetTimeouts(300, 1000);
    EXPECT_EQ(client.Start(u"/bin/sleep 30"), 1);
    // The helper without a root refuses to run.
    EXPECT_EQ(client.Start(SString((std::string("\"") + QGX_WRITE_HELPER + "\"").c_str())), 1);
}

// The helper on its own, driven through the socket as the client would, with
// requests the client never sends.
class RawHelper {
public:
    ~RawHelper() { Platform::RemoveSocketFolder(m_folder, m_socketPath); }

    // Starts the helper with the arguments (the socket added) and accepts its
    // connection.
    bool Start(std::vector<std::string> arguments,
               const std::vector<std::string>& environment = {}) {
        if (!Platform::MakePrivateFolder(&m_folder)) {
            return false;
        }
        m_socketPath = m_folder + "/s";
        if (!Platform::LocalListen(m_socketPath, &m_listener)) {
            return false;
        }
        arguments.insert(arguments.begin(), QGX_WRITE_HELPER);
        arguments.push_back("--socket");
        arguments.push_back(m_socketPath);
        if (!process.StartProgram(arguments, environment)) {
            return false;
        }
        // Until it connects, or ends without connecting.
        for (int nWaited = 0; nWaited < 20000; nWaited += 50) {
            int nPeer = 0;
            if (Platform::LocalAccept(m_listener, 50, &m_connection, &nPeer)) {
                return nPeer == process.ProcessId();
            }
            if (process.Wait(0) != -1) {
                return false;
            }
        }
        return false;
    }
    // Sends a request; false when the helper no longer reads.
    bool Send(uint32_t code, const std::string& data, uint32_t parameter = 0) {
        return SendHead(code, data.size(), parameter) &&
               Platform::LocalSendAll(m_connection, data.data(), data.size(), 5000);
    }
    // Sends a request's head alone, with the size of data it claims.
    bool SendHead(uint32_t code, uint64_t size, uint32_t parameter = 0) {
        PW::Head h;
        h.code = code;
        h.parameter = parameter;
        h.sequence = ++m_nSequence;
        h.size = size;
        uint8_t head[PW::kRecordSize];
        PW::EncodeHead(h, head);
        return Platform::LocalSendAll(m_connection, head, sizeof head, 5000);
    }
    // The next answer; false when the link ended first.
    bool Receive(PW::Answer* a) {
        uint8_t record[PW::kRecordSize] = {};
        if (!Platform::LocalReceiveAll(m_connection, record, sizeof record, 10000)) {
            return false;
        }
        *a = PW::DecodeAnswer(record);
        return true;
    }
    // A request and its answer: the result, or ~0u when none came. An
    // answer is read even when the helper stopped reading the request's data.
    uint32_t Ask(uint32_t code, const std::string& data, uint32_t parameter = 0,
                 uint64_t* pValue = nullptr) {
        PW::Answer a;
        Send(code, data, parameter);
        if (!Receive(&a)) {
            return ~0u;
        }
        EXPECT_EQ(a.sequence, m_nSequence);
        if (pValue != nullptr) {
            *pValue = a.value;
        }
        return a.result;
    }
    // The hello that names the process at this end.
    uint32_t Hello(int nProcess = Platform::CurrentProcessId()) {
        std::string pid(4, '\0');
        PW::Put32(reinterpret_cast<uint8_t*>(pid.data()), static_cast<uint32_t>(nProcess));
        return Ask(PW::requestHello, pid);
    }
    void Close() { m_connection.Close(); }

    Platform::ChildProcess process;

private:
    std::string m_folder, m_socketPath;
    Platform::LocalSocket m_listener, m_connection;
    uint32_t m_nSequence = 0;
};

// UTF-16 units of a path, as requests carry them.
std::string Units(const std::string& path) {
    std::string units;
    for (char c : path) {
        units += c;
        units += '\0';
    }
    return units;
}

std::string OpenData(const std::string& path) {
    std::string data(4, '\0');
    data[0] = char(0x85);
    return data + Units(path);
}

std::string Offset(int64_t n) {
    std::string data(8, '\0');
    PW::Put64(reinterpret_cast<uint8_t*>(data.data()), static_cast<uint64_t>(n));
    return data;
}

// The temporaries left in a folder.
std::vector<std::string> Temporaries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(".~qgxw", 0) == 0) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

// Cut off in the middle of a file, the helper leaves the old file as it was.
TEST_F(PrivilegeWriteTest, HelperCutOffLeavesTheOldFile) {
    std::ofstream(game / "data" / "file") << "old";
    RawHelper helper;
    ASSERT_TRUE(helper.Start({"--root", game.string()}));
    EXPECT_EQ(helper.Hello(), 0u);
    EXPECT_EQ(helper.Ask(PW::requestOpen, OpenData((game / "data" / "file").string())), 0u);
    uint64_t nWritten = 0;
    EXPECT_EQ(helper.Ask(PW::requestWrite, "new content", 0, &nWritten), 0u);
    EXPECT_EQ(nWritten, 11u);
    // Unknown requests are refused, the link stays.
    EXPECT_EQ(helper.Ask(0x8100, ""), Platform::kErrorInvalidFunction);

    helper.Close();  // cut off without a word
    EXPECT_EQ(helper.process.Wait(10000), 1);
    EXPECT_EQ(ReadAll(game / "data" / "file"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(game / "data"), fs::directory_iterator()), 1);
}

// What the file system says of an entry (without following a link).
Platform::EntryInformation Entry(const fs::path& path) {
    Platform::EntryInformation info;
    Platform::DirectoryHandle folder = nullptr;
    if (Platform::OpenDirectory(path.parent_path().c_str(), &folder) == Platform::kErrorSuccess) {
        Platform::QueryEntryAt(folder, path.filename().c_str(), &info);
        Platform::CloseDirectory(folder);
    }
    return info;
}

// New content takes the old file's owner and permissions, but never its
// set-user-ID or set-group-ID bit; a file with another name somewhere (such
// as a set-user-ID program of the system's) is not replaced at all.
TEST_F(PrivilegeWriteTest, SetIdBitsAreDroppedAndLinkedFilesRefused) {
    std::ofstream(game / "data" / "tool") << "old tool";
    std::ofstream(game / "data" / "shared") << "old shared";
    std::ofstream(game / "data" / "plain") << "old plain";
    GiveAway();
    fs::permissions(game / "data" / "tool", fs::perms(06755));
    fs::permissions(game / "data" / "plain", fs::perms(0640));
    // A program of the system's, set-user-ID root, with a second name in the
    // game's folder.
    std::ofstream(outside / "program") << "system program";
    fs::permissions(outside / "program", fs::perms(04755));
    fs::create_hard_link(outside / "program", game / "data" / "linked");
    const Platform::EntryInformation program = Entry(outside / "program");

    ASSERT_EQ(Start(), 0);
    struct Case {
        const char* name;
        int result;
        uint32_t mode;  // after the update
    };
    const Case cases[] = {
        {"tool", 0, 0755},
        {"plain", 0, 0640},
        {"linked", Platform::kErrorAccessDenied, 04755},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client.OpenFile(Wide(game / "data" / c.name)), c.result) << c.name;
        EXPECT_EQ(client.WriteFile("new", 3), c.result == 0 ? 3u : 0u) << c.name;
    }
    // A second name made while the helper runs is refused too.
    fs::create_hard_link(game / "data" / "shared", outside / "shared");
    EXPECT_EQ(client.OpenFile(Wide(game / "data" / "shared")), int(Platform::kErrorAccessDenied));
    client.Stop();

    for (const Case& c : cases) {
        const Platform::EntryInformation info = Entry(game / "data" / c.name);
        EXPECT_EQ(info.mode, c.mode) << c.name;
        EXPECT_EQ(ReadAll(game / "data" / c.name),
                  c.result == 0 ? std::string("new") : std::string("system program"))
            << c.name;
        if (Platform::CurrentUserId() == 0 && c.result == 0) {
            EXPECT_EQ(info.owner, 65534u) << c.name;
            EXPECT_EQ(info.group, 65534u) << c.name;
        }
    }
    const Platform::EntryInformation after = Entry(outside / "program");
    EXPECT_EQ(after.id, program.id);
    EXPECT_EQ(after.owner, program.owner);
    EXPECT_EQ(after.links, 2u);
    EXPECT_EQ(ReadAll(game / "data" / "shared"), "old shared");
    EXPECT_TRUE(Temporaries(game / "data").empty());
}

// A root that is the file system's, a folder of the system's programs,
// libraries, configuration or state, inside one or holding one, missing, or
// no folder, is refused before the helper reaches its socket; a game's
// folder under /opt, /usr/games, /srv or a home folder is not.
TEST(PrivilegeWriteRoots, SystemFoldersAreRefused) {
    struct Case {
        const char* root;
        bool refused;
    };
    const Case cases[] = {
        {"/", true},
        {"/etc", true},
        {"/etc/ssh", true},
        {"/bin", true},
        {"/sbin", true},
        {"/lib", true},
        {"/lib64", true},
        {"/libx32/x", true},
        {"/boot", true},
        {"/root", true},
        {"/root/game", true},
        {"/proc", true},
        {"/proc/1", true},
        {"/sys", true},
        {"/dev", true},
        {"/dev/shm", true},
        {"/run", true},
        {"/usr", true},
        {"/usr/bin", true},
        {"/usr/sbin", true},
        {"/usr/lib", true},
        {"/usr/lib/x86_64-linux-gnu", true},
        {"/usr/libexec", true},
        {"/usr/local", true},
        {"/usr/local/bin", true},
        {"/usr/local/lib/game", true},
        {"/usr/share", true},
        {"/usr/share/polkit-1/actions", true},
        {"/var", true},
        {"/var/lib", true},
        {"/var/lib/game", true},
        {"/var/log", true},
        {"/var/spool/cron", true},
        {"/opt", false},
        {"/opt/game", false},
        {"/usr/games", false},
        {"/usr/share/games/quillmere", false},
        {"/usr/local/games", false},
        {"/var/games", false},
        {"/srv/game", false},
        {"/home/player/game", false},
        {"/tmp/game", false},
        {"/library", true},  // "lib*" stands for every name beginning so
        {"/optional", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PW::IsSystemFolder(PW::SplitPath(c.root)), c.refused) << c.root;
    }

    // The program itself, on the folders of this machine: refused with the
    // message and status 2, or accepted (it then fails to reach no socket).
    qgx_test::TempDirectory folder;
    fs::create_directories(folder.Path() / "game");
    std::ofstream(folder.Path() / "file") << "x";
    fs::create_directory_symlink("/etc", folder.Path() / "etc-link");
    fs::create_directory_symlink("/usr/lib", folder.Path() / "lib-link");
    struct Run {
        std::string root;
        int status;
        std::string message;
    };
    std::vector<Run> runs = {
        {(folder.Path() / "game").string(), 1, "cannot reach"},
        {(folder.Path() / "etc-link").string(), 2, "a system folder cannot be a root: "},
        {(folder.Path() / "lib-link").string(), 2, "a system folder cannot be a root: "},
        {(folder.Path() / "missing").string(), 2, "a root must be an existing folder: "},
        {(folder.Path() / "file").string(), 2, "a root must be an existing folder: "},
        {"relative/game", 2, "a root must be an absolute folder: "},
    };
    for (const Case& c : cases) {
        if (fs::is_directory(c.root)) {
            runs.push_back({c.root, c.refused ? 2 : 1,
                            c.refused ? "a system folder cannot be a root: " : "cannot reach"});
        }
    }
    for (const Run& run : runs) {
        Platform::ChildProcess helper;
        ASSERT_TRUE(helper.StartProgram({QGX_WRITE_HELPER, "--root", "/opt", "--root", run.root,
                                         "--socket", (folder.Path() / "no-socket").string()}));
        EXPECT_EQ(helper.Wait(20000), run.status) << run.root;
        const std::string expected =
            run.status == 2 ? "qgx-write-helper: " + run.message + run.root + "\n" : run.message;
        EXPECT_NE(helper.Errors().find(expected), std::string::npos)
            << run.root << ": " << helper.Errors();
    }
}

// Requests beyond the protocol's limits: a path longer than kMaxPathUnits
// units, more data than a request of its code carries, an empty path. A
// request that claims more data than its code may carry is refused unread
// and ends the link; a well-sized one with bad content is refused alone.
TEST_F(PrivilegeWriteTest, RequestsBeyondTheLimitsAreRefused) {
    const std::string inside = (game / "data").string() + "/";
    const std::string longName(PW::kMaxPathUnits + 1 - inside.size(), 'n');
    std::string longRename(4, '\0');
    PW::Put32(reinterpret_cast<uint8_t*>(longRename.data()), PW::kMaxPathUnits + 1);
    longRename += Units(inside + longName) + Units(inside + "b");
    std::string emptyFirst(4, '\0');
    emptyFirst += Units(inside + "b");
    struct Case {
        const char* what;
        uint32_t code;
        std::string data;
        uint32_t result;
        bool ends;
    };
    const Case cases[] = {
        {"open, a path one unit too long", PW::requestOpen, OpenData(inside + longName),
         Platform::kErrorInvalidParameter, true},
        {"remove, a path one unit too long", PW::requestRemove, Units(inside + longName),
         Platform::kErrorInvalidParameter, true},
        {"rename, the first path too long", PW::requestRename, longRename,
         Platform::kErrorInvalidParameter, false},
        {"rename, an empty first path", PW::requestRename, emptyFirst,
         Platform::kErrorInvalidParameter, false},
        {"open, an empty path", PW::requestOpen, OpenData(""), Platform::kErrorInvalidParameter,
         false},
        {"remove, an empty path", PW::requestRemove, "", Platform::kErrorInvalidParameter, false},
        {"a write one byte too large", PW::requestWrite, std::string(PW::kMaxRequestData + 1, 'w'),
         Platform::kErrorInvalidParameter, true},
        {"a seek with nine bytes", PW::requestSeek, std::string(9, '\0'),
         Platform::kErrorInvalidParameter, true},
        {"a second hello with a long id", PW::requestHello, std::string(8, '\0'),
         Platform::kErrorInvalidParameter, true},
        {"an unknown request with data", 0x8100, "x", Platform::kErrorInvalidParameter, true},
        {"a length with data", PW::requestLength, "x", Platform::kErrorInvalidParameter, true},
        {"a goodbye with data", PW::requestQuit, "x", Platform::kErrorInvalidParameter, true},
    };
    for (const Case& c : cases) {
        RawHelper helper;
        ASSERT_TRUE(helper.Start({"--root", game.string()})) << c.what;
        ASSERT_EQ(helper.Hello(), 0u) << c.what;
        ASSERT_EQ(helper.Ask(PW::requestOpen, OpenData(inside + "open")), 0u) << c.what;
        EXPECT_EQ(helper.Ask(c.code, c.data), c.result) << c.what;
        if (c.ends) {
            EXPECT_EQ(helper.process.Wait(10000), 1) << c.what;
        } else {
            EXPECT_EQ(helper.Ask(PW::requestWrite, "still here"), 0u) << c.what;
            helper.Send(PW::requestQuit, "");
            EXPECT_EQ(helper.process.Wait(10000), 0) << c.what;
        }
    }
    // A head that claims far more than any request carries: refused unread.
    for (uint32_t code : {uint32_t(PW::requestWrite), uint32_t(PW::requestQuit),
                          uint32_t(PW::requestOpen), 0x8100u}) {
        RawHelper helper;
        ASSERT_TRUE(helper.Start({"--root", game.string()}));
        ASSERT_EQ(helper.Hello(), 0u);
        ASSERT_TRUE(helper.SendHead(code, uint64_t(1) << 62));
        PW::Answer a;
        ASSERT_TRUE(helper.Receive(&a)) << std::hex << code;
        EXPECT_EQ(a.result, Platform::kErrorInvalidParameter) << std::hex << code;
        EXPECT_EQ(helper.process.Wait(10000), 1) << std::hex << code;
    }
    std::error_code error;
    EXPECT_FALSE(fs::exists(game / "data" / longName, error));
    EXPECT_TRUE(Temporaries(game / "data").empty());
}

// A seek origin other than the start, the position or the end is refused;
// no position or write may pass the largest file (--max-file-size, 64 GiB
// by default): no sparse file of a terabyte from a seek and one byte.
TEST_F(PrivilegeWriteTest, SeekOriginsAndTheLargestFile) {
    const std::string path = (game / "data" / "file").string();
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        uint64_t limit;
    };
    const Case cases[] = {
        {"the default", {"--root", game.string()}, uint64_t(64) << 30},
        {"1M", {"--root", game.string(), "--max-file-size", "1M"}, uint64_t(1) << 20},
        {"1000 bytes", {"--max-file-size", "1000", "--root", game.string()}, 1000},
    };
    for (const Case& c : cases) {
        RawHelper helper;
        ASSERT_TRUE(helper.Start(c.arguments)) << c.what;
        ASSERT_EQ(helper.Hello(), 0u) << c.what;
        ASSERT_EQ(helper.Ask(PW::requestOpen, OpenData(path)), 0u) << c.what;
        ASSERT_EQ(helper.Ask(PW::requestWrite, "abcdef"), 0u);
        uint64_t value = 0;
        for (uint32_t origin : {3u, 4u, 0x80000000u, ~0u}) {
            EXPECT_EQ(helper.Ask(PW::requestSeek, Offset(1), origin, &value),
                      Platform::kErrorInvalidParameter)
                << c.what << " origin " << origin;
        }
        EXPECT_EQ(helper.Ask(PW::requestSeek, Offset(0), 1, &value), 0u);
        EXPECT_EQ(value, 6u) << c.what << ": the position stays";
        EXPECT_EQ(helper.Ask(PW::requestSeek, Offset(-2), 2, &value), 0u);
        EXPECT_EQ(value, 4u);

        // Past the largest file: refused, the position stays.
        EXPECT_EQ(helper.Ask(PW::requestSeek, Offset(int64_t(1) << 40), 0, &value),
                  Platform::kErrorFileTooLarge)
            << c.what;
        EXPECT_EQ(helper.Ask(PW::requestSeek, Offset(int64_t(c.limit) - 1), 1, &value),
                  Platform::kErrorFileTooLarge)
            << c.what;
        EXPECT_EQ(helper.Ask(PW::requestSeek, Offset(0), 1, &value), 0u);
        EXPECT_EQ(value, 4u) << c.what;
        // Up to the largest file exactly, and not a byte further.
        EXPECT_EQ(helper.Ask(PW::requestSeek, Offset(int64_t(c.limit) - 2), 0, &value), 0u);
        EXPECT_EQ(value, c.limit - 2);
        EXPECT_EQ(helper.Ask(PW::requestWrite, "xyz", 0, &value), Platform::kErrorFileTooLarge)
            << c.what;
        EXPECT_EQ(helper.Ask(PW::requestWrite, "xy", 0, &value), 0u) << c.what;
        EXPECT_EQ(value, 2u);
        EXPECT_EQ(helper.Ask(PW::requestWrite, "z", 0, &value), Platform::kErrorFileTooLarge);
        EXPECT_EQ(helper.Ask(PW::requestSeek, Offset(0), 2, &value), 0u);
        EXPECT_EQ(value, c.limit) << c.what;
        EXPECT_EQ(helper.Ask(PW::requestSeek, Offset(1), 2, &value), Platform::kErrorFileTooLarge);
        EXPECT_EQ(helper.Ask(PW::requestSeek, Offset(6), 0, &value), 0u);
        EXPECT_EQ(helper.Ask(PW::requestSetEnd, ""), 0u);
        helper.Send(PW::requestQuit, "");
        EXPECT_EQ(helper.process.Wait(10000), 0) << c.what;
        EXPECT_EQ(ReadAll(path), "abcdef") << c.what;
    }
    // A size the helper cannot take.
    for (const char* size : {"0", "", "12Q", "1KB", "-5", "99999999999999999999", "20000000T"}) {
        Platform::ChildProcess helper;
        ASSERT_TRUE(helper.StartProgram({QGX_WRITE_HELPER, "--root", game.string(),
                                         "--max-file-size", size, "--socket", "/nowhere"}));
        EXPECT_EQ(helper.Wait(10000), 2) << size;
        EXPECT_NE(helper.Errors().find("--max-file-size takes a number of bytes"),
                  std::string::npos)
            << size << ": " << helper.Errors();
    }
}

// A helper killed in the middle of a file leaves its temporary; the next
// helper that touches the folder removes it, but neither a temporary that a
// running helper still writes nor a file that only looks like one.
TEST_F(PrivilegeWriteTest, StaleTemporariesOfAKilledHelperAreRemoved) {
    std::ofstream(game / "data" / "file") << "old";
    std::ofstream(game / "data" / ".~qgxw-not-a-temporary") << "mine";
    std::ofstream(game / "data" / ".~qgxw0123456789ABCDEF") << "mine too";
    GiveAway();
    // A helper that is writing a file in the folder meanwhile.
    RawHelper running;
    ASSERT_TRUE(running.Start({"--root", game.string()}));
    ASSERT_EQ(running.Hello(), 0u);
    ASSERT_EQ(running.Ask(PW::requestOpen, OpenData((game / "data" / "busy").string())), 0u);
    ASSERT_EQ(running.Ask(PW::requestWrite, "busy"), 0u);
    const std::vector<std::string> busy = Temporaries(game / "data");
    ASSERT_EQ(busy.size(), 3u);

    RawHelper killed;
    ASSERT_TRUE(killed.Start({"--root", game.string()}));
    ASSERT_EQ(killed.Hello(), 0u);
    ASSERT_EQ(killed.Ask(PW::requestOpen, OpenData((game / "data" / "file").string())), 0u);
    ASSERT_EQ(killed.Ask(PW::requestWrite, "half"), 0u);
    killed.process.Kill();
    std::vector<std::string> stale = Temporaries(game / "data");
    ASSERT_EQ(stale.size(), 4u) << "the running helper's temporary stays";
    std::erase_if(stale, [&](const std::string& name) {
        return std::find(busy.begin(), busy.end(), name) != busy.end();
    });
    ASSERT_EQ(stale.size(), 1u);

    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(client.OpenFile(Wide(game / "data" / "other")), 0);
    EXPECT_EQ(client.WriteFile("other", 5), 5u);
    client.Stop();
    std::vector<std::string> left = Temporaries(game / "data");
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0], ".~qgxw-not-a-temporary");
    EXPECT_EQ(left[1], ".~qgxw0123456789ABCDEF");
    EXPECT_EQ(ReadAll(game / "data" / "file"), "old");
    EXPECT_EQ(ReadAll(game / "data" / "other"), "other");

    // The running helper's file is put in place as it was written.
    running.Send(PW::requestQuit, "");
    EXPECT_EQ(running.process.Wait(10000), 0);
    EXPECT_EQ(ReadAll(game / "data" / "busy"), "busy");
    EXPECT_EQ(Temporaries(game / "data").size(), 2u);

    // A removal or rename in a folder sweeps it as well.
    std::ofstream(game / "data" / stale[0]) << "left by a killed helper";
    std::ofstream(game / "data" / "gone") << "gone";
    MGLPrivilegeWriteClient second;
    second.SetLauncher("");
    ASSERT_EQ(second.Start(SString(CommandLine().c_str())), 0);
    EXPECT_EQ(second.RemoveFile(Wide(game / "data" / "gone")), 0);
    second.Stop();
    EXPECT_EQ(Temporaries(game / "data").size(), 2u);
}

// Only the user who started the helper (through pkexec: PKEXEC_UID) may talk
// to it, and only from the process that named itself in the hello, which
// must come first.
TEST_F(PrivilegeWriteTest, OnlyTheStartingUsersProcessIsServed) {
    const std::string own = std::to_string(Platform::CurrentUserId());
    const std::string other = std::to_string(Platform::CurrentUserId() == 0 ? 65534 : 0);
    struct Case {
        const char* what;
        std::vector<std::string> environment;
        int nHelloProcess;  // 0: this process; -1: no hello, an open first
        bool connects, served;
    };
    const Case cases[] = {
        {"started by this user", {}, 0, true, true},
        {"pkexec run by this user", {"PKEXEC_UID=" + own}, 0, true, true},
        {"pkexec run by another user", {"PKEXEC_UID=" + other}, 0, true, false},
        {"a hello naming another process", {}, 1, true, false},
        {"a request before the hello", {}, -1, true, false},
        {"a PKEXEC_UID that is no user", {"PKEXEC_UID=" + own + "x"}, 0, false, false},
        {"an empty PKEXEC_UID", {"PKEXEC_UID="}, 0, false, false},
    };
    for (const Case& c : cases) {
        RawHelper helper;
        ASSERT_EQ(helper.Start({"--root", game.string()}, c.environment), c.connects) << c.what;
        const std::string open = OpenData((game / "data" / "x").string());
        if (c.connects) {
            uint32_t result = c.nHelloProcess < 0   ? helper.Ask(PW::requestOpen, open)
                              : c.nHelloProcess > 0 ? helper.Hello(Platform::CurrentProcessId() + 1)
                                                    : helper.Hello();
            EXPECT_EQ(result == 0, c.served) << c.what;
        }
        if (c.served) {
            EXPECT_EQ(helper.Ask(PW::requestOpen, open), 0u) << c.what;
            helper.Send(PW::requestQuit, "");
            EXPECT_EQ(helper.process.Wait(10000), 0) << c.what;
            EXPECT_TRUE(fs::exists(game / "data" / "x")) << c.what;
            fs::remove(game / "data" / "x");
        } else {
            EXPECT_EQ(helper.process.Wait(10000), 1) << c.what;
            EXPECT_FALSE(fs::exists(game / "data" / "x")) << c.what;
            EXPECT_FALSE(helper.process.Errors().empty()) << c.what;
        }
    }
}

}  // namespace
