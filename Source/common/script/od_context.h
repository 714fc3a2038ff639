// The execution context of one thread of script execution: its run-time
// state, the factories of the common values with their per-context pools,
// and the error channel (the pending exception).
#pragma once

#include <cstdint>

#include "common/script/od_object.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SParserErrorInterface;
class SStringParser;
}  // namespace SSystem

namespace VCSMirel2 {
class ThreadObject;
}  // namespace VCSMirel2

namespace Ondrel {

class ODArray;
class ODBoolean;
class ODCodeStream;
class ODCodeComment;
class ODException;
class ODFunctionPrototype;
class ODNumber;
class ODParenthesis;
class ODPointer;
class ODReference;
class ODScript;
class ODVirtualMachine;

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
        // The caller checks IsEmpty and IsFull first.
        ODObject* Pop() { return *--m_ppTop; }
        void Push(ODObject* pObject) { *m_ppTop++ = pObject; }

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
    };

    // The class table is copied from the machine (none: all null).
    explicit ODContext(ODVirtualMachine* pVM = nullptr, ODObject* pOwner = nullptr);
    ODContext(const ODContext&) = delete;
    ODContext& operator=(const ODContext&) = delete;
    ~ODContext() override;

    // --- function calls (completed with function invocation) ---
    // Calls a function object; until calls are built it does nothing and
    // gives null.
    virtual ODObject* CallFunction(ODObject* pFunction, ODObject* pThis, ODObject** ppArgs,
                                   int32_t nArgCount, int32_t nCastFlag, bool* pMatched);

    // Calls a function object with the elements of a container as the
    // arguments (GetElementAt of each, released after the call).
    virtual ODObject* CallFunctionWithArray(ODObject* pFunction, ODObject* pThis,
                                            ODObject* pArguments, int32_t nCastFlag,
                                            bool* pMatched);

    // --- parse context: the operations the source parser, the preprocessor
    // and prototypes call. The evaluator provides them; until then they do
    // nothing and give null. ---
    // Parses the parser's text and evaluates its first expression.
    virtual ODObject* EvaluateSource(SSystem::SStringParser* pParser,
                                     SSystem::SParserErrorInterface* pTracer);
    // Evaluates one expression at the cursor with the minimum precedence.
    virtual ODObject* Evaluate(ODCodeStream& stream, int32_t nMinPrecedence);
    // Reads a type at the cursor (borrowed class), or restores it and gives
    // null.
    virtual ODClass* ParseType(ODCodeStream& stream);
    // The counted value of a name in the scope stack, or null.
    virtual ODObject* LookupName(const char16_t* pwszName);
    // Defines the value (taken over) in the innermost scope.
    virtual void DefineVariable(const char16_t* pwszName, ODObject* pValue);
    // Hands the pending exception to the tracer (positioned in its script
    // when the error group belongs to one) and clears it.
    virtual void ReportException(SSystem::SParserErrorInterface* pTracer);

    // --- factories: each result carries one reference for the caller ---
    virtual ODBoolean* NewBoolean(bool bValue);
    // An Integer of the width, or a Number under optionIntegersAsNumbers.
    virtual ODObject* NewInteger(int64_t nValue, int32_t nWidth);
    virtual ODNumber* NewNumberFromInt32(int32_t nValue);
    virtual ODNumber* NewNumber(double rValue);
    // A String value of the text.
    virtual ODObject* NewString(const SSystem::SString& strText);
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

    // --- release ---
    // SObject's last-reference hook keeps its name beside the release below.
    using SSystem::SObject::ReleaseObject;
    // Drops one reference; at zero pools the object (type ids 0-10) or
    // finalizes and deletes it.
    void ReleaseObject(ODObject* pObject) {
        // The common case inline: the caller's reference is the only one (no
        // other thread holds one, so none can take one) and the pool of a
        // pooled type has room; the count of 1 becomes the pool's reference.
        if (pObject != nullptr && pObject->m_nRefCount.load(std::memory_order_acquire) == 1 &&
            static_cast<uint32_t>(pObject->m_idType) < ODObject::kPooledTypeCount) {
            Pool& pool = m_pools[static_cast<uint32_t>(pObject->m_idType)];
            if (!pool.IsFull()) [[likely]] {
                pool.Push(pObject);
                // Reset, called directly where it is known to be ResetFields.
                if (pObject->m_bPlainReset) {
                    pObject->ResetFields();
                } else {
                    pObject->Reset(this);
                }
                return;
            }
        }
        ReleaseObjectSlow(pObject);
    }
    // Objects waiting in the pool of a type id (0 for other ids).
    int32_t GetPooledCount(int32_t idType) const;

    // --- errors ---
    // Makes a new exception pending unless one is (the first error wins).
    void ThrowError(const char16_t* pwszMessage, const char16_t* pwszClassName = nullptr);
    // Replaces the pending exception, taking over the object's reference.
    void SetException(ODObject* pException);
    void ClearException();
    ODObject* GetException() const { return m_exception; }

    // --- settings ---
    uint32_t GetOptions() const { return m_options; }
    void SetOptions(uint32_t nOptions) { m_options = nOptions; }
    ODClass* GetBuiltinClass(int32_t nIndex) const {
        return nIndex >= 0 && nIndex < kBuiltinClassCount ? m_classes[nIndex] : nullptr;
    }

    // --- fields ---
    ODVirtualMachine* m_vm = nullptr;
    ODObject* m_owner = nullptr;                    // counted
    VCSMirel2::ThreadObject* m_vmThread = nullptr;  // made on the first call of VM code
    ODClass* m_classes[kBuiltinClassCount] = {};    // not counted
    SSystem::SArray<ScopeEntry> m_scopes;
    ODParenthesis* m_errorGroup = nullptr;
    int32_t m_errorPosition = 0;
    ODParenthesis* m_currentGroup = nullptr;
    int32_t m_currentPosition = 0;
    ODObject* m_this = nullptr;  // counted
    ODClass* m_currentClass = nullptr;
    void* m_debugListener = nullptr;
    ODParenthesis* m_scriptCacheKey = nullptr;
    ODScript* m_scriptCacheValue = nullptr;
    Pool m_pools[ODObject::kPooledTypeCount];
    ODObject* m_memberOwner = nullptr;  // counted
    ODObject* m_returnValue = nullptr;  // counted
    ODObject* m_exception = nullptr;    // counted
    ODCodeComment* m_currentComment = nullptr;
    uint32_t m_options = 0;
    int32_t m_control = controlNone;

protected:
    // ReleaseObject for every case.
    void ReleaseObjectSlow(ODObject* pObject);
    // The most recently pooled object of a type id, or null.
    ODObject* TakePooled(int32_t idType) {
        Pool& pool = m_pools[idType];
        return pool.IsEmpty() ? nullptr : pool.Pop();
    }
};

}  // namespace Ondrel
