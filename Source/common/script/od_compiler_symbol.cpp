// ODCompiler: the forms that name or reach script objects. Identifiers
// (locals, members of this, the function's closure scope, the script
// machine's namespace, null/true/false/undefined), super, the member
// operators "." and "::", structure fields, elements, calls (by prototype,
// by name at run time, through a function object, and the Math class's
// functions inline) and new.
//
// What is known when the function is compiled becomes a frame access, a
// memory reference or a constant; everything else becomes a call of a
// runtime-support native that looks it up when the code runs.
#include <cmath>
#include <mutex>
#include <set>
#include <string>

#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_compiler.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_module_maker.h"
#include "common/script/od_number.h"
#include "common/script/od_object.h"
#include "common/script/od_reference.h"
#include "common/script/od_structure.h"
#include "common/script/od_system_classes.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"

namespace Ondrel {

namespace {

// Instructions this file writes itself.
constexpr uint32_t kOpPushRange = 0xDE;

// A name the compiled code passes to a native by its address: kept for the
// life of the process, one copy per distinct text.
const char16_t* InternName(const char16_t* pwszName) {
    static std::mutex s_mutex;
    static std::set<std::u16string>* s_pNames = new std::set<std::u16string>;
    const std::lock_guard<std::mutex> lock(s_mutex);
    return s_pNames->insert(std::u16string(pwszName != nullptr ? pwszName : u"")).first->c_str();
}

uint64_t AddressOf(const void* p) {
    return uint64_t(reinterpret_cast<uintptr_t>(p));
}

bool IsFunctionObject(const ODObject* p) {
    return p != nullptr && p->m_idType == ODObject::typeFunction;
}

bool IsClassObject(const ODObject* p) {
    return p != nullptr && p->m_idType == ODObject::typeClass;
}

// A value the compiled code may keep as a constant: it never changes while
// the function lives.
bool IsConstantValue(ODObject* p) {
    if (p == nullptr) {
        return false;
    }
    if (IsClassObject(p)) {
        return true;
    }
    if ((p->m_attributes & ODObject::attrConst) == 0) {
        return false;
    }
    switch (p->m_idType) {
        case ODObject::typeNumber:
        case ODObject::typeInteger:
        case ODObject::typeBoolean:
        case ODObject::typeFunction:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ------------------------------------------------------------ symbols

bool ODCompiler::CompileSymbol(Operand& operand, const char16_t* pwszName) {
    // 1. A local.
    if (Variable* pVariable = FindLocal(pwszName)) {
        operand.SetLocal(pVariable);
        return true;
    }
    ODContext* pContext = m_pContext;
    if (pContext == nullptr || pwszName == nullptr) {
        Refuse();
        return false;
    }

    // 2. A member of this: its lookup depends on the object the function
    // runs for, which the interpreter asks at run time; such functions stay
    // interpreted until members of this are compiled.
    if (m_pThisVariable != nullptr && m_pThisVariable->m_pClass != nullptr) {
        ODClass* pClass = m_pThisVariable->m_pClass;
        ODObject* pMember = pClass->GetMember(pContext, pwszName);
        ODObject* pMethod =
            pMember == nullptr ? ODObject::FindClassMethod(pClass, pwszName) : nullptr;
        const bool bFound = pMember != nullptr || pMethod != nullptr;
        pContext->ReleaseObject(pMember);
        pContext->ReleaseObject(pMethod);
        if (bFound) {
            Refuse();
            return false;
        }
    }

    // 3. The closure scope of the function, which ends at the machine's
    // namespace.
    ODNamespace* pScope = m_pPrototype != nullptr ? m_pPrototype->m_pScope : nullptr;
    ODObject* pValue = pScope != nullptr ? pScope->GetMember(pContext, pwszName) : nullptr;
    if (pValue == nullptr && HasError()) {
        Refuse();
        return false;
    }
    // 4. A class of the machine.
    if (pValue == nullptr) {
        if (ODVirtualMachine* pVM = pContext->GetVirtualMachine()) {
            if (ODClass* pClass = pVM->FindClass(pwszName)) {
                ODObject::AddRef(pClass);
                pValue = pClass;
            }
        }
    }
    if (pValue != nullptr) {
        if (IsConstantValue(pValue)) {
            operand.SetConstant(pContext, pValue, pValue->GetClass());
            return true;
        }
        // A variable of an enclosing scope: its object is held by the
        // scope (and so by the prototype) for as long as the code lives;
        // the code holds a count of its own while it uses it.
        const int32_t t = AllocateTemporary();
        if (t < 0) {
            pContext->ReleaseObject(pValue);
            Refuse();
            return false;
        }
        m_pMaker->EmitLoadImmediate(uint32_t(t), AddressOf(pValue));
        EmitCallNative1(u"__nod_add_ref", uint32_t(t));
        operand.SetType(pContext, pValue->GetClass());
        operand.SetObjectRegister(t);
        operand.m_nKind = kindObject;
        operand.m_bPointer = 0;
        operand.m_bAssignable = 1;
        operand.m_nModifiers = pValue->m_attributes;
        pContext->ReleaseObject(pValue);
        return true;
    }

    // 5. The words of the language.
    ODObject* pWord = nullptr;
    if (std::u16string_view(pwszName) == u"null") {
        pWord = pContext->NewPointer(nullptr, nullptr);
    } else if (std::u16string_view(pwszName) == u"true") {
        pWord = pContext->NewBoolean(true);
    } else if (std::u16string_view(pwszName) == u"false") {
        pWord = pContext->NewBoolean(false);
    } else if (std::u16string_view(pwszName) == u"undefined") {
        pWord = pContext->NewReference(nullptr);
    }
    if (pWord != nullptr) {
        operand.SetConstant(pContext, pWord, pWord->GetClass());
        return true;
    }
    SSystem::SString strMessage(u"自明でないシンボル '");
    strMessage.AppendText(pwszName);
    strMessage.AppendText(u"'");
    RaiseError(strMessage.GetText());
    Refuse();
    return false;
}

// ------------------------------------------------------------ pending

bool ODCompiler::CompileSuper(Operand&, ODCodeStream&) {
    Refuse();
    return false;
}

bool ODCompiler::CompileMember(Operand&, ODCodeStream&, int32_t) {
    Refuse();
    return false;
}

bool ODCompiler::CompileStructMember(Operand&, const char16_t*, ODObject*) {
    Refuse();
    return false;
}

bool ODCompiler::CompileElement(Operand&, ODParenthesis*) {
    Refuse();
    return false;
}

bool ODCompiler::CompileCall(Operand&, ODParenthesis*) {
    Refuse();
    return false;
}

bool ODCompiler::CompileArguments(OperandList&, ODParenthesis*) {
    Refuse();
    return false;
}

bool ODCompiler::CompileProtoCall(Operand&, Operand&, bool, OperandList&, bool, Operand&) {
    Refuse();
    return false;
}

bool ODCompiler::CompileObjectCall(Operand&, Operand&, OperandList&, Operand&) {
    Refuse();
    return false;
}

bool ODCompiler::CompileMathCall(Operand&, ODFunctionPrototype*, OperandList&, Operand&,
                                 bool& bApplied) {
    bApplied = false;
    Refuse();
    return false;
}

bool ODCompiler::CompileNew(Operand&, ODCodeStream&) {
    Refuse();
    return false;
}

bool ODCompiler::MatchPrototype(ODFunctionPrototype*, const OperandList&) {
    return false;
}

ODFunctionPrototype* ODCompiler::FindPrototype(ODFunctionObject*, const OperandList&,
                                               int32_t* pIndex) {
    if (pIndex != nullptr) {
        *pIndex = -1;
    }
    return nullptr;
}

void ODCompiler::PushArguments(const OperandList&) {
    Refuse();
}

bool ODCompiler::ArgumentsToObjects(OperandList&) {
    Refuse();
    return false;
}

void ODCompiler::ReleaseArguments(OperandList& arguments) {
    for (Operand* pOperand : arguments) {
        ReleaseOperand(*pOperand);
    }
}

}  // namespace Ondrel
