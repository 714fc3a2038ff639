// Raw memory for scripts: the element-type table shared by every memory view
// (numeric references, typed pointers, structure members), the byte buffer
// ODArrayBuffer with its class "ArrayBuffer", and the numeric reference
// ODReferenceNumber, the l-value of one element of a buffer.
//
// Every access to buffer bytes goes through ODArrayBuffer::GetBytes, which
// checks the byte range against the buffer's current data address and length
// in 64 bits, so that a view made before the buffer was constructed again or
// shrank can never reach past its storage.
#pragma once

#include <cstdint>

#include "common/script/od_class.h"
#include "common/script/od_object.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;

// --- element types ---
// 0-6 integral, 7-8 floating, 9 a structure (or object) whose own size is
// used. Values are stored little-endian, as the host stores them.
enum ODElementType : int32_t {
    odElementUint8 = 0,
    odElementInt8 = 1,
    odElementUint16 = 2,
    odElementInt16 = 3,
    odElementUint32 = 4,
    odElementInt32 = 5,
    odElementInt64 = 6,
    odElementFloat32 = 7,
    odElementFloat64 = 8,
    odElementStructure = 9,
};
inline constexpr int32_t kODElementTypeCount = 10;

struct ODElementTypeInfo {
    uint32_t m_nSize;                  // bytes per element (9: 4, a structure uses its own)
    const char16_t* m_pwszName;        // in pointer texts: "uint8" ... "float64", "<object>"
    const char16_t* m_pwszScriptName;  // script type: "uint8", "byte", ... "double", "Object"
};

// The row of an element type; an index outside 0-9 gives the row of 9.
QGX_EXPORT const ODElementTypeInfo& odGetElementTypeInfo(int32_t nType);
inline uint32_t odGetElementSize(int32_t nType) {
    return odGetElementTypeInfo(nType).m_nSize;
}
inline bool odIsIntegralElement(int32_t nType) {
    return nType >= 0 && nType < odElementFloat32;
}
inline bool odIsFloatingElement(int32_t nType) {
    return nType == odElementFloat32 || nType == odElementFloat64;
}

// The processor's conversions, independent of the rounding mode: to nearest,
// ties to even; NaN and values out of range give the lowest value of the
// width (INT64_MIN, INT32_MIN).
QGX_EXPORT int64_t odRoundToInt64(double rValue);
QGX_EXPORT int32_t odRoundFloatToInt32(float fValue);

// Element reads and writes at an address the caller has checked (types 0-8;
// any other type reads 0 and writes nothing).
// Integral types with their width and signedness; float32 rounded through
// 32 bits, float64 through 64 bits.
QGX_EXPORT int64_t odReadElementInteger(const void* pData, int32_t nType);
// Integral types converted exactly; float32 widened.
QGX_EXPORT double odReadElementDouble(const void* pData, int32_t nType);
// Integral types keep the low bytes; floating types take the converted value.
QGX_EXPORT void odWriteElementInteger(void* pData, int32_t nType, int64_t nValue);
// Integral types take the value rounded to a 64-bit integer and truncated.
QGX_EXPORT void odWriteElementDouble(void* pData, int32_t nType, double rValue);

// Raised when the memory of a buffer cannot be had.
inline constexpr const char16_t* kODOutOfMemory = u"メモリを確保できません";

// --- byte buffer ---
// Type id 15 ("ArrayBuffer"). Owned storage that only grows, or memory of
// someone else described by SetExternalMemory.
class QGX_EXPORT ODArrayBuffer : public ODObject {
    VSL_DECLARE_DYNAMIC(ODArrayBuffer)
public:
    // Longest buffer the constructors make (the storage's 32-bit length).
    static constexpr uint64_t kMaxLength = 0x7FFFFFFF;

    // Empty: no storage, no data, length 0.
    explicit ODArrayBuffer(ODClass* pClass);
    ~ODArrayBuffer() override;

    const char16_t* GetTypeName() override;
    // "buffer:{#" + the data address (16 upper-case hexadecimal digits) +
    // "," + the length + "bytes}".
    bool ToString(SSystem::SString& strText) override;
    void Reset(ODContext* pContext) override;
    // A new buffer of the same class: a copy of the storage when the data
    // was the storage, else the same outside memory (and owner claim).
    ODObject* Duplicate(ODContext* pContext) override;
    // Both the Duplicate.
    ODObject* Clone(ODContext* pContext) override;
    ODObject* CopyValue(ODContext* pContext) override;

    // What the constructor does: the storage grows to at least n bytes (new
    // bytes zero), the data becomes the storage and the length n. False,
    // with nothing changed, for a negative or too large n or when memory
    // runs out.
    bool Construct(int64_t nLength);
    // Frees the storage and describes nLength bytes at pData, owned by
    // someone else. The owner (may be null) gets a counted claim held until
    // the buffer lets go of the memory, so that the memory outlives every
    // view of it; an ODObject owner is counted with its reference count,
    // any other SObject with a system reference.
    void SetExternalMemory(void* pData, uint64_t nLength, SSystem::SObject* pOwner);

    uint8_t* GetData() const { return m_pData; }
    uint64_t GetLength() const { return m_nLength; }
    bool IsExternal() const { return m_pData != nullptr && m_pData != m_storage.GetData(); }
    // Whether a claim on the outside memory's owner is held (its release can
    // run anything the owner's release runs).
    bool HasMemoryOwner() const {
        return m_pOwnerObject != nullptr || m_ownerReference.GetTarget() != nullptr;
    }
    // The address of bytes [nOffset, nOffset + nSize) when they lie inside
    // the data now (checked in 64 bits without overflow), else null.
    uint8_t* GetBytes(uint64_t nOffset, uint64_t nSize) const {
        if (m_pData == nullptr || nOffset > m_nLength || nSize > m_nLength - nOffset) {
            return nullptr;
        }
        return m_pData + nOffset;
    }

    // Whether the data is the buffer's own storage of 1 to nMax bytes with
    // no outside owner.
    bool IsSmallOwnStorage(uint32_t nMax) const {
        const uint32_t n = m_storage.GetLength();
        return n != 0 && n <= nMax && m_pData == m_storage.GetData() && m_nLength == n &&
               !HasMemoryOwner();
    }
    // Empties the buffer as Reset does, but keeps the storage (a small own
    // storage: IsSmallOwnStorage).
    void EmptyKeepingStorage() {
        m_pData = nullptr;
        m_nLength = 0;
        ResetFields();
    }
    // Makes the kept storage the data again, zeroed: what Construct of the
    // storage's length gives a new buffer.
    void ReuseKeptStorage();

    // --- fields ---
    SSystem::SArray<uint8_t> m_storage;
    uint8_t* m_pData = nullptr;
    uint64_t m_nLength = 0;

private:
    // Lets go of the outside memory's owner.
    void ReleaseMemoryOwner();

    ODObject* m_pOwnerObject = nullptr;    // counted claim on an ODObject owner
    SSystem::SReference m_ownerReference;  // claim on any other owner
};

// "ArrayBuffer".
class QGX_EXPORT ODArrayBufferClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODArrayBufferClass)
public:
    ODArrayBufferClass(ODClass* pClassOfClass, const char16_t* pwszName);
    ~ODArrayBufferClass() override;

    // The prototype becomes an empty buffer; then "<init>"(int length),
    // "length", and the static "memset" and "memmove".
    void DefineMembers(ODContext* pContext) override;
};

// --- numeric reference ---
// Type id 7: one element of memory. It holds its holder (normally the
// buffer) and, for a buffer, the element's byte offset: the address is found
// again, and checked against the buffer's current bytes, at every access.
// A holder that is not a buffer keeps the element's raw address.
class QGX_EXPORT ODReferenceNumber : public ODObject {
    VSL_DECLARE_DYNAMIC(ODReferenceNumber)
public:
    // Empty: no holder, no address.
    ODReferenceNumber(ODClass* pClass, int32_t nElementType);
    ~ODReferenceNumber() override;

    // Points at the element (the holder's count is taken over; the previous
    // holder is released through the context). For a buffer holder the
    // address is kept as its offset in the buffer's data.
    void SetElement(ODContext* pContext, void* pData, int32_t nElementType, ODObject* pHolder);
    // Points at byte nOffset of the buffer (its count is taken over).
    void SetBufferElement(ODContext* pContext, ODArrayBuffer* pBuffer, uint64_t nOffset,
                          int32_t nElementType);

    // The element's address now, or null when empty or when the element no
    // longer lies inside its buffer.
    uint8_t* GetAddress() const {
        if (m_pBuffer != nullptr) {
            return m_pBuffer->GetBytes(m_nOffset, odGetElementSize(m_nElementType));
        }
        return m_pAddress;
    }
    bool IsEmpty() const { return m_pBuffer == nullptr && m_pAddress == nullptr; }

    // --- object operations ---
    const char16_t* GetTypeName() override;
    ODObject* InstanceOfName(const char16_t* pwszName) override;
    bool IsIntegral() override;
    bool IsNumber() override;
    bool IsString() override;
    bool IsObject() override;
    bool GetInteger(int64_t& nValue) override;
    bool GetDouble(double& rValue) override;
    bool IsTrue() override;
    bool ToString(SSystem::SString& strText) override;
    bool Equals(ODObject* pOther) override;
    void Reset(ODContext* pContext) override;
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
    // Writes the value into the element; this with one more count, or null
    // after an error.
    ODObject* Assign(ODContext* pContext, ODObject* pRight) override;

    // The messages.
    static constexpr const char16_t* kNullAssignment = u"ヌルポインタへの代入です";
    static constexpr const char16_t* kNotWritable = u"バッファへ書き込めないオブジェクトです";
    static constexpr const char16_t* kDivisionByZero = u"零除算エラー";
    static constexpr const char16_t* kOutOfRange = u"指標が範囲外です";

    // --- fields ---
    int32_t m_nElementType;
    uint8_t* m_pAddress = nullptr;       // the element, for a holder that is not a buffer
    ODObject* m_pHolder = nullptr;       // counted; may be null
    ODArrayBuffer* m_pBuffer = nullptr;  // the holder as a buffer, or null
    uint64_t m_nOffset = 0;              // the element's offset in the buffer's data

private:
    // The element's address, or null after raising the range error (an
    // empty reference raises nothing).
    uint8_t* CheckedAddress(ODContext* pContext) const;
    // The integer and double value: false when empty or out of its buffer.
    bool ReadInteger(int64_t& nValue) const;
    bool ReadDouble(double& rValue) const;
    // One binary arithmetic operator (0 *, 1 /, 2 +, 3 -).
    ODObject* Arithmetic(ODContext* pContext, ODObject* pRight, int32_t nOperator);
    // One integer operator on the integer value (0 %, 1 <<, 2 >>, 3 >>>, 4 &, 5 |, 6 ^).
    ODObject* IntegerOperator(ODContext* pContext, ODObject* pRight, int32_t nOperator);
    // One comparison (0 ==, 1 !=, 2 >=, 3 >, 4 <=, 5 <).
    ODObject* Compare(ODContext* pContext, ODObject* pRight, int32_t nOperator);
    // Adds nDelta to the integer value and writes it back.
    ODObject* Step(ODContext* pContext, int64_t nDelta);
};

}  // namespace Ondrel
