// "CRC32Context", "MD5DigestContext" and "Randomizer": the object kinds
// that embed the engine state and the method callbacks.
#include "common/script_classes/system/od_checksum_classes.h"

#include <cstdint>
#include <cstring>

#include "common/base/vsl_object.h"
#include "common/script/od_context.h"
#include "common/script/od_typed_pointer.h"
#include "common/script_classes/od_class_binding.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"

// Exposes a CRC-32 register, an MD5 hash and a pseudo-random generator to scripts as native
// objects. Each instance embeds its engine state, and the callbacks in the method tables reach
// that state by passing the script's `this` through the class's CheckThis, which relies on the
// runtime-class records declared here for its dynamic cast. Bytes come in through typed pointers
// that are checked against their window before the engine sees them. DefineMembers ties a class
// together by installing a prototype object and then declaring the method table. For a digest, the
// calls run stream, then flush, then getDigest or getDigestHex.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODCRC32Context, "Ondrel::ODCRC32Context", Ondrel::ODObject)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODMD5DigestContext, "Ondrel::ODMD5DigestContext", Ondrel::ODObject)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODRondomizer, "Ondrel::ODRondomizer", Ondrel::ODObject)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODCRC32ContextClass, "Ondrel::ODCRC32ContextClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODMD5DigestContextClass, "Ondrel::ODMD5DigestContextClass",
                      Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODRandomizerClass, "Ondrel::ODRandomizerClass", Ondrel::ODClass)

namespace Ondrel {

namespace {

// Shared by the CRC and MD5 stream callbacks; it says that the argument is an invalid pointer or
// out of range.
constexpr const char16_t* kChecksumStreamError = u"stream 引数が無効なポインタ、又は範囲です";
constexpr const char16_t* kChecksumDigestError = u"getDigest 引数が無効なポインタ、又は範囲です";

// The first n bytes of a typed-pointer argument when its window covers them
// and its buffer has data; null otherwise. For n = 0 any pointer with data.
uint8_t* ChecksumPointerBytes(ODObject** ppArgs, int32_t nArgCount, int32_t i, uint32_t nBytes) {
    ODObject* pArgument = odArgument(ppArgs, nArgCount, i);
    // The cast rejects a missing argument and an object of another kind alike, so callers need
    // only one null test for a bad pointer, a short window and absent data.
    auto* pPointer =
        pArgument != nullptr ? vslDynamicCast<ODTypedArrayPointer>(pArgument) : nullptr;
    // With a window of 9 bytes a request for 9 passes and one for 10 fails here, before any data
    // is touched.
    if (pPointer == nullptr || pPointer->GetLength() < nBytes) {
        return nullptr;
    }
    return nBytes == 0 ? pPointer->GetData() : pPointer->GetWindowBytes(0, nBytes);
}

// The low 32 bits of an integer argument (0 when missing).
uint32_t ChecksumArgWord(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    // A negative script integer wraps: -1 becomes 4294967295, which as a byte count is refused by
    // the window test in ChecksumPointerBytes unless the window is that long.
    return static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, i, 0));
}

// Makes the class's prototype, releasing the previous one.
void ChecksumSetPrototype(ODClass* pClass, ODContext* pContext, ODObject* pPrototype) {
    // The new prototype is stored before the old one is released, so the class does not point at a
    // released object in between. No reference is added to pPrototype, so the caller hands over
    // the one it holds, and passing the current prototype again would release the object still in
    // use.
    ODObject* pOld = pClass->m_pPrototype;
    pClass->m_pPrototype = pPrototype;
    if (pOld != nullptr) {
        // Without a context the release goes through the static ODObject::Release instead.
        if (pContext != nullptr) {
            pContext->ReleaseObject(pOld);
        } else {
            ODObject::Release(pOld);
        }
    }
}

// --- CRC32Context ---

ODObject* CRC32Construct(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (ODCRC32Context* p = ODCRC32ContextClass::CheckThis(pContext, pThis)) {
        // All ones is the standard CRC-32 starting value. The object's C++ constructor does not
        // set it, so a script object gets it from this callback.
        p->m_crc.m_nRegister = 0xFFFFFFFF;
    }
    return nullptr;
}

ODObject* CRC32Stream(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                      int32_t nArgCount) {
    ODCRC32Context* p = ODCRC32ContextClass::CheckThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    // The count is read first because the pointer check needs it. A missing count reads as 0, and
    // the update then covers no bytes provided the pointer has data.
    const uint32_t nBytes = ChecksumArgWord(ppArgs, nArgCount, 1);
    const uint8_t* pData = ChecksumPointerBytes(ppArgs, nArgCount, 0, nBytes);
    if (pData == nullptr) {
        pContext->ThrowError(kChecksumStreamError);
        // Returning here keeps the null pointer away from Update and leaves the register as it
        // was.
        return nullptr;
    }
    p->m_crc.Update(pData, nBytes);
    return nullptr;
}

ODObject* CRC32Get(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODCRC32Context* p = ODCRC32ContextClass::CheckThis(pContext, pThis);
    return p != nullptr ? odNewInteger(pContext, p->m_crc.GetCRC()) : nullptr;
}

// The parameter text has to agree with the indexes the callbacks read: ptrData is argument 0 and
// nBytes is argument 1. A null return type marks a method that hands back no value.
constexpr ODNativeMethodEntry kCRC32Methods[] = {
    {u"<init>", nullptr, u"", &CRC32Construct, kODMethodPlain},
    {u"stream", nullptr, u"Uint8Pointer ptrData, int nBytes", &CRC32Stream, kODMethodPlain},
    {u"getCRC32", u"int", u"", &CRC32Get, kODMethodConst},
};

// --- MD5DigestContext ---

ODObject* MD5Construct(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (ODMD5DigestContext* p = ODMD5DigestContextClass::CheckThis(pContext, pThis)) {
        // Starts a new hash, discarding the bytes streamed into this object so far.
        p->m_md5.Initialize();
    }
    return nullptr;
}

ODObject* MD5Stream(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                    int32_t nArgCount) {
    ODMD5DigestContext* p = ODMD5DigestContextClass::CheckThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    const uint32_t nBytes = ChecksumArgWord(ppArgs, nArgCount, 1);
    const uint8_t* pData = ChecksumPointerBytes(ppArgs, nArgCount, 0, nBytes);
    if (pData == nullptr) {
        pContext->ThrowError(kChecksumStreamError);
        return nullptr;
    }
    p->m_md5.Update(pData, nBytes);
    return nullptr;
}

// Completes the hash: MD5 appends its padding and the message length at the end, so the digest of
// the streamed bytes is available only after this step. The getters do not call Finish themselves.
ODObject* MD5Flush(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (ODMD5DigestContext* p = ODMD5DigestContextClass::CheckThis(pContext, pThis)) {
        p->m_md5.Finish();
    }
    return nullptr;
}

ODObject* MD5GetDigest(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                       int32_t nArgCount) {
    ODMD5DigestContext* p = ODMD5DigestContextClass::CheckThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    // An MD5 digest is 16 bytes, so the script's window must cover at least that many; a shorter
    // one raises the error before anything is written.
    uint8_t* pDigest = ChecksumPointerBytes(ppArgs, nArgCount, 0, 16);
    if (pDigest == nullptr) {
        pContext->ThrowError(kChecksumDigestError);
        return nullptr;
    }
    p->m_md5.GetDigest(pDigest);
    return nullptr;
}

ODObject* MD5GetDigestHex(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODMD5DigestContext* p = ODMD5DigestContextClass::CheckThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    // The raw digest goes into a local buffer, so the script needs no pointer of its own to get
    // the text form.
    uint8_t digest[16];
    p->m_md5.GetDigest(digest);
    SSystem::SString strHex;
    MirelCL::MD5Context::GetDigestHex(digest, strHex);
    return odNewString(pContext, strHex);
}

constexpr ODNativeMethodEntry kMD5Methods[] = {
    {u"<init>", nullptr, u"", &MD5Construct, kODMethodPlain},
    {u"stream", nullptr, u"Uint8Pointer ptrData, int nBytes", &MD5Stream, kODMethodPlain},
    {u"flush", nullptr, u"", &MD5Flush, kODMethodPlain},
    {u"getDigest", nullptr, u"Uint8Pointer digest", &MD5GetDigest, kODMethodConst},
    {u"getDigestHex", u"String", u"", &MD5GetDigestHex, kODMethodConst},
};

// --- Randomizer ---

ODObject* RandomizerConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (ODRondomizer* p = ODRandomizerClass::CheckThis(pContext, pThis)) {
        p->m_random.Randomize();
    }
    return nullptr;
}

ODObject* RandomizerInitSeed(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    if (ODRondomizer* p = ODRandomizerClass::CheckThis(pContext, pThis)) {
        // A missing seed reads as 0, which InitSeed handles like other values.
        p->InitSeed(ChecksumArgWord(ppArgs, nArgCount, 0));
    }
    return nullptr;
}

ODObject* RandomizerRandomize(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                              int32_t nArgCount) {
    ODRondomizer* p = ODRandomizerClass::CheckThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    // Draws from the embedded generator's own QuickInt, whereas the script's quickInt goes through
    // ODRondomizer::QuickInt. Keep the two paths apart when changing either, since scripts may
    // depend on the sequence of each.
    return odNewInteger(pContext, p->m_random.QuickInt(ChecksumArgWord(ppArgs, nArgCount, 0)));
}

ODObject* RandomizerQuickInt(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    ODRondomizer* p = ODRandomizerClass::CheckThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    return odNewInteger(pContext, p->QuickInt(ChecksumArgWord(ppArgs, nArgCount, 0)));
}

ODObject* RandomizerQuickFloat(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    ODRondomizer* p = ODRandomizerClass::CheckThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    return odNewNumber(pContext, p->QuickFloat(odArgNumber(ppArgs, nArgCount, 0, 0.0)));
}

// The drawing methods are declared plain rather than const because they advance the generator's
// state.
constexpr ODNativeMethodEntry kRandomizerMethods[] = {
    {u"<init>", nullptr, u"", &RandomizerConstruct, kODMethodPlain},
    {u"initSeed", nullptr, u"int seed", &RandomizerInitSeed, kODMethodPlain},
    {u"randomize", u"int", u"int nRange", &RandomizerRandomize, kODMethodPlain},
    {u"quickInt", u"int", u"int nRange", &RandomizerQuickInt, kODMethodPlain},
    {u"quickFloat", u"float", u"float nRange", &RandomizerQuickFloat, kODMethodPlain},
};

// `this` itself cast to the object kind, or null after the error.
template <class T>
T* ChecksumCheckThis(ODContext* pContext, ODObject* pThis, const char16_t* pwszClass) {
    // The cast is made on the dereferenced object, so `this` may arrive through a reference. On
    // failure the error has already been raised, and callers just return null.
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    T* p = pTarget != nullptr ? vslDynamicCast<T>(pTarget) : nullptr;
    if (p == nullptr) {
        odThrowThisError(pContext, pwszClass);
    }
    return p;
}

}  // namespace

// --- object kinds ---

ODCRC32Context::ODCRC32Context(ODClass* pClass) : ODObject(pClass, typeOther) {}

// The constructor does not carry the register over, so it is copied by hand; the copy and the
// original then continue independently from the same checksum.
ODObject* ODCRC32Context::Duplicate(ODContext*) {
    auto* pCopy = new ODCRC32Context(m_pClass);
    pCopy->m_crc.m_nRegister = m_crc.m_nRegister;
    return pCopy;
}

ODMD5DigestContext::ODMD5DigestContext(ODClass* pClass) : ODObject(pClass, typeOther) {
    m_md5.Initialize();
}

// The copy's state comes from the constructor's Initialize, so a copy made in mid-stream hashes
// only the bytes fed to it afterwards.
ODObject* ODMD5DigestContext::Duplicate(ODContext*) {
    return new ODMD5DigestContext(m_pClass);
}

ODRondomizer::ODRondomizer(ODClass* pClass) : ODObject(pClass, typeOther) {
    // State and counter get defined values before Randomize works on them.
    m_random.m_nState = 1;
    m_random.m_nCounter = 0;
    m_random.Randomize();
}

// A seeded sequence is not continued by the copy; call initSeed on it for repeatable numbers.
ODObject* ODRondomizer::Duplicate(ODContext*) {
    return new ODRondomizer(m_pClass);
}

void ODRondomizer::InitSeed(uint32_t nSeed) {
    m_random.m_nCounter = 0;
    // With the step formula given in the header, seed 7 steps to 9687144, and XOR with 7 gives
    // state 9687151. Equal seeds therefore give equal quickInt and quickFloat sequences.
    m_random.m_nState = nSeed ^ MirelCL::MCLRandomizer::Step(nSeed);
}

uint32_t ODRondomizer::QuickInt(uint32_t nRange) {
    m_random.m_nState = MirelCL::MCLRandomizer::Step(m_random.m_nState);
    const uint32_t nState = m_random.m_nState;
    if (nRange == 0) {
        return nState;
    }
    // Ranges below 2^24 drop the low eight bits, which repeat with short periods in a
    // multiply-and-add generator modulo 2^32. The remaining 24 bits cannot cover larger ranges, so
    // those use the whole state. After initSeed(7), quickInt(6) steps to 2441160288, shifts that
    // to 9535782 and returns 0.
    return (nRange >= 0x1000000 ? nState : nState >> 8) % nRange;
}

double ODRondomizer::QuickFloat(double rRange) {
    m_random.m_nState = MirelCL::MCLRandomizer::Step(m_random.m_nState);
    constexpr double kScale = 1.0 / 16777216.0;  // 2^-24
    // The low 24 bits are scaled by 2^-24, so the fraction stays below 1. Low bits of 8388608 with
    // a range of 10 give 5.0. A negative range gives results from above that range up to 0.
    return (static_cast<double>(m_random.m_nState & 0xFFFFFF) * rRange) * kScale;
}

// --- class objects ---

ODCRC32ContextClass::ODCRC32ContextClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODCRC32ContextClass::~ODCRC32ContextClass() = default;

ODCRC32Context* ODCRC32ContextClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return ChecksumCheckThis<ODCRC32Context>(pContext, pThis, u"CRC32Context");
}

// The prototype is an instance of the class itself and is in place before the members are
// declared. A repeated call replaces it and releases the earlier one.
void ODCRC32ContextClass::DefineMembers(ODContext* pContext) {
    ChecksumSetPrototype(this, pContext, new ODCRC32Context(this));
    ODClassDeclaration declaration;
    declaration.methods = kCRC32Methods;
    odDeclareClassMembers(this, pContext, declaration);
}

ODMD5DigestContextClass::ODMD5DigestContextClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODMD5DigestContextClass::~ODMD5DigestContextClass() = default;

ODMD5DigestContext* ODMD5DigestContextClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return ChecksumCheckThis<ODMD5DigestContext>(pContext, pThis, u"MD5DigestContext");
}

// The prototype holds an initialised MD5 context of its own, separate from those of its
// duplicates.
void ODMD5DigestContextClass::DefineMembers(ODContext* pContext) {
    ChecksumSetPrototype(this, pContext, new ODMD5DigestContext(this));
    ODClassDeclaration declaration;
    declaration.methods = kMD5Methods;
    odDeclareClassMembers(this, pContext, declaration);
}

ODRandomizerClass::ODRandomizerClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODRandomizerClass::~ODRandomizerClass() = default;

ODRondomizer* ODRandomizerClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return ChecksumCheckThis<ODRondomizer>(pContext, pThis, u"Randomizer");
}

// Building the prototype also runs the clock seeding in the ODRondomizer constructor.
void ODRandomizerClass::DefineMembers(ODContext* pContext) {
    ChecksumSetPrototype(this, pContext, new ODRondomizer(this));
    ODClassDeclaration declaration;
    declaration.methods = kRandomizerMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

}  // namespace Ondrel
