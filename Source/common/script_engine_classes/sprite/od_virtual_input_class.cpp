// "VirtualInput", "VirtualInput.InputEvent" and "VirtualInput.Command".
#include "common/script_engine_classes/sprite/od_virtual_input_class.h"

#include <cstdint>
#include <cstring>

#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_native_object.h"
#include "common/script/od_typed_pointer.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/graphics/od_2d_value_classes.h"
#include "common/sprite/mglx_window_sprite.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_xml_document.h"

// Exposes the engine's virtual input to script as natives listed in one method table. Each native
// except the constructor first resolves its script object to the engine object, then converts
// arguments, calls the engine and converts the result. Events and commands cross the border by
// value: script sees generic objects with named members, the engine sees records, and the
// converters at the end copy between them. The filter table and the input map share one set of
// helpers for adding, removing and reading entries, with the table passed in as a parameter.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODVirtualInputClass, "Ondrel::ODVirtualInputClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODVirtualInputClass::InputEventClass,
                      "Ondrel::ODVirtualInputClass::InputEventClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODVirtualInputClass::CommandClass,
                      "Ondrel::ODVirtualInputClass::CommandClass", Ondrel::ODClass)

namespace Ondrel {

using MirelGL::MGLVirtualInput;
using SSystem::SString;

namespace {

constexpr const char16_t* kInputName = u"VirtualInput";
// NewObject looks the nested class up by this dotted name, so it has to stay in step with
// kInputName and with the "InputEvent" entry of kInputNested.
constexpr const char16_t* kInputEventName = u"VirtualInput.InputEvent";

// The event argument i, or null when it is missing or a null pointer.
ODObject* InputEventArgument(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    ODObject* pArg = odArgument(ppArgs, nArgCount, i);
    return pArg != nullptr && !ODTypedArrayPointer::IsNullValue(pArg) ? pArg : nullptr;
}

// The virtual input's lock for one scope.
class InputLockScope {
public:
    explicit InputLockScope(MGLVirtualInput* pInput) : m_pInput(pInput) {
        // Lock returns 0 when the lock was taken. The result is kept because the destructor may
        // call Unlock only for a lock that this scope really holds.
        m_bLocked = pInput->Lock(-1) == 0;
    }
    ~InputLockScope() {
        if (m_bLocked) {
            m_pInput->Unlock();
        }
    }
    // A copy would carry the same m_bLocked, and the two destructors would then unlock twice for a
    // single lock.
    InputLockScope(const InputLockScope&) = delete;
    InputLockScope& operator=(const InputLockScope&) = delete;

private:
    MGLVirtualInput* m_pInput;
    bool m_bLocked = false;
};

// Gives the natives the one signature that the method table stores. Some bodies read no arguments
// and the constructor's siblings differ in what they use, hence the unused marks on the
// parameters.
#define INPUT_NATIVE(NAME)                                                       \
    ODObject* NAME(ODContext* pContext, void*, [[maybe_unused]] ODObject* pThis, \
                   [[maybe_unused]] ODObject** ppArgs, [[maybe_unused]] int32_t nArgCount)

// Declares pInput in the body of the native and returns null from that native when the check
// fails. It expands to several statements, so it must stand at the top level of the function,
// before the first use of pInput.
#define INPUT_THIS                                                             \
    MGLVirtualInput* pInput = ODVirtualInputClass::CheckThis(pContext, pThis); \
    if (pInput == nullptr) {                                                   \
        return nullptr;                                                        \
    }

// Converts a button or joystick number without wrapping. Both -1 and 4294967296 become 0xFFFFFFFF;
// a plain cast would turn 4294967296 into 0 and so address the first button or stick. A value such
// as 3 passes unchanged, and 0 is the fallback, in line with "joyStick = 0" in the signatures.
uint32_t InputUnsigned(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    const int64_t n = odArgInteger(ppArgs, nArgCount, i, 0);
    return n < 0 || n > int64_t{0xFFFFFFFF} ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

INPUT_NATIVE(InputConstruct) {
    if (ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, kInputName)) {
        // The engine object is created only after the script object has passed the check, so a
        // failed check leaves nothing to free. From here the script object owns it.
        odAttachOwned(pObject, new MGLVirtualInput);
    }
    return nullptr;
}

// With null from here, the attach and detach natives skip the engine call and return as usual,
// without raising an error of their own.
MirelGL::MGLWindowSprite* InputWindowSprite(ODObject** ppArgs, int32_t nArgCount) {
    ODObject* pArg = odArgument(ppArgs, nArgCount, 0);
    return pArg != nullptr ? odGetNative<MirelGL::MGLWindowSprite>(pArg) : nullptr;
}

INPUT_NATIVE(InputAttachPostListener) {
    INPUT_THIS
    if (MirelGL::MGLWindowSprite* pWindow = InputWindowSprite(ppArgs, nArgCount)) {
        pInput->AttachPostListenerToWindow(pWindow);
    }
    return nullptr;
}

INPUT_NATIVE(InputDetachPostListener) {
    INPUT_THIS
    if (MirelGL::MGLWindowSprite* pWindow = InputWindowSprite(ppArgs, nArgCount)) {
        pInput->DetachPostListenerToWindow(pWindow);
    }
    return nullptr;
}

// PollJoyStick reports success as 0, so the result is compared with 0 to give script a true on
// success. Other engine calls here, such as IsJoyButtonPushing, already return a truth value and
// are passed on directly.
INPUT_NATIVE(InputPollJoyStick) {
    INPUT_THIS
    return odNewBoolean(pContext, pInput->PollJoyStick() == 0);
}

INPUT_NATIVE(InputGetAnalogJoyPosition) {
    INPUT_THIS
    ODObject* pArg = odArgument(ppArgs, nArgCount, 0);
    // Four floats of 4 bytes each are written below, so the argument has to offer at least 16
    // bytes. This is tested before the joystick is read, and a shorter array raises the error and
    // is not touched.
    uint8_t* pBytes = pArg != nullptr ? odTypedPointerBytes(pArg, 4 * sizeof(float)) : nullptr;
    if (pBytes == nullptr) {
        pContext->ThrowError(u"Vector4D 引数の有効配列長が不足しています");
        return nullptr;
    }
    // The engine fills this local array and the result is copied out as bytes, so the script's
    // memory is never accessed through a float pointer and needs no particular alignment.
    float axes[4] = {0, 0, 0, 0};
    const bool bOk = pInput->GetAnalogJoyPosition(axes, InputUnsigned(ppArgs, nArgCount, 1));
    if (!bOk) {
        // Wipes whatever a failed read may have left in the array. The copy below runs in both
        // cases, so after a false result the script's vector holds four zeros and not the values
        // of an earlier call.
        std::memset(axes, 0, sizeof(axes));
    }
    std::memcpy(pBytes, axes, sizeof(axes));
    return odNewBoolean(pContext, bOk);
}

INPUT_NATIVE(InputIsJoyButtonPushing) {
    INPUT_THIS
    return odNewBoolean(pContext, pInput->IsJoyButtonPushing(InputUnsigned(ppArgs, nArgCount, 0),
                                                             InputUnsigned(ppArgs, nArgCount, 1)));
}

INPUT_NATIVE(InputGetJoyButtonPushed) {
    INPUT_THIS
    return odNewInteger(pContext, pInput->GetJoyButtonPushed(InputUnsigned(ppArgs, nArgCount, 0),
                                                             InputUnsigned(ppArgs, nArgCount, 1)));
}

INPUT_NATIVE(InputResetJoyButtonPushed) {
    INPUT_THIS
    pInput->ResetJoyButtonPushed(InputUnsigned(ppArgs, nArgCount, 0),
                                 InputUnsigned(ppArgs, nArgCount, 1));
    return nullptr;
}

INPUT_NATIVE(InputResetAllJoyButtonPushed) {
    INPUT_THIS
    pInput->ResetAllJoyButtonPushed();
    return nullptr;
}

// The script object is copied into a record before the engine sees it, so the engine is given no
// reference to the script object. A missing or null event makes the call do nothing.
INPUT_NATIVE(InputPressEvent) {
    INPUT_THIS
    if (ODObject* pEvent = InputEventArgument(ppArgs, nArgCount, 0)) {
        MGLVirtualInput::InputEvent event;
        ODVirtualInputClass::InputEventToRecord(pContext, pEvent, event);
        pInput->PressMappedInputEvent(event);
    }
    return nullptr;
}

INPUT_NATIVE(InputReleaseEvent) {
    INPUT_THIS
    if (ODObject* pEvent = InputEventArgument(ppArgs, nArgCount, 0)) {
        MGLVirtualInput::InputEvent event;
        ODVirtualInputClass::InputEventToRecord(pContext, pEvent, event);
        pInput->ReleaseInputEvent(event);
    }
    return nullptr;
}

INPUT_NATIVE(InputGetEvent) {
    INPUT_THIS
    // The argument is tested first, so that no event is taken for nothing.
    ODObject* pEvent = InputEventArgument(ppArgs, nArgCount, 0);
    if (pEvent == nullptr) {
        return odNewBoolean(pContext, false);
    }
    MGLVirtualInput::InputEvent event;
    // Anything but 0 means that no event was delivered; the script's object then keeps the members
    // it had.
    if (pInput->GetInputEvent(event) != 0) {
        return odNewBoolean(pContext, false);
    }
    ODVirtualInputClass::InputEventFromRecord(pContext, event, pEvent);
    return odNewBoolean(pContext, true);
}

INPUT_NATIVE(InputSetQueueLimit) {
    INPUT_THIS
    pInput->SetInputQueueLimit(static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)));
    return nullptr;
}

INPUT_NATIVE(InputFlushQueue) {
    INPUT_THIS
    pInput->FlushInputQueue();
    return nullptr;
}

INPUT_NATIVE(InputAddCommand) {
    INPUT_THIS
    SString strCommand;
    odArgString(ppArgs, nArgCount, 0, strCommand);
    pInput->AddCommand(strCommand, odArgInteger(ppArgs, nArgCount, 1, 0),
                       odArgInteger(ppArgs, nArgCount, 2, 0),
                       static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 3, 0)),
                       odArgBoolean(ppArgs, nArgCount, 4, false));
    return nullptr;
}

INPUT_NATIVE(InputGetCommand) {
    INPUT_THIS
    ODObject* pCommand = InputEventArgument(ppArgs, nArgCount, 0);
    if (pCommand == nullptr) {
        return odNewBoolean(pContext, false);
    }
    MGLVirtualInput::Command command;
    if (pInput->GetCommand(command) != 0) {
        return odNewBoolean(pContext, false);
    }
    ODVirtualInputClass::CommandFromRecord(pContext, command, pCommand);
    return odNewBoolean(pContext, true);
}

INPUT_NATIVE(InputFlushCommands) {
    INPUT_THIS
    pInput->FlushCommandQueue();
    return nullptr;
}

// addFilter and addInputMap: an event is never mapped onto itself.
void InputAddMapping(ODContext* pContext, MGLVirtualInput* pInput, MGLVirtualInput::InputMap& table,
                     ODObject** ppArgs, int32_t nArgCount) {
    ODObject* pIn = InputEventArgument(ppArgs, nArgCount, 0);
    ODObject* pOut = InputEventArgument(ppArgs, nArgCount, 1);
    // Both sides are required; with either one missing the table stays as it is and script gets no
    // error.
    if (pIn == nullptr || pOut == nullptr) {
        return;
    }
    MGLVirtualInput::InputEvent input, output;
    ODVirtualInputClass::InputEventToRecord(pContext, pIn, input);
    ODVirtualInputClass::InputEventToRecord(pContext, pOut, output);
    // The records are compared, not the script objects, so two separate objects that describe the
    // same event are also refused.
    if (MGLVirtualInput::InputEvent::Compare(input, output) == 0) {
        return;
    }
    pInput->SetMapEntry(table, input, output);
}

void InputRemoveMapping(ODContext* pContext, MGLVirtualInput* pInput,
                        MGLVirtualInput::InputMap& table, ODObject** ppArgs, int32_t nArgCount) {
    // The event is turned into a record first because the table is keyed by records; a different
    // script object with equal contents therefore removes the entry just as well.
    if (ODObject* pIn = InputEventArgument(ppArgs, nArgCount, 0)) {
        MGLVirtualInput::InputEvent input;
        ODVirtualInputClass::InputEventToRecord(pContext, pIn, input);
        pInput->RemoveMapEntry(table, input);
    }
}

void InputRemoveAllMappings(MGLVirtualInput* pInput, MGLVirtualInput::InputMap& table) {
    // The lock is taken before GetCount is evaluated, so the count and the removal refer to the
    // same state of the table. With 5 entries, the call below removes 5 starting at index 0.
    InputLockScope lock(pInput);
    pInput->RemoveMapEntries(table, 0, table.GetCount());
}

// A new InputEvent holding the record, or null when it cannot be made.
ODObject* InputNewEvent(ODContext* pContext, const MGLVirtualInput::InputEvent& event) {
    // The object is returned to the calling native, which passes it on as its result. When
    // creation fails, script gets the same null as for an event without a mapping.
    ODObject* pEvent = pContext->NewObject(kInputEventName);
    if (pEvent != nullptr) {
        ODVirtualInputClass::InputEventFromRecord(pContext, event, pEvent);
    }
    return pEvent;
}

INPUT_NATIVE(InputAddFilter) {
    INPUT_THIS
    InputAddMapping(pContext, pInput, pInput->GetFilterTable(), ppArgs, nArgCount);
    return nullptr;
}

INPUT_NATIVE(InputRemoveFilter) {
    INPUT_THIS
    InputRemoveMapping(pContext, pInput, pInput->GetFilterTable(), ppArgs, nArgCount);
    return nullptr;
}

INPUT_NATIVE(InputRemoveAllFilter) {
    INPUT_THIS
    InputRemoveAllMappings(pInput, pInput->GetFilterTable());
    return nullptr;
}

INPUT_NATIVE(InputGetFilterAs) {
    INPUT_THIS
    ODObject* pIn = InputEventArgument(ppArgs, nArgCount, 0);
    if (pIn == nullptr) {
        return nullptr;
    }
    MGLVirtualInput::InputEvent input, output;
    ODVirtualInputClass::InputEventToRecord(pContext, pIn, input);
    bool bFound = false;
    {
        // The lock covers only the lookup, which writes into the local record. The script object
        // is made after the scope has ended, so no script allocation runs while the input is
        // locked.
        InputLockScope lock(pInput);
        bFound = pInput->GetInputFilter().MapFilterEvent(input, output);
    }
    return bFound ? InputNewEvent(pContext, output) : nullptr;
}

INPUT_NATIVE(InputAddInputMap) {
    INPUT_THIS
    InputAddMapping(pContext, pInput, pInput->GetInputMap(), ppArgs, nArgCount);
    return nullptr;
}

INPUT_NATIVE(InputRemoveInputMap) {
    INPUT_THIS
    InputRemoveMapping(pContext, pInput, pInput->GetInputMap(), ppArgs, nArgCount);
    return nullptr;
}

INPUT_NATIVE(InputRemoveAllInputMap) {
    INPUT_THIS
    InputRemoveAllMappings(pInput, pInput->GetInputMap());
    return nullptr;
}

INPUT_NATIVE(InputGetInputMapAs) {
    INPUT_THIS
    ODObject* pIn = InputEventArgument(ppArgs, nArgCount, 0);
    if (pIn == nullptr) {
        return nullptr;
    }
    MGLVirtualInput::InputEvent input, output;
    ODVirtualInputClass::InputEventToRecord(pContext, pIn, input);
    // The lookup is asked of the input itself, where getFilterAs goes to the filter object. In
    // both methods a null result tells script that nothing is mapped for the event.
    return pInput->MapInputEvent(input, output) ? InputNewEvent(pContext, output) : nullptr;
}

INPUT_NATIVE(InputLoadPrefilter) {
    INPUT_THIS
    SString strPath;
    odArgString(ppArgs, nArgCount, 0, strPath);
    // The load calls return 0 on success, which becomes true for script.
    return odNewBoolean(pContext, pInput->LoadPrefilter(strPath.GetText()) == 0);
}

INPUT_NATIVE(InputLoadPostfilter) {
    INPUT_THIS
    SString strPath;
    odArgString(ppArgs, nArgCount, 0, strPath);
    return odNewBoolean(pContext, pInput->LoadPostfilter(strPath.GetText()) == 0);
}

// readPrefilter and readPostfilter: the document is read first, the table
// replaced only when it parsed.
bool InputReadTable(MGLVirtualInput* pInput, MGLVirtualInput::InputMap& table, ODObject** ppArgs,
                    int32_t nArgCount) {
    ODObject* pArg = odArgument(ppArgs, nArgCount, 0);
    // The argument has to resolve to an engine file interface; a missing argument or one without
    // such an interface gives false and leaves the table alone.
    auto* pFile = pArg != nullptr ? odGetEngine<SSystem::SFileInterface>(pArg) : nullptr;
    if (pFile == nullptr) {
        return false;
    }
    SSystem::SXMLDocument document;
    // Reading and parsing happen before the lock is taken, so a slow stream does not hold up other
    // users of the input.
    if (document.Read(pFile) != 0) {
        return false;
    }
    InputLockScope lock(pInput);
    // The old entries go first, so that the table ends up with what the document supplies and is
    // not merged with earlier mappings. Removal and loading share one lock scope, which keeps the
    // half-filled table from others that take the lock.
    pInput->RemoveMapEntries(table, 0, table.GetCount());
    return MGLVirtualInput::LoadInputMapXML(table, &document) == 0;
}

// "Prefilter" in the script names means the filter table, the one that addFilter edits.
// "Postfilter" means the input map, the one that addInputMap edits.
INPUT_NATIVE(InputReadPrefilter) {
    INPUT_THIS
    return odNewBoolean(pContext,
                        InputReadTable(pInput, pInput->GetFilterTable(), ppArgs, nArgCount));
}

INPUT_NATIVE(InputReadPostfilter) {
    INPUT_THIS
    return odNewBoolean(pContext, InputReadTable(pInput, pInput->GetInputMap(), ppArgs, nArgCount));
}

#undef INPUT_THIS
#undef INPUT_NATIVE

// The lambdas capture nothing, so the table can be a compile-time constant. The enclosing class is
// declared with these entries, and each factory receives the name to give the nested class.
constexpr ODNestedClassEntry kInputNested[] = {
    {u"InputEvent",
     [](ODClass* pClassOfClass, const char16_t* pwszName) -> ODClass* {
         return new ODVirtualInputClass::InputEventClass(pClassOfClass, pwszName);
     }},
    {u"Command",
     [](ODClass* pClassOfClass, const char16_t* pwszName) -> ODClass* {
         return new ODVirtualInputClass::CommandClass(pClassOfClass, pwszName);
     }},
};

// These become string constants of the Command class, not of VirtualInput itself: the left name is
// what script writes, the right one the command ID it stands for.
constexpr ODStringConstantEntry kInputCommandIds[] = {
    {u"AppExit", u"ID_APP_EXIT"},
    {u"AppBack", u"ID_APP_BACK"},
    {u"AppSuspend", u"ID_APP_SUSPEND"},
    {u"AppResume", u"ID_APP_RESUME"},
    {u"AppDestroy", u"ID_APP_DESTROY"},
    {u"WindowActive", u"ID_WINDOW_ACTIVE"},
    {u"WindowInactive", u"ID_WINDOW_INACTIVE"},
    {u"WindowSizeChanged", u"ID_WINDOW_SIZE_CHANGED"},
};

constexpr uint32_t kInPlain = kODMethodPlain;
// Used for the two lookups, getFilterAs and getInputMapAs, which return a new event and leave the
// tables as they were.
constexpr uint32_t kInConst = kODMethodConst;

// Each row gives the script name, the result type (null when there is none), the parameter list,
// the native and its flags. The order of the parameters must match the indexes the native reads:
// getAnalogJoyPosition takes vPos at 0 and joyStick at 1, so swapping them in the text alone would
// break the call.
constexpr ODNativeMethodEntry kInputMethods[] = {
    {u"<init>", nullptr, u"", &InputConstruct, kInPlain},
    {u"attachPostListenerToWindow", nullptr, u"WindowSprite window", &InputAttachPostListener,
     kInPlain},
    {u"detachPostListenerToWindow", nullptr, u"WindowSprite window", &InputDetachPostListener,
     kInPlain},
    {u"pollJoyStick", u"boolean", u"", &InputPollJoyStick, kInPlain},
    {u"getAnalogJoyPosition", u"boolean", u"Vector3D4 vPos, int joyStick = 0",
     &InputGetAnalogJoyPosition, kInPlain},
    {u"isJoyButtonPushing", u"boolean", u"int joyButton, int joyStick = 0",
     &InputIsJoyButtonPushing, kInPlain},
    {u"getJoyButtonPushed", u"int", u"int joyButton, int joyStick = 0", &InputGetJoyButtonPushed,
     kInPlain},
    {u"resetJoyButtonPushed", nullptr, u"int joyButton, int joyStick = 0",
     &InputResetJoyButtonPushed, kInPlain},
    {u"resetAllJoyButtonPushed", nullptr, u"", &InputResetAllJoyButtonPushed, kInPlain},
    {u"pressInputEvent", nullptr, u"VirtualInput.InputEvent evIn", &InputPressEvent, kInPlain},
    {u"releaseInputEvent", nullptr, u"VirtualInput.InputEvent evIn", &InputReleaseEvent, kInPlain},
    {u"getInputEvent", u"boolean", u"VirtualInput.InputEvent ev", &InputGetEvent, kInPlain},
    {u"setInputQueueLimit", nullptr, u"int nLimit", &InputSetQueueLimit, kInPlain},
    {u"flushInputQueue", nullptr, u"", &InputFlushQueue, kInPlain},
    {u"addCommand", nullptr,
     u"String strCmd, int nParam = 0, int nCode = 0, int nPriority = Sprite.commandNormal, "
     u"boolean fOverwritable = false",
     &InputAddCommand, kInPlain},
    {u"getCommand", u"boolean", u"VirtualInput.Command cmd", &InputGetCommand, kInPlain},
    {u"flushCommandQueue", nullptr, u"", &InputFlushCommands, kInPlain},
    {u"addFilter", nullptr, u"VirtualInput.InputEvent evIn, VirtualInput.InputEvent evOut",
     &InputAddFilter, kInPlain},
    {u"removeFilter", nullptr, u"VirtualInput.InputEvent evIn", &InputRemoveFilter, kInPlain},
    {u"removeAllFilter", nullptr, u"", &InputRemoveAllFilter, kInPlain},
    {u"getFilterAs", u"VirtualInput.InputEvent", u"VirtualInput.InputEvent evIn", &InputGetFilterAs,
     kInConst},
    {u"addInputMap", nullptr, u"VirtualInput.InputEvent evIn, VirtualInput.InputEvent evOut",
     &InputAddInputMap, kInPlain},
    {u"removeInputMap", nullptr, u"VirtualInput.InputEvent evIn", &InputRemoveInputMap, kInPlain},
    {u"removeAllInputMap", nullptr, u"", &InputRemoveAllInputMap, kInPlain},
    {u"getInputMapAs", u"VirtualInput.InputEvent", u"VirtualInput.InputEvent evIn",
     &InputGetInputMapAs, kInConst},
    {u"loadPrefilter", u"boolean", u"String sFilterFile", &InputLoadPrefilter, kInPlain},
    {u"readPrefilter", u"boolean", u"InputStream isFilter", &InputReadPrefilter, kInPlain},
    {u"loadPostfilter", u"boolean", u"String sFilterFile", &InputLoadPostfilter, kInPlain},
    {u"readPostfilter", u"boolean", u"InputStream isFilter", &InputReadPostfilter, kInPlain},
};

// Replaces the class's prototype with a new generic object.
ODGenericObject* InputNewPrototype(ODClass* pClass, ODContext* pContext, ODObject*& pSlot) {
    // The slot is a reference to the class's own prototype pointer and is switched before the old
    // object is released. The returned pointer is for adding members only; the class keeps the
    // object, so callers must not release it.
    auto* pPrototype = new ODGenericObject(pClass);
    ODObject* pOld = pSlot;
    pSlot = pPrototype;
    if (pOld != nullptr) {
        pContext->ReleaseObject(pOld);
    }
    return pPrototype;
}

}  // namespace

// --- InputEvent ---

ODVirtualInputClass::InputEventClass::InputEventClass(ODClass* pClassOfClass,
                                                      const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODVirtualInputClass::InputEventClass::~InputEventClass() = default;

void ODVirtualInputClass::InputEventClass::DefineMembers(ODContext* pContext) {
    ODGenericObject* pPrototype = InputNewPrototype(this, pContext, m_pPrototype);
    // The member names are a contract with InputEventToRecord and InputEventFromRecord, which look
    // them up by the same strings. A name changed here alone would cut the link between the script
    // member and the record field.
    pPrototype->DefineMemberInteger(pContext, u"typeDevice", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"numDevice", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"codeKey", 0, 0);
    pPrototype->DefineMemberString(pContext, u"strCommand", u"", 0);
    // Drops whatever is pending in the context, including an exception from before this call; the
    // converters below are more careful and keep an earlier one.
    pContext->ClearException();
}

// --- Command ---

ODVirtualInputClass::CommandClass::CommandClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODVirtualInputClass::CommandClass::~CommandClass() = default;

void ODVirtualInputClass::CommandClass::DefineMembers(ODContext* pContext) {
    ODGenericObject* pPrototype = InputNewPrototype(this, pContext, m_pPrototype);
    // CommandFromRecord writes these same six names, so both places have to change together.
    pPrototype->DefineMemberString(pContext, u"strFullID", u"", 0);
    pPrototype->DefineMemberString(pContext, u"strID", u"", 0);
    pPrototype->DefineMemberInteger(pContext, u"nParam", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"nCode", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"nPriority", 0, 0);
    if (ODObject* pFalse = odNewBoolean(pContext, false)) {
        // The flag is set as a Boolean object, and what DefineMember hands back is released here
        // because nothing else keeps it. If the Boolean cannot be made, the member is left
        // undefined.
        pContext->ReleaseObject(pPrototype->DefineMember(pContext, u"fOverwritable", pFalse));
    }
    // The clearing comes before the constants are declared, so an exception raised by that
    // declaration stays pending for the caller.
    pContext->ClearException();
    ODClassDeclaration declaration;
    declaration.strings = kInputCommandIds;
    odDeclareClassMembers(this, pContext, declaration);
}

// --- VirtualInput ---

ODVirtualInputClass::ODVirtualInputClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODVirtualInputClass::~ODVirtualInputClass() = default;

void ODVirtualInputClass::DefineMembers(ODContext* pContext) {
    // Instances of this class carry an engine object, attached by the constructor, so the
    // prototype is a native one and not the generic object used for the two nested classes.
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.nested = kInputNested;
    declaration.methods = kInputMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

MGLVirtualInput* ODVirtualInputClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    // Uses the same class name as the check in the constructor, so both report under one name.
    return odCheckThis<MGLVirtualInput>(pContext, pThis, kInputName);
}

void ODVirtualInputClass::InputEventToRecord(ODContext* pContext, ODObject* pObject,
                                             MGLVirtualInput::InputEvent& event) {
    // The record is reset before the object is looked at, so a null object yields a default event
    // and a reused record keeps nothing from its last use.
    event = MGLVirtualInput::InputEvent();
    // The argument may be a reference or pointer object; the members are read from the object it
    // leads to.
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        return;
    }
    // Remembers whether an exception was already waiting. Only one raised by the member reads
    // below may be cleared at the end: if the context was clean on entry it is clean on exit, and
    // if an error was pending it survives for the caller.
    const bool bPending = pContext->GetException() != nullptr;
    event.nDeviceType = static_cast<int32_t>(pTarget->GetMemberInteger(pContext, u"typeDevice", 0));
    event.nDeviceNumber = pTarget->GetMemberInteger(pContext, u"numDevice", 0);
    event.nKeyCode = pTarget->GetMemberInteger(pContext, u"codeKey", 0);
    event.strCommand = pTarget->GetMemberString(pContext, u"strCommand", u"");
    if (!bPending) {
        pContext->ClearException();
    }
}

void ODVirtualInputClass::InputEventFromRecord(ODContext* pContext,
                                               const MGLVirtualInput::InputEvent& event,
                                               ODObject* pObject) {
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    // With no object to write to, the record is simply dropped; neither the context nor the script
    // side changes.
    if (pTarget == nullptr) {
        return;
    }
    // The same rule as in InputEventToRecord: failed writes to members are not reported to script,
    // while an exception pending on entry is kept.
    const bool bPending = pContext->GetException() != nullptr;
    pTarget->SetMemberInteger(pContext, u"typeDevice", event.nDeviceType);
    pTarget->SetMemberInteger(pContext, u"numDevice", event.nDeviceNumber);
    pTarget->SetMemberInteger(pContext, u"codeKey", event.nKeyCode);
    pTarget->SetMemberString(pContext, u"strCommand", event.strCommand.GetText());
    if (!bPending) {
        pContext->ClearException();
    }
}

void ODVirtualInputClass::CommandFromRecord(ODContext* pContext,
                                            const MGLVirtualInput::Command& command,
                                            ODObject* pObject) {
    // The command has already left the engine's queue when this runs, which is why getCommand
    // tests its argument beforehand.
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        return;
    }
    const bool bPending = pContext->GetException() != nullptr;
    pTarget->SetMemberString(pContext, u"strFullID", command.strFullID.GetText());
    pTarget->SetMemberString(pContext, u"strID", command.strID.GetText());
    pTarget->SetMemberInteger(pContext, u"nParam", command.nParam);
    pTarget->SetMemberInteger(pContext, u"nCode", command.nCode);
    pTarget->SetMemberInteger(pContext, u"nPriority", command.nPriority);
    // The engine keeps the flag as a number, so anything other than 0 becomes true. The object
    // that SetMember hands back is released here, as in DefineMembers.
    if (ODObject* pFlag = odNewBoolean(pContext, command.bOverwritable != 0)) {
        pContext->ReleaseObject(pTarget->SetMember(pContext, u"fOverwritable", pFlag));
    }
    if (!bPending) {
        pContext->ClearException();
    }
}

}  // namespace Ondrel
