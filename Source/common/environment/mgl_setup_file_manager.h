// The environment's install log: the record of the directories and files an
// installation or update created, so that an uninstaller can remove them.
// The log is the patch program's "uninst.log" format and tree (EInstallLog):
// a "setup" element holding "directory" elements (each "path" relative to
// its parent's) that hold "file" elements. Unlike the patch program, this
// manager creates the "directory" elements it misses (marked "created" "1"),
// matches a directory path as a prefix only when a separator follows it, and
// matches a file by the last component of its "path".
#pragma once

#include "common/base/text/vsl_install_log.h"
#include "common/base/vsl_object.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLSetupFileManager : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLSetupFileManager)
public:
    MGLSetupFileManager() = default;
    MGLSetupFileManager(const MGLSetupFileManager&) = delete;
    MGLSetupFileManager& operator=(const MGLSetupFileManager&) = delete;
    ~MGLSetupFileManager() override = default;

    // Reads the log at the path (opened through the default environment,
    // read with others reading). 0, or 1 when it cannot be opened or read.
    int Load(const char16_t* pwszPath);
    // Writes the log to the path (created, missing folders made). 0, or 1
    // when it cannot be opened or written whole.
    int Save(const char16_t* pwszPath);

    // The "directory" element of a directory path ("\" or "/" separators),
    // created when missing; the "setup" element for an empty path.
    EDescription* GetDirectoryElement(const char16_t* pwszPath);
    // The "file" element of a file path, created (with its directories) when
    // missing.
    EDescription* GetFileElement(const char16_t* pwszPath);
    // The child "file" element of the directory element whose "path" ends in
    // the name (ASCII letters in any case), or null.
    static EDescription* FindFileElement(const EDescription* pDirectory, const char16_t* pwszName);

    EInstallLog& GetDocument() { return m_document; }
    const EInstallLog& GetDocument() const { return m_document; }

private:
    EInstallLog m_document;
};

}  // namespace MirelGL
