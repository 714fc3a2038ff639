// Splits arbitrary URLs as HTTP files do, stores header lines, and reads the
// charset out of a content type as a server might send it.
#include <cstddef>
#include <cstdint>

#include "common/system/s_http_file.h"
#include "common/system/s_text_encoding.h"

namespace {

// An HTTP file whose content type is the fuzz text.
class TypeOnlyFile : public SSystem::SHttpFileInterface {
public:
    // Filled in by the entry point before the charset is asked for; QueryContentType hands it out.
    SSystem::SString m_strType;
    int SetRequest(const char16_t*, const char16_t*) override { return 1; }
    int SetSendData(const void*, int64_t) override { return 1; }
    int AddHeader(const char16_t*) override { return 1; }
    int Connect(uint32_t) override { return 1; }
    int SendRequest() override { return 1; }
    int QueryStatusCode(uint32_t&) override { return 1; }
    int QueryContentLength(uint64_t&) override { return 1; }
    // The one query here that returns 0. The other int methods return 1 and Read gives no bytes,
    // so the type text is all a caller can get from this object.
    int QueryContentType(SSystem::SString& str) override {
        str = m_strType;
        return 0;
    }
    int QueryContentTransferEncoding(SSystem::SString&) override { return 1; }
    int QueryContentDate(SSystem::DATE_TIME&) override { return 1; }
    int QueryContentLastModified(SSystem::DATE_TIME&) override { return 1; }
    int SetResponseLimit(uint64_t) override { return 1; }
    int QueryTransferResult() override { return 1; }
    uint32_t Read(void*, uint32_t) override { return 0; }
    uint32_t Write(const void*, uint32_t) override { return 0; }
    SSystem::SFileInterface* Duplicate() override { return nullptr; }
    bool IsSeekable() override { return false; }
    uint64_t GetLength() override { return static_cast<uint64_t>(-1); }
    uint64_t Seek(int64_t, int32_t) override { return static_cast<uint64_t>(-1); }
    uint64_t GetPosition() override { return static_cast<uint64_t>(-1); }
    int SetEndOfFile() override { return 1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // The shift binds tighter than the comparison, so 65536 bytes pass and 65537 are dropped. The
    // limit also keeps the cast of nSize to int below in range.
    if (nSize > 1 << 16) {
        return 0;
    }
    SSystem::SString text;
    SSystem::vslDecodeText(text, SSystem::encodingUTF8, pData, static_cast<int>(nSize));

    SSystem::SInternetFile file;
    // Zero means the URL was accepted, and only then must the path be non-empty. A refused URL is
    // a normal outcome.
    if (file.SetRequest(text, u"POST") == 0) {
        file.GetConnectPort();
        if (file.GetPath().IsEmpty()) {
            __builtin_trap();  // an empty path becomes "/"
        }
    }
    // Runs whether or not the URL was accepted, with the same text now taken as a header line; the
    // body is the raw input bytes, not the decoded text.
    file.AddHeader(text);
    file.SetSendData(pData, static_cast<int64_t>(nSize));
    file.GetHeaderBlock();

    TypeOnlyFile typed;
    typed.m_strType = text;
    SSystem::SString charset;
    typed.QueryContentCharset(charset);
    return 0;
}
