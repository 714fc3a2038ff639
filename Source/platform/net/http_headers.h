// The header block of one HTTP response as it arrives line by line: the
// status line, then "Name: value" lines up to the empty line. The block is
// bounded, so a server cannot make a client hold headers without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// Limits of one response's header block.
constexpr size_t kHttpMaxHeaderBytes = 64 * 1024;  // all lines together
constexpr size_t kHttpMaxHeaderLines = 256;

class HttpHeaderBlock {
public:
    enum class LineResult {
        more,      // a line was taken; more are expected
        complete,  // the empty line: the block is complete
        invalid,   // not a status or header line, or a limit was passed
    };

    // Forgets everything: the next line must be a status line.
    void Reset();

    // Takes one line as the server sent it (with or without its CR LF). The
    // first line of a block is "HTTP/x.y nnn text"; a line that starts with a
    // blank continues the header before it.
    LineResult AddLine(std::string_view line);

    bool HasStatus() const { return m_status != 0; }
    bool IsComplete() const { return m_complete; }
    // The three-digit status code, 0 before the status line.
    uint32_t StatusCode() const { return m_status; }
    const std::string& StatusText() const { return m_statusText; }
    // The protocol of the status line ("HTTP/1.1").
    const std::string& Version() const { return m_version; }

    // The value of the first header of that name (ASCII case ignored), with
    // the blanks around it removed; false when there is none.
    bool Find(std::string_view name, std::string& value) const;
    // Every header line, "Name: value", in the order received.
    const std::vector<std::string>& Lines() const { return m_lines; }

private:
    uint32_t m_status = 0;
    std::string m_statusText;
    std::string m_version;
    std::vector<std::string> m_lines;
    size_t m_bytes = 0;
    bool m_complete = false;
};

// A strict decimal number of at most 19 digits (a header value such as
// Content-Length); false for anything else.
bool ParseHttpDecimal(std::string_view text, uint64_t& value);

}  // namespace Platform
