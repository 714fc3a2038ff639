// Feeds a server's response head, line by line, to the header block, then
// reads every header value as a number and as a date.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net/http_date.h"
#include "platform/net/http_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    std::string_view text(reinterpret_cast<const char*>(pData), nSize);
    Platform::HttpHeaderBlock block;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        Platform::HttpHeaderBlock::LineResult result =
            block.AddLine(text.substr(start, end - start));
        start = end;
        if (result == Platform::HttpHeaderBlock::LineResult::complete) {
            block.Reset();  // the next response, as after a redirection
        } else if (result == Platform::HttpHeaderBlock::LineResult::invalid) {
            break;
        }
    }
    if (block.Lines().size() > Platform::kHttpMaxHeaderLines) {
        __builtin_trap();
    }
    for (const std::string& line : block.Lines()) {
        std::string value;
        std::string_view name(line);
        name = name.substr(0, name.find(':'));
        if (!block.Find(name, value)) {
            __builtin_trap();
        }
        uint64_t number = 0;
        Platform::ParseHttpDecimal(value, number);
        Platform::HttpDate date{};
        if (Platform::ParseHttpDate(value.data(), value.size(), date) &&
            (date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31 ||
             date.dayOfWeek > 6 || date.hour > 23)) {
            __builtin_trap();
        }
    }
    return 0;
}
