// "HttpInputStream": building and sending the request, and the response's
// status, headers and dates.
#include "common/script_classes/system/od_http_input_stream_class.h"

#include <cstdint>
#include <cstring>

#include "common/base/vsl_object.h"
#include "common/script/od_arg_list.h"
#include "common/script/od_context.h"
#include "common/script/od_native_object.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/system/od_date_class.h"
#include "common/script_classes/system/od_random_access_file_class.h"
#include "common/system/s_date_time.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_http_file.h"
#include "common/system/s_string.h"

// Lets a script send an HTTP request and read what the response says about itself. HttpConstruct
// attaches an SInternetFile to the script object, and the other natives get it back as an
// SHttpFileInterface through CheckThis. A script can use openURL for the request in one call, or
// setRequest, the send-data and header setters, connect and sendRequest as separate steps; the
// query methods then read the answer. The request steps report failure as false, while a failed
// query raises an error text.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODHttpInputStreamClass, "Ondrel::ODHttpInputStreamClass",
                      Ondrel::ODClass)

namespace Ondrel {

using SSystem::SHttpFileInterface;
using SSystem::SString;

namespace {

// A text argument, or null when it is missing or null.
const char16_t* HttpText(ODObject** ppArgs, int32_t nArgCount, int32_t i, SString& strText) {
    // Tests for null before reading, so that an absent text stays distinct from an empty one. The
    // pointer returned points into strText, so the caller must keep that string alive and
    // unchanged for as long as the pointer is used.
    if (odArgument(ppArgs, nArgCount, i) == nullptr) {
        return nullptr;
    }
    ODContext::SArgList args(ppArgs, nArgCount);
    args.GetString(strText, i, nullptr);
    return strText.GetText();
}

// The body of a Uint8Pointer argument and its length argument: null data
// when the argument is no typed pointer. A negative length takes the bytes
// up to the first zero within the pointer's bytes, else all of them (passed
// on as -1 only when such a zero exists, so the HTTP file's own search stops
// inside the bytes). False when the length is longer than the bytes.
bool HttpBody(ODObject** ppArgs, int32_t nArgCount, int32_t iData, int32_t iLength,
              const void*& pData, int64_t& nSize) {
    ODContext::SArgList args(ppArgs, nArgCount);
    // Receives the number of bytes behind the typed pointer, which bounds the search and the
    // length check below. A length argument that is not given counts as -1.
    uint32_t nHave = 0;
    pData = args.GetTypedPointer(iData, &nHave);
    nSize = odArgInteger(ppArgs, nArgCount, iLength, -1);
    // No data is a valid case: the size is forced to 0, whatever length the script passed, and the
    // request goes on without a body.
    if (pData == nullptr) {
        nSize = 0;
        return true;
    }
    // With the 5 bytes 'a', 'b', 0, 'c', 'd' and length -1, the size stays -1 and the body ends
    // before the zero. With 5 bytes and no zero it becomes 5, because an open-ended search would
    // run past them.
    if (nSize < 0) {
        nSize = std::memchr(pData, 0, nHave) != nullptr ? -1 : int64_t{nHave};
        return true;
    }
    // Compared in 64 bits so that a huge length is not cut down first: 4294967297 against 5 bytes
    // is refused, whereas in 32 bits it would shrink to 1 and pass.
    return nSize <= int64_t{nHave};
}

ODObject* HttpConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, u"InputStream");
    // The SInternetFile is created only once the object has passed the check, so a failed check
    // leaves nothing to free. It is attached under its SFileOpener base, while CheckThis later
    // asks for SHttpFileInterface.
    if (pObject != nullptr) {
        odAttachOwned(pObject, static_cast<SSystem::SFileOpener*>(new SSystem::SInternetFile));
    }
    return nullptr;
}

ODObject* HttpOpenURL(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                      int32_t nArgCount) {
    SHttpFileInterface* pHttp = ODHttpInputStreamClass::CheckThis(pContext, pThis);
    if (pHttp == nullptr) {
        return nullptr;
    }
    // These strings hold the texts that the pointers below refer to, so they must outlive the
    // OpenRequest call.
    SString strURL;
    SString strAgent;
    SString strType;
    const char16_t* pwszURL = HttpText(ppArgs, nArgCount, 0, strURL);
    const char16_t* pwszAgent = HttpText(ppArgs, nArgCount, 1, strAgent);
    // The content type is argument 4; the indices 2 and 3 between belong to the body and its
    // length.
    const char16_t* pwszType = HttpText(ppArgs, nArgCount, 4, strType);
    const void* pData = nullptr;
    int64_t nSize = 0;
    // A length beyond the data gives false before any request is made. No exception is raised, so
    // the script has to look at the result.
    if (!HttpBody(ppArgs, nArgCount, 2, 3, pData, nSize)) {
        return odNewBoolean(pContext, false);
    }
    return odNewBoolean(pContext, pHttp->OpenRequest(pwszURL, pwszAgent, pData, nSize, pwszType,
                                                     SSystem::SHTTP_CONNECT_RELOAD) == 0);
}

ODObject* HttpSetRequest(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    SHttpFileInterface* pHttp = ODHttpInputStreamClass::CheckThis(pContext, pThis);
    if (pHttp == nullptr) {
        return nullptr;
    }
    SString strURL;
    SString strCommand;
    const char16_t* pwszURL = HttpText(ppArgs, nArgCount, 0, strURL);
    const char16_t* pwszCommand = HttpText(ppArgs, nArgCount, 1, strCommand);
    // The declared default covers a call without a command; the fallback here also covers an
    // explicit null.
    return odNewBoolean(
        pContext, pHttp->SetRequest(pwszURL, pwszCommand != nullptr ? pwszCommand : u"GET") == 0);
}

ODObject* HttpSetSendURLFormData(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                 int32_t nArgCount) {
    SHttpFileInterface* pHttp = ODHttpInputStreamClass::CheckThis(pContext, pThis);
    if (pHttp == nullptr) {
        return nullptr;
    }
    SString strParam;
    const char16_t* pwszParam = HttpText(ppArgs, nArgCount, 0, strParam);
    // Falls back to 1 when the encoding is not given. The number is passed on without a range
    // check, so judging it is left to SetSendText.
    const auto nEncoding = static_cast<int>(odArgInteger(ppArgs, nArgCount, 1, 1));
    return odNewBoolean(pContext, pHttp->SetSendText(pwszParam, nEncoding) == 0);
}

ODObject* HttpSetSendData(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    SHttpFileInterface* pHttp = ODHttpInputStreamClass::CheckThis(pContext, pThis);
    if (pHttp == nullptr) {
        return nullptr;
    }
    const void* pData = nullptr;
    int64_t nSize = 0;
    // Takes the body by the same rules as openURL: a null pointer means an empty body, and a
    // negative length stops at the first zero or at the end of the bytes.
    if (!HttpBody(ppArgs, nArgCount, 0, 1, pData, nSize)) {
        return odNewBoolean(pContext, false);
    }
    return odNewBoolean(pContext, pHttp->SetSendData(pData, nSize) == 0);
}

ODObject* HttpAddHeader(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                        int32_t nArgCount) {
    SHttpFileInterface* pHttp = ODHttpInputStreamClass::CheckThis(pContext, pThis);
    if (pHttp == nullptr) {
        return nullptr;
    }
    SString strHeader;
    // strHeader is declared outside the call because the text handed to AddHeader lies in it. A
    // null argument is passed on as null, not as an empty header.
    return odNewBoolean(pContext, pHttp->AddHeader(HttpText(ppArgs, nArgCount, 0, strHeader)) == 0);
}

ODObject* HttpConnect(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SHttpFileInterface* pHttp = ODHttpInputStreamClass::CheckThis(pContext, pThis);
    // Null means the check on `this` failed, with false kept for a connection that could not be
    // made.
    return pHttp != nullptr ? odNewBoolean(pContext, pHttp->Connect(0) == 0) : nullptr;
}

ODObject* HttpSendRequest(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SHttpFileInterface* pHttp = ODHttpInputStreamClass::CheckThis(pContext, pThis);
    return pHttp != nullptr ? odNewBoolean(pContext, pHttp->SendRequest() == 0) : nullptr;
}

// The queries: each raises its text when the response does not answer.
enum HttpQuery {
    queryStatusCode,
    queryContentLength,
    queryContentType,
    queryContentTypeCharset,
    queryContentTransferEncoding,
    queryContentDate,
    queryContentLastModified,
};

// Indexed by HttpQuery, so the texts must stay in the order of the enumerators; a new query needs
// its text at the same position.
constexpr const char16_t* kHttpQueryTexts[] = {
    u"HTTP ステータスコードを取得できません",
    u"HTTP コンテンツ長を取得できません",
    u"HTTP コンテンツタイプを取得できません",
    u"HTTP コンテンツ文字セットを取得できません",
    u"HTTP コンテンツ転送エンコーディングを取得できません",
    u"HTTP コンテンツ日付を取得できません",
    u"HTTP 最終更新日時を取得できません",
};

// The query is a template argument, so each instantiation has the plain native signature and can
// stand in the method table without extra data.
template <HttpQuery kQuery>
ODObject* HttpQueryItem(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SHttpFileInterface* pHttp = ODHttpInputStreamClass::CheckThis(pContext, pThis);
    if (pHttp == nullptr) {
        return nullptr;
    }
    // Starts as a failure, so a query without a case of its own would raise its text instead of
    // quietly returning null.
    int nResult = 1;
    ODObject* pResult = nullptr;
    switch (kQuery) {
        case queryStatusCode: {
            uint32_t nCode = 0;
            if ((nResult = pHttp->QueryStatusCode(nCode)) == 0) {
                pResult = odNewInteger(pContext, nCode);
            }
            break;
        }
        case queryContentLength: {
            uint64_t nLength = 0;
            if ((nResult = pHttp->QueryContentLength(nLength)) == 0) {
                pResult = odNewInteger(pContext, static_cast<int64_t>(nLength));
            }
            break;
        }
        case queryContentType:
        case queryContentTypeCharset:
        case queryContentTransferEncoding: {
            SString strText;
            // The three text queries share one buffer and one result path; only the call differs.
            // The string object is made only after success.
            nResult = kQuery == queryContentType ? pHttp->QueryContentType(strText)
                      : kQuery == queryContentTypeCharset
                          ? pHttp->QueryContentCharset(strText)
                          : pHttp->QueryContentTransferEncoding(strText);
            if (nResult == 0) {
                pResult = odNewString(pContext, strText);
            }
            break;
        }
        case queryContentDate:
        case queryContentLastModified: {
            SSystem::DATE_TIME dt{};
            nResult = kQuery == queryContentDate ? pHttp->QueryContentDate(dt)
                                                 : pHttp->QueryContentLastModified(dt);
            // A success code with a null from NewDate, which happens when the class Date is
            // unknown, returns null without raising the query's text.
            if (nResult == 0) {
                pResult = ODDateClass::NewDate(pContext, dt);
            }
            break;
        }
    }
    // Any nonzero code raises the same text for that query, so the script does not learn the code
    // itself. pResult is still null at this point.
    if (nResult != 0) {
        pContext->ThrowError(kHttpQueryTexts[kQuery]);
    }
    return pResult;
}

// Defaults in the parameter texts are repeated in the natives, such as len = -1 in HttpBody and
// "GET" in HttpSetRequest. Change both sides together.
constexpr ODNativeMethodEntry kHttpMethods[] = {
    {u"<init>", nullptr, u"", &HttpConstruct, kODMethodPlain},
    {u"openURL", u"boolean",
     u"String url, String agent, Uint8Pointer data = null, int len = -1, "
     u"String strContentType = null",
     &HttpOpenURL, kODMethodPlain},
    {u"setRequest", u"boolean", u"String url, String cmd = \"GET\"", &HttpSetRequest,
     kODMethodPlain},
    {u"setSendURLFormData", u"boolean", u"String param, int encoding = String.encodingUTF8",
     &HttpSetSendURLFormData, kODMethodPlain},
    {u"setSendData", u"boolean", u"Uint8Pointer b, int len", &HttpSetSendData, kODMethodPlain},
    {u"addHeader", u"boolean", u"String strHeader", &HttpAddHeader, kODMethodPlain},
    {u"connect", u"boolean", u"", &HttpConnect, kODMethodPlain},
    {u"sendRequest", u"boolean", u"", &HttpSendRequest, kODMethodPlain},
    {u"queryStatusCode", u"int", u"", &HttpQueryItem<queryStatusCode>, kODMethodPlain},
    {u"queryContentLength", u"long", u"", &HttpQueryItem<queryContentLength>, kODMethodPlain},
    {u"queryContentType", u"String", u"", &HttpQueryItem<queryContentType>, kODMethodPlain},
    {u"queryContentTypeCharset", u"String", u"", &HttpQueryItem<queryContentTypeCharset>,
     kODMethodPlain},
    {u"queryContentTransferEncoding", u"String", u"", &HttpQueryItem<queryContentTransferEncoding>,
     kODMethodPlain},
    {u"queryContentDate", u"Date", u"", &HttpQueryItem<queryContentDate>, kODMethodPlain},
    {u"queryContentLastModified", u"Date", u"", &HttpQueryItem<queryContentLastModified>,
     kODMethodPlain},
};

}  // namespace

ODHttpInputStreamClass::ODHttpInputStreamClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODHttpInputStreamClass::~ODHttpInputStreamClass() = default;

// Gives the natives the HTTP side of the attached object. The name is used for the check's
// message; on null, callers return at once without touching the request.
SHttpFileInterface* ODHttpInputStreamClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<SHttpFileInterface>(pContext, pThis, u"HttpInputStream");
}

void ODHttpInputStreamClass::Initialize(ODContext* pContext) {
    // The base class is found by name, the same "InputStream" that HttpConstruct passes to its
    // check. No reading methods are declared in this class's own table.
    odInitializeDerivedClass(this, pContext, u"InputStream");
}

void ODHttpInputStreamClass::DefineMembers(ODContext* pContext) {
    // The prototype is set before the members are declared, the same order that
    // ODFileClass::DefineMembers keeps.
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.methods = kHttpMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

}  // namespace Ondrel
