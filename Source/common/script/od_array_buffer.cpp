// Array buffers, the element-type table and numeric references.

#include "common/script/od_array_buffer.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "common/script/od_arg_list.h"
#include "common/script/od_context.h"
#include "common/script/od_exception.h"
#include "common/script/od_number.h"
#include "common/script/od_typed_pointer.h"

// Gives scripts raw byte buffers, typed access to the bytes, and number-like references to one
// element in memory. A buffer either points into its own m_storage or at foreign memory that an
// owner claim keeps alive; code that changes the memory resets the data pointer, the length and
// the claim together. The element functions turn bytes into 64-bit integers or doubles and back by
// element type, and references do their arithmetic on top of them. A reference holds one count of
// its holder and, for a buffer, an offset in place of an address. The natives and the context's
// factories at the end of each part are the way in from scripts.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODArrayBuffer, "Ondrel::ODArrayBuffer", Ondrel::ODObject)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODArrayBufferClass, "Ondrel::ODArrayBufferClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODReferenceNumber, "Ondrel::ODReferenceNumber", Ondrel::ODObject)

using SSystem::SString;

namespace Ondrel {

// --- element types ---

namespace {

// The position of a row is its element type number, because odGetElementTypeInfo indexes the table
// with it. A new type needs its row at the matching place. The integer types come before the
// floating ones, which the comparisons in ODReferenceNumber::IsIntegral and IsNumber depend on.
constexpr ODElementTypeInfo kElementTypes[kODElementTypeCount] = {
    {1, u"uint8", u"uint8"},     {1, u"int8", u"byte"},     {2, u"uint16", u"char"},
    {2, u"int16", u"short"},     {4, u"uint32", u"uint"},   {4, u"int32", u"int"},
    {8, u"int64", u"long"},      {4, u"float32", u"float"}, {8, u"float64", u"double"},
    {4, u"<object>", u"Object"},
};

template <class T>
T Load(const void* pData) {
    // Copied byte by byte because an element may begin at any byte offset. Reading through a cast
    // pointer would be undefined for an address not aligned for T.
    T value;
    std::memcpy(&value, pData, sizeof(T));
    return value;
}

template <class T>
void Store(void* pData, T value) {
    // Goes through memcpy for the same reason as Load: the target need not be aligned for T.
    std::memcpy(pData, &value, sizeof(T));
}

// Rounds a double known to lie in the range of the result, to nearest with
// ties to even, whatever the rounding mode.
double RoundHalfEven(double rValue) {
    double rFloor = std::floor(rValue);
    double rFraction = rValue - rFloor;  // exact
    // Worked cases: 2.5 has floor 2 and fraction 0.5, and 2 is even, so it stays 2; 3.5 has the
    // odd floor 3 and becomes 4; -2.5 has floor -3 and fraction 0.5, fmod gives -1, so it becomes
    // -2.
    if (rFraction > 0.5 || (rFraction == 0.5 && std::fmod(rFloor, 2.0) != 0.0)) {
        rFloor += 1.0;
    }
    return rFloor;
}

}  // namespace

const ODElementTypeInfo& odGetElementTypeInfo(int32_t nType) {
    // The unsigned cast makes a negative type number huge, so one comparison catches both ends. An
    // unknown type gets the structure row instead of a read outside the table.
    return kElementTypes[static_cast<uint32_t>(nType) < kODElementTypeCount ? nType
                                                                            : odElementStructure];
}

int64_t odRoundToInt64(double rValue) {
    // 2^63: the first value beyond the range; NaN fails both tests.
    constexpr double kLimit = 9223372036854775808.0;
    // Written as a negated range test so that NaN lands here too. Converting a double outside the
    // range to an integer is undefined in C++, so such values get the smallest int64 instead. The
    // lower bound itself is allowed, since -2^63 is representable.
    if (!(rValue >= -kLimit && rValue < kLimit)) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(RoundHalfEven(rValue));
}

// Rounds a float to a 32-bit result although the callers work with 64 bits: a float32 element
// holding 3000000000 reads as -2147483648, the value for everything out of range and for NaN.
int32_t odRoundFloatToInt32(float fValue) {
    constexpr double kLimit = 2147483648.0;
    double rValue = fValue;
    if (!(rValue >= -kLimit && rValue < kLimit)) {
        return std::numeric_limits<int32_t>::min();
    }
    double rRounded = RoundHalfEven(rValue);
    // A value just below 2^31 cannot round up to it: floats there are integers.
    return static_cast<int32_t>(rRounded);
}

// Widens the element to 64 bits by its own signedness: the byte 0xFF reads as 255 from uint8 and
// as -1 from int8. Floating elements are rounded half to even, and a type without a numeric value,
// such as the structure type, reads as 0. The caller must have checked that the whole element is
// readable.
int64_t odReadElementInteger(const void* pData, int32_t nType) {
    switch (nType) {
        case odElementUint8:
            return Load<uint8_t>(pData);
        case odElementInt8:
            return Load<int8_t>(pData);
        case odElementUint16:
            return Load<uint16_t>(pData);
        case odElementInt16:
            return Load<int16_t>(pData);
        case odElementUint32:
            return Load<uint32_t>(pData);
        case odElementInt32:
            return Load<int32_t>(pData);
        case odElementInt64:
            return Load<int64_t>(pData);
        case odElementFloat32:
            return odRoundFloatToInt32(Load<float>(pData));
        case odElementFloat64:
            return odRoundToInt64(Load<double>(pData));
        default:
            return 0;
    }
}

double odReadElementDouble(const void* pData, int32_t nType) {
    switch (nType) {
        case odElementFloat32:
            return Load<float>(pData);
        case odElementFloat64:
            return Load<double>(pData);
        case odElementInt64:
            // A double holds 53 significant bits, so larger integers are rounded here:
            // 9007199254740993 reads as 9007199254740992.
            return static_cast<double>(Load<int64_t>(pData));
        default:
            return odIsIntegralElement(nType)
                       ? static_cast<double>(odReadElementInteger(pData, nType))
                       : 0.0;
    }
}

// Keeps the low bits of the value, with no range check: 300 stored into a uint8 leaves 44, and -1
// into a uint16 leaves 65535. Signed and unsigned types of one width share a case because their
// stored bytes are the same. A type without a numeric value leaves the memory untouched.
void odWriteElementInteger(void* pData, int32_t nType, int64_t nValue) {
    switch (nType) {
        case odElementUint8:
        case odElementInt8:
            Store(pData, static_cast<uint8_t>(nValue));
            break;
        case odElementUint16:
        case odElementInt16:
            Store(pData, static_cast<uint16_t>(nValue));
            break;
        case odElementUint32:
        case odElementInt32:
            Store(pData, static_cast<uint32_t>(nValue));
            break;
        case odElementInt64:
            Store(pData, nValue);
            break;
        case odElementFloat32:
            Store(pData, static_cast<float>(nValue));
            break;
        case odElementFloat64:
            Store(pData, static_cast<double>(nValue));
            break;
        default:
            break;
    }
}

void odWriteElementDouble(void* pData, int32_t nType, double rValue) {
    if (nType == odElementFloat32) {
        Store(pData, static_cast<float>(rValue));
    } else if (nType == odElementFloat64) {
        Store(pData, rValue);
    } else if (odIsIntegralElement(nType)) {
        // Two steps: the double is rounded to 64 bits, then cut to the element's width. 2.5 is
        // stored as 2; 1e19 is out of range, becomes the smallest int64, and its low 32 bits leave
        // 0 in an int32 element.
        odWriteElementInteger(pData, nType, odRoundToInt64(rValue));
    }
}

// --- ODArrayBuffer ---

ODArrayBuffer::ODArrayBuffer(ODClass* pClass) : ODObject(pClass, typeOther) {}

ODArrayBuffer::~ODArrayBuffer() {
    ReleaseMemoryOwner();
}

// Drops whichever claim keeps foreign memory alive: a counted object in m_pOwnerObject, or an
// owner of another kind in m_ownerReference. m_pData and m_nLength stay as they were and may then
// point at freed memory, so a caller that keeps using the buffer must set them afterwards.
void ODArrayBuffer::ReleaseMemoryOwner() {
    if (m_pOwnerObject != nullptr) {
        ODObject* pOwner = m_pOwnerObject;
        // Cleared before the release, so that code run by the owner's destruction does not find
        // this buffer still pointing at it.
        m_pOwnerObject = nullptr;
        ODObject::Release(pOwner);
    }
    m_ownerReference.SetTarget(nullptr);
}

const char16_t* ODArrayBuffer::GetTypeName() {
    return u"ArrayBuffer";
}

bool ODArrayBuffer::ToString(SString& strText) {
    SString strAddress;
    FormatIdentity(strAddress, m_pData);
    strText = u"buffer:{#";
    strText += strAddress;
    strText += u",";
    strText += SString::FromInteger(static_cast<int64_t>(m_nLength));
    strText += u"bytes}";
    return true;
}

// Brings the buffer back to the empty state: no claim, no storage, no bytes. The pointer and
// length are cleared with the storage, as otherwise a reference could still compute an address in
// freed memory.
void ODArrayBuffer::Reset(ODContext*) {
    ReleaseMemoryOwner();
    m_storage.FreeStorage();
    m_pData = nullptr;
    m_nLength = 0;
    ResetFields();
}

ODObject* ODArrayBuffer::Duplicate(ODContext*) {
    auto* pCopy = new ODArrayBuffer(m_pClass);
    if (pCopy == nullptr) {
        return nullptr;
    }
    // Foreign memory is shared, not copied: both buffers see each other's writes afterwards. The
    // copy takes a claim of its own on the owner, so either buffer may go first.
    if (IsExternal()) {
        pCopy->m_pData = m_pData;
        pCopy->m_nLength = m_nLength;
        if (m_pOwnerObject != nullptr) {
            ODObject::AddRef(m_pOwnerObject);
            pCopy->m_pOwnerObject = m_pOwnerObject;
        }
        pCopy->m_ownerReference.SetTarget(m_ownerReference.GetTarget());
        return pCopy;
    }
    pCopy->m_storage.Assign(m_storage);
    // Assign gives no result to test, so a shortage of memory shows as a length that differs from
    // the source's.
    if (pCopy->m_storage.GetLength() != m_storage.GetLength()) {
        ODObject::Release(pCopy);  // no memory for the copy
        return nullptr;
    }
    if (m_pData != nullptr) {
        pCopy->m_pData = pCopy->m_storage.GetData();
        pCopy->m_nLength = pCopy->m_storage.GetLength();
    }
    return pCopy;
}

ODObject* ODArrayBuffer::Clone(ODContext* pContext) {
    return Duplicate(pContext);
}

ODObject* ODArrayBuffer::CopyValue(ODContext* pContext) {
    return Duplicate(pContext);
}

// Prepares a spare buffer for a new life. The length becomes that of the whole kept storage, so
// the caller must have picked a spare of exactly the wanted size. The bytes are zeroed so that the
// former contents do not show through.
void ODArrayBuffer::ReuseKeptStorage() {
    m_pData = m_storage.GetData();
    m_nLength = m_storage.GetLength();
    if (m_pData != nullptr) {
        std::memset(m_pData, 0, static_cast<size_t>(m_nLength));
    }
}

bool ODArrayBuffer::Construct(int64_t nLength) {
    if (nLength < 0 || static_cast<uint64_t>(nLength) > kMaxLength) {
        return false;
    }
    auto n = static_cast<uint32_t>(nLength);
    // The storage grows but does not shrink here; a request that fits the present storage needs no
    // allocation and so cannot fail.
    if (m_storage.GetLength() < n) {
        m_storage.SetCount(n);
        if (m_storage.GetLength() != n) {
            return false;  // the storage could not grow; nothing changed
        }
    }
    // The old claim is let go after the storage is known to be large enough. Released earlier, a
    // failed call would leave the buffer pointing at foreign memory it no longer keeps alive.
    ReleaseMemoryOwner();
    m_pData = m_storage.GetData();
    m_nLength = n;
    return true;
}

// Points the buffer at memory it does not own, without copying. With a null owner nothing here
// keeps that memory alive, so the caller must. pData must not lie in the buffer's own storage,
// which is freed on the way.
void ODArrayBuffer::SetExternalMemory(void* pData, uint64_t nLength, SSystem::SObject* pOwner) {
    // The new claim first: the owner may be the one the buffer holds now.
    ODObject* pOwnerObject = vslDynamicCast<ODObject>(pOwner);
    if (pOwnerObject != nullptr) {
        ODObject::AddRef(pOwnerObject);
    }
    // One of the two kinds of claim is used, not both: an owner that is an ODObject is counted
    // directly, and the reference then stays empty.
    SSystem::SReference claim(pOwnerObject == nullptr ? pOwner : nullptr);
    ReleaseMemoryOwner();
    m_pOwnerObject = pOwnerObject;
    m_ownerReference.SetTarget(claim.GetTarget());
    m_storage.FreeStorage();
    m_pData = static_cast<uint8_t*>(pData);
    // A null pointer forces the length to 0, so that a length above 0 goes with memory behind it.
    m_nLength = pData != nullptr ? nLength : 0;
}

// --- "ArrayBuffer" ---

namespace {

constexpr const char16_t* kBufferNullPointerClass = u"NullPointerException";

// Looks through Dereference before the cast, so an argument that refers to a buffer works like the
// buffer itself. Null for a null argument or any other kind of object, which the natives turn into
// their own error.
ODArrayBuffer* AsBuffer(ODObject* pObject) {
    return pObject != nullptr ? vslDynamicCast<ODArrayBuffer>(pObject->Dereference()) : nullptr;
}

ODTypedArrayPointer* BufferAsPointer(ODObject* pObject) {
    return pObject != nullptr ? vslDynamicCast<ODTypedArrayPointer>(pObject->Dereference())
                              : nullptr;
}

// Gives null on success as well as on failure; a failure shows in the error raised on the context.
// A negative length is a range error, while anything else that Construct refuses is reported as
// out of memory.
ODObject* BufferConstructor(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    ODArrayBuffer* pBuffer = AsBuffer(pThis);
    if (pBuffer == nullptr) {
        pContext->ThrowError(u"ArrayBuffer 構築関数の this が ArrayBuffer ではありません");
        return nullptr;
    }
    ODContext::SArgList args(ppArgs, nArgCount);
    int32_t nLength = args.GetInteger(0, 0);
    if (nLength < 0) {
        pContext->ThrowError(ODTypedArrayPointer::kOutOfRange,
                             ODTypedArrayPointer::kOutOfRangeClass);
        return nullptr;
    }
    if (!pBuffer->Construct(nLength)) {
        pContext->ThrowError(kODOutOfMemory);
    }
    return nullptr;
}

ODObject* BufferLength(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODArrayBuffer* pBuffer = AsBuffer(pThis);
    if (pBuffer == nullptr) {
        pContext->ThrowError(u"ArrayBuffer.length 関数の this が ArrayBuffer ではありません");
        return nullptr;
    }
    return pContext->NewInteger(static_cast<int64_t>(pBuffer->GetLength()), ODInteger::widthS64);
}

// The count of a native: nBytes read unsigned, no more than the window.
uint64_t LimitCount(int32_t nBytes, const ODTypedArrayPointer* pPointer) {
    // A negative count turns into a very large one and is then cut to the window: -1 on a window
    // of 16 bytes gives 16.
    uint64_t nCount = static_cast<uint32_t>(nBytes);
    return nCount < pPointer->GetLength() ? nCount : pPointer->GetLength();
}

ODObject* BufferMemset(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                       int32_t nArgCount) {
    ODContext::SArgList args(ppArgs, nArgCount);
    ODTypedArrayPointer* pDst = BufferAsPointer(args.GetAt(0));
    if (pDst == nullptr) {
        pContext->ThrowError(u"ArrayBuffer.memset 関数の引数が null です", kBufferNullPointerClass);
        return nullptr;
    }
    int32_t nFill = args.GetInteger(1, 0);
    uint64_t nCount = LimitCount(args.GetInteger(2, 0), pDst);
    // Nothing to fill is not an error, and neither is a pointer without a buffer or a buffer
    // without memory. This comes before the window check so that these cases end quietly instead
    // of raising the range error.
    if (nCount == 0 || pDst->GetBuffer() == nullptr || pDst->GetBuffer()->GetData() == nullptr) {
        return nullptr;
    }
    uint8_t* pBytes = pDst->GetWindowBytes(0, nCount);
    if (pBytes == nullptr) {
        // The window reaches past what its buffer holds now.
        pContext->ThrowError(ODTypedArrayPointer::kOutOfRange,
                             ODTypedArrayPointer::kOutOfRangeClass);
        return nullptr;
    }
    // The low byte of the fill value counts: 256 fills with 0 and -1 with 0xFF.
    std::memset(pBytes, nFill & 0xFF, nCount);
    return nullptr;
}

ODObject* BufferMemmove(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                        int32_t nArgCount) {
    ODContext::SArgList args(ppArgs, nArgCount);
    ODTypedArrayPointer* pDst = BufferAsPointer(args.GetAt(0));
    ODTypedArrayPointer* pSrc = BufferAsPointer(args.GetAt(1));
    if (pDst == nullptr || pSrc == nullptr) {
        pContext->ThrowError(u"ArrayBuffer.memmove 関数の引数が null です",
                             kBufferNullPointerClass);
        return nullptr;
    }
    uint64_t nCount = LimitCount(args.GetInteger(2, 0), pDst);
    // The count is limited by both windows: asking for 10 bytes with a destination of 8 and a
    // source of 5 moves 5.
    nCount = nCount < pSrc->GetLength() ? nCount : pSrc->GetLength();
    if (nCount == 0 || pDst->GetBuffer() == nullptr || pDst->GetBuffer()->GetData() == nullptr ||
        pSrc->GetBuffer() == nullptr || pSrc->GetBuffer()->GetData() == nullptr) {
        return nullptr;
    }
    uint8_t* pTo = pDst->GetWindowBytes(0, nCount);
    uint8_t* pFrom = pSrc->GetWindowBytes(0, nCount);
    // Both ranges are checked before a byte is moved, so an error leaves the destination as it
    // was.
    if (pTo == nullptr || pFrom == nullptr) {
        pContext->ThrowError(ODTypedArrayPointer::kOutOfRange,
                             ODTypedArrayPointer::kOutOfRangeClass);
        return nullptr;
    }
    // The two pointers may be overlapping windows of one buffer, which memcpy would not allow.
    std::memmove(pTo, pFrom, nCount);
    return nullptr;
}

}  // namespace

ODArrayBufferClass::ODArrayBufferClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODArrayBufferClass::~ODArrayBufferClass() = default;

// The prototype made here is an ArrayBuffer object of this class and replaces one the base class
// may have set; the old one is released first and the new one's first count belongs to the class.
void ODArrayBufferClass::DefineMembers(ODContext* pContext) {
    ODClass::DefineMembers(pContext);
    auto* pPrototype = new ODArrayBuffer(this);
    if (m_pPrototype != nullptr) {
        pContext->ReleaseObject(m_pPrototype);
    }
    m_pPrototype = pPrototype;
    DefineNativeMethod(pContext, nullptr, u"<init>", nullptr, u"int length", nullptr,
                       BufferConstructor, nullptr, 0);
    // 0x20 is the value that ODArrayClass names kConstMethod: reading the length does not change
    // the buffer.
    DefineNativeMethod(pContext, nullptr, u"length", u"int", u"", nullptr, BufferLength, nullptr,
                       0x20);
    DefineNativeStaticFunction(pContext, nullptr, u"memset", nullptr,
                               u"Uint8Pointer ptrDst, byte fill, int nBytes", nullptr, BufferMemset,
                               nullptr);
    DefineNativeStaticFunction(pContext, nullptr, u"memmove", nullptr,
                               u"Uint8Pointer ptrDst, Uint8Pointer ptrSrc, int nBytes", nullptr,
                               BufferMemmove, nullptr);
}

ODArrayBuffer* ODContext::NewArrayBuffer(int64_t nLength) {
    if (nLength < 0 || static_cast<uint64_t>(nLength) > ODArrayBuffer::kMaxLength) {
        ThrowError(ODTypedArrayPointer::kOutOfRange, ODTypedArrayPointer::kOutOfRangeClass);
        return nullptr;
    }
    if (m_nSpareBuffers != 0 && nLength != 0) {
        ODArrayBuffer* pSpare = m_spareBuffers[m_nSpareBuffers - 1];
        // The spare must match exactly because ReuseKeptStorage takes the storage's full length as
        // the buffer's length. The top spare alone is tried; when it does not fit it stays where
        // it is and a new buffer is made.
        if (pSpare->m_storage.GetLength() == static_cast<uint64_t>(nLength) &&
            pSpare->m_pClass == m_classes[classArrayBuffer]) {
            // Its count of 1 is the new buffer's.
            m_spareBuffers[--m_nSpareBuffers] = nullptr;
            pSpare->ReuseKeptStorage();
            return pSpare;
        }
    }
    auto* pBuffer = new ODArrayBuffer(m_classes[classArrayBuffer]);
    if (pBuffer == nullptr || !pBuffer->Construct(nLength)) {
        ODObject::Release(pBuffer);
        ThrowError(kODOutOfMemory);
        return nullptr;
    }
    return pBuffer;
}

// --- ODReferenceNumber ---

ODReferenceNumber::ODReferenceNumber(ODClass* pClass, int32_t nElementType)
    : ODObject(pClass, typeReferenceNumber), m_nElementType(nElementType) {}

ODReferenceNumber::~ODReferenceNumber() {
    ODObject::Release(m_pHolder);
}

// Points the reference at an element given by address and takes over the caller's count of
// pHolder. For a buffer the position is kept as an offset, since Construct and Reset can move or
// free the buffer's bytes while the reference lives. For any other holder the raw address is kept
// and must stay valid as long as the holder does.
void ODReferenceNumber::SetElement(ODContext* pContext, void* pData, int32_t nElementType,
                                   ODObject* pHolder) {
    ODObject* pOld = m_pHolder;
    m_pHolder = pHolder;
    m_nElementType = nElementType;
    m_pBuffer = pHolder != nullptr ? vslDynamicCast<ODArrayBuffer>(pHolder) : nullptr;
    m_pAddress = nullptr;
    m_nOffset = 0;
    if (m_pBuffer != nullptr) {
        auto* pBytes = static_cast<uint8_t*>(pData);
        uint8_t* pStart = m_pBuffer->GetData();
        if (pStart != nullptr && pBytes >= pStart && pBytes <= pStart + m_pBuffer->GetLength()) {
            m_nOffset = static_cast<uint64_t>(pBytes - pStart);
        } else {
            // Not inside the buffer: no access will ever succeed.
            m_nOffset = std::numeric_limits<uint64_t>::max();
        }
    } else {
        m_pAddress = static_cast<uint8_t*>(pData);
    }
    // The old holder is released last, when the fields already describe the new element. Its
    // release may destroy it and run other code, which then does not meet a half-changed
    // reference.
    if (pOld != nullptr) {
        ODObjectRef::ReleaseThrough(pContext, pOld);
    }
}

// Does the work of SetElement for a caller that already knows the buffer and the offset, so no
// cast or address arithmetic is needed. The offset is stored unchecked, and the count of pBuffer
// passes to the reference.
void ODReferenceNumber::SetBufferElement(ODContext* pContext, ODArrayBuffer* pBuffer,
                                         uint64_t nOffset, int32_t nElementType) {
    ODObject* pOld = m_pHolder;
    m_pHolder = pBuffer;
    m_pBuffer = pBuffer;
    m_nOffset = nOffset;
    m_pAddress = nullptr;
    m_nElementType = nElementType;
    if (pOld != nullptr) {
        ODObjectRef::ReleaseThrough(pContext, pOld);
    }
}

// Used by the operators that must report a bad element. A null result has two meanings: an empty
// reference raises nothing, while one whose element cannot be reached raises the range error. The
// plain readers below use GetAddress directly and fail without an error.
uint8_t* ODReferenceNumber::CheckedAddress(ODContext* pContext) const {
    uint8_t* pData = GetAddress();
    if (pData == nullptr && !IsEmpty() && pContext != nullptr) {
        pContext->ThrowError(kOutOfRange, ODTypedArrayPointer::kOutOfRangeClass);
    }
    return pData;
}

// On failure nValue is left unset, so callers must test the result before using it.
bool ODReferenceNumber::ReadInteger(int64_t& nValue) const {
    const uint8_t* pData = GetAddress();
    if (pData == nullptr) {
        return false;
    }
    nValue = odReadElementInteger(pData, m_nElementType);
    return true;
}

bool ODReferenceNumber::ReadDouble(double& rValue) const {
    const uint8_t* pData = GetAddress();
    if (pData == nullptr) {
        return false;
    }
    rValue = odReadElementDouble(pData, m_nElementType);
    return true;
}

const char16_t* ODReferenceNumber::GetTypeName() {
    return u"ReferenceNumber";
}

ODObject* ODReferenceNumber::InstanceOfName(const char16_t* pwszName) {
    if (pwszName != nullptr && SString(pwszName) == u"ReferenceNumber") {
        return this;
    }
    return ODObject::InstanceOfName(pwszName);
}

// Relies on the type numbers: the integer types lie below odElementFloat32. Arithmetic and Compare
// use this to choose between integer and double calculation.
bool ODReferenceNumber::IsIntegral() {
    return m_nElementType < odElementFloat32;
}

bool ODReferenceNumber::IsNumber() {
    return m_nElementType > odElementInt64;
}

bool ODReferenceNumber::IsString() {
    return false;
}

bool ODReferenceNumber::IsObject() {
    return false;
}

bool ODReferenceNumber::GetInteger(int64_t& nValue) {
    return ReadInteger(nValue);
}

bool ODReferenceNumber::GetDouble(double& rValue) {
    return ReadDouble(rValue);
}

bool ODReferenceNumber::IsTrue() {
    if (odIsFloatingElement(m_nElementType)) {
        double r;
        // Tested as a double rather than rounded to an integer, so 0.4 is true. NaN is true as
        // well, since it differs from 0.0; an element that cannot be read is false.
        return ReadDouble(r) && r != 0.0;
    }
    int64_t n;
    return ReadInteger(n) && n != 0;
}

bool ODReferenceNumber::ToString(SString& strText) {
    if (odIsFloatingElement(m_nElementType)) {
        double r;
        if (!ReadDouble(r)) {
            return false;
        }
        strText.SetReal(r);
        return true;
    }
    int64_t n;
    if (!ReadInteger(n)) {
        return false;
    }
    strText.SetInteger(n);
    return true;
}

// Stricter than IsEqual: both sides must be of the same kind, so a float element holding 1.0 does
// not equal the integer 1, whereas Compare would turn both into doubles. A null object equals a
// reference that has no holder.
bool ODReferenceNumber::Equals(ODObject* pOther) {
    if (pOther == nullptr) {
        return m_pHolder == nullptr;
    }
    if (pOther->IsIntegral()) {
        int64_t a, b;
        return IsIntegral() && ReadInteger(a) && pOther->GetInteger(b) && a == b;
    }
    double a, b;
    return odIsFloatingElement(m_nElementType) && ReadDouble(a) && pOther->GetDouble(b) && a == b;
}

// The fields are emptied before the holder is released, for the reason given in SetElement. The
// element type keeps its value; the factories set it again on reuse.
void ODReferenceNumber::Reset(ODContext* pContext) {
    ODObject* pOld = m_pHolder;
    m_pHolder = nullptr;
    m_pBuffer = nullptr;
    m_pAddress = nullptr;
    m_nOffset = 0;
    ResetFields();
    if (pOld != nullptr) {
        ODObjectRef::ReleaseThrough(pContext, pOld);
    }
}

// Makes a second reference to the same memory, so a write through one shows in the other;
// Duplicate gives the detached value instead.
ODObject* ODReferenceNumber::Clone(ODContext* pContext) {
    if (m_pHolder == nullptr || pContext == nullptr) {
        return nullptr;
    }
    // The factories take over one count of the holder and release it themselves when they fail, so
    // this count needs no cleanup here.
    ODObject::AddRef(m_pHolder);
    ODReferenceNumber* pCopy;
    if (m_pBuffer != nullptr) {
        pCopy = pContext->NewBufferReferenceNumber(m_pBuffer, m_nOffset, m_nElementType);
    } else {
        pCopy = pContext->NewReferenceNumber(m_pAddress, m_nElementType, m_pHolder);
    }
    if (pCopy != nullptr) {
        // The factories give the class Number; the copy keeps the class of this reference instead.
        pCopy->m_pClass = m_pClass;
    }
    return pCopy;
}

// Reads the element now and gives a new Number or 64-bit Integer, which later writes to the memory
// do not change. Null, with no error raised, when the element cannot be read.
ODObject* ODReferenceNumber::Duplicate(ODContext* pContext) {
    if (odIsFloatingElement(m_nElementType)) {
        double r;
        return ReadDouble(r) ? pContext->NewNumber(r) : nullptr;
    }
    int64_t n;
    return ReadInteger(n) ? pContext->NewInteger(n, ODInteger::widthS64) : nullptr;
}

ODObject* ODReferenceNumber::UnaryPlus(ODContext* pContext) {
    return Duplicate(pContext);
}

ODObject* ODReferenceNumber::UnaryMinus(ODContext* pContext) {
    if (odIsFloatingElement(m_nElementType)) {
        double r;
        return ReadDouble(r) ? pContext->NewNumber(-r) : nullptr;
    }
    int64_t n;
    // A plain minus would overflow for the smallest 64-bit value, which is undefined for signed
    // integers.
    return ReadInteger(n) ? pContext->NewInteger(odWrapNegate(n), ODInteger::widthS64) : nullptr;
}

// Works on the value widened to 64 bits: a uint8 element holding 0 gives -1, not 255. A floating
// element is rounded first, so 2.5 becomes 2 and then -3.
ODObject* ODReferenceNumber::BitNot(ODContext* pContext) {
    int64_t n;
    return ReadInteger(n) ? pContext->NewInteger(~n, ODInteger::widthS64) : nullptr;
}

// Changes the memory in place and returns a separate Integer rather than the reference. The
// address is obtained once, with the range error raised if need be, and serves both the read and
// the write.
ODObject* ODReferenceNumber::Step(ODContext* pContext, int64_t nDelta) {
    uint8_t* pData = CheckedAddress(pContext);
    if (pData == nullptr) {
        return nullptr;
    }
    int64_t n = odWrapAdd(odReadElementInteger(pData, m_nElementType), nDelta);
    odWriteElementInteger(pData, m_nElementType, n);
    return pContext->NewInteger(n, ODInteger::widthS64);
}

ODObject* ODReferenceNumber::Increment(ODContext* pContext) {
    return Step(pContext, 1);
}

ODObject* ODReferenceNumber::Decrement(ODContext* pContext) {
    return Step(pContext, -1);
}

// Shared by the four operators below; nOperator is 0 multiply, 1 divide, 2 add, otherwise
// subtract. Two integral operands give a 64-bit integer, any other pair is calculated in doubles:
// an int element 7 divided by the number 2.0 gives 3.5. CheckedAddress comes first so that a lost
// element raises its error, because ReadInteger and ReadDouble would fail silently.
ODObject* ODReferenceNumber::Arithmetic(ODContext* pContext, ODObject* pRight, int32_t nOperator) {
    if (pRight == nullptr || CheckedAddress(pContext) == nullptr) {
        return nullptr;
    }
    if (IsIntegral() && pRight->IsIntegral()) {
        int64_t a, b;
        if (!ReadInteger(a) || !pRight->GetInteger(b)) {
            return nullptr;
        }
        int64_t n;
        switch (nOperator) {
            case 0:
                n = odWrapMultiply(a, b);
                break;
            case 1:
                // Integer division by zero is undefined in C++, so it is turned into a script
                // exception. The double branch needs no such test: there a zero divisor gives an
                // infinity or NaN.
                if (b == 0) {
                    pContext->SetException(pContext->NewDefaultException(kDivisionByZero));
                    return nullptr;
                }
                n = odWrapDivide(a, b);
                break;
            case 2:
                n = odWrapAdd(a, b);
                break;
            default:
                n = odWrapSubtract(a, b);
                break;
        }
        return pContext->NewInteger(n, ODInteger::widthS64);
    }
    double a, b;
    if (!ReadDouble(a) || !pRight->GetDouble(b)) {
        return nullptr;
    }
    switch (nOperator) {
        case 0:
            return pContext->NewNumber(a * b);
        case 1:
            return pContext->NewNumber(a / b);
        case 2:
            return pContext->NewNumber(a + b);
        default:
            return pContext->NewNumber(a - b);
    }
}

ODObject* ODReferenceNumber::Multiply(ODContext* pContext, ODObject* pRight) {
    return Arithmetic(pContext, pRight, 0);
}

ODObject* ODReferenceNumber::Divide(ODContext* pContext, ODObject* pRight) {
    return Arithmetic(pContext, pRight, 1);
}

ODObject* ODReferenceNumber::Add(ODContext* pContext, ODObject* pRight) {
    return Arithmetic(pContext, pRight, 2);
}

ODObject* ODReferenceNumber::Subtract(ODContext* pContext, ODObject* pRight) {
    return Arithmetic(pContext, pRight, 3);
}

ODObject* ODReferenceNumber::IntegerOperator(ODContext* pContext, ODObject* pRight,
                                             int32_t nOperator) {
    if (pRight == nullptr || CheckedAddress(pContext) == nullptr) {
        return nullptr;
    }
    int64_t a, b;
    if (!pRight->GetInteger(b) || !ReadInteger(a)) {
        return nullptr;
    }
    int64_t n;
    switch (nOperator) {
        case 0:
            if (b == 0) {
                pContext->SetException(pContext->NewDefaultException(kDivisionByZero));
                return nullptr;
            }
            n = odWrapModulo(a, b);
            break;
        case 1:
            n = odShiftLeft(a, b);
            break;
        case 2:
            n = odShiftRight(a, b);
            break;
        case 3:
            n = odShiftRightUnsigned(a, b);
            break;
        case 4:
            n = a & b;
            break;
        case 5:
            n = a | b;
            break;
        default:
            n = a ^ b;
            break;
    }
    return pContext->NewInteger(n, ODInteger::widthS64);
}

ODObject* ODReferenceNumber::Modulo(ODContext* pContext, ODObject* pRight) {
    return IntegerOperator(pContext, pRight, 0);
}

ODObject* ODReferenceNumber::ShiftLeft(ODContext* pContext, ODObject* pRight) {
    return IntegerOperator(pContext, pRight, 1);
}

ODObject* ODReferenceNumber::ShiftRight(ODContext* pContext, ODObject* pRight) {
    return IntegerOperator(pContext, pRight, 2);
}

ODObject* ODReferenceNumber::ShiftRightUnsigned(ODContext* pContext, ODObject* pRight) {
    return IntegerOperator(pContext, pRight, 3);
}

ODObject* ODReferenceNumber::BitAnd(ODContext* pContext, ODObject* pRight) {
    return IntegerOperator(pContext, pRight, 4);
}

ODObject* ODReferenceNumber::BitOr(ODContext* pContext, ODObject* pRight) {
    return IntegerOperator(pContext, pRight, 5);
}

ODObject* ODReferenceNumber::BitXor(ODContext* pContext, ODObject* pRight) {
    return IntegerOperator(pContext, pRight, 6);
}

// Works out one ordering of the two values and reads all six comparisons from it. nOperator is 0
// equal, 1 not equal, 2 greater or equal, 3 greater, 4 less or equal, otherwise less. When one
// side is not integral both are compared as doubles, so large 64-bit integers may lose their low
// bits.
ODObject* ODReferenceNumber::Compare(ODContext* pContext, ODObject* pRight, int32_t nOperator) {
    if (pRight == nullptr || CheckedAddress(pContext) == nullptr) {
        return nullptr;
    }
    int nOrder;  // -1, 0, 1; 2 unordered
    if (IsIntegral() && pRight->IsIntegral()) {
        int64_t a, b;
        if (!ReadInteger(a) || !pRight->GetInteger(b)) {
            return nullptr;
        }
        nOrder = a < b ? -1 : (a > b ? 1 : 0);
    } else {
        double a, b;
        if (!ReadDouble(a) || !pRight->GetDouble(b)) {
            return nullptr;
        }
        // NaN fails all three tests and ends as 2, which makes not-equal true and the other five
        // comparisons false.
        nOrder = a < b ? -1 : (a > b ? 1 : (a == b ? 0 : 2));
    }
    bool bResult;
    switch (nOperator) {
        case 0:
            bResult = nOrder == 0;
            break;
        case 1:
            bResult = nOrder != 0;
            break;
        case 2:
            // Tests the two values by name because nOrder >= 0 would also accept the unordered 2.
            bResult = nOrder == 0 || nOrder == 1;
            break;
        case 3:
            bResult = nOrder == 1;
            break;
        case 4:
            bResult = nOrder == 0 || nOrder == -1;
            break;
        default:
            bResult = nOrder == -1;
            break;
    }
    return pContext->NewBoolean(bResult);
}

ODObject* ODReferenceNumber::IsEqual(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, 0);
}

ODObject* ODReferenceNumber::IsNotEqual(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, 1);
}

ODObject* ODReferenceNumber::IsGreaterOrEqual(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, 2);
}

ODObject* ODReferenceNumber::IsGreater(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, 3);
}

ODObject* ODReferenceNumber::IsLessOrEqual(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, 4);
}

ODObject* ODReferenceNumber::IsLess(ODContext* pContext, ODObject* pRight) {
    return Compare(pContext, pRight, 5);
}

// Writes into the referenced memory and leaves the reference pointing where it did. An empty
// reference, an unreachable element and an unusable value each raise an error of their own.
ODObject* ODReferenceNumber::Assign(ODContext* pContext, ODObject* pRight) {
    if (IsEmpty()) {
        pContext->ThrowError(kNullAssignment, u"NullPointerException");
        return nullptr;
    }
    uint8_t* pData = CheckedAddress(pContext);
    if (pData == nullptr) {
        return nullptr;
    }
    bool bDone = false;
    if (pRight != nullptr) {
        // The type of the element, not that of the value, decides which conversion is asked for.
        // If the value does not give it, or is null, the memory is left untouched and the error
        // below is raised.
        if (odIsFloatingElement(m_nElementType)) {
            double r;
            if (pRight->GetDouble(r)) {
                odWriteElementDouble(pData, m_nElementType, r);
                bDone = true;
            }
        } else {
            int64_t n;
            if (pRight->GetInteger(n)) {
                odWriteElementInteger(pData, m_nElementType, n);
                bDone = true;
            }
        }
    }
    if (!bDone) {
        pContext->ThrowError(kNotWritable);
        return nullptr;
    }
    // The result is counted, so returning the reference itself needs an additional count for the
    // caller.
    ODObject::AddRef(this);
    return this;
}

// --- factories ---

ODReferenceNumber* ODContext::NewReferenceNumber(void* pData, int32_t nElementType,
                                                 ODObject* pHolder) {
    // A pooled object is preferred to a new one. The cast relies on the pool for this type id
    // handing out ODReferenceNumber objects.
    auto* pReference = static_cast<ODReferenceNumber*>(TakePooled(ODObject::typeReferenceNumber));
    if (pReference == nullptr) {
        pReference = new ODReferenceNumber(m_classes[classNumber], nElementType);
        if (pReference == nullptr) {
            // The caller's count of the holder was handed over with the call, so it is released on
            // failure too; the caller must not release it in either case.
            ODObjectRef::ReleaseThrough(this, pHolder);
            return nullptr;
        }
    }
    // Set for pooled objects as well, since Clone may have given one a different class in its
    // former use.
    pReference->m_pClass = m_classes[classNumber];
    pReference->SetElement(this, pData, nElementType, pHolder);
    return pReference;
}

ODReferenceNumber* ODContext::NewBufferReferenceNumber(ODArrayBuffer* pBuffer, uint64_t nOffset,
                                                       int32_t nElementType) {
    auto* pReference = static_cast<ODReferenceNumber*>(TakePooled(ODObject::typeReferenceNumber));
    if (pReference == nullptr) {
        pReference = new ODReferenceNumber(m_classes[classNumber], nElementType);
        if (pReference == nullptr) {
            // As in NewReferenceNumber, the count of the buffer belongs to this call even when no
            // reference can be made.
            ODObjectRef::ReleaseThrough(this, pBuffer);
            return nullptr;
        }
    }
    pReference->m_pClass = m_classes[classNumber];
    pReference->SetBufferElement(this, pBuffer, nOffset, nElementType);
    return pReference;
}

}  // namespace Ondrel
