// The script language's array value: an ordered list of counted object
// references with a maximum length and an optional element class that every
// stored value is converted to; and the array classes (the class of an
// array of one element class, and the class "Array" with its natives).
#pragma once

#include <cstdint>

#include "common/script/od_class.h"
#include "common/script/od_function.h"
#include "common/script/od_object.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

// Maximum length of the arrays made for argument lists and by array classes.
inline constexpr uint32_t kODArrayDefaultMaxLength = 0x7FFFFFFF;

// Most items an array stores, whatever its maximum length: an element store
// or a native that would grow the array past it raises the range error
// instead of asking for that much memory (64 Mi items, 512 MiB of item
// pointers).
inline constexpr uint32_t kODMaxArrayStorage = 0x04000000;

// Capacity of item storage (in items) that an array keeps when it is emptied
// (RemoveAllItems, and so Reset into its context's pool); larger storage is
// freed.
inline constexpr uint32_t kODArrayKeptStorage = 16;

// Error texts of arrays.
inline constexpr const char16_t* kODArrayIndexOutOfRange = u"配列の指標が範囲を超えています";
inline constexpr const char16_t* kODArrayCannotExtend = u"配列長を拡張できません";
inline constexpr const char16_t* kODArrayIndexOutOfBounds = u"指標が範囲内ではありません";
inline constexpr const char16_t* kODArrayInsertOutOfBounds =
    u"指標が範囲内でないか配列長を拡張できません";
inline constexpr const char16_t* kODArrayExceptionClass = u"ArrayIndexOutOfBoundsException";
// Follows the element class's name.
inline constexpr const char16_t* kODCannotConvertTo = u" へ型変換できません";

// Type id 4 (pooled). No class derives from it, so calls through an ODArray
// pointer (the element natives of compiled code) are direct.
class QGX_EXPORT ODArray final : public ODObject {
    VSL_DECLARE_DYNAMIC(ODArray)
public:
    // Count 1, length 0; the element class is not counted.
    ODArray(ODClass* pClass, uint32_t nMaxLength, ODClass* pElementClass);
    ~ODArray() override;

    uint32_t GetLength() const { return m_items.GetLength(); }
    // Item i (not counted), null beyond the length or where not made yet. A
    // number held unboxed is made its element object here (through the
    // context's pool) and kept in its place, so that every later use sees
    // that same object.
    ODObject* GetItem(ODContext* pContext, uint32_t i) {
        if (i >= m_items.GetLength()) {
            return nullptr;
        }
        ODObject* p = m_items[i];
        return IsUnboxedItem(p) ? BoxItem(pContext, i) : p;
    }

    // Elements of an array whose element class is one of the machine's
    // integer classes (byte, short, char, int, long, Integer: an
    // ODIntegerClass) or number classes (float, double, Number: an
    // ODNumberClass) may be held unboxed: the item is a marker and the
    // number is m_numbers at the same index. Marker kUnboxedItemTag: an
    // integer (reduced to the class's width; for a number class an integral
    // Number's 32-bit value); kUnboxedRealTag: the bits of a real Number's
    // double. No script can tell: such a number was
    // stored by no one but the array (a converted value it alone counted,
    // or a number store of compiled code into an element not made yet or
    // itself unboxed), and the element object is made the first time
    // anything asks for it as an object, then kept in its place.
    static bool IsUnboxedItem(const ODObject* p) {
        return (reinterpret_cast<uintptr_t>(p) | 2) == kUnboxedRealTag;
    }
    static bool IsUnboxedReal(const ODObject* p) {
        return reinterpret_cast<uintptr_t>(p) == kUnboxedRealTag;
    }
    static constexpr uintptr_t kUnboxedItemTag = 1;
    static constexpr uintptr_t kUnboxedRealTag = 3;
    // UnboxedWidth of an array of a number class.
    static constexpr int32_t kUnboxedNumbers = -2;
    // The integer width of the element class when its elements may be held
    // unboxed as integers, kUnboxedNumbers for a number class, else -1.
    int32_t UnboxedWidth() const;
    // The unboxed number of element i, made unboxed first when it is not
    // made yet (the element class's default: 0, or the real 0.0 of a number
    // class, growing the array as the first read of an element does): null
    // when the element is an object, the array's elements are never
    // unboxed, i lies at or beyond the maximum length or the storage limit,
    // or memory runs out. The caller reads the marker of m_items[i] and
    // stores numbers as its comment above says.
    int64_t* UnboxedSlot(uint32_t i);
    // Every unboxed number made its element object (before the element
    // class changes).
    void BoxAll(ODContext* pContext);
    // Item i, made when missing as GetElementAt makes a typed element on its
    // first read (the element class's default value, stored), for a caller
    // that knows that default runs no script code; not counted. Null, with
    // nothing changed or raised, when the array has no element class, the
    // item lies at or beyond the maximum length or the storage limit, or
    // memory runs out.
    ODObject* MakeTypedItem(ODContext* pContext, uint32_t i);
    uint32_t GetMaxLengthValue() const { return m_nMaxLength; }
    ODClass* GetElementClass() const { return m_pElementClass; }
    // Sets the element class (not counted) and m_nHeldWidth with it.
    void SetElementClass(ODClass* pElementClass) {
        m_pElementClass = pElementClass;
        m_nHeldWidth = UnboxedWidth();
    }
    // Where native code finds an array's parts: the type word, the item
    // pointers and their count, the numbers, m_nHeldWidth.
    struct FieldLayout {
        int32_t m_nType;
        int32_t m_nItems;
        int32_t m_nCount;
        int32_t m_nNumbers;
        int32_t m_nHeldWidth;
    };
    static FieldLayout GetFieldLayout();
    // Room for items: the maximum length, at most kODMaxArrayStorage.
    uint32_t GetStorageLimit() const {
        return m_nMaxLength < kODMaxArrayStorage ? m_nMaxLength : kODMaxArrayStorage;
    }

    // A value converted for storing: with an element class its CastInstance
    // (kind 0), whose failure raises the class's name + " へ型変換できません"
    // and gives null; without one the value itself. Takes over the caller's
    // count of the value; the result carries one count.
    ODObject* ConvertForStore(ODContext* pContext, ODObject* pValue);
    // Appends or inserts an already converted value (its count passes to the
    // array); false, with nothing changed and the value released, when the
    // storage limit or memory runs out.
    bool InsertItem(ODContext* pContext, uint32_t nIndex, ODObject* pValue);
    // Takes item i out (the items after it move down); the count passes to
    // the caller. Null beyond the length.
    ODObject* TakeItem(ODContext* pContext, uint32_t nIndex);
    // Releases every item through the context; length 0.
    void RemoveAllItems(ODContext* pContext);

    const char16_t* GetTypeName() override;
    ODObject* InstanceOf(ODClass* pClass) override;
    ODObject* InstanceOfName(const char16_t* pwszName) override;
    bool ToString(SSystem::SString& strText) override;
    void Dump(SSystem::SOutputStream* pStream, int32_t nDepth, const char16_t* pwszIndent) override;
    void Reset(ODContext* pContext) override;
    ODObject* Clone(ODContext* pContext) override;
    ODObject* Duplicate(ODContext* pContext) override;
    ODObject* CopyValue(ODContext* pContext) override;
    ODObject* GetElementAt(ODContext* pContext, int64_t nIndex) override;
    ODObject* SetElementAt(ODContext* pContext, int64_t nIndex, ODObject* pValue) override;
    int64_t GetElementCount() override;
    int64_t GetMaxLength() override;
    int32_t WriteBinary(ODContext* pContext, SSystem::SOutputStream* pStream) override;
    int32_t WriteXML(ODContext* pContext, SSystem::SXMLDocument* pElement) override;
    int32_t CopyFrom(ODContext* pContext, ODObject* pSource) override;
    int32_t ReadBinary(ODContext* pContext, SSystem::SInputStream* pStream) override;
    int32_t ReadXML(ODContext* pContext, SSystem::SXMLDocument* pElement) override;

    // Counted; an item may be null (not made yet) or an unboxed marker.
    SSystem::SArray<ODObject*> m_items;
    // The unboxed numbers: as long as m_items when any item is unboxed,
    // else possibly empty; an entry whose item is not the marker means
    // nothing.
    SSystem::SArray<int64_t> m_numbers;
    uint32_t m_nMaxLength;
    // Not counted; may be null. Changed through SetElementClass only.
    ODClass* m_pElementClass;
    // UnboxedWidth() as it was when the element class was set (native
    // code reads it).
    int32_t m_nHeldWidth = -1;

private:
    // A new element object (one count) of unboxed item i, through the
    // context's pool when there is one; its class is left to the caller.
    ODObject* NewBox(ODContext* pContext, uint32_t i) const;
    ODObject* BoxItem(ODContext* pContext, uint32_t i);
    // Stores a converted value unboxed when nothing else can see it;
    // false (nothing done) otherwise.
    bool StoreUnboxed(ODContext* pContext, uint32_t i, ODObject* pValue);
    ODObject* CopyWith(ODContext* pContext, bool bClone);
    // Length n with new items null; false when the memory is not there.
    bool SetLength(uint32_t nLength);
};

// The natives of the class "Array" (the native callback convention: context,
// user data, this, borrowed arguments, argument count; a counted result or
// null). Registered with the class's methods.
QGX_EXPORT ODObject* odArrayLength(ODContext* pContext, void* pUserData, ODObject* pThis,
                                   ODObject** ppArgs, int32_t nArgCount);
QGX_EXPORT ODObject* odArrayClear(ODContext* pContext, void* pUserData, ODObject* pThis,
                                  ODObject** ppArgs, int32_t nArgCount);
QGX_EXPORT ODObject* odArrayIndexOf(ODContext* pContext, void* pUserData, ODObject* pThis,
                                    ODObject** ppArgs, int32_t nArgCount);
// add(obj) with one argument, add(index, obj) with two.
QGX_EXPORT ODObject* odArrayAdd(ODContext* pContext, void* pUserData, ODObject* pThis,
                                ODObject** ppArgs, int32_t nArgCount);
QGX_EXPORT ODObject* odArrayAddAt(ODContext* pContext, void* pUserData, ODObject* pThis,
                                  ODObject** ppArgs, int32_t nArgCount);
QGX_EXPORT ODObject* odArrayRemove(ODContext* pContext, void* pUserData, ODObject* pThis,
                                   ODObject** ppArgs, int32_t nArgCount);
QGX_EXPORT ODObject* odArrayPush(ODContext* pContext, void* pUserData, ODObject* pThis,
                                 ODObject** ppArgs, int32_t nArgCount);
QGX_EXPORT ODObject* odArrayPop(ODContext* pContext, void* pUserData, ODObject* pThis,
                                ODObject** ppArgs, int32_t nArgCount);
QGX_EXPORT ODObject* odArrayShift(ODContext* pContext, void* pUserData, ODObject* pThis,
                                  ODObject** ppArgs, int32_t nArgCount);
QGX_EXPORT ODObject* odArrayUnshift(ODContext* pContext, void* pUserData, ODObject* pThis,
                                    ODObject** ppArgs, int32_t nArgCount);

// The class of the arrays of one element class (counted, may be null).
class QGX_EXPORT ODGenericArrayClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODGenericArrayClass)
public:
    // Takes a count of the element class.
    ODGenericArrayClass(ODClass* pClassOfClass, const char16_t* pwszName, ODClass* pElementClass);
    ~ODGenericArrayClass() override;

    ODClass* GetElementClass() const { return m_pElementClass; }

    // A new empty array of this element class; the arguments are ignored.
    ODObject* NewInstance(ODContext* pContext, ODObject* pArguments) override;
    bool IsInstance(ODObject* pObject, int32_t nKind) override;
    // The array itself when its element class fits; with an explicit cast a
    // converted copy (null when an item does not convert).
    ODObject* CastInstance(ODContext* pContext, ODObject* pObject, int32_t nKind) override;

    ODClass* m_pElementClass;  // counted; may be null
};

// The class "Array" and the arrays of one element class that the machine
// makes with their methods.
class QGX_EXPORT ODArrayClass : public ODGenericArrayClass {
    VSL_DECLARE_DYNAMIC(ODArrayClass)
public:
    // Method flag of the methods that do not change the array.
    static constexpr uint32_t kConstMethod = 0x20;

    ODArrayClass(ODClass* pClassOfClass, const char16_t* pwszName,
                 ODClass* pElementClass = nullptr);
    ~ODArrayClass() override;

    // "length" and "clear", then DefineElementMethods.
    void DefineMembers(ODContext* pContext) override;
    // The methods whose argument or return type is the element type T
    // ("Object" without an element class, else its full name): with an
    // element class, earlier ones of these names are removed first.
    virtual void DefineElementMethods(ODContext* pContext);
};

}  // namespace Ondrel
