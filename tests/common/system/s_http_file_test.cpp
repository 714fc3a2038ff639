#include "common/system/s_http_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/base/vsl_library.h"
#include "common/system/s_text_encoding.h"
#include "platform/core/backend_module.h"
#include "support/captured_debug_output.h"
#include "support/http_test_server.h"
#include "support/temp_directory.h"

namespace {

using SSystem::DATE_TIME;
using SSystem::SHttpFile;
using SSystem::SHttpFileInterface;
using SSystem::SInternetFile;
using SSystem::SInternetSession;
using SSystem::SString;

std::string Narrow(const SString& str) {
    SSystem::SArray<uint8_t> bytes;
    uint8_t* p = str.ToAnsi(bytes);
    return p != nullptr ? reinterpret_cast<const char*>(p) : "";
}

SString Wide(const std::string& text) {
    return SString(text.c_str());
}

// ------------------------------------------------------------ no network

TEST(SInternetFile, SplitsURLs) {
    struct Case {
        const char16_t* url;
        const char* scheme;
        const char* user;
        const char* password;
        const char* host;
        const char* port;
        const char* path;
        int32_t connectPort;
    };
    const Case kCases[] = {
        {u"http://user:pass%20@host:8080/a/b?c", "http", "user", "pass ", "host", "8080", "/a/b?c",
         8080},
        {u"https://example.com", "https", "", "", "example.com", "", "/", 443},
        {u"http://example.com:x/", "http", "", "", "example.com", "x", "/", 80},
        {u"HTTP://h", "HTTP", "", "", "h", "", "/", 80},
        {u"ftp://h/f", "ftp", "", "", "h", "", "/f", 21},
        {u"gopher://h:70/", "gopher", "", "", "h", "70", "/", 70},
        {u"gopher://h/", "gopher", "", "", "h", "", "/", 0},
        {u"http://only@h", "http", "only", "", "h", "", "/", 80},
        {u"http://a%41%4:b%zz%00c@h", "http", "aA\x04", "b%zz%c", "h", "", "/", 80},
        {u"http://%E3%81%82:@h", "http", "\xE3\x81\x82", "", "h", "", "/", 80},
        {u"http://u:p@h:99999/", "http", "u", "p", "h", "99999", "/", -1},
        {u"http://h:0/", "http", "", "", "h", "0", "/", -1},
        {u"http:///path", "http", "", "", "", "", "/path", 80},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(Narrow(SString(c.url)));
        SInternetFile file;
        ASSERT_EQ(file.SetRequest(c.url, u"GET"), 0);
        EXPECT_EQ(Narrow(file.GetScheme()), c.scheme);
        EXPECT_EQ(Narrow(file.GetUserName()), c.user);
        EXPECT_EQ(Narrow(file.GetPassword()), c.password);
        EXPECT_EQ(Narrow(file.GetHost()), c.host);
        EXPECT_EQ(Narrow(file.GetPortText()), c.port);
        EXPECT_EQ(Narrow(file.GetPath()), c.path);
        EXPECT_EQ(file.GetConnectPort(), c.connectPort);
    }
}

TEST(SInternetFile, AURLWithoutASchemeSeparatorChangesNothing) {
    SInternetFile file;
    ASSERT_EQ(file.SetRequest(u"http://h:81/x", u"GET"), 0);
    EXPECT_EQ(file.SetRequest(u"h/x", u"POST"), 1);
    EXPECT_EQ(file.SetRequest(nullptr, u"POST"), 1);
    EXPECT_EQ(Narrow(file.GetMethod()), "GET");
    EXPECT_EQ(Narrow(file.GetHost()), "h");
    EXPECT_EQ(Narrow(file.GetPath()), "/x");
}

TEST(SInternetFile, SendDataOnlyForPost) {
    SInternetFile file;
    ASSERT_EQ(file.SetRequest(u"http://h/", u"GET"), 0);
    EXPECT_EQ(file.SetSendData("abc", 3), 1);
    EXPECT_TRUE(Narrow(file.GetHeaderBlock()).empty());

    ASSERT_EQ(file.SetRequest(u"http://h/", u"pOsT"), 0);
    EXPECT_EQ(file.SetSendData("abcdef", -1), 0);
    EXPECT_EQ(file.GetSendData().GetLength(), 6u);
    EXPECT_EQ(file.SetSendData("xy", 2), 0);
    EXPECT_EQ(file.GetSendData().GetLength(), 2u);
    EXPECT_EQ(Narrow(file.GetHeaderBlock()), "Content-Length: 2\r\n");
    EXPECT_EQ(file.SetSendData(nullptr, 5), 1);
}

TEST(SInternetFile, HeadersByNameInAscendingOrder) {
    SInternetFile file;
    EXPECT_EQ(file.AddHeader(nullptr), 1);
    EXPECT_EQ(file.AddHeader(u"no colon here"), 1);
    EXPECT_EQ(file.AddHeader(u"User-Agent: one"), 0);
    EXPECT_EQ(file.AddHeader(u"Content-Type: text/plain"), 0);
    EXPECT_EQ(file.AddHeader(u"X-Ends: with line feed\n"), 0);
    EXPECT_EQ(file.AddHeader(u"User-Agent: two"), 0);
    EXPECT_EQ(file.AddHeader(u"Content-Length: 4"), 0);
    EXPECT_EQ(Narrow(file.GetHeaderBlock()),
              "Content-Length: 4\r\nContent-Type: text/plain\r\nUser-Agent: two\r\n"
              "X-Ends: with line feed\n");
}

TEST(SInternetFile, TheFileFaceWithoutARequest) {
    SInternetFile file;
    char buffer[4];
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(file.Write("x", 1), 0u);
    EXPECT_EQ(file.GetLength(), static_cast<uint64_t>(-1));
    EXPECT_EQ(file.Seek(0, 0), static_cast<uint64_t>(-1));
    EXPECT_EQ(file.GetPosition(), static_cast<uint64_t>(-1));
    EXPECT_FALSE(file.IsSeekable());
    EXPECT_EQ(file.SetEndOfFile(), 1);
    uint32_t status = 0;
    EXPECT_EQ(file.QueryStatusCode(status), 1);
    SString text(u"kept?");
    EXPECT_EQ(file.QueryInfoString(text, SInternetFile::infoContentType), 1);
    EXPECT_TRUE(text.IsEmpty());
    EXPECT_EQ(file.SendRequest(), 1);  // not connected
    EXPECT_EQ(file.QueryTransferResult(), 1);
    std::unique_ptr<SSystem::SFileInterface> copy(file.Duplicate());
    ASSERT_NE(vslDynamicCast<SInternetFile>(copy.get()), nullptr);
}

TEST(SInternetFile, ConnectNeedsAnOpenSession) {
    SInternetSession closed;
    SInternetFile file(&closed);
    ASSERT_EQ(file.SetRequest(u"http://127.0.0.1/", u"GET"), 0);
    EXPECT_EQ(file.Connect(0), 1);
    SInternetSession open;
    ASSERT_EQ(open.Open(u"agent"), 0);
    EXPECT_EQ(open.Open(u"agent"), 1);
    SInternetFile other(&open);
    ASSERT_EQ(other.SetRequest(u"http://127.0.0.1:65536/", u"GET"), 0);
    EXPECT_EQ(other.Connect(0), 1);  // a port that does not exist
    ASSERT_EQ(other.SetRequest(u"http://127.0.0.1:1/", u"GET"), 0);
    EXPECT_EQ(other.Connect(0), 0);
    EXPECT_EQ(other.Connect(0), 1);
}

TEST(SInternetSession, SessionsListAndTheDefaultComesWithLibrarySetUp) {
    SInternetSession* pBefore = SInternetSession::m_pisFirst;
    {
        SInternetSession a, b;
        EXPECT_EQ(SInternetSession::m_pisFirst, &b);
        EXPECT_EQ(b.GetNext(), &a);
        EXPECT_EQ(a.GetNext(), pBefore);
    }
    EXPECT_EQ(SInternetSession::m_pisFirst, pBefore);

    // Closing the library destroys the global heap, which every other test
    // of this program shares (threads, maps and objects made on it): the
    // library's set-up and close run in a fresh process of their own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SInternetSession* pDefault = SInternetSession::m_pisDefault;
            qgxInitializeLibrary();
            EXPECT_NE(SInternetSession::m_pisDefault, nullptr);
            if (SInternetSession::m_pisDefault != nullptr) {
                EXPECT_NE(SInternetSession::m_pisDefault->GetRootHandle(), nullptr);
            }
            qgxCloseLibrary();
            EXPECT_EQ(SInternetSession::m_pisDefault, pDefault);
            std::exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

// Set-up makes the default session but loads no network library: its root
// (libcurl, through its module) opens when first used, and tells why when it
// cannot.
TEST(SInternetSession, TheDefaultSessionOpensItsRootOnFirstUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            {
                qgx_test::TempDirectory empty;
                Platform::SetBackendModuleFolderForTesting(empty.Path().string());
                QgxTest::CapturedDebugOutput output;
                qgxInitializeLibrary();
                EXPECT_NE(SInternetSession::m_pisDefault, nullptr);
                EXPECT_EQ(output.Text(), "");
                if (SInternetSession::m_pisDefault != nullptr) {
                    EXPECT_EQ(SInternetSession::m_pisDefault->GetRootHandle(), nullptr);
                    EXPECT_EQ(SInternetSession::m_pisDefault->SetTimeouts(1000, 1000), 1);
                }
                EXPECT_NE(output.Text().find("HTTP is not available"), std::string::npos)
                    << output.Text();
            }
            // Found again: the next use opens it.
            Platform::SetBackendModuleFolderForTesting({});
            if (SInternetSession::m_pisDefault != nullptr) {
                EXPECT_NE(SInternetSession::m_pisDefault->GetRootHandle(), nullptr);
                EXPECT_EQ(SInternetSession::m_pisDefault->SetTimeouts(1000, 1000), 0);
            }
            qgxCloseLibrary();
            std::exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(SHttpFile, ProxiesItsOwnFileAndItsKinds) {
    SHttpFile file;
    ASSERT_NE(file.GetInternetFile(), nullptr);
    EXPECT_TRUE(file.IsKindOf(&SHttpFile::m_RuntimeClass));
    EXPECT_TRUE(file.IsKindOf(&SHttpFileInterface::m_RuntimeClass));
    EXPECT_TRUE(file.IsKindOf(&SSystem::SFileInterface::m_RuntimeClass));
    // Kinds of the owned file come from it.
    EXPECT_TRUE(file.IsKindOf(&SInternetFile::m_RuntimeClass));
    EXPECT_EQ(vslDynamicCast<SInternetFile>(&file), file.GetInternetFile());
    EXPECT_EQ(vslDynamicCast<SHttpFile>(&file), &file);
    EXPECT_STREQ(file.GetClassName(), "SSystem::SHttpFile");

    ASSERT_EQ(file.SetRequest(u"https://h:8443/p", u"POST"), 0);
    EXPECT_EQ(Narrow(file.GetInternetFile()->GetHost()), "h");
    EXPECT_EQ(file.SetSendData("abc", 3), 0);
    EXPECT_EQ(Narrow(file.GetInternetFile()->GetHeaderBlock()), "Content-Length: 3\r\n");
    std::unique_ptr<SSystem::SFileInterface> copy(file.Duplicate());
    auto* pCopy = vslDynamicCast<SHttpFile>(copy.get());
    ASSERT_NE(pCopy, nullptr);
    EXPECT_NE(pCopy->GetInternetFile(), file.GetInternetFile());
    EXPECT_TRUE(pCopy->GetInternetFile()->GetHost().IsEmpty());
}

// --------------------------------------------------- against a loopback server

class HttpFileOnLoopback : public qgx_test::HttpTestServerSuite {
protected:
    void SetUp() override {
        ASSERT_NE(s_server->Port("good"), 0) << "no test server";
        ASSERT_EQ(m_session.Open(u"qgx-test"), 0);
        m_session.SetTimeouts(10000, 10000);
        m_session.SetCertificateAuthorityFile(Wide(s_server->CaFile()));
    }
    static SString Url(const std::string& path, const std::string& server = "plain") {
        return Wide(s_server->Url(path, server));
    }
    static std::string ReadAll(SSystem::SInputStream& stream) {
        std::string body;
        char buffer[1000];
        while (uint32_t n = stream.Read(buffer, sizeof buffer)) {
            body.append(buffer, n);
        }
        return body;
    }
    // GET of a path, sent; 0 or the failing step's result.
    int Get(SHttpFileInterface& file, const std::string& path,
            const std::string& server = "plain") {
        int result = file.SetRequest(Url(path, server), u"GET");
        if (result == 0) {
            result = file.Connect(0);
        }
        if (result == 0) {
            result = file.SendRequest();
        }
        return result;
    }

    SInternetSession m_session;
};

TEST_F(HttpFileOnLoopback, GetsAFileWithItsStatusAndLength) {
    SHttpFile file(&m_session);
    ASSERT_EQ(Get(file, "/hello"), 0);
    EXPECT_EQ(file.Connect(0), 1);  // handles are not reopened
    EXPECT_EQ(file.SendRequest(), 1);
    uint32_t status = 0;
    ASSERT_EQ(file.QueryStatusCode(status), 0);
    EXPECT_EQ(status, 200u);
    uint64_t length = 0;
    ASSERT_EQ(file.QueryContentLength(length), 0);
    EXPECT_EQ(length, 14u);
    EXPECT_EQ(file.GetLength(), 14u);
    SString type, charset;
    ASSERT_EQ(file.QueryContentType(type), 0);
    EXPECT_EQ(Narrow(type), "text/plain; charset=utf-8");
    ASSERT_EQ(file.QueryContentCharset(charset), 0);
    EXPECT_EQ(Narrow(charset), "utf-8");
    EXPECT_EQ(ReadAll(*file.GetInputStream()), "Hello, world!\n");
    EXPECT_EQ(file.QueryTransferResult(), 0);
    EXPECT_EQ(file.Write("x", 1), 0u);
}

TEST_F(HttpFileOnLoopback, PostsWithHeadersInAscendingOrder) {
    SHttpFile file(&m_session);
    ASSERT_EQ(file.OpenRequest(Url("/echo"), u"Agent/1.0", "k=v&x=y", -1, nullptr, 0), 0);
    std::string echo = ReadAll(file);
    EXPECT_EQ(echo.substr(0, echo.find('\n')), "POST /echo");
    size_t length = echo.find("\nContent-Length: 7\n");
    size_t type = echo.find("\nContent-Type: application/x-www-form-urlencoded; charset=utf-8\n");
    size_t agent = echo.find("\nUser-Agent: Agent/1.0\n");
    ASSERT_NE(length, std::string::npos) << echo;
    ASSERT_NE(type, std::string::npos) << echo;
    ASSERT_NE(agent, std::string::npos) << echo;
    EXPECT_LT(length, type);
    EXPECT_LT(type, agent);
    // Each header once: the transfer adds no second length or type.
    EXPECT_EQ(echo.find("Content-Length", length + 2), std::string::npos);
    EXPECT_EQ(echo.find("Content-Type", type + 2), std::string::npos);
    EXPECT_EQ(echo.substr(echo.size() - 9), "\n\nk=v&x=y");
}

TEST_F(HttpFileOnLoopback, OpenRequestChoosesTheMethod) {
    struct Case {
        const char* data;
        int64_t size;
        const char16_t* type;
        const char* method;
        const char* typeLine;
    };
    const Case kCases[] = {
        {"abc", 0, nullptr, "GET", nullptr},
        {nullptr, 5, nullptr, "GET", nullptr},
        {"abc", 3, u"text/x-test", "POST", "Content-Type: text/x-test"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.method);
        SHttpFile file(&m_session);
        ASSERT_EQ(file.OpenRequest(Url("/echo"), nullptr, c.data, c.size, c.type, 1), 0);
        std::string echo = ReadAll(file);
        EXPECT_EQ(echo.substr(0, echo.find(' ')), c.method);
        if (c.typeLine != nullptr) {
            EXPECT_NE(echo.find(c.typeLine), std::string::npos) << echo;
        }
    }
}

TEST_F(HttpFileOnLoopback, SendsTextInTheGivenEncoding) {
    SHttpFile file(&m_session);
    ASSERT_EQ(file.SetRequest(Url("/echo"), u"POST"), 0);
    ASSERT_EQ(file.SetSendText(u"日本", SSystem::encodingShiftJIS), 0);
    ASSERT_EQ(file.Connect(0), 0);
    ASSERT_EQ(file.SendRequest(), 0);
    std::string echo = ReadAll(file);
    EXPECT_NE(echo.find("\nContent-Length: 4\n"), std::string::npos);
    EXPECT_EQ(echo.substr(echo.size() - 4), "\x93\xFA\x96\x7B");
}

TEST_F(HttpFileOnLoopback, ResponseHeadersTheirDatesAndCharsets) {
    SHttpFile file(&m_session);
    ASSERT_EQ(Get(file,
                  "/respond?h=Last-Modified:Sunday,%2006-Nov-94%2008:49:37%20GMT"
                  "&h=Content-Transfer-Encoding:binary&h=Content-Type:text/html;%20level=1;"
                  "%20charset=x&body=abc"),
              0);
    DATE_TIME dt{};
    ASSERT_EQ(file.QueryContentLastModified(dt), 0);
    EXPECT_EQ(dt.m_nYear, 1994);
    EXPECT_EQ(dt.m_nMonth, 11);
    EXPECT_EQ(dt.m_nDay, 6);
    EXPECT_EQ(dt.m_nDayOfWeek, 0);
    EXPECT_EQ(dt.m_nHour, 8);
    EXPECT_EQ(dt.m_nMinute, 49);
    EXPECT_EQ(dt.m_nSecond, 37);
    EXPECT_EQ(dt.m_nMillisecond, 0);
    // The server's own Date header is today's.
    DATE_TIME today{};
    ASSERT_EQ(file.QueryContentDate(today), 0);
    EXPECT_GE(today.m_nYear, 2024);
    SString text;
    ASSERT_EQ(file.QueryContentTransferEncoding(text), 0);
    EXPECT_EQ(Narrow(text), "binary");
    // The first parameter is not the charset.
    EXPECT_EQ(file.QueryContentCharset(text), 1);

    SInternetFile* pFile = file.GetInternetFile();
    ASSERT_EQ(pFile->QueryInfoString(text, SInternetFile::infoServer), 0);
    EXPECT_EQ(Narrow(text), "QgxTestServer");
    ASSERT_EQ(pFile->QueryInfoString(text, SInternetFile::infoStatusCode), 0);
    EXPECT_EQ(Narrow(text), "200");
    ASSERT_EQ(pFile->QueryInfoString(text, SInternetFile::infoStatusText), 0);
    EXPECT_EQ(Narrow(text), "OK");
    ASSERT_EQ(pFile->QueryInfoString(text, SInternetFile::infoVersion), 0);
    EXPECT_EQ(Narrow(text), "HTTP/1.1");
    ASSERT_EQ(pFile->QueryInfoString(text, SInternetFile::infoRawHeadersCRLF), 0);
    EXPECT_EQ(Narrow(text).substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(Narrow(text).substr(text.GetLength() - 4), "\r\n\r\n");
    EXPECT_EQ(pFile->QueryInfoString(text, SInternetFile::infoLocation), 1);
    EXPECT_EQ(pFile->QueryInfoString(text, 9999), 1);
    EXPECT_EQ(ReadAll(file), "abc");
}

TEST_F(HttpFileOnLoopback, Charsets) {
    struct Case {
        const char* type;
        int result;
        const char* charset;
    };
    const Case kCases[] = {
        {"text/plain;%20charset=Shift_JIS", 0, "Shift_JIS"},
        {"text/plain%20;%20charset%20=%20%22utf-8%22", 0, "utf-8"},
        {"text/plain;charset=euc-jp;%20format=flowed", 0, "euc-jp"},
        {"text/plain;%20format=flowed;%20charset=utf-8", 1, nullptr},
        {"text/plain", 1, nullptr},
        {"text/plain;%20charset=", 1, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.type);
        SHttpFile file(&m_session);
        ASSERT_EQ(Get(file, std::string("/respond?h=Content-Type:") + c.type), 0);
        SString charset;
        EXPECT_EQ(file.QueryContentCharset(charset), c.result);
        if (c.result == 0) {
            EXPECT_EQ(Narrow(charset), c.charset);
        }
    }
}

TEST_F(HttpFileOnLoopback, RedirectsChunksAndStatusCodes) {
    SHttpFile redirected(&m_session);
    ASSERT_EQ(Get(redirected, "/redirect?n=4"), 0);
    EXPECT_EQ(ReadAll(redirected), "Hello, world!\n");

    SHttpFile chunked(&m_session);
    ASSERT_EQ(Get(chunked, "/chunked?n=3"), 0);
    uint64_t length = 0;
    EXPECT_EQ(chunked.QueryContentLength(length), 1);
    EXPECT_EQ(chunked.GetLength(), static_cast<uint64_t>(-1));
    EXPECT_EQ(ReadAll(chunked), "chunk-0\nchunk-1\nchunk-2\n");
    EXPECT_EQ(chunked.QueryTransferResult(), 0);

    SHttpFile missing(&m_session);
    ASSERT_EQ(Get(missing, "/nothing-here"), 0);  // a response is a success
    uint32_t status = 0;
    ASSERT_EQ(missing.QueryStatusCode(status), 0);
    EXPECT_EQ(status, 404u);
}

TEST_F(HttpFileOnLoopback, CredentialsFromTheURL) {
    SHttpFile file(&m_session);
    ASSERT_EQ(file.SetRequest(Wide("http://user:pass%20word@127.0.0.1:" +
                                   std::to_string(s_server->Port("plain")) + "/auth"),
                              u"GET"),
              0);
    ASSERT_EQ(file.Connect(0), 0);
    ASSERT_EQ(file.SendRequest(), 0);
    EXPECT_EQ(ReadAll(file), "welcome");
}

TEST_F(HttpFileOnLoopback, FailuresOfTheServer) {
    m_session.SetTimeouts(5000, 400);
    SHttpFile early(&m_session);
    ASSERT_EQ(Get(early, "/close-early"), 0);
    EXPECT_EQ(early.GetLength(), 1000u);
    EXPECT_EQ(ReadAll(early), "0123456789");
    EXPECT_EQ(early.QueryTransferResult(), 1);

    SHttpFile silent(&m_session);
    EXPECT_EQ(Get(silent, "/stall-head"), 1);
    char buffer[8];
    EXPECT_EQ(silent.Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(silent.QueryTransferResult(), 1);

    SHttpFile stalled(&m_session);
    ASSERT_EQ(Get(stalled, "/stall-body"), 0);
    EXPECT_EQ(ReadAll(stalled), "0123456789");
    EXPECT_EQ(stalled.QueryTransferResult(), 1);

    // A length past 32 bits is not passed on cut short.
    SHttpFile huge(&m_session);
    ASSERT_EQ(Get(huge, "/length-huge"), 0);
    uint64_t length = 0;
    EXPECT_EQ(huge.QueryContentLength(length), 1);
    EXPECT_EQ(huge.GetLength(), static_cast<uint64_t>(-1));
}

TEST_F(HttpFileOnLoopback, ResponsesLargerThanTheLimit) {
    SHttpFile announced(&m_session);
    announced.SetResponseLimit(1000);
    EXPECT_EQ(Get(announced, "/big?n=1001"), 1);
    EXPECT_EQ(ReadAll(announced), "");

    SHttpFile growing(&m_session);
    ASSERT_EQ(growing.SetResponseLimit(50), 0);
    ASSERT_EQ(Get(growing, "/chunked?n=20"), 0);
    EXPECT_LE(ReadAll(growing).size(), 50u);
    EXPECT_EQ(growing.QueryTransferResult(), 1);

    SHttpFile headers(&m_session);
    EXPECT_EQ(Get(headers, "/huge-header"), 1);
}

TEST_F(HttpFileOnLoopback, HttpsWithCertificateChecks) {
    struct Case {
        const char* server;
        int result;
    };
    for (const Case& c :
         {Case{"good", 0}, Case{"expired", 1}, Case{"untrusted", 1}, Case{"wrong-host", 1}}) {
        SCOPED_TRACE(c.server);
        SHttpFile file(&m_session);
        EXPECT_EQ(Get(file, "/hello", c.server), c.result);
        EXPECT_EQ(ReadAll(file), c.result == 0 ? "Hello, world!\n" : "");
    }
}

}  // namespace
