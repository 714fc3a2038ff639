// "RandomAccessFile" and "SmartBufferFile": opening by mode, line reading at
// the file's own position, position and length, and the stream views.
#include "common/script_classes/system/od_random_access_file_class.h"

#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/base/vsl_object.h"
#include "common/script/od_arg_list.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_native_object.h"
#include "common/script/od_string.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/system/od_read_ahead_file.h"
#include "common/script_classes/system/od_stream_classes.h"
#include "common/system/s_buffered_file.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "common/system/s_text_encoding.h"

VSL_IMPLEMENT_DYNAMIC(Ondrel::ODRandomAccessFileClass, "Ondrel::ODRandomAccessFileClass",
                      Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSmartBufferFileClass, "Ondrel::ODSmartBufferFileClass",
                      Ondrel::ODClass)

namespace Ondrel {

using SSystem::SFileInterface;
using SSystem::SString;

namespace {

constexpr const char16_t* kRandomAccessName = u"RandomAccessFile";
// Bytes read per step by readLine on a file that can seek back.
constexpr uint32_t kRandomAccessLineChunk = 256;

// `this` as a native object (the constructor's and close's only test).
ODNativeObject* RandomAccessNative(ODObject* pThis) {
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    return pTarget != nullptr ? vslDynamicCast<ODNativeObject>(pTarget) : nullptr;
}

// The read-ahead file under `this`, or null. The usual object (a native
// object whose holder holds a read-ahead file) is recognised by the exact
// class of each of the three, which is all the general unwrap below
// would find; anything else goes through it.
ODReadAheadFile* RandomAccessAheadThis(ODObject* pThis) {
    if (pThis != nullptr && pThis->GetRuntimeClass() == &ODNativeObject::m_RuntimeClass) {
        SSystem::SObject* pTarget = static_cast<ODNativeObject*>(pThis)->m_native.GetTarget();
        if (pTarget != nullptr &&
            pTarget->GetRuntimeClass() == &SSystem::SSmartObject::m_RuntimeClass) {
            SSystem::SObject* pHeld =
                static_cast<SSystem::SSmartObject*>(pTarget)->GetHeldSObject();
            if (pHeld != nullptr && pHeld->GetRuntimeClass() == &ODReadAheadFile::m_RuntimeClass) {
                return static_cast<ODReadAheadFile*>(pHeld);
            }
        }
    }
    return odGetNative<ODReadAheadFile>(pThis);
}

ODObject* RandomAccessConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount) {
    ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, kRandomAccessName);
    if (pObject == nullptr) {
        return nullptr;
    }
    ODContext::SArgList args(ppArgs, nArgCount);
    SString strPath;
    SString strMode;
    args.GetString(strPath, 0, nullptr);
    args.GetString(strMode, 1, nullptr);
    uint32_t nMode = 0;
    if (strMode == u"r") {
        nMode = SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ;
    } else if (strMode == u"rw" || strMode == u"rws" || strMode == u"rwd") {
        nMode = SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_WRITE |
                SSystem::SFILE_OPEN_SHARE_READ | SSystem::SFILE_OPEN_SHARE_WRITE;
    } else {
        pContext->ThrowError(u"RandomAccessFile.<init> の mode 引数が不正です",
                             u"IllegalArgumentException");
        return nullptr;
    }
    // An empty path names no file here: the file layer would take it for a
    // standard stream.
    SFileInterface* pFile = nullptr;
    if (!strPath.IsEmpty()) {
        pFile = SSystem::vslOpenFile(strPath.GetText(), nMode);
        if (pFile == nullptr && (nMode & SSystem::SFILE_OPEN_WRITE) != 0) {
            pFile = SSystem::vslOpenFile(
                strPath.GetText(), SSystem::SFILE_OPEN_CREATE | SSystem::SFILE_OPEN_READ |
                                       SSystem::SFILE_OPEN_WRITE | SSystem::SFILE_OPEN_CREATE_DIRS);
        }
    }
    if (pFile == nullptr) {
        SString strText(strPath);
        strText += u" ファイルを開けませんでした";
        pContext->ThrowError(strText.GetText(), u"FileNotFoundException");
        return nullptr;
    }
    // A plain file gets bytes read ahead (the object behaves as the file
    // itself); other files (an archive's entry, an opener's own) stay as
    // they are.
    pFile = odReadAheadPlainFile(pFile);
    odAttachOwned(pObject, static_cast<SSystem::SFileOpener*>(pFile));
    return nullptr;
}

ODObject* RandomAccessClose(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODNativeObject* pObject = RandomAccessNative(pThis);
    if (pObject == nullptr) {
        odThrowThisError(pContext, kRandomAccessName);
        return nullptr;
    }
    pObject->m_native.SetTarget(nullptr);
    return nullptr;
}

// Widens the bytes into units and notes whether any byte was 0 or above 0x7F;
// true when none was. Sixteen or eight bytes a step (the last eight may
// overlap the step before, writing the same units again), the rest one by
// one.
bool RandomAccessWidenAscii(char16_t* __restrict pOut, const uint8_t* __restrict pBytes,
                            uint32_t nBytes) {
    uint32_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // A byte that is 0 or has its high bit set sets its bit of the mask.
    int nFlags = 0;
    for (; i + 16 <= nBytes; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pBytes + i));
        nFlags |= _mm_movemask_epi8(_mm_or_si128(bytes, _mm_cmpeq_epi8(bytes, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + i), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + i + 8), _mm_unpackhi_epi8(bytes, zero));
    }
    if (nBytes >= 8) {
        while (i < nBytes) {
            const uint32_t nAt = nBytes - i >= 8 ? i : nBytes - 8;
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pBytes + nAt));
            // Only the low eight lanes were loaded.
            nFlags |= _mm_movemask_epi8(_mm_or_si128(bytes, _mm_cmpeq_epi8(bytes, zero))) & 0xFF;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + nAt),
                             _mm_unpacklo_epi8(bytes, zero));
            i = nAt + 8;
        }
    }
    if (nFlags != 0) {
        return false;
    }
#endif
    uint8_t nAll = 0;
    uint8_t nMin = 0xFF;
    for (; i < nBytes; ++i) {
        const uint8_t nByte = pBytes[i];
        pOut[i] = nByte;
        nAll |= nByte;
        nMin = nByte < nMin ? nByte : nMin;
    }
    return (nAll & 0x80) == 0 && nMin != 0;
}

// A new String of the line's bytes decoded as UTF-8, written straight into
// the String's text (a pooled String keeps its buffer); bytes 1 to 0x7F are
// the units themselves.
ODObject* RandomAccessNewLine(ODContext* pContext, const uint8_t* pBytes, uint32_t nBytes) {
    // An empty text without a buffer: a pooled String keeps its own.
    static const SString s_strEmpty;
    ODObject* pResult = pContext->NewString(s_strEmpty);
    if (pResult == nullptr || nBytes == 0) {
        return pResult;
    }
    // The context's factory gives a String (type id and object are set
    // together by ODString alone); a factory of a host that gives anything
    // else gets the decoded text.
    if (pResult->m_idType != ODObject::typeString) {
        pContext->ReleaseObject(pResult);
        SString strDecoded;
        SSystem::vslDecodeText(strDecoded, 1, pBytes, static_cast<int>(nBytes));
        return pContext->NewString(strDecoded);
    }
    SString& strLine = static_cast<ODString*>(pResult)->GetValue();
    // Bytes 1 to 0x7F are the units themselves; a line with a byte that is
    // 0 or above 0x7F (or no room for the units) is decoded instead.
    char16_t* pUnits =
        strLine.GetCapacity() > nBytes ? strLine.GetBuffer() : strLine.ReserveBuffer(nBytes);
    if (pUnits != nullptr && strLine.GetCapacity() > nBytes &&
        RandomAccessWidenAscii(pUnits, pBytes, nBytes)) {
        strLine.Resize(nBytes);
    } else {
        SSystem::vslDecodeText(strLine, 1, pBytes, static_cast<int>(nBytes));
    }
    return pResult;
}

// The rest of a line read in place from the bytes a read-ahead file holds,
// after a first step that found no line ending past the bytes it gave (the
// bytes before the first '\n' or '\r'; the position left after "\n",
// "\r\n" or a '\r' followed by anything else, which is where the chunked
// reading below leaves it too). The line's bytes are appended to `line`;
// true when the line is complete, false when the bytes held ran out first
// (the position after the bytes taken), for the chunked reading to go on.
bool RandomAccessReadLineAhead(ODReadAheadFile* pFile, ODReadAheadFile::LineStep step,
                               const uint8_t* pBytes, uint32_t nBytes, std::string& line) {
    for (;;) {
        switch (step) {
            case ODReadAheadFile::lineNone:
                return false;
            case ODReadAheadFile::lineOpen:
                line.append(reinterpret_cast<const char*>(pBytes), nBytes);
                break;
            case ODReadAheadFile::lineReturn: {
                // The byte after the '\r' comes with the next bytes read.
                line.append(reinterpret_cast<const char*>(pBytes), nBytes);
                uint8_t next = 0;
                if (pFile->Read(&next, 1) == 1 && next != '\n') {
                    pFile->Seek(-1, SSystem::SFILE_SEEK_CURRENT);
                }
                return true;
            }
            case ODReadAheadFile::lineEnded:
                line.append(reinterpret_cast<const char*>(pBytes), nBytes);
                return true;
        }
        step = pFile->TakeLineBytes(pBytes, nBytes);
    }
}

// readLine past its first step: a line that goes on beyond the bytes a
// read-ahead file holds (pAhead, whose first step gave `step`), or a file
// without bytes read ahead (pAhead null). Chunks of 256 bytes (1 byte when
// the file cannot seek), the bytes read past the line ending given back by
// seeking.
[[gnu::noinline]] ODObject* RandomAccessReadLineRest(ODContext* pContext, ODObject* pThis,
                                                     ODReadAheadFile* pAhead,
                                                     ODReadAheadFile::LineStep step,
                                                     const uint8_t* pBytes, uint32_t nBytes) {
    SFileInterface* pFile =
        pAhead != nullptr ? pAhead : ODRandomAccessFileClass::CheckThis(pContext, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    std::string line;
    if (pAhead != nullptr && RandomAccessReadLineAhead(pAhead, step, pBytes, nBytes, line)) {
        return RandomAccessNewLine(pContext, reinterpret_cast<const uint8_t*>(line.data()),
                                   static_cast<uint32_t>(line.size()));
    }
    const bool bSeekable = pFile->IsSeekable();
    const uint32_t nChunk = bSeekable ? kRandomAccessLineChunk : 1;
    uint8_t chunk[kRandomAccessLineChunk + 1];
    for (;;) {
        const uint32_t nRead = pFile->Read(chunk, nChunk);
        if (nRead == 0) {
            break;
        }
        uint32_t i = 0;
        while (i < nRead && chunk[i] != '\n' && chunk[i] != '\r') {
            ++i;
        }
        line.append(reinterpret_cast<const char*>(chunk), i);
        if (i == nRead) {
            continue;
        }
        uint32_t nHave = nRead;
        uint32_t nEnd = i + 1;
        if (chunk[i] == '\r') {
            if (i + 1 < nRead) {
                nEnd = chunk[i + 1] == '\n' ? i + 2 : i + 1;
            } else if (pFile->Read(chunk + nRead, 1) == 1) {
                // The byte after a '\r' that ended the chunk: part of the
                // ending when it is '\n', else one byte too many.
                nHave = nRead + 1;
                nEnd = chunk[nRead] == '\n' ? nRead + 1 : nRead;
            }
        }
        if (nHave > nEnd && bSeekable) {
            pFile->Seek(-static_cast<int64_t>(nHave - nEnd), SSystem::SFILE_SEEK_CURRENT);
        }
        break;
    }
    return RandomAccessNewLine(pContext, reinterpret_cast<const uint8_t*>(line.data()),
                               static_cast<uint32_t>(line.size()));
}

// One line at the file's own position: the bytes without the ending, decoded
// as UTF-8; at the end of the data the empty String. Over a read-ahead file
// the bytes are scanned in place, to the same line and position as the
// chunked reading gives; a line that lies whole in the bytes held (the usual
// case) is made straight from them.
ODObject* RandomAccessReadLine(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODReadAheadFile* pAhead = RandomAccessAheadThis(pThis);
    const uint8_t* pBytes = nullptr;
    uint32_t nBytes = 0;
    ODReadAheadFile::LineStep step = ODReadAheadFile::lineNone;
    if (pAhead != nullptr) {
        step = pAhead->TakeLineBytes(pBytes, nBytes);
        if (step == ODReadAheadFile::lineEnded) {
            return RandomAccessNewLine(pContext, pBytes, nBytes);
        }
    }
    return RandomAccessReadLineRest(pContext, pThis, pAhead, step, pBytes, nBytes);
}

ODObject* RandomAccessGetFilePointer(ODContext* pContext, void*, ODObject* pThis, ODObject**,
                                     int32_t) {
    SFileInterface* pFile = ODRandomAccessFileClass::CheckThis(pContext, pThis);
    return pFile != nullptr ? odNewInteger(pContext, static_cast<int64_t>(pFile->GetPosition()))
                            : nullptr;
}

ODObject* RandomAccessLength(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SFileInterface* pFile = ODRandomAccessFileClass::CheckThis(pContext, pThis);
    return pFile != nullptr ? odNewInteger(pContext, static_cast<int64_t>(pFile->GetLength()))
                            : nullptr;
}

ODObject* RandomAccessSeek(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    SFileInterface* pFile = ODRandomAccessFileClass::CheckThis(pContext, pThis);
    if (pFile != nullptr) {
        pFile->Seek(odArgInteger(ppArgs, nArgCount, 0, 0), SSystem::SFILE_SEEK_BEGIN);
    }
    return nullptr;
}

// Cuts or grows the file at the length and keeps the position (which may lie
// past the end afterwards). A file that cannot seek, or a negative length,
// leaves everything as it is.
ODObject* RandomAccessSetLength(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount) {
    SFileInterface* pFile = ODRandomAccessFileClass::CheckThis(pContext, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    const int64_t nLength = odArgInteger(ppArgs, nArgCount, 0, 0);
    if (!pFile->IsSeekable() || nLength < 0) {
        return nullptr;
    }
    const uint64_t nPosition = pFile->GetPosition();
    if (pFile->Seek(nLength, SSystem::SFILE_SEEK_BEGIN) == static_cast<uint64_t>(nLength)) {
        pFile->SetEndOfFile();
    }
    pFile->Seek(static_cast<int64_t>(nPosition), SSystem::SFILE_SEEK_BEGIN);
    return nullptr;
}

// A buffered view of the file as an "InputStream" or "OutputStream". The
// view's buffered file holds this object's holder as its opener, so the file
// lives while the view does even after close; the view also keeps this
// script object alive.
ODObject* RandomAccessView(ODContext* pContext, ODObject* pThis, const char16_t* pwszClass) {
    SFileInterface* pFile = ODRandomAccessFileClass::CheckThis(pContext, pThis);
    if (pFile == nullptr) {
        return nullptr;
    }
    ODNativeObject* pObject = RandomAccessNative(pThis);
    auto* pBuffered = new SSystem::SBufferedFile(pObject->m_native.GetTarget(), pFile, false);
    pBuffered->m_nLineEncoding = 1;
    ODObject* pView =
        odNewNativeObject(pContext, pwszClass, static_cast<SSystem::SFileOpener*>(pBuffered), true);
    auto* pViewObject =
        pView != nullptr ? vslDynamicCast<ODNativeObject>(pView->Dereference()) : nullptr;
    if (pViewObject != nullptr) {
        pViewObject->AddReference(pObject);
    }
    return pView;
}

ODObject* RandomAccessGetInputStream(ODContext* pContext, void*, ODObject* pThis, ODObject**,
                                     int32_t) {
    return RandomAccessView(pContext, pThis, u"InputStream");
}

ODObject* RandomAccessGetOutputStream(ODContext* pContext, void*, ODObject* pThis, ODObject**,
                                      int32_t) {
    return RandomAccessView(pContext, pThis, u"OutputStream");
}

constexpr ODNativeMethodEntry kRandomAccessMethods[] = {
    {u"<init>", nullptr, u"String path, String mode", &RandomAccessConstruct, kODMethodPlain},
    {u"close", nullptr, u"", &RandomAccessClose, kODMethodPlain},
    {u"readLine", u"String", u"", &RandomAccessReadLine, kODMethodPlain},
    {u"getFilePointer", u"long", u"", &RandomAccessGetFilePointer, kODMethodPlain},
    {u"length", u"long", u"", &RandomAccessLength, kODMethodPlain},
    {u"seek", nullptr, u"long pos", &RandomAccessSeek, kODMethodPlain},
    {u"setLength", nullptr, u"long newLength", &RandomAccessSetLength, kODMethodPlain},
    {u"getInputStream", u"InputStream", u"", &RandomAccessGetInputStream, kODMethodPlain},
    {u"getOutputStream", u"OutputStream", u"", &RandomAccessGetOutputStream, kODMethodPlain},
};

ODObject* SmartBufferConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, u"SmartBufferFile");
    if (pObject != nullptr) {
        odAttachOwned(pObject, static_cast<SSystem::SFileOpener*>(new SSystem::SSmartBuffer));
    }
    return nullptr;
}

constexpr ODNativeMethodEntry kSmartBufferMethods[] = {
    {u"<init>", nullptr, u"", &SmartBufferConstruct, kODMethodPlain},
};

}  // namespace

// --- ODRandomAccessFileClass ---

ODRandomAccessFileClass::ODRandomAccessFileClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODRandomAccessFileClass::~ODRandomAccessFileClass() = default;

SFileInterface* ODRandomAccessFileClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<SFileInterface>(pContext, pThis, kRandomAccessName);
}

void ODRandomAccessFileClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.methods = kRandomAccessMethods;
    odDeclareClassMembers(this, pContext, declaration);
    odDeclareStreamTransferMethods(this, pContext, kRandomAccessName, kRandomAccessName);
}

void odInitializeDerivedClass(ODClass* pClass, ODContext* pContext, const char16_t* pwszBase) {
    if (pContext != nullptr) {
        ODClass* pBase = pContext->FindClass(pwszBase);
        if (pBase != nullptr && pBase != pClass) {
            pClass->SetBaseClass(pContext, pBase);
        }
    }
    pClass->DefineMembers(pContext);
    odTouchMethods();
    pClass->m_flagInitialized = 1;
}

// --- ODSmartBufferFileClass ---

ODSmartBufferFileClass::ODSmartBufferFileClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODSmartBufferFileClass::~ODSmartBufferFileClass() = default;

void ODSmartBufferFileClass::Initialize(ODContext* pContext) {
    odInitializeDerivedClass(this, pContext, kRandomAccessName);
}

void ODSmartBufferFileClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.methods = kSmartBufferMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

}  // namespace Ondrel
