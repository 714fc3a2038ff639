// HTTP transfers, on libcurl. A session is the root of transfers (agent
// name, time limits, trusted certificate authorities); a connection names a
// server (no traffic yet); a request on a connection is sent once, then its
// response headers are queried and its body is read in pieces. TLS
// certificates are always checked. A transfer shows nothing itself: no
// progress output, no dialogs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/http_headers.h"

namespace Platform {

// Request flags, in the numbering the engine's callers use.
constexpr uint32_t kHttpFlagReload = 0x80000000;  // never a cached response (there is no cache)
constexpr uint32_t kHttpFlagExistingConnect = 0x20000000;  // reuse connections (always done)
constexpr uint32_t kHttpFlagSecure = 0x00800000;           // TLS

enum class HttpService { http, ftp };

// Why a transfer failed.
enum class HttpError {
    none,
    badRequest,  // a method, path, host or header that cannot be sent
    resolve,     // the host name was not found
    connect,     // no connection (refused, unreachable, connect time-out)
    tls,         // TLS failed: an untrusted, expired or mismatched certificate
    timeout,     // the server sent nothing for the receive time-out
    headers,     // a malformed response head, or one past the header limits
    tooLarge,    // the body is larger than the request's response limit
    closed,      // the server closed the connection before the body was complete
    redirects,   // too many redirections, or one to a scheme that is not allowed
    other,
};

class HttpSession {
public:
    // Default time limits.
    static constexpr int kDefaultConnectTimeoutMs = 60000;
    static constexpr int kDefaultReceiveTimeoutMs = 30000;

    // A new session sending this agent name (null or empty: none); null when
    // the transfer library cannot be set up.
    static HttpSession* Open(const char* agent);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Limits for requests opened afterwards: the longest wait for a
    // connection, and the longest the server may stay silent while a request
    // is sent or its response is read. Values of 0 or less keep the defaults.
    void SetTimeouts(int connectMs, int receiveMs);
    // A file of PEM certificates that requests opened afterwards trust in
    // place of the system's store (empty: the system's store again).
    void SetCertificateAuthorityFile(const std::string& path);

    const std::string& Agent() const { return m_agent; }
    int ConnectTimeoutMs() const { return m_connectTimeoutMs; }
    int ReceiveTimeoutMs() const { return m_receiveTimeoutMs; }
    const std::string& CertificateAuthorityFile() const { return m_caFile; }

private:
    HttpSession() = default;
    std::string m_agent;
    int m_connectTimeoutMs = kDefaultConnectTimeoutMs;
    int m_receiveTimeoutMs = kDefaultReceiveTimeoutMs;
    std::string m_caFile;
};

// A server to send requests to. Opening one does no network traffic; its
// session must stay open while the connection and its requests live.
class HttpConnection {
public:
    // Port 0: the default port of the request's scheme (80, or 443 for TLS).
    static HttpConnection* Open(HttpSession* session, std::string_view host, uint16_t port,
                                std::string_view user, std::string_view password,
                                HttpService service);
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    HttpSession* Session() const { return m_session; }
    const std::string& Host() const { return m_host; }
    uint16_t Port() const { return m_port; }
    const std::string& User() const { return m_user; }
    const std::string& Password() const { return m_password; }
    HttpService Service() const { return m_service; }

private:
    HttpConnection() = default;
    HttpSession* m_session = nullptr;
    std::string m_host;
    uint16_t m_port = 0;
    std::string m_user, m_password;
    HttpService m_service = HttpService::http;
};

class HttpRequest {
public:
    // A request for the path (starting with "/", query included) with the
    // method; null for an FTP connection, or a method or path with blanks or
    // control characters.
    static HttpRequest* Open(HttpConnection* connection, std::string_view method,
                             std::string_view path, uint32_t flags);
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    // The largest body this request accepts (0: no limit). A response that
    // announces more fails Send; a body that grows past it fails the read.
    void SetResponseLimit(uint64_t maxBytes);

    // Sends the request once: header lines separated by CR LF or LF (the
    // library adds "Host", "Accept: */*" and the agent unless given), and
    // the body. Redirections are followed (at most 10; from TLS only to TLS).
    // Returns when the final response's headers have arrived; false when the
    // transfer failed before (see Error) or the request was sent before.
    bool Send(std::string_view headers, const void* body, size_t size);

    // The final response's head, once Send succeeded.
    const HttpHeaderBlock& Response() const;
    // The status code; false before a response arrived.
    bool QueryStatusCode(uint32_t& code) const;
    // A response header's value; false when there is none.
    bool QueryHeader(std::string_view name, std::string& value) const;

    // Up to size bytes of the body; 0 at its end or after a failure (Error
    // tells them apart).
    uint32_t Read(void* buffer, uint32_t size);
    // A request that has been sent takes no more body: always 0.
    uint32_t Write(const void* data, uint32_t size);

    // True once the whole body has been received (and perhaps not yet read).
    bool IsComplete() const;
    HttpError Error() const;

private:
    struct Transfer;
    HttpRequest() = default;
    std::unique_ptr<Transfer> m_transfer;
};

}  // namespace Platform
