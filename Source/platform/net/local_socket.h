// Stream sockets between processes of this machine (Unix-domain sockets),
// each bound to a name in a folder that only its owner can enter, with the
// identity of the process at the other end, and waits that always end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Platform {

class LocalSocket {
public:
    LocalSocket() = default;
    explicit LocalSocket(int descriptor) : m_fd(descriptor) {}
    ~LocalSocket() { Close(); }
    LocalSocket(LocalSocket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    LocalSocket& operator=(LocalSocket&& other) noexcept;
    LocalSocket(const LocalSocket&) = delete;
    LocalSocket& operator=(const LocalSocket&) = delete;

    bool Valid() const { return m_fd >= 0; }
    void Close();
    int Descriptor() const { return m_fd; }

private:
    int m_fd = -1;
};

// Makes a new folder that only this user may enter (mode 0700) under
// $XDG_RUNTIME_DIR, else the temporary folder; its path in *folder.
bool MakePrivateFolder(std::string* folder);
// Removes the socket's name and then the (now empty) folder.
void RemoveSocketFolder(const std::string& folder, const std::string& socketPath);

// Listens on a new socket bound to the path (which must not exist; at most
// 107 bytes).
bool LocalListen(const std::string& path, LocalSocket* listener);
// Waits at most timeoutMs for one connection; *peerProcess receives the
// process id of the connecting process as the system reports it.
bool LocalAccept(const LocalSocket& listener, int timeoutMs, LocalSocket* connection,
                 int* peerProcess);
bool LocalConnect(const std::string& path, LocalSocket* connection);
// Who is at the other end of a connected socket, as the system reports it:
// the process and its user (for a connecting end, the process that made the
// listening socket, as it was when it began to listen).
bool LocalPeerCredentials(const LocalSocket& socket, int* peerProcess, uint32_t* peerUser);

// Sends every byte, or receives exactly size bytes, within timeoutMs in all.
// False on a time-out, an error, or (receiving) the other end closing.
bool LocalSendAll(const LocalSocket& socket, const void* data, size_t size, int timeoutMs);
bool LocalReceiveAll(const LocalSocket& socket, void* buffer, size_t size, int timeoutMs);

// The calling process's id, and its real user id.
int CurrentProcessId();
uint32_t CurrentUserId();

}  // namespace Platform
