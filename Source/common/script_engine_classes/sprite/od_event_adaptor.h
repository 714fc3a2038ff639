// The event adaptors: objects that are at once a script object and an
// engine listener, so that a script class derived from a listener class
// receives the engine's events.
//
//   class Blink extends SpriteTimer {
//       boolean onTimer(Sprite s, int msecPast) {
//           s.setVisible(!s.isVisible());
//           return false;                 // true: the sprite drops the timer
//       }
//   }
//   Blink blink = new Blink();            // keep it: the sprite does not
//   sprite.addTimer(blink);
//
// A concrete adaptor derives from ODEventAdaptor (its script side, an
// ODGenericObject) and from its engine listener, in this order, so that
// the engine side is destroyed first; its destructor calls
// BeginDestruction with its engine side. Each listener operation it
// overrides calls Dispatch with the method name and the event's arguments:
//   1. a fresh context on the adaptor's machine, without global object;
//   2. the method of that name in the adaptor's class (none: false);
//   3. the arguments built (ODEventArguments::Build);
//   4. the overload chosen for them (none: "関数の呼び出しで引数がプロトタイプ
//      に一致しません" raised in the fresh context, nothing called);
//   5. the call, `this` being the adaptor;
//   6. the result's truth value (no result: false), and the read-back of a
//      record the script filled (ODEventArguments::ReadBack);
//   7. everything released with the context, and any pending exception
//      with it: events never raise script errors (the debug channel shows
//      each place that raised one, once: od_debug_report.h).
// The script reference count owns an adaptor; engine objects hold its
// engine side without keeping it alive. A dispatch holds one more script
// reference for the length of the call, so a script thread that drops the
// last one meanwhile leaves the destruction to the dispatch's end; and a
// destruction waits for the sprite tree's lock and for dispatches that
// entered, then detaches the engine references before anything else goes.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/script/od_generic_object.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODClass;
class ODContext;
class ODObject;
class ODVirtualMachine;

// The arguments of one event.
class ODEventArguments {
public:
    static constexpr int32_t kMaxArguments = 8;
    virtual ~ODEventArguments() = default;
    // Fills ppArgs (up to kMaxArguments new objects, or nulls) and gives
    // their number.
    virtual int32_t Build(ODContext* pContext, ODObject** ppArgs) = 0;
    // After a call that returned a value: reads back what the script filled.
    virtual void ReadBack(ODContext* pContext, ODObject** ppArgs, int32_t nArgCount) {
        static_cast<void>(pContext);
        static_cast<void>(ppArgs);
        static_cast<void>(nArgCount);
    }
};

class QGX_EXPORT ODEventAdaptor : public ODGenericObject {
    VSL_DECLARE_DYNAMIC(ODEventAdaptor)
public:
    // The machine is not counted: the class, whose prototype an adaptor
    // is, lives as long as it.
    ODEventAdaptor(ODVirtualMachine* pVM, ODClass* pClass);
    ~ODEventAdaptor() override;

    ODVirtualMachine* GetVirtualMachine() const { return m_pVM; }

    // Runs the script method of the name for the event (steps above); its
    // truth value, false when nothing was called or the call failed.
    bool Dispatch(const char16_t* pwszMethod, ODEventArguments& arguments);

    // The message of step 4.
    static constexpr const char16_t* kNoPrototype =
        u"関数の呼び出しで引数がプロトタイプに一致しません";

protected:
    // Clone and Duplicate make a new adaptor of this kind and class on the
    // asking context's machine.
    ODGenericObject* NewEmptyCopy(ODContext* pContext) override;
    virtual ODEventAdaptor* NewAdaptor(ODVirtualMachine* pVM, ODClass* pClass) = 0;

    // First step of a concrete adaptor's destructor: waits for the sprite
    // tree's lock and for the dispatches that entered, and detaches every
    // engine reference to the engine side.
    void BeginDestruction(SSystem::SObject* pEngineSide);

private:
    // One script reference more unless the count reached 0 already.
    bool TryRetain();

    ODVirtualMachine* m_pVM;
    std::atomic<int32_t> m_nDispatching{0};
};

}  // namespace Ondrel
