// "InputStream" and "OutputStream": opening, byte transfers, typed values,
// lines, length-prefixed texts and formatted output.
#include "common/script_classes/system/od_stream_classes.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/base/vsl_object.h"
#include "common/script/od_arg_list.h"
#include "common/script/od_array.h"
#include "common/script/od_array_buffer.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_member_array.h"
#include "common/script/od_native_object.h"
#include "common/script/od_number.h"
#include "common/script/od_typed_pointer.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/system/od_read_ahead_file.h"
#include "common/system/s_array.h"
#include "common/system/s_buffered_file.h"
#include "common/system/s_file.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_text_encoding.h"

// Gives scripts typed and raw byte streams over files. A constructor opens the path, puts a
// buffered file over it and attaches that to the script object; the methods fetch the engine
// object back from their this, turn script arguments into bytes or bytes into values, and pass
// them through shared helpers. The this checks come in two widths: byte transfers take an engine
// stream of their direction, while skipping, marking, line reading and flushing need a file.
// Helpers raise the script exception themselves and tell their caller by null, false or a flag, so
// the caller only has to return. Two method tables drive the declaration, and another class can
// take a table whole or just the transfer methods.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODInputStreamClass, "Ondrel::ODInputStreamClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODOutputStreamClass, "Ondrel::ODOutputStreamClass", Ondrel::ODClass)

namespace Ondrel {

using SSystem::SFileInterface;
using SSystem::SString;

namespace {

// Class names of the script exceptions, passed as the second argument of ThrowError. Scripts can
// tell failures apart by them, so a change here changes what existing scripts catch.
constexpr const char16_t* kStreamIOException = u"IOException";
constexpr const char16_t* kStreamNullPointer = u"NullPointerException";
constexpr const char16_t* kStreamIndexOutOfBounds = u"IndexOutOfBoundsException";
// Bytes moved per step between a file and the elements of a script array,
// and the step by which readUTF grows its text.
constexpr uint32_t kStreamChunk = 0x10000;

// The texts of one direction's argument errors.
struct StreamTexts {
    const char16_t* pwszArrayNull;
    // Raised by the forms that transfer a whole array when it has no declared length; the forms
    // with off and len do not use it.
    const char16_t* pwszOpenLength;
    // Shared by the array range check and the buffer form, so a bad off or len gives the same text
    // in both.
    const char16_t* pwszIndex;
    const char16_t* pwszBufferNull;
    const char16_t* pwszFailed;
};

constexpr StreamTexts kStreamReadTexts = {
    u"read 引数 byte[] が null です",
    u"read 引数 byte[] が可変長配列です",
    u"read 引数の指標が範囲外です",
    u"read 引数 ArrayBuffer が null です",
    nullptr,
};

constexpr StreamTexts kStreamWriteTexts = {
    u"write 引数 byte[] が null です", u"write 引数 byte[] が可変長配列です",
    u"write 引数の指標が範囲外です",   u"write 引数 ArrayBuffer が null です",
    u"write に失敗しました",
};

// The stream check of the shared methods. The user word of a method that
// another class declared through odDeclareStreamTransferMethods names that
// class for the this error; null: the stream class's own name.
SFileInterface* InputThis(ODContext* pContext, void* pUser, ODObject* pThis) {
    if (pUser != nullptr) {
        return odCheckThis<SFileInterface>(pContext, pThis, static_cast<const char16_t*>(pUser));
    }
    return ODInputStreamClass::CheckThis(pContext, pThis);
}

SFileInterface* OutputThis(ODContext* pContext, void* pUser, ODObject* pThis) {
    if (pUser != nullptr) {
        return odCheckThis<SFileInterface>(pContext, pThis, static_cast<const char16_t*>(pUser));
    }
    return ODOutputStreamClass::CheckThis(pContext, pThis);
}

// The transfer methods take any engine stream of their direction (the
// cipher streams among them); the others need a file.
// The user word names the class for the this error, as above.
SSystem::SInputStream* InputReader(ODContext* pContext, void* pUser, ODObject* pThis) {
    // The engine object is looked up without a class requirement beyond SInputStream, then the
    // error is raised by hand with the borrowing class's name. A null result means that error is
    // already raised; callers return at once and must not raise a second one.
    if (pUser != nullptr) {
        auto* pStream = pThis != nullptr ? odGetEngine<SSystem::SInputStream>(pThis) : nullptr;
        if (pStream == nullptr) {
            odThrowThisError(pContext, static_cast<const char16_t*>(pUser));
        }
        return pStream;
    }
    return ODInputStreamClass::CheckReader(pContext, pThis);
}

SSystem::SOutputStream* OutputWriter(ODContext* pContext, void* pUser, ODObject* pThis) {
    if (pUser != nullptr) {
        auto* pStream = pThis != nullptr ? odGetEngine<SSystem::SOutputStream>(pThis) : nullptr;
        if (pStream == nullptr) {
            odThrowThisError(pContext, static_cast<const char16_t*>(pUser));
        }
        return pStream;
    }
    return ODOutputStreamClass::CheckWriter(pContext, pThis);
}

// Reads until n bytes arrived or the file gives nothing; the count read.
uint32_t StreamReadFully(SSystem::SInputStream* pFile, void* pBuffer, uint32_t nBytes) {
    // One Read may give fewer bytes than asked without being at the end, so the typed reads need
    // this loop: of 8 bytes wanted, 5 may arrive first and 3 on the next turn. Only a Read of 0
    // ends it early, and a result below nBytes therefore means the data ran out.
    auto* p = static_cast<uint8_t*>(pBuffer);
    uint32_t nDone = 0;
    while (nDone < nBytes) {
        const uint32_t nRead = pFile->Read(p + nDone, nBytes - nDone);
        if (nRead == 0) {
            break;
        }
        nDone += nRead;
    }
    return nDone;
}

// The little-endian value of n bytes.
uint64_t StreamLittleEndian(const uint8_t* p, uint32_t nBytes) {
    // Goes from the last byte down, so the first byte ends up lowest: for 34 12 (hex) the value is
    // 0x12 after one turn and 0x1234 after the second. Built by shifts, it does not depend on the
    // machine's byte order.
    uint64_t nValue = 0;
    for (uint32_t i = nBytes; i-- > 0;) {
        nValue = (nValue << 8) | p[i];
    }
    return nValue;
}

// Reads a typed value of n bytes; false after raising "<name> が失敗しました".
bool StreamReadValue(ODContext* pContext, SSystem::SInputStream* pFile, uint8_t* pBytes,
                     uint32_t nBytes, const char16_t* pwszName) {
    // On failure the bytes that did arrive stay consumed; nothing seeks back. A readInt with 3
    // bytes left raises and leaves the stream at its end.
    if (StreamReadFully(pFile, pBytes, nBytes) == nBytes) {
        return true;
    }
    SString strText(pwszName);
    strText += u" が失敗しました";
    pContext->ThrowError(strText.GetText(), kStreamIOException);
    return false;
}

// Writes bytes; false after raising "<name> に失敗しました" when fewer went.
bool StreamWriteBytes(ODContext* pContext, SSystem::SOutputStream* pFile, const void* pBytes,
                      uint32_t nBytes, const char16_t* pwszName) {
    // A length of 0 succeeds without calling Write, so empty texts and empty ranges raise nothing.
    // A partial write counts as failure, though the part that went is already in the stream.
    if (nBytes == 0 || pFile->Write(pBytes, nBytes) == nBytes) {
        return true;
    }
    SString strText(pwszName);
    strText += u" に失敗しました";
    pContext->ThrowError(strText.GetText(), kStreamIOException);
    return false;
}

// Writes the low n bytes of the value, little-endian.
bool StreamWriteValue(ODContext* pContext, SSystem::SOutputStream* pFile, uint64_t nValue,
                      uint32_t nBytes, const char16_t* pwszName) {
    // Eight bytes is the widest value written, so nBytes must not exceed 8. The cast keeps the low
    // 8 bits of each shifted value: -2 written in 2 bytes gives FE FF, which StreamReadTyped turns
    // back into -2.
    uint8_t bytes[8];
    for (uint32_t i = 0; i < nBytes; ++i) {
        bytes[i] = static_cast<uint8_t>(nValue >> (8 * i));
    }
    return StreamWriteBytes(pContext, pFile, bytes, nBytes, pwszName);
}

// The buffer form's bytes: an ArrayBuffer from off, or a typed pointer's
// window from off. Every sum is taken in 64 bits, so none wraps past the
// checks. Null with nothing raised for len 0 within range; null after
// raising otherwise (*pbFailed set).
uint8_t* StreamTransferBytes(ODContext* pContext, ODObject** ppArgs, int32_t nArgCount,
                             const StreamTexts& texts, uint32_t* pnLength, bool* pbFailed) {
    *pbFailed = true;
    *pnLength = 0;
    ODObject* pArgument = odArgument(ppArgs, nArgCount, 0);
    // The declared arguments are int: their low 32 bits, signed.
    const int64_t nOff = static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 1, 0));
    // A length of 0xFFFFFFFF becomes -1 here and is refused by the sign test below instead of
    // being taken for 4 GB.
    const int64_t nLen = static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 2, 0));
    ODArrayBuffer* pBuffer = nullptr;
    int64_t nStart = 0;
    if (auto* pArrayBuffer =
            pArgument != nullptr ? vslDynamicCast<ODArrayBuffer>(pArgument) : nullptr) {
        pBuffer = pArrayBuffer;
        nStart = nOff;
    } else if (auto* pPointer = pArgument != nullptr
                                    ? vslDynamicCast<ODTypedArrayPointer>(pArgument)
                                    : nullptr) {
        if (pPointer->GetLength() < static_cast<uint64_t>(nOff + nLen) ||
            pPointer->GetOffset() > static_cast<uint64_t>(INT32_MAX) * 4) {
            pContext->ThrowError(texts.pwszIndex, kStreamIndexOutOfBounds);
            return nullptr;
        }
        pBuffer = pPointer->GetBuffer();
        // Turns off into a byte offset in the underlying buffer: a pointer that starts at 16 with
        // off 4 begins at byte 20. From here on both argument kinds are handled alike.
        nStart = nOff + static_cast<int64_t>(pPointer->GetOffset());
    } else {
        pContext->ThrowError(texts.pwszBufferNull, kStreamNullPointer);
        return nullptr;
    }
    // A pointer without a buffer counts as a buffer of length 0, which lets only an empty range at
    // start 0 through.
    const uint64_t nBufferLength = pBuffer != nullptr ? pBuffer->GetLength() : 0;
    // The sign tests come first, so the sum is known not to be negative when it is cast to
    // unsigned. A range that ends exactly at the buffer's end passes: length 10 takes start 8 with
    // len 2, but not with len 3.
    if (nStart < 0 || nLen < 0 || nBufferLength < static_cast<uint64_t>(nStart + nLen)) {
        pContext->ThrowError(texts.pwszIndex, kStreamIndexOutOfBounds);
        return nullptr;
    }
    *pbFailed = false;
    // Leaves before pBuffer is used, which matters because it may still be null here. The caller
    // sees null with the flag cleared and treats it as nothing to transfer.
    if (nLen == 0) {
        return nullptr;
    }
    uint8_t* pData = pBuffer->GetBytes(static_cast<uint64_t>(nStart), static_cast<uint64_t>(nLen));
    // The flag was cleared above, so it has to be set again for this late refusal; otherwise the
    // caller would take the null for an empty transfer and return a normal result with the
    // exception pending.
    if (pData == nullptr) {
        *pbFailed = true;
        pContext->ThrowError(texts.pwszIndex, kStreamIndexOutOfBounds);
        return nullptr;
    }
    *pnLength = static_cast<uint32_t>(nLen);
    return pData;
}

// The byte[] argument, or null after raising the null error.
ODArray* StreamArrayArgument(ODContext* pContext, ODObject** ppArgs, int32_t nArgCount,
                             const StreamTexts& texts) {
    // An argument of another type is treated like null and gets the same error text.
    ODObject* pArgument = odArgument(ppArgs, nArgCount, 0);
    auto* pArray = pArgument != nullptr ? vslDynamicCast<ODArray>(pArgument) : nullptr;
    if (pArray == nullptr) {
        pContext->ThrowError(texts.pwszArrayNull, kStreamNullPointer);
    }
    return pArray;
}

// off and len of the array forms checked against the length; false after
// raising the index error.
bool StreamCheckRange(ODContext* pContext, ODObject** ppArgs, int32_t nArgCount, uint64_t nLength,
                      const StreamTexts& texts, int64_t* pnOff, int64_t* pnLen) {
    *pnOff = static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 1, 0));
    *pnLen = static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 2, 0));
    // Both values fit in 32 bits, so their 64-bit sum cannot overflow. With length 10, off 10 and
    // len 0 pass, while off 8 and len 3 give 11 and raise.
    if (*pnOff < 0 || *pnLen < 0 || static_cast<uint64_t>(*pnOff + *pnLen) > nLength) {
        pContext->ThrowError(texts.pwszIndex, kStreamIndexOutOfBounds);
        return false;
    }
    return true;
}

// Reads up to n bytes into the array's elements from index off (each stored
// as 0-255), a step at a time; the count read.
int64_t StreamReadIntoArray(ODContext* pContext, SSystem::SInputStream* pFile, ODArray* pArray,
                            int64_t nOff, int64_t nLen) {
    // One buffer serves the whole transfer. The first step is the largest, so it is sized once and
    // later, shorter steps use its front part.
    SSystem::SArray<uint8_t> chunk;
    int64_t nDone = 0;
    while (nDone < nLen) {
        // Limits a step to kStreamChunk, so a large len does not need a buffer of that size:
        // 150000 bytes go in steps of 65536, 65536 and 18928.
        const uint32_t nStep = static_cast<uint32_t>(
            nLen - nDone < kStreamChunk ? nLen - nDone : static_cast<int64_t>(kStreamChunk));
        if (chunk.GetLength() < nStep) {
            chunk.SetCount(nStep);
        }
        const uint32_t nRead = pFile->Read(chunk.GetData(), nStep);
        for (uint32_t i = 0; i < nRead; ++i) {
            // Each byte as 0-255; an array of bytes that refuses values past
            // 127 takes the byte's signed value, which writes back as the
            // same byte. A store that still fails is dropped.
            const int64_t nIndex = nOff + nDone + i;
            // A nonzero result means that the store was refused. Byte 200 is tried as 200 first,
            // then as -56, whose low 8 bits are again 200, so StreamWriteFromArray writes the same
            // byte from either.
            if (pArray->SetElementInteger(pContext, nIndex, chunk[i]) != 0) {
                pArray->SetElementInteger(pContext, nIndex, static_cast<int8_t>(chunk[i]));
            }
        }
        nDone += nRead;
        // A step that comes up short ends the transfer with the count so far and does not ask
        // again, so a source that delivers in pieces can give fewer bytes than it still has. At
        // the end of the data the result is 0, not -1.
        if (nRead < nStep) {
            break;
        }
    }
    return nDone;
}

// Writes elements off to off + len - 1 (each its low 8 bits; an element that
// is no integer gives 0), a step at a time; false after raising.
bool StreamWriteFromArray(ODContext* pContext, SSystem::SOutputStream* pFile, ODArray* pArray,
                          int64_t nOff, int64_t nLen) {
    SSystem::SArray<uint8_t> chunk;
    int64_t nDone = 0;
    while (nDone < nLen) {
        const uint32_t nStep = static_cast<uint32_t>(
            nLen - nDone < kStreamChunk ? nLen - nDone : static_cast<int64_t>(kStreamChunk));
        if (chunk.GetLength() < nStep) {
            chunk.SetCount(nStep);
        }
        for (uint32_t i = 0; i < nStep; ++i) {
            ODObject* pItem = pArray->GetItem(pContext, static_cast<uint32_t>(nOff + nDone + i));
            int64_t nValue = 0;
            // The null test must come first because Dereference is called on the item. The value
            // is set to 0 again on failure, so nothing depends on what GetInteger leaves in it.
            if (pItem == nullptr || !pItem->Dereference()->GetInteger(nValue)) {
                nValue = 0;
            }
            // Keeps the low 8 bits without a range check: 300 is written as 44 and -1 as 255.
            chunk[i] = static_cast<uint8_t>(nValue);
        }
        // When a later step fails, the earlier steps have already been written; the exception does
        // not tell the script how far the transfer came.
        if (!StreamWriteBytes(pContext, pFile, chunk.GetData(), nStep, u"write")) {
            return false;
        }
        nDone += nStep;
    }
    return true;
}

// --- opening ---

void StreamThrowOpenFailure(ODContext* pContext, const SString& strPath) {
    // Puts the path in front of the fixed text. An empty path, which StreamOpen refuses, ends here
    // too and leaves nothing before that text.
    SString strText(strPath);
    strText += u" ファイルを開けませんでした";
    pContext->ThrowError(strText.GetText(), u"FileNotFoundException");
}

// Attaches a buffered file (owning the opened file) through a new holder.
void StreamAttach(ODNativeObject* pObject, SFileInterface* pFile) {
    auto* pBuffered =
        new SSystem::SBufferedFile(static_cast<SSystem::SFileOpener*>(pFile), pFile, true);
    // The same number that readUTF, writeUTF and printf pass to the text encoding functions.
    // Whoever changes it for one of them has to consider the others, or lines and the other texts
    // of a stream are no longer coded alike.
    pBuffered->m_nLineEncoding = 1;
    odAttachOwned(pObject, static_cast<SSystem::SFileOpener*>(pBuffered));
}

// An empty path names no file here: the file layer would take it for a
// standard stream.
SFileInterface* StreamOpen(const SString& strPath, uint32_t nMode) {
    if (strPath.IsEmpty()) {
        return nullptr;
    }
    return SSystem::vslOpenFile(strPath.GetText(), nMode);
}

// Serves both declared constructors: a File argument is used through the text that GetString gives
// for it, just like a String path. The result is null on success as well, so failure shows only in
// the exception, and the object then has no stream attached.
ODObject* InputConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, u"InputStream");
    if (pObject == nullptr) {
        return nullptr;
    }
    ODContext::SArgList args(ppArgs, nArgCount);
    SString strPath;
    args.GetString(strPath, 0, nullptr);
    SFileInterface* pFile =
        StreamOpen(strPath, SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ);
    if (pFile == nullptr) {
        StreamThrowOpenFailure(pContext, strPath);
        return nullptr;
    }
    // Bytes read ahead under the buffered file: its refills (every 256
    // bytes) cost no system call each.
    StreamAttach(pObject, odReadAheadPlainFile(pFile));
    return nullptr;
}

ODObject* OutputConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, u"OutputStream");
    if (pObject == nullptr) {
        return nullptr;
    }
    ODContext::SArgList args(ppArgs, nArgCount);
    SString strPath;
    args.GetString(strPath, 0, nullptr);
    // The one-argument constructor has no second argument and gets false, so it starts the file
    // anew.
    const bool bAppend = odArgBoolean(ppArgs, nArgCount, 1, false);
    // Tries an existing file first, without the create flag, because what follows differs: its
    // contents are kept or cut here. Any failure of this open, not just a missing file, leads to
    // the second attempt with create.
    SFileInterface* pFile =
        StreamOpen(strPath, SSystem::SFILE_OPEN_WRITE | SSystem::SFILE_OPEN_SHARE_WRITE);
    if (pFile != nullptr) {
        if (bAppend) {
            // Appending is just this one move to the end at opening time, made before the buffered
            // file is put on top.
            pFile->Seek(0, SSystem::SFILE_SEEK_END);
        } else {
            // Cuts the file at its current position, which is the start just after opening.
            // Without this, writing 10 bytes over a file of 100 would leave 90 old bytes behind
            // them.
            pFile->SetEndOfFile();
        }
    } else {
        pFile = StreamOpen(strPath, SSystem::SFILE_OPEN_CREATE | SSystem::SFILE_OPEN_WRITE |
                                        SSystem::SFILE_OPEN_CREATE_DIRS);
    }
    if (pFile == nullptr) {
        StreamThrowOpenFailure(pContext, strPath);
        return nullptr;
    }
    // Attached directly, without the read-ahead layer that the input side puts in between, as this
    // file is opened for writing only.
    StreamAttach(pObject, pFile);
    return nullptr;
}

// --- reading ---

ODObject* InputReadBuffer(ODContext* pContext, void* pUser, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    SSystem::SInputStream* pFile = InputReader(pContext, pUser, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    uint32_t nLength = 0;
    bool bFailed = false;
    // The pointer leads straight into the script buffer's memory, so the bytes are read in place
    // with no copy through a chunk as in the array forms.
    uint8_t* pData =
        StreamTransferBytes(pContext, ppArgs, nArgCount, kStreamReadTexts, &nLength, &bFailed);
    if (bFailed) {
        return nullptr;
    }
    // Makes a single Read, so the count may be below len. Both len 0 and the end of the data give
    // 0; a script can tell the end from the count only when it asked for at least one byte.
    const uint32_t nRead = pData != nullptr ? pFile->Read(pData, nLength) : 0;
    return odNewInteger(pContext, nRead);
}

ODObject* InputReadByte0(ODContext* pContext, void* pUser, ODObject* pThis, ODObject**, int32_t) {
    SSystem::SInputStream* pFile = InputReader(pContext, pUser, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    uint8_t nByte = 0;
    // The byte is unsigned, so data gives 0 to 255 and -1 is left free to mean the end. This is
    // the only read form that gives -1 there.
    return odNewInteger(pContext, pFile->Read(&nByte, 1) == 1 ? nByte : -1);
}

ODObject* InputReadArray(ODContext* pContext, void* pUser, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    SSystem::SInputStream* pFile = InputReader(pContext, pUser, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    ODArray* pArray = StreamArrayArgument(pContext, ppArgs, nArgCount, kStreamReadTexts);
    if (pArray == nullptr) {
        return nullptr;
    }
    // Without a declared length there is no telling how many bytes to read, so such an array is
    // refused. The error carries no exception class, unlike the null and index errors.
    if (pArray->GetMaxLengthValue() == kODArrayDefaultMaxLength) {
        pContext->ThrowError(kStreamReadTexts.pwszOpenLength);
        return nullptr;
    }
    // The declared length counts, not the number of elements stored so far: a new byte[10] is
    // asked to take 10 bytes.
    return odNewInteger(
        pContext, StreamReadIntoArray(pContext, pFile, pArray, 0, pArray->GetMaxLengthValue()));
}

ODObject* InputReadArrayRange(ODContext* pContext, void* pUser, ODObject* pThis, ODObject** ppArgs,
                              int32_t nArgCount) {
    SSystem::SInputStream* pFile = InputReader(pContext, pUser, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    ODArray* pArray = StreamArrayArgument(pContext, ppArgs, nArgCount, kStreamReadTexts);
    if (pArray == nullptr) {
        return nullptr;
    }
    int64_t nOff = 0;
    int64_t nLen = 0;
    // For an array of open length the limit passed is kODArrayDefaultMaxLength itself, so this
    // form does not turn such an array away as the form without off and len does.
    if (!StreamCheckRange(pContext, ppArgs, nArgCount, pArray->GetMaxLengthValue(),
                          kStreamReadTexts, &nOff, &nLen)) {
        return nullptr;
    }
    return odNewInteger(pContext, StreamReadIntoArray(pContext, pFile, pArray, nOff, nLen));
}

ODObject* InputSkip(ODContext* pContext, void* pUser, ODObject* pThis, ODObject** ppArgs,
                    int32_t nArgCount) {
    // Asks for a file and not just a reader, because skipping is done by seeking. A stream that
    // can only be read gets the this error.
    SFileInterface* pFile = InputThis(pContext, pUser, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    if (!pFile->IsSeekable()) {
        pContext->ThrowError(u"シークできません", kStreamIOException);
        return nullptr;
    }
    const int64_t n = odArgInteger(ppArgs, nArgCount, 0, 0);
    // Zero and negative counts leave the position alone, so skip cannot be used to go back.
    if (n <= 0) {
        return odNewInteger(pContext, 0);
    }
    const uint64_t nBefore = pFile->GetPosition();
    const uint64_t nAfter = pFile->Seek(n, SSystem::SFILE_SEEK_CURRENT);
    // Reports the distance between the two positions as the file gives them, not n itself.
    return odNewInteger(pContext, static_cast<int64_t>(nAfter - nBefore));
}

ODObject* InputAvailable(ODContext* pContext, void* pUser, ODObject* pThis, ODObject**, int32_t) {
    // The stream is checked only for the this error; the answer is 0 however much is left. A
    // script loop that runs while available is above 0 does not run at all, so the end has to be
    // found by reading.
    if (InputReader(pContext, pUser, pThis) == nullptr) {
        return nullptr;
    }
    return odNewInteger(pContext, 0);
}

// close: only the native-object cast is tested; an empty object is fine.
ODObject* StreamClose(ODContext* pContext, ODObject* pThis, const char16_t* pwszClass) {
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    auto* pObject = pTarget != nullptr ? vslDynamicCast<ODNativeObject>(pTarget) : nullptr;
    if (pObject == nullptr) {
        odThrowThisError(pContext, pwszClass);
        return nullptr;
    }
    // Takes the engine object away from the script object, which itself lives on. Since an empty
    // object passes the cast above, a second close raises nothing.
    pObject->m_native.SetTarget(nullptr);
    return nullptr;
}

// The user word is ignored, so the error names InputStream even when another class has declared
// this method.
ODObject* InputClose(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    return StreamClose(pContext, pThis, u"InputStream");
}

ODObject* OutputClose(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    // The buffered bytes are written before the file goes, so that a file
    // that refuses them fails the close instead of losing them in silence;
    // the stream is closed either way.
    auto* pBuffered = pThis != nullptr ? odGetEngine<SSystem::SBufferedFile>(pThis) : nullptr;
    // Flush gives 0 on success. After an earlier close there is no engine object to find, so
    // nothing is flushed and a repeated close does not fail. The result is kept because the error
    // is raised only after the stream is detached.
    const bool bFailed = pBuffered != nullptr && pBuffered->Flush() != 0;
    ODObject* pResult = StreamClose(pContext, pThis, u"OutputStream");
    if (bFailed) {
        pContext->ThrowError(u"close に失敗しました", kStreamIOException);
    }
    return pResult;
}

// The marked position is kept as a member of the script object, not in the file object. InputMark
// writes it and InputReset reads it, so both must use this one name.
constexpr const char16_t* kStreamMarkMember = u"@mark";

ODObject* InputMark(ODContext* pContext, void* pUser, ODObject* pThis, ODObject**, int32_t) {
    SFileInterface* pFile = InputThis(pContext, pUser, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    ODObject* pObject = pThis->Dereference();
    const int64_t nPosition = static_cast<int64_t>(pFile->GetPosition());
    ODObject* pMark = pObject->GetMember(pContext, kStreamMarkMember);
    if (pMark != nullptr) {
        // GetMember hands over a reference that has to be given back; here only the member's
        // existence mattered. The member is then overwritten, so a stream has one mark, the
        // latest. The readlimit argument is not looked at.
        pContext->ReleaseObject(pMark);
        pObject->SetMemberInteger(pContext, kStreamMarkMember, nPosition);
    } else {
        // A failed lookup may leave an exception behind. It is cleared because having no mark yet
        // is the normal case on the first call, and the script would otherwise see an error from
        // mark.
        if (pContext->GetException() != nullptr) {
            pContext->ClearException();
        }
        pObject->DefineMemberInteger(pContext, kStreamMarkMember, nPosition, 0);
    }
    return nullptr;
}

ODObject* InputReset(ODContext* pContext, void* pUser, ODObject* pThis, ODObject**, int32_t) {
    SFileInterface* pFile = InputThis(pContext, pUser, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    ODObject* pMark = pThis->Dereference()->GetMember(pContext, kStreamMarkMember);
    // Without an earlier mark, reset does nothing and raises nothing: the position stays where it
    // is.
    if (pMark == nullptr) {
        if (pContext->GetException() != nullptr) {
            pContext->ClearException();
        }
        return nullptr;
    }
    int64_t nPosition = 0;
    ODObject* pValue = pMark->Dereference();
    // The seek is made only when the member really holds an integer, since a value of another kind
    // gives no position. The mark is kept, so reset can return to it repeatedly.
    if (pValue != nullptr && pValue->GetInteger(nPosition)) {
        pFile->Seek(nPosition, SSystem::SFILE_SEEK_BEGIN);
    }
    // Released only after the value has been read, because pValue is reached through pMark.
    pContext->ReleaseObject(pMark);
    return nullptr;
}

ODObject* InputMarkSupported(ODContext* pContext, void* pUser, ODObject* pThis, ODObject**,
                             int32_t) {
    SFileInterface* pFile = InputThis(pContext, pUser, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    // Marking works by remembering a position and seeking back to it, so it is supported exactly
    // when the file can seek.
    return odNewBoolean(pContext, pFile->IsSeekable());
}

// The typed reads: size, name and how the bytes become a value.
enum StreamValueKind : int32_t {
    // The integer writes use kindSigned throughout, since the low bytes are the same for either
    // sign. kindUnsigned occurs only in reads, where it decides whether the top bit is extended.
    kindBoolean,
    kindSigned,
    kindUnsigned,
    kindFloat,
    kindDouble,
};

struct StreamTypedRead {
    const char16_t* pwszName;
    // From 1 to 8: the bytes go into an 8-byte buffer, and the sign extension shifts by 64 - 8 *
    // nBytes, which would be an invalid shift of 64 for 0.
    uint32_t nBytes;
    StreamValueKind kind;
    // The integer width given to NewInteger; 0 in the boolean and floating-point records, whose
    // cases do not use it.
    int32_t nWidth;
};

ODObject* StreamReadTyped(ODContext* pContext, void* pUser, ODObject* pThis,
                          const StreamTypedRead& read) {
    SSystem::SInputStream* pFile = InputReader(pContext, pUser, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    uint8_t bytes[8] = {};
    if (!StreamReadValue(pContext, pFile, bytes, read.nBytes, read.pwszName)) {
        return nullptr;
    }
    const uint64_t nBits = StreamLittleEndian(bytes, read.nBytes);
    switch (read.kind) {
        case kindBoolean:
            // A nonzero byte of whatever value is true, not just the 1 that writeBoolean writes.
            return pContext->NewBoolean(nBits != 0);
        case kindFloat: {
            float rValue = 0;
            const uint32_t n32 = static_cast<uint32_t>(nBits);
            // The bit pattern is copied, not converted: the bytes 00 00 80 3F give 1.0, where a
            // cast would turn the integer 0x3F800000 into a large number.
            std::memcpy(&rValue, &n32, sizeof(rValue));
            return pContext->NewNumber(rValue);
        }
        case kindDouble: {
            double rValue = 0;
            std::memcpy(&rValue, &nBits, sizeof(rValue));
            return pContext->NewNumber(rValue);
        }
        case kindSigned: {
            // Moves the value's top bit to bit 63 and back, so the right shift fills in the sign.
            // For readShort and the bytes FE FF the shift is 48: 0xFFFE becomes 0xFFFE000000000000
            // and then -2. For 8 bytes the shift is 0 and the value stays as it is.
            const uint32_t nShift = 64 - 8 * read.nBytes;
            const int64_t nValue = static_cast<int64_t>(nBits << nShift) >> nShift;
            return pContext->NewInteger(nValue, read.nWidth);
        }
        // No extension: FE FF gives 65534 as a char. The records of this kind have at most 2
        // bytes, so the cast to a signed 64-bit value cannot turn them negative.
        case kindUnsigned:
            return pContext->NewInteger(static_cast<int64_t>(nBits), read.nWidth);
    }
    return nullptr;
}

// The record is a template argument because the method table holds plain function pointers of one
// signature, and the user word is already taken by the class name. Each record thus gets a
// function of its own to point at.
template <const StreamTypedRead& kRead>
ODObject* InputReadTyped(ODContext* pContext, void* pUser, ODObject* pThis, ODObject**, int32_t) {
    return StreamReadTyped(pContext, pUser, pThis, kRead);
}

constexpr StreamTypedRead kReadBoolean = {u"readBoolean", 1, kindBoolean, 0};
constexpr StreamTypedRead kReadByte = {u"readByte", 1, kindSigned, ODInteger::widthS8};
constexpr StreamTypedRead kReadChar = {u"readChar", 2, kindUnsigned, ODInteger::widthU16};
constexpr StreamTypedRead kReadShort = {u"readShort", 2, kindSigned, ODInteger::widthS16};
constexpr StreamTypedRead kReadInt = {u"readInt", 4, kindSigned, ODInteger::widthS32};
constexpr StreamTypedRead kReadLong = {u"readLong", 8, kindSigned, ODInteger::widthS64};
// Reads the same single byte as readByte but without sign and as a 32-bit integer, so C8 gives 200
// here and -56 there. readUnsignedShort stands to readShort in the same way.
constexpr StreamTypedRead kReadUnsignedByte = {u"readUnsignedByte", 1, kindUnsigned,
                                               ODInteger::widthS32};
constexpr StreamTypedRead kReadUnsignedShort = {u"readUnsignedShort", 2, kindUnsigned,
                                                ODInteger::widthS32};
constexpr StreamTypedRead kReadFloat = {u"readFloat", 4, kindFloat, 0};
constexpr StreamTypedRead kReadDouble = {u"readDouble", 8, kindDouble, 0};

ODObject* InputReadLine(ODContext* pContext, void* pUser, ODObject* pThis, ODObject**, int32_t) {
    SFileInterface* pFile = InputThis(pContext, pUser, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    // ReadLine belongs to the buffered file, so a this that holds some other kind of file passes
    // the first check and is refused here.
    auto* pBuffered = vslDynamicCast<SSystem::SBufferedFile>(pFile);
    if (pBuffered == nullptr) {
        odThrowThisText(pContext, u"readLine の this が InputStream ではありません");
        return nullptr;
    }
    SString strLine;
    // Nothing read means the end of the data, and the script gets null. An empty line still has
    // its line ending at this point and gives an empty text, so a loop until null does not stop at
    // it.
    if (pBuffered->ReadLine(strLine) == 0) {
        return nullptr;
    }
    uint32_t nLength = strLine.GetLength();
    const char16_t* p = strLine.GetText();
    // Takes off one line ending and no more, testing the pair first so that a '\r' before '\n'
    // does not stay behind. "ab\r\n" goes from length 4 to 2 and "ab\n" from 3 to 2; a last line
    // without an ending is kept whole.
    if (nLength >= 2 && p[nLength - 2] == u'\r' && p[nLength - 1] == u'\n') {
        nLength -= 2;
    } else if (nLength >= 1 && (p[nLength - 1] == u'\n' || p[nLength - 1] == u'\r')) {
        nLength -= 1;
    }
    return pContext->NewString(SString(p, static_cast<int>(nLength)));
}

ODObject* InputReadUTF(ODContext* pContext, void* pUser, ODObject* pThis, ODObject**, int32_t) {
    SSystem::SInputStream* pFile = InputReader(pContext, pUser, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    // The counterpart of writeUTF: a 4-byte little-endian count of encoded bytes, then those
    // bytes. The count is not a number of characters.
    uint8_t count[4];
    if (!StreamReadValue(pContext, pFile, count, 4, u"readUTF")) {
        return nullptr;
    }
    const uint64_t nCount = StreamLittleEndian(count, 4);
    // The count comes from the file: the text grows with the bytes that
    // actually arrive, never by the count before they are there.
    SSystem::SArray<uint8_t> bytes;
    uint64_t nHave = 0;
    // A count beyond INT32_MAX is refused before a byte of the text is read, because the decoder
    // takes its length as an int. Only the 4 count bytes are consumed then.
    bool bShort = nCount > static_cast<uint64_t>(INT32_MAX);
    while (!bShort && nHave < nCount) {
        uint64_t nStep = nCount - nHave;
        // A step may be as large as what has already arrived, and at least kStreamChunk, so the
        // buffer at most doubles once past the first chunk. A count of 300000 is read as 65536,
        // 65536, 131072 and 37856 bytes; a false huge count fails after one step if the data ends
        // there.
        const uint64_t nLimit = nHave > kStreamChunk ? nHave : kStreamChunk;
        if (nStep > nLimit) {
            nStep = nLimit;
        }
        bytes.SetCount(static_cast<uint32_t>(nHave + nStep));
        // The data pointer is fetched anew after SetCount, since growing may have moved the array.
        const uint32_t nRead =
            StreamReadFully(pFile, bytes.GetData() + nHave, static_cast<uint32_t>(nStep));
        nHave += nRead;
        bShort = nRead < nStep;
    }
    if (bShort) {
        pContext->ThrowError(u"readUTF が失敗しました", kStreamIOException);
        return nullptr;
    }
    SString strText;
    // A count of 0 is a valid empty text; decoding is left out because the array has no bytes to
    // point at.
    if (nCount != 0) {
        SSystem::vslDecodeText(strText, 1, bytes.GetData(), static_cast<int>(nCount));
    }
    return pContext->NewString(strText);
}

// --- writing ---

ODObject* OutputWriteBuffer(ODContext* pContext, void* pUser, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    SSystem::SOutputStream* pFile = OutputWriter(pContext, pUser, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    uint32_t nLength = 0;
    bool bFailed = false;
    uint8_t* pData =
        StreamTransferBytes(pContext, ppArgs, nArgCount, kStreamWriteTexts, &nLength, &bFailed);
    // Null without the flag is a len of 0: nothing is written and nothing raised. With the flag
    // the exception is already set.
    if (!bFailed && pData != nullptr) {
        StreamWriteBytes(pContext, pFile, pData, nLength, u"write");
    }
    return nullptr;
}

ODObject* OutputWriteInt(ODContext* pContext, void* pUser, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    SSystem::SOutputStream* pFile = OutputWriter(pContext, pUser, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    // Only the low 8 bits are written, as in the array forms: 256 writes 0 and -1 writes 255.
    const uint8_t nByte = static_cast<uint8_t>(odArgInteger(ppArgs, nArgCount, 0, 0));
    StreamWriteBytes(pContext, pFile, &nByte, 1, u"write");
    return nullptr;
}

ODObject* OutputWriteArray(ODContext* pContext, void* pUser, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    SSystem::SOutputStream* pFile = OutputWriter(pContext, pUser, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    ODArray* pArray = StreamArrayArgument(pContext, ppArgs, nArgCount, kStreamWriteTexts);
    if (pArray == nullptr) {
        return nullptr;
    }
    // An array of open length has no declared length to write up to, so the script has to name the
    // part it wants through the form with off and len.
    if (pArray->GetMaxLengthValue() == kODArrayDefaultMaxLength) {
        pContext->ThrowError(kStreamWriteTexts.pwszOpenLength);
        return nullptr;
    }
    // Writes the declared length, not just the stored elements. An item that gives no integer
    // still takes up one byte, as 0, so the output length does not depend on what was stored.
    StreamWriteFromArray(pContext, pFile, pArray, 0, pArray->GetMaxLengthValue());
    return nullptr;
}

ODObject* OutputWriteArrayRange(ODContext* pContext, void* pUser, ODObject* pThis,
                                ODObject** ppArgs, int32_t nArgCount) {
    SSystem::SOutputStream* pFile = OutputWriter(pContext, pUser, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    ODArray* pArray = StreamArrayArgument(pContext, ppArgs, nArgCount, kStreamWriteTexts);
    if (pArray == nullptr) {
        return nullptr;
    }
    // An array of open length holds only the elements stored in it: the
    // range must lie among those (no invented zeros past them).
    const uint64_t nLength = pArray->GetMaxLengthValue() == kODArrayDefaultMaxLength
                                 ? pArray->GetLength()
                                 : pArray->GetMaxLengthValue();
    int64_t nOff = 0;
    int64_t nLen = 0;
    // With three elements stored in an array of open length, off 1 and len 2 pass, while off 1 and
    // len 3 end at 4 and raise before a byte is written.
    if (StreamCheckRange(pContext, ppArgs, nArgCount, nLength, kStreamWriteTexts, &nOff, &nLen)) {
        StreamWriteFromArray(pContext, pFile, pArray, nOff, nLen);
    }
    return nullptr;
}

ODObject* OutputFlush(ODContext* pContext, void* pUser, ODObject* pThis, ODObject**, int32_t) {
    SFileInterface* pFile = OutputThis(pContext, pUser, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    // Only a buffered file has bytes to flush. Another kind of file passes the check above but is
    // refused here with an error naming the method.
    auto* pBuffered = vslDynamicCast<SSystem::SBufferedFile>(pFile);
    if (pBuffered == nullptr) {
        odThrowThisText(pContext, u"OutputStream.flush の this が OutputStream ではありません");
        return nullptr;
    }
    if (pBuffered->Flush() != 0) {
        pContext->ThrowError(u"flush に失敗しました", kStreamIOException);
    }
    return nullptr;
}

// The typed writes: size, name and whether the value is a number.
struct StreamTypedWrite {
    const char16_t* pwszName;
    // At most 8, the size of the buffer in StreamWriteValue.
    uint32_t nBytes;
    StreamValueKind kind;
};

ODObject* StreamWriteTyped(ODContext* pContext, void* pUser, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount, const StreamTypedWrite& write) {
    SSystem::SOutputStream* pFile = OutputWriter(pContext, pUser, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    uint64_t nBits = 0;
    switch (write.kind) {
        case kindBoolean:
            nBits = odArgBoolean(ppArgs, nArgCount, 0, false) ? 1 : 0;
            break;
        case kindFloat: {
            // Narrowed to float before its bits are taken, so the 4 bytes hold a rounded value:
            // 0.1 read back with readFloat is not exactly the double 0.1.
            const float rValue = static_cast<float>(odArgNumber(ppArgs, nArgCount, 0, 0.0));
            uint32_t n32 = 0;
            std::memcpy(&n32, &rValue, sizeof(n32));
            nBits = n32;
            break;
        }
        case kindDouble: {
            const double rValue = odArgNumber(ppArgs, nArgCount, 0, 0.0);
            std::memcpy(&nBits, &rValue, sizeof(nBits));
            break;
        }
        default:
            // The full 64-bit integer is passed on and StreamWriteValue drops what does not fit,
            // with no range error: writeShort of 70000 (0x11170) writes 70 11, which reads back as
            // 4464.
            nBits = static_cast<uint64_t>(odArgInteger(ppArgs, nArgCount, 0, 0));
            break;
    }
    StreamWriteValue(pContext, pFile, nBits, write.nBytes, write.pwszName);
    return nullptr;
}

template <const StreamTypedWrite& kWrite>
ODObject* OutputWriteTyped(ODContext* pContext, void* pUser, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    return StreamWriteTyped(pContext, pUser, pThis, ppArgs, nArgCount, kWrite);
}

// The sizes must stay equal to those of the read records with the matching names, or data written
// by one side is misread by the other.
constexpr StreamTypedWrite kWriteBoolean = {u"writeBoolean", 1, kindBoolean};
constexpr StreamTypedWrite kWriteByte = {u"writeByte", 1, kindSigned};
constexpr StreamTypedWrite kWriteShort = {u"writeShort", 2, kindSigned};
constexpr StreamTypedWrite kWriteChar = {u"writeChar", 2, kindSigned};
constexpr StreamTypedWrite kWriteInt = {u"writeInt", 4, kindSigned};
constexpr StreamTypedWrite kWriteLong = {u"writeLong", 8, kindSigned};
constexpr StreamTypedWrite kWriteFloat = {u"writeFloat", 4, kindFloat};
constexpr StreamTypedWrite kWriteDouble = {u"writeDouble", 8, kindDouble};

ODObject* OutputWriteChars(ODContext* pContext, void* pUser, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    SSystem::SOutputStream* pFile = OutputWriter(pContext, pUser, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    SString strText;
    odArgString(ppArgs, nArgCount, 0, strText);
    SSystem::SArray<uint8_t> bytes;
    // Two bytes for each UTF-16 unit, so a character outside the basic plane takes four. No count
    // is written ahead of them, so a reader has to know the length by other means; "A" becomes 41
    // 00.
    bytes.SetCount(strText.GetLength() * 2);
    const char16_t* p = strText.GetText();
    for (uint32_t i = 0; i < strText.GetLength(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(p[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(p[i] >> 8);
    }
    StreamWriteBytes(pContext, pFile, bytes.GetData(), bytes.GetLength(), u"writeChars");
    return nullptr;
}

ODObject* OutputWriteUTF(ODContext* pContext, void* pUser, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    SSystem::SOutputStream* pFile = OutputWriter(pContext, pUser, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    SString strText;
    odArgString(ppArgs, nArgCount, 0, strText);
    SSystem::SArray<uint8_t> bytes;
    // The text is encoded first because the count that goes ahead of it is one of encoded bytes,
    // which is known only afterwards.
    const uint32_t nBytes =
        SSystem::vslEncodeText(bytes, 1, strText.GetText(), static_cast<int>(strText.GetLength()));
    uint8_t count[4];
    for (uint32_t i = 0; i < 4; ++i) {
        // Low byte first, as readUTF expects it: 300 bytes of text give the count 2C 01 00 00.
        count[i] = static_cast<uint8_t>(nBytes >> (8 * i));
    }
    // A short write of the count is not reported; the text's is.
    pFile->Write(count, 4);
    StreamWriteBytes(pContext, pFile, bytes.GetData(), nBytes, u"writeUTF");
    return nullptr;
}

ODObject* OutputPrintf(ODContext* pContext, void* pUser, ODObject* pThis, ODObject** ppArgs,
                       int32_t nArgCount) {
    SSystem::SOutputStream* pFile = OutputWriter(pContext, pUser, pThis);
    // A call without arguments writes nothing and returns null without an exception. It also keeps
    // ppArgs + 1 and nArgCount - 1 below from describing a negative list.
    if (pFile == nullptr || nArgCount <= 0) {
        return nullptr;
    }
    SString strFormat;
    odArgString(ppArgs, nArgCount, 0, strFormat);
    SString strText;
    pContext->FormatText(strText, strFormat.GetText(), ppArgs + 1, nArgCount - 1);
    SSystem::SArray<uint8_t> bytes;
    const uint32_t nBytes =
        SSystem::vslEncodeText(bytes, 1, strText.GetText(), static_cast<int>(strText.GetLength()));
    if (!StreamWriteBytes(pContext, pFile, bytes.GetData(), nBytes, u"printf")) {
        return nullptr;
    }
    // The result is handed to the caller as a reference of its own, so this needs one more before
    // it is returned. Returning the stream lets a script chain further calls on it.
    ODObject::AddRef(pThis);
    return pThis;
}

constexpr ODNativeMethodEntry kInputConstructors[] = {
    {u"<init>", nullptr, u"String path", &InputConstruct, kODMethodPlain},
    {u"<init>", nullptr, u"File file", &InputConstruct, kODMethodPlain},
};

// The two buffer forms share one function, as StreamTransferBytes tells an ArrayBuffer from a
// typed pointer by itself. An entry added here also reaches the classes served by
// odDeclareStreamTransferMethods unless its name is excluded there.
constexpr ODNativeMethodEntry kInputMethods[] = {
    {u"read", u"int", u"Uint8Pointer b, int off, int len", &InputReadBuffer, kODMethodPlain},
    {u"read", u"int", u"ArrayBuffer b, int off, int len", &InputReadBuffer, kODMethodPlain},
    {u"read", u"int", u"", &InputReadByte0, kODMethodPlain},
    {u"read", u"int", u"byte[] b", &InputReadArray, kODMethodPlain},
    {u"read", u"int", u"byte[] b, int off, int len", &InputReadArrayRange, kODMethodPlain},
    {u"skip", u"long", u"long n", &InputSkip, kODMethodPlain},
    {u"available", u"int", u"", &InputAvailable, kODMethodPlain},
    {u"close", nullptr, u"", &InputClose, kODMethodPlain},
    {u"mark", nullptr, u"int readlimit", &InputMark, kODMethodPlain},
    {u"reset", nullptr, u"", &InputReset, kODMethodPlain},
    {u"markSupported", u"boolean", u"", &InputMarkSupported, kODMethodPlain},
    {u"readBoolean", u"boolean", u"", &InputReadTyped<kReadBoolean>, kODMethodPlain},
    {u"readByte", u"byte", u"", &InputReadTyped<kReadByte>, kODMethodPlain},
    {u"readChar", u"char", u"", &InputReadTyped<kReadChar>, kODMethodPlain},
    {u"readShort", u"short", u"", &InputReadTyped<kReadShort>, kODMethodPlain},
    {u"readInt", u"int", u"", &InputReadTyped<kReadInt>, kODMethodPlain},
    {u"readLong", u"long", u"", &InputReadTyped<kReadLong>, kODMethodPlain},
    {u"readUnsignedByte", u"int", u"", &InputReadTyped<kReadUnsignedByte>, kODMethodPlain},
    {u"readUnsignedShort", u"int", u"", &InputReadTyped<kReadUnsignedShort>, kODMethodPlain},
    {u"readFloat", u"float", u"", &InputReadTyped<kReadFloat>, kODMethodPlain},
    {u"readDouble", u"double", u"", &InputReadTyped<kReadDouble>, kODMethodPlain},
    {u"readLine", u"String", u"", &InputReadLine, kODMethodPlain},
    {u"readUTF", u"String", u"", &InputReadUTF, kODMethodPlain},
};

constexpr ODNativeMethodEntry kOutputConstructors[] = {
    {u"<init>", nullptr, u"String path", &OutputConstruct, kODMethodPlain},
    {u"<init>", nullptr, u"String path, boolean append", &OutputConstruct, kODMethodPlain},
};

// As with the input table, new entries are passed on to borrowing classes except for the names
// left out there. The return type of printf is this class's own and is replaced for them.
constexpr ODNativeMethodEntry kOutputMethods[] = {
    {u"write", nullptr, u"Uint8Pointer b, int off, int len", &OutputWriteBuffer, kODMethodPlain},
    {u"write", nullptr, u"ArrayBuffer b, int off, int len", &OutputWriteBuffer, kODMethodPlain},
    {u"write", nullptr, u"int b", &OutputWriteInt, kODMethodPlain},
    {u"write", nullptr, u"byte[] b", &OutputWriteArray, kODMethodPlain},
    {u"write", nullptr, u"byte[] b, int off, int len", &OutputWriteArrayRange, kODMethodPlain},
    {u"flush", nullptr, u"", &OutputFlush, kODMethodPlain},
    {u"close", nullptr, u"", &OutputClose, kODMethodPlain},
    {u"writeBoolean", nullptr, u"boolean v", &OutputWriteTyped<kWriteBoolean>, kODMethodPlain},
    {u"writeByte", nullptr, u"int v", &OutputWriteTyped<kWriteByte>, kODMethodPlain},
    {u"writeShort", nullptr, u"int v", &OutputWriteTyped<kWriteShort>, kODMethodPlain},
    {u"writeChar", nullptr, u"int v", &OutputWriteTyped<kWriteChar>, kODMethodPlain},
    {u"writeInt", nullptr, u"int v", &OutputWriteTyped<kWriteInt>, kODMethodPlain},
    {u"writeLong", nullptr, u"long v", &OutputWriteTyped<kWriteLong>, kODMethodPlain},
    {u"writeFloat", nullptr, u"float v", &OutputWriteTyped<kWriteFloat>, kODMethodPlain},
    {u"writeDouble", nullptr, u"double v", &OutputWriteTyped<kWriteDouble>, kODMethodPlain},
    {u"writeChars", nullptr, u"String s", &OutputWriteChars, kODMethodPlain},
    {u"writeUTF", nullptr, u"String s", &OutputWriteUTF, kODMethodPlain},
    {u"printf", u"OutputStream", u"String fmt, ...", &OutputPrintf, kODMethodPlain},
};

// Takes a span so that both the fixed tables and the list put together by
// odDeclareStreamTransferMethods can be declared the same way.
uint32_t StreamDeclare(ODClass* pClass, ODContext* pContext,
                       std::span<const ODNativeMethodEntry> methods) {
    ODClassDeclaration declaration;
    declaration.methods = methods;
    return odDeclareClassMembers(pClass, pContext, declaration);
}

}  // namespace

// Sets no user word on the methods, so their this errors speak of InputStream even when pClass is
// another class. The constructors are left out and have to come from that class.
uint32_t odDeclareInputStreamMethods(ODClass* pClass, ODContext* pContext) {
    return StreamDeclare(pClass, pContext, kInputMethods);
}

uint32_t odDeclareOutputStreamMethods(ODClass* pClass, ODContext* pContext) {
    return StreamDeclare(pClass, pContext, kOutputMethods);
}

uint32_t odDeclareStreamTransferMethods(ODClass* pClass, ODContext* pContext,
                                        const char16_t* pwszThisClass,
                                        const char16_t* pwszPrintfReturn) {
    // The reads: the five read forms, the typed reads, readUTF; the writes:
    // the five write forms, the typed writes, writeChars, writeUTF, printf.
    std::vector<ODNativeMethodEntry> methods;
    for (const ODNativeMethodEntry& entry : kInputMethods) {
        const SString strName(entry.pwszName);
        // What is left out either needs a file (skip, mark, reset, markSupported, readLine) or has
        // a fixed answer or effect tied to the stream class (available, close). The methods kept
        // go through InputReader, so they work on a plain SInputStream.
        if (strName != u"skip" && strName != u"available" && strName != u"close" &&
            strName != u"mark" && strName != u"reset" && strName != u"markSupported" &&
            strName != u"readLine") {
            methods.push_back(entry);
        }
    }
    for (const ODNativeMethodEntry& entry : kOutputMethods) {
        const SString strName(entry.pwszName);
        // flush needs a buffered file and close belongs to the stream's own class; the writes kept
        // go through OutputWriter and need only an SOutputStream.
        if (strName == u"flush" || strName == u"close") {
            continue;
        }
        methods.push_back(entry);
        if (strName == u"printf") {
            // Changes the copy in the list, not the shared table. printf returns its this, which
            // here is an object of the borrowing class, so the declared type has to follow.
            methods.back().pwszReturnType = pwszPrintfReturn;
        }
    }
    // The declaration has to come before the loop below, which looks for the prototypes it creates
    // in order to set their user word.
    const uint32_t nDeclared = StreamDeclare(pClass, pContext, methods);
    // Each overload declared here names the class in its this error.
    for (uint32_t i = 0; pClass != nullptr && i < pClass->m_methods.GetCount(); ++i) {
        // The inherited methods are made this class's own before they change.
        ODObject* pMethod = pClass->GetOwnMethodAt(i);
        auto* pFunction = pMethod != nullptr ? vslDynamicCast<ODFunctionObject>(pMethod) : nullptr;
        for (uint32_t k = 0; pFunction != nullptr && k < pFunction->GetPrototypeCount(); ++k) {
            ODFunctionPrototype* pPrototype = pFunction->GetPrototype(k);
            // A prototype that already has a user word keeps it, so names set by an earlier
            // declaration are not overwritten.
            if (pPrototype == nullptr || pPrototype->m_pUserData != nullptr) {
                continue;
            }
            for (const ODNativeMethodEntry& entry : methods) {
                // Matched by native function, not by name: a method that the class defines under
                // the same name with its own function, say its own read, is left alone.
                if (entry.pfnNative == pPrototype->m_pfnNative) {
                    // The pointer itself is stored, not a copy of the text, so pwszThisClass must
                    // stay valid as long as the prototypes do; a string literal does. InputThis,
                    // InputReader and their output counterparts cast it back.
                    pPrototype->m_pUserData = const_cast<char16_t*>(pwszThisClass);
                    break;
                }
            }
        }
    }
    return nDeclared;
}

// --- ODInputStreamClass ---

ODInputStreamClass::ODInputStreamClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODInputStreamClass::~ODInputStreamClass() = default;

SFileInterface* ODInputStreamClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    // The narrower check: the engine object must be a file, since the callers seek, ask for the
    // position or look for a buffered file.
    return odCheckThis<SFileInterface>(pContext, pThis, u"InputStream");
}

SSystem::SInputStream* ODInputStreamClass::CheckReader(ODContext* pContext, ODObject* pThis) {
    // The wider check: an SInputStream is enough, so streams that cannot seek pass as well. A null
    // this is caught before the lookup and gives the same error.
    auto* pStream = pThis != nullptr ? odGetEngine<SSystem::SInputStream>(pThis) : nullptr;
    if (pStream == nullptr) {
        odThrowThisError(pContext, u"InputStream");
    }
    return pStream;
}

void ODInputStreamClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    // The constructors are declared only here and not in odDeclareInputStreamMethods, because they
    // open a file by path, which a class that borrows the methods need not do.
    StreamDeclare(this, pContext, kInputConstructors);
    odDeclareInputStreamMethods(this, pContext);
}

// --- ODOutputStreamClass ---

ODOutputStreamClass::ODOutputStreamClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODOutputStreamClass::~ODOutputStreamClass() = default;

SFileInterface* ODOutputStreamClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    // For flush, which has to find the buffered file behind this; the writes use CheckWriter.
    return odCheckThis<SFileInterface>(pContext, pThis, u"OutputStream");
}

SSystem::SOutputStream* ODOutputStreamClass::CheckWriter(ODContext* pContext, ODObject* pThis) {
    // Takes a bare SOutputStream, so the write methods also serve streams that are no files. Null
    // means the error is already raised.
    auto* pStream = pThis != nullptr ? odGetEngine<SSystem::SOutputStream>(pThis) : nullptr;
    if (pStream == nullptr) {
        odThrowThisError(pContext, u"OutputStream");
    }
    return pStream;
}

void ODOutputStreamClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    // As on the input side, constructors stay with this class and the methods come from the
    // function that other classes can call too.
    StreamDeclare(this, pContext, kOutputConstructors);
    odDeclareOutputStreamMethods(this, pContext);
}

}  // namespace Ondrel
