/*
 * Keeps an install log as a description tree: a setup element among the root's children, with
 * directory elements that may nest and hold file elements, each entry's path in an attribute.
 * Loading gathers a whole file or stream into a buffer before the inherited reader parses it, and
 * saving to a stream first writes the text to a memory file and then copies it out. Lookups walk
 * the tree afresh on every call, so there is no index to keep in step when nodes are added. Tags
 * are matched exactly by IsTagged, paths without regard to case.
 */
#include "common/base/text/vsl_install_log.h"

#include "common/base/text/vsl_stream_buffer.h"
#include "common/base/vsl_file.h"
#include "common/system/s_file_interface.h"

VSL_IMPLEMENT_DYNAMIC(EInstallLog, "EInstallLog", EDescription)

namespace {

// Stream reads and the text handed to a stream go in steps of this size.
constexpr uint32_t kStreamStep = 8192;

// Folder separators: the backslash of the product's home system, and the
// slash of this one.
bool IsSeparator(char16_t ch) {
    return ch == u'\\' || ch == u'/';
}

}  // namespace

// A result of 1 has two meanings: the file was null or could not be read, and this node is
// unchanged, or the reader met an error, and the tree holds what it read up to then.
intptr_t EInstallLog::Load(VSLFileObject* pFile) {
    EStreamBuffer buffer;
    if (pFile == nullptr || buffer.ReadFromFile(pFile) != 0) {
        return 1;
    }
    return ReadDescription(buffer, VSL_DESCRIPTION_DETECT, 1);
}

int EInstallLog::Save(VSLFileObject* pFile) {
    return WriteDescription(pFile, 0, VSL_DESCRIPTION_DETECT, 1);
}

intptr_t EInstallLog::Load(SSystem::SInputStream* pStream) {
    EStreamBuffer buffer;
    if (pStream == nullptr) {
        return 1;
    }
    for (;;) {
        uint8_t* p = buffer.GetWriteBuffer(kStreamStep);
        if (p == nullptr) {
            return 1;
        }
        // A read shorter than the step counts as the end of the stream. A source of exactly 16384
        // bytes therefore takes three reads, the last returning 0.
        const uint32_t nRead = pStream->Read(p, kStreamStep);
        buffer.Commit(nRead);
        if (nRead < kStreamStep) {
            break;
        }
    }
    return ReadDescription(buffer, VSL_DESCRIPTION_DETECT, 1);
}

int EInstallLog::Save(SSystem::SOutputStream* pStream) {
    if (pStream == nullptr) {
        return 1;
    }
    EMemoryFile text;
    text.Create(0);
    Save(&text);
    const uint8_t* p = text.GetBuffer();
    const uint32_t nLength = text.GetLength();
    // 20000 bytes go out as 8192, 8192 and 3616. A short write ends the copy with 1, and what was
    // written before it stays in the stream.
    for (uint32_t nDone = 0; nDone < nLength;) {
        const uint32_t nStep = nLength - nDone < kStreamStep ? nLength - nDone : kStreamStep;
        if (pStream->Write(p + nDone, nStep) != nStep) {
            return 1;
        }
        nDone += nStep;
    }
    return 0;
}

EDescription* EInstallLog::GetSetupElement(bool bCreate) {
    for (uint32_t i = 0; i < GetContentCount(); ++i) {
        EDescription* pChild = GetContentAt(i);
        if (IsTagged(pChild, kSetupTag)) {
            return pChild;
        }
    }
    return bCreate ? AppendElement(this, kSetupTag, nullptr) : nullptr;
}

bool EInstallLog::IsTagged(const EDescription* pNode, const char16_t* pwszTag) {
    return pNode != nullptr && pNode->GetTag().Compare(pwszTag) == 0;
}

// A null node and a node without the attribute both give an empty string, so callers can compare
// the result without a check.
EWideString EInstallLog::GetPath(const EDescription* pNode) {
    return pNode != nullptr ? pNode->GetAttribute(kPathAttribute, u"") : EWideString(u"");
}

EDescription* EInstallLog::AppendElement(EDescription* pParent, const char16_t* pwszTag,
                                         const char16_t* pwszPath) {
    if (pParent == nullptr) {
        return nullptr;
    }
    auto* pElement = new EDescription;
    if (pElement == nullptr) {
        return nullptr;
    }
    pElement->SetTag(pwszTag);
    // A null path leaves the attribute out, while an empty one is stored as an empty value.
    if (pwszPath != nullptr) {
        pElement->SetAttribute(kPathAttribute, pwszPath);
    }
    // The parent owns the element only once AddContent succeeds; after a failure it is still ours
    // to delete.
    if (!pParent->AddContent(pElement)) {
        delete pElement;
        return nullptr;
    }
    return pElement;
}

EDescription* EInstallLog::FindSetupDirectory(const char16_t* pwszPath) const {
    EDescription* pSetup = FindContentByTag(0, kSetupTag, nullptr);
    return pSetup != nullptr ? FindDirectory(pSetup, pwszPath) : nullptr;
}

// Each nested directory holds its path relative to its parent, so the search goes down one level
// with what is left of the wanted path. With "C:\App" holding "bin", the path "c:\app\bin" matches
// the first 6 characters, skips the separator at index 6 and finds "bin" one level below.
EDescription* EInstallLog::FindDirectory(const EDescription* pElement, const char16_t* pwszPath) {
    if (pElement == nullptr) {
        return nullptr;
    }
    const EWideString wstrPath(pwszPath != nullptr ? pwszPath : u"");
    for (uint32_t i = 0; i < pElement->GetContentCount(); ++i) {
        EDescription* pChild = pElement->GetContentAt(i);
        if (!IsTagged(pChild, kDirectoryTag)) {
            continue;
        }
        const EWideString wstrDirectory = GetPath(pChild);
        if (vslCompareWideNoCase(wstrDirectory.GetText(), wstrPath.GetText()) == 0) {
            return pChild;
        }
        // A directory whose path begins the wanted one: look among its own
        // directories for the rest, without the separator between.
        const uint32_t nPrefix = wstrDirectory.GetLength();
        const EWideString wstrHead = wstrPath.Left(static_cast<int>(nPrefix));
        if (vslCompareWideNoCase(wstrDirectory.GetText(), wstrHead.GetText()) != 0) {
            continue;
        }
        uint32_t nRest = nPrefix;
        // The separator is optional because a directory such as "C:\" already ends in one: for
        // "C:\App" the rest starts at index 3 with "App".
        if (nRest < wstrPath.GetLength() && IsSeparator(wstrPath.GetText()[nRest])) {
            ++nRest;
        }
        const EWideString wstrRest = wstrPath.Middle(static_cast<int>(nRest));
        // A miss below this directory does not end the search, as a later sibling may also begin
        // the path.
        if (EDescription* pFound = FindDirectory(pChild, wstrRest.GetText())) {
            return pFound;
        }
    }
    return nullptr;
}

// Returns 0 both when the file is added and when the directory already lists the name in any case,
// so repeated calls leave one entry. Files in nested directories are not looked at.
int EInstallLog::AddFile(EDescription* pDirectory, const char16_t* pwszName) {
    if (pDirectory == nullptr) {
        return 1;
    }
    for (uint32_t i = 0; i < pDirectory->GetContentCount(); ++i) {
        const EDescription* pChild = pDirectory->GetContentAt(i);
        if (!IsTagged(pChild, kFileTag)) {
            continue;
        }
        if (vslCompareWideNoCase(GetPath(pChild).GetText(), pwszName) == 0) {
            return 0;
        }
    }
    return AppendElement(pDirectory, kFileTag, pwszName != nullptr ? pwszName : u"") != nullptr ? 0
                                                                                                : 1;
}
