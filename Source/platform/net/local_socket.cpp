/*
 * Opens, accepts and uses Unix-domain stream sockets, with LocalSocket owning each descriptor so
 * that an early return closes it. A server makes a folder with MakePrivateFolder, listens on a
 * path in it, accepts, and at the end removes both with RemoveSocketFolder; a client needs only
 * LocalConnect. Accepting, sending and receiving turn their timeout into one deadline at the start
 * and let WaitFor poll against it, so retries do not lengthen the wait. Sockets and process ids
 * are handed out only on success.
 */
#include "platform/net/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace Platform {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds left, cut downwards and never below 0, because a negative timeout would make
// poll wait without end. With 0 left poll still looks once, so data that is already there is
// taken.
int Remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// True when poll reports anything at all, an error or hang-up included; the call that follows
// finds out which. A signal restarts the wait with the time that is left.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        int n = ::poll(&entry, 1, Remaining(deadline));
        if (n > 0) {
            return true;
        }
        if (n == 0 || errno != EINTR) {
            return false;
        }
    }
}

// The path must leave room for the ending zero that memset has put there: of the 108 bytes of
// sun_path on Linux, 107 can be used. A longer path is refused, since a cut one would name another
// socket.
bool FillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

}  // namespace

LocalSocket& LocalSocket::operator=(LocalSocket&& other) noexcept {
    // Without this check a move onto itself would close the descriptor it is about to keep.
    if (this != &other) {
        Close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

void LocalSocket::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        // Makes a second Close, such as the destructor's, do nothing; by then the system may have
        // given the number to another file.
        m_fd = -1;
    }
}

bool MakePrivateFolder(std::string* folder) {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    std::string root = base != nullptr && base[0] == '/' ? base : "";
    struct stat info {};
    // The runtime folder counts only when it is an absolute path to an existing folder that this
    // process may write to.
    if (root.empty() || ::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        ::access(root.c_str(), W_OK) != 0) {
        const char* temp = std::getenv("TMPDIR");
        root = temp != nullptr && temp[0] == '/' ? temp : "/tmp";
    }
    std::string pattern = root + "/qgx-write-XXXXXX";
    // With 80 characters here, a slash and a socket name of 26 more just reach the 107 that
    // FillAddress accepts.
    if (pattern.size() > 80) {  // leaves room for a socket name
        pattern = "/tmp/qgx-write-XXXXXX";
    }
    // mkdtemp replaces the X characters in place, so pattern is the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return false;
    }
    *folder = pattern;
    return true;
}

// The name goes first because rmdir refuses a folder that still has entries. An empty argument is
// skipped, so a half-finished setup can be undone with the same call.
void RemoveSocketFolder(const std::string& folder, const std::string& socketPath) {
    if (!socketPath.empty()) {
        ::unlink(socketPath.c_str());
    }
    if (!folder.empty()) {
        ::rmdir(folder.c_str());
    }
}

bool LocalListen(const std::string& path, LocalSocket* listener) {
    sockaddr_un address;
    if (!FillAddress(path, &address)) {
        return false;
    }
    LocalSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid() ||
        ::bind(socket.Descriptor(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.Descriptor(), 4) != 0) {
        return false;
    }
    *listener = std::move(socket);
    return true;
}

bool LocalAccept(const LocalSocket& listener, int timeoutMs, LocalSocket* connection,
                 int* peerProcess) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!listener.Valid() || !WaitFor(listener.Descriptor(), POLLIN, deadline)) {
        return false;
    }
    LocalSocket socket(::accept4(listener.Descriptor(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket.Valid()) {
        return false;
    }
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // Asked before anything is handed out: a connection whose peer cannot be identified is closed
    // on return.
    if (::getsockopt(socket.Descriptor(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return false;
    }
    *peerProcess = static_cast<int>(credentials.pid);
    *connection = std::move(socket);
    return true;
}

bool LocalPeerCredentials(const LocalSocket& socket, int* peerProcess, uint32_t* peerUser) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (!socket.Valid() ||
        ::getsockopt(socket.Descriptor(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return false;
    }
    *peerProcess = static_cast<int>(credentials.pid);
    *peerUser = static_cast<uint32_t>(credentials.uid);
    return true;
}

bool LocalConnect(const std::string& path, LocalSocket* connection) {
    sockaddr_un address;
    if (!FillAddress(path, &address)) {
        return false;
    }
    LocalSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid() || ::connect(socket.Descriptor(), reinterpret_cast<sockaddr*>(&address),
                                     sizeof address) != 0) {
        return false;
    }
    *connection = std::move(socket);
    return true;
}

bool LocalSendAll(const LocalSocket& socket, const void* data, size_t size, int timeoutMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        if (!WaitFor(socket.Descriptor(), POLLOUT, deadline)) {
            return false;
        }
        // MSG_DONTWAIT keeps a send larger than the free buffer space from blocking past the
        // deadline; it takes what fits and the loop sends the rest. MSG_NOSIGNAL turns a vanished
        // peer into an error.
        ssize_t n = ::send(socket.Descriptor(), p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool LocalReceiveAll(const LocalSocket& socket, void* buffer, size_t size, int timeoutMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char* p = static_cast<char*>(buffer);
    while (size > 0) {
        if (!WaitFor(socket.Descriptor(), POLLIN, deadline)) {
            return false;
        }
        ssize_t n = ::recv(socket.Descriptor(), p, size, MSG_DONTWAIT);
        // The peer closed before size bytes came. What arrived until then stays in the buffer
        // although the result is false.
        if (n == 0) {
            return false;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int CurrentProcessId() {
    return static_cast<int>(::getpid());
}

uint32_t CurrentUserId() {
    return static_cast<uint32_t>(::getuid());
}

}  // namespace Platform
