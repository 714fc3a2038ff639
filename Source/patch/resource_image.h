// The resource image of the patch program: a minimal Windows executable
// (PE32, no code, one section ".rsrc") whose resource directory holds one
// resource, its type and name given as texts, in one language. The patch
// program carries its archive this way, and reads it back with the
// executable resource reader.
#pragma once

#include <cstdint>

class VSLFileObject;

namespace PatchResourceImage {

// The largest resource an image can hold: the image's offsets and sizes are
// 32-bit.
uint64_t MaximumDataSize();

// Writes the image at the output's position: the headers, the directory
// (type and name as texts of at most 255 characters, ANSI code page), then
// nDataSize bytes read from pData's position, copied in blocks. 0 on
// success; 1 when the data is too large, a text is empty or too long, or a
// read or write comes up short.
int Write(VSLFileObject* pOutput, const char* pszType, const char* pszName, uint16_t nLanguage,
          VSLFileObject* pData, uint64_t nDataSize);

}  // namespace PatchResourceImage
