// Runtime support of compiled script code. Compiled functions run on the
// Mirel2 VM and never touch script objects themselves: every object
// operation is a call of one of the natives below, which the VM binds by
// name ("__nod_..." imports, exported as "vcs_nakedcall___nod_..."). A native
// takes the processor context (whose scriptContext is the ODContext that
// started the compiled code) and its 8-byte argument slots; a script object
// travels as its whole 64-bit address, and every result fills r0.
//
// ODPointerMapper is the VM object through which compiled code addresses the
// bytes of an array buffer with ordinary VM pointers.
//
// The registry of live script objects: while it is on, every ODObject is
// entered when made and removed when deleted, so that an address read from
// VM memory can be tested before it is used as an object. It is always on in
// builds with assertions (the test tree), where every object a native
// receives is tested; elsewhere the first VM thread of a script context
// turns it on, and only the unwind walk of a failed VM call consults it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/vm/vcs_context.h"
#include "common/vm/vcs_native_binding.h"
#include "common/vm/vcs_object.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {
class ScriptHostVM;
class VirtualMachine;
}  // namespace VCSMirel2

namespace Ondrel {

class ODArrayBuffer;
class ODClass;
class ODContext;
class ODFunctionPrototype;
class ODObject;
class ODScript;

class QGX_EXPORT ODPointerMapper : public VCSMirel2::Object {
    VSL_DECLARE_DYNAMIC(ODPointerMapper)
public:
    // The buffer's count is taken over (may be null); VM count 1.
    ODPointerMapper(ODArrayBuffer* pBuffer, uint32_t nOffset, uint32_t nLength);
    // Releases the buffer.
    ~ODPointerMapper() override;

    // Base 0, the window's length and its first byte; none without a
    // buffer, or when the window no longer lies inside the buffer's bytes.
    int GetBufferInfo(VCSMirel2::BUFFER_INFO& info) override;
    void* GetSubBuffer(uint32_t nIndex) override;
    const char16_t* GetVMClassName() const override;

    // The VM-side count, changed atomically; each gives the new count.
    uint32_t AddVMRef();
    uint32_t ReleaseVMRef();
    uint32_t GetVMRefCount() const;

    // Registers the mapper in the VM's default heap under the stop-the-world
    // lock: its VM pointer (handle in the high half, offset 0), or 0 when
    // there is no VM (the mapper is then deleted).
    static uint64_t Register(VCSMirel2::VirtualMachine* pVM, ODPointerMapper* pMapper);
    // The mapper registered under a VM pointer's handle (looked up under
    // the VM's lock), or null.
    static ODPointerMapper* Find(VCSMirel2::VirtualMachine* pVM, uint64_t nPointer);
    // Mappers alive in the process.
    static int64_t GetLiveCount();

    ODArrayBuffer* m_pBuffer = nullptr;  // counted
    uint32_t m_nOffset = 0;
    uint32_t m_nLength = 0;
    uint32_t m_nVMRefCount = 1;  // atomic access

private:
    static std::atomic<int64_t> s_nLive;
};

// --- the registry of live script objects ---
// True while objects are entered (ODObject's constructor and destructor
// test it).
QGX_EXPORT extern std::atomic<bool> g_odLiveObjectRegistry;
// Turns the registry on for objects made from now on.
QGX_EXPORT void odEnableLiveObjectRegistry();
QGX_EXPORT void odRegisterLiveObject(const ODObject* pObject);
QGX_EXPORT void odUnregisterLiveObject(const ODObject* pObject);
// True when the address is an entered, not yet deleted, script object.
// Nothing is read at the address.
QGX_EXPORT bool odIsLiveObject(const void* pObject);

// The declared return class of a prototype that compiled code asks
// "__nod_get_function_code" about (the call's code converts the value by
// that class): the runtime gives such a call the code of another overload
// only when that one declares the same return class, and tells it without
// reading the prototype compiled against, which may be gone by then. A
// prototype whose note was overwritten by another's is taken as one of
// another class (its calls go through the runtime's call).
QGX_EXPORT void odNoteCallReturnClass(const ODFunctionPrototype* pPrototype,
                                      const ODClass* pReturnClass);

// Where the interpreter reports a call of the method named pwszName (an
// interned text) made at that position of the group when this's class has
// no method of that name (a class derived before its base gained it): the
// position its name was read at, and that of the call's parenthesis (for
// a member of that name that is no function); -1: the call's own. Noted
// by the compiler for each such call it makes, read by the runtime's call
// only when the method is missing.
QGX_EXPORT void odNoteMissingMethodPosition(const void* pGroup, int32_t iCallPosition,
                                            const char16_t* pwszName, int32_t iNamePosition,
                                            int32_t iGroupPosition);
// Drops the positions noted for calls in the groups of the script (its
// groups go with it); ODScript's destructor calls it.
QGX_EXPORT void odForgetMissingMethodPositions(const ODScript* pScript);
// How many positions are noted for calls in the groups of the script.
QGX_EXPORT size_t odMissingMethodPositionCount(const ODScript* pScript);

// The code of compiled functions that holds a method's value as the number
// of its declared return class (a call at the method's raw entry): such a
// function's code stays valid while every method of that name that a call
// there may find declares that class and is no native. The compiler notes
// each such call (the class of this it was compiled for, the method's name,
// its overload index and return class) and each call of another function's
// code at its address; when a class or one derived from it gains, under
// that name, a method of another return class or a native one, the code of
// the functions that made such calls, and of those that call theirs at
// its address, is dropped (the prototype loses its VM code; later calls
// run the function in the interpreter until it is compiled again, against
// the methods as they are then: see odCompileDroppedCode). A call of such a
// function that is running while the method changes keeps its code to its
// end.
QGX_EXPORT void odNoteRawResultCall(ODFunctionPrototype* pCaller, const void* pMachine,
                                    const ODClass* pThisClass, const char16_t* pwszName,
                                    uint32_t nOverload, const ODClass* pReturnClass);
QGX_EXPORT void odNoteCodeCall(ODFunctionPrototype* pCaller, const void* pMachine,
                               const ODFunctionPrototype* pCallee);
// A copy of a compiled prototype, which runs its code (the calls noted
// for the one are noted for the other).
QGX_EXPORT void odNoteCodeShared(const ODFunctionPrototype* pFrom, ODFunctionPrototype* pTo);
// Whether a class derived from the class (or from one of its bases)
// overrides its method of that name with a native or an overload of another
// return class: a call compiled for the class then takes no number from
// the method's raw entry.
QGX_EXPORT bool odIsMethodOverridden(const ODClass* pClass, const char16_t* pwszName);
// Called when the method of that name of the class gained or changed
// overloads (ODClass::AddMethod, ODFunctionObject::AddPrototype).
QGX_EXPORT void odNoteMethodChanged(ODClass* pClass, const char16_t* pwszName);
// Compiles again, when the machine compiles functions, the functions of the
// context's machine whose code was dropped (called once a class's methods
// have changed: ODClass::AddMethod and AddMethodOverload, and after a
// declaration).
QGX_EXPORT void odCompileDroppedCode(ODContext* pContext);
// Forgets the notes of a prototype that goes.
QGX_EXPORT void odForgetPrototypeCalls(const ODFunctionPrototype* pPrototype);
// Notes that the code of the compiled function pHolder (of that machine)
// holds the address of another prototype pHeld: a call of it compiled
// against it, its default values.
QGX_EXPORT void odNotePrototypeHeld(ODFunctionPrototype* pHolder, const void* pMachine,
                                    const ODFunctionPrototype* pHeld);
// Called by a function object that lets one of its prototypes go (an
// overload replaced, the function freed). True when compiled code holds
// its address: the prototype is then kept, with its function pointer
// cleared, until its machine goes (odFreeRetiredPrototypes), and the code
// of its holders is dropped (compiled again against the methods as they
// are then, see odCompileDroppedCode); the caller must not delete it.
// False: the caller deletes it.
QGX_EXPORT bool odRetirePrototype(ODFunctionPrototype* pPrototype);
// Drops the code of the compiled functions that hold the prototype's
// address (compiled again against the methods as they are then), the
// prototype staying with its function: ODClass::AddMethod calls it for the
// overloads of the method it replaces, which a script value may keep.
QGX_EXPORT void odDropPrototypeHolders(const ODFunctionPrototype* pPrototype);
// Deletes the prototypes kept for the machine's code and forgets what its
// code held (the machine's destructor calls it once no code runs).
QGX_EXPORT void odFreeRetiredPrototypes(const void* pMachine);
// How many prototypes are kept for the machine's code.
QGX_EXPORT size_t odRetiredPrototypeCount(const void* pMachine);

// String literals passed to natives that borrow their Strings
// (ODFunctionPrototype::BorrowsStrings). A call site of compiled code hands
// such a literal to __nod_call_function_virtual_boxing as a String kept for
// the machine (kind kODBoxedLiteralString, the slot its address): a native
// that borrows its Strings receives that String itself, any other callee a
// new String of its text (made right before the call and released after
// it, as the literal's own String was). No script code ever receives the
// kept String, so no script can tell it from a new one.
inline constexpr uint64_t kODBoxedLiteralString = 3;
// The String of that text kept for the machine of the context (one per text
// and machine, made the first time it is asked for), borrowed; null without
// a machine or memory. It stays until odFreeKeptLiterals.
QGX_EXPORT ODObject* odKeptLiteralString(ODContext* pContext, const char16_t* pText,
                                         uint32_t nLength);
// Frees the Strings kept for the machine (its destructor calls it once no
// code runs).
QGX_EXPORT void odFreeKeptLiterals(const void* pMachine);
// How many Strings are kept for the machine.
QGX_EXPORT size_t odKeptLiteralCount(const void* pMachine);

// The third slot of "__nod_cast_object" that asks for the rule of a value
// assigned into a variable of the class (0 implicit cast, 1 explicit cast).
inline constexpr uint64_t kCastAssign = 2;

// --- the natives ---
// The table of the 73 natives (names without the "vcs_nakedcall_" prefix,
// sorted) and its length.
QGX_EXPORT const VCSMirel2::NATIVE_ENTRY* odGetRuntimeSupportNatives(uint32_t* pCount);
// Enters the natives into the VM's built-in native table; once per process
// (later calls do nothing). True when they are registered.
QGX_EXPORT bool odRegisterRuntimeSupportNatives();

// The number natives beside the 70: elements and members read and written
// as numbers, for code that knows at compile time that the value is one
// (elements of int[] or double[], members of a class declared long or
// double). Each does what the 70 do for the same expression (get_element_as
// or get_member_as, then realize_integer / realize_real_number, or
// new_integer / new_real_number and operator_move), raising the same
// errors, without the counted objects in between:
//   get_element_integer / get_element_real_number (object, index: 64-bit
//     integer): r0 = the element's number, 0 on error;
//   set_element_integer / set_element_real_number (object, index, value):
//     r0 = the element's number after the assignment, 0 on error;
//   get_member_integer / get_member_real_number (object, member name text)
//   set_member_integer / set_member_real_number (object, name, value): as
//     the element natives with the member of that name.
// The four element natives leave r1-r7 and r16-r127 as they found them, even
// when their work runs script code (compiled loops keep their variables in
// the first, the compiler its temporaries in the second).
// Restricted names ("__nod_"), sorted, registered with the 70.
QGX_EXPORT const VCSMirel2::NATIVE_ENTRY* odGetRuntimeNumberNatives(uint32_t* pCount);

// The VM register in which the number natives above leave the state
// __nod_is_exception would give right after them (all ones when an
// exception is pending, else 0), so that compiled code tests it without
// that call.
inline constexpr uint32_t kNumberNativeExceptionRegister = 13;

// The temporaries the element natives keep: r16 up to (not with) r128.
inline constexpr uint32_t kODElementNativeKeptFirst = 16;
inline constexpr uint32_t kODElementNativeKeptEnd = 128;

// Whether the runtime native of that name ("__nod_...") leaves the same
// answer in kNumberNativeExceptionRegister on every return, as the number
// natives do: the object operators that go through the objects' own
// operator (the arithmetic, bit, shift and ordering operators and the
// unary ones), cast_object, release_ref, get_member_as, get_element_at and
// the virtual call of a native method found at compile time
// (call_function_virtual_boxing).
QGX_EXPORT bool odSetsExceptionRegister(const char16_t* pwszName);

// The pointer natives beside the 70: pointer_move (VM pointer, byte count
// a, direction: 0 forward, 1 back): r0 = a flag, whether a script pointer at
// that place moved by a bytes is still one. The script pointer's Add gives
// nothing when a, taken as 32 bits without sign, passes the end of its
// window, Subtract when it passes the start of its buffer; a pointer at the
// buffer's end has an empty window at offset 0. Restricted names ("__nod_"),
// registered with the 70.
QGX_EXPORT const VCSMirel2::NATIVE_ENTRY* odGetRuntimePointerNatives(uint32_t* pCount);

// operator_add_own (left, right): operator_add for a left operand that
// compiled code made itself with an operator of the same expression and
// drops after the call (never a variable's value or an assignment's
// target). A plain String there that nothing else holds takes the right
// operand's text in place (ODString::MarkOwnResult) and is the result, with
// one count more, as a new String would come; otherwise it adds as
// operator_add does. Registered with the 70 as "__nod_operator_add_own".
//
// operator_add_target (left, right): operator_add for a left operand that
// is the value of the String local the expression's assignment stores the
// result into, with nothing between (s = s + t). A plain, non-const String
// there that nothing else holds takes the right operand's text in place
// and is the result, with one count more; otherwise it adds as
// operator_add does. Registered with the 70 as
// "__nod_operator_add_target".
//
// operator_add_target_keep (left, right): operator_add_target, except that
// a result that is the left operand itself (the String appended to in
// place) comes with no count of its own when no exception is pending: the
// local still holds it, and the calling code, finding the local's own
// value, leaves the local as it is instead of casting the result into it.
// Registered with the 70 as "__nod_operator_add_target_keep";
// operator_add_target_keep_release (left, right, held left, held right)
// runs it and then releases the held counts, as the other releasing forms
// below do.

// Operators followed by the releases the calling code made after them, in
// one call: operator_add_release, operator_add_own_release,
// operator_add_target_release and operator_move_release (left, right, held
// left, held right) run operator_add, operator_add_own, operator_add_target
// or operator_move on the first two slots, then release_ref on the third
// and the fourth (0: nothing held), r0 staying the operator's result;
// cast_object_release (class, object, mode, held) runs cast_object, then
// release_ref on the fourth slot; cast_object_assign (class, object, mode,
// held, old) runs cast_object_release on the first four, then, when no
// exception is pending, release_ref on the fifth (the old value of the
// local the cast result is assigned to, 0: none); cast_element_assign
// (array, raw index, class, old) runs get_element_at on the first two, then,
// when it raised nothing, cast_object_assign of the element (held) into the
// class with the old value. operator_move_discard (target,
// value, held target, held value) runs operator_move_release, then
// release_ref on its result, whose pointer stays in r0 (for a test for
// null only): an assignment statement's value, which nobody reads. An error text of the operator
// ends the call before the releases, as it ended the code before them. Each leaves the exception
// state in kNumberNativeExceptionRegister. Registered with the 70 under those names ("__nod_...").
// element_sum_store (target array, raw index, left array, raw index, right
// array, raw index) stores the sum of the two elements into the target
// element when that needs no count, raises nothing and runs no script code
// (three made items, two plain Strings, a target variable that takes the
// String as it is): r0 = 1; otherwise it does nothing and r0 = 0, and the
// code makes the element reads, operator_add_release and
// operator_move_discard one by one. Registered with the releasing forms.

// variable_result (object, one count taken): r0 = a new untyped pointer to
// it, with one count: what an interpreted function returns for an object
// local, its variable. element_reference (VM address of a number in a
// script buffer, element type 0-8): r0 = a new reference to that place, what
// the interpreter's element or structure field is as an object. Registered
// with the 70 as "__nod_variable_result" and "__nod_element_reference".
// variable_cell (class or 0): r0 = the variable the interpreter makes for a
// local of that class (its default value; 0: an untyped pointer), counted:
// the object a compiled local holds when a var may take the variable
// itself. variable_target (variable): r0 = the value at the end of its
// chain (Dereference), not counted. Registered with the 70 as
// "__nod_variable_cell" and "__nod_variable_target".

// The unwind walk of a VM call that ended with an error text: the chain of
// records from nHead (each: the next record's address, a kind, an object)
// is read from the thread's stack segment under the environment's lock and
// each record's reference is released, objects (kind non-zero) only when
// they are live script objects, pointer references (kind 0) through their
// mapper. The walk ends at address 0, at a record outside the stack
// segment, at an address not above the previous one, or after as many
// records as the segment holds. The number of references released.
QGX_EXPORT uint32_t odUnwindVMRecords(ODContext* pScript, VCSMirel2::ScriptHostVM* pEnvironment,
                                      VCSMirel2Processor::Context* pThread, uint64_t nHead);

// The error text a native returns when it runs without a script context,
// and the one of a slot that holds no live script object (test tree).
QGX_EXPORT extern const char16_t* const g_odNoScriptContext;
QGX_EXPORT extern const char16_t* const g_odInvalidScriptObject;

}  // namespace Ondrel

#define OD_RUNTIME_NATIVE(name)                                                                    \
    QGX_EXPORT_C const char16_t* vcs_nakedcall___nod_##name(VCSMirel2Processor::Context* pContext, \
                                                            uint64_t* pArgs)

OD_RUNTIME_NATIVE(get_element_integer);
OD_RUNTIME_NATIVE(get_element_real_number);
OD_RUNTIME_NATIVE(set_element_integer);
OD_RUNTIME_NATIVE(set_element_real_number);
OD_RUNTIME_NATIVE(get_member_integer);
OD_RUNTIME_NATIVE(get_member_real_number);
OD_RUNTIME_NATIVE(set_member_integer);
OD_RUNTIME_NATIVE(set_member_real_number);
OD_RUNTIME_NATIVE(add_ref);
OD_RUNTIME_NATIVE(release_ref);
OD_RUNTIME_NATIVE(add_ptr_ref);
OD_RUNTIME_NATIVE(release_ptr_ref);
OD_RUNTIME_NATIVE(realize_pointer);
OD_RUNTIME_NATIVE(realize_integer);
OD_RUNTIME_NATIVE(realize_real_number);
// A raw return's number of an object result (slot 0) of the declared integer
// class (slot 1): r0 the number and 0 in the exception register for a plain
// Integer of exactly that class, else 1 there. Raises nothing.
OD_RUNTIME_NATIVE(integer_of_return_class);
// integer_of_return_class of a member of this read in place: slot 0 this,
// 1 the member's interned name, 2 the declared class.
OD_RUNTIME_NATIVE(get_member_return_integer);
// realize_integer / realize_real_number for a store into memory: a value
// without a number raises the interpreter's text for a value that cannot
// be written there (ODReferenceNumber::kNotWritable).
OD_RUNTIME_NATIVE(realize_stored_integer);
OD_RUNTIME_NATIVE(realize_stored_real_number);
OD_RUNTIME_NATIVE(bound_pointer);
OD_RUNTIME_NATIVE(pointer_move);
OD_RUNTIME_NATIVE(variable_result);
OD_RUNTIME_NATIVE(variable_cell);
OD_RUNTIME_NATIVE(variable_target);
OD_RUNTIME_NATIVE(element_reference);
OD_RUNTIME_NATIVE(create_pointer);
OD_RUNTIME_NATIVE(new_Array);
OD_RUNTIME_NATIVE(new_String);
OD_RUNTIME_NATIVE(new_Object);
OD_RUNTIME_NATIVE(new_Pointer);
OD_RUNTIME_NATIVE(new_pointer);
OD_RUNTIME_NATIVE(new_integer);
// Slots: 0 an integer class, 1 a value. The Integer of that class the
// value's Integer cast to it explicitly gives (new_integer then cast_object
// with castExplicit, in one step), the cast's error raised the same way;
// sets the exception register.
OD_RUNTIME_NATIVE(new_integer_as);
// Slots: 0 a name, 1 an overload index, 2 this, 3 n, 4 a prototype, 5 n
// arguments, then n kinds: 0 the argument is an object, 1 a number boxed
// as new_integer boxes it, else an integer class to box it as
// new_integer_as does. call_function_virtual with the boxed arguments (a
// null this: call_function_proto with the prototype), which it releases
// after the call. At most 8 arguments.
OD_RUNTIME_NATIVE(call_function_virtual_boxing);
// r0 = 1 when the object (or the variable's target) is a plain Integer of
// the built-in class, as the context makes them; else 0. Raises nothing.
OD_RUNTIME_NATIVE(speculate_integer);
OD_RUNTIME_NATIVE(new_real_number);
OD_RUNTIME_NATIVE(cast_object);
OD_RUNTIME_NATIVE(clone_object);
OD_RUNTIME_NATIVE(call_function_virtual);
OD_RUNTIME_NATIVE(call_function_obj);
OD_RUNTIME_NATIVE(call_function_proto);
OD_RUNTIME_NATIVE(get_function_code);
OD_RUNTIME_NATIVE(set_currrent_position);
OD_RUNTIME_NATIVE(set_exception_position);
OD_RUNTIME_NATIVE(is_exception);
OD_RUNTIME_NATIVE(throw_exception);
OD_RUNTIME_NATIVE(get_member_as);
OD_RUNTIME_NATIVE(get_element_as);
// get_element_as with the index a raw integer (slot 1), as the Integer
// new_integer makes of it would read; sets the exception register.
OD_RUNTIME_NATIVE(get_element_at);
OD_RUNTIME_NATIVE(operator_boolean);
OD_RUNTIME_NATIVE(operator_logical_not);
OD_RUNTIME_NATIVE(operator_plus);
OD_RUNTIME_NATIVE(operator_negate);
OD_RUNTIME_NATIVE(operator_bit_not);
OD_RUNTIME_NATIVE(operator_increment);
OD_RUNTIME_NATIVE(operator_decrement);
OD_RUNTIME_NATIVE(operator_add);
OD_RUNTIME_NATIVE(operator_add_own);
OD_RUNTIME_NATIVE(operator_add_target);
OD_RUNTIME_NATIVE(operator_add_target_keep);
OD_RUNTIME_NATIVE(operator_add_release);
OD_RUNTIME_NATIVE(operator_add_own_release);
OD_RUNTIME_NATIVE(operator_add_target_release);
OD_RUNTIME_NATIVE(operator_add_target_keep_release);
OD_RUNTIME_NATIVE(operator_move_release);
OD_RUNTIME_NATIVE(cast_object_release);
OD_RUNTIME_NATIVE(cast_object_assign);
OD_RUNTIME_NATIVE(cast_element_assign);
OD_RUNTIME_NATIVE(operator_move_discard);
OD_RUNTIME_NATIVE(element_sum_store);
OD_RUNTIME_NATIVE(operator_sub);
OD_RUNTIME_NATIVE(operator_mul);
OD_RUNTIME_NATIVE(operator_div);
OD_RUNTIME_NATIVE(operator_mod);
OD_RUNTIME_NATIVE(operator_bit_and);
OD_RUNTIME_NATIVE(operator_bit_or);
OD_RUNTIME_NATIVE(operator_bit_xor);
OD_RUNTIME_NATIVE(operator_shift_left);
OD_RUNTIME_NATIVE(operator_shift_right_arithmetic);
OD_RUNTIME_NATIVE(operator_shift_right);
OD_RUNTIME_NATIVE(operator_less_equal);
OD_RUNTIME_NATIVE(operator_less_than);
OD_RUNTIME_NATIVE(operator_grater_equal);
OD_RUNTIME_NATIVE(operator_grater_than);
OD_RUNTIME_NATIVE(operator_equal);
OD_RUNTIME_NATIVE(operator_not_equal);
OD_RUNTIME_NATIVE(operator_variable_equal);
OD_RUNTIME_NATIVE(operator_variable_not_equal);
OD_RUNTIME_NATIVE(operator_pointer_equal);
OD_RUNTIME_NATIVE(operator_pointer_not_equal);
OD_RUNTIME_NATIVE(operator_logical_and);
OD_RUNTIME_NATIVE(operator_logical_or);
OD_RUNTIME_NATIVE(operator_move);
OD_RUNTIME_NATIVE(operator_move_mul);
OD_RUNTIME_NATIVE(operator_move_div);
OD_RUNTIME_NATIVE(operator_move_mod);
OD_RUNTIME_NATIVE(operator_move_add);
OD_RUNTIME_NATIVE(operator_move_sub);
OD_RUNTIME_NATIVE(operator_move_shift_left);
OD_RUNTIME_NATIVE(operator_move_shift_left_arithmetic);
OD_RUNTIME_NATIVE(operator_move_shift_right);
OD_RUNTIME_NATIVE(operator_move_bit_and);
OD_RUNTIME_NATIVE(operator_move_bit_or);
OD_RUNTIME_NATIVE(operator_move_bit_xor);
// number_real_step (Number, real bits, step): the Number a boxed double,
// float or Number local holds takes the real (step 0), or its own value plus,
// minus, times or divided by it (steps 1 to 4), in place, as its operator
// and Assign would with a real right operand; the result is not set.
OD_RUNTIME_NATIVE(number_real_step);
// math_log10 (real bits): r0 = the bits of the real's log10, as Math.log10
// computes it.
OD_RUNTIME_NATIVE(math_log10);
OD_RUNTIME_NATIVE(operator_instance_of);
OD_RUNTIME_NATIVE(ptr_operator_equal);
OD_RUNTIME_NATIVE(ptr_operator_not_equal);

// Members of integer classes:
//   assign_integer_discard (target, integer, held target): target = the
//   integer, the result not read, as operator_move_discard does it with a
//   new Integer of the integer; a plain Integer target takes the integer
//   reduced to its width in place. The held target is released.
OD_RUNTIME_NATIVE(assign_integer_discard);
