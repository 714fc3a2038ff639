/*
 * Turns the text of one hive into a tree of RegistryNode objects and the tree back into text.
 * ParseRegistryHive works out the encoding, converts UTF-16 to UTF-8 and runs HiveParser, which
 * goes through the lines once and builds the tree under the root node it is given.
 * FormatRegistryHive walks the same tree, parents before children, and writes text that the parser
 * reads back to the same keys and values. The parser returns false once it has met a line it could
 * not keep, but it still reads the rest. Each node holds its children and values in file order,
 * plus indexes by folded name that must change together with those lists.
 */
#include "platform/registry/registry_hive.h"

#include <algorithm>
#include <cstdio>

namespace Platform {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kOldHeader = "REGEDIT4";
// Used for writing; NextLine also accepts lines that end with a plain "\n".
constexpr std::string_view kNewLine = "\r\n";

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// The key form of the name indexes. It must fold just as RegistryNamesEqual compares, or the two
// would disagree on which names are the same. Bytes outside A-Z stay as they are, so UTF-8
// sequences pass through whole and accented letters keep their case.
std::string Folded(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        c = AsciiLower(c);
    }
    return folded;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && RegistryNamesEqual(s.substr(0, prefix.size()), prefix);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Does not check cp: the caller must pass a code point that is no surrogate and at most 0x10FFFF,
// as FromUtf16 does. Example: 0xE9 takes the two-byte branch and gives C3 (0xC0 | 3) and A9 (0x80
// | 0x29).
void AppendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A hive saved as UTF-16 (little-endian, with its byte-order mark) as UTF-8.
std::string FromUtf16(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() / 2);
    size_t count = bytes.size() / 2;
    auto unit = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
               (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
    };
    for (size_t i = 0; i < count; ++i) {
        uint32_t u = unit(i);
        // A high unit followed by a low one makes one code point, and the extra ++i steps over the
        // second. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 &&
            unit(i + 1) <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            // A surrogate without its partner has no UTF-8 form, so U+FFFD takes its place.
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;
        }
        AppendUtf8(&out, u);
    }
    return out;
}

// UTF-8 text as UTF-16 little-endian after its byte-order mark; a byte that
// begins no valid sequence stands for U+FFFD.
std::string ToUtf16(std::string_view text) {
    std::string out("\xFF\xFE", 2);
    // Enough for any input: a byte of UTF-8 never needs more than two bytes of UTF-16, and a
    // replaced byte takes exactly two.
    out.reserve(2 + 2 * text.size());
    auto put = [&](uint32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    };
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        size_t len = 1;
        uint32_t cp = b;
        // The smallest code point that needs this length. A sequence below it is overlong, such as
        // C0 80, which decodes to 0 and is refused because 0 < 0x80.
        uint32_t min = 0;
        if (b >= 0xC0 && b < 0xE0) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b < 0xF0) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b < 0xF8) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else if (b >= 0x80) {
            len = 0;
        }
        bool valid = len != 0 && i + len <= text.size();
        for (size_t k = 1; valid && k < len; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            valid = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Only one byte is skipped on failure, so the bytes after it are tried again as the start
        // of a sequence and valid text after a broken one is kept.
        if (!valid || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            put(0xFFFD);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // The reverse of the sum in FromUtf16: 0x1F600 - 0x10000 = 0xF600, whose upper bits
            // 0x3D give D83D and whose low ten bits 0x200 give DE00.
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
        i += len;
    }
    return out;
}

// Reads a quoted text with the format's two escapes (\\ and \") starting at
// the opening quote; on success *text holds it and *rest what follows the
// closing quote.
bool ReadQuoted(std::string_view s, std::string* text, std::string_view* rest) {
    if (s.empty() || s.front() != '"') {
        return false;
    }
    text->clear();
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        // A backslash before any other character is taken literally, so "a\b" reads as a\b. Text
        // that runs out before the closing quote fails, which means a quoted text cannot span
        // lines.
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
            text->push_back(s[++i]);
        } else if (c == '"') {
            *rest = s.substr(i + 1);
            return true;
        } else {
            text->push_back(c);
        }
    }
    return false;
}

// Reads "aa,bb,..." (possibly empty) into bytes.
bool ReadHexList(std::string_view s, std::vector<uint8_t>* bytes) {
    bytes->clear();
    s = Trim(s);
    if (s.empty()) {
        return true;
    }
    size_t pos = 0;
    while (true) {
        size_t comma = s.find(',', pos);
        std::string_view item = Trim(
            s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        if (item.empty() || item.size() > 2) {
            return false;
        }
        int value = 0;
        for (char c : item) {
            int digit = HexDigit(c);
            if (digit < 0) {
                return false;
            }
            value = value * 16 + digit;
        }
        bytes->push_back(static_cast<uint8_t>(value));
        if (comma == std::string_view::npos) {
            return true;
        }
        pos = comma + 1;
    }
}

// The limit of eight digits keeps v within 32 bits, so the sum cannot overflow. No digits at all
// is a failure, not zero.
bool ReadHexNumber(std::string_view s, uint32_t* value) {
    if (s.empty() || s.size() > 8) {
        return false;
    }
    uint32_t v = 0;
    for (char c : s) {
        int digit = HexDigit(c);
        if (digit < 0) {
            return false;
        }
        v = v * 16 + static_cast<uint32_t>(digit);
    }
    *value = v;
    return true;
}

// Accepts a short name only when it stands for this hive's own root: "HKLM" matches when rootName
// is HKEY_LOCAL_MACHINE and fails for every other hive. rootName must be the long form.
bool IsRootName(std::string_view name, std::string_view rootName) {
    if (RegistryNamesEqual(name, rootName)) {
        return true;
    }
    static constexpr std::pair<std::string_view, std::string_view> kShortNames[] = {
        {"HKCR", "HKEY_CLASSES_ROOT"},   {"HKCU", "HKEY_CURRENT_USER"},
        {"HKLM", "HKEY_LOCAL_MACHINE"},  {"HKU", "HKEY_USERS"},
        {"HKCC", "HKEY_CURRENT_CONFIG"},
    };
    for (const auto& [shortName, longName] : kShortNames) {
        if (RegistryNamesEqual(name, shortName) && RegistryNamesEqual(rootName, longName)) {
            return true;
        }
    }
    return false;
}

// Splits a key path into its names; false when a name is not valid.
bool SplitKeyPath(std::string_view path, std::vector<std::string_view>* names) {
    names->clear();
    size_t pos = 0;
    // The test is <= so that an empty path, or the end after a last backslash, still yields one
    // empty name, which is then refused. "A\B" gives A and B; "A\" fails. The names are views into
    // path and last no longer than its text.
    while (pos <= path.size()) {
        size_t slash = path.find('\\', pos);
        if (slash == std::string_view::npos) {
            slash = path.size();
        }
        std::string_view name = path.substr(pos, slash - pos);
        if (!IsValidRegistryKeyName(name) || names->size() == kMaxRegistryKeyDepth) {
            return false;
        }
        names->push_back(name);
        pos = slash + 1;
    }
    return true;
}

// A single pass with one piece of context, the key that value lines belong to. text and rootName
// are only viewed, so both must outlive Parse. The tree is built on whatever root already holds.
class HiveParser {
public:
    HiveParser(std::string_view text, std::string_view rootName, RegistryNode* root)
        : m_text(text), m_rootName(rootName), m_root(root) {}

    bool Parse() {
        bool headerSeen = false;
        std::string_view line;
        while (NextLine(&line)) {
            std::string_view trimmed = Trim(line);
            if (trimmed.empty()) {
                continue;
            }
            // Kept as written, leading blanks included, until a key or value takes it. This comes
            // before the header test, so comments may stand above the header; a rewrite puts them
            // after it.
            if (trimmed.front() == ';') {
                m_comments.emplace_back(line);
                continue;
            }
            if (!headerSeen) {
                headerSeen = true;
                if (trimmed == kHeader || trimmed == kOldHeader) {
                    continue;
                }
                // The line is not skipped: without a header the first line may already be a key,
                // and it is still read below, though the hive no longer counts as clean.
                m_clean = false;
            }
            if (trimmed.front() == '[') {
                KeyLine(trimmed);
            } else if (trimmed.front() == '"' || trimmed.front() == '@') {
                ValueLine(trimmed);
            } else {
                m_clean = false;
            }
        }
        // Comments after the last key or value have nothing to attach to, so the root keeps them
        // for the end of the file.
        TakeComments(&m_root->trailingComments);
        return m_clean;
    }

private:
    // The comment lines read since the last key or value go with the next.
    void TakeComments(std::vector<std::string>* to) {
        for (std::string& comment : m_comments) {
            to->push_back(std::move(comment));
        }
        m_comments.clear();
    }

    // Also called by ValueLine to fetch continuation lines, so m_pos is shared and Parse goes on
    // after them. A last line without a line end is still returned, and one '\r' before the '\n'
    // is dropped.
    bool NextLine(std::string_view* line) {
        if (m_pos >= m_text.size()) {
            return false;
        }
        size_t end = m_text.find('\n', m_pos);
        if (end == std::string_view::npos) {
            end = m_text.size();
        }
        *line = m_text.substr(m_pos, end - m_pos);
        if (!line->empty() && line->back() == '\r') {
            line->remove_suffix(1);
        }
        m_pos = end + 1;
        return true;
    }

    void KeyLine(std::string_view line) {
        // Cleared first, because a refused or removed key must not leave the key before it open:
        // the values that follow would land there. It also drops a pointer that the removal below
        // could leave dangling.
        m_current = nullptr;
        // The last ']' closes the line, since a key name may itself contain one: "[HKLM\a]b]"
        // names the key a]b.
        size_t close = line.rfind(']');
        if (close == std::string_view::npos || !Trim(line.substr(close + 1)).empty()) {
            m_clean = false;
            return;
        }
        std::string_view path = line.substr(1, close - 1);
        // "[-HKLM\A\B]" removes B and everything below it from what has been read so far. A key
        // that does not exist is no error, but the root key itself cannot be removed this way.
        const bool remove = !path.empty() && path.front() == '-';
        if (remove) {
            path.remove_prefix(1);
        }
        size_t slash = path.find('\\');
        std::string_view rootPart = path.substr(0, slash);
        if (!IsRootName(rootPart, m_rootName)) {
            m_clean = false;  // a key of another root key: not ours to keep
            return;
        }
        std::vector<std::string_view> names;
        if (slash != std::string_view::npos && !SplitKeyPath(path.substr(slash + 1), &names)) {
            m_clean = false;
            return;
        }
        if (remove) {
            if (names.empty()) {
                m_clean = false;
                return;
            }
            RegistryNode* parent = m_root;
            for (size_t i = 0; parent != nullptr && i + 1 < names.size(); ++i) {
                parent = parent->FindChild(names[i]);
            }
            if (parent != nullptr) {
                parent->RemoveChild(names.back());
            }
            return;
        }
        RegistryNode* node = m_root;
        // Missing keys on the way are created, so a sub-key may appear without lines for its
        // parents. A key listed twice is one node: the later values and comments join the earlier
        // ones.
        for (std::string_view name : names) {
            RegistryNode* child = node->FindChild(name);
            node = child != nullptr ? child : node->AddChild(name);
        }
        m_current = node;
        TakeComments(&node->comments);
    }

    void ValueLine(std::string_view line) {
        std::string name;
        std::string_view rest;
        // '@' leaves name empty, and the empty name is the key's default value.
        if (line.front() == '@') {
            rest = line.substr(1);
        } else if (!ReadQuoted(line, &name, &rest)) {
            m_clean = false;
            return;
        }
        rest = Trim(rest);
        if (rest.empty() || rest.front() != '=' || !IsValidRegistryValueName(name)) {
            m_clean = false;
            return;
        }
        rest = Trim(rest.substr(1));

        uint32_t type = 0;
        std::vector<uint8_t> data;
        bool ok = false;
        std::string joined;
        // "name"=- removes the value read earlier under this key. Comments above such a line stay
        // pending and go to the next key or value.
        if (rest == "-") {
            if (m_current == nullptr) {
                m_clean = false;
            } else {
                m_current->RemoveValue(name);
            }
            return;
        }
        if (!rest.empty() && rest.front() == '"') {
            std::string text;
            std::string_view after;
            ok = ReadQuoted(rest, &text, &after) && Trim(after).empty();
            type = 1;
            // The stored bytes include the terminating zero that the quotes leave out: "ab"
            // becomes 61 62 00.
            data.assign(text.begin(), text.end());
            data.push_back(0);
        } else if (StartsWithNoCase(rest, "dword:")) {
            uint32_t value = 0;
            ok = ReadHexNumber(Trim(rest.substr(6)), &value);
            type = 4;
            // Stored lowest byte first whatever the host's byte order: dword:0000000a becomes 0a
            // 00 00 00.
            for (int i = 0; i < 4; ++i) {
                data.push_back(static_cast<uint8_t>(value >> (8 * i)));
            }
        } else if (StartsWithNoCase(rest, "hex")) {
            std::string_view typed = rest.substr(3);
            ok = true;
            // Plain "hex:" is binary; a number in brackets, itself in hex, replaces the type, so
            // "hex(b):" is type 11.
            type = 3;
            if (!typed.empty() && typed.front() == '(') {
                size_t close = typed.find(')');
                ok = close != std::string_view::npos &&
                     ReadHexNumber(typed.substr(1, close - 1), &type);
                typed = ok ? typed.substr(close + 1) : typed;
            }
            if (ok && (typed.empty() || typed.front() != ':')) {
                ok = false;
            }
            if (ok) {
                // The list may go on over further lines, each ending with '\'.
                joined.assign(typed.substr(1));
                std::string_view next;
                while (!Trim(joined).empty() && Trim(joined).back() == '\\') {
                    // Cuts the backslash and any blanks after it, then joins the next line: "01,\"
                    // and "  02" become "01,02". If the text ends here, the comma left at the end
                    // makes ReadHexList fail.
                    joined.resize(joined.rfind('\\'));
                    if (!NextLine(&next)) {
                        break;
                    }
                    joined.append(Trim(next));
                }
                ok = ReadHexList(joined, &data);
            }
        }
        // Covers a bad value as well as one under no open key, such as the values below a refused
        // key line.
        if (!ok || m_current == nullptr) {
            m_clean = false;
            return;
        }
        // The last of several lines with the same name wins. SetValue has just made sure the value
        // exists, so the FindValue after it cannot return null.
        m_current->SetValue(name, type, std::move(data));
        TakeComments(&m_current->FindValue(name)->comments);
    }

    std::string_view m_text;
    std::string_view m_rootName;
    RegistryNode* m_root;
    // Null before the first key line and after a refused or removed key; value lines are then
    // refused.
    RegistryNode* m_current = nullptr;
    size_t m_pos = 0;
    // Goes from true to false and never back, so one unreadable line marks the whole hive.
    bool m_clean = true;
    std::vector<std::string> m_comments;
};

// A REG_SZ value that the quoted form holds exactly: valid UTF-8 without
// control characters, ending with its one zero byte.
bool IsPlainText(const std::vector<uint8_t>& data) {
    if (data.empty() || data.back() != 0) {
        return false;
    }
    size_t n = data.size() - 1;
    for (size_t i = 0; i < n;) {
        uint8_t b = data[i];
        // Also refuses a zero byte inside the text, which the quoted form would not bring back,
        // and a line end, which would split the line in two. Such values are written as hex
        // instead.
        if (b < 0x20 || b == 0x7F) {
            return false;
        }
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        uint32_t min;
        if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (i + len > n) {
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            if ((data[i + k] & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (data[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

// The inverse of ReadQuoted: C:\x is written as "C:\\x". Both must treat the same two characters
// as escapes.
void AppendQuoted(std::string* out, std::string_view text) {
    out->push_back('"');
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out->push_back('\\');
        }
        out->push_back(c);
    }
    out->push_back('"');
}

void AppendComments(std::string* out, const std::vector<std::string>& comments) {
    for (const std::string& comment : comments) {
        out->append(comment);
        out->append(kNewLine);
    }
}

void AppendValue(std::string* out, const RegistryValueEntry& value) {
    AppendComments(out, value.comments);
    size_t lineStart = out->size();
    if (value.name.empty()) {
        out->push_back('@');
    } else {
        AppendQuoted(out, value.name);
    }
    out->push_back('=');
    // The short forms are used only where reading them gives back the very same bytes. Everything
    // else, such as a string without its ending zero or a dword that is not four bytes long, goes
    // out as hex with its type.
    if (value.type == 1 && IsPlainText(value.data)) {
        AppendQuoted(out, std::string_view(reinterpret_cast<const char*>(value.data.data()),
                                           value.data.size() - 1));
    } else if (value.type == 4 && value.data.size() == 4) {
        char buffer[16];
        uint32_t v = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                     (static_cast<uint32_t>(value.data[3]) << 24);
        std::snprintf(buffer, sizeof buffer, "dword:%08x", v);
        out->append(buffer);
    } else {
        char buffer[24];
        if (value.type == 3) {
            out->append("hex:");
        } else {
            std::snprintf(buffer, sizeof buffer, "hex(%x):", value.type);
            out->append(buffer);
        }
        for (size_t i = 0; i < value.data.size(); ++i) {
            std::snprintf(buffer, sizeof buffer, "%02x", value.data[i]);
            out->append(buffer);
            if (i + 1 < value.data.size()) {
                out->push_back(',');
                // Breaks only after a comma, so the parser can join the lines again. A
                // continuation line has two blanks and three characters a byte, so it breaks after
                // 25 bytes: 2 + 75 = 77 > 76.
                if (out->size() - lineStart > 76) {
                    out->append("\\");
                    out->append(kNewLine);
                    lineStart = out->size();
                    out->append("  ");
                }
            }
        }
    }
    out->append(kNewLine);
}

void AppendNode(std::string* out, const RegistryNode& node, const std::string& path, bool isRoot) {
    AppendComments(out, node.comments);
    // Keys without values get a line too, or they would vanish on the next read. The root always
    // exists and needs a line only for its own values.
    if (!isRoot || !node.values.empty()) {
        out->push_back('[');
        out->append(path);
        out->push_back(']');
        out->append(kNewLine);
        // Values come before the sub-keys because the parser gives a value to the nearest key line
        // above it.
        for (const RegistryValueEntry& value : node.values) {
            AppendValue(out, value);
        }
        out->append(kNewLine);
    }
    for (const auto& child : node.children) {
        AppendNode(out, *child, path + "\\" + child->name, false);
    }
}

}  // namespace

bool RegistryNamesEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return AsciiLower(x) == AsciiLower(y);
           });
}

// The limit counts bytes, not characters. A backslash is refused because it separates names in a
// path, and control characters because a line end would break the file's lines. The cast matters
// where char is signed: UTF-8 bytes of 0x80 and up would otherwise be negative and count as
// control characters.
bool IsValidRegistryKeyName(std::string_view name) {
    if (name.empty() || name.size() > 255) {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
}

// Unlike a key name, a value name may be empty (the default value) and may contain backslashes,
// which AppendQuoted escapes.
bool IsValidRegistryValueName(std::string_view name) {
    if (name.size() > 16383) {
        return false;
    }
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

RegistryNode* RegistryNode::FindChild(std::string_view childName) const {
    auto it = m_childIndex.find(Folded(childName));
    return it != m_childIndex.end() ? it->second : nullptr;
}

// Call it only when FindChild has returned null, as KeyLine does: a second child with the same
// folded name would take over the index entry while the first stayed in the list. Nodes are
// allocated one by one, so the pointers in the index stay good when the list grows.
RegistryNode* RegistryNode::AddChild(std::string_view childName) {
    children.push_back(std::make_unique<RegistryNode>());
    RegistryNode* child = children.back().get();
    child->name = childName;
    m_childIndex[Folded(childName)] = child;
    return child;
}

bool RegistryNode::RemoveChild(std::string_view childName) {
    auto found = m_childIndex.find(Folded(childName));
    if (found == m_childIndex.end()) {
        return false;
    }
    // Taken before the erase, which invalidates found. Erasing the list entry then destroys the
    // node and all below it, so pointers to any of them must not be used afterwards.
    const RegistryNode* target = found->second;
    m_childIndex.erase(found);
    children.erase(std::find_if(children.begin(), children.end(),
                                [&](const auto& child) { return child.get() == target; }));
    return true;
}

// Values lie directly in the vector, so the index holds positions, and the returned pointer is
// good only until a value is added or removed.
RegistryValueEntry* RegistryNode::FindValue(std::string_view valueName) {
    auto it = m_valueIndex.find(Folded(valueName));
    return it != m_valueIndex.end() ? &values[it->second] : nullptr;
}

void RegistryNode::SetValue(std::string_view valueName, uint32_t type, std::vector<uint8_t> data) {
    RegistryValueEntry* value = FindValue(valueName);
    if (value == nullptr) {
        // The size before the new entry is added is the position it will get. A value that already
        // exists keeps its place, its comments and the spelling of its name; only type and data
        // change.
        m_valueIndex[Folded(valueName)] = values.size();
        values.emplace_back();
        value = &values.back();
        value->name = valueName;
    }
    value->type = type;
    value->data = std::move(data);
}

bool RegistryNode::RemoveValue(std::string_view valueName) {
    auto found = m_valueIndex.find(Folded(valueName));
    if (found == m_valueIndex.end()) {
        return false;
    }
    const size_t index = found->second;
    m_valueIndex.erase(found);
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(index));
    // Everything behind the gap moves down by one, and the positions must follow. With A, B, C at
    // 0, 1, 2, removing B turns C's 2 into 1; otherwise FindValue would look past the end.
    for (auto& [folded, at] : m_valueIndex) {
        if (at > index) {
            --at;
        }
    }
    return true;
}

// False means that something in the text could not be kept, not that root is empty: it holds all
// that was understood. encoding may be null and is set in either case.
bool ParseRegistryHive(std::string_view text, std::string_view rootName, RegistryNode* root,
                       RegistryHiveEncoding* encoding) {
    // Declared out here because text becomes a view of it and must stay valid until Parse returns.
    std::string converted;
    RegistryHiveEncoding form = RegistryHiveEncoding::kUtf8;
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
        static_cast<unsigned char>(text[1]) == 0xFE) {
        converted = FromUtf16(text.substr(2));
        text = converted;
        form = RegistryHiveEncoding::kUtf16WithMark;
    } else if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
        form = RegistryHiveEncoding::kUtf8WithMark;
    }
    if (encoding != nullptr) {
        *encoding = form;
    }
    return HiveParser(text, rootName, root).Parse();
}

std::string FormatRegistryHive(const RegistryNode& root, std::string_view rootName,
                               RegistryHiveEncoding encoding) {
    std::string out;
    // The UTF-8 mark has to come before everything else, while the UTF-16 one is added by ToUtf16
    // at the end, when the finished text is converted as a whole.
    if (encoding == RegistryHiveEncoding::kUtf8WithMark) {
        out.append("\xEF\xBB\xBF");
    }
    out.append(kHeader);
    out.append(kNewLine);
    out.append(kNewLine);
    AppendNode(&out, root, std::string(rootName), true);
    AppendComments(&out, root.trailingComments);
    return encoding == RegistryHiveEncoding::kUtf16WithMark ? ToUtf16(out) : out;
}

}  // namespace Platform
