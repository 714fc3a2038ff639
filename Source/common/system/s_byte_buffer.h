// Two in-memory files: SByteBuffer, a growable byte array with a position
// that its owner sizes and that loads whole files and text streams; and
// SSmartBuffer, bytes in shared 16 KiB pages, so that a duplicate shares the
// pages of the buffer it was made from instead of copying them.
#pragma once

#include <cstdint>

#include "common/system/s_array.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

class QGX_EXPORT SByteBuffer : public SFileInterface {
    VSL_DECLARE_DYNAMIC(SByteBuffer)
public:
    SByteBuffer() = default;
    // A copy of the other's bytes (same capacity) and position.
    SByteBuffer(const SByteBuffer& other);
    SByteBuffer& operator=(const SByteBuffer&) = delete;
    ~SByteBuffer() override = default;

    // The bytes; the owner sizes the buffer through them.
    SArray<uint8_t>& GetBytes() { return m_bytes; }
    const SArray<uint8_t>& GetBytes() const { return m_bytes; }
    uint8_t* GetBuffer() { return m_bytes.GetData(); }
    // Sets the length (new bytes zero); the position stays within it.
    void SetLength(uint32_t nLength);

    // Copies from the position, at most to the end.
    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    // Overwrites from the position, at most to the end: never lengthens.
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
    SFileInterface* Duplicate() override;
    bool IsSeekable() override;
    uint64_t GetLength() override;
    // Clipped to 0 and to the length.
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override;
    uint64_t GetPosition() override;
    // The position becomes the length; returns 0.
    int SetEndOfFile() override;

    // Reads nCount bytes from the file into the start of the buffer, which
    // becomes nCount long (new bytes zero). A negative count takes the file's
    // length; when that is below 1, the whole remaining stream is read and
    // the buffer becomes what was read. Memory grows with the bytes that
    // arrive: when the file ends more than 16 MiB short of nCount, the buffer
    // is not padded and holds just what was read. Returns the bytes read;
    // the position does not change.
    uint32_t ReadFromFile(SFileInterface* pFile, int64_t nCount);
    // Makes the buffer the stream's bytes up to its end or its first 0x1A;
    // returns their count.
    uint32_t ReadTextFromStream(SInputStream* pStream);

private:
    SArray<uint8_t> m_bytes;
    uint32_t m_nPosition = 0;
};

class QGX_EXPORT SSmartBuffer : public SFileInterface {
    VSL_DECLARE_DYNAMIC(SSmartBuffer)
public:
    static constexpr uint32_t kPageSize = 16384;

    SSmartBuffer() = default;
    // Shares the other's pages; takes its position and length.
    SSmartBuffer(const SSmartBuffer& other);
    SSmartBuffer& operator=(const SSmartBuffer&) = delete;
    ~SSmartBuffer() override = default;

    // Reads up to the length; a missing page reads as zeros.
    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    // Writes from the position, making missing pages; the length grows to the
    // new position. Every byte is accepted (up to 4 GiB - 1 in all).
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
    SFileInterface* Duplicate() override;
    bool IsSeekable() override;
    uint64_t GetLength() override;
    // Negative results become 0; there is no upper limit below 4 GiB.
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override;
    uint64_t GetPosition() override;
    // The length becomes the position (pages stay); returns 0.
    int SetEndOfFile() override;

    // Reads the stream into the buffer from offset 0, page by page, until
    // nCount bytes (negative: until the stream gives nothing). The length
    // becomes the bytes read; the position does not change.
    uint32_t FillFromStream(SInputStream* pStream, int64_t nCount);
    // Writes the buffer's bytes from offset 0 to the stream, at most nCount
    // (negative: the length), stopping at a missing page or a refused write.
    uint32_t WriteToStream(SOutputStream* pStream, int64_t nCount);
    // The byte buffer of a page, made when missing; null without memory.
    SByteBuffer* GetPage(uint32_t nIndex);
    uint32_t GetPageCount() const { return m_pages.GetLength(); }
    // Lets go of the own pages and shares the other's instead, taking its
    // length and position (what the copy constructor makes, in place).
    void SharePages(const SSmartBuffer& other);
    // Lets go of every page; length and position 0.
    void RemoveAll();

private:
    // The page's bytes, or null when it is missing.
    uint8_t* PageBytes(uint32_t nIndex) const;

    SObjectArray<SSyncReference> m_pages;
    uint32_t m_nPosition = 0;
    uint32_t m_nLength = 0;
};

}  // namespace SSystem
