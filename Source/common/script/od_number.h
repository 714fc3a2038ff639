// The numeric values: ODNumber (a 32-bit integer or a double), ODInteger (a
// 64-bit integer reduced to one of eight widths) and ODBoolean (a Number that
// holds 0 or 1).
#pragma once

#include <cstdint>

#include "common/script/od_object.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

// Real to integer the way the VM's conversion does it: nearest, ties to
// even; NaN, infinities and magnitudes of 2^63 and more give INT64_MIN.
QGX_EXPORT int64_t odRealToInteger(double rValue);

// Arithmetic modulo 2^64.
inline int64_t odWrapAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t odWrapSubtract(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t odWrapMultiply(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
inline int64_t odWrapNegate(int64_t a) {
    return static_cast<int64_t>(0 - static_cast<uint64_t>(a));
}
// Quotient toward zero; INT64_MIN / -1 gives INT64_MIN. b must not be 0.
inline int64_t odWrapDivide(int64_t a, int64_t b) {
    return b == -1 ? odWrapNegate(a) : a / b;
}
// Remainder with the sign of the dividend; x % -1 gives 0. b must not be 0.
inline int64_t odWrapModulo(int64_t a, int64_t b) {
    return b == -1 ? 0 : a % b;
}
// Shifts by the low 8 bits of the count; counts of 64 and more give 0 (left
// and logical right) or the sign (arithmetic right).
QGX_EXPORT int64_t odShiftLeft(int64_t nValue, int64_t nCount);
QGX_EXPORT int64_t odShiftRight(int64_t nValue, int64_t nCount);
QGX_EXPORT int64_t odShiftRightUnsigned(int64_t nValue, int64_t nCount);

class QGX_EXPORT ODNumber : public ODObject {
    VSL_DECLARE_DYNAMIC(ODNumber)
public:
    // An integral Number.
    ODNumber(ODClass* pClass, int32_t nValue);
    // A real Number.
    ODNumber(ODClass* pClass, double rValue);
    ~ODNumber() override;

    void SetInt32(int32_t nValue) {
        m_flagIntegral = 1;
        m_nValue = nValue;
    }
    void SetReal(double rValue) {
        m_flagIntegral = 0;
        m_dValue = rValue;
    }
    // The value as int64 (integral) or its double.
    int64_t IntegralValue() const { return m_nValue; }
    double RealValue() const { return m_flagIntegral ? static_cast<double>(m_nValue) : m_dValue; }

    const char16_t* GetTypeName() override;
    ODObject* InstanceOfName(const char16_t* pwszName) override;
    bool IsIntegral() override;
    bool IsNumber() override;
    bool IsObject() override;
    bool GetInteger(int64_t& nValue) override;
    bool GetDouble(double& rValue) override;
    bool IsTrue() override;
    bool ToString(SSystem::SString& strText) override;
    bool Equals(ODObject* pOther) override;
    // The base's; final, so that m_bPlainReset holds for every derived class
    // and the pooled release can reset without a virtual call.
    void Reset(ODContext*) final { ResetFields(); }
    ODObject* Clone(ODContext* pContext) override;
    ODObject* Duplicate(ODContext* pContext) override;
    ODObject* UnaryPlus(ODContext* pContext) override;
    ODObject* UnaryMinus(ODContext* pContext) override;
    ODObject* BitNot(ODContext* pContext) override;
    ODObject* Increment(ODContext* pContext) override;
    ODObject* Decrement(ODContext* pContext) override;
    ODObject* Multiply(ODContext* pContext, ODObject* pRight) override;
    ODObject* Divide(ODContext* pContext, ODObject* pRight) override;
    ODObject* Modulo(ODContext* pContext, ODObject* pRight) override;
    ODObject* Add(ODContext* pContext, ODObject* pRight) override;
    ODObject* Subtract(ODContext* pContext, ODObject* pRight) override;
    ODObject* ShiftLeft(ODContext* pContext, ODObject* pRight) override;
    ODObject* ShiftRight(ODContext* pContext, ODObject* pRight) override;
    ODObject* ShiftRightUnsigned(ODContext* pContext, ODObject* pRight) override;
    ODObject* BitAnd(ODContext* pContext, ODObject* pRight) override;
    ODObject* BitOr(ODContext* pContext, ODObject* pRight) override;
    ODObject* BitXor(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsNotEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsGreaterOrEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsGreater(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsLessOrEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsLess(ODContext* pContext, ODObject* pRight) override;
    ODObject* Assign(ODContext* pContext, ODObject* pRight) override;
    ODObject* CopyValue(ODContext* pContext) override;
    int32_t WriteBinary(ODContext* pContext, SSystem::SOutputStream* pStream) override;
    int32_t WriteXML(ODContext* pContext, SSystem::SXMLDocument* pElement) override;
    int32_t ReadBinary(ODContext* pContext, SSystem::SInputStream* pStream) override;
    int32_t ReadXML(ODContext* pContext, SSystem::SXMLDocument* pElement) override;

    uint8_t m_flagIntegral;
    int32_t m_nValue = 0;
    double m_dValue = 0.0;

protected:
    // Both operands integral (this and right).
    bool BothIntegral(ODObject* pRight) {
        return m_flagIntegral != 0 && pRight != nullptr && pRight->IsIntegral();
    }
    // The operators through integers: this's and right's GetInteger, or
    // false (no error) when right gives none.
    bool IntegerOperands(ODObject* pRight, int64_t& a, int64_t& b);
    ODObject* Compare(ODContext* pContext, ODObject* pRight, int nRelation);
};

class QGX_EXPORT ODBoolean : public ODNumber {
    VSL_DECLARE_DYNAMIC(ODBoolean)
public:
    ODBoolean(ODClass* pClass, bool bValue);
    ~ODBoolean() override;

    const char16_t* GetTypeName() override;
    ODObject* InstanceOfName(const char16_t* pwszName) override;
    bool GetInteger(int64_t& nValue) override;
    bool GetDouble(double& rValue) override;
    bool IsTrue() override;
    bool ToString(SSystem::SString& strText) override;
    bool Equals(ODObject* pOther) override;
    ODObject* Duplicate(ODContext* pContext) override;
    ODObject* Assign(ODContext* pContext, ODObject* pRight) override;
    int32_t WriteXML(ODContext* pContext, SSystem::SXMLDocument* pElement) override;
    int32_t ReadXML(ODContext* pContext, SSystem::SXMLDocument* pElement) override;
};

class QGX_EXPORT ODInteger : public ODObject {
    VSL_DECLARE_DYNAMIC(ODInteger)
public:
    // Width indexes.
    enum Width : int32_t {
        width1 = 0,   // 1-bit signed: 0 and -1
        widthS8 = 1,  // byte
        widthU8 = 2,
        widthS16 = 3,  // short
        widthU16 = 4,  // char
        widthS32 = 5,  // int
        widthU32 = 6,
        widthS64 = 7,  // long, Integer
    };
    static constexpr int32_t kWidthCount = 8;

    struct WidthInfo {
        uint64_t m_nMask;
        uint64_t m_nSign;
        int32_t m_nBits;
    };
    static constexpr WidthInfo s_widths[kWidthCount] = {
        {0x0, 0x1, 1},         {0x7F, 0x80, 8},         {0xFF, 0x0, 8},
        {0x7FFF, 0x8000, 16},  {0xFFFF, 0x0, 16},       {0x7FFFFFFF, 0x80000000, 32},
        {0xFFFFFFFF, 0x0, 32}, {~uint64_t(0), 0x0, 64},
    };

    // v' = (v AND mask) OR -(v AND sign); a width outside 0-7 counts as 7.
    static int64_t Reduce(int64_t nValue, int32_t nWidth) {
        const WidthInfo& info =
            s_widths[static_cast<uint32_t>(nWidth) < kWidthCount ? nWidth : widthS64];
        uint64_t v = static_cast<uint64_t>(nValue);
        return static_cast<int64_t>((v & info.m_nMask) | (0 - (v & info.m_nSign)));
    }

    ODInteger(ODClass* pClass, int64_t nValue, int32_t nWidth);
    ~ODInteger() override;

    // Stores the value reduced to the width.
    void SetValue(int64_t nValue, int32_t nWidth) {
        m_width = nWidth;
        m_nValue = Reduce(nValue, nWidth);
    }

    const char16_t* GetTypeName() override;
    ODObject* InstanceOfName(const char16_t* pwszName) override;
    bool IsIntegral() override;
    bool IsNumber() override;
    bool IsObject() override;
    bool GetInteger(int64_t& nValue) override;
    bool GetDouble(double& rValue) override;
    bool IsTrue() override;
    bool ToString(SSystem::SString& strText) override;
    bool Equals(ODObject* pOther) override;
    // The base's; final, so that m_bPlainReset holds for every derived class
    // and the pooled release can reset without a virtual call.
    void Reset(ODContext*) final { ResetFields(); }
    ODObject* Clone(ODContext* pContext) override;
    ODObject* Duplicate(ODContext* pContext) override;
    ODObject* UnaryPlus(ODContext* pContext) override;
    ODObject* UnaryMinus(ODContext* pContext) override;
    ODObject* BitNot(ODContext* pContext) override;
    ODObject* Increment(ODContext* pContext) override;
    ODObject* Decrement(ODContext* pContext) override;
    ODObject* Multiply(ODContext* pContext, ODObject* pRight) override;
    ODObject* Divide(ODContext* pContext, ODObject* pRight) override;
    ODObject* Modulo(ODContext* pContext, ODObject* pRight) override;
    ODObject* Add(ODContext* pContext, ODObject* pRight) override;
    ODObject* Subtract(ODContext* pContext, ODObject* pRight) override;
    ODObject* ShiftLeft(ODContext* pContext, ODObject* pRight) override;
    ODObject* ShiftRight(ODContext* pContext, ODObject* pRight) override;
    ODObject* ShiftRightUnsigned(ODContext* pContext, ODObject* pRight) override;
    ODObject* BitAnd(ODContext* pContext, ODObject* pRight) override;
    ODObject* BitOr(ODContext* pContext, ODObject* pRight) override;
    ODObject* BitXor(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsNotEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsGreaterOrEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsGreater(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsLessOrEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsLess(ODContext* pContext, ODObject* pRight) override;
    ODObject* Assign(ODContext* pContext, ODObject* pRight) override;
    ODObject* CopyValue(ODContext* pContext) override;
    int32_t WriteBinary(ODContext* pContext, SSystem::SOutputStream* pStream) override;
    int32_t WriteXML(ODContext* pContext, SSystem::SXMLDocument* pElement) override;
    int32_t ReadBinary(ODContext* pContext, SSystem::SInputStream* pStream) override;
    int32_t ReadXML(ODContext* pContext, SSystem::SXMLDocument* pElement) override;

    int64_t m_nValue;
    int32_t m_width;

private:
    ODObject* Compare(ODContext* pContext, ODObject* pRight, int nRelation);
    ODObject* Through(ODContext* pContext, ODObject* pRight, int64_t (*pfn)(int64_t, int64_t));
};

}  // namespace Ondrel
