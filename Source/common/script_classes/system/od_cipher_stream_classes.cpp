// The cipher stream classes: construction over another stream object,
// keying and the flush of the last partial block.
#include "common/script_classes/system/od_cipher_stream_classes.h"

#include <cstdint>
#include <cstring>

#include "common/base/codec/mgl_simple_crypt32.h"
#include "common/base/codec/rsa96_crypt.h"
#include "common/base/vsl_object.h"
#include "common/script/od_array_buffer.h"
#include "common/script/od_context.h"
#include "common/script/od_native_object.h"
#include "common/script/od_typed_pointer.h"
#include "common/script_classes/od_class_binding.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"

// Puts four engine cipher streams within reach of scripts, each laid over another stream object. A
// script constructs one over its target or source, gives it a password through initialize, passes
// a key between writer and reader, and then moves data with the methods of the base stream class.
// The native functions find the engine stream behind `this` through the class's CheckThis and do
// nothing more when that fails. On the class side, Initialize fixes the base by name before the
// common installation, and DefineMembers hands a constant method table to CipherDeclare, which
// replaces the inherited constructors.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODEncrypt32OutputStreamClass, "Ondrel::ODEncrypt32OutputStreamClass",
                      Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODDecrypt32InputStreamClass, "Ondrel::ODDecrypt32InputStreamClass",
                      Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODEncryptRSA96OutputStreamClass,
                      "Ondrel::ODEncryptRSA96OutputStreamClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODDecryptRSA96InputStreamClass,
                      "Ondrel::ODDecryptRSA96InputStreamClass", Ondrel::ODClass)

namespace Ondrel {

using Orvix::MGLDecrypt32InputStream;
using Orvix::MGLDecryptRSA96InputStream;
using Orvix::MGLEncrypt32OutputStream;
using Orvix::MGLEncryptRSA96OutputStream;

namespace {

// Sets the base class by name (installed before, with the system group)
// before the class's own installation; without it the class stays under the
// root class.
void CipherSetBase(ODClass* pClass, ODContext* pContext, const char16_t* pwszBase) {
    // A base that is already set is kept, so calling this again changes nothing. Without a context
    // there is nowhere to look the name up.
    if (pClass->m_pBaseClass != nullptr || pContext == nullptr) {
        return;
    }
    // A base that is found but not yet initialized counts as missing, so the installation order
    // decides whether the stream methods are inherited.
    ODClass* pBase = pContext->FindClass(pwszBase);
    if (pBase != nullptr && pBase->m_flagInitialized != 0) {
        pClass->SetBaseClass(pContext, pBase);
    }
}

// The constructor's common part: `this` checked, the engine stream made over
// the argument's stream (null when it holds none of the kind), owned by the
// object, and the argument's object kept alive by it (the engine stream
// holds its target or source by a plain pointer).
template <class Engine, class Wrapped>
void CipherConstruct(ODContext* pContext, ODObject* pThis, ODObject** ppArgs, int32_t nArgCount,
                     const char16_t* pwszClass) {
    // Nothing has been allocated yet at this point, so a failed check can simply return.
    ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, pwszClass);
    if (pObject == nullptr) {
        return;
    }
    // A missing argument and an argument without a stream of the wanted kind both give a null
    // pWrapped. Construction goes on with it, and no error is raised here.
    ODObject* pArgument = odArgument(ppArgs, nArgCount, 0);
    Wrapped* pWrapped = pArgument != nullptr ? odGetEngine<Wrapped>(pArgument) : nullptr;
    // The attach comes before the reference to the argument is added, so when it fails the object
    // is not left holding a stream that no engine stream uses.
    if (!odAttachOwned(pObject, new Engine(pWrapped))) {
        return;
    }
    // pWrapped can only come from a non-null pArgument, so this one test also covers the argument.
    // It is the script object that is referenced, since that is what keeps its engine stream
    // alive.
    if (pWrapped != nullptr) {
        pObject->AddReference(pArgument);
    }
}

// The password argument (empty when missing).
SSystem::SString CipherPassword(ODObject** ppArgs, int32_t nArgCount) {
    // The string is returned by value, so each caller holds its own copy and does not depend on
    // the argument object.
    SSystem::SString strPassword;
    odArgString(ppArgs, nArgCount, 0, strPassword);
    return strPassword;
}

// --- Encrypt32OutputStream ---

ODObject* Encrypt32Construct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    // The template arguments pair the engine stream with the kind it may wrap: an encrypting
    // stream needs an output stream to write its blocks to.
    CipherConstruct<MGLEncrypt32OutputStream, SSystem::SOutputStream>(
        pContext, pThis, ppArgs, nArgCount, u"Encrypt32OutputStream");
    // The outcome of a constructor is the engine stream attached to pThis, so there is no value to
    // return.
    return nullptr;
}

// Keys the engine stream made by the constructor; it does not make a new one. It belongs before
// the first write, because the data is enciphered under this password.
ODObject* Encrypt32Initialize(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                              int32_t nArgCount) {
    if (auto* p = ODEncrypt32OutputStreamClass::CheckThis(pContext, pThis)) {
        // The password is a temporary that lives to the end of this statement, so the text pointer
        // is good only for the length of the call.
        p->SetPassword(CipherPassword(ppArgs, nArgCount).GetText());
    }
    return nullptr;
}

// Makes a random multiplier and returns it to the script, which has to keep it: the reader needs
// the same number in setDecryptKey, besides the password.
ODObject* Encrypt32GenerateKey(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    auto* p = ODEncrypt32OutputStreamClass::CheckThis(pContext, pThis);
    return p != nullptr ? odNewInteger(pContext, p->MakeRandomMultiplier()) : nullptr;
}

// Has to follow the last write and come before the target is closed; until then a last partial
// block has not reached the target.
ODObject* Encrypt32FlushData(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (auto* p = ODEncrypt32OutputStreamClass::CheckThis(pContext, pThis)) {
        p->Flush();
    }
    return nullptr;
}

// The columns are name, return type, parameter list, native function and flags, with a null return
// type where nothing is returned. Names and parameter lists are what scripts are written against,
// so changing one breaks its callers.
constexpr ODNativeMethodEntry kEncrypt32Methods[] = {
    {u"<init>", nullptr, u"OutputStream stream", &Encrypt32Construct, kODMethodPlain},
    {u"initialize", nullptr, u"String password", &Encrypt32Initialize, kODMethodPlain},
    {u"generateKey", u"int", u"", &Encrypt32GenerateKey, kODMethodPlain},
    {u"flushData", nullptr, u"", &Encrypt32FlushData, kODMethodPlain},
};

// --- Decrypt32InputStream ---

ODObject* Decrypt32Construct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    // The reading side wraps an input stream, from which the enciphered bytes are drawn as the
    // script reads.
    CipherConstruct<MGLDecrypt32InputStream, SSystem::SInputStream>(
        pContext, pThis, ppArgs, nArgCount, u"Decrypt32InputStream");
    return nullptr;
}

// The password must equal the one given to the writer. A different one raises no error here.
ODObject* Decrypt32Initialize(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                              int32_t nArgCount) {
    if (auto* p = ODDecrypt32InputStreamClass::CheckThis(pContext, pThis)) {
        p->SetPassword(CipherPassword(ppArgs, nArgCount).GetText());
    }
    return nullptr;
}

// Takes the number that the writer's generateKey returned. It is called after initialize and
// before the first read, as the data depends on both the password and this key.
ODObject* Decrypt32SetDecryptKey(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                 int32_t nArgCount) {
    if (auto* p = ODDecrypt32InputStreamClass::CheckThis(pContext, pThis)) {
        // The cast keeps the low 32 bits, so a key that a script sees as a negative int keeps its
        // bit pattern: -1 arrives as 0xFFFFFFFF. A missing argument gives key 0.
        p->SetDecryptKey(static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)));
    }
    return nullptr;
}

// There is no flush entry, because a reader holds no output that would have to be pushed on.
constexpr ODNativeMethodEntry kDecrypt32Methods[] = {
    {u"<init>", nullptr, u"InputStream stream", &Decrypt32Construct, kODMethodPlain},
    {u"initialize", nullptr, u"String password", &Decrypt32Initialize, kODMethodPlain},
    {u"setDecryptKey", nullptr, u"int key", &Decrypt32SetDecryptKey, kODMethodPlain},
};

// --- EncryptRSA96OutputStream ---

ODObject* EncryptRSA96Construct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount) {
    // Only the target is bound here; the password and the public key follow in calls of their own.
    CipherConstruct<MGLEncryptRSA96OutputStream, SSystem::SOutputStream>(
        pContext, pThis, ppArgs, nArgCount, u"EncryptRSA96OutputStream");
    return nullptr;
}

// Sets the password on the writing side. The public key is separate and comes from the reader
// through setPublicKey.
ODObject* EncryptRSA96Initialize(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                 int32_t nArgCount) {
    if (auto* p = ODEncryptRSA96OutputStreamClass::CheckThis(pContext, pThis)) {
        p->SetPassword(CipherPassword(ppArgs, nArgCount).GetText());
    }
    return nullptr;
}

// Accepts the key made by the reader's generateKey. The argument is checked in full before the
// engine stream is touched, so a bad one leaves the earlier key in place.
ODObject* EncryptRSA96SetPublicKey(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                   int32_t nArgCount) {
    auto* p = ODEncryptRSA96OutputStreamClass::CheckThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    ODObject* pArgument = odArgument(ppArgs, nArgCount, 0);
    auto* pPointer =
        pArgument != nullptr ? vslDynamicCast<ODTypedArrayPointer>(pArgument) : nullptr;
    // A longer pointer is accepted and only its first 12 bytes count: length 16 passes, length 11
    // does not. A null window is treated like a pointer that is too short.
    const uint8_t* pKey = pPointer != nullptr && pPointer->GetLength() >= 12
                              ? pPointer->GetWindowBytes(0, 12)
                              : nullptr;
    // One error stands for a missing argument, an object of another type and a window that is too
    // short or not available.
    if (pKey == nullptr) {
        pContext->ThrowError(u"EncryptRSA96OutputStream.setPublicKey の引数が不正です");
        return nullptr;
    }
    // The copy takes KEY_BYTES while the window above was checked for a literal 12, so the two
    // must be changed together; a larger KEY_BYTES would read past the checked window.
    uint8_t key[Orvix::RSA96CryptContext::KEY_BYTES];
    std::memcpy(key, pKey, sizeof(key));
    p->SetPublicKey(key);
    return nullptr;
}

// Completes the last 11-byte block. After 25 bytes, two blocks are full and 3 bytes are left over,
// so the flush fills up 8 bytes with 0xFF.
ODObject* EncryptRSA96FlushData(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (auto* p = ODEncryptRSA96OutputStreamClass::CheckThis(pContext, pThis)) {
        p->FlushData();
    }
    return nullptr;
}

// setPublicKey declares a Uint8Pointer, the same type that the reader's generateKey returns, so a
// script can pass the result straight on.
constexpr ODNativeMethodEntry kEncryptRSA96Methods[] = {
    {u"<init>", nullptr, u"OutputStream stream", &EncryptRSA96Construct, kODMethodPlain},
    {u"initialize", nullptr, u"String password", &EncryptRSA96Initialize, kODMethodPlain},
    {u"setPublicKey", nullptr, u"Uint8Pointer key", &EncryptRSA96SetPublicKey, kODMethodPlain},
    {u"flushData", nullptr, u"", &EncryptRSA96FlushData, kODMethodPlain},
};

// --- DecryptRSA96InputStream ---

ODObject* DecryptRSA96Construct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount) {
    // The source is bound first; a key pair can be made only later, when initialize has supplied
    // the password.
    CipherConstruct<MGLDecryptRSA96InputStream, SSystem::SInputStream>(
        pContext, pThis, ppArgs, nArgCount, u"DecryptRSA96InputStream");
    return nullptr;
}

// Comes before generateKey, which refuses to run while the stream has no exponent.
ODObject* DecryptRSA96Initialize(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                 int32_t nArgCount) {
    if (auto* p = ODDecryptRSA96InputStreamClass::CheckThis(pContext, pThis)) {
        p->SetPassword(CipherPassword(ppArgs, nArgCount).GetText());
    }
    return nullptr;
}

// Makes the key pair on the reading side and returns the part the writer needs, as a new 12-byte
// array. The reader therefore has to be set up before any data is written.
ODObject* DecryptRSA96GenerateKey(ODContext* pContext, void*, ODObject* pThis, ODObject**,
                                  int32_t) {
    auto* p = ODDecryptRSA96InputStreamClass::CheckThis(pContext, pThis);
    if (p == nullptr) {
        return nullptr;
    }
    if (!p->HasExponent()) {
        // Without a password there is no exponent to make a key pair for.
        pContext->ThrowError(
            u"DecryptRSA96InputStream.generateKey の前に initialize が呼ばれていません");
        return nullptr;
    }
    // The key is made in a local array first and then copied, so the engine stream needs to know
    // nothing of script buffers.
    uint8_t key[Orvix::RSA96CryptContext::KEY_BYTES];
    p->GenerateKey(key);
    // When no buffer can be had, null goes back to the script and this function adds no error of
    // its own.
    ODArrayBuffer* pBuffer = pContext->NewArrayBuffer(sizeof(key));
    if (pBuffer == nullptr) {
        return nullptr;
    }
    if (uint8_t* pBytes = pBuffer->GetBytes(0, sizeof(key))) {
        std::memcpy(pBytes, key, sizeof(key));
    }
    // With uint8 elements one element is one byte, so the length that setPublicKey compares with
    // 12 is a count of bytes.
    return pContext->NewTypedPointer(pBuffer, ODTypedArrayPointerClass::elementUint8, 0, -1);
}

// generateKey returns an array here and not an int as in the 32-bit cipher, because the key is
// longer than an integer can hold.
constexpr ODNativeMethodEntry kDecryptRSA96Methods[] = {
    {u"<init>", nullptr, u"InputStream stream", &DecryptRSA96Construct, kODMethodPlain},
    {u"initialize", nullptr, u"String password", &DecryptRSA96Initialize, kODMethodPlain},
    {u"generateKey", u"Uint8Pointer", u"", &DecryptRSA96GenerateKey, kODMethodPlain},
};

// The members of a cipher class on an empty native prototype.
void CipherDeclare(ODClass* pClass, ODContext* pContext,
                   std::span<const ODNativeMethodEntry> methods) {
    odSetNativePrototype(pClass, pContext);
    // The base's constructors (a path, a file) are not the cipher's: its own
    // constructor is the only one, so that any argument, null included,
    // reaches it.
    ODObject* pInherited = pClass->m_methods.RemoveLocked(u"<init>");
    // The constructor can be held in two places, the method table and this slot. The slot is
    // emptied before the release, so the class does not keep a pointer whose reference it has
    // given up.
    ODObject* pSlot = pClass->m_pConstructor;
    pClass->m_pConstructor = nullptr;
    // Each place counts as a reference of its own, so an object found in both is released twice,
    // once for each.
    for (ODObject* p : {pInherited, pSlot}) {
        if (p == nullptr) {
            continue;
        }
        // Without a context the static release is used, so the references are given up in either
        // case.
        if (pContext != nullptr) {
            pContext->ReleaseObject(p);
        } else {
            ODObject::Release(p);
        }
    }
    // The declaration has to come after the removal above; the other way round, the cipher's own
    // <init> would be the one taken out.
    ODClassDeclaration declaration;
    declaration.methods = methods;
    odDeclareClassMembers(pClass, pContext, declaration);
}

}  // namespace

// --- ODEncrypt32OutputStreamClass ---

ODEncrypt32OutputStreamClass::ODEncrypt32OutputStreamClass(ODClass* pClassOfClass,
                                                           const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODEncrypt32OutputStreamClass::~ODEncrypt32OutputStreamClass() = default;

// The base goes in before the common installation, and CipherSetBase acts only while no base is
// set. "OutputStream" must already be installed for the write methods to be inherited.
void ODEncrypt32OutputStreamClass::Initialize(ODContext* pContext) {
    CipherSetBase(this, pContext, u"OutputStream");
    ODClass::Initialize(pContext);
}

// The table is a constant with static lifetime, so the span passed on stays valid after this call.
void ODEncrypt32OutputStreamClass::DefineMembers(ODContext* pContext) {
    CipherDeclare(this, pContext, kEncrypt32Methods);
}

// Returns null for a null object and for one whose engine stream is of another kind. The script
// error has then been thrown already, so callers just return.
MGLEncrypt32OutputStream* ODEncrypt32OutputStreamClass::CheckThis(ODContext* pContext,
                                                                  ODObject* pThis) {
    auto* p = pThis != nullptr ? odGetEngine<MGLEncrypt32OutputStream>(pThis) : nullptr;
    if (p == nullptr) {
        odThrowThisError(pContext, u"Encrypt32OutputStream");
    }
    return p;
}

// --- ODDecrypt32InputStreamClass ---

ODDecrypt32InputStreamClass::ODDecrypt32InputStreamClass(ODClass* pClassOfClass,
                                                         const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODDecrypt32InputStreamClass::~ODDecrypt32InputStreamClass() = default;

// The same order as in the encrypting class, but with "InputStream" as the base, since scripts
// read through this one.
void ODDecrypt32InputStreamClass::Initialize(ODContext* pContext) {
    CipherSetBase(this, pContext, u"InputStream");
    ODClass::Initialize(pContext);
}

void ODDecrypt32InputStreamClass::DefineMembers(ODContext* pContext) {
    CipherDeclare(this, pContext, kDecrypt32Methods);
}

// Asks for the exact engine type, so a method called on an object holding some other stream ends
// in an error and not in a call on the wrong class.
MGLDecrypt32InputStream* ODDecrypt32InputStreamClass::CheckThis(ODContext* pContext,
                                                                ODObject* pThis) {
    auto* p = pThis != nullptr ? odGetEngine<MGLDecrypt32InputStream>(pThis) : nullptr;
    if (p == nullptr) {
        odThrowThisError(pContext, u"Decrypt32InputStream");
    }
    return p;
}

// --- ODEncryptRSA96OutputStreamClass ---

ODEncryptRSA96OutputStreamClass::ODEncryptRSA96OutputStreamClass(ODClass* pClassOfClass,
                                                                 const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODEncryptRSA96OutputStreamClass::~ODEncryptRSA96OutputStreamClass() = default;

// Derives from the same base as the 32-bit writer, so script code that writes to an "OutputStream"
// can be given either cipher.
void ODEncryptRSA96OutputStreamClass::Initialize(ODContext* pContext) {
    CipherSetBase(this, pContext, u"OutputStream");
    ODClass::Initialize(pContext);
}

void ODEncryptRSA96OutputStreamClass::DefineMembers(ODContext* pContext) {
    CipherDeclare(this, pContext, kEncryptRSA96Methods);
}

// A constructor that failed to attach leaves no engine stream, and later method calls on that
// object end in the error thrown here.
MGLEncryptRSA96OutputStream* ODEncryptRSA96OutputStreamClass::CheckThis(ODContext* pContext,
                                                                        ODObject* pThis) {
    auto* p = pThis != nullptr ? odGetEngine<MGLEncryptRSA96OutputStream>(pThis) : nullptr;
    if (p == nullptr) {
        odThrowThisError(pContext, u"EncryptRSA96OutputStream");
    }
    return p;
}

// --- ODDecryptRSA96InputStreamClass ---

ODDecryptRSA96InputStreamClass::ODDecryptRSA96InputStreamClass(ODClass* pClassOfClass,
                                                               const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODDecryptRSA96InputStreamClass::~ODDecryptRSA96InputStreamClass() = default;

// The reading base is looked up by name at this moment; if it is installed later, this class is
// not moved under it.
void ODDecryptRSA96InputStreamClass::Initialize(ODContext* pContext) {
    CipherSetBase(this, pContext, u"InputStream");
    ODClass::Initialize(pContext);
}

void ODDecryptRSA96InputStreamClass::DefineMembers(ODContext* pContext) {
    CipherDeclare(this, pContext, kDecryptRSA96Methods);
}

// generateKey relies on this check as well, before it asks the stream for its exponent.
MGLDecryptRSA96InputStream* ODDecryptRSA96InputStreamClass::CheckThis(ODContext* pContext,
                                                                      ODObject* pThis) {
    auto* p = pThis != nullptr ? odGetEngine<MGLDecryptRSA96InputStream>(pThis) : nullptr;
    if (p == nullptr) {
        odThrowThisError(pContext, u"DecryptRSA96InputStream");
    }
    return p;
}

}  // namespace Ondrel
