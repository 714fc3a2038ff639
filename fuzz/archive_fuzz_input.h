// Shared by the archive fuzz targets: the input as a memory file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/vsl_file.h"

namespace archive_fuzz {

// Bytes of entry contents a target reads at most per input, so that one
// input stays fast.
constexpr uint64_t kReadLimit = 1u << 20;

inline void LoadInput(EMemoryFile& file, const uint8_t* data, size_t size) {
    file.Create(uint32_t(size));
    if (size != 0) {
        file.Write(data, uint32_t(size));
    }
    file.Seek(0, VSL_FILE_BEGIN);
}

}  // namespace archive_fuzz
