// The environment's archive file over arbitrary bytes: every directory is
// listed through the opener, every file opened through the opener and read,
// and every entry of the root opened through the navigation, streamed and
// decoded whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "archive_fuzz_input.h"
#include "common/base/vsl_file_interface.h"
#include "common/environment/mgl_archive_file.h"

namespace {

using Orvix::MGLArchiveFile;

constexpr int kMaxDepth = 8;
// Folders a walk visits at most: a listing may name the same record many
// times over, and every path is a directory of its own.
constexpr uint32_t kMaxVisits = 256;
// Files opened through the opener at most: each duplicates the input (the
// memory file's duplicate is a copy), and a listing may name thousands.
constexpr uint32_t kMaxOpens = 128;

void ReadFile(SSystem::SFileInterface* pFile, std::vector<uint8_t>& buffer, uint64_t& nBudget) {
    while (nBudget != 0) {
        uint32_t n = pFile->Read(buffer.data(), uint32_t(buffer.size()));
        if (n == 0) {
            break;
        }
        nBudget = n < nBudget ? nBudget - n : 0;
    }
}

void Walk(MGLArchiveFile& archive, const SSystem::SString& strPath, int nDepth,
          std::vector<uint8_t>& buffer, uint64_t& nBudget, uint32_t& nVisits) {
    if (++nVisits > kMaxVisits) {
        return;
    }
    static thread_local uint32_t s_nOpens;
    if (nDepth == 0) {
        s_nOpens = 0;
    }
    SSystem::SStringArray files;
    archive.ListFiles(files, strPath.GetText());
    for (uint32_t i = 0; i < files.GetLength() && nBudget != 0; ++i) {
        SSystem::SString strFile =
            strPath.IsEmpty() ? *files[i] : strPath + SSystem::SString(u"\\") + *files[i];
        // Names are not checked by the reader: one holding a separator, a
        // byte-order mark or bytes that are not UTF-8 lists under a name
        // that does not look up again.
        SSystem::FILE_STATE state;
        if (archive.QueryFileState(strFile.GetText(), state) != 0) {
            continue;
        }
        // Entries that claim more than the budget are opened through the
        // navigation only (streamed), so that one input stays fast.
        if (state.m_nSize <= nBudget && s_nOpens++ < kMaxOpens) {
            if (SSystem::SFileInterface* pFile = archive.NewOpen(strFile.GetText(), 0)) {
                if (pFile->GetLength() > state.m_nSize) {
                    std::abort();  // never more than the entry's size
                }
                ReadFile(pFile, buffer, nBudget);
                delete pFile;
            }
        }
    }
    if (nDepth >= kMaxDepth) {
        return;
    }
    SSystem::SStringArray folders;
    archive.ListDirectories(folders, strPath.GetText());
    for (uint32_t i = 0; i < folders.GetLength() && nBudget != 0 && nVisits <= kMaxVisits; ++i) {
        SSystem::SString strFolder =
            strPath.IsEmpty() ? *folders[i] : strPath + SSystem::SString(u"\\") + *folders[i];
        Walk(archive, strFolder, nDepth + 1, buffer, nBudget, nVisits);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EMemoryFile memory;
    archive_fuzz::LoadInput(memory, data, size);
    SVSLFileInterface file(&memory, false);
    MGLArchiveFile archive;
    if (archive.Open(&file, false, 0x02, nullptr) != 0) {
        return 0;
    }
    std::vector<uint8_t> buffer(0x4000);
    uint64_t nBudget = archive_fuzz::kReadLimit;
    uint32_t nVisits = 0;
    Walk(archive, SSystem::SString(), 0, buffer, nBudget, nVisits);

    // The root's entries through the navigation.
    archive.FindDirectory(u"");
    while (archive.AscendDirectory() == 0) {
    }
    MGLArchiveFile::Directory* pRoot = archive.GetCurrentDirectory();
    const uint32_t nCount = pRoot != nullptr ? pRoot->GetEntryCount() : 0;
    for (uint32_t i = 0; i < nCount && i < 64 && nBudget != 0; ++i) {
        pRoot = archive.GetCurrentDirectory();
        if (pRoot == nullptr || i >= pRoot->GetEntryCount()) {
            break;
        }
        const MGLArchiveFile::Directory::Entry* pEntry = pRoot->GetEntry(i);
        SSystem::SString strName(pEntry->m_pszName);
        const bool bSmall = pEntry->m_pInfo->GetSize() <= nBudget;
        for (int bStream = bSmall ? 0 : 1; bStream <= 1; ++bStream) {
            if (archive.DescendFile(strName.GetText(), u"key", bStream) != 0) {
                continue;
            }
            ReadFile(&archive, buffer, nBudget);
            archive.AscendFile();
        }
    }
    archive.Close();
    return 0;
}
