#include "common/base/text/vsl_install_log.h"

#include "common/base/text/vsl_stream_buffer.h"
#include "common/base/vsl_file.h"

VSL_IMPLEMENT_DYNAMIC(EInstallLog, "EInstallLog", EDescription)

namespace {

constexpr char16_t kSetupTag[] = u"setup";
constexpr char16_t kDirectoryTag[] = u"directory";
constexpr char16_t kFileTag[] = u"file";
constexpr char16_t kPathAttribute[] = u"path";

// Folder separators: the backslash of the product's home system, and the
// slash of this one.
bool IsSeparator(char16_t ch) {
    return ch == u'\\' || ch == u'/';
}

}  // namespace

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

EDescription* EInstallLog::FindSetupDirectory(const char16_t* pwszPath) const {
    EDescription* pSetup = FindContentByTag(0, kSetupTag, nullptr);
    return pSetup != nullptr ? FindDirectory(pSetup, pwszPath) : nullptr;
}

EDescription* EInstallLog::FindDirectory(const EDescription* pElement, const char16_t* pwszPath) {
    if (pElement == nullptr) {
        return nullptr;
    }
    const EWideString wstrPath(pwszPath != nullptr ? pwszPath : u"");
    for (uint32_t i = 0; i < pElement->GetContentCount(); ++i) {
        EDescription* pChild = pElement->GetContentAt(i);
        if (pChild == nullptr || pChild->GetTag().Compare(kDirectoryTag) != 0) {
            continue;
        }
        const EWideString wstrDirectory = pChild->GetAttribute(kPathAttribute, u"");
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
        if (nRest < wstrPath.GetLength() && IsSeparator(wstrPath.GetText()[nRest])) {
            ++nRest;
        }
        const EWideString wstrRest = wstrPath.Middle(static_cast<int>(nRest));
        if (EDescription* pFound = FindDirectory(pChild, wstrRest.GetText())) {
            return pFound;
        }
    }
    return nullptr;
}

int EInstallLog::AddFile(EDescription* pDirectory, const char16_t* pwszName) {
    if (pDirectory == nullptr) {
        return 1;
    }
    for (uint32_t i = 0; i < pDirectory->GetContentCount(); ++i) {
        const EDescription* pChild = pDirectory->GetContentAt(i);
        if (pChild == nullptr || pChild->GetTag().Compare(kFileTag) != 0) {
            continue;
        }
        const EWideString wstrPath = pChild->GetAttribute(kPathAttribute, u"");
        if (vslCompareWideNoCase(wstrPath.GetText(), pwszName) == 0) {
            return 0;
        }
    }
    auto* pFile = new EDescription;
    if (pFile == nullptr) {
        return 1;
    }
    pFile->SetTag(kFileTag);
    pFile->SetAttribute(kPathAttribute, pwszName != nullptr ? pwszName : u"");
    if (!pDirectory->AddContent(pFile)) {
        delete pFile;
        return 1;
    }
    return 0;
}
