// The opener that serves "https://" addresses for the update: each open is a
// GET whose body is read as the file. Certificates and host names are always
// checked (the platform's HTTP service). Registered with the default URL
// opener as a network prefix, so that a source beginning with it counts as a
// download.
#pragma once

#include <cstdint>

#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

class QGX_EXPORT SHttpFileOpener : public SFileOpener {
    VSL_DECLARE_DYNAMIC(SHttpFileOpener)
public:
    // pwszScheme: the prefix it is registered under ("https://").
    explicit SHttpFileOpener(const char16_t* pwszScheme) : m_strScheme(pwszScheme) {}
    ~SHttpFileOpener() override = default;

    // Registers "https://" with the default URL opener once per process.
    static void RegisterDefault();

    // pwszPath: the address after the scheme. Reading only; a file whose
    // status is 200, else null.
    SFileInterface* NewOpen(const char16_t* pwszPath, uint32_t nMode) override;
    bool IsExistingFile(const char16_t*) override { return false; }
    int QueryFileState(const char16_t*, FILE_STATE&) override { return 1; }
    void ListFiles(SStringArray& names, const char16_t*) override { names.RemoveAll(); }
    void ListDirectories(SStringArray& names, const char16_t*) override { names.RemoveAll(); }
    int RemoveFile(const char16_t*) override { return 1; }
    int CreateDirectory(const char16_t*, uint32_t) override { return 1; }
    int RemoveDirectory(const char16_t*) override { return 1; }
    int RenameFile(const char16_t*, const char16_t*) override { return 1; }
    int GetFullPath(SString& strFull, const char16_t* pwszPath) override;

private:
    SString m_strScheme;
};

}  // namespace SSystem
