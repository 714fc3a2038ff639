// Whether a standard stream of the process is a terminal, so that a
// command-line program may redraw a line in place there and write plain
// lines to a pipe or a file.
#pragma once

namespace Platform {

enum class StandardStream { Input = 0, Output = 1, Error = 2 };

// True when the stream is open on a terminal.
bool IsTerminal(StandardStream stream);

}  // namespace Platform
