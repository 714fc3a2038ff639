// "HttpInputStream" against the loopback test server: the requests openURL
// and the step-by-step methods send (method, headers, body), the queries and
// their error texts, the dates, and the inherited reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/script_classes/script_class_test_support.h"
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

void RunHttpCases(const qgx_test::HttpTestServer& server, std::vector<ScriptCase> cases) {
    const std::string base = server.Url("");
    for (ScriptCase& c : cases) {
        for (size_t i = c.script.find("$U"); i != std::string::npos; i = c.script.find("$U", i)) {
            c.script.replace(i, 2, base);
            i += base.size();
        }
    }
    RunScriptCases(cases, {"TZ=UTC"});
}

}  // namespace

TEST(ODHttpInputStreamScript, Requests) {
    qgx_test::HttpTestServer server;
    ASSERT_TRUE(server.Start(false));
    const std::string echo = kHttpEcho;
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

TEST(ODHttpInputStreamScript, QueriesDatesAndReads) {
    qgx_test::HttpTestServer server;
    ASSERT_TRUE(server.Start(false));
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
