// Functions: ODFunctionPrototype is one overload (argument classes, names
// and defaults, return class, closure scope, body, native callback), read
// from an argument-list text written in the script language itself;
// ODFunctionObject is the function value that holds the overloads and picks
// the first that accepts an argument vector.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/script/od_generic_object.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SInputStream;
class SParserErrorInterface;
class SXMLDocument;
}  // namespace SSystem

namespace Ondrel {

class ODClass;
class ODCodeStream;
class ODContext;
class ODFunctionObject;
class ODNamespace;
class ODParenthesis;
class ODCodeComment;

// A native callback: (context, user data, this-object, arguments, count) ->
// counted result or null.
using PFN_OD_NATIVE = ODObject* (*)(ODContext* pContext, void* pUserData, ODObject* pThis,
                                    ODObject** ppArgs, int32_t nArgCount);
// A native callback's entry for calls whose arguments are all plain numbers
// (Integer or Number objects), given as their doubles (GetDouble's values):
// (context, user data, this-object, values, count) -> counted result or
// null. It must do exactly what the callback does for Integer or Number
// arguments of those values; compiled code calls it instead of boxing them.
using PFN_OD_NUMBERS_NATIVE = ODObject* (*)(ODContext* pContext, void* pUserData, ODObject* pThis,
                                            const double* pValues, int32_t nCount);

class QGX_EXPORT ODFunctionPrototype : public VSLObject {
    VSL_DECLARE_DYNAMIC(ODFunctionPrototype)
public:
    enum Flag : uint32_t {
        flagVariadic = 0x01,
        flagSynchronized = 0x10,
        flagConst = 0x20,
    };
    static constexpr uint64_t kNoVMCode = ~uint64_t(0);

    ODFunctionPrototype() = default;
    // Copies everything; names are copied, defaults and scope counted once
    // more.
    ODFunctionPrototype(const ODFunctionPrototype& other);
    ODFunctionPrototype& operator=(const ODFunctionPrototype&) = delete;
    ~ODFunctionPrototype() override;

    // Releases the old scope and takes over the caller's reference.
    void SetScope(ODNamespace* pScope);
    // Appends an untyped-or-typed argument without default.
    void AddArgument(ODClass* pClass, const char16_t* pwszName);
    // Empties the argument lists.
    void ClearArguments();
    uint32_t GetArgumentCount() const { return m_argNames.GetLength(); }
    bool IsVariadic() const { return (m_flags & flagVariadic) != 0; }
    // The default of argument i (borrowed), or null.
    ODObject* GetDefault(uint32_t i) const {
        return i < m_argDefaults.GetLength() ? m_argDefaults[i] : nullptr;
    }
    // Stores a default (taking over the caller's reference), replacing one.
    void SetDefault(uint32_t i, ODObject* pValue);

    // Replaces the argument list by the one read from the cursor; 0 on
    // success, 1 after an error reported to the sink.
    int32_t ParseArguments(ODContext* pContext, ODCodeStream& stream,
                           SSystem::SParserErrorInterface* pSink);
    // The same for a text (null: an empty list); parsed in the parse context
    // of the script machine (the given context until the machine exists).
    int32_t ParseArgumentText(ODContext* pContext, const char16_t* pwszText,
                              SSystem::SParserErrorInterface* pSink);
    // The argument list of a plain text ("Type name, ...", each type a
    // primitive type keyword or a class name, "..." last), read as the
    // parser reads it; false, with nothing changed, for any other text.
    bool ParsePlainArgumentText(ODContext* pContext, const char16_t* pwszText);
    bool IsSameSignature(const ODFunctionPrototype& other) const;
    bool AcceptsArguments(ODObject** ppArgs, int32_t nArgCount) const;
    // The declaration text of the argument list.
    void GetArgumentText(SSystem::SString& strText) const;
    // Gives the native callback its numbers entry (null: none). The entry
    // belongs to the callback set now: a prototype whose m_pfnNative is
    // replaced afterwards has none until it is given one again.
    void SetNumbersEntry(PFN_OD_NUMBERS_NATIVE pfnNumbers) {
        m_pfnNumbers = m_pfnNative != nullptr ? pfnNumbers : nullptr;
        m_pfnNumbersOf = m_pfnNumbers != nullptr ? m_pfnNative : nullptr;
    }
    // The numbers entry of the current native callback, or null.
    PFN_OD_NUMBERS_NATIVE GetNumbersEntry() const {
        return m_pfnNumbers != nullptr && m_pfnNumbersOf == m_pfnNative ? m_pfnNumbers : nullptr;
    }
    // Says that the native callback only borrows its String arguments: it
    // reads their text while it runs and neither keeps, changes nor returns
    // the String objects, nor hands them to script code or another thread.
    // Compiled code may then pass a String literal as one String made once
    // for its call site instead of a new String per call. Like the numbers
    // entry, the mark belongs to the callback set now: a prototype whose
    // m_pfnNative is replaced afterwards has none until it is marked again.
    void SetBorrowsStrings(bool bBorrows) {
        m_pfnBorrowsStringsOf = bBorrows ? m_pfnNative : nullptr;
    }
    // Whether the current native callback is marked (SetBorrowsStrings).
    bool BorrowsStrings() const {
        return m_pfnBorrowsStringsOf != nullptr && m_pfnBorrowsStringsOf == m_pfnNative;
    }
    // Says that the native callback leaves its caller's machine as it found
    // it: it runs no script code (no callback, finalizer, script constructor
    // or evaluation), leaves the VM stack and what code has attached to the
    // context alone, and answers only with its result and the exception it
    // raises. Native code then keeps what it holds of the calling frame
    // across a call of it. The mark belongs to the callback set now, as
    // SetBorrowsStrings's does.
    void SetKeepsCaller(bool bKeeps) { m_pfnKeepsCallerOf = bKeeps ? m_pfnNative : nullptr; }
    // Whether the current native callback is marked (SetKeepsCaller).
    bool KeepsCaller() const {
        return m_pfnKeepsCallerOf != nullptr && m_pfnKeepsCallerOf == m_pfnNative;
    }

    uint32_t m_flags = 0;
    uint32_t m_reserved = 0;
    SSystem::SPointerArray<ODClass> m_argClasses;         // not counted
    SSystem::SPointerArray<SSystem::SString> m_argNames;  // owned
    SSystem::SPointerArray<ODObject> m_argDefaults;       // counted
    ODClass* m_pReturnClass = nullptr;                    // not counted
    ODNamespace* m_pScope = nullptr;                      // counted
    ODParenthesis* m_pBody = nullptr;                     // not owned
    uint64_t m_vmCode = kNoVMCode;
    PFN_OD_NATIVE m_pfnNative = nullptr;
    void* m_pUserData = nullptr;
    ODFunctionObject* m_pFunction = nullptr;
    ODClass* m_pClass = nullptr;
    ODCodeComment* m_pComment = nullptr;

private:
    void ReleaseDefaults();

    PFN_OD_NUMBERS_NATIVE m_pfnNumbers = nullptr;
    PFN_OD_NATIVE m_pfnNumbersOf = nullptr;         // the callback m_pfnNumbers belongs to
    PFN_OD_NATIVE m_pfnBorrowsStringsOf = nullptr;  // the callback SetBorrowsStrings marked
    PFN_OD_NATIVE m_pfnKeepsCallerOf = nullptr;     // the callback SetKeepsCaller marked
};

// A number that changes whenever what a method call finds may change: a
// class's method table, base class or interfaces, the overloads of a
// method, a class made, set up or destroyed. A lookup remembered elsewhere
// (class, name, overload -> prototype) holds the number it was made at and
// is taken only while the number is unchanged; the prototype's own fields
// (code, native, flags, arguments) are read afresh at each use.
QGX_EXPORT extern std::atomic<uint64_t> g_odMethodStamp;
inline uint64_t odMethodStamp() {
    return g_odMethodStamp.load(std::memory_order_acquire);
}
inline void odTouchMethods() {
    g_odMethodStamp.fetch_add(1, std::memory_order_acq_rel);
}

// The parse context that ParseArgumentText uses: set by the script
// machine; while none is set, the caller's context parses.
QGX_EXPORT extern ODContext* (*g_pfnODGetParseContext)(ODContext* pContext);

// --- the empty native ---
// A native callback that does nothing and returns null (the root class's
// "finalize"). A method whose every overload is this one has nothing to
// run, so callers on hot paths (finalizing objects) may skip the call.
QGX_EXPORT ODObject* odEmptyNative(ODContext* pContext, void* pUserData, ODObject* pThis,
                                   ODObject** ppArgs, int32_t nArgCount);
// True when the value is a function object whose overloads are all
// odEmptyNative (false for none).
QGX_EXPORT bool odIsEmptyNativeMethod(ODObject* pFunction);

class QGX_EXPORT ODFunctionObject : public ODDynamicObject {
    VSL_DECLARE_DYNAMIC(ODFunctionObject)
public:
    // Empty, type id 11.
    explicit ODFunctionObject(ODClass* pClass);
    // With one prototype (taken over), which is primary.
    ODFunctionObject(ODFunctionPrototype* pPrototype, ODClass* pClass);
    // Same class, name, owner class and copies of every prototype.
    ODFunctionObject(ODContext* pContext, ODFunctionObject& source);
    ~ODFunctionObject() override;

    const char16_t* GetTypeName() override;
    void Reset(ODContext* pContext) override;
    ODObject* Clone(ODContext* pContext) override;
    ODObject* Duplicate(ODContext* pContext) override;
    // Member changes are changes of the function (see PrepareChange).
    ODObject* SetMember(ODContext* pContext, const char16_t* pwszName, ODObject* pValue) override;
    ODObject* DefineMember(ODContext* pContext, const char16_t* pwszName,
                           ODObject* pValue) override;
    ODObject* RemoveMember(ODContext* pContext, const char16_t* pwszName) override;
    int32_t CopyFrom(ODContext* pContext, ODObject* pSource) override;
    int32_t ReadBinary(ODContext* pContext, SSystem::SInputStream* pStream) override;
    int32_t ReadXML(ODContext* pContext, SSystem::SXMLDocument* pElement) override;

    // --- sharing with derived classes ---
    // A derived class's method table shares its base's function objects
    // instead of cloning each at once: the table's record keeps the base's
    // object with a mark of the object's state, and the clone (owned by the
    // derived class) is made when the record is first used, as it would
    // have been made at the mark. A function object keeps, for that, a copy
    // of each earlier state that a record may still stand for.
    //
    // A mark for the present state (never 0), or 0 when the object cannot
    // be shared (it has members, or is of a derived kind).
    uint32_t NoteShared();
    // A new copy (count 1) of the object as it was at the mark, or null.
    ODFunctionObject* NewCopyAt(uint32_t nMark);
    // Called before every change of the object or of its prototypes' list:
    // when it was shared since its last change, its present state is kept
    // for the records that stand for it.
    void PrepareChange();

    // Adds a prototype (taken over); see the rules in the source. Returns the
    // index of the place it took or was refused at.
    int32_t AddPrototype(ODFunctionPrototype* pPrototype, bool bReplace);
    int32_t IndexOfPrototype(const ODFunctionPrototype* pPrototype) const;
    ODFunctionPrototype* FindPrototype(ODObject** ppArgs, int32_t nArgCount) const;
    void ReleasePrototypeScopes();
    uint32_t GetPrototypeCount() const { return m_prototypes.GetLength(); }
    ODFunctionPrototype* GetPrototype(uint32_t i) const { return m_prototypes.GetAt(i); }

    SSystem::SString m_strName;
    ODClass* m_pOwnerClass = nullptr;  // not counted
    ODFunctionPrototype* m_pPrototype = nullptr;
    SSystem::SPointerArray<ODFunctionPrototype> m_prototypes;  // owned

private:
    void DeletePrototypes();

    // An earlier state of the object: a copy of it, for the records whose
    // mark is nChanges + 1.
    struct EarlierState {
        uint32_t m_nChanges;
        ODFunctionObject* m_pCopy;  // counted
        EarlierState* m_pNext;
    };
    std::atomic<uint32_t> m_nChanges{0};
    std::atomic<bool> m_bSharedSinceChange{false};
    EarlierState* m_pEarlierStates = nullptr;  // under the sharing lock
};

}  // namespace Ondrel
