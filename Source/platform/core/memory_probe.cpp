#include "platform/core/memory_probe.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace Platform {

namespace {

// Fallback when the process may not read itself through the kernel's
// cross-process copy: writing from an unreadable address into a pipe fails
// with EFAULT instead of a signal. One page at a time.
size_t ReadThroughPipe(const char* from, char* to, size_t size) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return 0;
    }
    size_t done = 0;
    while (done < size) {
        uintptr_t at = reinterpret_cast<uintptr_t>(from + done);
        size_t chunk = 4096 - (at & 4095);
        if (chunk > size - done) {
            chunk = size - done;
        }
        ssize_t w = write(fds[1], from + done, chunk);
        if (w <= 0) {
            break;
        }
        ssize_t r = read(fds[0], to + done, static_cast<size_t>(w));
        if (r != w) {
            break;
        }
        done += static_cast<size_t>(w);
    }
    close(fds[0]);
    close(fds[1]);
    return done;
}

}  // namespace

size_t ReadMemorySafely(const void* address, void* buffer, size_t size) {
    if (size == 0 || buffer == nullptr) {
        return 0;
    }
    // Ranges that wrap around the address space are cut at the top.
    uintptr_t start = reinterpret_cast<uintptr_t>(address);
    if (start + size < start) {
        size = UINTPTR_MAX - start + 1;
    }
    size_t done = 0;
    while (done < size) {
        iovec local{static_cast<char*>(buffer) + done, size - done};
        iovec remote{const_cast<char*>(static_cast<const char*>(address)) + done, size - done};
        ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
            return done + ReadThroughPipe(static_cast<const char*>(address) + done,
                                          static_cast<char*>(buffer) + done, size - done);
        }
        break;
    }
    return done;
}

bool IsMemoryReadable(const void* address, size_t size) {
    if (size == 0) {
        return true;
    }
    // Readability is decided page by page: one byte of each page will do.
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    uintptr_t last = at + size - 1;
    if (last < at) {
        return false;
    }
    char byte;
    for (;;) {
        if (ReadMemorySafely(reinterpret_cast<const void*>(at), &byte, 1) != 1) {
            return false;
        }
        uintptr_t next = (at | 4095) + 1;
        if (next == 0 || next > last) {
            break;
        }
        at = next;
    }
    return ReadMemorySafely(reinterpret_cast<const void*>(last), &byte, 1) == 1;
}

}  // namespace Platform
