/*
 * Runs the script classes: scopes that resolve a name through enclosing scopes, and classes that
 * add a method table, a prototype object, one base and a list of interfaces. Initialize sets the
 * base first, which copies the base's prototype and shares its function objects, then lets the
 * class define its own members; a class can serve as a base or interface only after that.
 * NewInstance duplicates the prototype and calls the constructor on the copy. Lookups that hand
 * out a changeable function first turn a shared record into the class's own copy. Changes to a
 * method table or to the class links are followed by odTouchMethods, and while class objects exist
 * the object model reaches them through global function pointers set here.
 */
#include "common/script/od_class.h"

#include <mutex>
#include <string>

#include "common/script/compiler/od_runtime_support.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_nesting.h"
#include "common/script/od_reference.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_text_encoding.h"

VSL_IMPLEMENT_DYNAMIC(Ondrel::ODNamespace, "Ondrel::ODNamespace", Ondrel::ODGenericObject)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODClass, "Ondrel::ODClass", Ondrel::ODNamespace)

namespace Ondrel {

using SSystem::SString;
using SSystem::vslCompareText;

namespace {

// Callers pass link fields without testing them, so pObject may be null, and pContext is null when
// a class is destroyed or its references are broken.
void ReleaseClassValue(ODContext* pContext, ODObject* pObject) {
    ODObjectRef::ReleaseThrough(pContext, pObject);
}

// Without a context the error is dropped silently; the caller still gives up its operation.
void Raise(ODContext* pContext, const char16_t* pwszMessage) {
    if (pContext != nullptr) {
        pContext->ThrowError(pwszMessage);
    }
}

bool IsClassObject(const ODObject* pObject) {
    return pObject != nullptr && pObject->m_idType == ODObject::typeClass;
}

// The static casts to ODFunctionObject below rest on this type id test, which also turns null
// away.
bool IsFunctionObject(const ODObject* pObject) {
    return pObject != nullptr && pObject->m_idType == ODObject::typeFunction;
}

void WriteUtf8(SSystem::SOutputStream* pStream, const SString& strText) {
    SSystem::SArray<uint8_t> bytes;
    const uint8_t* p = strText.ToAnsi(bytes);
    if (p != nullptr && bytes.GetLength() != 0) {
        pStream->Write(p, bytes.GetLength());
    }
}

// The object model's questions about classes, answered by ODClass.
const char16_t* ClassNameOf(ODClass* pClass) {
    return pClass->m_strClassName.GetText();
}
bool ClassIsDerivedFrom(ODClass* pClass, ODClass* pBase) {
    return pClass->IsDerivedFrom(pBase);
}
bool ClassIsDerivedFromName(ODClass* pClass, const char16_t* pwszName) {
    return pClass->IsDerivedFromName(pwszName);
}
// The result carries a count of its own, added by FindMethod, which the receiver has to release.
ODObject* ClassFindMethod(ODClass* pClass, const char16_t* pwszName) {
    return pClass->FindMethod(pwszName);
}
ODObject* ClassCastInstance(ODClass* pClass, ODContext* pContext, ODObject* pValue,
                            int32_t nFlags) {
    return pClass->CastInstance(pContext, pValue, nFlags);
}

}  // namespace

// --------------------------------------------------------------- ODNamespace

ODNamespace::ODNamespace(ODObject* pObject, int32_t nAccess, ODNamespace* pOuter, ODClass* pClass)
    : ODGenericObject(pClass, typeNamespace),
      m_pOuter(pOuter),
      m_pObject(pObject),
      m_access(nAccess) {
    // Only pObject gets a new count. The destructor releases pOuter as well, so the caller's count
    // on pOuter is taken over here.
    ODObject::AddRef(pObject);
}

ODNamespace::ODNamespace(ODClass* pClass, int32_t idType) : ODGenericObject(pClass, idType) {}

ODNamespace::~ODNamespace() {
    ODObject::Release(m_pOuter);
    ODObject::Release(m_pObject);
}

// Takes a count on pObject but takes over the caller's count on pOuter. The new object is counted
// before the old one is released, so that setting the same object again cannot destroy it, and the
// fields are changed before the releases, so that whatever a release runs sees the new scope.
void ODNamespace::SetScope(ODObject* pObject, int32_t nAccess, ODNamespace* pOuter) {
    ODObject::AddRef(pObject);
    ODNamespace* pOldOuter = m_pOuter;
    ODObject* pOldObject = m_pObject;
    m_pOuter = pOuter;
    m_pObject = pObject;
    m_access = nAccess;
    ODObject::Release(pOldOuter);
    ODObject::Release(pOldObject);
}

// Each scope is asked for its own members first, then for those of its attached object, then the
// search moves outward. The value found comes back with a count for the caller. Reaching the
// nesting cap gives null, the same answer as an unknown name.
ODObject* ODNamespace::GetMember(ODContext* pContext, const char16_t* pwszName) {
    // The chain of enclosing scopes is walked in a loop; an object's own
    // lookup may recurse, under the nesting cap.
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return nullptr;
    }
    for (ODNamespace* pScope = this; pScope != nullptr; pScope = pScope->m_pOuter) {
        ODObject* pValue = pScope->m_members.Find(pwszName);
        if (pValue != nullptr) {
            return pValue;
        }
        if (pScope->m_pObject != nullptr) {
            pValue = pScope->m_pObject->GetMember(pContext, pwszName);
            if (pValue != nullptr) {
                // Access levels are compared as numbers: with m_access 1, a value of access 1 is
                // returned, while one of access 2 is given back and the search goes on outward.
                // The scope's own members above are not tested this way.
                if (static_cast<int32_t>(pValue->GetAccess()) <= pScope->m_access) {
                    return pValue;
                }
                ReleaseClassValue(pContext, pValue);
            }
        }
        if (pScope->m_pOuter != nullptr &&
            pScope->m_pOuter->GetRuntimeClass() != &ODNamespace::m_RuntimeClass) {
            // A scope of another kind (a class, whose lookup goes on into its
            // bases) answers for itself.
            return pScope->m_pOuter->GetMember(pContext, pwszName);
        }
    }
    return nullptr;
}

// The links are cleared before they are released, because a release may run code that comes back
// to this scope.
void ODNamespace::Reset(ODContext* pContext) {
    ODGenericObject::Reset(pContext);
    ODNamespace* pOuter = m_pOuter;
    ODObject* pObject = m_pObject;
    m_pOuter = nullptr;
    m_pObject = nullptr;
    m_access = 0;
    ReleaseClassValue(pContext, pOuter);
    ReleaseClassValue(pContext, pObject);
}

// Writes the outer scope and the attached object one tab deeper, each under a "with" line, and
// then the scope's own members at the given indent. nDepth is passed on unchanged, so the guard is
// what bounds the recursion through scopes here.
void ODNamespace::Dump(SSystem::SOutputStream* pStream, int32_t nDepth,
                       const char16_t* pwszIndent) {
    if (pStream == nullptr) {
        return;
    }
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return;
    }
    SString strIndent(pwszIndent != nullptr ? pwszIndent : u"");
    SString strNested(strIndent);
    strNested.AppendChar(u'\t');
    SString strWith(u"\r\n");
    strWith.Append(strIndent);
    strWith.AppendText(u"with");
    if (m_pOuter != nullptr) {
        WriteUtf8(pStream, strWith);
        m_pOuter->Dump(pStream, nDepth, strNested.GetText());
    }
    if (m_pObject != nullptr) {
        WriteUtf8(pStream, strWith);
        m_pObject->Dump(pStream, nDepth, strNested.GetText());
    }
    m_members.Dump(pStream, nDepth, strIndent.GetText());
}

// ------------------------------------------------------------------ ODClass

void ODClass::InstallServices() {
    g_odClassServices.m_pfnGetName = &ClassNameOf;
    g_odClassServices.m_pfnIsDerivedFrom = &ClassIsDerivedFrom;
    g_odClassServices.m_pfnIsDerivedFromName = &ClassIsDerivedFromName;
    // AreServicesInstalled judges by this one pointer, so the whole set has to be installed and
    // restored together.
    g_odClassServices.m_pfnFindMethod = &ClassFindMethod;
    g_pfnODCastInstance = &ClassCastInstance;
    odTouchMethods();
}

namespace {

// Class objects alive, and the services that were installed before the
// first of them.
std::mutex g_classCountLock;
// Changed only under g_classCountLock. The saved services are written at the step from 0 to 1 and
// put back at the step from 1 to 0.
int64_t g_nLiveClasses = 0;
ODClassServices g_savedServices;
PFN_OD_CAST_INSTANCE g_pfnSavedCast = nullptr;

}  // namespace

ODClass::ODClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODNamespace(pClassOfClass, typeClass), m_strClassName(pwszName != nullptr ? pwszName : u"") {
    // While class objects exist, the object model asks them; the services
    // in place before the first go back when the last is gone.
    std::lock_guard<std::mutex> lock(g_classCountLock);
    // The first class sees 0 and installs; a second one sees 1 and leaves everything as it is.
    // InstallServices runs under the lock, which is not recursive, so nothing it calls may create
    // or destroy a class.
    if (g_nLiveClasses++ == 0) {
        g_savedServices = g_odClassServices;
        g_pfnSavedCast = g_pfnODCastInstance;
        InstallServices();
    }
}

ODClass::~ODClass() {
    m_methods.ReleaseAll();
    ReleaseClassLinks(nullptr);
    // Locked only after the releases above: they can destroy the base class, whose destructor
    // takes the same non-recursive mutex and would deadlock. This class is still counted during
    // those releases, so the services stay installed until its links are gone.
    std::lock_guard<std::mutex> lock(g_classCountLock);
    if (--g_nLiveClasses == 0) {
        g_odClassServices = g_savedServices;
        g_pfnODCastInstance = g_pfnSavedCast;
    }
    // Another class may take this address.
    odTouchMethods();
}

// Empties all links first and releases them afterwards, so that code run by a release finds a
// class without links rather than one with pointers to objects already gone. The base is released
// last. A second call finds nothing left to release, which lets the destructor follow Reset or
// BreakReferences.
void ODClass::ReleaseClassLinks(ODContext* pContext) {
    ODObject* pPrototype = m_pPrototype;
    ODObject* pConstructor = m_pConstructor;
    ODObject* pFinalizer = m_pFinalizer;
    ODObject* pBase = m_pBaseClass;
    m_pPrototype = nullptr;
    m_pConstructor = nullptr;
    m_pFinalizer = nullptr;
    m_pBaseClass = nullptr;
    SSystem::SPointerArray<ODClass> interfaces(std::move(m_interfaces));
    odTouchMethods();
    ReleaseClassValue(pContext, pPrototype);
    ReleaseClassValue(pContext, pConstructor);
    ReleaseClassValue(pContext, pFinalizer);
    for (ODClass* pInterface : interfaces) {
        ReleaseClassValue(pContext, pInterface);
    }
    ReleaseClassValue(pContext, pBase);
}

SString ODClass::GetFullName() const {
    // Enclosing classes collected first, outermost last; the depth is
    // bounded so that a corrupt chain cannot loop.
    const ODClass* chain[kODMaxNesting];
    int32_t n = 0;
    for (const ODClass* p = this; p != nullptr && n < kODMaxNesting; p = p->m_pOuterClass) {
        chain[n++] = p;
    }
    SString strName;
    // For a class C inside B inside A the chain holds C, B, A, and reading it from index 2 down to
    // 0 gives "A.B.C". In a chain longer than the bound the outermost names are left out.
    for (int32_t i = n - 1; i >= 0; --i) {
        strName.Append(chain[i]->m_strClassName);
        if (i != 0) {
            strName.AppendChar(u'.');
        }
    }
    return strName;
}

// Compares the short class name, not the full one, so a class nested in another is found by its
// last part. A class counts as derived from itself. Each base costs a nesting level here, and at
// the cap the answer is false.
bool ODClass::IsDerivedFromName(const char16_t* pwszName) const {
    ODNestingGuard guard;
    if (!guard.IsEntered() || pwszName == nullptr) {
        return false;
    }
    if (m_strClassName.CompareText(pwszName) == 0) {
        return true;
    }
    if (m_pBaseClass != nullptr && m_pBaseClass->IsDerivedFromName(pwszName)) {
        return true;
    }
    for (const ODClass* pInterface : m_interfaces) {
        if (pInterface->IsDerivedFromName(pwszName)) {
            return true;
        }
    }
    return false;
}

// Compares addresses, not names, and a class counts as derived from itself, which the cycle tests
// of SetBaseClass and AddInterface use to refuse a class as its own base or interface. The loop
// has no bound of its own: it relies on SetBaseClass refusing a base that would close a ring.
bool ODClass::IsDerivedFrom(const ODClass* pClass) const {
    if (pClass == nullptr) {
        return false;
    }
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return false;
    }
    // The base chain in a loop; interfaces recurse.
    for (const ODClass* p = this; p != nullptr; p = p->m_pBaseClass) {
        if (p == pClass) {
            return true;
        }
        for (const ODClass* pInterface : p->m_interfaces) {
            if (pInterface->IsDerivedFrom(pClass)) {
                return true;
            }
        }
    }
    return false;
}

namespace {

// The hint slot of a name's text, from its address.
uint32_t MethodHintSlot(const char16_t* pwszName) {
    const auto n = reinterpret_cast<uintptr_t>(pwszName);
    // The slot depends on where the text lies, so equal names at two addresses may use two slots.
    // Bit 0 is shifted out because char16_t text is aligned to 2 bytes. Address 0x1040 gives 0x820
    // ^ 0x82 ^ 0x8 = 0x8AA before the mask, and the mask needs kMethodHintCount to be a power of
    // two.
    return static_cast<uint32_t>((n >> 1) ^ (n >> 5) ^ (n >> 9)) & (ODClass::kMethodHintCount - 1);
}

// True when the record's name is exactly the text (same units, same
// length); the text is not read past its terminating zero.
bool MethodNameIs(const SString& strName, const char16_t* pwszName) {
    const char16_t* pName = strName.GetText();
    const uint32_t nLength = strName.GetLength();
    for (uint32_t i = 0; i < nLength; ++i) {
        // Stopping at the text's zero keeps the loop inside it: for the record "length" and the
        // text "len", index 3 fails. The opposite case, record "len" and text "length", passes the
        // loop and fails at the final test, where unit 3 is not zero.
        if (pwszName[i] != pName[i] || pwszName[i] == 0) {
            return false;
        }
    }
    return pwszName[nLength] == 0;
}

}  // namespace

// Tries the remembered place before the full search. A hint holds the index plus 1, so 0 means
// empty. It is only a guess, checked against the table's size and the record's name: when an
// insertion moves a method from index 4 to 5, the old hint 5 leads to another name, the search
// runs and 6 is stored.
int32_t ODClass::FindMethodIndex(const char16_t* pwszName) const {
    if (pwszName == nullptr) {
        return m_methods.FindIndex(pwszName);
    }
    std::atomic<uint32_t>& hint = m_methodHints[MethodHintSlot(pwszName)];
    // Relaxed order is enough, since the value is checked against the table before it is used and
    // publishes no other data. Threads that overwrite each other's hint cost at most another
    // search.
    const uint32_t nHint = hint.load(std::memory_order_relaxed);
    if (nHint != 0 && nHint <= m_methods.GetCount()) {
        const ODMember* pRecord = m_methods.GetAt(nHint - 1);
        if (pRecord != nullptr && MethodNameIs(pRecord->m_strName, pwszName)) {
            return static_cast<int32_t>(nHint - 1);
        }
    }
    const int32_t i = m_methods.FindIndex(pwszName);
    if (i >= 0) {
        hint.store(static_cast<uint32_t>(i) + 1, std::memory_order_relaxed);
    }
    return i;
}

namespace {

// The record's mark (ODFunctionObject::NoteShared) when a derived class's
// table may share the base's function object, else 0 (the value is cloned).
uint32_t ShareMethodValue(ODObject* pValue) {
    if (!IsFunctionObject(pValue)) {
        return 0;
    }
    auto* pFunction = vslDynamicCast<ODFunctionObject>(pValue);
    return pFunction != nullptr ? pFunction->NoteShared() : 0;
}

// The derived class's own copy of a shared function object, as the clone
// made at the mark would be.
ODObject* OwnMethodValue(ODObject* pShared, uint32_t nMark, void* pData) {
    // The cast holds because ShareMethodValue gives a mark only to function objects. pData is the
    // deriving class handed in by GetOwnMethodAt; it becomes the copy's owner in place of the
    // base.
    auto* pFunction = static_cast<ODFunctionObject*>(pShared);
    ODFunctionObject* pCopy = pFunction->NewCopyAt(nMark);
    if (pCopy != nullptr) {
        pCopy->m_pOwnerClass = static_cast<ODClass*>(pData);
    }
    return pCopy;
}

}  // namespace

// Const for its callers, though the first use of a shared record replaces the base's object by
// this class's copy. The result carries no count: who keeps it beyond the next change of the table
// must add one.
ODObject* ODClass::GetOwnMethodAt(uint32_t i) const {
    auto* pThis = const_cast<ODClass*>(this);
    return pThis->m_methods.OwnValueAt(i, &OwnMethodValue, pThis);
}

// Looks without making a copy, so the object may still be the base's, with the base as its owner
// class; it must not be changed, hence the const. The result is not counted. pbShared, when given,
// is written even if the name is unknown (false then).
const ODFunctionObject* ODClass::ViewMethod(const char16_t* pwszName, bool* pbShared) const {
    const int32_t i = FindMethodIndex(pwszName);
    if (pbShared != nullptr) {
        *pbShared = i >= 0 && m_methods.IsSharedAt(uint32_t(i));
    }
    ODObject* pValue = i >= 0 ? m_methods.GetAt(uint32_t(i))->m_pValue : nullptr;
    return pValue != nullptr && IsFunctionObject(pValue) ? static_cast<ODFunctionObject*>(pValue)
                                                         : nullptr;
}

// Makes a shared method this class's own, so that the result may be changed, but adds no count; it
// lives as long as the table keeps it.
ODFunctionObject* ODClass::PeekMethod(const char16_t* pwszName) const {
    const int32_t i = FindMethodIndex(pwszName);
    ODObject* pValue = i >= 0 ? GetOwnMethodAt(uint32_t(i)) : nullptr;
    return pValue != nullptr && IsFunctionObject(pValue) ? static_cast<ODFunctionObject*>(pValue)
                                                         : nullptr;
}

bool ODClass::AreServicesInstalled() {
    return g_odClassServices.m_pfnFindMethod == &ClassFindMethod;
}

// As PeekMethod, but with a count added that the caller must release. A record that is not a
// function gives null.
ODFunctionObject* ODClass::FindMethod(const char16_t* pwszName) const {
    const int32_t i = FindMethodIndex(pwszName);
    ODObject* pValue = i >= 0 ? GetOwnMethodAt(uint32_t(i)) : nullptr;
    if (pValue == nullptr || !IsFunctionObject(pValue)) {
        return nullptr;
    }
    ODObject::AddRef(pValue);
    return static_cast<ODFunctionObject*>(pValue);
}

namespace {

// A method stored under one of these names is also kept in m_pConstructor or m_pFinalizer, so
// NewInstance finds its constructor without a search.
constexpr const char16_t* kConstructorName = u"<init>";
constexpr const char16_t* kFinalizerName = u"finalize";

// Replaces a counted function slot by another (one more reference taken).
void SetFunctionSlot(ODContext* pContext, ODFunctionObject*& pSlot, ODFunctionObject* pFunction) {
    // The new function is counted before the old one is released, because both are often the same
    // object: adding an overload to an existing constructor sets the slot to what it already
    // holds. A null function empties the slot.
    ODObject::AddRef(pFunction);
    ODFunctionObject* pOld = pSlot;
    pSlot = pFunction;
    ReleaseClassValue(pContext, pOld);
}

}  // namespace

// Takes over the caller's count on pFunction, also when a null name makes the call fail. A method
// of the same name is replaced with all its overloads; AddMethodOverload is the way to add a
// single one.
void ODClass::AddMethod(ODContext* pContext, const char16_t* pwszName,
                        ODFunctionObject* pFunction) {
    if (pFunction == nullptr || pwszName == nullptr) {
        ReleaseClassValue(pContext, pFunction);
        return;
    }
    pFunction->PrepareChange();
    pFunction->m_strName.AssignText(pwszName);
    pFunction->m_pOwnerClass = this;
    // Whether the record is shared has to be asked before Define puts the new function into it.
    // The replaced value is only read, so no own copy of a shared one is made.
    const int32_t iReplaced = m_methods.FindIndex(pwszName);
    // A record that still shares its base's object has no overloads of its
    // own that compiled code could hold.
    const bool bShared = iReplaced >= 0 && m_methods.IsSharedAt(uint32_t(iReplaced));
    // Find adds a count, which keeps the old overloads alive while the loop below goes through
    // them. Storing the same function again drops no compiled code.
    ODObject* pReplaced = m_methods.Find(pwszName);
    if (IsFunctionObject(pReplaced) && pReplaced != pFunction && !bShared) {
        // Compiled code made against the overloads replaced is made again
        // against the new ones (a value may keep the old ones alive).
        auto* pOld = static_cast<ODFunctionObject*>(pReplaced);
        for (uint32_t i = 0; i < pOld->GetPrototypeCount(); ++i) {
            odDropPrototypeHolders(pOld->GetPrototype(i));
        }
    }
    ReleaseClassValue(pContext, pReplaced);
    ODObject* pStored = m_methods.Define(pContext, pwszName, pFunction);
    // A class that derived earlier copied its method table in SetBaseClass and does not receive
    // this method; the flag records that.
    if (m_flagDerivedFrom != 0) {
        m_flagMethodsAfterDerived = 1;
    }
    odTouchMethods();
    // When the table did not take the function, the constructor and finalizer slots keep what they
    // held.
    if (pStored == nullptr) {
        return;
    }
    if (vslCompareText(pwszName, kConstructorName) == 0) {
        SetFunctionSlot(pContext, m_pConstructor, pFunction);
    } else if (vslCompareText(pwszName, kFinalizerName) == 0) {
        SetFunctionSlot(pContext, m_pFinalizer, pFunction);
    }
    ReleaseClassValue(pContext, pStored);
    // Compiled callers that hold this method's number may have to go, and
    // be compiled again.
    odNoteMethodChanged(this, pwszName);
    // Comes last, so that callers compiled again meet the finished table and slots.
    odCompileDroppedCode(pContext);
}

// Adds one overload to a method, creating the method when needed. pPrototype is taken over in
// every case: deleted on failure, with -1 returned, and otherwise handed to the function, whose
// index for it is returned.
int32_t ODClass::AddMethodOverload(ODContext* pContext, const char16_t* pwszName,
                                   ODFunctionPrototype* pPrototype, bool bReplace) {
    if (pwszName == nullptr || pPrototype == nullptr) {
        delete pPrototype;
        return -1;
    }
    // One search finds the method or the place of a new one; an inherited
    // method is made this class's own before it changes.
    const uint32_t nName = SSystem::vslTextLength(pwszName);
    // The index alone does not tell a match from the place for a new name; the record there must
    // have the same length and the same units. A place past the last record gives a null record,
    // which counts as new.
    const int32_t iAt = m_methods.FindInsertIndex(pwszName, nName);
    const ODMember* pRecord = m_methods.GetAt(static_cast<uint32_t>(iAt));
    const bool bNamed =
        pRecord != nullptr && pRecord->m_strName.GetLength() == nName &&
        std::char_traits<char16_t>::compare(pRecord->m_strName.GetBuffer(), pwszName, nName) == 0;
    ODObject* pEntry = bNamed ? GetOwnMethodAt(static_cast<uint32_t>(iAt)) : nullptr;
    // This count matches the one a newly made function gets below, so that one release at the end
    // serves both paths.
    ODObject::AddRef(pEntry);
    ODFunctionObject* pFunction = nullptr;
    if (IsFunctionObject(pEntry)) {
        pFunction = static_cast<ODFunctionObject*>(pEntry);
    } else {
        ReleaseClassValue(pContext, pEntry);
        ODClass* pFunctionClass =
            pContext != nullptr ? pContext->GetBuiltinClass(ODContext::classFunction) : nullptr;
        auto* pNew = new ODFunctionObject(pFunctionClass);
        pNew->m_strName.AssignText(pwszName, static_cast<int>(nName));
        pNew->m_pOwnerClass = this;
        // A record of this name that holds something other than a function is replaced through
        // Define, which returns a counted object. InsertAt leaves the table with the creation
        // count, so a second one is added for this method to release.
        if (bNamed) {
            pFunction = static_cast<ODFunctionObject*>(m_methods.Define(pContext, pwszName, pNew));
        } else if (m_methods.InsertAt(iAt, pwszName, nName, pNew) >= 0) {
            ODObject::AddRef(pNew);
            pFunction = pNew;
        } else {
            ReleaseClassValue(pContext, pNew);
        }
        if (pFunction == nullptr) {
            delete pPrototype;
            return -1;
        }
        if (m_flagDerivedFrom != 0) {
            m_flagMethodsAfterDerived = 1;
        }
    }
    int32_t nIndex = pFunction->AddPrototype(pPrototype, bReplace);
    odTouchMethods();
    if (vslCompareText(pwszName, kConstructorName) == 0) {
        SetFunctionSlot(pContext, m_pConstructor, pFunction);
    } else if (vslCompareText(pwszName, kFinalizerName) == 0) {
        SetFunctionSlot(pContext, m_pFinalizer, pFunction);
    }
    ReleaseClassValue(pContext, pFunction);
    odCompileDroppedCode(pContext);
    return nIndex;
}

namespace {

// A class of an optional group whose members still wait is defined before
// a class derives from it or implements it.
void DefineWaitingClass(ODContext* pContext, ODClass* pClass) {
    // 0 means that no members are waiting. The acquire load makes what was written before a
    // matching release store visible here. Without a context or a virtual machine the class stays
    // as it is, and the callers' test of m_flagInitialized then decides.
    if (pClass->m_deferredState.load(std::memory_order_acquire) != 0 && pContext != nullptr) {
        if (ODVirtualMachine* pVM = pContext->GetVirtualMachine()) {
            pVM->EnsureClassDefined(pClass);
        }
    }
}

}  // namespace

// Links the base and takes over its content. The tests come first and leave this class unchanged
// when they fail. The base gets a count of its own, so the caller keeps the one it holds; a null
// base does nothing.
void ODClass::SetBaseClass(ODContext* pContext, ODClass* pBase) {
    if (pBase == nullptr) {
        return;
    }
    DefineWaitingClass(pContext, pBase);
    if (m_pBaseClass != nullptr) {
        Raise(pContext, u"クラスの多重派生は出来ません");
        return;
    }
    if (pBase->IsDerivedFrom(this) || IsDerivedFrom(pBase)) {
        Raise(pContext, u"派生元クラスが循環しています");
        return;
    }
    // Prototype and methods are copied only once, below, so a base whose members are not yet
    // defined would pass on an incomplete set.
    if (pBase->m_flagInitialized == 0) {
        Raise(pContext, u"派生元クラスが未定義です");
        return;
    }
    ODObject::AddRef(pBase);
    m_pBaseClass = pBase;
    pBase->m_flagDerivedFrom = 1;
    odTouchMethods();

    // The prototype this class had so far is dropped, so instance variables must be defined after
    // the base is set, the order that Initialize follows.
    ODObject* pOldPrototype = m_pPrototype;
    m_pPrototype = nullptr;
    ReleaseClassValue(pContext, pOldPrototype);
    if (pBase->m_pPrototype != nullptr) {
        ODObject* pCopy = pBase->m_pPrototype->Duplicate(pContext);
        if (pCopy != nullptr) {
            // The duplicate still names the base as its class. NewInstance duplicates this
            // prototype, so without the change new objects would pass as instances of the base.
            pCopy->m_pClass = this;
            ODMemberArray* pMembers = nullptr;
            if (auto* pGeneric = vslDynamicCast<ODGenericObject>(pCopy)) {
                pMembers = &pGeneric->m_members;
            } else if (auto* pDynamic = vslDynamicCast<ODDynamicObject>(pCopy)) {
                pMembers = &pDynamic->m_members;
            }
            if (pMembers != nullptr) {
                for (uint32_t i = 0; i < pMembers->GetCount(); ++i) {
                    ODObject* pValue = pMembers->GetAt(i)->m_pValue;
                    // A private variable of the base still takes its place in the derived object;
                    // the extra attribute tells it from one this class declares private itself.
                    if (pValue != nullptr && pValue->GetAccess() == attrPrivate) {
                        pValue->m_attributes |= attrInheritedPrivate;
                    }
                }
            }
            m_pPrototype = pCopy;
        }
    }

    // The base's function objects are shared until one is used or changed
    // (GetOwnMethodAt makes this class's clone then); those that cannot be
    // shared are cloned now.
    m_methods.CopyShared(pContext, pBase->m_methods, &ShareMethodValue);
    odTouchMethods();
    for (uint32_t i = 0; i < m_methods.GetCount(); ++i) {
        ODObject* pValue = m_methods.GetAt(i)->m_pValue;
        // Only clones get this class as owner. A shared record points at the base's own object,
        // and writing to it would change the base's method.
        if (IsFunctionObject(pValue) && !m_methods.IsSharedAt(i)) {
            static_cast<ODFunctionObject*>(pValue)->m_pOwnerClass = this;
        }
    }
    // FindMethod makes these two the class's own copies at once and adds a count, released below
    // after the slots have taken theirs. A class that defines no constructor thus runs the base's;
    // if the base has none either, the slot stays null.
    ODFunctionObject* pConstructor = FindMethod(kConstructorName);
    ODFunctionObject* pFinalizer = FindMethod(kFinalizerName);
    SetFunctionSlot(pContext, m_pConstructor, pConstructor);
    SetFunctionSlot(pContext, m_pFinalizer, pFinalizer);
    ReleaseClassValue(pContext, pConstructor);
    ReleaseClassValue(pContext, pFinalizer);
}

// An interface passes on methods only. Each of its overloads is copied at once instead of being
// shared, and added with bReplace false. The interface must be initialized and free of instance
// variables, and may not already be among the class's ancestors.
void ODClass::AddInterface(ODContext* pContext, ODClass* pInterface) {
    if (pInterface == nullptr) {
        return;
    }
    DefineWaitingClass(pContext, pInterface);
    if (pInterface->IsDerivedFrom(this) || IsDerivedFrom(pInterface)) {
        Raise(pContext, u"実装インターフェースが循環しています");
        return;
    }
    if (pInterface->m_flagInitialized == 0) {
        Raise(pContext, u"派生元クラスが未定義です");
        return;
    }
    ODObject::AddRef(pInterface);
    m_interfaces.Add(pInterface);
    odTouchMethods();
    // Instance variables live in the prototype, and the class already has one from its base, so an
    // interface has no place for variables of its own.
    if (pInterface->m_pPrototype != nullptr && pInterface->m_pPrototype->GetElementCount() > 0) {
        Raise(pContext, u"実装インターフェースにメンバ変数が含まれています");
        return;
    }
    for (uint32_t i = 0; i < pInterface->m_methods.GetCount(); ++i) {
        const ODMember* pRecord = pInterface->m_methods.GetAt(i);
        if (!IsFunctionObject(pRecord->m_pValue)) {
            continue;
        }
        auto* pFunction = static_cast<ODFunctionObject*>(pRecord->m_pValue);
        SString strName(pRecord->m_strName);
        for (uint32_t k = 0; k < pFunction->GetPrototypeCount(); ++k) {
            // AddMethodOverload takes the new prototype over even when it fails, so nothing has to
            // be deleted here.
            AddMethodOverload(pContext, strName.GetText(),
                              new ODFunctionPrototype(*pFunction->GetPrototype(k)), false);
        }
    }
}

namespace {

// A default whose release only frees memory: a number, boolean, String or
// pointer to nothing.
bool IsPlainDefault(const ODObject* pDefault) {
    if (pDefault == nullptr) {
        return true;
    }
    switch (pDefault->m_idType) {
        case ODObject::typeNumber:
        case ODObject::typeInteger:
        case ODObject::typeBoolean:
        case ODObject::typeString:
            return true;
        case ODObject::typePointer: {
            // The cast from const serves vslDynamicCast only; nothing is written. A pointer with a
            // target is not plain, since letting go of the target may run its release.
            const auto* pPointer = vslDynamicCast<ODReference>(const_cast<ODObject*>(pDefault));
            return pPointer != nullptr && pPointer->m_target == nullptr;
        }
        default:
            return false;
    }
}

// A method whose release only frees memory: a function without members
// whose overloads have no scope and only plain defaults (the built-in
// classes' natives and bodiless declarations).
bool IsPlainMethod(const ODObject* pValue) {
    if (!IsFunctionObject(pValue)) {
        return false;
    }
    const auto* pFunction = static_cast<const ODFunctionObject*>(pValue);
    if (pFunction->m_members.GetCount() != 0) {
        return false;
    }
    for (uint32_t i = 0; i < pFunction->GetPrototypeCount(); ++i) {
        const ODFunctionPrototype* pPrototype = pFunction->GetPrototype(i);
        // A scope is an object that can lead back to classes and values, so a function holding one
        // has to be released in the regular way.
        if (pPrototype == nullptr || pPrototype->m_pScope != nullptr) {
            return false;
        }
        for (const ODObject* pDefault : pPrototype->m_argDefaults) {
            if (!IsPlainDefault(pDefault)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// Looks at all methods before giving up any, so the table goes as a whole or stays untouched. True
// tells that the methods were abandoned, even when one static member that is not plain keeps the
// member table in place; an empty method table gives false.
bool ODClass::AbandonPlainMethods() {
    const uint32_t nCount = m_methods.GetCount();
    if (nCount == 0) {
        return false;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        if (!IsPlainMethod(m_methods.GetAt(i)->m_pValue)) {
            return false;
        }
    }
    m_methods.AbandonAll();
    odTouchMethods();
    // The static members go the same way when each is such a function or a
    // plain value.
    for (uint32_t i = 0; i < m_members.GetCount(); ++i) {
        const ODObject* pValue = m_members.GetAt(i)->m_pValue;
        if (!IsPlainMethod(pValue) && !IsPlainDefault(pValue)) {
            return true;
        }
    }
    m_members.AbandonAll();
    return true;
}

// Cuts the rings that counts alone cannot undo: a function's overloads hold their scope, and the
// scope can hold the class again. Scopes are released inside the functions first, because a
// function that someone else still counts would survive ReleaseAll and keep its scope alive. The
// static members themselves stay in their table.
void ODClass::BreakReferences() {
    for (uint32_t i = 0; i < m_members.GetCount(); ++i) {
        ODObject* pValue = m_members.GetAt(i)->m_pValue;
        if (IsFunctionObject(pValue)) {
            static_cast<ODFunctionObject*>(pValue)->ReleasePrototypeScopes();
        }
    }
    for (uint32_t i = 0; i < m_methods.GetCount(); ++i) {
        ODObject* pValue = m_methods.GetAt(i)->m_pValue;
        // A shared record's object is its base's, whose scopes the base cuts.
        if (IsFunctionObject(pValue) && !m_methods.IsSharedAt(i)) {
            static_cast<ODFunctionObject*>(pValue)->ReleasePrototypeScopes();
        }
    }
    m_methods.ReleaseAll();
    odTouchMethods();
    ReleaseClassLinks(nullptr);
    ODNamespace* pOuter = m_pOuter;
    ODObject* pObject = m_pObject;
    // The scope links are emptied before the releases, which may destroy the last holder of this
    // class.
    m_pOuter = nullptr;
    m_pObject = nullptr;
    ODObject::Release(pOuter);
    ODObject::Release(pObject);
}

const char16_t* ODClass::GetTypeName() {
    return m_strClassName.GetText();
}

// A class object answers to "Class" and to the names in the ancestry of its own class, not to the
// class it describes. The result is this object without an added count; a null name gives null.
ODObject* ODClass::InstanceOfName(const char16_t* pwszName) {
    if (pwszName != nullptr && vslCompareText(pwszName, u"Class") == 0) {
        return this;
    }
    if (m_pClass != nullptr && m_pClass->IsDerivedFromName(pwszName)) {
        return this;
    }
    return nullptr;
}

void ODClass::Reset(ODContext* pContext) {
    ODNamespace::Reset(pContext);
    m_methods.ReleaseAllToPools(pContext);
    odTouchMethods();
    ReleaseClassLinks(pContext);
}

// Static members are not copied to derived classes; they are found through this search. The class
// with its scopes comes first, then the base with its own ancestry, then the interfaces in the
// order they were added, and the first hit wins. A name in an enclosing scope therefore hides the
// same name in a base.
ODObject* ODClass::GetMember(ODContext* pContext, const char16_t* pwszName) {
    ODObject* pValue = ODNamespace::GetMember(pContext, pwszName);
    if (pValue != nullptr) {
        return pValue;
    }
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return nullptr;
    }
    if (m_pBaseClass != nullptr) {
        pValue = m_pBaseClass->GetMember(pContext, pwszName);
        if (pValue != nullptr) {
            return pValue;
        }
    }
    for (ODClass* pInterface : m_interfaces) {
        pValue = pInterface->GetMember(pContext, pwszName);
        if (pValue != nullptr) {
            return pValue;
        }
    }
    return nullptr;
}

ODObject* ODClass::DefineMember(ODContext* pContext, const char16_t* pwszName, ODObject* pValue) {
    ODObject* pStored = ODGenericObject::DefineMember(pContext, pwszName, pValue);
    // The link back to the enclosing class adds no count, since the member table already holds the
    // nested class and counting both ways would form a ring. A class stored in itself gets no
    // link, as GetFullName would then repeat its name up to the bound.
    if (IsClassObject(pStored) && pStored != this) {
        static_cast<ODClass*>(pStored)->m_pOuterClass = this;
    }
    return pStored;
}

// --------------------------------------------------------- class operations

void ODClass::Initialize(ODContext* pContext) {
    // A class without a base gets the built-in Object class, except Object itself and classes made
    // before that class exists. This must precede DefineMembers, because SetBaseClass replaces the
    // prototype.
    if (m_pBaseClass == nullptr && pContext != nullptr) {
        ODClass* pObjectClass = pContext->GetBuiltinClass(ODContext::classObject);
        if (pObjectClass != nullptr && pObjectClass != this) {
            SetBaseClass(pContext, pObjectClass);
        }
    }
    DefineMembers(pContext);
    // Bound classes may have edited their method table directly.
    odTouchMethods();
    // Set last: until then SetBaseClass and AddInterface refuse this class, so nobody copies a
    // half-filled table.
    m_flagInitialized = 1;
}

// Filled in by bound classes such as ODArrayBufferClass; the default adds nothing to what the base
// passed on.
void ODClass::DefineMembers(ODContext*) {}

void ODClass::CompleteDefinition(ODContext*) {}

// The new object is a duplicate of the prototype, or an empty dynamic object when there is none.
// Without a constructor or a context it is returned as it is and the arguments are ignored.
ODObject* ODClass::NewInstance(ODContext* pContext, ODObject* pArguments) {
    ODObject* pObject = m_pPrototype != nullptr ? m_pPrototype->Duplicate(pContext)
                                                : new ODDynamicObject(this, typeDynamicObject);
    if (pObject == nullptr || m_pConstructor == nullptr || pContext == nullptr) {
        return pObject;
    }
    bool bMatched = false;
    ODObject* pResult =
        pContext->CallFunctionWithArray(m_pConstructor, pObject, pArguments, 0, &bMatched);
    // A mismatch is an error only when arguments were given: a class whose sole constructor takes
    // an int can still be created with none, and then keeps the prototype's values.
    if (!bMatched && pArguments != nullptr && pArguments->GetElementCount() >= 1) {
        Raise(pContext, u"構築関数の呼び出しで引数がプロトタイプに一致しません");
    }
    // A constructor that returns an object replaces the instance, whose count is given back. The
    // context cannot be null here, since that case has returned above.
    if (pResult != nullptr) {
        pContext->ReleaseObject(pObject);
        return pResult;
    }
    return pObject;
}

// A variable of this class starts as a pointer to nothing that still carries the class as its
// declared type.
ODObject* ODClass::NewDefaultValue(ODContext* pContext) {
    return pContext != nullptr ? pContext->NewPointer(nullptr, this) : nullptr;
}

// Null and a pointer to nothing count as instances of every class. Otherwise the object behind the
// pointer decides, and one without a class is an instance of none.
bool ODClass::IsInstance(ODObject* pObject, int32_t) {
    if (pObject == nullptr) {
        return true;
    }
    ODObject* pTarget = pObject->Dereference();
    if (pTarget == nullptr) {
        return true;
    }
    ODClass* pClass = pTarget->m_pClass;
    return pClass != nullptr && pClass->IsDerivedFrom(this);
}

// With a context, a null input gives a new pointer to nothing of this class, so a null result
// means that the object is of another class. On success the target itself is returned with one
// more count, not the pointer that led to it.
ODObject* ODClass::CastInstance(ODContext* pContext, ODObject* pObject, int32_t) {
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        return pContext != nullptr ? pContext->NewPointer(nullptr, this) : nullptr;
    }
    ODClass* pClass = pTarget->m_pClass;
    if (pClass != nullptr && pClass->IsDerivedFrom(this)) {
        ODObject::AddRef(pTarget);
        return pTarget;
    }
    return nullptr;
}

// ------------------------------------------------------- declaration texts

void ODClass::AppendAttributeText(SString& strText, uint32_t nAttributes) {
    switch (nAttributes & attrAccessMask) {
        case attrPrivate:
            strText.AppendText(u"private");
            break;
        case attrProtected:
            strText.AppendText(u"protected");
            break;
        default:
            strText.AppendText(u"public");
            break;
    }
    static constexpr struct {
        uint32_t nBit;
        const char16_t* pwszText;
    } kModifiers[] = {{attrStatic, u" static"},
                      {attrAbstract, u" abstract"},
                      {attrConst, u" const"},
                      {attrNative, u" native"},
                      {attrSynchronized, u" synchronized"}};
    // The words follow the order of the table, whatever the bits: attrPrivate with attrConst and
    // attrStatic gives "private static const".
    for (const auto& modifier : kModifiers) {
        if ((nAttributes & modifier.nBit) != 0) {
            strText.AppendText(modifier.pwszText);
        }
    }
}

namespace {

void AppendClassName(SString& strText, const ODClass* pClass) {
    strText.Append(pClass->GetFullName());
}

bool IsArrayClass(const ODClass* pClass) {
    return pClass->IsDerivedFromName(u"Array");
}

}  // namespace

// Writes one member without its closing semicolon, which WriteMemberEntries adds. A nested class
// writes its whole declaration, a function one line per overload, a pointer its declared class and
// target, and any other value its text. The guard bounds classes nested in classes.
void ODClass::AppendMemberEntry(ODContext* pContext, SString& strText, const SString& strName,
                                ODObject* pValue, uint32_t nExtraAttributes) {
    if (pValue == nullptr) {
        return;
    }
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return;
    }
    if (IsClassObject(pValue)) {
        static_cast<ODClass*>(pValue)->WriteDeclaration(pContext, strText);
        return;
    }
    uint32_t nAttributes = pValue->m_attributes | nExtraAttributes;
    if (IsFunctionObject(pValue)) {
        auto* pFunction = static_cast<ODFunctionObject*>(pValue);
        for (uint32_t i = 0; i < pFunction->GetPrototypeCount(); ++i) {
            const ODFunctionPrototype* pPrototype = pFunction->GetPrototype(i);
            if (i != 0) {
                strText.AppendText(u" ;\r\n");
            }
            // Started afresh for each overload, so that the synchronized or const flag of one does
            // not show up on the next.
            uint32_t nWords = nAttributes;
            if ((pPrototype->m_flags & ODFunctionPrototype::flagSynchronized) != 0) {
                nWords |= attrSynchronized;
            }
            if ((pPrototype->m_flags & ODFunctionPrototype::flagConst) != 0) {
                nWords |= attrConst;
            }
            AppendAttributeText(strText, nWords);
            strText.AppendChar(u' ');
            if (pPrototype->m_pReturnClass != nullptr) {
                AppendClassName(strText, pPrototype->m_pReturnClass);
            } else {
                strText.AppendText(u"void");
            }
            strText.AppendChar(u' ');
            strText.Append(strName);
            strText.AppendText(u"( ");
            SString strArguments;
            pPrototype->GetArgumentText(strArguments);
            strText.Append(strArguments);
            strText.AppendText(u" )");
        }
        return;
    }
    if (pValue->m_idType == typePointer) {
        auto* pPointer = static_cast<ODPointer*>(pValue);
        // A pointer without a declared class has no type to print here and goes on to the general
        // form below.
        if (pPointer->m_declaredClass != nullptr) {
            AppendAttributeText(strText, nAttributes);
            strText.AppendChar(u' ');
            AppendClassName(strText, pPointer->m_declaredClass);
            strText.AppendChar(u' ');
            strText.Append(strName);
            // A target that is a string is written as a quoted, escaped literal, and any other
            // object only as "new" with its class, since its content has no short text. Array
            // classes get no parentheses.
            ODObject* pTarget = pPointer->m_target;
            if (pTarget == nullptr) {
                strText.AppendText(u" = null");
            } else if (pTarget->IsString()) {
                SString strValue;
                pTarget->ToString(strValue);
                SString strEscaped;
                SSystem::vslEscapeText(strEscaped, strValue.GetText());
                strText.AppendText(u" = \"");
                strText.Append(strEscaped);
                strText.AppendChar(u'"');
            } else if (pTarget->m_pClass != nullptr) {
                strText.AppendText(u" = new ");
                AppendClassName(strText, pTarget->m_pClass);
                if (!IsArrayClass(pTarget->m_pClass)) {
                    strText.AppendText(u"()");
                }
            }
            return;
        }
    }
    SString strValue;
    // A value that has no class or cannot give a text leaves the entry empty.
    if (pValue->m_pClass != nullptr && pValue->ToString(strValue)) {
        AppendAttributeText(strText, nAttributes);
        strText.AppendChar(u' ');
        AppendClassName(strText, pValue->m_pClass);
        strText.AppendChar(u' ');
        strText.Append(strName);
        strText.AppendText(u" = ");
        strText.Append(strValue);
    }
}

void ODClass::WriteMemberEntries(ODContext* pContext, SString& strText,
                                 const ODMemberArray& members, uint32_t nExtraAttributes) {
    for (uint32_t i = 0; i < members.GetCount(); ++i) {
        const ODMember* pRecord = members.GetAt(i);
        if (pRecord == nullptr || pRecord->m_strName.IsEmpty() || pRecord->m_pValue == nullptr) {
            continue;
        }
        SString strEntry;
        AppendMemberEntry(pContext, strEntry, pRecord->m_strName, pRecord->m_pValue,
                          nExtraAttributes);
        // Every line of the entry is indented by one tab.
        strText.AppendChar(u'\t');
        const char16_t* p = strEntry.GetText();
        uint32_t nLength = strEntry.GetLength();
        uint32_t nStart = 0;
        for (uint32_t k = 0; k < nLength; ++k) {
            // A tab follows each line break except one that ends the entry. For "a\r\nb" the break
            // is at k = 2, so three units and a tab are copied, and "b" follows after the loop.
            // Nested classes pass through here once per level and so gain one tab per level.
            if (p[k] == u'\n' && k + 1 < nLength) {
                strText.AppendText(p + nStart, static_cast<int>(k + 1 - nStart));
                strText.AppendChar(u'\t');
                nStart = k + 1;
            }
        }
        strText.AppendText(p + nStart, static_cast<int>(nLength - nStart));
        strText.AppendText(u" ;\r\n");
    }
}

// Calls itself for nested classes through the static members, which is why it takes a nesting
// guard; at the cap nothing is written for that class.
void ODClass::WriteDeclaration(ODContext* pContext, SString& strText) {
    ODNestingGuard guard;
    if (!guard.IsEntered()) {
        return;
    }
    strText.AppendText(u"class ");
    strText.Append(m_strClassName);
    if (m_pBaseClass != nullptr) {
        strText.AppendText(u"\textends ");
        AppendClassName(strText, m_pBaseClass);
    }
    if (m_interfaces.GetLength() != 0) {
        strText.AppendText(u"\timplements ");
        for (uint32_t i = 0; i < m_interfaces.GetLength(); ++i) {
            if (i != 0) {
                strText.AppendText(u", ");
            }
            AppendClassName(strText, m_interfaces[i]);
        }
    }
    strText.AppendText(u"\r\n{\r\n");
    WriteStaticMemberDeclarations(pContext, strText);
    WriteInstanceMemberDeclarations(pContext, strText);
    WriteMethodDeclarations(pContext, strText);
    strText.AppendText(u"\r\n}");
}

void ODClass::WriteStaticMemberDeclarations(ODContext* pContext, SString& strText) {
    // The static word is added here because standing in this table is what makes a member static,
    // whether or not its value carries the attribute.
    WriteMemberEntries(pContext, strText, m_members, attrStatic);
}

void ODClass::WriteInstanceMemberDeclarations(ODContext* pContext, SString& strText) {
    // The prototype began as a copy of the base's, so inherited variables are listed as well. The
    // two object kinds keep their members in separate fields, hence the two casts.
    if (auto* pGeneric = vslDynamicCast<ODGenericObject>(m_pPrototype)) {
        WriteMemberEntries(pContext, strText, pGeneric->m_members, 0);
    } else if (auto* pDynamic = vslDynamicCast<ODDynamicObject>(m_pPrototype)) {
        WriteMemberEntries(pContext, strText, pDynamic->m_members, 0);
    }
}

void ODClass::WriteMethodDeclarations(ODContext* pContext, SString& strText) {
    // The table also holds the functions taken from the base, so they are listed too. It is read
    // as it stands, without making own copies of shared methods.
    WriteMemberEntries(pContext, strText, m_methods, 0);
}

}  // namespace Ondrel
