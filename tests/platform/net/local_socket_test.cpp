// Local sockets: a private folder, listening, the peer's process id, sends
// and receives that end in time.
#include "platform/net/local_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

TEST(LocalSocket, ConnectsAndTellsThePeer) {
    std::string folder;
    ASSERT_TRUE(Platform::MakePrivateFolder(&folder));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    std::string path = folder + "/s";
    Platform::LocalSocket listener;
    ASSERT_TRUE(Platform::LocalListen(path, &listener));
    Platform::LocalSocket second;
    EXPECT_FALSE(Platform::LocalListen(path, &second)) << "the name is taken";

    Platform::LocalSocket client, server;
    ASSERT_TRUE(Platform::LocalConnect(path, &client));
    int nPeer = 0;
    ASSERT_TRUE(Platform::LocalAccept(listener, 5000, &server, &nPeer));
    EXPECT_EQ(nPeer, Platform::CurrentProcessId());
    // Each end tells who is at the other: this process, this user.
    for (const Platform::LocalSocket* end : {&client, &server}) {
        int nProcess = 0;
        uint32_t nUser = ~0u;
        ASSERT_TRUE(Platform::LocalPeerCredentials(*end, &nProcess, &nUser));
        EXPECT_EQ(nProcess, Platform::CurrentProcessId());
        EXPECT_EQ(nUser, Platform::CurrentUserId());
    }

    std::string big(1 << 20, 'x');
    std::thread sender(
        [&] { EXPECT_TRUE(Platform::LocalSendAll(client, big.data(), big.size(), 5000)); });
    std::string received(big.size(), '\0');
    EXPECT_TRUE(Platform::LocalReceiveAll(server, received.data(), received.size(), 5000));
    sender.join();
    EXPECT_EQ(received, big);

    // Nothing arrives: the wait ends at its limit.
    auto start = std::chrono::steady_clock::now();
    char c;
    EXPECT_FALSE(Platform::LocalReceiveAll(server, &c, 1, 100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    Platform::LocalSocket none;
    EXPECT_FALSE(Platform::LocalAccept(listener, 50, &none, &nPeer));

    // The other end closed: receiving fails at once.
    client.Close();
    EXPECT_FALSE(Platform::LocalReceiveAll(server, &c, 1, 5000));
    uint32_t nUser = 0;
    EXPECT_FALSE(Platform::LocalPeerCredentials(client, &nPeer, &nUser)) << "closed";

    Platform::RemoveSocketFolder(folder, path);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(Platform::LocalConnect(path, &client));
    EXPECT_FALSE(Platform::LocalListen(std::string(200, 'a'), &listener)) << "name too long";
}

}  // namespace
