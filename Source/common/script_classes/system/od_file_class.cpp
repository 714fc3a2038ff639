// "File": path queries, listings, deletion, folders and renaming.
#include "common/script_classes/system/od_file_class.h"

#include <cstdint>
#include <string>

#include "common/base/vsl_object.h"
#include "common/script/od_array.h"
#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script_classes/od_class_binding.h"
#include "common/system/s_date_time.h"
#include "common/system/s_file.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_system_info.h"
#include "platform/io/user_folders.h"

// Backs the script type File with native functions that work on an ODFile. A native first resolves
// `this` through ODFileClass::CheckThis and gives up with null when that fails. Queries such as
// exists, isFile, length and lastModified read only the snapshot in the object, which SetPath and
// Refresh fill through the opener found by FindHoldingOpener, so a change made by others stays
// unseen until the next Refresh. Listings ask an opener afresh, while delete, mkdir, mkdirs and
// renameTo act first and refresh afterwards. DefineMembers ties the natives to their script names
// through kFileMethods.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODFile, "Ondrel::ODFile", Ondrel::ODObject)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODFileClass, "Ondrel::ODFileClass", Ondrel::ODClass)

namespace Ondrel {

using SSystem::FILE_STATE;
using SSystem::SString;
using SSystem::SStringArray;

namespace {

// The bit of m_nValidFlags that says m_nAttributes holds an answer; size and write time have bits
// of their own, tested where they are read.
constexpr uint32_t kFileAttributesValid = SSystem::SFILE_STATE_ATTRIBUTES;
constexpr uint32_t kFileDirectoryBit = SSystem::SFILE_ATTRIBUTE_DIRECTORY;

// Ask this before reading m_nAttributes. Refresh resets only the valid flags when a path is gone
// or its state query fails, so the attribute word may still hold bits from an earlier refresh.
bool FileHasAttributes(const ODFile* pFile) {
    return (pFile->m_state.m_nValidFlags & kFileAttributesValid) != 0;
}

// The index of the last '\' or '/' of the text, or -1.
int32_t FileLastSeparator(const SString& strPath) {
    // The length is made signed before 1 is taken off, so an empty text starts at -1 and skips the
    // loop. For "save/slot1.dat" the scan starts at 13 and returns 4.
    const char16_t* p = strPath.GetText();
    for (int32_t i = static_cast<int32_t>(strPath.GetLength()) - 1; i >= 0; --i) {
        if (p[i] == u'\\' || p[i] == u'/') {
            return i;
        }
    }
    return -1;
}

// The folder's entry names: folders or files, from the opener that holds it,
// else from the file system relative to the current folder. The file
// system's "." and ".." are no entries.
void FileListEntries(SStringArray& names, const SString& strPath, bool bDirectories) {
    // A folder that no opener reports as held, such as the empty path, is still listed through a
    // plain SFile. That object lives at function level because pOpener may point to it until the
    // listing is done.
    SSystem::SFileOpener* pOpener = ODFile::FindHoldingOpener(strPath.GetText());
    SSystem::SFile temporary;
    if (pOpener == nullptr) {
        pOpener = &temporary;
    }
    if (bDirectories) {
        pOpener->ListDirectories(names, strPath.GetText());
    } else {
        pOpener->ListFiles(names, strPath.GetText());
    }
    // Walks from the end so that a removal does not move names still to be visited. For ".", "..",
    // "a" the indices 2, 1, 0 are checked and "a" remains; a forward walk would step over ".."
    // once "." was gone.
    for (uint32_t i = names.GetLength(); i-- > 0;) {
        const SString* pName = names.GetAt(i);
        if (pName != nullptr && (*pName == u"." || *pName == u"..")) {
            names.RemoveAt(i);
        }
    }
}

ODObject* FileResultBoolean(ODContext* pContext, bool bValue) {
    return odNewBoolean(pContext, bValue);
}

// --- natives ---

ODObject* FileConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                        int32_t nArgCount) {
    ODFile* pFile = ODFileClass::CheckThis(pContext, pThis, u"<init>");
    if (pFile == nullptr) {
        return nullptr;
    }
    SString strPath;
    odArgString(ppArgs, nArgCount, 0, strPath);
    // SetPath also takes the first snapshot, so queries can answer right after construction. The
    // null returned below is no failure: the constructor has no result, as its table row shows.
    pFile->SetPath(strPath);
    return nullptr;
}

ODObject* FileCanExecute(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODFile* pFile = ODFileClass::CheckThis(pContext, pThis, u"canExecute");
    if (pFile == nullptr) {
        return nullptr;
    }
    // Any one of the bits 0x40, 0x08 and 0x01 is enough. Unknown attributes give false, not an
    // error.
    return FileResultBoolean(pContext,
                             FileHasAttributes(pFile) && (pFile->m_state.m_nAttributes & 0x49));
}

ODObject* FileCanRead(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODFile* pFile = ODFileClass::CheckThis(pContext, pThis, u"canRead");
    if (pFile == nullptr) {
        return nullptr;
    }
    // True when at least one of the bits 0x100, 0x20 and 0x04 is set in the snapshot; the file
    // itself is not opened to find out.
    return FileResultBoolean(pContext,
                             FileHasAttributes(pFile) && (pFile->m_state.m_nAttributes & 0x124));
}

ODObject* FileCanWrite(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODFile* pFile = ODFileClass::CheckThis(pContext, pThis, u"canWrite");
    if (pFile == nullptr) {
        return nullptr;
    }
    // True when at least one of the bits 0x80, 0x10 and 0x02 is set, again by the snapshot alone,
    // so a later write can still fail.
    return FileResultBoolean(pContext,
                             FileHasAttributes(pFile) && (pFile->m_state.m_nAttributes & 0x92));
}

ODObject* FileDelete(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODFile* pFile = ODFileClass::CheckThis(pContext, pThis, u"delete");
    if (pFile == nullptr) {
        return nullptr;
    }
    // The snapshot decides first: a path that was absent at the last refresh gives false here,
    // even if something else has created it since.
    if (!pFile->m_flagExists || pFile->m_strPath.IsEmpty()) {
        return FileResultBoolean(pContext, false);
    }
    // The opener is looked up again because the object does not keep one, and the path may have
    // lost its holder since the snapshot.
    SSystem::SFileOpener* pOpener = ODFile::FindHoldingOpener(pFile->m_strPath.GetText());
    if (pOpener == nullptr) {
        return FileResultBoolean(pContext, false);
    }
    int nResult;
    // Folders and files need different calls. When the attributes are unknown the path is treated
    // as a file.
    if (FileHasAttributes(pFile) && (pFile->m_state.m_nAttributes & kFileDirectoryBit) != 0) {
        nResult = pOpener->RemoveDirectory(pFile->m_strPath.GetText());
    } else {
        nResult = pOpener->RemoveFile(pFile->m_strPath.GetText());
    }
    // Refreshed whether or not the removal worked, so that exists() reports the state after the
    // attempt. The answer itself comes from nResult, where 0 is success.
    pFile->Refresh();
    return FileResultBoolean(pContext, nResult == 0);
}

ODObject* FileExists(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODFile* pFile = ODFileClass::CheckThis(pContext, pThis, u"exists");
    if (pFile == nullptr) {
        return nullptr;
    }
    return FileResultBoolean(pContext, pFile->m_flagExists != 0);
}

ODObject* FileGetAbsolutePath(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODFile* pFile = ODFileClass::CheckThis(pContext, pThis, u"getAbsolutePath");
    if (pFile == nullptr) {
        return nullptr;
    }
    const SString& strFull = pFile->m_strFullPath;
    const char16_t* p = strFull.GetText();
    // The full path is returned as it stands when it starts with two backslashes or has a colon
    // anywhere, as in "C:\save". The length test comes first so that p[0] and p[1] are read only
    // when they exist.
    bool bKeep = strFull.GetLength() >= 2 && p[0] == u'\\' && p[1] == u'\\';
    for (uint32_t i = 0; !bKeep && i < strFull.GetLength(); ++i) {
        bKeep = p[i] == u':';
    }
    if (bKeep) {
        return odNewString(pContext, strFull);
    }
    // A path with neither mark is joined to the folder that is current at the time of this call,
    // not at the last refresh, so the answer can change when the current folder does.
    std::string current;
    Platform::GetCurrentDirectory(&current);
    SString strCurrent(current.c_str());
    return odNewString(pContext, strCurrent.CombinePath(strFull.GetText(), u'\\'));
}

ODObject* FileGetName(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODFile* pFile = ODFileClass::CheckThis(pContext, pThis, u"getName");
    if (pFile == nullptr) {
        return nullptr;
    }
    // "save/slot1.dat" gives "slot1.dat", a bare "slot1.dat" is returned whole, and "save/" gives
    // an empty text because nothing follows its separator.
    const int32_t iSeparator = FileLastSeparator(pFile->m_strPath);
    if (iSeparator < 0) {
        return odNewString(pContext, pFile->m_strPath);
    }
    return odNewString(pContext, SString(pFile->m_strPath.GetText() + iSeparator + 1));
}

ODObject* FileGetParent(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODFile* pFile = ODFileClass::CheckThis(pContext, pThis, u"getParent");
    if (pFile == nullptr) {
        return nullptr;
    }
    const int32_t iSeparator = FileLastSeparator(pFile->m_strPath);
    // Covers both no separator (-1) and a separator at the very start (0): "slot1.dat" and
    // "/slot1.dat" have an empty parent. For "save/slot1.dat" the index 4 is also the length of
    // "save".
    if (iSeparator <= 0) {
        return odNewString(pContext, SString());
    }
    return odNewString(pContext, SString(pFile->m_strPath.GetText(), iSeparator));
}

ODObject* FileIsDirectory(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODFile* pFile = ODFileClass::CheckThis(pContext, pThis, u"isDirectory");
    if (pFile == nullptr) {
        return nullptr;
    }
    return FileResultBoolean(
        pContext, FileHasAttributes(pFile) && (pFile->m_state.m_nAttributes & kFileDirectoryBit));
}

ODObject* FileIsFile(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODFile* pFile = ODFileClass::CheckThis(pContext, pThis, u"isFile");
    if (pFile == nullptr) {
        return nullptr;
    }
    // Not the plain opposite of isDirectory: when the attributes are unknown, both answer false.
    return FileResultBoolean(
        pContext, FileHasAttributes(pFile) && !(pFile->m_state.m_nAttributes & kFileDirectoryBit));
}

ODObject* FileIsHidden(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODFile* pFile = ODFileClass::CheckThis(pContext, pThis, u"isHidden");
    if (pFile == nullptr) {
        return nullptr;
    }
    return FileResultBoolean(pContext,
                             FileHasAttributes(pFile) &&
                                 (pFile->m_state.m_nAttributes & SSystem::SFILE_ATTRIBUTE_HIDDEN));
}

ODObject* FileLastModified(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODFile* pFile = ODFileClass::CheckThis(pContext, pThis, u"lastModified");
    if (pFile == nullptr) {
        return nullptr;
    }
    // Without a valid write time the answer is 0, which a script cannot tell from a file written
    // at the start of 1970.
    if ((pFile->m_state.m_nValidFlags & SSystem::SFILE_STATE_WRITE_TIME) == 0) {
        return odNewInteger(pContext, 0);
    }
    const SSystem::DATE_TIME& dt = pFile->m_state.m_dtWrite;
    // Whole days since 1970-01-01, as a difference of day numbers, so month lengths and leap years
    // are left to vslDateToDayNumber.
    const int64_t nDays =
        vslDateToDayNumber(dt.m_nYear, dt.m_nMonth, dt.m_nDay) - vslDateToDayNumber(1970, 1, 1);
    char16_t name[64];
    const int64_t nBias = vslGetTimeZone(name, 64);
    // The bias counts as seconds and is added to the time built from the record's fields. With a
    // bias of 0, 1970-01-02 01:02:03.004 becomes 86400000 + 3600000 + 120000 + 3000 + 4 =
    // 90123004. The sum is kept in 64 bits, since 25 days of milliseconds already exceed 32 signed
    // bits.
    const int64_t nMilliseconds = nDays * 86400000 + nBias * 1000 + int64_t{dt.m_nHour} * 3600000 +
                                  int64_t{dt.m_nMinute} * 60000 + int64_t{dt.m_nSecond} * 1000 +
                                  dt.m_nMillisecond;
    return odNewInteger(pContext, nMilliseconds);
}

ODObject* FileLength(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODFile* pFile = ODFileClass::CheckThis(pContext, pThis, u"length");
    if (pFile == nullptr) {
        return nullptr;
    }
    // An unknown size reads as 0, the same as an empty file; exists() helps to tell them apart.
    const bool bSize = (pFile->m_state.m_nValidFlags & SSystem::SFILE_STATE_SIZE) != 0;
    return odNewInteger(pContext, bSize ? static_cast<int64_t>(pFile->m_state.m_nSize) : 0);
}

ODObject* FileMkdir(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODFile* pFile = ODFileClass::CheckThis(pContext, pThis, u"mkdir");
    if (pFile == nullptr) {
        return nullptr;
    }
    if (pFile->m_strPath.IsEmpty()) {
        return FileResultBoolean(pContext, false);
    }
    // No holder is looked up first, because a folder about to be created normally has none.
    // Refresh then runs the usual lookup, so exists() tells whether the openers see the new
    // folder.
    const int nResult = SSystem::SFile::PlainCreateDirectory(pFile->m_strPath.GetText());
    pFile->Refresh();
    return FileResultBoolean(pContext, nResult == 0);
}

ODObject* FileMkdirs(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODFile* pFile = ODFileClass::CheckThis(pContext, pThis, u"mkdirs");
    if (pFile == nullptr) {
        return nullptr;
    }
    if (pFile->m_strPath.IsEmpty()) {
        return FileResultBoolean(pContext, false);
    }
    // Differs from mkdir only in this call, which takes the whole tree of folders rather than a
    // single one.
    const int nResult = SSystem::SFile::CreateDirectoryTree(pFile->m_strPath.GetText());
    pFile->Refresh();
    return FileResultBoolean(pContext, nResult == 0);
}

ODObject* FileRenameTo(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                       int32_t nArgCount) {
    ODFile* pFile = ODFileClass::CheckThis(pContext, pThis, u"renameTo");
    if (pFile == nullptr) {
        return nullptr;
    }
    ODObject* pArgument = odArgument(ppArgs, nArgCount, 0);
    auto* pDestination = pArgument != nullptr ? vslDynamicCast<ODFile>(pArgument) : nullptr;
    // A missing argument, a null and a value that is no File all end in this same exception,
    // before anything is renamed.
    if (pDestination == nullptr) {
        pContext->ThrowError(u"renameTo の引数が null です", u"NullPointerException");
        return nullptr;
    }
    if (pFile->m_strPath.IsEmpty()) {
        return FileResultBoolean(pContext, false);
    }
    // The destination's path is copied first: it may be this very object.
    const SString strDestination = pDestination->m_strPath;
    const int nResult =
        SSystem::SFile::PlainRenameFile(pFile->m_strPath.GetText(), strDestination.GetText());
    // This object keeps its old path, so after a successful rename it normally reports that
    // nothing is there. The destination object is not refreshed here; a new File on that path
    // takes a current snapshot.
    pFile->Refresh();
    return FileResultBoolean(pContext, nResult == 0);
}

ODObject* FileList(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODFile* pFile = ODFileClass::CheckThis(pContext, pThis, u"list");
    if (pFile == nullptr) {
        return nullptr;
    }
    SStringArray directories;
    SStringArray files;
    FileListEntries(directories, pFile->m_strPath, true);
    FileListEntries(files, pFile->m_strPath, false);
    // Both listings are finished before the array is made, so an early return on a null array has
    // only local lists to drop.
    ODArray* pArray = pContext->NewArray(kODArrayDefaultMaxLength, pContext->FindClass(u"String"));
    if (pArray == nullptr) {
        return nullptr;
    }
    // One index runs on through both lists: with 2 folders and 3 files, the files take the indices
    // 2 to 4.
    int64_t nIndex = 0;
    for (const SStringArray* pNames : {&directories, &files}) {
        for (uint32_t i = 0; i < pNames->GetLength(); ++i) {
            const SString* pName = pNames->GetAt(i);
            // A store that fails is dropped; the listing goes on.
            pArray->SetElementString(pContext, nIndex++, pName != nullptr ? pName->GetText() : u"");
        }
    }
    return pArray;
}

// listFiles with an optional wildcard: the files (no folders) as File values
// at consecutive indices.
ODObject* FileListFilesWith(ODContext* pContext, ODFile* pFile, const char16_t* pwszWildcard) {
    SStringArray files;
    FileListEntries(files, pFile->m_strPath, false);
    // The entries and the array's element type use the class of this very object, not a lookup by
    // name.
    ODArray* pArray = pContext->NewArray(kODArrayDefaultMaxLength, pFile->m_pClass);
    if (pArray == nullptr) {
        return nullptr;
    }
    int64_t nIndex = 0;
    for (uint32_t i = 0; i < files.GetLength(); ++i) {
        const SString* pName = files.GetAt(i);
        // The wildcard is matched against the bare entry name, without the folder. A null wildcard
        // accepts every name.
        if (pName == nullptr || (pwszWildcard != nullptr &&
                                 !SSystem::vslMatchWildcard(pwszWildcard, pName->GetText()))) {
            continue;
        }
        auto* pEntry = new ODFile(pFile->m_pClass);
        // The name is joined to the listed path so that the entry can be used from the same
        // current folder. SetPath also queries the opener, so each file kept costs one more
        // lookup.
        pEntry->SetPath(pFile->m_strPath.CombinePath(pName->GetText(), u'\\'));
        pContext->ReleaseObject(pArray->SetElementAt(pContext, nIndex++, pEntry));
        // A pending exception from a failed store is cleared so that it neither stops the listing
        // nor reaches the script. The index has moved on by then, and that slot is not filled
        // again.
        if (pContext->GetException() != nullptr) {
            pContext->ClearException();
        }
    }
    return pArray;
}

ODObject* FileListFiles(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                        int32_t nArgCount) {
    ODFile* pFile = ODFileClass::CheckThis(pContext, pThis, u"listFiles");
    if (pFile == nullptr) {
        return nullptr;
    }
    // Both listFiles rows of the method table lead here, and the argument count tells them apart.
    if (nArgCount <= 0) {
        return FileListFilesWith(pContext, pFile, nullptr);
    }
    SString strWildcard;
    odArgString(ppArgs, nArgCount, 0, strWildcard);
    return FileListFilesWith(pContext, pFile, strWildcard.GetText());
}

// Binds script names, result types and parameter lists to the natives. The parameter text and the
// argument indices read by a native must be changed together.
constexpr ODNativeMethodEntry kFileMethods[] = {
    {u"<init>", nullptr, u"String path", &FileConstruct, kODMethodPlain},
    {u"canExecute", u"boolean", u"", &FileCanExecute, kODMethodPlain},
    {u"canRead", u"boolean", u"", &FileCanRead, kODMethodPlain},
    {u"canWrite", u"boolean", u"", &FileCanWrite, kODMethodPlain},
    {u"delete", u"boolean", u"", &FileDelete, kODMethodPlain},
    {u"exists", u"boolean", u"", &FileExists, kODMethodPlain},
    {u"getAbsolutePath", u"String", u"", &FileGetAbsolutePath, kODMethodPlain},
    {u"getName", u"String", u"", &FileGetName, kODMethodPlain},
    {u"getParent", u"String", u"", &FileGetParent, kODMethodPlain},
    {u"isDirectory", u"boolean", u"", &FileIsDirectory, kODMethodPlain},
    {u"isFile", u"boolean", u"", &FileIsFile, kODMethodPlain},
    {u"isHidden", u"boolean", u"", &FileIsHidden, kODMethodPlain},
    {u"lastModified", u"long", u"", &FileLastModified, kODMethodPlain},
    {u"length", u"long", u"", &FileLength, kODMethodPlain},
    {u"mkdir", u"boolean", u"", &FileMkdir, kODMethodPlain},
    {u"mkdirs", u"boolean", u"", &FileMkdirs, kODMethodPlain},
    {u"renameTo", u"boolean", u"File dst", &FileRenameTo, kODMethodPlain},
    {u"list", u"String[]", u"", &FileList, kODMethodPlain},
    {u"listFiles", u"File[]", u"", &FileListFiles, kODMethodPlain},
    {u"listFiles", u"File[]", u"String wildcard", &FileListFiles, kODMethodPlain},
};

}  // namespace

// --- ODFile ---

ODFile::ODFile(ODClass* pClass) : ODObject(pClass, typeOther) {}

ODFile::~ODFile() = default;

const char16_t* ODFile::GetTypeName() {
    return u"File";
}

bool ODFile::ToString(SString& strText) {
    strText = m_strPath;
    return true;
}

// Only the path is carried over. The copy takes its own snapshot, so it may differ from the
// original's if the file changed in between.
ODObject* ODFile::Duplicate(ODContext*) {
    auto* pCopy = new ODFile(m_pClass);
    pCopy->SetPath(m_strPath);
    return pCopy;
}

ODObject* ODFile::Clone(ODContext* pContext) {
    return Duplicate(pContext);
}

void ODFile::SetPath(const SString& strPath) {
    m_strPath = strPath;
    Refresh();
}

SSystem::SFileOpener* ODFile::FindHoldingOpener(const char16_t* pwszPath) {
    if (pwszPath == nullptr || pwszPath[0] == 0) {
        return nullptr;
    }
    SSystem::SVirtualURLOpener* pGlobal = SSystem::g_defURLOpener.Get();
    // A path with a registered prefix skips the environment's openers and is left to the prefix
    // table alone.
    if (pGlobal->FindPrefix(pwszPath, nullptr) == nullptr) {
        if (SSystem::SFileOpener* pOpener = SSystem::vslFindFileOpener(pwszPath, 0)) {
            return pOpener;
        }
    }
    // Reached for prefixed paths and for paths the environment's openers did not claim. The
    // existence test is what makes a null result mean that the path is not there.
    return pGlobal->IsExistingFile(pwszPath) ? pGlobal : nullptr;
}

void ODFile::Refresh() {
    // Everything is reset before the first return, so an empty or missing path ends as not
    // existing, with no valid state and with the given path as its full path.
    m_strFullPath = m_strPath;
    m_flagExists = 0;
    m_state.m_nValidFlags = 0;
    if (m_strPath.IsEmpty()) {
        return;
    }
    SSystem::SFileOpener* pOpener = FindHoldingOpener(m_strPath.GetText());
    if (pOpener == nullptr) {
        return;
    }
    m_flagExists = 1;
    // A failed state query drops the valid flags but leaves m_flagExists at 1: the path exists,
    // yet its size, times and attributes are unknown.
    if (pOpener->QueryFileState(m_strPath.GetText(), m_state) != 0) {
        m_state.m_nValidFlags = 0;
    }
    SString strFull;
    // Goes through a local text so that a failed call leaves m_strFullPath at the given path.
    if (pOpener->GetFullPath(strFull, m_strPath.GetText()) == 0) {
        m_strFullPath = strFull;
    }
}

// --- ODFileClass ---

ODFileClass::ODFileClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODFileClass::~ODFileClass() = default;

ODFile* ODFileClass::CheckThis(ODContext* pContext, ODObject* pThis, const char16_t* pwszMethod) {
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    auto* pFile = pTarget != nullptr ? vslDynamicCast<ODFile>(pTarget) : nullptr;
    // An exception already pending is kept, since it is the earlier cause. Either way one is
    // pending when null is returned, so natives can simply return null.
    if (pFile == nullptr && pContext->GetException() == nullptr) {
        SString strText(u"File.");
        strText += pwszMethod;
        strText += u" 関数の this が File ではありません";
        pContext->ThrowError(strText.GetText());
    }
    return pFile;
}

void ODFileClass::DefineMembers(ODContext* pContext) {
    auto* pPrototype = new ODFile(this);
    ODObject* pOld = m_pPrototype;
    // The new prototype is in place before the old one is released, so m_pPrototype does not point
    // to a released object during the release.
    m_pPrototype = pPrototype;
    if (pOld != nullptr) {
        pContext->ReleaseObject(pOld);
    }
    ODClassDeclaration declaration;
    declaration.methods = kFileMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

}  // namespace Ondrel
