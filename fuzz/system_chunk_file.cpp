// Walks arbitrary bytes as a chunk file: enters every record it finds (any
// tag), reads its body, leaves it, down to a fixed depth. Checks that reads
// and positions stay inside the current record.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/system/s_chunk_file.h"
#include "s_test_memory_file.h"

namespace {

void Check(bool bCondition) {
    if (!bCondition) {
        __builtin_trap();
    }
}

void Walk(SSystem::SChunkFile& chunk, uint64_t nFileSize, int nDepth) {
    for (int nRecord = 0; nRecord < 64; ++nRecord) {
        if (chunk.DescendChunk(nullptr) != 0) {
            return;
        }
        const auto* pRecord = chunk.GetCurrentRecord();
        Check(pRecord != nullptr);
        Check(pRecord->m_nStart + pRecord->m_nLength <= nFileSize);
        uint8_t buffer[64];
        uint32_t nRead = chunk.Read(buffer, sizeof(buffer));
        Check(nRead <= chunk.GetLength());
        Check(chunk.GetPosition() <= chunk.GetLength());
        chunk.Seek(0, SSystem::SFILE_SEEK_BEGIN);
        if (nDepth < 8) {
            Walk(chunk, nFileSize, nDepth + 1);
        }
        Check(chunk.AscendChunk() == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    s_test::MemoryFile file(std::vector<uint8_t>(pData, pData + nSize));
    SSystem::SChunkFile chunk;
    if (chunk.Open(&file, false, 0, nullptr) != 0) {
        return 0;
    }
    Walk(chunk, nSize, 0);
    // Named lookups skip over records without reading past the end.
    chunk.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    chunk.DescendChunk("filedata");
    Check(chunk.Close() == 0);
    return 0;
}
