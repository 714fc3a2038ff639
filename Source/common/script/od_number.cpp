// Numbers, integers and booleans: conversions, operators with their mixing
// rules, copies and object-record bodies.

#include "common/script/od_number.h"

#include <cmath>
#include <cstring>

#include "common/script/od_context.h"
#include "common/script/od_exception.h"
#include "common/script/od_string.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_xml_document.h"

namespace Ondrel {

using SSystem::SString;

namespace {

// Codes that the IsEqual to IsLess operators hand to Compare, which passes them as a plain int to
// CompareWith.
enum Relation { relEqual, relNotEqual, relGreaterOrEqual, relGreater, relLessOrEqual, relLess };

// Used with int64_t for two integral operands and with double otherwise. With a NaN on either side
// relNotEqual gives true and the other relations give false. relLess has no case of its own and is
// answered by the default branch.
template <class T>
bool CompareWith(T a, T b, int nRelation) {
    switch (nRelation) {
        case relEqual:
            return a == b;
        case relNotEqual:
            return a != b;
        case relGreaterOrEqual:
            return a >= b;
        case relGreater:
            return a > b;
        case relLessOrEqual:
            return a <= b;
        default:
            return a < b;
    }
}

constexpr const char16_t* kDivisionByZero = u"零除算エラー";

// Keeps the low 32 bits and reads them as a signed number: 4294967301 (2^32 + 5) gives 5, and
// INT64_MIN gives 0. The way through unsigned types makes the cut a plain drop of the upper bits.
int32_t Low32(int64_t nValue) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(nValue)));
}

// And, Or and Xor are functions because ODInteger::Through takes its operation as a function
// pointer.
int64_t And(int64_t a, int64_t b) {
    return a & b;
}
int64_t Or(int64_t a, int64_t b) {
    return a | b;
}
int64_t Xor(int64_t a, int64_t b) {
    return a ^ b;
}

// Little-endian fields of the binary bodies.
bool WriteBytes(SSystem::SOutputStream* pStream, const void* pData, uint32_t nBytes) {
    // A missing stream and a short write both count as failure; bytes already written stay in the
    // stream.
    return pStream != nullptr && pStream->Write(pData, nBytes) == nBytes;
}

bool ReadBytes(SSystem::SInputStream* pStream, void* pData, uint32_t nBytes) {
    return pStream != nullptr && pStream->Read(pData, nBytes) == nBytes;
}

// Gathers the value's bytes in a 64-bit word and sends them lowest first, so an int32_t 1 is
// written as 01 00 00 00. T can be at most 8 bytes wide, the size of that word.
template <class T>
bool WriteField(SSystem::SOutputStream* pStream, T value) {
    uint8_t bytes[sizeof(T)];
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    for (size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    return WriteBytes(pStream, bytes, sizeof(T));
}

// The reverse of WriteField. The value is assigned only after all its bytes have arrived, so a
// short read leaves the caller's variable as it was.
template <class T>
bool ReadField(SSystem::SInputStream* pStream, T& value) {
    uint8_t bytes[sizeof(T)];
    if (!ReadBytes(pStream, bytes, sizeof(T))) {
        return false;
    }
    uint64_t bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        bits |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    }
    std::memcpy(&value, &bits, sizeof(T));
    return true;
}

// For operators that change the object in place and return it: the result carries a count of its
// own, which the receiver has to release.
ODObject* CountedNumber(ODObject* pObject) {
    ODObject::AddRef(pObject);
    return pObject;
}

}  // namespace

// --- integer helpers ---

int64_t odRealToInteger(double rValue) {
    // The test comes first because casting a NaN or an out-of-range real to an integer is
    // undefined. The range is half open: -2^63 fits in an int64_t, 2^63 does not.
    // ODNumber::GetInteger then cuts INT64_MIN down to 0.
    if (std::isnan(rValue) || rValue >= 0x1p63 || rValue < -0x1p63) {
        return INT64_MIN;
    }
    // nearbyint follows the current rounding mode; in the default mode halves go to the even
    // neighbour, so 2.5 gives 2 and 3.5 gives 4.
    return static_cast<int64_t>(std::nearbyint(rValue));
}

// Only the low 8 bits of the count matter: 256 shifts by 0, while -1 becomes 255 and gives 0.
// Counts of 64 to 255 are answered apart because C++ leaves a shift by the full width or more
// undefined. The shift runs on the unsigned value so that bits may leave at the top.
int64_t odShiftLeft(int64_t nValue, int64_t nCount) {
    uint32_t n = static_cast<uint32_t>(nCount) & 0xFF;
    return n >= 64 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(nValue) << n);
}

// The arithmetic shift: the sign fills in from the left, so -8 by 1 gives -4, and a count of 64 to
// 255 leaves only the sign, -1 or 0.
int64_t odShiftRight(int64_t nValue, int64_t nCount) {
    uint32_t n = static_cast<uint32_t>(nCount) & 0xFF;
    if (n >= 64) {
        return nValue < 0 ? -1 : 0;
    }
    return nValue >> n;
}

// Zeros fill in from the left of the full 64 bits, so -1 by 60 gives 15.
int64_t odShiftRightUnsigned(int64_t nValue, int64_t nCount) {
    uint32_t n = static_cast<uint32_t>(nCount) & 0xFF;
    return n >= 64 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(nValue) >> n);
}

// --- ODNumber ---

VSL_IMPLEMENT_DYNAMIC(ODNumber, "Ondrel::ODNumber", ODObject)

ODNumber::ODNumber(ODClass* pClass, int32_t nValue)
    : ODObject(pClass, typeNumber), m_flagIntegral(1), m_nValue(nValue) {
    // m_flagIntegral tells which of m_nValue and m_dValue holds the value. This constructor makes
    // the integral form, the one below the real form.
    m_bPlainReset = true;
}

ODNumber::ODNumber(ODClass* pClass, double rValue)
    : ODObject(pClass, typeNumber), m_flagIntegral(0), m_dValue(rValue) {
    m_bPlainReset = true;
}

ODNumber::~ODNumber() = default;

const char16_t* ODNumber::GetTypeName() {
    return u"Number";
}

// The object is returned without an added count, unlike the results of the operators. A null name
// matches nothing.
ODObject* ODNumber::InstanceOfName(const char16_t* pwszName) {
    return pwszName != nullptr && SSystem::vslCompareText(pwszName, u"Number") == 0 ? this
                                                                                    : nullptr;
}

bool ODNumber::IsIntegral() {
    return m_flagIntegral != 0;
}
bool ODNumber::IsNumber() {
    return true;
}
bool ODNumber::IsObject() {
    return false;
}

// A real is rounded first and then cut to 32 bits: 2.5 gives 2, 4294967301.0 gives 5, and NaN or
// 1e300 gives 0. It always succeeds, which is why BitNot, Increment and Decrement ignore the
// result.
bool ODNumber::GetInteger(int64_t& nValue) {
    nValue = m_flagIntegral ? m_nValue : Low32(odRealToInteger(m_dValue));
    return true;
}

bool ODNumber::GetDouble(double& rValue) {
    rValue = RealValue();
    return true;
}

// A NaN counts as true, since it differs from 0.0; -0.0 counts as false.
bool ODNumber::IsTrue() {
    return m_flagIntegral ? m_nValue != 0 : m_dValue != 0.0;
}

bool ODNumber::ToString(SString& strText) {
    if (m_flagIntegral) {
        strText.SetInteger(m_nValue);
    } else {
        strText.SetReal(m_dValue);
    }
    return true;
}

// Stricter than IsEqual: an integral 1 and a real 1.0 are not equal here, although Compare finds
// them equal. The strictness applies to Numbers and Booleans only; other objects, an ODInteger
// among them, are compared by their value as a double.
bool ODNumber::Equals(ODObject* pOther) {
    if (pOther == nullptr) {
        return false;
    }
    if (pOther->m_idType == typeNumber || pOther->m_idType == typeBoolean) {
        auto* pNumber = vslDynamicCast<ODNumber>(pOther);
        if (pNumber != nullptr) {
            if (m_flagIntegral != 0 && pNumber->m_flagIntegral != 0) {
                return m_nValue == pNumber->m_nValue;
            }
            if (m_flagIntegral == 0 && pNumber->m_flagIntegral == 0) {
                return m_dValue == pNumber->m_dValue;
            }
            return false;
        }
    }
    double rOther;
    return pOther->GetDouble(rOther) && rOther == RealValue();
}

// The value travels as a double, which holds every 32-bit integer exactly. Clone, CopyValue and
// UnaryPlus come here by a virtual call, so a subclass that overrides Duplicate changes them as
// well.
ODObject* ODNumber::Duplicate(ODContext* pContext) {
    return pContext->NewNumber(RealValue());
}
ODObject* ODNumber::Clone(ODContext* pContext) {
    return Duplicate(pContext);
}
ODObject* ODNumber::CopyValue(ODContext* pContext) {
    return Duplicate(pContext);
}
ODObject* ODNumber::UnaryPlus(ODContext* pContext) {
    return Duplicate(pContext);
}

ODObject* ODNumber::UnaryMinus(ODContext* pContext) {
    // Widened before the sign changes, because -(-2147483648) is 2147483648, which does not fit in
    // 32 bits. The result is therefore a 64-bit Integer and not a Number.
    if (m_flagIntegral) {
        return pContext->NewInteger(-static_cast<int64_t>(m_nValue), ODInteger::widthS64);
    }
    return pContext->NewNumber(-m_dValue);
}

ODObject* ODNumber::BitNot(ODContext* pContext) {
    int64_t nValue;
    GetInteger(nValue);
    // A real operand is rounded first: 2.7 becomes 3 and gives -4. A Boolean true reads as -1 and
    // gives 0.
    return pContext->NewInteger(~static_cast<int64_t>(Low32(nValue)), ODInteger::widthS64);
}

ODObject* ODNumber::Increment(ODContext*) {
    int64_t nValue;
    GetInteger(nValue);
    // A real turns integral here: 2.7 is read as 3 and the object then holds 4. The sum is made in
    // uint32_t so that 2147483647 wraps to -2147483648 without signed overflow.
    SetInt32(static_cast<int32_t>(static_cast<uint32_t>(nValue) + 1u));
    return CountedNumber(this);
}

ODObject* ODNumber::Decrement(ODContext*) {
    int64_t nValue;
    GetInteger(nValue);
    // Wraps the other way: -2147483648 becomes 2147483647.
    SetInt32(static_cast<int32_t>(static_cast<uint32_t>(nValue) - 1u));
    return CountedNumber(this);
}

// Gives both operands as integers, rounding reals on the way. On false, b may be unset and must
// not be used.
bool ODNumber::IntegerOperands(ODObject* pRight, int64_t& a, int64_t& b) {
    GetInteger(a);
    return pRight != nullptr && pRight->GetInteger(b);
}

ODObject* ODNumber::Multiply(ODContext* pContext, ODObject* pRight) {
    // Two integral operands are multiplied in 64 bits and give an Integer, so 100000 * 100000
    // stays 10000000000. Add and Subtract choose their path the same way.
    if (BothIntegral(pRight)) {
        int64_t b;
        pRight->GetInteger(b);
        return pContext->NewInteger(odWrapMultiply(m_nValue, b), ODInteger::widthS64);
    }
    double b;
    // An operand without a numeric value gives null and raises no exception here; the other binary
    // operators do the same.
    if (pRight == nullptr || !pRight->GetDouble(b)) {
        return nullptr;
    }
    return pContext->NewNumber(RealValue() * b);
}

// Always a real division, even for two integral values: 7 / 2 gives 3.5. A zero divisor raises
// nothing and gives an infinity, or NaN for 0 / 0. ODInteger::Divide behaves differently on both
// points.
ODObject* ODNumber::Divide(ODContext* pContext, ODObject* pRight) {
    double b;
    if (pRight == nullptr || !pRight->GetDouble(b)) {
        return nullptr;
    }
    return pContext->NewNumber(RealValue() / b);
}

ODObject* ODNumber::Modulo(ODContext* pContext, ODObject* pRight) {
    int64_t a, b;
    // Both sides are made integers before the remainder: 7.6 % 3 is worked as 8 % 3 and gives 2. A
    // divisor such as 0.4 rounds to 0 and so raises the division error.
    if (!IntegerOperands(pRight, a, b)) {
        return nullptr;
    }
    if (b == 0) {
        // This error replaces one already pending.
        pContext->SetException(pContext->NewDefaultException(kDivisionByZero));
        return nullptr;
    }
    return pContext->NewInteger(odWrapModulo(a, b), ODInteger::widthS64);
}

ODObject* ODNumber::Add(ODContext* pContext, ODObject* pRight) {
    if (BothIntegral(pRight)) {
        int64_t b;
        pRight->GetInteger(b);
        return pContext->NewInteger(odWrapAdd(m_nValue, b), ODInteger::widthS64);
    }
    // Text on the right is tested before the conversion to a real, so 1 + "2" joins to "12"
    // instead of adding, whether or not the text could be read as a number.
    if (pRight != nullptr && pRight->IsString()) {
        SString strLeft, strTemp;
        ToString(strLeft);
        // When GetTextOf gives null, strTemp is joined in whatever state the call left it.
        const SString* pRightText = ODString::GetTextOf(pRight, strTemp);
        return ODString::NewConcatenation(pContext, strLeft,
                                          pRightText != nullptr ? *pRightText : strTemp);
    }
    double b;
    if (pRight == nullptr || !pRight->GetDouble(b)) {
        return nullptr;
    }
    return pContext->NewNumber(RealValue() + b);
}

ODObject* ODNumber::Subtract(ODContext* pContext, ODObject* pRight) {
    if (BothIntegral(pRight)) {
        int64_t b;
        pRight->GetInteger(b);
        return pContext->NewInteger(odWrapSubtract(m_nValue, b), ODInteger::widthS64);
    }
    double b;
    if (pRight == nullptr || !pRight->GetDouble(b)) {
        return nullptr;
    }
    return pContext->NewNumber(RealValue() - b);
}

// Body of the shift and bit operators. Reals are rounded and cut to 32 bits by GetInteger, but the
// operation runs on 64 bits: 1 << 40 gives 1099511627776, and an unsigned right shift of -1 by 1
// gives 9223372036854775807.
#define OD_NUMBER_INTEGER_OPERATOR(Name, Expression)                  \
    ODObject* ODNumber::Name(ODContext* pContext, ODObject* pRight) { \
        int64_t a, b;                                                 \
        if (!IntegerOperands(pRight, a, b)) {                         \
            return nullptr;                                           \
        }                                                             \
        return pContext->NewInteger(Expression, ODInteger::widthS64); \
    }

OD_NUMBER_INTEGER_OPERATOR(ShiftLeft, odShiftLeft(a, b))
OD_NUMBER_INTEGER_OPERATOR(ShiftRight, odShiftRight(a, b))
OD_NUMBER_INTEGER_OPERATOR(ShiftRightUnsigned, odShiftRightUnsigned(a, b))
OD_NUMBER_INTEGER_OPERATOR(BitAnd, a& b)
OD_NUMBER_INTEGER_OPERATOR(BitOr, a | b)
OD_NUMBER_INTEGER_OPERATOR(BitXor, a ^ b)

#undef OD_NUMBER_INTEGER_OPERATOR

ODObject* ODNumber::Compare(ODContext* pContext, ODObject* pRight, int nRelation) {
    if (BothIntegral(pRight)) {
        int64_t b;
        pRight->GetInteger(b);
        return pContext->NewBoolean(CompareWith<int64_t>(m_nValue, b, nRelation));
    }
    // One real operand makes the comparison real. An operand without a numeric value gives null,
    // which is not the same as a Boolean false.
    double b;
    if (pRight == nullptr || !pRight->GetDouble(b)) {
        return nullptr;
    }
    return pContext->NewBoolean(CompareWith<double>(RealValue(), b, nRelation));
}

ODObject* ODNumber::IsEqual(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, relEqual);
}
ODObject* ODNumber::IsNotEqual(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, relNotEqual);
}
ODObject* ODNumber::IsGreaterOrEqual(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, relGreaterOrEqual);
}
ODObject* ODNumber::IsGreater(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, relGreater);
}
ODObject* ODNumber::IsLessOrEqual(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, relLessOrEqual);
}
ODObject* ODNumber::IsLess(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, relLess);
}

ODObject* ODNumber::Assign(ODContext* pContext, ODObject* pRight) {
    int64_t nValue;
    double rValue;
    // An integer a 32-bit Number holds stays integral; a wider one becomes
    // the real of its whole value (its low 32 bits would be another number).
    if (pRight != nullptr && pRight->IsIntegral() && pRight->GetInteger(nValue) &&
        nValue >= -2147483647 && nValue <= 2147483647) {
        SetInt32(Low32(nValue));
    } else if (pRight != nullptr && pRight->IsIntegral() && pRight->GetInteger(nValue)) {
        // -2147483648 also comes here, because the range above starts at -2147483647; as a double
        // it is still exact. Beyond 2^53 the double rounds: 9007199254740993 becomes
        // 9007199254740992.
        SetReal(static_cast<double>(nValue));
    } else if (pRight != nullptr && pRight->GetDouble(rValue)) {
        SetReal(rValue);
    } else {
        // Reached for null and for an operand that converts to neither form; the old value stays.
        pContext->ThrowError(u"数値へ変換できません");
        return nullptr;
    }
    return CountedNumber(this);
}

int32_t ODNumber::WriteBinary(ODContext*, SSystem::SOutputStream* pStream) {
    // One flag byte, then the 4 bytes of the integer or the 8 bytes of the real. ReadBinary picks
    // the field to read by this flag, so flag and value have to keep this order. 0 means success,
    // 1 failure.
    uint8_t flag = m_flagIntegral ? 1 : 0;
    bool bWritten = WriteField(pStream, flag) &&
                    (flag ? WriteField(pStream, m_nValue) : WriteField(pStream, m_dValue));
    return bWritten ? 0 : 1;
}

int32_t ODNumber::ReadBinary(ODContext*, SSystem::SInputStream* pStream) {
    uint8_t flag;
    if (!ReadField(pStream, flag)) {
        return 1;
    }
    // Any flag other than 0 selects the integer. The value is read into a local first, so a stream
    // that ends early leaves the object unchanged.
    if (flag != 0) {
        int32_t nValue;
        if (!ReadField(pStream, nValue)) {
            return 1;
        }
        SetInt32(nValue);
    } else {
        double rValue;
        if (!ReadField(pStream, rValue)) {
            return 1;
        }
        SetReal(rValue);
    }
    return 0;
}

int32_t ODNumber::WriteXML(ODContext*, SSystem::SXMLDocument* pElement) {
    // The type attribute names the attribute that carries the value, and ReadXML chooses by it.
    if (m_flagIntegral) {
        pElement->SetAttribute(u"type", u"int32");
        pElement->SetAttributeInteger(u"int32", m_nValue);
    } else {
        pElement->SetAttribute(u"type", u"double");
        pElement->SetAttributeReal(u"double", m_dValue);
    }
    return 0;
}

int32_t ODNumber::ReadXML(ODContext*, SSystem::SXMLDocument* pElement) {
    if (pElement->GetAttribute(u"type") == u"int32") {
        SetInt32(Low32(pElement->GetAttributeInteger(u"int32", 0)));
    } else {
        // Every type other than int32, a missing one included, is read as a real, with 0.0 when
        // the attribute is absent. The method reports success in each case.
        SetReal(pElement->GetAttributeReal(u"double", 0.0));
    }
    return 0;
}

// --- ODBoolean ---

VSL_IMPLEMENT_DYNAMIC(ODBoolean, "Ondrel::ODBoolean", ODNumber)

ODBoolean::ODBoolean(ODClass* pClass, bool bValue) : ODNumber(pClass, bValue ? 1 : 0) {
    // The ODNumber constructor has set typeNumber, so the type id is replaced here. The value
    // itself is stored as 1 or 0.
    m_idType = typeBoolean;
}

ODBoolean::~ODBoolean() = default;

const char16_t* ODBoolean::GetTypeName() {
    return u"Boolean";
}

// A Boolean also answers to the name of its base type, Number.
ODObject* ODBoolean::InstanceOfName(const char16_t* pwszName) {
    if (pwszName != nullptr && (SSystem::vslCompareText(pwszName, u"Boolean") == 0 ||
                                SSystem::vslCompareText(pwszName, u"Number") == 0)) {
        return this;
    }
    return nullptr;
}

// True is given as -1, all bits set, although it is stored as 1. The bit operators can then act as
// logical ones: the complement of -1 is 0. Code that reads m_nValue directly sees 1.
bool ODBoolean::GetInteger(int64_t& nValue) {
    nValue = m_nValue != 0 ? -1 : 0;
    return true;
}

bool ODBoolean::GetDouble(double& rValue) {
    rValue = m_nValue != 0 ? -1.0 : 0.0;
    return true;
}

bool ODBoolean::IsTrue() {
    return m_nValue != 0;
}

bool ODBoolean::ToString(SString& strText) {
    strText = m_nValue != 0 ? u"true" : u"false";
    return true;
}

// Only another Boolean can be equal, once a reference has been followed; a Number 1 is not equal
// to true.
bool ODBoolean::Equals(ODObject* pOther) {
    ODObject* pTarget = pOther != nullptr ? pOther->Dereference() : nullptr;
    auto* pBoolean = vslDynamicCast<ODBoolean>(pTarget);
    return pBoolean != nullptr && pBoolean->IsTrue() == IsTrue();
}

// Overridden so that the copying methods inherited from ODNumber give a Boolean and not a Number.
ODObject* ODBoolean::Duplicate(ODContext* pContext) {
    return pContext->NewBoolean(IsTrue());
}

ODObject* ODBoolean::Assign(ODContext*, ODObject* pRight) {
    // Takes the truth of the right side, not its number, so 2.5 stores 1. It cannot fail: null
    // simply counts as false.
    SetInt32(pRight != nullptr && pRight->IsTrue() ? 1 : 0);
    return CountedNumber(this);
}

int32_t ODBoolean::WriteXML(ODContext*, SSystem::SXMLDocument* pElement) {
    pElement->SetAttribute(u"boolean", m_nValue != 0 ? u"true" : u"false");
    return 0;
}

int32_t ODBoolean::ReadXML(ODContext*, SSystem::SXMLDocument* pElement) {
    // A missing attribute or any other text reads as false.
    SetInt32(pElement->GetAttribute(u"boolean") == u"true" ? 1 : 0);
    return 0;
}

// --- ODInteger ---

VSL_IMPLEMENT_DYNAMIC(ODInteger, "Ondrel::ODInteger", ODObject)

ODInteger::ODInteger(ODClass* pClass, int64_t nValue, int32_t nWidth)
    : ODObject(pClass, typeInteger), m_nValue(Reduce(nValue, nWidth)), m_width(nWidth) {
    // The value has been reduced to the given width by now. Increment, Decrement and Assign reduce
    // again after each change, to keep m_nValue within m_width.
    m_bPlainReset = true;
}

ODInteger::~ODInteger() = default;

const char16_t* ODInteger::GetTypeName() {
    return u"Integer";
}

ODObject* ODInteger::InstanceOfName(const char16_t* pwszName) {
    return pwszName != nullptr && SSystem::vslCompareText(pwszName, u"Integer") == 0 ? this
                                                                                     : nullptr;
}

bool ODInteger::IsIntegral() {
    return true;
}
// False although the object holds an integer: callers that want integers of either type have to
// ask IsIntegral, as the operators here do.
bool ODInteger::IsNumber() {
    return false;
}
bool ODInteger::IsObject() {
    return false;
}

// Gives the full 64-bit value, where ODNumber::GetInteger gives at most 32 bits.
bool ODInteger::GetInteger(int64_t& nValue) {
    nValue = m_nValue;
    return true;
}

bool ODInteger::GetDouble(double& rValue) {
    // Exact up to 2^53 in magnitude; larger values may be rounded.
    rValue = static_cast<double>(m_nValue);
    return true;
}

bool ODInteger::IsTrue() {
    return m_nValue != 0;
}

bool ODInteger::ToString(SString& strText) {
    strText.SetInteger(m_nValue);
    return true;
}

bool ODInteger::Equals(ODObject* pOther) {
    if (pOther == nullptr) {
        return false;
    }
    // Integral values are compared as integers, which stays exact beyond 2^53. Against a real the
    // comparison is by value, so Integer 1 equals Number 1.0.
    if (pOther->IsIntegral()) {
        int64_t nOther;
        return pOther->GetInteger(nOther) && nOther == m_nValue;
    }
    double rOther;
    return pOther->GetDouble(rOther) && rOther == static_cast<double>(m_nValue);
}

ODObject* ODInteger::Duplicate(ODContext* pContext) {
    return pContext->NewInteger(m_nValue, m_width);
}
ODObject* ODInteger::Clone(ODContext* pContext) {
    return Duplicate(pContext);
}
ODObject* ODInteger::CopyValue(ODContext* pContext) {
    return Duplicate(pContext);
}
ODObject* ODInteger::UnaryPlus(ODContext* pContext) {
    return Duplicate(pContext);
}

ODObject* ODInteger::UnaryMinus(ODContext* pContext) {
    // The unary operators keep the width of their operand, while the binary ones below give
    // widthS64.
    return pContext->NewInteger(odWrapNegate(m_nValue), m_width);
}

ODObject* ODInteger::BitNot(ODContext* pContext) {
    return pContext->NewInteger(~m_nValue, m_width);
}

ODObject* ODInteger::Increment(ODContext*) {
    // Changes this object and keeps its width: the 64-bit sum is brought back into the range of
    // m_width.
    m_nValue = Reduce(odWrapAdd(m_nValue, 1), m_width);
    return CountedNumber(this);
}

ODObject* ODInteger::Decrement(ODContext*) {
    m_nValue = Reduce(odWrapSubtract(m_nValue, 1), m_width);
    return CountedNumber(this);
}

ODObject* ODInteger::Multiply(ODContext* pContext, ODObject* pRight) {
    int64_t b;
    // IsIntegral has to be asked first, because GetInteger also succeeds on a real Number and
    // rounds it: 3 * 2.5 would become 3 * 2 = 6 instead of 7.5. Divide, Modulo, Add, Subtract and
    // Compare test in the same order.
    if (pRight != nullptr && pRight->IsIntegral() && pRight->GetInteger(b)) {
        return pContext->NewInteger(odWrapMultiply(m_nValue, b), widthS64);
    }
    double r;
    if (pRight == nullptr || !pRight->GetDouble(r)) {
        return nullptr;
    }
    return pContext->NewNumber(static_cast<double>(m_nValue) * r);
}

ODObject* ODInteger::Divide(ODContext* pContext, ODObject* pRight) {
    int64_t b;
    // The left operand decides the kind of division: Integer 7 by Number 2 is an integer division,
    // while Number 7 by Integer 2 gives 3.5. Only an integral zero raises the error; a real 0.0
    // goes on to the floating-point division below.
    if (pRight != nullptr && pRight->IsIntegral() && pRight->GetInteger(b)) {
        if (b == 0) {
            pContext->ThrowError(kDivisionByZero);
            return nullptr;
        }
        return pContext->NewInteger(odWrapDivide(m_nValue, b), widthS64);
    }
    double r;
    if (pRight == nullptr || !pRight->GetDouble(r)) {
        return nullptr;
    }
    return pContext->NewNumber(static_cast<double>(m_nValue) / r);
}

ODObject* ODInteger::Modulo(ODContext* pContext, ODObject* pRight) {
    int64_t b;
    if (pRight != nullptr && pRight->IsIntegral() && pRight->GetInteger(b)) {
        if (b == 0) {
            pContext->ThrowError(kDivisionByZero);
            return nullptr;
        }
        return pContext->NewInteger(odWrapModulo(m_nValue, b), widthS64);
    }
    // A real divisor is not rounded as in ODNumber::Modulo: 7 % 2.5 gives 2.0 here. A divisor of
    // 0.0 gives NaN and no error.
    double r;
    if (pRight == nullptr || !pRight->GetDouble(r)) {
        return nullptr;
    }
    // The real remainder with the sign of the dividend (C's fmod).
    return pContext->NewNumber(std::fmod(static_cast<double>(m_nValue), r));
}

ODObject* ODInteger::Add(ODContext* pContext, ODObject* pRight) {
    int64_t b;
    if (pRight != nullptr && pRight->IsIntegral() && pRight->GetInteger(b)) {
        return pContext->NewInteger(odWrapAdd(m_nValue, b), widthS64);
    }
    // As in ODNumber::Add, text on the right joins before any conversion to a real is tried.
    if (pRight != nullptr && pRight->IsString()) {
        SString strLeft, strTemp;
        ToString(strLeft);
        const SString* pRightText = ODString::GetTextOf(pRight, strTemp);
        return ODString::NewConcatenation(pContext, strLeft,
                                          pRightText != nullptr ? *pRightText : strTemp);
    }
    double r;
    if (pRight == nullptr || !pRight->GetDouble(r)) {
        return nullptr;
    }
    return pContext->NewNumber(static_cast<double>(m_nValue) + r);
}

ODObject* ODInteger::Subtract(ODContext* pContext, ODObject* pRight) {
    int64_t b;
    if (pRight != nullptr && pRight->IsIntegral() && pRight->GetInteger(b)) {
        return pContext->NewInteger(odWrapSubtract(m_nValue, b), widthS64);
    }
    double r;
    if (pRight == nullptr || !pRight->GetDouble(r)) {
        return nullptr;
    }
    return pContext->NewNumber(static_cast<double>(m_nValue) - r);
}

// Common path of the shift and bit operators. It does not ask IsIntegral, so a real right side is
// rounded and used: 1 << 2.5 shifts by 2 and gives 4. The result has widthS64, so bits shifted
// past a narrower left width are kept.
ODObject* ODInteger::Through(ODContext* pContext, ODObject* pRight,
                             int64_t (*pfn)(int64_t, int64_t)) {
    int64_t b;
    if (pRight == nullptr || !pRight->GetInteger(b)) {
        return nullptr;
    }
    return pContext->NewInteger(pfn(m_nValue, b), widthS64);
}

ODObject* ODInteger::ShiftLeft(ODContext* pContext, ODObject* pRight) {
    return Through(pContext, pRight, odShiftLeft);
}
ODObject* ODInteger::ShiftRight(ODContext* pContext, ODObject* pRight) {
    return Through(pContext, pRight, odShiftRight);
}
ODObject* ODInteger::ShiftRightUnsigned(ODContext* pContext, ODObject* pRight) {
    return Through(pContext, pRight, odShiftRightUnsigned);
}
ODObject* ODInteger::BitAnd(ODContext* pContext, ODObject* pRight) {
    return Through(pContext, pRight, And);
}
ODObject* ODInteger::BitOr(ODContext* pContext, ODObject* pRight) {
    return Through(pContext, pRight, Or);
}
ODObject* ODInteger::BitXor(ODContext* pContext, ODObject* pRight) {
    return Through(pContext, pRight, Xor);
}

ODObject* ODInteger::Compare(ODContext* pContext, ODObject* pRight, int nRelation) {
    int64_t b;
    if (pRight != nullptr && pRight->IsIntegral() && pRight->GetInteger(b)) {
        return pContext->NewBoolean(CompareWith<int64_t>(m_nValue, b, nRelation));
    }
    double r;
    if (pRight == nullptr || !pRight->GetDouble(r)) {
        return nullptr;
    }
    // Mixed operands meet as doubles, so 9007199254740993 compares equal to the real
    // 9007199254740992.0.
    return pContext->NewBoolean(CompareWith<double>(static_cast<double>(m_nValue), r, nRelation));
}

ODObject* ODInteger::IsEqual(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, relEqual);
}
ODObject* ODInteger::IsNotEqual(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, relNotEqual);
}
ODObject* ODInteger::IsGreaterOrEqual(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, relGreaterOrEqual);
}
ODObject* ODInteger::IsGreater(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, relGreater);
}
ODObject* ODInteger::IsLessOrEqual(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, relLessOrEqual);
}
ODObject* ODInteger::IsLess(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, relLess);
}

// The object keeps its own width and the new value is reduced to it. A real Number arrives through
// its GetInteger, already rounded and cut to 32 bits: 3.7 stores 4. When the conversion fails, the
// old value stays.
ODObject* ODInteger::Assign(ODContext* pContext, ODObject* pRight) {
    int64_t nValue;
    if (pRight == nullptr || !pRight->GetInteger(nValue)) {
        pContext->ThrowError(u"整数へ変換できません");
        return nullptr;
    }
    m_nValue = Reduce(nValue, m_width);
    return CountedNumber(this);
}

int32_t ODInteger::WriteBinary(ODContext*, SSystem::SOutputStream* pStream) {
    // The 8 bytes of the value come first, then the 4 bytes of the width; if the value cannot be
    // written, the width is not tried.
    return WriteField(pStream, m_nValue) && WriteField(pStream, m_width) ? 0 : 1;
}

int32_t ODInteger::ReadBinary(ODContext*, SSystem::SInputStream* pStream) {
    int64_t nValue;
    int32_t nWidth;
    // Both fields are read before either is stored, so a short stream cannot leave a new value
    // beside an old width.
    if (!ReadField(pStream, nValue) || !ReadField(pStream, nWidth)) {
        return 1;
    }
    m_nValue = nValue;
    m_width = nWidth;
    return 0;
}

int32_t ODInteger::WriteXML(ODContext*, SSystem::SXMLDocument* pElement) {
    // The value is written as its 64-bit pattern, so negative numbers pass through the unsigned
    // cast and back unchanged. Here type holds the width as a number, not a type name as in
    // ODNumber.
    pElement->SetAttributeHex(u"int64", static_cast<uint64_t>(m_nValue));
    pElement->SetAttributeInteger(u"type", m_width);
    return 0;
}

int32_t ODInteger::ReadXML(ODContext*, SSystem::SXMLDocument* pElement) {
    m_nValue = static_cast<int64_t>(pElement->GetAttributeHex(u"int64", 0));
    // Without a type attribute the object keeps the width it has; a missing value reads as 0.
    m_width = static_cast<int32_t>(pElement->GetAttributeInteger(u"type", m_width));
    return 0;
}

}  // namespace Ondrel
