// The execution context of one thread of script execution: its run-time
// state, the factories of the common values with their per-context pools,
// and the error channel (the pending exception).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/vsl_heap.h"
#include "common/script/od_object.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "platform/core/address_sanitizer.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SOutputStream;
class SParserErrorInterface;
class SString;
class SStringParser;
class SSynchronismInterface;
}  // namespace SSystem

namespace VCSMirel2 {
class ThreadObject;
}  // namespace VCSMirel2

namespace Ondrel {

class ODArray;
class ODArrayBuffer;
class ODBoolean;
class ODCodeStream;
class ODCodeComment;
class ODException;
class ODFunctionObject;
class ODFunctionPrototype;
class ODNamespace;
struct ODNameCache;
class ODNumber;
class ODParenthesis;
class ODPointer;
class ODReference;
class ODReferenceNumber;
class ODScript;
class ODStructuredPointer;
class ODStructuredPointerClass;
class ODTypedArrayPointer;
class ODVirtualMachine;

// A class name that is a constant text (a string literal or a constexpr
// array): its address always holds the same units, so that a lookup keyed
// by the address needs no comparison of the units. Only a constant
// expression makes one.
class ODConstantName {
public:
    template <size_t N>
    consteval ODConstantName(const char16_t (&text)[N])  // NOLINT: implicit by design
        : m_pwszText(text) {
        // (Reading a unit here is what limits the text to constant ones.)
        if (N == 0 || text[N - 1] != 0) {
            throw "a constant name ends with its terminating zero";
        }
    }
    const char16_t* GetText() const { return m_pwszText; }

private:
    const char16_t* m_pwszText;
};

class QGX_EXPORT ODContext : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(ODContext)
public:
    // Entries of the built-in class table.
    static constexpr int32_t kBuiltinClassCount = 30;
    enum BuiltinClass : int32_t {
        classClass = 0,
        classVar = 1,
        classFunction = 2,
        classBoolean = 3,
        classInteger = 4,
        classNumber = 5,
        classString = 6,
        classArray = 7,
        classArrayBuffer = 8,
        classException = 9,
        classObject = 10,
        classHashMap = 11,
        classStructure = 12,
        classTypedPointerFirst = 21,
    };

    // Option bits.
    enum Option : uint32_t {
        optionIntegersAsNumbers = 0x1,
        optionLineBreakEndsStatement = 0x2,
    };

    // Control states.
    enum Control : int32_t {
        controlNone = 0,
        controlAbort = 1,
        controlReturn = 2,
        controlBreak = 3,
        controlContinue = 4,
    };

    // Objects one pool keeps at most.
    static constexpr int32_t kPoolCapacity = 16;

    // Released values of one type id, last in first out; each holds one
    // reference owned by the pool. The fill is kept as a pointer one past
    // the most recently pooled object, so that a take or a return is one
    // load and one store with no index arithmetic.
    struct Pool {
        Pool() = default;
        Pool(const Pool&) = delete;
        Pool& operator=(const Pool&) = delete;

        bool IsEmpty() const { return m_ppTop == m_pObjects; }
        bool IsFull() const { return m_ppTop == m_pObjects + kPoolCapacity; }
        int32_t GetCount() const { return static_cast<int32_t>(m_ppTop - m_pObjects); }
        // The caller checks IsEmpty and IsFull first. In a build with
        // AddressSanitizer a pooled object's bytes are poisoned until it is
        // taken again, so that a holder who kept it past its release is
        // reported instead of reading a recycled value.
        ODObject* Pop() {
            ODObject* pObject = *--m_ppTop;
            if constexpr (Platform::kAddressSanitizer) {
                Unpoison(pObject);
            }
            return pObject;
        }
        void Push(ODObject* pObject) {
            if constexpr (Platform::kAddressSanitizer) {
                const intptr_t nBytes = vslHeapGetLength(nullptr, pObject);
                if (nBytes > 0) {
                    Platform::PoisonMemory(pObject, static_cast<size_t>(nBytes));
                }
            }
            *m_ppTop++ = pObject;
        }
        // The most recently pooled object, left in the pool (and readable).
        ODObject* Peek() {
            ODObject* pObject = m_ppTop[-1];
            if constexpr (Platform::kAddressSanitizer) {
                Unpoison(pObject);
            }
            return pObject;
        }
        static void Unpoison(ODObject* pObject) {
            const intptr_t nBytes = vslHeapGetLength(nullptr, pObject);
            if (nBytes > 0) {
                Platform::UnpoisonMemory(pObject, static_cast<size_t>(nBytes));
            }
        }

        ODObject** m_ppTop = m_pObjects;
        ODObject* m_pObjects[kPoolCapacity] = {};
    };

    // One element of the scope stack.
    struct ScopeEntry {
        ODFunctionPrototype* m_pPrototype;
        uint8_t m_flagFunctionFrame;
        ODObject* m_pScope;  // counted
        ODObject* m_pThis;   // counted
        int32_t m_nAccessLevel;
        // Unique per push of this context (PushScope and the call's frame
        // entry).
        uint64_t m_nSerial = 0;
        // For remembered name resolution (set by MarkScopeEntry): index + 1
        // of the nearest entry at or below this one that is not a plain
        // local scope (a fresh scope object of no class, object or outer
        // scope, with no this-object, not a function frame), 0 for none;
        // and for a plain local scope the bits (NameBitOf) of the names this
        // context defined in it, with its member table's version after the
        // last of them.
        uint32_t m_nNonPlainFloor = 0;
        uint32_t m_nKnownVersion = 0;
        uint64_t m_nNameBits = 0;
        // The scope is a plain scope object (of the class ODNamespace
        // itself), whose lookup starts with its own members.
        bool m_bNamespace = false;
        // The scope is a fresh local scope object (as for a plain local
        // scope) whatever the entry's this-object or frame flag; the name
        // bits and known version are kept for it too.
        bool m_bLocalScope = false;
    };

    // The bit a name sets in ScopeEntry::m_nNameBits (from its text, so
    // that every spelling of the name gives the same bit).
    static uint64_t NameBitOf(const char16_t* pwszName) {
        uint32_t n = 0;
        while (pwszName[n] != 0) {
            ++n;
        }
        const uint32_t h = n * 7u + (n != 0 ? pwszName[0] * 3u + pwszName[n - 1] : 0u);
        return uint64_t{1} << (h & 63u);
    }

    // Told of statements and calls when installed (SetDebugListener).
    class DebugListener {
    public:
        virtual ~DebugListener() = default;
        virtual void OnStatement(ODContext* pContext, ODScript* pScript, int32_t iSource) = 0;
        virtual void OnFunctionEnter(ODContext* pContext, ODFunctionPrototype* pPrototype) = 0;
        virtual void OnFunctionLeave(ODContext* pContext, ODScript* pScript, int32_t iSource) = 0;
    };

    // Results of WaitFor and Sleep (besides the waitable's own results).
    enum WaitResult : uint32_t {
        waitDone = 0,
        waitAborted = 2,
        waitTimeout = 4,
    };

    // Stack a script call or one level of expression nesting must leave
    // free on the host thread; deeper work raises kCallTooDeep or
    // kExpressionTooDeep instead of running the host stack out.
    static constexpr size_t kStackMargin = 256 * 1024;
    // A call keeps more free, so that a recursion through calls stops at the
    // call, whatever expressions each level evaluates.
    static constexpr size_t kCallStackMargin = 2 * kStackMargin;
    static constexpr const char16_t* kCallTooDeep = u"関数呼び出しの入れ子が深すぎます";
    static constexpr const char16_t* kExpressionTooDeep = u"数式の入れ子が深すぎます";

    // The class table is copied from the machine (none: all null); the
    // machine gains a reference, the owner one.
    explicit ODContext(ODVirtualMachine* pVM = nullptr, ODObject* pOwner = nullptr);
    ODContext(const ODContext&) = delete;
    ODContext& operator=(const ODContext&) = delete;
    ~ODContext() override;

    // --- host entry points ---
    // Parses the text and evaluates its first expression in a function
    // frame over the machine with the this-object; a tracer gets a pending
    // exception (positioned in the text).
    virtual ODObject* EvaluateText(const char16_t* pwszText, ODObject* pThis,
                                   SSystem::SParserErrorInterface* pTracer);
    // CallFunction (cast flag 1) in a function frame over the machine; a
    // tracer gets a pending exception.
    virtual ODObject* CallFunctionReported(ODObject* pFunction, ODObject* pThis, ODObject** ppArgs,
                                           int32_t nArgCount,
                                           SSystem::SParserErrorInterface* pTracer);
    // File, line text, character index and line number (from 1) of the
    // pending exception's position: 0 found, 1 not in a script.
    virtual int32_t GetErrorSource(SSystem::SString& strFileName, SSystem::SString& strLine,
                                   int32_t& iPosition, int32_t& nLine);
    // The same for the position being executed.
    virtual int32_t GetCurrentSource(SSystem::SString& strFileName, SSystem::SString& strLine,
                                     int32_t& iPosition, int32_t& nLine);

    // --- function calls ---
    // Runs one overload: its native callback, or its body's tokens in two
    // fresh scopes (parameters bound by declared class, defaults, return
    // class cast). A call leaves the caller's pending return in place.
    virtual ODObject* CallPrototype(ODFunctionPrototype* pPrototype, ODObject* pThis,
                                    ODObject** ppArgs, int32_t nArgCount, int32_t nCastFlag);
    // CallPrototype for a native overload with a numbers entry
    // (GetNumbersEntry), whose arguments are plain numbers of the given
    // values: the entry runs where CallPrototype would run the callback,
    // with the same checks and state. False, with nothing done, when the
    // call needs CallPrototype itself (no entry, a synchronized overload, a
    // control state to put aside); else true and the result in pResult.
    // pTarget, when not null, is what pThis->Dereference() gives at the
    // call, as the caller found it without running code; it is then not
    // asked again.
    bool CallNumbersEntry(ODFunctionPrototype* pPrototype, ODObject* pThis, const double* pValues,
                          int32_t nCount, ODObject*& pResult, ODObject* pTarget = nullptr);
    // CallNumbersEntry taken in line (od_context_call_inline.h defines it).
    inline bool CallNumbersEntryHere(ODFunctionPrototype* pPrototype, ODObject* pThis,
                                     const double* pValues, int32_t nCount, ODObject*& pResult,
                                     ODObject* pTarget);
    // CallPrototype (cast flag 0) taken in line for a native overload: the
    // callback runs with the same checks and state as there. False, with
    // nothing done, when the call needs CallPrototype itself (no callback, a
    // synchronized overload, a control state to put aside, an argument that
    // is no object); else true and the result in pResult. pTarget as for
    // CallNumbersEntry.
    inline bool CallNativeHere(ODFunctionPrototype* pPrototype, ODObject* pThis, ODObject** ppArgs,
                               int32_t nCount, ODObject*& pResult, ODObject* pTarget);
    // Picks the overload that accepts the arguments and runs it; with no
    // fit, *pMatched := false and null silently, or an error without it.
    virtual ODObject* CallFunction(ODObject* pFunction, ODObject* pThis, ODObject** ppArgs,
                                   int32_t nArgCount, int32_t nCastFlag, bool* pMatched);
    // The method of the dereferenced object's class.
    virtual ODObject* CallMethod(ODObject* pObject, const char16_t* pwszName, ODObject** ppArgs,
                                 int32_t nArgCount, int32_t nCastFlag, bool* pFound);
    // The method of that class on the this-object; a missing method gives
    // *pFound := false and null, or an error without pFound.
    virtual ODObject* CallClassMethod(ODObject* pThis, ODClass* pClass, const char16_t* pwszName,
                                      ODObject** ppArgs, int32_t nArgCount, int32_t nCastFlag,
                                      bool* pFound);

    // Calls a function object with the elements of a container as the
    // arguments (GetElementAt of each, released after the call).
    virtual ODObject* CallFunctionWithArray(ODObject* pFunction, ODObject* pThis,
                                            ODObject* pArguments, int32_t nCastFlag,
                                            bool* pMatched);

    // --- parse context: the operations the source parser, the preprocessor
    // and prototypes call ---
    // Parses the parser's text and evaluates its first expression.
    virtual ODObject* EvaluateSource(SSystem::SStringParser* pParser,
                                     SSystem::SParserErrorInterface* pTracer);
    // Evaluates one expression at the cursor with the minimum precedence.
    virtual ODObject* Evaluate(ODCodeStream& stream, int32_t nMinPrecedence);
    // Reads a type at the cursor (borrowed class), or restores it and gives
    // null.
    virtual ODClass* ParseType(ODCodeStream& stream);
    // Reads a type without array suffix: the counted class (or the value a
    // path names), or null with the cursor restored.
    ODObject* ParseTypeName(ODCodeStream& stream);
    // The array class of n dimensions for each "[]" that follows.
    ODClass* ParseArrayTypeSuffix(ODCodeStream& stream, ODClass* pClass);
    // The counted value of a name in the scope stack (access checked; a
    // method found records its owner in m_memberOwner), or null.
    virtual ODObject* LookupName(const char16_t* pwszName);
    // Defines the value (taken over) in the innermost scope.
    virtual void DefineVariable(const char16_t* pwszName, ODObject* pValue);
    // Hands the pending exception to the tracer (positioned in its script
    // when the error group belongs to one) and clears it.
    virtual void ReportException(SSystem::SParserErrorInterface* pTracer);

    // --- statements ---
    // Runs one statement at the cursor in the body of the class (null
    // outside class bodies).
    void ExecuteStatement(ODCodeStream& stream, ODClass* pClass);
    // Runs statements until the cursor's end, a control state or an
    // exception; m_currentGroup is the cursor's group meanwhile.
    void ExecuteStatements(ODCodeStream& stream, ODClass* pClass);
    // Runs a following "{" group's statements (no scope pushed) and gives
    // the group, or runs one statement and gives null.
    ODParenthesis* ExecuteBlock(ODCodeStream& stream);
    // The statement handlers, each called with the cursor after its
    // keyword, the keyword id and the class whose body runs (or null).
    void ExecuteImport(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void RejectKeyword(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteFor(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteWhile(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteDoWhile(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteIf(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteSwitch(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteCase(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteDefault(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteBreak(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteContinue(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteTry(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteThrow(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteReturn(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteWith(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteSynchronized(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteThisStatement(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteStatementMarker(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);

    // --- run-time declarations ---
    // Declaration mode bits.
    enum DeclarationMode : int32_t {
        declareVariables = 1,
        declareFunctions = 2,
    };
    // Everything after the type of a declaration: variables, functions or
    // a constructor, with the modifier flags, the type (null: none, as for
    // "void"), the mode bits, the class being defined (or null) and the
    // comment of its first token (or null).
    void ExecuteDeclaration(ODCodeStream& stream, uint32_t nFlags, ODClass* pType, int32_t nMode,
                            ODClass* pClass, ODCodeComment* pComment);
    void ExecuteModifiers(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteTypedDeclaration(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteClass(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteStruct(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);
    void ExecuteFunction(ODCodeStream& stream, int32_t idKeyword, ODClass* pClass);

    // --- expression evaluation ---
    // Moves the cursor over what Evaluate would consume at that minimum
    // precedence, evaluating nothing.
    void SkipExpression(ODCodeStream& stream, int32_t nMinPrecedence);
    // The operator applied to the operand, whose reference is released.
    ODObject* ApplyUnaryOperator(ODObject* pOperand, int32_t idOperator);
    // The operator applied to both operands, whose references are released.
    ODObject* ApplyBinaryOperator(ODObject* pLeft, ODObject* pRight, int32_t idOperator);
    // ApplyBinaryOperator, with a + whose left String is pOwnResult (the
    // result of the previous operator of the same expression, held by
    // nothing else) appending to it in place; and a + of Strings whose
    // result an assignment writes into pAssignTarget at once writing it
    // there (ODString::MarkAssignTarget).
    ODObject* ApplyOwnBinaryOperator(ODObject* pLeft, ODObject* pRight, int32_t id,
                                     const ODObject* pOwnResult, ODObject* pAssignTarget = nullptr);
    // True when the member may be read through the object from the code
    // running now; else raises " は保護されたメンバです" after the name.
    bool CheckProtectedAccess(ODObject* pObject, ODObject* pMember, const char16_t* pwszName);
    // Fills the array with the comma-separated arguments at the cursor.
    void EvaluateArguments(ODObject* pArray, ODCodeStream& stream);
    // The same over the tokens of a "(" group.
    void EvaluateArgumentGroup(ODObject* pArray, ODParenthesis* pGroup);
    // Literals and "new" (completed with the literal and type expressions).
    ODObject* EvaluateFunctionLiteral(ODCodeStream& stream);
    ODObject* EvaluateNew(ODCodeStream& stream);
    ODObject* EvaluateArrayLiteral(ODParenthesis* pGroup);
    ODObject* EvaluateMapLiteral(ODParenthesis* pGroup);

    // --- factories: each result carries one reference for the caller ---
    virtual ODBoolean* NewBoolean(bool bValue);
    // An Integer of the width, or a Number under optionIntegersAsNumbers.
    virtual ODObject* NewInteger(int64_t nValue, int32_t nWidth);
    virtual ODNumber* NewNumberFromInt32(int32_t nValue);
    virtual ODNumber* NewNumber(double rValue);
    // A String value of the text.
    virtual ODObject* NewString(const SSystem::SString& strText);
    // What NewString gives for the nLength units at pText (1 or more),
    // copied straight into the String (no text made first).
    ODObject* NewStringOfUnits(const char16_t* pText, int32_t nLength);
    // An empty array of the maximum length and element class (not counted),
    // of the array class GetArrayClass gives.
    virtual ODArray* NewArray(uint32_t nMaxLength, ODClass* pElementClass);
    // The class of the arrays of one element class: the machine's array
    // class of one dimension for it; without a machine, or without an
    // element class, the built-in "Array".
    virtual ODClass* GetArrayClass(ODClass* pElementClass);
    // The target's reference is taken over.
    virtual ODReference* NewReference(ODObject* pTarget);
    // The target's reference is taken over; the class is not counted.
    virtual ODPointer* NewPointer(ODObject* pTarget, ODClass* pClass);
    // An exception of the named class (null: "Exception") at the current
    // position.
    virtual ODException* NewException(const char16_t* pwszMessage, const char16_t* pwszClassName);
    virtual ODException* NewDefaultException(const char16_t* pwszMessage);
    // A new instance of the class that FindClass gives for the text (its
    // NewInstance without arguments), or null.
    virtual ODObject* NewObject(const char16_t* pwszClass);
    // A pointer typed with that class to a new instance, or null.
    virtual ODPointer* NewObjectPointer(const char16_t* pwszClass);
    // A scope wrapper seeing the object up to the access level, then the
    // parent scope (whose reference is taken over); the object gains one.
    virtual ODNamespace* NewScope(ODObject* pObject, int32_t nAccess, ODNamespace* pParent);
    // An empty scope of local variables.
    virtual ODNamespace* NewLocalScope();

    // --- memory values (od_array_buffer.cpp, od_typed_pointer.cpp) ---
    // A numeric reference to the element at the address, of the element
    // type, held by the holder (whose count is taken over; may be null).
    // For a buffer holder the element is found again by its offset at every
    // access.
    virtual ODReferenceNumber* NewReferenceNumber(void* pData, int32_t nElementType,
                                                  ODObject* pHolder);
    // A numeric reference to byte nOffset of the buffer (count taken over).
    ODReferenceNumber* NewBufferReferenceNumber(ODArrayBuffer* pBuffer, uint64_t nOffset,
                                                int32_t nElementType);
    // A typed pointer of the built-in pointer class of the element type with
    // the window rule (the buffer's count is taken over); an offset that is
    // not a multiple of the element size raises "アライメントエラー", and the
    // pointer is returned all the same.
    virtual ODTypedArrayPointer* NewTypedPointer(ODArrayBuffer* pBuffer, int32_t nElementType,
                                                 int64_t nOffset, int64_t nLength);
    // A new buffer of the class "ArrayBuffer" with nLength zero bytes, or
    // null after raising an error (negative or too large length, no memory).
    ODArrayBuffer* NewArrayBuffer(int64_t nLength);

    // --- structures (od_structure.cpp) ---
    // A structured pointer of the structure class with the window rule (the
    // buffer's count is taken over); an offset that is not a multiple of the
    // structure's alignment raises "アライメントエラー", and the pointer is
    // returned all the same.
    virtual ODStructuredPointer* NewStructuredPointer(ODStructuredPointerClass* pClass,
                                                      ODArrayBuffer* pBuffer, int64_t nOffset,
                                                      int64_t nLength);
    // A pointer over a new buffer of nCount records of the structure the
    // text names, each holding the structure's image; null after an error.
    virtual ODStructuredPointer* NewStructureArray(const char16_t* pwszClass, int64_t nCount);
    // NewStructureArray(pwszClass, 1) with the record's nBytes bytes
    // written from pRecord (a native's result record); when the structure's
    // record is exactly nBytes long, the buffer is made with those bytes at
    // once (the image they would all overwrite not copied first). A record
    // longer than the structure's: null, as for a failed NewStructureArray.
    ODStructuredPointer* NewStructureRecord(const char16_t* pwszClass, const void* pRecord,
                                            size_t nBytes);
    // The same for a constant class name (a native's own literal): the
    // structure kept for that address while the machine's global and class
    // tables keep their versions is taken without comparing the name's
    // units; anything else is NewStructureRecord's.
    ODStructuredPointer* NewStructureRecord(ODConstantName name, const void* pRecord,
                                            size_t nBytes);

    // --- scope stack ---
    // Appends an entry owning the references of the scope object and the
    // this-object the caller passes; a this-object becomes the current one
    // (one more reference).
    void PushScope(ODObject* pThis, ODObject* pScope, int32_t nAccess, uint8_t flagFunctionFrame,
                   ODFunctionPrototype* pPrototype);
    // Removes the top entry (nothing on an empty stack) and restores the
    // current this-object from the entries below, not across a frame.
    void PopScope();
    // The closure scope of a function defined now (counted), or null.
    ODNamespace* CaptureScope();
    uint32_t GetScopeCount() const { return m_scopes.GetLength(); }
    // The class of a path "A", "A.B" or "A::B" (borrowed), or null.
    ODClass* FindClass(const char16_t* pwszText);
    // The script a group belongs to, with a one-entry cache.
    ODScript* FindScript(ODParenthesis* pGroup);

    // --- waits: abortable by an abort request from another thread ---
    // The waitable's result, waitTimeout, or waitAborted.
    uint32_t WaitFor(SSystem::SSynchronismInterface* pWaitable, int64_t nTimeout);
    // waitDone after the time, waitAborted on an abort request.
    uint32_t Sleep(int64_t nMilliseconds);
    // Sets the abort request (control state 1) from any thread.
    void RequestAbort();
    // The control state, read from any thread.
    int32_t GetControl() const;

    // --- diagnostics and texts ---
    // Writes the scope stack, bottom first, as text lines.
    void DumpCallStack(SSystem::SOutputStream* pStream);
    // printf-style formatting with values taken from the arguments (never
    // more than given).
    void FormatText(SSystem::SString& strText, const char16_t* pwszFormat, ODObject** ppArgs,
                    int32_t nArgCount);
    // The member's text (empty for a null object).
    void GetMemberText(SSystem::SString& strText, ODObject* pObject, const char16_t* pwszName);
    // True when the host stack has room for one more call or nesting level.
    static bool HasStackRoom();
    // True when the host stack has room for one more script call.
    static bool HasStackRoomForCall();

    // --- release ---
    // SObject's last-reference hook keeps its name beside the release below.
    using SSystem::SObject::ReleaseObject;
    // Drops one reference; at zero pools the object (type ids 0-10) or
    // finalizes and deletes it. A pooled object is reset before it goes
    // into its pool: a reset can run finalizers, and what they make must
    // not take the object still being reset.
    void ReleaseObject(ODObject* pObject) {
        // The common case inline: the caller's reference is the only one (no
        // other thread holds one, so none can take one) and the pool of a
        // pooled type has room; the count of 1 becomes the pool's reference.
        if (pObject == nullptr) {
            return;
        }
        const int32_t nCount = pObject->m_nRefCount.load(std::memory_order_acquire);
        if (nCount == 1 && static_cast<uint32_t>(pObject->m_idType) < ODObject::kPooledTypeCount) {
            Pool& pool = m_pools[static_cast<uint32_t>(pObject->m_idType)];
            if (!pool.IsFull()) [[likely]] {
                // Reset, called directly where it is known to be ResetFields
                // (which releases nothing).
                if (pObject->m_bPlainReset) {
                    pObject->ResetFields();
                    pool.Push(pObject);
                    return;
                }
                PoolAfterReset(pool, pObject);
                return;
            }
        } else if (nCount > 1) {
            // Another holder is likely to remain (a variable read gives
            // back its value this way): the atomic decrement inline. The one
            // thread that sees the count reach 0 owns the object alone and
            // hands it on with the count of 1 the slow path takes as the
            // last reference, as that path does itself.
            if (pObject->m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) > 1) {
                return;
            }
            pObject->m_nRefCount.store(1, std::memory_order_relaxed);
        }
        ReleaseObjectSlow(pObject);
    }
    // Objects waiting in the pool of a type id (0 for other ids).
    int32_t GetPooledCount(int32_t idType) const;
    // Releases the member owner. The field is emptied before the release:
    // a release can run a finalizer, whose expressions drop the owner in
    // turn on this context.
    void DropMemberOwner() {
        ODObject* pOwner = m_memberOwner;
        if (pOwner != nullptr) {
            m_memberOwner = nullptr;
            ReleaseObject(pOwner);
        }
    }
    // Makes pOwner (its reference taken over) the member owner once the
    // old one is dropped.
    void ReplaceMemberOwner(ODObject* pOwner) {
        DropMemberOwner();
        m_memberOwner = pOwner;
    }

    // --- errors ---
    // Makes a new exception pending unless one is (the first error wins).
    void ThrowError(const char16_t* pwszMessage, const char16_t* pwszClassName = nullptr);
    // Replaces the pending exception, taking over the object's reference.
    void SetException(ODObject* pException);
    void ClearException();
    ODObject* GetException() const { return m_exception; }
    // Where the pending exception's pointer lies in a context (for native
    // code that reads it).
    static int32_t GetExceptionFieldOffset();
    // Where the options word (GetOptions, 32 bits) lies in a context.
    static int32_t GetOptionsFieldOffset();
    // Where GetBuiltinClass(nIndex) lies in a context (a pointer; nIndex
    // below kBuiltinClassCount).
    static int32_t GetBuiltinClassFieldOffset(int32_t nIndex);

    // --- settings ---
    uint32_t GetOptions() const { return m_options; }
    void SetOptions(uint32_t nOptions) { m_options = nOptions; }
    DebugListener* GetDebugListener() const { return m_debugListener; }
    void SetDebugListener(DebugListener* pListener) { m_debugListener = pListener; }
    ODVirtualMachine* GetVirtualMachine() const { return m_vm; }
    ODClass* GetBuiltinClass(int32_t nIndex) const {
        return nIndex >= 0 && nIndex < kBuiltinClassCount ? m_classes[nIndex] : nullptr;
    }

    // --- native-call argument list (od_arg_list.h) ---
    // Typed access to a native method's borrowed arguments, and the
    // formatter's supplier over them.
    class SArgList;

    // --- fields ---
    ODVirtualMachine* m_vm = nullptr;
    ODObject* m_owner = nullptr;  // counted
    // Made on the first call of VM code; set and cleared with release stores,
    // so that another thread may read it (acquire) to raise an interrupt.
    VCSMirel2::ThreadObject* m_vmThread = nullptr;
    ODClass* m_classes[kBuiltinClassCount] = {};  // not counted
    SSystem::SArray<ScopeEntry> m_scopes;
    ODParenthesis* m_errorGroup = nullptr;
    int32_t m_errorPosition = 0;
    ODParenthesis* m_currentGroup = nullptr;
    int32_t m_currentPosition = 0;
    // Set by compiled code around a call it hands to CallPrototype or
    // CallFunction: compiled code holds null as no object, so a null among
    // the arguments is the null value, not a missing argument. The call
    // takes it at its start (a native callee, or any call it makes, never
    // sees it); an overload that runs its body's tokens binds such a typed
    // parameter to null.
    bool m_bNullArguments = false;
    ODObject* m_this = nullptr;  // counted
    ODClass* m_currentClass = nullptr;
    DebugListener* m_debugListener = nullptr;
    ODParenthesis* m_scriptCacheKey = nullptr;
    ODScript* m_scriptCacheValue = nullptr;
    Pool m_pools[ODObject::kPooledTypeCount];
    ODObject* m_memberOwner = nullptr;  // counted
    ODObject* m_returnValue = nullptr;  // counted
    ODObject* m_exception = nullptr;    // counted
    ODCodeComment* m_currentComment = nullptr;
    uint32_t m_options = 0;
    // Set to 1 by other threads (atomic access through RequestAbort and
    // GetControl); plain elsewhere on the owning thread.
    int32_t m_control = controlNone;
    // The script of an evaluated text that the pending exception is placed
    // in, kept until the exception is cleared (owned).
    ODScript* m_pErrorScript = nullptr;
    // Function bodies this context has made from tokens (declarations and
    // literals): a text evaluated by EvaluateSource that made one is handed
    // to the machine to keep, since the function may outlive the call.
    uint32_t m_nBodiesMade = 0;

    // Set while the machine sets up its own classes (whose native argument
    // texts are then read without the parser when they are plain).
    bool m_bSettingUpClasses = false;

    // --- name resolution memory (od_name_cache.h) ---
    // Made on first use, owned; m_nScopeSerial numbers the pushed scope
    // entries.
    ODNameCache* m_pNameCache = nullptr;
    uint64_t m_nScopeSerial = 0;

    // --- spare array buffers ---
    // Plain ArrayBuffers of a few bytes of their own storage, emptied at
    // their last release (as their reset empties them, the storage kept),
    // for the next NewArrayBuffer of the same length: a native that hands
    // out a small record call after call (a Rect) makes no new buffer.
    static constexpr uint32_t kSpareBufferCapacity = 4;
    static constexpr uint32_t kSpareBufferBytes = 64;
    ODArrayBuffer* m_spareBuffers[kSpareBufferCapacity] = {};
    uint32_t m_nSpareBuffers = 0;
    // Keeps the buffer at its last release (count 0, type id 15) as a spare
    // when it is one (see above) and its class has no finalizer this thread
    // knows of; false, with nothing done, otherwise.
    bool KeepSpareBuffer(ODObject* pObject);

    // --- kept record buffers ---
    // A structured pointer over the whole of a plain ArrayBuffer of a few
    // bytes of its own storage, that buffer's only holder, keeps the buffer
    // when its last release pools it (nothing else can reach the buffer):
    // NewStructureRecord of a record of that length takes the pair back as
    // a new record, neither object made, emptied or zeroed again. True when
    // pObject (a structured pointer whose last reference the caller gives
    // up) keeps its buffer, reset as its own Reset would leave it besides;
    // false, with nothing done, otherwise.
    bool KeepRecordBuffer(ODObject* pObject);
    // The release of the caller's reference of pObject (a structured
    // pointer) when it is the last one and the pointer keeps its buffer
    // into a pool with room: true, done; false, with nothing done,
    // otherwise (ReleaseObject then releases it as usual).
    bool ReleaseKeptRecord(ODObject* pObject);
    // KeepRecordBuffer itself (in line where the release takes it).
    bool KeepRecordBufferHere(ODObject* pObject);
    // The buffer class KeepRecordBuffer last found without a finalizer,
    // with the method stamp read before that lookup (see odMethodStamp).
    ODClass* m_pRecordBufferClass = nullptr;
    uint64_t m_nRecordBufferStamp = 0;

protected:
    // CallClassMethod for a method the class's table holds (null: none of
    // that name), found without taking a reference.
    ODObject* CallPeekedMethod(ODObject* pThis, ODFunctionObject* pMethod, const char16_t* pwszName,
                               ODObject** ppArgs, int32_t nArgCount, int32_t nCastFlag,
                               bool* pFound);
    // FindClass for a plain name, remembering its answer (a class or none)
    // while the machine's global and class tables stay unchanged.
    ODClass* FindClassCached(const char16_t* pwszName);
    // FindClassCached's class as a structure class (null: none or not a
    // structure), the last one found remembered on its own, so that a
    // native that makes the same record call after call finds it at once.
    ODStructuredPointerClass* FindStructureCached(const char16_t* pwszName);
    // FindStructureCached's memo for a constant name: its structure when the
    // memo holds that very address for this machine and its tables' present
    // versions (null otherwise: FindStructureCached answers).
    ODStructuredPointerClass* KeptStructureOf(ODConstantName name) const;
    // NewStructureRecord's record of a structure whose record is nBytes long.
    ODStructuredPointer* NewRecordOfStructure(ODStructuredPointerClass* pStructure,
                                              const void* pRecord, size_t nBytes);
    // The machine's FindClass of a name, through FindClassCached for a
    // plain name.
    ODClass* FindMachineClassCached(const char16_t* pwszName);
    // LookupName remembering its answer under the key (the identifier's
    // token, or its text), so that the same identifier met again at the
    // same place skips the search.
    ODObject* LookupNameKeyed(const void* pKey, const char16_t* pwszName);
    // The remembered variable of the key, borrowed (the scope's record holds
    // it), or null when there is none still valid; and the remembering
    // after a full search found the name in the own members of the scope
    // entry at nLevel.
    ODObject* LookupRemembered(const void* pKey, const char16_t* pwszName);
    void RememberLookup(const void* pKey, const char16_t* pwszName, uint32_t nLevel);
    // Both give or take a counted value.
    ODObject* LookupRememberedGlobal(const void* pKey, const char16_t* pwszName);
    void RememberGlobal(const void* pKey, const char16_t* pwszName, uint32_t nLevel);
    // Borrowed, as LookupRemembered.
    ODObject* LookupRememberedMember(const void* pKey, const char16_t* pwszName);
    void RememberMember(const void* pKey, const char16_t* pwszName, uint32_t nLevel);
    // A remembered variable, else a remembered member of a this-object:
    // borrowed, and what the full search would find (each is checked so).
    ODObject* LookupRememberedValue(const void* pKey, const char16_t* pwszName) {
        ODObject* pValue = LookupRemembered(pKey, pwszName);
        return pValue != nullptr ? pValue : LookupRememberedMember(pKey, pwszName);
    }
    // A fresh local scope (ScopeEntry::m_bLocalScope) that does not hold the name.
    static bool IsLocalScopeWithout(const ScopeEntry& entry, uint64_t nBit,
                                    const char16_t* pwszName);
    // Whether the plain local scopes above entry nLevel leave the name to it.
    bool NoneAboveHolds(uint32_t nLevel, uint64_t nBit, const char16_t* pwszName) const;
    // Completes the remembering fields of the entry just pushed at index i.
    void MarkScopeEntry(uint32_t i);
    // True when LookupName of a name no table has ever held (one of the
    // constant names, ODMemberArray::HasMadeConstantName false) is sure to
    // find nothing: every scope it would search, down to the function
    // frame, is a plain scope chain over tables and plain objects, whose
    // lookups are searches of their own tables only.
    bool ScopesSearchTablesOnly() const;

    // Keeps the text's script while the pending exception is placed in it,
    // else deletes it.
    void KeepOrDeleteScript(ODScript* pScript);
    void DeleteScript(ODScript* pScript);
    // --- compiled code (od_context_vm_call.cpp) ---
    // Step 7 of CallPrototype: runs the overload's VM code on this
    // context's VM thread when the machine's Mirel2 VM is a VM environment;
    // true with the result in pResult, false (nothing done) without one.
    bool CallVMCode(ODFunctionPrototype* pPrototype, ODObject* pThis, ODObject** ppArgs,
                    int32_t nArgCount, ODObject*& pResult);
    // Gives the VM thread object back to its environment (destruction).
    void ReleaseVMThread();
    // Whether a method of the class sees this as a structure (a class
    // derived from "Structure", not "Structure" itself).
    bool DeclaresInStructure(ODClass* pDeclaring) const;
    // CallPrototype's steps for every call its short way for a native
    // (no state to put aside, no monitor, no cast) does not take.
    ODObject* CallPrototypeInFull(ODFunctionPrototype* pPrototype, ODObject* pThis,
                                  ODObject** ppArgs, int32_t nArgCount, int32_t nCastFlag);
    // The short way's frame for a native entry: stack room, the depth scope,
    // this dereferenced (a const this only for a const overload; pTarget,
    // when not null, is that dereferenced this as the caller knows it), the
    // call (CALL given the dereferenced this), then the control state: an
    // abort request survives, any other state goes back to none.
    template <class CALL>
    ODObject* CallNativeShortly(ODFunctionPrototype* pPrototype, ODObject* pThis, ODObject* pTarget,
                                CALL&& call);
    // Steps of CallPrototype for an overload that runs its body's tokens.
    // bNullArguments: a null argument is the null value (m_bNullArguments).
    ODObject* CallTokenBody(ODFunctionPrototype* pPrototype, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount, bool bNullArguments = false);
    // Stores a control state unless an abort request arrived meanwhile.
    void ReplaceControl(int32_t nFrom, int32_t nTo);

    // --- expression evaluation: the steps of Evaluate ---
    // One operand by token kind.
    ODObject* EvaluateOperand(ODCodeStream& stream);
    // A parenthesised class (its reference released) applied to the next
    // operand.
    ODObject* EvaluateCast(ODCodeStream& stream, ODClass* pClass);
    // The first operand and binary operator of an expression when both
    // operands are a number literal or a remembered variable and the number
    // operators answer: their result (counted) in pResult and whether the
    // operator made it, the cursor past the right operand. False, with the
    // cursor where it was and nothing done, for anything else.
    // With bDropped, only an assignment that is the whole expression, whose
    // target (borrowed) is then in pResult.
    bool EvaluateNumberPair(ODCodeStream& stream, int32_t nMinPrecedence, ODObject*& pResult,
                            bool& bOwnResult, bool bDropped);
    // ReleaseObject(Evaluate(stream, 0)) for a value nobody takes (an
    // expression statement, a loop's increment).
    void EvaluateDropped(ODCodeStream& stream);
    // Its step of a remembered Integer by ++ or -- in place; false (the
    // cursor unmoved) when the expression is no such step.
    bool EvaluateDroppedStep(ODCodeStream& stream);
    // An identifier: scopes, global names, then the literal names.
    // pKey: the identifier's token (the key of its remembered resolution).
    ODObject* EvaluateName(const char16_t* pwszName, const void* pKey);
    ODObject* EvaluateKeyword(ODCodeStream& stream, int32_t idKeyword);
    ODObject* EvaluateSuper(ODCodeStream& stream);
    // "&&", "||", "?", "." and "::" with the value before them (released).
    ODObject* EvaluateSpecialOperator(ODCodeStream& stream, ODObject* pValue, int32_t idOperator);
    ODObject* EvaluateMember(ODCodeStream& stream, ODObject* pValue, bool bScope);
    // A "[" group or a "(" group after the value (released).
    ODObject* EvaluateElement(ODObject* pValue, ODParenthesis* pGroup);
    // Its read at the number of a remembered Integer index (the checks
    // that follow the index's evaluation, then the element).
    ODObject* EvaluateElementAt(ODObject* pValue, int64_t nIndex);
    ODObject* EvaluateCall(ODObject* pValue, ODParenthesis* pGroup);

    // ReleaseObject for every case.
    void ReleaseObjectSlow(ODObject* pObject);
    // Resets an object whose last reference the caller gives up, then puts
    // it into its pool (the caller saw room there), or deletes it when the
    // finalizers that the reset ran filled the pool. (A structured pointer
    // may keep its record buffer: KeepRecordBuffer.)
    void PoolAfterReset(Pool& pool, ODObject* pObject) {
        pObject->ResetIntoPool(this);
        if (!pool.IsFull()) [[likely]] {
            pool.Push(pObject);
            return;
        }
        delete pObject;
    }
    // The most recently pooled object of a type id, or null.
    ODObject* TakePooled(int32_t idType) {
        Pool& pool = m_pools[idType];
        return pool.IsEmpty() ? nullptr : pool.Pop();
    }

    // --- statement execution: helpers ---
    // The loop-control rules after a loop body ran: true when the loop goes
    // on (a continue is consumed), false when it ends (a break is consumed;
    // return, abort and a pending exception stay).
    bool PassLoopControl();
    // Runs a loop body once in a scope of its own; PassLoopControl after it.
    bool RunLoopBody(const ODCodeStream& body);
    // Evaluates a loop condition: true when it holds and nothing was raised.
    bool EvaluateCondition(ODCodeStream& condition);
    // Evaluates a parenthesised group into pValue (counted); false, with
    // nothing held, when it raised.
    bool EvaluateGroup(ODParenthesis* pGroup, ODObject*& pValue);
};

}  // namespace Ondrel
