// "Runnable" and "Thread": scripts run code on threads of their own.
//
//   class Job extends Runnable { void run() { print("on another thread"); } }
//   Thread t = new Thread(new Job());
//   t.start();                 // run() of the job on a new system thread
//   t.join();                  // waits for its end (join(50): at most 50 ms)
//   Thread.sleep(25);
//   Thread me = Thread.currentThread();
//   Thread.dumpStack();        // the call stack to the debug output
//
// Every script thread runs on a context of its own over the shared machine;
// objects reachable from several threads are not locked by these classes.
// A Thread object runs at most once. A class derived from Thread may define
// run itself.
#pragma once

#include "common/script/od_class.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODObject;
class ODThread;

class QGX_EXPORT ODRunnableClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODRunnableClass)
public:
    ODRunnableClass(ODClass* pClassOfClass, const char16_t* pwszName = u"Runnable");
    ~ODRunnableClass() override;
    // run, declared without a body.
    void DefineMembers(ODContext* pContext) override;
};

class QGX_EXPORT ODThreadClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODThreadClass)
public:
    ODThreadClass(ODClass* pClassOfClass, const char16_t* pwszName = u"Thread");
    ~ODThreadClass() override;
    // A thread object without target as the prototype; then the methods
    // and the static functions.
    void DefineMembers(ODContext* pContext) override;

    // `this` as a thread object, or null after raising the text (unless an
    // exception is pending; a null text raises nothing).
    static ODThread* CheckThis(ODContext* pContext, ODObject* pThis, const char16_t* pwszText);
};

}  // namespace Ondrel
