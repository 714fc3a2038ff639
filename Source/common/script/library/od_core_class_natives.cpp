// The native methods of the root classes "Object", "HashMap", HashMap<T> and
// "Class", and the DefineMembers that registers them. Declaration texts
// that do not parse are written to the debug output and skipped.
#include <cstdint>

#include "common/script/od_arg_list.h"
#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/library/od_core_classes.h"
#include "common/script/od_function.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_monitor.h"
#include "common/script/od_number.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"

namespace Ondrel {

using SSystem::SString;

namespace {

// Native bodies for the root object, map and class types, and the registration that makes them
// callable from script. The DefineMembers methods at the end bind script names and declaration
// texts to the functions above through DefineNative; later calls enter those functions with this
// and the argument array. Each native copes with a null this, by a neutral result, by doing
// nothing or by raising an error. A null return means no value, and after ThrowError it
// accompanies the pending error.
constexpr uint32_t kConst = 0x20;
constexpr uint32_t kMaxKeysLength = 0x7FFFFFFF;

// Each registration gets its own tracer, so parse errors of one declaration stay apart from those
// of the next. A null pwszReturnType is passed for methods that give no value.
void DefineNative(ODContext* pContext, ODClass* pClass, const char16_t* pwszName,
                  const char16_t* pwszReturnType, const char16_t* pwszArguments,
                  PFN_OD_NATIVE pfnNative, uint32_t nFlags) {
    SSystem::SParserErrorTracer tracer;
    pClass->DefineNativeMethod(pContext, &tracer, pwszName, pwszReturnType, pwszArguments, nullptr,
                               pfnNative, nullptr, nFlags);
}

// --- "Object" ---

ODObject* ObjectEquals(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                       int32_t nArgCount) {
    ODContext::SArgList args(ppArgs, nArgCount);
    ODObject* pOther = args.GetAt(0);
    // A null this equals a missing argument, a null one, and a variable whose chain ends in null,
    // so comparing null with a variable holding null gives true.
    if (pThis != nullptr) {
        return pContext->NewBoolean(pThis->Equals(pOther));
    }
    return pContext->NewBoolean(pOther == nullptr || pOther->Dereference() == nullptr);
}

ODObject* ObjectToString(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (pThis == nullptr) {
        return pContext->NewString(SString(u"null"));
    }
    SString strText;
    // A failed conversion raises an error instead of returning strText, which may then hold no
    // usable text.
    if (!pThis->ToString(strText)) {
        pContext->ThrowError(u"Object を文字列へ変換できません");
        return nullptr;
    }
    return pContext->NewString(strText);
}

ODObject* ObjectGetClass(ODContext*, void*, ODObject* pThis, ODObject**, int32_t) {
    ODClass* pClass = pThis != nullptr ? pThis->m_pClass : nullptr;
    // The class already exists and belongs to the object, so the result needs a count of its own
    // here; the natives that return a newly made object do not add one.
    ODObject::AddRef(pClass);
    return pClass;
}

// --- "HashMap" and HashMap<T> ---

ODDynamicObject* AsMap(ODObject* pThis) {
    // The cast is made on this as received, without Dereference, so null and any object of another
    // kind both give null.
    return pThis != nullptr ? vslDynamicCast<ODDynamicObject>(pThis) : nullptr;
}

ODObject* MapConstruct(ODContext*, void*, ODObject* pThis, ODObject** ppArgs, int32_t nArgCount) {
    ODDynamicObject* pMap = AsMap(pThis);
    if (pMap == nullptr) {
        return nullptr;
    }
    ODContext::SArgList args(ppArgs, nArgCount);
    ODObject* pArgument = args.GetAt(0);
    // The argument may be a variable, so its target is what gets tested. A missing argument, a
    // null target or a target that is no class all set the value class to null, replacing any
    // earlier one.
    ODObject* pTarget = pArgument != nullptr ? pArgument->Dereference() : nullptr;
    pMap->m_pValueClass = pTarget != nullptr ? vslDynamicCast<ODClass>(pTarget) : nullptr;
    return nullptr;
}

ODObject* TypedMapConstruct(ODContext*, void*, ODObject* pThis, ODObject**, int32_t) {
    ODDynamicObject* pMap = AsMap(pThis);
    if (pMap == nullptr) {
        return nullptr;
    }
    // The value class comes from the map's own class, not from an argument, which is why this
    // constructor is declared without parameters. A map of another class keeps the value class it
    // had.
    auto* pMapClass =
        pMap->m_pClass != nullptr ? vslDynamicCast<ODGenericHashMapClass>(pMap->m_pClass) : nullptr;
    if (pMapClass != nullptr) {
        pMap->m_pValueClass = pMapClass->GetValueClass();
    }
    return nullptr;
}

ODObject* MapKeyAt(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                   int32_t nArgCount) {
    ODContext::SArgList args(ppArgs, nArgCount);
    const int32_t nIndex = args.GetInteger(0, 0);
    const char16_t* pwszName = pThis != nullptr ? pThis->GetElementNameAt(nIndex) : nullptr;
    // A position without a name gives an empty String and no error, so callers must check the
    // index against size to tell it from an empty key.
    return pContext->NewString(SString(pwszName != nullptr ? pwszName : u""));
}

ODObject* MapKeys(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    // Keys are appended at the array's current length, so with keys a and b the inserts go to 0
    // and then 1. A null this returns the array before anything is inserted.
    ODArray* pKeys =
        pContext->NewArray(kMaxKeysLength, pContext->GetBuiltinClass(ODContext::classString));
    if (pKeys == nullptr || pThis == nullptr) {
        return pKeys;
    }
    const int64_t nCount = pThis->GetElementCount();
    for (int64_t i = 0; i < nCount; ++i) {
        const char16_t* pwszName = pThis->GetElementNameAt(i);
        ODObject* pKey = pContext->NewString(SString(pwszName != nullptr ? pwszName : u""));
        // The key is tested before the insert, so a null never enters the array. Either failure
        // ends the loop, and the keys gathered so far are returned.
        if (pKey == nullptr || !pKeys->InsertItem(pContext, pKeys->GetLength(), pKey)) {
            break;
        }
    }
    return pKeys;
}

ODObject* MapSize(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    const int64_t nCount = pThis != nullptr ? pThis->GetElementCount() : 0;
    return pContext->NewInteger(nCount, ODInteger::widthS64);
}

ODObject* MapClear(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (pThis != nullptr) {
        pThis->Reset(pContext);
    }
    return nullptr;
}

ODObject* MapRemove(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                    int32_t nArgCount) {
    // Both the untyped and the typed map register this function; only their declared return types
    // differ. The check of this comes first, so a wrong this raises the error even when the key is
    // missing.
    ODDynamicObject* pMap = AsMap(pThis);
    if (pMap == nullptr) {
        pContext->ThrowError(u"HashMap.remove 関数の this が HashMap ではありません");
        return nullptr;
    }
    ODContext::SArgList args(ppArgs, nArgCount);
    if (args.GetAt(0) == nullptr) {
        return nullptr;  // no key: nothing is removed
    }
    SString strKey;
    args.GetString(strKey, 0, nullptr);
    return pMap->RemoveMember(pContext, strKey.GetText());
}

// --- "Class" ---

ODObject* ClassGetName(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    auto* pClass = pThis != nullptr ? vslDynamicCast<ODClass>(pThis) : nullptr;
    if (pClass == nullptr) {
        pContext->ThrowError(u"Class.getName 関数の this が Class ではありません");
        return nullptr;
    }
    return pContext->NewString(pClass->GetName());
}

}  // namespace

void ODGenricObjectClass::DefineMembers(ODContext* pContext) {
    // The base class defines its members first, then this class adds its own.
    ODClass::DefineMembers(pContext);
    DefineNative(pContext, this, u"finalize", nullptr, u"", odEmptyNative, 0);
    DefineNative(pContext, this, u"equals", u"boolean", u"Object obj", ObjectEquals, kConst);
    DefineNative(pContext, this, u"toString", u"String", u"", ObjectToString, kConst);
    DefineNative(pContext, this, u"getClass", u"Class", u"", ObjectGetClass, kConst);
    DefineNative(pContext, this, u"notify", nullptr, u"", ODMonitorNotifyNative, 0);
    DefineNative(pContext, this, u"notifyAll", nullptr, u"", ODMonitorNotifyAllNative, 0);
    DefineNative(pContext, this, u"wait", nullptr, u"", ODMonitorWaitNative, 0);
    // Both overloads of wait share one native, which can tell them apart only by the arguments it
    // receives.
    DefineNative(pContext, this, u"wait", nullptr, u"long timeout", ODMonitorWaitNative, 0);
}

void ODDynamicObjectClass::DefineMembers(ODContext* pContext) {
    ODClass::DefineMembers(pContext);
    DefineNative(pContext, this, u"<init>", nullptr, u"Class cls", MapConstruct, 0);
    DefineNative(pContext, this, u"keyAt", u"String", u"int index", MapKeyAt, kConst);
    DefineNative(pContext, this, u"keys", u"String[]", u"", MapKeys, kConst);
    DefineNative(pContext, this, u"size", u"int", u"", MapSize, kConst);
    DefineNative(pContext, this, u"clear", nullptr, u"", MapClear, 0);
    DefineNative(pContext, this, u"remove", u"Object", u"String key", MapRemove, 0);
}

void ODGenericHashMapClass::DefineMembers(ODContext* pContext) {
    // The typed map's own "remove" gives the value class; the other methods
    // come from "HashMap".
    const int32_t iRemove = m_methods.FindIndex(u"remove");
    // The entry already in the table has the same name and parameter list as the one defined
    // below. The function is read before RemoveAt, since the entry is gone afterwards, and
    // released last, when the table no longer refers to it.
    if (iRemove >= 0) {
        ODObject* pFunction = m_methods.GetAt(static_cast<uint32_t>(iRemove))->m_pValue;
        m_methods.RemoveAt(static_cast<uint32_t>(iRemove));
        ODObjectRef::ReleaseThrough(pContext, pFunction);
    }
    DefineNative(pContext, this, u"<init>", nullptr, u"", TypedMapConstruct, 0);
    // For a map whose value class is named String, remove is declared as returning String; without
    // a value class it returns Object, as in the untyped map. The text is held in a local so that
    // the pointer from GetText stays valid throughout the call.
    const SString strValueType =
        m_pValueClass != nullptr ? m_pValueClass->GetFullName() : SString(u"Object");
    DefineNative(pContext, this, u"remove", strValueType.GetText(), u"String key", MapRemove, 0);
}

void ODClassClass::DefineMembers(ODContext* pContext) {
    ODClass::DefineMembers(pContext);
    DefineNative(pContext, this, u"getName", u"String", u"", ClassGetName, 0);
}

}  // namespace Ondrel
