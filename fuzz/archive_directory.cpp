// The archive reader over arbitrary bytes: listings are read and checked,
// every folder is entered, and every file entry is opened and read (coded
// entries streamed or decoded whole), as the patch program does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive_fuzz_input.h"
#include "common/base/archive/orvix_archive.h"

namespace {

void Walk(OrvixArchive& archive, std::vector<uint8_t>& buffer, uint64_t& nReadBudget,
          int bStreaming) {
    OrvixArchive::EFileEntries entries;
    if (archive.GetFileEntries(entries) != 0) {
        return;
    }
    for (uint32_t i = 0; i < entries.GetCount(); ++i) {
        const OrvixArchive::FILE_INFO& info = *entries.GetAt(i)->GetValue();
        if (!OrvixArchive::IsValidEntryName(info.m_pszName)) {
            std::abort();  // only safe names come out of a listing
        }
        if ((info.m_nAttributes & ORVIX_ATTRIBUTE_DIRECTORY) != 0) {
            if (archive.DescendDirectory(info.m_pszName, nullptr) == 0) {
                Walk(archive, buffer, nReadBudget, bStreaming);
                archive.AscendDirectory();
            }
            continue;
        }
        if (nReadBudget == 0 || archive.OpenFile(info.m_pszName, nullptr, bStreaming) != 0) {
            continue;
        }
        uint64_t nTotal = 0;
        while (nReadBudget != 0) {
            uint32_t n = archive.Read(buffer.data(), uint32_t(buffer.size()));
            if (n == 0) {
                break;
            }
            nTotal += n;
            nReadBudget = n < nReadBudget ? nReadBudget - n : 0;
        }
        if (nTotal > info.m_nSize) {
            std::abort();  // reads stop at the entry's size
        }
        archive.CloseFile();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EMemoryFile file;
    archive_fuzz::LoadInput(file, data, size);
    std::vector<uint8_t> buffer(0x4000);
    for (int bStreaming = 1; bStreaming >= 0; --bStreaming) {
        file.Seek(0, VSL_FILE_BEGIN);
        OrvixArchive archive;
        if (archive.Open(&file, nullptr) != 0) {
            return 0;
        }
        uint64_t nReadBudget = archive_fuzz::kReadLimit;
        Walk(archive, buffer, nReadBudget, bStreaming);
        archive.Close();
    }
    return 0;
}
