// Scopes and classes. ODNamespace is a scope: its own members are the names
// defined in it, and it also sees the members of one object up to an access
// level, then an enclosing scope. ODClass is a class object: a namespace
// whose own members are the static members, with a name, an enclosing
// class, one base class, interfaces, a method table, the prototype object
// that every instance copies, a constructor and a finalizer; and the eleven
// class operations through which subclasses create, test, convert and
// describe their instances.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/script/od_function.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_member_array.h"
#include "common/script/od_object.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SParserErrorInterface;
}  // namespace SSystem

namespace Ondrel {

class ODContext;
class ODFunctionObject;
class ODFunctionPrototype;

class QGX_EXPORT ODNamespace : public ODGenericObject {
    VSL_DECLARE_DYNAMIC(ODNamespace)
public:
    // Type id 10, no members; takes a reference of the object and takes
    // over the caller's reference of the outer scope.
    ODNamespace(ODObject* pObject, int32_t nAccess, ODNamespace* pOuter, ODClass* pClass);
    ~ODNamespace() override;

    // Takes a reference of the new object, releases the previous outer
    // scope and object, and stores the three (the outer scope's reference
    // is taken over).
    void SetScope(ODObject* pObject, int32_t nAccess, ODNamespace* pOuter);

    ODObject* GetMember(ODContext* pContext, const char16_t* pwszName) override;
    void Reset(ODContext* pContext) override;
    void Dump(SSystem::SOutputStream* pStream, int32_t nDepth, const char16_t* pwszIndent) override;

    ODNamespace* m_pOuter = nullptr;  // counted
    ODObject* m_pObject = nullptr;    // counted
    int32_t m_access = 0;             // 0 public, 1 also protected, 2 also private

protected:
    // For class objects: no outer scope, no object, access 0.
    ODNamespace(ODClass* pClass, int32_t idType);
};

class QGX_EXPORT ODClass : public ODNamespace {
    VSL_DECLARE_DYNAMIC(ODClass)
public:
    // Conversion kinds of CastInstance and IsInstance.
    enum CastKind : int32_t {
        castImplicit = 0,  // assignments and argument passing
        castExplicit = 1,  // a cast written in the script
    };

    // Type id 12; class-of-class pClassOfClass (not counted); no base, no
    // methods, no prototype. While class objects exist, the object model's
    // class services (g_odClassServices, g_pfnODCastInstance) are ODClass's;
    // those in place before the first come back when the last is deleted.
    ODClass(ODClass* pClassOfClass, const char16_t* pwszName);
    // Makes the object model's class questions go to ODClass.
    static void InstallServices();
    ~ODClass() override;

    // --- names and derivation ---
    // "Outer.Inner" for nested classes, the own name at top level.
    SSystem::SString GetFullName() const;
    const SSystem::SString& GetName() const { return m_strClassName; }
    // The own name equals the name, or the base class or an interface
    // (recursively) has it.
    bool IsDerivedFromName(const char16_t* pwszName) const;
    // The same class, or the base class or an interface (recursively)
    // derives from it.
    bool IsDerivedFrom(const ODClass* pClass) const;

    // --- methods ---
    // The counted function object of that name, or null. The index a name
    // was last found at is remembered by the text's address (a call site
    // passes the same text each time) and tried first, then the sorted
    // search runs.
    ODFunctionObject* FindMethod(const char16_t* pwszName) const;
    // The same without a count, for callers that hold this class (which
    // holds its methods) and call nothing that may change them meanwhile.
    ODFunctionObject* PeekMethod(const char16_t* pwszName) const;
    // The function object whose overloads the method of that name has (a
    // derived class's inherited method may still be its base's object, see
    // GetOwnMethodAt), without a count, or null: only for reading the
    // overloads' fields, never to call, keep or compare the object.
    // *pbShared (when given) tells whether the record still shares it.
    const ODFunctionObject* ViewMethod(const char16_t* pwszName, bool* pbShared = nullptr) const;
    // The value of method record i, made this class's own first when the
    // record still shares its base's function object (a derived class's
    // table shares its base's methods until one is used); null when there is
    // no record i. Every reader that hands a method on, calls or changes it
    // goes through this (FindMethod and PeekMethod do).
    ODObject* GetOwnMethodAt(uint32_t i) const;
    // Whether the installed class services find methods as FindMethod does
    // (not stand-ins).
    static bool AreServicesInstalled();
    // Names the function object and makes this class its owner, defines it
    // in the method table (the table takes the caller's reference) and makes
    // "<init>" the constructor and "finalize" the finalizer.
    void AddMethod(ODContext* pContext, const char16_t* pwszName, ODFunctionObject* pFunction);
    // Adds one overload (the prototype is taken over) to the method of that
    // name, made when missing; the result of ODFunctionObject::AddPrototype.
    int32_t AddMethodOverload(ODContext* pContext, const char16_t* pwszName,
                              ODFunctionPrototype* pPrototype, bool bReplace);

    // --- bases ---
    void SetBaseClass(ODContext* pContext, ODClass* pBase);
    void AddInterface(ODContext* pContext, ODClass* pInterface);
    // Cuts the reference cycles between classes, methods and scopes.
    void BreakReferences();
    // For a process about to end: when every method's release would only
    // free memory (functions without members whose overloads have no scope
    // and only number, boolean, String or null-pointer defaults: the
    // built-in classes' natives), the method table is left to the process's
    // end instead of being released, and so are the static members when each
    // is such a function or a number, boolean, String or null. True when the
    // method table was left.
    bool AbandonPlainMethods();

    // --- object operations ---
    const char16_t* GetTypeName() override;
    ODObject* InstanceOfName(const char16_t* pwszName) override;
    void Reset(ODContext* pContext) override;
    ODObject* GetMember(ODContext* pContext, const char16_t* pwszName) override;
    ODObject* DefineMember(ODContext* pContext, const char16_t* pwszName,
                           ODObject* pValue) override;

    // --- class operations ---
    // Sets "Object" as the base of a class without one (not for "Object"
    // itself), then DefineMembers; marks the class initialized.
    virtual void Initialize(ODContext* pContext);
    // Bound classes register their natives and constants here.
    virtual void DefineMembers(ODContext* pContext);
    // Runs after a class body has been executed.
    virtual void CompleteDefinition(ODContext* pContext);
    // A new counted instance: the prototype's duplicate (or a new dynamic
    // object) passed to the constructor, whose returned object wins.
    virtual ODObject* NewInstance(ODContext* pContext, ODObject* pArguments);
    // The value of a declared but uninitialised variable: a null pointer
    // typed with this class.
    virtual ODObject* NewDefaultValue(ODContext* pContext);
    virtual bool IsInstance(ODObject* pObject, int32_t nKind);
    virtual ODObject* CastInstance(ODContext* pContext, ODObject* pObject, int32_t nKind);
    virtual void WriteDeclaration(ODContext* pContext, SSystem::SString& strText);
    virtual void WriteStaticMemberDeclarations(ODContext* pContext, SSystem::SString& strText);
    virtual void WriteInstanceMemberDeclarations(ODContext* pContext, SSystem::SString& strText);
    virtual void WriteMethodDeclarations(ODContext* pContext, SSystem::SString& strText);

    // --- declaration texts ---
    // "public"/"protected"/"private" and the modifiers of the attribute word.
    static void AppendAttributeText(SSystem::SString& strText, uint32_t nAttributes);
    // The entry text of one member (without the tab prefix and terminator).
    static void AppendMemberEntry(ODContext* pContext, SSystem::SString& strText,
                                  const SSystem::SString& strName, ODObject* pValue,
                                  uint32_t nExtraAttributes);

    // --- native binding ---
    // Defines a native method of this class from its return-type text (a
    // class name or a type expression; null: no result) and argument text
    // (script syntax, with defaults); the prototype's flags are the parsed
    // ones ORed with nFlags (0x20 const, 0x10 synchronized). An overload of
    // the same signature is replaced; "<init>" defines a constructor. The
    // new prototype (owned by the method's function object), or null after
    // an error written to the tracer. The reserved words are 0.
    ODFunctionPrototype* DefineNativeMethod(
        ODContext* pContext, SSystem::SParserErrorInterface* pTracer, const char16_t* pwszName,
        const char16_t* pwszReturnType, const char16_t* pwszArguments, const void* pReserved1,
        PFN_OD_NATIVE pfnNative, const void* pReserved2, uint32_t nFlags);
    // The same for a static function of the class.
    ODFunctionPrototype* DefineNativeStaticFunction(
        ODContext* pContext, SSystem::SParserErrorInterface* pTracer, const char16_t* pwszName,
        const char16_t* pwszReturnType, const char16_t* pwszArguments, const void* pReserved1,
        PFN_OD_NATIVE pfnNative, const void* pReserved2);
    // Adds the prototype (taken over) to the static function of that name
    // (found on this class or a base, else made here), replacing one of the
    // same signature: the index AddPrototype gives, or -1 when the name is
    // taken by another kind of member (an error is pending then).
    int32_t AddStaticFunctionOverload(ODContext* pContext, const char16_t* pwszName,
                                      ODFunctionPrototype* pPrototype);

    // --- object records ---
    // Lets object records restore instances of this class (or stops them).
    void SetRestorable(bool bRestorable) { m_flagRestorable = bRestorable ? 1 : 0; }
    bool IsRestorable() const { return m_flagRestorable != 0; }

    // --- fields ---
    uint8_t m_flagInitialized = 0;
    uint8_t m_flagNative = 0;
    // Set by a bound class whose instances object records may make from
    // outside data ("restoreObject", "restoreFromXML"): its constructor runs
    // without arguments and its members are then read from the record. Off
    // by default, since most bound classes open files, windows or sockets.
    uint8_t m_flagRestorable = 0;
    // Set once a class derives from this one, and once this class gains a
    // method after that (the classes derived before lack it: a call of it
    // on their instances finds the member of that name, if any, instead).
    uint8_t m_flagDerivedFrom = 0;
    uint8_t m_flagMethodsAfterDerived = 0;
    // A class of an optional group whose members its machine defines on
    // first need (ODVirtualMachine::FindClass): 1 while they wait, 2 while
    // they are being defined, 0 once everyone may see them.
    std::atomic<uint8_t> m_deferredState{0};
    SSystem::SString m_strClassName;
    ODClass* m_pOuterClass = nullptr;              // not counted
    ODClass* m_pBaseClass = nullptr;               // counted
    SSystem::SPointerArray<ODClass> m_interfaces;  // counted
    ODObject* m_pPrototype = nullptr;              // counted
    ODMemberArray m_methods;
    // Where FindMethod and PeekMethod last found a name, by a hash of the
    // name's address: the record's index plus one (0: nothing). Only a hint,
    // used when the record there has exactly the name asked for, so any
    // value is harmless; read and written from any thread without a lock.
    static constexpr uint32_t kMethodHintCount = 16;
    mutable std::atomic<uint32_t> m_methodHints[kMethodHintCount] = {};
    ODFunctionObject* m_pConstructor = nullptr;  // counted
    ODFunctionObject* m_pFinalizer = nullptr;    // counted

    // --- classes the script machine derives from this one ---
    // The class of arrays of this class and HashMap<this class>, made on
    // first use; both are held by the machine's class table (not counted).
    ODClass* m_pArrayClassCache = nullptr;
    ODClass* m_pHashMapClassCache = nullptr;

protected:
    // Index of the method record of exactly that name, or -1: the hint
    // first, then the table's sorted search (which sets the hint).
    int32_t FindMethodIndex(const char16_t* pwszName) const;
    // Releases the prototype, constructor, finalizer, interfaces and base.
    void ReleaseClassLinks(ODContext* pContext);
    // Writes the entries of a member table, each line prefixed with a tab.
    static void WriteMemberEntries(ODContext* pContext, SSystem::SString& strText,
                                   const ODMemberArray& members, uint32_t nExtraAttributes);
};

}  // namespace Ondrel
