// TCP and UDP sockets over IPv4, presented as files so that their stream
// parts can be handed to any reader or writer.
#pragma once

#include <cstdint>

#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"
#include "platform/net/socket.h"

namespace SSystem {

// Socket types of SSocket::Create (the low byte counts).
enum : uint32_t {
    SSOCKET_STREAM = 0,    // TCP
    SSOCKET_DATAGRAM = 1,  // UDP
};

// Poll flags and results.
enum : uint64_t {
    SSOCKET_POLL_READ = 0x01,
    SSOCKET_POLL_WRITE = 0x02,
};

// Result codes beyond 0 and 1.
enum : int {
    SSOCKET_CALL_FAILED = 4,  // a socket call of the system failed
    SSOCKET_NO_SOCKET = 16,   // Poll on an object without a socket
};

class QGX_EXPORT SSocket : public SFileInterface {
    VSL_DECLARE_DYNAMIC(SSocket)
public:
    SSocket() = default;
    SSocket(const SSocket&) = delete;
    SSocket& operator=(const SSocket&) = delete;
    // Closes the socket when there is one.
    ~SSocket() override;

    // The file: the stream parts receive and send; no length or position.
    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
    SFileInterface* Duplicate() override;  // a new object without a socket
    bool IsSeekable() override { return false; }
    uint64_t GetLength() override { return static_cast<uint64_t>(-1); }
    uint64_t Seek(int64_t, int32_t) override { return static_cast<uint64_t>(-1); }
    uint64_t GetPosition() override { return static_cast<uint64_t>(-1); }
    int SetEndOfFile() override { return 1; }

    // A new socket (any old one closed first) of the type (SSOCKET_*),
    // bound to the port and to the dotted local address (null: any).
    // 1 when it cannot be made or bound (a bad address or a failed bind
    // leaves the socket made but unbound).
    virtual int Create(uint16_t nPort, uint32_t nType, const char16_t* pwszLocalAddress);
    // Closes the socket; a call blocked on it in another thread returns.
    virtual int Close();
    // To a dotted address, else a host name. 1 without a socket or when the
    // name is not found; 4 when the connection fails.
    virtual int Connect(const char16_t* pwszHost, uint16_t nPort);
    // 1 without a socket; 4 when listening fails.
    virtual int Listen(int nBacklog);
    // Gives the next incoming connection to pSocket (its old socket closed)
    // and keeps the client's address; 1 without a socket or when accepting
    // fails.
    virtual int Accept(SSocket* pSocket);
    // Readiness as asked by the flags (0: both), within the time-out in
    // milliseconds (-1: no limit): the ready flags, 0 when the time ran out,
    // 4 when the wait failed, 16 without a socket.
    virtual uint32_t Poll(uint64_t nFlags, int64_t nTimeoutMs);
    // The count received; 0 when receiving fails, the peer closed, or there
    // is no socket.
    virtual uint32_t Receive(void* pBuffer, uint32_t nBytes);
    // A datagram and its sender's address (a 16-byte IPv4 address record;
    // *pnAddressLength: the room in, the record's size out).
    virtual uint32_t ReceiveFrom(void* pBuffer, uint32_t nBytes, void* pAddress,
                                 int32_t* pnAddressLength);
    // One send: the count accepted (perhaps not all); 0 when sending fails or
    // there is no socket.
    virtual uint32_t Send(const void* pData, uint32_t nBytes);
    virtual uint32_t SendTo(const void* pData, uint32_t nBytes, const void* pAddress,
                            int32_t nAddressLength);
    // The dotted address of the client last accepted on this socket; 1 when
    // none has been.
    virtual int GetAcceptedCleintIP(SString& str);
    // Called on a socket right after Accept filled it; does nothing here.
    virtual void OnAccepted();

    // The machine's local IPv4 address (the one it would send from toward
    // the outside; nothing is sent). 0, or 1 when there is none.
    static int GetLocalMachineIP(SString& str);

    // The socket's handle, -1 when there is none.
    int GetHandle() const { return m_socket.Peek(); }
    // The port the socket is bound to, 0 when there is none.
    uint16_t GetLocalPort() const;

private:
    // Closed from any thread; a call running on it keeps the handle until it
    // returns.
    Platform::SharedSocket m_socket;
    SString m_strAcceptedAddress;
};

// Records of the socket family that have no operations of their own.
class QGX_EXPORT SSyncSocket : public SSocket {
    VSL_DECLARE_DYNAMIC(SSyncSocket)
};
class QGX_EXPORT SAsyncSocket : public SSocket {
    VSL_DECLARE_DYNAMIC(SAsyncSocket)
};
class SAsyncSocketListener {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;
};

}  // namespace SSystem
