// The socket natives over loopback: stream and datagram sockets, the
// address records, the File natives on a connected socket, and a wrapper
// released while a VM thread is blocked in it.
#include "common/vm_bindings/system/vcs_socket_object.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/vm/vm_test_support.h"
#include "common/vm_bindings/vm_bindings_test_support.h"

using namespace VCSMirel2;
using VmBindingsTest::BindingRig;

namespace {

constexpr uint64_t kBadPointer = 0x7700000000000000ull;

int SocketTestType(SSystem::SSocket* p) {
    int nType = 0;
    socklen_t nLength = sizeof nType;
    if (p == nullptr || getsockopt(p->GetHandle(), SOL_SOCKET, SO_TYPE, &nType, &nLength) != 0) {
        return -1;
    }
    return nType;
}

// The 16-byte IPv4 record of 127.0.0.1 and a port.
std::vector<uint8_t> SocketTestRecord(uint16_t nPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(nPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> bytes(16);
    std::memcpy(bytes.data(), &a, 16);
    return bytes;
}

class SocketRig : public BindingRig<> {
public:
    uint64_t NewSocket() { return Add(vcs_new_object_SSystem_Socket(Ctx(), 0)); }
    SSystem::SSocket* SocketOf(uint64_t n) { return ObjectOf<SSystem::SSocket>(n); }
    // A socket bound to 127.0.0.1 on a free port; its port.
    uint16_t Bind(uint64_t nSocket, uint64_t nKind) {
        EXPECT_EQ(Call(u"SSystem::Socket::Create", {nSocket, 0, nKind, Text(u"127.0.0.1")}),
                  u"<null>");
        EXPECT_EQ(R0(), 0u);
        return SocketOf(nSocket)->GetLocalPort();
    }
    uint64_t Bytes(const std::vector<uint8_t>& bytes) {
        const uint64_t p = Alloc(uint32_t(bytes.size()));
        std::memcpy(Host(p, uint32_t(bytes.size())), bytes.data(), bytes.size());
        return p;
    }
    std::vector<uint8_t> Read(uint64_t p, uint32_t n) {
        const auto* pHost = static_cast<const uint8_t*>(Host(p, n));
        return std::vector<uint8_t>(pHost, pHost + n);
    }
    int32_t Word(uint64_t p) {
        int32_t n;
        std::memcpy(&n, Host(p, 4), 4);
        return n;
    }
};

}  // namespace

// Creation by kind (only the lowest byte counts), a bad address, Poll
// without a socket, GetAcceptedCleintIP before any Accept, and the errors.
TEST(VmSocketNatives, CreateKindsAndEdgeCases) {
    SocketRig rig;
    const uint64_t nSocket = rig.NewSocket();
    auto* pWrapper = rig.ObjectOf<SocketObject>(nSocket);
    ASSERT_NE(pWrapper, nullptr);
    EXPECT_STREQ(pWrapper->GetClassName(), "VCSMirel2::SocketObject");
    EXPECT_EQ(std::u16string(pWrapper->GetVMClassName()), u"SSystem::Socket");
    EXPECT_NE(rig.ObjectOf<FileObject>(nSocket), nullptr);
    EXPECT_EQ(rig.ObjectOf<SSystem::SFileInterface>(nSocket), rig.SocketOf(nSocket));

    const struct {
        uint64_t m_nKind;
        int m_nType;
    } kinds[] = {{0x101, SOCK_DGRAM},
                 {1, SOCK_DGRAM},
                 {2, SOCK_STREAM},
                 {0, SOCK_STREAM},
                 {0x1FF, SOCK_STREAM}};
    for (const auto& k : kinds) {
        rig.Bind(nSocket, k.m_nKind);
        EXPECT_EQ(SocketTestType(rig.SocketOf(nSocket)), k.m_nType) << k.m_nKind;
    }
    // No dotted address: 1, and no bound socket.
    EXPECT_EQ(rig.Call(u"SSystem::Socket::Create", {nSocket, 0, 2, rig.Text(u"abc")}), u"<null>");
    EXPECT_EQ(rig.R0(), 1u);
    EXPECT_EQ(rig.SocketOf(nSocket)->GetLocalPort(), 0u);
    // An address that does not map is no address: any local address.
    EXPECT_EQ(rig.Call(u"SSystem::Socket::Create", {nSocket, 0, 2, kBadPointer}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);

    // Closed: Poll gives 16; a fresh wrapper has no socket either.
    rig.R0() = 77;
    EXPECT_EQ(rig.Call(u"SSystem::Socket::Close", {nSocket}), u"<null>");
    EXPECT_EQ(rig.R0(), 77u);  // untouched
    for (uint64_t n : {nSocket, rig.NewSocket()}) {
        EXPECT_EQ(rig.Call(u"SSystem::Socket::Poll", {n, 0, 0}), u"<null>");
        EXPECT_EQ(rig.R0(), 16u);
    }

    const uint64_t nRecord = rig.Alloc(16);
    std::memset(rig.Host(nRecord, 16), 0x5A, 16);
    EXPECT_EQ(rig.Call(u"SSystem::Socket::GetAcceptedCleintIP", {nSocket, nRecord}), u"<null>");
    EXPECT_EQ(rig.R0(), 1u);
    EXPECT_EQ(rig.Read(nRecord, 16), std::vector<uint8_t>(16, 0x5A));

    // The local address: a dotted text in the record, or 1 and the record
    // untouched on a machine without a route out.
    const uint64_t nLocal = rig.Alloc(16);
    EXPECT_EQ(rig.Call(u"SSystem::Socket::GetLocalMachineIP", {nLocal}), u"<null>");
    if (rig.R0() == 0) {
        const std::u16string address = rig.RecordText(nLocal);
        EXPECT_EQ(std::count(address.begin(), address.end(), u'.'), 3) << address.size();
    } else {
        EXPECT_EQ(rig.R0(), 1u);
        EXPECT_EQ(rig.Read(nLocal, 16), std::vector<uint8_t>(16, 0));
    }

    // Counts of 0 are not checked.
    rig.R0() = 9;
    EXPECT_EQ(rig.Call(u"SSystem::Socket::ReceiveFrom", {nSocket, kBadPointer, 0, 0, 0}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.Call(u"SSystem::Socket::SendTo", {nSocket, kBadPointer, 0, 0, 0}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);

    const uint64_t nFile = rig.Add(new FileObject());
    const struct {
        const char16_t* m_pwszNative;
        std::vector<uint64_t> m_args;
        std::u16string m_error;
    } errors[] = {
        {u"SSystem::Socket::Create", {nFile}, u"invalid this pointer at Socket::Create"},
        {u"SSystem::Socket::Connect", {0}, u"invalid this pointer at Socket::Connect"},
        {u"SSystem::Socket::Connect",
         {nSocket, kBadPointer, 1},
         u"invalid pointer for pwszHostAddress at Socket::Connect"},
        {u"SSystem::Socket::Listen", {nFile, 1}, u"invalid this pointer at Socket::Listen"},
        {u"SSystem::Socket::Accept", {nSocket, nFile}, u"invalid object pointer at Socket::Accept"},
        {u"SSystem::Socket::Poll", {nFile}, u"invalid this pointer at Socket::Poll"},
        {u"SSystem::Socket::ReceiveFrom",
         {nSocket, kBadPointer, 4},
         u"invalid buffer pointer at Socket::ReceiveFrom"},
        {u"SSystem::Socket::SendTo",
         {nSocket, kBadPointer, 5},
         u"invalid buffer pointer at Socket::SendTo"},
        {u"SSystem::Socket::GetAcceptedCleintIP",
         {nSocket, kBadPointer},
         u"invalid pointer for strAddress at Socket::GetAcceptedCleintIP"},
        {u"SSystem::Socket::GetLocalMachineIP",
         {kBadPointer},
         u"invalid pointer for strAddrIP at Socket::GetLocalMachineIP"},
        {u"SSystem::Socket::Close", {nFile}, u"invalid this pointer at Socket::Close"},
    };
    for (const auto& e : errors) {
        EXPECT_EQ(rig.Call(e.m_pwszNative, e.m_args), e.m_error);
    }
}

// TCP: listen, connect, accept into another wrapper, then echo through the
// File natives; the accepted client's address is recorded. After a state
// load the wrapper holds no socket.
TEST(VmSocketNatives, StreamEchoThroughFileNatives) {
    SocketRig rig;
    const uint64_t nListener = rig.NewSocket();
    const uint64_t nClient = rig.NewSocket();
    const uint64_t nServed = rig.NewSocket();
    const uint16_t nPort = rig.Bind(nListener, 2);
    ASSERT_NE(nPort, 0u);
    ASSERT_EQ(rig.Call(u"SSystem::Socket::Listen", {nListener, 4}), u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    ASSERT_EQ(rig.Call(u"SSystem::Socket::Create", {nClient, 0, 2, 0}), u"<null>");
    ASSERT_EQ(rig.Call(u"SSystem::Socket::Connect", {nClient, rig.Text(u"127.0.0.1"), nPort}),
              u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    ASSERT_EQ(rig.Call(u"SSystem::Socket::Accept", {nListener, nServed}), u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    const uint64_t nRecord = rig.Alloc(16);
    ASSERT_EQ(rig.Call(u"SSystem::Socket::GetAcceptedCleintIP", {nListener, nRecord}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.RecordText(nRecord), u"127.0.0.1");

    const std::vector<uint8_t> ping = {'p', 'i', 'n', 'g', 0, 1, 2, 3};
    const uint64_t nPing = rig.Bytes(ping);
    const uint64_t nInto = rig.Alloc(8);
    EXPECT_EQ(rig.Call(u"SSystem::File::Write", {nClient, nPing, 8}), u"<null>");
    EXPECT_EQ(rig.R0(), 8u);
    EXPECT_EQ(rig.Call(u"SSystem::Socket::Poll", {nServed, 1, 5000}), u"<null>");
    EXPECT_EQ(rig.R0(), 1u);
    EXPECT_EQ(rig.Call(u"SSystem::File::Read", {nServed, nInto, 8}), u"<null>");
    EXPECT_EQ(rig.R0(), 8u);
    EXPECT_EQ(rig.Read(nInto, 8), ping);
    // And back; received through the socket native with a null length word
    // (no sender).
    EXPECT_EQ(rig.Call(u"SSystem::File::Write", {nServed, nInto, 8}), u"<null>");
    EXPECT_EQ(rig.R0(), 8u);
    const uint64_t nBack = rig.Alloc(8);
    EXPECT_EQ(rig.Call(u"SSystem::Socket::ReceiveFrom", {nClient, nBack, 8, 0, 0}), u"<null>");
    EXPECT_EQ(rig.R0(), 8u);
    EXPECT_EQ(rig.Read(nBack, 8), ping);

    // Saved and loaded: no socket any more.
    VmTest::MemoryFile file;
    ASSERT_EQ(rig.ObjectOf<SocketObject>(nClient)->SaveState(file.Get(), &rig.Vm(), nullptr), 0);
    file.Rewind();
    ASSERT_EQ(rig.ObjectOf<SocketObject>(nClient)->LoadState(file.Get(), &rig.Vm(), nullptr), 0);
    EXPECT_EQ(rig.Call(u"SSystem::Socket::Connect", {nClient, rig.Text(u"127.0.0.1"), nPort}),
              u"invalid this pointer at Socket::Connect");
}

// UDP with sender records: the length word is read, capped at the record
// and written back; a negative one reports no sender.
TEST(VmSocketNatives, DatagramExchangeWithSenderRecords) {
    SocketRig rig;
    const uint64_t nA = rig.NewSocket();
    const uint64_t nB = rig.NewSocket();
    const uint16_t nPortA = rig.Bind(nA, 1);
    const uint16_t nPortB = rig.Bind(nB, 0x101);
    const uint64_t nToB = rig.Bytes(SocketTestRecord(nPortB));
    const uint64_t nData = rig.Bytes({1, 2, 3, 4, 5});
    const uint64_t nInto = rig.Alloc(64);

    const struct {
        int32_t m_nLengthWord;
        bool m_bSender;
        int32_t m_nLengthAfter;
    } cases[] = {
        {16, true, 16},
        {1000, true, 16},  // capped at the record
        {-5, false, -5},   // no sender
        {0, false, 0},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(rig.Call(u"SSystem::Socket::SendTo", {nA, nData, 5, nToB, 16}), u"<null>");
        EXPECT_EQ(rig.R0(), 5u);
        const uint64_t nSender = rig.Alloc(16);
        const uint64_t nLength = rig.Bytes(std::vector<uint8_t>(4));
        std::memcpy(rig.Host(nLength, 4), &k.m_nLengthWord, 4);
        EXPECT_EQ(rig.Call(u"SSystem::Socket::ReceiveFrom", {nB, nInto, 64, nSender, nLength}),
                  u"<null>");
        EXPECT_EQ(rig.R0(), 5u) << k.m_nLengthWord;
        EXPECT_EQ(rig.Read(nInto, 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
        EXPECT_EQ(rig.Word(nLength), k.m_nLengthAfter) << k.m_nLengthWord;
        EXPECT_EQ(rig.Read(nSender, 16),
                  k.m_bSender ? SocketTestRecord(nPortA) : std::vector<uint8_t>(16, 0))
            << k.m_nLengthWord;
    }
    // Replies to the sender record as received.
    const uint64_t nSender = rig.Alloc(16);
    const uint64_t nLength = rig.Bytes({16, 0, 0, 0});
    EXPECT_EQ(rig.Call(u"SSystem::Socket::SendTo", {nA, nData, 3, nToB, 16}), u"<null>");
    EXPECT_EQ(rig.Call(u"SSystem::Socket::ReceiveFrom", {nB, nInto, 64, nSender, nLength}),
              u"<null>");
    EXPECT_EQ(rig.Call(u"SSystem::Socket::SendTo", {nB, nData, 2, nSender, 16}), u"<null>");
    EXPECT_EQ(rig.R0(), 2u);
    EXPECT_EQ(rig.Call(u"SSystem::Socket::ReceiveFrom", {nA, nInto, 64, 0, 0}), u"<null>");
    EXPECT_EQ(rig.R0(), 2u);
}

// A wrapper released while a VM thread is blocked in Accept: the accept
// returns and the wrapper is deleted only after the thread has left it.
TEST(VmSocketNatives, ReleasedWhileBlockedInAccept) {
    SocketRig rig;
    const uint64_t nListener = rig.NewSocket();
    const uint64_t nServed = rig.NewSocket();
    rig.Bind(nListener, 2);
    ASSERT_EQ(rig.Call(u"SSystem::Socket::Listen", {nListener, 4}), u"<null>");
    Context other;
    other.vm = &rig.Vm();
    std::atomic_ref<uint32_t>(other.runState).store(VCSMirel2Processor::RUN_RUNNING);
    std::u16string error = u"not run";
    std::thread t([&] {
        error = rig.CallOn(&other, u"SSystem::Socket::Accept", {nListener, nServed});
    });
    auto* pListener = rig.ObjectOf<SocketObject>(nListener);
    while (pListener->GetUserCount() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rig.Vm().ReleaseObject(nListener, nullptr);
    t.join();
    EXPECT_EQ(error, u"<null>");
    EXPECT_EQ(other.regs[VCSMirel2Processor::REG_ACC], 1u);
    EXPECT_EQ(rig.Call(u"SSystem::Socket::Listen", {nListener, 1}),
              u"invalid this pointer at Socket::Listen");
}

// A receive waits outside VM memory: a buffer freed by VM code while the
// datagram is awaited is not written (the count is 0), and the sender
// record that still maps is.
TEST(VmSocketNatives, BufferFreedWhileReceiveWaits) {
    SocketRig rig;
    const uint64_t nA = rig.NewSocket();
    const uint64_t nB = rig.NewSocket();
    rig.Bind(nA, 1);
    const uint16_t nPortB = rig.Bind(nB, 1);
    const uint64_t nToB = rig.Bytes(SocketTestRecord(nPortB));
    const uint64_t nData = rig.Bytes({9, 8, 7});
    const uint64_t nBuffer = rig.Alloc(4000);  // a memory object of its own
    const uint64_t nSender = rig.Alloc(16);
    const uint64_t nLength = rig.Bytes({16, 0, 0, 0});
    Context other;
    other.vm = &rig.Vm();
    std::atomic_ref<uint32_t>(other.runState).store(VCSMirel2Processor::RUN_RUNNING);
    other.regs[VCSMirel2Processor::REG_ACC] = 99;
    std::atomic<bool> bStarted{false};
    std::thread t([&] {
        bStarted = true;
        rig.CallOn(&other, u"SSystem::Socket::ReceiveFrom", {nB, nBuffer, 4000, nSender, nLength});
    });
    while (!bStarted || rig.ObjectOf<SocketObject>(nB)->GetUserCount() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rig.Vm().FreeMemory(nBuffer, rig.Ctx());
    EXPECT_EQ(rig.Call(u"SSystem::Socket::SendTo", {nA, nData, 3, nToB, 16}), u"<null>");
    t.join();
    EXPECT_EQ(other.regs[VCSMirel2Processor::REG_ACC], 0u);
    EXPECT_EQ(rig.Word(nLength), 16);
    EXPECT_EQ(rig.Read(nSender, 2), (std::vector<uint8_t>{2, 0}));  // family 2
}
