// The chunk-file container over arbitrary bytes: every record is entered,
// read, searched and left; nothing may reach beyond the record that holds it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "archive_fuzz_input.h"
#include "common/base/archive/vmc_file.h"

namespace {

void Walk(VMCFile& container, uint32_t nDepth, std::vector<uint8_t>& buffer, uint64_t& nBudget) {
    uint64_t nOuterLength = container.GetLargeLength();
    while (nBudget != 0 && container.DescendRecord(nullptr) == 0) {
        --nBudget;
        uint64_t nLength = container.GetLargeLength();
        if (nLength > nOuterLength) {
            std::abort();  // a child never outgrows its parent
        }
        uint32_t n = container.Read(buffer.data(), uint32_t(buffer.size()));
        if (n > nLength) {
            std::abort();
        }
        if (container.Seek(0, VSL_FILE_END) != nLength) {
            std::abort();
        }
        container.Seek(0, VSL_FILE_BEGIN);
        if (nDepth < 16) {
            Walk(container, nDepth + 1, buffer, nBudget);
        }
        container.AscendRecord();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EMemoryFile file;
    archive_fuzz::LoadInput(file, data, size);
    VMCFile container;
    if (container.Open(&file, nullptr) != 0) {
        return 0;
    }
    std::vector<uint8_t> buffer(256);
    uint64_t nBudget = 4096;
    Walk(container, 0, buffer, nBudget);
    // A search by tag from the start of the root.
    container.Seek(0, VSL_FILE_BEGIN);
    if (container.DescendRecord("filedata") == 0) {
        container.Read(buffer.data(), uint32_t(buffer.size()));
        container.AscendRecord();
    }
    container.Close();
    return 0;
}
