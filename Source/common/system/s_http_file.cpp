/*
 * Runs HTTP and FTP requests behind a file-like interface, with sessions that hold the root handle
 * the transfers need. A request moves through fixed stages: SetRequest splits the URL, SetSendData
 * and AddHeader collect the body and header lines, Connect opens a connection from the session's
 * root, and SendRequest opens the request and sends what was collected. The query methods and Read
 * then work on that request handle and fail or return 0 until it exists. SHttpFile owns a
 * SInternetFile and passes the calls on to it, while sessions sit in a linked list that shares one
 * mutex with the default-session pointer.
 */
#include "common/system/s_http_file.h"

#include <cstring>
#include <mutex>
#include <string>

#include "common/system/s_string_parser.h"
#include "common/system/s_text_encoding.h"
#include "platform/net/http.h"
#include "platform/net/http_date.h"

// SHttpFile gets a hand-written class record below instead of this macro, because its IsKindOf and
// DynamicCast also ask the file it owns.
VSL_IMPLEMENT_DYNAMIC(SSystem::SInternetSession, "SSystem::SInternetSession", SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(SSystem::SHttpFileInterface, "SSystem::SHttpFileInterface",
                      SSystem::SFileInterface)
VSL_IMPLEMENT_DYNAMIC(SSystem::SInternetFile, "SSystem::SInternetFile", SSystem::SHttpFileInterface)
VSLRuntimeClass SSystem::SHttpFile::m_RuntimeClass = {
    "SSystem::SHttpFile", &SSystem::SHttpFileInterface::m_RuntimeClass, nullptr};

namespace SSystem {

namespace {

// The agent name of the default session.
const char16_t kDefaultAgent[] = u"QGX-Engine/4";

// Guards the list of sessions and the default session.
std::mutex& SessionListMutex() {
    // A function-local static is built on first use, so a session constructed during static
    // initialisation already finds a working mutex. Its construction also finishes before that
    // session's does, so it is destroyed later and the session's destructor can still lock it.
    static std::mutex mutex;
    return mutex;
}

// Converts text to the byte strings the platform calls take. The returned string is a copy that
// ends at the first zero byte and does not depend on the local array; a null result of ToAnsi
// becomes an empty string.
std::string ToNarrow(const SString& str) {
    SArray<uint8_t> bytes;
    uint8_t* p = str.ToAnsi(bytes);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

// Methods and schemes are compared through this function, so "HTTPS" and "https" lead to the same
// port and flags.
bool EqualsNoCaseAscii(const SString& str, const char16_t* pText) {
    return str.CompareTextNoCase(pText) == 0;
}

// Gives 0 to 15 for a hexadecimal digit of either case, for example 'c' gives 99 - 97 + 10 = 12.
// The -1 for other bytes is what ends an escape in PercentDecode, so it must stay distinct from
// the digit 0.
int HexDigit(uint8_t ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    return -1;
}

// Percent escapes of a user name or password: up to two hexadecimal digits
// after "%" give a byte (an escape of value 0 stays "%"); the bytes are
// UTF-8.
SString PercentDecode(const SString& str) {
    // Escapes are resolved on bytes and decoded as UTF-8 only at the end, because one character
    // may be spread over several escapes: "%C3%A9" is two bytes but one letter.
    SArray<uint8_t> bytes;
    vslEncodeText(bytes, encodingUTF8, str.GetText(), static_cast<int>(str.GetLength()));
    SArray<uint8_t> out;
    const uint8_t* p = bytes.GetData();
    uint32_t n = bytes.GetLength();
    for (uint32_t i = 0; i < n;) {
        if (p[i] != '%') {
            out.AddElement(p[i++]);
            continue;
        }
        ++i;
        int value = 0;
        // Takes at most two digits and stops early at the end of the text or at another character.
        // "%40" gives 4 * 16 + 0 = 64, which is "@"; "%4g" gives the byte 4 and leaves "g" as
        // ordinary text.
        for (int k = 0; k < 2 && i < n && HexDigit(p[i]) >= 0; ++k) {
            value = value * 16 + HexDigit(p[i++]);
        }
        // A "%" without digits after it also arrives here with value 0, so "5%" stays "5%".
        out.AddElement(value != 0 ? static_cast<uint8_t>(value) : static_cast<uint8_t>('%'));
    }
    SString result;
    vslDecodeText(result, encodingUTF8, out.GetData(), static_cast<int>(out.GetLength()));
    return result;
}

// Copies field by field with no time zone conversion. The date queries call it only after parsing
// has succeeded, so the caller's value is unchanged when they fail.
void CopyDate(const Platform::HttpDate& from, DATE_TIME& dt) {
    dt.m_nYear = from.year;
    dt.m_nMonth = from.month;
    dt.m_nDay = from.day;
    dt.m_nDayOfWeek = from.dayOfWeek;
    dt.m_nHour = from.hour;
    dt.m_nMinute = from.minute;
    dt.m_nSecond = from.second;
    dt.m_nMillisecond = from.millisecond;
}

// Header names of the levels that name one header.
const char* HeaderOfLevel(uint32_t nLevel) {
    // The version, status and raw-header levels are missing here on purpose: QueryInfoString
    // builds those itself and asks this table only for the remaining levels.
    switch (nLevel) {
        case SInternetFile::infoMimeVersion:
            return "MIME-Version";
        case SInternetFile::infoContentType:
            return "Content-Type";
        case SInternetFile::infoContentTransferEncoding:
            return "Content-Transfer-Encoding";
        case SInternetFile::infoContentId:
            return "Content-ID";
        case SInternetFile::infoContentDescription:
            return "Content-Description";
        case SInternetFile::infoContentLength:
            return "Content-Length";
        case SInternetFile::infoContentLanguage:
            return "Content-Language";
        case SInternetFile::infoAllow:
            return "Allow";
        case SInternetFile::infoPublic:
            return "Public";
        case SInternetFile::infoDate:
            return "Date";
        case SInternetFile::infoExpires:
            return "Expires";
        case SInternetFile::infoLastModified:
            return "Last-Modified";
        case SInternetFile::infoMessageId:
            return "Message-ID";
        case SInternetFile::infoUri:
            return "URI";
        case SInternetFile::infoDerivedFrom:
            return "Derived-From";
        case SInternetFile::infoCost:
            return "Cost";
        case SInternetFile::infoLink:
            return "Link";
        case SInternetFile::infoPragma:
            return "Pragma";
        case SInternetFile::infoConnection:
            return "Connection";
        case SInternetFile::infoContentEncoding:
            return "Content-Encoding";
        case SInternetFile::infoLocation:
            return "Location";
        case SInternetFile::infoRetryAfter:
            return "Retry-After";
        case SInternetFile::infoServer:
            return "Server";
        case SInternetFile::infoWWWAuthenticate:
            return "WWW-Authenticate";
        case SInternetFile::infoAcceptRanges:
            return "Accept-Ranges";
        case SInternetFile::infoSetCookie:
            return "Set-Cookie";
        default:
            // Null marks a level that names no single header; QueryInfoString turns it into a
            // failure.
            return nullptr;
    }
}

}  // namespace

// -------------------------------------------------------- SInternetSession

SInternetSession* SInternetSession::m_pisDefault = nullptr;
SInternetSession* SInternetSession::m_pisFirst = nullptr;

// Every session links itself in at the head of the list, under the mutex. Code that already holds
// the mutex must therefore not construct a session, since std::mutex cannot be locked twice by one
// thread.
SInternetSession::SInternetSession() {
    std::lock_guard<std::mutex> lock(SessionListMutex());
    m_pisNext = m_pisFirst;
    m_pisFirst = this;
}

SInternetSession::~SInternetSession() {
    Close();
    std::lock_guard<std::mutex> lock(SessionListMutex());
    // Walks the links rather than the nodes, so pp addresses either m_pisFirst or some session's
    // m_pisNext. Unlinking the head then needs no special case.
    for (SInternetSession** pp = &m_pisFirst; *pp != nullptr; pp = &(*pp)->m_pisNext) {
        if (*pp == this) {
            *pp = m_pisNext;
            break;
        }
    }
    // Clears the shared pointer so that files without a session of their own find null instead of
    // a destroyed object.
    if (m_pisDefault == this) {
        m_pisDefault = nullptr;
    }
}

// Opening is not repeatable: a session that has a root returns 1 and keeps it, whatever agent name
// is passed. Close must come first to change the name.
int SInternetSession::Open(const char16_t* pwszAgent) {
    if (m_hRoot != nullptr) {
        return 1;
    }
    std::string agent = pwszAgent != nullptr ? ToNarrow(SString(pwszAgent)) : std::string();
    m_hRoot = Platform::HttpSession::Open(agent.c_str());
    return m_hRoot != nullptr ? 0 : 1;
}

void SInternetSession::Close() {
    // Without clearing this flag, the next GetRootHandle would quietly open a new root for a
    // session that was just closed. After Close, only an explicit Open brings the root back.
    m_bOpenOnUse = false;
    delete m_hRoot;
    m_hRoot = nullptr;
}

int SInternetSession::SetTimeouts(int nConnectMs, int nReceiveMs) {
    // Goes through GetRootHandle rather than testing m_hRoot, so that a setting made on the
    // default session opens its root if no request has done so yet.
    if (GetRootHandle() == nullptr) {
        return 1;
    }
    m_hRoot->SetTimeouts(nConnectMs, nReceiveMs);
    return 0;
}

int SInternetSession::SetCertificateAuthorityFile(const char16_t* pwszPath) {
    if (GetRootHandle() == nullptr) {
        return 1;
    }
    m_hRoot->SetCertificateAuthorityFile(pwszPath != nullptr ? ToNarrow(SString(pwszPath))
                                                             : std::string());
    return 0;
}

Platform::HttpSession* SInternetSession::GetRootHandle() const {
    if (m_hRoot == nullptr && m_bOpenOnUse) {
        std::lock_guard<std::mutex> lock(SessionListMutex());
        if (m_hRoot == nullptr) {
            // Tried again at every use until it opens (the HTTP module may
            // be missing); the reason goes to the debug output.
            m_hRoot = Platform::HttpSession::Open(ToNarrow(m_strAgentOnUse).c_str());
        }
    }
    return m_hRoot;
}

int SInternetSession::OpenDefaultSession() {
    // Created before the lock is taken, because the constructor locks the same mutex.
    auto* pSession = new SInternetSession();
    pSession->m_bOpenOnUse = true;
    pSession->m_strAgentOnUse = SString(kDefaultAgent);
    SInternetSession* pExtra = nullptr;
    {
        // The first session stored wins. A later call finds the pointer set, discards its own
        // session and still returns 0, so repeated set-up does no harm to the existing default.
        std::lock_guard<std::mutex> lock(SessionListMutex());
        if (m_pisDefault == nullptr) {
            m_pisDefault = pSession;
        } else {
            pExtra = pSession;  // another thread was first
        }
    }
    // Deleted outside the locked block because the destructor takes the mutex too. In the usual
    // case the pointer is null and the delete does nothing.
    delete pExtra;
    return 0;
}

void SInternetSession::CloseDefaultSession() {
    SInternetSession* pSession;
    {
        // The pointer is taken and cleared under the lock, but the session is deleted after it is
        // released: ~SInternetSession locks the same mutex and would otherwise wait for itself.
        std::lock_guard<std::mutex> lock(SessionListMutex());
        pSession = m_pisDefault;
        m_pisDefault = nullptr;
    }
    delete pSession;
}

// ------------------------------------------------------ SHttpFileInterface

int SHttpFileInterface::QueryContentCharset(SString& strCharset) {
    // Works from the virtual QueryContentType, so it serves each implementation of the interface.
    // For "text/html;charset=utf-8" it moves to the ";", accepts "charset" and "=", then reads
    // "utf-8". A different first parameter makes it return 1.
    SString strType;
    if (QueryContentType(strType) != 0) {
        return 1;
    }
    SStringParser parser(strType);
    if (!parser.SeekText(u";") || parser.AcceptChar(u";") == 0 || !parser.AcceptToken(u"charset") ||
        parser.AcceptChar(u"=") == 0) {
        return 1;
    }
    if (parser.AcceptChar(u"\"") != 0) {
        // A quoted string: up to the closing mark, which must be there.
        if (parser.ReadEnclosedString(strCharset, u'"', SStringParser::ctrlNoEscInDQuote) == 0) {
            return 1;
        }
        return 0;
    }
    // A token: up to a blank, ";" or ",".
    parser.MarkIndex();
    // Stops at control characters and blanks as well as at the separators, so "charset=utf-8;x=1"
    // yields "utf-8".
    while (!parser.IsEnd()) {
        char16_t wch = parser.PeekChar();
        if (wch <= 0x20 || wch == u';' || wch == u',') {
            break;
        }
        parser.NextChar();
    }
    strCharset = parser.SubStringFromMark();
    // "charset=" with nothing after it counts as a failure, and the output is then empty.
    return strCharset.IsEmpty() ? 1 : 0;
}

int SHttpFileInterface::OpenRequest(const char16_t* pwszURL, const char16_t* pwszUserAgent,
                                    const void* pData, int64_t nSize,
                                    const char16_t* pwszContentType, uint32_t nFlags) {
    int nResult;
    // A negative size with data still selects POST, since SetSendData measures the text itself.
    // Data with size 0 is sent as a GET.
    if (pData != nullptr && nSize != 0) {
        // The order matters: SetSendData refuses to work unless the method is already POST, so
        // SetRequest has to succeed first. The || stops at the first failure and keeps its code in
        // nResult.
        if ((nResult = SetRequest(pwszURL, u"POST")) != 0 ||
            (nResult = SetSendData(pData, nSize)) != 0) {
            return nResult;
        }
        SString strHeader(u"Content-Type: ");
        if (pwszContentType != nullptr) {
            strHeader.AppendText(pwszContentType);
        } else {
            strHeader.AppendText(u"application/x-www-form-urlencoded; charset=utf-8");
        }
        if ((nResult = AddHeader(strHeader)) != 0) {
            return nResult;
        }
    } else if ((nResult = SetRequest(pwszURL, u"GET")) != 0) {
        return nResult;
    }
    // Headers have to be added before SendRequest, which builds the header block once. With a null
    // agent no User-Agent line is added here.
    if (pwszUserAgent != nullptr) {
        SString strHeader(u"User-Agent: ");
        strHeader.AppendText(pwszUserAgent);
        if ((nResult = AddHeader(strHeader)) != 0) {
            return nResult;
        }
    }
    if ((nResult = Connect(nFlags)) != 0) {
        return nResult;
    }
    return SendRequest();
}

int SHttpFileInterface::SetSendText(const char16_t* pwszText, int nEncoding) {
    SArray<uint8_t> bytes;
    // Null text is treated as empty text. The method must already be POST, as SetSendData
    // requires.
    uint32_t nCount = vslEncodeText(bytes, nEncoding, pwszText != nullptr ? pwszText : u"");
    static const uint8_t kNothing = 0;
    // Empty text passes a valid pointer with size 0, so the body becomes empty and the request
    // still gets "Content-Length: 0".
    return SetSendData(nCount != 0 ? bytes.GetData() : &kNothing, nCount);
}

// ----------------------------------------------------------- SInternetFile

SInternetFile::SInternetFile(SInternetSession* pSession) : m_pSession(pSession) {}

// The request was opened from the connection, so it is released first. The session is only
// referred to and is not deleted here.
SInternetFile::~SInternetFile() {
    delete m_hRequest;
    m_hRequest = nullptr;
    delete m_hConnection;
    m_hConnection = nullptr;
}

// Splits the URL into its parts without contacting anything. A URL lacking "://" returns 1 before
// any field is changed; otherwise all parts are overwritten, so nothing of an earlier URL remains.
// Headers and body are kept.
int SInternetFile::SetRequest(const char16_t* pwszURL, const char16_t* pwszMethod) {
    SString strURL(pwszURL != nullptr ? pwszURL : u"");
    int nSchemeEnd = strURL.Find(u"://");
    if (nSchemeEnd < 0) {
        return 1;
    }
    m_strMethod.AssignText(pwszMethod != nullptr ? pwszMethod : u"");
    m_strScheme = strURL.Left(nSchemeEnd);
    int nAuthority = nSchemeEnd + 3;
    // The search starts after "://", so the slashes of the scheme separator are not mistaken for
    // the start of the path.
    int nSlash = strURL.FindChar(u'/', nAuthority);
    SString strAuthority =
        nSlash < 0 ? strURL.Middle(nAuthority) : strURL.Middle(nAuthority, nSlash - nAuthority);
    m_strPath = nSlash < 0 ? SString() : strURL.Middle(nSlash);
    // The request needs a path, so a URL that ends after the host asks for "/".
    if (m_strPath.IsEmpty()) {
        m_strPath.AssignText(u"/");
    }
    int nAt = strAuthority.FindChar(u'@');
    if (nAt >= 0) {
        // A colon counts as the user and password separator only when it stands before the "@";
        // one after it belongs to the port. With "u:a%40b@h:8080" the colon is at 1 and the "@" at
        // 7, giving user "u" and password "a@b".
        int nColon = strAuthority.FindChar(u':');
        if (nColon >= 0 && nColon < nAt) {
            // Decoding comes after the split, so an escaped "@" or ":" inside the name or password
            // does not act as a separator.
            m_strUser = PercentDecode(strAuthority.Left(nColon));
            m_strPassword = PercentDecode(strAuthority.Middle(nColon + 1, nAt - nColon - 1));
        } else {
            m_strUser = PercentDecode(strAuthority.Left(nAt));
            m_strPassword = SString();
        }
        strAuthority = strAuthority.Middle(nAt + 1);
    } else {
        m_strUser = SString();
        m_strPassword = SString();
    }
    // The user part is gone by now, so a colon found here starts the port: "h:8080" gives host "h"
    // and port text "8080". The text is checked only later, in GetConnectPort.
    int nPortColon = strAuthority.FindChar(u':');
    if (nPortColon >= 0) {
        m_strPort = strAuthority.Middle(nPortColon + 1);
        m_strHost = strAuthority.Left(nPortColon);
    } else {
        m_strPort = SString();
        m_strHost = strAuthority;
    }
    return 0;
}

int SInternetFile::SetSendData(const void* pData, int64_t nSize) {
    // Only a POST carries a body, so SetRequest must have been called with that method before
    // this.
    if (!EqualsNoCaseAscii(m_strMethod, u"POST")) {
        return 1;
    }
    if (nSize < 0) {
        nSize = pData != nullptr
                    ? static_cast<int64_t>(std::strlen(static_cast<const char*>(pData)))
                    : 0;
    }
    // The array count is 32 bits wide, so the size is checked before it is narrowed; the largest
    // accepted is 0xFFFFFFFE. Null data is accepted only together with size 0.
    if (nSize >= 0xFFFFFFFFLL || (pData == nullptr && nSize != 0)) {
        return 1;
    }
    auto nCount = static_cast<uint32_t>(nSize);
    SArray<uint8_t> bytes;
    bytes.SetCount(nCount);
    // The array may come out shorter than asked for. Filling a local array first means that this
    // failure leaves the previous body in place.
    if (bytes.GetLength() != nCount) {
        return 1;
    }
    if (nCount != 0) {
        std::memcpy(bytes.GetData(), pData, nCount);
    }
    m_bytesBody = static_cast<SArray<uint8_t>&&>(bytes);
    SString strHeader(u"Content-Length: ");
    strHeader.Append(SString::FromInteger(static_cast<int64_t>(nCount)));
    // The length line is stored along with the caller's headers, so it goes out with them in the
    // header block.
    return AddHeader(strHeader);
}

int SInternetFile::AddHeader(const char16_t* pwszLine) {
    if (pwszLine == nullptr) {
        return 1;
    }
    SString strLine(pwszLine);
    int nColon = strLine.FindChar(u':');
    if (nColon < 0) {
        return 1;
    }
    // The name before the colon is the key and the whole line is the value: "Accept: text/html" is
    // stored under "Accept". A line without a colon was refused above, since it would have no key.
    SString strName = strLine.Left(nColon);
    return m_mapHeaders.SetAt(strName.GetText(), new SString(strLine)) >= 0 ? 0 : 1;
}

// A file without its own session looks up the default each time, so it uses whichever default
// exists when Connect runs. With no default the result is null and Connect fails.
Platform::HttpSession* SInternetFile::RootHandle() const {
    if (m_pSession != nullptr) {
        return m_pSession->GetRootHandle();
    }
    SInternetSession* pDefault = SInternetSession::m_pisDefault;
    return pDefault != nullptr ? pDefault->GetRootHandle() : nullptr;
}

int32_t SInternetFile::GetConnectPort() const {
    int32_t nPort = 0;
    if (EqualsNoCaseAscii(m_strScheme, u"http")) {
        nPort = 80;
    } else if (EqualsNoCaseAscii(m_strScheme, u"https")) {
        nPort = 443;
    } else if (EqualsNoCaseAscii(m_strScheme, u"ftp")) {
        nPort = 21;
    }
    if (!m_strPort.IsEmpty()) {
        bool bError = true;
        int64_t nValue = m_strPort.ParseInteger(10, true, &bError);
        // A port that parses replaces the scheme's default, while text that does not parse leaves
        // the default in force. For "http", "8080" gives 8080 and "70000" gives -1.
        if (!bError) {
            nPort = nValue >= 1 && nValue <= 65535 ? static_cast<int32_t>(nValue) : -1;
        }
    }
    return nPort;
}

int SInternetFile::Connect(uint32_t nFlags) {
    // One object makes one connection. Another request needs a new object, which Duplicate can
    // supply.
    if (m_hConnection != nullptr) {
        return 1;
    }
    Platform::HttpSession* hRoot = RootHandle();
    int32_t nPort = GetConnectPort();
    // Only a negative port is refused; 0, for a scheme without a default, is passed on. The cast
    // to 16 bits below relies on this check.
    if (hRoot == nullptr || nPort < 0) {
        return 1;
    }
    // Kept for SendRequest, which turns the reload flag into a flag of the request.
    m_nConnectFlags = nFlags;
    Platform::HttpService service = EqualsNoCaseAscii(m_strScheme, u"ftp")
                                        ? Platform::HttpService::ftp
                                        : Platform::HttpService::http;
    m_hConnection =
        Platform::HttpConnection::Open(hRoot, ToNarrow(m_strHost), static_cast<uint16_t>(nPort),
                                       ToNarrow(m_strUser), ToNarrow(m_strPassword), service);
    return m_hConnection != nullptr ? 0 : 1;
}

SString SInternetFile::GetHeaderBlock() const {
    SString strBlock;
    for (uint32_t i = 0; i < m_mapHeaders.GetLength(); ++i) {
        const SString* pLine = m_mapHeaders[i]->m_value;
        if (pLine == nullptr) {
            continue;
        }
        strBlock.Append(*pLine);
        // A line added with its own line end is not ended twice, as a blank line would close the
        // headers early. The test for an empty line comes first because there would be no last
        // character to look at.
        if (pLine->IsEmpty() || pLine->GetAtFromEnd(0) != u'\n') {
            strBlock.AppendText(u"\r\n");
        }
    }
    return strBlock;
}

int SInternetFile::SendRequest() {
    // Needs a successful Connect and runs once per object. The handle is kept even when sending
    // fails, so a second call returns 1 rather than trying again.
    if (m_hRequest != nullptr || m_hConnection == nullptr) {
        return 1;
    }
    uint32_t nFlags = Platform::kHttpFlagExistingConnect;
    if (EqualsNoCaseAscii(m_strScheme, u"https")) {
        nFlags |= Platform::kHttpFlagSecure;
    }
    if ((m_nConnectFlags & SHTTP_CONNECT_RELOAD) != 0) {
        nFlags |= Platform::kHttpFlagReload;
    }
    m_hRequest = Platform::HttpRequest::Open(m_hConnection, ToNarrow(m_strMethod),
                                             ToNarrow(m_strPath), nFlags);
    if (m_hRequest == nullptr) {
        return 1;
    }
    // Set before Send so that the limit already applies while the response's headers come in. It
    // may have been stored long before, when no request existed.
    m_hRequest->SetResponseLimit(m_nResponseLimit);
    std::string headers = ToNarrow(GetHeaderBlock());
    return m_hRequest->Send(headers, m_bytesBody.GetData(), m_bytesBody.GetLength()) ? 0 : 1;
}

int SInternetFile::QueryStatusCode(uint32_t& nCode) {
    uint32_t nStatus = 0;
    if (m_hRequest == nullptr || !m_hRequest->QueryStatusCode(nStatus)) {
        return 1;
    }
    nCode = nStatus;
    return 0;
}

// The output is written only on success. A header of "4294967296" is one above the 32-bit maximum
// and returns 1, which GetLength reports as an unknown length.
int SInternetFile::QueryContentLength(uint64_t& nLength) {
    std::string value;
    uint64_t nValue = 0;
    // A length that does not fit the 32-bit query fails rather than wraps.
    if (m_hRequest == nullptr || !m_hRequest->QueryHeader("Content-Length", value) ||
        !Platform::ParseHttpDecimal(value, nValue) || nValue > 0xFFFFFFFFu) {
        return 1;
    }
    nLength = nValue;
    return 0;
}

int SInternetFile::QueryContentType(SString& strType) {
    return QueryInfoString(strType, infoContentType);
}

int SInternetFile::QueryContentTransferEncoding(SString& strEncoding) {
    return QueryInfoString(strEncoding, infoContentTransferEncoding);
}

int SInternetFile::QueryContentDate(DATE_TIME& dt) {
    std::string value;
    Platform::HttpDate date{};
    // A missing request, a missing header and a date that cannot be parsed all give the same
    // result, 1.
    if (m_hRequest == nullptr || !m_hRequest->QueryHeader("Date", value) ||
        !Platform::ParseHttpDate(value.data(), value.size(), date)) {
        return 1;
    }
    CopyDate(date, dt);
    return 0;
}

int SInternetFile::QueryContentLastModified(DATE_TIME& dt) {
    std::string value;
    Platform::HttpDate date{};
    if (m_hRequest == nullptr || !m_hRequest->QueryHeader("Last-Modified", value) ||
        !Platform::ParseHttpDate(value.data(), value.size(), date)) {
        return 1;
    }
    CopyDate(date, dt);
    return 0;
}

int SInternetFile::SetResponseLimit(uint64_t nMaxBytes) {
    m_nResponseLimit = nMaxBytes;
    // The stored value serves a request opened later; one that is already open has to be told
    // directly.
    if (m_hRequest != nullptr) {
        m_hRequest->SetResponseLimit(nMaxBytes);
    }
    return 0;
}

int SInternetFile::QueryTransferResult() {
    return m_hRequest != nullptr && m_hRequest->IsComplete() ? 0 : 1;
}

int SInternetFile::QueryInfoString(SString& strOut, uint32_t nLevel) {
    // Emptied before anything can fail, so the caller never sees text from an earlier query.
    strOut = SString();
    uint32_t nStatus = 0;
    // The status value is not used. The call makes sure there is a response before its header
    // block is read.
    if (m_hRequest == nullptr || !m_hRequest->QueryStatusCode(nStatus)) {
        return 1;
    }
    const Platform::HttpHeaderBlock& head = m_hRequest->Response();
    std::string text;
    switch (nLevel) {
        case infoVersion:
            text = head.Version();
            break;
        case infoStatusCode:
            text = std::to_string(head.StatusCode());
            break;
        case infoStatusText:
            text = head.StatusText();
            break;
        case infoRawHeaders:
        case infoRawHeadersCRLF: {
            // The zero is built with an explicit count because a std::string made from the literal
            // "\0" would be empty.
            std::string end = nLevel == infoRawHeaders ? std::string(1, '\0') : "\r\n";
            text = head.Version() + ' ' + std::to_string(head.StatusCode());
            if (!head.StatusText().empty()) {
                text += ' ';
                text += head.StatusText();
            }
            text += end;
            for (const std::string& line : head.Lines()) {
                text += line;
                text += end;
            }
            // One more terminator closes the list. With CR LF, a 200 response with a single header
            // reads "HTTP/1.1 200 OK", "A: b" and then an empty line.
            text += end;
            break;
        }
        default: {
            const char* pszName = HeaderOfLevel(nLevel);
            if (pszName == nullptr || !m_hRequest->QueryHeader(pszName, text)) {
                return 1;
            }
            break;
        }
    }
    // The length is passed explicitly because the raw-header text contains zeros, at which a
    // zero-terminated read would stop.
    vslDecodeText(strOut, encodingUTF8, reinterpret_cast<const uint8_t*>(text.data()),
                  static_cast<int>(text.size()));
    return 0;
}

uint32_t SInternetFile::Read(void* pBuffer, uint32_t nBytes) {
    // A return of 0 can mean no request, a null buffer or no more data; QueryTransferResult tells
    // a complete body from a broken one.
    return m_hRequest != nullptr && pBuffer != nullptr ? m_hRequest->Read(pBuffer, nBytes) : 0;
}

uint32_t SInternetFile::Write(const void* pBuffer, uint32_t nBytes) {
    return m_hRequest != nullptr ? m_hRequest->Write(pBuffer, nBytes) : 0;
}

SFileInterface* SInternetFile::Duplicate() {
    // Only the session is shared. The URL, headers, body and response limit start afresh, and the
    // caller owns the new object.
    return new SInternetFile(m_pSession);
}

uint64_t SInternetFile::GetLength() {
    uint64_t nLength = 0;
    return QueryContentLength(nLength) == 0 ? nLength : static_cast<uint64_t>(-1);
}

// --------------------------------------------------------------- SHttpFile

const VSLRuntimeClass* SHttpFile::GetRuntimeClass() const {
    return &m_RuntimeClass;
}

const char* SHttpFile::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

bool SHttpFile::IsKindOf(const VSLRuntimeClass* pClass) const {
    // The proxy's own class chain is tested first, then the owned file's. A SHttpFile therefore
    // also answers true for SInternetFile, although it does not derive from it.
    if (pClass == &m_RuntimeClass || SHttpFileInterface::IsKindOf(pClass)) {
        return true;
    }
    return m_pFile != nullptr && m_pFile->IsKindOf(pClass);
}

void* SHttpFile::DynamicCast(const VSLRuntimeClass* pClass) {
    if (pClass == &m_RuntimeClass) {
        return this;
    }
    // Asking for a shared base such as SHttpFileInterface must give the proxy itself, so its own
    // chain comes before the owned file.
    if (void* p = SHttpFileInterface::DynamicCast(pClass)) {
        return p;
    }
    // The pointer returned here is the inner file, not this object. It stays owned by the proxy
    // and is gone once the proxy is deleted.
    return m_pFile != nullptr ? m_pFile->DynamicCast(pClass) : nullptr;
}

SHttpFile::SHttpFile(SInternetSession* pSession) : m_pFile(new SInternetFile(pSession)) {}

SHttpFile::~SHttpFile() {
    delete m_pFile;
    m_pFile = nullptr;
}

int SHttpFile::SetRequest(const char16_t* pwszURL, const char16_t* pwszMethod) {
    // This and the forwards below report failure when there is no inner file. OpenRequest,
    // SetSendText and QueryContentCharset are not overridden: the base versions run on the proxy
    // and reach the inner file through these calls.
    return m_pFile != nullptr ? m_pFile->SetRequest(pwszURL, pwszMethod) : 1;
}
int SHttpFile::SetSendData(const void* pData, int64_t nSize) {
    return m_pFile != nullptr ? m_pFile->SetSendData(pData, nSize) : 1;
}
int SHttpFile::AddHeader(const char16_t* pwszLine) {
    return m_pFile != nullptr ? m_pFile->AddHeader(pwszLine) : 1;
}
int SHttpFile::Connect(uint32_t nFlags) {
    return m_pFile != nullptr ? m_pFile->Connect(nFlags) : 1;
}
int SHttpFile::SendRequest() {
    return m_pFile != nullptr ? m_pFile->SendRequest() : 1;
}
int SHttpFile::QueryStatusCode(uint32_t& nCode) {
    return m_pFile != nullptr ? m_pFile->QueryStatusCode(nCode) : 1;
}
int SHttpFile::QueryContentLength(uint64_t& nLength) {
    return m_pFile != nullptr ? m_pFile->QueryContentLength(nLength) : 1;
}
int SHttpFile::QueryContentType(SString& strType) {
    return m_pFile != nullptr ? m_pFile->QueryContentType(strType) : 1;
}
int SHttpFile::QueryContentTransferEncoding(SString& strEncoding) {
    return m_pFile != nullptr ? m_pFile->QueryContentTransferEncoding(strEncoding) : 1;
}
int SHttpFile::QueryContentDate(DATE_TIME& dt) {
    return m_pFile != nullptr ? m_pFile->QueryContentDate(dt) : 1;
}
int SHttpFile::QueryContentLastModified(DATE_TIME& dt) {
    return m_pFile != nullptr ? m_pFile->QueryContentLastModified(dt) : 1;
}
int SHttpFile::SetResponseLimit(uint64_t nMaxBytes) {
    return m_pFile != nullptr ? m_pFile->SetResponseLimit(nMaxBytes) : 1;
}
int SHttpFile::QueryTransferResult() {
    return m_pFile != nullptr ? m_pFile->QueryTransferResult() : 1;
}
uint32_t SHttpFile::Read(void* pBuffer, uint32_t nBytes) {
    return m_pFile != nullptr ? m_pFile->Read(pBuffer, nBytes) : 0;
}
uint32_t SHttpFile::Write(const void* pBuffer, uint32_t nBytes) {
    return m_pFile != nullptr ? m_pFile->Write(pBuffer, nBytes) : 0;
}
SFileInterface* SHttpFile::Duplicate() {
    // Returns another proxy with its own new inner file on the same session, so the copy and the
    // original can be deleted independently.
    return new SHttpFile(m_pFile != nullptr ? m_pFile->GetSession() : nullptr);
}
uint64_t SHttpFile::GetLength() {
    return m_pFile != nullptr ? m_pFile->GetLength() : static_cast<uint64_t>(-1);
}

}  // namespace SSystem
