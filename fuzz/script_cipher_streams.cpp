// The script cipher stream classes driven through their script methods:
// random bytes read through both decrypting streams with random passwords and
// keys (the RSA96 reader keyed or not), and random writes through both
// encrypting streams, each read back by a reader keyed to match, which must
// give the data back with the cipher's padding.
//
// Input: a control byte, a password length and that many UTF-16 units (byte
// pairs), a 32-bit stored word, then the data; the control byte and the data
// choose the piece sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/script/od_array_buffer.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"
#include "platform/core/debug_output.h"

namespace {

using namespace Ondrel;

// Bytes shared by a writing and a reading engine stream.
struct CipherPipe {
    std::vector<uint8_t> bytes;
    // Index of the next byte to read; it never passes bytes.size(), because Read advances it by no
    // more than what is left.
    size_t nRead = 0;
};

class CipherPipeReader : public SSystem::SInputStream {
public:
    // The pipe is borrowed, not owned, and has to be alive whenever a read arrives.
    explicit CipherPipeReader(CipherPipe* pPipe) : m_pPipe(pPipe) {}
    // Gives fewer bytes than asked for near the end and 0 once the pipe is drained. An empty pipe
    // looks like the end of the stream, so the writer must have finished before a reader starts.
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        const size_t nLeft = m_pPipe->bytes.size() - m_pPipe->nRead;
        const uint32_t n = nBytes < nLeft ? nBytes : static_cast<uint32_t>(nLeft);
        // With no bytes to copy, data() of an empty vector may be null, which memcpy must not be
        // given.
        if (n != 0) {
            std::memcpy(pBuffer, m_pPipe->bytes.data() + m_pPipe->nRead, n);
        }
        m_pPipe->nRead += n;
        return n;
    }

private:
    CipherPipe* m_pPipe;
};

class CipherPipeWriter : public SSystem::SOutputStream {
public:
    explicit CipherPipeWriter(CipherPipe* pPipe) : m_pPipe(pPipe) {}
    uint32_t Write(const void* pBytes, uint32_t nBytes) override {
        const auto* p = static_cast<const uint8_t*>(pBytes);
        // Appending can move the vector's storage, which is why the reader keeps an index into it
        // and no pointer.
        m_pPipe->bytes.insert(m_pPipe->bytes.end(), p, p + nBytes);
        return nBytes;
    }

private:
    CipherPipe* m_pPipe;
};

// Built once and shared by all inputs, as New looks its classes up here and the fuzz entry takes
// its main context from it.
ODVirtualMachine* CipherMachine() {
    static ODVirtualMachine* s_pVM = [] {
        Platform::SetDebugOutputSink(&Platform::DebugOutputSilent, nullptr);
        odRegisterScriptClassLibrary();
        auto* pVM = new ODVirtualMachine;
        pVM->Initialize(0x05);
        return pVM;
    }();
    return s_pVM;
}

// The objects of one input, released at its end.
class CipherScope {
public:
    explicit CipherScope(ODContext* pContext) : m_pContext(pContext) {}
    ~CipherScope() {
        for (ODObject* p : m_objects) {
            m_pContext->ReleaseObject(p);
        }
    }
    CipherScope(const CipherScope&) = delete;
    CipherScope& operator=(const CipherScope&) = delete;
    ODObject* Keep(ODObject* p) {
        if (p != nullptr) {
            m_objects.push_back(p);
        }
        return p;
    }
    // A new object of the class, constructed with the one argument.
    ODObject* New(const char16_t* pwszClass, ODObject* pArgument) {
        ODClass* pClass = CipherMachine()->FindClass(pwszClass);
        // A missing class means that the library's registration is broken, whatever the input, so
        // it stops the run.
        if (pClass == nullptr || pClass->m_pPrototype == nullptr) {
            std::abort();
        }
        // Construction takes two steps: a copy of the class's prototype, then a call of its
        // constructor by name. Call clears exceptions, so an object whose constructor failed is
        // still returned and used.
        ODObject* pObject = Keep(pClass->m_pPrototype->Duplicate(m_pContext));
        Call(pObject, u"<init>", {pArgument});
        return pObject;
    }
    // The method's result (counted, kept), after clearing any exception.
    ODObject* Call(ODObject* pThis, const char16_t* pwszMethod, std::vector<ODObject*> arguments) {
        ODObject* pResult =
            m_pContext->CallMethod(pThis, pwszMethod, arguments.data(),
                                   static_cast<int32_t>(arguments.size()), 0, nullptr);
        m_pContext->ClearException();
        return Keep(pResult);
    }
    ODObject* Text(const std::u16string& text) {
        // The string is taken up to its first zero unit, so the text must not contain one; the
        // fuzz entry replaces zeros in the password beforehand.
        return Keep(m_pContext->NewString(SSystem::SString(text.c_str())));
    }
    ODObject* Integer(int64_t n) { return Keep(odNewInteger(m_pContext, n)); }
    // A byte pointer over a new buffer of n bytes (copied from p when given).
    ODObject* Bytes(const uint8_t* p, size_t n, uint8_t** ppData) {
        // The caller can reach the same bytes directly through ppData, without a script call, for
        // as long as the scope lives. For n = 0 that pointer is null.
        ODArrayBuffer* pBuffer = m_pContext->NewArrayBuffer(static_cast<int64_t>(n));
        if (pBuffer == nullptr) {
            std::abort();
        }
        uint8_t* pData = n != 0 ? pBuffer->GetBytes(0, n) : nullptr;
        if (p != nullptr && n != 0) {
            std::memcpy(pData, p, n);
        }
        if (ppData != nullptr) {
            *ppData = pData;
        }
        return Keep(m_pContext->NewTypedPointer(pBuffer, 0, 0, -1));
    }

private:
    ODContext* m_pContext;
    std::vector<ODObject*> m_objects;
};

int64_t CipherInteger(ODObject* pValue) {
    // A null result stays -1, which CipherReadAll treats like the end of the stream.
    int64_t n = -1;
    if (pValue != nullptr) {
        pValue->GetInteger(n);
    }
    return n;
}

// Reads everything the reader gives in pieces; the bytes.
std::vector<uint8_t> CipherReadAll(CipherScope& scope, ODObject* pReader, size_t nPiece) {
    // The script's read fills pBuffer and pData points at the same bytes, so each piece has to be
    // copied out before the next read overwrites it.
    std::vector<uint8_t> out;
    uint8_t* pData = nullptr;
    ODObject* pBuffer = scope.Bytes(nullptr, nPiece, &pData);
    // The guard ends the loop even if a reader never reports its end.
    for (int nGuard = 0; nGuard < 100000; ++nGuard) {
        const int64_t n = CipherInteger(
            scope.Call(pReader, u"read",
                       {pBuffer, scope.Integer(0), scope.Integer(static_cast<int64_t>(nPiece))}));
        // End and failure look alike here. A reader that stops early shows up later, when the
        // round trips compare the length and content of the result.
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), pData, pData + n);
    }
    return out;
}

// Writes the data in pieces of the given sizes (cycled).
void CipherWriteAll(CipherScope& scope, ODObject* pWriter, const std::vector<uint8_t>& data,
                    const uint8_t* pSizes, size_t nSizes) {
    uint8_t* pData = nullptr;
    ODObject* pAll = scope.Bytes(data.data(), data.size(), &pData);
    size_t nDone = 0;
    size_t k = 0;
    while (nDone < data.size()) {
        // Gives pieces of 1 to 97 bytes: a size byte of 200 leaves 6 after the remainder and makes
        // a piece of 7. The sizes repeat when the list runs out.
        size_t n = nSizes != 0 ? 1 + pSizes[k++ % nSizes] % 97 : data.size();
        if (n > data.size() - nDone) {
            n = data.size() - nDone;
        }
        scope.Call(pWriter, u"write",
                   {pAll, scope.Integer(static_cast<int64_t>(nDone)),
                    scope.Integer(static_cast<int64_t>(n))});
        // Advances whatever the write returned; bytes a stream failed to take appear as a mismatch
        // on reading back.
        nDone += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pInput, size_t nSize) {
    // Six bytes are the smallest input: control byte, length byte and the four bytes of the word.
    if (nSize < 6 || nSize > 4096) {
        return 0;
    }
    const uint8_t nControl = pInput[0];
    const size_t nUnits = pInput[1] % 24;
    // A length byte of 30 gives 6 units, so 18 bytes must be present. Exactly 18 is accepted and
    // leaves the data empty.
    if (nSize < 6 + 2 * nUnits) {
        return 0;
    }
    uint32_t nWord = 0;
    // The word sits in bytes 2 to 5, ahead of the password units, which start at byte 6. The copy
    // avoids an unaligned load and uses the machine's byte order.
    std::memcpy(&nWord, pInput + 2, 4);
    std::u16string password;
    for (size_t i = 0; i < nUnits; ++i) {
        const char16_t c = static_cast<char16_t>(pInput[6 + 2 * i] | (pInput[7 + 2 * i] << 8));
        // A zero unit would cut the password short in Text, so it becomes the digit 0 and the
        // length is kept.
        password.push_back(c == 0 ? u'0' : c);
    }
    const std::vector<uint8_t> data(pInput + 6 + 2 * nUnits, pInput + nSize);
    // The upper six bits give read sizes from 1 to 190 in steps of 3. None is a multiple of 12, so
    // reads keep falling across the cipher's block borders.
    const size_t nPiece = 1 + (nControl >> 2) * 3;

    ODContext* pContext = CipherMachine()->GetMainContext();
    CipherScope scope(pContext);
    ODObject* pPassword = scope.Text(password);

    // 1. The data as cipher text through both readers, keyed from the input.
    {
        CipherPipe pipe;
        pipe.bytes = data;
        ODObject* pSource = scope.Keep(
            odNewNativeObject(pContext, u"InputStream", new CipherPipeReader(&pipe), true));
        ODObject* pReader = scope.New(u"Decrypt32InputStream", pSource);
        scope.Call(pReader, u"initialize", {pPassword});
        scope.Call(pReader, u"setDecryptKey", {scope.Integer(nWord)});
        const std::vector<uint8_t> out = CipherReadAll(scope, pReader, nPiece);
        // The reader may round a last incomplete word up to four bytes, so 5 bytes of input may
        // give 8 but never more.
        if (out.size() > data.size() + 3) {
            std::abort();
        }
    }
    {
        CipherPipe pipe;
        pipe.bytes = data;
        ODObject* pSource = scope.Keep(
            odNewNativeObject(pContext, u"InputStream", new CipherPipeReader(&pipe), true));
        ODObject* pReader = scope.New(u"DecryptRSA96InputStream", pSource);
        // Bit 0 clear leaves the reader without password or key, and it must still keep to the
        // size limit below.
        if ((nControl & 1) != 0) {
            scope.Call(pReader, u"initialize", {pPassword});
            scope.Call(pReader, u"generateKey", {});
        }
        const std::vector<uint8_t> out = CipherReadAll(scope, pReader, nPiece);
        // Each whole block of 12 cipher bytes yields at most 11 bytes, and the division drops an
        // incomplete block: 30 bytes allow 22.
        if (out.size() > data.size() / 12 * 11) {
            std::abort();
        }
    }

    // 2. The data written through each encrypting stream in pieces, read
    // back by a reader keyed to match.
    const uint8_t* pSizes = data.data();
    // The first 16 data bytes at most double as piece sizes. Empty data gives no sizes, but then
    // there is nothing to write either.
    const size_t nSizes = data.size() < 16 ? data.size() : 16;
    {
        CipherPipe pipe;
        ODObject* pTarget = scope.Keep(
            odNewNativeObject(pContext, u"OutputStream", new CipherPipeWriter(&pipe), true));
        ODObject* pSource = scope.Keep(
            odNewNativeObject(pContext, u"InputStream", new CipherPipeReader(&pipe), true));
        ODObject* pWriter = scope.New(u"Encrypt32OutputStream", pTarget);
        scope.Call(pWriter, u"initialize", {pPassword});
        // The key comes from the writer and goes to the reader through setDecryptKey, which needs
        // the same password.
        ODObject* pKey = scope.Call(pWriter, u"generateKey", {});
        CipherWriteAll(scope, pWriter, data, pSizes, nSizes);
        // Has to come before the first read, so that a last incomplete block still held by the
        // writer reaches the pipe.
        scope.Call(pWriter, u"flushData", {});
        ODObject* pReader = scope.New(u"Decrypt32InputStream", pSource);
        scope.Call(pReader, u"initialize", {pPassword});
        scope.Call(pReader, u"setDecryptKey", {pKey});
        std::vector<uint8_t> expected = data;
        // Zeros fill the data up to a multiple of four: 5 bytes become 8 and 33 become 36, while
        // 32 stay as they are.
        while ((expected.size() % 32) % 4 != 0) {
            expected.push_back(0);
        }
        if (CipherReadAll(scope, pReader, nPiece) != expected) {
            std::abort();
        }
    }
    {
        CipherPipe pipe;
        ODObject* pTarget = scope.Keep(
            odNewNativeObject(pContext, u"OutputStream", new CipherPipeWriter(&pipe), true));
        ODObject* pSource = scope.Keep(
            odNewNativeObject(pContext, u"InputStream", new CipherPipeReader(&pipe), true));
        ODObject* pReader = scope.New(u"DecryptRSA96InputStream", pSource);
        scope.Call(pReader, u"initialize", {pPassword});
        // The order is reversed from the pair above: here the reader generates the key and the
        // writer receives it as its public key, so the reader is set up first, while the pipe is
        // still empty.
        ODObject* pKey = scope.Call(pReader, u"generateKey", {});
        ODObject* pWriter = scope.New(u"EncryptRSA96OutputStream", pTarget);
        scope.Call(pWriter, u"initialize", {pPassword});
        scope.Call(pWriter, u"setPublicKey", {pKey});
        CipherWriteAll(scope, pWriter, data, pSizes, nSizes);
        scope.Call(pWriter, u"flushData", {});
        std::vector<uint8_t> expected = data;
        // The padding goes to a multiple of 11 and uses 0xFF: 25 bytes become 33, and empty data
        // stays empty.
        while (expected.size() % 11 != 0) {
            expected.push_back(0xFF);
        }
        if (CipherReadAll(scope, pReader, nPiece) != expected) {
            std::abort();
        }
    }
    return 0;
}
