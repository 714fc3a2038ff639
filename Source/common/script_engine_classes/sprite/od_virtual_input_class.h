// "VirtualInput": keyboard, mouse and joystick input mapped through a filter
// table and an input map, queued for the script, with a command queue and
// per-joystick button counters.
//
//   VirtualInput vi = new VirtualInput();
//   vi.attachPostListenerToWindow(window);
//   vi.loadPostfilter("keys.xml");
//   VirtualInput.InputEvent ev = new VirtualInput.InputEvent();
//   while (vi.getInputEvent(ev)) { ... }
//   VirtualInput.Command cmd = new VirtualInput.Command();
//   while (vi.getCommand(cmd)) { if (cmd.strID == VirtualInput.Command.AppExit) ... }
//
// The methods that read an InputEvent argument do nothing with a missing or
// null one; getInputEvent and getCommand then return false without taking
// anything from their queue.
#pragma once

#include "common/script/od_class.h"
#include "common/sprite/mglx_virtual_input.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODObject;

class QGX_EXPORT ODVirtualInputClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODVirtualInputClass)
public:
    // "VirtualInput.InputEvent": typeDevice, numDevice, codeKey, strCommand.
    class QGX_EXPORT InputEventClass : public ODClass {
        VSL_DECLARE_DYNAMIC(InputEventClass)
    public:
        InputEventClass(ODClass* pClassOfClass, const char16_t* pwszName);
        ~InputEventClass() override;
        void DefineMembers(ODContext* pContext) override;
    };
    // "VirtualInput.Command": strFullID, strID, nParam, nCode, nPriority,
    // fOverwritable, and the command-id constants.
    class QGX_EXPORT CommandClass : public ODClass {
        VSL_DECLARE_DYNAMIC(CommandClass)
    public:
        CommandClass(ODClass* pClassOfClass, const char16_t* pwszName);
        ~CommandClass() override;
        void DefineMembers(ODContext* pContext) override;
    };

    explicit ODVirtualInputClass(ODClass* pClassOfClass,
                                 const char16_t* pwszName = u"VirtualInput");
    ~ODVirtualInputClass() override;
    void DefineMembers(ODContext* pContext) override;

    // The virtual input behind `this`, or null after raising
    // "this が VirtualInput ではありません".
    static MirelGL::MGLVirtualInput* CheckThis(ODContext* pContext, ODObject* pThis);

    // An InputEvent object's members into the record (0 or empty when
    // missing), and the record into the object.
    static void InputEventToRecord(ODContext* pContext, ODObject* pObject,
                                   MirelGL::MGLVirtualInput::InputEvent& event);
    static void InputEventFromRecord(ODContext* pContext,
                                     const MirelGL::MGLVirtualInput::InputEvent& event,
                                     ODObject* pObject);
    static void CommandFromRecord(ODContext* pContext,
                                  const MirelGL::MGLVirtualInput::Command& command,
                                  ODObject* pObject);
};

}  // namespace Ondrel
