// The program cache: linked program binaries by program name and key, each
// with a small table of named integer parameters, read from and written to
// the cache file. Layout (little-endian): version, header entry count H, H
// entries (a 32-bit value and three strings of SInputStream's string form),
// then binary records until the end: name length N (UTF-16 units), format
// record bytes F, binary bytes D, parameter text length P (units), then the
// name, the format record, the binary and the parameter text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/base/vsl_object.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"
#include "common/system/s_synchronism.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// Cache files of this size or more are not read.
constexpr uint64_t kShaderCacheMaxBytes = 0x400000;

class QGX_EXPORT S3DShaderBinary : public VSLObject {
    VSL_DECLARE_DYNAMIC(S3DShaderBinary)
public:
    S3DShaderBinary() = default;
    ~S3DShaderBinary() override = default;

    // Reads one record: 0, or 1 when fewer than 16 bytes are left or the
    // record claims more bytes than the file has left.
    int Read(SSystem::SFileInterface* pFile);
    // Writes the record (the parameter text made from the parameters);
    // 0, or 1 when the sink fails.
    int Write(SSystem::SOutputStream* pStream) const;

    // The 16-byte format record and a copy of the binary.
    void SetProgram(const void* pFormat, const void* pBytes, uint32_t nBytes);
    void SetParameter(const char16_t* pwszName, int64_t nValue);
    // The parameter as a decimal integer; false when it is missing.
    bool GetParameter(const char16_t* pwszName, int64_t* pnValue) const;
    // The key: the format record's first word (false without a record).
    bool GetKey(uint32_t* pnKey) const;

    SSystem::SString m_strName;
    std::vector<uint8_t> m_format;
    std::vector<uint8_t> m_binary;
    std::map<std::u16string, std::u16string> m_parameters;
    bool m_bModified = false;
    std::vector<char16_t> m_parameterText;  // as read, P + 2 units
};

class QGX_EXPORT S3DShaderBinaryLibrary : public VSLObject {
    VSL_DECLARE_DYNAMIC(S3DShaderBinaryLibrary)
public:
    struct HeaderEntry {
        uint32_t nValue = 0;
        SSystem::SString str[3];
    };
    // The header entry value that names the driver: vendor, renderer and
    // version of the OpenGL that made the binaries.
    static constexpr uint32_t kDriverHeader = 1;

    S3DShaderBinaryLibrary() = default;
    ~S3DShaderBinaryLibrary() override;
    S3DShaderBinaryLibrary(const S3DShaderBinaryLibrary&) = delete;
    S3DShaderBinaryLibrary& operator=(const S3DShaderBinaryLibrary&) = delete;

    // Replaces the contents with the file's: 0, or 1 on another version or a
    // short header (header entries read so far stay, no binaries).
    int Read(SSystem::SFileInterface* pFile, uint32_t nVersion);
    // Writes the layout above: 0, or 1 when the sink fails.
    int Write(SSystem::SOutputStream* pStream, uint32_t nVersion);
    // Writes the file through the opener (null: a plain file) to
    // "<path>.tmp", then renames it over the path; the modified flag is
    // cleared on success. 0, or 1.
    int WriteFile(SSystem::SFileOpener* pOpener, const char16_t* pwszPath, uint32_t nVersion);

    int Find(const char16_t* pwszName, uint32_t nKey);
    S3DShaderBinary* Get(const char16_t* pwszName, uint32_t nKey);
    // Takes the binary: 0 added (replacing one of the same name and key), 1
    // refused (no format record; the caller keeps it).
    int Add(S3DShaderBinary* pBinary);

    // Keeps the binaries only when the driver header entry names this
    // driver; otherwise drops them and names this driver. True when the
    // binaries were kept.
    bool MatchDriver(const char* pszVendor, const char* pszRenderer, const char* pszVersion);

    void DeleteAll();
    uint32_t GetBinaryCount();
    S3DShaderBinary* GetBinary(uint32_t nIndex);
    bool IsModified() const { return m_bModified; }

    SSystem::SCriticalSection m_cs;
    std::vector<HeaderEntry> m_headers;
    std::vector<S3DShaderBinary*> m_binaries;
    bool m_bModified = false;
};

// The process-wide library (null when the environment has no program
// cache). The environment VM publishes and clears it.
QGX_EXPORT S3DShaderBinaryLibrary* mglGetShaderBinaryLibrary();
QGX_EXPORT void mglSetShaderBinaryLibrary(S3DShaderBinaryLibrary* pLibrary);

}  // namespace MirelGL
