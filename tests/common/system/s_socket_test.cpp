/*
 * Checks a socket class over loopback: creation, connecting, accepting, polling, stream and
 * datagram transfers, and closing from another thread. LoopbackListener supplies a bound,
 * listening socket on a port the system picks, and the stream tests connect to it. Most calls
 * return 0 for success, whereas transfers return a byte count, so a failed transfer gives 0 just
 * as a closed peer does. A socket has to be made by Create or filled in by Accept before it can be
 * used.
 */
#include "common/system/s_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/net/socket.h"

namespace {

using SSystem::SSocket;
using SSystem::SString;

// The text is copied into the result before the local byte array is destroyed, so no pointer to
// that array leaves the function.
std::string SocketNarrow(const SString& str) {
    SSystem::SArray<uint8_t> bytes;
    uint8_t* p = str.ToAnsi(bytes);
    return p != nullptr ? reinterpret_cast<const char*>(p) : "";
}

// A listening socket on a free loopback port.
struct LoopbackListener {
    // Uses EXPECT because the fatal ASSERT forms return from the function, which googletest does
    // not allow in a constructor. A failure here is recorded, but the test goes on.
    LoopbackListener() {
        // Port 0 lets the system choose a free port, so the real number has to be asked for
        // afterwards.
        EXPECT_EQ(socket.Create(0, SSystem::SSOCKET_STREAM, u"127.0.0.1"), 0);
        EXPECT_EQ(socket.Listen(4), 0);
        port = socket.GetLocalPort();
        EXPECT_NE(port, 0);
    }
    SSocket socket;
    uint16_t port = 0;
};

TEST(SSocket, WithoutASocketEverythingFails) {
    SSocket s;
    char buffer[4];
    SString address;
    EXPECT_EQ(s.Connect(u"127.0.0.1", 80), 1);
    EXPECT_EQ(s.Listen(1), 1);
    SSocket other;
    EXPECT_EQ(s.Accept(&other), 1);
    // Without a socket Poll gives 16, a bit apart from the 1 for readable and the 2 for writable,
    // so a nonzero result alone does not mean data.
    EXPECT_EQ(s.Poll(0, 0), 16u);
    // Transfers report no bytes rather than a count of one.
    EXPECT_EQ(s.Receive(buffer, sizeof buffer), 0u);
    EXPECT_EQ(s.Send("abc", 3), 0u);
    EXPECT_EQ(s.Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(s.Write("abc", 3), 0u);
    int32_t length = 16;
    EXPECT_EQ(s.ReceiveFrom(buffer, sizeof buffer, nullptr, &length), 0u);
    Platform::SocketAddressV4 to = Platform::MakeSocketAddress(0x7F000001, 9);
    EXPECT_EQ(s.SendTo("abc", 3, &to, sizeof to), 0u);
    EXPECT_EQ(s.GetAcceptedCleintIP(address), 1);
    // Closing what was not opened counts as success.
    EXPECT_EQ(s.Close(), 0);
    EXPECT_EQ(s.GetHandle(), -1);
}

TEST(SSocket, TheFileFace) {
    SSocket s;
    ASSERT_EQ(s.Create(0, SSystem::SSOCKET_STREAM, nullptr), 0);
    EXPECT_FALSE(s.IsSeekable());
    // All 64 bits set means that a socket has no length or position; a caller must not take it for
    // a size.
    EXPECT_EQ(s.GetLength(), static_cast<uint64_t>(-1));
    EXPECT_EQ(s.Seek(0, 0), static_cast<uint64_t>(-1));
    EXPECT_EQ(s.GetPosition(), static_cast<uint64_t>(-1));
    EXPECT_EQ(s.SetEndOfFile(), 1);
    std::unique_ptr<SSystem::SFileInterface> copy(s.Duplicate());
    auto* pCopy = vslDynamicCast<SSocket>(copy.get());
    ASSERT_NE(pCopy, nullptr);
    // The duplicate is of the same class but has no socket of its own, so closing one cannot
    // affect the other.
    EXPECT_EQ(pCopy->GetHandle(), -1);
    EXPECT_STREQ(pCopy->GetClassName(), "SSystem::SSocket");
    EXPECT_STREQ(SSystem::SSyncSocket::m_RuntimeClass.m_pszClassName, "SSystem::SSyncSocket");
    EXPECT_EQ(SSystem::SAsyncSocket::m_RuntimeClass.m_pBaseClass, &SSocket::m_RuntimeClass);
    EXPECT_EQ(SSystem::SAsyncSocketListener::m_RuntimeClass.m_pBaseClass, nullptr);
}

TEST(SSocket, CreateWithBadLocalAddressesOrPorts) {
    SSocket s;
    EXPECT_EQ(s.Create(0, SSystem::SSOCKET_STREAM, u"not an address"), 1);
    EXPECT_NE(s.GetHandle(), -1);  // made, but not bound
    LoopbackListener listener;
    SSocket clash;
    // The listener already holds this address and port, so binding a second socket there fails.
    EXPECT_EQ(clash.Create(listener.port, SSystem::SSOCKET_STREAM, u"127.0.0.1"), 1);
    // Another Create closes the old socket first.
    EXPECT_EQ(s.Create(0, SSystem::SSOCKET_DATAGRAM, u"127.0.0.1"), 0);
}

TEST(SSocket, ConnectAcceptAndTransfer) {
    LoopbackListener listener;
    SString address;
    EXPECT_EQ(listener.socket.GetAcceptedCleintIP(address), 1);

    SSocket client, server;
    ASSERT_EQ(client.Create(0, SSystem::SSOCKET_STREAM, nullptr), 0);
    // Connects by name, so the address has to be resolved first. It completes before Accept is
    // called because the system queues the connection on the listening socket, which lets one
    // thread play both sides.
    ASSERT_EQ(client.Connect(u"localhost", listener.port), 0);
    ASSERT_EQ(server.Create(0, SSystem::SSOCKET_STREAM, nullptr), 0);  // replaced by Accept
    ASSERT_EQ(listener.socket.Accept(&server), 0);
    ASSERT_EQ(listener.socket.GetAcceptedCleintIP(address), 0);
    EXPECT_EQ(SocketNarrow(address), "127.0.0.1");

    // With a timeout of 0 the call returns at once, and nothing has been sent yet.
    EXPECT_EQ(server.Poll(SSystem::SSOCKET_POLL_READ, 0), 0u);
    EXPECT_EQ(client.Write("hello", 5), 5u);
    // An event mask of 0 asks for both directions, and the answer 3 is 1 plus 2.
    EXPECT_EQ(server.Poll(0, 5000), 3u);  // readable and writable
    // A timeout of -1 waits without limit, but the socket is writable already. The pending "hello"
    // is not reported, as reading was not asked for.
    EXPECT_EQ(server.Poll(SSystem::SSOCKET_POLL_WRITE, -1), 2u);
    char buffer[16];
    ASSERT_EQ(server.Read(buffer, sizeof buffer), 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(server.Send("back", 4), 4u);
    EXPECT_EQ(client.Receive(buffer, sizeof buffer), 4u);

    // The peer closes: receiving gives 0.
    client.Close();
    // A closed peer makes the socket readable, so only the receive of 0 bytes tells the end from
    // data.
    EXPECT_EQ(server.Poll(SSystem::SSOCKET_POLL_READ, 5000), 1u);
    EXPECT_EQ(server.Receive(buffer, sizeof buffer), 0u);
}

TEST(SSocket, ConnectFailures) {
    LoopbackListener listener;
    uint16_t port = listener.port;
    // Closing the listener leaves a port number that was valid a moment ago and now has nobody
    // behind it.
    listener.socket.Close();
    SSocket client;
    ASSERT_EQ(client.Create(0, SSystem::SSOCKET_STREAM, nullptr), 0);
    EXPECT_EQ(client.Connect(u"127.0.0.1", port), 4);  // refused
    SSocket unresolved;
    ASSERT_EQ(unresolved.Create(0, SSystem::SSOCKET_STREAM, nullptr), 0);
    // A name that cannot even be asked for (a label longer than 63).
    std::u16string name(70, u'a');
    name += u".invalid";
    EXPECT_EQ(unresolved.Connect(name.c_str(), 80), 1);
}

TEST(SSocket, Datagrams) {
    SSocket a, b;
    ASSERT_EQ(a.Create(0, SSystem::SSOCKET_DATAGRAM, u"127.0.0.1"), 0);
    // The extra bit must not stop b from working as a datagram socket.
    ASSERT_EQ(b.Create(0, SSystem::SSOCKET_DATAGRAM | 0x100, u"127.0.0.1"), 0);
    Platform::SocketAddressV4 to = Platform::MakeSocketAddress(0x7F000001, b.GetLocalPort());
    EXPECT_EQ(a.SendTo("ping", 4, &to, sizeof to), 4u);
    EXPECT_EQ(a.SendTo("ping", 4, &to, 8), 0u);  // too short an address
    char buffer[16];
    Platform::SocketAddressV4 from{};
    // Carries the room for the address in and its real size, 16, out.
    int32_t length = sizeof from;
    ASSERT_EQ(b.ReceiveFrom(buffer, sizeof buffer, &from, &length), 4u);
    EXPECT_EQ(length, 16);
    EXPECT_EQ(Platform::SocketPortOf(from), a.GetLocalPort());
    EXPECT_EQ(Platform::SocketAddressOf(from), 0x7F000001u);
    // A datagram "connect" fixes the peer.
    ASSERT_EQ(b.Connect(u"127.0.0.1", a.GetLocalPort()), 0);
    // With the peer fixed, Send needs no address.
    EXPECT_EQ(b.Send("pong", 4), 4u);
    EXPECT_EQ(a.Receive(buffer, sizeof buffer), 4u);
}

TEST(SSocket, ACloseFromAnotherThreadEndsABlockedReceive) {
    LoopbackListener listener;
    SSocket client, server;
    ASSERT_EQ(client.Create(0, SSystem::SSOCKET_STREAM, nullptr), 0);
    ASSERT_EQ(client.Connect(u"127.0.0.1", listener.port), 0);
    ASSERT_EQ(listener.socket.Accept(&server), 0);
    // Starts at a value the calls are not expected to give, so the checks show that the threads
    // stored their results.
    uint32_t received = 99;
    uint32_t polled = 99;
    std::thread receiver([&] {
        char buffer[8];
        received = client.Receive(buffer, sizeof buffer);
    });
    std::thread poller([&] { polled = server.Poll(SSystem::SSOCKET_POLL_READ, -1); });
    // Gives both threads time to block. Should one be late, it finds a closed socket, for which
    // Receive gives 0 and Poll 16, so the checks below still hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.Close();
    server.Close();
    // The threads write to local variables by reference, so they must be joined before the results
    // are read.
    receiver.join();
    poller.join();
    EXPECT_EQ(received, 0u);
    // Just nonzero is required, because the poll may be ended by the client's close or by the
    // server's own.
    EXPECT_NE(polled, 0u);

    // And a blocked accept.
    SSocket accepted;
    int acceptResult = 99;
    std::thread acceptor([&] { acceptResult = listener.socket.Accept(&accepted); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listener.socket.Close();
    acceptor.join();
    EXPECT_EQ(acceptResult, 1);
}

}  // namespace
