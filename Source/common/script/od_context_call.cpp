// Function invocation: methods by name, the overload that accepts the
// arguments, and one overload run by its native callback or by walking its
// body's tokens in two fresh scopes.

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/script/od_class.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_exception.h"
#include "common/script/od_context.h"
#include "common/script/od_context_call_inline.h"
#include "common/script/od_nesting.h"
#include "common/script/od_function.h"
#include "common/script/od_reference.h"
#include "common/script/od_script.h"
#include "common/system/s_string.h"
#include "platform/thread/thread.h"

namespace Ondrel {

using SSystem::SString;

namespace {

void RaiseComposed(ODContext* pContext, const char16_t* pwszFirst, const char16_t* pwszSecond,
                   const char16_t* pwszThird = nullptr, const char16_t* pwszFourth = nullptr) {
    SString strMessage(pwszFirst != nullptr ? pwszFirst : u"");
    for (const char16_t* p : {pwszSecond, pwszThird, pwszFourth}) {
        if (p != nullptr) {
            strMessage.AppendText(p);
        }
    }
    pContext->ThrowError(strMessage.GetText());
}

// CallNativeCallback's call when an argument is no object: each such one
// becomes an empty untyped pointer for the call, as the interpreter's null.
__attribute__((noinline)) ODObject* CallNativeWithNullArguments(ODContext* pContext,
                                                                ODFunctionPrototype* pPrototype,
                                                                ODObject* pThis, ODObject** ppArgs,
                                                                int32_t nArgCount) {
    constexpr int32_t kInline = 8;
    ODObject* inlineArgs[kInline];
    std::vector<ODObject*> heapArgs;
    ODObject** ppGiven = inlineArgs;
    if (nArgCount > kInline) {
        heapArgs.resize(size_t(nArgCount));
        ppGiven = heapArgs.data();
    }
    for (int32_t i = 0; i < nArgCount; ++i) {
        ppGiven[i] = ppArgs[i] != nullptr ? ppArgs[i] : pContext->NewPointer(nullptr, nullptr);
    }
    ODObject* pResult =
        pPrototype->m_pfnNative(pContext, pPrototype->m_pUserData, pThis, ppGiven, nArgCount);
    for (int32_t i = 0; i < nArgCount; ++i) {
        if (ppArgs[i] == nullptr) {
            pContext->ReleaseObject(ppGiven[i]);
        }
    }
    return pResult;
}

using CallDetail::kConstThisCall;

// Step 6 of ODContext::CallPrototype: the native callback.
inline ODObject* CallNativeCallback(ODContext* pContext, ODFunctionPrototype* pPrototype,
                                    ODObject* pThis, ODObject** ppArgs, int32_t nArgCount) {
    // Every argument a native receives is an object: the interpreter's null
    // is an empty untyped pointer, while compiled code (and a host) may give
    // none for it.
    for (int32_t i = 0; i < nArgCount; ++i) {
        if (ppArgs[i] == nullptr) [[unlikely]] {
            return CallNativeWithNullArguments(pContext, pPrototype, pThis, ppArgs, nArgCount);
        }
    }
    return pPrototype->m_pfnNative(pContext, pPrototype->m_pUserData, pThis, ppArgs, nArgCount);
}

}  // namespace

void ODContext::ReplaceControl(int32_t nFrom, int32_t nTo) {
    int32_t nExpected = nFrom;
    std::atomic_ref<int32_t>(m_control).compare_exchange_strong(nExpected, nTo,
                                                                std::memory_order_acq_rel);
}

ODObject* ODContext::CallMethod(ODObject* pObject, const char16_t* pwszName, ODObject** ppArgs,
                                int32_t nArgCount, int32_t nCastFlag, bool* pFound) {
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        if (m_exception == nullptr) {
            SetException(NewDefaultException(u"null への不正なメソッド呼び出しです"));
        }
        return nullptr;
    }
    return CallClassMethod(pTarget, pTarget->GetClass(), pwszName, ppArgs, nArgCount, nCastFlag,
                           pFound);
}

ODObject* ODContext::CallClassMethod(ODObject* pThis, ODClass* pClass, const char16_t* pwszName,
                                     ODObject** ppArgs, int32_t nArgCount, int32_t nCastFlag,
                                     bool* pFound) {
    if (pwszName != nullptr && pClass != nullptr && ODClass::AreServicesInstalled()) {
        return CallPeekedMethod(pThis, pClass->PeekMethod(pwszName), pwszName, ppArgs, nArgCount,
                                nCastFlag, pFound);
    }
    ODObject* pMethod = pwszName != nullptr ? ODObject::FindClassMethod(pClass, pwszName) : nullptr;
    if (pMethod != nullptr && pMethod->m_idType == ODObject::typeFunction) {
        if (pFound != nullptr) {
            *pFound = true;
        }
        ODObject* pResult = CallFunction(pMethod, pThis, ppArgs, nArgCount, nCastFlag, nullptr);
        ReleaseObject(pMethod);
        return pResult;
    }
    ReleaseObject(pMethod);
    if (pFound != nullptr) {
        *pFound = false;
        return nullptr;
    }
    RaiseComposed(this, pwszName, u" メソッドが見つかりません");
    return nullptr;
}

ODObject* ODContext::CallPeekedMethod(ODObject* pThis, ODFunctionObject* pMethod,
                                      const char16_t* pwszName, ODObject** ppArgs,
                                      int32_t nArgCount, int32_t nCastFlag, bool* pFound) {
    if (pMethod == nullptr) {
        if (pFound != nullptr) {
            *pFound = false;
            return nullptr;
        }
        RaiseComposed(this, pwszName, u" メソッドが見つかりません");
        return nullptr;
    }
    if (pFound != nullptr) {
        *pFound = true;
    }
    // The class's method table holds the function object. Choosing the
    // overload runs no script code (argument tests read values only), so
    // nothing on this thread can drop that hold before the call starts.
    ODFunctionPrototype* pPrototype = pMethod->FindPrototype(ppArgs, nArgCount < 0 ? 0 : nArgCount);
    if (pPrototype == nullptr) {
        ThrowError(u"関数の呼び出しで引数がプロトタイプに一致しません");
        return nullptr;
    }
    // A native callback that neither waits for a monitor nor converts this
    // to a structure first runs no code before the prototype's fields are
    // read, and nothing of the prototype is used after it: the call needs no
    // counted reference on the method (two locked count changes per call).
    if (pPrototype->m_pfnNative != nullptr && nCastFlag == 0 &&
        (pPrototype->m_flags & ODFunctionPrototype::flagSynchronized) == 0) {
        return CallPrototype(pPrototype, pThis, ppArgs, nArgCount, nCastFlag);
    }
    // Otherwise the method stays alive for the call, even when the call
    // redefines the name it was found under.
    ODObject::AddRef(pMethod);
    ODObject* pResult = CallPrototype(pPrototype, pThis, ppArgs, nArgCount, nCastFlag);
    ReleaseObject(pMethod);
    return pResult;
}

ODObject* ODContext::CallFunction(ODObject* pFunction, ODObject* pThis, ODObject** ppArgs,
                                  int32_t nArgCount, int32_t nCastFlag, bool* pMatched) {
    ODObject* pTarget = pFunction != nullptr ? pFunction->Dereference() : nullptr;
    auto* pObject = vslDynamicCast<ODFunctionObject>(pTarget);
    ODFunctionPrototype* pPrototype =
        pObject != nullptr ? pObject->FindPrototype(ppArgs, nArgCount < 0 ? 0 : nArgCount)
                           : nullptr;
    if (pPrototype == nullptr) {
        if (pMatched != nullptr) {
            *pMatched = false;
            return nullptr;
        }
        ThrowError(u"関数の呼び出しで引数がプロトタイプに一致しません");
        return nullptr;
    }
    if (pMatched != nullptr) {
        *pMatched = true;
    }
    // A native callback is called with the fields read before it runs, and
    // nothing of the prototype is used after it: it needs no hold on the
    // function object (and no pair of locked count changes per call).
    if (pPrototype->m_pfnNative != nullptr) {
        return CallPrototype(pPrototype, pThis, ppArgs, nArgCount, nCastFlag);
    }
    // The function object stays alive for the call, even when the call
    // redefines the name it was found under.
    ODObject::AddRef(pObject);
    ODObject* pResult = CallPrototype(pPrototype, pThis, ppArgs, nArgCount, nCastFlag);
    ReleaseObject(pObject);
    return pResult;
}

bool ODContext::DeclaresInStructure(ODClass* pDeclaring) const {
    ODClass* pStructure = m_classes[classStructure];
    return pDeclaring != nullptr && pStructure != nullptr && pDeclaring != pStructure &&
           pDeclaring->IsDerivedFrom(pStructure);
}

ODObject* ODContext::CallPrototype(ODFunctionPrototype* pPrototype, ODObject* pThis,
                                   ODObject** ppArgs, int32_t nArgCount, int32_t nCastFlag) {
    if (pPrototype == nullptr) {
        return nullptr;
    }
    if (nArgCount < 0 || ppArgs == nullptr) {
        nArgCount = 0;
    }
    // The common native call (from compiled code and the interpreter): no
    // state to put aside, no monitor to hold, no this to convert (a cast
    // flag converts only for a method of a structure class). Steps 1, 3, 6
    // and 9 of CallPrototypeInFull, without what they would skip anyway, in
    // a frame of their own.
    if (pPrototype->m_pfnNative == nullptr ||
        (pPrototype->m_flags & ODFunctionPrototype::flagSynchronized) != 0 ||
        std::atomic_ref<int32_t>(m_control).load(std::memory_order_acquire) != controlNone ||
        (nCastFlag != 0 && pThis != nullptr && DeclaresInStructure(pPrototype->m_pClass))) {
        return CallPrototypeInFull(pPrototype, pThis, ppArgs, nArgCount, nCastFlag);
    }
    // A native callee never sees compiled code's note on its arguments.
    m_bNullArguments = false;
    return CallNativeShortly(pPrototype, pThis, nullptr, [&](ODObject* pTarget) {
        return CallNativeCallback(this, pPrototype, pTarget, ppArgs, nArgCount);
    });
}

ODObject* ODContext::CallPrototypeInFull(ODFunctionPrototype* pPrototype, ODObject* pThis,
                                         ODObject** ppArgs, int32_t nArgCount, int32_t nCastFlag) {
    // Compiled code's note on its arguments, for this call only.
    const bool bNullArguments = std::exchange(m_bNullArguments, false);
    // A call needs room on the host stack; a script that recurses without
    // end stops here with an exception instead of overflowing it.
    if (!HasStackRoomForCall()) {
        ThrowError(kCallTooDeep);
        return nullptr;
    }
    // The callee's expressions and statements nest from level 0.
    const ODCallDepthScope depths;

    // 1. A const this-object is noted, then dereferenced.
    bool bConstThis = false;
    if (pThis != nullptr) {
        bConstThis = (pThis->m_attributes & ODObject::attrConst) != 0;
        pThis = pThis->Dereference();
    }

    // 2. The caller's control state and pending return are put aside.
    int32_t nSavedControl = std::atomic_ref<int32_t>(m_control).load(std::memory_order_acquire);
    // (A native call met with no state to put aside went CallPrototype's
    // short way; one met here runs the steps in full, which end the same.)
    ODObject* pSavedReturn = nullptr;
    if (nSavedControl == controlReturn) {
        pSavedReturn = m_returnValue;
        m_returnValue = nullptr;
    }
    // With no state to put aside there is nothing to store (the common
    // case: no locked exchange per call).
    if (nSavedControl != controlNone) {
        int32_t nExpected = nSavedControl;
        if (!std::atomic_ref<int32_t>(m_control).compare_exchange_strong(
                nExpected, controlNone, std::memory_order_acq_rel)) {
            // An abort request arrived just now: it stays.
            nSavedControl = controlAbort;
        }
    }

    ODObject* pResult = nullptr;
    ODObject* pConverted = nullptr;
    const bool bSynchronized =
        (pPrototype->m_flags & ODFunctionPrototype::flagSynchronized) != 0 && pThis != nullptr;
    bool bInMonitor = false;
    ODObject::MonitorOwner monitorOwner;
    do {
        // 3. A non-const function through a const pointer.
        if (bConstThis && (pPrototype->m_flags & ODFunctionPrototype::flagConst) == 0) {
            ThrowError(kConstThisCall);
            break;
        }
        // 4. Synchronized calls hold the this-object's monitor.
        if (bSynchronized) {
            // An aborted wait gives null; a monitor that cannot be entered
            // otherwise is an error rather than a call run unsynchronized.
            const int32_t nEntered = pThis->MonitorEnter(&monitorOwner, this);
            if (nEntered != 0) {
                if (nEntered != 2 && m_exception == nullptr) {
                    ThrowError(u"synchronized 関数のモニタに入れません");
                }
                break;
            }
            bInMonitor = true;
        }
        // 5. Methods of a structure class see this as that structure.
        ODClass* pDeclaring = pPrototype->m_pClass;
        if (nCastFlag != 0 && pThis != nullptr && DeclaresInStructure(pDeclaring)) {
            pConverted = pDeclaring->CastInstance(this, pThis, 0);
            if (pConverted == nullptr) {
                RaiseComposed(this, pDeclaring->GetName().GetText(), u" へ変換できません");
                break;
            }
            pThis = pConverted;
        }
        // 6. A native callback.
        if (pPrototype->m_pfnNative != nullptr) {
            pResult = CallNativeCallback(this, pPrototype, pThis, ppArgs, nArgCount);
            break;
        }
        // 7. Compiled VM code runs on the Mirel2 machine once compiled code
        // exists; until then every overload runs its tokens. A call made
        // while an error is pending (a finalizer run on the error's way
        // out) runs its tokens, which run no statement then: compiled code
        // would run up to its first check of the error.
        if (pPrototype->m_vmCode != ODFunctionPrototype::kNoVMCode && m_exception == nullptr &&
            CallVMCode(pPrototype, pThis, ppArgs, nArgCount, pResult)) {
            // The declared return class converts the value here, at the
            // call, as it does after a run of the body's tokens.
            ODClass* pReturnClass = pPrototype->m_pReturnClass;
            if (pResult != nullptr && pReturnClass != nullptr && m_exception == nullptr) {
                ODObject* pCast = pReturnClass->CastInstance(this, pResult, 0);
                if (pCast != nullptr) {
                    ReleaseObject(pResult);
                    pResult = pCast;
                } else {
                    RaiseComposed(this, pResult->GetTypeName(), u" から ",
                                  pReturnClass->GetName().GetText(), u" へキャストできません");
                }
            }
            break;
        }

        // 8. The body's tokens.
        pResult = CallTokenBody(pPrototype, pThis, ppArgs, nArgCount, bNullArguments);
    } while (false);

    if (bInMonitor) {
        pThis->MonitorLeave(this);
    }
    ReleaseObject(pConverted);

    // 9. The caller's control state comes back; an abort request made
    // during the call survives it.
    int32_t nNow = std::atomic_ref<int32_t>(m_control).load(std::memory_order_acquire);
    bool bRestored = false;
    if (nNow == nSavedControl) {
        // The state is the caller's already.
        bRestored = true;
    } else if (nNow != controlAbort) {
        int32_t nExpected = nNow;
        bRestored = std::atomic_ref<int32_t>(m_control).compare_exchange_strong(
            nExpected, nSavedControl, std::memory_order_acq_rel);
    }
    if (bRestored && nSavedControl == controlReturn && m_exception == nullptr &&
        nNow == controlNone) {
        ODObject* pOld = m_returnValue;
        m_returnValue = pSavedReturn;
        ReleaseObject(pOld);
    } else {
        ReleaseObject(pSavedReturn);
    }
    return pResult;
}

ODObject* ODContext::CallTokenBody(ODFunctionPrototype* pPrototype, ODObject* pThis,
                                   ODObject** ppArgs, int32_t nArgCount, bool bNullArguments) {
    // 8.1 The caller's place and class are kept.
    ODParenthesis* pSavedGroup = m_currentGroup;
    int32_t nSavedPosition = m_currentPosition;
    ODClass* pSavedClass = m_currentClass;
    m_currentGroup = pPrototype->m_pBody;

    // 8.2 The closure scope starts the function's frame; the current
    // this-object stays as it is.
    ODObject::AddRef(pPrototype->m_pScope);
    m_scopes.AddElement(
        ScopeEntry{pPrototype, 1, pPrototype->m_pScope, nullptr, 0, ++m_nScopeSerial});
    MarkScopeEntry(m_scopes.GetLength() - 1);

    // 8.3 The local scope with the this-object; a const method sees it
    // through a const reference.
    ODObject* pScopeThis = pThis;
    if (pThis != nullptr) {
        ODObject::AddRef(pThis);
        if ((pPrototype->m_flags & ODFunctionPrototype::flagConst) != 0) {
            ODReference* pReference = NewReference(pThis);
            if (pReference != nullptr) {
                pReference->m_attributes = ODObject::attrConst;
            }
            pScopeThis = pReference;
        }
    }
    PushScope(pScopeThis, NewLocalScope(), 0, 0, nullptr);
    m_currentClass = pPrototype->m_pClass;

    // 8.4 The given arguments.
    const uint32_t nNames = pPrototype->m_argNames.GetLength();
    uint32_t i = 0;
    bool bBound = true;
    for (; i < static_cast<uint32_t>(nArgCount) && i < nNames; ++i) {
        SString* pName = pPrototype->m_argNames.GetAt(i);
        if (pName == nullptr) {
            bBound = false;
            break;
        }
        ODClass* pClass = pPrototype->m_argClasses.GetAt(i);
        ODObject* pParameter = nullptr;
        if (pClass != nullptr) {
            if (ppArgs[i] == nullptr && !bNullArguments) {
                ThrowError(u"関数呼び出しで引数がありません");
                bBound = false;
                break;
            }
            pParameter = pClass->NewDefaultValue(this);
            if (pParameter == nullptr) {
                bBound = false;
                break;
            }
            if (ppArgs[i] == nullptr) {
                // Compiled code's null: the value the null constant gives.
                ODObject* pNull = NewPointer(nullptr, nullptr);
                ReleaseObject(pParameter->Assign(this, pNull));
                ReleaseObject(pNull);
            } else {
                ReleaseObject(pParameter->Assign(this, ppArgs[i]));
            }
        } else {
            ODObject::AddRef(ppArgs[i]);
            pParameter = NewPointer(ppArgs[i], nullptr);
        }
        DefineVariable(pName->GetText(), pParameter);
    }
    // 8.5 The declared parameters beyond them take their defaults: a typed
    // one a copy of its own, an untyped one the default object itself.
    for (; bBound && i < nNames; ++i) {
        SString* pName = pPrototype->m_argNames.GetAt(i);
        if (pName == nullptr) {
            break;
        }
        ODClass* pClass = pPrototype->m_argClasses.GetAt(i);
        ODObject* pDefault = pPrototype->GetDefault(i);
        ODObject* pParameter = nullptr;
        if (pClass != nullptr) {
            if (pDefault == nullptr) {
                ThrowError(u"関数の引数が不足しています");
                break;
            }
            ODObject* pTarget = pDefault->Dereference();
            ODObject* pCopy = pTarget != nullptr ? pTarget->Duplicate(this) : nullptr;
            pParameter = pClass->NewDefaultValue(this);
            if (pParameter != nullptr && pCopy != nullptr) {
                ReleaseObject(pParameter->Assign(this, pCopy));
            }
            ReleaseObject(pCopy);
            if (pParameter == nullptr) {
                break;
            }
        } else {
            ODObject::AddRef(pDefault);
            pParameter = NewPointer(pDefault, nullptr);
        }
        DefineVariable(pName->GetText(), pParameter);
    }

    // 8.6 - 8.7 The body runs.
    if (m_debugListener != nullptr) {
        m_debugListener->OnFunctionEnter(this, pPrototype);
    }
    if (m_exception == nullptr) {
        if (pPrototype->m_pBody != nullptr) {
            ODCodeStream stream(pPrototype->m_pBody);
            while (!stream.IsEnd() && GetControl() == controlNone && m_exception == nullptr) {
                ExecuteStatement(stream, nullptr);
            }
        } else {
            ThrowError(u"純粋仮想関数を呼び出しています");
        }
    }
    // 8.8 A break or continue that no loop took.
    int32_t nControl = GetControl();
    if (nControl == controlBreak || nControl == controlContinue) {
        ThrowError(nControl == controlBreak ? u"break 文が反復文の内側にありません"
                                            : u"continue 文が反復文の内側にありません");
        ReplaceControl(nControl, controlNone);
    }

    // 8.9 The two scopes go; the caller's place and class come back.
    PopScope();
    PopScope();
    m_currentClass = pSavedClass;
    m_currentGroup = pSavedGroup;
    m_currentPosition = nSavedPosition;

    // 8.10 The returned value.
    ODObject* pResult = m_returnValue;
    m_returnValue = nullptr;
    ReplaceControl(controlReturn, controlNone);

    // 8.11 The declared return class converts it; a value that does not
    // convert is reported and still returned.
    ODClass* pReturnClass = pPrototype->m_pReturnClass;
    if (pResult != nullptr && pReturnClass != nullptr) {
        ODObject* pCast = pReturnClass->CastInstance(this, pResult, 0);
        if (pCast != nullptr) {
            ReleaseObject(pResult);
            pResult = pCast;
        } else {
            RaiseComposed(this, pResult->GetTypeName(), u" から ",
                          pReturnClass->GetName().GetText(), u" へキャストできません");
        }
    }

    // 8.12
    if (m_debugListener != nullptr && m_exception == nullptr) {
        m_debugListener->OnFunctionLeave(this, FindScript(m_currentGroup), m_currentPosition);
    }
    return pResult;
}

bool ODContext::CallNumbersEntry(ODFunctionPrototype* pPrototype, ODObject* pThis,
                                 const double* pValues, int32_t nCount, ODObject*& pResult,
                                 ODObject* pTarget) {
    return CallNumbersEntryHere(pPrototype, pThis, pValues, nCount, pResult, pTarget);
}

}  // namespace Ondrel
