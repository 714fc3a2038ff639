/*
 * Sends HTTP requests through libcurl and hands the response body to a reader piece by piece. A
 * session loads libcurl, a connection holds the host and credentials, and a request owns a
 * Transfer, which drives one easy handle in its own multi handle. Send and Read turn the transfer
 * with Pump on the calling thread, and libcurl calls OnHeader, OnBody and OnProgress from inside
 * those calls, so they share the Transfer's fields without a lock. Send comes first and works
 * once; it stops at the final response head, and Read then pulls the body.
 */
#include "platform/net/http.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/backend_module.h"
#include "platform/core/debug_output.h"
#include "platform/net/curl_module.h"

namespace Platform {

namespace {

using Clock = std::chrono::steady_clock;

// Ten redirections are followed; at an eleventh libcurl ends with CURLE_TOO_MANY_REDIRECTS, which
// Finish turns into HttpError::redirects.
constexpr long kMaxRedirects = 10;
// What libcurl reads from the socket at once.
constexpr long kReceiveBufferBytes = 256 * 1024;
// The most body bytes held for a reader that has not asked for them.
constexpr size_t kMaxBufferedBytes = 1024 * 1024;

// libcurl's functions, once a session has loaded them; every transfer
// belongs to a session, so transfers find them here.
std::atomic<const CurlFunctions*> g_curl{nullptr};

// Valid only after InitialiseLibrary has succeeded, since the pointer is null until then. The
// acquire pairs with the release in the store, so the table's contents are visible to the thread
// that reads the pointer.
const CurlFunctions& Curl() {
    return *g_curl.load(std::memory_order_acquire);
}

// Loads libcurl through its module and sets it up; false, with the reason
// on the debug output, when it cannot. The module is looked for at every
// call until it has been found (it is then kept).
bool InitialiseLibrary() {
    std::string error;
    auto* entry = reinterpret_cast<CurlModuleFunctions*>(
        FindBackendModuleEntry("curl", kCurlModuleEntry, &error));
    const CurlFunctions* functions = entry != nullptr ? entry(kCurlModuleVersion) : nullptr;
    if (functions == nullptr) {
        if (entry != nullptr) {
            error = BackendModulePath("curl") + ": of another version";
        }
        DebugOutputFormat("HTTP is not available: the HTTP module cannot be loaded (%s)\n",
                          error.c_str());
        return false;
    }
    // The global set-up runs once in the process and its outcome is kept: after a failure here,
    // later calls return false without trying again.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [functions] {
        ok = functions->globalInit(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        if (ok) {
            g_curl.store(functions, std::memory_order_release);
        }
    });
    if (!ok) {
        DebugOutput("HTTP is not available: libcurl cannot be set up\n");
    }
    return ok;
}

// Changes only 'A' to 'Z' (0x41 + 0x20 = 0x61, 'a'), so the result does not depend on the locale
// as that of tolower would.
char LowerAscii(char ch) {
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 0x20) : ch;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (LowerAscii(text[i]) != LowerAscii(prefix[i])) {
            return false;
        }
    }
    return true;
}

// Text that may stand in a request line: visible ASCII and bytes from 0x80.
bool IsRequestText(std::string_view text) {
    // A blank, CR or LF would end the method or path early and start another part of the request.
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
    // be refused as a control character.
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    return !text.empty();
}

// The name of a header line, up to its colon.
std::string_view HeaderName(std::string_view line) {
    // A line without a colon gives an empty name, which matches no header looked for.
    size_t colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// True when a Content-Length of the head is a number above 2^63 - 1. libcurl
// forgets such a length and takes whatever arrives before the connection
// closes as the whole body, so a cut body would pass as complete.
bool HasLengthPastRange(const HttpHeaderBlock& head) {
    constexpr std::string_view kLargest = "9223372036854775807";
    for (const std::string& line : head.Lines()) {
        std::string_view text(line);
        size_t colon = text.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string_view name = TrimBlanks(text.substr(0, colon));
        // "content-length" has 14 characters, so the length test turns the prefix comparison into
        // one of the whole name.
        if (name.size() != 14 || !StartsWithNoCase(name, "content-length")) {
            continue;
        }
        std::string_view digits = TrimBlanks(text.substr(colon + 1));
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            continue;  // not a number: libcurl refuses the head itself
        }
        // Leading zeros go first, so that the count of digits tells the size. Two numbers of 19
        // digits then compare as text in numeric order: 9223372036854775808 is past the range,
        // 0009223372036854775807 is not.
        size_t first = digits.find_first_not_of('0');
        digits = first == std::string_view::npos ? std::string_view() : digits.substr(first);
        if (digits.size() > kLargest.size() ||
            (digits.size() == kLargest.size() && digits > kLargest)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ------------------------------------------------------------ HttpSession

HttpSession* HttpSession::Open(const char* agent) {
    if (!InitialiseLibrary()) {
        return nullptr;
    }
    auto* session = new HttpSession();
    if (agent != nullptr) {
        session->m_agent = agent;
    }
    return session;
}

HttpSession::~HttpSession() = default;

// Zero and negative values select the defaults. Prepare reads the times when a request is sent, so
// a change does not reach transfers already under way.
void HttpSession::SetTimeouts(int connectMs, int receiveMs) {
    m_connectTimeoutMs = connectMs > 0 ? connectMs : kDefaultConnectTimeoutMs;
    m_receiveTimeoutMs = receiveMs > 0 ? receiveMs : kDefaultReceiveTimeoutMs;
}

void HttpSession::SetCertificateAuthorityFile(const std::string& path) {
    m_caFile = path;
}

// --------------------------------------------------------- HttpConnection

HttpConnection* HttpConnection::Open(HttpSession* session, std::string_view host, uint16_t port,
                                     std::string_view user, std::string_view password,
                                     HttpService service) {
    // Makes no contact with the host and does not check its name; a host that the URL parser
    // refuses shows up as badRequest when a request is sent.
    if (session == nullptr) {
        return nullptr;
    }
    auto* connection = new HttpConnection();
    connection->m_session = session;
    connection->m_host = host;
    connection->m_port = port;
    connection->m_user = user;
    connection->m_password = password;
    connection->m_service = service;
    return connection;
}

// ------------------------------------------------------------ HttpRequest

struct HttpRequest::Transfer {
    // The easy handle has to leave the multi handle before either is destroyed. The header list
    // goes last because libcurl keeps a pointer to it, not a copy.
    ~Transfer() {
        Stop();
        if (multi != nullptr) {
            Curl().multiCleanup(multi);
        }
        if (easy != nullptr) {
            Curl().easyCleanup(easy);
        }
        Curl().slistFreeAll(headerList);
    }

    bool Prepare(std::string_view headers, const void* body, size_t size);
    bool Pump(bool (*ready)(const Transfer&));
    // Ends the transfer from outside libcurl and keeps the first reason given. The callbacks must
    // not call it, since libcurl refuses to remove a handle from within a callback; they set error
    // and return a short count instead. It also works before the handles exist, as attached is
    // then false.
    void Fail(HttpError reason) {
        if (error == HttpError::none) {
            error = reason;
        }
        done = true;
        Stop();
    }
    void Stop() {
        if (attached) {
            Curl().multiRemoveHandle(multi, easy);
            attached = false;
        }
    }
    void Finish(CURLcode code);
    size_t TakeBuffered(uint8_t* out, size_t size);
    bool FollowsRedirect() const;

    static size_t OnHeader(char* data, size_t size, size_t count, void* context);
    static size_t OnBody(char* data, size_t size, size_t count, void* context);
    static int OnProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow);

    // what to send
    HttpConnection* connection = nullptr;
    std::string method, path;
    uint32_t flags = 0;
    uint64_t limit = 0;
    // Owned here because CURLOPT_POSTFIELDS does not copy: the bytes must stay in place until the
    // transfer ends.
    std::string body;
    curl_slist* headerList = nullptr;

    // the transfer
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // True while the easy handle is in the multi handle, which lets Stop be called repeatedly.
    bool attached = false;
    bool sent = false;
    bool done = false;
    // Set by OnProgress. Until then the connect timeout of libcurl applies and Pump does not count
    // silence.
    bool connected = false;
    bool paused = false;
    HttpError error = HttpError::none;
    int receiveTimeoutMs = HttpSession::kDefaultReceiveTimeoutMs;
    Clock::time_point lastActivity;
    curl_off_t uploaded = 0;

    // the response
    HttpHeaderBlock head;
    // Set once the head of the response meant for the caller is in. Until then body bytes are
    // dropped and the status and header queries fail.
    bool finalHead = false;
    bool authRetried = false;
    size_t trailerBytes = 0;
    uint64_t received = 0;
    std::vector<uint8_t> buffer;
    // Bytes before this index have been read. The bytes from here to the end of the buffer wait
    // for the reader.
    size_t bufferHead = 0;
    uint8_t* dest = nullptr;  // the reader's buffer while a read waits
    size_t destSize = 0;
    size_t destFilled = 0;
};

bool HttpRequest::Transfer::FollowsRedirect() const {
    // 304 is left out because it answers a conditional request and is itself the result. A 3xx
    // status without Location leads nowhere, so it too is treated as final.
    uint32_t status = head.StatusCode();
    std::string location;
    // Past the limit libcurl fails the transfer rather than stop there.
    return status >= 300 && status < 400 && status != 304 && head.Find("Location", location);
}

size_t HttpRequest::Transfer::OnHeader(char* data, size_t size, size_t count, void* context) {
    auto* t = static_cast<Transfer*>(context);
    size_t n = size * count;
    std::string_view line(data, n);
    // libcurl passes one header line at a time, and a return value other than n makes it abort the
    // transfer. Finish then keeps the reason stored in error.
    t->lastActivity = Clock::now();
    if (t->finalHead) {
        // Trailers after a chunked body: bounded, otherwise ignored.
        t->trailerBytes += n;
        if (t->trailerBytes > kHttpMaxHeaderBytes) {
            t->error = HttpError::headers;
            return 0;
        }
        return n;
    }
    if (t->head.IsComplete()) {
        // The next response after an interim one, a redirection or an
        // authentication challenge.
        t->head.Reset();
    }
    HttpHeaderBlock::LineResult result = t->head.AddLine(line);
    if (result == HttpHeaderBlock::LineResult::invalid) {
        t->error = HttpError::headers;
        return 0;
    }
    if (result == HttpHeaderBlock::LineResult::complete) {
        uint32_t status = t->head.StatusCode();
        std::string challenge;
        if (HasLengthPastRange(t->head)) {
            t->error = HttpError::headers;
            return 0;
        }
        // An interim response such as 100 is not the answer; the next header line resets the head
        // and starts the following one.
        if (status < 200) {
            return n;
        }
        if (t->FollowsRedirect()) {
            return n;
        }
        // The first challenge is taken as a step, since libcurl repeats the request with the
        // credentials. A second 401 means that they were refused, and it becomes the final
        // response.
        if (status == 401 && !t->authRetried && !t->connection->User().empty() &&
            t->head.Find("WWW-Authenticate", challenge)) {
            t->authRetried = true;
            return n;
        }
        t->finalHead = true;
    }
    return n;
}

size_t HttpRequest::Transfer::OnBody(char* data, size_t size, size_t count, void* context) {
    auto* t = static_cast<Transfer*>(context);
    size_t n = size * count;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    t->lastActivity = Clock::now();
    if (!t->finalHead) {
        return n;  // the body of a response that is not the final one
    }
    // The first test catches a sum that wraps round. With a limit of 100 and 90 bytes received, a
    // piece of 10 passes and one of 11 fails.
    if (t->limit != 0 && (t->received + n < t->received || t->received + n > t->limit)) {
        t->error = HttpError::tooLarge;
        return 0;
    }
    // Bytes may go directly to the reader only when none are waiting, or they would overtake older
    // ones.
    bool bufferEmpty = t->bufferHead == t->buffer.size();
    size_t space = t->dest != nullptr ? t->destSize - t->destFilled : 0;
    if (bufferEmpty && (n <= space || (space != 0 && t->destFilled == 0))) {
        // Straight into the reader's buffer; what does not fit waits.
        size_t direct = std::min(n, space);
        std::memcpy(t->dest + t->destFilled, bytes, direct);
        t->destFilled += direct;
        // For a read of 100 bytes and a first piece of 250, 100 go to the reader and 150 wait here
        // for later reads.
        if (direct < n) {
            t->buffer.assign(bytes + direct, bytes + n);
            t->bufferHead = 0;
        }
    } else if (t->buffer.size() - t->bufferHead >= kMaxBufferedBytes) {
        // Enough is waiting for the reader: libcurl keeps this piece and
        // reads no more until the reader asks.
        t->paused = true;
        // The piece is not added to received, because libcurl delivers the same bytes again after
        // the transfer resumes. The size is tested before adding, so the buffer can pass the bound
        // by one piece.
        return CURL_WRITEFUNC_PAUSE;
    } else {
        if (bufferEmpty) {
            t->buffer.clear();
            t->bufferHead = 0;
        }
        t->buffer.insert(t->buffer.end(), bytes, bytes + n);
    }
    t->received += n;
    return n;
}

int HttpRequest::Transfer::OnProgress(void* context, curl_off_t, curl_off_t, curl_off_t,
                                      curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(context);
    if (!t->connected) {
        // The time stays 0 until the connection stands. The silence count starts at that moment,
        // so time spent connecting is not charged to the server's answer.
        curl_off_t connectTime = 0;
        if (Curl().easyGetinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connectTime) == CURLE_OK &&
            connectTime > 0) {
            t->connected = true;
            t->lastActivity = Clock::now();
        }
    }
    // Sending counts as activity too; otherwise a long upload would run into the receive timeout
    // before the server has reason to answer.
    if (ulnow > t->uploaded) {
        t->uploaded = ulnow;
        t->lastActivity = Clock::now();
    }
    // A value other than 0 would make libcurl abort the transfer.
    return 0;
}

// Advances an index instead of erasing from the front, so many small reads do not move the
// remaining bytes each time. The storage is reset when the last byte is taken.
size_t HttpRequest::Transfer::TakeBuffered(uint8_t* out, size_t size) {
    size_t n = std::min(size, buffer.size() - bufferHead);
    if (n != 0) {
        std::memcpy(out, buffer.data() + bufferHead, n);
        bufferHead += n;
        if (bufferHead == buffer.size()) {
            buffer.clear();
            bufferHead = 0;
        }
    }
    return n;
}

// Records the end of the transfer and translates libcurl's result. Bytes still in the buffer stay
// readable afterwards.
void HttpRequest::Transfer::Finish(CURLcode code) {
    done = true;
    Stop();
    if (code == CURLE_OK && error == HttpError::none && head.IsComplete() && !finalHead &&
        head.StatusCode() >= 200) {
        // A response taken for a step on the way (a redirection libcurl did
        // not follow after all) was the last one.
        finalHead = true;
    }
    // A reason set by a callback is more exact than the general write error that libcurl reports
    // for the abort, so it is kept.
    if (code == CURLE_OK || error != HttpError::none) {
        return;
    }
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            error = HttpError::badRequest;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
            error = HttpError::resolve;
            break;
        case CURLE_COULDNT_CONNECT:
            error = HttpError::connect;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            // The same code covers both phases; before the connection stands it means that the
            // host could not be reached in time.
            error = connected ? HttpError::timeout : HttpError::connect;
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
            error = HttpError::tls;
            break;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            error = HttpError::headers;
            break;
#if LIBCURL_VERSION_NUM >= 0x080600
        case CURLE_TOO_LARGE:
#endif
        case CURLE_OUT_OF_MEMORY:
            // libcurl refuses a header line past its own bound with this
            // code; before the final head arrived, that is what it means.
            error = finalHead ? HttpError::other : HttpError::headers;
            break;
        // Includes a body cut short: libcurl reports CURLE_PARTIAL_FILE when fewer bytes arrive
        // than Content-Length announced.
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            error = HttpError::closed;
            break;
        case CURLE_TOO_MANY_REDIRECTS:
        // The request itself always starts with http or https, so an unsupported protocol here
        // comes from a redirection to a scheme that Prepare did not allow.
        case CURLE_UNSUPPORTED_PROTOCOL:
            error = HttpError::redirects;
            break;
        default:
            error = HttpError::other;
            break;
    }
}

// Runs the transfer until ready holds or the transfer is done, and returns what ready says at that
// point. True therefore does not mean success: a transfer can fail after delivering what was
// waited for, so callers look at error separately.
bool HttpRequest::Transfer::Pump(bool (*ready)(const Transfer&)) {
    while (!ready(*this)) {
        if (done) {
            return false;
        }
        int running = 0;
        if (Curl().multiPerform(multi, &running) != CURLM_OK) {
            Fail(HttpError::other);
            return ready(*this);
        }
        int pending = 0;
        // The result is passed by value because Finish removes the handle, after which the message
        // may no longer be used.
        while (CURLMsg* message = Curl().multiInfoRead(multi, &pending)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                Finish(message->data.result);
            }
        }
        if (ready(*this) || done) {
            break;
        }
        // Silence is counted once connected; connecting has its own limit.
        auto now = Clock::now();
        auto idleMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - lastActivity).count();
        if (connected && idleMs >= receiveTimeoutMs) {
            Fail(HttpError::timeout);
            break;
        }
        long waitMs = 100;
        // The wait ends earlier when a socket becomes active. With a timeout of 5000 ms and 4960
        // ms of silence it is at most 40 ms, so the timeout is noticed when due; the lower bound
        // of 1 keeps the loop from spinning.
        if (connected) {
            waitMs = std::clamp<long>(receiveTimeoutMs - idleMs, 1, 100);
        }
        Curl().multiPoll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
    }
    return ready(*this);
}

// Creates the handles and sets every option before the transfer starts. On false, whatever was
// made so far stays in the members for the destructor to release.
bool HttpRequest::Transfer::Prepare(std::string_view headers, const void* data, size_t size) {
    HttpSession* session = connection->Session();
    bool secure = (flags & kHttpFlagSecure) != 0;
    easy = Curl().easyInit();
    multi = Curl().multiInit();
    if (easy == nullptr || multi == nullptr) {
        return false;
    }

    // The address, part by part, so that no text of one part can change
    // another; the host is checked by the URL parser.
    CURLU* url = Curl().url();
    if (url == nullptr) {
        return false;
    }
    std::string host = connection->Host();
    std::string pathPart = path, query;
    // Only the first '?' divides: "/a?b=1?c" gives the path "/a" and the query "b=1?c".
    size_t question = pathPart.find('?');
    if (question != std::string::npos) {
        query = pathPart.substr(question + 1);
        pathPart.resize(question);
    }
    bool ok = Curl().urlSet(url, CURLUPART_SCHEME, secure ? "https" : "http", 0) == CURLUE_OK &&
              Curl().urlSet(url, CURLUPART_HOST, host.c_str(), 0) == CURLUE_OK &&
              Curl().urlSet(url, CURLUPART_PATH, pathPart.c_str(), 0) == CURLUE_OK &&
              (question == std::string::npos ||
               Curl().urlSet(url, CURLUPART_QUERY, query.c_str(), 0) == CURLUE_OK);
    // Port 0 leaves the choice to the scheme: 80 for http, 443 for https.
    if (ok && connection->Port() != 0) {
        std::string port = std::to_string(connection->Port());
        ok = Curl().urlSet(url, CURLUPART_PORT, port.c_str(), 0) == CURLUE_OK;
    }
    char* text = nullptr;
    ok = ok && Curl().urlGet(url, CURLUPART_URL, &text, 0) == CURLUE_OK;
    Curl().urlCleanup(url);
    if (!ok) {
        Curl().free(text);
        return false;
    }
    // libcurl copies string options, so the text can be freed right away. CURLOPT_POSTFIELDS and
    // the header list below are the exceptions.
    Curl().easySetopt(easy, CURLOPT_URL, text);
    Curl().free(text);

    Curl().easySetopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A request begun over https must not be led to plain http, while one begun over http may move
    // up to https.
    Curl().easySetopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    Curl().easySetopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    Curl().easySetopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    Curl().easySetopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process and
    // its other threads.
    Curl().easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
    Curl().easySetopt(easy, CURLOPT_PROXY, "");  // direct access, whatever the environment says
    Curl().easySetopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    Curl().easySetopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!session->CertificateAuthorityFile().empty()) {
        // The given file replaces the default authorities; without clearing CURLOPT_CAPATH a
        // default certificate directory would still be accepted beside it.
        Curl().easySetopt(easy, CURLOPT_CAINFO, session->CertificateAuthorityFile().c_str());
        Curl().easySetopt(easy, CURLOPT_CAPATH, nullptr);
    }
    Curl().easySetopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                      static_cast<long>(session->ConnectTimeoutMs()));
    receiveTimeoutMs = session->ReceiveTimeoutMs();
    Curl().easySetopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    if (!session->Agent().empty()) {
        Curl().easySetopt(easy, CURLOPT_USERAGENT, session->Agent().c_str());
    }
    if (!connection->User().empty() || !connection->Password().empty()) {
        Curl().easySetopt(easy, CURLOPT_USERNAME, connection->User().c_str());
        Curl().easySetopt(easy, CURLOPT_PASSWORD, connection->Password().c_str());
        // With two schemes allowed, libcurl first asks without credentials to learn what the
        // server offers. That is the 401 which OnHeader lets pass once.
        Curl().easySetopt(easy, CURLOPT_HTTPAUTH,
                          static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }

    // The header lines, as given, then the suppression of what libcurl would
    // add that the request does not ask for.
    bool hasContentType = false, hasExpect = false;
    size_t start = 0;
    // Lines may end in LF or CRLF, and empty ones are skipped, so a closing blank line does no
    // harm.
    while (start < headers.size()) {
        size_t end = headers.find('\n', start);
        if (end == std::string_view::npos) {
            end = headers.size();
        }
        std::string_view line = headers.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            continue;
        }
        std::string_view name = HeaderName(line);
        hasContentType = hasContentType || StartsWithNoCase(name, "content-type");
        hasExpect = hasExpect || StartsWithNoCase(name, "expect");
        std::string entry(line);
        // A failed append returns null and leaves the old list intact, so headerList is replaced
        // only on success and the destructor can still free it.
        curl_slist* next = Curl().slistAppend(headerList, entry.c_str());
        if (next == nullptr) {
            return false;
        }
        headerList = next;
    }
    // A name with a colon and no value tells libcurl to leave that header out. It would otherwise
    // add a form Content-Type to a POST, and Expect: 100-continue to larger bodies.
    for (const char* suppressed :
         {hasContentType ? nullptr : "Content-Type:", hasExpect ? nullptr : "Expect:"}) {
        if (suppressed != nullptr) {
            curl_slist* next = Curl().slistAppend(headerList, suppressed);
            if (next == nullptr) {
                return false;
            }
            headerList = next;
        }
    }
    Curl().easySetopt(easy, CURLOPT_HTTPHEADER, headerList);

    body.assign(static_cast<const char*>(data), data != nullptr ? size : 0);
    if (method == "GET") {
        Curl().easySetopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        Curl().easySetopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        // Another method with a body, such as PUT, is sent as a POST whose method word is
        // replaced. Without a body it keeps the form of a GET with the word replaced.
        if (method == "POST" || !body.empty()) {
            Curl().easySetopt(easy, CURLOPT_POST, 1L);
            // The size is given explicitly because the body may hold zero bytes, at which libcurl
            // would otherwise stop measuring.
            Curl().easySetopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(body.size()));
            Curl().easySetopt(easy, CURLOPT_POSTFIELDS, body.data());
        }
        if (method != "POST") {
            Curl().easySetopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    }

    Curl().easySetopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    Curl().easySetopt(easy, CURLOPT_HEADERDATA, this);
    Curl().easySetopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    Curl().easySetopt(easy, CURLOPT_WRITEDATA, this);
    // OnProgress is called only while this is 0; without it connected would never be set and the
    // receive timeout would not work.
    Curl().easySetopt(easy, CURLOPT_NOPROGRESS, 0L);
    Curl().easySetopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    Curl().easySetopt(easy, CURLOPT_XFERINFODATA, this);
    return true;
}

HttpRequest* HttpRequest::Open(HttpConnection* connection, std::string_view method,
                               std::string_view path, uint32_t flags) {
    // IsRequestText refuses empty text, so path.front() is reached only when there is a first
    // character.
    if (connection == nullptr || connection->Service() != HttpService::http ||
        !IsRequestText(method) || !IsRequestText(path) || path.front() != '/') {
        return nullptr;
    }
    auto* request = new HttpRequest();
    request->m_transfer = std::make_unique<Transfer>();
    Transfer& t = *request->m_transfer;
    // A plain pointer that is not owned: Prepare and OnHeader read the connection, so it must live
    // until the request has been sent and answered.
    t.connection = connection;
    t.method = method;
    t.path = path;
    t.flags = flags;
    return request;
}

HttpRequest::~HttpRequest() = default;

void HttpRequest::SetResponseLimit(uint64_t maxBytes) {
    m_transfer->limit = maxBytes;
}

// Sends the request and waits for the final head, leaving the body to Read. True says nothing
// about the body, which may still fail later.
bool HttpRequest::Send(std::string_view headers, const void* body, size_t size) {
    Transfer& t = *m_transfer;
    if (t.sent) {
        return false;
    }
    // Set before anything can fail, so a failed request cannot be sent again either; a new
    // HttpRequest is needed.
    t.sent = true;
    if (!t.Prepare(headers, body, size)) {
        t.Fail(HttpError::badRequest);
        return false;
    }
    if (Curl().multiAddHandle(t.multi, t.easy) != CURLM_OK) {
        t.Fail(HttpError::other);
        return false;
    }
    t.attached = true;
    t.lastActivity = Clock::now();
    if (!t.Pump([](const Transfer& x) { return x.finalHead; })) {
        return false;
    }
    std::string length;
    uint64_t announced = 0;
    // Refuses an announced length over the limit before the body is read: 5000 against a limit of
    // 1000 fails here. A body without a usable length is caught by the count in OnBody.
    if (t.limit != 0 && t.head.Find("Content-Length", length) &&
        ParseHttpDecimal(length, announced) && announced > t.limit) {
        t.Fail(HttpError::tooLarge);
        return false;
    }
    return true;
}

const HttpHeaderBlock& HttpRequest::Response() const {
    return m_transfer->head;
}

bool HttpRequest::QueryStatusCode(uint32_t& code) const {
    if (!m_transfer->finalHead) {
        return false;
    }
    code = m_transfer->head.StatusCode();
    return true;
}

bool HttpRequest::QueryHeader(std::string_view name, std::string& value) const {
    return m_transfer->finalHead && m_transfer->head.Find(name, value);
}

// Returns as soon as some bytes are there, often fewer than asked for. A result of 0 for a
// non-zero size means the end or a failure, which IsComplete tells apart.
uint32_t HttpRequest::Read(void* buffer, uint32_t size) {
    Transfer& t = *m_transfer;
    if (size == 0 || !t.finalHead) {
        return 0;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    size_t n = t.TakeBuffered(out, size);
    // Waiting bytes are handed out before the network is touched, so Pump runs from here only with
    // an empty buffer. A finished transfer must not be pumped again.
    if (n != 0 || t.done) {
        return static_cast<uint32_t>(n);
    }
    // Set before resuming, because libcurl may deliver the held piece from inside easyPause.
    t.dest = out;
    t.destSize = size;
    t.destFilled = 0;
    // Time spent waiting for this reader is not the server's silence.
    t.lastActivity = Clock::now();
    if (t.paused) {
        // Cleared before the call for the same reason: OnBody may pause again during it, and that
        // must not be overwritten.
        t.paused = false;
        if (Curl().easyPause(t.easy, CURLPAUSE_CONT) != CURLE_OK) {
            t.Fail(HttpError::other);
        }
    }
    t.Pump([](const Transfer& x) { return x.destFilled != 0 || x.bufferHead != x.buffer.size(); });
    n = t.destFilled;
    // The memory belongs to the caller, so no later callback may write to it once this read
    // returns.
    t.dest = nullptr;
    t.destSize = t.destFilled = 0;
    if (n == 0) {
        n = t.TakeBuffered(out, size);
    }
    return static_cast<uint32_t>(n);
}

// Accepts no bytes, whatever is passed; the request body goes whole to Send.
uint32_t HttpRequest::Write(const void*, uint32_t) {
    return 0;
}

// True when the transfer has ended without an error, even if bytes are still waiting for Read.
bool HttpRequest::IsComplete() const {
    return m_transfer->done && m_transfer->error == HttpError::none;
}

// Stays at none while the transfer runs, so it tells success only together with IsComplete.
HttpError HttpRequest::Error() const {
    return m_transfer->error;
}

}  // namespace Platform
