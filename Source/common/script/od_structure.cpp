// Structures: structure classes with their layouts and images, the class
// "Structure", structured pointers and the context's structure factories.

#include "common/script/od_structure.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "common/script/od_arg_list.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_name_cache.h"
#include "common/script/od_number.h"
#include "common/script/od_script.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"

// Lays out script structures as bytes in buffers and gives scripts pointers that work on those
// bytes in place. While a structure class is being defined, bases and members are added in order,
// and each addition grows the record's size, alignment and, where there are initial values, a byte
// image of one record; CompleteDefinition then rounds the size and settles the image. New buffers
// are filled from that image. A structured pointer holds a count on a buffer plus an offset and
// length, and member access makes new objects over the same bytes. The context's factories find
// classes by name and reuse released pointers together with their buffers.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODStructuredPointerClass, "Ondrel::ODStructuredPointerClass",
                      Ondrel::ODTypedArrayPointerClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODStructureClass, "Ondrel::ODStructureClass",
                      Ondrel::ODStructuredPointerClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODStructuredPointer, "Ondrel::ODStructuredPointer",
                      Ondrel::ODTypedArrayPointer)

namespace Ondrel {

using SSystem::SString;

namespace {

// The structure class of a class, or null.
ODStructuredPointerClass* AsStructure(ODClass* pClass) {
    return pClass != nullptr ? vslDynamicCast<ODStructuredPointerClass>(pClass) : nullptr;
}

// The object a value dereferences to, or null.
ODObject* Target(ODObject* pObject) {
    return pObject != nullptr ? pObject->Dereference() : nullptr;
}

// The structured pointer an argument dereferences to, or null.
ODStructuredPointer* AsStructuredPointer(ODObject* pObject) {
    ODObject* pTarget = Target(pObject);
    return pTarget != nullptr ? vslDynamicCast<ODStructuredPointer>(pTarget) : nullptr;
}

// n rounded up to a multiple of d (d >= 1), or -1 past kMaxSize.
int64_t RoundUp(int64_t n, int64_t d) {
    // An alignment of 0 or 1 leaves n as it is, without the size check, so callers still compare
    // the sum with kMaxSize themselves. Otherwise 10 with d = 4 gives (10 + 3) / 4 * 4 = 12, while
    // 12 stays 12.
    if (d <= 1) {
        return n;
    }
    const int64_t nRounded = (n + d - 1) / d * d;
    return nRounded > ODStructuredPointerClass::kMaxSize ? -1 : nRounded;
}

// What a member of a primitive class is: the element type and its size (its
// natural alignment); false for other classes.
bool GetPrimitiveMember(ODContext* pContext, ODClass* pClass, int32_t& nType) {
    // Pairs of a built-in class id and the element type stored for it. The size is not kept here:
    // AddMember asks odGetElementSize for it and uses the same number as the natural alignment.
    static constexpr struct {
        int32_t nClass;
        int32_t nType;
    } kPrimitives[] = {
        {ODContext::classBoolean, odElementUint8},
        {14, odElementInt8},
        {15, odElementInt16},
        {16, odElementUint16},
        {17, odElementInt32},
        {18, odElementInt64},
        {19, odElementFloat32},
        {20, odElementFloat64},
    };
    if (pClass == nullptr) {
        return false;
    }
    // The class is compared by identity with the context's own built-in class, not by name. When
    // nothing matches, nType keeps the caller's value; AddMember relies on this, having set it to
    // odElementStructure beforehand.
    for (const auto& entry : kPrimitives) {
        if (pContext->GetBuiltinClass(entry.nClass) == pClass) {
            nType = entry.nType;
            return true;
        }
    }
    return false;
}

// Raises the range error of the pointers.
void RaiseOutOfRange(ODContext* pContext) {
    pContext->ThrowError(ODTypedArrayPointer::kOutOfRange, ODTypedArrayPointer::kOutOfRangeClass);
}

// n x size for a count of records, or -1 (after the range error) for a
// negative count or a product beyond the longest buffer.
int64_t RecordBytes(ODContext* pContext, int64_t nCount, int64_t nSize) {
    // The limit is divided by the size instead of multiplying first, so the product cannot
    // overflow before it is checked. A record size of 0 skips the division and gives 0 bytes for a
    // count of any size from 0 up.
    if (nCount < 0 || nSize < 0 ||
        (nSize != 0 && static_cast<uint64_t>(nCount) >
                           ODArrayBuffer::kMaxLength / static_cast<uint64_t>(nSize))) {
        RaiseOutOfRange(pContext);
        return -1;
    }
    return nCount * nSize;
}

}  // namespace

// ------------------------------------------------------------ member record

ODCodeAnnotation* ODStructuredMember::GetAnnotation() const {
    // The annotation belongs to the declaration, which the entry points to without holding a
    // count. An entry made without a declaration has none.
    return m_pDeclaration != nullptr ? m_pDeclaration->GetComment() : nullptr;
}

// A copied entry takes its own count on the initial value, since its destructor gives one back.
// The class and the declaration are plain pointers and are copied without a count.
ODStructuredMember::ODStructuredMember(const ODStructuredMember& other)
    : m_strName(other.m_strName),
      m_nOffset(other.m_nOffset),
      m_nSize(other.m_nSize),
      m_attributes(other.m_attributes),
      m_nElementType(other.m_nElementType),
      m_pClass(other.m_pClass),
      m_pInitialValue(other.m_pInitialValue),
      m_pDeclaration(other.m_pDeclaration) {
    ODObject::AddRef(m_pInitialValue);
}

ODStructuredMember& ODStructuredMember::operator=(const ODStructuredMember& other) {
    if (this != &other) {
        // The new value is counted before the old one is released, so it stays alive even when
        // both entries share it or when releasing the old value destroys further objects.
        ODObject::AddRef(other.m_pInitialValue);
        ODObject::Release(m_pInitialValue);
        m_strName = other.m_strName;
        m_nOffset = other.m_nOffset;
        m_nSize = other.m_nSize;
        m_attributes = other.m_attributes;
        m_nElementType = other.m_nElementType;
        m_pClass = other.m_pClass;
        m_pInitialValue = other.m_pInitialValue;
        m_pDeclaration = other.m_pDeclaration;
    }
    return *this;
}

// The count on the initial value changes hands instead of being raised; the name and layout fields
// are copied and stay readable in the source. Being noexcept, this is what std::vector uses to
// shift entries when m_members grows, so the values' counts are not touched then.
ODStructuredMember::ODStructuredMember(ODStructuredMember&& other) noexcept
    : m_strName(other.m_strName),
      m_nOffset(other.m_nOffset),
      m_nSize(other.m_nSize),
      m_attributes(other.m_attributes),
      m_nElementType(other.m_nElementType),
      m_pClass(other.m_pClass),
      m_pInitialValue(other.m_pInitialValue),
      m_pDeclaration(other.m_pDeclaration) {
    other.m_pInitialValue = nullptr;
}

ODStructuredMember& ODStructuredMember::operator=(ODStructuredMember&& other) noexcept {
    if (this != &other) {
        // This entry's old value is released first, then the source's is taken over with its
        // count. The source must end up with null, or both destructors would release the same
        // count.
        ODObject::Release(m_pInitialValue);
        m_strName = other.m_strName;
        m_nOffset = other.m_nOffset;
        m_nSize = other.m_nSize;
        m_attributes = other.m_attributes;
        m_nElementType = other.m_nElementType;
        m_pClass = other.m_pClass;
        m_pInitialValue = other.m_pInitialValue;
        m_pDeclaration = other.m_pDeclaration;
        other.m_pInitialValue = nullptr;
    }
    return *this;
}

ODStructuredMember::~ODStructuredMember() {
    // The field is cleared before the release, so anything that runs while the value is destroyed
    // finds no pointer to it in this entry.
    ODObject* pValue = m_pInitialValue;
    m_pInitialValue = nullptr;
    ODObject::Release(pValue);
}

// --------------------------------------------------------- structure class

ODStructuredPointerClass::ODStructuredPointerClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODTypedArrayPointerClass(pClassOfClass, pwszName, elementStructure) {}

ODStructuredPointerClass::~ODStructuredPointerClass() = default;

// A structure declared without a base gets the built-in Structure class as its base; the test
// against this keeps that class from becoming its own base. The base is set before DefineMembers,
// because SetBaseClass takes over size and alignment and the prototype made next reads the size.
void ODStructuredPointerClass::Initialize(ODContext* pContext) {
    if (m_pBaseClass == nullptr && pContext != nullptr) {
        ODClass* pStructure = pContext->GetBuiltinClass(ODContext::classStructure);
        if (pStructure != nullptr && pStructure != this) {
            SetBaseClass(pContext, pStructure);
        }
    }
    DefineMembers(pContext);
    m_flagInitialized = 1;
}

void ODStructuredPointerClass::DefineMembers(ODContext* pContext) {
    // The new prototype is in place before the old one is released, so m_pPrototype does not point
    // to a dying object while the release runs. The prototype has no buffer and carries the record
    // size known at this moment; CompleteDefinition corrects it later.
    ODObject* pOld = m_pPrototype;
    m_pPrototype = new ODStructuredPointer(this);
    ODObjectRef::ReleaseThrough(pContext, pOld);
}

// Ends the definition. The size is rounded up to the alignment so that records in an array stay
// aligned: members ending at byte 10 with alignment 4 give a record of 12 bytes. If the rounded
// size is too large, an error is raised and size and image stay as they were.
void ODStructuredPointerClass::CompleteDefinition(ODContext* pContext) {
    const int64_t nSize = RoundUp(m_nSize, m_nAlignment);
    if (nSize < 0) {
        if (pContext != nullptr) {
            pContext->ThrowError(kTooLarge);
        }
        return;
    }
    m_nSize = nSize;
    // An image of zeros alone is dropped, and NewInitializedBuffer then skips the filling. An
    // image with content is brought to exactly one record, tail padding included; ExtendImage only
    // grows it, so the resize after it sets the exact length.
    const bool bNonZero =
        std::any_of(m_image.begin(), m_image.end(), [](uint8_t b) { return b != 0; });
    if (!bNonZero) {
        std::vector<uint8_t>().swap(m_image);
    } else if (!ExtendImage(pContext, m_nSize)) {
        return;
    } else {
        m_image.resize(static_cast<size_t>(m_nSize));
    }
    // Pointers made from the prototype take the final size.
    if (auto* pPrototype = vslDynamicCast<ODStructuredPointer>(m_pPrototype)) {
        // The prototype was made before the members were added and still holds the old element
        // size. One that has a buffer is left alone.
        if (pPrototype->GetBuffer() == nullptr) {
            pPrototype->m_nElementSize = static_cast<uint64_t>(m_nSize);
        }
    }
}

// The default value of a structure variable is a pointer without a buffer, not a new record. A
// record comes from a constructor or from NewStructureArray.
ODObject* ODStructuredPointerClass::NewDefaultValue(ODContext* pContext) {
    return pContext != nullptr ? pContext->NewStructuredPointer(this, nullptr, 0, -1) : nullptr;
}

// Converts a pointer to this structure without copying record bytes. A null result means the
// object is no structured pointer or its structure is not related in the needed direction; a
// pointer without a buffer means null was passed, the source had no buffer, or its window does not
// hold the record. Callers must keep these two outcomes apart.
ODObject* ODStructuredPointerClass::CastInstance(ODContext* pContext, ODObject* pObject,
                                                 int32_t nKind) {
    if (pContext == nullptr) {
        return nullptr;
    }
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        return pContext->NewStructuredPointer(this, nullptr, 0, -1);
    }
    auto* pPointer = vslDynamicCast<ODStructuredPointer>(pTarget);
    if (pPointer == nullptr) {
        return nullptr;
    }
    ODArrayBuffer* pBuffer = pPointer->GetBuffer();
    if (pBuffer != nullptr) {
        ODStructuredPointerClass* pSource = pPointer->GetStructure();
        if (pSource == nullptr) {
            return nullptr;
        }
        // Same structure: the very same pointer is returned with one count more, so the window is
        // kept whole, including one that spans several records.
        if (pSource == this) {
            ODObject::AddRef(pPointer);
            return pPointer;
        }
        const uint64_t nOffset = pPointer->GetOffset();
        const uint64_t nLength = pPointer->GetLength();
        // Toward a base: OffsetOf finds where this structure lies inside the source's, and the
        // result points there with a window of one record of this class. This direction works for
        // implicit casts too.
        if (nLength >= static_cast<uint64_t>(pSource->m_nSize)) {
            const int64_t c = pSource->OffsetOf(this);
            if (c >= 0) {
                ODObject::AddRef(pBuffer);
                return pContext->NewStructuredPointer(this, pBuffer,
                                                      static_cast<int64_t>(nOffset) + c, m_nSize);
            }
            // Toward a derived structure, which needs an explicit cast because the buffer may not
            // hold such a record.
            if (nKind != castExplicit) {
                return nullptr;
            }
            const int64_t e = OffsetOf(pSource);
            if (e < 0) {
                return nullptr;
            }
            // The window is moved back by the base's offset, so there must be that many bytes in
            // front and enough behind. With the base at 8 in a 24-byte structure, a pointer at 40
            // with length 16 passes (40 >= 8, 16 + 8 >= 24) and becomes offset 32, length 24. If
            // it does not fit, the result is the empty pointer below.
            if (nOffset >= static_cast<uint64_t>(e) &&
                nLength + static_cast<uint64_t>(e) >= static_cast<uint64_t>(m_nSize)) {
                ODObject::AddRef(pBuffer);
                return pContext->NewStructuredPointer(this, pBuffer,
                                                      static_cast<int64_t>(nOffset) - e, m_nSize);
            }
        }
    }
    return pContext->NewStructuredPointer(this, nullptr, 0, -1);
}

void ODStructuredPointerClass::WriteInstanceMemberDeclarations(ODContext* pContext,
                                                               SString& strText) {
    ODTypedArrayPointerClass::WriteInstanceMemberDeclarations(pContext, strText);
    // Members are written in the order of their offsets, since m_members itself is sorted by name.
    for (const ODStructuredMember* pMember : GetMembersByOffset()) {
        strText.AppendText(u"\t");
        AppendAttributeText(strText, pMember->m_attributes);
        strText.AppendText(u" ");
        auto* pPointerClass = pMember->m_pClass != nullptr
                                  ? vslDynamicCast<ODTypedArrayPointerClass>(pMember->m_pClass)
                                  : nullptr;
        if (pPointerClass != nullptr) {
            strText.AppendText(pPointerClass->GetElementTypeName());
        } else if (pMember->m_pClass != nullptr) {
            strText.Append(pMember->m_pClass->GetFullName());
        }
        strText.AppendText(u" ");
        strText.Append(pMember->m_strName);
        // The count in brackets is the member's byte size over its element size: 12 bytes of a
        // 4-byte element give "[3]". A structure class is a pointer class as well, so a single
        // nested structure is written with "[1]". An element size of 0 leaves the brackets empty
        // instead of dividing by zero.
        if (pPointerClass != nullptr) {
            const uint64_t nElementSize = pPointerClass->GetElementSize();
            strText.AppendText(u"[");
            if (nElementSize != 0) {
                strText.Append(SString::FromInteger(
                    static_cast<int64_t>(static_cast<uint64_t>(pMember->m_nSize) / nElementSize)));
            }
            strText.AppendText(u"]");
        }
        // Initial values are written for single numbers only; a member stored as an array or a
        // structure shows none, even if it was given one.
        if (pMember->m_nElementType != odElementStructure && pMember->m_pInitialValue != nullptr) {
            SString strValue;
            if (pMember->m_pInitialValue->ToString(strValue)) {
                strText.AppendText(u" = ");
                strText.Append(strValue);
            }
        }
        strText.AppendText(u" ;\r\n");
    }
}

// The distance between two records in an array. During the definition this is the size reached so
// far; it becomes a multiple of the alignment in CompleteDefinition.
uint64_t ODStructuredPointerClass::GetElementSize() {
    return static_cast<uint64_t>(m_nSize);
}

uint64_t ODStructuredPointerClass::GetElementAlignment() {
    return static_cast<uint64_t>(m_nAlignment);
}

const char16_t* ODStructuredPointerClass::GetElementTypeName() {
    return m_strClassName.GetText();
}

// --- layout ---

void ODStructuredPointerClass::SetBaseClass(ODContext* pContext, ODClass* pBase) {
    // The base class decides whether the base is accepted; the layout is taken over only when
    // m_pBaseClass really became pBase and pBase is a structure.
    ODClass::SetBaseClass(pContext, pBase);
    ODStructuredPointerClass* pStructure = AsStructure(pBase);
    if (pStructure == nullptr || m_pBaseClass != pBase) {
        return;
    }
    // The base lies at offset 0, so its members keep their offsets. Members, size, packing and
    // alignment are replaced, not merged, so the base must be set before members or further bases
    // are added.
    m_bases.push_back({pStructure, 0});
    m_members = pStructure->m_members;
    m_nSize = pStructure->m_nSize;
    m_nPacking = pStructure->m_nPacking;
    m_nAlignment = pStructure->m_nAlignment;
}

void ODStructuredPointerClass::AddBaseStructure(ODContext* pContext, ODClass* pClass) {
    ODClass::AddInterface(pContext, pClass);
    ODStructuredPointerClass* pStructure = AsStructure(pClass);
    if (pStructure == nullptr || (pContext != nullptr && pContext->GetException() != nullptr)) {
        return;
    }
    // The further base is appended behind what is there, at its own alignment. With 6 bytes so far
    // and a base of 12 bytes aligned to 4, it starts at 8 and the size becomes 20. The room is
    // tested as kMaxSize - nStart, so the sum is not formed before it is known to fit.
    const int64_t nStart = RoundUp(m_nSize, pStructure->m_nAlignment);
    if (nStart < 0 || pStructure->m_nSize > kMaxSize - nStart) {
        if (pContext != nullptr) {
            pContext->ThrowError(kTooLarge);
        }
        return;
    }
    m_nSize = nStart;
    m_bases.push_back({pStructure, nStart});
    m_nSize += pStructure->m_nSize;
    m_nAlignment = std::max(m_nAlignment, pStructure->m_nAlignment);
    for (const ODStructuredMember& member : pStructure->m_members) {
        // A temporary copy; dropped (with its count on the initial value)
        // when a member of the name is present already.
        ODStructuredMember copy(member);
        // The first member of a name wins here: an entry that came earlier hides the further
        // base's. The hidden member's bytes still take up room in the record, and OffsetOf still
        // finds the whole base.
        if (FindMember(copy.m_strName.GetText()) != nullptr) {
            continue;
        }
        // Offsets in the base count from its own start. A member at 4 in a base placed at 8 is at
        // 12 in this structure.
        copy.m_nOffset += nStart;
        InsertMember(copy);
    }
}

// Appends one member, or an array of nCount when nCount is not 0, behind the present end of the
// record. The count on pInitialValue passes to this method on failure too. Errors about the array
// length and the total size are found before the entry joins, so they leave the layout unchanged.
void ODStructuredPointerClass::AddMember(ODContext* pContext, const char16_t* pwszName,
                                         ODClass* pMemberClass, uint32_t nAttributes,
                                         int64_t nCount, ODObject* pInitialValue,
                                         ODCode* pDeclaration) {
    // The entry owns the initial value from here on.
    ODStructuredMember entry;
    // The raw pointer is stored without AddRef, since the caller's count is taken over. Each
    // return below gives it back through the entry's destructor, while the copy made by
    // InsertMember takes a count of its own.
    entry.m_pInitialValue = pInitialValue;
    entry.m_strName.AssignText(pwszName != nullptr ? pwszName : u"");
    entry.m_attributes = nAttributes;
    entry.m_pClass = pMemberClass;
    entry.m_pDeclaration = pDeclaration;

    // 1. Element type, natural size and alignment.
    int32_t nType = odElementStructure;
    // A class that is neither primitive nor a structure takes a slot of 4 bytes aligned to 4, and
    // its type stays odElementStructure.
    int64_t nNaturalSize = 4;
    int64_t nNaturalAlignment = 4;
    ODStructuredPointerClass* pStructure = AsStructure(pMemberClass);
    if (GetPrimitiveMember(pContext, pMemberClass, nType)) {
        nNaturalSize = odGetElementSize(nType);
        nNaturalAlignment = nNaturalSize;
    } else if (pStructure != nullptr) {
        // A nested structure is laid out with its size and alignment as they are now, so it has to
        // be completed before it is used as a member; later growth would not reach this record.
        nNaturalSize = pStructure->m_nSize;
        nNaturalAlignment = pStructure->m_nAlignment;
        if (pStructure == this && pContext != nullptr && pContext->GetException() == nullptr) {
            pContext->ThrowError(kNested);
        }
    }
    // 2-4. Alignment, offset and byte size.
    const int64_t d = std::max<int64_t>(1, std::min(m_nPacking, nNaturalAlignment));
    // The number of elements is checked by division before it is multiplied below. nCount of 0
    // means a single value, not an empty array.
    if (nCount < 0 || (nCount != 0 && nNaturalSize != 0 && nCount > kMaxSize / nNaturalSize)) {
        if (pContext != nullptr) {
            pContext->ThrowError(kBadArrayLength);
        }
        return;
    }
    // Padding goes in front of the member. With 1 byte used, a 4-byte integer under a packing of 2
    // has d = min(2, 4) = 2, so it starts at 2 and the record ends at 6; under a packing of 4 it
    // would start at 4.
    const int64_t nOffset = RoundUp(m_nSize, d);
    const int64_t nSize = nCount != 0 ? nCount * nNaturalSize : nNaturalSize;
    if (nOffset < 0 || nSize > kMaxSize - nOffset) {
        if (pContext != nullptr) {
            pContext->ThrowError(kTooLarge);
        }
        return;
    }
    entry.m_nOffset = nOffset;
    entry.m_nSize = nSize;
    entry.m_nElementType = nType;
    if (nCount != 0) {
        // An array member is stored as a block: its type becomes odElementStructure and its class
        // tells what is inside. For numbers that is the built-in typed pointer class of the
        // element type, which GetMember and SetInitialValue look for; an array of structures keeps
        // the structure class.
        entry.m_nElementType = odElementStructure;
        if (pStructure == nullptr && nType != odElementStructure && pContext != nullptr) {
            entry.m_pClass = pContext->GetBuiltinClass(ODContext::classTypedPointerFirst + nType);
        }
    }
    // 5-6. The entry joins; the record grows.
    InsertMember(entry);
    // Tail padding is not counted yet, so the next small member can still use the bytes behind
    // this one. The alignment grows to the largest d met so far, and CompleteDefinition rounds the
    // size with it.
    m_nSize = nOffset + nSize;
    m_nAlignment = std::max(m_nAlignment, d);

    // 7. The image.
    if (pInitialValue != nullptr) {
        // The image is extended only when there is something to write. It may therefore stay
        // shorter than the record while members without values follow, and FillRecords allows for
        // that. The value is still alive here, because entry and its inserted copy both hold it.
        if (ExtendImage(pContext, m_nSize)) {
            SetInitialValue(pContext, nOffset, nSize, entry.m_nElementType, entry.m_pClass,
                            pInitialValue);
        }
    } else if (pStructure != nullptr && pStructure->m_nSize != 0 &&
               static_cast<int64_t>(pStructure->m_image.size()) >= pStructure->m_nSize) {
        // A nested structure without a value of its own brings its own defaults: its image is
        // copied once per record, so an array of three 8-byte structures receives three copies in
        // 24 bytes. The test for size 0 also protects the division.
        if (ExtendImage(pContext, m_nSize)) {
            const int64_t nRecords = nSize / pStructure->m_nSize;
            pStructure->FillRecords(m_image.data() + nOffset, nRecords);
        }
    }
}

const ODStructuredMember* ODStructuredPointerClass::FindMember(const char16_t* pwszName) const {
    // Relies on m_members being sorted by name, which InsertMember maintains. The returned pointer
    // goes into the vector and is valid only until the next member is inserted.
    if (pwszName == nullptr) {
        return nullptr;
    }
    // Compared in place: a member read makes no copy of the name.
    auto it = std::lower_bound(m_members.begin(), m_members.end(), pwszName,
                               [](const ODStructuredMember& m, const char16_t* pwsz) {
                                   return m.m_strName.CompareText(pwsz) < 0;
                               });
    // The lower bound is the first entry not less than the name, so equality must still be
    // checked. When a derived structure declares a name its base also has, the newer entry stands
    // first and is the one found.
    return it != m_members.end() && it->m_strName.CompareText(pwszName) == 0 ? &*it : nullptr;
}

void ODStructuredPointerClass::InsertMember(const ODStructuredMember& member) {
    // The comparison must order names as FindMember's does, or the binary search would miss
    // entries. An equal name is not replaced: the new entry goes in front of it, and both stay in
    // the list.
    auto it = std::lower_bound(m_members.begin(), m_members.end(), member,
                               [](const ODStructuredMember& a, const ODStructuredMember& b) {
                                   return a.m_strName.Compare(b.m_strName) < 0;
                               });
    m_members.insert(it, member);
}

std::vector<const ODStructuredMember*> ODStructuredPointerClass::GetMembersByOffset() const {
    std::vector<const ODStructuredMember*> members;
    // The result points into m_members, so it must not be used after another member is added. The
    // sort is stable: members at the same offset keep their order by name.
    members.reserve(m_members.size());
    for (const ODStructuredMember& member : m_members) {
        members.push_back(&member);
    }
    std::stable_sort(members.begin(), members.end(),
                     [](const ODStructuredMember* a, const ODStructuredMember* b) {
                         return a->m_nOffset < b->m_nOffset;
                     });
    return members;
}

// Where the given structure begins inside this one: 0 for itself, -1 when it is not a base at any
// depth. The search goes depth first through the bases in the order they were added, so a
// structure inherited twice is found at its first place. A base at 16 holding the sought one at 4
// gives 20.
int64_t ODStructuredPointerClass::OffsetOf(const ODStructuredPointerClass* pStructure) const {
    if (pStructure == this) {
        return 0;
    }
    for (const BaseEntry& base : m_bases) {
        if (base.m_pStructure == pStructure) {
            return base.m_nOffset;
        }
        const int64_t nInner = base.m_pStructure->OffsetOf(pStructure);
        if (nInner >= 0) {
            return base.m_nOffset + nInner;
        }
    }
    return -1;
}

// Makes the image at least nSize bytes long, the new bytes zero, and does not shorten it. A resize
// may move the bytes, so pointers into m_image must be taken after this call.
bool ODStructuredPointerClass::ExtendImage(ODContext* pContext, int64_t nSize) {
    if (nSize < 0 || nSize > kMaxSize) {
        if (pContext != nullptr) {
            pContext->ThrowError(kTooLarge);
        }
        return false;
    }
    if (static_cast<int64_t>(m_image.size()) >= nSize) {
        return true;
    }
    try {
        m_image.resize(static_cast<size_t>(nSize), 0);
    } catch (const std::bad_alloc&) {
        // Running out of memory becomes a script error instead of a C++ exception leaving the
        // interpreter. The image keeps its earlier content.
        if (pContext != nullptr) {
            pContext->ThrowError(kODOutOfMemory);
        }
        return false;
    }
    return true;
}

// Writes a value into nLength bytes of the image at nOffset, calling itself for the parts of a
// list. Primitive types are converted and stored directly; a structure takes list elements by
// member order, and an array of numbers takes them by index. The value stays the caller's: its
// count is not consumed.
void ODStructuredPointerClass::SetInitialValue(ODContext* pContext, int64_t nOffset,
                                               int64_t nLength, int32_t nElementType,
                                               ODClass* pMemberClass, ODObject* pValue) {
    if (pContext == nullptr || nOffset < 0 || nLength < 0 || nLength > kMaxSize - nOffset ||
        !ExtendImage(pContext, nOffset + nLength)) {
        return;
    }
    // Nested lists recurse, so the native stack is checked at each level and a script error is
    // raised before it runs out.
    if (!ODContext::HasStackRoom()) {
        pContext->ThrowError(ODContext::kExpressionTooDeep);
        return;
    }
    if (nElementType >= odElementUint8 && nElementType <= odElementFloat64) {
        // A slot shorter than its element is left untouched, so nothing is written past the range.
        if (nLength < static_cast<int64_t>(odGetElementSize(nElementType))) {
            return;
        }
        uint8_t* pData = m_image.data() + nOffset;
        // A text is no number for a member, even where it converts.
        bool bRead = pValue != nullptr && !pValue->IsString();
        // Floating and integer elements are read by different getters. A value that cannot be
        // read, a null or a text raises kBadInitialValue and leaves the bytes as they were.
        if (bRead && odIsFloatingElement(nElementType)) {
            double rValue = 0;
            bRead = pValue->GetDouble(rValue);
            if (bRead) {
                odWriteElementDouble(pData, nElementType, rValue);
            }
        } else if (bRead) {
            int64_t nValue = 0;
            bRead = pValue->GetInteger(nValue);
            if (bRead) {
                odWriteElementInteger(pData, nElementType, nValue);
            }
        }
        if (!bRead) {
            pContext->ThrowError(kBadInitialValue);
        }
        return;
    }
    if (nElementType != odElementStructure || pValue == nullptr) {
        return;
    }
    if (ODStructuredPointerClass* pStructure = AsStructure(pMemberClass)) {
        // The list is positional: element k goes to the k-th member by offset, whatever the names
        // are. The shorter side decides, so a short list leaves the remaining members' bytes as
        // they are, and surplus elements are ignored. The first error stops the loop.
        const int64_t nCount = pValue->GetElementCount();
        const std::vector<const ODStructuredMember*> members = pStructure->GetMembersByOffset();
        for (int64_t k = 0; k < nCount && k < static_cast<int64_t>(members.size()) &&
                            pContext->GetException() == nullptr;
             ++k) {
            // GetElementAt hands out a counted object, which is released after the recursion
            // whether it was written or not; pTarget is only borrowed from it. A null element
            // leaves its member unchanged.
            ODObject* pElement = pValue->GetElementAt(pContext, k);
            ODObject* pTarget = pElement != nullptr ? pElement->Dereference() : nullptr;
            const ODStructuredMember* pMember = members[static_cast<size_t>(k)];
            // The member must lie inside the bytes being written.
            if (pTarget != nullptr && pMember->m_nOffset <= nLength &&
                pMember->m_nSize <= nLength - pMember->m_nOffset) {
                SetInitialValue(pContext, nOffset + pMember->m_nOffset, pMember->m_nSize,
                                pMember->m_nElementType, pMember->m_pClass, pTarget);
            }
            pContext->ReleaseObject(pElement);
        }
        return;
    }
    auto* pPointerClass =
        pMemberClass != nullptr ? vslDynamicCast<ODTypedArrayPointerClass>(pMemberClass) : nullptr;
    if (pPointerClass != nullptr && pPointerClass->GetElementType() >= odElementUint8 &&
        pPointerClass->GetElementType() <= odElementFloat64) {
        // For an array of numbers each element becomes a primitive write of s bytes. Three 16-bit
        // elements take 6 bytes, so a list of five writes elements 0 to 2 at +0, +2 and +4 and
        // ignores the rest.
        const int32_t nType = pPointerClass->GetElementType();
        const int64_t s = odGetElementSize(nType);
        const int64_t nCount = pValue->GetElementCount();
        for (int64_t i = 0; i < nCount && i < nLength / s && pContext->GetException() == nullptr;
             ++i) {
            ODObject* pElement = pValue->GetElementAt(pContext, i);
            ODObject* pTarget = pElement != nullptr ? pElement->Dereference() : nullptr;
            if (pTarget != nullptr) {
                SetInitialValue(pContext, nOffset + i * s, s, nType, pPointerClass, pTarget);
            }
            pContext->ReleaseObject(pElement);
        }
        return;
    }
    // Reached when the member's class is neither a structure nor a pointer to a numeric type, so
    // there is no rule for spreading a value over its bytes.
    pContext->ThrowError(kBadStructureInitialValue);
}

// Copies the image into nCount records, one every m_nSize bytes; the caller must have checked that
// they fit. An image shorter than the record covers only its own length, so the bytes behind it
// stay as they were. Null data or an empty image does nothing.
void ODStructuredPointerClass::FillRecords(uint8_t* pData, int64_t nCount) const {
    const size_t nBytes = std::min(m_image.size(), static_cast<size_t>(m_nSize));
    if (pData == nullptr || nBytes == 0) {
        return;
    }
    for (int64_t i = 0; i < nCount; ++i) {
        std::memcpy(pData + static_cast<size_t>(i) * static_cast<size_t>(m_nSize), m_image.data(),
                    nBytes);
    }
}

// Makes a buffer for nCount records with the structure's initial values and returns it with a
// count for the caller, or null. A count of 0 gives an empty buffer, and a negative or too large
// one raises the range error.
ODArrayBuffer* ODStructuredPointerClass::NewInitializedBuffer(ODContext* pContext, int64_t nCount) {
    if (pContext == nullptr) {
        return nullptr;
    }
    const int64_t nBytes = RecordBytes(pContext, nCount, m_nSize);
    if (nBytes < 0) {
        return nullptr;
    }
    ODArrayBuffer* pBuffer = pContext->NewArrayBuffer(nBytes);
    // Without an image the bytes are left as NewArrayBuffer gives them.
    if (pBuffer != nullptr && nCount != 0 && !m_image.empty()) {
        FillRecords(pBuffer->GetBytes(0, static_cast<uint64_t>(nBytes)), nCount);
    }
    return pBuffer;
}

// ------------------------------------------------------------- "Structure"

namespace {

// The structured pointer "this" of a Structure native with its structure
// class, or null after raising the native's error.
ODStructuredPointer* StructureThis(ODContext* pContext, ODObject* pThis,
                                   const char16_t* pwszNotStructure,
                                   ODStructuredPointerClass*& pStructure) {
    // Both tests matter to the callers, which use pStructure at once after a result that is not
    // null. The pointer is borrowed from pThis without a count.
    ODStructuredPointer* pPointer = AsStructuredPointer(pThis);
    if (pPointer == nullptr) {
        pContext->ThrowError(pwszNotStructure);
        return nullptr;
    }
    pStructure = pPointer->GetStructure();
    if (pStructure == nullptr) {
        pContext->ThrowError(ODStructuredPointerClass::kNoStructure);
        return nullptr;
    }
    return pPointer;
}

// Shared by the three constructors, so they report a wrong this in the same words.
constexpr const char16_t* kConstructorThis =
    u"Structure 構築関数の this が Structure ではありません";

// "<init>"(int length = 1)
ODObject* StructureConstructLength(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                   int32_t nArgCount) {
    // Works in two ways. A pointer without a buffer gets a new one; a pointer that has a buffer
    // already keeps it, and the buffer itself is built again for the new count, so other pointers
    // that share it see the new records too.
    ODStructuredPointerClass* pStructure = nullptr;
    ODStructuredPointer* pPointer = StructureThis(pContext, pThis, kConstructorThis, pStructure);
    if (pPointer == nullptr) {
        return nullptr;
    }
    ODContext::SArgList args(ppArgs, nArgCount);
    const int64_t nCount = args.GetInteger(0, 1);
    const int64_t nSize = pStructure->GetSize();
    ODArrayBuffer* pBuffer = pPointer->GetBuffer();
    if (pBuffer == nullptr) {
        pBuffer = pStructure->NewInitializedBuffer(pContext, nCount);
        if (pBuffer != nullptr) {
            // The count that came with the new buffer passes to SetWindow, so there is nothing to
            // release here. If the buffer could not be made, the pointer stays without one.
            pPointer->SetWindow(pContext, pBuffer, odElementStructure, static_cast<uint64_t>(nSize),
                                0, -1);
        }
        return nullptr;
    }
    // The pointer's own buffer is constructed again for n records.
    const int64_t nBytes = RecordBytes(pContext, nCount, nSize);
    // The length is checked before Construct, so a bad count leaves the present buffer and its
    // content alone.
    if (nBytes < 0) {
        return nullptr;
    }
    if (!pBuffer->Construct(nBytes)) {
        pContext->ThrowError(kODOutOfMemory);
        return nullptr;
    }
    // The image is written only after Construct, with the address asked for anew, since building
    // the buffer again may move its bytes.
    pStructure->FillRecords(pBuffer->GetBytes(0, static_cast<uint64_t>(nBytes)), nCount);
    // SetWindow takes over a count even when it is handed the buffer the pointer already holds, so
    // one is added first; otherwise replacing the old hold could free the buffer in use.
    ODObject::AddRef(pBuffer);
    pPointer->SetWindow(pContext, pBuffer, odElementStructure, static_cast<uint64_t>(nSize), 0,
                        nBytes);
    return nullptr;
}

// "<init>"(Uint8Pointer ptr)
ODObject* StructureConstructPointer(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                    int32_t nArgCount) {
    ODStructuredPointerClass* pStructure = nullptr;
    ODStructuredPointer* pPointer = StructureThis(pContext, pThis, kConstructorThis, pStructure);
    if (pPointer == nullptr) {
        return nullptr;
    }
    ODContext::SArgList args(ppArgs, nArgCount);
    ODObject* pTarget = Target(args.GetAt(0));
    auto* pSource = pTarget != nullptr ? vslDynamicCast<ODTypedArrayPointer>(pTarget) : nullptr;
    // The new pointer shares the source's buffer, offset and length, and no bytes are copied:
    // writes through one are seen through the other. An argument that is no pointer, or has no
    // buffer, leaves this pointer unchanged.
    if (pSource != nullptr && pSource->GetBuffer() != nullptr) {
        ODArrayBuffer* pBuffer = pSource->GetBuffer();
        const auto nOffset = static_cast<int64_t>(pSource->GetOffset());
        const auto nLength = static_cast<int64_t>(pSource->GetLength());
        ODObject::AddRef(pBuffer);
        pPointer->SetWindow(pContext, pBuffer, odElementStructure,
                            static_cast<uint64_t>(pStructure->GetSize()), nOffset, nLength);
    }
    return nullptr;
}

// "<init>"(ArrayBuffer buf, int iOffset = 0, int nLength = -1)
ODObject* StructureConstructBuffer(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                   int32_t nArgCount) {
    ODStructuredPointerClass* pStructure = nullptr;
    ODStructuredPointer* pPointer = StructureThis(pContext, pThis, kConstructorThis, pStructure);
    if (pPointer == nullptr) {
        return nullptr;
    }
    ODContext::SArgList args(ppArgs, nArgCount);
    ODObject* pTarget = Target(args.GetAt(0));
    // An argument that is no ArrayBuffer gives null, and the window is then set over no buffer.
    // Offset and length go on as the script gave them, with 0 and -1 as defaults; SetWindow
    // receives them unchecked from here.
    auto* pBuffer = pTarget != nullptr ? vslDynamicCast<ODArrayBuffer>(pTarget) : nullptr;
    ODObject::AddRef(pBuffer);
    pPointer->SetWindow(pContext, pBuffer, odElementStructure,
                        static_cast<uint64_t>(pStructure->GetSize()), args.GetInteger(1, 0),
                        args.GetInteger(2, -1));
    return nullptr;
}

// "equals"(Object obj)
ODObject* StructureEquals(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    // Compares the bytes of two records, unlike ODStructuredPointer::Equals, which compares where
    // the pointers point. Padding bytes count too, and only the part described by this pointer's
    // structure is compared.
    ODStructuredPointerClass* pStructure = nullptr;
    ODStructuredPointer* pPointer = StructureThis(
        pContext, pThis, u"Structure.equals 関数の this が Structure ではありません", pStructure);
    if (pPointer == nullptr) {
        return nullptr;
    }
    ODContext::SArgList args(ppArgs, nArgCount);
    ODStructuredPointer* pOther = AsStructuredPointer(args.GetAt(0));
    if (pOther == nullptr) {
        return pContext->NewBoolean(false);
    }
    ODStructuredPointerClass* pOtherStructure = pOther->GetStructure();
    if (pOtherStructure == nullptr) {
        pContext->ThrowError(ODStructuredPointerClass::kNoStructure);
        return nullptr;
    }
    // The other record must be of this structure or derived from it, and a is where this part
    // starts in it. With an 8-byte structure lying at 16 in the other, bytes 16 to 23 are
    // compared. The other way round the cast error is raised, so swapping the two sides can change
    // the outcome.
    const int64_t a = pOtherStructure->OffsetOf(pStructure);
    if (a < 0) {
        SString strMessage(pOtherStructure->GetName());
        strMessage.AppendText(u" から ");
        strMessage.Append(pStructure->GetName());
        strMessage.AppendText(u" へキャストできません");
        pContext->ThrowError(strMessage.GetText());
        return nullptr;
    }
    const auto nSize = static_cast<uint64_t>(pStructure->GetSize());
    const auto nOtherSize = static_cast<uint64_t>(pOtherStructure->GetSize());
    // Both records must lie inside their windows and their buffers now.
    const uint8_t* pMine =
        pPointer->GetLength() >= nSize ? pPointer->GetWindowBytes(0, nSize) : nullptr;
    const uint8_t* pTheirs = pOther->GetLength() >= static_cast<uint64_t>(a) + nOtherSize
                                 ? pOther->GetWindowBytes(static_cast<uint64_t>(a), nSize)
                                 : nullptr;
    if (nSize != 0 && (pMine == nullptr || pTheirs == nullptr)) {
        pContext->ThrowError(u"ポインタが領域を超えています",
                             ODTypedArrayPointer::kOutOfRangeClass);
        return nullptr;
    }
    // Structures of size 0 are equal without looking at memory; both pointers may be null in that
    // case.
    return pContext->NewBoolean(nSize == 0 || std::memcmp(pMine, pTheirs, nSize) == 0);
}

// "sizeof"(Class cls)
ODObject* StructureSizeofClass(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                               int32_t nArgCount) {
    ODContext::SArgList args(ppArgs, nArgCount);
    ODObject* pTarget = Target(args.GetAt(0));
    // The type id is checked before the static_cast, since the argument may be any kind of object.
    // Something that is no structure class gives 0 and no error.
    ODStructuredPointerClass* pStructure =
        pTarget != nullptr && pTarget->m_idType == ODObject::typeClass
            ? AsStructure(static_cast<ODClass*>(pTarget))
            : nullptr;
    return pContext->NewInteger(pStructure != nullptr ? pStructure->GetSize() : 0,
                                ODInteger::widthS64);
}

// "sizeof"(Structure cls)
ODObject* StructureSizeofValue(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                               int32_t nArgCount) {
    ODContext::SArgList args(ppArgs, nArgCount);
    ODObject* pTarget = Target(args.GetAt(0));
    // The size comes from the object's class, not from its window: a pointer without a buffer or
    // one over ten records still gives the size of one record.
    ODStructuredPointerClass* pStructure =
        pTarget != nullptr ? AsStructure(pTarget->m_pClass) : nullptr;
    return pContext->NewInteger(pStructure != nullptr ? pStructure->GetSize() : 0,
                                ODInteger::widthS64);
}

}  // namespace

ODStructureClass::ODStructureClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODStructuredPointerClass(pClassOfClass, pwszName) {}

ODStructureClass::~ODStructureClass() = default;

void ODStructureClass::Initialize(ODContext* pContext) {
    // The root of the structures derives from the first built-in typed pointer class, because the
    // default base chosen by ODStructuredPointerClass::Initialize would be this class itself.
    if (m_pBaseClass == nullptr && pContext != nullptr) {
        ODClass* pBase = pContext->GetBuiltinClass(ODContext::classTypedPointerFirst);
        if (pBase != nullptr) {
            SetBaseClass(pContext, pBase);
        }
    }
    DefineMembers(pContext);
    m_flagInitialized = 1;
}

void ODStructureClass::DefineMembers(ODContext* pContext) {
    // The prototype is made first, then the natives are added. The three "<init>" entries differ
    // only in their parameter texts, and so do the two "sizeof" entries; those texts must match
    // the arguments that each native reads.
    ODStructuredPointerClass::DefineMembers(pContext);
    DefineNativeMethod(pContext, nullptr, u"<init>", nullptr, u"int length = 1", nullptr,
                       StructureConstructLength, nullptr, 0);
    DefineNativeMethod(pContext, nullptr, u"<init>", nullptr, u"Uint8Pointer ptr", nullptr,
                       StructureConstructPointer, nullptr, 0);
    DefineNativeMethod(pContext, nullptr, u"<init>", nullptr,
                       u"ArrayBuffer buf, int iOffset = 0, int nLength = -1", nullptr,
                       StructureConstructBuffer, nullptr, 0);
    DefineNativeMethod(pContext, nullptr, u"equals", u"boolean", u"Object obj", nullptr,
                       StructureEquals, nullptr, ODFunctionPrototype::flagConst);
    DefineNativeStaticFunction(pContext, nullptr, u"sizeof", u"int", u"Class cls", nullptr,
                               StructureSizeofClass, nullptr);
    DefineNativeStaticFunction(pContext, nullptr, u"sizeof", u"int", u"Structure cls", nullptr,
                               StructureSizeofValue, nullptr);
}

// ------------------------------------------------------ structured pointer

ODStructuredPointer::ODStructuredPointer(ODStructuredPointerClass* pClass)
    : ODTypedArrayPointer(pClass, odElementStructure, ODObject::typeStructuredPointer) {
    // The size is copied, not looked up later, so a pointer made before its class is complete
    // keeps the older size. CompleteDefinition repairs the prototype for this reason.
    m_nElementSize = pClass != nullptr ? static_cast<uint64_t>(pClass->GetSize()) : 0;
}

ODStructuredPointer::~ODStructuredPointer() = default;

ODStructuredPointerClass* ODStructuredPointer::GetStructure() const {
    return AsStructure(m_pClass);
}

void ODStructuredPointer::MakeEmpty(ODContext* pContext) {
    // The buffer goes first, then the element size is set from the class again: an empty pointer
    // still knows its record size, which GetElementCount divides by.
    ReleaseBuffer(pContext);
    ODStructuredPointerClass* pStructure = GetStructure();
    m_nElementSize = pStructure != nullptr ? static_cast<uint64_t>(pStructure->GetSize()) : 0;
}

ODTypedArrayPointer* ODStructuredPointer::NewSameKind(ODContext* pContext, ODArrayBuffer* pBuffer,
                                                      int64_t nOffset, int64_t nLength) {
    return pContext->NewStructuredPointer(GetStructure(), pBuffer, nOffset, nLength);
}

void ODStructuredPointer::ResetIntoPool(ODContext* pContext) {
    // KeepRecordBuffer either resets the pointer with its buffer attached or refuses without
    // changing anything, so the full Reset is needed only after a refusal.
    if (pContext == nullptr || !pContext->KeepRecordBuffer(this)) {
        Reset(pContext);
    }
}

bool ODStructuredPointer::Equals(ODObject* pOther) {
    // Two pointers are equal when buffer, class, offset and length are the same; separate buffers
    // with equal content are different. A null value equals a pointer that has no buffer.
    auto* pPointer = pOther != nullptr ? vslDynamicCast<ODStructuredPointer>(pOther) : nullptr;
    if (pPointer != nullptr) {
        return m_pBuffer == pPointer->m_pBuffer && m_pClass == pPointer->m_pClass &&
               m_nOffset == pPointer->m_nOffset && m_nLength == pPointer->m_nLength;
    }
    if (IsNullValue(pOther)) {
        return m_pBuffer == nullptr;
    }
    return false;
}

ODObject* ODStructuredPointer::Clone(ODContext* pContext) {
    if (pContext == nullptr) {
        return nullptr;
    }
    // A clone shares the bytes, so a change through either pointer shows in both; Duplicate gives
    // separate ones. The added count is the one NewStructuredPointer takes over.
    ODObject::AddRef(m_pBuffer);
    return pContext->NewStructuredPointer(GetStructure(), m_pBuffer,
                                          static_cast<int64_t>(m_nOffset),
                                          static_cast<int64_t>(m_nLength));
}

ODObject* ODStructuredPointer::Duplicate(ODContext* pContext) {
    if (pContext == nullptr) {
        return nullptr;
    }
    if (m_pBuffer == nullptr) {
        return pContext->NewStructuredPointer(GetStructure(), nullptr, 0, -1);
    }
    // The whole buffer is copied, not just the window, so the same offset and length fit the copy.
    // The copy also takes the original buffer's class, which may not be the default one.
    const uint64_t nBytes = m_pBuffer->GetLength();
    ODArrayBuffer* pCopy = pContext->NewArrayBuffer(static_cast<int64_t>(nBytes));
    if (pCopy == nullptr) {
        return nullptr;
    }
    pCopy->m_pClass = m_pBuffer->m_pClass;
    const uint8_t* pFrom = m_pBuffer->GetBytes(0, nBytes);
    uint8_t* pTo = pCopy->GetBytes(0, nBytes);
    if (pFrom != nullptr && pTo != nullptr && nBytes != 0) {
        std::memcpy(pTo, pFrom, nBytes);
    }
    return pContext->NewStructuredPointer(GetStructure(), pCopy, static_cast<int64_t>(m_nOffset),
                                          static_cast<int64_t>(m_nLength));
}

ODObject* ODStructuredPointer::GetElementAt(ODContext* pContext, int64_t nIndex) {
    uint64_t nByte = 0;
    // The index is turned into a byte offset and checked there; nByte is usable only when that
    // succeeded.
    if (!GetElementOffset(nIndex, nByte)) {
        RaiseOutOfRange(pContext);
        return nullptr;
    }
    // An element is a pointer of the same class whose window is one record inside the shared
    // buffer. With a pointer at 8 and records of 12 bytes, index 2 starts at 8 + 24 = 32.
    ODObject::AddRef(m_pBuffer);
    return pContext->NewStructuredPointer(GetStructure(), m_pBuffer,
                                          static_cast<int64_t>(m_nOffset + nByte),
                                          static_cast<int64_t>(m_nElementSize));
}

ODObject* ODStructuredPointer::SetElementAt(ODContext* pContext, int64_t, ODObject* pValue) {
    // A record cannot be replaced by index. The value's count is given back all the same, because
    // this call takes ownership of it even when it fails.
    pContext->ThrowError(kElementAssignment);
    pContext->ReleaseObject(pValue);
    return nullptr;
}

int64_t ODStructuredPointer::GetElementCount() {
    // Whole records only: a window of 30 bytes with 12-byte records counts 2. A record size of 0
    // would divide by zero, so the largest signed 32-bit number stands for an unlimited count.
    return m_nElementSize == 0 ? 0x7FFFFFFF : static_cast<int64_t>(m_nLength / m_nElementSize);
}

int64_t ODStructuredPointer::GetMaxLength() {
    return GetElementCount();
}

// Gives an object over the member's bytes, with one count for the caller. An unknown name gives
// null without an error, so a caller can look elsewhere or word its own message; the other
// failures raise one. SetMember tells the two apart by the context's exception.
ODObject* ODStructuredPointer::GetMember(ODContext* pContext, const char16_t* pwszName) {
    ODStructuredPointerClass* pStructure = GetStructure();
    const ODStructuredMember* pMember =
        pStructure != nullptr ? pStructure->FindMember(pwszName) : nullptr;
    if (pMember == nullptr || pContext == nullptr) {
        return nullptr;
    }
    // The window must hold a complete record even if the wanted member itself would fit.
    if (m_nLength < static_cast<uint64_t>(pStructure->GetSize())) {
        pContext->ThrowError(kShortPointer);
        return nullptr;
    }
    const auto nMemberOffset = static_cast<uint64_t>(pMember->m_nOffset);
    const auto nMemberSize = static_cast<uint64_t>(pMember->m_nSize);
    // The member's bytes must lie inside the buffer as it is now.
    if (GetWindowBytes(nMemberOffset, nMemberSize) == nullptr && nMemberSize != 0) {
        RaiseOutOfRange(pContext);
        return nullptr;
    }
    ODObject* pResult = nullptr;
    // Member offsets count from the record and the buffer offset is added: a member at 4 of a
    // pointer at 16 starts at byte 20.
    const int64_t nStart = static_cast<int64_t>(m_nOffset + nMemberOffset);
    if (pMember->m_nElementType >= odElementUint8 && pMember->m_nElementType <= odElementFloat64) {
        // A number becomes a reference into the buffer rather than a copy, so assigning to the
        // result writes the record. The reference takes a count on the buffer and can outlive this
        // pointer.
        ODObject::AddRef(m_pBuffer);
        pResult = pContext->NewBufferReferenceNumber(m_pBuffer, static_cast<uint64_t>(nStart),
                                                     pMember->m_nElementType);
    } else if (ODStructuredPointerClass* pInner = AsStructure(pMember->m_pClass)) {
        // A nested structure must be tested before the array case, because its class is a typed
        // pointer class as well and would match there. Its window is the member's size, so an
        // array of structures can be indexed.
        ODObject::AddRef(m_pBuffer);
        pResult = pContext->NewStructuredPointer(pInner, m_pBuffer, nStart,
                                                 static_cast<int64_t>(nMemberSize));
    } else if (auto* pArrayClass = pMember->m_pClass != nullptr
                                       ? vslDynamicCast<ODTypedArrayPointerClass>(pMember->m_pClass)
                                       : nullptr) {
        ODObject::AddRef(m_pBuffer);
        pResult = pContext->NewTypedPointer(m_pBuffer, pArrayClass->GetElementType(), nStart,
                                            static_cast<int64_t>(nMemberSize));
    }
    if (pResult != nullptr) {
        // The modifiers and the declaration go onto the new object, since it stands for the member
        // as it was declared.
        pResult->m_attributes = pMember->m_attributes;
        pResult->m_pDeclaration = pMember->m_pDeclaration;
    }
    return pResult;
}

ODObject* ODStructuredPointer::SetMember(ODContext* pContext, const char16_t* pwszName,
                                         ODObject* pValue) {
    // Assignment goes through the member object that GetMember makes. The count on pValue is
    // consumed on the paths where it is not null, and the member object is returned with its
    // count.
    ODObject* pMember = GetMember(pContext, pwszName);
    if (pMember == nullptr) {
        pContext->ReleaseObject(pValue);
        // An error that GetMember raised, such as a short pointer, is kept; the message about an
        // undefined member is made only when there is none yet.
        if (pContext->GetException() == nullptr) {
            SString strMessage(pwszName != nullptr ? pwszName : u"");
            strMessage.AppendText(kUndefinedMember);
            pContext->ThrowError(strMessage.GetText());
        }
        return nullptr;
    }
    if (pValue == nullptr) {
        pContext->ThrowError(kNullMember);
        return pMember;
    }
    // Assign gives back a counted result that is not needed here, so it is released at once. The
    // value is released after it, as Assign still reads it.
    pContext->ReleaseObject(pMember->Assign(pContext, pValue));
    pContext->ReleaseObject(pValue);
    return pMember;
}

// Makes this pointer point where the right side points; record bytes are not copied. The right
// side must be of this structure or derived from it, or be null. The result is this pointer with
// one count more.
ODObject* ODStructuredPointer::Assign(ODContext* pContext, ODObject* pRight) {
    ODObject* pTarget = pRight != nullptr ? pRight->Dereference() : nullptr;
    auto* pSource = pTarget != nullptr ? vslDynamicCast<ODStructuredPointer>(pTarget) : nullptr;
    if (pSource != nullptr) {
        ODStructuredPointerClass* pMine = GetStructure();
        ODStructuredPointerClass* pTheirs = pSource->GetStructure();
        const int64_t a = pMine != nullptr && pTheirs != nullptr ? pTheirs->OffsetOf(pMine) : -1;
        if (a < 0) {
            pContext->ThrowError(kCannotConvert);
            return nullptr;
        }
        ODArrayBuffer* pBuffer = pSource->GetBuffer();
        const auto nTheirSize = static_cast<uint64_t>(pTheirs->GetSize());
        const auto nMySize = static_cast<uint64_t>(pMine->GetSize());
        // A source without a buffer, or with less than a full record of its own class, makes this
        // pointer empty instead of raising an error.
        if (pBuffer != nullptr && pSource->GetLength() >= nTheirSize) {
            // Between equal classes a is 0 and the whole window is taken, so an array stays an
            // array. From a derived structure the window is one record of this class: with the
            // base at 8 and a source at 24, it starts at 32.
            const uint64_t nOffset = pSource->GetOffset() + static_cast<uint64_t>(a);
            const uint64_t nLength =
                pMine == pTheirs ? pSource->GetLength() - static_cast<uint64_t>(a) : nMySize;
            // The count is taken before SetWindow drops the present buffer, which may be the same
            // one. Offset and length were computed beforehand, so assigning a pointer to itself
            // works too.
            ODObject::AddRef(pBuffer);
            SetWindow(pContext, pBuffer, odElementStructure, nMySize, static_cast<int64_t>(nOffset),
                      static_cast<int64_t>(nLength));
        } else {
            MakeEmpty(pContext);
        }
    } else if (IsNullValue(pRight)) {
        MakeEmpty(pContext);
    } else {
        pContext->ThrowError(kNotPointer);
        return nullptr;
    }
    ODObject::AddRef(this);
    return this;
}

// ------------------------------------------------------------- factories

ODStructuredPointer* ODContext::NewStructuredPointer(ODStructuredPointerClass* pClass,
                                                     ODArrayBuffer* pBuffer, int64_t nOffset,
                                                     int64_t nLength) {
    // Takes over the caller's count on pBuffer in success and failure, so callers that keep using
    // the buffer add one first. A pooled pointer is preferred and only needs its class set;
    // SetWindow writes the element size and the window.
    auto* pPointer = static_cast<ODStructuredPointer*>(TakePooled(ODObject::typeStructuredPointer));
    if (pPointer != nullptr) {
        pPointer->m_pClass = pClass;
    } else {
        pPointer = new ODStructuredPointer(pClass);
        if (pPointer == nullptr) {
            ODObject::Release(pBuffer);
            ThrowError(kODOutOfMemory);
            return nullptr;
        }
    }
    const int64_t nSize = pClass != nullptr ? pClass->GetSize() : 0;
    pPointer->SetWindow(this, pBuffer, odElementStructure, static_cast<uint64_t>(nSize), nOffset,
                        nLength);
    const int64_t nAlignment = pClass != nullptr ? pClass->GetAlignment() : 1;
    // (An offset of 0, a new record's, is aligned: no division.)
    const uint64_t nOffsetTaken = pPointer->GetOffset();
    // The check uses the offset SetWindow has stored. An offset of 6 with alignment 4 leaves 2 and
    // raises the error, yet the pointer is still returned, so a caller has to look at the
    // context's exception to notice it.
    if (nAlignment > 1 && nOffsetTaken != 0 &&
        nOffsetTaken % static_cast<uint64_t>(nAlignment) != 0) {
        ThrowError(ODTypedArrayPointer::kAlignment);
    }
    return pPointer;
}

// Makes nCount records of the named structure with their initial values. The name may be a plain
// class name or a type written as script text. Null is returned when the class is missing, is no
// structure, or the buffer cannot be made.
ODStructuredPointer* ODContext::NewStructureArray(const char16_t* pwszClass, int64_t nCount) {
    const char16_t* pwszText = pwszClass != nullptr ? pwszClass : u"";
    // A binding's class name met call after call is remembered.
    ODClass* pClass = FindClassCached(pwszText);
    // The parser is used only when the lookup failed without an error, so an exception already
    // pending is not covered by another. The script is deleted whether or not the text parsed.
    if (pClass == nullptr && m_exception == nullptr) {
        // A type text: parsed as script and read as a type.
        ODContext* pParseContext =
            m_vm != nullptr && m_vm->GetParseContext() != nullptr ? m_vm->GetParseContext() : this;
        auto* pScript = new ODScript;
        SSystem::SParserErrorInterface tracer;
        if (pScript->ParseText(pParseContext, pwszText, &tracer) == 0) {
            ODCodeStream stream(pScript);
            pClass = ParseType(stream);
        }
        DeleteScript(pScript);
    }
    if (pClass == nullptr) {
        SString strMessage(pwszText);
        strMessage.AppendText(u" クラスは未定義です");
        ThrowError(strMessage.GetText());
        return nullptr;
    }
    ODStructuredPointerClass* pStructure = AsStructure(pClass);
    if (pStructure == nullptr) {
        SString strMessage(pwszText);
        strMessage.AppendText(u" は構造体ではありません");
        ThrowError(strMessage.GetText());
        return nullptr;
    }
    ODArrayBuffer* pBuffer = pStructure->NewInitializedBuffer(this, nCount);
    if (pBuffer == nullptr) {
        return nullptr;
    }
    return NewStructuredPointer(pStructure, pBuffer, 0, -1);
}

namespace {

// The virtual tables of exactly ODStructuredPointer and ODArrayBuffer, each
// taken from the first object whose runtime class the virtual call
// confirmed: an object with that table is of that very class, so a
// record's release tests both without a virtual call. (Relaxed: any table
// read is one a test confirmed.)
std::atomic<const void*> g_pRecordPointerTable{nullptr};
std::atomic<const void*> g_pRecordBufferTable{nullptr};

}  // namespace

// The form for callers such as ResetIntoPool that need a real call; the work is in
// KeepRecordBufferHere. True means both objects have been reset and the pointer must go into the
// pool.
bool ODContext::KeepRecordBuffer(ODObject* pObject) {
    return KeepRecordBufferHere(pObject);
}

// (Taken in line by ReleaseKeptRecord, the record's release.)
__attribute__((always_inline)) inline bool ODContext::KeepRecordBufferHere(ODObject* pObject) {
    // The exact class is required, not a derived one, whose additional state ResetFields would not
    // know. The tests here and below run before the first change, so on false the object can still
    // be released in the normal way.
    if (!odIsExactClass(pObject, &ODStructuredPointer::m_RuntimeClass, g_pRecordPointerTable)) {
        return false;
    }
    auto* pPointer = static_cast<ODStructuredPointer*>(pObject);
    ODArrayBuffer* pBuffer = pPointer->m_pBuffer;
    // The whole buffer in the window, the pointer its only holder (a count
    // of 1: no other thread holds one, so none can take one), and the
    // buffer one that KeepSpareBuffer would keep: released, it would be
    // emptied without running anything, then made again as it is.
    if (pBuffer == nullptr || pPointer->m_nOffset != 0 ||
        pBuffer->m_nRefCount.load(std::memory_order_acquire) != 1 ||
        !odIsExactClass(pBuffer, &ODArrayBuffer::m_RuntimeClass, g_pRecordBufferTable) ||
        pBuffer->m_pClass == nullptr || pBuffer->m_pClass != m_classes[classArrayBuffer] ||
        pBuffer->m_pMonitorOwner != nullptr || pBuffer->m_pMonitorWaiters != nullptr ||
        !pBuffer->IsSmallOwnStorage(kSpareBufferBytes) ||
        pPointer->m_nLength != pBuffer->m_nLength) {
        return false;
    }
    // The class without a finalizer: as this context found it last while
    // no method changed since, else asked again.
    const uint64_t nStamp = odMethodStamp();
    // The stamp is read before the class is asked. If a method is defined in between, the
    // remembered stamp is already old and the next release asks again, so a finalizer added later
    // is noticed.
    if (m_pRecordBufferClass != pBuffer->m_pClass || m_nRecordBufferStamp != nStamp) {
        if (!ODObject::IsKnownWithoutFinalizer(pBuffer->m_pClass)) {
            return false;
        }
        m_pRecordBufferClass = pBuffer->m_pClass;
        m_nRecordBufferStamp = nStamp;
    }
    // Both objects are cleared while the pointer keeps its hold on the buffer;
    // NewRecordOfStructure later finds the two together in the pool.
    pBuffer->ResetFields();
    pPointer->ResetFields();
    return true;
}

bool ODContext::ReleaseKeptRecord(ODObject* pObject) {
    Pool& pool = m_pools[ODObject::typeStructuredPointer];
    // The order matters: room in the pool is checked before KeepRecordBufferHere, because that
    // call resets the fields when it succeeds and the object must then be kept. On false nothing
    // has changed, and the caller still owns its count.
    if (pObject->m_nRefCount.load(std::memory_order_acquire) != 1 || pool.IsFull() ||
        !KeepRecordBufferHere(pObject)) {
        return false;
    }
    // The count of 1 becomes the pool's reference.
    pool.Push(pObject);
    return true;
}

// The record of a structure found for its name whose record is nBytes long:
// one buffer of the record's bytes, the pointer over it, as
// NewStructureArray makes them.
__attribute__((always_inline)) inline ODStructuredPointer* ODContext::NewRecordOfStructure(
    ODStructuredPointerClass* pStructure, const void* pRecord, size_t nBytes) {
    // A released record of that length that kept its buffer: both again,
    // the record's bytes written over the whole buffer (its offset 0 is
    // aligned).
    Pool& pool = m_pools[ODObject::typeStructuredPointer];
    // Only the top of the pool is looked at, and it is popped only when its buffer has exactly the
    // needed length; otherwise it stays for other uses and a new buffer is made. The caller must
    // have checked that nBytes is the structure's size and not 0.
    if (!pool.IsEmpty()) {
        auto* pKept = static_cast<ODStructuredPointer*>(pool.Peek());
        ODArrayBuffer* pKeptBuffer = pKept->m_pBuffer;
        if (pKeptBuffer != nullptr && pKeptBuffer->m_nLength == nBytes) {
            pool.Pop();
            // The kept pair may come from another structure of equal length, so the class and the
            // window fields are written in full. The copy then covers the whole buffer, and
            // nothing of the previous record remains.
            pKept->m_pClass = pStructure;
            pKept->m_nElementType = odElementStructure;
            pKept->m_nElementSize = nBytes;
            pKept->m_nOffset = 0;
            pKept->m_nLength = nBytes;
            if (nBytes == 16) {
                // (A record of four 32-bit numbers, as a rectangle's, copied
                // in line.)
                std::memcpy(pKeptBuffer->m_pData, pRecord, 16);
            } else {
                std::memcpy(pKeptBuffer->m_pData, pRecord, nBytes);
            }
            return pKept;
        }
    }
    ODArrayBuffer* pBuffer = NewArrayBuffer(static_cast<int64_t>(nBytes));
    uint8_t* pBytes = pBuffer != nullptr ? pBuffer->GetBytes(0, nBytes) : nullptr;
    if (pBytes == nullptr) {
        // Covers both a missing buffer and one whose bytes cannot be reached. The count has not
        // been passed on yet, so it is given back here.
        ReleaseObject(pBuffer);
        return nullptr;
    }
    std::memcpy(pBytes, pRecord, nBytes);
    return NewStructuredPointer(pStructure, pBuffer, 0, -1);
}

ODStructuredPointer* ODContext::NewStructureRecord(const char16_t* pwszClass, const void* pRecord,
                                                   size_t nBytes) {
    // The common case (a binding's class name, its structure found by the
    // remembered lookup): the record made at once.
    ODStructuredPointerClass* pStructure =
        pwszClass != nullptr && nBytes != 0 ? FindStructureCached(pwszClass) : nullptr;
    // The fast path skips the image, which is right only when the given bytes replace the complete
    // record. A different size goes through NewStructureArray.
    if (pStructure != nullptr && pStructure->GetSize() == static_cast<int64_t>(nBytes)) {
        return NewRecordOfStructure(pStructure, pRecord, nBytes);
    }
    ODStructuredPointer* pPointer = NewStructureArray(pwszClass, 1);
    // Here the record starts with its initial values and the given bytes are written over its
    // beginning: 8 bytes for a 12-byte structure leave the last 4 at their defaults. If the window
    // cannot supply nBytes, the pointer is released and null returned.
    uint8_t* pBytes = pPointer != nullptr ? pPointer->GetWindowBytes(0, nBytes) : nullptr;
    if (pBytes == nullptr) {
        ReleaseObject(pPointer);
        return nullptr;
    }
    if (nBytes != 0) {
        std::memcpy(pBytes, pRecord, nBytes);
    }
    return pPointer;
}

__attribute__((always_inline)) inline ODStructuredPointerClass* ODContext::KeptStructureOf(
    ODConstantName name) const {
    // Versions read as FindStructureCached reads them; the memo's address
    // is the constant's only when it was kept for that very text.
    if (m_vm == nullptr || m_pNameCache == nullptr) {
        return nullptr;
    }
    const ODNameCache::ClassMiss& memo = m_pNameCache->m_recordStructure;
    // The memo holds for one text address, one virtual machine and one state of its globals and
    // class table. A change to either table makes a version differ, and the caller falls back to
    // the normal lookup. The text is compared by address, so equal text stored elsewhere does not
    // match.
    if (memo.m_pKey != name.GetText() || memo.m_pVM != m_vm ||
        memo.m_nGlobalsVersion != m_vm->m_members.GetVersion() ||
        memo.m_nClassesVersion != m_vm->m_classTable.GetVersion()) {
        return nullptr;
    }
    return static_cast<ODStructuredPointerClass*>(memo.m_pClass);
}

ODStructuredPointer* ODContext::NewStructureRecord(ODConstantName name, const void* pRecord,
                                                   size_t nBytes) {
    // Saves the lookup by text for a constant name. If the memo is stale or the size differs, the
    // overload taking the text does the work.
    ODStructuredPointerClass* pStructure = nBytes != 0 ? KeptStructureOf(name) : nullptr;
    if (pStructure != nullptr && pStructure->GetSize() == static_cast<int64_t>(nBytes)) {
        return NewRecordOfStructure(pStructure, pRecord, nBytes);
    }
    return NewStructureRecord(name.GetText(), pRecord, nBytes);
}

}  // namespace Ondrel
