/*
 * Runs the HTTP client, session to connection to request, against a local test server. Most tests
 * go through Fetch, which sends one request, reads the body to its end and records status, body,
 * completeness and error; the others build the objects by hand to control timing, buffer sizes or
 * credentials. The distinction checked throughout is where a failure shows: in Send, when no
 * acceptable response head arrives, or later in Read, when the body breaks off after a good head.
 * The last test replaces the folder from which the libcurl module is loaded, so it uses no server.
 */
#include "platform/net/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/backend_module.h"
#include "support/captured_debug_output.h"
#include "support/http_test_server.h"
#include "support/temp_directory.h"

namespace {

using Platform::HttpConnection;
using Platform::HttpError;
using Platform::HttpRequest;
using Platform::HttpSession;

// The server belongs to the whole suite and is shared through s_server, while each test gets a new
// session. Time-outs or an authority file changed by one test therefore do not reach the next.
class PlatformHttp : public qgx_test::HttpTestServerSuite {
protected:
    void SetUp() override {
        ASSERT_NE(s_server->Port("good"), 0) << "no test server";
        m_session.reset(HttpSession::Open("qgx-test"));
        ASSERT_NE(m_session, nullptr);
        m_session->SetTimeouts(10000, 10000);
        // The server's certificates are signed by a test authority that the system's store does
        // not know, so without this file even the "good" server fails with a TLS error.
        m_session->SetCertificateAuthorityFile(s_server->CaFile());
    }

    // A request on the named server, sent; the body read to its end.
    struct Outcome {
        // These defaults describe a request that was never made; Fetch returns them unchanged when
        // the request cannot be opened.
        bool sent = false;
        uint32_t status = 0;
        std::string body;
        bool complete = false;
        HttpError error = HttpError::none;
    };
    // A server name picks both the port and the scheme: "plain" is fetched without TLS, every
    // other name with it. The request is declared after the connection, so it is destroyed first,
    // and the session in the fixture outlives both.
    Outcome Fetch(const std::string& path, const std::string& server = "plain",
                  const std::string& method = "GET", const std::string& headers = "",
                  const std::string& body = "", uint64_t limit = 0) {
        Outcome outcome;
        std::unique_ptr<HttpConnection> connection(
            HttpConnection::Open(m_session.get(), "127.0.0.1", s_server->Port(server), "", "",
                                 Platform::HttpService::http));
        uint32_t flags = server == "plain" ? 0u : Platform::kHttpFlagSecure;
        std::unique_ptr<HttpRequest> request(
            HttpRequest::Open(connection.get(), method, path, flags));
        if (request == nullptr) {
            ADD_FAILURE() << "no request";
            return outcome;
        }
        // The limit has to be set before Send, because a response announcing a larger body is
        // already refused there.
        request->SetResponseLimit(limit);
        outcome.sent = request->Send(headers, body.data(), body.size());
        // The result is not checked: after a failed Send the code goes on, so that the outcome
        // still carries the error and shows that no body came through.
        request->QueryStatusCode(outcome.status);
        char buffer[4096];
        // Read returns 0 both at the end of the body and on failure, so the loop alone cannot tell
        // a whole body from a broken one. IsComplete and Error are asked afterwards for that
        // reason.
        while (uint32_t n = request->Read(buffer, sizeof buffer)) {
            outcome.body.append(buffer, n);
        }
        outcome.complete = request->IsComplete();
        outcome.error = request->Error();
        return outcome;
    }

    std::unique_ptr<HttpSession> m_session;
};

TEST_F(PlatformHttp, GetsABodyAndItsHeaders) {
    std::unique_ptr<HttpConnection> connection(HttpConnection::Open(m_session.get(), "127.0.0.1",
                                                                    s_server->Port("plain"), "", "",
                                                                    Platform::HttpService::http));
    std::unique_ptr<HttpRequest> request(HttpRequest::Open(connection.get(), "GET", "/hello", 0));
    ASSERT_NE(request, nullptr);
    uint32_t status = 0;
    // There is no status to report before the request is sent.
    EXPECT_FALSE(request->QueryStatusCode(status));
    ASSERT_TRUE(request->Send("", nullptr, 0));
    EXPECT_FALSE(request->Send("", nullptr, 0));  // once only
    ASSERT_TRUE(request->QueryStatusCode(status));
    EXPECT_EQ(status, 200u);
    std::string value;
    ASSERT_TRUE(request->QueryHeader("content-length", value));
    EXPECT_EQ(value, "14");
    EXPECT_FALSE(request->QueryHeader("X-Missing", value));
    // Smaller than the 14-byte body on purpose: at least three reads are needed, for example 5, 5
    // and 4 bytes, so the rest must be kept between calls.
    char buffer[5];
    std::string body;
    while (uint32_t n = request->Read(buffer, sizeof buffer)) {
        EXPECT_LE(n, sizeof buffer);
        body.append(buffer, n);
    }
    EXPECT_EQ(body, "Hello, world!\n");
    EXPECT_TRUE(request->IsComplete());
    EXPECT_EQ(request->Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(request->Write("x", 1), 0u);
}

TEST_F(PlatformHttp, SendsTheHeaderLinesAndTheBodyAsGiven) {
    // The three header lines end in CRLF, in a bare LF and in nothing at all. All must reach the
    // server as separate lines, which the echoed text shows one below the other.
    Outcome o = Fetch("/echo?q=1", "plain", "POST", "X-One: 1\r\nX-Two: 2\nX-Three: 3", "a=b&c");
    ASSERT_TRUE(o.sent);
    EXPECT_EQ(o.body.substr(0, o.body.find('\n')), "POST /echo?q=1");
    EXPECT_NE(o.body.find("\nX-One: 1\nX-Two: 2\nX-Three: 3\n"), std::string::npos) << o.body;
    EXPECT_NE(o.body.find("\nUser-Agent: qgx-test\n"), std::string::npos);
    EXPECT_NE(o.body.find("\nAccept: */*\n"), std::string::npos);
    // libcurl's own additions that the request did not ask for are left out.
    EXPECT_EQ(o.body.find("Content-Type"), std::string::npos);
    EXPECT_EQ(o.body.find("Expect"), std::string::npos);
    // The echo puts the request body last, so its final five characters are the five bytes that
    // were posted.
    EXPECT_EQ(o.body.substr(o.body.size() - 5), "a=b&c");
}

TEST_F(PlatformHttp, OtherMethods) {
    Outcome put = Fetch("/echo", "plain", "PUT", "", "data");
    ASSERT_TRUE(put.sent);
    EXPECT_EQ(put.body.substr(0, 9), "PUT /echo");
    // A HEAD response has no body by definition; the empty result must count as complete, not as a
    // body cut short.
    Outcome head = Fetch("/hello", "plain", "HEAD");
    ASSERT_TRUE(head.sent);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_TRUE(head.complete);
}

// A large body read in pieces of every size, with a reader slower than the
// receive time-out: the transfer waits for the reader and the bytes arrive
// whole and in order.
TEST_F(PlatformHttp, ALargeBodyArrivesWholeForASlowReader) {
    // The second value is the receive time-out, 300 ms. The 800 ms pause below exceeds it, so time
    // the reader spends away must not count as silence from the server.
    m_session->SetTimeouts(5000, 300);
    const uint32_t total = 6 * 1024 * 1024 + 17;
    std::unique_ptr<HttpConnection> connection(HttpConnection::Open(m_session.get(), "127.0.0.1",
                                                                    s_server->Port("plain"), "", "",
                                                                    Platform::HttpService::http));
    std::unique_ptr<HttpRequest> request(
        HttpRequest::Open(connection.get(), "GET", "/big?n=" + std::to_string(total), 0));
    ASSERT_TRUE(request->Send("", nullptr, 0));
    std::vector<uint8_t> buffer(3 * 1024 * 1024);
    // If every read is filled, one round of the five sizes takes 3215371 bytes of the 6291473. The
    // second round's last read then asks for 3145728 with only 3006459 left, which also covers a
    // request larger than the remainder.
    const uint32_t sizes[] = {1, 7, 4096, 65536 + 3, 3 * 1024 * 1024};
    uint32_t received = 0;
    bool ordered = true;
    for (int i = 0; received < total; ++i) {
        // At most 4104 bytes have been read by now, so nearly all of the body is still to come
        // when the reader stops.
        if (i == 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
        }
        uint32_t n = request->Read(buffer.data(), sizes[i % 5]);
        ASSERT_NE(n, 0u) << "after " << received << " bytes: error "
                         << static_cast<int>(request->Error());
        for (uint32_t k = 0; k < n; ++k) {
            // The server's byte at offset p is p % 251. As 251 does not divide a power of two, a
            // lost or repeated block shows: dropping 4096 bytes shifts the pattern by 80. The
            // result is gathered in one flag to avoid millions of separate expectations.
            ordered = ordered && buffer[k] == (received + k) % 251;
        }
        received += n;
    }
    EXPECT_TRUE(ordered);
    EXPECT_EQ(received, total);
    EXPECT_EQ(request->Read(buffer.data(), 10), 0u);
    EXPECT_TRUE(request->IsComplete());
}

TEST_F(PlatformHttp, FollowsRedirectionsWithinLimits) {
    Outcome three = Fetch("/redirect?n=3");
    EXPECT_EQ(three.status, 200u);
    EXPECT_EQ(three.body, "Hello, world!\n");
    Outcome many = Fetch("/redirect?n=12");
    // Three redirections are followed and twelve are not. Running into the limit makes Send itself
    // fail, rather than handing the last 3xx response to the caller.
    EXPECT_FALSE(many.sent);
    EXPECT_EQ(many.error, HttpError::redirects);
    // A POST answered by 303 is fetched again as a GET.
    Outcome post = Fetch("/see-other", "plain", "POST", "", "x");
    EXPECT_EQ(post.body.substr(0, 9), "GET /echo");
    // From TLS never to plain HTTP.
    Outcome down = Fetch("/redirect-to?url=" + s_server->Url("/hello"), "good");
    EXPECT_FALSE(down.sent);
    EXPECT_EQ(down.error, HttpError::redirects);
}

TEST_F(PlatformHttp, BodiesInChunksOrUntilTheConnectionCloses) {
    Outcome chunked = Fetch("/chunked?n=50");
    // The chunk framing must be gone from what Read delivers: only the joined contents of the
    // fifty chunks remain.
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        expected += "chunk-" + std::to_string(i) + "\n";
    }
    EXPECT_EQ(chunked.body, expected);
    EXPECT_TRUE(chunked.complete);
    Outcome delimited = Fetch("/close-delimited");
    EXPECT_EQ(delimited.body, "until the end");
    // With no length announced, the closing of the connection is the regular end of the body,
    // unlike the early close in the next test.
    EXPECT_TRUE(delimited.complete);
}

TEST_F(PlatformHttp, AServerClosingEarlyFailsTheBody) {
    Outcome o = Fetch("/close-early");
    // The head was good, so Send succeeds, and the ten bytes that did arrive are still delivered
    // before the failure is reported.
    EXPECT_TRUE(o.sent);
    EXPECT_EQ(o.body, "0123456789");
    EXPECT_FALSE(o.complete);
    EXPECT_EQ(o.error, HttpError::closed);
}

// A body that ends before its announced length fails as "closed", whatever
// the number; a length no 64-bit count can hold is a malformed head.
TEST_F(PlatformHttp, ABodyShorterThanItsLengthFailsWhateverTheNumber) {
    struct Case {
        const char* length;
        bool sent;
        HttpError error;
    };
    // The line runs at the signed 64-bit maximum. 9223372036854775807 is accepted, so the body
    // starts and then fails as closed; one more is refused with the head, and Send fails. In the
    // accepted cases the three bytes "abc" still reach the reader.
    const Case cases[] = {
        {"10", true, HttpError::closed},
        {"9223372036854775807", true, HttpError::closed},
        {"9223372036854775808", false, HttpError::headers},
        {"18446744073709551615", false, HttpError::headers},
        {"99999999999999999999999", false, HttpError::headers},
    };
    for (const Case& c : cases) {
        Outcome o = Fetch(std::string("/length-cut?n=") + c.length);
        EXPECT_EQ(o.sent, c.sent) << c.length;
        EXPECT_FALSE(o.complete) << c.length;
        EXPECT_EQ(o.error, c.error) << c.length;
        EXPECT_EQ(o.body, c.sent ? "abc" : "") << c.length;
    }
    // With a limit the caller set, the length is checked the same way.
    Outcome limited = Fetch("/length-cut?n=18446744073709551615", "plain", "GET", "", "", 1000);
    EXPECT_FALSE(limited.sent);
    EXPECT_NE(limited.error, HttpError::none);
    EXPECT_FALSE(limited.complete);
}

TEST_F(PlatformHttp, AnEndlessHeaderLineIsAHeaderError) {
    Outcome o = Fetch("/endless-header");
    EXPECT_FALSE(o.sent);
    EXPECT_FALSE(o.complete);
    EXPECT_EQ(o.error, HttpError::headers);
}

TEST_F(PlatformHttp, ASilentServerTimesOut) {
    // Only the receive time-out is short. Two stalls of 400 ms take under a second together, so
    // the bound of 8 seconds at the end leaves room for a slow machine while still catching a wait
    // that ignores the setting.
    m_session->SetTimeouts(5000, 400);
    auto start = std::chrono::steady_clock::now();
    Outcome head = Fetch("/stall-head");
    EXPECT_FALSE(head.sent);
    EXPECT_EQ(head.error, HttpError::timeout);
    Outcome body = Fetch("/stall-body");
    // The stall comes after the head and ten bytes: Send has succeeded, those bytes are delivered,
    // and the time-out shows only as the error that ends reading.
    EXPECT_TRUE(body.sent);
    EXPECT_EQ(body.body, "0123456789");
    EXPECT_EQ(body.error, HttpError::timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST_F(PlatformHttp, ResponsesPastTheLimitsFail) {
    // Announced larger than the caller's limit: Send fails.
    Outcome announced = Fetch("/big?n=100000", "plain", "GET", "", "", 99999);
    EXPECT_FALSE(announced.sent);
    EXPECT_EQ(announced.error, HttpError::tooLarge);
    // The limit is inclusive: 100000 bytes pass a limit of 100000 and fail one of 99999.
    Outcome exact = Fetch("/big?n=100000", "plain", "GET", "", "", 100000);
    EXPECT_EQ(exact.body.size(), 100000u);
    EXPECT_TRUE(exact.complete);
    // Unannounced (chunked) and growing past the limit: the read ends.
    Outcome growing = Fetch("/chunked?n=1000", "plain", "GET", "", "", 1000);
    EXPECT_TRUE(growing.sent);
    // With chunks like those of the test above, 1000 of them make 9890 bytes. How many are
    // delivered before the limit ends the read is left open; only going over it is ruled out.
    EXPECT_LE(growing.body.size(), 1000u);
    EXPECT_EQ(growing.error, HttpError::tooLarge);
    // Header blocks past their bounds.
    Outcome huge = Fetch("/huge-header");
    EXPECT_FALSE(huge.sent);
    EXPECT_EQ(huge.error, HttpError::headers);
    Outcome many = Fetch("/many-headers");
    EXPECT_FALSE(many.sent);
    EXPECT_EQ(many.error, HttpError::headers);
}

TEST_F(PlatformHttp, CertificatesAreChecked) {
    struct Case {
        const char* server;
        bool ok;
    };
    for (const Case& c : {Case{"good", true}, Case{"expired", false}, Case{"untrusted", false},
                          Case{"wrong-host", false}}) {
        SCOPED_TRACE(c.server);
        Outcome o = Fetch("/hello", c.server);
        EXPECT_EQ(o.sent, c.ok);
        // A rejected certificate must stop the exchange before any of the body reaches the caller.
        EXPECT_EQ(o.body, c.ok ? "Hello, world!\n" : "");
        EXPECT_EQ(o.error, c.ok ? HttpError::none : HttpError::tls);
    }
    // Without the test authority, the system's store does not know the server.
    m_session->SetCertificateAuthorityFile("");
    Outcome o = Fetch("/hello", "good");
    EXPECT_FALSE(o.sent);
    EXPECT_EQ(o.error, HttpError::tls);
}

TEST_F(PlatformHttp, CredentialsAnswerAChallenge) {
    for (bool right : {true, false}) {
        std::unique_ptr<HttpConnection> connection(
            HttpConnection::Open(m_session.get(), "127.0.0.1", s_server->Port("plain"), "user",
                                 right ? "pass word" : "wrong", Platform::HttpService::http));
        std::unique_ptr<HttpRequest> request(
            HttpRequest::Open(connection.get(), "GET", "/auth", 0));
        // Send succeeds with the wrong password too: a 401 is an ordinary response with a status
        // and a body, not a transport failure.
        ASSERT_TRUE(request->Send("", nullptr, 0));
        uint32_t status = 0;
        ASSERT_TRUE(request->QueryStatusCode(status));
        EXPECT_EQ(status, right ? 200u : 401u);
        char buffer[64];
        uint32_t n = request->Read(buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer, n), right ? "welcome" : "who are you");
    }
}

TEST_F(PlatformHttp, RequestsThatCannotBeMade) {
    std::unique_ptr<HttpConnection> connection(HttpConnection::Open(m_session.get(), "127.0.0.1",
                                                                    s_server->Port("plain"), "", "",
                                                                    Platform::HttpService::http));
    // Spaces and line breaks would split the request line or begin a header of their own, so Open
    // refuses them in the target, and a space in the method, before anything is sent.
    EXPECT_EQ(HttpRequest::Open(connection.get(), "GET", "/a b", 0), nullptr);
    EXPECT_EQ(HttpRequest::Open(connection.get(), "GET", "/a\r\nX: y", 0), nullptr);
    EXPECT_EQ(HttpRequest::Open(connection.get(), "G ET", "/", 0), nullptr);
    EXPECT_EQ(HttpRequest::Open(connection.get(), "GET", "relative", 0), nullptr);
    EXPECT_EQ(HttpRequest::Open(nullptr, "GET", "/", 0), nullptr);
    EXPECT_EQ(HttpConnection::Open(nullptr, "127.0.0.1", 80, "", "", Platform::HttpService::http),
              nullptr);
    std::unique_ptr<HttpConnection> ftp(
        HttpConnection::Open(m_session.get(), "127.0.0.1", 21, "", "", Platform::HttpService::ftp));
    // The connection object opens for ftp as well; it is the HTTP request on it that is refused.
    ASSERT_NE(ftp, nullptr);
    EXPECT_EQ(HttpRequest::Open(ftp.get(), "GET", "/", 0), nullptr);

    // A host text that would change the address is refused before sending.
    std::unique_ptr<HttpConnection> bad(HttpConnection::Open(m_session.get(), "127.0.0.1/x?", 80,
                                                             "", "", Platform::HttpService::http));
    std::unique_ptr<HttpRequest> request(HttpRequest::Open(bad.get(), "GET", "/", 0));
    ASSERT_NE(request, nullptr);
    // Open accepts this host, and the refusal comes from Send as badRequest. In a URL the slash
    // would end the host and the question mark would turn the port into part of a query.
    EXPECT_FALSE(request->Send("", nullptr, 0));
    EXPECT_EQ(request->Error(), HttpError::badRequest);
}

TEST_F(PlatformHttp, ARefusedConnectionFails) {
    // Nothing listens on port 1 of the loopback address.
    std::unique_ptr<HttpConnection> connection(
        HttpConnection::Open(m_session.get(), "127.0.0.1", 1, "", "", Platform::HttpService::http));
    std::unique_ptr<HttpRequest> request(HttpRequest::Open(connection.get(), "GET", "/", 0));
    EXPECT_FALSE(request->Send("", nullptr, 0));
    EXPECT_EQ(request->Error(), HttpError::connect);
}

// libcurl comes with its module on the first session: without the module a
// session cannot be opened, and the debug output says which file is missing
// and where it was looked for.
TEST(PlatformHttpModule, WithoutItsModuleNoSessionOpens) {
    qgx_test::TempDirectory empty;
    // The folder exists but is empty, so the module cannot be found there, and its path must
    // appear in the message as the place searched.
    Platform::SetBackendModuleFolderForTesting(empty.Path().string());
    QgxTest::CapturedDebugOutput output;
    std::unique_ptr<HttpSession> session(HttpSession::Open("qgx-test"));
    // The override is process-wide state, so it is removed before the expectations; the last
    // session below and later tests need the regular folders.
    Platform::SetBackendModuleFolderForTesting({});
    EXPECT_EQ(session, nullptr);
    EXPECT_NE(output.Text().find("HTTP is not available"), std::string::npos) << output.Text();
    EXPECT_NE(output.Text().find("libqgx_platform_curl.so cannot be loaded: no such file in the "
                                 "folders searched (" +
                                 empty.Path().string() + ")"),
              std::string::npos)
        << output.Text();
    // With the module found again, sessions open.
    session.reset(HttpSession::Open("qgx-test"));
    // A failed load must not be remembered: the next Open tries again and succeeds.
    EXPECT_NE(session, nullptr);
}

}  // namespace
