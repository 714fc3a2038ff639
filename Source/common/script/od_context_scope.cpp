// The execution context's scope stack and name lookup, class paths, the
// error channel's source positions and reports, the host's entry points
// for texts and reported calls, abortable waits, the call-stack dump and
// the text helpers.

#include <atomic>
#include <new>
#include <type_traits>

#include "common/script/od_arg_list.h"
#include "common/script/od_class.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_member_array.h"
#include "common/script/od_name_cache.h"
#include "common/script/od_nesting.h"
#include "common/script/od_script.h"
#include "common/script/od_structure.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_file_interface.h"
#include "platform/core/page_memory.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_stopwatch.h"
#include "common/system/s_string.h"
#include "common/system/s_string_format.h"
#include "common/system/s_synchronism.h"
#include "platform/thread/thread.h"

namespace Ondrel {

using SSystem::SString;

namespace {

// Keeps the stack of scopes of a running script and resolves names through it from the top entry
// down to the nearest function frame. A successful search can leave a note in a lazily made cache,
// and later lookups check that note against the live tables before trusting it. The marks set when
// an entry is pushed, and updated when a variable is defined, keep that check cheap. Texts and
// reported calls push a function frame, run, report a pending exception if a tracer was given, and
// then pop the frame. A pushed entry owns its references, and PopScope gives them back.
void WriteAscii(SSystem::SOutputStream* pStream, const char* psz) {
    uint32_t n = 0;
    while (psz[n] != '\0') {
        ++n;
    }
    pStream->Write(psz, n);
}

void WriteUtf8(SSystem::SOutputStream* pStream, const SString& strText) {
    SSystem::SArray<uint8_t> bytes;
    const uint8_t* p = strText.ToAnsi(bytes);
    // The length comes from the conversion buffer and not from the string, so a null result or an
    // empty buffer writes nothing.
    if (p != nullptr && bytes.GetLength() != 0) {
        pStream->Write(p, bytes.GetLength());
    }
}

// A name of a class path: anything but blanks, control characters and the
// ASCII punctuation.
bool IsNameUnit(char16_t c) {
    if (c <= 32) {
        return false;
    }
    // Units from 0x80 up pass without being decoded, so Japanese names and both halves of a
    // surrogate pair count as parts of a name.
    if (c >= 0x80) {
        return true;
    }
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
           c == u'_' || c == u'$';
}

// The text is exactly the constant (both end at the same place).
bool IsConstantText(const char16_t* pwsz, const char16_t* pwszConstant) {
    uint32_t i = 0;
    // The loop cannot run past the end of the text, because its terminator differs from the
    // constant's next unit. For "nul" it stops at 3, where the constant still has a unit, and for
    // "nullx" it stops at 4, where the text still has one; both give false.
    while (pwszConstant[i] != 0 && pwsz[i] == pwszConstant[i]) {
        ++i;
    }
    return pwszConstant[i] == 0 && pwsz[i] == 0;
}

// "null", "true", "false" or "undefined", told apart by the first unit.
bool IsConstantNameText(const char16_t* pwsz) {
    switch (pwsz[0]) {
        case u'n':
            return IsConstantText(pwsz, u"null");
        case u't':
            return IsConstantText(pwsz, u"true");
        case u'f':
            return IsConstantText(pwsz, u"false");
        case u'u':
            return IsConstantText(pwsz, u"undefined");
        default:
            return false;
    }
}

// The shared procedure of GetErrorSource and GetCurrentSource.
int32_t SourceOf(ODContext* pContext, ODParenthesis* pGroup, int32_t iPosition,
                 SString& strFileName, SString& strLine, int32_t& iOut, int32_t& nLine) {
    strFileName.Resize(0);
    strLine.Resize(0);
    iOut = iPosition;
    nLine = 0;
    ODScript* pScript = pContext->FindScript(pGroup);
    if (pScript == nullptr) {
        return 1;
    }
    strFileName = pScript->m_strFileName;
    const char16_t* pText = pScript->m_strSource.GetText();
    const auto nLength = static_cast<int32_t>(pScript->m_strSource.GetLength());
    // Positions outside the text are clipped to it.
    int32_t iAt = iPosition < 0 ? 0 : (iPosition > nLength ? nLength : iPosition);
    iOut = iAt;
    int32_t nBreaks = 0;
    int32_t iLineStart = 0;
    // Counts the breaks before the position and notes where the last one ends. CR, LF and CR LF
    // count as one break apiece: in "a\r\nb" with position 3, the CR at 1 also takes the LF at 2,
    // so the line starts at 3 and its number is 2.
    for (int32_t i = 0; i < iAt; ++i) {
        if (pText[i] == u'\r') {
            if (i + 1 < iAt && pText[i + 1] == u'\n') {
                ++i;
            }
            ++nBreaks;
            iLineStart = i + 1;
        } else if (pText[i] == u'\n') {
            ++nBreaks;
            iLineStart = i + 1;
        }
    }
    // A CR just before the position whose LF follows it belongs to the same
    // break; the line then starts after the LF.
    if (iLineStart < nLength && iLineStart > 0 && pText[iLineStart - 1] == u'\r' &&
        pText[iLineStart] == u'\n') {
        // In "a\r\nb" with position 2, the scan sees the CR but not the LF and leaves the start at
        // 2. Without this step the line's text would be empty, since its end is searched from the
        // LF itself; with it the text is "b".
        ++iLineStart;
    }
    int32_t iLineEnd = iLineStart;
    while (iLineEnd < nLength && pText[iLineEnd] != u'\r' && pText[iLineEnd] != u'\n') {
        ++iLineEnd;
    }
    // Blanks and control characters are cut from the end of the line only. The indentation stays,
    // so a column counted from the line's start still fits the text.
    while (iLineEnd > iLineStart && pText[iLineEnd - 1] <= 32) {
        --iLineEnd;
    }
    strLine.AssignText(pText + iLineStart, iLineEnd - iLineStart);
    nLine = nBreaks + 1;
    return 0;
}

}  // namespace

// --- scope stack ---

void ODContext::PushScope(ODObject* pThis, ODObject* pScope, int32_t nAccess,
                          uint8_t flagFunctionFrame, ODFunctionPrototype* pPrototype) {
    // A null this-object leaves the current one in force. The reference added here belongs to
    // m_this; the one the caller hands over goes into the entry, so one object is held twice and
    // PopScope has to release it twice.
    if (pThis != nullptr) {
        ODObject::AddRef(pThis);
        ODObject* pOld = m_this;
        // m_this is changed before the old object is released, so whatever that release sets off
        // does not meet the old pointer in m_this.
        m_this = pThis;
        ReleaseObject(pOld);
    }
    m_scopes.AddElement(
        ScopeEntry{pPrototype, flagFunctionFrame, pScope, pThis, nAccess, ++m_nScopeSerial});
    // The mark is derived partly from the entry below, so it is made once the new entry stands at
    // its place. The remembered lookups read these marks without checking that they were set.
    MarkScopeEntry(m_scopes.GetLength() - 1);
}

void ODContext::PopScope() {
    uint32_t nCount = m_scopes.GetLength();
    if (nCount == 0) {
        return;
    }
    // The entry is copied and taken off the stack before anything is released, so that code run by
    // a release sees the stack without it.
    ScopeEntry entry = m_scopes[nCount - 1];
    m_scopes.SetCount(nCount - 1);
    // This release gives back the reference of m_this, and only if the entry's object is still the
    // current one. The entry's own reference follows further down.
    if (entry.m_pThis != nullptr && entry.m_pThis == m_this) {
        m_this = nullptr;
        ReleaseObject(entry.m_pThis);
    }
    ReleaseObject(entry.m_pScope);
    ReleaseObject(entry.m_pThis);
    // The nearest this-object below, never across a function frame.
    for (uint32_t i = nCount - 1; i-- > 0;) {
        // The this-object is tested before the frame flag, so a function frame's own object still
        // counts while those below the frame do not. With a frame holding A, an entry without an
        // object and a popped entry holding B, the walk passes the middle entry and restores A.
        const ScopeEntry& below = m_scopes[i];
        if (below.m_pThis != nullptr) {
            if (below.m_pThis != m_this) {
                ODObject::AddRef(below.m_pThis);
                ODObject* pOld = m_this;
                m_this = below.m_pThis;
                ReleaseObject(pOld);
            }
            break;
        }
        if (below.m_flagFunctionFrame != 0) {
            break;
        }
    }
}

ODNamespace* ODContext::CaptureScope() {
    uint32_t nCount = m_scopes.GetLength();
    if (nCount == 0) {
        return nullptr;
    }
    // Goes down to the nearest function frame, or to entry 0 if there is none, so that the
    // captured names reach exactly as far as LookupNameKeyed would search.
    uint32_t iFirst = nCount - 1;
    while (iFirst > 0 && m_scopes[iFirst].m_flagFunctionFrame == 0) {
        --iFirst;
    }
    const ScopeEntry& top = m_scopes[nCount - 1];
    // A single entry without a this-object needs no chain: its scope is handed out itself, with a
    // reference added, or null if it has none. A scope that is not an ODNamespace cannot be
    // returned as one and is wrapped by the loop below.
    if (iFirst == nCount - 1 && top.m_pThis == nullptr) {
        auto* pScope = vslDynamicCast<ODNamespace>(top.m_pScope);
        if (pScope != nullptr || top.m_pScope == nullptr) {
            ODObject::AddRef(pScope);
            return pScope;
        }
    }
    ODNamespace* pChain = nullptr;
    // Built from the frame upwards, so the last scope added, the innermost one, becomes the head.
    // Within an entry the this-object goes in first and so lies behind the scope, which matches
    // the search order of LookupNameKeyed. A frame with scope S0 and object T0 under a block with
    // S1 gives S1, S0, T0.
    for (uint32_t i = iFirst; i < nCount; ++i) {
        const ScopeEntry& entry = m_scopes[i];
        if (entry.m_pThis != nullptr) {
            pChain = NewScope(entry.m_pThis, entry.m_nAccessLevel, pChain);
        }
        if (entry.m_pScope != nullptr) {
            pChain = NewScope(entry.m_pScope, entry.m_nAccessLevel, pChain);
        }
    }
    return pChain;
}

ODNamespace* ODContext::NewScope(ODObject* pObject, int32_t nAccess, ODNamespace* pParent) {
    ODObject* pPooled = TakePooled(ODObject::typeNamespace);
    if (pPooled != nullptr) {
        auto* pScope = static_cast<ODNamespace*>(pPooled);
        pScope->SetScope(pObject, nAccess, pParent);
        return pScope;
    }
    return new ODNamespace(pObject, nAccess, pParent, nullptr);
}

ODNamespace* ODContext::NewLocalScope() {
    ODObject* pPooled = TakePooled(ODObject::typeNamespace);
    if (pPooled != nullptr) {
        // A pooled scope is handed out without SetScope, so this relies on the pool giving back
        // namespaces that are already empty. With members or an outer scope left in it,
        // MarkScopeEntry would not take it for a local scope.
        return static_cast<ODNamespace*>(pPooled);
    }
    return new ODNamespace(nullptr, 0, nullptr, nullptr);
}

ODObject* ODContext::NewObject(const char16_t* pwszClass) {
    // Class paths; type texts come with the type expressions.
    ODClass* pClass = FindClass(pwszClass);
    return pClass != nullptr ? pClass->NewInstance(this, nullptr) : nullptr;
}

ODPointer* ODContext::NewObjectPointer(const char16_t* pwszClass) {
    ODClass* pClass = FindClass(pwszClass);
    ODObject* pObject = pClass != nullptr ? pClass->NewInstance(this, nullptr) : nullptr;
    // The new instance's reference passes to the pointer, so it is not released here. The class
    // found by name also becomes the pointer's declared class.
    return pObject != nullptr ? NewPointer(pObject, pClass) : nullptr;
}

ODObject* ODContext::LookupName(const char16_t* pwszName) {
    // The address of the name serves as the cache key. A key that matches proves nothing about the
    // text, as a buffer can be filled anew, so the remembered lookups compare the text as well.
    return LookupNameKeyed(pwszName, pwszName);
}

ODObject* ODContext::LookupNameKeyed(const void* pKey, const char16_t* pwszName) {
    // The three notes are tried before the full search, and null from them means no more than that
    // the note cannot be used. The caller is owed a reference: the global lookup has already added
    // one under its lock, while the other two return borrowed values and get theirs here.
    if (m_pNameCache != nullptr) {
        if (ODObject* pRemembered = LookupRemembered(pKey, pwszName)) {
            ODObject::AddRef(pRemembered);
            return pRemembered;
        }
        if (ODObject* pGlobal = LookupRememberedGlobal(pKey, pwszName)) {
            return pGlobal;
        }
        if (ODObject* pMember = LookupRememberedMember(pKey, pwszName)) {
            ODObject::AddRef(pMember);
            return pMember;
        }
    }
    // A constant name that no table has ever held, met where every scope
    // searched is a table, is found in none (and a search that finds
    // nothing changes nothing).
    if (pwszName != nullptr && IsConstantNameText(pwszName) &&
        !ODMemberArray::HasMadeConstantName() && ScopesSearchTablesOnly()) {
        return nullptr;
    }
    for (uint32_t i = m_scopes.GetLength(); i-- > 0;) {
        // The entry is copied because a member lookup or an error may run code that pushes scopes,
        // and a reference into the array would not survive its growth.
        const ScopeEntry entry = m_scopes[i];
        ODObject* pScope = entry.m_pScope;
        // The low two bits of the entry's access level are what counts, a value from 0 to 3. A
        // level of 5 gives 1, which reaches members of access 0 and 1 and is refused those of 2
        // and 3.
        const auto nLevel = static_cast<uint32_t>(entry.m_nAccessLevel) & 3;
        if (pScope != nullptr) {
            ODObject* pValue = pScope->GetMember(this, pwszName);
            if (pValue != nullptr) {
                if (nLevel >= pValue->GetAccess()) {
                    // Globals get a note of their own kind, since the machine's table is read
                    // under the global lock and checked by its version, which the note for a local
                    // variable does without.
                    if (pScope == m_vm && m_vm != nullptr) {
                        RememberGlobal(pKey, pwszName, i);
                    } else {
                        RememberLookup(pKey, pwszName, i);
                    }
                    return pValue;
                }
                // A member that is found but refused ends the search with an error. Going on
                // outwards would let an outer variable of the same name silently take the place of
                // the private one.
                ReleaseObject(pValue);
                SString strMessage(pwszName);
                strMessage.AppendText(u" はプライベートなメンバ参照です");
                ThrowError(strMessage.GetText());
                return nullptr;
            }
            ODObject* pMethod = ODObject::FindClassMethod(pScope->GetClass(), pwszName);
            if (pMethod != nullptr) {
                if (nLevel < pMethod->GetAccess()) {
                    ReleaseObject(pMethod);
                    SString strMessage(pwszName);
                    strMessage.AppendText(u" はプライベートなメソッド参照です");
                    ThrowError(strMessage.GetText());
                    return nullptr;
                }
                // A method says nothing about the object it was found through, so that object is
                // recorded as the member owner, with a reference added for it. Methods get no note
                // in the cache and are searched for anew at the next lookup.
                ODObject::AddRef(pScope);
                ReplaceMemberOwner(pScope);
                return pMethod;
            }
        }
        // The this-object comes after the scope of the same entry, so a local variable hides a
        // member of the same name. There is no access check on this path.
        if (entry.m_pThis != nullptr) {
            ODObject* pValue = entry.m_pThis->GetMember(this, pwszName);
            if (pValue != nullptr) {
                RememberMember(pKey, pwszName, i);
                return pValue;
            }
            ODObject* pMethod = ODObject::FindClassMethod(entry.m_pThis->GetClass(), pwszName);
            if (pMethod != nullptr) {
                ODObject::AddRef(entry.m_pThis);
                ReplaceMemberOwner(entry.m_pThis);
                return pMethod;
            }
        }
        // Tested after the entry's own scope and object, so a function sees both of these but
        // nothing of its caller's entries.
        if (entry.m_flagFunctionFrame != 0) {
            return nullptr;
        }
    }
    return nullptr;
}

// --- remembered name resolution ---

namespace {

bool IsPlainScope(ODObject* pObject) {
    // The runtime class has to be exactly this one. A derived kind may look members up in its own
    // way, and the caches assume a plain search of the member table.
    return pObject != nullptr && pObject->GetRuntimeClass() == &ODNamespace::m_RuntimeClass;
}

bool SameText(const SString& str, const char16_t* pwsz) {
    const char16_t* p = str.GetText();
    const uint32_t n = str.GetLength();
    for (uint32_t i = 0; i < n; ++i) {
        if (p[i] != pwsz[i]) {
            return false;
        }
    }
    return pwsz[n] == 0;
}

// The value of the record at a remembered index while that record still has
// the name and a value; null otherwise.
ODObject* RememberedValue(const ODMemberArray& members, uint32_t iRecord, const char16_t* pwsz) {
    // The table may have become shorter, or its records may have moved, since the index was noted;
    // both the range and the name are therefore tested. The value returned is borrowed from the
    // table.
    if (iRecord >= members.GetCount()) {
        return nullptr;
    }
    const ODMember* pRecord = members.GetAt(iRecord);
    return pRecord->m_pValue != nullptr && SameText(pRecord->m_strName, pwsz) ? pRecord->m_pValue
                                                                              : nullptr;
}

// A name whose class path reading takes it whole, so that FindClass of it
// depends on the machine's two tables only.
bool IsPlainName(const char16_t* pwsz, uint32_t& nLength) {
    uint32_t n = 0;
    while (pwsz[n] != 0) {
        // The length limit matches the room KeepMemo needs in a memo: a name of exactly
        // kMaxClassNameLength units is accepted and one more unit refuses it. Dots, colons and
        // blanks are refused too, so a class path does not count as plain.
        if (!IsNameUnit(pwsz[n]) || n >= ODNameCache::kMaxClassNameLength) {
            return false;
        }
        ++n;
    }
    nLength = n;
    return n != 0;
}

// Whether a memo of a class name answers for pwszName under these versions
// (taken in line: a native that makes a structure record asks it per call).
__attribute__((always_inline)) inline bool MemoAnswers(const ODNameCache::ClassMiss& memo,
                                                       const char16_t* pwszName,
                                                       const ODVirtualMachine* pVM,
                                                       uint32_t nGlobals, uint32_t nClasses) {
    // An entry made of zero bits has a null key, and as the callers pass no null name here, it
    // cannot answer by accident.
    if (memo.m_pKey != pwszName || memo.m_pVM != pVM || memo.m_nGlobalsVersion != nGlobals ||
        memo.m_nClassesVersion != nClasses) {
        return false;
    }
    // The same address may hold another text by now, so the units are compared as well. A shorter
    // name stops the loop at its terminator, because the kept text contains no zero unit.
    uint32_t i = 0;
    while (i < memo.m_nLength && memo.m_text[i] == pwszName[i]) {
        ++i;
    }
    return i == memo.m_nLength && pwszName[i] == 0;
}

// Notes pClass as the answer for pwszName, when the name is plain enough to
// be kept whole.
void KeepMemo(ODNameCache::ClassMiss& memo, const char16_t* pwszName, ODVirtualMachine* pVM,
              uint32_t nGlobals, uint32_t nClasses, ODClass* pClass) {
    // A name that is not plain leaves the memo as it was, and its old answer stays valid for its
    // old name. A null class may be kept as well, which then stands for a name that was not found.
    uint32_t nLength = 0;
    if (!IsPlainName(pwszName, nLength)) {
        return;
    }
    memo.m_pClass = pClass;
    memo.m_pKey = pwszName;
    memo.m_pVM = pVM;
    memo.m_nGlobalsVersion = nGlobals;
    memo.m_nClassesVersion = nClasses;
    memo.m_nLength = nLength;
    for (uint32_t i = 0; i < nLength; ++i) {
        memo.m_text[i] = pwszName[i];
    }
}

}  // namespace

ODNameCache* ODNameCache::Create() {
    static_assert(std::is_trivially_default_constructible_v<ODNameCache>,
                  "a new cache is made of zero bits, without a constructor");
    if (void* pPages = Platform::PageAllocateUntouched(sizeof(ODNameCache))) {
        // Default-initialised: nothing is written, the pages stay zero.
        auto* pCache = new (pPages) ODNameCache;
        // Tells Destroy which way the cache was allocated; pages handed to delete, or a heap
        // object handed to PageFree, would corrupt the allocator.
        pCache->m_bPages = true;
        return pCache;
    }
    return new ODNameCache();  // value-initialised: every entry empty
}

void ODNameCache::Destroy(ODNameCache* pCache) {
    if (pCache == nullptr) {
        return;
    }
    if (pCache->m_bPages) {
        Platform::PageFree(pCache, sizeof(ODNameCache));
    } else {
        delete pCache;
    }
}

ODClass* ODContext::FindClassCached(const char16_t* pwszName) {
    // Without a machine there are no table versions to test a memo against, so the search is made
    // in full each time.
    if (m_vm == nullptr || pwszName == nullptr) {
        return FindClass(pwszName);
    }
    if (m_pNameCache == nullptr) {
        m_pNameCache = ODNameCache::Create();
    }
    ODNameCache::ClassMiss& slot = m_pNameCache->m_classMisses[ODNameCache::SlotOf(pwszName)];
    // Read before the search: a change made meanwhile makes the entry fail
    // its next check.
    const uint32_t nGlobals = m_vm->m_members.GetVersion();
    const uint32_t nClasses = m_vm->m_classTable.GetVersion();
    if (MemoAnswers(slot, pwszName, m_vm, nGlobals, nClasses)) {
        return slot.m_pClass;
    }
    // A search without result is kept like any other, so a missing class costs one search until
    // one of the two tables changes its version. Names that fall on the same slot replace one
    // another.
    ODClass* pClass = FindClass(pwszName);
    KeepMemo(slot, pwszName, m_vm, nGlobals, nClasses, pClass);
    return pClass;
}

ODStructuredPointerClass* ODContext::FindStructureCached(const char16_t* pwszName) {
    if (m_vm == nullptr || pwszName == nullptr) {
        ODClass* pClass = FindClass(pwszName);
        return pClass != nullptr ? vslDynamicCast<ODStructuredPointerClass>(pClass) : nullptr;
    }
    // Read before the search, as FindClassCached reads them.
    const uint32_t nGlobals = m_vm->m_members.GetVersion();
    const uint32_t nClasses = m_vm->m_classTable.GetVersion();
    if (m_pNameCache != nullptr &&
        MemoAnswers(m_pNameCache->m_recordStructure, pwszName, m_vm, nGlobals, nClasses)) {
        // The plain cast is enough, because the memo is written only after the dynamic cast below
        // has succeeded. This one memo spares a repeated request both the slot search and that
        // cast.
        return static_cast<ODStructuredPointerClass*>(m_pNameCache->m_recordStructure.m_pClass);
    }
    ODClass* pClass = FindClassCached(pwszName);
    ODStructuredPointerClass* pStructure =
        pClass != nullptr ? vslDynamicCast<ODStructuredPointerClass>(pClass) : nullptr;
    // On a first call the cache was made by FindClassCached just above, so it can be used at once.
    // A class that is no structure is not kept here, since the cast above would then be wrong.
    if (pStructure != nullptr && m_pNameCache != nullptr) {
        KeepMemo(m_pNameCache->m_recordStructure, pwszName, m_vm, nGlobals, nClasses, pStructure);
    }
    return pStructure;
}

ODClass* ODContext::FindMachineClassCached(const char16_t* pwszName) {
    uint32_t nLength = 0;
    // A name such as "A.B" goes to the machine as a whole. The context's own FindClass would go on
    // to read it as member B of class A and could find a class this method is not meant to give.
    if (m_vm != nullptr && pwszName != nullptr && !IsPlainName(pwszName, nLength)) {
        return m_vm->FindClass(pwszName);
    }
    // A plain name's class path is the name alone: the context's FindClass
    // of it is the machine's.
    return FindClassCached(pwszName);
}

void ODContext::MarkScopeEntry(uint32_t i) {
    ScopeEntry& entry = m_scopes[i];
    ODObject* pScope = entry.m_pScope;
    entry.m_bNamespace = IsPlainScope(pScope);
    entry.m_bLocalScope = false;
    if (entry.m_bNamespace) {
        auto* pLocal = static_cast<ODNamespace*>(pScope);
        // The scope has to be empty at this moment: the entry's name bits start at zero, so
        // members already in the table would not show in them and could be overlooked by the
        // remembered lookups.
        entry.m_bLocalScope = pLocal->m_pObject == nullptr && pLocal->m_pOuter == nullptr &&
                              pLocal->m_pClass == nullptr && pLocal->m_members.GetCount() == 0;
        entry.m_nKnownVersion = pLocal->m_members.GetVersion();
    }
    const bool bPlain =
        entry.m_pThis == nullptr && entry.m_flagFunctionFrame == 0 && entry.m_bLocalScope;
    entry.m_nNameBits = 0;
    // The floor is the index just above the topmost entry that is not plain. With entries frame,
    // local, object, local, local the floors are 1, 1, 3, 3, 3. A name found at level 2 passes the
    // test of the top floor against level + 1, since 3 is not above 3; one found at level 1 fails,
    // as the object lies in between.
    entry.m_nNonPlainFloor = !bPlain ? i + 1 : (i != 0 ? m_scopes[i - 1].m_nNonPlainFloor : 0);
}

namespace {

// An object whose member lookup (GetMember) reads member tables only: a
// plain object, the machine (its global table), a plain scope over such
// objects and scopes, or a class (a scope, then its bases and interfaces;
// no class kind has a lookup of its own). Depth-bounded: deeper chains are
// simply not taken as such.
bool LooksUpTablesOnly(ODObject* pObject, const ODVirtualMachine* pVM, int32_t nDepth) {
    if (pObject == pVM) {
        return true;
    }
    // The depth starts at 0, so objects down to depth 8 are examined. A cycle among outer scopes
    // or bases ends here as well, and the false it gives costs the caller no more than the full
    // search.
    if (nDepth > 8) {
        return false;
    }
    const VSLRuntimeClass* pKind = pObject->GetRuntimeClass();
    if (pKind == &ODGenericObject::m_RuntimeClass) {
        return true;
    }
    // Classes are recognised by their type id, as their runtime classes differ, while a namespace
    // has to match its runtime class exactly. Past this test both can be read as an ODNamespace.
    const bool bClass = pObject->m_idType == ODObject::typeClass;
    if (!bClass && pKind != &ODNamespace::m_RuntimeClass) {
        return false;
    }
    auto* pScope = static_cast<ODNamespace*>(pObject);
    if (pScope->m_pObject != nullptr && !LooksUpTablesOnly(pScope->m_pObject, pVM, nDepth + 1)) {
        return false;
    }
    if (pScope->m_pOuter != nullptr && !LooksUpTablesOnly(pScope->m_pOuter, pVM, nDepth + 1)) {
        return false;
    }
    if (bClass) {
        auto* pClass = static_cast<ODClass*>(pObject);
        if (pClass->m_pBaseClass != nullptr &&
            !LooksUpTablesOnly(pClass->m_pBaseClass, pVM, nDepth + 1)) {
            return false;
        }
        for (ODClass* pInterface : pClass->m_interfaces) {
            if (pInterface != nullptr && !LooksUpTablesOnly(pInterface, pVM, nDepth + 1)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool ODContext::ScopesSearchTablesOnly() const {
    // A class's methods are found in its own table by the installed
    // services; other services might answer otherwise.
    if (!ODClass::AreServicesInstalled()) {
        return false;
    }
    // Walks the same entries as LookupNameKeyed and stops at the same frame. If the two differed,
    // a constant name could be declared missing although a scope left out here answers for it.
    for (uint32_t i = m_scopes.GetLength(); i-- > 0;) {
        const ScopeEntry& entry = m_scopes[i];
        if (entry.m_pScope != nullptr && !LooksUpTablesOnly(entry.m_pScope, m_vm, 0)) {
            return false;
        }
        if (entry.m_pThis != nullptr && !LooksUpTablesOnly(entry.m_pThis, m_vm, 0)) {
            return false;
        }
        if (entry.m_flagFunctionFrame != 0) {
            break;
        }
    }
    return true;
}

ODObject* ODContext::LookupRemembered(const void* pKey, const char16_t* pwszName) {
    const ODNameCache::Variable& slot = m_pNameCache->m_variables[ODNameCache::SlotOf(pKey)];
    const uint32_t nCount = m_scopes.GetLength();
    // The note holds a distance from the top and not an index, so it still fits when the same code
    // runs deeper in a recursion. Noted at level 3 of 5 entries the distance is 1; with 9 entries
    // it leads to level 7.
    if (slot.m_pKey != pKey || slot.m_nDistance >= nCount) {
        return nullptr;
    }
    const uint32_t nLevel = nCount - 1 - slot.m_nDistance;
    const ScopeEntry* pEntries = &m_scopes[0];
    const ScopeEntry& found = pEntries[nLevel];
    // The stack may look quite different now from when the note was made, and the cast below needs
    // an ODNamespace at this level.
    if (!found.m_bNamespace) {
        return nullptr;
    }
    // The scope's own lookup would refuse past the nesting cap.
    if (t_nODNestingDepth >= kODMaxNesting) {
        return nullptr;
    }
    // Its record at the remembered index still has the name.
    ODObject* pValue = RememberedValue(static_cast<ODNamespace*>(found.m_pScope)->m_members,
                                       slot.m_iRecord, pwszName);
    if (pValue == nullptr) {
        return nullptr;
    }
    // Every entry above is a plain local scope, searched only in its own
    // members, which do not hold the name.
    if (pEntries[nCount - 1].m_nNonPlainFloor > nLevel + 1) {
        return nullptr;
    }
    // (The loop is kept here, inline, on the most frequent path.)
    const uint64_t nBit = slot.m_nNameBit;
    for (uint32_t j = nLevel + 1; j < nCount; ++j) {
        const ScopeEntry& above = pEntries[j];
        auto* pAbove = static_cast<ODNamespace*>(above.m_pScope);
        // A clear bit together with an unchanged version proves that the name is not in this
        // table. A set bit may come from another name that shares it, and a changed version means
        // the bits may be incomplete; in both cases the table itself is searched.
        if ((above.m_nNameBits & nBit) != 0 ||
            pAbove->m_members.GetVersion() != above.m_nKnownVersion) {
            if (pAbove->m_members.GetCount() != 0 && pAbove->m_members.FindIndex(pwszName) >= 0) {
                return nullptr;
            }
        }
    }
    // Refused access takes the full search, which reports it.
    if ((static_cast<uint32_t>(found.m_nAccessLevel) & 3) < pValue->GetAccess()) {
        return nullptr;
    }
    return pValue;
}

bool ODContext::NoneAboveHolds(uint32_t nLevel, uint64_t nBit, const char16_t* pwszName) const {
    const uint32_t nCount = m_scopes.GetLength();
    const ScopeEntry* pEntries = &m_scopes[0];
    for (uint32_t j = nLevel + 1; j < nCount; ++j) {
        // The cast requires that the entries above nLevel are plain local scopes, so callers have
        // to test the floor first. The remembered lookups do so in the same condition, where the
        // order of the operands matters.
        const ScopeEntry& above = pEntries[j];
        auto* pAbove = static_cast<ODNamespace*>(above.m_pScope);
        if ((above.m_nNameBits & nBit) != 0 ||
            pAbove->m_members.GetVersion() != above.m_nKnownVersion) {
            if (pAbove->m_members.GetCount() != 0 && pAbove->m_members.FindIndex(pwszName) >= 0) {
                return false;
            }
        }
    }
    return true;
}

ODObject* ODContext::LookupRememberedGlobal(const void* pKey, const char16_t* pwszName) {
    const ODNameCache::Global& slot = m_pNameCache->m_globals[ODNameCache::SlotOf(pKey)];
    const uint32_t nCount = m_scopes.GetLength();
    if (slot.m_pKey != pKey || slot.m_pVM != m_vm || m_vm == nullptr ||
        slot.m_nDistance >= nCount) {
        return nullptr;
    }
    const uint32_t nLevel = nCount - 1 - slot.m_nDistance;
    const ScopeEntry& found = m_scopes[nLevel];
    if (found.m_pScope != m_vm) {
        return nullptr;
    }
    // Every entry above is a plain local scope without the name.
    if (m_scopes[nCount - 1].m_nNonPlainFloor > nLevel + 1 ||
        !NoneAboveHolds(nLevel, slot.m_nNameBit, pwszName)) {
        return nullptr;
    }
    // The plain scopes above would have refused the search past the cap.
    if (t_nODNestingDepth >= kODMaxNesting) {
        return nullptr;
    }
    ODObject* pValue = nullptr;
    {
        // The index, the version and the reference belong under one lock: the table is shared, and
        // a value taken from it without a reference could be released by another thread before it
        // is used.
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        const ODMemberArray& members = m_vm->m_members;
        // A changed version voids the note even if the record still has the name. The full search
        // then runs and writes a new note with the current version.
        if (members.GetVersion() != slot.m_nVersion) {
            return nullptr;
        }
        pValue = RememberedValue(members, slot.m_iRecord, pwszName);
        if (pValue == nullptr) {
            return nullptr;
        }
        ODObject::AddRef(pValue);
    }
    // Refused access takes the full search, which reports it.
    if ((static_cast<uint32_t>(found.m_nAccessLevel) & 3) < pValue->GetAccess()) {
        // The reference was taken under the lock before access was tested, so it has to be given
        // back here.
        ReleaseObject(pValue);
        return nullptr;
    }
    return pValue;
}

void ODContext::RememberGlobal(const void* pKey, const char16_t* pwszName, uint32_t nLevel) {
    const uint32_t nCount = m_scopes.GetLength();
    // Only plain local scopes above it (see LookupRememberedGlobal).
    if (m_scopes[nCount - 1].m_nNonPlainFloor > nLevel + 1) {
        return;
    }
    int32_t iRecord = -1;
    uint32_t nVersion = 0;
    {
        // The index and the version are read under the same lock, so they describe one state of
        // the table. Read separately, an index from before a change could be paired with the
        // version after it.
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        iRecord = m_vm->m_members.FindIndex(pwszName);
        nVersion = m_vm->m_members.GetVersion();
    }
    // The search may have found the value without a record of that name in the machine's own
    // table, or the record may have gone meanwhile. There is no index to note then.
    if (iRecord < 0) {
        return;
    }
    if (m_pNameCache == nullptr) {
        m_pNameCache = ODNameCache::Create();
    }
    ODNameCache::Global& slot = m_pNameCache->m_globals[ODNameCache::SlotOf(pKey)];
    slot.m_pKey = pKey;
    slot.m_pVM = m_vm;
    slot.m_nNameBit = NameBitOf(pwszName);
    // Distance 0 is the top entry. The lookup turns it back into a level with the same formula and
    // the count of entries at that time.
    slot.m_nDistance = nCount - 1 - nLevel;
    slot.m_nVersion = nVersion;
    slot.m_iRecord = static_cast<uint32_t>(iRecord);
}

void ODContext::RememberLookup(const void* pKey, const char16_t* pwszName, uint32_t nLevel) {
    const uint32_t nCount = m_scopes.GetLength();
    const ScopeEntry& found = m_scopes[nLevel];
    if (!found.m_bNamespace) {
        return;
    }
    // Only plain local scopes above it (see LookupRemembered).
    if (m_scopes[nCount - 1].m_nNonPlainFloor > nLevel + 1) {
        return;
    }
    auto* pScope = static_cast<ODNamespace*>(found.m_pScope);
    const int32_t iRecord = pScope->m_members.FindIndex(pwszName);
    if (iRecord < 0) {
        return;  // found through the scope's object or outer scopes
    }
    if (m_pNameCache == nullptr) {
        m_pNameCache = ODNameCache::Create();
    }
    ODNameCache::Variable& slot = m_pNameCache->m_variables[ODNameCache::SlotOf(pKey)];
    slot.m_pKey = pKey;
    slot.m_nNameBit = NameBitOf(pwszName);
    slot.m_nDistance = nCount - 1 - nLevel;
    slot.m_iRecord = static_cast<uint32_t>(iRecord);
}

namespace {

// An object whose member lookup is its own table's search.
bool IsPlainObject(ODObject* pObject) {
    return pObject != nullptr && pObject->GetRuntimeClass() == &ODGenericObject::m_RuntimeClass;
}

}  // namespace

bool ODContext::IsLocalScopeWithout(const ScopeEntry& entry, uint64_t nBit,
                                    const char16_t* pwszName) {
    // False means that absence is not proven, and not that the name is there. An entry without a
    // scope or with another kind of scope ends here, which makes the remembered member lookups
    // fall back on the full search.
    if (!entry.m_bLocalScope) {
        return false;
    }
    // The names this context defined there, or a table changed otherwise,
    // are searched.
    auto* pLocal = static_cast<ODNamespace*>(entry.m_pScope);
    if ((entry.m_nNameBits & nBit) == 0 &&
        pLocal->m_members.GetVersion() == entry.m_nKnownVersion) {
        return true;
    }
    return pLocal->m_members.GetCount() == 0 || pLocal->m_members.FindIndex(pwszName) < 0;
}

ODObject* ODContext::LookupRememberedMember(const void* pKey, const char16_t* pwszName) {
    const ODNameCache::Member& slot = m_pNameCache->m_members[ODNameCache::SlotOf(pKey)];
    const uint32_t nCount = m_scopes.GetLength();
    if (slot.m_pKey != pKey || slot.m_nDistance >= nCount) {
        return nullptr;
    }
    const uint32_t nLevel = nCount - 1 - slot.m_nDistance;
    const ScopeEntry& found = m_scopes[nLevel];
    // Another entry may stand at this distance by now, so the conditions under which
    // RememberMember wrote the note are tested again. The exact kind of the object is also what
    // the cast below depends on.
    if (!IsPlainObject(found.m_pThis) || found.m_flagFunctionFrame != 0) {
        return nullptr;
    }
    // The scopes' own lookups would refuse past the nesting cap.
    if (t_nODNestingDepth >= kODMaxNesting) {
        return nullptr;
    }
    // The object's record at the remembered index still has the name.
    ODObject* pValue = RememberedValue(static_cast<ODGenericObject*>(found.m_pThis)->m_members,
                                       slot.m_iRecord, pwszName);
    if (pValue == nullptr) {
        return nullptr;
    }
    // The entry's own scope and every entry above leave the name to it.
    if (m_scopes[nCount - 1].m_nNonPlainFloor > nLevel + 1 ||
        !IsLocalScopeWithout(found, slot.m_nNameBit, pwszName) ||
        !NoneAboveHolds(nLevel, slot.m_nNameBit, pwszName)) {
        return nullptr;
    }
    return pValue;
}

void ODContext::RememberMember(const void* pKey, const char16_t* pwszName, uint32_t nLevel) {
    const uint32_t nCount = m_scopes.GetLength();
    const ScopeEntry& found = m_scopes[nLevel];
    // These are the lookup's own conditions, applied when the note is made. The floor is tested
    // ahead of the scope, as the cheap test spares most of the work when an entry above is not
    // plain.
    if (!IsPlainObject(found.m_pThis) || found.m_flagFunctionFrame != 0 ||
        m_scopes[nCount - 1].m_nNonPlainFloor > nLevel + 1 ||
        !IsLocalScopeWithout(found, NameBitOf(pwszName), pwszName)) {
        return;
    }
    const int32_t iRecord =
        static_cast<ODGenericObject*>(found.m_pThis)->m_members.FindIndex(pwszName);
    if (iRecord < 0) {
        return;
    }
    if (m_pNameCache == nullptr) {
        m_pNameCache = ODNameCache::Create();
    }
    ODNameCache::Member& slot = m_pNameCache->m_members[ODNameCache::SlotOf(pKey)];
    slot.m_pKey = pKey;
    slot.m_nNameBit = NameBitOf(pwszName);
    slot.m_nDistance = nCount - 1 - nLevel;
    slot.m_iRecord = static_cast<uint32_t>(iRecord);
}

void ODContext::DefineVariable(const char16_t* pwszName, ODObject* pValue) {
    uint32_t nScopes = m_scopes.GetLength();
    if (nScopes == 0 || m_scopes[nScopes - 1].m_pScope == nullptr) {
        ThrowError(u"名前空間が存在しない為、変数を作成できません");
        // The value's reference is taken over by this method, so it is released on the error path
        // too and the caller need not tell the two outcomes apart.
        ReleaseObject(pValue);
        return;
    }
    ScopeEntry& top = m_scopes[nScopes - 1];
    const bool bLocal = top.m_bLocalScope;
    // The version is read before the definition, so that it can be told afterwards whether this
    // definition was the only change since the last known state.
    const uint32_t nBefore =
        !bLocal ? 0 : static_cast<ODNamespace*>(top.m_pScope)->m_members.GetVersion();
    ReleaseObject(top.m_pScope->DefineMember(this, pwszName, pValue));
    // A local scope notes the name, and its table's version when nothing
    // else changed the table meanwhile.
    if (bLocal) {
        top.m_nNameBits |= NameBitOf(pwszName);
        // With a known version of 4 and a table at 4 before and 5 after, the known version moves
        // to 5 and the new name bit accounts for the change. If the table was already at 6,
        // something else had changed it; the known version stays at 4, so lookups go on searching
        // this table.
        if (nBefore == top.m_nKnownVersion) {
            top.m_nKnownVersion = static_cast<ODNamespace*>(top.m_pScope)->m_members.GetVersion();
        }
    }
}

ODClass* ODContext::FindClass(const char16_t* pwszText) {
    if (pwszText == nullptr) {
        return nullptr;
    }
    auto lookup = [this](const char16_t* pwszName) -> ODClass* {
        if (m_vm != nullptr) {
            return m_vm->FindClass(pwszName);
        }
        // A context without a machine knows its built-in classes.
        for (ODClass* pClass : m_classes) {
            if (pClass != nullptr && pClass->GetName().CompareText(pwszName) == 0) {
                return pClass;
            }
        }
        return nullptr;
    };
    // The text is tried as a whole first, so a class whose registered name contains punctuation or
    // blanks is found without being taken apart.
    ODClass* pClass = lookup(pwszText);
    if (pClass != nullptr) {
        return pClass;
    }
    const char16_t* p = pwszText;
    auto readName = [&p](SString& strName) {
        const char16_t* pStart = p;
        while (IsNameUnit(*p)) {
            ++p;
        }
        strName.AssignText(pStart, static_cast<int>(p - pStart));
        return p != pStart;
    };
    auto skipBlanks = [&p]() {
        while (*p != 0 && *p <= 32) {
            ++p;
        }
    };
    SString strName;
    skipBlanks();
    if (!readName(strName)) {
        return nullptr;
    }
    pClass = lookup(strName.GetText());
    // The first name comes from the tables, and each further one is a member of the class before
    // it. "A::B . C" gives A, then its member B, then C, with blanks allowed around the
    // separators. A single colon, a separator at the end or a name that is missing gives null.
    while (pClass != nullptr) {
        skipBlanks();
        if (*p == 0) {
            return pClass;
        }
        if (p[0] == u'.') {
            p += 1;
        } else if (p[0] == u':' && p[1] == u':') {
            p += 2;
        } else {
            return nullptr;
        }
        skipBlanks();
        if (!readName(strName)) {
            return nullptr;
        }
        ODObject* pMember = pClass->GetMember(this, strName.GetText());
        // A member that exists but is no class ends the path like a missing one, because the loop
        // stops at null.
        ODClass* pNext = pMember != nullptr && pMember->m_idType == ODObject::typeClass
                             ? static_cast<ODClass*>(pMember)
                             : nullptr;
        // The class is owned by its enclosing class; the result is borrowed.
        ReleaseObject(pMember);
        pClass = pNext;
    }
    return nullptr;
}

ODScript* ODContext::FindScript(ODParenthesis* pGroup) {
    // The last answer is kept, including null for a group that no script holds. The pointer is
    // borrowed, so DeleteScript has to clear this pair before the script goes. A null group is
    // looked up each time and replaces the kept pair.
    if (pGroup != nullptr && pGroup == m_scriptCacheKey) {
        return m_scriptCacheValue;
    }
    ODScript* pScript = ODScript::FindScript(pGroup);
    m_scriptCacheKey = pGroup;
    m_scriptCacheValue = pScript;
    return pScript;
}

// --- error channel ---

int32_t ODContext::GetErrorSource(SString& strFileName, SString& strLine, int32_t& iPosition,
                                  int32_t& nLine) {
    return SourceOf(this, m_errorGroup, m_errorPosition, strFileName, strLine, iPosition, nLine);
}

int32_t ODContext::GetCurrentSource(SString& strFileName, SString& strLine, int32_t& iPosition,
                                    int32_t& nLine) {
    return SourceOf(this, m_currentGroup, m_currentPosition, strFileName, strLine, iPosition,
                    nLine);
}

void ODContext::ReportException(SSystem::SParserErrorInterface* pTracer) {
    if (m_exception == nullptr) {
        return;
    }
    SString strMessage;
    // An exception that has no text of its own is reported by the name of its type, so the report
    // has a message in either case.
    if (!m_exception->ToString(strMessage)) {
        strMessage.AssignText(m_exception->GetTypeName());
    }
    if (pTracer != nullptr) {
        // The position is clipped to the script's text.
        ODScript::ReportAt(pTracer, m_errorGroup, m_errorPosition < 0 ? 0 : m_errorPosition,
                           strMessage.GetText());
    }
    // Done last, as the report reads the exception and its place, and done without a tracer too. A
    // caller that wants the exception to stay pending therefore must not come here, which is why
    // the callers in this class test their tracer first.
    ClearException();
}

// --- texts and reported calls ---

ODObject* ODContext::EvaluateText(const char16_t* pwszText, ODObject* pThis,
                                  SSystem::SParserErrorInterface* pTracer) {
    ODObject* pScope = m_vm;
    if (pScope != nullptr) {
        ODObject::AddRef(pScope);
    } else {
        pScope = NewLocalScope();
    }
    // PushScope takes over a reference for the entry, while the caller of this method keeps its
    // own, so one is added for PopScope to release.
    ODObject::AddRef(pThis);
    // Pushed as a function frame, so the text sees the globals, or the fresh local scope, and its
    // this-object, but no variables of the code that was running before.
    PushScope(pThis, pScope, 0, 1, nullptr);
    SSystem::SStringParser parser(pwszText != nullptr ? pwszText : u"");
    ODObject* pValue = EvaluateSource(&parser, pTracer);
    PopScope();
    return pValue;
}

ODObject* ODContext::EvaluateSource(SSystem::SStringParser* pParser,
                                    SSystem::SParserErrorInterface* pTracer) {
    if (pParser == nullptr) {
        return nullptr;
    }
    // The machine's own context parses the text if there is one. The statements still run in this
    // context, so its scopes and its exception are the ones that matter below.
    ODContext* pParseContext =
        m_vm != nullptr && m_vm->GetParseContext() != nullptr ? m_vm->GetParseContext() : this;
    auto* pScript = new ODScript;
    if (m_vm != nullptr) {
        pScript->m_flagMarkStatements = m_vm->m_flagMarkStatements;
    }
    if (pParser->GetFileName() != nullptr) {
        pScript->m_strFileName.AssignText(pParser->GetFileName());
    }
    // Starts at the parser's current index, so what has been read already is not evaluated again.
    // Positions in reported errors are then counted from there.
    SString strText = pParser->GetTextPart(pParser->GetIndex());
    SSystem::SParserErrorInterface defaultTracer;
    if (pScript->ParseString(pParseContext, strText.GetText(), strText.GetLength(),
                             pTracer != nullptr ? pTracer : &defaultTracer) != 0) {
        delete pScript;
        return nullptr;
    }
    // Errors raised while the text runs are placed in it.
    ODParenthesis* pSavedGroup = m_currentGroup;
    int32_t nSavedPosition = m_currentPosition;
    m_currentGroup = pScript;
    m_currentPosition = 0;
    ODCodeStream stream(pScript);
    // Compared with the count after the run, this shows whether the text made a function body,
    // without looking for where it might have been stored.
    const uint32_t nBodiesBefore = m_nBodiesMade;
    ODObject* pValue = Evaluate(stream, 0);
    // Reported while the script still exists, since the place of the error is looked up in its
    // text. Without a tracer the exception stays pending and the caller has to deal with it.
    if (pTracer != nullptr) {
        ReportException(pTracer);
    }
    m_currentGroup = pSavedGroup;
    m_currentPosition = nSavedPosition;
    if (m_nBodiesMade != nBodiesBefore && m_vm != nullptr) {
        // A function made from the text may be stored anywhere and called
        // later: its body's tokens stay with the machine.
        m_vm->KeepScript(pScript);
    } else {
        KeepOrDeleteScript(pScript);
    }
    return pValue;
}

void ODContext::KeepOrDeleteScript(ODScript* pScript) {
    // A pending exception placed in the text keeps the text alive, so that
    // its position can still be read; the script goes when the exception is
    // cleared or the next text replaces it.
    if (m_exception != nullptr && m_errorGroup != nullptr &&
        ODScript::FindScript(m_errorGroup) == pScript) {
        // The new script is stored before the old one is deleted, and one script at most is kept
        // this way.
        ODScript* pOld = m_pErrorScript;
        m_pErrorScript = pScript;
        DeleteScript(pOld);
        return;
    }
    DeleteScript(pScript);
}

void ODContext::DeleteScript(ODScript* pScript) {
    if (pScript == nullptr) {
        return;
    }
    // A kept pointer would outlive the script, and FindScript would return it for the same group
    // address, which a later script may well get again.
    if (m_scriptCacheValue == pScript) {
        m_scriptCacheKey = nullptr;
        m_scriptCacheValue = nullptr;
    }
    delete pScript;
}

ODObject* ODContext::CallFunctionReported(ODObject* pFunction, ODObject* pThis, ODObject** ppArgs,
                                          int32_t nArgCount,
                                          SSystem::SParserErrorInterface* pTracer) {
    ODObject* pScope = m_vm;
    if (pScope != nullptr) {
        ODObject::AddRef(pScope);
    } else {
        pScope = NewLocalScope();
    }
    ODObject::AddRef(pThis);
    // The call runs on top of a frame of its own, as EvaluateText does, so names in the host's
    // scopes do not leak into it. The argument references are not released here and stay with the
    // caller.
    PushScope(pThis, pScope, 0, 1, nullptr);
    ODObject* pValue = CallFunction(pFunction, pThis, ppArgs, nArgCount, 1, nullptr);
    // The report comes before the pop, so the frame's scope and this-object are still held while
    // the exception is turned into text.
    if (pTracer != nullptr) {
        ReportException(pTracer);
    }
    PopScope();
    return pValue;
}

// --- waits ---

void ODContext::RequestAbort() {
    // The request may come from another thread while m_control is a plain integer, so it is stored
    // through an atomic reference. The release order pairs with the acquire in GetControl, so what
    // was written before the request is visible to the thread that notices it.
    std::atomic_ref<int32_t>(m_control).store(controlAbort, std::memory_order_release);
}

int32_t ODContext::GetControl() const {
    // The constness is cast away because the atomic reference is made for a plain integer; the
    // member is read and not changed.
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(m_control))
        .load(std::memory_order_acquire);
}

uint32_t ODContext::WaitFor(SSystem::SSynchronismInterface* pWaitable, int64_t nTimeout) {
    if (pWaitable == nullptr) {
        return SSystem::SWAIT_FAILED;
    }
    // Short timeouts are waited out in one piece, and 0 just asks for the state. An abort is not
    // noticed in this branch, which delays it by 100 ms at most.
    if (nTimeout >= 0 && nTimeout <= 100) {
        return pWaitable->Wait(nTimeout);
    }
    const bool bInfinite = nTimeout < 0 || nTimeout >= 0x7FFFFFFF;
    SSystem::SStopwatch watch;
    // The control is read before each slice, so an abort that is already pending returns without
    // waiting, and a later one is noticed after about 10 ms. A negative timeout, or one from
    // 0x7FFFFFFF up, goes round without a time limit.
    while (GetControl() == controlNone) {
        int64_t nSlice = 10;
        if (!bInfinite) {
            // The time left is taken from the stopwatch and not by counting slices, so slices that
            // take too long do not add up. With a timeout of 105 and 98 ms gone, the last slice is
            // 7 ms.
            int64_t nLeft = nTimeout - watch.GetElapsedMs();
            if (nLeft <= 0) {
                return waitTimeout;
            }
            nSlice = nLeft < 10 ? nLeft : 10;
        }
        uint32_t nResult = pWaitable->Wait(nSlice);
        // A failed wait leaves the loop like a signalled one; only a slice that ran out goes round
        // again.
        if (nResult != SSystem::SWAIT_TIMEOUT) {
            return nResult;
        }
    }
    return waitAborted;
}

uint32_t ODContext::Sleep(int64_t nMilliseconds) {
    SSystem::SStopwatch watch;
    while (GetControl() == controlNone) {
        // Zero or a negative duration ends at once with waitDone, unless an abort is pending,
        // which is tested first. Past the check the rest is positive and cut to 10 ms at most, so
        // the narrowing cast loses nothing.
        int64_t nLeft = nMilliseconds - watch.GetElapsedMs();
        if (nLeft <= 0) {
            return waitDone;
        }
        Platform::Sleep(static_cast<uint32_t>(nLeft < 10 ? nLeft : 10));
    }
    return waitAborted;
}

bool ODContext::HasStackRoom() {
    return Platform::CurrentThreadStackLeft() > kStackMargin;
}

bool ODContext::HasStackRoomForCall() {
    return Platform::CurrentThreadStackLeft() > kCallStackMargin;
}

// --- diagnostics and texts ---

void ODContext::DumpCallStack(SSystem::SOutputStream* pStream) {
    if (pStream == nullptr) {
        return;
    }
    // Goes from the bottom up, so the outermost call comes first, the reverse of the order in
    // which names are searched. Entries that are no function frames show their this-object and
    // scope without a function line.
    for (uint32_t i = 0; i < m_scopes.GetLength(); ++i) {
        const ScopeEntry entry = m_scopes[i];
        if (entry.m_flagFunctionFrame != 0) {
            SString strLine(u"function ");
            ODFunctionPrototype* pPrototype = entry.m_pPrototype;
            // Frames pushed for a text or a reported call have no prototype, so their line is the
            // word "function" alone. A prototype without a function object still shows its
            // argument list, with nothing before the parenthesis.
            if (pPrototype != nullptr) {
                ODFunctionObject* pFunction = pPrototype->m_pFunction;
                ODClass* pClass = pFunction != nullptr ? pFunction->m_pOwnerClass : nullptr;
                if (pClass != nullptr) {
                    strLine.Append(pClass->GetFullName());
                    strLine.AppendChar(u'.');
                }
                if (pFunction != nullptr) {
                    strLine.Append(pFunction->m_strName);
                }
                strLine.AppendChar(u'(');
                SString strArguments;
                pPrototype->GetArgumentText(strArguments);
                strLine.Append(strArguments);
                strLine.AppendChar(u')');
            }
            WriteUtf8(pStream, strLine);
            WriteAscii(pStream, "\r\n");
        }
        if (entry.m_pThis != nullptr) {
            SString strIdentity;
            ODObject::FormatIdentity(strIdentity, entry.m_pThis);
            WriteAscii(pStream, "this #");
            WriteUtf8(pStream, strIdentity);
            WriteAscii(pStream, ": ");
            entry.m_pThis->Dump(pStream, 3, u"\t");
            WriteAscii(pStream, "\r\n");
        }
        if (entry.m_pScope != nullptr) {
            WriteAscii(pStream, "with ");
            entry.m_pScope->Dump(pStream, 10, u"\t");
            WriteAscii(pStream, "\r\n");
        }
    }
}

void ODContext::FormatText(SString& strText, const char16_t* pwszFormat, ODObject** ppArgs,
                           int32_t nArgCount) {
    SArgList supplier(ppArgs, nArgCount);
    // A null format counts as an empty one, so the target still gets a defined text.
    strText.FormatWith(pwszFormat != nullptr ? pwszFormat : u"", supplier);
}

void ODContext::GetMemberText(SString& strText, ODObject* pObject, const char16_t* pwszName) {
    if (pObject == nullptr || pwszName == nullptr) {
        // Without an object or a name the text is emptied, so a caller that uses its string again
        // does not read the value of an earlier call.
        strText.Resize(0);
        return;
    }
    strText = pObject->GetMemberString(this, pwszName, nullptr);
}

}  // namespace Ondrel
