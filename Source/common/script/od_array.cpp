// Array values: element access with placeholders and conversion to the
// element class, text, dump, copies, record bodies and the natives of the
// class "Array".

#include "common/script/od_array.h"

#include <cstddef>

#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_member_array.h"
#include "common/script/od_nesting.h"
#include "common/script/od_number.h"
#include "common/script/od_object_record.h"
#include "common/script/od_reference.h"
#include "common/script/od_virtual_machine.h"
#include "common/script/library/od_number_class.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_text_encoding.h"
#include "common/system/s_xml_document.h"

namespace Ondrel {

using SSystem::SString;
using SSystem::SXMLDocument;

namespace {

// An item that holds a count: neither null nor the unboxed marker.
bool IsCountedItem(const ODObject* pObject) {
    // The unboxed markers are small tag values stored in place of a pointer. Passing one to AddRef
    // or Release would treat the tag as an address.
    return pObject != nullptr && !ODArray::IsUnboxedItem(pObject);
}

ODObject* CountedArrayItem(ODObject* pObject) {
    // Gives the caller a reference of its own to an item that the array keeps holding.
    ODObject::AddRef(pObject);
    return pObject;
}

void ReleaseThrough(ODContext* pContext, ODObject* pObject) {
    ODObjectRef::ReleaseThrough(pContext, pObject);
}

// --- the element class's operations ---
ODObject* ClassCast(ODClass* pClass, ODContext* pContext, ODObject* pValue, int32_t nKind) {
    return pClass->CastInstance(pContext, pValue, nKind);
}

ODObject* ClassDefaultValue(ODClass* pClass, ODContext* pContext) {
    return pClass->NewDefaultValue(pContext);
}

SString ClassName(ODClass* pClass) {
    return pClass != nullptr ? SString(pClass->GetName()) : SString();
}

bool IsDerivedFrom(ODClass* pClass, ODClass* pBase) {
    // The same class counts as derived, and so do two null classes; a null on one side alone does
    // not.
    return pClass == pBase ||
           (pClass != nullptr && pBase != nullptr && pClass->IsDerivedFrom(pBase));
}

// --- little-endian fields ---

bool WriteUInt32(SSystem::SOutputStream* pStream, uint32_t nValue) {
    // The bytes are split by hand so that the record does not depend on the byte order of the
    // host: 0x01020304 is written as 04 03 02 01.
    uint8_t ab[4] = {static_cast<uint8_t>(nValue), static_cast<uint8_t>(nValue >> 8),
                     static_cast<uint8_t>(nValue >> 16), static_cast<uint8_t>(nValue >> 24)};
    return pStream->Write(ab, 4) == 4;
}

bool ReadUInt32(SSystem::SInputStream* pStream, uint32_t& nValue) {
    uint8_t ab[4];
    // A short read leaves nValue untouched, and the caller has to give up on the record.
    if (pStream->Read(ab, 4) != 4) {
        return false;
    }
    nValue = static_cast<uint32_t>(ab[0]) | static_cast<uint32_t>(ab[1]) << 8 |
             static_cast<uint32_t>(ab[2]) << 16 | static_cast<uint32_t>(ab[3]) << 24;
    return true;
}

// Bytes left in a seekable file; 0 for any other stream (its records could
// not be framed).
uint64_t BytesLeft(SSystem::SFileInterface* pFile) {
    if (pFile == nullptr || !pFile->IsSeekable()) {
        return 0;
    }
    uint64_t nLength = pFile->GetLength();
    uint64_t nPosition = pFile->GetPosition();
    // A position at or past the end gives 0; the plain subtraction would wrap to a huge count and
    // defeat the length check in ReadBinary.
    return nLength > nPosition ? nLength - nPosition : 0;
}

// Smallest item record: a 32-bit length and a tag byte.
constexpr uint64_t kMinItemRecord = 5;

// One element child per item.
uint32_t CountChildElements(SXMLDocument* pElement) {
    uint32_t nCount = 0;
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i) {
        SXMLDocument* pChild = pElement->GetChildAt(i);
        // Text and comment nodes between the items are not counted, so indented XML gives the same
        // number as compact XML.
        if (pChild != nullptr && pChild->GetNodeType() == SXMLDocument::nodeElement) {
            ++nCount;
        }
    }
    return nCount;
}

}  // namespace

// --- ODContext's array factories ---

ODClass* ODContext::GetArrayClass(ODClass* pElementClass) {
    // Without a machine, without an element class, or when the machine has no array class for it,
    // the array falls back to the general array class.
    if (m_vm != nullptr && pElementClass != nullptr) {
        ODClass* pClass = m_vm->GetArrayClass(pElementClass, 1);
        if (pClass != nullptr) {
            return pClass;
        }
    }
    return m_classes[classArray];
}

ODArray* ODContext::NewArray(uint32_t nMaxLength, ODClass* pElementClass) {
    ODClass* pClass = GetArrayClass(pElementClass);
    ODObject* pPooled = TakePooled(ODObject::typeArray);
    if (pPooled != nullptr) {
        auto* pArray = static_cast<ODArray*>(pPooled);
        // A pooled array still carries the settings of its last use, so class, maximum and element
        // class are all set again, as the constructor does for a new one.
        pArray->m_pClass = pClass;
        pArray->m_nMaxLength = nMaxLength;
        pArray->SetElementClass(pElementClass);
        return pArray;
    }
    return new ODArray(pClass, nMaxLength, pElementClass);
}

// --- ODArray ---

VSL_IMPLEMENT_DYNAMIC(ODArray, "Ondrel::ODArray", ODObject)

ODArray::ODArray(ODClass* pClass, uint32_t nMaxLength, ODClass* pElementClass)
    : ODObject(pClass, typeArray), m_nMaxLength(nMaxLength), m_pElementClass(pElementClass) {
    // Caches the width that goes with the element class, so the two have to change together.
    m_nHeldWidth = UnboxedWidth();
}

namespace {
// The parts of an SArray, read through a class that derives from it.
template <class T>
struct ODArrayStorageProbe : SSystem::SArray<T> {
    // The probe adds no members of its own, so an offset taken in it is also the offset in the
    // SArray it derives from.
    static constexpr size_t kData = offsetof(ODArrayStorageProbe, m_pData);
    static constexpr size_t kLength = offsetof(ODArrayStorageProbe, m_nLength);
};
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Gives the byte offsets from the start of an array to its type id, item pointer, item count,
// number pointer and held width. An offset inside m_items is the sum of two: with m_items at 40
// and its data pointer at 8, m_nItems would be 48. Moving or retyping one of these members changes
// what a reader of the layout finds.
ODArray::FieldLayout ODArray::GetFieldLayout() {
    // The items and the numbers must both have entries of 8 bytes, so that one index scales the
    // same way in either storage.
    static_assert(sizeof(ODObject*) == 8 && sizeof(int64_t) == 8);
    FieldLayout layout{};
    layout.m_nType = int32_t(offsetof(ODArray, m_idType));
    layout.m_nItems = int32_t(offsetof(ODArray, m_items) + ODArrayStorageProbe<ODObject*>::kData);
    layout.m_nCount = int32_t(offsetof(ODArray, m_items) + ODArrayStorageProbe<ODObject*>::kLength);
    layout.m_nNumbers = int32_t(offsetof(ODArray, m_numbers) + ODArrayStorageProbe<int64_t>::kData);
    layout.m_nHeldWidth = int32_t(offsetof(ODArray, m_nHeldWidth));
    return layout;
}
#pragma GCC diagnostic pop

// Gives up one reference for each counted item. There is no context at this point, so the plain
// Release is used and not ReleaseThrough.
ODArray::~ODArray() {
    // Taken out first: a release may look at the array.
    SSystem::SArray<ODObject*> items(std::move(m_items));
    for (ODObject* pItem : items) {
        if (IsCountedItem(pItem)) {
            ODObject::Release(pItem);
        }
    }
}

// Sets the length of the items and, when it is in use, of the parallel number storage. The rule
// kept here is that m_numbers is either empty or exactly as long as m_items, because an unboxed
// marker at index i means that the value is in m_numbers[i]. Cut-off items are not released, so a
// caller that shortens the array must have taken them out first.
bool ODArray::SetLength(uint32_t nLength) {
    const uint32_t nOld = m_items.GetLength();
    m_items.SetCount(nLength);
    // SetCount reports a failure only through the length that results, so the length is compared
    // after each call.
    if (m_items.GetLength() != nLength) {
        return false;
    }
    if (m_numbers.GetLength() != 0) {
        m_numbers.SetCount(nLength);
        if (m_numbers.GetLength() != nLength) {
            // The items go back to their old length when the numbers could not follow; otherwise a
            // later index could lie inside one storage and outside the other.
            m_items.SetCount(nOld);
            return false;
        }
    }
    return true;
}

// Tells how elements can be kept without an object: the integer class's width, kUnboxedNumbers for
// the number class, or -1 when each element needs an object.
int32_t ODArray::UnboxedWidth() const {
    if (m_pElementClass == nullptr) {
        return -1;
    }
    const VSLRuntimeClass* pKind = m_pElementClass->GetRuntimeClass();
    // The runtime class is compared by address, so a class derived from the integer or number
    // class does not match and keeps its elements as objects.
    if (pKind == &ODIntegerClass::m_RuntimeClass) {
        return static_cast<const ODIntegerClass*>(m_pElementClass)->m_width;
    }
    return pKind == &ODNumberClass::m_RuntimeClass ? kUnboxedNumbers : -1;
}

// Returns the place of element i's raw 64-bit value, making the element as zero when it is
// missing, or null when the element is a real object or cannot be held unboxed. A caller that gets
// null has to go through the object path. The pointer goes into m_numbers, so it is valid only
// until that storage is resized.
int64_t* ODArray::UnboxedSlot(uint32_t i) {
    const uint32_t nLength = m_items.GetLength();
    if (i < nLength) {
        ODObject* p = m_items[i];
        if (IsUnboxedItem(p)) {
            return &m_numbers[i];
        }
        // An object is already stored here. It may be shared with other holders, so it is not
        // turned back into a raw number.
        if (p != nullptr) {
            return nullptr;
        }
    }
    const int32_t nWidth = UnboxedWidth();
    if (i >= m_nMaxLength || i >= kODMaxArrayStorage || nWidth == -1) {
        return nullptr;
    }
    // Reading element 3 of an empty integer array sets the length to 4 and makes element 3 a zero;
    // elements 0 to 2 stay null until they are asked for.
    if (i >= nLength && !SetLength(i + 1)) {
        return nullptr;
    }
    // The number storage is created with the first unboxed element, so arrays of other classes
    // never pay for it.
    if (m_numbers.GetLength() != m_items.GetLength()) {
        m_numbers.SetCount(m_items.GetLength());
        if (m_numbers.GetLength() != m_items.GetLength()) {
            // Nothing made: the array keeps the length the read gave it, as
            // a typed element's first read does.
            m_numbers.SetCount(0);
            return nullptr;
        }
    }
    // A number class's default is the real 0.0, whose bits are 0.
    m_numbers[i] = 0;
    // The marker is written after the value, and it also records the kind: a number element starts
    // as a real, an integer element as a plain item.
    m_items[i] =
        reinterpret_cast<ODObject*>(nWidth == kUnboxedNumbers ? kUnboxedRealTag : kUnboxedItemTag);
    return &m_numbers[i];
}

// Makes an object from the raw value at i without changing the array. The context's factories are
// tried first; without a context, or when they give null, the object is allocated directly. The
// caller owns the result.
ODObject* ODArray::NewBox(ODContext* pContext, uint32_t i) const {
    const int64_t nValue = m_numbers[i];
    const int32_t nWidth = UnboxedWidth();
    if (nWidth != kUnboxedNumbers) {
        ODObject* pBox = pContext != nullptr ? pContext->NewInteger(nValue, nWidth) : nullptr;
        return pBox != nullptr ? pBox : new ODInteger(m_pElementClass, nValue, nWidth);
    }
    if (IsUnboxedReal(m_items[i])) {
        // The slot holds the bits of the double, so they are reinterpreted: the raw value
        // 0x3FF0000000000000 is the real 1.0 and not a large integer.
        const double rValue = std::bit_cast<double>(nValue);
        ODObject* pBox = pContext != nullptr ? pContext->NewNumber(rValue) : nullptr;
        return pBox != nullptr ? pBox : new ODNumber(m_pElementClass, rValue);
    }
    // A number element without the real tag holds a 32-bit integer, and the box is made from that
    // integer so that it stays one.
    const auto n32 = static_cast<int32_t>(nValue);
    ODObject* pBox = pContext != nullptr ? pContext->NewNumberFromInt32(n32) : nullptr;
    return pBox != nullptr ? pBox : new ODNumber(m_pElementClass, n32);
}

// Replaces the marker at i by an object, which the array then owns; the returned pointer is
// borrowed. Later reads give this same object, so a change made through it is seen by the array.
// The old entry in m_numbers stays but no longer means anything.
ODObject* ODArray::BoxItem(ODContext* pContext, uint32_t i) {
    ODObject* pBox = NewBox(pContext, i);
    // As the element class's default value and conversions give it.
    pBox->m_pClass = m_pElementClass;
    m_items[i] = pBox;
    return pBox;
}

// Turns the unboxed items into objects and drops the number storage. This has to happen before the
// element class changes, because NewBox reads the raw values by the current class.
void ODArray::BoxAll(ODContext* pContext) {
    if (m_numbers.GetLength() == 0) {
        return;
    }
    for (uint32_t i = 0; i < m_items.GetLength(); ++i) {
        if (IsUnboxedItem(m_items[i])) {
            BoxItem(pContext, i);
        }
    }
    // No marker is left at this point, so the number storage can be emptied without losing a
    // value.
    m_numbers.SetCount(0);
}

// Takes over the caller's reference to pValue and returns one to the converted value, or null with
// an error raised when the cast fails. An untyped array gives the value back unchanged.
ODObject* ODArray::ConvertForStore(ODContext* pContext, ODObject* pValue) {
    if (m_pElementClass == nullptr) {
        return pValue;
    }
    ODObject* pConverted = ClassCast(m_pElementClass, pContext, pValue, 0);
    // The original is released after the cast, since the cast reads it and may return the same
    // object with another reference.
    ReleaseThrough(pContext, pValue);
    if (pConverted == nullptr) {
        SString strMessage = ClassName(m_pElementClass);
        strMessage.AppendText(kODCannotConvertTo);
        pContext->ThrowError(strMessage.GetText());
    }
    return pConverted;
}

// Opens a gap at nIndex and puts the value there, taking over its reference. On failure the value
// is released, so callers must not release it again. An index equal to the length appends.
bool ODArray::InsertItem(ODContext* pContext, uint32_t nIndex, ODObject* pValue) {
    uint32_t nLength = m_items.GetLength();
    if (nIndex > nLength || nLength >= GetStorageLimit() || !SetLength(nLength + 1)) {
        ReleaseThrough(pContext, pValue);
        return false;
    }
    ODObject** pItems = m_items.GetData();
    // Runs from the end down so that no item is overwritten before it has moved. Inserting at 1
    // into a, b, c moves c to 3, then b to 2. No counts change, as each item just changes its
    // place.
    for (uint32_t i = nLength; i > nIndex; --i) {
        pItems[i] = pItems[i - 1];
    }
    pItems[nIndex] = pValue;
    // The numbers shift in step with the items, or each marker behind the gap would point at its
    // neighbour's value. The number at nIndex itself needs no value, because the new item is no
    // marker.
    if (m_numbers.GetLength() != 0) {
        int64_t* pNumbers = m_numbers.GetData();
        for (uint32_t i = nLength; i > nIndex; --i) {
            pNumbers[i] = pNumbers[i - 1];
        }
    }
    return true;
}

// Removes one item and closes the gap. The array's reference passes to the caller, who has to
// release it or return it; an index past the end gives null and changes nothing.
ODObject* ODArray::TakeItem(ODContext* pContext, uint32_t nIndex) {
    uint32_t nLength = m_items.GetLength();
    if (nIndex >= nLength) {
        return nullptr;
    }
    // Read through GetItem and not from m_items, where the entry may be a bare marker that cannot
    // be handed out as an object.
    ODObject* pItem = GetItem(pContext, nIndex);
    ODObject** pItems = m_items.GetData();
    // Runs upwards, the reverse of InsertItem, so each item is read before its place is
    // overwritten. Afterwards the last entry is a duplicate, which the shorter length cuts off
    // without a release.
    for (uint32_t i = nIndex + 1; i < nLength; ++i) {
        pItems[i - 1] = pItems[i];
    }
    m_items.SetCount(nLength - 1);
    if (m_numbers.GetLength() != 0) {
        int64_t* pNumbers = m_numbers.GetData();
        for (uint32_t i = nIndex + 1; i < nLength; ++i) {
            pNumbers[i - 1] = pNumbers[i];
        }
        m_numbers.SetCount(nLength - 1);
    }
    return pItem;
}

void ODArray::RemoveAllItems(ODContext* pContext) {
    // Small storage stays with the array: a pooled array (an argument list
    // above all) is filled again without going to the heap. The items are
    // taken out first either way, since a release may look at the array.
    const uint32_t nLength = m_items.GetLength();
    if (m_numbers.GetCapacity() <= kODArrayKeptStorage) {
        m_numbers.SetCount(0);
    } else {
        // Moving the storage into a local that ends at once frees the large block.
        SSystem::SArray<int64_t> numbers(std::move(m_numbers));
    }
    if (m_items.GetCapacity() <= kODArrayKeptStorage) {
        // The length cannot exceed the capacity, which was just checked against this size, so the
        // items fit on the stack.
        ODObject* items[kODArrayKeptStorage];
        for (uint32_t i = 0; i < nLength; ++i) {
            items[i] = m_items[i];
        }
        // The array is already empty when the first release runs, so code started by a release
        // sees no item that is about to go.
        m_items.SetCount(0);
        for (uint32_t i = 0; i < nLength; ++i) {
            if (IsCountedItem(items[i])) {
                ReleaseThrough(pContext, items[i]);
            }
        }
        return;
    }
    // Large storage leaves with the local and is freed when the method returns, so one big use
    // does not stay with a pooled array.
    SSystem::SArray<ODObject*> items(std::move(m_items));
    for (ODObject* pItem : items) {
        if (IsCountedItem(pItem)) {
            ReleaseThrough(pContext, pItem);
        }
    }
}

const char16_t* ODArray::GetTypeName() {
    return u"Array";
}

ODObject* ODArray::InstanceOf(ODClass* pClass) {
    // The array's own class decides, not its element class; an array without a class is an
    // instance of nothing.
    return m_pClass != nullptr && IsDerivedFrom(m_pClass, pClass) ? this : nullptr;
}

ODObject* ODArray::InstanceOfName(const char16_t* pwszName) {
    return pwszName != nullptr && SSystem::vslCompareText(pwszName, u"Array") == 0 ? this : nullptr;
}

// Builds text such as [1,"a",2], calling ToString on the items, so nested arrays appear in
// brackets of their own. A null item leaves its place empty: 1, null, 2 gives [1,,2]. The result
// is assigned at the very end, so strText is untouched when the nesting cap stops an array that
// holds itself.
bool ODArray::ToString(SString& strText) {
    ODNestingLevel level;
    if (!level.IsEntered()) {
        return false;
    }
    SString strResult(u"[");
    uint32_t nLength = m_items.GetLength();
    for (uint32_t i = 0; i < nLength; ++i) {
        if (i != 0) {
            strResult.AppendChar(u',');
        }
        if (IsUnboxedItem(m_items[i])) {
            // An Integer's or a Number's text.
            SString strNumber;
            if (IsUnboxedReal(m_items[i])) {
                strNumber.SetReal(std::bit_cast<double>(m_numbers[i]));
            } else {
                strNumber.SetInteger(m_numbers[i]);
            }
            strResult.Append(strNumber);
            continue;
        }
        // The item is held for the duration of its ToString, which may run code that removes it
        // from the array.
        ODObject* pItem = CountedArrayItem(m_items[i]);
        SString strItem;
        if (pItem != nullptr && pItem->ToString(strItem)) {
            ODObject* pTarget = pItem->Dereference();
            // Strings alone are quoted and escaped, so that a comma or a bracket inside one is not
            // taken for part of the array.
            if (pTarget != nullptr && pTarget->m_idType == typeString) {
                SString strEscaped;
                SSystem::vslEscapeText(strEscaped, strItem.GetText());
                strResult.AppendChar(u'"');
                strResult.Append(strEscaped);
                strResult.AppendChar(u'"');
            } else {
                strResult.Append(strItem);
            }
        }
        ODObject::Release(pItem);
        // Tested after each item, so that an overflow deeper down ends every level on the way out
        // instead of going on with the next item.
        if (level.HasOverflowed()) {
            return false;
        }
        // The item's ToString may have changed the array, so the length is read again before the
        // next index is used.
        nLength = m_items.GetLength();
    }
    strResult.AppendChar(u']');
    strText.Assign(strResult);
    return !level.HasOverflowed();
}

void ODArray::Dump(SSystem::SOutputStream* pStream, int32_t nDepth, const char16_t* pwszIndent) {
    if (pStream == nullptr) {
        return;
    }
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return;
    }
    SString strIndent(pwszIndent != nullptr ? pwszIndent : u"");
    SString strNested(strIndent);
    strNested.AppendChar(u'\t');
    for (uint32_t i = 0; i < m_items.GetLength(); ++i) {
        // An unboxed number is shown as its element object, made apart
        // (there is no context to keep one from).
        ODObject* pItem =
            IsUnboxedItem(m_items[i]) ? NewBox(nullptr, i) : CountedArrayItem(m_items[i]);
        if (pItem != nullptr && IsUnboxedItem(m_items[i])) {
            pItem->m_pClass = m_pElementClass;
        }
        if (pItem == nullptr) {
            continue;
        }
        SString strLine(u"\r\n");
        strLine.Append(strIndent);
        strLine.AppendChar(u'[');
        strLine.Append(SString::FromInteger(i));
        strLine.AppendText(u"] ");
        const char16_t* pwszType = pItem->GetTypeName();
        strLine.AppendText(pwszType != nullptr ? pwszType : u"");
        strLine.AppendText(u" : ");
        pStream->WriteText(strLine.GetText(), strLine.GetLength(), 1);
        pItem->Dump(pStream, nDepth, strNested.GetText());
        ODObject::Release(pItem);
    }
}

void ODArray::Reset(ODContext* pContext) {
    // The items go first, while the element class that describes them is still in place.
    RemoveAllItems(pContext);
    ODObject::Reset(pContext);
}

// Shared body of Clone and Duplicate, which differ in the call made on each item. Returns a new
// array owned by the caller, or null with an error raised when the nesting is too deep.
ODObject* ODArray::CopyWith(ODContext* pContext, bool bClone) {
    ODNestingLevel level;
    if (!level.IsEntered()) {
        pContext->ThrowError(kODNestingTooDeep);
        return nullptr;
    }
    ODArray* pCopy = pContext->NewArray(m_nMaxLength, m_pElementClass);
    if (pCopy == nullptr) {
        return nullptr;
    }
    // NewArray chooses a class from the element class; the copy takes this array's class instead,
    // which may be a different one.
    pCopy->m_pClass = m_pClass;
    for (uint32_t i = 0; i < m_items.GetLength(); ++i) {
        ODObject* pItem = GetItem(pContext, i);
        if (pItem == nullptr) {
            continue;
        }
        ODObject* pItemCopy = bClone ? pItem->Clone(pContext) : pItem->Duplicate(pContext);
        // SetElementAt takes over the item copy and returns another reference to what it stored,
        // and that one is released here.
        ReleaseThrough(pContext, pCopy->SetElementAt(pContext, i, pItemCopy));
        if (level.HasOverflowed()) {
            break;
        }
    }
    if (level.HasOverflowed()) {
        // A copy cut short would lose items without a word.
        pContext->ReleaseObject(pCopy);
        pContext->ThrowError(kODNestingTooDeep);
        return nullptr;
    }
    return pCopy;
}

ODObject* ODArray::Clone(ODContext* pContext) {
    return CopyWith(pContext, true);
}

ODObject* ODArray::Duplicate(ODContext* pContext) {
    return CopyWith(pContext, false);
}

ODObject* ODArray::CopyValue(ODContext* pContext) {
    return Duplicate(pContext);
}

// Returns a counted object for a read or for the left side of an assignment. A stored item comes
// back as it is. A missing one within the maximum is created and stored in a typed array, or
// represented by an element reference in an untyped one. An index beyond the maximum raises an
// error.
ODObject* ODArray::GetElementAt(ODContext* pContext, int64_t nIndex) {
    // Indexes are unsigned: a negative one lies beyond every maximum.
    uint64_t nAt = static_cast<uint64_t>(nIndex);
    if (nAt < m_items.GetLength() && m_items[static_cast<uint32_t>(nAt)] != nullptr) {
        return CountedArrayItem(GetItem(pContext, static_cast<uint32_t>(nAt)));
    }
    if (nAt >= m_nMaxLength) {
        // The caller still gets an object, a reference to null, along with the pending exception.
        // As an example, index -1 becomes 18446744073709551615 and ends here.
        ODObject* pNone = pContext->NewReference(nullptr);
        pContext->ThrowError(kODArrayIndexOutOfRange);
        return pNone;
    }
    uint32_t nItem = static_cast<uint32_t>(nAt);
    if (m_pElementClass != nullptr) {
        // A typed element is made on first read and stored.
        if (nItem >= m_items.GetLength() &&
            (nItem >= kODMaxArrayStorage || !SetLength(nItem + 1))) {
            ODObject* pNone = pContext->NewReference(nullptr);
            pContext->ThrowError(kODArrayIndexOutOfRange);
            return pNone;
        }
        ODObject* pDefault = ClassDefaultValue(m_pElementClass, pContext);
        // The old entry is read after the default was made, since making it can run code that
        // fills this slot.
        ODObject* pOld = m_items[nItem];
        m_items[nItem] = pDefault;
        if (IsCountedItem(pOld)) {
            ReleaseThrough(pContext, pOld);
        }
        return CountedArrayItem(pDefault);
    }
    // Reading past the end of an untyped array stores nothing and leaves the length alone. The
    // reference holds the array, counted, so the array outlives it.
    return new ODReferenceElement(CountedArrayItem(this), static_cast<int32_t>(nItem));
}

// The quiet counterpart of GetElementAt: it makes a missing typed element in the same way but
// returns null instead of raising an error, and the result is borrowed from the array.
ODObject* ODArray::MakeTypedItem(ODContext* pContext, uint32_t i) {
    if (i < m_items.GetLength() && m_items[i] != nullptr) {
        return GetItem(pContext, i);
    }
    if (m_pElementClass == nullptr || i >= m_nMaxLength || i >= kODMaxArrayStorage ||
        (i >= m_items.GetLength() && !SetLength(i + 1))) {
        return nullptr;
    }
    ODObject* pDefault = ClassDefaultValue(m_pElementClass, pContext);
    if (pDefault == nullptr) {
        return nullptr;
    }
    m_items[i] = pDefault;
    return pDefault;
}

// Stores the value, taking over the caller's reference, and returns a counted result that the
// caller must release. The array grows as needed, and skipped places stay null: storing at 5 in an
// empty array gives the length 6.
ODObject* ODArray::SetElementAt(ODContext* pContext, int64_t nIndex, ODObject* pValue) {
    uint64_t nAt = static_cast<uint64_t>(nIndex);
    if (nAt >= m_nMaxLength) {
        // Nothing stored, no error: the caller's count passes to the result.
        return pValue;
    }
    uint32_t nItem = static_cast<uint32_t>(nAt);
    // Refused before the conversion, so no cast is run for a value that could not be stored.
    if (nItem >= m_items.GetLength() && nItem >= kODMaxArrayStorage) {
        ReleaseThrough(pContext, pValue);
        pContext->ThrowError(kODArrayIndexOutOfRange);
        return nullptr;
    }
    // Converted before the array grows, because the cast may run code that changes the length; the
    // test below then works on the current length.
    pValue = ConvertForStore(pContext, pValue);
    if (nItem >= m_items.GetLength() && !SetLength(nItem + 1)) {
        ReleaseThrough(pContext, pValue);
        pContext->ThrowError(kODArrayIndexOutOfRange);
        return nullptr;
    }
    // The new value is in place before the old one is released, so code run by that release finds
    // a complete array. An old marker needs no release, and its number is simply no longer used.
    ODObject* pOld = m_items[nItem];
    m_items[nItem] = pValue;
    if (IsCountedItem(pOld)) {
        ReleaseThrough(pContext, pOld);
    }
    return CountedArrayItem(pValue);
}

int64_t ODArray::GetElementCount() {
    return m_items.GetLength();
}

int64_t ODArray::GetMaxLength() {
    return m_nMaxLength;
}

// --- record bodies ---

int32_t ODArray::WriteBinary(ODContext* pContext, SSystem::SOutputStream* pStream) {
    if (pStream == nullptr) {
        return 1;
    }
    ODNestingGuard guard;
    uint32_t nLength = m_items.GetLength();
    // At the nesting cap an empty array can still be written, as it has no items that would lead
    // deeper.
    if (!guard.IsEntered() && nLength != 0) {
        return 1;
    }
    if (pStream->WriteString(ClassName(m_pElementClass)) != 0 ||
        !WriteUInt32(pStream, m_nMaxLength) || !WriteUInt32(pStream, nLength)) {
        return 1;
    }
    // Items are framed records, which need a file.
    auto* pFile = vslDynamicCast<SSystem::SFileInterface>(pStream);
    int32_t nResult = 0;
    for (uint32_t i = 0; i < nLength; ++i) {
        // A failed item marks the whole result as failed, but the loop goes on with the items
        // after it.
        if (pFile == nullptr || odWriteObject(GetItem(pContext, i), pContext, pFile) != 0) {
            nResult = 1;
        }
    }
    return nResult;
}

// Replaces the contents with those of a record written by WriteBinary. A result of 1 means
// failure, and the array may then already have its new element class or be empty.
int32_t ODArray::ReadBinary(ODContext* pContext, SSystem::SInputStream* pStream) {
    if (pStream == nullptr) {
        return 1;
    }
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return 1;
    }
    SString strClass;
    if (pStream->ReadString(strClass) != 0) {
        return 1;
    }
    // The unboxed values still belong to the old element class, so they become objects before that
    // class is replaced.
    BoxAll(pContext);
    SetElementClass(strClass.IsEmpty() ? nullptr : odFindClass(pContext, strClass.GetText()));
    uint32_t nMaxLength, nLength;
    if (!ReadUInt32(pStream, nMaxLength) || !ReadUInt32(pStream, nLength)) {
        return 1;
    }
    m_nMaxLength = nMaxLength;
    RemoveAllItems(pContext);
    if (nLength == 0) {
        return 0;
    }
    // Every item is a record of at least 5 bytes: a length that the bytes
    // left cannot hold is refused before any storage is sized.
    auto* pFile = vslDynamicCast<SSystem::SFileInterface>(pStream);
    // With 52 bytes left at most 10 records of 5 bytes fit, so a length of 11 is refused. A stream
    // that is no seekable file counts as 0 bytes left, so the loop below is never reached with a
    // null file.
    if (nLength > BytesLeft(pFile) / kMinItemRecord || nLength > kODMaxArrayStorage ||
        !SetLength(nLength)) {
        return 1;
    }
    for (uint32_t i = 0; i < nLength; ++i) {
        m_items[i] = odReadObject(pContext, pFile);
    }
    return 0;
}

// Writes the maximum as the attribute "limit", the element class as a "prototype" child when there
// is one, and the items below an "elements" child that carries their number.
int32_t ODArray::WriteXML(ODContext* pContext, SXMLDocument* pElement) {
    if (pElement == nullptr) {
        return 1;
    }
    ODNestingGuard guard;
    uint32_t nLength = m_items.GetLength();
    if (!guard.IsEntered() && nLength != 0) {
        return 1;
    }
    pElement->SetAttributeInteger(u"limit", m_nMaxLength);
    if (m_pElementClass != nullptr) {
        SXMLDocument* pPrototype = odAppendElement(pElement);
        if (pPrototype == nullptr) {
            return 1;
        }
        pPrototype->SetTag(u"prototype");
        pPrototype->SetAttribute(u"class", ClassName(m_pElementClass).GetText());
    }
    SXMLDocument* pElements = odAppendElement(pElement);
    if (pElements == nullptr) {
        return 1;
    }
    pElements->SetTag(u"elements");
    pElements->SetAttributeInteger(u"length", nLength);
    for (uint32_t i = 0; i < nLength; ++i) {
        SXMLDocument* pItem = odAppendElement(pElements);
        // Unlike WriteBinary, the first failed item ends the writing, and the part already written
        // stays in the document.
        if (pItem == nullptr || odWriteObjectXML(GetItem(pContext, i), pContext, pItem) != 0) {
            return 1;
        }
    }
    return 0;
}

int32_t ODArray::ReadXML(ODContext* pContext, SXMLDocument* pElement) {
    if (pElement == nullptr) {
        return 1;
    }
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return 1;
    }
    // Emptying the array before the element class changes leaves no unboxed value that would be
    // read by the wrong class, so BoxAll is not needed here.
    RemoveAllItems(pContext);
    // A missing limit keeps the array's current maximum.
    int64_t nLimit = pElement->GetAttributeInteger(u"limit", m_nMaxLength);
    m_nMaxLength = static_cast<uint32_t>(static_cast<uint64_t>(nLimit));
    SXMLDocument* pPrototype = pElement->GetChildElement(u"prototype");
    SString strClass = pPrototype != nullptr ? pPrototype->GetAttribute(u"class", u"") : SString();
    SetElementClass(strClass.IsEmpty() ? nullptr : odFindClass(pContext, strClass.GetText()));
    SXMLDocument* pElements = pElement->GetChildElement(u"elements");
    if (pElements == nullptr) {
        // An element without an "elements" child reads as an empty array and not as an error.
        return 0;
    }
    // One element per item: a length beyond them is refused before any
    // storage is sized.
    int64_t nLength = pElements->GetAttributeInteger(u"length", 0);
    if (nLength < 0 || nLength > CountChildElements(pElements) ||
        !SetLength(static_cast<uint32_t>(nLength))) {
        return 1;
    }
    uint32_t nItem = 0;
    // nItem counts elements while i counts nodes of every kind, so text between the items does not
    // shift their places.
    for (uint32_t i = 0; i < pElements->GetChildCount() && nItem < nLength; ++i) {
        SXMLDocument* pChild = pElements->GetChildAt(i);
        if (pChild == nullptr || pChild->GetNodeType() != SXMLDocument::nodeElement) {
            continue;
        }
        ODObject* pItem = odReadObjectXML(pContext, pChild);
        // Reading an item may run code that shortens this array. An item that has lost its place
        // is then released instead of being written past the end.
        if (nItem < m_items.GetLength()) {
            ODObject* pOld = m_items[nItem];
            m_items[nItem] = pItem;
            if (IsCountedItem(pOld)) {
                ReleaseThrough(pContext, pOld);
            }
        } else {
            ReleaseThrough(pContext, pItem);
        }
        ++nItem;
    }
    return 0;
}

// Makes this array hold duplicates of the source's items, converted by the source's element class.
// Its own maximum stays: with a maximum of 10 and 12 source items, the last two are not stored. A
// source that is no array gives 1.
int32_t ODArray::CopyFrom(ODContext* pContext, ODObject* pSource) {
    auto* pArray = vslDynamicCast<ODArray>(pSource);
    if (pArray == nullptr) {
        return 1;
    }
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return 1;
    }
    // The numbers held unboxed belong to the element class they were
    // stored for.
    BoxAll(pContext);
    SetElementClass(pArray->m_pElementClass);
    uint32_t nLength = pArray->GetLength();
    while (m_items.GetLength() > nLength) {
        // Surplus items are taken from the end, so no other item has to move, and each one's
        // reference is released here.
        ReleaseThrough(pContext, TakeItem(pContext, m_items.GetLength() - 1));
    }
    // The source's length is tested again on each round, because duplicating an item may run code
    // that shortens the source.
    for (uint32_t i = 0; i < nLength && i < pArray->GetLength(); ++i) {
        ODObject* pItem = pArray->GetItem(pContext, i);
        ODObject* pCopy = pItem != nullptr ? pItem->Duplicate(pContext) : nullptr;
        // Null items are stored too, so that they replace what this array held at the same place
        // before.
        ReleaseThrough(pContext, SetElementAt(pContext, i, pCopy));
    }
    return 0;
}

// --- natives of "Array" ---

namespace {

// The this-object as an array, or null with the method's error raised.
ODArray* ThisArray(ODContext* pContext, ODObject* pThis, const char16_t* pwszMethod) {
    // The methods can be called on any object, so the type is checked here; callers return null at
    // once when this does.
    auto* pArray = vslDynamicCast<ODArray>(pThis != nullptr ? pThis->Dereference() : nullptr);
    if (pArray == nullptr) {
        SString strMessage(u"Array.");
        strMessage.AppendText(pwszMethod);
        strMessage.AppendText(u" 関数の this が Array ではありません");
        pContext->ThrowError(strMessage.GetText());
    }
    return pArray;
}

// An object argument: its dereference (counted), null when missing.
ODObject* ObjectArgument(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    if (i >= nArgCount || ppArgs == nullptr || ppArgs[i] == nullptr) {
        return nullptr;
    }
    // Counted because the callers pass it on to ConvertForStore, which takes over a reference, or
    // release it themselves.
    return CountedArrayItem(ppArgs[i]->Dereference());
}

// An index argument: its integer value, 0 when missing or not convertible.
int64_t IndexArgument(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    int64_t nValue = 0;
    if (i >= nArgCount || ppArgs == nullptr || ppArgs[i] == nullptr ||
        !ppArgs[i]->GetInteger(nValue)) {
        return 0;
    }
    return nValue;
}

// The unsigned 32-bit form of an index.
uint32_t Index32(int64_t nIndex) {
    // A negative index turns into a large one: -1 becomes 4294967295, which the range tests of the
    // callers then refuse.
    return static_cast<uint32_t>(static_cast<uint64_t>(nIndex));
}

ODObject* RaiseBounds(ODContext* pContext, const char16_t* pwszMessage) {
    // Returns null so that a native can raise the error and leave in one statement.
    pContext->ThrowError(pwszMessage, kODArrayExceptionClass);
    return nullptr;
}

bool HasRoom(ODArray* pArray) {
    // Compared with the storage limit, the same bound that InsertItem applies, so the natives can
    // refuse before they convert an argument.
    return pArray->GetLength() < pArray->GetStorageLimit();
}

}  // namespace

ODObject* odArrayLength(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    // Works on any object that has an element count and not just on arrays, so there is no
    // this-check; a null this gives 0.
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    int64_t nLength = pTarget != nullptr ? pTarget->GetElementCount() : 0;
    return pContext->NewInteger(nLength, ODInteger::widthS64);
}

ODObject* odArrayClear(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODArray* pArray = ThisArray(pContext, pThis, u"clear");
    if (pArray != nullptr) {
        pArray->RemoveAllItems(pContext);
    }
    return nullptr;
}

ODObject* odArrayIndexOf(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    ODObject* pObject = ObjectArgument(ppArgs, nArgCount, 0);
    int64_t nFound = -1;
    if (pTarget != nullptr) {
        // From an unsigned start: a negative one lies past every length.
        uint64_t nFrom = static_cast<uint64_t>(IndexArgument(ppArgs, nArgCount, 1));
        auto* pArray = vslDynamicCast<ODArray>(pTarget);
        // The count is read on each round, so the search stops in time when a comparison shortens
        // the object.
        for (uint64_t i = nFrom; i < static_cast<uint64_t>(pTarget->GetElementCount()); ++i) {
            // An array's items are read as they are, so that a null item
            // matches a null argument and no element is made by the search.
            ODObject* pItem =
                pArray != nullptr
                    ? CountedArrayItem(pArray->GetItem(pContext, static_cast<uint32_t>(i)))
                    : pTarget->GetElementAt(pContext, static_cast<int64_t>(i));
            bool bMatch = pItem != nullptr ? pItem->Equals(pObject) : pObject == nullptr;
            pContext->ReleaseObject(pItem);
            if (bMatch) {
                nFound = static_cast<int64_t>(i);
                break;
            }
        }
    }
    pContext->ReleaseObject(pObject);
    return pContext->NewInteger(nFound, ODInteger::widthS64);
}

ODObject* odArrayAdd(ODContext* pContext, void* pUserData, ODObject* pThis, ODObject** ppArgs,
                     int32_t nArgCount) {
    // Both script forms of "add" can arrive here. Two or more arguments mean an index followed by
    // an object, so the call goes on to the inserting form.
    if (nArgCount >= 2) {
        return odArrayAddAt(pContext, pUserData, pThis, ppArgs, nArgCount);
    }
    ODArray* pArray = ThisArray(pContext, pThis, u"add");
    if (pArray == nullptr) {
        return nullptr;
    }
    // A full array is answered with false and no exception, whereas push and unshift raise an
    // error in the same case.
    if (!HasRoom(pArray)) {
        return pContext->NewBoolean(false);
    }
    ODObject* pValue = pArray->ConvertForStore(pContext, ObjectArgument(ppArgs, nArgCount, 0));
    bool bAdded = pArray->InsertItem(pContext, pArray->GetLength(), pValue);
    return pContext->NewBoolean(bAdded);
}

ODObject* odArrayAddAt(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                       int32_t nArgCount) {
    ODArray* pArray = ThisArray(pContext, pThis, u"add");
    if (pArray == nullptr) {
        return nullptr;
    }
    uint32_t nIndex = Index32(IndexArgument(ppArgs, nArgCount, 0));
    // An index equal to the length is allowed and appends; a higher one would leave a gap and is
    // refused.
    if (!HasRoom(pArray) || nIndex > pArray->GetLength()) {
        return RaiseBounds(pContext, kODArrayInsertOutOfBounds);
    }
    ODObject* pValue = pArray->ConvertForStore(pContext, ObjectArgument(ppArgs, nArgCount, 1));
    // The conversion may have run code that changed the array, so InsertItem tests the bounds
    // again and its failure is reported too. It has released the value by then.
    if (!pArray->InsertItem(pContext, nIndex, pValue)) {
        return RaiseBounds(pContext, kODArrayInsertOutOfBounds);
    }
    return nullptr;
}

ODObject* odArrayRemove(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                        int32_t nArgCount) {
    ODArray* pArray = ThisArray(pContext, pThis, u"remove");
    if (pArray == nullptr) {
        return nullptr;
    }
    uint32_t nIndex = Index32(IndexArgument(ppArgs, nArgCount, 0));
    if (nIndex > pArray->GetLength()) {
        return RaiseBounds(pContext, kODArrayIndexOutOfBounds);
    }
    // The reference the array held becomes the script's result, so nothing is released here.
    return pArray->TakeItem(pContext, nIndex);
}

ODObject* odArrayPush(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                      int32_t nArgCount) {
    ODArray* pArray = ThisArray(pContext, pThis, u"push");
    if (pArray == nullptr) {
        return nullptr;
    }
    if (!HasRoom(pArray)) {
        return RaiseBounds(pContext, kODArrayCannotExtend);
    }
    ODObject* pValue = pArray->ConvertForStore(pContext, ObjectArgument(ppArgs, nArgCount, 0));
    if (!pArray->InsertItem(pContext, pArray->GetLength(), pValue)) {
        return RaiseBounds(pContext, kODArrayCannotExtend);
    }
    // Returns the new length: a push onto two items gives 3.
    return pContext->NewInteger(pArray->GetLength(), ODInteger::widthS64);
}

ODObject* odArrayPop(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODArray* pArray = ThisArray(pContext, pThis, u"pop");
    // An empty array gives null without raising an error.
    if (pArray == nullptr || pArray->GetLength() == 0) {
        return nullptr;
    }
    return pArray->TakeItem(pContext, pArray->GetLength() - 1);
}

ODObject* odArrayShift(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODArray* pArray = ThisArray(pContext, pThis, u"shift");
    if (pArray == nullptr || pArray->GetLength() == 0) {
        return nullptr;
    }
    // Taking the first item moves each later one down by a place, so shift costs more on a long
    // array than pop.
    return pArray->TakeItem(pContext, 0);
}

ODObject* odArrayUnshift(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    ODArray* pArray = ThisArray(pContext, pThis, u"unshift");
    if (pArray == nullptr) {
        return nullptr;
    }
    if (!HasRoom(pArray)) {
        return RaiseBounds(pContext, kODArrayCannotExtend);
    }
    ODObject* pValue = pArray->ConvertForStore(pContext, ObjectArgument(ppArgs, nArgCount, 0));
    // Inserting at 0 moves each item up by one; several unshift calls in a row therefore leave
    // their values in reverse order.
    if (!pArray->InsertItem(pContext, 0, pValue)) {
        return RaiseBounds(pContext, kODArrayCannotExtend);
    }
    return nullptr;
}

}  // namespace Ondrel

// --- array classes ---

namespace Ondrel {

VSL_IMPLEMENT_DYNAMIC(ODGenericArrayClass, "Ondrel::ODGenericArrayClass", ODClass)

ODGenericArrayClass::ODGenericArrayClass(ODClass* pClassOfClass, const char16_t* pwszName,
                                         ODClass* pElementClass)
    : ODClass(pClassOfClass, pwszName), m_pElementClass(pElementClass) {
    // The class keeps its element class alive for as long as it exists; the destructor gives this
    // reference back.
    ODObject::AddRef(pElementClass);
}

ODGenericArrayClass::~ODGenericArrayClass() {
    ODClass* pElementClass = m_pElementClass;
    // The member is cleared before the release, so code that runs during it does not find a
    // pointer to a class that may be gone.
    m_pElementClass = nullptr;
    ODObject::Release(pElementClass);
}

ODObject* ODGenericArrayClass::NewInstance(ODContext* pContext, ODObject*) {
    // A new instance takes its element class from this class and starts empty with the default
    // maximum.
    return pContext->NewArray(kODArrayDefaultMaxLength, m_pElementClass);
}

// Tests whether a value can stand as an array of this class. Null fits every array class, and a
// class without an element class accepts any array. Otherwise the element classes must be the same
// or derived, so an array without an element class does not fit a typed one.
bool ODGenericArrayClass::IsInstance(ODObject* pObject, int32_t) {
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        return true;
    }
    auto* pArray = vslDynamicCast<ODArray>(pTarget);
    if (pArray == nullptr) {
        return false;
    }
    ODClass* pHas = pArray->m_pElementClass;
    if (m_pElementClass != nullptr && pHas != m_pElementClass) {
        return pHas != nullptr && pHas->IsDerivedFrom(m_pElementClass);
    }
    return true;
}

ODObject* ODGenericArrayClass::CastInstance(ODContext* pContext, ODObject* pObject, int32_t nKind) {
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        // A null value converts to a typed null pointer, which keeps it distinct from the plain
        // null that reports a failed cast.
        return pContext->NewPointer(nullptr, this);
    }
    auto* pArray = vslDynamicCast<ODArray>(pTarget);
    if (pArray == nullptr) {
        return nullptr;
    }
    ODClass* pHas = pArray->m_pElementClass;
    if (m_pElementClass == nullptr || pHas == m_pElementClass ||
        (pHas != nullptr && pHas->IsDerivedFrom(m_pElementClass))) {
        // A fitting array is returned itself, with one more reference, so changes made through the
        // result reach the original. The item-by-item conversion below gives an independent array
        // instead.
        return CountedArrayItem(pArray);
    }
    // An implicit conversion stops here, so an array is never copied without the script asking for
    // a cast.
    if (nKind != castExplicit) {
        return nullptr;
    }
    // A converted copy, item by item; arrays that hold themselves stop at
    // the nesting cap and fail to convert.
    ODNestingLevel level;
    if (!level.IsEntered()) {
        return nullptr;
    }
    ODArray* pCopy = pContext->NewArray(kODArrayDefaultMaxLength, m_pElementClass);
    if (pCopy == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < pArray->GetLength(); ++i) {
        ODObject* pConverted =
            m_pElementClass->CastInstance(pContext, pArray->GetItem(pContext, i), castExplicit);
        // One item that cannot be converted fails the whole cast, and the partial copy is dropped.
        if (pConverted == nullptr || level.HasOverflowed()) {
            ReleaseThrough(pContext, pConverted);
            pContext->ReleaseObject(pCopy);
            return nullptr;
        }
        ReleaseThrough(pContext, pCopy->SetElementAt(pContext, i, pConverted));
        if (pContext->GetException() != nullptr) {
            // Storing converts once more and may raise an error. The cast reports failure by
            // returning null, so that error is cleared.
            pContext->ClearException();
            pContext->ReleaseObject(pCopy);
            return nullptr;
        }
    }
    return pCopy;
}

VSL_IMPLEMENT_DYNAMIC(ODArrayClass, "Ondrel::ODArrayClass", ODGenericArrayClass)

ODArrayClass::ODArrayClass(ODClass* pClassOfClass, const char16_t* pwszName, ODClass* pElementClass)
    : ODGenericArrayClass(pClassOfClass, pwszName, pElementClass) {}

ODArrayClass::~ODArrayClass() = default;

namespace {

void DefineNative(ODContext* pContext, ODClass* pClass, const char16_t* pwszName,
                  const char16_t* pwszReturnType, const SString& strArguments,
                  PFN_OD_NATIVE pfnNative, uint32_t nFlags) {
    SSystem::SParserErrorTracer tracer;
    // Passes the same null for the two arguments that no array method uses. The tracer receives
    // errors found while the signature is read.
    pClass->DefineNativeMethod(pContext, &tracer, pwszName, pwszReturnType, strArguments.GetText(),
                               nullptr, pfnNative, nullptr, nFlags);
}

}  // namespace

// The signatures of length and clear do not mention the element class, so they are defined here
// once; those that do are left to DefineElementMethods.
void ODArrayClass::DefineMembers(ODContext* pContext) {
    DefineNative(pContext, this, u"length", u"int", SString(), odArrayLength, kConstMethod);
    DefineNative(pContext, this, u"clear", nullptr, SString(), odArrayClear, 0);
    DefineElementMethods(pContext);
}

void ODArrayClass::DefineElementMethods(ODContext* pContext) {
    static const char16_t* const kElementMethods[] = {u"indexOf", u"add",   u"remove", u"push",
                                                      u"pop",     u"shift", u"unshift"};
    SString strType(u"Object");
    if (m_pElementClass != nullptr) {
        strType = m_pElementClass->GetFullName();
        // A typed array class first drops the entries it already has under these names, so that
        // scripts see signatures with its own element class and not with Object.
        for (const char16_t* pwszName : kElementMethods) {
            int32_t i = m_methods.FindIndex(pwszName);
            if (i >= 0) {
                // The function is fetched before its entry is removed, and released after that, so
                // the table never holds a pointer to a released function.
                ODObject* pFunction = m_methods.GetAt(static_cast<uint32_t>(i))->m_pValue;
                m_methods.RemoveAt(static_cast<uint32_t>(i));
                ReleaseThrough(pContext, pFunction);
            }
        }
    }
    // Puts the element type into an argument list: with the type String, the parts "int index, "
    // and " obj" give "int index, String obj".
    auto withType = [&](const char16_t* pwszBefore, const char16_t* pwszAfter) {
        SString strText(pwszBefore);
        strText.Append(strType);
        strText.AppendText(pwszAfter);
        return strText;
    };
    // Points into strType, so strType must not be changed before the last definition below.
    const char16_t* pwszType = strType.GetText();
    DefineNative(pContext, this, u"indexOf", u"int", withType(u"", u" obj, int from = 0"),
                 odArrayIndexOf, kConstMethod);
    DefineNative(pContext, this, u"add", u"boolean", withType(u"", u" obj"), odArrayAdd, 0);
    // The second definition of "add" has another argument list and its own native; odArrayAdd
    // hands over to that native when it receives two arguments.
    DefineNative(pContext, this, u"add", nullptr, withType(u"int index, ", u" obj"), odArrayAddAt,
                 0);
    DefineNative(pContext, this, u"remove", pwszType, SString(u"int index"), odArrayRemove, 0);
    DefineNative(pContext, this, u"push", u"int", withType(u"", u" obj"), odArrayPush, 0);
    DefineNative(pContext, this, u"pop", pwszType, SString(), odArrayPop, 0);
    DefineNative(pContext, this, u"shift", pwszType, SString(), odArrayShift, 0);
    DefineNative(pContext, this, u"unshift", nullptr, withType(u"", u" obj"), odArrayUnshift, 0);
}

}  // namespace Ondrel
