/*
 * Serves opens of https addresses by turning each one into an internet request and handing back
 * the response as a file. The registered prefix is joined back onto the path it is given, and only
 * a reply with status 200 is accepted. RegisterDefault places one such opener in the default URL
 * table, and must run before opens through that table can reach it.
 */
#include "common/environment/s_http_file_opener.h"

#include <mutex>

#include "common/system/s_file_opener.h"
#include "common/system/s_http_file.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SHttpFileOpener, "SSystem::SHttpFileOpener", SSystem::SFileOpener)

namespace SSystem {

void SHttpFileOpener::RegisterDefault() {
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        SVirtualURLOpener& table = *g_defURLOpener;
        // An opener that already holds the prefix is kept, and no second one is added.
        if (table.FindPrefix(u"https://", nullptr) == nullptr) {
            table.AddURLOpener(u"https://", SVirtualURLOpener::URL_FLAG_NETWORK,
                               new SHttpFileOpener(u"https://"));
        }
    });
}

SFileInterface* SHttpFileOpener::NewOpen(const char16_t* pwszPath, uint32_t nMode) {
    if (pwszPath == nullptr || (nMode & (SFILE_OPEN_WRITE | SFILE_OPEN_CREATE)) != 0) {
        return nullptr;
    }
    SString strURL = m_strScheme.ConcatText(pwszPath);
    SInternetFile* pFile = new SInternetFile();
    uint32_t nStatus = 0;
    // The tests run left to right, so the status is queried only after the request succeeded. Any
    // other status, 204 as much as 404, counts as a failed open.
    if (pFile->OpenRequest(strURL, nullptr, nullptr, 0, nullptr, 0) != 0 ||
        pFile->QueryStatusCode(nStatus) != 0 || nStatus != 200) {
        delete pFile;
        return nullptr;
    }
    return pFile;
}

int SHttpFileOpener::GetFullPath(SString& strFull, const char16_t* pwszPath) {
    strFull = m_strScheme.ConcatText(pwszPath != nullptr ? pwszPath : u"");
    return 0;
}

}  // namespace SSystem
