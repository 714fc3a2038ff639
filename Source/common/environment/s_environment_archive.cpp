// Opening the archives that an environment mounts.
#include "common/base/vsl_result.h"
#include "common/environment/mgl_archive_file.h"
#include "common/environment/s_environment.h"
#include "common/system/s_file.h"
#include "common/system/s_fragment_file.h"
#include "common/system/s_stopwatch.h"

namespace SSystem {

// Turns an archive path into a domain that can be mounted. OpenArchive opens the raw file, wraps
// it in a fragment file if asked, and gives the result to the archive reader, deleting what it
// holds whenever a step fails. The caller gets the reader or null, and passes it through
// ArchiveAsDomain, which is a plain upcast, so both pointers mean the same object.
SFileOpener* SEnvironment::ArchiveAsDomain(Orvix::MGLArchiveFile* pArchive) {
    return pArchive;
}

Orvix::MGLArchiveFile* SEnvironment::OpenArchive(const char16_t* pwszPath, const char16_t* pwszKey,
                                                 bool bFragment, int32_t nFragmentCache) {
    // Only the path is ever logged; the key is handed to the reader as it is.
    SArray<uint8_t> path;
    const char* pszPath = reinterpret_cast<const char*>(SString(pwszPath).ToAnsi(path));
    if (pszPath == nullptr) {
        pszPath = "";
    }
    const uint32_t kMode = SFILE_OPEN_READ | SFILE_OPEN_SHARE_READ;
    SFileInterface* pFile = nullptr;
    if (pwszPath != nullptr) {
        // A default environment, when set, resolves the path; the plain file is opened directly
        // only without one.
        SEnvironmentInterface* pDefault = SEnvironmentInterface::m_pDefault;
        pFile = pDefault != nullptr ? pDefault->OpenFile(pwszPath, kMode)
                                    : SFile::OpenPlainFile(pwszPath, kMode);
    }
    if (pFile == nullptr) {
        vslDebugPrintf("failed to open archive %s\n", pszPath);
        return nullptr;
    }
    SStopwatch stopwatch;
    if (bFragment) {
        auto* pFragments = new SFragmentFile;
        SOffsetFileOpener* pDirectory =
            GetFragmentDirectoryOpener(SString(pwszPath).GetDirectoryPart(u'\\'));
        const int nOpened = pFragments != nullptr && pDirectory != nullptr
                                ? pFragments->Open(pFile, pDirectory)
                                : 1;
        // The source file goes in both cases: after a success pFragments takes its place below,
        // and after a failure nothing else would delete it.
        delete pFile;
        if (nOpened != 0) {
            delete pFragments;
            return nullptr;
        }
        // Values below 1, such as the -1 of an element without fragment_cache, leave the fragment
        // file's own limit as it is.
        if (nFragmentCache >= 1) {
            pFragments->SetCacheLimit(nFragmentCache);
        }
        pFile = pFragments;
    }
    auto* pArchive = new Orvix::MGLArchiveFile;
    if (pArchive == nullptr) {
        delete pFile;
        return nullptr;
    }
    if (pArchive->Open(pFile, true, SFILE_OPEN_READ, nullptr) != 0) {
        vslDebugPrintf("failed to open archive %s\n", pszPath);
        // A failed open leaves the file with its caller.
        delete pArchive;
        delete pFile;
        return nullptr;
    }
    pArchive->SetPassword(pwszKey != nullptr ? pwszKey : u"");
    vslDebugPrintf("open archive %s : %f [ms]\n", pszPath, stopwatch.GetElapsedMsReal());
    return pArchive;
}

}  // namespace SSystem
