// HTTP requests presented as files: the caller sets the URL and method, adds
// headers and a body, connects, sends, queries the response's status and
// headers, then reads the body through the file's input stream. Transfers
// run through the platform's HTTP service (TLS certificates are checked);
// sessions carry its root.
#pragma once

#include <cstdint>

#include "common/system/s_array.h"
#include "common/system/s_date_time.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_sort_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace Platform {
class HttpSession;
class HttpConnection;
class HttpRequest;
}  // namespace Platform

namespace SSystem {

// Connect flags.
enum : uint32_t {
    SHTTP_CONNECT_RELOAD = 0x01,  // never a cached response
};

// A root of HTTP transfers: the agent name, the time limits and the trusted
// certificate authorities. Library set-up opens the default session.
class QGX_EXPORT SInternetSession : public SObject {
    VSL_DECLARE_DYNAMIC(SInternetSession)
public:
    SInternetSession();
    SInternetSession(const SInternetSession&) = delete;
    SInternetSession& operator=(const SInternetSession&) = delete;
    // Closes the root; leaves the list of sessions (and stops being the
    // default).
    ~SInternetSession() override;

    // Opens the root with the agent name (null: none). 0, or 1 when it is
    // open already or cannot be opened. Files of this session must be gone
    // before it is closed.
    int Open(const char16_t* pwszAgent);
    void Close();
    // The root; the default session opens it here, on first use.
    Platform::HttpSession* GetRootHandle() const;

    // Time limits in milliseconds for requests sent afterwards: connecting,
    // and the longest silence of the server (0 or less: the defaults, 60 s and
    // 30 s). 1 when the session is not open.
    int SetTimeouts(int nConnectMs, int nReceiveMs);
    // A PEM file of the certificate authorities to trust in place of the
    // system's (null or empty: the system's). 1 when the session is not open.
    int SetCertificateAuthorityFile(const char16_t* pwszPath);

    SInternetSession* GetNext() const { return m_pisNext; }

    // The process's default session, used by files without one of their own.
    static SInternetSession* m_pisDefault;
    // Head of the list of sessions, newest first.
    static SInternetSession* m_pisFirst;

    // Library set-up and close: the default session, with the engine's agent
    // name, and its end. Its root (and libcurl with it) is opened when a
    // request or a setting first needs it, so that set-up loads no network
    // library.
    static int OpenDefaultSession();
    static void CloseDefaultSession();

private:
    mutable Platform::HttpSession* m_hRoot = nullptr;
    // The agent name of a root to open on first use (the default session).
    bool m_bOpenOnUse = false;
    SString m_strAgentOnUse;
    SInternetSession* m_pisNext = nullptr;
};

// The abstract HTTP request as a file. Operations return 0 on success and 1
// on failure unless stated.
class QGX_EXPORT SHttpFileInterface : public SFileInterface {
    VSL_DECLARE_DYNAMIC(SHttpFileInterface)
public:
    SHttpFileInterface() = default;
    ~SHttpFileInterface() override = default;

    // The URL and the method, both UTF-16.
    virtual int SetRequest(const char16_t* pwszURL, const char16_t* pwszMethod) = 0;
    // The request body; a negative size means a zero-terminated byte text.
    virtual int SetSendData(const void* pData, int64_t nSize) = 0;
    // One header line: a name, a colon and the value.
    virtual int AddHeader(const char16_t* pwszLine) = 0;
    // Flags: SHTTP_CONNECT_*.
    virtual int Connect(uint32_t nFlags) = 0;
    virtual int SendRequest() = 0;
    virtual int QueryStatusCode(uint32_t& nCode) = 0;
    virtual int QueryContentLength(uint64_t& nLength) = 0;
    virtual int QueryContentType(SString& strType) = 0;
    // The charset parameter of the content type, when it is the first one.
    virtual int QueryContentCharset(SString& strCharset);
    virtual int QueryContentTransferEncoding(SString& strEncoding) = 0;
    virtual int QueryContentDate(DATE_TIME& dt) = 0;
    virtual int QueryContentLastModified(DATE_TIME& dt) = 0;
    // The whole request in one call: a POST of the data when there is data
    // (content type null: form data in UTF-8), else a GET.
    virtual int OpenRequest(const char16_t* pwszURL, const char16_t* pwszUserAgent,
                            const void* pData, int64_t nSize, const char16_t* pwszContentType,
                            uint32_t nFlags);
    // The body as text in the numbered encoding.
    virtual int SetSendText(const char16_t* pwszText, int nEncoding);

    // The largest response body accepted (0: no limit), set before sending:
    // a larger announced length fails SendRequest, a body growing past it
    // ends reading.
    virtual int SetResponseLimit(uint64_t nMaxBytes) = 0;
    // After the body was read to its end: 0 when it arrived whole, 1 when
    // the transfer failed (server closed early or fell silent, limit passed).
    virtual int QueryTransferResult() = 0;
};

// The request over the platform's HTTP service.
class QGX_EXPORT SInternetFile : public SHttpFileInterface {
    VSL_DECLARE_DYNAMIC(SInternetFile)
public:
    // Header levels of QueryInfoString, numbered as the engine's callers do.
    enum : uint32_t {
        infoMimeVersion = 0,
        infoContentType = 1,
        infoContentTransferEncoding = 2,
        infoContentId = 3,
        infoContentDescription = 4,
        infoContentLength = 5,
        infoContentLanguage = 6,
        infoAllow = 7,
        infoPublic = 8,
        infoDate = 9,
        infoExpires = 10,
        infoLastModified = 11,
        infoMessageId = 12,
        infoUri = 13,
        infoDerivedFrom = 14,
        infoCost = 15,
        infoLink = 16,
        infoPragma = 17,
        infoVersion = 18,     // "HTTP/1.1" of the status line
        infoStatusCode = 19,  // as text
        infoStatusText = 20,
        infoRawHeaders = 21,      // status line and headers, each ended by a zero
        infoRawHeadersCRLF = 22,  // the same, each ended by CR LF
        infoConnection = 23,
        infoContentEncoding = 29,
        infoLocation = 33,
        infoRetryAfter = 36,
        infoServer = 37,
        infoWWWAuthenticate = 40,
        infoAcceptRanges = 42,
        infoSetCookie = 43,
    };

    // pSession null: the default session.
    explicit SInternetFile(SInternetSession* pSession = nullptr);
    SInternetFile(const SInternetFile&) = delete;
    SInternetFile& operator=(const SInternetFile&) = delete;
    // Closes the request, then the connection.
    ~SInternetFile() override;

    int SetRequest(const char16_t* pwszURL, const char16_t* pwszMethod) override;
    int SetSendData(const void* pData, int64_t nSize) override;
    int AddHeader(const char16_t* pwszLine) override;
    int Connect(uint32_t nFlags) override;
    int SendRequest() override;
    int QueryStatusCode(uint32_t& nCode) override;
    int QueryContentLength(uint64_t& nLength) override;
    int QueryContentType(SString& strType) override;
    int QueryContentTransferEncoding(SString& strEncoding) override;
    int QueryContentDate(DATE_TIME& dt) override;
    int QueryContentLastModified(DATE_TIME& dt) override;
    int SetResponseLimit(uint64_t nMaxBytes) override;
    int QueryTransferResult() override;

    // A response header's text by level; out emptied and 1 when there is
    // none.
    virtual int QueryInfoString(SString& strOut, uint32_t nLevel);

    // The file: the body is read; nothing can be written; no position.
    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
    SFileInterface* Duplicate() override;  // a new, empty request
    bool IsSeekable() override { return false; }
    uint64_t GetLength() override;  // the content length, -1 when unknown
    uint64_t Seek(int64_t, int32_t) override { return static_cast<uint64_t>(-1); }
    uint64_t GetPosition() override { return static_cast<uint64_t>(-1); }
    int SetEndOfFile() override { return 1; }

    // The parts of the URL, as split by SetRequest.
    const SString& GetScheme() const { return m_strScheme; }
    const SString& GetHost() const { return m_strHost; }
    const SString& GetPortText() const { return m_strPort; }
    const SString& GetUserName() const { return m_strUser; }
    const SString& GetPassword() const { return m_strPassword; }
    const SString& GetPath() const { return m_strPath; }
    const SString& GetMethod() const { return m_strMethod; }
    // The port Connect uses: by scheme, or the port text when it is a number.
    // 0 for a scheme without a default port; -1 for a port number that does
    // not fit 1 to 65535.
    int32_t GetConnectPort() const;
    // The header lines in the order they are sent, each with CR LF.
    SString GetHeaderBlock() const;
    const SArray<uint8_t>& GetSendData() const { return m_bytesBody; }
    SInternetSession* GetSession() const { return m_pSession; }

private:
    Platform::HttpSession* RootHandle() const;

    SInternetSession* m_pSession;
    Platform::HttpConnection* m_hConnection = nullptr;
    Platform::HttpRequest* m_hRequest = nullptr;
    SString m_strMethod;
    SString m_strScheme;
    SString m_strHost;
    SString m_strPort;
    SString m_strUser;
    SString m_strPassword;
    SString m_strPath;
    uint32_t m_nConnectFlags = 0;
    SArray<uint8_t> m_bytesBody;
    SStrSortObjectArray<SString> m_mapHeaders;
    uint64_t m_nResponseLimit = 0;
};

// A proxy that owns one SInternetFile and forwards to it.
class QGX_EXPORT SHttpFile : public SHttpFileInterface {
    VSL_DECLARE_DYNAMIC(SHttpFile)
public:
    explicit SHttpFile(SInternetSession* pSession = nullptr);
    SHttpFile(const SHttpFile&) = delete;
    SHttpFile& operator=(const SHttpFile&) = delete;
    ~SHttpFile() override;

    int SetRequest(const char16_t* pwszURL, const char16_t* pwszMethod) override;
    int SetSendData(const void* pData, int64_t nSize) override;
    int AddHeader(const char16_t* pwszLine) override;
    int Connect(uint32_t nFlags) override;
    int SendRequest() override;
    int QueryStatusCode(uint32_t& nCode) override;
    int QueryContentLength(uint64_t& nLength) override;
    int QueryContentType(SString& strType) override;
    int QueryContentTransferEncoding(SString& strEncoding) override;
    int QueryContentDate(DATE_TIME& dt) override;
    int QueryContentLastModified(DATE_TIME& dt) override;
    int SetResponseLimit(uint64_t nMaxBytes) override;
    int QueryTransferResult() override;

    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
    SFileInterface* Duplicate() override;
    bool IsSeekable() override { return false; }
    uint64_t GetLength() override;
    uint64_t Seek(int64_t, int32_t) override { return static_cast<uint64_t>(-1); }
    uint64_t GetPosition() override { return static_cast<uint64_t>(-1); }
    int SetEndOfFile() override { return 1; }

    SInternetFile* GetInternetFile() const { return m_pFile; }

private:
    SInternetFile* m_pFile;
};

}  // namespace SSystem
