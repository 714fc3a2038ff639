// IPv4 sockets (TCP and UDP) on BSD sockets. Handles are plain numbers, -1
// for none. Sending never raises SIGPIPE; closing shuts the socket down
// first, so that a call blocked on it in another thread returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Platform {

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

enum class SocketType { stream, datagram };

// An IPv4 address and port in the byte layout of the system's address
// record: family 2 (little-endian), the port and the address in network
// byte order, eight zero bytes.
struct SocketAddressV4 {
    uint16_t family;
    uint8_t port[2];
    uint8_t address[4];
    uint8_t zero[8];
};
static_assert(sizeof(SocketAddressV4) == 16, "an IPv4 address record is 16 bytes");

constexpr uint16_t kSocketFamilyIPv4 = 2;

// Addresses below are 32-bit numbers with the first byte of the dotted
// form in the high bits (127.0.0.1 is 0x7F000001); ports are host numbers.
SocketAddressV4 MakeSocketAddress(uint32_t address, uint16_t port);
uint32_t SocketAddressOf(const SocketAddressV4& record);
uint16_t SocketPortOf(const SocketAddressV4& record);

// Dotted IPv4 text (also the short and hexadecimal forms the classic parser
// takes, such as "127.1" or "0x7f.1"); false when it is not an address.
bool ParseIPv4(const char* text, uint32_t& address);
// The first IPv4 address of a host name; false when the name has none.
bool ResolveIPv4(const char* host, uint32_t& address);
// "a.b.c.d"
std::string FormatIPv4(uint32_t address);

// A new socket, or kInvalidSocket.
SocketHandle SocketOpen(SocketType type);
// Binds to the address (0: any) and port (0: a free one).
bool SocketBind(SocketHandle socket, uint32_t address, uint16_t port);
// The address and port the socket is bound to.
bool SocketLocalAddress(SocketHandle socket, uint32_t& address, uint16_t& port);
bool SocketConnect(SocketHandle socket, uint32_t address, uint16_t port);
bool SocketListen(SocketHandle socket, int backlog);
// Waits for a connection; the new socket, or kInvalidSocket. The peer's
// address goes to *peer when given.
SocketHandle SocketAccept(SocketHandle socket, uint32_t* peer);

enum : uint32_t { kSocketReadable = 1, kSocketWritable = 2 };
// Waits until the socket is readable or writable as asked (a closed or
// failed connection counts as readable: the next receive tells), at most
// timeoutMs (-1: no limit). The ready bits, 0 when the time ran out, -1 when
// the wait failed (for instance, the socket was closed meanwhile).
int SocketPoll(SocketHandle socket, uint32_t events, int timeoutMs);

// Counts transferred, 0 for a peer that closed the connection (receive),
// -1 for a failure. One call each: a send may take part of the data.
int64_t SocketReceive(SocketHandle socket, void* buffer, size_t size);
int64_t SocketReceiveFrom(SocketHandle socket, void* buffer, size_t size, SocketAddressV4* from);
int64_t SocketSend(SocketHandle socket, const void* data, size_t size);
int64_t SocketSendTo(SocketHandle socket, const void* data, size_t size, const SocketAddressV4& to);

// Shuts the socket down (ending blocked calls on it), then closes it.
void SocketClose(SocketHandle socket);

// A socket that several threads use while any of them may close it. Closing
// shuts the socket down at once, ending calls blocked on it, and gives the
// handle back to the system only when the last call using it has returned,
// so a handle number is never reused under a call still running.
class SharedSocket {
public:
    SharedSocket() = default;
    SharedSocket(const SharedSocket&) = delete;
    SharedSocket& operator=(const SharedSocket&) = delete;
    ~SharedSocket() { Close(); }

    // Makes the handle the socket, closing the one before.
    void Reset(SocketHandle socket);
    void Close();
    // The handle, or kInvalidSocket (for looking, not for calls).
    SocketHandle Peek() const;

    // The handle held for the length of one call.
    class Use {
    public:
        explicit Use(SharedSocket& owner);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        SocketHandle Handle() const { return m_handle; }
        explicit operator bool() const { return m_handle != kInvalidSocket; }

    private:
        SharedSocket& m_owner;
        SocketHandle m_handle;
    };

private:
    void Release(SocketHandle socket);

    mutable std::mutex m_mutex;
    SocketHandle m_handle = kInvalidSocket;
    int m_users = 0;
    std::vector<std::pair<SocketHandle, int>> m_closing;  // shut down, still in use
};

// The local address the system would send from toward that address (a
// datagram socket is connected to it, port 0; nothing is sent). False when there is
// no route.
bool LocalAddressToward(uint32_t address, uint32_t& local);

}  // namespace Platform
