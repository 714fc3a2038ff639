// Check-byte texts of the file source filter: random text and a random
// 256-byte header through ParseCheckEntry and MatchCheckText. An entry that
// parses has a count of 1 to 256 and masks and values of that length, and
// a text matches only when its first entry matches on its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/media/graph/mgl_ds_file_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using MirelGL::MGLDSFileSource;
    uint8_t header[MGLDSFileSource::kHeaderBytes] = {};
    const size_t nHeader = std::min<size_t>(size, sizeof header);
    std::memcpy(header, data, nHeader);
    // The rest is the text, one unit a byte (and pairs for units above 0x7F).
    std::u16string text;
    for (size_t i = nHeader; i < size; ++i) {
        text.push_back(data[i] < 0x80 || i + 1 >= size ? char16_t(data[i])
                                                       : char16_t(data[i] << 8 | data[i + 1]));
    }
    SSystem::SStringParser parser(text.c_str());
    MGLDSFileSource::CheckEntry entry;
    const bool parsed = MGLDSFileSource::ParseCheckEntry(parser, entry);
    if (parsed &&
        (entry.nCount < 1 || entry.nCount > MGLDSFileSource::kMaxCheckCount ||
         entry.mask.size() != size_t(entry.nCount) || entry.value.size() != size_t(entry.nCount))) {
        std::abort();
    }
    const bool matched = MGLDSFileSource::MatchCheckText(text.c_str(), header);
    if (matched && !(parsed && MGLDSFileSource::MatchEntry(entry, header))) {
        std::abort();
    }
    return 0;
}
