// The sub-composition item.
#include "common/composer/kinds/s3d_sub_composition_serializer.h"

#include <cmath>

#include "common/composer/s3d_composer_composition.h"
#include "common/scene/s3d_scene.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;
using Row = S3DSceneComposer::PropertyRow;
using SC = S3DSceneComposer;

// Shows another composition inside an item by running private copies of it. SetComposition stores
// the definition found for a name, and ObtainInstance makes copies of it or takes them from a
// pool. One copy, m_pMain, follows ApplySequencers or Update; further copies stand for instances
// added by controllers or particles, which wait in three parallel lists until Prepare places them.
// Layer, collision and render passes then go to the main copy and to the added copies whose layer
// mask matches. Keyed values are recorded so that copies made later receive them too.
VSL_IMPLEMENT_DYNAMIC(S3DSubCompositionSerializer, "MirelGL::S3DSubCompositionSerializer",
                      S3DSceneComposer::ItemBasicSerializer, S3DParticleSerializer::RenderTarget,
                      S3DInstancingItemInterface)

namespace {

// The second number of a row tells which accessors serve it in this class: 9 the string ones, 8
// the boolean ones, 6 the real ones.
const Row kSubCompositionRows[6] = {
    {u"ref_composition", 9, 0x105, u"参照コンポジション", nullptr, 0.0, 0.0},
    {u"comp_visible", 8, 0x110, u"コンポジション表示", nullptr, 0.0, 0.0},
    {u"timemap_method", 9, 0x115, u"タイムマップ", nullptr, 0.0, 0.0},
    {u"timemap_loop", 8, 0x101, u"ループ", nullptr, 0.0, 0.0},
    {u"timemap_offset", 6, 0x101, u"フレームオフセット", nullptr, 0.0, 0.0},
    {u"timemap_frame", 6, 0x100, u"再生フレーム", nullptr, 0.0, 0.0},
};

VSLObject* NewSubCompositionSerializer() {
    return static_cast<MGLObject*>(new S3DSubCompositionSerializer());
}

// The inverse of a 3x3 matrix by cofactors; the identity when singular or
// not finite.
S3DMatrix SubCompositionInverse(const S3DMatrix& a) {
    const auto& m = a.m;
    // These cofactors of the first row give the determinant and, divided by it, the first column
    // of the inverse. For a diagonal matrix 2, 4, 5: c00 = 20, det = 40 and r.m[0][0] = 0.5.
    const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
    const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
    S3DMatrix r;
    r.SetIdentity();
    if (det == 0.0 || !std::isfinite(det)) {
        return r;
    }
    const double k = 1.0 / det;
    r.m[0][0] = c00 * k;
    r.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * k;
    r.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * k;
    r.m[1][0] = c01 * k;
    r.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * k;
    r.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * k;
    r.m[2][0] = c02 * k;
    r.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * k;
    r.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * k;
    return r;
}

// The sub-composition copy an object is (its host item's serializer), or
// null.
SC::ItemSerializer* SubCompositionHostItem(SC::Composition* pComposition) {
    return pComposition != nullptr ? vslDynamicCast<SC::ItemSerializer>(pComposition->GetHost())
                                   : nullptr;
}

}  // namespace

// m_nMethod indexes this table directly, so the order has to match methodFrame, methodTimer and
// methodTimemap.
const char16_t* const S3DSubCompositionSerializer::kMethodNames[3] = {u"frame", u"timer",
                                                                      u"timemap"};

const bool g_bSubCompositionKindRegistered = [] {
    S3DSubCompositionSerializer::m_RuntimeClass.m_pfnCreateObject =
        MGLObject::RegisterNewObjectFunc(S3DSubCompositionSerializer::m_RuntimeClass.m_pszClassName,
                                         &NewSubCompositionSerializer);
    return true;
}();

const SC::ItemSerializer::PropertyTable S3DSubCompositionSerializer::kSubCompositionTable = {
    &SC::ItemCommonSerializer::kItemTable, 6, kSubCompositionRows};

S3DSubCompositionSerializer::S3DSubCompositionSerializer()
    : ItemBasicSerializer(u"sub_composition", &kSubCompositionTable) {
    m_flags |= 0x0F;
    m_drawLayerMask |= uint32_t(1) << s3dLayerPrerender;
}

// The item owns the main copy, the copies in m_instances and m_pool, and the keyed records. Slots
// of m_instances may be null, which delete accepts.
S3DSubCompositionSerializer::~S3DSubCompositionSerializer() {
    delete m_pMain;
    m_pMain = nullptr;
    for (uint32_t i = 0; i < m_instances.GetLength(); ++i) {
        delete m_instances[i];
    }
    m_instances.SetCount(0);
    for (uint32_t i = 0; i < m_pool.GetLength(); ++i) {
        delete m_pool[i];
    }
    m_pool.SetCount(0);
    for (uint32_t i = 0; i < m_keyed.GetLength(); ++i) {
        delete m_keyed[i];
    }
    m_keyed.SetCount(0);
}

// ---------------------------------------------------------------- rows

double S3DSubCompositionSerializer::GetReal(int32_t nIndex) {
    switch (nIndex) {
        case propTimemapOffset:
            return m_rFrameOffset;
        case propTimemapFrame:
            return m_rPlayTime;
        case propTransparency:
            return ItemBasicSerializer::GetReal(nIndex);
        default:
            return 0.0;
    }
}

void S3DSubCompositionSerializer::SetReal(int32_t nIndex, double rValue) {
    switch (nIndex) {
        case propTimemapOffset:
            m_rFrameOffset = rValue;
            return;
        case propTimemapFrame:
            m_rPlayTime = rValue;
            return;
        default:
            ItemBasicSerializer::SetReal(nIndex, rValue);
            return;
    }
}

bool S3DSubCompositionSerializer::GetBoolean(int32_t nIndex) {
    switch (nIndex) {
        case propCompVisible:
            return m_bCompositionVisible;
        case propTimemapLoop:
            return m_bLoop;
        default:
            return ItemBasicSerializer::GetBoolean(nIndex);
    }
}

void S3DSubCompositionSerializer::SetBoolean(int32_t nIndex, bool bValue) {
    switch (nIndex) {
        case propCompVisible:
            SetCompositionVisible(bValue);
            return;
        case propTimemapLoop:
            m_bLoop = bValue;
            return;
        default:
            ItemBasicSerializer::SetBoolean(nIndex, bValue);
            return;
    }
}

const char16_t* S3DSubCompositionSerializer::GetString(int32_t nIndex) {
    switch (nIndex) {
        case propRefComposition:
            return m_strName.GetText();
        case propTimemapMethod:
            return kMethodNames[m_nMethod];
        default:
            return ItemBasicSerializer::GetString(nIndex);
    }
}

void S3DSubCompositionSerializer::SetString(int32_t nIndex, const char16_t* pwszText) {
    switch (nIndex) {
        case propRefComposition: {
            // The text is stored even when no definition is found, so that LinkReferences can
            // search for it again later.
            SC::Composition* pDefinition = nullptr;
            if (pwszText != nullptr && pwszText[0] != 0) {
                pDefinition = FindDefinition(pwszText);
            }
            SetComposition(pDefinition, pwszText);
            return;
        }
        case propTimemapMethod:
            for (int32_t i = 0; i < 3; ++i) {
                if (pwszText != nullptr && SString(kMethodNames[i]).CompareText(pwszText) == 0) {
                    m_nMethod = i;
                    return;
                }
            }
            return;
        default:
            ItemBasicSerializer::SetString(nIndex, pwszText);
            return;
    }
}

bool S3DSubCompositionSerializer::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    switch (nIndex) {
        case propRefComposition:
            if (SC::CompositionInfo* pInfo = GetCompositionInfo()) {
                pInfo->ListCompositionNames(choices, true);
            }
            return true;
        case propTimemapMethod:
            for (const char16_t* p : kMethodNames) {
                choices.Add(new SString(p));
            }
            return true;
        default:
            return ItemBasicSerializer::ListChoices(nIndex, choices);
    }
}

bool S3DSubCompositionSerializer::IsPropertyAvailable(int32_t nIndex) {
    // With the composition hidden no time row applies. Otherwise the method decides: frame offers
    // loop and offset, timer offers loop alone, timemap offers the play time alone.
    switch (nIndex) {
        case propTimemapMethod:
            return m_bCompositionVisible;
        case propTimemapLoop:
            return m_bCompositionVisible && m_nMethod != methodTimemap;
        case propTimemapOffset:
            return m_bCompositionVisible && m_nMethod == methodFrame;
        case propTimemapFrame:
            return m_bCompositionVisible && m_nMethod == methodTimemap;
        default:
            return !((nIndex >= 6 && nIndex <= 11) || nIndex == 17);
    }
}

const char16_t* S3DSubCompositionSerializer::GetPageName(int32_t nPage) {
    switch (nPage) {
        case 0:
            return u"基本設定";
        case 1:
            return u"サブコンポジション";
        default:
            return nullptr;
    }
}

// ---------------------------------------------------------------- definition and instances

SC::Composition* S3DSubCompositionSerializer::FindDefinition(const char16_t* pwszName) {
    // a live copy has its own record without sub-compositions: the search
    // goes on in the compositions above it
    uint32_t nDepth = 0;
    // The parent is followed first and the host item where there is no parent. The limit of 256
    // levels ends the walk with null should the links form a loop.
    for (SC::Composition* p = GetComposition(); p != nullptr && nDepth < 256; ++nDepth) {
        if (SC::CompositionInfo* pInfo = p->GetCompositionInfo()) {
            if (SC::Composition* pFound = pInfo->FindComposition(pwszName, true)) {
                return pFound;
            }
        }
        SC::Composition* pNext = p->GetParentComposition();
        if (pNext == nullptr) {
            if (SC::ItemSerializer* pHost = SubCompositionHostItem(p)) {
                pNext = pHost->GetComposition();
            }
        }
        p = pNext;
    }
    return nullptr;
}

// LinkReferences compares this count before and after making copies. Missing info gives 0 both
// times, which reads as no refusal.
uint64_t S3DSubCompositionSerializer::BudgetRefusals() {
    SC::Composition* pComposition = GetComposition();
    SC::CompositionInfo* pInfo =
        pComposition != nullptr ? pComposition->GetCompositionInfo() : nullptr;
    return pInfo != nullptr ? pInfo->GetBudget()->GetRefusals(S3DComposerBudget::kindInstances) : 0;
}

// Tells whether showing the definition here would nest it inside itself. Each step compares both
// the composition and the definition it was copied from, so a copy counts as well as the original.
// The argument must not be null, as it would match a composition that has no definition.
bool S3DSubCompositionSerializer::IsOnHostChain(SC::Composition* pDefinition) {
    uint32_t nDepth = 0;
    for (SC::Composition* p = GetComposition(); p != nullptr && nDepth < 4096; ++nDepth) {
        if (p == pDefinition || p->GetDefinition() == pDefinition) {
            return true;
        }
        SC::ItemSerializer* pHost = SubCompositionHostItem(p);
        p = pHost != nullptr ? pHost->GetComposition() : p->GetParentComposition();
    }
    // A walk cut off at 4096 levels counts as a cycle, so ObtainInstance refuses the copy.
    return nDepth >= 4096;
}

SC::Composition* S3DSubCompositionSerializer::GetShownComposition() {
    return m_pMain;
}

// Takes the recorded values back from one copy before it is deleted. The records themselves stay,
// because copies of the next definition are given the same values. Null is accepted since slots of
// m_instances can be empty.
void S3DSubCompositionSerializer::ReleaseKeyedValues(SC::Composition* pInstance) {
    if (pInstance == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < m_keyed.GetLength(); ++i) {
        pInstance->PassKeyedRelease(m_keyed[i]->a, m_keyed[i]->strKey.GetText());
    }
}

// The name is stored even when the definition is unchanged; in that case the existing copies are
// kept. A caller that needs new copies of the same definition has to set null first, as
// LinkReferences does.
void S3DSubCompositionSerializer::SetComposition(SC::Composition* pDefinition,
                                                 const char16_t* pwszName) {
    m_strName.AssignText(pwszName != nullptr ? pwszName : u"");
    if (pDefinition == m_pDefinition) {
        return;
    }
    m_pDefinition = pDefinition;
    if (m_pMain != nullptr) {
        ReleaseKeyedValues(m_pMain);
        delete m_pMain;
        m_pMain = nullptr;
    }
    for (uint32_t i = 0; i < m_instances.GetLength(); ++i) {
        ReleaseKeyedValues(m_instances[i]);
        delete m_instances[i];
    }
    m_instances.SetCount(0);
    // The pool has to be emptied too: ObtainInstance hands out pooled copies without checking
    // their definition, so one left here would show the old composition.
    for (uint32_t i = 0; i < m_pool.GetLength(); ++i) {
        ReleaseKeyedValues(m_pool[i]);
    }
    for (uint32_t i = 0; i < m_pool.GetLength(); ++i) {
        delete m_pool[i];
    }
    m_pool.SetCount(0);
    if (m_bCompositionVisible) {
        m_pMain = ObtainInstance();
        if (m_pMain != nullptr && m_pMain->GetCurrentFrame() != m_rPlayTime) {
            SetInstanceTime(m_pMain, m_rPlayTime, 1);
        }
    }
}

// Hiding parks the main copy in the pool, so that showing it again need not build a new one. A
// parked copy keeps its own frame, hence the check against the play time. Setting true again while
// there is no main copy tries once more to get one.
void S3DSubCompositionSerializer::SetCompositionVisible(bool bVisible) {
    m_bCompositionVisible = bVisible;
    if (bVisible && m_pMain == nullptr) {
        m_pMain = ObtainInstance();
        if (m_pMain != nullptr && m_pMain->GetCurrentFrame() != m_rPlayTime) {
            SetInstanceTime(m_pMain, m_rPlayTime, 1);
        }
    } else if (!bVisible && m_pMain != nullptr) {
        m_pool.Add(m_pMain);
        m_pMain = nullptr;
    }
}

// The caller must put the copy into m_pMain or m_instances, from where it is later deleted or
// pooled. Null means there is no definition, no composition or info to create it in, a cycle, or a
// failed creation; callers go on without a copy.
SC::Composition* S3DSubCompositionSerializer::ObtainInstance() {
    if (m_pool.GetLength() != 0) {
        // A pooled copy needs no set-up here, because keyed values and links are passed on to the
        // pool as well.
        const uint32_t n = m_pool.GetLength() - 1;
        SC::Composition* p = m_pool[n];
        m_pool.SetCount(n);
        return p;
    }
    if (m_pDefinition == nullptr) {
        return nullptr;
    }
    SC::Composition* pComposition = GetComposition();
    if (pComposition == nullptr) {
        return nullptr;
    }
    SC::CompositionInfo* pInfo = pComposition->GetCompositionInfo();
    if (pInfo == nullptr) {
        return nullptr;
    }
    // a composition that shows itself (directly or through nested items)
    // would make copies without end
    if (IsOnHostChain(m_pDefinition)) {
        return nullptr;
    }
    SC::Composition* pInstance = pInfo->CreateInstance(m_pDefinition, pComposition);
    if (pInstance == nullptr) {
        return nullptr;
    }
    ++m_nCreated;
    // From here on FindDefinition and IsOnHostChain, called by items inside the copy, can climb
    // through the host to this item.
    pInstance->SetHost(static_cast<SC::ItemSerializer*>(this));
    pInstance->ClearRunFlags();
    pInstance->ApplyInitial();
    for (uint32_t i = 0; i < m_keyed.GetLength(); ++i) {
        pInstance->PassKeyedValue(m_keyed[i]->a, m_keyed[i]->nValue, m_keyed[i]->strKey.GetText());
    }
    return pInstance;
}

// Moves one copy to a time in frames, wrapped into the length L when looping and clamped to 0 .. L
// otherwise, then follows the jumps the copy asks for. A mode 0 move to an earlier frame is
// switched to mode 1. Without a known length L is 0 and the target is frame 0.
void S3DSubCompositionSerializer::SetInstanceTime(SC::Composition* pInstance, double rTime,
                                                  int32_t nMode) {
    if (m_pDefinition == nullptr || pInstance == nullptr) {
        return;
    }
    const SC::CompositionInfo* pInfo = m_pDefinition->GetCompositionInfo();
    const double L = pInfo != nullptr ? static_cast<double>(pInfo->m_nLengthFrames) : 0.0;
    // a time that is not a number shows the first frame
    double t = std::isnan(rTime) ? 0.0 : rTime;
    if (m_bLoop && L > 0.0) {
        if (t < 0.0 || t >= L) {
            // Floor wraps negative times upward as well: with L = 60, 130 gives 130 - 2 x 60 = 10,
            // and -5 gives -5 + 60 = 55. A tiny negative time such as -1e-20 rounds to exactly 60,
            // which is outside the range and becomes 0.
            t = std::isfinite(t) ? t - std::floor(t / L) * L : 0.0;
            if (t < 0.0 || t >= L) {
                t = 0.0;  // rounding at the ends of the range
            }
        }
        if (nMode == 0 && pInstance->GetCurrentFrame() > t) {
            nMode = 1;
        }
        pInstance->SetTime(t, nMode);
        // Each SetTime may raise another jump, so the targets are followed in turn.
        // kMaxChainedJumps stops jumps that lead to each other, and a request still pending after
        // that is dropped.
        for (uint32_t n = 0; pInstance->IsJumpRequested() && n < SC::Composition::kMaxChainedJumps;
             ++n) {
            pInstance->ClearJumpRequest();
            t = pInstance->GetJumpTarget();
            pInstance->SetTime(t, 1);
        }
        pInstance->ClearJumpRequest();
        // The wrapped or jumped-to time is written back, so that the next relative step starts
        // from the frame the copy really shows.
        m_rPlayTime = t;
        return;
    }
    // Without looping, the play time itself is not clamped: with L = 60 and a play time of 75 the
    // copy is held at 60 while m_rPlayTime stays 75. A jump below does replace it.
    const double c = t < 0.0 ? 0.0 : (t > L ? L : t);
    if (c == pInstance->GetCurrentFrame()) {
        return;
    }
    if (nMode == 0 && pInstance->GetCurrentFrame() > c) {
        nMode = 1;
    }
    pInstance->SetTime(c, nMode);
    for (uint32_t n = 0; pInstance->IsJumpRequested() && n < SC::Composition::kMaxChainedJumps;
         ++n) {
        pInstance->ClearJumpRequest();
        t = pInstance->GetJumpTarget();
        pInstance->SetTime(t, 1);
        m_rPlayTime = t;
    }
    pInstance->ClearJumpRequest();
}

// ---------------------------------------------------------------- serializer

int S3DSubCompositionSerializer::LinkReferences(SC::Composition* pComposition, uint32_t nFlags) {
    int nResult = ItemBasicSerializer::LinkReferences(pComposition, nFlags);
    if ((nFlags & 4) != 0) {
        // The name is copied because the next call clears m_strName. That call also drops the old
        // copies; without it, finding the same definition again would return early and keep them.
        const SString strName(m_strName);
        SetComposition(nullptr, nullptr);
        if (!strName.IsEmpty()) {
            const uint64_t nRefused = BudgetRefusals();
            SetComposition(FindDefinition(strName.GetText()), strName.GetText());
            if (BudgetRefusals() != nRefused) {
                nResult |= 1;  // a copy the document's budget could not hold
            }
        } else {
            m_strName.AssignText(u"");
        }
        // The copies are all new: CreateInstance has linked each with every
        // flag of a full link. Linking them again would make their own
        // copies again, level by level (twice the work per level of
        // nesting).
        if ((nFlags & ~7u) == 0) {
            return nResult;
        }
    }
    // Each copy is linked with itself as the composition, not with the one this item belongs to.
    // Pooled copies are included, since they are reused without being linked again.
    if (m_pMain != nullptr) {
        nResult |= m_pMain->LinkReferences(m_pMain, nFlags);
    }
    for (uint32_t i = 0; i < m_instances.GetLength(); ++i) {
        if (SC::Composition* p = m_instances[i]) {
            nResult |= p->LinkReferences(p, nFlags);
        }
    }
    for (uint32_t i = 0; i < m_pool.GetLength(); ++i) {
        if (SC::Composition* p = m_pool[i]) {
            nResult |= p->LinkReferences(p, nFlags);
        }
    }
    return nResult;
}

void S3DSubCompositionSerializer::ApplySequencers(double rTime, int32_t nMode) {
    ItemBasicSerializer::ApplySequencers(rTime, nMode);
    if (m_pMain != nullptr) {
        if (m_nMethod == methodFrame) {
            // In mode 0 the parent's progress is added, so a jump made by the copy stays in
            // effect: a parent step from 10 to 12 moves a play time of 30 to 32. Other modes
            // derive it anew: parent time 100 with offset 30 gives 70.
            if (nMode == 0) {
                m_rPlayTime += rTime - m_rLastParentTime;
            } else {
                m_rPlayTime = rTime - m_rFrameOffset;
            }
            SetInstanceTime(m_pMain, m_rPlayTime, nMode);
        } else if (m_nMethod == methodTimemap) {
            // The play time is used as it was set through the property. Mode 0 is passed whatever
            // the parent's mode, as SetInstanceTime switches to mode 1 when the value goes back.
            SetInstanceTime(m_pMain, m_rPlayTime, 0);
        }
    }
    // Recorded even without a main copy. Otherwise the first mode 0 step after the composition is
    // shown again would add the whole hidden span at once.
    m_rLastParentTime = rTime;
}

void S3DSubCompositionSerializer::PassKeyedValue(intptr_t a, uint64_t nValue,
                                                 const char16_t* pwszKey) {
    ItemBasicSerializer::PassKeyedValue(a, nValue, pwszKey);
    if (m_pMain != nullptr) {
        m_pMain->PassKeyedValue(a, nValue, pwszKey);
    }
    for (uint32_t i = 0; i < m_instances.GetLength(); ++i) {
        if (SC::Composition* p = m_instances[i]) {
            p->PassKeyedValue(a, nValue, pwszKey);
        }
    }
    for (uint32_t i = 0; i < m_pool.GetLength(); ++i) {
        if (SC::Composition* p = m_pool[i]) {
            p->PassKeyedValue(a, nValue, pwszKey);
        }
    }
    const char16_t* pwsz = pwszKey != nullptr ? pwszKey : u"";
    for (uint32_t i = 0; i < m_keyed.GetLength(); ++i) {
        // A key has one record: passing it again overwrites the value and a, so a new copy
        // receives the latest state and not the history.
        if (m_keyed[i]->strKey.CompareText(pwsz) == 0) {
            m_keyed[i]->nValue = nValue;
            m_keyed[i]->a = a;
            return;
        }
    }
    auto* pRecord = new KeyedValue();
    pRecord->nValue = nValue;
    pRecord->strKey.AssignText(pwsz);
    pRecord->a = a;
    m_keyed.Add(pRecord);
}

// The record is matched by the key alone, whatever a was stored with it. Once it is gone, copies
// made later no longer receive the value. The list holds bare pointers, so the record is deleted
// before its slot is removed.
void S3DSubCompositionSerializer::PassKeyedRelease(intptr_t a, const char16_t* pwszKey) {
    ItemBasicSerializer::PassKeyedRelease(a, pwszKey);
    if (m_pMain != nullptr) {
        m_pMain->PassKeyedRelease(a, pwszKey);
    }
    for (uint32_t i = 0; i < m_instances.GetLength(); ++i) {
        if (SC::Composition* p = m_instances[i]) {
            p->PassKeyedRelease(a, pwszKey);
        }
    }
    for (uint32_t i = 0; i < m_pool.GetLength(); ++i) {
        if (SC::Composition* p = m_pool[i]) {
            p->PassKeyedRelease(a, pwszKey);
        }
    }
    const char16_t* pwsz = pwszKey != nullptr ? pwszKey : u"";
    for (uint32_t i = 0; i < m_keyed.GetLength(); ++i) {
        if (m_keyed[i]->strKey.CompareText(pwsz) == 0) {
            delete m_keyed[i];
            m_keyed.RemoveAt(i);
            return;
        }
    }
}

// ---------------------------------------------------------------- per frame

void S3DSubCompositionSerializer::Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) {
    ItemBasicSerializer::Update(pContext, nElapsedMs);
    // Added copies are not advanced here; Prepare sets their time from the frame queued with each
    // entry.
    if (nElapsedMs == 0 || m_pMain == nullptr) {
        return;
    }
    if (m_nMethod == methodTimer && m_pDefinition != nullptr) {
        if (SC::CompositionInfo* pInfo = m_pDefinition->GetCompositionInfo()) {
            // The frames are counted by the definition's own info, not by that of the composition
            // this item is in; 500 ms is passed as 0.5 s. SetInstanceTime may then wrap the sum or
            // replace it by a jump target.
            m_rPlayTime += pInfo->SecondsToFrames(static_cast<double>(nElapsedMs) / 1000.0);
        }
        SetInstanceTime(m_pMain, m_rPlayTime, 0);
    }
    if (m_pMain != nullptr) {
        m_pMain->Update(pContext, nElapsedMs);
    }
}

// Turns the entries queued since the last call into placed copies. Entry i uses slot i of
// m_instances; missing copies are obtained and surplus ones go to the pool. The layer mask is
// rebuilt on the way from the masks of the prepared copies.
void S3DSubCompositionSerializer::Prepare(S3DScene* pRenderer) {
    m_drawLayerMask = 0;
    // The main copy needs m_bCompositionVisible as well as this, while added instances need this
    // alone, so they can appear with the main copy switched off.
    const bool bShown = (m_flags & 0x1) != 0 && (m_flags & 0x1000) == 0;
    S3DMatrix M;
    S3DVector p;
    GetWorldTransform(M, p);
    if (m_pMain != nullptr) {
        m_pMain->m_matrix = M;
        m_pMain->m_position = p;
        if (pRenderer != nullptr) {
            pRenderer->PrepareSpace(m_pMain, m_bCompositionVisible && bShown);
        }
        m_drawLayerMask |= m_pMain->m_effectiveLayerMask;
    }
    const uint32_t n = m_addedMatrices.GetLength();
    if (bShown) {
        uint32_t nPlaced = 0;
        for (uint32_t i = 0; i < n; ++i) {
            SC::Composition* pInstance = m_instances.GetAt(i);
            if (pInstance == nullptr) {
                pInstance = ObtainInstance();
                // An entry that gets no copy is skipped for this call. Its slot may stay null,
                // which is why the other loops over m_instances test for null.
                if (pInstance == nullptr) {
                    continue;
                }
                // The list grows only once a copy exists. Entries skipped before it get null
                // slots, so that slot i keeps matching entry i.
                while (m_instances.GetLength() <= i) {
                    m_instances.Add(nullptr);
                }
                m_instances[i] = pInstance;
            }
            const float* r = m_addedMatrices[i].m;
            S3DMatrix R;
            R.SetIdentity();
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b) {
                    R.m[a][b] = r[a * 4 + b];
                }
            }
            const S3DVector t(r[3], r[7], r[11]);
            // Entries are in the item's local space, so the item's world transform is applied on
            // top of them. AddParticles and AddParticleMatrices convert world positions beforehand
            // for this reason.
            pInstance->m_matrix = M * R;
            pInstance->m_position = p + M * t;
            const S3DInstanceColorPair& c = m_addedColors[i];
            // The top byte of the multiplier is an opacity, while the copy takes a transparency:
            // 0xC0 (192) gives 255 - 192 = 63.
            pInstance->m_transparency = 255u - (c.nMultiply >> 24);
            pInstance->m_colorMul = c.nMultiply;
            pInstance->m_colorAdd = c.nAdd;
            const auto T = static_cast<double>(m_addedFrames[i]);
            if (pInstance->GetCurrentFrame() < T) {
                SetInstanceTime(pInstance, T, 0);
            } else if (pInstance->GetCurrentFrame() > T) {
                SetInstanceTime(pInstance, T, 1);
            }
            if (pRenderer != nullptr) {
                pRenderer->PrepareSpace(pInstance, true);
            }
            m_drawLayerMask |= pInstance->m_effectiveLayerMask;
            nPlaced = i + 1;
        }
        (void)nPlaced;
        // With 5 slots and 3 entries, slots 3 and 4 go to the pool and the list is cut to 3. Null
        // slots are left out, because ObtainInstance would later return one as if creation had
        // failed.
        for (uint32_t i = n; i < m_instances.GetLength(); ++i) {
            if (m_instances[i] != nullptr) {
                m_pool.Add(m_instances[i]);
            }
        }
        if (m_instances.GetLength() > n) {
            m_instances.SetCount(n);
        }
    }
    m_lastWorldPosition = p;
    // The lists are emptied even when the item is hidden, so an entry counts for one call and has
    // to be added again for the next.
    m_addedMatrices.SetCount(0);
    m_addedColors.SetCount(0);
    m_addedFrames.SetCount(0);
}

void S3DSubCompositionSerializer::OnLayerPass(S3DScene* pScene, int32_t nLayer) {
    DispatchLayerPass(pScene, nLayer);
    // A layer outside 0 .. 31 gives no bit, since such a shift is undefined. The added copies are
    // then skipped, while the main copy is still called.
    const uint32_t nBit = nLayer >= 0 && nLayer < 32 ? uint32_t(1) << nLayer : 0;
    if (m_pMain != nullptr) {
        static_cast<S3DScene::Space*>(m_pMain)->OnLayerPass(pScene, nLayer);
    }
    for (uint32_t i = 0; i < m_instances.GetLength(); ++i) {
        SC::Composition* p = m_instances[i];
        if (p != nullptr && (p->m_effectiveLayerMask & nBit) != 0) {
            static_cast<S3DScene::Space*>(p)->OnLayerPass(pScene, nLayer);
        }
    }
    // Controllers are asked in this one layer. Asking in each layer would queue the same instances
    // several times before Prepare empties the lists.
    if (nLayer != s3dLayerPrerender) {
        return;
    }
    const int32_t nControllers = GetControllerCount();
    for (int32_t i = 0; i < nControllers; ++i) {
        auto* pEntry = vslDynamicCast<S3DInstancingEntryInterface>(GetController(i));
        if (pEntry == nullptr) {
            continue;
        }
        const S3DInstanceMatrix* pMatrices = nullptr;
        const S3DInstanceColorPair* pColors = nullptr;
        const uint32_t nCount = pEntry->GetInstances(pMatrices, pColors);
        AddInstances(pMatrices, pColors, nCount, static_cast<SC::ItemSerializer*>(this));
    }
}

void S3DSubCompositionSerializer::OnCollision(S3DScene* pScene,
                                              S3DRenderBufferInterface* pCollision) {
    DispatchCollision(pScene, pCollision);
    const int32_t nLayer = pScene != nullptr ? pScene->m_currentLayer : 0;
    const uint32_t nBit = nLayer >= 0 && nLayer < 32 ? uint32_t(1) << nLayer : 0;
    // The main copy is called without a mask test here and is handed the layer; added copies are
    // filtered by the mask they had after Prepare.
    if (m_pMain != nullptr) {
        m_pMain->RenderCollision(pScene, pCollision, nLayer);
    }
    for (uint32_t i = 0; i < m_instances.GetLength(); ++i) {
        SC::Composition* p = m_instances[i];
        if (p != nullptr && (p->m_effectiveLayerMask & nBit) != 0) {
            p->RenderCollision(pScene, pCollision, nLayer);
        }
    }
}

// Works like OnCollision: the item's own dispatch comes first, then the main copy, then the added
// copies that draw in the current layer.
void S3DSubCompositionSerializer::OnRender(S3DScene* pScene, S3DRenderContextInterface* pContext,
                                           uint32_t a, uint32_t b) {
    DispatchRender(pScene, pContext, a, b);
    const int32_t nLayer = pScene != nullptr ? pScene->m_currentLayer : 0;
    const uint32_t nBit = nLayer >= 0 && nLayer < 32 ? uint32_t(1) << nLayer : 0;
    if (m_pMain != nullptr) {
        m_pMain->Render(pScene, pContext, 0, nLayer, a, b);
    }
    for (uint32_t i = 0; i < m_instances.GetLength(); ++i) {
        SC::Composition* p = m_instances[i];
        if (p != nullptr && (p->m_effectiveLayerMask & nBit) != 0) {
            p->Render(pScene, pContext, 0, nLayer, a, b);
        }
    }
}

// ---------------------------------------------------------------- added instances

void S3DSubCompositionSerializer::AppendAdded(const float* r, float tx, float ty, float tz,
                                              const S3DInstanceColorPair* pColor, uint32_t nFrame) {
    // Widens a 3 x 3 part given row by row to the 4 x 4 layout that Prepare reads: r[5] (row 1,
    // column 2) lands in m.m[6]. Each of the three lists must get one element, since Prepare
    // indexes them with the same i.
    S3DInstanceMatrix m = {};
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            m.m[a * 4 + b] = r[a * 3 + b];
        }
    }
    m.m[3] = tx;
    m.m[7] = ty;
    m.m[11] = tz;
    m.m[15] = 1.0f;
    m_addedMatrices.AddElement(m);
    // Without a colour the entry is opaque: Prepare computes a transparency of 255 - 255 = 0.
    m_addedColors.AddElement(pColor != nullptr ? *pColor : S3DInstanceColorPair{0xFFFFFFFFu, 0});
    m_addedFrames.AddElement(nFrame);
}

// Queues the matrices unchanged, so they must already be in the item's local space. Missing
// matrices or colours add nothing, and the result is 0 either way.
int S3DSubCompositionSerializer::AddInstances(const S3DInstanceMatrix* pMatrices,
                                              const S3DInstanceColorPair* pColors, uint32_t nCount,
                                              SSystem::SObject*) {
    if (pMatrices == nullptr || pColors == nullptr || nCount == 0) {
        return 0;
    }
    // The instances share the item's play time, cut to a whole frame: 12.8 becomes 12.
    const auto nFrame = static_cast<uint32_t>(SC::SaturateToInt32(std::trunc(m_rPlayTime)));
    for (uint32_t i = 0; i < nCount; ++i) {
        m_addedMatrices.AddElement(pMatrices[i]);
        m_addedColors.AddElement(pColors[i]);
        m_addedFrames.AddElement(nFrame);
    }
    return 0;
}

// Gives seconds: 300 frames at 30000 / 1001 frames per second are 300 x 1001 / 30000 = 10.01. A
// rate numerator of 0 gives 0 rather than a division by zero. Without a definition the result is
// false and rLength is left alone.
bool S3DSubCompositionSerializer::GetAnimationLength(double& rLength) {
    const SC::CompositionInfo* pInfo =
        m_pDefinition != nullptr ? m_pDefinition->GetCompositionInfo() : nullptr;
    if (pInfo == nullptr) {
        return false;
    }
    rLength = pInfo->m_nRateNumerator == 0 ? 0.0
                                           : static_cast<double>(pInfo->m_nLengthFrames) *
                                                 static_cast<double>(pInfo->m_nRateDenominator) /
                                                 static_cast<double>(pInfo->m_nRateNumerator);
    return true;
}

int S3DSubCompositionSerializer::GetFrameCount() {
    const SC::CompositionInfo* pInfo =
        m_pDefinition != nullptr ? m_pDefinition->GetCompositionInfo() : nullptr;
    return pInfo != nullptr ? static_cast<int>(static_cast<uint32_t>(pInfo->m_nLengthFrames)) : 0;
}

// Inverts x -> M x + p, so that Prepare's use of M and p leads back to the same world position.
// With M scaling by 2 and p = (10, 0, 0), world x 14 becomes 0.5 x 14 - 5 = 2, and Prepare gives
// 10 + 2 x 2 = 14.
void S3DSubCompositionSerializer::GetWorldToLocal(S3DMatrix& matrix, S3DVector& translation) {
    S3DMatrix M;
    S3DVector p;
    GetWorldTransform(M, p);
    matrix = SubCompositionInverse(M);
    translation = matrix * (S3DVector() - p);
}

// Queues particles given in world space. Each gets a scaled rotation from its size and
// orientation, which is moved into local space along with its position. Without sizes the scale is
// 1, without orientations the axes stay unrotated, and without frames frame 0 is used.
void S3DSubCompositionSerializer::AddParticles(uint32_t nCount,
                                               const S3DParticleVector4* pPositions,
                                               const uint32_t* pFrames,
                                               const S3DInstanceColorPair* pColors,
                                               const float* pSizes,
                                               const S3DParticleVector4* pOrientations) {
    if (nCount == 0 || pPositions == nullptr) {
        return;
    }
    S3DMatrix W;
    S3DVector w;
    GetWorldToLocal(W, w);
    for (uint32_t i = 0; i < nCount; ++i) {
        const double s = pSizes != nullptr ? pSizes[i] : 1.0;
        // columns c0, c1, c2 of the world 3x3 part
        double c[3][3] = {{s, 0, 0}, {0, s, 0}, {0, 0, s}};
        if (pOrientations != nullptr) {
            const double x = pOrientations[i].x;
            const double y = pOrientations[i].y;
            const double z = pOrientations[i].z;
            const double wr = pOrientations[i].w;
            // h is the length in the x-z plane, l the full length; a and b are the sine and cosine
            // of the heading. For a direction straight up or down h is near 0, so the heading is
            // fixed at 0 instead of dividing by it.
            const double h = std::sqrt(x * x + z * z);
            const double l = std::sqrt(y * y + h * h);
            const double a = h > 1e-10 ? x / h : 0.0;
            const double b = h > 1e-10 ? z / h : 1.0;
            if (l > 1e-10) {
                // The axes are at right angles, with c2 along (x, y, z). For (1, 0, 0), a = 1, b =
                // 0 and h = l = 1, so c0 = (0, 0, -s), c1 = (0, s, 0) and c2 = (s, 0, 0). A
                // direction of almost no length keeps the plain scaled axes.
                const double c0[3] = {s * b, 0.0, -s * a};
                const double c1[3] = {-s * a * y / l, s * h / l, -s * b * y / l};
                const double c2[3] = {s * a * h / l, s * y / l, s * b * h / l};
                for (int k = 0; k < 3; ++k) {
                    c[0][k] = c0[k];
                    c[1][k] = c1[k];
                    c[2][k] = c2[k];
                }
            }
            const double cw = std::cos(wr);
            const double sw = std::sin(wr);
            // The orientation's w turns the first two axes about the third, in radians. The old
            // values are held in a0 and a1 because both results need both.
            for (int k = 0; k < 3; ++k) {
                const double a0 = c[0][k];
                const double a1 = c[1][k];
                c[0][k] = a0 * cw + a1 * sw;
                c[1][k] = a1 * cw - a0 * sw;
            }
        }
        // into the local space: W x (world 3x3), W x position + w
        float r[9];
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 3; ++col) {
                r[row * 3 + col] = static_cast<float>(
                    W.m[row][0] * c[col][0] + W.m[row][1] * c[col][1] + W.m[row][2] * c[col][2]);
            }
        }
        const S3DVector q = W * S3DVector(pPositions[i].x, pPositions[i].y, pPositions[i].z) + w;
        AppendAdded(r, static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z),
                    pColors != nullptr ? &pColors[i] : nullptr,
                    pFrames != nullptr ? pFrames[i] : 0u);
    }
}

// Works like AddParticles, but the 3 x 3 part comes ready from pMatrices, or is the identity
// without them. The position is looked up through the index record while matrices, colours and
// frames are read by i, so several entries can share one position.
void S3DSubCompositionSerializer::AddParticleMatrices(uint32_t nCount,
                                                      const S3DParticleVector4* pPositions,
                                                      const S3DParticleIndexRecord* pIndices,
                                                      const uint32_t* pFrames,
                                                      const S3DInstanceColorPair* pColors,
                                                      const S3DParticleMatrix* pMatrices) {
    if (nCount == 0 || pPositions == nullptr || pIndices == nullptr) {
        return;
    }
    S3DMatrix W;
    S3DVector w;
    GetWorldToLocal(W, w);
    for (uint32_t i = 0; i < nCount; ++i) {
        double o[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        if (pMatrices != nullptr) {
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b) {
                    o[a][b] = pMatrices[i].m[a][b];
                }
            }
        }
        float r[9];
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 3; ++col) {
                // Here o is stored row by row, so its indices run the other way round from those
                // of c in AddParticles.
                r[row * 3 + col] = static_cast<float>(
                    W.m[row][0] * o[0][col] + W.m[row][1] * o[1][col] + W.m[row][2] * o[2][col]);
            }
        }
        const S3DParticleVector4& P = pPositions[pIndices[i].nFirst];
        const S3DVector q = W * S3DVector(P.x, P.y, P.z) + w;
        AppendAdded(r, static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z),
                    pColors != nullptr ? &pColors[i] : nullptr,
                    pFrames != nullptr ? pFrames[i] : 0u);
    }
}

}  // namespace MirelGL
