// The byte source and sink that the coders, ciphers and checksums implement
// and chain. Stand-in until the system layer's stream interfaces are merged.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"

namespace SSystem {

class SInputStream : public VSLObject {
    VSL_DECLARE_DYNAMIC(SInputStream)
public:
    virtual uint32_t Read(void* pBuffer, uint32_t nBytes) = 0;
};

class SOutputStream : public VSLObject {
    VSL_DECLARE_DYNAMIC(SOutputStream)
public:
    virtual uint32_t Write(const void* pBuffer, uint32_t nBytes) = 0;
};

}  // namespace SSystem
