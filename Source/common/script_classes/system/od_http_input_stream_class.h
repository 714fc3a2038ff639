// "HttpInputStream": an HTTP request whose response body is read as an
// InputStream.
//
//   HttpInputStream h = new HttpInputStream();
//   if (h.openURL("http://example.org/news.txt", "MyGame/1.0")
//           && h.queryStatusCode() == 200) {
//       byte[] b = new byte[1024];
//       int n = h.read(b);
//       Date d = h.queryContentLastModified();
//   }
//
// Step by step: setRequest(url, cmd), setSendData or setSendURLFormData,
// addHeader, connect, sendRequest. openURL does all of it in one call and
// asks for a fresh response (no cached copy). The queries raise an exception
// when the response does not give the item; readLine is not available (the
// body is not buffered).
#pragma once

#include "common/script/od_class.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SHttpFileInterface;
}  // namespace SSystem

namespace Ondrel {

class ODContext;
class ODObject;

class QGX_EXPORT ODHttpInputStreamClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODHttpInputStreamClass)
public:
    ODHttpInputStreamClass(ODClass* pClassOfClass, const char16_t* pwszName = u"HttpInputStream");
    ~ODHttpInputStreamClass() override;
    // "InputStream" becomes the base class; then DefineMembers.
    void Initialize(ODContext* pContext) override;
    // An empty native object as the prototype; then the methods.
    void DefineMembers(ODContext* pContext) override;

    // The HTTP file behind `this`, or null after raising
    // "this が HttpInputStream ではありません" (unless one is pending).
    static SSystem::SHttpFileInterface* CheckThis(ODContext* pContext, ODObject* pThis);
};

}  // namespace Ondrel
