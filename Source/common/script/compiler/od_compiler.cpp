/*
 * Compiles parsed script statements into VM code written through the module maker, keeping a
 * compile-time picture of where each value lives and who must release it. Locals get frame slots
 * from the open scopes, and a few cache registers hold copies of them, so code around native calls
 * has to flush, push the temporaries, call, pop and reload in that order. Operands sit in a list
 * of live operands, from which a return sequence releases the references still held. What the
 * typed form cannot express is refused, in some cases with a local noted so that a second
 * compilation can box it.
 */
#include "common/script/compiler/od_compiler.h"

#include <algorithm>

#include "common/script/od_class.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/compiler/od_module_maker.h"
#include "common/script/compiler/od_runtime_support.h"
#include "common/script/od_object.h"
#include "common/script/od_typed_pointer.h"
#include "common/system/s_byte_buffer.h"

namespace Ondrel {

VSL_IMPLEMENT_DYNAMIC(ODCompiler, "Ondrel::ODCompiler", VSLObject)

const char16_t ODCompiler::kAlignmentError[] = u"アライメントエラー";

namespace {

// Opcodes the core writes itself.
using ODCompilerCode::kOpAnd;
using ODCompilerCode::kOpEqual;
constexpr uint32_t kOpReturn = 0xD8;

// The natives after which the cache registers hold what they held before:
// the exception test and the position and raise natives of error paths,
// which run no script code, and the element and member number natives,
// get_element_at and the String building natives (the sums, the moves and
// the casts that release what the code held), which put r1-r7 back
// themselves.
bool KeepsCacheRegisters(const char16_t* pwszName) {
    // Leaving a name out costs only a store and a reload of the loop residents around the call.
    // Putting in a native that does change r1-r7 would leave residents with wrong values, because
    // EmitCallNative then emits neither. The entries must match the spelling at the call sites
    // letter for letter, including the three r's that EmitRaiseAndReturn also uses.
    static constexpr const char16_t* kKeeping[] = {
        u"__nod_is_exception",
        u"__nod_set_exception_position",
        u"__nod_set_currrent_position",
        u"__nod_throw_exception",
        u"__nod_pointer_move",
        u"__nod_get_element_integer",
        u"__nod_get_element_real_number",
        u"__nod_set_element_integer",
        u"__nod_set_element_real_number",
        u"__nod_get_member_integer",
        u"__nod_get_member_real_number",
        u"__nod_set_member_integer",
        u"__nod_set_member_real_number",
        u"__nod_get_element_at",
        u"__nod_operator_add_release",
        u"__nod_operator_add_own_release",
        u"__nod_operator_add_target_release",
        u"__nod_operator_add_target_keep",
        u"__nod_operator_add_target_keep_release",
        u"__nod_operator_move_discard",
        u"__nod_cast_object_assign",
        u"__nod_cast_element_assign",
        u"__nod_element_sum_store",
    };
    // The inner loop stops at the first difference or at the end of pwszName. Equal characters at
    // that point can only be the two terminators, so a name that is merely a prefix of an entry,
    // or the reverse, does not match.
    for (const char16_t* pwszKeeping : kKeeping) {
        const char16_t* p = pwszName;
        const char16_t* q = pwszKeeping;
        while (*p != 0 && *p == *q) {
            ++p;
            ++q;
        }
        if (*p == *q) {
            return true;
        }
    }
    return false;
}
constexpr uint32_t kOpPopRange = 0xDF;
constexpr uint32_t kOpLoadBase = 0x80;

// The context's classes of the primitive type keywords boolean ... double
// are its built-in classes 13 ... 20, whose kinds are these.
constexpr int32_t kPrimitiveFirst = 13;
// Indexed by class number minus 13, so built-in class 15 gives entry 2, which is kind 2. Kinds 1
// and 5 do not occur here; the element table below does give them.
constexpr int32_t kPrimitiveKinds[8] = {0, 0, 2, 3, 4, 6, 7, 8};
// Kinds of the typed pointer element types 0 ... 8.
constexpr int32_t kElementKinds[9] = {1, 0, 3, 2, 5, 4, 6, 7, 8};

bool IsSymbolToken(const ODCode* pCode) {
    return pCode != nullptr && pCode->m_type == ODCode::codeSymbol;
}

// The cast is unchecked: callers test the token with IsSymbolToken first.
const SSystem::SString& SymbolText(ODCode* pCode) {
    return static_cast<ODCodeSymbol*>(pCode)->m_strName;
}

// Orders names by their 16-bit units and takes null text as empty. The entries of a scope are
// sorted with it in DefineLocal and searched with it in FindLocal, so both depend on this one
// order; a change here has to keep it consistent for both.
int CompareNames(const SSystem::SString& a, const char16_t* b) {
    const char16_t* p = a.GetText();
    if (p == nullptr) {
        p = u"";
    }
    if (b == nullptr) {
        b = u"";
    }
    while (*p != 0 && *p == *b) {
        ++p;
        ++b;
    }
    return int(*p) - int(*b);
}

}  // namespace

// ------------------------------------------------------------------ scopes

ODCompiler::Scope::~Scope() {
    // The scope owns its entries. They are held by pointer, so a Variable pointer given out by
    // DefineLocal stays valid while later locals are inserted, and dies here with the scope.
    for (Variable::Entry* pEntry : m_entries) {
        delete pEntry;
    }
}

// ----------------------------------------------------------------- operands

ODCompiler::Operand::Operand(ODCompiler* pCompiler) : m_pCompiler(pCompiler) {
    // An operand made with a compiler joins that compiler's live list, which is how an error
    // return finds the references it holds. One made with a null compiler is not in the list, so
    // nothing it holds is released on such a path.
    if (pCompiler != nullptr) {
        m_pContext = pCompiler->GetContext();
        pCompiler->LinkOperand(*this);
    }
}

// Emits no code: a register or script reference still held is not given back here. Code that is
// done with an operand calls ReleaseOperand or hands the operand on with MoveOperand before it
// goes out of scope. The unlinking is needed because the live list holds the operand's address.
ODCompiler::Operand::~Operand() {
    if (m_pCompiler != nullptr) {
        m_pCompiler->UnlinkOperand(*this);
    }
    ClearConstant();
}

void ODCompiler::Operand::ClearConstant() {
    ODObject* pConstant = m_pConstant;
    m_pConstant = nullptr;
    if (pConstant != nullptr) {
        if (m_pContext != nullptr) {
            m_pContext->ReleaseObject(pConstant);
        } else {
            ODObject::Release(pConstant);
        }
    }
}

void ODCompiler::Operand::SetClass(ODContext* pContext, ODClass* pClass) {
    bool bPointer = false;
    m_nKind = KindOfClass(pContext, pClass, &bPointer);
    m_bPointer = bPointer ? 1 : 0;
    m_pClass = pClass;
}

// Forgets the registers without freeing them, so a value still held has to be released or moved
// before its operand is retyped this way.
void ODCompiler::Operand::SetType(ODContext* pContext, ODClass* pClass) {
    SetClass(pContext, pClass);
    m_bInRegister = 0;
    m_nValueRegister = -1;
    m_nReferenceRegister = -1;
}

// Makes the operand stand for the variable's place; no code is emitted and no register taken until
// something loads it. The modifiers are a copy, so changing them on the operand leaves the
// variable as it was, which the definition of const locals relies on. A null variable leaves the
// type fields unchanged.
void ODCompiler::Operand::SetVariable(Variable* pVariable) {
    m_pVariable = pVariable;
    m_bVariable = 1;
    m_bAssignable = 1;
    m_nModifiers = pVariable != nullptr ? pVariable->m_nModifiers : 0;
    if (pVariable != nullptr) {
        m_nKind = pVariable->m_nKind;
        m_bPointer = pVariable->m_bPointer;
        m_pClass = pVariable->m_pClass;
    }
}

void ODCompiler::Operand::SetLocal(Variable* pVariable) {
    SetVariable(pVariable);
    m_nReferenceKind = 1;
}

// Takes over one count of pObject: it is stored without an AddRef, and ClearConstant gives it up
// later. CopyFrom, in contrast, adds a count of its own for the copy.
void ODCompiler::Operand::SetConstant(ODContext* pContext, ODObject* pObject, ODClass* pClass) {
    ClearConstant();
    if (m_pContext == nullptr) {
        m_pContext = pContext;
    }
    m_pConstant = pObject;
    SetClass(pContext, pClass);
    m_bInRegister = 0;
    m_bVariable = 0;
    m_bAssignable = 0;
    m_nValueRegister = -1;
    m_nReferenceRegister = -1;
}

// Value and reference share one register here. ReleaseHeldReference compares the two so that the
// shared register is not freed a second time. Reference kind 1 selects the object release native,
// as opposed to the pointer one.
void ODCompiler::Operand::SetObjectRegister(int32_t r) {
    m_nKind = kindObject;
    m_bPointer = 0;
    m_bInRegister = 1;
    m_nValueRegister = r;
    m_nReferenceRegister = r;
    m_nReferenceKind = 1;
}

// A typed pointer needs two registers, one for the address and one for the reference that keeps
// the memory alive. Reference kind 0 makes the release go to the pointer native, and the two
// registers are freed separately.
void ODCompiler::Operand::SetPointerRegisters(int32_t rValue, int32_t rReference) {
    m_bInRegister = 1;
    m_nValueRegister = rValue;
    m_nReferenceRegister = rReference;
    m_nReferenceKind = 0;
}

// The reference register is left as it was. For a plain number it has to be -1, or the release of
// the operand would treat that register as holding a reference.
void ODCompiler::Operand::SetValueRegister(int32_t r) {
    m_bInRegister = 1;
    m_nValueRegister = r;
}

// Copies the register numbers and the pin mark as they are, so afterwards two operands claim the
// same registers and only one may release them. MoveOperand settles this by stripping the source.
// The link in the live list and the owning compiler are not copied, as they belong to each
// operand's own address.
void ODCompiler::Operand::CopyFrom(const Operand& other) {
    ClearConstant();
    m_nKind = other.m_nKind;
    m_nModifiers = other.m_nModifiers;
    m_bPointer = other.m_bPointer;
    m_bVariable = other.m_bVariable;
    m_bAssignable = other.m_bAssignable;
    m_bVirtual = other.m_bVirtual;
    m_bInRegister = other.m_bInRegister;
    m_bPinned = other.m_bPinned;
    m_nReferenceKind = other.m_nReferenceKind;
    m_nValueRegister = other.m_nValueRegister;
    m_nReferenceRegister = other.m_nReferenceRegister;
    m_nDisplacement = other.m_nDisplacement;
    m_iMemberPosition = other.m_iMemberPosition;
    m_pVariable = other.m_pVariable;
    m_pPlaceLocal = other.m_pPlaceLocal;
    m_pClass = other.m_pClass;
    if (m_pContext == nullptr) {
        m_pContext = other.m_pContext;
    }
    m_pConstant = other.m_pConstant;
    if (m_pConstant != nullptr) {
        ODObject::AddRef(m_pConstant);
    }
}

void ODCompiler::Operand::CopyType(const Operand& other) {
    m_nKind = other.m_nKind;
    m_bPointer = other.m_bPointer;
    m_pClass = other.m_pClass;
}

// ------------------------------------------------------------ construction

ODCompiler::ODCompiler(ODContext* pContext, ExecutableModuleMaker* pMaker)
    : m_pContext(pContext), m_pMaker(pMaker) {}

// Called before a body is compiled: it remembers where the function's code begins and drops the
// kept sum, whose register belongs to the code of the function before.
void ODCompiler::SetFunction(ODFunctionPrototype* pPrototype) {
    m_pPrototype = pPrototype;
    m_nFunctionStart = m_pMaker != nullptr ? m_pMaker->GetCodePosition() : 0;
    m_pKeptSumTarget = nullptr;
    m_nKeptSumRegister = -1;
}

ODCompiler::~ODCompiler() {
    ReleaseMemberOperand();
    // Operands that outlive the compiler are detached from it.
    for (Operand* p = m_pLiveOperands; p != nullptr;) {
        // Without this an operand destroyed later would call UnlinkOperand on a compiler that no
        // longer exists. The next pointer is read first because the loop clears it.
        Operand* pNext = p->m_pNext;
        p->m_pCompiler = nullptr;
        p->m_pNext = nullptr;
        p = pNext;
    }
    m_pLiveOperands = nullptr;
    for (Scope* pScope : m_scopes) {
        delete pScope;
    }
}

// ------------------------------------------------------------------ helpers

int32_t ODCompiler::KindOfClass(ODContext* pContext, ODClass* pClass, bool* pbPointer) {
    // Typed pointers are tested first and give the kind of their element, with the pointer flag
    // telling the two apart: element type 2 gives kind 3 and a true flag, the same kind a plain
    // class may give with a false one. Callers that ignore the flag would mistake a pointer for a
    // number. A null class, and any class not recognised, is an object.
    if (pbPointer != nullptr) {
        *pbPointer = false;
    }
    if (pClass == nullptr) {
        return kindObject;
    }
    if (pClass->IsKindOf(&ODTypedArrayPointerClass::m_RuntimeClass)) {
        if (pbPointer != nullptr) {
            *pbPointer = true;
        }
        const int32_t nElement = static_cast<ODTypedArrayPointerClass*>(pClass)->GetElementType();
        return nElement >= 0 && nElement < 9 ? kElementKinds[nElement] : kindObject;
    }
    if (pContext != nullptr) {
        for (int32_t i = 0; i < 8; ++i) {
            if (pContext->GetBuiltinClass(kPrimitiveFirst + i) == pClass) {
                return kPrimitiveKinds[i];
            }
        }
        if (pContext->GetBuiltinClass(ODContext::classInteger) == pClass) {
            return kindInt64;
        }
        if (pContext->GetBuiltinClass(ODContext::classNumber) == pClass) {
            return kindFloat64;
        }
    }
    return kindObject;
}

// Gives the access type for the load and store instructions. The pointer test has to come first,
// because a pointer's kind is that of its element: a pointer to 8-bit numbers is itself a full
// word, type 0, and not type 3. Objects and the 64-bit kinds also fall to 0.
uint32_t ODCompiler::MemoryTypeOfKind(int32_t nKind, bool bPointer) {
    if (bPointer) {
        return 0;
    }
    switch (nKind) {
        case kindInt8:
            return 3;
        case kindUint8:
            return 7;
        case kindInt16:
            return 2;
        case kindUint16:
            return 6;
        case kindInt32:
            return 1;
        case kindUint32:
            return 5;
        case kindFloat32:
            return 4;
        default:
            return 0;
    }
}

// The first error wins: while an exception is pending a later message is dropped, since it often
// only follows from the first. Compilation goes on after the call, so callers return by
// themselves.
void ODCompiler::RaiseError(const char16_t* pwszMessage) {
    if (m_pContext != nullptr && m_pContext->GetException() == nullptr) {
        m_pContext->ThrowError(pwszMessage);
    }
}

void ODCompiler::RaiseNameError(const char16_t* pwszName, const char16_t* pwszText) {
    SSystem::SString strMessage(pwszName != nullptr ? pwszName : u"");
    strMessage.AppendText(pwszText);
    RaiseError(strMessage.GetText());
}

bool ODCompiler::HasError() const {
    return m_pContext != nullptr && m_pContext->GetException() != nullptr;
}

// ---------------------------------------------------------- scopes, locals

ODCompiler::Scope* ODCompiler::OpenScope(bool bLoop) {
    // The base is minus the sum of the sizes of the open scopes. With scopes of 32 and 8 bytes
    // open, the base is -40 and a first 8-byte local lands at -48. This holds because DefineLocal
    // adds only to the innermost scope; an outer scope that grew while an inner one is open would
    // overlap it.
    if (bLoop) {
        ForgetNoException();
    }
    int32_t nTotal = 0;
    for (const Scope* pScope : m_scopes) {
        nTotal += pScope->m_nSize;
    }
    auto* pScope = new Scope;
    pScope->m_nBase = -nTotal;
    pScope->m_bLoop = bLoop ? 1 : 0;
    m_scopes.push_back(pScope);
    return pScope;
}

// Emits no code, so the references of the locals must have been released already, as CloseScope
// does, or the code must be unreachable or abandoned. The cache and the this pointer are cleared
// of the scope's variables before the delete, because both hold their addresses.
void ODCompiler::PopScope() {
    if (m_scopes.empty()) {
        return;
    }
    Scope* pScope = m_scopes.back();
    m_scopes.pop_back();
    for (const Variable::Entry* pEntry : pScope->m_entries) {
        ForgetCachedVariable(&pEntry->m_variable);
        if (m_pThisVariable == &pEntry->m_variable) {
            m_pThisVariable = nullptr;
        }
    }
    delete pScope;
}

void ODCompiler::CloseScope() {
    if (m_scopes.empty()) {
        return;
    }
    ReleaseScopeVariables(m_scopes.back());
    PopScope();
}

// Lays the local out in the innermost scope, opening one if there is none. It only assigns the
// place: the slot has no defined content until InitializeVariable and a first write have been
// emitted. A boxed number becomes an object kind before the slot size is chosen, so it gets the
// large slot.
ODCompiler::Variable* ODCompiler::DefineLocal(const char16_t* pwszName, ODClass* pClass,
                                              bool bBoxed) {
    if (m_scopes.empty()) {
        OpenScope(false);
    }
    Scope* pScope = m_scopes.back();
    auto* pEntry = new Variable::Entry;
    pEntry->m_strName.AssignText(pwszName != nullptr ? pwszName : u"");
    Variable& v = pEntry->m_variable;
    bool bPointer = false;
    v.m_nKind = KindOfClass(m_pContext, pClass, &bPointer);
    v.m_bPointer = bPointer ? 1 : 0;
    v.m_pClass = pClass;
    if (bBoxed) {
        v.m_nKind = kindObject;
        v.m_bBoxedNumber = 1;
    }
    // A reference takes 32 bytes: the value at +0, the link of its release record at +8, the
    // record's kind at +16 and the counted reference at +24. In an empty scope with base 0 a first
    // reference lies at -32 with its reference at -8, and an 8-byte number after it at -40.
    const bool bReference = bPointer || v.m_nKind == kindObject;
    v.m_bReference = bReference ? 1 : 0;
    v.m_nSlotSize = bReference ? 32 : 8;
    v.m_nFrameOffset = pScope->m_nBase - pScope->m_nSize - v.m_nSlotSize;
    v.m_nValueOffset = v.m_nFrameOffset + (bReference ? 24 : 0);
    pScope->m_nSize += v.m_nSlotSize;
    // Keeps the deepest extent reached, not the sum over all scopes, because scopes that follow
    // one another use the same bytes again. After the 32-byte and the 8-byte local at base 0 the
    // depth is 40.
    m_nFrameDepth = std::max(m_nFrameDepth, pScope->m_nSize - pScope->m_nBase);

    // Sorted by name; an equal name goes after the entries already there.
    auto it = std::upper_bound(pScope->m_entries.begin(), pScope->m_entries.end(), pEntry,
                               [](const Variable::Entry* a, const Variable::Entry* b) {
                                   return CompareNames(a->m_strName, b->m_strName.GetText()) < 0;
                               });
    // upper_bound points past equal names, so a duplicate can only be the entry just before. The
    // new entry is inserted even after the error, which gives the caller a valid variable to go on
    // with. Unnamed locals may repeat freely.
    const bool bNamed = pwszName != nullptr && pwszName[0] != 0;
    if (bNamed && it != pScope->m_entries.begin() &&
        CompareNames((*(it - 1))->m_strName, pwszName) == 0) {
        RaiseNameError(pwszName, u" は二重定義です");
    }
    pScope->m_entries.insert(it, pEntry);
    return &v;
}

ODCompiler::Variable* ODCompiler::FindLocal(const char16_t* pwszName) const {
    if (pwszName == nullptr || pwszName[0] == 0) {
        return nullptr;
    }
    // Searches from the innermost scope outwards, so an inner local hides an outer one of the same
    // name. Within a scope lower_bound gives the first of equal names.
    for (auto itScope = m_scopes.rbegin(); itScope != m_scopes.rend(); ++itScope) {
        const std::vector<Variable::Entry*>& entries = (*itScope)->m_entries;
        auto it = std::lower_bound(entries.begin(), entries.end(), pwszName,
                                   [](const Variable::Entry* a, const char16_t* b) {
                                       return CompareNames(a->m_strName, b) < 0;
                                   });
        if (it != entries.end() && CompareNames((*it)->m_strName, pwszName) == 0) {
            return &(*it)->m_variable;
        }
    }
    return nullptr;
}

// ------------------------------------------- the integral state of reals

bool ODCompiler::IsBoxedDeclaration(int32_t iPosition) const {
    // A declaration is known by the source position of its name, which is the same when the
    // function is compiled again, while the Variable objects are new each time. A negative
    // position marks a variable without a declaration, which cannot be boxed.
    return iPosition >= 0 && std::find(m_boxedDeclarations.begin(), m_boxedDeclarations.end(),
                                       iPosition) != m_boxedDeclarations.end();
}

// Notes the local's definition for boxing; false when it has none.
static bool odCompilerNoteBox(std::vector<int32_t>& requests, const ODCompiler& compiler,
                              const ODCompiler::Variable* pVariable) {
    // False means that a second compilation could not help: there is no declaration to box, or it
    // is boxed already. A declaration requested before still gives true and is not listed twice.
    if (pVariable == nullptr || pVariable->m_iDeclaration < 0 ||
        compiler.IsBoxedDeclaration(pVariable->m_iDeclaration)) {
        return false;
    }
    if (std::find(requests.begin(), requests.end(), pVariable->m_iDeclaration) == requests.end()) {
        requests.push_back(pVariable->m_iDeclaration);
    }
    return true;
}

// Returns false in either case, so a caller can return its result directly. Both branches refuse
// the function; they differ in whether a box request was recorded that another compilation can act
// on.
bool ODCompiler::RequestBox(const Variable* pVariable) {
    if (odCompilerNoteBox(m_boxRequests, *this, pVariable)) {
        Refuse(u"a real local that may hold an integral value (compiled again with it boxed)");
    } else {
        Refuse(u"a real place that may hold an integral value");
    }
    return false;
}

// Bit 0x400 marks a const local. Such a local is refused without a box request, so compiling again
// would not change the outcome for it.
bool ODCompiler::RequestSharedBox(const Variable* pVariable) {
    if (pVariable != nullptr && (pVariable->m_nModifiers & 0x400) != 0) {
        Refuse(u"a const typed local given to a var");
    } else if (odCompilerNoteBox(m_boxRequests, *this, pVariable)) {
        Refuse(u"a typed local given to a var (compiled again with it boxed)");
    } else {
        Refuse(u"a typed place given to a var");
    }
    return false;
}

// Gives the variable when the operand still is the bare name of a typed number local, not yet
// loaded into a register. An operand whose kind no longer equals the variable's has been converted
// since and does not count as a read of the local. Boxed locals and this are passed over.
ODCompiler::Variable* ODCompiler::RegisterLocalRead(const Operand& o) const {
    if (o.m_bVariable == 0 || o.m_bInRegister != 0 || o.m_pVariable == nullptr ||
        o.m_pConstant != nullptr) {
        return nullptr;
    }
    Variable* v = o.m_pVariable;
    if (v == m_pThisVariable || v->m_bBoxedNumber != 0 || v->m_bPointer != 0 ||
        v->m_nKind < kindInt8 || v->m_nKind > kindFloat64 || o.m_nKind != v->m_nKind ||
        !IsBoxableClass(v->m_pClass)) {
        return nullptr;
    }
    return v;
}

bool ODCompiler::IsBoxableClass(ODClass* pClass) const {
    if (pClass == nullptr) {
        return false;
    }
    bool bPointer = false;
    const int32_t nKind = KindOfClass(m_pContext, pClass, &bPointer);
    return !bPointer && nKind >= kindInt8 && nKind <= kindFloat64;
}

bool ODCompiler::TakesObjectItself(ODClass* pClass) const {
    return pClass == nullptr || pClass == BuiltinClass(ODContext::classVar) ||
           pClass == BuiltinClass(ODContext::classObject);
}

// A place in a register qualifies by its class alone. A bare local also must not be a boxed
// number, whose object belongs to the local, nor this.
bool ODCompiler::TakesObjectItself(const Operand& place) const {
    if (!place.IsObject() || place.m_pConstant != nullptr || !TakesObjectItself(place.m_pClass)) {
        return false;
    }
    if (place.m_bVariable != 0 && place.m_bInRegister == 0 && place.m_pVariable != nullptr) {
        return place.m_pVariable->m_bBoxedNumber == 0 && place.m_pVariable != m_pThisVariable;
    }
    return place.m_bInRegister != 0;
}

bool ODCompiler::TakesVariableItself(ODClass* pClass) const {
    return pClass == nullptr || pClass == BuiltinClass(ODContext::classVar);
}

// The null class has been answered by the first test, so the class can be followed below. Number
// classes, plain or boxed, are excluded before the default value is made, which avoids creating an
// object for them.
bool ODCompiler::IsCellClass(ODClass* pClass) const {
    if (TakesVariableItself(pClass)) {
        return true;
    }
    bool bPointer = false;
    const int32_t nKind = KindOfClass(m_pContext, pClass, &bPointer);
    if (bPointer || nKind != kindObject || IsBoxableClass(pClass) || IsRealClass(pClass)) {
        return false;
    }
    // The class's default value tells: the interpreter's local of the
    // class is that object.
    ODObject* pDefault = pClass->NewDefaultValue(m_pContext);
    const bool bVariable = pDefault != nullptr && pDefault->m_idType == ODObject::typePointer;
    m_pContext->ReleaseObject(pDefault);
    return bVariable;
}

ODCompiler::Variable* ODCompiler::ObjectLocalRead(const Operand& o) const {
    if (o.m_bVariable == 0 || o.m_bInRegister != 0 || o.m_pVariable == nullptr ||
        o.m_pConstant != nullptr || !o.IsObject()) {
        return nullptr;
    }
    Variable* v = o.m_pVariable;
    if (v == m_pThisVariable || v->m_bBoxedNumber != 0 || v->m_bPointer != 0 ||
        v->m_bReference == 0 || v->m_nKind != kindObject) {
        return nullptr;
    }
    // The cell mark is tested first, because IsCellClass may have to create and release a default
    // object to find its answer.
    if (v->m_bCell == 0 && !IsCellClass(v->m_pClass)) {
        return nullptr;
    }
    return v;
}

// True means that the operand can be used as it is now: it was not a bare object local, or it has
// been turned into the local's variable held in a register. False means that the function was
// refused, possibly with a request to hold the local as a variable next time, and the operand must
// not be used.
bool ODCompiler::TakeVariableItself(Operand& o) {
    Variable* v = ObjectLocalRead(o);
    if (v == nullptr) {
        return true;
    }
    if (v->m_bCell == 0) {
        return RequestSharedBox(v);
    }
    const int32_t t = AllocateTemporary();
    if (t < 0) {
        Refuse(u"no register left");
        return false;
    }
    // The variable as a value held by the local (no count of its own).
    LoadVariableTo(v, uint32_t(t));
    o.ClearConstant();
    o.m_bVariable = 0;
    o.m_bAssignable = 0;
    o.m_pVariable = nullptr;
    o.m_nModifiers = 0;
    o.m_nDisplacement = 0;
    o.SetObjectRegister(t);
    // SetObjectRegister made the temporary count as a reference. It is cleared because the
    // register only borrows the object from the local: releasing the operand must not take away
    // the local's count.
    o.m_nReferenceRegister = -1;
    o.m_pClass = nullptr;
    return true;
}

// Only locals not yet held as a variable are of interest: for a cell, the callee and the local
// already share one object. The list is compared with the passed locals in FinishPassedVariables.
void ODCompiler::NoteAssignedLocal(const Variable* pVariable) {
    if (pVariable != nullptr && pVariable->m_iDeclaration >= 0 && pVariable->m_bCell == 0 &&
        std::find(m_assignedLocals.begin(), m_assignedLocals.end(), pVariable->m_iDeclaration) ==
            m_assignedLocals.end()) {
        m_assignedLocals.push_back(pVariable->m_iDeclaration);
    }
}

// Has to run after the whole body, since the assignment may come before or after the passing. A
// local found in both lists gets a box request and the function is refused; one that is only
// passed, or only assigned, keeps its faster form.
bool ODCompiler::FinishPassedVariables() {
    bool bRequested = false;
    for (const int32_t iDeclaration : m_passedLocals) {
        if (IsBoxedDeclaration(iDeclaration) ||
            std::find(m_assignedLocals.begin(), m_assignedLocals.end(), iDeclaration) ==
                m_assignedLocals.end()) {
            continue;
        }
        if (std::find(m_boxRequests.begin(), m_boxRequests.end(), iDeclaration) ==
            m_boxRequests.end()) {
            m_boxRequests.push_back(iDeclaration);
        }
        bRequested = true;
    }
    if (bRequested) {
        Refuse(
            u"a local passed to an untyped parameter and assigned again (compiled again "
            u"with it held as its variable)");
        return false;
    }
    return true;
}

void ODCompiler::EmitVariableCell(Variable* pVariable) {
    FlushVariables(true);
    const SavedTemporaries saved = SaveTemporaries();
    if (pVariable->m_pClass != nullptr) {
        m_pMaker->EmitLoadImmediate(regResult,
                                    uint64_t(reinterpret_cast<uintptr_t>(pVariable->m_pClass)));
        m_pMaker->EmitPush(regResult);
    } else {
        m_pMaker->EmitPush(regZero);
    }
    EmitCallNative(u"__nod_variable_cell", 1);
    RestoreTemporaries(saved);
    // The reload has to come before the write. It fills the cache registers from the slots, and
    // WriteVariable only marks its register dirty, so a reload afterwards would put the old value
    // over the new one. The reference at the value offset is stored to memory at once.
    ReloadVariables();
    WriteVariable(pVariable, regResult);
    m_pMaker->EmitStore(regResult, 0, regFrame, pVariable->m_nValueOffset);
}

bool ODCompiler::IsRealClass(ODClass* pClass) const {
    return pClass != nullptr && (pClass == BuiltinClass(ODContext::classNumber) ||
                                 pClass == BuiltinClass(ODCompilerCode::kDoubleClass) ||
                                 pClass == BuiltinClass(ODCompilerCode::kDoubleClass - 1));
}

// Gives the local its own number object, so that later assignments can change that object in
// place. Real classes start from a real 0.0; the others get a zero cast to their class, so that
// the object has the right class and width from the beginning.
void ODCompiler::EmitBoxedNumber(Variable* pVariable) {
    if (!IsRealClass(pVariable->m_pClass)) {
        // A zero Integer cast to the class: an object of its class and
        // width (false for boolean), as the class's default value is.
        const int32_t t = AllocateTemporary();
        if (t < 0) {
            Refuse(u"no register left");
            return;
        }
        m_pMaker->EmitMove(uint32_t(t), regZero);
        Operand zero(this);
        zero.SetValueRegister(t);
        zero.SetClass(m_pContext, BuiltinClass(ODCompilerCode::kLongClass));
        zero.m_nReferenceRegister = -1;
        if (!EmitObjectCast(zero, pVariable->m_pClass, true)) {
            return;
        }
        // The slot takes the object's count.
        const auto r = uint32_t(zero.m_nValueRegister);
        WriteVariable(pVariable, r);
        m_pMaker->EmitStore(r, 0, regFrame, pVariable->m_nValueOffset);
        // The slot now owns the count, so the operand gives up its reference and the release after
        // it frees just the register.
        zero.m_nReferenceRegister = -1;
        ReleaseOperand(zero);
        return;
    }
    // new_real_number(0.0): the bits of 0.0 are those of 0.
    FlushVariables(true);
    const SavedTemporaries saved = SaveTemporaries();
    m_pMaker->EmitPush(regZero);
    EmitCallNative(u"__nod_new_real_number", 1);
    RestoreTemporaries(saved);
    ReloadVariables();
    WriteVariable(pVariable, regResult);
    m_pMaker->EmitStore(regResult, 0, regFrame, pVariable->m_nValueOffset);
}

// Tells whether a value is certain to be in the real state, which the quick path in
// EmitBoxedAssign needs. Only 64-bit reals qualify. A constant must also be a number object
// without the integral mark: a real constant cast from an integer fails here and takes the general
// assignment, which keeps the mark.
bool ODCompiler::IsRealStateValue(const Operand& value) const {
    if (value.IsPointer() || value.m_nKind != kindFloat64) {
        return false;
    }
    if (value.m_bInRegister == 0 && value.m_bVariable == 0 && value.m_pConstant != nullptr) {
        // A constant real Number (a constant cast from an integer keeps its
        // integral state).
        auto* pNumber = vslDynamicCast<ODNumber>(value.m_pConstant);
        return pNumber != nullptr && value.m_pConstant->m_idType == ODObject::typeNumber &&
               pNumber->m_flagIntegral == 0;
    }
    return value.m_pConstant == nullptr;
}

// Step 0 stores the value, as EmitBoxedAssign uses it. The arguments are pushed last one first:
// the step, the value, then the variable's object. The value operand is released here on success,
// so the caller must not use it afterwards.
bool ODCompiler::EmitBoxedRealStep(Variable* pVariable, Operand& value, uint32_t nStep) {
    // One native changes the Number in place: no Number made for the value
    // or the result, no operator and assignment natives, nothing released.
    if (!LoadOperand(value, true)) {
        return false;
    }
    const int32_t p = AllocateTemporary();
    if (p < 0) {
        return false;
    }
    LoadVariableTo(pVariable, uint32_t(p));
    Settle();
    const SavedTemporaries saved = SaveTemporaries();
    m_pMaker->EmitLoadInteger(regResult, int64_t(nStep));
    m_pMaker->EmitPush(regResult);
    m_pMaker->EmitPush(uint32_t(value.m_nValueRegister));
    m_pMaker->EmitPush(uint32_t(p));
    EmitCallNative(u"__nod_number_real_step", 3);
    RestoreTemporaries(saved);
    FreeTemporary(p);
    ReleaseOperand(value);
    return true;
}

bool ODCompiler::EmitBoxedAssign(Variable* pVariable, Operand& value) {
    if (IsRealClass(pVariable->m_pClass) && IsRealStateValue(value)) {
        return EmitBoxedRealStep(pVariable, value, 0);
    }
    if (!ToObject(value)) {
        return false;
    }
    const int32_t d = AllocateTemporary();
    if (d < 0) {
        return false;
    }
    LoadVariableTo(pVariable, uint32_t(d));
    Settle();
    const SavedTemporaries saved = SaveTemporaries();
    m_pMaker->EmitPush(uint32_t(value.m_nValueRegister));
    m_pMaker->EmitPush(uint32_t(d));
    EmitCallNative(u"__nod_operator_move", 2);
    RestoreTemporaries(saved);
    // The result can be moved into d only after the temporaries are popped, because d is one of
    // them and the pop would overwrite it. The value is released before the error test, while the
    // moved object is already a live operand, so a return taken by that test releases it.
    m_pMaker->EmitMove(uint32_t(d), regResult);
    // The variable's own object with a count: released once the error
    // test has passed (the return sequence releases it otherwise).
    Operand moved(this);
    moved.SetObjectRegister(d);
    ReleaseOperand(value);
    EmitExceptionCheck();
    ReleaseOperand(moved);
    return true;
}

void ODCompiler::InitializeVariable(Variable* pVariable) {
    if (pVariable == nullptr || pVariable->m_bReference == 0) {
        return;
    }
    if (pVariable->m_bUnrecorded != 0) {
        return;
    }
    // Builds the release record of a reference slot and links it in. The reference is zeroed, the
    // old head goes to +8 and the kind to +16, 1 for an object and 0 for a typed pointer. r14 is
    // moved to the new record last, so it does not point at a record that is only half written.
    const int32_t f = pVariable->m_nFrameOffset;
    WriteVariable(pVariable, regZero);
    m_pMaker->EmitStore(regZero, 0, regFrame, f + 24);
    m_pMaker->EmitStore(regUnwind, 0, regFrame, f + 8);
    m_pMaker->EmitStore(pVariable->m_bPointer != 0 ? regZero : regOne, 0, regFrame, f + 16);
    m_pMaker->EmitAddImmediate(regUnwind, regFrame, f + 8);
}

// Unlinks one record for each recorded local, so once the locals of a scope are done r14 is back
// at its value from before the scope. Number locals have no record and only leave the cache. The
// cached copy is dropped without a store, since the variable is finished.
void ODCompiler::ReleaseVariable(Variable* pVariable) {
    if (pVariable == nullptr) {
        return;
    }
    if (pVariable->m_bReference != 0 && pVariable->m_bUnrecorded == 0) {
        ReleaseVariableReference(pVariable);
        // r14 = [r14]: the newest record is unlinked.
        m_pMaker->EmitOp2(kOpLoadBase, regUnwind << 3, regUnwind);
    }
    ForgetCachedVariable(pVariable);
}

void ODCompiler::ReleaseVariableReference(Variable* pVariable) {
    if (pVariable == nullptr) {
        return;
    }
    if (pVariable->m_bUnrecorded != 0) {
        // Nothing to release, and no record to release what would come.
        Refuse(u"this rebound");
        return;
    }
    if (pVariable->m_bReference != 0) {
        const bool bPointer = pVariable->m_bPointer != 0;
        const int32_t t = AllocateTemporary();
        const uint32_t rTest = t >= 0 ? uint32_t(t) : uint32_t(regResult);
        m_pMaker->EmitLoad(regResult, 0, regFrame, pVariable->m_nValueOffset);
        m_pMaker->EmitMove(rTest, regResult);
        m_pMaker->EmitOp2(kOpEqual, rTest, regZero);
        // The release is jumped over when the slot holds no reference. The jump is emitted with
        // target 0 and patched once the end of the release code is known.
        const uint32_t nSkip = m_pMaker->EmitJumpIfTrue(rTest, 0);
        FreeTemporary(t);
        // The stores are inside the part that may be jumped over. Dirty marks are therefore kept:
        // on the other path nothing was stored, and clearing the marks would lose those values
        // later.
        FlushVariables(false);
        // The slot is emptied before the native runs, so whatever the release sets off finds no
        // reference here that could be released a second time.
        m_pMaker->EmitStore(regZero, 0, regFrame, pVariable->m_nValueOffset);
        const SavedTemporaries saved = SaveTemporaries();
        m_pMaker->EmitPush(regResult);
        EmitCallNative(bPointer ? u"__nod_release_ptr_ref" : u"__nod_release_ref", 1);
        RestoreTemporaries(saved);
        ReloadVariables();
        m_pMaker->PatchJump(nSkip, m_pMaker->GetCodePosition());
    }
}

void ODCompiler::ReleaseScopeVariables(Scope* pScope) {
    if (pScope == nullptr) {
        return;
    }
    for (Variable::Entry* pEntry : pScope->m_entries) {
        ReleaseVariable(&pEntry->m_variable);
    }
}

// Goes from the innermost scope outwards for a return. The scopes themselves stay open, because
// the statements after the return are still compiled within them.
void ODCompiler::ReleaseAllVariables() {
    for (auto it = m_scopes.rbegin(); it != m_scopes.rend(); ++it) {
        ReleaseScopeVariables(*it);
    }
}

// ------------------------------------------------------------ the cache

void ODCompiler::ForgetCachedVariable(const Variable* pVariable) {
    for (CacheEntry& entry : m_cache) {
        if (entry.m_pVariable == pVariable) {
            entry = CacheEntry{};
        }
    }
}

// Picks a register in three steps: an empty entry, then the least recently used clean one, then
// the least recently used dirty one, which is stored to its slot first. Pinned and resident
// entries are not taken. The entry still names its old variable, so the caller must set the new
// one. -1 means that all are in use and the variable has to be accessed in its slot.
int32_t ODCompiler::ChooseCacheEntry() {
    for (int32_t i = int32_t(kCacheCount) - 1; i >= 0; --i) {
        if (m_cache[i].m_pVariable == nullptr) {
            m_cache[i].m_nPins = 0;
            m_cache[i].m_bDirty = 0;
            return i;
        }
    }
    int32_t iBest = -1;
    for (uint32_t i = 0; i < kCacheCount; ++i) {
        const CacheEntry& e = m_cache[i];
        if (e.m_nPins == 0 && e.m_bDirty == 0 && e.m_bResident == 0 &&
            (iBest < 0 || e.m_nStamp < m_cache[iBest].m_nStamp)) {
            iBest = int32_t(i);
        }
    }
    if (iBest >= 0) {
        return iBest;
    }
    // Reached only when no clean entry can be taken: from here on the choice costs a store
    // instruction.
    for (uint32_t i = 0; i < kCacheCount; ++i) {
        const CacheEntry& e = m_cache[i];
        if (e.m_nPins == 0 && e.m_bResident == 0 &&
            (iBest < 0 || e.m_nStamp < m_cache[iBest].m_nStamp)) {
            iBest = int32_t(i);
        }
    }
    if (iBest >= 0) {
        CacheEntry& e = m_cache[iBest];
        m_pMaker->EmitStore(regCacheFirst + uint32_t(iBest), MemoryTypeOf(e.m_pVariable), regFrame,
                            e.m_pVariable->m_nFrameOffset);
        e.m_bDirty = 0;
    }
    return iBest;
}

// Returns the register that holds the variable, loading it from its slot if it was not cached, or
// -1 when no entry can be taken. The register stays the variable's only until another variable
// takes the entry; PinRegister keeps it in place.
int32_t ODCompiler::CacheVariable(Variable* pVariable) {
    for (uint32_t i = 0; i < kCacheCount; ++i) {
        if (m_cache[i].m_pVariable == pVariable) {
            m_cache[i].m_nStamp = m_nUseCounter++;
            return int32_t(regCacheFirst + i);
        }
    }
    const int32_t i = ChooseCacheEntry();
    if (i < 0) {
        return -1;
    }
    m_cache[i].m_pVariable = pVariable;
    m_cache[i].m_nStamp = m_nUseCounter++;
    const uint32_t r = regCacheFirst + uint32_t(i);
    m_pMaker->EmitLoad(r, MemoryTypeOf(pVariable), regFrame, pVariable->m_nFrameOffset);
    return int32_t(r);
}

void ODCompiler::LoadVariableTo(Variable* pVariable, uint32_t r) {
    // A cached variable is copied from its register; any other is loaded
    // straight into r (one instruction, where filling a cache register and
    // copying it takes two, and a later read is one instruction either way).
    for (uint32_t i = 0; i < kCacheCount; ++i) {
        if (m_cache[i].m_pVariable == pVariable) {
            m_cache[i].m_nStamp = m_nUseCounter++;
            m_pMaker->EmitMove(r, regCacheFirst + i);
            return;
        }
    }
    m_pMaker->EmitLoad(r, MemoryTypeOf(pVariable), regFrame, pVariable->m_nFrameOffset);
}

// Leaves the value in a cache register and marks it dirty; the slot is out of date until a flush.
// An entry taken anew is not loaded first, as the whole value is replaced. Without an entry the
// value goes straight to the slot.
void ODCompiler::WriteVariable(Variable* pVariable, uint32_t s) {
    int32_t i = -1;
    for (uint32_t j = 0; j < kCacheCount; ++j) {
        if (m_cache[j].m_pVariable == pVariable) {
            i = int32_t(j);
            break;
        }
    }
    if (i < 0) {
        i = ChooseCacheEntry();
        if (i < 0) {
            m_pMaker->EmitStore(s, MemoryTypeOf(pVariable), regFrame, pVariable->m_nFrameOffset);
            return;
        }
        m_cache[i].m_pVariable = pVariable;
    }
    m_pMaker->EmitMove(regCacheFirst + uint32_t(i), s);
    m_cache[i].m_nStamp = m_nUseCounter++;
    m_cache[i].m_bDirty = 1;
}

// Writes dirty registers back to their slots. With bClean false the marks stay, for code that may
// be jumped over at run time, where the compiler cannot count on the stores. Residents follow
// their loop's rule in NormalizeResidents instead.
void ODCompiler::FlushVariables(bool bClean) {
    for (uint32_t i = 0; i < kCacheCount; ++i) {
        CacheEntry& e = m_cache[i];
        if (e.m_bResident != 0) {
            continue;
        }
        if (e.m_pVariable != nullptr && e.m_bDirty != 0) {
            m_pMaker->EmitStore(regCacheFirst + i, MemoryTypeOf(e.m_pVariable), regFrame,
                                e.m_pVariable->m_nFrameOffset);
            if (bClean) {
                e.m_bDirty = 0;
            }
        }
    }
    NormalizeResidents(bClean);
}

// Emits nothing, so dirty values are lost unless they were flushed before. Residents keep their
// entries; restarting the use counter does not harm them, because ChooseCacheEntry does not weigh
// their stamps.
void ODCompiler::ForgetVariables() {
    for (CacheEntry& e : m_cache) {
        if (e.m_bResident == 0) {
            e = CacheEntry{};
        }
    }
    m_nUseCounter = 0;
}

// Loads the entries again after a native, clean ones too, since the call may have changed the
// registers. The entries keep their registers, so the compile-time picture stays true on both
// sides of the call. It needs a flush before the call: the loads take what is in the slots.
void ODCompiler::ReloadVariables() {
    // Residents were loaded again right after the native (EmitCallNative).
    for (uint32_t i = 0; i < kCacheCount; ++i) {
        const CacheEntry& e = m_cache[i];
        if (e.m_pVariable != nullptr && e.m_bResident == 0) {
            m_pMaker->EmitLoad(regCacheFirst + i, MemoryTypeOf(e.m_pVariable), regFrame,
                               e.m_pVariable->m_nFrameOffset);
        }
    }
}

// Counts a pin on a cache register, r1 being entry 0. Other register numbers, temporaries and -1
// among them, are ignored, so callers need not sort them out. Pins are counted because several
// operands can hold the same variable at once.
void ODCompiler::PinRegister(int32_t r) {
    if (r >= int32_t(regCacheFirst) && r <= int32_t(regCacheLast)) {
        ++m_cache[r - 1].m_nPins;
    }
}

void ODCompiler::UnpinRegister(int32_t r) {
    if (r >= int32_t(regCacheFirst) && r <= int32_t(regCacheLast) && m_cache[r - 1].m_nPins > 0) {
        --m_cache[r - 1].m_nPins;
    }
}

// ------------------------------------------------ loop-resident variables

namespace {

// What the scan of a loop's tokens finds about one local.
struct ResidentCandidate {
    ODCompiler::Variable* pVariable;
    uint32_t nUses;   // in the body ranges
    uint32_t nFirst;  // order of first use
    bool bWritten;    // assigned, incremented or decremented anywhere
};

// The range test relies on the assignment operators being numbered without a gap from the plain
// assignment to the right shift assignment. Any operator placed between them would count as
// writing too.
bool IsWritingOperator(const ODCode* pCode) {
    if (pCode == nullptr || pCode->m_type != ODCode::codeOperator) {
        return false;
    }
    const int32_t id = static_cast<const ODCodeOperator*>(pCode)->m_idOperator;
    return (id >= operatorAssign && id <= operatorShiftRightAssign) || id == operatorIncrement ||
           id == operatorDecrement;
}

bool IsMemberOperator(const ODCode* pCode) {
    if (pCode == nullptr || pCode->m_type != ODCode::codeOperator) {
        return false;
    }
    const int32_t id = static_cast<const ODCodeOperator*>(pCode)->m_idOperator;
    return id == operatorMember || id == operatorScope;
}

// Groups inside each other deeper than this are not looked into (the
// parser bounds them already; this keeps the scan's recursion small).
constexpr int32_t kMaxScanDepth = 64;

// Counts the uses of outer number locals in the loop's tokens before any of its code exists. It
// reads a copy of the stream, so the loop can still be compiled from the original. The tokens are
// collected first because each name is judged by the token before and the token after it. Brackets
// are entered one level deeper, and past the limit their contents are just not counted.
void ScanTokens(const ODCompiler& c, const ODCodeStream& range, bool bBody, int32_t nDepth,
                std::vector<ResidentCandidate>& found, uint32_t& nOrder) {
    if (nDepth > kMaxScanDepth) {
        return;
    }
    ODCodeStream s = range;
    std::vector<ODCode*> tokens;
    while (ODCode* pCode = s.NextToken(0)) {
        tokens.push_back(pCode);
    }
    for (size_t k = 0; k < tokens.size(); ++k) {
        ODCode* pCode = tokens[k];
        if (pCode->m_type == ODCode::codeParenthesis) {
            ScanTokens(c, ODCodeStream(static_cast<ODParenthesis*>(pCode)), bBody, nDepth + 1,
                       found, nOrder);
            continue;
        }
        if (pCode->m_type != ODCode::codeSymbol) {
            continue;
        }
        // A name after a member or scope operator belongs to an object or class, even if a local
        // has the same name.
        if (k > 0 && IsMemberOperator(tokens[k - 1])) {
            continue;
        }
        ODCompiler::Variable* v =
            c.FindLocal(static_cast<ODCodeSymbol*>(pCode)->m_strName.GetText());
        // Counters and sums: integer and double locals. Booleans (flags a
        // round tests once) are left to the ordinary cache, and so are
        // floats, which their slot rounds at every write back.
        if (v == nullptr || v->m_bReference != 0 || v->m_bPointer != 0 ||
            v->m_nKind < ODCompiler::kindInt8 || v->m_nKind > ODCompiler::kindFloat64 ||
            v->m_nKind == ODCompiler::kindFloat32 || c.IsBooleanClass(v->m_pClass)) {
            continue;
        }
        // Assigned or stepped after the name, or stepped before it.
        const bool bWritten = (k + 1 < tokens.size() && IsWritingOperator(tokens[k + 1])) ||
                              (k > 0 && (tokens[k - 1]->IsOperator(operatorIncrement) ||
                                         tokens[k - 1]->IsOperator(operatorDecrement)));
        auto it = std::find_if(found.begin(), found.end(),
                               [v](const ResidentCandidate& x) { return x.pVariable == v; });
        if (it == found.end()) {
            found.push_back({v, 0, nOrder++, false});
            it = found.end() - 1;
        }
        // Uses outside the body ranges are not counted, as they say less about what a round needs,
        // but a write there still sets the written mark.
        it->nUses += bBody ? 1 : 0;
        it->bWritten = it->bWritten || bWritten;
    }
}

}  // namespace

// Brings the residents to the state agreed for places where paths meet. A variable the loop is
// assumed to write is marked dirty without code, so a counter is not stored in every round. Any
// other is stored when dirty. A wrong assumption only costs stores: a variable taken as unwritten
// is written back here, and one taken as written is stored later without need.
void ODCompiler::NormalizeResidents(bool bClean) {
    for (uint32_t i = 0; i < kCacheCount; ++i) {
        CacheEntry& e = m_cache[i];
        if (e.m_bResident == 0) {
            continue;
        }
        if (e.m_bAssumeDirty != 0) {
            e.m_bDirty = 1;
        } else if (e.m_bDirty != 0) {
            m_pMaker->EmitStore(regCacheFirst + i, MemoryTypeOf(e.m_pVariable), regFrame,
                                e.m_pVariable->m_nFrameOffset);
            if (bClean) {
                e.m_bDirty = 0;
            }
        }
    }
}

// Leaves the dirty marks alone, because the native call around which it is used may lie in code
// that is jumped over, as in ReleaseVariableReference.
void ODCompiler::StoreResidentVariables() {
    for (uint32_t i = 0; i < kCacheCount; ++i) {
        const CacheEntry& e = m_cache[i];
        if (e.m_bResident != 0 && e.m_bDirty != 0) {
            m_pMaker->EmitStore(regCacheFirst + i, MemoryTypeOf(e.m_pVariable), regFrame,
                                e.m_pVariable->m_nFrameOffset);
        }
    }
}

void ODCompiler::ReloadResidentVariables() {
    for (uint32_t i = 0; i < kCacheCount; ++i) {
        const CacheEntry& e = m_cache[i];
        if (e.m_bResident != 0) {
            m_pMaker->EmitLoad(regCacheFirst + i, MemoryTypeOf(e.m_pVariable), regFrame,
                               e.m_pVariable->m_nFrameOffset);
        }
    }
}

// Gives a variable's cache register only when no operand has it pinned, so that the caller may
// change it in place. -1 means the caller has to work in another register.
int32_t ODCompiler::FreeCacheRegisterOf(Variable* pVariable) {
    const int32_t c = CacheVariable(pVariable);
    if (c < 0 || m_cache[c - int32_t(regCacheFirst)].m_nPins != 0) {
        return -1;
    }
    return c;
}

// Keeps the most used number locals of a loop in registers for all its rounds. The chosen ones are
// loaded from their slots, so newer values in the ordinary cache must have been flushed and
// forgotten before. Each opened loop has to be ended once by CloseResidentLoop or
// AbandonResidentLoop, innermost first.
void ODCompiler::OpenResidentLoop(std::initializer_list<ResidentRange> ranges) {
    // The loop's head is reached again from its end.
    ForgetNoException();
    std::vector<ResidentCandidate> found;
    uint32_t nOrder = 0;
    for (const ResidentRange& range : ranges) {
        if (range.m_pStream != nullptr) {
            ScanTokens(*this, *range.m_pStream, range.m_bBody, 0, found, nOrder);
        }
    }
    ResidentLoop loop;
    uint32_t nFree = 0;
    for (uint32_t i = 0; i < kCacheCount; ++i) {
        // The enclosing loop's assumptions are saved, as the residents take over this loop's view
        // below and EndResidentLoop has to put the old one back.
        loop.m_outerAssume[i] = m_cache[i].m_bAssumeDirty;
        nFree += m_cache[i].m_pVariable == nullptr ? 1 : 0;
    }
    // The most used first; two entries stay for the loop's other variables.
    std::vector<ResidentCandidate> chosen;
    for (const ResidentCandidate& x : found) {
        bool bResident = false;
        for (const CacheEntry& e : m_cache) {
            bResident = bResident || (e.m_bResident != 0 && e.m_pVariable == x.pVariable);
        }
        if (!bResident && x.nUses > 0) {
            chosen.push_back(x);
        }
    }
    // The stable sort leaves locals with the same number of uses in the order of their first use,
    // which keeps the choice the same from one compilation to the next.
    std::stable_sort(
        chosen.begin(), chosen.end(),
        [](const ResidentCandidate& a, const ResidentCandidate& b) { return a.nUses > b.nUses; });
    // With five empty entries three become residents; with two or fewer none do. Without this
    // reserve the other variables of the loop would find no entry to take and would go to memory
    // each time.
    const size_t nRoom = nFree > 2 ? nFree - 2 : 0;
    if (chosen.size() > nRoom) {
        chosen.resize(nRoom);
    }
    for (const ResidentCandidate& x : chosen) {
        for (uint32_t i = 0; i < kCacheCount; ++i) {
            CacheEntry& e = m_cache[i];
            if (e.m_pVariable == nullptr) {
                e = CacheEntry{};
                e.m_pVariable = x.pVariable;
                e.m_nStamp = m_nUseCounter++;
                e.m_bResident = 1;
                m_pMaker->EmitLoad(regCacheFirst + i, MemoryTypeOf(x.pVariable), regFrame,
                                   x.pVariable->m_nFrameOffset);
                // One bit for each entry that this loop filled: entries 0 and 1 give the mask 3.
                // It tells EndResidentLoop which residents to drop and which belong to an
                // enclosing loop.
                loop.m_nOwn |= 1u << i;
                break;
            }
        }
    }
    // Every resident, the enclosing loops' too, takes this loop's view of
    // whether the loop writes it.
    for (CacheEntry& e : m_cache) {
        if (e.m_bResident == 0) {
            continue;
        }
        bool bWritten = false;
        for (const ResidentCandidate& x : found) {
            bWritten = bWritten || (x.pVariable == e.m_pVariable && x.bWritten);
        }
        e.m_bAssumeDirty = bWritten ? 1 : 0;
    }
    m_residentLoops.push_back(loop);
    // The head of the loop must start in the same state that its later rounds arrive with, so the
    // residents are brought to this loop's view before any of its code.
    NormalizeResidents(true);
}

// For a loop whose code is kept: the residents' last values are stored, so that the code after the
// loop finds them in their slots.
void ODCompiler::CloseResidentLoop() {
    EndResidentLoop(true);
}

void ODCompiler::AbandonResidentLoop() {
    EndResidentLoop(false);
}

// Ends the innermost resident loop: its own variables leave their registers
// (written back first when bClose, and no code at all otherwise); the
// enclosing loop's residents take their outer assumption again.
void ODCompiler::EndResidentLoop(bool bClose) {
    if (m_residentLoops.empty()) {
        return;
    }
    const ResidentLoop loop = m_residentLoops.back();
    m_residentLoops.pop_back();
    for (uint32_t i = 0; i < kCacheCount; ++i) {
        CacheEntry& e = m_cache[i];
        if (e.m_bResident == 0) {
            continue;
        }
        if ((loop.m_nOwn >> i) & 1) {
            if (bClose && e.m_bDirty != 0) {
                m_pMaker->EmitStore(regCacheFirst + i, MemoryTypeOf(e.m_pVariable), regFrame,
                                    e.m_pVariable->m_nFrameOffset);
            }
            e = CacheEntry{};
        } else {
            e.m_bAssumeDirty = loop.m_outerAssume[i];
        }
    }
    if (bClose) {
        // Brings the residents that stay from this loop's view to that of the enclosing loop,
        // whose assumptions were put back just above.
        NormalizeResidents(true);
    }
}

// ------------------------------------------------------------ temporaries

int32_t ODCompiler::AllocateTemporary() {
    // Takes the register just above the highest one in use. Gaps left by registers freed below it
    // are not filled, so the temporaries always form one block that a single range push can save.
    // Returns -1 with an error when the registers run out.
    const uint32_t r = m_nTemporaries + regTemporaryFirst;
    ++m_nTemporaries;
    if (r >= regTemporaryEnd) {
        RaiseError(kTooComplex);
        return -1;
    }
    // One bit for each register number over two words: register 70 is bit 6 of word 1.
    m_temporaryMap[r >> 6] |= uint64_t(1) << (r & 63);
    return int32_t(r);
}

// Numbers outside the temporaries are ignored, so -1, r0 or a cache register may be passed.
void ODCompiler::FreeTemporary(int32_t r) {
    if (r < int32_t(regTemporaryFirst) || r >= int32_t(regTemporaryEnd)) {
        return;
    }
    m_temporaryMap[uint32_t(r) >> 6] &= ~(uint64_t(1) << (uint32_t(r) & 63));
    // A register freed in the middle only clears its bit. Freeing the top one moves the count down
    // past the gaps: with three in use, freeing the second leaves the count at 3, and then freeing
    // the third brings it to 1.
    if (uint32_t(r) == m_nTemporaries + regTemporaryFirst - 1) {
        // The count ends after the highest temporary still in use: the
        // highest bit of the map at or above the first temporary.
        static_assert(regTemporaryEnd <= 128 && regTemporaryFirst < 64,
                      "the temporaries are bits of two words");
        m_nTemporaries = 0;
        const uint64_t low = m_temporaryMap[0] & ~((uint64_t(1) << regTemporaryFirst) - 1);
        if (m_temporaryMap[1] != 0) {
            m_nTemporaries =
                64 + 63 - uint32_t(__builtin_clzll(m_temporaryMap[1])) - (regTemporaryFirst - 1);
        } else if (low != 0) {
            m_nTemporaries = 63 - uint32_t(__builtin_clzll(low)) - (regTemporaryFirst - 1);
        }
    }
}

// Gives the next free register without reserving it, so it holds only until the next allocation or
// save. Its users also write the register after it, as EmitPositionNative does with s + 1.
int32_t ODCompiler::ScratchRegister() {
    if (m_nTemporaries + 2 > regTemporaryEnd) {
        RaiseError(kTooComplex);
    }
    return int32_t(m_nTemporaries + regTemporaryFirst);
}

ODCompiler::SavedTemporaries ODCompiler::SaveTemporaries() {
    return SaveTemporariesExcept({});
}

// Pushes the temporaries before a call, except that dead ones at the top of the block are left
// out. A dead one below a needed one is still pushed: of four temporaries, with the last two dead
// two are pushed, but with only the second dead all four are. The dead registers stay allocated
// after the restore, with undefined contents.
ODCompiler::SavedTemporaries ODCompiler::SaveTemporariesExcept(const std::vector<int32_t>& dead) {
    SavedTemporaries saved;
    saved.m_nCount = m_nTemporaries;
    saved.m_map[0] = m_temporaryMap[0];
    saved.m_map[1] = m_temporaryMap[1];
    saved.m_nPushed = m_nTemporaries;
    if (!dead.empty()) {
        uint64_t map[2] = {m_temporaryMap[0], m_temporaryMap[1]};
        for (const int32_t r : dead) {
            if (r >= int32_t(regTemporaryFirst) && r < int32_t(regTemporaryEnd)) {
                map[uint32_t(r) >> 6] &= ~(uint64_t(1) << (uint32_t(r) & 63));
            }
        }
        // Up to the highest temporary still needed (as FreeTemporary counts).
        const uint64_t low = map[0] & ~((uint64_t(1) << regTemporaryFirst) - 1);
        uint32_t nNeeded = 0;
        if (map[1] != 0) {
            nNeeded = 64 + 63 - uint32_t(__builtin_clzll(map[1])) - (regTemporaryFirst - 1);
        } else if (low != 0) {
            nNeeded = 63 - uint32_t(__builtin_clzll(low)) - (regTemporaryFirst - 1);
        }
        saved.m_nPushed = std::min(nNeeded, m_nTemporaries);
    }
    if (saved.m_nPushed > 0) {
        // RestoreTemporaries limits the count in the same way, so that push and pop match.
        m_pMaker->EmitPushRange(regTemporaryFirst, std::min<uint32_t>(saved.m_nPushed, 112));
    }
    // With the values on the stack, the code up to the restore can number its temporaries from the
    // start again.
    ClearTemporaries();
    return saved;
}

// The stack must be as deep as right after the save, which is why EmitCallNative takes its
// arguments off. The result of a native in r0 survives the pop, but has to be moved to a temporary
// after it and not before.
void ODCompiler::RestoreTemporaries(const SavedTemporaries& saved) {
    m_nTemporaries = saved.m_nCount;
    m_temporaryMap[0] = saved.m_map[0];
    m_temporaryMap[1] = saved.m_map[1];
    if (saved.m_nPushed > 0) {
        m_pMaker->EmitOp2(kOpPopRange, regTemporaryFirst, std::min<uint32_t>(saved.m_nPushed, 112));
    }
}

void ODCompiler::ClearTemporaries() {
    m_nTemporaries = 0;
    m_temporaryMap[0] = 0;
    m_temporaryMap[1] = 0;
}

// ------------------------------------------------------------ operands

void ODCompiler::LinkOperand(Operand& operand) {
    operand.m_pCompiler = this;
    operand.m_pNext = m_pLiveOperands;
    m_pLiveOperands = &operand;
}

void ODCompiler::UnlinkOperand(Operand& operand) {
    // Walks the links and not the operands, so the head of the list needs no case of its own. An
    // operand that is not in the list is left with its fields cleared.
    for (Operand** pp = &m_pLiveOperands; *pp != nullptr; pp = &(*pp)->m_pNext) {
        if (*pp == &operand) {
            *pp = operand.m_pNext;
            break;
        }
    }
    operand.m_pNext = nullptr;
    operand.m_pCompiler = nullptr;
}

// Gives the operand's value register back: unpinned when it is a pinned
// variable's, freed when it is a temporary.
void ODCompiler::FreeOperandValueRegister(Operand& operand) {
    if (operand.m_bPinned != 0) {
        UnpinRegister(operand.m_nValueRegister);
        operand.m_bPinned = 0;
    } else {
        FreeTemporary(operand.m_nValueRegister);
    }
}

// The value register is freed before the reference is released, so that the save around the
// release native does not push it. The in-register mark is cleared last, because
// ReleaseHeldReference does nothing without it. Releasing the same operand again has no effect.
void ODCompiler::ReleaseOperand(Operand& operand) {
    if (operand.m_bInRegister != 0) {
        FreeOperandValueRegister(operand);
    }
    ReleaseHeldReference(operand);
    operand.m_nValueRegister = -1;
    operand.m_bInRegister = 0;
}

// Hands over the registers, the pin and the held reference. The source keeps none of them, so
// releasing it later emits nothing and the reference is released only once.
void ODCompiler::MoveOperand(Operand& destination, Operand& source) {
    destination.CopyFrom(source);
    source.ClearConstant();
    source.m_bInRegister = 0;
    source.m_bPinned = 0;
    source.m_nValueRegister = -1;
    source.m_nReferenceRegister = -1;
}

// Emits the release of the reference an operand holds and leaves the value register alone. A
// reference register of -1 means that the value is borrowed or a plain number, and nothing is
// emitted.
void ODCompiler::ReleaseHeldReference(Operand& operand) {
    if (operand.m_bInRegister == 0 || operand.m_nReferenceRegister < 0) {
        return;
    }
    const uint32_t rReference = uint32_t(operand.m_nReferenceRegister);
    Settle();
    const SavedTemporaries saved = SaveTemporaries();
    m_pMaker->EmitPush(rReference);
    EmitCallNative(operand.m_nReferenceKind == 1 ? u"__nod_release_ref" : u"__nod_release_ptr_ref",
                   1);
    RestoreTemporaries(saved);
    if (operand.m_nReferenceRegister != operand.m_nValueRegister) {
        FreeTemporary(operand.m_nReferenceRegister);
    }
    operand.m_nReferenceRegister = -1;
    operand.m_nReferenceKind = 0;
}

// Emits releases for the references of all live operands on a path that leaves the function. The
// operands themselves are not changed, because the code after the return goes on using them.
// rExcluded names the register whose reference is passed on as the result and must survive.
void ODCompiler::ReleaseTemporaryReferences(int32_t rExcluded) {
    FlushVariables(true);
    const SavedTemporaries saved = SaveTemporaries();
    for (Operand* p = m_pLiveOperands; p != nullptr; p = p->m_pNext) {
        const int32_t k = p->m_nReferenceRegister;
        if (p->m_bInRegister == 0 || k < 0 || k == rExcluded) {
            continue;
        }
        // The natives may overwrite the temporaries, so each reference is read from the block
        // pushed before, here or in EmitReturn. The first temporary lies at offset 0 and the third
        // at 16. The offsets hold in each round because the call takes its own argument off again.
        if (k >= int32_t(regTemporaryFirst)) {
            m_pMaker->EmitLoad(regResult, 0, regStack, (k - int32_t(regTemporaryFirst)) * 8);
        } else {
            m_pMaker->EmitMove(regResult, uint32_t(k));
        }
        m_pMaker->EmitPush(regResult);
        EmitCallNative(p->m_nReferenceKind == 1 ? u"__nod_release_ref" : u"__nod_release_ptr_ref",
                       1);
    }
    // Puts back only the compiler's records; no pop is emitted, as the caller either restores the
    // block itself or drops it with the frame.
    m_nTemporaries = saved.m_nCount;
    m_temporaryMap[0] = saved.m_map[0];
    m_temporaryMap[1] = saved.m_map[1];
    ReloadVariables();
}

// Takes ownership of the operand, which must come from new. The one held before is released and
// deleted first.
void ODCompiler::SetMemberOperand(Operand* pOperand) {
    ReleaseMemberOperand();
    m_pMemberOperand = pOperand;
}

void ODCompiler::ReleaseMemberOperand() {
    Operand* pOperand = m_pMemberOperand;
    m_pMemberOperand = nullptr;
    if (pOperand != nullptr) {
        if (pOperand->m_pCompiler == this) {
            ReleaseOperand(*pOperand);
        }
        delete pOperand;
    }
}

// ------------------------------------------------------------ natives

void ODCompiler::EmitBare(uint8_t nOpcode) {
    // The emitter writes operations with operands only; a bare opcode goes
    // into the code image the way the emitter writes its own.
    auto& code = m_pMaker->GetCodeFile();
    const uint64_t nPosition = code.GetPosition();
    // The image grows by one byte only when writing at its end: at position 10 of a 10-byte image
    // the length becomes 11. Inside the image the byte is overwritten. If it cannot grow or be
    // written, the function is refused.
    if (nPosition + 1 > code.GetLength()) {
        code.SetLength(uint32_t(nPosition + 1));
    }
    if (code.GetLength() < nPosition + 1 || code.Write(&nOpcode, 1) != 1) {
        Refuse();
    }
}

// Calls a native and takes its nSlots arguments of 8 bytes off the stack, as the caller's duty.
// The ordinary cache and the temporaries are not looked after here; callers flush and save them
// around it.
void ODCompiler::EmitCallNative(const char16_t* pwszName, uint32_t nSlots) {
    // A native that can run script code leaves r1-r7 as that code left
    // them: loop residents go to their slots first and come back after.
    const bool bResidents =
        !m_residentLoops.empty() && m_nResidentsAway == 0 && !KeepsCacheRegisters(pwszName);
    if (bResidents) {
        StoreResidentVariables();
    }
    m_pMaker->EmitCallNative(pwszName);
    if (nSlots != 0) {
        m_pMaker->EmitAdjustStack(int32_t(nSlots * 8));
    }
    if (bResidents) {
        ReloadResidentVariables();
    }
    if (odSetsExceptionRegister(pwszName)) {
        // The native leaves what __nod_is_exception would answer in its
        // register: the next exception test reads it there.
        NoteExceptionInRegister();
    } else {
        // EmitReturn compares this count before and after its releases to learn whether each
        // native in between kept the exception register up to date.
        ++m_nUnflaggedNatives;
    }
}

// The full sequence for a call with one argument. The variables are stored and the temporaries
// pushed before the argument, so that the argument is on top, and they come back in reverse order.
// rArgument still holds its value after the save, which only copies registers to the stack. The
// result remains in r0.
void ODCompiler::EmitCallNative1(const char16_t* pwszName, uint32_t rArgument) {
    FlushVariables(true);
    const SavedTemporaries saved = SaveTemporaries();
    m_pMaker->EmitPush(rArgument);
    EmitCallNative(pwszName, 1);
    RestoreTemporaries(saved);
    ReloadVariables();
}

// The knowledge is tied to the numbers of native calls and patched jumps so far. Another call
// could change the register, and a patched jump may bring in a path that did not set it, so either
// one makes the note void.
void ODCompiler::NoteExceptionInRegister() {
    m_nExceptionInRegister = m_pMaker->GetNativeCallCount();
    m_nExceptionInRegisterPatches = m_pMaker->GetPatchCount();
}

// Tests for a pending exception and leaves the function with 0 if there is one. The test reads the
// exception register when the last native set it, and otherwise asks the runtime. On the error
// path the source position is recorded first, then EmitReturn releases everything held, so the
// operands in use must be in the live list by then.
void ODCompiler::EmitExceptionCheck(bool bWithoutPosition) {
    uint32_t nSkip = 0;
    if (m_nExceptionInRegister == m_pMaker->GetNativeCallCount() &&
        m_nExceptionInRegisterPatches == m_pMaker->GetPatchCount()) {
        nSkip = m_pMaker->EmitJumpIfFalse(kNumberNativeExceptionRegister);
    } else {
        EmitCallNative(u"__nod_is_exception", 0);
        nSkip = m_pMaker->EmitJumpIfFalse(regResult);
    }
    m_nExceptionInRegister = ~uint32_t(0);
    if (!bWithoutPosition && m_pGroup != nullptr) {
        EmitPositionNative(uint32_t(ScratchRegister()), u"__nod_set_exception_position");
    }
    m_pMaker->EmitMove(regResult, regZero);
    EmitReturn(regResult);
    m_pMaker->PatchJump(nSkip, m_pMaker->GetCodePosition());
    // Noted after the jump is patched, because patching raises the count that IsNoExceptionKnown
    // compares; noted earlier, it would be void at once.
    NoteNoException();
}

void ODCompiler::NoteNoException() {
    m_nNoExceptionNatives = m_pMaker->GetNativeCallCount();
    m_nNoExceptionPatches = m_pMaker->GetPatchCount();
}

// Replaces a missing parameter class by the speculated one, but only for the function being
// compiled, its calls to itself included. Other functions keep what they declare.
ODClass* ODCompiler::ParameterClassOf(ODFunctionPrototype* pPrototype, uint32_t i) const {
    ODClass* pClass = pPrototype != nullptr ? pPrototype->m_argClasses.GetAt(i) : nullptr;
    if (pClass == nullptr && m_pSpeculatedClass != nullptr && pPrototype == m_pPrototype) {
        return m_pSpeculatedClass;
    }
    return pClass;
}

bool ODCompiler::IsSpeculatedLocal(const char16_t* pwszName) const {
    if (m_pSpeculatedClass == nullptr || pwszName == nullptr) {
        return false;
    }
    for (const std::u16string& name : m_speculatedLocals) {
        if (name == pwszName) {
            return true;
        }
    }
    return false;
}

// Keeps the name and not the pointer, because the variable is deleted with its scope while the
// list outlives it.
void ODCompiler::NoteSpeculatedLocalFailed(const Variable* pVariable) {
    NoteSpeculationFailed();
    for (const Scope* pScope : m_scopes) {
        for (const Variable::Entry* pEntry : pScope->m_entries) {
            if (&pEntry->m_variable == pVariable && pEntry->m_strName.GetText() != nullptr) {
                m_failedLocals.emplace_back(pEntry->m_strName.GetText());
                return;
            }
        }
    }
}

ODClass* ODCompiler::ReturnClassOf(ODFunctionPrototype* pPrototype) const {
    ODClass* pClass = pPrototype != nullptr ? pPrototype->m_pReturnClass : nullptr;
    // Unlike a parameter, a result declared as var counts as undeclared here, so the speculated
    // class replaces it too.
    if ((pClass == nullptr || pClass == m_pContext->GetBuiltinClass(ODContext::classVar)) &&
        m_pSpeculatedClass != nullptr && pPrototype == m_pPrototype) {
        return m_pSpeculatedClass;
    }
    return pClass;
}

// The position alone would not be enough: a jump patched to this very position makes the code
// reachable again without moving it, and the patch count shows that.
bool ODCompiler::IsAfterReturn() const {
    return m_nAfterReturn == m_pMaker->GetCodePosition() &&
           m_nAfterReturnPatches == m_pMaker->GetPatchCount();
}

bool ODCompiler::IsNoExceptionKnown() const {
    return m_nNoExceptionNatives == m_pMaker->GetNativeCallCount() &&
           m_nNoExceptionPatches == m_pMaker->GetPatchCount();
}

// Raises the alignment error unless r is a multiple of nAlignment, which must be a power of two
// because the test masks with nAlignment - 1. For 8 the mask is 7: 24 gives 0 and passes, 20 gives
// 4 and raises. For 2 the jump tests r itself without a mask. Apart from that case r0 is
// overwritten; r is kept.
void ODCompiler::EmitAlignmentCheck(uint32_t r, uint32_t nAlignment) {
    if (nAlignment < 2) {
        return;
    }
    uint32_t nSkip = 0;
    if (nAlignment == 2) {
        nSkip = m_pMaker->EmitJumpIfFalse(r);
    } else {
        m_pMaker->EmitAddImmediate(regResult, regZero, int32_t(nAlignment - 1));
        m_pMaker->EmitOp2(kOpAnd, regResult, r);
        // All ones per 32-bit lane where r0 equals 0: the VM's packed
        // compare for equality is sub-operation 0x4A (0x42 is its
        // not-equal, which would let exactly the misaligned values pass).
        m_pMaker->EmitOp3(0xE2, 0x4A, regResult, regZero);
        nSkip = m_pMaker->EmitJumpIfTrue(regResult, 0);
    }
    EmitRaiseAndReturn(kAlignmentError);
    m_pMaker->PatchJump(nSkip, m_pMaker->GetCodePosition());
}

// Uses s and s + 1, so both must be free. The position is taken from the position register when
// different paths may have led here, since the compiler then has no single number to write into
// the code.
void ODCompiler::EmitPositionNative(uint32_t s, const char16_t* pwszNative) {
    // The group is a 64-bit immediate, as texts are.
    m_pMaker->EmitLoadImmediate(s, uint64_t(reinterpret_cast<uintptr_t>(m_pGroup)));
    if (m_bPositionInRegister != 0 && m_nPositionRegister >= 0) {
        m_pMaker->EmitMove(s + 1, uint32_t(m_nPositionRegister));
    } else {
        m_pMaker->EmitLoadInteger(s + 1, m_iCurrentPosition);
    }
    m_pMaker->EmitPushRange(s, 2);
    EmitCallNative(pwszNative, 2);
}

// Nested conditionals share one position register and only count how many are open. If no register
// is left the count is not raised, and EndPathPositions then leaves the position to the constant.
void ODCompiler::BeginPathPositions() {
    if (m_nPositionRegister < 0) {
        m_nPositionRegister = AllocateTemporary();
        if (m_nPositionRegister < 0) {
            return;
        }
    }
    ++m_nPathPositionsOpen;
}

void ODCompiler::EmitPathPosition() {
    if (m_nPositionRegister < 0 || m_bPositionInRegister != 0) {
        // No register, or the path ended in another conditional, which
        // stored its own.
        return;
    }
    // Each branch stores its own position at its end, so after the branches meet the register
    // tells which one ran.
    m_pMaker->EmitLoadInteger(uint32_t(m_nPositionRegister), m_iCurrentPosition);
}

int32_t ODCompiler::HoldPathPositionForFaults() {
    if (m_bPositionInRegister == 0 || m_nPositionRegister < 0) {
        return -1;
    }
    const int32_t r = AllocateTemporary();
    if (r < 0) {
        return -1;
    }
    // The copy is needed because a later conditional writes the shared register again. It stays
    // allocated until the next statement begins, where CompileStatement frees it.
    m_pMaker->EmitMove(uint32_t(r), uint32_t(m_nPositionRegister));
    m_faultPositionRegisters.push_back(r);
    return r;
}

void ODCompiler::EndPathPositions() {
    if (m_nPositionRegister < 0 || m_nPathPositionsOpen == 0) {
        return;
    }
    --m_nPathPositionsOpen;
    m_bPositionInRegister = 1;
}

// The text goes into the code as an address, so it must live as long as the compiled code, as the
// static message kAlignmentError does. The position is set before the throw. s can be used again
// afterwards because nothing was allocated in between.
void ODCompiler::EmitRaiseAndReturn(const char16_t* pwszText) {
    const auto s = uint32_t(ScratchRegister());
    EmitPositionNative(s, u"__nod_set_currrent_position");
    m_pMaker->EmitLoadImmediate(s, uint64_t(reinterpret_cast<uintptr_t>(pwszText)));
    m_pMaker->EmitMove(s + 1, regZero);
    m_pMaker->EmitPushRange(s, 2);
    EmitCallNative(u"__nod_throw_exception", 2);
    m_pMaker->EmitMove(regResult, regZero);
    EmitReturn(regResult);
}

// Emits a whole leaving sequence: saves the result, releases held references and locals, sets the
// exception register where the caller reads it, restores the frame and returns. bRaw says that r
// holds a plain number and not an object. bExceptionZero says that the exception register is
// already 0, so the move can be left out.
void ODCompiler::EmitReturn(uint32_t r, bool bRaw, bool bExceptionZero) {
    // Code after a return keeps compiling with the state before it.
    CacheEntry cache[kCacheCount];
    std::copy(std::begin(m_cache), std::end(m_cache), cache);
    const uint32_t nUseCounter = m_nUseCounter;
    const bool bKnown = bRaw && IsNoExceptionKnown();
    const uint32_t nNatives = m_pMaker->GetNativeCallCount();
    const uint32_t nUnflagged = m_nUnflaggedNatives;
    if (bKnown && !bExceptionZero) {
        // No exception is pending: the register says so until a release
        // below (each one that runs) answers for itself.
        m_pMaker->EmitMove(kNumberNativeExceptionRegister, regZero);
    }

    const uint32_t nPushAt = m_pMaker->GetCodePosition();
    const uint32_t nPatches = m_pMaker->GetPatchCount();
    // The result is pushed below the temporaries, so it can be popped last, after the natives that
    // overwrite registers have run.
    m_pMaker->EmitPush(r);
    const uint32_t nAfterPush = m_pMaker->GetCodePosition();
    const SavedTemporaries saved = SaveTemporaries();
    const uint32_t nAfterSave = m_pMaker->GetCodePosition();
    ReleaseTemporaryReferences(int32_t(r));
    ReleaseAllVariables();
    // Nothing to release: neither the value nor the temporaries need a
    // place on the stack meanwhile.
    auto& code = m_pMaker->GetCodeFile();
    // True only if the releases added no code, the pushes lie at the very end of the image and no
    // jump was patched meanwhile. Only then can the pushes be cut off without harming other code.
    const bool bUnsaved = m_pMaker->GetCodePosition() == nAfterSave &&
                          code.GetLength() == nAfterSave && m_pMaker->GetPatchCount() == nPatches &&
                          nPushAt < nAfterPush;
    if (bUnsaved) {
        code.SetLength(nPushAt);
        // The records are put back by hand, because RestoreTemporaries would emit a pop for a push
        // that has just been removed.
        m_nTemporaries = saved.m_nCount;
        m_temporaryMap[0] = saved.m_map[0];
        m_temporaryMap[1] = saved.m_map[1];
    } else {
        RestoreTemporaries(saved);
    }
    auto takeValue = [&] {
        if (!bUnsaved) {
            m_pMaker->EmitPop(regResult);
        } else if (r != regResult) {
            m_pMaker->EmitMove(regResult, r);
        }
    };
    // A return of no value in a function that gives none (see
    // SetNullResults): the register says whether an exception is pending
    // where that is known, else 1.
    const bool bNull = bRaw && m_pRawResultFlag == nullptr && m_bNullResults != 0;
    if (bRaw) {
        // The caller takes the number only when no exception is pending:
        // the exception register says so, as the releases left it, or as
        // the runtime answers.
        const bool bReleased = m_pMaker->GetNativeCallCount() != nNatives;
        if (bKnown && m_nUnflaggedNatives == nUnflagged) {
            // (0 from above, or as the last release that ran left it: each
            // native the releases call sets the register)
        } else if (!bReleased || m_nExceptionInRegister != m_pMaker->GetNativeCallCount() ||
                   m_nExceptionInRegisterPatches != m_pMaker->GetPatchCount()) {
            if (bNull) {
                // Not known here: the caller asks the runtime.
                m_pMaker->EmitMove(kNumberNativeExceptionRegister, regOne);
            } else {
                EmitCallNative(u"__nod_is_exception", 0);
                m_pMaker->EmitMove(kNumberNativeExceptionRegister, regResult);
            }
        }
        // Taken only now, since the exception query above returns its answer in r0 and would
        // overwrite the result.
        takeValue();
        if (!bNull && (!bKnown || bReleased)) {
            // (With nothing released the register holds the 0 from above.)
            const uint32_t nSkip = m_pMaker->EmitJumpIfFalse(kNumberNativeExceptionRegister);
            m_pMaker->EmitMove(regResult, regZero);
            m_pMaker->PatchJump(nSkip, m_pMaker->GetCodePosition());
        }
    } else {
        takeValue();
        // In a function that may return plain numbers the caller looks at the exception register
        // first. The 1 keeps it from taking this object as a number.
        if (m_pRawResultFlag != nullptr || m_bNullResults != 0) {
            m_pMaker->EmitMove(kNumberNativeExceptionRegister, regOne);
        }
    }
    // Setting the stack back to the frame drops whatever is still on it, so paths with a different
    // stack depth can all leave this way. The range pop then restores the caller's frame register
    // and the one after it.
    m_pMaker->EmitMove(regStack, regFrame);
    m_pMaker->EmitOp2(kOpPopRange, regFrame, 2);
    EmitBare(kOpReturn);

    std::copy(std::begin(cache), std::end(cache), m_cache);
    m_nUseCounter = nUseCounter;
}

// ------------------------------------------------------------ statements

void ODCompiler::CompileStatements(ODCodeStream& stream) {
    // Only a refusal ends the loop early. An error in one statement is reported by
    // CompileStatement, and the next one is still compiled, so one run can report several errors.
    while (!stream.IsEnd() && m_bRefused == 0) {
        const int32_t iBefore = stream.GetAbsoluteIndex();
        CompileStatement(stream);
        if (stream.GetAbsoluteIndex() == iBefore && !stream.IsEnd() && m_bRefused == 0) {
            // A statement that took no token would never end the loop.
            stream.SkipStatement();
            if (stream.GetAbsoluteIndex() == iBefore) {
                stream.NextToken(0);
            }
        }
    }
}

// Opens no scope of its own, so a caller that wants the block's locals to end with it has to open
// and close one around the call.
void ODCompiler::CompileBlock(ODCodeStream& stream) {
    ODCode* pCode = stream.PeekToken(0);
    if (pCode != nullptr && pCode->IsParenthesis(ODParenthesis::bracketCurly)) {
        stream.NextToken(0);
        ODCodeStream body(static_cast<ODParenthesis*>(pCode));
        CompileStatements(body);
        return;
    }
    CompileStatement(stream);
}

// Chooses by the first token: a keyword goes to its handler in the statement table, a type begins
// a definition, a lone semicolon is passed, and anything else is an expression. Afterwards no
// temporaries or member operand are left, so each statement starts with its registers free.
void ODCompiler::CompileStatement(ODCodeStream& stream) {
    ODCode* pCode = stream.PeekToken(0);
    if (pCode == nullptr) {
        return;
    }
    ODCodeControl* pKeyword = nullptr;
    if (pCode->m_type == ODCode::codeControl) {
        pKeyword = static_cast<ODCodeControl*>(pCode);
        stream.NextToken(0);
    }
    // A conditional that an error left half compiled keeps no register; the
    // positions kept for faults end with their statement.
    m_nPathPositionsOpen = 0;
    for (const int32_t r : m_faultPositionRegisters) {
        FreeTemporary(r);
    }
    m_faultPositionRegisters.clear();
    if (ODCode* pNext = stream.PeekToken(0)) {
        SetCurrentPosition(pNext->m_iSource);
        if (m_pContext != nullptr) {
            m_pContext->m_currentPosition = m_iCurrentPosition;
        }
        m_pMaker->AddSourcePosition(m_pMaker->GetCodePosition(), m_pGroup, m_iCurrentPosition);
    }
    if (pKeyword != nullptr) {
        // The position was first set to the token after the keyword, for the table of source
        // positions; errors raised by the handler should point at the keyword itself.
        SetCurrentPosition(pKeyword->m_iSource);
        const int32_t id = pKeyword->m_idKeyword;
        if (id >= 0 && id < kODKeywordCount) {
            (this->*s_statementTable[id])(stream, id);
        }
    } else if (ODClass* pClass = m_pContext != nullptr ? m_pContext->ParseType(stream) : nullptr) {
        CompileVariableDefinition(stream, 0, pClass);
    } else if (stream.PassOperator(operatorSemicolon) != nullptr) {
        // An empty statement.
    } else {
        uint32_t nStored = 0;
        const bool bStoreTried = EmitElementSumStore(stream, nStored);
        Operand operand(this);
        // Nothing reads the statement's value.
        m_bStatementValue = 1;
        // After a failed expression the semicolon is not taken. CompileStatements makes sure that
        // the stream still moves on.
        if (CompileExpression(operand, stream, 0)) {
            ReleaseOperand(operand);
            stream.PassOperator(operatorSemicolon);
        }
        m_bStatementValue = 0;
        if (bStoreTried) {
            EndElementSumStore(nStored);
        }
    }
    // The member operand goes first: its release needs the register records that ClearTemporaries
    // wipes.
    ReleaseMemberOperand();
    ClearTemporaries();
    if (m_pContext != nullptr && m_pContext->GetException() != nullptr) {
        m_pContext->ReportException(m_pTracer);
    }
}

// Compiles a list of definitions after the type has been read. Each local is defined and its
// record set up before its initial value is compiled, so an exception raised by the value finds a
// zeroed slot and not leftover bytes.
void ODCompiler::CompileVariableDefinition(ODCodeStream& stream, uint32_t nFlags, ODClass* pClass) {
    ODCode* pName = stream.PeekToken(0);
    if (!IsSymbolToken(pName)) {
        RaiseError(u"定義名が記述されていません");
        return;
    }
    ODCode* pAfter = stream.PeekToken(1);
    if (pAfter != nullptr && pAfter->IsParenthesis(ODParenthesis::bracketParenthesis)) {
        // A function defined inside a body.
        Refuse();
        return;
    }
    if (pClass == nullptr) {
        RaiseError(u"void 変数は定義できません");
        return;
    }
    // Kept because pClass may be replaced by the speculated class for one name and must start from
    // the declared one for the next.
    ODClass* const pDeclared = pClass;
    for (;;) {
        pName = stream.NextToken(0);
        // A var local of the speculated version's (see SetSpeculatedLocals)
        // is an Integer.
        const bool bSpeculated = pDeclared == BuiltinClass(ODContext::classVar) &&
                                 IsSpeculatedLocal(SymbolText(pName).GetText());
        pClass = bSpeculated ? m_pSpeculatedClass : pDeclared;
        // A Number local, a double or float local that may hold an
        // integral value, and a typed local whose object a var may take,
        // is boxed (see IsBoxedDeclaration).
        const bool bBoxed = pClass == BuiltinClass(ODContext::classNumber) ||
                            (IsBoxableClass(pClass) && IsBoxedDeclaration(pName->m_iSource));
        // A var, Object, String or class local whose bare name a var takes
        // is held as the interpreter's variable (see IsCellClass).
        const bool bCell = !bBoxed && IsBoxedDeclaration(pName->m_iSource) && IsCellClass(pClass);
        Variable* pVariable = DefineLocal(SymbolText(pName).GetText(), pClass, bBoxed);
        pVariable->m_nModifiers = nFlags;
        // The key under which box requests are made, so that a second compilation finds the same
        // local again.
        pVariable->m_iDeclaration = pName->m_iSource;
        pVariable->m_bCell = bCell ? 1 : 0;
        pVariable->m_bSpeculated = bSpeculated ? 1 : 0;
        // Speculation wants the local as a plain Integer; held as an object it gains nothing, so
        // the failure is noted.
        if (bSpeculated && (bBoxed || bCell)) {
            NoteSpeculatedLocalFailed(pVariable);
        }
        if ((nFlags & 0x100) != 0) {
            RaiseError(u"static は不正な修飾です");
            return;
        }
        InitializeVariable(pVariable);
        if (bBoxed) {
            EmitBoxedNumber(pVariable);
        } else if (bCell) {
            EmitVariableCell(pVariable);
        }
        stream.PeekToken(0);  // passes statement markers
        if (stream.PassOperator(operatorAssign) != nullptr) {
            Operand value(this);
            // Tells the expression compiler what the local will do with the value: 2 when it takes
            // a variable itself, 1 when it takes the object, 0 when the value is converted.
            m_bObjectTaken = TakesVariableItself(pClass) ? 2 : TakesObjectItself(pClass) ? 1 : 0;
            if (!bBoxed && !bCell) {
                // A number local takes its initial value as an assignment
                // of it would: an element of numbers that ends the value is
                // read as a number.
                Operand local(this);
                local.SetLocal(pVariable);
                if (local.IsInteger() || local.IsReal()) {
                    m_bNumberTerm = 1;
                    m_nNumberAssignTerm = local.IsReal() ? 0 : 1;
                }
            }
            // The value an element of an array of the local's class, alone:
            // read and cast in one call (see m_pElementCastLocal).
            ODCode* pEnd = stream.PeekToken(2);
            // Met by x = a[i]; but not by x = a[i] + 1, where the token after the brackets is
            // neither a comma, a semicolon nor the end. The local must have a release record, as
            // the native stores a counted reference into it.
            if (!bBoxed && !bCell && m_bObjectTaken == 0 && pVariable->m_bReference != 0 &&
                pVariable->m_bPointer == 0 && pVariable->m_bUnrecorded == 0 &&
                IsSymbolToken(stream.PeekToken(0)) && stream.PeekToken(1) != nullptr &&
                stream.PeekToken(1)->IsParenthesis(ODParenthesis::bracketSquare) &&
                (pEnd == nullptr || pEnd->IsOperator(operatorSemicolon) ||
                 pEnd->IsOperator(operatorComma))) {
                m_pElementCastLocal = pVariable;
            }
            m_pElementCastDone = nullptr;
            const bool bCompiled = CompileExpression(value, stream, 1);
            // Cleared right after the expression, so that a later expression does not store into
            // this local.
            m_pElementCastLocal = nullptr;
            if (!bCompiled || m_bRefused != 0) {
                m_pElementCastDone = nullptr;
                return;
            }
            if (bSpeculated && !IsSpeculatedValue(value)) {
                // The general form's var would hold this value as it is.
                NoteSpeculatedLocalFailed(pVariable);
            }
            if (bBoxed || bCell) {
                // Only a local of no class or of var takes another variable itself; a cell of any
                // other class gets the value by the ordinary move.
                if (bCell && TakesVariableItself(pClass) && !TakeVariableItself(value)) {
                    return;
                }
                if (!EmitBoxedAssign(pVariable, value)) {
                    return;
                }
                if (stream.PassOperator(operatorComma) == nullptr) {
                    break;
                }
                if (!IsSymbolToken(stream.PeekToken(0))) {
                    RaiseError(u"変数定義で、',' の後に変数名がありません");
                    return;
                }
                continue;
            }
            Operand target(this);
            target.SetLocal(pVariable);
            // Takes the const bit off the operand only, so the initial value can be stored while
            // the variable stays const for later assignments.
            target.m_nModifiers &= ~uint32_t(0x400);
            // The value is released right after: the local may take its
            // count.
            m_bAssignTakesCount = 1;
            const bool bAssigned = EmitAssign(target, value);
            m_bAssignTakesCount = 0;
            m_pElementCastDone = nullptr;
            if (!bAssigned) {
                return;
            }
            ReleaseOperand(value);
        } else if (!bBoxed && !bCell) {
            if (bSpeculated) {
                // The general form's var holds nothing.
                NoteSpeculatedLocalFailed(pVariable);
            }
            // A local without an initial value starts at zero, or at no object for a reference.
            // Boxed locals and cells are left out, as their object was made above and zeroing the
            // slot would lose it.
            WriteVariable(pVariable, regZero);
        }
        if (stream.PassOperator(operatorComma) == nullptr) {
            break;
        }
        if (!IsSymbolToken(stream.PeekToken(0))) {
            RaiseError(u"変数定義で、',' の後に変数名がありません");
            return;
        }
    }
    // A missing semicolon is accepted at the end of the stream, so a last definition or one in a
    // header needs none.
    if (stream.PassOperator(operatorSemicolon) == nullptr && !stream.IsEnd()) {
        RaiseError(u"変数の初期値と次の変数が ',' で区切られていません");
    }
}

}  // namespace Ondrel
