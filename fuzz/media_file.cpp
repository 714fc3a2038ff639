// Opens arbitrary bytes as a movie file: the header records are read with
// their lengths untrusted (texts and the sequence list capped, bodies cut at
// the bytes present), then the stream's records are walked.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/media/movie/mgl_media_file.h"
#include "s_test_memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    std::vector<uint8_t> bytes(pData, pData + nSize);
    Orvix::MGLMediaFile file;
    int nResult = file.Open(new s_test::MemoryFile(bytes), true);
    if (file.m_sequence.GetLength() > Orvix::MGLMediaFile::kSequenceLimit / 8 ||
        file.m_strCopyright.GetLength() > Orvix::MGLMediaFile::kTextLimit ||
        file.m_strDescription.GetLength() > Orvix::MGLMediaFile::kTextLimit) {
        __builtin_trap();
    }
    if (nResult == 0) {
        for (int i = 0; i < 64 && file.DescendChunk(nullptr) == 0; ++i) {
            uint8_t buffer[256];
            file.Read(buffer, sizeof(buffer));
            file.AscendChunk();
        }
    }
    return 0;
}
