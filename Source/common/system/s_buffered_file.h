// SBufferedFile puts a 256-byte buffer in front of another file and adds
// line reading and text writing in a chosen encoding. It is a smart file: the
// wrapped file and the opener that serves path operations are held as there.
// SSyncBufferedFile
// serialises its stream operations on the library's global mutex; the
// standard text streams MirelGL::cin and MirelGL::cout are two of them.
#pragma once

#include <cstdint>

#include "common/system/s_smart_file.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

class QGX_EXPORT SBufferedFile : public SSmartFile {
    VSL_DECLARE_DYNAMIC(SBufferedFile)
public:
    static constexpr uint32_t kBufferSize = 256;
    enum BufferState : uint32_t {
        bufferEmpty = 0,
        bufferRead = 1,   // bytes read ahead from the file
        bufferWrite = 2,  // bytes not yet written to the file
    };

    // The opener object (or null), the file to wrap (or null) and whether
    // this object owns it, as for a smart file.
    explicit SBufferedFile(SObject* pOpener = nullptr, SFileInterface* pFile = nullptr,
                           bool bOwned = false);
    SBufferedFile(const SBufferedFile&) = delete;
    SBufferedFile& operator=(const SBufferedFile&) = delete;
    // Flushes, then the smart file lets the file go.
    ~SBufferedFile() override;

    // Flushes, then lets the file go as the smart file does (AttachFile
    // reaches this, so attaching a new file flushes the old one).
    void ReleaseFile() override;
    // Writes pending bytes, or moves the file back by the bytes read ahead;
    // then the buffer is empty. 0, or 1 when the file took fewer bytes than
    // were pending: those it did not take stay pending.
    virtual int Flush();

    // One line through its line feed (a carriage return before it stays),
    // decoded in the line encoding. 0 when nothing was left to read.
    int ReadLine(SString& strLine);
    // Encodes the text (length -1: up to its zero) in the line encoding and
    // writes it; a line feed left pending is flushed at once. Returns the
    // count of encoded bytes.
    uint32_t WriteText(const char16_t* pwszText, int64_t nLength = -1);

    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
    // Flushes first, so that the duplicate (a smart file over the file's
    // duplicate) starts at this file's position with every byte written.
    SFileInterface* Duplicate() override;
    uint64_t GetLength() override;
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override;
    uint64_t GetPosition() override;
    int SetEndOfFile() override;

    int32_t m_nLineEncoding = 1;  // encoding number of ReadLine and WriteText

protected:
    // Fills the buffer from the file; false when nothing arrives.
    bool Fill();
    // Flush for operations that must go on: bytes the file refuses are
    // dropped (the failure was reported to whoever flushed or wrote).
    void FlushOrDrop();

    uint32_t m_nState = bufferEmpty;
    uint32_t m_nLength = 0;
    uint32_t m_nReadPos = 0;
    uint8_t m_buffer[kBufferSize];
};

class QGX_EXPORT SSyncBufferedFile : public SBufferedFile {
    VSL_DECLARE_DYNAMIC(SSyncBufferedFile)
public:
    using SBufferedFile::SBufferedFile;
    ~SSyncBufferedFile() override;

    int Flush() override;
    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
};

}  // namespace SSystem

namespace MirelGL {
// The standard text streams: nothing is read or written until a host
// attaches the files they stand for.
QGX_EXPORT extern SSystem::SSyncBufferedFile cin;
QGX_EXPORT extern SSystem::SSyncBufferedFile cout;
}  // namespace MirelGL
