// The resource image of the patch program: a minimal Windows executable
// (PE32, no code, one section ".rsrc") whose resource directory holds one
// resource, its type and name given as texts, in one language, and the
// program's version resource (type 16, id 1, language 0x0411: file and
// product version 1.0.0.1 and the texts of VersionStrings). The patch
// program carries its archive this way, and reads it back with the
// executable resource reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class VSLFileObject;

namespace PatchResourceImage {

// The texts of the version resource, in order: FileDescription,
// FileVersion, InternalName, ProductVersion.
const std::vector<std::pair<std::string, std::string>>& VersionStrings();
// The version resource's bytes (a version information block).
std::vector<uint8_t> VersionResource();
// The texts of a version information block, in order; false when the bytes
// are not one.
bool ReadVersionStrings(const uint8_t* pData, size_t nSize,
                        std::vector<std::pair<std::string, std::string>>* pStrings);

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
