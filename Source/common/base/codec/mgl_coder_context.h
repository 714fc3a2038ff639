// The stream bases of the entropy coders: decoders are input streams that
// produce decoded bytes, encoders output streams that take plain bytes.
#pragma once

#include <cstdint>

#include "common/system/s_file_interface.h"

namespace Orvix {

class MGLAbstractDecodeContext : public SSystem::SInputStream {
    VSL_DECLARE_DYNAMIC(MGLAbstractDecodeContext)
};

class MGLAbstractEncodeContext : public SSystem::SOutputStream {
    VSL_DECLARE_DYNAMIC(MGLAbstractEncodeContext)
public:
    // Finishes the code and writes what is pending: 0, or 1 on a short write.
    virtual int Flush() = 0;
};

}  // namespace Orvix
