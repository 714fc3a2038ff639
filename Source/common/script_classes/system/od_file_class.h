// "File": a script object that names a file or folder by path and keeps a
// snapshot of what the file openers said about it at its last refresh.
//
//   File f = new File("save/slot1.dat");
//   if (f.exists() && f.isFile()) print(f.getName(), f.length());
//   String[] names = new File("save").list();   // folders first, then files
//
// Queries, listings and deletion go through the opener that holds the path
// (a mounted archive or folder of the environment, else the file system);
// mkdir, mkdirs and renameTo act on the file system directly. The snapshot
// changes only when the object refreshes: at construction, on a duplicate,
// and after delete, mkdir, mkdirs and renameTo.
#pragma once

#include <cstdint>

#include "common/script/od_class.h"
#include "common/script/od_object.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SFileOpener;
}  // namespace SSystem

namespace Ondrel {

class ODContext;

// One File value. Type id 15.
class QGX_EXPORT ODFile : public ODObject {
    VSL_DECLARE_DYNAMIC(ODFile)
public:
    // An empty path, not existing, no state.
    explicit ODFile(ODClass* pClass);
    ~ODFile() override;

    const char16_t* GetTypeName() override;
    // The path as the script gave it.
    bool ToString(SSystem::SString& strText) override;
    // A new File of the same class with the same path, refreshed.
    ODObject* Duplicate(ODContext* pContext) override;
    ODObject* Clone(ODContext* pContext) override;

    // Sets the path and refreshes.
    void SetPath(const SSystem::SString& strPath);
    // Reads the snapshot again: the opener that holds the path, its state
    // answer and its full spelling of the path.
    void Refresh();

    // The opener that holds the path: a path with a registered prefix goes to
    // the prefix table; otherwise the environment's openers (save folder,
    // then mounts), then the file system. Each must report that it holds the
    // path. Null when none does. The opener is not the caller's.
    static SSystem::SFileOpener* FindHoldingOpener(const char16_t* pwszPath);

    SSystem::SString m_strPath;
    SSystem::SString m_strFullPath;
    uint8_t m_flagExists = 0;
    SSystem::FILE_STATE m_state{};
};

// "File": the methods over ODFile values.
class QGX_EXPORT ODFileClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODFileClass)
public:
    ODFileClass(ODClass* pClassOfClass, const char16_t* pwszName = u"File");
    ~ODFileClass() override;
    // The prototype becomes an empty File; then the methods.
    void DefineMembers(ODContext* pContext) override;

    // The File behind `this`, or null after raising
    // "File.<method> 関数の this が File ではありません" (unless one is pending).
    static ODFile* CheckThis(ODContext* pContext, ODObject* pThis, const char16_t* pwszMethod);
};

}  // namespace Ondrel
