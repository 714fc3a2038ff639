// Reading a script's stream argument into memory.
#include "common/script_engine_classes/od_stream_reading.h"

#include <algorithm>

namespace Ondrel {

bool odReadStreamRest(SSystem::SFileInterface* pFile, SSystem::SSmartBuffer& buffer,
                      uint64_t nLimit) {
    buffer.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    buffer.SetEndOfFile();
    if (pFile == nullptr) {
        return false;
    }
    // One byte more than the limit tells a rest that is too long; the fill
    // reads on after short reads and stops at the first empty one.
    const uint64_t nCap = std::min<uint64_t>(nLimit, 0xFFFFFFFEu);
    const uint32_t nRead = buffer.FillFromStream(pFile, static_cast<int64_t>(nCap) + 1);
    buffer.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    return nRead <= nCap;
}

}  // namespace Ondrel
