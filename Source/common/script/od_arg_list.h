// The argument list of a native method: typed getters over the borrowed
// argument vector, each with a fallback for a missing, null or other kind of
// argument, and the formatter's supplier that hands the arguments out in
// order.
#pragma once

#include <cstdint>

#include "common/script/od_context.h"
#include "common/script/od_object.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "common/system/s_string_format.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

// An argument is missing when its index is at or beyond the count or its
// entry is null. The getters never raise.
class QGX_EXPORT ODContext::SArgList : public SSystem::SStringFormatSupplier {
public:
    // The vector is borrowed (a negative count: none); the cursor starts at
    // the first argument.
    SArgList(ODObject** ppArgs, int32_t nCount);
    SArgList(const SArgList&) = delete;
    SArgList& operator=(const SArgList&) = delete;
    ~SArgList() = default;

    uint32_t GetCount() const { return m_nCount; }
    // The entry (borrowed), or null when missing.
    ODObject* GetAt(int32_t nIndex) const;

    // The low 32 bits of the argument's integer, or the default.
    int32_t GetInteger(int32_t nIndex, int32_t nDefault) const;
    // The argument's text when its target is not null, else the default
    // (null: empty); returns the text out.
    SSystem::SString& GetString(SSystem::SString& strText, int32_t nIndex,
                                const char16_t* pwszDefault) const;
    // The engine object behind a native-object argument (a holder's wrapped
    // object), or null.
    SSystem::SObject* GetNativeObject(int32_t nIndex) const;
    // The data address of a typed-pointer argument with its byte length
    // (0 when none), or null.
    void* GetTypedPointer(int32_t nIndex, uint32_t* pnLength) const;
    // The same, but null also when the window is shorter than the minimum.
    void* GetTypedPointerOfSize(int32_t nIndex, uint32_t nMinimum) const;

    // The formatter's values from the cursor on; past the last argument 0,
    // 0.0, unit 0 and "(null)", and the cursor stays.
    int64_t NextInteger();
    double NextDouble();
    char16_t NextCharacter();
    const char16_t* NextString(SSystem::SString& strText);

    // The supplier slots.
    int64_t GetInteger() override { return NextInteger(); }
    double GetReal() override { return NextDouble(); }
    char16_t GetChar() override { return NextCharacter(); }
    const char16_t* GetString(SSystem::SString& strText) override { return NextString(strText); }

private:
    // The entry at the cursor (may be null) after moving on, or false at
    // the end.
    bool Next(ODObject*& pEntry);

    ODObject** m_ppArgs;
    uint32_t m_nCount;
    int32_t m_nCursor = 0;
};

}  // namespace Ondrel
