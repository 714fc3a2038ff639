// The binding scheme of the script class library: how a class object binds
// an engine class for scripts, written once for every class of the library.
//
// A bound class is an ODClass subclass named OD + script name + Class
// (ODInputStreamClass for "InputStream"). Its DefineMembers override
//   1. makes its prototype object (odSetNativePrototype for a class whose
//      instances hold an engine object; a structure or member-record class
//      makes its own),
//   2. declares nested classes, constants, structure members and native
//      methods from one table (ODClassDeclaration, odDeclareClassMembers),
//      all declaration errors going to one parser-error sink.
// Its instances are ODNativeObjects whose reference holds the engine object:
// owned through a new SSmartObject holder (odAttachOwned: constructors and
// methods that return new objects) or borrowed (odAttachBorrowed: an object
// owned elsewhere, which detaches the reference when it is destroyed).
//
// A native method is a PFN_OD_NATIVE callback (context, user word, this,
// arguments, count). It checks `this` first with the class's CheckThis,
// built on odCheckThis<EngineClass>:
//
//   ODObject* ThingFrob(ODContext* pContext, void*, ODObject* pThis,
//                       ODObject** ppArgs, int32_t nArgCount) {
//       EThing* pThing = odCheckThis<EThing>(pContext, pThis, u"Thing");
//       if (pThing == nullptr) {
//           return nullptr;            // "this が Thing ではありません" pending
//       }
//       const int64_t n = odArgInteger(ppArgs, nArgCount, 0, 1);
//       return odNewInteger(pContext, pThing->Frob(n));
//   }
//
// Rules every callback keeps:
// - Errors are raised with ODContext::ThrowError; the first error in a
//   context wins, so a check that fails while one is pending adds nothing.
//   After raising, the callback returns null and never throws.
// - Defaults of the prototype text are not passed to natives: a callback
//   applies the same default itself to an argument that is missing (index at
//   or past the count, or a null entry).
// - Results carry one reference for the caller (the odNew* builders);
//   Integers are always 64-bit (width 7) unless the class's table gives a
//   width.
// - A target that is empty (the prototype object, a closed stream, a
//   borrowed object that was destroyed, a constructor whose holder could not
//   be allocated) fails CheckThis: no method ever dereferences it.
//
// Registration: a library adds its classes to the script machine's class
// groups by chaining (odChainClassGroup): the group's procedure installed
// before runs first, then the chained ones in the order they were chained.
// The order is always the script runtime's classes, then this library's
// system classes (odRegisterScriptClassLibrary), then the engine classes,
// whose library calls odRegisterScriptClassLibrary first.
#pragma once

#include <cstdint>
#include <span>

#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_native_object.h"
#include "common/script/od_object.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SParserErrorInterface;
}  // namespace SSystem

namespace Ondrel {

// Method flags the library passes to DefineNativeMethod: 0 for an ordinary
// method, kODMethodConst for accessors (callable through const references).
inline constexpr uint32_t kODMethodPlain = 0x00;
inline constexpr uint32_t kODMethodConst = 0x20;
// Attribute word of class constants.
inline constexpr uint32_t kODConstantAttribute = 0x400;

// --- declaration tables ---

// One overload of a native method; the constructor is named "<init>" and has
// no return type (null).
struct ODNativeMethodEntry {
    const char16_t* pwszName;
    const char16_t* pwszReturnType;  // class name or type expression; null: none
    const char16_t* pwszArguments;   // prototype text with defaults; u"" none
    PFN_OD_NATIVE pfnNative;         // null: declared without body
    uint32_t nFlags;                 // kODMethodPlain or kODMethodConst
};

// An integer constant of the class (attribute kODConstantAttribute).
struct ODIntegerConstantEntry {
    const char16_t* pwszName;
    int64_t nValue;
};

// A string constant of the class.
struct ODStringConstantEntry {
    const char16_t* pwszName;
    const char16_t* pwszValue;
};

// One member of a structure class, in layout order (the structure's
// AddMember lays it out).
struct ODStructureMemberEntry {
    const char16_t* pwszName;
    const char16_t* pwszClass;  // "int", "double", a structure class, ...
    uint32_t nAttributes;
    int32_t nCount;  // 0: one element; n > 0: an array of n
};

// A nested class: made with the class of classes and its short name,
// installed and completed at the start of the declaration, and defined on
// the outer class under its short name.
using PFN_OD_NEW_CLASS = ODClass* (*)(ODClass* pClassOfClass, const char16_t* pwszName);
struct ODNestedClassEntry {
    const char16_t* pwszName;
    PFN_OD_NEW_CLASS pfnNew;
};

// A class's whole member table, declared in this order: nested classes,
// integer then string constants, structure members, methods.
struct ODClassDeclaration {
    std::span<const ODNestedClassEntry> nested;
    std::span<const ODIntegerConstantEntry> integers;
    std::span<const ODStringConstantEntry> strings;
    std::span<const ODStructureMemberEntry> members;
    std::span<const ODNativeMethodEntry> methods;
};

// Declares the table's members on the class. Every declaration error goes to
// the sink (null: one local SParserErrorTracer, which prints to the debug
// output); a method whose return type or prototype text does not parse is
// skipped, the others are declared. Structure members are declared only on
// structure classes. Returns the number of methods declared.
QGX_EXPORT uint32_t odDeclareClassMembers(ODClass* pClass, ODContext* pContext,
                                          const ODClassDeclaration& declaration,
                                          SSystem::SParserErrorInterface* pSink = nullptr);

// A numbers entry for a native method whose arguments are all numbers
// (PFN_OD_NUMBERS_NATIVE): compiled code that calls the method with plain
// numbers calls the entry with their values instead of boxing them.
struct ODNumbersEntry {
    const char16_t* pwszName;
    PFN_OD_NATIVE pfnNative;  // the declared callback the entry stands for
    PFN_OD_NUMBERS_NATIVE pfnNumbers;
};

// Gives each overload of the class's method of the row's name whose
// callback is the row's its numbers entry. Returns the number of overloads
// given one.
QGX_EXPORT uint32_t odSetNumbersEntries(ODClass* pClass, std::span<const ODNumbersEntry> entries);

// A native method whose callback only borrows its String arguments (see
// ODFunctionPrototype::SetBorrowsStrings): it reads their text while it runs
// and neither keeps, changes nor returns the String objects, nor hands them
// to script code. Compiled code then passes a String literal argument as one
// String made once for its call site.
struct ODBorrowedStringsEntry {
    const char16_t* pwszName;
    PFN_OD_NATIVE pfnNative;  // the declared callback that borrows them
};

// Marks each overload of the class's method of the row's name whose
// callback is the row's. Returns the number of overloads marked.
QGX_EXPORT uint32_t odSetBorrowedStrings(ODClass* pClass,
                                         std::span<const ODBorrowedStringsEntry> entries);

// A native method whose callback leaves its caller alone (see
// ODFunctionPrototype::SetKeepsCaller): it runs no script code (no
// callback, finalizer, script constructor or evaluation; a conversion of an
// argument that could run one rules the method out), leaves the VM stack
// and the context's attachments as it found them, and answers only with its
// result and the exception it raises. Native code then keeps what it holds
// of the calling frame across a call of it.
struct ODKeptCallEntry {
    const char16_t* pwszName;
    PFN_OD_NATIVE pfnNative;  // the declared callback that leaves its caller alone
};

// Marks each overload of the class's method of the row's name whose
// callback is the row's. Returns the number of overloads marked.
QGX_EXPORT uint32_t odSetKeptCalls(ODClass* pClass, std::span<const ODKeptCallEntry> entries);

// Step 1 of a native class's declaration: releases the previous prototype
// object and makes an ODNativeObject of the class with no target.
QGX_EXPORT void odSetNativePrototype(ODClass* pClass, ODContext* pContext);

// --- targets ---

// The engine object a script value holds: the value dereferenced, cast to
// ODNativeObject, its reference's target, and that target's held object when
// it is an SSmartObject holder. Null for anything else or an empty target.
QGX_EXPORT SSystem::SObject* odUnwrapNative(ODObject* pValue);

template <class T>
T* odGetNative(ODObject* pValue) {
    return vslDynamicCast<T>(odUnwrapNative(pValue));
}

// The engine object a script value holds, of any kind: like odUnwrapNative,
// but a holder's object is given as it is, also when it is no SObject (the
// engine streams of the cipher classes are plain VSLObjects).
QGX_EXPORT VSLObject* odUnwrapEngine(ODObject* pValue);

template <class T>
T* odGetEngine(ODObject* pValue) {
    return vslDynamicCast<T>(odUnwrapEngine(pValue));
}

// Owned wrap: a new SSmartObject holder takes the engine object and the
// native object's reference is attached to it (replacing, and releasing, any
// earlier target). When the holder cannot be allocated the engine object is
// deleted, the reference is left attached to nothing, and false is returned.
QGX_EXPORT bool odAttachOwned(ODNativeObject* pObject, VSLObject* pEngine);
// Borrowed wrap: the reference points at the engine object itself, which
// detaches it when it is destroyed.
QGX_EXPORT void odAttachBorrowed(ODNativeObject* pObject, SSystem::SObject* pEngine);

// A new native object (one reference for the caller) of the class that
// ODContext::FindClass gives for the name, holding the engine object owned
// or borrowed; null when the class is unknown (an owned engine object is
// then deleted).
QGX_EXPORT ODObject* odNewNativeObject(ODContext* pContext, const char16_t* pwszClass,
                                       VSLObject* pEngine, bool bOwned);

// --- this checks and argument errors ---

// Raises "this が <name> ではありません" unless an exception is pending.
QGX_EXPORT void odThrowThisError(ODContext* pContext, const char16_t* pwszClass);
// Raises a ready-made this-error text unless an exception is pending.
QGX_EXPORT void odThrowThisText(ODContext* pContext, const char16_t* pwszText);

// The checker: `this` dereferenced and cast to ODNativeObject, its target
// unwrapped and cast to T. Null after raising the class's this error.
template <class T>
T* odCheckThis(ODContext* pContext, ODObject* pThis, const char16_t* pwszClass) {
    T* p = pThis != nullptr ? odGetNative<T>(pThis) : nullptr;
    if (p == nullptr) {
        odThrowThisError(pContext, pwszClass);
    }
    return p;
}

// The constructor's check: `this` as a native object, or null after raising
// "<name>.<init> の this が <name> ではありません".
QGX_EXPORT ODNativeObject* odCheckConstructorThis(ODContext* pContext, ODObject* pThis,
                                                  const char16_t* pwszClass);

// "<class>.<method> の引数が <expected> ではありません" (unless one is pending).
QGX_EXPORT void odThrowArgumentClassError(ODContext* pContext, const char16_t* pwszClass,
                                          const char16_t* pwszMethod, const char16_t* pwszExpected);
// "<class>.<method> の引数が null です" (unless one is pending).
QGX_EXPORT void odThrowArgumentNullError(ODContext* pContext, const char16_t* pwszClass,
                                         const char16_t* pwszMethod);

// --- arguments (the direct tests) ---

// Argument i dereferenced, or null when it is missing (i at or past the
// count, or a null entry).
QGX_EXPORT ODObject* odArgument(ODObject** ppArgs, int32_t nArgCount, int32_t i);
// Its integer, number, truth value or text; the default when it is missing
// or does not convert.
QGX_EXPORT int64_t odArgInteger(ODObject** ppArgs, int32_t nArgCount, int32_t i, int64_t nDefault);
QGX_EXPORT double odArgNumber(ODObject** ppArgs, int32_t nArgCount, int32_t i, double rDefault);
QGX_EXPORT bool odArgBoolean(ODObject** ppArgs, int32_t nArgCount, int32_t i, bool bDefault);
QGX_EXPORT bool odArgString(ODObject** ppArgs, int32_t nArgCount, int32_t i,
                            SSystem::SString& strText);

// --- results (one reference for the caller) ---

QGX_EXPORT ODObject* odNewBoolean(ODContext* pContext, bool bValue);
// A 64-bit Integer (width index 7), whatever the declared width.
QGX_EXPORT ODObject* odNewInteger(ODContext* pContext, int64_t nValue);
QGX_EXPORT ODObject* odNewNumber(ODContext* pContext, double rValue);
QGX_EXPORT ODObject* odNewString(ODContext* pContext, const SSystem::SString& strText);

// One member of a structure result.
struct ODResultMember {
    const char16_t* pwszName;
    double rValue;
    bool bInteger;  // set with SetMemberInteger, else SetMemberNumber
};
// A structure or member-record result: a new object of the named class (its
// constructor run without arguments), each member set by name; null when the
// class is unknown or the object cannot be made.
QGX_EXPORT ODObject* odNewStructure(ODContext* pContext, const char16_t* pwszClass,
                                    std::span<const ODResultMember> members);

// --- class groups ---

// Chains a procedure onto a class group of the script machine: the group's
// procedure that was installed before the first chain runs first, then every
// chained procedure in the order chained. Chaining the same procedure again
// does nothing. Libraries chain when they register, before machines are
// initialised.
QGX_EXPORT void odChainClassGroup(ODVirtualMachine::ClassGroup group,
                                  ODVirtualMachine::PFN_OD_CLASS_GROUP pfnAdd);
// Takes a chained procedure out again (for tests that chain stand-ins).
QGX_EXPORT void odUnchainClassGroup(ODVirtualMachine::ClassGroup group,
                                    ODVirtualMachine::PFN_OD_CLASS_GROUP pfnAdd);

// Test hook: while set, odAttachOwned behaves as if the holder could not be
// allocated.
QGX_EXPORT void odSimulateHolderAllocationFailure(bool bFail);

}  // namespace Ondrel
