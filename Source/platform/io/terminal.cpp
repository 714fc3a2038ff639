/*
 * Maps a standard stream to its descriptor and asks isatty about it; a value outside the
 * enumeration leaves -1 and gives false.
 */
#include "platform/io/terminal.h"

#include <unistd.h>

namespace Platform {

bool IsTerminal(StandardStream stream) {
    int fd = -1;
    switch (stream) {
        case StandardStream::Input:
            fd = STDIN_FILENO;
            break;
        case StandardStream::Output:
            fd = STDOUT_FILENO;
            break;
        case StandardStream::Error:
            fd = STDERR_FILENO;
            break;
    }
    return fd >= 0 && ::isatty(fd) == 1;
}

}  // namespace Platform
