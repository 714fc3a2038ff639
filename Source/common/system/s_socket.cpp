/*
 * Runs IPv4 sockets by handing each operation to the Platform socket functions and turning their
 * results into small codes or byte counts. Create stores a new handle in m_socket, and Accept
 * stores one in the socket object it is given; until one of them has done so, the other operations
 * return their no-socket result. Each operation borrows the handle through a SharedSocket::Use
 * that lives until the function returns, so a Close from another thread can't pull the handle away
 * in mid-call. Read and Write pass straight on to Receive and Send, which lets file code work on a
 * connection.
 */
#include "common/system/s_socket.h"

#include <climits>
#include <cstring>
#include <string>

VSL_IMPLEMENT_DYNAMIC(SSystem::SSocket, "SSystem::SSocket", SSystem::SFileInterface)
VSL_IMPLEMENT_DYNAMIC(SSystem::SSyncSocket, "SSystem::SSyncSocket", SSystem::SSocket)
VSL_IMPLEMENT_DYNAMIC(SSystem::SAsyncSocket, "SSystem::SAsyncSocket", SSystem::SSocket)
VSLRuntimeClass SSystem::SAsyncSocketListener::m_RuntimeClass = {"SSystem::SAsyncSocketListener",
                                                                 nullptr, nullptr};

namespace SSystem {

namespace {

// Where GetLocalMachineIP looks from: an address outside every local
// network (TEST-NET-1); no datagram is ever sent to it.
constexpr uint32_t kOutsideAddress = 0xC0000201;  // 192.0.2.1

// Copies the text into a std::string because the converted bytes belong to the local array and go
// with it on return. A failed conversion gives an empty string.
std::string ToNarrow(const char16_t* pwsz) {
    SArray<uint8_t> bytes;
    uint8_t* p = SString(pwsz).ToAnsi(bytes);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

}  // namespace

SSocket::~SSocket() {
    // During destruction this runs SSocket's own Close, even when a derived class overrides it.
    Close();
}

// Goes through the virtual Receive, so a class that overrides Receive changes Read as well; Write
// follows Send in the same way.
uint32_t SSocket::Read(void* pBuffer, uint32_t nBytes) {
    return Receive(pBuffer, nBytes);
}

uint32_t SSocket::Write(const void* pBuffer, uint32_t nBytes) {
    return Send(pBuffer, nBytes);
}

SFileInterface* SSocket::Duplicate() {
    return new SSocket();
}

int SSocket::Create(uint16_t nPort, uint32_t nType, const char16_t* pwszLocalAddress) {
    Close();
    // Only a low byte of 1 selects UDP: 0x101 gives a datagram socket, while 0x100 or 2 gives a
    // stream.
    Platform::SocketType type = (nType & 0xFF) == SSOCKET_DATAGRAM ? Platform::SocketType::datagram
                                                                   : Platform::SocketType::stream;
    Platform::SocketHandle hSocket = Platform::SocketOpen(type);
    if (hSocket == Platform::kInvalidSocket) {
        return 1;
    }
    // Stored before the address is parsed and bound, so that m_socket already owns the handle on
    // the failure returns below and a later Close or Create releases it.
    m_socket.Reset(hSocket);
    uint32_t nAddress = 0;
    if (pwszLocalAddress != nullptr &&
        !Platform::ParseIPv4(ToNarrow(pwszLocalAddress).c_str(), nAddress)) {
        return 1;
    }
    return Platform::SocketBind(hSocket, nAddress, nPort) ? 0 : 1;
}

int SSocket::Close() {
    m_socket.Close();
    return 0;
}

int SSocket::Connect(const char16_t* pwszHost, uint16_t nPort) {
    Platform::SharedSocket::Use use(m_socket);
    Platform::SocketHandle hSocket = use.Handle();
    if (hSocket == Platform::kInvalidSocket) {
        return 1;
    }
    // A null host becomes an empty string and takes the same path as other text.
    std::string host = pwszHost != nullptr ? ToNarrow(pwszHost) : std::string();
    uint32_t nAddress = 0;
    // The dotted form is tried first; the name lookup runs only when parsing fails, so a numeric
    // address needs no resolver.
    if (!Platform::ParseIPv4(host.c_str(), nAddress) &&
        !Platform::ResolveIPv4(host.c_str(), nAddress)) {
        return 1;
    }
    return Platform::SocketConnect(hSocket, nAddress, nPort) ? 0 : SSOCKET_CALL_FAILED;
}

int SSocket::Listen(int nBacklog) {
    Platform::SharedSocket::Use use(m_socket);
    Platform::SocketHandle hSocket = use.Handle();
    if (hSocket == Platform::kInvalidSocket) {
        return 1;
    }
    return Platform::SocketListen(hSocket, nBacklog) ? 0 : SSOCKET_CALL_FAILED;
}

int SSocket::Accept(SSocket* pSocket) {
    Platform::SharedSocket::Use use(m_socket);
    Platform::SocketHandle hSocket = use.Handle();
    if (hSocket == Platform::kInvalidSocket || pSocket == nullptr) {
        return 1;
    }
    // Closed before the wait, so pSocket holds no socket if accepting then fails.
    pSocket->Close();
    uint32_t nPeer = 0;
    Platform::SocketHandle hClient = Platform::SocketAccept(hSocket, &nPeer);
    if (hClient == Platform::kInvalidSocket) {
        return 1;
    }
    pSocket->m_socket.Reset(hClient);
    // The address is kept on the listening socket, not on pSocket, so GetAcceptedCleintIP must be
    // asked of the listener. The next successful Accept overwrites it; a failed one leaves it as
    // it was.
    m_strAcceptedAddress = SString(Platform::FormatIPv4(nPeer).c_str());
    // Called after the handle is in place, so an override can already send or receive on the new
    // connection.
    pSocket->OnAccepted();
    return 0;
}

uint32_t SSocket::Poll(uint64_t nFlags, int64_t nTimeoutMs) {
    Platform::SharedSocket::Use use(m_socket);
    Platform::SocketHandle hSocket = use.Handle();
    if (hSocket == Platform::kInvalidSocket) {
        return SSOCKET_NO_SOCKET;
    }
    // Bits above the low two are dropped: flags of 5 ask for reading only.
    uint32_t nEvents = nFlags == 0 ? (Platform::kSocketReadable | Platform::kSocketWritable)
                                   : static_cast<uint32_t>(nFlags & 3);
    // Fits the 64-bit time-out into the int the platform call takes. Any negative value becomes -1
    // (no limit), and 3,000,000,000 is cut to INT_MAX, about 24.8 days, where a plain cast could
    // turn it negative.
    int nWait = nTimeoutMs < 0 ? -1 : nTimeoutMs > INT_MAX ? INT_MAX : static_cast<int>(nTimeoutMs);
    int nReady = Platform::SocketPoll(hSocket, nEvents, nWait);
    if (nReady < 0) {
        return SSOCKET_CALL_FAILED;
    }
    return static_cast<uint32_t>(nReady);
}

uint32_t SSocket::Receive(void* pBuffer, uint32_t nBytes) {
    Platform::SharedSocket::Use use(m_socket);
    Platform::SocketHandle hSocket = use.Handle();
    if (hSocket == Platform::kInvalidSocket) {
        return 0;
    }
    int64_t n = Platform::SocketReceive(hSocket, pBuffer, nBytes);
    // Errors are folded into 0 before the cast; a result of -1 would otherwise reach the caller as
    // 4,294,967,295 bytes.
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint32_t SSocket::ReceiveFrom(void* pBuffer, uint32_t nBytes, void* pAddress,
                              int32_t* pnAddressLength) {
    Platform::SharedSocket::Use use(m_socket);
    Platform::SocketHandle hSocket = use.Handle();
    if (hSocket == Platform::kInvalidSocket) {
        return 0;
    }
    Platform::SocketAddressV4 from{};
    int64_t n = Platform::SocketReceiveFrom(hSocket, pBuffer, nBytes, &from);
    // Only negative results stop here. An empty datagram gives 0 as well, but goes on to deliver
    // its sender's address.
    if (n < 0) {
        return 0;
    }
    // Copies no more than the caller has room for, yet the full record size is reported below.
    // With room for 8 bytes, 8 are copied and 16 is returned in the length, which tells the caller
    // the address was cut.
    if (pAddress != nullptr && pnAddressLength != nullptr && *pnAddressLength > 0) {
        size_t nCopy = static_cast<size_t>(*pnAddressLength) < sizeof from
                           ? static_cast<size_t>(*pnAddressLength)
                           : sizeof from;
        std::memcpy(pAddress, &from, nCopy);
    }
    if (pnAddressLength != nullptr) {
        *pnAddressLength = static_cast<int32_t>(sizeof from);
    }
    return static_cast<uint32_t>(n);
}

uint32_t SSocket::Send(const void* pData, uint32_t nBytes) {
    Platform::SharedSocket::Use use(m_socket);
    Platform::SocketHandle hSocket = use.Handle();
    if (hSocket == Platform::kInvalidSocket) {
        return 0;
    }
    int64_t n = Platform::SocketSend(hSocket, pData, nBytes);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint32_t SSocket::SendTo(const void* pData, uint32_t nBytes, const void* pAddress,
                         int32_t nAddressLength) {
    Platform::SharedSocket::Use use(m_socket);
    Platform::SocketHandle hSocket = use.Handle();
    Platform::SocketAddressV4 to{};
    // A longer address record is accepted and its extra bytes ignored; a shorter one is refused
    // because the copy below reads a whole record.
    if (hSocket == Platform::kInvalidSocket || pAddress == nullptr ||
        nAddressLength < static_cast<int32_t>(sizeof to)) {
        return 0;
    }
    // Copied into a local record so that pAddress needs no particular alignment. The family can be
    // checked only after this.
    std::memcpy(&to, pAddress, sizeof to);
    if (to.family != Platform::kSocketFamilyIPv4) {
        return 0;
    }
    int64_t n = Platform::SocketSendTo(hSocket, pData, nBytes, to);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

int SSocket::GetAcceptedCleintIP(SString& str) {
    // Assigned even when no client has been accepted, so str is then emptied as well as 1
    // returned.
    str = m_strAcceptedAddress;
    return m_strAcceptedAddress.IsEmpty() ? 1 : 0;
}

void SSocket::OnAccepted() {}

// Leaves str untouched when no local address is found.
int SSocket::GetLocalMachineIP(SString& str) {
    uint32_t nLocal = 0;
    if (!Platform::LocalAddressToward(kOutsideAddress, nLocal)) {
        return 1;
    }
    str = SString(Platform::FormatIPv4(nLocal).c_str());
    return str.IsEmpty() ? 1 : 0;
}

uint16_t SSocket::GetLocalPort() const {
    uint32_t nAddress = 0;
    uint16_t nPort = 0;
    // The cast lets this const method hold the handle for the length of the query, as the other
    // calls do.
    Platform::SharedSocket::Use use(const_cast<Platform::SharedSocket&>(m_socket));
    Platform::SocketHandle hSocket = use.Handle();
    if (hSocket == Platform::kInvalidSocket ||
        !Platform::SocketLocalAddress(hSocket, nAddress, nPort)) {
        return 0;
    }
    return nPort;
}

}  // namespace SSystem
