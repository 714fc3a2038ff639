/*
 * Collects the head of an HTTP response line by line and answers lookups in it. AddLine takes the
 * status line first, then header lines, until an empty line completes the block; a status of 0
 * marks that the status line is still awaited. Find searches the stored lines and relies on the
 * checks AddLine made before storing them.
 */
#include "platform/net/http_headers.h"

namespace Platform {

namespace {

bool IsHeaderBlank(char ch) {
    return ch == ' ' || ch == '\t';
}

std::string_view TrimHeaderText(std::string_view text) {
    while (!text.empty() && IsHeaderBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsHeaderBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x + 0x20);
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y + 0x20);
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// A header name: visible characters other than the separators of HTTP.
bool IsTokenChar(char ch) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) {
        return false;
    }
    for (char sep : std::string_view("()<>@,;:\\\"/[]?={}")) {
        if (ch == sep) {
            return false;
        }
    }
    return true;
}

}  // namespace

// A completed block refuses further lines until this is called, so it must come before each new
// head.
void HttpHeaderBlock::Reset() {
    m_status = 0;
    m_statusText.clear();
    m_version.clear();
    m_lines.clear();
    m_bytes = 0;
    m_complete = false;
}

HttpHeaderBlock::LineResult HttpHeaderBlock::AddLine(std::string_view line) {
    if (m_complete) {
        return LineResult::invalid;
    }
    // Line ends count towards the limit, and so do refused lines.
    m_bytes += line.size();
    if (m_bytes > kHttpMaxHeaderBytes) {
        return LineResult::invalid;
    }
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    // One line end was removed above; any CR or LF still left, or a NUL, makes the line invalid.
    for (char ch : line) {
        if (ch == '\0' || ch == '\r' || ch == '\n') {
            return LineResult::invalid;
        }
    }
    if (m_status == 0) {
        // HTTP/1.1 200 OK
        if (line.size() < 10 || line.substr(0, 5) != "HTTP/") {
            return LineResult::invalid;
        }
        size_t space = line.find(' ');
        if (space == std::string_view::npos || line.size() < space + 4) {
            return LineResult::invalid;
        }
        uint32_t code = 0;
        for (size_t i = space + 1; i < space + 4; ++i) {
            if (line[i] < '0' || line[i] > '9') {
                return LineResult::invalid;
            }
            code = code * 10 + static_cast<uint32_t>(line[i] - '0');
        }
        // Refusing codes below 100 keeps 0 free as the mark for no status line yet; "2000" fails
        // because a space must follow the third digit.
        if (code < 100 || (line.size() > space + 4 && line[space + 4] != ' ')) {
            return LineResult::invalid;
        }
        m_status = code;
        m_version = std::string(line.substr(0, space));
        m_statusText = std::string(TrimHeaderText(line.substr(space + 4)));
        return LineResult::more;
    }
    if (line.empty()) {
        m_complete = true;
        return LineResult::complete;
    }
    // A line of blanks alone lands here too and does not end the head.
    if (IsHeaderBlank(line.front())) {
        // A folded continuation of the header before.
        if (m_lines.empty()) {
            return LineResult::invalid;
        }
        m_lines.back() += ' ';
        m_lines.back() += TrimHeaderText(line);
        return LineResult::more;
    }
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos || m_lines.size() >= kHttpMaxHeaderLines) {
        return LineResult::invalid;
    }
    // A blank before the colon is refused as well, since it is no token character.
    for (size_t i = 0; i < colon; ++i) {
        if (!IsTokenChar(line[i])) {
            return LineResult::invalid;
        }
    }
    m_lines.emplace_back(line);
    return LineResult::more;
}

// With repeated headers the first one wins; value is left alone when none matches. Every stored
// line has a colon, so the text after it can be taken unchecked.
bool HttpHeaderBlock::Find(std::string_view name, std::string& value) const {
    for (const std::string& line : m_lines) {
        std::string_view text(line);
        size_t colon = text.find(':');
        if (EqualNoCase(text.substr(0, colon), name)) {
            value = std::string(TrimHeaderText(text.substr(colon + 1)));
            return true;
        }
    }
    return false;
}

bool ParseHttpDecimal(std::string_view text, uint64_t& value) {
    // 19 digits reach at most 9999999999999999999, which fits in 64 bits, so the sum below cannot
    // overflow.
    if (text.empty() || text.size() > 19) {
        return false;
    }
    uint64_t n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        n = n * 10 + static_cast<uint64_t>(ch - '0');
    }
    value = n;
    return true;
}

}  // namespace Platform
