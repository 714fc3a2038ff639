// The argument side of the system layer's printf-like formatter: the supplier
// interface and the typed argument list behind SString::Format.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

// Where the formatter takes its arguments from; each call takes the next
// argument and moves on.
class QGX_EXPORT SStringFormatSupplier {
public:
    static VSLRuntimeClass m_RuntimeClass;

    virtual int64_t GetInteger() = 0;
    virtual double GetReal() = 0;
    virtual char16_t GetChar() = 0;
    // The argument as text, written into the caller's string; its units or null.
    virtual const char16_t* GetString(SString& str) = 0;

    virtual const VSLRuntimeClass* GetRuntimeClass() const;
    virtual const char* GetClassName() const;
    virtual bool IsKindOf(const VSLRuntimeClass* pClass) const;
    virtual void* DynamicCast(const VSLRuntimeClass* pClass);

protected:
    SStringFormatSupplier() = default;
    SStringFormatSupplier(const SStringFormatSupplier&) = default;
    SStringFormatSupplier& operator=(const SStringFormatSupplier&) = default;
    ~SStringFormatSupplier() = default;
};

// Typed argument records, filled from a C argument list or one by one.
class QGX_EXPORT SStringFormatArgList : public SStringFormatSupplier {
public:
    static VSLRuntimeClass m_RuntimeClass;

    enum Kind : int32_t { kindInteger = 0, kindReal = 1, kindString = 2 };

    struct Argument {
        int32_t m_nKind = kindInteger;
        int64_t m_nInteger = 0;
        double m_rReal = 0.0;
        SString m_strText;
    };

    SStringFormatArgList() = default;
    SStringFormatArgList(const SStringFormatArgList&) = delete;
    SStringFormatArgList& operator=(const SStringFormatArgList&) = delete;
    ~SStringFormatArgList();

    void AddInteger(int64_t nValue);
    void AddReal(double rValue);
    void AddString(const char16_t* pText);
    // One record per directive of the format, taken from the C arguments:
    // d i o x X an int (a 64-bit integer after 'l' or 'L'), e f g E G a
    // double, c C an int whose low 16 bits are the unit, s S a UTF-16 text.
    void LoadVarArgs(const char16_t* pFormat, va_list args);

    uint32_t GetCount() const { return m_arguments.GetLength(); }
    const Argument* GetArgument(uint32_t nIndex) const { return m_arguments.GetAt(nIndex); }
    // Starts reading from the first argument again.
    void Rewind() { m_nRead = 0; }

    int64_t GetInteger() override;
    double GetReal() override;
    char16_t GetChar() override;
    const char16_t* GetString(SString& str) override;

    const VSLRuntimeClass* GetRuntimeClass() const override;
    const char* GetClassName() const override;
    bool IsKindOf(const VSLRuntimeClass* pClass) const override;
    void* DynamicCast(const VSLRuntimeClass* pClass) override;

private:
    const Argument* Next();
    void Add(Argument* pArgument);

    SObjectArray<Argument> m_arguments;
    uint32_t m_nRead = 0;
};

// A real rounded to the nearest integer, ties to even, as the processor's
// conversion does it (out of range: the smallest 64-bit value).
QGX_EXPORT int64_t vslRoundToInt64(double r);

}  // namespace SSystem
