// Typed pointers: a window on an ODArrayBuffer read as an array of one
// element type. Element i is a numeric reference into the buffer; adding n
// moves the window by n elements. The nine pointer classes "Uint8Pointer" ...
// "Float64Pointer" (ODTypedArrayPointerClass) give scripts the constructors
// and "getBuffer", "getOffset", "getBytes" and "length". Structured pointers
// (a window read as an array of structures) derive from both.
//
// A window is set inside the buffer's bytes, but the buffer may be
// constructed again or shrink later: every element access and every native
// checks the window again against the buffer's current bytes, in 64 bits.
#pragma once

#include <cstdint>

#include "common/script/od_array_buffer.h"
#include "common/script/od_class.h"
#include "common/script/od_object.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;

// Type id 8 (9 for structured pointers).
class QGX_EXPORT ODTypedArrayPointer : public ODObject {
    VSL_DECLARE_DYNAMIC(ODTypedArrayPointer)
public:
    // No buffer; the element size from the type (for a structure, 0 until a
    // window is set with the structure's size).
    ODTypedArrayPointer(ODClass* pClass, int32_t nElementType,
                        int32_t idType = ODObject::typeTypedPointer);
    ~ODTypedArrayPointer() override;

    // The window rule, with the element size of the type's table row. The
    // buffer's count is taken over; the previous buffer is released.
    void SetBuffer(ODContext* pContext, ODArrayBuffer* pBuffer, int32_t nElementType,
                   int64_t nOffset, int64_t nLength);
    // The window rule with an explicit element size (structures): offset
    // and length start at 0; when there is a buffer and nOffset is below its
    // length (unsigned), the window is [nOffset, end of the buffer), cut to
    // nLength when that is not negative. The buffer stays referenced even
    // when nOffset lies beyond its end.
    void SetWindow(ODContext* pContext, ODArrayBuffer* pBuffer, int32_t nElementType,
                   uint64_t nElementSize, int64_t nOffset, int64_t nLength);
    // Releases the buffer; offset and length 0.
    void ReleaseBuffer(ODContext* pContext);

    // The buffer's data address plus the offset, or null without buffer or
    // data, or when the offset no longer lies inside the buffer.
    uint8_t* GetData() const;
    // The address of bytes [nStart, nStart + nSize) of the window when they
    // lie inside both the window and the buffer's current bytes, else null
    // (all in 64 bits, without overflow).
    uint8_t* GetWindowBytes(uint64_t nStart, uint64_t nSize) const;
    // The byte offset of element i inside the window when the element lies
    // inside it: i >= 0 and (i + 1) x size <= length, in 64 bits.
    bool GetElementOffset(int64_t nIndex, uint64_t& nByte) const;
    // The usable window: its length, cut to what the buffer holds now past
    // the offset (0 without buffer).
    uint64_t GetUsableLength() const;

    int32_t GetElementType() const { return m_nElementType; }
    uint64_t GetElementSize() const { return m_nElementSize; }
    ODArrayBuffer* GetBuffer() const { return m_pBuffer; }
    uint64_t GetOffset() const { return m_nOffset; }
    uint64_t GetLength() const { return m_nLength; }

    // A new pointer of the same kind and class on the buffer (whose count
    // is taken over) with that window: a typed pointer here, a structured
    // pointer of the same structure class for structured pointers.
    virtual ODTypedArrayPointer* NewSameKind(ODContext* pContext, ODArrayBuffer* pBuffer,
                                             int64_t nOffset, int64_t nLength);

    // --- object operations ---
    const char16_t* GetTypeName() override;
    bool IsTrue() override;
    // "null", or "pointer:{" + buffer text + ",offset:" + offset +
    // ",length:" + length + ",type:" + type name + "}".
    bool ToString(SSystem::SString& strText) override;
    bool Equals(ODObject* pOther) override;
    void Reset(ODContext* pContext) override;
    ODObject* Clone(ODContext* pContext) override;
    ODObject* Duplicate(ODContext* pContext) override;
    ODObject* GetElementAt(ODContext* pContext, int64_t nIndex) override;
    ODObject* SetElementAt(ODContext* pContext, int64_t nIndex, ODObject* pValue) override;
    int64_t GetElementCount() override;
    int64_t GetMaxLength() override;
    ODObject* Increment(ODContext* pContext) override;
    ODObject* Decrement(ODContext* pContext) override;
    ODObject* Add(ODContext* pContext, ODObject* pRight) override;
    ODObject* Subtract(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsNotEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* Assign(ODContext* pContext, ODObject* pRight) override;

    // True for null and for a pointer (ODPointer) without target.
    static bool IsNullValue(ODObject* pValue);

    // The messages.
    static constexpr const char16_t* kOutOfRange = u"指標が範囲外です";
    static constexpr const char16_t* kOutOfRangeClass = u"IndexOutOfBoundsException";
    static constexpr const char16_t* kTypeMismatch = u"ポインタ型が一致しません";
    static constexpr const char16_t* kAlignment = u"アライメントエラー";
    static constexpr const char16_t* kNotPointer = u"ポインタに変換できません";

    // --- fields ---
    int32_t m_nElementType;
    uint64_t m_nElementSize;
    ODArrayBuffer* m_pBuffer = nullptr;  // counted; may be null
    uint64_t m_nOffset = 0;
    uint64_t m_nLength = 0;

protected:
    // a = element size x n for Add and Subtract, false when n cannot be
    // read or the product leaves 64 bits.
    bool GetStepBytes(ODObject* pRight, uint64_t& nBytes) const;
};

// A pointer class over one element type.
class QGX_EXPORT ODTypedArrayPointerClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODTypedArrayPointerClass)
public:
    // Element types, in the order of the classes "Uint8Pointer" ...
    // "Float64Pointer"; 9 is a structure.
    enum ElementType : int32_t {
        elementUint8 = 0,
        elementInt8 = 1,
        elementUint16 = 2,
        elementInt16 = 3,
        elementUint32 = 4,
        elementInt32 = 5,
        elementInt64 = 6,
        elementFloat32 = 7,
        elementFloat64 = 8,
        elementStructure = 9,
    };

    ODTypedArrayPointerClass(ODClass* pClassOfClass, const char16_t* pwszName,
                             int32_t nElementType);
    ~ODTypedArrayPointerClass() override;

    int32_t GetElementType() const { return m_nElementType; }

    // The base becomes "Uint8Pointer" ("Object" for "Uint8Pointer" itself),
    // then DefineMembers; marks the class initialized.
    void Initialize(ODContext* pContext) override;
    // The prototype becomes an empty pointer of this class; then the three
    // constructors, "getBuffer", "getOffset", "getBytes" and "length".
    void DefineMembers(ODContext* pContext) override;
    // A pointer without buffer.
    ODObject* NewDefaultValue(ODContext* pContext) override;

    // Both the element size of the table (structure classes: their own).
    virtual uint64_t GetElementSize();
    virtual uint64_t GetElementAlignment();
    // "uint8", "byte", "char", "short", "uint", "int", "long", "float",
    // "double", "Object".
    virtual const char16_t* GetElementTypeName();

    // Registers the natives every typed pointer class has (also used by
    // classes deriving from this one).
    void DefinePointerNatives(ODContext* pContext);

    int32_t m_nElementType;
};

}  // namespace Ondrel
