// "PelFileArchiver" and "PelFileArchiver.FileInfo": opening and creating
// archives over script files, navigation, entry records, entry files and
// listings.
#include "common/script_classes/system/od_pel_file_archiver_class.h"

#include <cstdint>
#include <cstring>

#include "common/base/vsl_object.h"
#include "common/environment/mgl_archive_file.h"
#include "common/script/od_arg_list.h"
#include "common/script/od_array.h"
#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_native_object.h"
#include "common/script/od_reference.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/system/od_date_class.h"
#include "common/script_classes/system/od_random_access_file_class.h"
#include "common/system/s_date_time.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_object.h"
#include "common/system/s_smart_file.h"
#include "common/system/s_string.h"
#include "common/system/s_text_encoding.h"

namespace Ondrel {

namespace {

using Orvix::MGLArchiveFile;
using SSystem::SFileInterface;
using SSystem::SString;

// The archive a script archiver owns. Besides the script object kept alive
// (ODNativeObject::AddReference), it holds the holder of the file under the
// archive, so the file stays while the archive reads it even when the script
// closes its RandomAccessFile first.
class ArchiverFile : public MGLArchiveFile {
public:
    ArchiverFile() = default;
    // The archive is closed while its file still lives.
    ~ArchiverFile() override { Close(); }

    // Set only after a successful open and cleared in ArchiverRelease after Close. The destructor
    // body runs before members are destroyed, so its Close still finds the file held.
    SSystem::SSyncReference m_fileHolder;
};

constexpr const char16_t* kArchiverName = u"PelFileArchiver";
// Used to create the records in getCurrentFileInfo. It has to agree with the nested entry
// "FileInfo" in kArchiverNested and with the type name written in the method signatures.
constexpr const char16_t* kArchiverInfoClass = u"PelFileArchiver.FileInfo";

// `this` or an argument as a native object, null when it is none. It raises nothing itself; the
// methods call CheckThis first, which does.
ODNativeObject* ArchiverNative(ODObject* pThis) {
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    return pTarget != nullptr ? vslDynamicCast<ODNativeObject>(pTarget) : nullptr;
}

// The path with every '/' turned into '\'.
SString ArchiverPath(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    // "maps/first.txt" becomes "maps\first.txt". Used by openFile, isExisting and the two
    // listings, which take paths; the descend and create calls take a single name and pass it on
    // unchanged.
    ODContext::SArgList args(ppArgs, nArgCount);
    SString strPath;
    args.GetString(strPath, i, nullptr);
    strPath.ReplaceChar(u'/', u'\\');
    return strPath;
}

// Closes the archive and lets go of the file under it: the kept script
// object and the file's holder.
void ArchiverRelease(ODNativeObject* pObject, MGLArchiveFile* pArchive) {
    // The kept script object is looked up before Close, while the archive can still tell which
    // file it lies on. With no file open both pointers are null and the rest does nothing harmful,
    // so closing twice or closing before the first open is allowed.
    SFileInterface* pFile = pArchive->GetFile();
    ODNativeObject* pKept =
        pFile != nullptr ? pObject->FindKeptNativeObject(static_cast<SSystem::SFileOpener*>(pFile))
                         : nullptr;
    // Close comes before both references are dropped: either may be the last one on the file, and
    // the archive may still need the file while closing.
    pArchive->Close();
    if (pKept != nullptr) {
        pObject->RemoveReference(pKept);
    }
    // CheckThis accepts any MGLArchiveFile, so the archive need not be an ArchiverFile; only that
    // class has a holder to clear.
    if (auto* pOwned = dynamic_cast<ArchiverFile*>(pArchive)) {
        pOwned->m_fileHolder.SetTarget(nullptr);
    }
}

// True when the file is the archive itself or lies, through archives and
// file wrappers, on it: an archive over itself would read itself forever.
bool ArchiverFileRestsOn(SFileInterface* pFile, MGLArchiveFile* pArchive) {
    // Follows the chain one wrapper at a time. The limit of 64 steps ends the walk even when
    // wrappers form a ring that does not include this archive.
    for (int nDepth = 0; pFile != nullptr && nDepth < 64; ++nDepth) {
        // The cast brings both sides to the same base class, so that the addresses of one object
        // compare equal.
        if (pFile == static_cast<SFileInterface*>(pArchive)) {
            return true;
        }
        if (auto* pChunk = vslDynamicCast<SSystem::SChunkFile>(pFile)) {
            pFile = pChunk->GetFile();
        } else if (auto* pSmart = vslDynamicCast<SSystem::SSmartFile>(pFile)) {
            pFile = pSmart->GetFile();
        } else {
            // Any other kind of file ends the chain: nothing under it is looked at, and it counts
            // as independent of the archive.
            return false;
        }
    }
    // Null here means that the last wrapper had no file under it, so the archive was not met. Not
    // null means that 64 wrappers were passed without reaching an end; this counts as resting on
    // the archive, and the open is refused.
    return pFile != nullptr;
}

// A directory record from a FileInfo[] (null elements skipped).
void ArchiverBuildDirectory(ODContext* pContext, ODObject* pArgument,
                            MGLArchiveFile::Directory& directory) {
    // An omitted argument or one that is no array leaves the directory empty and raises nothing,
    // so createArchive and createDirectory then go on with no entries.
    auto* pArray = pArgument != nullptr ? vslDynamicCast<ODArray>(pArgument) : nullptr;
    if (pArray == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < pArray->GetLength(); ++i) {
        ODObject* pItem = pArray->GetItem(pContext, i);
        ODObject* pInfo = pItem != nullptr ? pItem->Dereference() : nullptr;
        // Elements that are not plain member records are skipped as well, without an exception;
        // the directory may therefore hold fewer entries than the array has elements.
        if (pInfo == nullptr || vslDynamicCast<ODGenericObject>(pInfo) == nullptr) {
            continue;
        }
        MGLArchiveFile::FILE_INFO info;
        // Fields that the record does not supply stay zero, among them the file time when
        // dtFileTime holds no Date.
        std::memset(&info, 0, sizeof(info));
        info.SetSize(static_cast<uint64_t>(pInfo->GetMemberInteger(pContext, u"nBytes", 0)));
        info.SetAttributes(
            static_cast<uint32_t>(pInfo->GetMemberInteger(pContext, u"nAttribute", 0)));
        // The cast keeps the low 32 bits, which undoes the sign extension of the script constants:
        // encodeOrvix reaches here as -2147483632 and becomes 0x80000010 again.
        info.SetEncoding(
            static_cast<uint32_t>(pInfo->GetMemberInteger(pContext, u"nEncodeType", 0)));
        ODObject* pTime = pInfo->GetMember(pContext, u"dtFileTime");
        ODObject* pTimeTarget = pTime != nullptr ? pTime->Dereference() : nullptr;
        if (auto* pDate = pTimeTarget != nullptr ? vslDynamicCast<ODDate>(pTimeTarget) : nullptr) {
            // Milliseconds are not stored.
            SSystem::DATE_TIME dt = pDate->m_dt;
            dt.m_nMillisecond = 0;
            info.SetDateTime(dt);
        }
        // Released only after the time has been copied into dt, since pDate points into this
        // object and must not be used afterwards.
        pContext->ReleaseObject(pTime);
        const SString strName = pInfo->GetMemberString(pContext, u"strFilename", u"");
        // An exception from reading a member is dropped here, so one odd record does not stop the
        // loop or leave an exception pending for the script.
        pContext->ClearException();
        directory.AddEntry(strName.GetText(), info);
        // An enciphered entry keeps its check word and cipher word in 8
        // bytes of extra info, which writing the entry fills: the entry's
        // room for them (zeroed) is counted as its extra info.
        MGLArchiveFile::Directory::Entry* pEntry = nullptr;
        // The entry is looked up again by name because the room must be set on the directory's own
        // info, not on the local one. Extra info that is already 8 bytes or longer is left alone.
        if (OrvixEntryCoder::HasCrcExtraInfo(info.GetEncoding()) &&
            (pEntry = directory.FindEntry(strName.GetText())) != nullptr &&
            pEntry->m_pInfo->GetExtraLength() < 8) {
            pEntry->m_pInfo->SetExtraLength(8);
        }
    }
}

// Gives the new script object an archive with no file under it; openArchive or createArchive
// supplies the file later. The object owns the archive from here on.
ODObject* ArchiverConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, kArchiverName);
    if (pObject != nullptr) {
        odAttachOwned(pObject, static_cast<SSystem::SFileOpener*>(new ArchiverFile));
    }
    return nullptr;
}

// openArchive and createArchive: the file argument checked, the archive
// opened over it (mode 0, or 0x85 with the root entries), the file kept.
ODObject* ArchiverOpen(ODContext* pContext, ODObject* pThis, ODObject** ppArgs, int32_t nArgCount,
                       bool bCreate) {
    MGLArchiveFile* pArchive = ODPelFileArchiverClass::CheckThis(pContext, pThis);
    if (pArchive == nullptr) {
        return nullptr;
    }
    ODObject* pArgument = odArgument(ppArgs, nArgCount, 0);
    // An argument without a file behind it takes the same path as a null one and gets the same
    // exception.
    SFileInterface* pFile = pArgument != nullptr ? odGetNative<SFileInterface>(pArgument) : nullptr;
    if (pFile == nullptr) {
        pContext->ThrowError(u"引数が null です", u"NullPointerException");
        return nullptr;
    }
    ODNativeObject* pObject = ArchiverNative(pThis);
    // From here on the earlier archive is closed, whatever the outcome: a refused or failed open
    // leaves the archiver without a file. The exception above comes first, so a null argument
    // leaves the open archive as it was.
    ArchiverRelease(pObject, pArchive);
    // An archiver is itself a RandomAccessFile, so a script can pass it to its own openArchive, or
    // pass a file that openFile gave from it. Both give false, not an exception.
    if (ArchiverFileRestsOn(pFile, pArchive)) {
        return odNewBoolean(pContext, false);
    }
    int nResult = 1;
    if (bCreate) {
        MGLArchiveFile::Directory root;
        ArchiverBuildDirectory(pContext, odArgument(ppArgs, nArgCount, 1), root);
        nResult = pArchive->Open(pFile, false, 0x85, &root);
    } else {
        nResult = pArchive->Open(pFile, false, 0, nullptr);
    }
    // Open returns 0 for success, and the file is kept only then. ArchiverRelease later finds the
    // kept object by its file and removes this reference.
    if (nResult == 0) {
        auto* pFileObject = ArchiverNative(pArgument);
        pObject->AddReference(pFileObject);
        if (auto* pOwned = dynamic_cast<ArchiverFile*>(pArchive)) {
            // RandomAccessFile.close only empties the script object's own holder reference, so
            // keeping the script object alive would not be enough; this second reference to the
            // same target keeps the file itself.
            pOwned->m_fileHolder.SetTarget(pFileObject->m_native.GetTarget());
        }
    }
    return odNewBoolean(pContext, nResult == 0);
}

ODObject* ArchiverOpenArchive(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                              int32_t nArgCount) {
    return ArchiverOpen(pContext, pThis, ppArgs, nArgCount, false);
}

ODObject* ArchiverCreateArchive(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount) {
    return ArchiverOpen(pContext, pThis, ppArgs, nArgCount, true);
}

// Replaces the inherited close, which would detach the native file from the script object. Here
// the archive object stays attached, only closed, so the same archiver can open another file
// afterwards.
ODObject* ArchiverClose(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (MGLArchiveFile* pArchive = ODPelFileArchiverClass::CheckThis(pContext, pThis)) {
        ArchiverRelease(ArchiverNative(pThis), pArchive);
    }
    return nullptr;
}

ODObject* ArchiverDescendDirectory(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                   int32_t nArgCount) {
    MGLArchiveFile* pArchive = ODPelFileArchiverClass::CheckThis(pContext, pThis);
    if (pArchive == nullptr) {
        return nullptr;
    }
    ODContext::SArgList args(ppArgs, nArgCount);
    SString strName;
    args.GetString(strName, 0, nullptr);
    // The null directory asks for an existing directory to be entered, where createDirectory
    // passes one. Result 0 means success and becomes true, as in the other navigation methods.
    return odNewBoolean(pContext, pArchive->DescendDirectory(strName.GetText(), nullptr) == 0);
}

ODObject* ArchiverCreateDirectory(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                  int32_t nArgCount) {
    MGLArchiveFile* pArchive = ODPelFileArchiverClass::CheckThis(pContext, pThis);
    if (pArchive == nullptr) {
        return nullptr;
    }
    ODContext::SArgList args(ppArgs, nArgCount);
    SString strName;
    args.GetString(strName, 0, nullptr);
    MGLArchiveFile::Directory directory;
    ArchiverBuildDirectory(pContext, odArgument(ppArgs, nArgCount, 1), directory);
    // The directory is passed even when it has no entries, because the pointer, not its content,
    // tells this call apart from descendDirectory.
    return odNewBoolean(pContext, pArchive->DescendDirectory(strName.GetText(), &directory) == 0);
}

ODObject* ArchiverAscendDirectory(ODContext* pContext, void*, ODObject* pThis, ODObject**,
                                  int32_t) {
    MGLArchiveFile* pArchive = ODPelFileArchiverClass::CheckThis(pContext, pThis);
    // False means that the archive refused the step; null is returned only when `this` is no
    // archiver, with an exception pending.
    return pArchive != nullptr ? odNewBoolean(pContext, pArchive->AscendDirectory() == 0) : nullptr;
}

ODObject* ArchiverDescendFile(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                              int32_t nArgCount) {
    MGLArchiveFile* pArchive = ODPelFileArchiverClass::CheckThis(pContext, pThis);
    if (pArchive == nullptr) {
        return nullptr;
    }
    ODContext::SArgList args(ppArgs, nArgCount);
    SString strName;
    SString strPassword;
    args.GetString(strName, 0, nullptr);
    // Whether a password was given is remembered apart from its text, so that an omitted one
    // reaches the archive as a null pointer and not as an empty text.
    const bool bPassword = odArgument(ppArgs, nArgCount, 1) != nullptr;
    if (bPassword) {
        args.GetString(strPassword, 1, nullptr);
    }
    const bool bStream = odArgBoolean(ppArgs, nArgCount, 2, false);
    return odNewBoolean(pContext, pArchive->DescendFile(strName.GetText(),
                                                        bPassword ? strPassword.GetText() : nullptr,
                                                        bStream ? 1 : 0) == 0);
}

ODObject* ArchiverAscendFile(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    MGLArchiveFile* pArchive = ODPelFileArchiverClass::CheckThis(pContext, pThis);
    return pArchive != nullptr ? odNewBoolean(pContext, pArchive->AscendFile() == 0) : nullptr;
}

ODObject* ArchiverGetCurrentFileInfo(ODContext* pContext, void*, ODObject* pThis, ODObject**,
                                     int32_t) {
    MGLArchiveFile* pArchive = ODPelFileArchiverClass::CheckThis(pContext, pThis);
    if (pArchive == nullptr) {
        return nullptr;
    }
    MGLArchiveFile::Directory::Entry* pEntry = pArchive->GetOpenEntry();
    // With no entry open the script gets null and no exception, so it has to test the result
    // before reading members.
    if (pEntry == nullptr || pEntry->m_pInfo == nullptr) {
        return nullptr;
    }
    ODObject* pInfo = pContext->NewObject(kArchiverInfoClass);
    if (pInfo == nullptr) {
        return nullptr;
    }
    const MGLArchiveFile::FILE_INFO& info = *pEntry->m_pInfo;
    // Members are set on the object behind the reference, while the reference itself is what goes
    // back to the script.
    ODObject* pTarget = pInfo->Dereference();
    pTarget->SetMemberInteger(pContext, u"nBytes", static_cast<int64_t>(info.GetSize()));
    pTarget->SetMemberInteger(pContext, u"nAttribute", int64_t{info.GetAttributes()});
    pTarget->SetMemberInteger(pContext, u"nEncodeType", int64_t{info.GetEncoding()});
    // A Date of its own for each record (the prototype's is never changed).
    if (ODObject* pDate = ODDateClass::NewDate(pContext, info.GetDateTime())) {
        // SetMember hands back an object that the caller has to release; without this the value
        // would leak for each record.
        pContext->ReleaseObject(pTarget->SetMember(pContext, u"dtFileTime", pDate));
    }
    SString strName;
    if (pEntry->m_pszName != nullptr) {
        const size_t nLength = std::strlen(pEntry->m_pszName);
        if (nLength != 0) {
            // Names are stored as bytes; encoding 1 is UTF-8, the same number readLine passes. An
            // empty name skips the decoding and leaves strName empty.
            SSystem::vslDecodeText(strName, 1, reinterpret_cast<const uint8_t*>(pEntry->m_pszName),
                                   static_cast<int>(nLength));
        }
    }
    pTarget->SetMemberString(pContext, u"strFilename", strName.GetText());
    pContext->ClearException();
    return pInfo;
}

// A separate file of the entry, as a new RandomAccessFile that keeps this
// archiver alive; null when the archive gives none.
ODObject* ArchiverOpenFile(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    MGLArchiveFile* pArchive = ODPelFileArchiverClass::CheckThis(pContext, pThis);
    if (pArchive == nullptr) {
        return nullptr;
    }
    const SString strPath = ArchiverPath(ppArgs, nArgCount, 0);
    // Opened for reading only, whatever mode the archive has. A path that cannot be opened gives
    // null, unlike the RandomAccessFile constructor, which raises FileNotFoundException.
    SFileInterface* pEntry = pArchive->NewOpen(
        strPath.GetText(), SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ);
    if (pEntry == nullptr) {
        return nullptr;
    }
    ODObject* pFile = odNewNativeObject(pContext, u"RandomAccessFile",
                                        static_cast<SSystem::SFileOpener*>(pEntry), true);
    auto* pFileObject = pFile != nullptr ? ArchiverNative(pFile) : nullptr;
    if (pFileObject != nullptr) {
        // The entry's file reads through the archive, so the archiver must outlive it even when
        // the script drops its own variable.
        pFileObject->AddReference(ArchiverNative(pThis));
    }
    return pFile;
}

ODObject* ArchiverIsExisting(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    MGLArchiveFile* pArchive = ODPelFileArchiverClass::CheckThis(pContext, pThis);
    if (pArchive == nullptr) {
        return nullptr;
    }
    const SString strPath = ArchiverPath(ppArgs, nArgCount, 0);
    return odNewBoolean(pContext, pArchive->IsExistingFile(strPath.GetText()));
}

// Shared body of listFiles and listDirectories. A path that yields no names gives an empty array;
// null comes only from a wrong `this` or an array that could not be made.
ODObject* ArchiverList(ODContext* pContext, ODObject* pThis, ODObject** ppArgs, int32_t nArgCount,
                       bool bDirectories) {
    MGLArchiveFile* pArchive = ODPelFileArchiverClass::CheckThis(pContext, pThis);
    if (pArchive == nullptr) {
        return nullptr;
    }
    const SString strPath = ArchiverPath(ppArgs, nArgCount, 0);
    SSystem::SStringArray names;
    if (bDirectories) {
        pArchive->ListDirectories(names, strPath.GetText());
    } else {
        pArchive->ListFiles(names, strPath.GetText());
    }
    ODArray* pArray = pContext->NewArray(kODArrayDefaultMaxLength, pContext->FindClass(u"String"));
    if (pArray == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < names.GetLength(); ++i) {
        const SString* pName = names[i];
        // A missing name becomes an empty String instead of being skipped, so the array index
        // stays equal to the index in the list.
        pArray->SetElementString(pContext, i, pName != nullptr ? pName->GetText() : u"");
    }
    return pArray;
}

ODObject* ArchiverListFiles(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    return ArchiverList(pContext, pThis, ppArgs, nArgCount, false);
}

ODObject* ArchiverListDirectories(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                  int32_t nArgCount) {
    return ArchiverList(pContext, pThis, ppArgs, nArgCount, true);
}

ODClass* ArchiverNewFileInfoClass(ODClass* pClassOfClass, const char16_t* pwszName) {
    return new ODPelFileArchiverClass::ODFileInfoClass(pClassOfClass, pwszName);
}

// The nested class is created through the function given here and is reached by scripts as
// "PelFileArchiver.FileInfo".
constexpr ODNestedClassEntry kArchiverNested[] = {{u"FileInfo", &ArchiverNewFileInfoClass}};

// The attributes are single bits and can be combined: attrReadOnly with attrHidden gives 1 | 2 =
// 3. In the same way encodeOrvixCrypt32 is encodeOrvix with the encodeCrypt32 bit added:
// 0x80000010 | 0x20000000 = 0xA0000010.
constexpr ODIntegerConstantEntry kArchiverConstants[] = {
    {u"attrNormal", 0},
    {u"attrReadOnly", 1},
    {u"attrHidden", 2},
    {u"attrSystem", 4},
    {u"attrDirectory", 0x10},
    {u"attrEndOfDirectory", 0x20},
    {u"attrNextDirectory", 0x40},
    {u"attrFileNameUTF8", 0x1000000},
    {u"encodeRaw", 0},
    // The 32-bit codes 0x80000010 and 0xA0000010, sign-extended.
    {u"encodeOrvix", int64_t{static_cast<int32_t>(0x80000010u)}},
    {u"encodeCrypt32", 0x20000000},
    {u"encodeOrvixCrypt32", int64_t{static_cast<int32_t>(0xA0000010u)}},
};

// Each row ties a script signature to its function. The functions read arguments by position, so
// the order in a signature must match the indexes used in the code, and the default false of
// flagStream is repeated in ArchiverDescendFile. Reading and writing the open entry has no row
// here; it comes from the base class.
constexpr ODNativeMethodEntry kArchiverMethods[] = {
    {u"<init>", nullptr, u"", &ArchiverConstruct, kODMethodPlain},
    {u"openArchive", u"boolean", u"RandomAccessFile file", &ArchiverOpenArchive, kODMethodPlain},
    {u"createArchive", u"boolean", u"RandomAccessFile file, PelFileArchiver.FileInfo[] dirRoot",
     &ArchiverCreateArchive, kODMethodPlain},
    {u"close", nullptr, u"", &ArchiverClose, kODMethodPlain},
    {u"descendDirectory", u"boolean", u"String sDirName", &ArchiverDescendDirectory,
     kODMethodPlain},
    {u"createDirectory", u"boolean", u"String sDirName, PelFileArchiver.FileInfo[] dirFiles",
     &ArchiverCreateDirectory, kODMethodPlain},
    {u"ascendDirectory", u"boolean", u"", &ArchiverAscendDirectory, kODMethodPlain},
    {u"descendFile", u"boolean",
     u"String sFileName, String sPassword = null, boolean flagStream = false", &ArchiverDescendFile,
     kODMethodPlain},
    {u"ascendFile", u"boolean", u"", &ArchiverAscendFile, kODMethodPlain},
    {u"getCurrentFileInfo", u"PelFileArchiver.FileInfo", u"", &ArchiverGetCurrentFileInfo,
     kODMethodPlain},
    {u"openFile", u"RandomAccessFile", u"String sFilePath", &ArchiverOpenFile, kODMethodPlain},
    {u"isExisting", u"boolean", u"String sFilePath", &ArchiverIsExisting, kODMethodPlain},
    {u"listFiles", u"String[]", u"String sDirPath", &ArchiverListFiles, kODMethodPlain},
    {u"listDirectories", u"String[]", u"String sDirPath", &ArchiverListDirectories, kODMethodPlain},
};

}  // namespace

// --- ODFileInfoClass ---

ODPelFileArchiverClass::ODFileInfoClass::ODFileInfoClass(ODClass* pClassOfClass,
                                                         const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODPelFileArchiverClass::ODFileInfoClass::~ODFileInfoClass() = default;

// The member names are the contract with the archiver: ArchiverBuildDirectory reads these five and
// getCurrentFileInfo writes them, so a renamed member must be changed in all three places.
void ODPelFileArchiverClass::ODFileInfoClass::DefineMembers(ODContext* pContext) {
    auto* pPrototype = new ODGenericObject(this);
    pPrototype->DefineMemberInteger(pContext, u"nBytes", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"nAttribute", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"nEncodeType", 0, 0);
    // When no Date can be made, the prototype simply goes without dtFileTime, and the exception is
    // cleared below.
    if (ODObject* pDate = static_cast<ODObject*>(pContext->NewObjectPointer(u"Date"))) {
        pContext->ReleaseObject(pPrototype->DefineMember(pContext, u"dtFileTime", pDate));
    }
    pPrototype->DefineMemberString(pContext, u"strFilename", u"", 0);
    pContext->ClearException();
    // The new prototype is complete and installed before the old one is released, so m_pPrototype
    // does not point at a released object, and defining the members again does not leak the old
    // one.
    ODObject* pOld = m_pPrototype;
    m_pPrototype = pPrototype;
    if (pOld != nullptr) {
        pContext->ReleaseObject(pOld);
    }
}

// --- ODPelFileArchiverClass ---

ODPelFileArchiverClass::ODPelFileArchiverClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODPelFileArchiverClass::~ODPelFileArchiverClass() = default;

// Tests for an archive, not just a file, so a plain RandomAccessFile is rejected. The other way
// round, methods inherited from RandomAccessFile accept an archiver, because the archive is a file
// interface too.
MGLArchiveFile* ODPelFileArchiverClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<MGLArchiveFile>(pContext, pThis, kArchiverName);
}

// The base class is looked up by name, so RandomAccessFile must be known to the context first. If
// it is not found, no error is raised: the class is still defined and marked initialized, but
// lacks the inherited methods.
void ODPelFileArchiverClass::Initialize(ODContext* pContext) {
    odInitializeDerivedClass(this, pContext, u"RandomAccessFile");
}

void ODPelFileArchiverClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.nested = kArchiverNested;
    declaration.integers = kArchiverConstants;
    declaration.methods = kArchiverMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

}  // namespace Ondrel

// Placed outside the namespace with fully qualified names, as for the RandomAccessFile classes;
// each definition completes the VSL_DECLARE_DYNAMIC of its class in the header.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODPelFileArchiverClass, "Ondrel::ODPelFileArchiverClass",
                      Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODPelFileArchiverClass::ODFileInfoClass,
                      "Ondrel::ODPelFileArchiverClass::ODFileInfoClass", Ondrel::ODClass)
