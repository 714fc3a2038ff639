// Collects the debug output while it lives and puts the previous sink back.
#pragma once

#include <string>

#include "platform/core/debug_output.h"

namespace QgxTest {

class CapturedDebugOutput {
public:
    // The sink gets this object's address as its context, which is why the object cannot be
    // copied. The previous sink and its context are kept together and restored as a pair.
    CapturedDebugOutput() {
        m_pfnPrevious = Platform::SetDebugOutputSink(&Sink, this, &m_pPrevious);
    }
    // Nested captures must end in reverse order, or an older sink replaces a newer one.
    ~CapturedDebugOutput() { Platform::SetDebugOutputSink(m_pfnPrevious, m_pPrevious); }
    CapturedDebugOutput(const CapturedDebugOutput&) = delete;
    CapturedDebugOutput& operator=(const CapturedDebugOutput&) = delete;

    const std::string& Text() const { return m_strText; }
    void Clear() { m_strText.clear(); }

private:
    static void Sink(void* p, const char* pszText) {
        static_cast<CapturedDebugOutput*>(p)->m_strText += pszText;
    }
    std::string m_strText;
    Platform::DebugOutputSink m_pfnPrevious = nullptr;
    void* m_pPrevious = nullptr;
};

}  // namespace QgxTest
