// The application environment as the system layer sees it: the process-wide
// default environment, through which the path functions open, find and
// remove files while one is set. The environment itself lives in a library
// above this one and overrides these operations.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

class SFileInterface;
class SFileOpener;

class QGX_EXPORT SEnvironmentInterface : public VSLObject {
    VSL_DECLARE_DYNAMIC(SEnvironmentInterface)
public:
    SEnvironmentInterface() = default;
    ~SEnvironmentInterface() override = default;

    // The process's default environment, or null. Set and cleared by the
    // thread that starts the application, before other threads open files.
    static SEnvironmentInterface* m_pDefault;

    // Opens a path in the environment's file namespace; its answer is final
    // (null included). Here: null.
    virtual SFileInterface* OpenFile(const char16_t* pwszPath, uint32_t nMode);
    // The opener of the save directory, or null (here: null).
    virtual SFileOpener* GetSaveDirectory();
    // The mounted openers, in search order (here: none).
    virtual uint32_t GetArchiveCount();
    virtual SFileOpener* GetArchive(uint32_t nIndex);
};

}  // namespace SSystem
