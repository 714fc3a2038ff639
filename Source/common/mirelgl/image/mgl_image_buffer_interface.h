// The device-side companions of an image buffer record (OpenGL textures,
// DIB sections, system-memory copies, image objects) hang in a singly linked
// chain from the record; the record deletes the chain when it dies.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLImageBufferInterface : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLImageBufferInterface)
public:
    explicit MGLImageBufferInterface(uint32_t nKind = 0) : m_nKind(nKind) {}
    ~MGLImageBufferInterface() override = default;
    MGLImageBufferInterface(const MGLImageBufferInterface&) = delete;
    MGLImageBufferInterface& operator=(const MGLImageBufferInterface&) = delete;

    MGLImageBufferInterface* m_pNext = nullptr;
    uint32_t m_nKind = 0;
    uint32_t m_nReserved = 0;
};

}  // namespace MirelGL
