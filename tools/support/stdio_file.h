// A file object of the command-line tools over a C stream, which keeps the
// system's reason for its first failure, so that every I/O error a tool
// reports can say why. Reading may be limited to a window of the file (a
// section of a program file); writing creates a new file exclusively.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <cstring>
#include <string>

#include "common/base/vsl_file.h"

// The system's text for an errno value.
inline std::string SystemReason(int nErrno) {
    return nErrno != 0 ? std::strerror(nErrno) : "unknown error";
}

class StdioFile : public VSLFileObject {
public:
    StdioFile() = default;
    ~StdioFile() override { Close(); }

    // Opens an existing file for reading. False on failure (Reason() says
    // why).
    bool OpenRead(const std::string& strPath) {
        Close();
        m_strPath = strPath;
        m_pFile = std::fopen(strPath.c_str(), "rb");
        if (m_pFile == nullptr) {
            m_nErrno = errno;
            return false;
        }
        std::setvbuf(m_pFile, nullptr, _IOFBF, kBufferSize);
        // A folder opens as a stream on this system; reading it fails.
        if (std::fseek(m_pFile, 0, SEEK_END) != 0) {
            m_nErrno = errno;
            Close();
            return false;
        }
        long nEnd = std::ftell(m_pFile);
        if (nEnd < 0 || std::fseek(m_pFile, 0, SEEK_SET) != 0) {
            m_nErrno = errno;
            Close();
            return false;
        }
        char probe;
        if (std::fread(&probe, 1, 1, m_pFile) != 1 && std::ferror(m_pFile)) {
            m_nErrno = errno;
            Close();
            return false;
        }
        std::fseek(m_pFile, 0, SEEK_SET);
        m_nBase = 0;
        m_nLength = uint64_t(nEnd);
        m_nPosition = 0;
        m_nOpenMode = VSL_FILE_READ | VSL_FILE_SHARE_READ;
        return true;
    }

    // Creates a new file that must not exist yet, for writing and reading.
    bool CreateNew(const std::string& strPath) {
        Close();
        m_strPath = strPath;
        m_pFile = std::fopen(strPath.c_str(), "w+bx");
        if (m_pFile == nullptr) {
            m_nErrno = errno;
            return false;
        }
        std::setvbuf(m_pFile, nullptr, _IOFBF, kBufferSize);
        m_nBase = 0;
        m_nLength = 0;
        m_nPosition = 0;
        m_nOpenMode = VSL_FILE_CREATE | VSL_FILE_READ | VSL_FILE_WRITE;
        return true;
    }

    // Limits reading to nLength bytes from nOffset on (positions count from
    // nOffset).
    void SetWindow(uint64_t nOffset, uint64_t nLength) {
        m_nBase = nOffset;
        m_nLength = nLength;
        m_nPosition = 0;
    }

    // Closes the stream: false when a write (or the final one) failed.
    bool Close() {
        if (m_pFile == nullptr) {
            return m_nErrno == 0;
        }
        if (std::fclose(m_pFile) != 0 && m_nErrno == 0) {
            m_nErrno = errno;
        }
        m_pFile = nullptr;
        return m_nErrno == 0;
    }

    bool IsOpen() const { return m_pFile != nullptr; }
    bool HasFailed() const { return m_nErrno != 0; }
    std::string Reason() const { return SystemReason(m_nErrno); }
    const std::string& Path() const { return m_strPath; }

    // Reads at an offset of the whole file (not the window); for the
    // section finder.
    bool ReadAt(uint64_t nOffset, void* pBuffer, size_t nCount) {
        if (m_pFile == nullptr || nOffset > uint64_t(INT64_MAX) ||
            std::fseek(m_pFile, long(nOffset), SEEK_SET) != 0) {
            return false;
        }
        m_bSought = false;
        return std::fread(pBuffer, 1, nCount, m_pFile) == nCount;
    }

    VSLFileObject* Duplicate() override {
        StdioFile* pCopy = new StdioFile;
        if (!pCopy->OpenRead(m_strPath)) {
            delete pCopy;
            return nullptr;
        }
        pCopy->SetWindow(m_nBase, m_nLength);
        pCopy->m_nPosition = m_nPosition;
        return pCopy;
    }

    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        if (m_pFile == nullptr || m_nPosition >= m_nLength) {
            return 0;
        }
        if (nBytes > m_nLength - m_nPosition) {
            nBytes = uint32_t(m_nLength - m_nPosition);
        }
        if (m_bWroteLast) {
            m_bSought = false;  // a C stream needs a seek between a write and a read
            m_bWroteLast = false;
        }
        if (!Place()) {
            return 0;
        }
        size_t n = std::fread(pBuffer, 1, nBytes, m_pFile);
        if (n < nBytes && std::ferror(m_pFile)) {
            Remember(errno);
            std::clearerr(m_pFile);
            m_bSought = false;
        }
        m_nPosition += n;
        return uint32_t(n);
    }

    uint32_t Write(const void* pBuffer, uint32_t nBytes) override {
        if (m_pFile == nullptr || (m_nOpenMode & VSL_FILE_WRITE) == 0 || m_nErrno != 0) {
            return 0;
        }
        if (!m_bWroteLast) {
            m_bSought = false;  // and between a read and a write
            m_bWroteLast = true;
        }
        if (!Place()) {
            return 0;
        }
        size_t n = std::fwrite(pBuffer, 1, nBytes, m_pFile);
        if (n < nBytes) {
            Remember(errno);
        }
        m_nPosition += n;
        if (m_nPosition > m_nLength) {
            m_nLength = m_nPosition;
        }
        return uint32_t(n);
    }

    uint32_t GetLength() override { return uint32_t(m_nLength); }
    uint32_t Seek(int32_t nOffset, int32_t nMethod) override {
        return uint32_t(SeekLarge(nOffset, nMethod));
    }
    uint32_t GetPosition() override { return uint32_t(m_nPosition); }
    uint64_t GetLargeLength() override { return m_nLength; }
    uint64_t SeekLarge(int64_t nOffset, int32_t nMethod) override {
        int64_t nBase = nMethod == VSL_FILE_CURRENT ? int64_t(m_nPosition)
                        : nMethod == VSL_FILE_END   ? int64_t(m_nLength)
                                                    : 0;
        int64_t nTarget = 0;
        if (__builtin_add_overflow(nBase, nOffset, &nTarget) || nTarget < 0) {
            return m_nPosition;
        }
        if ((m_nOpenMode & VSL_FILE_WRITE) == 0 && uint64_t(nTarget) > m_nLength) {
            nTarget = int64_t(m_nLength);
        }
        if (uint64_t(nTarget) != m_nPosition) {
            m_nPosition = uint64_t(nTarget);
            m_bSought = false;
        }
        return m_nPosition;
    }
    uint64_t GetLargePosition() override { return m_nPosition; }

    // Cuts a file opened for writing at the position (written data flushed
    // first): 0, or 1 with the reason kept.
    int SetEndOfFile() override {
        if (m_pFile == nullptr || (m_nOpenMode & VSL_FILE_WRITE) == 0 || m_nErrno != 0 ||
            m_nBase != 0) {
            return 1;
        }
        if (std::fflush(m_pFile) != 0) {
            Remember(errno);
            return 1;
        }
        std::error_code error;
        std::filesystem::resize_file(m_strPath, m_nPosition, error);
        if (error) {
            Remember(error.value());
            return 1;
        }
        m_nLength = m_nPosition;
        m_bSought = false;
        return 0;
    }

private:
    static constexpr size_t kBufferSize = 0x10000;

    void Remember(int nErrno) {
        if (m_nErrno == 0) {
            m_nErrno = nErrno != 0 ? nErrno : EIO;
        }
    }

    // Moves the stream to the position when it is not there.
    bool Place() {
        if (m_bSought) {
            return true;
        }
        uint64_t nAbsolute = m_nBase + m_nPosition;
        if (nAbsolute > uint64_t(INT64_MAX) ||
            std::fseek(m_pFile, long(nAbsolute), SEEK_SET) != 0) {
            Remember(errno);
            return false;
        }
        m_bSought = true;
        return true;
    }

    std::FILE* m_pFile = nullptr;
    std::string m_strPath;
    uint64_t m_nBase = 0;
    uint64_t m_nLength = 0;
    uint64_t m_nPosition = 0;
    bool m_bSought = false;  // the stream stands at m_nBase + m_nPosition
    bool m_bWroteLast = false;
    int m_nErrno = 0;
};
