/*
 * Wraps the system's IPv4 socket calls, turning host-order numbers into system address records on
 * the way in and back on the way out. The plain functions take a raw handle and leave its
 * ownership to the caller, and the transfer calls repeat themselves when a signal interrupts them.
 * SharedSocket adds ownership across threads: each call runs inside a Use, which counts itself in,
 * and a handle closed meanwhile waits in a list until its last Use ends. One mutex guards the
 * handle, the count and that list, and it is not held during the calls themselves.
 */
#include "platform/net/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace Platform {

namespace {

// The system wants both numbers in network byte order: port 80 is stored as the bytes 0x00, 0x50
// on any host.
sockaddr_in ToSystem(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

sockaddr_in ToSystem(const SocketAddressV4& record) {
    return ToSystem(SocketAddressOf(record), SocketPortOf(record));
}

SocketAddressV4 FromSystem(const sockaddr_in& sa) {
    return MakeSocketAddress(ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port));
}

}  // namespace

// Shifts write the high byte first whatever the host's byte order: port 8080 (0x1F90) becomes
// 0x1F, 0x90, and address 0x7F000001 becomes 127, 0, 0, 1.
SocketAddressV4 MakeSocketAddress(uint32_t address, uint16_t port) {
    SocketAddressV4 record{};
    record.family = kSocketFamilyIPv4;
    record.port[0] = static_cast<uint8_t>(port >> 8);
    record.port[1] = static_cast<uint8_t>(port);
    for (int i = 0; i < 4; ++i) {
        record.address[i] = static_cast<uint8_t>(address >> (24 - 8 * i));
    }
    return record;
}

// The casts come before the shifts because a byte promotes to int, and 128 or more shifted left by
// 24 would not fit one.
uint32_t SocketAddressOf(const SocketAddressV4& record) {
    return static_cast<uint32_t>(record.address[0]) << 24 |
           static_cast<uint32_t>(record.address[1]) << 16 |
           static_cast<uint32_t>(record.address[2]) << 8 | record.address[3];
}

uint16_t SocketPortOf(const SocketAddressV4& record) {
    return static_cast<uint16_t>(record.port[0] << 8 | record.port[1]);
}

// On failure, a null text included, address keeps its old value.
bool ParseIPv4(const char* text, uint32_t& address) {
    in_addr in{};
    if (text == nullptr || inet_aton(text, &in) == 0) {
        return false;
    }
    address = ntohl(in.s_addr);
    return true;
}

bool ResolveIPv4(const char* host, uint32_t& address) {
    if (host == nullptr || *host == 0) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) {
        return false;
    }
    bool found = false;
    for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in sa;
            // Copied out rather than read through a cast pointer, which avoids aliasing and
            // alignment trouble.
            std::memcpy(&sa, p->ai_addr, sizeof sa);
            address = ntohl(sa.sin_addr.s_addr);
            found = true;
            break;
        }
    }
    freeaddrinfo(list);
    return found;
}

std::string FormatIPv4(uint32_t address) {
    in_addr in{};
    in.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

SocketHandle SocketOpen(SocketType type) {
    int kind = type == SocketType::datagram ? SOCK_DGRAM : SOCK_STREAM;
    int fd = ::socket(AF_INET, kind | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return kInvalidSocket;
    }
    if (type == SocketType::stream) {
        // A port whose earlier connections are still in TIME_WAIT can be
        // bound again at once; two listeners on one port still cannot.
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    return fd;
}

bool SocketBind(SocketHandle socket, uint32_t address, uint16_t port) {
    sockaddr_in sa = ToSystem(address, port);
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

// After a bind to port 0 this is how the caller learns which port the system chose.
bool SocketLocalAddress(SocketHandle socket, uint32_t& address, uint16_t& port) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&sa), &length) != 0 ||
        sa.sin_family != AF_INET) {
        return false;
    }
    address = ntohl(sa.sin_addr.s_addr);
    port = ntohs(sa.sin_port);
    return true;
}

bool SocketConnect(SocketHandle socket, uint32_t address, uint16_t port) {
    sockaddr_in sa = ToSystem(address, port);
    int result;
    do {
        result = ::connect(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool SocketListen(SocketHandle socket, int backlog) {
    return ::listen(socket, backlog) == 0;
}

SocketHandle SocketAccept(SocketHandle socket, uint32_t* peer) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    int fd;
    do {
        // accept4 overwrites length with the size it stored, so each try must start from the full
        // size again.
        length = sizeof sa;
        fd = ::accept4(socket, reinterpret_cast<sockaddr*>(&sa), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return kInvalidSocket;
    }
    if (peer != nullptr) {
        *peer = sa.sin_family == AF_INET ? ntohl(sa.sin_addr.s_addr) : 0;
    }
    return fd;
}

// An interrupting signal gives 0, just like a time-out, so a caller with its own deadline must
// check the clock and call again.
int SocketPoll(SocketHandle socket, uint32_t events, int timeoutMs) {
    pollfd entry{};
    entry.fd = socket;
    if ((events & kSocketReadable) != 0) {
        entry.events |= POLLIN;
    }
    if ((events & kSocketWritable) != 0) {
        entry.events |= POLLOUT;
    }
    int result = ::poll(&entry, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (result < 0) {
        return errno == EINTR ? 0 : -1;
    }
    if (result == 0) {
        return 0;
    }
    // The handle is not an open descriptor. poll reports this as a result, not as an error of its
    // own, so it needs a separate test.
    if ((entry.revents & POLLNVAL) != 0) {
        return -1;
    }
    int ready = 0;
    // poll reports hang-ups and errors without being asked for them; they count as readable so
    // that the caller goes on to receive and learns what happened.
    if ((events & kSocketReadable) != 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ready |= kSocketReadable;
    }
    if ((events & kSocketWritable) != 0 && (entry.revents & (POLLOUT | POLLERR)) != 0) {
        ready |= kSocketWritable;
    }
    return ready;
}

int64_t SocketReceive(SocketHandle socket, void* buffer, size_t size) {
    ssize_t n;
    do {
        n = ::recv(socket, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// The sender is written only when a datagram was received; one that is not IPv4 leaves an all-zero
// record.
int64_t SocketReceiveFrom(SocketHandle socket, void* buffer, size_t size, SocketAddressV4* from) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    ssize_t n;
    do {
        length = sizeof sa;
        n = ::recvfrom(socket, buffer, size, 0, reinterpret_cast<sockaddr*>(&sa), &length);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && from != nullptr) {
        *from = sa.sin_family == AF_INET ? FromSystem(sa) : SocketAddressV4{};
    }
    return n;
}

// Returns what the system took, which on a stream can be less than size; the caller must send the
// rest.
int64_t SocketSend(SocketHandle socket, const void* data, size_t size) {
    ssize_t n;
    do {
        n = ::send(socket, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

int64_t SocketSendTo(SocketHandle socket, const void* data, size_t size,
                     const SocketAddressV4& to) {
    sockaddr_in sa = ToSystem(to);
    ssize_t n;
    do {
        n = ::sendto(socket, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa),
                     sizeof sa);
    } while (n < 0 && errno == EINTR);
    return n;
}

// A negative handle is ignored, so the result of a failed open can be passed here.
void SocketClose(SocketHandle socket) {
    if (socket < 0) {
        return;
    }
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

void SharedSocket::Reset(SocketHandle socket) {
    // Close takes the mutex itself, and std::mutex cannot be locked twice by one thread, so this
    // call must stay above the lock.
    Close();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handle = socket;
    m_users = 0;
}

void SharedSocket::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    SocketHandle socket = m_handle;
    if (socket == kInvalidSocket) {
        return;
    }
    // From here on a new Use gets kInvalidSocket, while those already running keep the old number.
    m_handle = kInvalidSocket;
    ::shutdown(socket, SHUT_RDWR);
    if (m_users == 0) {
        ::close(socket);
    } else {
        // The count moves along with the handle. With two calls running, the entry is (handle, 2)
        // and the second Release closes it.
        m_closing.emplace_back(socket, m_users);
    }
    m_users = 0;
}

SocketHandle SharedSocket::Peek() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handle;
}

// The number alone identifies the socket: a handle in m_closing is still open, so the system
// cannot have given the same number to a newer one.
void SharedSocket::Release(SocketHandle socket) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (socket == m_handle) {
        --m_users;
        return;
    }
    for (auto it = m_closing.begin(); it != m_closing.end(); ++it) {
        if (it->first == socket) {
            if (--it->second == 0) {
                ::close(socket);
                m_closing.erase(it);
            }
            return;
        }
    }
}

// Reading the handle and counting the use happen under one lock, so Close cannot slip in between
// and give the handle back. An empty owner is not counted, and the destructor then releases
// nothing.
SharedSocket::Use::Use(SharedSocket& owner) : m_owner(owner) {
    std::lock_guard<std::mutex> lock(owner.m_mutex);
    m_handle = owner.m_handle;
    if (m_handle != kInvalidSocket) {
        ++owner.m_users;
    }
}

SharedSocket::Use::~Use() {
    if (m_handle != kInvalidSocket) {
        m_owner.Release(m_handle);
    }
}

bool LocalAddressToward(uint32_t address, uint32_t& local) {
    SocketHandle s = SocketOpen(SocketType::datagram);
    if (s == kInvalidSocket) {
        return false;
    }
    uint16_t port = 0;
    // The order matters: before the connect the socket would report 0 as its address, since no
    // route has been chosen for it.
    bool ok = SocketConnect(s, address, 0) && SocketLocalAddress(s, local, port) && local != 0;
    ::close(s);
    return ok;
}

}  // namespace Platform
