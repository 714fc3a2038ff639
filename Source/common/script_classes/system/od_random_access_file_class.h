// "RandomAccessFile" and "SmartBufferFile": one file read and written at one
// movable position, with no buffer in between (writes reach the file at
// once), and the same over a growable memory buffer.
//
//   RandomAccessFile f = new RandomAccessFile("save/log.txt", "rw");
//   f.seek(f.length());
//   f.printf("%d\n", 42);
//   f.seek(0);
//   String first = f.readLine();      // "" at the end, never null
//   InputStream in = f.getInputStream();   // a buffered view; keeps f alive
//
//   SmartBufferFile m = new SmartBufferFile();
//   m.writeInt(7); m.seek(0); print(m.readInt(), m.length());   // 7 4
//
// Modes: "r" reads; "rw", "rws" and "rwd" read and write, creating the file
// and its missing folders when it does not exist. The typed reads and writes
// are those of InputStream and OutputStream (one implementation).
#pragma once

#include "common/script/od_class.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SFileInterface;
}  // namespace SSystem

namespace Ondrel {

class ODContext;
class ODObject;

class QGX_EXPORT ODRandomAccessFileClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODRandomAccessFileClass)
public:
    ODRandomAccessFileClass(ODClass* pClassOfClass, const char16_t* pwszName = u"RandomAccessFile");
    ~ODRandomAccessFileClass() override;
    // An empty native object as the prototype; then the methods.
    void DefineMembers(ODContext* pContext) override;

    // The file behind `this`, or null after raising
    // "this が RandomAccessFile ではありません" (unless one is pending).
    static SSystem::SFileInterface* CheckThis(ODContext* pContext, ODObject* pThis);
};

// A class deriving from "RandomAccessFile" (found by name): the base is set,
// which inherits its methods, then the class's own members are declared.
// Shared by the classes that derive from it.
QGX_EXPORT void odInitializeDerivedClass(ODClass* pClass, ODContext* pContext,
                                         const char16_t* pwszBase);

class QGX_EXPORT ODSmartBufferFileClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODSmartBufferFileClass)
public:
    ODSmartBufferFileClass(ODClass* pClassOfClass, const char16_t* pwszName = u"SmartBufferFile");
    ~ODSmartBufferFileClass() override;
    // "RandomAccessFile" becomes the base class; then DefineMembers.
    void Initialize(ODContext* pContext) override;
    // An empty native object as the prototype; then the constructor.
    void DefineMembers(ODContext* pContext) override;
};

}  // namespace Ondrel
