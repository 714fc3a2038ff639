// Typed pointers and their classes.

#include "common/script/od_typed_pointer.h"

#include <limits>

#include "common/script/od_arg_list.h"
#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"

// Implements typed pointers as windows, in bytes, on a shared array buffer: a counted buffer, an
// offset and a length, read through an element type and size. SetWindow is where a new window is
// set, for factories, assignment and script constructors alike; it takes over one count of the
// buffer it is given, so callers add a count first when they keep their own. Element access turns
// an index into a byte position, checks it against the window and the buffer's present size, and
// hands back a number that refers into the buffer. The class objects at the end give scripts the
// prototype, constructors and query methods.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODTypedArrayPointer, "Ondrel::ODTypedArrayPointer", Ondrel::ODObject)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODTypedArrayPointerClass, "Ondrel::ODTypedArrayPointerClass",
                      Ondrel::ODClass)

using SSystem::SString;

namespace Ondrel {

// --- ODTypedArrayPointer ---

ODTypedArrayPointer::ODTypedArrayPointer(ODClass* pClass, int32_t nElementType, int32_t idType)
    : ODObject(pClass, idType),
      m_nElementType(nElementType),
      m_nElementSize(nElementType == odElementStructure ? 0 : odGetElementSize(nElementType)) {}

ODTypedArrayPointer::~ODTypedArrayPointer() {
    // No context is at hand in a destructor, so the count goes back directly instead of through
    // ODObjectRef::ReleaseThrough as in the other methods.
    ODObject::Release(m_pBuffer);
}

// Takes the element size from the type's table row, so it suits plain element types; a structure's
// size must come in through SetWindow.
void ODTypedArrayPointer::SetBuffer(ODContext* pContext, ODArrayBuffer* pBuffer,
                                    int32_t nElementType, int64_t nOffset, int64_t nLength) {
    SetWindow(pContext, pBuffer, nElementType, odGetElementSize(nElementType), nOffset, nLength);
}

void ODTypedArrayPointer::SetWindow(ODContext* pContext, ODArrayBuffer* pBuffer,
                                    int32_t nElementType, uint64_t nElementSize, int64_t nOffset,
                                    int64_t nLength) {
    // The old buffer is kept aside and released last, once the fields describe the new window. Old
    // and new may be the same buffer: the count the caller added keeps it alive through that
    // release.
    ODArrayBuffer* pOld = m_pBuffer;
    m_pBuffer = pBuffer;
    m_nElementType = nElementType;
    m_nElementSize = nElementSize;
    m_nOffset = 0;
    m_nLength = 0;
    // The unsigned comparison also turns away negative offsets, which read as huge values. With a
    // buffer of 16 bytes, nOffset 16 or -1 leaves offset and length at 0, though the buffer stays
    // held.
    if (pBuffer != nullptr && static_cast<uint64_t>(nOffset) < pBuffer->GetLength()) {
        m_nOffset = static_cast<uint64_t>(nOffset);
        m_nLength = pBuffer->GetLength() - m_nOffset;
        // A negative nLength means up to the end of the buffer, and a longer one is cut. With 16
        // bytes and offset 4, the rest is 12: nLength -1 or 20 gives 12, nLength 8 gives 8.
        if (nLength >= 0 && static_cast<uint64_t>(nLength) < m_nLength) {
            m_nLength = static_cast<uint64_t>(nLength);
        }
    }
    if (pOld != nullptr) {
        ODObjectRef::ReleaseThrough(pContext, pOld);
    }
}

void ODTypedArrayPointer::ReleaseBuffer(ODContext* pContext) {
    // The fields are emptied before the release, so whatever the release sets off finds this
    // pointer already without a buffer.
    ODArrayBuffer* pOld = m_pBuffer;
    m_pBuffer = nullptr;
    m_nOffset = 0;
    m_nLength = 0;
    if (pOld != nullptr) {
        ODObjectRef::ReleaseThrough(pContext, pOld);
    }
}

uint8_t* ODTypedArrayPointer::GetData() const {
    // Asks for zero bytes at the offset, so a result says nothing about how many bytes may be read
    // there; GetWindowBytes checks a size.
    return m_pBuffer != nullptr ? m_pBuffer->GetBytes(m_nOffset, 0) : nullptr;
}

uint8_t* ODTypedArrayPointer::GetWindowBytes(uint64_t nStart, uint64_t nSize) const {
    // The order of the tests matters: nStart is known to be at most m_nLength before the
    // subtraction, which therefore cannot wrap. The last test keeps m_nOffset + nStart from
    // wrapping. Whether the bytes still exist in the buffer is left to GetBytes.
    if (m_pBuffer == nullptr || nStart > m_nLength || nSize > m_nLength - nStart ||
        nStart > std::numeric_limits<uint64_t>::max() - m_nOffset) {
        return nullptr;
    }
    return m_pBuffer->GetBytes(m_nOffset + nStart, nSize);
}

bool ODTypedArrayPointer::GetElementOffset(int64_t nIndex, uint64_t& nByte) const {
    if (nIndex < 0) {
        return false;
    }
    uint64_t nEnd;
    // Works with the end of the element, so one comparison covers its last byte. With size 4 and
    // length 10, index 1 ends at 8 and gives nByte 4; index 2 ends at 12 and is refused, as the
    // two bytes left over make no whole element. nByte is not written on failure.
    if (__builtin_mul_overflow(static_cast<uint64_t>(nIndex) + 1, m_nElementSize, &nEnd) ||
        nEnd > m_nLength) {
        return false;
    }
    nByte = nEnd - m_nElementSize;
    return true;
}

uint64_t ODTypedArrayPointer::GetUsableLength() const {
    // The buffer may have shrunk since the window was set, so the offset is tested before the
    // subtraction. With offset 8 and length 16, a buffer now holding 12 bytes leaves 4 usable.
    if (m_pBuffer == nullptr || m_nOffset > m_pBuffer->GetLength()) {
        return 0;
    }
    uint64_t nRest = m_pBuffer->GetLength() - m_nOffset;
    return nRest < m_nLength ? nRest : m_nLength;
}

ODTypedArrayPointer* ODTypedArrayPointer::NewSameKind(ODContext* pContext, ODArrayBuffer* pBuffer,
                                                      int64_t nOffset, int64_t nLength) {
    return pContext->NewTypedPointer(pBuffer, m_nElementType, nOffset, nLength);
}

bool ODTypedArrayPointer::IsNullValue(ODObject* pValue) {
    // Looks at the type id before dereferencing, so that a pointer object without a target counts
    // as null while other objects do not.
    return pValue == nullptr ||
           (pValue->m_idType == typePointer && pValue->Dereference() == nullptr);
}

const char16_t* ODTypedArrayPointer::GetTypeName() {
    if (m_pClass != nullptr) {
        return m_pClass->GetName();
    }
    return u"TypedPointer";
}

bool ODTypedArrayPointer::IsTrue() {
    // Tells whether a buffer is held, not whether the window has elements: a window of length 0 on
    // a buffer is still true.
    return m_pBuffer != nullptr;
}

bool ODTypedArrayPointer::ToString(SString& strText) {
    if (m_pBuffer == nullptr) {
        strText = u"null";
        return true;
    }
    // The buffer's text is fetched apart first, so strText stays as it was when that fails.
    SString strBuffer;
    if (!m_pBuffer->ToString(strBuffer)) {
        return false;
    }
    strText = u"pointer:{";
    strText += strBuffer;
    strText += u",offset:";
    strText += SString::FromInteger(static_cast<int64_t>(m_nOffset));
    strText += u",length:";
    strText += SString::FromInteger(static_cast<int64_t>(m_nLength));
    strText += u",type:";
    // A structure is named by its class, because the element type alone does not tell one
    // structure from another.
    if (m_nElementType == odElementStructure && m_pClass != nullptr) {
        strText += m_pClass->GetName();
    } else {
        strText += odGetElementTypeInfo(m_nElementType).m_pwszName;
    }
    strText += u"}";
    return true;
}

// Compares identity of the window, not the bytes in it: two pointers to different buffers with
// equal contents differ, and so do two on the same bytes with different element types. A null
// value equals a pointer without buffer.
bool ODTypedArrayPointer::Equals(ODObject* pOther) {
    if (IsNullValue(pOther)) {
        return m_pBuffer == nullptr;
    }
    auto* p = vslDynamicCast<ODTypedArrayPointer>(pOther->Dereference());
    return p != nullptr && p->m_pBuffer == m_pBuffer && p->m_nElementType == m_nElementType &&
           p->m_nOffset == m_nOffset && p->m_nLength == m_nLength;
}

void ODTypedArrayPointer::Reset(ODContext* pContext) {
    ReleaseBuffer(pContext);
    ResetFields();
}

ODObject* ODTypedArrayPointer::Clone(ODContext* pContext) {
    if (pContext == nullptr) {
        return nullptr;
    }
    // NewSameKind takes over a count, so one is added for the copy. The copy shares the buffer,
    // and writes through either pointer show in both.
    ODObject::AddRef(m_pBuffer);
    return NewSameKind(pContext, m_pBuffer, static_cast<int64_t>(m_nOffset),
                       static_cast<int64_t>(m_nLength));
}

ODObject* ODTypedArrayPointer::Duplicate(ODContext* pContext) {
    // The qualified name bypasses an override of Clone in a derived class; NewSameKind, called
    // inside, is still virtual and picks the kind of the copy.
    return ODTypedArrayPointer::Clone(pContext);
}

ODObject* ODTypedArrayPointer::GetElementAt(ODContext* pContext, int64_t nIndex) {
    uint64_t nByte;
    // Two checks are needed: the first holds the element inside the window, the second holds it
    // inside the bytes the buffer has now. Either failure raises the index error and returns null.
    if (!GetElementOffset(nIndex, nByte) || GetWindowBytes(nByte, m_nElementSize) == nullptr) {
        pContext->ThrowError(kOutOfRange, kOutOfRangeClass);
        return nullptr;
    }
    ODObject::AddRef(m_pBuffer);
    // The number is placed from the start of the buffer, not of the window: offset 8 and index 1
    // at size 4 give 8 + 4 = 12.
    return pContext->NewBufferReferenceNumber(m_pBuffer, m_nOffset + nByte, m_nElementType);
}

// Writes by assigning to the reference number GetElementAt makes, so the range checks and the
// error are the same as for reading. The count on pValue is taken over and released here on
// failure too; the caller must not release it again.
ODObject* ODTypedArrayPointer::SetElementAt(ODContext* pContext, int64_t nIndex, ODObject* pValue) {
    ODObject* pElement = GetElementAt(pContext, nIndex);
    ODObject* pResult = nullptr;
    if (pElement != nullptr) {
        pResult = pElement->Assign(pContext, pValue);
        pContext->ReleaseObject(pElement);
    }
    pContext->ReleaseObject(pValue);
    return pResult;
}

int64_t ODTypedArrayPointer::GetElementCount() {
    // A size of 0 is possible for a structure pointer whose window is not set yet, hence the
    // guard. Leftover bytes are not counted: length 10 at size 4 gives 2.
    return m_nElementSize != 0 ? static_cast<int64_t>(m_nLength / m_nElementSize) : 0;
}

int64_t ODTypedArrayPointer::GetMaxLength() {
    return GetElementCount();
}

// Moves this pointer itself, unlike Add, which makes a new one; the added count belongs to the
// returned reference. With size 4, offset 0 and length 8 become 4 and 4, then 8 and 0. The length
// stops at 0 instead of wrapping.
ODObject* ODTypedArrayPointer::Increment(ODContext*) {
    m_nOffset += m_nElementSize;
    m_nLength = m_nLength > m_nElementSize ? m_nLength - m_nElementSize : 0;
    ODObject::AddRef(this);
    return this;
}

ODObject* ODTypedArrayPointer::Decrement(ODContext*) {
    // The step is cut to the offset so that the window cannot start before the buffer. With size 4
    // and offset 2 it moves by 2, to offset 0, and the length grows by the same 2, leaving the
    // window's end in place.
    uint64_t nStep = m_nElementSize < m_nOffset ? m_nElementSize : m_nOffset;
    m_nOffset -= nStep;
    m_nLength += nStep;
    ODObject::AddRef(this);
    return this;
}

bool ODTypedArrayPointer::GetStepBytes(ODObject* pRight, uint64_t& nBytes) const {
    int64_t n;
    if (pRight == nullptr || !pRight->GetInteger(n)) {
        return false;
    }
    int64_t nProduct;
    // The product is formed with sign, so that a negative n gives a plain negative byte count
    // before the cast: size 4 and n -1 give -4, which becomes 2^64 - 4.
    if (__builtin_mul_overflow(static_cast<int64_t>(m_nElementSize), n, &nProduct)) {
        return false;
    }
    // A negative step reads as a huge unsigned count, which no window holds.
    nBytes = static_cast<uint64_t>(nProduct);
    return true;
}

ODObject* ODTypedArrayPointer::Add(ODContext* pContext, ODObject* pRight) {
    uint64_t nBytes;
    // Steps past the window's end, and negative ones through their huge unsigned value, yield null
    // without an error raised here. The bytes stepped over come off the length, so the end of the
    // window stays put.
    if (!GetStepBytes(pRight, nBytes) || nBytes > m_nLength) {
        return nullptr;
    }
    ODObject::AddRef(m_pBuffer);
    return NewSameKind(pContext, m_pBuffer, static_cast<int64_t>(m_nOffset + nBytes),
                       static_cast<int64_t>(m_nLength - nBytes));
}

ODObject* ODTypedArrayPointer::Subtract(ODContext* pContext, ODObject* pRight) {
    uint64_t nBytes;
    // The limit here is the offset rather than the length: a pointer may go back as far as the
    // start of the buffer, also over bytes its own window did not cover. Offset 8 and length 4,
    // less 1 element of size 4, give offset 4 and length 8.
    if (!GetStepBytes(pRight, nBytes) || nBytes > m_nOffset) {
        return nullptr;
    }
    ODObject::AddRef(m_pBuffer);
    return NewSameKind(pContext, m_pBuffer, static_cast<int64_t>(m_nOffset - nBytes),
                       static_cast<int64_t>(m_nLength + nBytes));
}

ODObject* ODTypedArrayPointer::IsEqual(ODContext* pContext, ODObject* pRight) {
    return pContext->NewBoolean(Equals(pRight));
}

ODObject* ODTypedArrayPointer::IsNotEqual(ODContext* pContext, ODObject* pRight) {
    return pContext->NewBoolean(!Equals(pRight));
}

// Accepts another typed pointer, an array buffer or null, and rebinds this object instead of
// making a new one. The result is this object with a count added; pRight's count is left to the
// caller, as SetElementAt shows by releasing the value after its own Assign call.
ODObject* ODTypedArrayPointer::Assign(ODContext* pContext, ODObject* pRight) {
    ODObject* pValue = pRight != nullptr ? pRight->Dereference() : nullptr;
    if (auto* p = vslDynamicCast<ODTypedArrayPointer>(pValue)) {
        // A Uint8 pointer takes a source of any element type and adopts that type and size below;
        // other pointers need an equal type and stay unchanged on a mismatch.
        if (m_nElementType != odElementUint8 && m_nElementType != p->m_nElementType) {
            pContext->ThrowError(kTypeMismatch);
            return nullptr;
        }
        // Kept aside for the alignment test, because p may be this object and SetWindow sets the
        // offset back to 0 when it no longer lies in the buffer.
        uint64_t nOffset = p->m_nOffset;
        ODObject::AddRef(p->m_pBuffer);
        SetWindow(pContext, p->m_pBuffer, p->m_nElementType, p->m_nElementSize,
                  static_cast<int64_t>(p->m_nOffset), static_cast<int64_t>(p->m_nLength));
        // The window is already in place when this raises, and the method still returns this
        // object. At size 4, offset 6 leaves 2 over and raises; offset 8 passes.
        if (m_nElementSize != 0 && nOffset % m_nElementSize != 0) {
            pContext->ThrowError(kAlignment);
        }
    } else if (auto* pBuffer = vslDynamicCast<ODArrayBuffer>(pValue)) {
        ODObject::AddRef(pBuffer);
        // A bare buffer has no element type, so the pointer keeps its own and covers the buffer
        // from 0 to its end, which -1 asks for.
        SetWindow(pContext, pBuffer, m_nElementType, m_nElementSize, 0, -1);
    } else if (IsNullValue(pRight)) {
        ReleaseBuffer(pContext);
    } else {
        pContext->ThrowError(kNotPointer);
        return nullptr;
    }
    ODObject::AddRef(this);
    return this;
}

// --- factories ---

ODTypedArrayPointer* ODContext::NewTypedPointer(ODArrayBuffer* pBuffer, int32_t nElementType,
                                                int64_t nOffset, int64_t nLength) {
    // Types outside the range, structures among them, become Uint8. This keeps the class index
    // below within the typed pointer classes, which stand in element type order.
    if (nElementType < odElementUint8 || nElementType > odElementFloat64) {
        nElementType = odElementUint8;
    }
    ODClass* pClass = m_classes[classTypedPointerFirst + nElementType];
    auto* pPointer = static_cast<ODTypedArrayPointer*>(TakePooled(ODObject::typeTypedPointer));
    if (pPointer == nullptr) {
        pPointer = new ODTypedArrayPointer(pClass, nElementType);
        if (pPointer == nullptr) {
            // The caller has given its count on the buffer away by calling, so it is released on
            // this way out as well.
            ODObjectRef::ReleaseThrough(this, pBuffer);
            return nullptr;
        }
    }
    // A pooled object may have served another element type before, so its class is set anew here,
    // and type, size and window by SetBuffer.
    pPointer->m_pClass = pClass;
    pPointer->SetBuffer(this, pBuffer, nElementType, nOffset, nLength);
    // Tests the offset as passed, since SetBuffer stores 0 for one outside the buffer. The pointer
    // is returned even when the error is raised, so the caller still has an object to release.
    if (static_cast<uint64_t>(nOffset) % pPointer->m_nElementSize != 0) {
        ThrowError(ODTypedArrayPointer::kAlignment);
    }
    return pPointer;
}

// --- natives of the typed pointer classes ---

namespace {

// Dereferences first, so a script variable that refers to a typed pointer works as well as the
// pointer itself. Other objects give null.
ODTypedArrayPointer* AsPointer(ODObject* pObject) {
    return pObject != nullptr ? vslDynamicCast<ODTypedArrayPointer>(pObject->Dereference())
                              : nullptr;
}

constexpr const char16_t* kConstructorThis =
    u"TypedArrayPointer 構築関数の this が TypedArrayPointer ではありません";

// The pointer a native's this names, or null after raising the message.
ODTypedArrayPointer* PointerThis(ODContext* pContext, ODObject* pThis,
                                 const char16_t* pwszMessage) {
    ODTypedArrayPointer* pPointer = AsPointer(pThis);
    if (pPointer == nullptr) {
        pContext->ThrowError(pwszMessage);
    }
    return pPointer;
}

// "<init>"(int length): a new zero buffer of length elements.
ODObject* ConstructWithLength(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                              int32_t nArgCount) {
    ODTypedArrayPointer* pPointer = PointerThis(pContext, pThis, kConstructorThis);
    if (pPointer == nullptr) {
        return nullptr;
    }
    ODContext::SArgList args(ppArgs, nArgCount);
    int64_t nCount = args.GetInteger(0, 0);
    int64_t nBytes;
    // Refuses a negative count and a byte count beyond 64 bits before anything is allocated; the
    // pointer keeps its former window then. For example, 3 elements of size 4 ask for 12 bytes.
    if (nCount < 0 ||
        __builtin_mul_overflow(nCount, static_cast<int64_t>(pPointer->m_nElementSize), &nBytes)) {
        pContext->ThrowError(ODTypedArrayPointer::kOutOfRange,
                             ODTypedArrayPointer::kOutOfRangeClass);
        return nullptr;
    }
    ODArrayBuffer* pBuffer = pContext->NewArrayBuffer(nBytes);
    if (pBuffer == nullptr) {
        return nullptr;
    }
    // The new buffer's count passes to the pointer, so none is added here, unlike in the two
    // constructors below.
    pPointer->SetWindow(pContext, pBuffer, pPointer->m_nElementType, pPointer->m_nElementSize, 0,
                        -1);
    return nullptr;
}

// "<init>"(Uint8Pointer ptr): the argument's window with this element type.
ODObject* ConstructWithPointer(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    ODTypedArrayPointer* pPointer = PointerThis(pContext, pThis, kConstructorThis);
    if (pPointer == nullptr) {
        return nullptr;
    }
    ODContext::SArgList args(ppArgs, nArgCount);
    ODTypedArrayPointer* pSource = AsPointer(args.GetAt(0));
    // A missing argument, another kind of object or a pointer without buffer leaves this pointer
    // as it is, with no error. Otherwise both share the buffer and the byte window stays the same
    // while the element count changes: 16 bytes are 4 elements at size 4 and 2 at size 8.
    if (pSource != nullptr && pSource->m_pBuffer != nullptr) {
        ODObject::AddRef(pSource->m_pBuffer);
        pPointer->SetWindow(pContext, pSource->m_pBuffer, pPointer->m_nElementType,
                            pPointer->m_nElementSize, static_cast<int64_t>(pSource->m_nOffset),
                            static_cast<int64_t>(pSource->m_nLength));
    }
    return nullptr;
}

// "<init>"(ArrayBuffer buf, int iOffset = 0, int nLength = -1).
ODObject* ConstructWithBuffer(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                              int32_t nArgCount) {
    ODTypedArrayPointer* pPointer = PointerThis(pContext, pThis, kConstructorThis);
    if (pPointer == nullptr) {
        return nullptr;
    }
    ODContext::SArgList args(ppArgs, nArgCount);
    ODObject* pArgument = args.GetAt(0);
    ODArrayBuffer* pBuffer =
        pArgument != nullptr ? vslDynamicCast<ODArrayBuffer>(pArgument->Dereference()) : nullptr;
    // Added before SetWindow, which takes a count over. An argument that is no array buffer
    // arrives as null and leaves the pointer without a buffer.
    ODObject::AddRef(pBuffer);
    // Offset and length are bytes, not elements: 4 and 8 on a buffer of 16 bytes give the bytes
    // from 4 up to 12, which is 2 elements at size 4.
    pPointer->SetWindow(pContext, pBuffer, pPointer->m_nElementType, pPointer->m_nElementSize,
                        args.GetInteger(1, 0), args.GetInteger(2, -1));
    return nullptr;
}

ODObject* GetBufferNative(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODTypedArrayPointer* pPointer =
        PointerThis(pContext, pThis,
                    u"TypedArrayPointer.getBuffer 関数の this が TypedArrayPointer ではありません");
    if (pPointer == nullptr) {
        return nullptr;
    }
    // The pointer keeps its own count, so the reference handed out needs one more.
    ODObject::AddRef(pPointer->m_pBuffer);
    return pPointer->m_pBuffer;
}

ODObject* GetOffsetNative(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODTypedArrayPointer* pPointer =
        PointerThis(pContext, pThis,
                    u"TypedArrayPointer.getOffset 関数の this が TypedArrayPointer ではありません");
    if (pPointer == nullptr) {
        return nullptr;
    }
    return pContext->NewInteger(static_cast<int64_t>(pPointer->m_nOffset), ODInteger::widthS64);
}

ODObject* GetBytesNative(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODTypedArrayPointer* pPointer =
        PointerThis(pContext, pThis,
                    u"TypedArrayPointer.getBytes 関数の this が TypedArrayPointer ではありません");
    if (pPointer == nullptr) {
        return nullptr;
    }
    // Gives the stored window length in bytes, where LengthNative counts whole elements: a window
    // of 10 bytes at size 4 gives 10 here and 2 there.
    return pContext->NewInteger(static_cast<int64_t>(pPointer->m_nLength), ODInteger::widthS64);
}

ODObject* LengthNative(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODTypedArrayPointer* pPointer =
        PointerThis(pContext, pThis,
                    u"TypedArrayPointer.length 関数の this が TypedArrayPointer ではありません");
    if (pPointer == nullptr) {
        return nullptr;
    }
    return pContext->NewInteger(pPointer->GetElementCount(), ODInteger::widthS64);
}

}  // namespace

// --- ODTypedArrayPointerClass ---

ODTypedArrayPointerClass::ODTypedArrayPointerClass(ODClass* pClassOfClass, const char16_t* pwszName,
                                                   int32_t nElementType)
    : ODClass(pClassOfClass, pwszName), m_nElementType(nElementType) {}

ODTypedArrayPointerClass::~ODTypedArrayPointerClass() = default;

void ODTypedArrayPointerClass::Initialize(ODContext* pContext) {
    if (m_nElementType == elementStructure) {
        // Structure classes lay themselves out.
        ODClass::Initialize(pContext);
        return;
    }
    // A base that is already set is kept. Otherwise the first typed pointer class serves as base,
    // and Object does when that class is missing or is this very one, as a class must not become
    // its own base.
    if (m_pBaseClass == nullptr && pContext != nullptr) {
        ODClass* pBase = pContext->GetBuiltinClass(ODContext::classTypedPointerFirst);
        if (pBase == nullptr || pBase == this) {
            pBase = pContext->GetBuiltinClass(ODContext::classObject);
        }
        if (pBase != nullptr && pBase != this) {
            SetBaseClass(pContext, pBase);
        }
    }
    DefineMembers(pContext);
    m_flagInitialized = 1;
}

void ODTypedArrayPointerClass::DefineMembers(ODContext* pContext) {
    ODClass::DefineMembers(pContext);
    if (m_nElementType == elementStructure) {
        return;
    }
    // Built directly, because ODContext::NewTypedPointer takes the class from the context's table,
    // while the prototype must belong to this class. The former prototype is released once its
    // successor exists.
    auto* pPrototype = new ODTypedArrayPointer(this, m_nElementType);
    if (m_pPrototype != nullptr) {
        pContext->ReleaseObject(m_pPrototype);
    }
    m_pPrototype = pPrototype;
    DefinePointerNatives(pContext);
}

void ODTypedArrayPointerClass::DefinePointerNatives(ODContext* pContext) {
    DefineNativeMethod(pContext, nullptr, u"<init>", nullptr, u"int length", nullptr,
                       ConstructWithLength, nullptr, 0);
    DefineNativeMethod(pContext, nullptr, u"<init>", nullptr, u"Uint8Pointer ptr", nullptr,
                       ConstructWithPointer, nullptr, 0);
    // The defaults in this parameter text are repeated in the GetInteger calls of
    // ConstructWithBuffer, so a change to one needs the same change in the other.
    DefineNativeMethod(pContext, nullptr, u"<init>", nullptr,
                       u"ArrayBuffer buf, int iOffset = 0, int nLength = -1", nullptr,
                       ConstructWithBuffer, nullptr, 0);
    DefineNativeMethod(pContext, nullptr, u"getBuffer", u"ArrayBuffer", u"", nullptr,
                       GetBufferNative, nullptr, 0x20);
    DefineNativeMethod(pContext, nullptr, u"getOffset", u"int", u"", nullptr, GetOffsetNative,
                       nullptr, 0x20);
    DefineNativeMethod(pContext, nullptr, u"getBytes", u"int", u"", nullptr, GetBytesNative,
                       nullptr, 0x20);
    DefineNativeMethod(pContext, nullptr, u"length", u"int", u"", nullptr, LengthNative, nullptr,
                       0x20);
}

ODObject* ODTypedArrayPointerClass::NewDefaultValue(ODContext* pContext) {
    if (m_nElementType == elementStructure || pContext == nullptr) {
        return ODClass::NewDefaultValue(pContext);
    }
    // Without a buffer the length of -1 has no effect and the window is empty; offset 0 passes the
    // alignment test for each element size.
    return pContext->NewTypedPointer(nullptr, m_nElementType, 0, -1);
}

uint64_t ODTypedArrayPointerClass::GetElementSize() {
    return odGetElementSize(m_nElementType);
}

uint64_t ODTypedArrayPointerClass::GetElementAlignment() {
    // Alignment equals the element size, the same rule by which Assign and NewTypedPointer test an
    // offset.
    return odGetElementSize(m_nElementType);
}

const char16_t* ODTypedArrayPointerClass::GetElementTypeName() {
    return odGetElementTypeInfo(m_nElementType).m_pwszScriptName;
}

}  // namespace Ondrel
