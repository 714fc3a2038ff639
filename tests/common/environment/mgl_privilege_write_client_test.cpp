// The privileged write client with its helper program, started directly (no
// pkexec) as a child process: files written, replaced only when complete,
// renamed and removed inside the game's folder, and every path outside it
// refused. Run as root, the helper works on a game folder that belongs to an
// unprivileged user ("nobody"), as it does for a player: only folders inside
// the places where games are installed are taken as roots, a folder swapped
// above a root after the start is not followed, no set-ID bit and no file
// with another name is taken over, requests stay within the protocol's
// limits and a connection within its bounds, a killed helper's temporaries
// go, and only the user who started it may talk to it.
#include "common/environment/mgl_privilege_write_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/environment/mgl_privilege_write_protocol.h"
#include "platform/core/error_code.h"
#include "platform/io/directory.h"
#include "platform/io/child_process.h"
#include "platform/net/local_socket.h"
#include "support/temp_directory.h"
#include "support/write_helper_place.h"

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
        if (place.Path().empty()) {
            GTEST_SKIP() << "no folder where the write helper takes a root is writable";
        }
        game = place.Path() / "game";
        outside = place.Path() / "outside";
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
    qgx_test::WriteHelperPlace place;  // holds the game's folder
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

// The system's folders, refused as roots wherever the places where games
// are installed lie: the file system's root, a folder of the system's
// programs, libraries, configuration or state, one inside it, or one that
// holds it.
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
}

// Starts the helper on the roots, with a socket nobody listens at: the
// status (2 a root refused, 1 every root taken) and what it said.
int RunHelperOn(const std::vector<std::string>& roots, std::string* pErrors,
                const std::vector<std::string>& environment = {}) {
    std::vector<std::string> arguments = {QGX_WRITE_HELPER};
    for (const std::string& root : roots) {
        arguments.push_back("--root");
        arguments.push_back(root);
    }
    arguments.push_back("--socket");
    arguments.push_back("/nonexistent/qgx-write-helper-test");
    Platform::ChildProcess helper;
    if (!helper.StartProgram(arguments, environment)) {
        return -1;
    }
    const int nStatus = helper.Wait(20000);
    *pErrors = helper.Errors();
    return nStatus;
}

constexpr char kOutsidePlaces[] =
    "a root must lie inside /opt, /usr/games, /usr/local/games, /usr/share/games, /var/games, "
    "/srv, /mnt, /media or the user's home folder: ";

// The rule for roots, turned around: only a folder strictly inside a place
// where games are installed, never the place itself, never a folder of code
// the system runs inside it, never another user's home or a folder in one.
TEST(PrivilegeWriteRoots, OnlyFoldersInsideTheGamePlacesAreTaken) {
    std::vector<PW::GamePlace> places = PW::GamePlaces();
    places.push_back({{"home", "player"}, {}});  // the home of the user who ran pkexec
    const std::vector<std::vector<std::string>> otherHomes = {
        {"home", "other"}, {"srv", "ftp"}, {"usr", "games"}, {"nonexistent"}, {}};
    struct Case {
        const char* root;
        PW::RootVerdict verdict;
    };
    const Case cases[] = {
        {"/opt/quillmere", PW::kRootAccepted},
        {"/opt/quillmere/bin", PW::kRootAccepted},
        {"/opt/libquest", PW::kRootAccepted},         // only the exact names of /opt's own folders
        {"/usr/games/quillmere", PW::kRootAccepted},  // the user "games" lives there
        {"/usr/local/games/quillmere", PW::kRootAccepted},
        {"/usr/share/games/quillmere/data", PW::kRootAccepted},
        {"/var/games/quillmere", PW::kRootAccepted},
        {"/srv/games/quillmere", PW::kRootAccepted},
        {"/mnt/disk/games/quillmere", PW::kRootAccepted},
        {"/media/player/usb/quillmere", PW::kRootAccepted},
        {"/home/player/quillmere", PW::kRootAccepted},
        {"/home/player/.local/share/games/quillmere", PW::kRootAccepted},
        {"/home/player/x/etc", PW::kRootAccepted},
        // The places themselves, and what holds them.
        {"/", PW::kRootSystem},
        {"/opt", PW::kRootOutside},
        {"/usr/games", PW::kRootOutside},
        {"/usr/local/games", PW::kRootOutside},
        {"/usr/share/games", PW::kRootOutside},
        {"/var/games", PW::kRootOutside},
        {"/srv", PW::kRootOutside},
        {"/mnt", PW::kRootOutside},
        {"/media", PW::kRootOutside},
        {"/home/player", PW::kRootOutside},
        {"/home", PW::kRootOutside},
        // Accepted before: code and data that root runs or loads.
        {"/usr/share/perl5", PW::kRootOutside},
        {"/usr/share/perl5/File", PW::kRootOutside},
        {"/usr/share/initramfs-tools", PW::kRootOutside},
        {"/usr/share/bash-completion", PW::kRootOutside},
        {"/usr/src", PW::kRootOutside},
        {"/usr/src/linux", PW::kRootOutside},
        {"/var/cache/apt", PW::kRootOutside},
        {"/var/cache/apt/archives", PW::kRootOutside},
        {"/usr/local/share/quillmere", PW::kRootOutside},
        {"/var/www/quillmere", PW::kRootOutside},
        {"/tmp/quillmere", PW::kRootOutside},
        {"/optional/quillmere", PW::kRootOutside},
        // Other users' homes.
        {"/home/other", PW::kRootOutside},
        {"/home/other/quillmere", PW::kRootOutside},
        {"/srv/ftp", PW::kRootOtherUsers},
        {"/srv/ftp/pub/quillmere", PW::kRootOtherUsers},
        // The system's folders, also where a place would hold them.
        {"/etc/quillmere", PW::kRootSystem},
        {"/usr/lib/quillmere", PW::kRootSystem},
        {"/var/lib/games/quillmere", PW::kRootSystem},
        {"/root/quillmere", PW::kRootSystem},
        {"/boot/quillmere", PW::kRootSystem},
        {"/opt/bin", PW::kRootSystem},
        {"/opt/bin/quillmere", PW::kRootSystem},
        {"/opt/lib64/quillmere", PW::kRootSystem},
        {"/opt/etc/quillmere", PW::kRootSystem},
        {"/opt/cni/bin", PW::kRootSystem},
        {"/opt/containerd/bin", PW::kRootSystem},
        {"/opt/google/chrome", PW::kRootSystem},
        {"/opt/VBoxGuestAdditions-7.0.10/bin", PW::kRootSystem},
        {"/srv/salt/quillmere", PW::kRootSystem},
        {"/srv/tftp/quillmere", PW::kRootSystem},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PW::JudgeRoot(PW::SplitPath(c.root), places, otherHomes), c.verdict) << c.root;
    }
    // Without a home of the user's own, the home is no place.
    const std::vector<PW::GamePlace> fixed = PW::GamePlaces();
    EXPECT_EQ(PW::JudgeRoot(PW::SplitPath("/home/player/quillmere"), fixed, otherHomes),
              PW::kRootOutside);
}

// The program on the folders of this machine, where they really are: the
// folders of the table above that exist here are refused, a new folder in
// each place that exists and can be written is taken, and so are several
// roots at once; a link on the way is refused, wherever it leads.
TEST(PrivilegeWriteRoots, TheProgramJudgesTheRealFolders) {
    std::string errors;
    for (const char* root : {"/",
                             "/etc",
                             "/usr/src",
                             "/usr/share/perl5",
                             "/usr/share/initramfs-tools",
                             "/usr/share/bash-completion",
                             "/var/cache/apt",
                             "/home",
                             "/tmp",
                             "/opt",
                             "/srv",
                             "/mnt",
                             "/media",
                             "/usr/games",
                             "/usr/local/games",
                             "/usr/share/games",
                             "/var/games",
                             "/root",
                             "/usr/lib",
                             "/var/lib"}) {
        std::error_code error;
        if (!fs::is_directory(root, error)) {
            continue;
        }
        EXPECT_EQ(RunHelperOn({root}, &errors), 2) << root;
        EXPECT_NE(errors.find("qgx-write-helper: "), std::string::npos) << root << ": " << errors;
        EXPECT_NE(errors.find(std::string(": ") + root + "\n"), std::string::npos)
            << root << ": " << errors;
    }
    EXPECT_EQ(RunHelperOn({"/usr/share/perl5"}, &errors), 2);
    EXPECT_EQ(errors, std::string("qgx-write-helper: ") + kOutsidePlaces + "/usr/share/perl5\n");
    EXPECT_EQ(RunHelperOn({"/opt/bin/quillmere"}, &errors), 2);
    EXPECT_EQ(errors, "qgx-write-helper: a system folder cannot be a root: /opt/bin/quillmere\n");

    // A new folder in each place this test may write in.
    std::vector<fs::path> made;
    for (const char* where : {"/opt", "/usr/games", "/usr/local/games", "/usr/share/games",
                              "/var/games", "/srv", "/mnt", "/media"}) {
        std::error_code error;
        const fs::path real = fs::canonical(where, error);
        const fs::path game = real / ("qgx-write-helper-test-" + std::to_string(::getpid()));
        if (!error && fs::create_directory(game, error)) {
            made.push_back(game);
        }
    }
    qgx_test::WriteHelperPlace place;
    if (!place.Path().empty()) {
        made.push_back(place.Path() / "game");
        fs::create_directories(made.back() / "deep");
    }
    std::vector<std::string> all;
    for (const fs::path& game : made) {
        EXPECT_EQ(RunHelperOn({game.string()}, &errors), 1) << game;
        EXPECT_NE(errors.find("cannot reach"), std::string::npos) << game << ": " << errors;
        all.push_back(game.string());
    }
    if (!all.empty()) {
        EXPECT_EQ(RunHelperOn(all, &errors), 1) << errors;
        // One refused root among them refuses the start.
        all.push_back("/usr/src");
        EXPECT_EQ(RunHelperOn(all, &errors), 2) << errors;
        EXPECT_NE(errors.find(std::string(kOutsidePlaces) + "/usr/src"), std::string::npos)
            << errors;
    }
    if (!place.Path().empty()) {
        // Links on the way: to a system folder, to a game's folder, and
        // above the root.
        fs::create_directory_symlink("/etc", place.Path() / "etc-link");
        fs::create_directory_symlink(place.Path() / "game", place.Path() / "game-link");
        const std::string missing = (place.Path() / "missing").string();
        const std::string file = (place.Path() / "file").string();
        std::ofstream(file) << "x";
        struct Run {
            std::string root, message;
        };
        const Run runs[] = {
            {(place.Path() / "etc-link").string(), "a root must not lead through a link: "},
            {(place.Path() / "game-link").string(), "a root must not lead through a link: "},
            {(place.Path() / "game-link" / "deep").string(),
             "a root must not lead through a link: "},
            {missing, "a root must be an existing folder: "},
            {file, "a root must be an existing folder: "},
            {"relative/game", "a root must be an absolute folder: "},
            {(place.Path() / "game" / ".." / "game").string(),
             "a root must be an absolute folder: "},
        };
        for (const Run& run : runs) {
            EXPECT_EQ(RunHelperOn({run.root}, &errors), 2) << run.root;
            EXPECT_EQ(errors, "qgx-write-helper: " + run.message + run.root + "\n") << run.root;
        }
    }
    for (const fs::path& game : made) {
        std::error_code error;
        fs::remove_all(game, error);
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
        // As another user than root, the game's folder lies in this user's
        // home, which is no root for the other user's helper.
        {"pkexec run by another user",
         {"PKEXEC_UID=" + other},
         0,
         Platform::CurrentUserId() == 0,
         false},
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
            // 2: the root refused before the helper connects.
            const int nStatus = helper.process.Wait(10000);
            EXPECT_TRUE(nStatus == 1 || (!c.connects && nStatus == 2)) << c.what << nStatus;
            EXPECT_FALSE(fs::exists(game / "data" / "x")) << c.what;
            EXPECT_FALSE(helper.process.Errors().empty()) << c.what;
        }
    }
}

// A listing of a folder tree, links not followed: each entry's path below
// the top with a file's content, "/" after a folder, or where a link leads.
std::string Tree(const fs::path& top) {
    std::vector<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        std::string line = fs::relative(entry.path(), top).string();
        if (entry.is_symlink()) {
            line += " -> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            line += "/";
        } else {
            line += " = " + ReadAll(entry.path());
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Files, and what they hold.
void WriteFiles(const fs::path& folder,
                const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(folder);
    for (const auto& [name, text] : files) {
        std::ofstream(folder / name) << text;
    }
}

std::string HelperLine(const fs::path& root, const std::string& extra = std::string()) {
    return std::string("\"") + QGX_WRITE_HELPER + "\" --root \"" + root.string() + "\"" + extra;
}

// A folder above the root, or the root itself, moved away after the helper
// started and a link put in its place, as the owner of a root in a home
// folder can do: "mv ~/x ~/x.real; ln -s / ~/x" with the root ~/x/etc. The
// helper works on in the folder it opened at the start; nothing reaches
// where the link leads, neither a write, a removal, a rename nor a new
// folder. (The levels above the test's folder belong to root: no user can
// swap them.)
TEST(PrivilegeWriteSwap, AFolderSwappedAboveTheRootIsNotFollowed) {
    qgx_test::WriteHelperPlace place;
    if (place.Path().empty()) {
        GTEST_SKIP() << "no folder where the write helper takes a root is writable";
    }
    const std::vector<std::pair<std::string, std::string>> files = {
        {"f", "old f"}, {"gone", "gone"}, {"r1", "r1"}};
    const std::vector<std::pair<std::string, std::string>> victims = {
        {"f", "victim f"}, {"gone", "victim gone"}, {"r1", "victim r1"}, {"r2", "victim r2"}};
    int nLevel = 0;
    for (const char* level : {"u", "u/x", "u/x/etc"}) {
        const fs::path top = place.Path() / ("level" + std::to_string(++nLevel));
        const fs::path root = top / "u" / "x" / "etc";
        const fs::path swapped = top / level;
        const fs::path below = fs::relative(root, swapped);  // "." for the root itself
        // Where the link leads: the same names below it, as "/" holds etc/f.
        const fs::path decoy = top / "decoy";
        WriteFiles(root, files);
        WriteFiles(decoy / below, victims);
        fs::create_directories(decoy / below / "sub");
        const std::string before = Tree(decoy);

        MGLPrivilegeWriteClient client;
        client.SetLauncher("");
        client.SetTimeouts(30000, 10000);
        ASSERT_EQ(client.Start(SString(HelperLine(root).c_str())), 0) << level;
        const fs::path moved = swapped.string() + ".real";
        fs::rename(swapped, moved);
        fs::create_directory_symlink(decoy, swapped);

        EXPECT_EQ(client.OpenFile(Wide(root / "f")), 0) << level;
        EXPECT_EQ(client.WriteFile("new f", 5), 5u) << level;
        EXPECT_EQ(client.RemoveFile(Wide(root / "gone")), 0) << level;
        EXPECT_EQ(client.RenameFile(Wide(root / "r1"), Wide(root / "r2")), 0) << level;
        EXPECT_EQ(client.OpenFile(Wide(root / "sub" / "new")), 0) << level;
        EXPECT_EQ(client.WriteFile("new", 3), 3u) << level;
        EXPECT_EQ(client.OpenFile(Wide(root / "made" / "deep" / "n")), 0) << level;
        EXPECT_EQ(client.WriteFile("n", 1), 1u) << level;
        client.Stop();

        EXPECT_EQ(Tree(decoy), before) << level;
        const fs::path real = moved / below;
        EXPECT_EQ(Tree(real),
                  "f = new f\nmade/\nmade/deep/\nmade/deep/n = n\nr2 = r1\nsub/\n"
                  "sub/new = new\n")
            << level;
    }
}

// The same swap racing the requests: a thread trades the folder above the
// root and a link to the decoy in one step, over and over, while helpers
// start and the client writes, removes and renames. A helper either refuses
// the root (it met the link) or works in the real folder; the decoy stays
// as it was.
TEST(PrivilegeWriteSwap, ASwapRacingTheRequestsIsNotFollowed) {
    qgx_test::WriteHelperPlace place;
    if (place.Path().empty()) {
        GTEST_SKIP() << "no folder where the write helper takes a root is writable";
    }
    const fs::path root = place.Path() / "u" / "x" / "etc";
    const fs::path decoy = place.Path() / "decoy";
    WriteFiles(root, {{"keep", "keep"}});
    WriteFiles(decoy / "etc", {{"f0", "victim"}, {"f1", "victim"}, {"g", "victim"}});
    fs::create_directory_symlink(decoy, place.Path() / "u" / "x.link");
    const std::string before = Tree(decoy);

    Platform::DirectoryHandle parent = nullptr;
    ASSERT_EQ(Platform::OpenDirectory((place.Path() / "u").c_str(), &parent),
              Platform::kErrorSuccess);
    if (Platform::ExchangeAt(parent, "x", "x.link") == Platform::kErrorInvalidFunction) {
        Platform::CloseDirectory(parent);
        GTEST_SKIP() << "the file system cannot trade two names in one step";
    }
    Platform::ExchangeAt(parent, "x", "x.link");
    std::atomic<bool> stop{false};
    std::atomic<int> nSwaps{0};
    std::thread swapper([&] {
        while (!stop) {
            Platform::ExchangeAt(parent, "x", "x.link");
            ++nSwaps;
        }
    });
    int nStarted = 0, nDone = 0;
    for (int round = 0; round < 30; ++round) {
        MGLPrivilegeWriteClient client;
        client.SetLauncher("");
        client.SetTimeouts(30000, 10000);
        if (client.Start(SString(HelperLine(root).c_str())) != 0) {
            continue;  // the helper met the link on its way to the root
        }
        ++nStarted;
        for (int i = 0; i < 10; ++i) {
            const std::string name = "f" + std::to_string(i % 2);
            if (client.OpenFile(Wide(root / name)) == 0 && client.WriteFile("new", 3) == 3) {
                ++nDone;
            }
            client.RemoveFile(Wide(root / "g"));
            client.RenameFile(Wide(root / "f0"), Wide(root / "g"));
        }
        client.Stop();
    }
    stop = true;
    swapper.join();
    // Back in order: x the folder.
    Platform::EntryInformation info;
    Platform::QueryEntryAt(parent, "x", &info);
    if (info.link) {
        Platform::ExchangeAt(parent, "x", "x.link");
    }
    Platform::CloseDirectory(parent);

    EXPECT_EQ(Tree(decoy), before) << nSwaps << " swaps";
    EXPECT_GT(nStarted, 0) << "no helper met the folder in " << nSwaps << " swaps";
    EXPECT_GT(nDone, 0);
    EXPECT_EQ(ReadAll(root / "keep"), "keep");
    EXPECT_TRUE(fs::exists(root / "f1"));
}

// What one connection creates is bounded, beyond the size of each file:
// 300 files of 1 MiB do not pass --max-connection-bytes 1M; a file counts
// its largest end (a sparse end, a cut past the end), never less for being
// rewritten or removed; --max-connection-entries counts files and folders
// made. A request past a bound does nothing and answers
// kErrorConnectionLimit, which the client names.
TEST_F(PrivilegeWriteTest, OneConnectionCreatesNoMoreThanItsBounds) {
    ASSERT_EQ(client.Start(SString((CommandLine() + " --max-connection-bytes 1M").c_str())), 0);
    const std::string mib(size_t(1) << 20, 'm');
    uint64_t nWritten = 0;
    int nRefused = 0;
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(client.OpenFile(Wide(game / "data" / ("f" + std::to_string(i)))), 0) << i;
        const uint32_t n = client.WriteFile(mib.data(), static_cast<uint32_t>(mib.size()));
        nWritten += n;
        if (n == 0) {
            ++nRefused;
            EXPECT_EQ(client.GetLastResult(), PW::kErrorConnectionLimit) << i;
        }
    }
    client.Stop();
    EXPECT_EQ(nWritten, mib.size());
    EXPECT_EQ(nRefused, 299);
    uint64_t nOnDisk = 0;
    for (const auto& entry : fs::directory_iterator(game / "data")) {
        nOnDisk += fs::file_size(entry.path());
    }
    EXPECT_EQ(nOnDisk, mib.size());
    EXPECT_NE(MGLPrivilegeWriteClient::ResultText(PW::kErrorConnectionLimit)
                  .find("--max-connection-bytes"),
              std::string::npos);

    // The bytes, request by request.
    {
        RawHelper helper;
        ASSERT_TRUE(helper.Start({"--root", game.string(), "--max-connection-bytes", "1000"}));
        ASSERT_EQ(helper.Hello(), 0u);
        const std::string path = (game / "data" / "b").string();
        ASSERT_EQ(helper.Ask(PW::requestOpen, OpenData(path)), 0u);
        const std::string hundred(100, 'b');
        for (int i = 0; i < 20; ++i) {  // the same 100 bytes again and again
            EXPECT_EQ(helper.Ask(PW::requestSeek, Offset(0), 0), 0u);
            EXPECT_EQ(helper.Ask(PW::requestWrite, hundred), 0u) << i;
        }
        EXPECT_EQ(helper.Ask(PW::requestRemove, Units(path)), 0x2u);  // it counts all the same
        ASSERT_EQ(helper.Ask(PW::requestOpen, OpenData(path + "2")), 0u);
        EXPECT_EQ(helper.Ask(PW::requestSeek, Offset(900), 0), 0u);  // 100 + 900 = 1000
        EXPECT_EQ(helper.Ask(PW::requestWrite, "x"), PW::kErrorConnectionLimit);
        EXPECT_EQ(helper.Ask(PW::requestSeek, Offset(899), 0), 0u);
        EXPECT_EQ(helper.Ask(PW::requestWrite, "x"), 0u);
        EXPECT_EQ(helper.Ask(PW::requestSetEnd, ""), 0u);  // at 900: inside what it made
        EXPECT_EQ(helper.Ask(PW::requestSeek, Offset(901), 0), 0u);
        EXPECT_EQ(helper.Ask(PW::requestSetEnd, ""), PW::kErrorConnectionLimit);
        uint64_t nLength = 0;
        EXPECT_EQ(helper.Ask(PW::requestLength, "", 0, &nLength), 0u);
        EXPECT_EQ(nLength, 900u);
        helper.Send(PW::requestQuit, "");
        EXPECT_EQ(helper.process.Wait(10000), 0);
        EXPECT_EQ(fs::file_size(path + "2"), 900u);
    }
    // The entries: the files opened and the folders made.
    {
        RawHelper helper;
        ASSERT_TRUE(helper.Start({"--root", game.string(), "--max-connection-entries", "4"}));
        ASSERT_EQ(helper.Hello(), 0u);
        EXPECT_EQ(helper.Ask(PW::requestOpen, OpenData((game / "e" / "f" / "1").string())), 0u);
        EXPECT_EQ(helper.Ask(PW::requestOpen, OpenData((game / "data" / "2").string())), 0u);
        EXPECT_EQ(helper.Ask(PW::requestOpen, OpenData((game / "data" / "3").string())),
                  PW::kErrorConnectionLimit);
        EXPECT_EQ(helper.Ask(PW::requestOpen, OpenData((game / "g" / "4").string())),
                  PW::kErrorConnectionLimit);
        helper.Send(PW::requestQuit, "");
        EXPECT_EQ(helper.process.Wait(10000), 0);
        EXPECT_TRUE(fs::exists(game / "e" / "f" / "1"));
        EXPECT_TRUE(fs::exists(game / "data" / "2"));
        EXPECT_FALSE(fs::exists(game / "data" / "3"));
        EXPECT_FALSE(fs::exists(game / "g"));
    }
    // Bounds the helper cannot take.
    struct Bad {
        const char* option;
        const char* value;
        const char* message;
    };
    const Bad bad[] = {
        {"--max-connection-bytes", "0", "--max-connection-bytes takes a number of bytes"},
        {"--max-connection-bytes", "1KB", "--max-connection-bytes takes a number of bytes"},
        {"--max-connection-entries", "0", "--max-connection-entries takes a number of entries"},
        {"--max-connection-entries", "1K", "--max-connection-entries takes a number of entries"},
        {"--max-connection-entries", "-1", "--max-connection-entries takes a number of entries"},
    };
    for (const Bad& b : bad) {
        Platform::ChildProcess helper;
        ASSERT_TRUE(helper.StartProgram({QGX_WRITE_HELPER, "--root", game.string(), b.option,
                                         b.value, "--socket", "/nowhere"}));
        EXPECT_EQ(helper.Wait(10000), 2) << b.option << " " << b.value;
        EXPECT_NE(helper.Errors().find(b.message), std::string::npos) << helper.Errors();
    }
}

// The helper looks names up exactly; the client gives it the names as they
// are on the disk, whatever their case in the application's path.
TEST_F(PrivilegeWriteTest, TheClientResolvesTheCaseOfNames) {
    std::ofstream(game / "data" / "Mixed.Bin") << "old";
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(client.OpenFile(Wide(game / "DATA" / "mixed.bin")), 0);
    EXPECT_EQ(client.WriteFile("new", 3), 3u);
    client.Stop();
    EXPECT_EQ(ReadAll(game / "data" / "Mixed.Bin"), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(game), fs::directory_iterator()), 1);
}

}  // namespace
