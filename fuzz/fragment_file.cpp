// Reads arbitrary bytes as a fragment list whose fragment files are further
// slices of the input, then reads and seeks the assembled file. Checks that
// reads never give more than asked, positions stay within the length and
// nothing is allocated beyond the bytes present.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/system/s_fragment_file.h"
#include "s_test_memory_file.h"

namespace {

void Check(bool bCondition) {
    if (!bCondition) {
        __builtin_trap();
    }
}

// Names "0" to "3" open slices of the input after the list.
class SliceOpener : public SSystem::SFileOpener {
public:
    std::vector<std::vector<uint8_t>> m_slices;
    SSystem::SFileInterface* NewOpen(const char16_t* p, uint32_t) override {
        if (p == nullptr || p[0] < u'0' || p[0] > u'3' || p[1] != 0) {
            return nullptr;
        }
        return new s_test::MemoryFile(m_slices[static_cast<size_t>(p[0] - u'0')]);
    }
    bool IsExistingFile(const char16_t*) override { return false; }
    int QueryFileState(const char16_t*, SSystem::FILE_STATE&) override { return 1; }
    void ListFiles(SSystem::SStringArray&, const char16_t*) override {}
    void ListDirectories(SSystem::SStringArray&, const char16_t*) override {}
    int RemoveFile(const char16_t*) override { return 1; }
    int CreateDirectory(const char16_t*, uint32_t) override { return 1; }
    int RemoveDirectory(const char16_t*) override { return 1; }
    int RenameFile(const char16_t*, const char16_t*) override { return 1; }
    int GetFullPath(SSystem::SString&, const char16_t*) override { return 1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // The list runs to the first zero byte; the rest is cut into four slices.
    const uint8_t* pZero = static_cast<const uint8_t*>(std::memchr(pData, 0, nSize));
    size_t nList = pZero != nullptr ? static_cast<size_t>(pZero - pData) : nSize;
    SliceOpener opener;
    size_t nRest = nSize - nList;
    const uint8_t* pRest = pData + nList;
    for (int i = 0; i < 4; ++i) {
        size_t nPart = nRest / 4;
        size_t nFrom = static_cast<size_t>(i) * nPart;
        if (i == 3) {
            nPart = nRest - nFrom;
        }
        opener.m_slices.emplace_back(pRest + nFrom, pRest + nFrom + nPart);
    }
    s_test::MemoryFile list(std::vector<uint8_t>(pData, pData + nList));
    SSystem::SFragmentFile file;
    if (file.Open(&list, &opener) != 0) {
        return 0;
    }
    uint64_t nLength = file.GetLength();
    std::vector<uint8_t> buffer(4096);
    uint64_t nTotal = 0;
    for (int i = 0; i < 64; ++i) {
        uint32_t nGot = file.Read(buffer.data(), static_cast<uint32_t>(buffer.size()));
        Check(nGot <= buffer.size());
        nTotal += nGot;
        Check(nTotal <= nLength);
        if (nGot == 0) {
            break;
        }
    }
    Check(file.GetPosition() <= nLength);
    file.Seek(-3, SSystem::SFILE_SEEK_END);
    SSystem::SFileInterface* pCopy = file.Duplicate();
    file.Seek(1, SSystem::SFILE_SEEK_BEGIN);
    uint8_t b[8];
    Check(pCopy->Read(b, 8) <= 8);
    delete pCopy;
    return 0;
}
