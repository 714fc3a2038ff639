// The privileged write client with its helper program, started directly (no
// pkexec) as a child process: files written, replaced only when complete,
// renamed and removed inside the game's folder, and every path outside it
// refused.
#include "common/environment/mgl_privilege_write_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/environment/mgl_privilege_write_protocol.h"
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
        client.SetLauncher("");
        client.SetTimeouts(30000, 10000);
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

// The helper on its own, driven through the socket: cut off in the middle of
// a file, it leaves the old file as it was.
TEST_F(PrivilegeWriteTest, HelperCutOffLeavesTheOldFile) {
    std::ofstream(game / "data" / "file") << "old";
    std::string privateFolder;
    ASSERT_TRUE(Platform::MakePrivateFolder(&privateFolder));
    std::string socketPath = privateFolder + "/s";
    Platform::LocalSocket listener, connection;
    ASSERT_TRUE(Platform::LocalListen(socketPath, &listener));
    Platform::ChildProcess helper;
    ASSERT_TRUE(
        helper.StartProgram({QGX_WRITE_HELPER, "--root", game.string(), "--socket", socketPath}));
    int nPeer = 0;
    ASSERT_TRUE(Platform::LocalAccept(listener, 20000, &connection, &nPeer));
    EXPECT_EQ(nPeer, helper.ProcessId());
    Platform::RemoveSocketFolder(privateFolder, socketPath);

    auto send = [&](uint32_t code, const std::string& data) {
        PW::Head h;
        h.code = code;
        h.sequence = 7;
        h.size = data.size();
        uint8_t head[PW::kRecordSize];
        PW::EncodeHead(h, head);
        ASSERT_TRUE(Platform::LocalSendAll(connection, head, sizeof head, 5000));
        ASSERT_TRUE(Platform::LocalSendAll(connection, data.data(), data.size(), 5000));
    };
    auto answer = [&]() {
        uint8_t record[PW::kRecordSize] = {};
        EXPECT_TRUE(Platform::LocalReceiveAll(connection, record, sizeof record, 5000));
        return PW::DecodeAnswer(record);
    };
    std::string open(4, '\0');
    open[0] = char(0x85);
    for (char c : (game / "data" / "file").string()) {
        open += c;
        open += '\0';
    }
    send(PW::requestOpen, open);
    PW::Answer a = answer();
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(a.sequence, 7u);
    send(PW::requestWrite, "new content");
    a = answer();
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(a.value, 11u);
    send(0x8100, "");  // unknown requests are refused, the link stays
    EXPECT_NE(answer().result, 0u);

    connection.Close();  // cut off without a word
    EXPECT_EQ(helper.Wait(10000), 1);
    EXPECT_EQ(ReadAll(game / "data" / "file"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(game / "data"), fs::directory_iterator()), 1);
}

}  // namespace
