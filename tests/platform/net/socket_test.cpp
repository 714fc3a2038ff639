/*
 * Checks the IPv4 socket functions over loopback: address parsing and the 16-byte address record,
 * stream and datagram transfer, refused connections, and SharedSocket, which lets one thread close
 * a socket while another is blocked on it. Addresses and ports are passed as plain host-order
 * numbers and turned into network order only inside the record. Ports are chosen by the system, so
 * tests bind first and then ask for the number before connecting.
 */
#include "platform/net/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace Platform;

constexpr uint32_t kLoopback = 0x7F000001;

// A listening socket on a free loopback port.
struct Listener {
    // Binding to port 0 lets the system pick a free port, and SocketLocalAddress reads back which
    // one, so parallel runs do not collide.
    Listener() {
        handle = SocketOpen(SocketType::stream);
        uint32_t address = 0;
        EXPECT_TRUE(SocketBind(handle, kLoopback, 0));
        EXPECT_TRUE(SocketLocalAddress(handle, address, port));
        EXPECT_TRUE(SocketListen(handle, 4));
    }
    // The listener owns its handle. A test that closes it or hands it on must store kInvalidSocket
    // here, or it would be closed a second time.
    ~Listener() { SocketClose(handle); }
    SocketHandle handle;
    uint16_t port = 0;
};

TEST(PlatformSocket, AddressesAndTheirRecord) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t address;
    };
    // The short forms follow inet_aton: the last part fills all remaining bytes, so "127.1" is 127
    // in the top byte and 1 in the lower three. Parts may be hexadecimal, but names are not looked
    // up.
    const Case kCases[] = {
        {"127.0.0.1", true, 0x7F000001},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"127.1", true, 0x7F000001},
        {"0x7f.1", true, 0x7F000001},
        {"256.0.0.1", false, 0},
        {"1.2.3.4.5", false, 0},
        {"localhost", false, 0},
        {"", false, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        uint32_t address = 0;
        EXPECT_EQ(ParseIPv4(c.text, address), c.ok);
        if (c.ok) {
            EXPECT_EQ(address, c.address);
        }
    }
    EXPECT_EQ(FormatIPv4(0xC0A80001), "192.168.0.1");

    SocketAddressV4 record = MakeSocketAddress(0x7F000001, 0x1F90);
    // The family 2 is stored low byte first, while port and address are in network order: 0x1F90
    // becomes 0x1F, 0x90. The comparison also requires the last eight bytes to be zero.
    const uint8_t expected[16] = {2, 0, 0x1F, 0x90, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&record, expected, 16), 0);
    EXPECT_EQ(SocketAddressOf(record), 0x7F000001u);
    EXPECT_EQ(SocketPortOf(record), 0x1F90);
}

TEST(PlatformSocket, ResolvesLocalNamesOnly) {
    uint32_t address = 0;
    ASSERT_TRUE(ResolveIPv4("localhost", address));
    EXPECT_EQ(address >> 24, 127u);
    // A label longer than 63 characters cannot be asked for: no query leaves.
    EXPECT_FALSE(ResolveIPv4((std::string(70, 'a') + ".invalid").c_str(), address));
    EXPECT_FALSE(ResolveIPv4("", address));
}

TEST(PlatformSocket, ConnectAcceptTransferAndPeerClose) {
    Listener listener;
    SocketHandle client = SocketOpen(SocketType::stream);
    ASSERT_TRUE(SocketConnect(client, kLoopback, listener.port));
    uint32_t peer = 0;
    // Connecting before accepting works in a single thread because the system completes the
    // connection in the listen queue.
    SocketHandle server = SocketAccept(listener.handle, &peer);
    ASSERT_NE(server, kInvalidSocket);
    EXPECT_EQ(peer, kLoopback);

    // SocketPoll returns the subset of the requested events that are ready, and 0 when there are
    // none within the time given.
    EXPECT_EQ(SocketPoll(server, kSocketReadable, 0), 0);
    EXPECT_EQ(SocketPoll(server, kSocketReadable | kSocketWritable, 0),
              static_cast<int>(kSocketWritable));
    EXPECT_EQ(SocketSend(client, "hello", 5), 5);
    EXPECT_EQ(SocketPoll(server, kSocketReadable | kSocketWritable, 5000),
              static_cast<int>(kSocketReadable | kSocketWritable));
    char buffer[16];
    EXPECT_EQ(SocketReceive(server, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    SocketClose(client);
    // A close by the peer makes the socket readable, and the receive then returns 0, which is how
    // the end of a stream is told from an error.
    EXPECT_EQ(SocketPoll(server, kSocketReadable, 5000), static_cast<int>(kSocketReadable));
    EXPECT_EQ(SocketReceive(server, buffer, sizeof buffer), 0);
    // Sending to a closed peer fails without a signal ending the process.
    int64_t sent = 0;
    // The first send may still succeed, since the system only queues the byte. The peer's reset
    // makes a later one fail, hence several tries with pauses.
    for (int i = 0; i < 10 && sent >= 0; ++i) {
        sent = SocketSend(server, "x", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(sent, -1);
    SocketClose(server);
}

TEST(PlatformSocket, ARefusedConnection) {
    Listener listener;
    uint16_t port = listener.port;
    // Closing the listener leaves a port number that was just free, so the connection is very
    // likely to find nobody there.
    SocketClose(listener.handle);
    listener.handle = kInvalidSocket;
    SocketHandle client = SocketOpen(SocketType::stream);
    EXPECT_FALSE(SocketConnect(client, kLoopback, port));
    SocketClose(client);
}

TEST(PlatformSocket, Datagrams) {
    SocketHandle a = SocketOpen(SocketType::datagram);
    SocketHandle b = SocketOpen(SocketType::datagram);
    ASSERT_TRUE(SocketBind(a, kLoopback, 0));
    ASSERT_TRUE(SocketBind(b, kLoopback, 0));
    uint32_t address = 0;
    uint16_t portA = 0, portB = 0;
    ASSERT_TRUE(SocketLocalAddress(a, address, portA));
    ASSERT_TRUE(SocketLocalAddress(b, address, portB));
    EXPECT_EQ(SocketSendTo(a, "ping", 4, MakeSocketAddress(kLoopback, portB)), 4);
    char buffer[16];
    SocketAddressV4 from{};
    ASSERT_EQ(SocketReceiveFrom(b, buffer, sizeof buffer, &from), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(SocketAddressOf(from), kLoopback);
    EXPECT_EQ(SocketPortOf(from), portA);
    EXPECT_EQ(from.family, kSocketFamilyIPv4);
    // A connected datagram socket sends without an address.
    ASSERT_TRUE(SocketConnect(b, kLoopback, portA));
    EXPECT_EQ(SocketSend(b, "pong", 4), 4);
    EXPECT_EQ(SocketReceive(a, buffer, sizeof buffer), 4);
    SocketClose(a);
    SocketClose(b);
}

// A close from another thread ends calls blocked on the socket; the handle
// goes back to the system only after the blocked call has returned.
TEST(PlatformSocket, ACloseEndsBlockedCalls) {
    // 0 blocks in a receive, 1 in a poll without time limit, 2 in an accept. The shared socket is
    // the client for the first two and the listener for the last.
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        Listener listener;
        SocketHandle client = SocketOpen(SocketType::stream);
        ASSERT_TRUE(SocketConnect(client, kLoopback, listener.port));
        SocketHandle server = SocketAccept(listener.handle, nullptr);
        ASSERT_NE(server, kInvalidSocket);
        SharedSocket shared;
        if (which == 2) {
            shared.Reset(listener.handle);
            listener.handle = kInvalidSocket;
        } else {
            shared.Reset(client);
            client = kInvalidSocket;
        }
        int64_t result = 99;
        bool inCall = false;
        std::mutex mutex;
        std::thread waiter([&] {
            // The use is taken before inCall is set, so by the time the main thread closes, the
            // handle is known to be in use.
            SharedSocket::Use use(shared);
            {
                std::lock_guard<std::mutex> lock(mutex);
                inCall = true;
            }
            char buffer[4];
            if (which == 0) {
                result = SocketReceive(use.Handle(), buffer, sizeof buffer);
            } else if (which == 1) {
                result = SocketPoll(use.Handle(), kSocketReadable, -1);
            } else {
                result = SocketAccept(use.Handle(), nullptr);
            }
        });
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::lock_guard<std::mutex> lock(mutex);
            if (inCall) {
                break;
            }
        }
        // inCall only says that the call is about to start; this pause gives the thread time to
        // block in it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto start = std::chrono::steady_clock::now();
        shared.Close();
        // The handle is gone for new users at once, even if the blocked call has not returned yet.
        EXPECT_EQ(shared.Peek(), kInvalidSocket);
        // The join also makes result readable without the mutex, as the waiter writes it outside
        // the lock.
        waiter.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        if (which == 0) {
            EXPECT_LE(result, 0);
        } else if (which == 1) {
            EXPECT_NE(result, 0);  // ready (hung up) or failed, never a time-out
        } else {
            EXPECT_EQ(result, kInvalidSocket);
        }
        // Closed and released: a use now finds no socket.
        SharedSocket::Use after(shared);
        EXPECT_FALSE(after);
        SocketClose(client);
        SocketClose(server);
    }
}

TEST(PlatformSocket, LocalAddressTowardLoopback) {
    uint32_t local = 0;
    ASSERT_TRUE(LocalAddressToward(kLoopback, local));
    EXPECT_EQ(local, kLoopback);
}

}  // namespace
