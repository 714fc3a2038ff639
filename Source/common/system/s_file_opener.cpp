/*
 * Decides which opener serves a path and rewrites the path for it. The process-wide prefix table
 * sends a path with a known prefix to that entry's opener, with the prefix cut off, and other
 * paths to the plain file system. Standard openers forward to this table, and offset openers put a
 * base folder in front before calling an inner opener, so a call can pass through several of them.
 * The free functions at the end also consult the default environment, whose save directory comes
 * before its archives. A memory file, which works on a caller's buffer, completes the set.
 */
#include "common/system/s_file_opener.h"

#include <cstring>

#include "common/system/s_file.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SEnvironmentInterface, "SSystem::SEnvironmentInterface", VSLObject)
VSL_IMPLEMENT_DYNAMIC(SSystem::SVirtualURLOpener, "SSystem::SVirtualURLOpener",
                      SSystem::SFileOpener)
VSL_IMPLEMENT_DYNAMIC(SSystem::SStandardFileOpener, "SSystem::SStandardFileOpener",
                      SSystem::SFileOpener)
VSL_IMPLEMENT_DYNAMIC(SSystem::SOffsetFileOpener, "SSystem::SOffsetFileOpener",
                      SSystem::SFileOpener)
VSL_IMPLEMENT_DYNAMIC(SSystem::SMemoryReferenceFile, "SSystem::SMemoryReferenceFile",
                      SSystem::SFileInterface)

namespace SSystem {

// ---------------------------------------------------------------------------
// the environment as the path functions see it

SEnvironmentInterface* SEnvironmentInterface::m_pDefault = nullptr;

// The base environment opens nothing and has no save directory or archives. As vslOpenFile returns
// the environment's answer as final, a default environment that leaves this method alone makes
// every open through vslOpenFile fail.
SFileInterface* SEnvironmentInterface::OpenFile(const char16_t*, uint32_t) {
    return nullptr;
}

SFileOpener* SEnvironmentInterface::GetSaveDirectory() {
    return nullptr;
}

uint32_t SEnvironmentInterface::GetArchiveCount() {
    return 0;
}

SFileOpener* SEnvironmentInterface::GetArchive(uint32_t) {
    return nullptr;
}

// ---------------------------------------------------------------------------
// prefix table

namespace {

// The table lives in storage of its own, not on the library's global heap,
// which closing the library frees: the process keeps one table from first use
// to exit, and closing the library only empties it.
SVirtualURLOpener* DefaultURLOpener() {
    alignas(SVirtualURLOpener) static unsigned char s_storage[sizeof(SVirtualURLOpener)];
    // The static pointer makes construction happen once, on the first call, even when threads race
    // for it. Only the pointer is a static object, so no destructor of the table is registered to
    // run at exit.
    static SVirtualURLOpener* s_pOpener = ::new (static_cast<void*>(s_storage)) SVirtualURLOpener;
    return s_pOpener;
}

bool IsOpenerSeparator(char16_t wch) {
    return wch == u'\\' || wch == u'/';
}

}  // namespace

// constinit demands constant initialisation, so constructors of other globals may run in any order
// without meeting this object half set up. It is handed the function's address, not a table.
constinit const SProcessGlobal<SVirtualURLOpener> g_defURLOpener(&DefaultURLOpener);

SVirtualURLOpener::~SVirtualURLOpener() {
    RemoveAllURLOpeners();
}

// The table owns its openers and deletes them here, so pointers borrowed from it, such as the
// inner opener of a vslCreateDirectoryOpener result, dangle afterwards.
void SVirtualURLOpener::RemoveAllURLOpeners() {
    for (Entry& entry : m_entries) {
        delete entry.m_pOpener;
        entry.m_pOpener = nullptr;
    }
    m_entries.FreeStorage();
}

// Ownership of the opener passes to the table with the call, even when adding fails, so the caller
// must not delete it. There is no test for a prefix that is already present; FindPrefix then uses
// whichever entry stands first.
void SVirtualURLOpener::AddURLOpener(const char16_t* pwszPrefix, uint32_t nFlags,
                                     SFileOpener* pOpener) {
    uint32_t nOld = m_entries.GetLength();
    m_entries.AddElement(Entry{pwszPrefix, nFlags, pOpener});
    // An unchanged length is the sign that the element was not added.
    if (m_entries.GetLength() == nOld) {
        delete pOpener;  // the table could not grow
    }
}

// Removes the first entry with this prefix and deletes its opener; returns 1 when there is none. A
// later entry with the same prefix stays and becomes reachable.
int SVirtualURLOpener::RemoveURLOpener(const char16_t* pwszPrefix) {
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i) {
        const char16_t* pwsz = m_entries[i].m_pwszPrefix;
        // A null prefix equals only another null here, whereas FindPrefix treats null and empty
        // alike.
        bool bSame = (pwsz == nullptr || pwszPrefix == nullptr)
                         ? pwsz == pwszPrefix
                         : vslCompareText(pwsz, pwszPrefix) == 0;
        if (bSame) {
            delete m_entries[i].m_pOpener;
            // Closing the gap keeps the order of the remaining entries, on which FindPrefix
            // depends. With 5 entries and i = 1, the 3 entries behind it move down by one; for the
            // last entry the size is 0.
            std::memmove(static_cast<void*>(&m_entries[i]), &m_entries[i + 1],
                         sizeof(Entry) * (m_entries.GetLength() - i - 1));
            m_entries.SetCount(m_entries.GetLength() - 1);
            return 0;
        }
    }
    return 1;
}

// Returns the first entry whose prefix begins the path, not the longest one, so table order
// decides between overlapping prefixes. The result points into the table and must not be kept
// across a change to it; the rest points into the caller's path.
const SVirtualURLOpener::Entry* SVirtualURLOpener::FindPrefix(const char16_t* pwszPath,
                                                              const char16_t** ppwszRest) const {
    if (pwszPath == nullptr) {
        pwszPath = u"";
    }
    for (const Entry& entry : m_entries) {
        const char16_t* pwszPrefix = entry.m_pwszPrefix != nullptr ? entry.m_pwszPrefix : u"";
        size_t i = 0;
        // Comparison ignores the case of ASCII letters. A path shorter than the prefix stops the
        // loop at its terminating zero, which leaves a prefix unit unread and rejects the entry.
        // An empty prefix matches every path.
        while (pwszPrefix[i] != 0 &&
               vslToUpperAscii(pwszPrefix[i]) == vslToUpperAscii(pwszPath[i])) {
            ++i;
        }
        if (pwszPrefix[i] != 0) {
            continue;
        }
        // Separators after the prefix are dropped so the opener gets a relative path: with the
        // prefix "data:", the path "DATA:\/ui/a.txt" stops at i = 5, moves on to 7 and leaves
        // "ui/a.txt".
        while (IsOpenerSeparator(pwszPath[i])) {
            ++i;
        }
        if (ppwszRest != nullptr) {
            *ppwszRest = pwszPath + i;
        }
        return &entry;
    }
    return nullptr;
}

SFileInterface* SVirtualURLOpener::NewOpen(const char16_t* pwszPath, uint32_t nMode) {
    const char16_t* pwszRest = nullptr;
    const Entry* pEntry = FindPrefix(pwszPath, &pwszRest);
    if (pEntry != nullptr && pEntry->m_pOpener != nullptr) {
        // A null from the matched opener is not final: the plain file system is then tried with
        // the whole path, prefix included. Existence and state queries fall back in the same way,
        // but listings and changes do not.
        if (SFileInterface* pFile = pEntry->m_pOpener->NewOpen(pwszRest, nMode)) {
            return pFile;
        }
    }
    return SFile::OpenPlainFile(pwszPath, nMode);
}

bool SVirtualURLOpener::IsExistingFile(const char16_t* pwszPath) {
    const char16_t* pwszRest = nullptr;
    const Entry* pEntry = FindPrefix(pwszPath, &pwszRest);
    if (pEntry != nullptr && pEntry->m_pOpener != nullptr &&
        pEntry->m_pOpener->IsExistingFile(pwszRest)) {
        return true;
    }
    // The plain test is a state query, so by its contract in s_file.h a wildcard that fits exactly
    // one entry counts as existing, and one that fits several does not.
    FILE_STATE state{};
    return SFile::PlainQueryFileState(pwszPath, state) == 0;
}

int SVirtualURLOpener::QueryFileState(const char16_t* pwszPath, FILE_STATE& state) {
    const char16_t* pwszRest = nullptr;
    const Entry* pEntry = FindPrefix(pwszPath, &pwszRest);
    if (pEntry != nullptr && pEntry->m_pOpener != nullptr &&
        pEntry->m_pOpener->QueryFileState(pwszRest, state) == 0) {
        return 0;
    }
    return SFile::PlainQueryFileState(pwszPath, state);
}

void SVirtualURLOpener::ListFiles(SStringArray& names, const char16_t* pwszDirectory) {
    const char16_t* pwszRest = nullptr;
    const Entry* pEntry = FindPrefix(pwszDirectory, &pwszRest);
    // A matched opener's listing is final, even when empty; it is not merged with names from the
    // plain file system.
    if (pEntry != nullptr && pEntry->m_pOpener != nullptr) {
        pEntry->m_pOpener->ListFiles(names, pwszRest);
        return;
    }
    SFile::PlainListFiles(names, pwszDirectory);
}

void SVirtualURLOpener::ListDirectories(SStringArray& names, const char16_t* pwszDirectory) {
    const char16_t* pwszRest = nullptr;
    const Entry* pEntry = FindPrefix(pwszDirectory, &pwszRest);
    if (pEntry != nullptr && pEntry->m_pOpener != nullptr) {
        pEntry->m_pOpener->ListDirectories(names, pwszRest);
        return;
    }
    SFile::PlainListDirectories(names, pwszDirectory);
}

int SVirtualURLOpener::RemoveFile(const char16_t* pwszPath) {
    const char16_t* pwszRest = nullptr;
    const Entry* pEntry = FindPrefix(pwszPath, &pwszRest);
    // The opener's result is returned even on failure. Falling back here could delete a plain file
    // that merely has the same full path text.
    if (pEntry != nullptr && pEntry->m_pOpener != nullptr) {
        return pEntry->m_pOpener->RemoveFile(pwszRest);
    }
    return SFile::PlainRemoveFile(pwszPath);
}

int SVirtualURLOpener::CreateDirectory(const char16_t* pwszPath, uint32_t nFlags) {
    const char16_t* pwszRest = nullptr;
    const Entry* pEntry = FindPrefix(pwszPath, &pwszRest);
    if (pEntry != nullptr && pEntry->m_pOpener != nullptr) {
        return pEntry->m_pOpener->CreateDirectory(pwszRest, nFlags);
    }
    // The plain operation takes no flags, so nFlags has an effect only when an opener is matched.
    return SFile::PlainCreateDirectory(pwszPath);
}

int SVirtualURLOpener::RemoveDirectory(const char16_t* pwszPath) {
    const char16_t* pwszRest = nullptr;
    const Entry* pEntry = FindPrefix(pwszPath, &pwszRest);
    if (pEntry != nullptr && pEntry->m_pOpener != nullptr) {
        return pEntry->m_pOpener->RemoveDirectory(pwszRest);
    }
    return SFile::PlainRemoveDirectory(pwszPath);
}

int SVirtualURLOpener::RenameFile(const char16_t* pwszExisting, const char16_t* pwszNew) {
    const char16_t* pwszRestOld = nullptr;
    const char16_t* pwszRestNew = nullptr;
    const Entry* pOld = FindPrefix(pwszExisting, &pwszRestOld);
    const Entry* pNew = FindPrefix(pwszNew, &pwszRestNew);
    // Both names must fall under the same table entry, since one opener can rename only within its
    // own paths. In every other case the plain rename receives both names uncut.
    if (pOld != nullptr && pOld == pNew && pOld->m_pOpener != nullptr) {
        return pOld->m_pOpener->RenameFile(pwszRestOld, pwszRestNew);
    }
    return SFile::PlainRenameFile(pwszExisting, pwszNew);
}

int SVirtualURLOpener::GetFullPath(SString& strFull, const char16_t* pwszPath) {
    const char16_t* pwszRest = nullptr;
    const Entry* pEntry = FindPrefix(pwszPath, &pwszRest);
    if (pEntry != nullptr && pEntry->m_pOpener != nullptr) {
        return pEntry->m_pOpener->GetFullPath(strFull, pwszRest);
    }
    // Without an opener the path is returned as given; it is not made absolute.
    strFull.AssignText(pwszPath);
    return 0;
}

// ---------------------------------------------------------------------------
// standard opener

SFileInterface* SStandardFileOpener::NewOpen(const char16_t* pwszPath, uint32_t nMode) {
    // The table is looked up on each call and nothing is cached here, so prefixes added or removed
    // later take effect for existing standard openers too.
    return g_defURLOpener->NewOpen(pwszPath, nMode);
}

bool SStandardFileOpener::IsExistingFile(const char16_t* pwszPath) {
    return g_defURLOpener->IsExistingFile(pwszPath);
}

int SStandardFileOpener::QueryFileState(const char16_t* pwszPath, FILE_STATE& state) {
    return g_defURLOpener->QueryFileState(pwszPath, state);
}

void SStandardFileOpener::ListFiles(SStringArray& names, const char16_t* pwszDirectory) {
    g_defURLOpener->ListFiles(names, pwszDirectory);
}

void SStandardFileOpener::ListDirectories(SStringArray& names, const char16_t* pwszDirectory) {
    g_defURLOpener->ListDirectories(names, pwszDirectory);
}

int SStandardFileOpener::RemoveFile(const char16_t* pwszPath) {
    return g_defURLOpener->RemoveFile(pwszPath);
}

int SStandardFileOpener::CreateDirectory(const char16_t* pwszPath, uint32_t nFlags) {
    return g_defURLOpener->CreateDirectory(pwszPath, nFlags);
}

int SStandardFileOpener::RemoveDirectory(const char16_t* pwszPath) {
    return g_defURLOpener->RemoveDirectory(pwszPath);
}

int SStandardFileOpener::RenameFile(const char16_t* pwszExisting, const char16_t* pwszNew) {
    return g_defURLOpener->RenameFile(pwszExisting, pwszNew);
}

// Unlike the other methods this one bypasses the table: the text comes back with its prefix, so it
// can still be routed when it is passed to an opener again.
int SStandardFileOpener::GetFullPath(SString& strFull, const char16_t* pwszPath) {
    strFull.AssignText(pwszPath);
    return 0;
}

// ---------------------------------------------------------------------------
// offset opener

SOffsetFileOpener::SOffsetFileOpener(const char16_t* pwszBase, char16_t wchSeparator,
                                     SFileOpener* pInner, bool bOwned)
    : m_strBase(pwszBase), m_nSeparator(wchSeparator), m_pInner(pInner), m_bOwned(bOwned ? 1 : 0) {}

// The inner opener is deleted only when it was handed over as owned. A borrowed one must stay
// alive for as long as this object is used.
SOffsetFileOpener::~SOffsetFileOpener() {
    if (m_bOwned != 0) {
        delete m_pInner;
    }
    m_pInner = nullptr;
}

// Builds the path the inner opener sees. Leading separators are removed first, so "/a.txt" and
// "a.txt" name the same entry under the base, and a null path stands for the base itself.
SString SOffsetFileOpener::MakeInnerPath(const char16_t* pwszPath) const {
    const char16_t wchSep = GetSeparator();
    if (pwszPath == nullptr) {
        pwszPath = u"";
    }
    // The test for zero must come first: if the separator were 0, the last comparison would accept
    // the terminator and the loop would run past the end of the text.
    while (*pwszPath != 0 && (IsOpenerSeparator(*pwszPath) || *pwszPath == wchSep)) {
        ++pwszPath;
    }
    return m_strBase.CombinePath(pwszPath, wchSep);
}

SString SOffsetFileOpener::GetBaseDirectory() const {
    // Nested offset openers are followed inwards and their bases joined from the innermost
    // outwards: base "b" over an opener with base "a" gives "a" combined with "b". An inner opener
    // of another type ends the chain.
    SOffsetFileOpener* pInner = vslDynamicCast<SOffsetFileOpener>(m_pInner);
    if (pInner != nullptr) {
        return pInner->GetBaseDirectory().CombinePath(m_strBase.GetData(), GetSeparator());
    }
    return SString(m_strBase);
}

SFileInterface* SOffsetFileOpener::NewOpen(const char16_t* pwszPath, uint32_t nMode) {
    // The temporary path string lives until the end of the full expression, that is, for the whole
    // inner call. The inner opener must not keep the pointer after it returns. The other
    // operations below pass their paths in the same way.
    return m_pInner != nullptr ? m_pInner->NewOpen(MakeInnerPath(pwszPath).GetData(), nMode)
                               : nullptr;
}

bool SOffsetFileOpener::IsExistingFile(const char16_t* pwszPath) {
    return m_pInner != nullptr && m_pInner->IsExistingFile(MakeInnerPath(pwszPath).GetData());
}

int SOffsetFileOpener::QueryFileState(const char16_t* pwszPath, FILE_STATE& state) {
    return m_pInner != nullptr ? m_pInner->QueryFileState(MakeInnerPath(pwszPath).GetData(), state)
                               : 1;
}

void SOffsetFileOpener::ListFiles(SStringArray& names, const char16_t* pwszDirectory) {
    // Without an inner opener the array keeps its old content, so a caller cannot take it as
    // emptied in that case.
    if (m_pInner != nullptr) {
        m_pInner->ListFiles(names, MakeInnerPath(pwszDirectory).GetData());
    }
}

void SOffsetFileOpener::ListDirectories(SStringArray& names, const char16_t* pwszDirectory) {
    if (m_pInner != nullptr) {
        m_pInner->ListDirectories(names, MakeInnerPath(pwszDirectory).GetData());
    }
}

int SOffsetFileOpener::RemoveFile(const char16_t* pwszPath) {
    return m_pInner != nullptr ? m_pInner->RemoveFile(MakeInnerPath(pwszPath).GetData()) : 1;
}

int SOffsetFileOpener::CreateDirectory(const char16_t* pwszPath, uint32_t nFlags) {
    return m_pInner != nullptr
               ? m_pInner->CreateDirectory(MakeInnerPath(pwszPath).GetData(), nFlags)
               : 1;
}

int SOffsetFileOpener::RemoveDirectory(const char16_t* pwszPath) {
    return m_pInner != nullptr ? m_pInner->RemoveDirectory(MakeInnerPath(pwszPath).GetData()) : 1;
}

int SOffsetFileOpener::RenameFile(const char16_t* pwszExisting, const char16_t* pwszNew) {
    // Both names get the same base, so a rename made through this opener hands the inner one two
    // paths built alike.
    return m_pInner != nullptr ? m_pInner->RenameFile(MakeInnerPath(pwszExisting).GetData(),
                                                      MakeInnerPath(pwszNew).GetData())
                               : 1;
}

int SOffsetFileOpener::GetFullPath(SString& strFull, const char16_t* pwszPath) {
    return m_pInner != nullptr ? m_pInner->GetFullPath(strFull, MakeInnerPath(pwszPath).GetData())
                               : 1;
}

// ---------------------------------------------------------------------------
// memory file

void SMemoryReferenceFile::AttachMemory(void* pMemory, uint32_t nLength) {
    // Only the address is stored, so the memory must outlive its use by this file and by its
    // duplicates. The position is left alone; if it lies beyond the new length, reads and writes
    // transfer nothing until a seek.
    m_pMemory = static_cast<uint8_t*>(pMemory);
    m_nLength = nLength;
}

uint32_t SMemoryReferenceFile::Read(void* pBuffer, uint32_t nBytes) {
    // This test also protects the subtraction below, which would wrap around if the position were
    // past the length.
    if (m_nPosition >= m_nLength) {
        return 0;
    }
    // With length 10 and position 7, a request for 5 bytes is cut to 3 and leaves the position at
    // 10.
    if (nBytes > m_nLength - m_nPosition) {
        nBytes = m_nLength - m_nPosition;
    }
    // A request for 0 bytes may come with a null buffer, which must not reach memcpy.
    if (nBytes != 0) {
        std::memcpy(pBuffer, m_pMemory + m_nPosition, nBytes);
    }
    m_nPosition += nBytes;
    return nBytes;
}

// Writes straight into the attached memory and never extends it: at the end the count returned is
// short, or 0. Duplicates on the same memory see the new bytes.
uint32_t SMemoryReferenceFile::Write(const void* pBuffer, uint32_t nBytes) {
    if (m_nPosition >= m_nLength) {
        return 0;
    }
    if (nBytes > m_nLength - m_nPosition) {
        nBytes = m_nLength - m_nPosition;
    }
    if (nBytes != 0) {
        std::memcpy(m_pMemory + m_nPosition, pBuffer, nBytes);
    }
    m_nPosition += nBytes;
    return nBytes;
}

// The copy shares the bytes but has its own position and length, so seeking or cutting one file
// does not affect the other.
SFileInterface* SMemoryReferenceFile::Duplicate() {
    auto* pCopy = new SMemoryReferenceFile(m_pMemory, m_nLength);
    if (pCopy != nullptr) {
        pCopy->m_nPosition = m_nPosition;
    }
    return pCopy;
}

bool SMemoryReferenceFile::IsSeekable() {
    return true;
}

uint64_t SMemoryReferenceFile::GetLength() {
    return m_nLength;
}

// Positions are held within 0 and the length. With length 100, an offset of 5 from the end gives
// 105 and becomes 100; an offset of -20 from position 10 gives -10 and becomes 0.
uint64_t SMemoryReferenceFile::Seek(int64_t nOffset, int32_t nOrigin) {
    int64_t nBase = nOrigin == SFILE_SEEK_CURRENT ? static_cast<int64_t>(m_nPosition)
                    : nOrigin == SFILE_SEEK_END   ? static_cast<int64_t>(m_nLength)
                                                  : 0;
    int64_t nTarget;
    // The base is not negative, so only a huge positive offset can overflow the sum, and that ends
    // at the length like any other target past the end.
    if (__builtin_add_overflow(nBase, nOffset, &nTarget)) {
        nTarget = nOffset < 0 ? 0 : static_cast<int64_t>(m_nLength);
    }
    if (nTarget < 0) {
        nTarget = 0;
    } else if (nTarget > static_cast<int64_t>(m_nLength)) {
        nTarget = m_nLength;
    }
    m_nPosition = static_cast<uint32_t>(nTarget);
    return m_nPosition;
}

uint64_t SMemoryReferenceFile::GetPosition() {
    return m_nPosition;
}

// Can only shorten the file, and leaves the memory itself unchanged. The cut part is out of reach
// of later seeks until memory is attached again. A position beyond the length, possible after
// attaching a shorter block, is refused.
int SMemoryReferenceFile::SetEndOfFile() {
    if (m_nPosition > m_nLength) {
        return 1;
    }
    m_nLength = m_nPosition;
    return 0;
}

// ---------------------------------------------------------------------------
// path functions

SFileInterface* vslOpenFile(const char16_t* pwszPath, uint32_t nMode) {
    // A default environment decides alone: when it returns null, the plain file system is not
    // tried.
    if (SEnvironmentInterface* pEnv = SEnvironmentInterface::m_pDefault) {
        return pEnv->OpenFile(pwszPath, nMode);
    }
    return SFile::OpenPlainFile(pwszPath, nMode);
}

void vslRemoveFile(const char16_t* pwszPath) {
    if (SEnvironmentInterface* pEnv = SEnvironmentInterface::m_pDefault) {
        SFileOpener* pSave = pEnv->GetSaveDirectory();
        // A file present in the save directory hides a plain file of the same path. Once it is
        // found there, the plain file is left alone, even if the removal fails, and the caller is
        // not told the result.
        if (pSave != nullptr && pSave->IsExistingFile(pwszPath)) {
            pSave->RemoveFile(pwszPath);
            return;
        }
    }
    SFile::PlainRemoveFile(pwszPath);
}

int vslGetFullPath(SString& strFull, const char16_t* pwszPath) {
    if (SEnvironmentInterface* pEnv = SEnvironmentInterface::m_pDefault) {
        // Paths with a registered prefix skip the environment and come back unchanged, prefix
        // included.
        if (g_defURLOpener->FindPrefix(pwszPath, nullptr) == nullptr) {
            SFileOpener* pSave = pEnv->GetSaveDirectory();
            if (pSave != nullptr && pSave->IsExistingFile(pwszPath)) {
                return pSave->GetFullPath(strFull, pwszPath);
            }
            // Archives are asked in index order after the save directory, so the first one that
            // has the file answers.
            uint32_t nCount = pEnv->GetArchiveCount();
            for (uint32_t i = 0; i < nCount; ++i) {
                SFileOpener* pMount = pEnv->GetArchive(i);
                if (pMount != nullptr && pMount->IsExistingFile(pwszPath)) {
                    return pMount->GetFullPath(strFull, pwszPath);
                }
            }
        }
    }
    strFull.AssignText(pwszPath);
    return 0;
}

// The opener returned is borrowed from the environment and must not be deleted by the caller. Null
// covers three cases: no environment, a path with a registered prefix, or a file that none of the
// openers asked has.
SFileOpener* vslFindFileOpener(const char16_t* pwszPath, int bSaveDirectoryOnly) {
    SEnvironmentInterface* pEnv = SEnvironmentInterface::m_pDefault;
    if (pEnv == nullptr || g_defURLOpener->FindPrefix(pwszPath, nullptr) != nullptr) {
        return nullptr;
    }
    SFileOpener* pSave = pEnv->GetSaveDirectory();
    if (pSave != nullptr && pSave->IsExistingFile(pwszPath)) {
        return pSave;
    }
    // Only the low byte of the flag counts: 1 limits the search to the save directory, while 0x100
    // is treated as false.
    if ((bSaveDirectoryOnly & 0xFF) == 0) {
        uint32_t nCount = pEnv->GetArchiveCount();
        for (uint32_t i = 0; i < nCount; ++i) {
            SFileOpener* pMount = pEnv->GetArchive(i);
            if (pMount != nullptr && pMount->IsExistingFile(pwszPath)) {
                return pMount;
            }
        }
    }
    return nullptr;
}

// Returns a new opener, owned by the caller, that serves paths below the given folder.
SOffsetFileOpener* vslCreateDirectoryOpener(const char16_t* pwszPath) {
    const char16_t* pwszRest = nullptr;
    const SVirtualURLOpener::Entry* pEntry = g_defURLOpener->FindPrefix(pwszPath, &pwszRest);
    if (pEntry != nullptr && pEntry->m_pOpener != nullptr) {
        // The table keeps ownership of this inner opener, so the result must not be used after the
        // entry is removed. With the prefix "data:", the path "data:/ui" gives the base "ui".
        return new SOffsetFileOpener(pwszRest, u'/', pEntry->m_pOpener, false);
    }
    auto* pInner = new SStandardFileOpener;
    if (pInner == nullptr) {
        return nullptr;
    }
    // The inner standard opener belongs to the new object and is deleted with it. Combined paths
    // go through the prefix table on each call, so a prefix registered later can still catch them.
    auto* pOpener = new SOffsetFileOpener(pwszPath, u'/', pInner, true);
    if (pOpener == nullptr) {
        // Ownership passes only to an object that exists, so after a failed allocation the inner
        // opener is released here.
        delete pInner;
    }
    return pOpener;
}

}  // namespace SSystem
