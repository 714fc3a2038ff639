// "HttpInputStream" against the loopback test server: the requests openURL
// and the step-by-step methods send (method, headers, body), the queries and
// their error texts, the dates, and the inherited reads; and the steps
// openURL and connect take on an HTTP file that logs them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/system/s_http_file.h"
#include "common/system/s_string.h"
#include "support/http_test_server.h"

using ScriptClassTest::RunScriptCases;
using ScriptClassTest::ScriptCase;

namespace {

// Reads the whole response of h into the SmartBufferFile m, then prints the
// request line, the Content-Type lines and the User-Agent line the server saw
// (without an agent of its own a request carries the default session's), the
// number of Content-Type lines and the body ("/echo" answers with them).
const char* const kHttpEcho =
    "SmartBufferFile m = new SmartBufferFile();\nbyte[] b = new byte[4096];\n"
    "int n = h.read(b);\nwhile (n > 0) { m.write(b, 0, n); n = h.read(b); }\nm.seek(0);\n"
    "print(m.readLine());\nint types = 0;\nString agent = \"\";\nString s = m.readLine();\n"
    "while (s.length() > 0) {\n"
    "  if (s.indexOf(\"User-Agent:\") == 0) agent = s;\n"
    "  if (s.indexOf(\"Content-Type:\") == 0) { print(s); types++; }\n"
    "  s = m.readLine();\n}\n"
    "print(agent);\nprint(types, \"[\" + m.readLine() + \"]\");\n";

// The cases come by value because their scripts are changed here: each "$U" becomes the server's
// address. Only the script is changed, so an expected output has to do without the address. The
// zone is fixed to UTC so that dates from GMT headers print with the same hour in any place.
void RunHttpCases(const qgx_test::HttpTestServer& server, std::vector<ScriptCase> cases) {
    const std::string base = server.Url("");
    for (ScriptCase& c : cases) {
        for (size_t i = c.script.find("$U"); i != std::string::npos; i = c.script.find("$U", i)) {
            c.script.replace(i, 2, base);
            // The search goes on behind the inserted address, so inserted text is not searched
            // again and the loop ends.
            i += base.size();
        }
    }
    RunScriptCases(cases, {"TZ=UTC"});
}

}  // namespace

// openURL picks the method by its arguments: GET without data, POST with data. With POST it adds
// the form Content-Type unless one is given. The step-by-step methods add none, hence the count 0
// even for a POST. The agent is also openURL's argument; without it the server sees the session's
// default.
TEST(ODHttpInputStreamScript, Requests) {
    qgx_test::HttpTestServer server;
    // Every case needs the server, so the test stops here if it does not start.
    ASSERT_TRUE(server.Start(false));
    // A std::string is needed because the cases append it to literals with +, which two plain
    // character pointers do not allow.
    const std::string echo = kHttpEcho;
    // Lengths are in bytes. "k=v&x=1" has 7 of them and is sent whole. With -1 the five bytes 61
    // 62 00 63 00 are cut at the first zero, giving "ab"; three bytes without a zero are sent in
    // full. A length past the end, 4 for 3 bytes, makes openURL return false before a request
    // exists, so queryStatusCode raises its error. In the last case setSendData refuses length 9,
    // but the same request still takes length 3 afterwards and sends "abc".
    RunHttpCases(
        server,
        {
            {"openURL with url and agent only: GET with User-Agent, no Content-Type",
             "HttpInputStream h = new HttpInputStream();\n"
             "print(h.openURL(\"$U/echo\", \"Agent/1\"), h.queryStatusCode());\n" +
                 echo,
             "true 200\nGET /echo\nUser-Agent: Agent/1\n0 []\n", ""},
            {"openURL with data and a length: POST as form data in UTF-8",
             "HttpInputStream h = new HttpInputStream();\n"
             "Uint8Pointer p = \"k=v&x=1\".encodeTo(String.encodingUTF8);\n"
             "print(h.openURL(\"$U/echo\", \"A\", p, 7));\n" +
                 echo,
             "true\nPOST /echo\nContent-Type: application/x-www-form-urlencoded; charset=utf-8\n"
             "User-Agent: A\n1 [k=v&x=1]\n",
             ""},
            {"openURL with a content type; the length cut at the first zero",
             "HttpInputStream h = new HttpInputStream();\nArrayBuffer a = new ArrayBuffer(5);\n"
             "Uint8Pointer p = new Uint8Pointer(a);\np[0] = 0x61;\np[1] = 0x62;\np[3] = 0x63;\n"
             "print(h.openURL(\"$U/echo\", null, p, -1, \"text/plain\"));\n" +
                 echo,
             "true\nPOST /echo\nContent-Type: text/plain\nUser-Agent: QGX-Engine/4\n1 [ab]\n", ""},
            {"without a zero the whole pointer; a length past it sends nothing",
             "HttpInputStream h = new HttpInputStream();\nArrayBuffer a = new ArrayBuffer(3);\n"
             "Uint8Pointer p = new Uint8Pointer(a);\np[0] = 0x61;\np[1] = 0x62;\np[2] = 0x63;\n"
             "print(h.openURL(\"$U/echo\", null, p, 4));\n"
             "try { h.queryStatusCode(); } catch (Exception e) { print(e); }\n"
             "print(h.openURL(\"$U/echo\", null, p));\n" +
                 echo,
             "false\nHTTP ステータスコードを取得できません\ntrue\nPOST /echo\n"
             "Content-Type: application/x-www-form-urlencoded; charset=utf-8\n"
             "User-Agent: QGX-Engine/4\n1 [abc]\n",
             ""},
            {"setRequest with the url alone uses GET",
             "HttpInputStream h = new HttpInputStream();\n"
             "print(h.setRequest(\"$U/echo\"), h.addHeader(\"X-Test: 1\"), h.addHeader(\"bad\"),"
             " h.connect(), h.sendRequest());\n" +
                 echo,
             "true true false true true\nGET /echo\nUser-Agent: QGX-Engine/4\n0 []\n", ""},
            {"setSendURLFormData encodes UTF-8; setSendData needs POST",
             // The byte order mark makes the script's own text UTF-8.
             "\xEF\xBB\xBFHttpInputStream h = new HttpInputStream();\n"
             "print(h.setRequest(\"$U/echo\", \"GET\"), h.setSendURLFormData(\"名前=値\"));\n"
             "print(h.setRequest(\"$U/echo\", \"POST\"), h.setSendURLFormData(\"名前=値\"),"
             " h.connect(), h.sendRequest());\n" +
                 echo,
             "true false\ntrue true true true\nPOST /echo\nUser-Agent: QGX-Engine/4\n0 [名前=値]\n",
             ""},
            {"setSendData with a length and without one",
             "HttpInputStream h = new HttpInputStream();\n"
             "Uint8Pointer p = \"abcdef\".encodeTo(String.encodingUTF8);\n"
             "print(h.setRequest(\"$U/echo\", \"POST\"), h.setSendData(p, 9), h.setSendData(p, 3),"
             " h.connect(), h.sendRequest());\n" +
                 echo,
             "true false true true true\nPOST /echo\nUser-Agent: QGX-Engine/4\n0 [abc]\n", ""},
        });
}

// The query part of the "/respond" address tells the server which status, body and headers to
// answer with. A 404 still makes openURL return true, so the result says that a response came and
// not that the status was a good one. A header the response lacks raises the query's error and
// does not give an empty value.
TEST(ODHttpInputStreamScript, QueriesDatesAndReads) {
    qgx_test::HttpTestServer server;
    ASSERT_TRUE(server.Start(false));
    // The body "abc" reads as 97 98 99 and then -1 at the end. The refused readLine takes nothing
    // from the stream, so the read after it still starts at the first byte, 72. After close the
    // object is no longer accepted as a stream, and both read and queryStatusCode fail on this.
    // The Date header follows the server's clock, so only its year is checked; the Last-Modified
    // header is fixed, and its Tuesday is day 2 counted from Sunday as 0.
    RunHttpCases(
        server,
        {
            {"queries of a response",
             "HttpInputStream h = new HttpInputStream();\n"
             "print(h.openURL(\"$U/respond?status=404&body=abc&h=Content-Type:text/"
             "x;%20charset=sjis\","
             " \"A\"));\n"
             "print(h.queryStatusCode(), h.queryContentLength(), h.queryContentType(),"
             " h.queryContentTypeCharset());\n"
             "try { h.queryContentTransferEncoding(); } catch (Exception e) { print(e); }\n"
             "try { h.queryContentLastModified(); } catch (Exception e) { print(e); }\n"
             "print(h.read(), h.read(), h.read(), h.read());\n",
             "true\n404 3 text/x; charset=sjis sjis\n"
             "HTTP コンテンツ転送エンコーディングを取得できません\n"
             "HTTP 最終更新日時を取得できません\n97 98 99 -1\n",
             ""},
            {"the date queries give Dates of the headers",
             "HttpInputStream h = new HttpInputStream();\n"
             "print(h.openURL(\"$U/"
             "respond?h=Last-Modified:Tue,%2015%20Nov%201994%2008:12:31%20GMT\","
             " \"A\"));\n"
             "Date d = h.queryContentLastModified();\nprint(d, d.getDay());\n"
             "Date now = h.queryContentDate();\nprint(now.getFullYear() >= 2024);\n",
             "true\n1994/11/15 08:12:31.000 2\ntrue\n", ""},
            {"a query before any request raises its text and returns nothing",
             "HttpInputStream h = new HttpInputStream();\n"
             "try { print(h.queryStatusCode()); } catch (Exception e) { print(e); }\n"
             "try { h.queryContentLength(); } catch (Exception e) { print(e); }\n"
             "try { h.queryContentType(); } catch (Exception e) { print(e); }\n"
             "try { h.queryContentTypeCharset(); } catch (Exception e) { print(e); }\n"
             "try { h.queryContentDate(); } catch (Exception e) { print(e); }\n",
             "HTTP ステータスコードを取得できません\nHTTP コンテンツ長を取得できません\n"
             "HTTP コンテンツタイプを取得できません\nHTTP コンテンツ文字セットを取得できません\n"
             "HTTP コンテンツ日付を取得できません\n",
             ""},
            {"readLine is refused, read works; a closed stream",
             "HttpInputStream h = new HttpInputStream();\nh.openURL(\"$U/hello\", \"A\");\n"
             "try { h.readLine(); } catch (Exception e) { print(e); }\n"
             "byte[] b = new byte[5];\nprint(h.read(b), b[0], h instanceof InputStream);\n"
             "h.close();\ntry { h.read(); } catch (Exception e) { print(e); }\n"
             "try { h.queryStatusCode(); } catch (Exception e) { print(e); }\n",
             "readLine の this が InputStream ではありません\n5 72 true\n"
             "this が InputStream ではありません\nthis が HttpInputStream ではありません\n",
             ""},
            {"a URL without a scheme fails as false",
             "HttpInputStream h = new HttpInputStream();\n"
             "print(h.openURL(\"nowhere\", \"A\"), h.setRequest(\"nowhere\"));\n",
             "false false\n", ""},
        });
}

namespace {

// An HTTP file that answers nothing and logs the calls it gets.
class HttpRecordingFile : public SSystem::SHttpFileInterface {
public:
    // The log is not reset between requests, so the one comparison at the end covers the calls of
    // all of them in order.
    std::vector<std::string> m_log;
    // Each unit is cut to one char, which is enough for the ASCII texts of this test. A null
    // pointer is logged as "(null)", so a missing method or address shows in the comparison and is
    // not read through.
    static std::string Narrow(const char16_t* p) {
        if (p == nullptr) {
            return "(null)";
        }
        std::string text;
        for (; *p != 0; ++p) {
            text += static_cast<char>(*p);
        }
        return text;
    }
    int SetRequest(const char16_t* pwszURL, const char16_t* pwszMethod) override {
        m_log.push_back("SetRequest " + Narrow(pwszURL) + " " + Narrow(pwszMethod));
        // 0 reports success. The steps that make up a request all return it, so the caller has no
        // reason to stop early and the whole sequence reaches the log.
        return 0;
    }
    int SetSendData(const void* pData, int64_t nSize) override {
        // A negative size means text that ends at a zero byte, so its length is counted; otherwise
        // exactly nSize bytes are logged and no closing zero is needed.
        const size_t n =
            nSize < 0 ? std::strlen(static_cast<const char*>(pData)) : static_cast<size_t>(nSize);
        m_log.push_back("SetSendData " + std::string(static_cast<const char*>(pData), n));
        return 0;
    }
    int AddHeader(const char16_t* pwszLine) override {
        m_log.push_back("AddHeader " + Narrow(pwszLine));
        return 0;
    }
    int Connect(uint32_t nFlags) override {
        // The flags are logged as a number so that the comparison can tell openURL's 1 from
        // connect's 0.
        m_log.push_back("Connect " + std::to_string(nFlags));
        return 0;
    }
    int SendRequest() override {
        m_log.push_back("SendRequest");
        return 0;
    }
    // The queries report failure and leave their output arguments alone, since no response stands
    // behind this file. The request steps under test do not need them.
    int QueryStatusCode(uint32_t&) override { return 1; }
    int QueryContentLength(uint64_t&) override { return 1; }
    int QueryContentType(SSystem::SString&) override { return 1; }
    int QueryContentTransferEncoding(SSystem::SString&) override { return 1; }
    int QueryContentDate(SSystem::DATE_TIME&) override { return 1; }
    int QueryContentLastModified(SSystem::DATE_TIME&) override { return 1; }
    int SetResponseLimit(uint64_t) override { return 0; }
    int QueryTransferResult() override { return 0; }
    // Reading gives 0 bytes, which makes the body look empty from the start.
    uint32_t Read(void*, uint32_t) override { return 0; }
    uint32_t Write(const void*, uint32_t) override { return 0; }
    SSystem::SFileInterface* Duplicate() override { return nullptr; }
    bool IsSeekable() override { return false; }
    uint64_t GetLength() override { return 0; }
    uint64_t Seek(int64_t, int32_t) override { return 0; }
    uint64_t GetPosition() override { return 0; }
    int SetEndOfFile() override { return 1; }
};

}  // namespace

// openURL makes the whole request with the reload flag; connect passes 0.
TEST(ODHttpInputStreamMachine, TheStepsOfARequest) {
    // No server takes part here: the stream gets a recording file in place of a real connection,
    // so flags and the order of calls can be checked, which an answer from a server would not
    // show.
    Ondrel::odRegisterScriptClassLibrary();
    Ondrel::ODVirtualMachine vm;
    vm.Initialize(0x03);
    Ondrel::ODContext* pContext = vm.GetMainContext();
    // Nothing here deletes this file; it is handed to the stream below. The pointer is kept in its
    // own type to read the log, which has to happen before the stream is released.
    auto* pFile = new HttpRecordingFile;
    Ondrel::ODObject* pStream = Ondrel::odNewNativeObject(
        pContext, u"HttpInputStream", static_cast<SSystem::SFileOpener*>(pFile), true);
    ASSERT_NE(pStream, nullptr);
    // Calls a method by name on the stream and reduces the result to true or false. No result
    // counts as false. A pending exception is cleared, so each call starts without the error of
    // the one before, and a failure shows up in the EXPECT_TRUE at the call.
    auto call = [&](const char16_t* pwszMethod, std::vector<Ondrel::ODObject*> args) {
        Ondrel::ODObject* pResult = pContext->CallMethod(
            pStream, pwszMethod, args.data(), static_cast<int32_t>(args.size()), 0, nullptr);
        const bool bTrue = pResult != nullptr && pResult->Dereference()->IsTrue();
        pContext->ReleaseObject(pResult);
        pContext->ClearException();
        return bTrue;
    };
    // The arguments are made once and shared by several calls; a call does not use up the test's
    // references, so they are released together at the end. The third is the encoded bytes of "ab"
    // and the fourth its length, 2.
    std::vector<Ondrel::ODObject*> values = {
        pContext->NewString(SSystem::SString(u"http://h/p")),
        pContext->NewString(SSystem::SString(u"Agent")),
        pContext->EvaluateText(u"\"ab\".encodeTo(1)", nullptr, nullptr),
        pContext->NewInteger(2, Ondrel::ODInteger::widthS64),
    };
    // With address and agent alone openURL makes four calls: a GET request, the User-Agent header,
    // the connection and the sending. No data and no Content-Type are set.
    EXPECT_TRUE(call(u"openURL", {values[0], values[1]}));
    // Data and a length turn this into a POST of six calls. The data is set right after the
    // request, then the Content-Type line and the User-Agent line are added, all before the
    // connection is made.
    EXPECT_TRUE(call(u"openURL", {values[0], values[1], values[2], values[3]}));
    // From here the script-level steps are called singly. Each adds just its own entry: setRequest
    // falls back to GET, and no User-Agent line appears because no agent was given.
    EXPECT_TRUE(call(u"setRequest", {values[0]}));
    EXPECT_TRUE(call(u"connect", {}));
    EXPECT_TRUE(call(u"sendRequest", {}));
    // The lists are compared as a whole, 4 + 6 + 3 = 13 entries, so an extra, missing or reordered
    // step fails just as a wrong argument does.
    EXPECT_EQ(pFile->m_log,
              (std::vector<std::string>{
                  "SetRequest http://h/p GET", "AddHeader User-Agent: Agent", "Connect 1",
                  "SendRequest", "SetRequest http://h/p POST", "SetSendData ab",
                  "AddHeader Content-Type: application/x-www-form-urlencoded; charset=utf-8",
                  "AddHeader User-Agent: Agent", "Connect 1", "SendRequest",
                  "SetRequest http://h/p GET", "Connect 0", "SendRequest"}));
    for (Ondrel::ODObject* pValue : values) {
        pContext->ReleaseObject(pValue);
    }
    // The stream goes last, after the final look at pFile's log; pFile is not to be used after
    // this line.
    pContext->ReleaseObject(pStream);
}
