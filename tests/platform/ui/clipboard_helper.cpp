// A second process for the clipboard tests, using this library's clipboard
// on the display named by DISPLAY. Texts travel as hexadecimal digits so that
// any bytes pass the command line and the pipes unchanged.
//
//   clipboard_helper set         reads a line of hex, takes the clipboard with
//                                that text, prints "set", and serves it until
//                                its input ends
//   clipboard_helper get         prints the clipboard's text in hex, or
//                                exits 1 when there is none
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ui/window_service.h"

namespace {

int HexDigit(int c) {
    return c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0';
}

// A line of hex digits from the standard input.
std::string ReadHexLine() {
    std::string out;
    for (;;) {
        int high = std::getchar();
        if (high == EOF || high == '\n') {
            return out;
        }
        int low = std::getchar();
        if (low == EOF || low == '\n') {
            return out;
        }
        out.push_back(static_cast<char>(HexDigit(high) << 4 | HexDigit(low)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "set") == 0) {
        if (!Platform::SetClipboardText(ReadHexLine())) {
            return 1;
        }
        std::printf("set\n");
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "get") == 0) {
        std::string text;
        if (!Platform::GetClipboardText(&text)) {
            return 1;
        }
        for (unsigned char c : text) {
            std::printf("%02x", c);
        }
        std::printf("\n");
        return 0;
    }
    std::fprintf(stderr, "usage: %s set | get\n", argv[0]);
    return 2;
}
