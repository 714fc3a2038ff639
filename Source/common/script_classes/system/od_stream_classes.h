// "InputStream" and "OutputStream": scripts read and write bytes, typed
// little-endian values and texts through a file interface that the stream
// object owns (a buffered file over the opened file, held by a smart-object
// holder).
//
//   OutputStream out = new OutputStream("save/data.bin");   // emptied
//   out.writeInt(258);                 // 02 01 00 00
//   out.writeUTF("名前");              // 32-bit byte count, UTF-8 bytes
//   out.printf("%d points\n", 12).close();
//   InputStream in = new InputStream(new File("save/data.bin"));
//   int n = in.readInt();
//   String s = in.readUTF();
//
// The method callbacks work on any native object whose engine object is an
// SSystem::SFileInterface; the transfer methods (every read and write form,
// the typed values, readUTF, writeUTF, writeChars, printf, available) on any
// engine SInputStream or SOutputStream, such as the cipher streams, while
// skip, mark, reset, markSupported, readLine and flush need a file. So the
// classes that later wrap other file kinds (random-access files, archives,
// HTTP streams) declare or inherit them: odDeclareInputStreamMethods and
// odDeclareOutputStreamMethods declare the tables on another class.
#pragma once

#include <cstdint>

#include "common/script/od_class.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SFileInterface;
class SInputStream;
class SOutputStream;
}  // namespace SSystem

namespace Ondrel {

class ODContext;
class ODObject;

class QGX_EXPORT ODInputStreamClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODInputStreamClass)
public:
    ODInputStreamClass(ODClass* pClassOfClass, const char16_t* pwszName = u"InputStream");
    ~ODInputStreamClass() override;
    // An empty native object as the prototype; then the methods.
    void DefineMembers(ODContext* pContext) override;

    // The file behind `this`, or null after raising
    // "this が InputStream ではありません" (unless one is pending).
    static SSystem::SFileInterface* CheckThis(ODContext* pContext, ODObject* pThis);
    // The engine stream behind `this` for the transfer methods: any
    // SInputStream (a file, a decrypting stream), or null after the same
    // error.
    static SSystem::SInputStream* CheckReader(ODContext* pContext, ODObject* pThis);
};

class QGX_EXPORT ODOutputStreamClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODOutputStreamClass)
public:
    ODOutputStreamClass(ODClass* pClassOfClass, const char16_t* pwszName = u"OutputStream");
    ~ODOutputStreamClass() override;
    void DefineMembers(ODContext* pContext) override;

    // The file behind `this`, or null after raising
    // "this が OutputStream ではありません" (unless one is pending).
    static SSystem::SFileInterface* CheckThis(ODContext* pContext, ODObject* pThis);
    // The same for the transfer methods: any SOutputStream.
    static SSystem::SOutputStream* CheckWriter(ODContext* pContext, ODObject* pThis);
};

// Declares the reading methods (every `read` form, skip, available, close,
// mark, reset, markSupported, the typed reads, readLine, readUTF) on a class,
// without the constructors. Returns the number declared.
QGX_EXPORT uint32_t odDeclareInputStreamMethods(ODClass* pClass, ODContext* pContext);
// The same for the writing methods (every `write` form, flush, close, the
// typed writes, writeChars, writeUTF, printf).
QGX_EXPORT uint32_t odDeclareOutputStreamMethods(ODClass* pClass, ODContext* pContext);
// The byte transfers and typed values of both directions, for a class that
// reads and writes one file (RandomAccessFile): every `read` form, the typed
// reads and readUTF, then every `write` form, the typed writes, writeChars,
// writeUTF and printf (returning pwszPrintfReturn). Their this error names
// pwszThisClass ("this が RandomAccessFile ではありません"). Returns the number
// declared.
QGX_EXPORT uint32_t odDeclareStreamTransferMethods(ODClass* pClass, ODContext* pContext,
                                                   const char16_t* pwszThisClass,
                                                   const char16_t* pwszPrintfReturn);

}  // namespace Ondrel
