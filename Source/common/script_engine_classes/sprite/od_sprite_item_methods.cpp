// The Sprite methods on descendants by ID path, on actions, timers and
// listeners, and for capture and focus. Sprite declares them after its own
// methods (ODSpriteClass::DefineMembers).
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/image/mgl_geometry.h"
#include "common/script/od_context.h"
#include "common/script/od_native_object.h"
#include "common/script/od_string.h"
#include "common/script/od_structure.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/sprite/od_sprite_class.h"
#include "common/script_engine_classes/sprite/od_sprite_key_listener_class.h"
#include "common/script_engine_classes/sprite/od_sprite_mouse_listener_class.h"
#include "common/script_engine_classes/sprite/od_sprite_timer_class.h"
#include "common/sprite/mglx_sprite_action.h"
#include "common/system/s_string.h"

namespace Ondrel {

using MirelGL::MGLBoundRect;
using MirelGL::MGLRealPoint;
using MirelGL::MGLSprite;
using SSystem::SString;

namespace {

// Holds a sprite's lock (without limit) for a scope.
class ItemLock {
public:
    explicit ItemLock(MGLSprite* pSprite) : m_pSprite(pSprite) {
        m_bLocked = pSprite->LockAtSource(__FILE__, __LINE__, -1) == 0;
    }
    ~ItemLock() {
        if (m_bLocked) {
            m_pSprite->Unlock();
        }
    }
    ItemLock(const ItemLock&) = delete;
    ItemLock& operator=(const ItemLock&) = delete;

private:
    MGLSprite* m_pSprite;
    bool m_bLocked;
};

#define ITEM_NATIVE(NAME)                                       \
    ODObject* NAME(ODContext* pContext, void*, ODObject* pThis, \
                   [[maybe_unused]] ODObject** ppArgs, [[maybe_unused]] int32_t nArgCount)

// The virtual tables of a bound object of exactly ODNativeObject, of a
// holder of exactly SSmartObject and of a sprite of exactly MGLSprite, each
// taken from the first object whose runtime class the virtual call
// confirmed (relaxed: any table read is one a test confirmed). An object
// with that table is of that very class.
std::atomic<const void*> g_pItemObjectTable{nullptr};
std::atomic<const void*> g_pItemHolderTable{nullptr};
std::atomic<const void*> g_pItemSpriteTable{nullptr};

inline const void* ItemTableOf(const void* pObject) {
    const void* pTable = nullptr;
    std::memcpy(&pTable, pObject, sizeof(pTable));
    return pTable;
}

// Keeps p's table in table when none is kept yet and p is of exactly pType.
void ItemLearnTable(const SSystem::SObject* p, const VSLRuntimeClass* pType,
                    std::atomic<const void*>& table) {
    if (p != nullptr && table.load(std::memory_order_relaxed) == nullptr &&
        p->GetRuntimeClass() == pType) {
        table.store(ItemTableOf(p), std::memory_order_relaxed);
    }
}

// CheckThis, after noting the tables not kept yet of `this`, its holder and
// its sprite, when they are of the classes CheckThis's own first test takes.
__attribute__((noinline)) MGLSprite* ItemThisChecked(ODContext* pContext, ODObject* pThis) {
    ItemLearnTable(pThis, &ODNativeObject::m_RuntimeClass, g_pItemObjectTable);
    if (pThis != nullptr && pThis->GetRuntimeClass() == &ODNativeObject::m_RuntimeClass) {
        SSystem::SObject* pTarget = static_cast<ODNativeObject*>(pThis)->m_native.GetTarget();
        if (pTarget != nullptr &&
            pTarget->GetRuntimeClass() == &SSystem::SSmartObject::m_RuntimeClass) {
            ItemLearnTable(pTarget, &SSystem::SSmartObject::m_RuntimeClass, g_pItemHolderTable);
            pTarget = static_cast<SSystem::SSmartObject*>(pTarget)->GetHeldSObject();
        }
        ItemLearnTable(pTarget, &MGLSprite::m_RuntimeClass, g_pItemSpriteTable);
    }
    return ODSpriteClass::CheckThis(pContext, pThis);
}

// The sprite of `this`: CheckThis's first case (a bound object itself whose
// reference holds a sprite of exactly MGLSprite, directly or through a
// holder of exactly SSmartObject) told by the kept tables; anything else is
// CheckThis's.
inline MGLSprite* ItemThis(ODContext* pContext, ODObject* pThis) {
    if (pThis != nullptr &&
        ItemTableOf(pThis) == g_pItemObjectTable.load(std::memory_order_relaxed)) {
        SSystem::SObject* pTarget = static_cast<ODNativeObject*>(pThis)->m_native.GetTarget();
        if (pTarget != nullptr &&
            ItemTableOf(pTarget) == g_pItemHolderTable.load(std::memory_order_relaxed)) {
            pTarget = static_cast<SSystem::SSmartObject*>(pTarget)->GetHeldSObject();
        }
        if (pTarget != nullptr &&
            ItemTableOf(pTarget) == g_pItemSpriteTable.load(std::memory_order_relaxed)) {
            return static_cast<MGLSprite*>(pTarget);
        }
    }
    return ItemThisChecked(pContext, pThis);
}

#define ITEM_THIS()                                 \
    MGLSprite* pSprite = ItemThis(pContext, pThis); \
    if (pSprite == nullptr) {                       \
        return nullptr;                             \
    }

// ItemText's way for an argument that is not a String of exactly that
// class itself: a String's own text through the variable that holds it,
// else converted into the holder (made here); missing or without text:
// empty.
__attribute__((noinline)) const SString& ItemTextConverted(ODObject** ppArgs, int32_t nArgCount,
                                                           int32_t i,
                                                           std::optional<SString>& holder) {
    // (A variable holding a String, as the interpreter gives it: the
    // String's own text.)
    ODObject* pArgument = odArgument(ppArgs, nArgCount, i);
    if (pArgument != nullptr && pArgument->GetRuntimeClass() == &ODString::m_RuntimeClass) {
        return static_cast<ODString*>(pArgument)->GetValue();
    }
    SString& strHolder = holder.emplace();
    const SString* pText =
        pArgument != nullptr ? ODString::GetTextOf(pArgument, strHolder) : nullptr;
    if (pText == nullptr) {
        strHolder = SString();
        return strHolder;
    }
    return *pText;
}

// The virtual table of exactly ODString, from the first String whose
// runtime class the virtual call confirmed (see odIsExactClass).
std::atomic<const void*> g_pItemStringTable{nullptr};

// The text of argument i, a String's own without a copy (else converted
// into the holder, which is made only then); missing or without text:
// empty. A String of exactly that class (the common case) is its own
// target (odArgument's Dereference gives it) and answers the checked cast
// with itself: its text at once.
inline const SString& ItemText(ODObject** ppArgs, int32_t nArgCount, int32_t i,
                               std::optional<SString>& holder) {
    if (ppArgs != nullptr && i < nArgCount) {
        ODObject* pGiven = ppArgs[i];
        if (pGiven != nullptr &&
            odIsExactClass(pGiven, &ODString::m_RuntimeClass, g_pItemStringTable)) {
            return static_cast<ODString*>(pGiven)->GetValue();
        }
    }
    return ItemTextConverted(ppArgs, nArgCount, i, holder);
}

// The ID path (argument 0, missing: empty) of the methods on descendants.
#define ITEM_PATH()                    \
    std::optional<SString> pathHolder; \
    const SString& strPath = ItemText(ppArgs, nArgCount, 0, pathHolder)

int32_t ItemArg32(ODObject** ppArgs, int32_t nArgCount, int32_t i, int64_t nDefault) {
    return static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, i, nDefault));
}

// --- on descendants ---

ITEM_NATIVE(ItemIsSpriteVisible) {
    ITEM_THIS();
    ITEM_PATH();
    return odNewBoolean(pContext, pSprite->IsSpriteVisible(strPath.GetText()));
}

ITEM_NATIVE(ItemSetSpriteVisible) {
    ITEM_THIS();
    ITEM_PATH();
    pSprite->SetSpriteVisible(strPath.GetText(), odArgBoolean(ppArgs, nArgCount, 1, false));
    return nullptr;
}

ITEM_NATIVE(ItemGetSpritePriority) {
    ITEM_THIS();
    ITEM_PATH();
    return odNewInteger(pContext, pSprite->GetSpritePriority(strPath.GetText()));
}

ITEM_NATIVE(ItemChangeSpritePriority) {
    ITEM_THIS();
    ITEM_PATH();
    pSprite->ChangeSpritePriority(strPath.GetText(), ItemArg32(ppArgs, nArgCount, 1, 0));
    return nullptr;
}

ITEM_NATIVE(ItemGetSpriteTransparency) {
    ITEM_THIS();
    ITEM_PATH();
    return odNewInteger(pContext, pSprite->GetSpriteTransparency(strPath.GetText()));
}

ITEM_NATIVE(ItemSetSpriteTransparency) {
    ITEM_THIS();
    ITEM_PATH();
    pSprite->SetSpriteTransparency(strPath.GetText(), ItemArg32(ppArgs, nArgCount, 1, 0));
    return nullptr;
}

ITEM_NATIVE(ItemGetSpriteRectangle) {
    ITEM_THIS();
    ITEM_PATH();
    MGLBoundRect rect{0, 0, -1, -1};
    if (!pSprite->GetSpriteRectangle(strPath.GetText(), &rect)) {
        return nullptr;
    }
    // The Rect's record written at once (x, y, w, h: four 32-bit integers),
    // which is what setting its four members gives.
    const MirelGL::MGLRect record{rect.left, rect.top,
                                  static_cast<int32_t>(int64_t(rect.right) - rect.left + 1),
                                  static_cast<int32_t>(int64_t(rect.bottom) - rect.top + 1)};
    return pContext->NewStructureRecord(ODConstantName(u"Rect"), &record, sizeof(record));
}

ITEM_NATIVE(ItemGetSpriteText) {
    ITEM_THIS();
    ITEM_PATH();
    return odNewString(pContext, pSprite->GetSpriteText(strPath.GetText()));
}

ITEM_NATIVE(ItemSetSpriteText) {
    ITEM_THIS();
    ITEM_PATH();
    std::optional<SString> textHolder;
    pSprite->SetSpriteText(strPath.GetText(), ItemText(ppArgs, nArgCount, 1, textHolder));
    return nullptr;
}

ITEM_NATIVE(ItemSetSpriteTextFont) {
    ITEM_THIS();
    ITEM_PATH();
    SString strFont;
    odArgString(ppArgs, nArgCount, 1, strFont);
    pSprite->SetSpriteTextFont(strPath.GetText(), strFont, ItemArg32(ppArgs, nArgCount, 2, 0));
    return nullptr;
}

ITEM_NATIVE(ItemSetSpriteImage) {
    ITEM_THIS();
    ITEM_PATH();
    SString strImage;
    odArgString(ppArgs, nArgCount, 1, strImage);
    // The image reference text ("id" or "id:RECT(x,y,w,h)").
    pSprite->SetItemImage(strPath.GetText(), strImage);
    return nullptr;
}

ITEM_NATIVE(ItemIsSpriteEnabled) {
    ITEM_THIS();
    ITEM_PATH();
    return odNewBoolean(pContext, pSprite->IsSpriteEnabled(strPath.GetText()));
}

ITEM_NATIVE(ItemSetSpriteEnable) {
    ITEM_THIS();
    ITEM_PATH();
    pSprite->SetSpriteEnable(strPath.GetText(), odArgBoolean(ppArgs, nArgCount, 1, false));
    return nullptr;
}

// The scroll getters take the direction as argument 1; the setters the
// value as argument 1 and the direction as argument 2. Results are the
// engine's 32-bit values, zero-extended, as the sprite's own getters give.
template <int32_t (MGLSprite::*Get)(const char16_t*, int32_t)>
ITEM_NATIVE(ItemScrollGet) {
    ITEM_THIS();
    ITEM_PATH();
    return odNewInteger(pContext, static_cast<uint32_t>((pSprite->*Get)(
                                      strPath.GetText(), ItemArg32(ppArgs, nArgCount, 1, 0))));
}

template <void (MGLSprite::*Set)(const char16_t*, int32_t, int32_t)>
ITEM_NATIVE(ItemScrollSet) {
    ITEM_THIS();
    ITEM_PATH();
    (pSprite->*Set)(strPath.GetText(), ItemArg32(ppArgs, nArgCount, 1, 0),
                    ItemArg32(ppArgs, nArgCount, 2, 0));
    return nullptr;
}

ITEM_NATIVE(ItemIsSpriteButtonChecked) {
    ITEM_THIS();
    ITEM_PATH();
    return odNewBoolean(pContext, pSprite->IsSpriteButtonChecked(strPath.GetText()));
}

ITEM_NATIVE(ItemCheckSpriteButton) {
    ITEM_THIS();
    ITEM_PATH();
    pSprite->CheckSpriteButton(strPath.GetText(), odArgBoolean(ppArgs, nArgCount, 1, false));
    return nullptr;
}

// --- actions ---

// The x and y members of a Vector2D argument as doubles (a missing member
// gives 0); false when the argument is missing or null.
bool ItemVectorArgument(ODContext* pContext, ODObject** ppArgs, int32_t nArgCount, int32_t i,
                        MGLRealPoint* pPoint) {
    ODObject* pVector = odArgument(ppArgs, nArgCount, i);
    if (pVector == nullptr) {
        return false;
    }
    const bool bPending = pContext->GetException() != nullptr;
    double a[2] = {0.0, 0.0};
    const char16_t* const apNames[] = {u"x", u"y"};
    for (int k = 0; k < 2; ++k) {
        ODObject* pMember = pVector->GetMember(pContext, apNames[k]);
        ODObject* pValue = pMember != nullptr ? pMember->Dereference() : nullptr;
        if (pValue == nullptr || !pValue->GetDouble(a[k])) {
            a[k] = 0.0;
        }
        pContext->ReleaseObject(pMember);
    }
    if (!bPending) {
        pContext->ClearException();
    }
    *pPoint = MGLRealPoint{a[0], a[1]};
    return true;
}

ITEM_NATIVE(ItemSetActionLinearTo) {
    ITEM_THIS();
    MGLRealPoint ptPosition{}, ptZoom{};
    const bool bPosition = ItemVectorArgument(pContext, ppArgs, nArgCount, 2, &ptPosition);
    const bool bZoom = ItemVectorArgument(pContext, ppArgs, nArgCount, 3, &ptZoom);
    // Under the sprite's lock until the script object holds the action: an
    // action without duration ends (and is deleted) as it is added, and a
    // frame may end another one meanwhile; a deleted action is not wrapped.
    ItemLock lock(pSprite);
    MirelGL::MGLSpriteAction* pAction = pSprite->SetActionLinearTo(
        static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)),
        static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 1, 0)),
        bPosition ? &ptPosition : nullptr, bZoom ? &ptZoom : nullptr,
        odArgNumber(ppArgs, nArgCount, 4, 0.0), odArgNumber(ppArgs, nArgCount, 5, 0.0));
    bool bRunning = false;
    for (uint32_t i = 0; i < pSprite->GetActionCount() && !bRunning; ++i) {
        bRunning = pSprite->GetAction(i) == pAction;
    }
    return odNewNativeObject(pContext, u"SpriteAction", bRunning ? pAction : nullptr, false);
}

ITEM_NATIVE(ItemAddAction) {
    ITEM_THIS();
    ODObject* pArgument = odArgument(ppArgs, nArgCount, 0);
    auto* pObject = pArgument != nullptr ? vslDynamicCast<ODNativeObject>(pArgument) : nullptr;
    if (pObject == nullptr ||
        vslDynamicCast<MGLSprite::Action>(pObject->GetNativeObject()) == nullptr) {
        return nullptr;
    }
    // Only an action the script object owns is handed over. One it borrows
    // is held by a sprite already (made by setActionLinearTo, or handed over
    // before): adding it again would list it twice and delete it twice.
    bool bOwned = false;
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        bOwned = vslDynamicCast<SSystem::SSmartObject>(pObject->m_native.GetTarget()) != nullptr;
    }
    if (!bOwned) {
        return nullptr;
    }
    auto* pAction = vslDynamicCastOrDelete<MGLSprite::Action>(pObject->DetachOwnedNativeObject());
    // The object now borrows the action, which the sprite owns from here on.
    pObject->m_native.SetTarget(pAction);
    if (pAction != nullptr) {
        pSprite->AddAction(pAction);
    }
    return nullptr;
}

ITEM_NATIVE(ItemFlushAction) {
    ITEM_THIS();
    pSprite->FlushAction();
    return nullptr;
}

ITEM_NATIVE(ItemIsAction) {
    ITEM_THIS();
    return odNewBoolean(pContext, pSprite->IsAction());
}

ITEM_NATIVE(ItemPauseAllAction) {
    ITEM_THIS();
    pSprite->PauseAllAction();
    return nullptr;
}

ITEM_NATIVE(ItemRestartAllAction) {
    ITEM_THIS();
    pSprite->RestartAllAction();
    return nullptr;
}

// --- timers and listeners ---

template <class T>
T* ItemAdaptor(ODObject** ppArgs, int32_t nArgCount) {
    ODObject* pArgument = odArgument(ppArgs, nArgCount, 0);
    return pArgument != nullptr ? vslDynamicCast<T>(pArgument) : nullptr;
}

ITEM_NATIVE(ItemAddTimer) {
    ITEM_THIS();
    if (auto* pTimer = ItemAdaptor<ODSpriteTimer>(ppArgs, nArgCount)) {
        ItemLock lock(pSprite);
        // (The sprite lists a timer once.)
        pSprite->AddTimer(pTimer);
    }
    return nullptr;
}

ITEM_NATIVE(ItemRemoveTimer) {
    ITEM_THIS();
    if (auto* pTimer = ItemAdaptor<ODSpriteTimer>(ppArgs, nArgCount)) {
        pSprite->RemoveTimer(pTimer);
    }
    return nullptr;
}

ITEM_NATIVE(ItemAttachMouseListener) {
    ITEM_THIS();
    if (auto* pListener = ItemAdaptor<ODSpriteMouseListener>(ppArgs, nArgCount)) {
        pSprite->SetMouseListener(pListener);
    }
    return nullptr;
}

ITEM_NATIVE(ItemDetachMouseListener) {
    ITEM_THIS();
    if (auto* pListener = ItemAdaptor<ODSpriteMouseListener>(ppArgs, nArgCount)) {
        ItemLock lock(pSprite);
        if (pSprite->GetMouseListener() ==
            static_cast<MirelGL::MGLSpriteMouseListener*>(pListener)) {
            pSprite->SetMouseListener(nullptr);
        }
    }
    return nullptr;
}

ITEM_NATIVE(ItemAttachKeyListener) {
    ITEM_THIS();
    if (auto* pListener = ItemAdaptor<ODSpriteKeyListener>(ppArgs, nArgCount)) {
        pSprite->SetKeyListener(pListener);
    }
    return nullptr;
}

ITEM_NATIVE(ItemDetachKeyListener) {
    ITEM_THIS();
    if (auto* pListener = ItemAdaptor<ODSpriteKeyListener>(ppArgs, nArgCount)) {
        ItemLock lock(pSprite);
        if (pSprite->GetKeyListener() == static_cast<MirelGL::MGLSpriteKeyListener*>(pListener)) {
            pSprite->SetKeyListener(nullptr);
        }
    }
    return nullptr;
}

// --- capture and focus ---

ITEM_NATIVE(ItemSetMouseCapture) {
    ITEM_THIS();
    pSprite->SetMouseCapture();
    return nullptr;
}

ITEM_NATIVE(ItemReleaseMouseCapture) {
    ITEM_THIS();
    pSprite->ReleaseMouseCapture();
    return nullptr;
}

ITEM_NATIVE(ItemSetKeyFocus) {
    ITEM_THIS();
    pSprite->SetKeyFocus();
    return nullptr;
}

ITEM_NATIVE(ItemKillKeyFocus) {
    ITEM_THIS();
    pSprite->KillKeyFocus();
    return nullptr;
}

ITEM_NATIVE(ItemHasKeyFocus) {
    ITEM_THIS();
    return odNewBoolean(pContext, (pSprite->GetUIFlags() & MGLSprite::uiHasFocus) != 0);
}

#undef ITEM_PATH
#undef ITEM_THIS
#undef ITEM_NATIVE

constexpr uint32_t kItemConst = kODMethodConst;
constexpr uint32_t kItemPlain = kODMethodPlain;

constexpr ODNativeMethodEntry kSpriteItemMethods[] = {
    {u"isSpriteVisible", u"boolean", u"String id", &ItemIsSpriteVisible, kItemConst},
    {u"setSpriteVisible", nullptr, u"String id, boolean visible", &ItemSetSpriteVisible,
     kItemPlain},
    {u"getSpritePriority", u"int", u"String id", &ItemGetSpritePriority, kItemConst},
    {u"changeSpritePriority", nullptr, u"String id, int priority", &ItemChangeSpritePriority,
     kItemPlain},
    {u"getSpriteTransparency", u"int", u"String id", &ItemGetSpriteTransparency, kItemConst},
    {u"setSpriteTransparency", nullptr, u"String id, int transparency", &ItemSetSpriteTransparency,
     kItemPlain},
    {u"getSpriteRectangle", u"Rect", u"String id", &ItemGetSpriteRectangle, kItemConst},
    {u"getSpriteText", u"String", u"String id", &ItemGetSpriteText, kItemConst},
    {u"setSpriteText", nullptr, u"String id, String text", &ItemSetSpriteText, kItemPlain},
    {u"setSpriteTextFont", nullptr, u"String id, String font, int nSize = 0",
     &ItemSetSpriteTextFont, kItemPlain},
    {u"setSpriteImage", nullptr, u"String id, String image", &ItemSetSpriteImage, kItemPlain},
    {u"isSpriteEnabled", u"boolean", u"String id", &ItemIsSpriteEnabled, kItemConst},
    {u"setSpriteEnable", nullptr, u"String id, boolean fEnable", &ItemSetSpriteEnable, kItemPlain},
    {u"getSpriteScrollPos", u"int", u"String id, int scrlDir = Sprite.scrollDefault",
     &ItemScrollGet<&MGLSprite::GetSpriteScrollPos>, kItemConst},
    {u"setSpriteScrollPos", nullptr, u"String id, int nPos, int scrlDir = Sprite.scrollDefault",
     &ItemScrollSet<&MGLSprite::SetSpriteScrollPos>, kItemPlain},
    {u"getSpriteScrollRange", u"int", u"String id, int scrlDir = Sprite.scrollDefault",
     &ItemScrollGet<&MGLSprite::GetSpriteScrollRange>, kItemConst},
    {u"setSpriteScrollRange", nullptr, u"String id, int nRange, int scrlDir = Sprite.scrollDefault",
     &ItemScrollSet<&MGLSprite::SetSpriteScrollRange>, kItemPlain},
    {u"getSpriteScrollPageSize", u"int", u"String id, int scrlDir = Sprite.scrollDefault",
     &ItemScrollGet<&MGLSprite::GetSpriteScrollPageSize>, kItemConst},
    {u"setSpriteScrollPageSize", nullptr,
     u"String id, int nPageSize, int scrlDir = Sprite.scrollDefault",
     &ItemScrollSet<&MGLSprite::SetSpriteScrollPageSize>, kItemPlain},
    {u"isSpriteButtonChecked", u"boolean", u"String id", &ItemIsSpriteButtonChecked, kItemConst},
    {u"checkSpriteButton", nullptr, u"String id, boolean check", &ItemCheckSpriteButton,
     kItemPlain},
    {u"setActionLinearTo", u"SpriteAction",
     u"int msecDuration, int nTransparency,Vector2D vPos = null, Vector2D vZoom = null,"
     u"double a0 = 0.0, double a1 = 0.0",
     &ItemSetActionLinearTo, kItemPlain},
    {u"addAction", nullptr, u"SpriteAction act", &ItemAddAction, kItemPlain},
    {u"flushAction", nullptr, u"", &ItemFlushAction, kItemPlain},
    {u"isAction", u"boolean", u"", &ItemIsAction, kItemConst},
    {u"pauseAllAction", nullptr, u"", &ItemPauseAllAction, kItemPlain},
    {u"restartAllAction", nullptr, u"", &ItemRestartAllAction, kItemPlain},
    {u"addTimer", nullptr, u"SpriteTimer timer", &ItemAddTimer, kItemPlain},
    {u"removeTimer", nullptr, u"SpriteTimer timer", &ItemRemoveTimer, kItemPlain},
    {u"attachMouseListener", nullptr, u"SpriteMouseListener listener", &ItemAttachMouseListener,
     kItemPlain},
    {u"detachMouseListener", nullptr, u"SpriteMouseListener listener", &ItemDetachMouseListener,
     kItemPlain},
    {u"attachKeyListener", nullptr, u"SpriteKeyListener listener", &ItemAttachKeyListener,
     kItemPlain},
    {u"detachKeyListener", nullptr, u"SpriteKeyListener listener", &ItemDetachKeyListener,
     kItemPlain},
    {u"setMouseCapture", nullptr, u"", &ItemSetMouseCapture, kItemPlain},
    {u"releaseMouseCapture", nullptr, u"", &ItemReleaseMouseCapture, kItemPlain},
    {u"setKeyFocus", nullptr, u"", &ItemSetKeyFocus, kItemPlain},
    {u"killKeyFocus", nullptr, u"", &ItemKillKeyFocus, kItemPlain},
    {u"hasKeyFocus", u"boolean", u"", &ItemHasKeyFocus, kItemConst},
};

// The methods on descendants by ID path: they read the path's text (and a
// text argument's) while they run and keep, change or return no String
// they are given (getSpriteText makes a new String of the sprite's text).
constexpr ODBorrowedStringsEntry kSpriteItemBorrowedStrings[] = {
    {u"isSpriteVisible", &ItemIsSpriteVisible},
    {u"setSpriteVisible", &ItemSetSpriteVisible},
    {u"getSpritePriority", &ItemGetSpritePriority},
    {u"changeSpritePriority", &ItemChangeSpritePriority},
    {u"getSpriteTransparency", &ItemGetSpriteTransparency},
    {u"setSpriteTransparency", &ItemSetSpriteTransparency},
    {u"getSpriteRectangle", &ItemGetSpriteRectangle},
    {u"getSpriteText", &ItemGetSpriteText},
    {u"setSpriteText", &ItemSetSpriteText},
    {u"setSpriteTextFont", &ItemSetSpriteTextFont},
    {u"setSpriteImage", &ItemSetSpriteImage},
    {u"isSpriteEnabled", &ItemIsSpriteEnabled},
    {u"setSpriteEnable", &ItemSetSpriteEnable},
    {u"getSpriteScrollPos", &ItemScrollGet<&MGLSprite::GetSpriteScrollPos>},
    {u"setSpriteScrollPos", &ItemScrollSet<&MGLSprite::SetSpriteScrollPos>},
    {u"getSpriteScrollRange", &ItemScrollGet<&MGLSprite::GetSpriteScrollRange>},
    {u"setSpriteScrollRange", &ItemScrollSet<&MGLSprite::SetSpriteScrollRange>},
    {u"getSpriteScrollPageSize", &ItemScrollGet<&MGLSprite::GetSpriteScrollPageSize>},
    {u"setSpriteScrollPageSize", &ItemScrollSet<&MGLSprite::SetSpriteScrollPageSize>},
    {u"isSpriteButtonChecked", &ItemIsSpriteButtonChecked},
    {u"checkSpriteButton", &ItemCheckSpriteButton},
};

// The methods on descendants by ID path that leave their caller alone
// (odSetKeptCalls): they read the path's text (and a String argument's:
// a String's own, or an object's text without script code), walk the tree
// and read or set the found sprite's state under the sprite lock, and
// answer with a new Boolean, Integer, String or `Rect` record (made from
// the structure class without its constructor) or nothing. `this` that is
// no sprite raises the check's error. The setters that take a number or a
// boolean, and those that load fonts or images, are left out.
constexpr ODKeptCallEntry kSpriteItemKeptCalls[] = {
    {u"isSpriteVisible", &ItemIsSpriteVisible},
    {u"getSpritePriority", &ItemGetSpritePriority},
    {u"getSpriteTransparency", &ItemGetSpriteTransparency},
    {u"getSpriteRectangle", &ItemGetSpriteRectangle},
    {u"getSpriteText", &ItemGetSpriteText},
    {u"setSpriteText", &ItemSetSpriteText},
    {u"isSpriteEnabled", &ItemIsSpriteEnabled},
    {u"isSpriteButtonChecked", &ItemIsSpriteButtonChecked},
};

}  // namespace

std::span<const ODNativeMethodEntry> odSpriteItemMethods() {
    return kSpriteItemMethods;
}

std::span<const ODBorrowedStringsEntry> odSpriteItemBorrowedStrings() {
    return kSpriteItemBorrowedStrings;
}

std::span<const ODKeptCallEntry> odSpriteItemKeptCalls() {
    return kSpriteItemKeptCalls;
}

}  // namespace Ondrel
