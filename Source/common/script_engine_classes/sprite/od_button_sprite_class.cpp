// "ButtonSprite", "ButtonSprite.ButtonStyle" and "ButtonSprite.Listener".
#include "common/script_engine_classes/sprite/od_button_sprite_class.h"

#include <cstdint>
#include <set>
#include <cstring>
#include <vector>

#include "common/image/mgl_image_object.h"
#include "common/media/audio/mgl_audio_player_interface.h"
#include "common/script/od_array.h"
#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_native_object.h"
#include "common/script/od_reference.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/system/od_random_access_file_class.h"
#include "common/script_engine_classes/graphics/od_2d_value_classes.h"
#include "common/script_engine_classes/graphics/od_image_class.h"
#include "common/script_engine_classes/sprite/od_shape_sprite_classes.h"

// Binds the engine's sprite button to the script classes for the button, its style record and its
// listener. Script calls arrive in the native functions listed in kButtonMethods, which check
// `this`, turn the arguments into engine values and call the button. Styles travel both ways
// through ButtonStyleFromRecord and ButtonStyleToRecord. Events go the other way: the engine calls
// ODButtonSpriteListener, which dispatches to a script method by name. As the engine style holds
// plain image pointers, calls that set images are followed by a ButtonImageKeeper, which makes the
// script button hold those images.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODButtonSpriteListener, "Ondrel::ODButtonSpriteListener",
                      Ondrel::ODEventAdaptor, MirelGL::MGLSpriteButtonListener)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODButtonSpriteClass, "Ondrel::ODButtonSpriteClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODButtonSpriteClass::ButtonStyleClass,
                      "Ondrel::ODButtonSpriteClass::ButtonStyleClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODButtonSpriteClass::ListenerClass,
                      "Ondrel::ODButtonSpriteClass::ListenerClass", Ondrel::ODClass)

namespace Ondrel {

using MirelGL::MGLImageObject;
using MirelGL::MGLSpriteButton;
using MirelGL::MGLTextStyle;
using SSystem::SString;

namespace {

// Objects are created and checked under these names, so they have to agree with the names the
// classes are registered and nested under.
constexpr const char16_t* kButtonName = u"ButtonSprite";
constexpr const char16_t* kButtonStyleName = u"ButtonSprite.ButtonStyle";
// The size of every table per state in this code. ButtonStyleToRecord takes an array of exactly 16
// strings, two per state, so its callers compile only while this count is 8.
constexpr int32_t kButtonStates = MGLSpriteButton::statusCount;

// --- listener events ---

class ButtonEventArguments : public ODEventArguments {
public:
    // Selects which of the stored values Build turns into script arguments.
    enum class Kind { kPushed, kStatus, kDrag };
    ButtonEventArguments(Kind kind, MGLSpriteButton* pButton, bool fRepeat, double x, double y)
        : m_kind(kind), m_pButton(pButton), m_fRepeat(fRepeat), m_x(x), m_y(y) {}
    // Fills the slots from index 0 and returns how many are in use: 2 for a push, 1 for a status
    // change, 3 for a drag. Order and count have to match the parameter lists in
    // kButtonListenerMethods.
    int32_t Build(ODContext* pContext, ODObject** ppArgs) override {
        // Without a button the first argument is null but still counts, so the later arguments
        // keep their positions.
        ppArgs[0] = m_pButton != nullptr
                        ? odNewNativeObject(pContext, kButtonName, m_pButton, false)
                        : nullptr;
        switch (m_kind) {
            case Kind::kPushed:
                ppArgs[1] = odNewBoolean(pContext, m_fRepeat);
                return 2;
            case Kind::kStatus:
                return 1;
            case Kind::kDrag:
                ppArgs[1] = odNewNumber(pContext, m_x);
                ppArgs[2] = odNewNumber(pContext, m_y);
                return 3;
        }
        // Not reached for the three kinds above; it gives the function a result on every path.
        return 1;
    }

private:
    Kind m_kind;
    MGLSpriteButton* m_pButton;
    // Read only for kPushed, as m_x and m_y are only for kDrag. The other kinds pass false or 0
    // here.
    bool m_fRepeat;
    double m_x, m_y;
};

// --- members of records ---

// The member's value (counted in *ppHeld for the caller), or null when it is
// absent or a null pointer; a lookup error is taken back.
ODObject* ButtonMember(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                       ODObject** ppHeld) {
    *ppHeld = nullptr;
    // An exception that was pending before the lookup has to survive it, so only one raised by the
    // lookup itself is cleared.
    const bool bPending = pContext->GetException() != nullptr;
    ODObject* pMember = pObject->GetMember(pContext, pwszName);
    if (!bPending && pContext->GetException() != nullptr) {
        pContext->ClearException();
    }
    *ppHeld = pMember;
    // The held object may be a pointer to the value. The caller releases the held object, not the
    // returned value, and must do so only after its last use of the value.
    ODObject* pValue = pMember != nullptr ? pMember->Dereference() : nullptr;
    return pValue != nullptr && !ODTypedArrayPointer::IsNullValue(pValue) ? pValue : nullptr;
}

// Element i of an array value (counted in *ppHeld), or null.
ODObject* ButtonElement(ODContext* pContext, ODObject* pArray, int64_t i, ODObject** ppHeld) {
    *ppHeld = nullptr;
    // Answers before the lookup, so reading past the end of a short array raises nothing. A
    // negative index is not caught here; callers count up from 0.
    if (i >= pArray->GetElementCount()) {
        return nullptr;
    }
    // The same rule as in ButtonMember: an earlier exception stays, one from this lookup goes.
    const bool bPending = pContext->GetException() != nullptr;
    ODObject* pElement = pArray->GetElementAt(pContext, i);
    if (!bPending && pContext->GetException() != nullptr) {
        pContext->ClearException();
    }
    *ppHeld = pElement;
    ODObject* pValue = pElement != nullptr ? pElement->Dereference() : nullptr;
    return pValue != nullptr && !ODTypedArrayPointer::IsNullValue(pValue) ? pValue : nullptr;
}

// Passes null through, so the result of ButtonMember or ButtonElement can be handed in unchecked.
MGLImageObject* ButtonImageOf(ODObject* pValue) {
    return pValue != nullptr ? odGetNative<MGLImageObject>(pValue) : nullptr;
}

// A new owned Image over the entry's image, or null.
ODObject* ButtonNewImage(ODContext* pContext, const MirelGL::MGLSkinImageRef& entry) {
    if (entry.pImage == nullptr) {
        return nullptr;
    }
    // The script gets a reference of its own, made with the entry's rectangle, and not the pointer
    // stored in the button's style.
    MGLImageObject* pReference = entry.pImage->NewReference(entry.pRect, -1, 0);
    return pReference != nullptr ? ODImageClass::WrapImage(pContext, pReference) : nullptr;
}

// Stores the value (its count passes to the object) as the member or
// element; a null image is stored as a null Image pointer.
void ButtonStoreMember(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                       ODObject* pValue) {
    // The pointer carries the class Image, the same form that DefineMembers gives the empty
    // imgMask member.
    if (pValue == nullptr) {
        pValue = pContext->NewPointer(nullptr, pContext->FindClass(u"Image"));
    }
    // SetMember returns an object that the caller has to release, as do SetElementAt and
    // DefineMember where they are used below.
    pContext->ReleaseObject(pObject->SetMember(pContext, pwszName, pValue));
}

// Unlike ButtonStoreMember, a null value is stored as it is and not replaced by a typed pointer.
void ButtonStoreElement(ODContext* pContext, ODObject* pArray, int64_t i, ODObject* pValue) {
    pContext->ReleaseObject(pArray->SetElementAt(pContext, i, pValue));
}

// An Image[] argument as a table of eight entries (null beyond the array).
bool ButtonImageTable(ODContext* pContext, ODObject* pArg, std::vector<MGLImageObject*>& table) {
    // The table gets its full size before the argument is looked at. An array of 3 images fills
    // entries 0 to 2 and leaves 3 to 7 null; of an array of 10, the last two are ignored.
    table.assign(kButtonStates, nullptr);
    if (pArg == nullptr || ODTypedArrayPointer::IsNullValue(pArg)) {
        // False lets the caller pass a null table to the engine instead of a table full of nulls.
        return false;
    }
    const int64_t nCount = pArg->GetElementCount();
    for (int64_t i = 0; i < nCount && i < kButtonStates; ++i) {
        ODObject* pHeld = nullptr;
        table[static_cast<size_t>(i)] = ButtonImageOf(ButtonElement(pContext, pArg, i, &pHeld));
        // The element is released at once while the table keeps the bare image pointer, so the
        // script's array has to go on holding its images until the engine call has returned.
        pContext->ReleaseObject(pHeld);
    }
    return true;
}

// An int[] argument as a table of eight entries; an entry beyond the array
// keeps the fill value (what the state has without it).
bool ButtonColorTable(ODContext* pContext, ODObject* pArg, uint32_t nFill,
                      std::vector<uint32_t>& table) {
    // With a fill of the style's body colour and an array of 2 colours, entries 0 and 1 come from
    // the array and entries 2 to 7 keep the body colour.
    table.assign(kButtonStates, nFill);
    if (pArg == nullptr || ODTypedArrayPointer::IsNullValue(pArg)) {
        return false;
    }
    const int64_t nCount = pArg->GetElementCount();
    for (int64_t i = 0; i < nCount && i < kButtonStates; ++i) {
        // Only the low 32 bits count, so a colour given as the negative int -65536 arrives as
        // 0xFFFF0000.
        table[static_cast<size_t>(i)] = static_cast<uint32_t>(pArg->GetElementInteger(pContext, i));
    }
    return true;
}

// The common signature of the native functions, which lets their addresses go into the method
// tables. The attributes quiet warnings in functions that do not use every parameter.
#define BUTTON_NATIVE(NAME)                                                      \
    ODObject* NAME(ODContext* pContext, void*, [[maybe_unused]] ODObject* pThis, \
                   [[maybe_unused]] ODObject** ppArgs, [[maybe_unused]] int32_t nArgCount)

// Declares pButton in the function's own scope and leaves the function when there is none. It
// therefore has to come first in the body, before anything that uses the button or changes state.
#define BUTTON_THIS                                                             \
    MGLSpriteButton* pButton = ODButtonSpriteClass::CheckThis(pContext, pThis); \
    if (pButton == nullptr) {                                                   \
        return nullptr;                                                         \
    }

// The engine button is created only when the check yields an object to attach it to, so a failed
// check leaves nothing behind.
BUTTON_NATIVE(ButtonConstruct) {
    if (ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, kButtonName)) {
        odAttachOwned(pObject, new MGLSpriteButton);
    }
    return nullptr;
}

BUTTON_NATIVE(ButtonAttachListener) {
    BUTTON_THIS
    ODObject* pArg = odArgument(ppArgs, nArgCount, 0);
    // A null argument, or an object that is not an ODButtonSpriteListener, attaches null in place
    // of a listener.
    auto* pListener = pArg != nullptr ? vslDynamicCast<ODButtonSpriteListener>(pArg) : nullptr;
    pButton->AttachButtonListener(pListener);
    return nullptr;
}

BUTTON_NATIVE(ButtonAttachSoundEffect) {
    BUTTON_THIS
    ODObject* pFocus = odArgument(ppArgs, nArgCount, 0);
    ODObject* pPushed = odArgument(ppArgs, nArgCount, 1);
    // The two sounds are converted independently, so a script can pass null for one and still set
    // the other.
    pButton->AttachSoundEffect(
        pFocus != nullptr ? odGetNative<MirelGL::MGLAudioPlayerInterface>(pFocus) : nullptr,
        pPushed != nullptr ? odGetNative<MirelGL::MGLAudioPlayerInterface>(pPushed) : nullptr);
    return nullptr;
}

// The required Size argument, or null after raising its NullPointerException.
bool ButtonRequiredSize(ODContext* pContext, ODObject** ppArgs, int32_t nArgCount, int32_t i,
                        const char16_t* pwszError, MirelGL::MGLSize& size) {
    ODObject* pArg = odArgument(ppArgs, nArgCount, i);
    // Asks for the 8 bytes of the Size structure, its two 32-bit numbers; a null Size gives no
    // bytes and takes the error path.
    const uint8_t* pBytes = pArg != nullptr ? odTypedPointerBytes(pArg, 8) : nullptr;
    if (pBytes == nullptr) {
        // An exception that is already pending is kept, as it tells more about the cause than the
        // null argument that followed from it.
        if (pContext->GetException() == nullptr) {
            pContext->ThrowError(pwszError, u"NullPointerException");
        }
        return false;
    }
    // Copying bytes asks nothing of the alignment of the script's memory.
    std::memcpy(&size, pBytes, sizeof(size));
    return true;
}

// The required text style read into a default record, or false after
// raising its NullPointerException.
bool ButtonRequiredTextStyle(ODContext* pContext, ODObject** ppArgs, int32_t nArgCount, int32_t i,
                             MGLTextStyle& style, SString& strFace, SString& strProhibition) {
    ODObject* pArg = odArgument(ppArgs, nArgCount, i);
    if (pArg == nullptr || ODTypedArrayPointer::IsNullValue(pArg)) {
        if (pContext->GetException() == nullptr) {
            pContext->ThrowError(u"textStyle 引数が null です", u"NullPointerException");
        }
        return false;
    }
    // The style refers to its face name and prohibition text by plain pointers, so the two strings
    // belong to the caller and have to live until the engine call is done.
    ODTextSpriteClass::TextStyleToRecord(pContext, pArg, style, strFace, strProhibition);
    return true;
}

// Without an argument the mask is the one scripts know as 0x47: normal 0x1, focus 0x2, pushed 0x4
// and disabled 0x40.
uint32_t ButtonMask(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    return static_cast<uint32_t>(
        odArgInteger(ppArgs, nArgCount, i, MGLSpriteButton::flagNormal4Buttons));
}

// The engine button draws the images of its style through plain pointers:
// the script images behind them are kept alive by the button's script
// object, exactly those the style now names, one hold each. Built after the
// engine call; the values offered are the images the call was given.
class ButtonImageKeeper {
public:
    ButtonImageKeeper(ODContext* pContext, ODObject* pThis, MGLSpriteButton* pButton)
        : m_pContext(pContext) {
        // `this` may be a pointer to the object, so it is dereferenced first. When no native
        // object is found, m_pSelf stays null and both Offer and the destructor do nothing.
        ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
        m_pSelf = pTarget != nullptr ? vslDynamicCast<ODNativeObject>(pTarget) : nullptr;
        // The lock is held for the rest of the constructor, so the style cannot change while its
        // image pointers are collected.
        MirelGL::MGLSpriteLockScope lock(pButton, __LINE__);
        const MGLSpriteButton::ButtonStyle& style = pButton->GetButtonStyle();
        m_used.insert(style.imgHitMask.pImage);
        for (const MirelGL::MGLSkinImageRef& ref : style.imgStatus) {
            m_used.insert(ref.pImage);
        }
        // States without an image have put null into the set; it is taken out so that only real
        // images count as used.
        m_used.erase(nullptr);
    }
    ButtonImageKeeper(const ButtonImageKeeper&) = delete;
    ButtonImageKeeper& operator=(const ButtonImageKeeper&) = delete;

    // Holds the value when the style names its image.
    void Offer(ODObject* pValue) {
        ODObject* pTarget = pValue != nullptr ? pValue->Dereference() : nullptr;
        MGLImageObject* pImage = pTarget != nullptr ? ButtonImageOf(pTarget) : nullptr;
        // An image that was offered but not taken into the style gets no hold.
        if (m_pSelf != nullptr && pImage != nullptr && m_used.count(pImage) != 0) {
            // Adds a hold on every offer, even if the image is held already. The destructor
            // removes the surplus, so an image that stays in use is never without a hold in
            // between.
            m_pSelf->AddReference(pTarget);
        }
    }
    // Each element of an image array value.
    void OfferElements(ODObject* pArray) {
        if (pArray == nullptr || ODTypedArrayPointer::IsNullValue(pArray)) {
            return;
        }
        // Entries from index 8 on are skipped, as ButtonImageTable does not pass them to the
        // engine either.
        for (int64_t i = 0; i < pArray->GetElementCount() && i < kButtonStates; ++i) {
            ODObject* pHeld = nullptr;
            // Offer has to run before the release below, since it takes the button's own hold
            // while the element is certain to be alive.
            Offer(ButtonElement(m_pContext, pArray, i, &pHeld));
            m_pContext->ReleaseObject(pHeld);
        }
    }
    // Lets go of the images the style no longer names, and of repeated holds.
    ~ButtonImageKeeper() {
        if (m_pSelf == nullptr) {
            return;
        }
        std::set<MGLImageObject*> seen;
        // Objects to drop are collected first and removed in a second loop, because removing
        // during the walk would shift the indexes.
        std::vector<ODObject*> drop;
        for (uint32_t i = 0; i < m_pSelf->GetKeptCount(); ++i) {
            ODObject* pKept = m_pSelf->GetKeptAt(i);
            auto* pNative = pKept != nullptr ? vslDynamicCast<ODNativeObject>(pKept) : nullptr;
            MGLImageObject* pImage = pNative != nullptr ? ButtonImageOf(pNative) : nullptr;
            // The button object may keep other things than images; those are left alone.
            if (pImage == nullptr) {
                continue;
            }
            // Say the style names A and B, the button kept A and C, and A and B were offered. The
            // list is then A, C, A, B: C is dropped as unused and the second A as a repeat, which
            // leaves one A and B.
            if (m_used.count(pImage) == 0 || !seen.insert(pImage).second) {
                drop.push_back(pKept);
            }
        }
        for (ODObject* pKept : drop) {
            m_pSelf->RemoveReference(pKept);
        }
    }

private:
    ODContext* m_pContext;
    ODNativeObject* m_pSelf = nullptr;
    // The images named by the style at construction, so the keeper must be created after the
    // engine call and not before.
    std::set<MGLImageObject*> m_used;
};

// A missing argument gives typeNormal; other values go to the engine without a check here.
int32_t ButtonType(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    return static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, i, MGLSpriteButton::typeNormal));
}

// "Image[] pImages, boolean flagHitRect, Image pHitMask, Size sizeButton,
// TextSprite.TextStyle textStyle, int[] pTextColors, int[] pBackColors,
// int maskStatus, int typeButton"
BUTTON_NATIVE(ButtonCreateSimpleButton) {
    BUTTON_THIS
    MirelGL::MGLSize size{0, 0};
    // Size and text style are checked before the engine is called, so a null argument raises its
    // exception and leaves the button as it was.
    if (!ButtonRequiredSize(pContext, ppArgs, nArgCount, 3, u"sizeButton 引数が null です", size)) {
        return nullptr;
    }
    MGLTextStyle style;
    SString strFace, strProhibition;
    if (!ButtonRequiredTextStyle(pContext, ppArgs, nArgCount, 4, style, strFace, strProhibition)) {
        return nullptr;
    }
    // The engine call gets plain pointers into these vectors, which is why they are locals of this
    // function and not of a helper.
    std::vector<MGLImageObject*> images;
    std::vector<uint32_t> textColors, backColors;
    const bool bImages = ButtonImageTable(pContext, odArgument(ppArgs, nArgCount, 0), images);
    // States beyond the colour array fall back to the body colour of the text style, whereas
    // missing back colours below become 0.
    const bool bText = ButtonColorTable(pContext, odArgument(ppArgs, nArgCount, 5),
                                        style.decoration.rgbaBody, textColors);
    const bool bBack = ButtonColorTable(pContext, odArgument(ppArgs, nArgCount, 6), 0, backColors);
    ODObject* pMask = odArgument(ppArgs, nArgCount, 2);
    pButton->SetupSimpleButton(
        bImages ? images.data() : nullptr, odArgBoolean(ppArgs, nArgCount, 1, false),
        pMask != nullptr ? ButtonImageOf(pMask) : nullptr, size, &style,
        bText ? textColors.data() : nullptr, bBack ? backColors.data() : nullptr,
        ButtonMask(ppArgs, nArgCount, 7), ButtonType(ppArgs, nArgCount, 8));
    // Created after the setup call so that it sees the new style. Its destructor runs at the
    // return, when all images have been offered, and then drops the old ones.
    ButtonImageKeeper keeper(pContext, pThis, pButton);
    keeper.OfferElements(odArgument(ppArgs, nArgCount, 0));
    keeper.Offer(pMask);
    return odNewInteger(pContext, 0);
}

// "Image[] pImages, boolean flagHitRect = false, Image pHitMask = null,
// int maskStatus, int typeButton"
BUTTON_NATIVE(ButtonCreateSimpleImageButton) {
    BUTTON_THIS
    std::vector<MGLImageObject*> images;
    const bool bImages = ButtonImageTable(pContext, odArgument(ppArgs, nArgCount, 0), images);
    ODObject* pMask = odArgument(ppArgs, nArgCount, 2);
    // An image button has no text, so a default style, a size of 0 by 0 and no colour tables stand
    // in for those arguments.
    const MGLTextStyle style;
    pButton->SetupSimpleButton(
        bImages ? images.data() : nullptr, odArgBoolean(ppArgs, nArgCount, 1, false),
        pMask != nullptr ? ButtonImageOf(pMask) : nullptr, MirelGL::MGLSize{0, 0}, &style, nullptr,
        nullptr, ButtonMask(ppArgs, nArgCount, 3), ButtonType(ppArgs, nArgCount, 4));
    ButtonImageKeeper keeper(pContext, pThis, pButton);
    keeper.OfferElements(odArgument(ppArgs, nArgCount, 0));
    // The hit mask is offered like the state images, since the style refers to it by a plain
    // pointer as well.
    keeper.Offer(pMask);
    return odNewInteger(pContext, 0);
}

// "TextSprite.TextStyle textStyle, Size sizeTextExt, int[] pTextColors,
// int[] pBackColors, int maskStatus, int typeButton"
BUTTON_NATIVE(ButtonCreateSimpleTextButton) {
    BUTTON_THIS
    MGLTextStyle style;
    SString strFace, strProhibition;
    // The text style is checked before the size, so when both are null the exception names
    // textStyle.
    if (!ButtonRequiredTextStyle(pContext, ppArgs, nArgCount, 0, style, strFace, strProhibition)) {
        return nullptr;
    }
    MirelGL::MGLSize size{0, 0};
    if (!ButtonRequiredSize(pContext, ppArgs, nArgCount, 1, u"sizeTextExt 引数が null です",
                            size)) {
        return nullptr;
    }
    std::vector<uint32_t> textColors, backColors;
    // The same fill rule as for createSimpleButton, but the arrays are arguments 2 and 3 here.
    const bool bText = ButtonColorTable(pContext, odArgument(ppArgs, nArgCount, 2),
                                        style.decoration.rgbaBody, textColors);
    const bool bBack = ButtonColorTable(pContext, odArgument(ppArgs, nArgCount, 3), 0, backColors);
    // There are no images and no mask, and the hit test flag is fixed to true, so scripts have no
    // argument for it.
    pButton->SetupSimpleButton(nullptr, true, nullptr, size, &style,
                               bText ? textColors.data() : nullptr,
                               bBack ? backColors.data() : nullptr,
                               ButtonMask(ppArgs, nArgCount, 4), ButtonType(ppArgs, nArgCount, 5));
    return odNewInteger(pContext, 0);
}

// "Size sizeRect, int[] pTextColors, int maskStatus, int typeButton": the
// colours are the back colours.
BUTTON_NATIVE(ButtonCreateSimpleRectButton) {
    BUTTON_THIS
    MirelGL::MGLSize size{0, 0};
    if (!ButtonRequiredSize(pContext, ppArgs, nArgCount, 0, u"sizeRect 引数が null です", size)) {
        return nullptr;
    }
    const MGLTextStyle style;
    std::vector<uint32_t> backColors;
    // The single colour array fills the backgrounds and no text colours are passed. With two
    // colours given, states 2 to 7 get the back colour 0.
    const bool bBack = ButtonColorTable(pContext, odArgument(ppArgs, nArgCount, 1), 0, backColors);
    pButton->SetupSimpleButton(nullptr, true, nullptr, size, &style, nullptr,
                               bBack ? backColors.data() : nullptr,
                               ButtonMask(ppArgs, nArgCount, 2), ButtonType(ppArgs, nArgCount, 3));
    return odNewInteger(pContext, 0);
}

BUTTON_NATIVE(ButtonGetButtonStyle) {
    BUTTON_THIS
    ODObject* pStyle = pContext->NewObject(kButtonStyleName);
    // The script object is made before the lock is taken, so a failure here has nothing to undo.
    if (pStyle == nullptr) {
        return nullptr;
    }
    // A copy of the record with its texts, taken under the button's lock.
    MGLSpriteButton::ButtonStyle style;
    // Two strings per state: the face name of state i is at 2 * i and its prohibition text at 2 *
    // i + 1, so state 3 uses entries 6 and 7.
    SString strHolders[2 * kButtonStates];
    {
        // The style copy takes over only the text pointers, not the texts. The lock therefore also
        // covers the loop that copies them, and ends before any script members are written.
        MirelGL::MGLSpriteLockScope lock(pButton, __LINE__);
        style = pButton->GetButtonStyle();
        for (int32_t i = 0; i < kButtonStates; ++i) {
            MGLTextStyle& text = style.styleText[i];
            strHolders[2 * i] = SString(text.font.strFace != nullptr ? text.font.strFace : u"");
            strHolders[2 * i + 1] =
                SString(text.context.strProhibition != nullptr ? text.context.strProhibition : u"");
            // Points the copy at the holder's text, so that it no longer depends on the strings of
            // the button. A null text has become an empty one.
            text.font.strFace = strHolders[2 * i].GetText();
            text.context.strProhibition = strHolders[2 * i + 1].GetText();
        }
    }
    ODButtonSpriteClass::ButtonStyleFromRecord(pContext, style, pStyle);
    return pStyle;
}

BUTTON_NATIVE(ButtonSetButtonStyle) {
    BUTTON_THIS
    ODObject* pStyle = odArgument(ppArgs, nArgCount, 0);
    // A null style is ignored without an exception, unlike the null arguments of the create
    // functions.
    if (pStyle == nullptr || ODTypedArrayPointer::IsNullValue(pStyle)) {
        return nullptr;
    }
    MGLSpriteButton::ButtonStyle style;
    // Backs the text pointers in style, so it has to outlive the SetButtonStyle call.
    SString strHolders[2 * kButtonStates];
    ODButtonSpriteClass::ButtonStyleToRecord(pContext, pStyle, style, strHolders);
    pButton->SetButtonStyle(style);
    ButtonImageKeeper keeper(pContext, pThis, pButton);
    if (ODObject* pTarget = pStyle->Dereference()) {
        ODObject* pHeld = nullptr;
        // The members are read from the script's style a second time, because the keeper needs the
        // script objects and the record holds only engine images. pHeld is released before each
        // reuse.
        keeper.Offer(ButtonMember(pContext, pTarget, u"imgMask", &pHeld));
        pContext->ReleaseObject(pHeld);
        keeper.OfferElements(ButtonMember(pContext, pTarget, u"imgButton", &pHeld));
        pContext->ReleaseObject(pHeld);
    }
    return nullptr;
}

// A missing width or height counts as 0, and both are narrowed to 32 bits.
BUTTON_NATIVE(ButtonSetButtonSize) {
    BUTTON_THIS
    pButton->SetButtonSize(static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)),
                           static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 1, 0)));
    return nullptr;
}

BUTTON_NATIVE(ButtonGetButtonStatus) {
    BUTTON_THIS
    return odNewInteger(pContext, pButton->GetButtonStatus());
}

BUTTON_NATIVE(ButtonSetButtonStatus) {
    BUTTON_THIS
    pButton->SetButtonStatus(static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)));
    return nullptr;
}

BUTTON_NATIVE(ButtonNewButtonImageReference) {
    BUTTON_THIS
    const int64_t nStatus = odArgInteger(ppArgs, nArgCount, 0, 0);
    // The range is tested on the 64-bit value, before narrowing. 4294967296 would otherwise turn
    // into state 0, and statusInvalid, -1, also ends here with null.
    if (nStatus < 0 || nStatus >= kButtonStates) {
        return nullptr;
    }
    // The button hands out a new reference, which goes straight into the Image made for the
    // script.
    MGLImageObject* pImage = pButton->NewButtonImageReference(static_cast<int32_t>(nStatus));
    return pImage != nullptr ? ODImageClass::WrapImage(pContext, pImage) : nullptr;
}

// Called without arguments it turns repeating off, with 0 for both times.
BUTTON_NATIVE(ButtonSetButtonRepeat) {
    BUTTON_THIS
    pButton->SetButtonRepeat(odArgBoolean(ppArgs, nArgCount, 0, false),
                             static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 1, 0)),
                             static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 2, 0)));
    return nullptr;
}

// The parameter is a script long and is passed on at full width, as in setStatusNotification,
// while the times and sizes elsewhere are cut to 32 bits.
BUTTON_NATIVE(ButtonSetRightClickNotify) {
    BUTTON_THIS
    pButton->SetRightClickNotify(odArgBoolean(ppArgs, nArgCount, 0, false),
                                 odArgInteger(ppArgs, nArgCount, 1, 0));
    return nullptr;
}

BUTTON_NATIVE(ButtonSetStatusNotification) {
    BUTTON_THIS
    pButton->SetStatusNotification(odArgBoolean(ppArgs, nArgCount, 0, false),
                                   odArgInteger(ppArgs, nArgCount, 1, 0));
    return nullptr;
}

// The threshold of 8 stands here and in the parameter list of enableDrag in kButtonMethods, and
// the two have to be changed together.
BUTTON_NATIVE(ButtonEnableDrag) {
    BUTTON_THIS
    pButton->EnableDrag(odArgBoolean(ppArgs, nArgCount, 0, false),
                        static_cast<int32_t>(odArgInteger(ppArgs, nArgCount, 1, 8)));
    return nullptr;
}

// The listener's own bodies.
BUTTON_NATIVE(ButtonListenerFalse) {
    return odNewBoolean(pContext, false);
}

BUTTON_NATIVE(ButtonListenerNothing) {
    static_cast<void>(pContext);
    return nullptr;
}

#undef BUTTON_THIS
#undef BUTTON_NATIVE

// A flag is 1 shifted left by its status number: statusDisabled is 6 and flagDisabled 0x40. The
// values go to the engine as plain integers, so they have to equal the constants of
// MGLSpriteButton.
constexpr ODIntegerConstantEntry kButtonConstants[] = {
    {u"typeNormal", 0},          {u"typeCheck", 1},
    {u"typeRadio", 2},           {u"statusInvalid", -1},
    {u"statusNormal", 0},        {u"statusFocus", 1},
    {u"statusPushed", 2},        {u"statusPushedFocus", 3},
    {u"statusActive", 4},        {u"statusPushedActive", 5},
    {u"statusDisabled", 6},      {u"statusPushDisabled", 7},
    {u"statusCount", 8},         {u"flagNormal", 0x1},
    {u"flagFocus", 0x2},         {u"flagPushed", 0x4},
    {u"flagPushedFocus", 0x8},   {u"flagActive", 0x10},
    {u"flagPushedActive", 0x20}, {u"flagDisabled", 0x40},
    {u"flagPushDisabled", 0x80}, {u"flagNormal4Buttons", 0x47},
    {u"flagAllStatus", 0xFF},
};

// The lambdas capture nothing and so convert to plain function pointers, which the constant table
// needs.
constexpr ODNestedClassEntry kButtonNested[] = {
    {u"ButtonStyle",
     [](ODClass* pClassOfClass, const char16_t* pwszName) -> ODClass* {
         return new ODButtonSpriteClass::ButtonStyleClass(pClassOfClass, pwszName);
     }},
    {u"Listener",
     [](ODClass* pClassOfClass, const char16_t* pwszName) -> ODClass* {
         return new ODButtonSpriteClass::ListenerClass(pClassOfClass, pwszName);
     }},
};

constexpr uint32_t kBtnPlain = kODMethodPlain;
constexpr uint32_t kBtnConst = kODMethodConst;

// Each row gives the script name, the result type (null for none), the parameters in script
// syntax, the native function and its flags. The native functions read arguments by index, so a
// change in a parameter list has to be followed there. Adjacent strings are joined, so each part
// needs its own comma at the end.
constexpr ODNativeMethodEntry kButtonMethods[] = {
    {u"<init>", nullptr, u"", &ButtonConstruct, kBtnPlain},
    {u"attachButtonListener", nullptr, u"ButtonSprite.Listener listener", &ButtonAttachListener,
     kBtnPlain},
    {u"attachSoundEffect", nullptr, u"AudioPlayer seFocus, AudioPlayer sePushed",
     &ButtonAttachSoundEffect, kBtnPlain},
    {u"createSimpleButton", u"boolean",
     u"Image[] pImages, boolean flagHitRect, Image pHitMask,"
     u"Size sizeButton, TextSprite.TextStyle textStyle,"
     u"int[] pTextColors, int[] pBackColors,"
     u"int maskStatus = ButtonSprite.flagNormal4Buttons,"
     u"int typeButton = ButtonSprite.typeNormal",
     &ButtonCreateSimpleButton, kBtnPlain},
    {u"createSimpleImageButton", u"boolean",
     u"Image[] pImages, boolean flagHitRect = false,"
     u"Image pHitMask = null,"
     u"int maskStatus = ButtonSprite.flagNormal4Buttons,"
     u"int typeButton = ButtonSprite.typeNormal",
     &ButtonCreateSimpleImageButton, kBtnPlain},
    {u"createSimpleTextButton", u"boolean",
     u"TextSprite.TextStyle textStyle,"
     u"Size sizeTextExt,"
     u"int[] pTextColors, int[] pBackColors,"
     u"int maskStatus = ButtonSprite.flagNormal4Buttons,"
     u"int typeButton = ButtonSprite.typeNormal",
     &ButtonCreateSimpleTextButton, kBtnPlain},
    {u"createSimpleRectButton", u"boolean",
     u"Size sizeRect, int[] pTextColors,"
     u"int maskStatus = ButtonSprite.flagNormal4Buttons,"
     u"int typeButton = ButtonSprite.typeNormal",
     &ButtonCreateSimpleRectButton, kBtnPlain},
    {u"getButtonStyle", u"ButtonSprite.ButtonStyle", u"", &ButtonGetButtonStyle, kBtnConst},
    {u"setButtonStyle", nullptr, u"ButtonSprite.ButtonStyle style", &ButtonSetButtonStyle,
     kBtnPlain},
    {u"setButtonSize", nullptr, u"int w, int h", &ButtonSetButtonSize, kBtnPlain},
    {u"getButtonStatus", u"int", u"", &ButtonGetButtonStatus, kBtnConst},
    {u"setButtonStatus", nullptr, u"int status", &ButtonSetButtonStatus, kBtnPlain},
    {u"newButtonImageReference", u"Image", u"int status", &ButtonNewButtonImageReference,
     kBtnConst},
    {u"setButtonRepeat", nullptr, u"boolean flagRepeat, int msecBefore, int msecInterval",
     &ButtonSetButtonRepeat, kBtnPlain},
    {u"setRightClickNotify", nullptr, u"boolean flagRightClick, long nRightClickParam",
     &ButtonSetRightClickNotify, kBtnPlain},
    {u"setStatusNotification", nullptr, u"boolean flagNotify, long nNotifyParam",
     &ButtonSetStatusNotification, kBtnPlain},
    {u"enableDrag", nullptr, u"boolean flagDraggable, int nThreshold = 8", &ButtonEnableDrag,
     kBtnPlain},
};

// The names have to match the texts that ODButtonSpriteListener passes to Dispatch, as nothing at
// compile time ties the two together.
constexpr ODNativeMethodEntry kButtonListenerMethods[] = {
    {u"onButtonPushed", u"boolean", u"ButtonSprite button, boolean fRepeat", &ButtonListenerFalse,
     kBtnPlain},
    {u"onChangedButtonStatus", u"boolean", u"ButtonSprite button", &ButtonListenerFalse, kBtnPlain},
    {u"onBeginDrag", u"boolean", u"ButtonSprite button, double xOffset, double yOffset",
     &ButtonListenerNothing, kBtnPlain},
};

void ButtonDefineArray(ODContext* pContext, ODGenericObject* pPrototype, const char16_t* pwszName,
                       const char16_t* pwszElementClass) {
    ODArray* pArray =
        pContext->NewArray(kODArrayDefaultMaxLength, pContext->FindClass(pwszElementClass));
    // When the array cannot be made, the member is left undefined and the exception cleared, so
    // the definition of the class goes on. The style conversions skip a missing array.
    if (pArray == nullptr) {
        pContext->ClearException();
        return;
    }
    // Eight empty elements: null objects, or 0 for the colours.
    const bool bIntegers = pArray->GetElementClass() == pContext->FindClass(u"int");
    // Storing all eight elements gives the array its full length, so scripts can assign to any
    // state's entry by index.
    for (int32_t i = 0; i < kButtonStates; ++i) {
        if (bIntegers) {
            pArray->SetElementInteger(pContext, i, 0);
        } else {
            pContext->ReleaseObject(pArray->SetElementAt(pContext, i, nullptr));
        }
    }
    // The array is handed to the prototype; what is released here is the object that DefineMember
    // returns.
    pContext->ReleaseObject(pPrototype->DefineMember(pContext, pwszName, pArray));
    pContext->ClearException();
}

}  // namespace

// --- the listener adaptor ---

ODButtonSpriteListener::ODButtonSpriteListener(ODVirtualMachine* pVM, ODClass* pClass)
    : ODEventAdaptor(pVM, pClass) {}

ODButtonSpriteListener::~ODButtonSpriteListener() {
    // Called in the body of this destructor, while the object is still a complete listener. The
    // cast gives the address of the listener base, the one the engine was given, which can differ
    // from the address of the adaptor.
    BeginDestruction(static_cast<MirelGL::MGLSpriteButtonListener*>(this));
}

// The arguments object lives on this stack frame and only stores the values; the script objects
// are made when Build is called. The script method's answer goes back to the engine as the result.
bool ODButtonSpriteListener::OnButtonPushed(MGLSpriteButton* pButton, bool fRepeat) {
    ButtonEventArguments arguments(ButtonEventArguments::Kind::kPushed, pButton, fRepeat, 0, 0);
    return Dispatch(u"onButtonPushed", arguments);
}

// Passes false for the repeat flag and 0 for the offsets, none of which Build reads for kStatus.
bool ODButtonSpriteListener::OnChangedButtonStatus(MGLSpriteButton* pButton) {
    ButtonEventArguments arguments(ButtonEventArguments::Kind::kStatus, pButton, false, 0, 0);
    return Dispatch(u"onChangedButtonStatus", arguments);
}

void ODButtonSpriteListener::OnBeginDrag(MGLSpriteButton* pButton, double xOffset, double yOffset) {
    ButtonEventArguments arguments(ButtonEventArguments::Kind::kDrag, pButton, false, xOffset,
                                   yOffset);
    // The engine expects no answer to the start of a drag, so the result of Dispatch is dropped.
    Dispatch(u"onBeginDrag", arguments);
}

// Has to return this very type, since attachButtonListener accepts only objects that cast to
// ODButtonSpriteListener.
ODEventAdaptor* ODButtonSpriteListener::NewAdaptor(ODVirtualMachine* pVM, ODClass* pClass) {
    return new ODButtonSpriteListener(pVM, pClass);
}

// --- ButtonStyle ---

ODButtonSpriteClass::ButtonStyleClass::ButtonStyleClass(ODClass* pClassOfClass,
                                                        const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODButtonSpriteClass::ButtonStyleClass::~ButtonStyleClass() = default;

void ODButtonSpriteClass::ButtonStyleClass::DefineMembers(ODContext* pContext) {
    // Members are defined on a new prototype that is not yet visible through the class. Their
    // names have to match those read and written by ButtonStyleToRecord and ButtonStyleFromRecord.
    auto* pPrototype = new ODGenericObject(this);
    pPrototype->DefineMemberInteger(pContext, u"typeButton", 0, 0);
    if (ODObject* pFalse = odNewBoolean(pContext, false)) {
        pContext->ReleaseObject(pPrototype->DefineMember(pContext, u"flagHitRect", pFalse));
    }
    pPrototype->DefineMemberInteger(pContext, u"maskStatus", 0, 0);
    // The pointer is null but typed as Image, so the member has its class before a mask is set.
    if (ODObject* pNull = pContext->NewPointer(nullptr, pContext->FindClass(u"Image"))) {
        pContext->ReleaseObject(pPrototype->DefineMember(pContext, u"imgMask", pNull));
    }
    ButtonDefineArray(pContext, pPrototype, u"imgButton", u"Image");
    ButtonDefineArray(pContext, pPrototype, u"textStyle", u"TextSprite.TextStyle");
    ButtonDefineArray(pContext, pPrototype, u"rgbaBackColor", u"int");
    pContext->ClearException();
    // The finished prototype is put in place first and the old one released after that, so the
    // class never points to a released object. On the first call there is no old one.
    ODObject* pOld = m_pPrototype;
    m_pPrototype = pPrototype;
    if (pOld != nullptr) {
        pContext->ReleaseObject(pOld);
    }
}

// --- Listener ---

ODButtonSpriteClass::ListenerClass::ListenerClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODButtonSpriteClass::ListenerClass::~ListenerClass() = default;

void ODButtonSpriteClass::ListenerClass::DefineMembers(ODContext* pContext) {
    // The prototype is a listener adaptor and not a generic object, as the class's objects have to
    // be engine listeners as well.
    auto* pPrototype = new ODButtonSpriteListener(pContext->GetVirtualMachine(), this);
    ODObject* pOld = m_pPrototype;
    m_pPrototype = pPrototype;
    if (pOld != nullptr) {
        pContext->ReleaseObject(pOld);
    }
    // Only methods are declared, and only after the prototype is in place, the same order as in
    // ODButtonSpriteClass::DefineMembers.
    ODClassDeclaration declaration;
    declaration.methods = kButtonListenerMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

// --- ButtonSprite ---

ODButtonSpriteClass::ODButtonSpriteClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODButtonSpriteClass::~ODButtonSpriteClass() = default;

void ODButtonSpriteClass::Initialize(ODContext* pContext) {
    // The base class is given by name, so Sprite has to be registered in the same machine for the
    // button to inherit its methods.
    odInitializeDerivedClass(this, pContext, u"Sprite");
}

void ODButtonSpriteClass::DefineMembers(ODContext* pContext) {
    // Sets up the prototype before the constants, nested classes and methods are declared.
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.nested = kButtonNested;
    declaration.integers = kButtonConstants;
    declaration.methods = kButtonMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

// The one place where a script object is turned into the engine button; every function that uses
// BUTTON_THIS goes through it.
MGLSpriteButton* ODButtonSpriteClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<MGLSpriteButton>(pContext, pThis, kButtonName);
}

void ODButtonSpriteClass::ButtonStyleFromRecord(ODContext* pContext,
                                                const MGLSpriteButton::ButtonStyle& style,
                                                ODObject* pObject) {
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        return;
    }
    const bool bPending = pContext->GetException() != nullptr;
    pTarget->SetMemberInteger(pContext, u"typeButton", style.typeButton);
    if (ODObject* pFlag = odNewBoolean(pContext, style.flagHitRect)) {
        pContext->ReleaseObject(pTarget->SetMember(pContext, u"flagHitRect", pFlag));
    }
    pTarget->SetMemberInteger(pContext, u"maskStatus", static_cast<int64_t>(style.maskStatus));
    // The mask becomes a new Image over the same engine image, or a null Image pointer when the
    // style has no mask.
    ButtonStoreMember(pContext, pTarget, u"imgMask", ButtonNewImage(pContext, style.imgHitMask));
    ODObject* pHeld = nullptr;
    // The object's existing array is filled in place, not replaced. An object without the array is
    // left without it and the other members are still written.
    if (ODObject* pImages = ButtonMember(pContext, pTarget, u"imgButton", &pHeld)) {
        for (int32_t i = 0; i < kButtonStates; ++i) {
            ButtonStoreElement(pContext, pImages, i, ButtonNewImage(pContext, style.imgStatus[i]));
        }
    }
    pContext->ReleaseObject(pHeld);
    if (ODObject* pStyles = ButtonMember(pContext, pTarget, u"textStyle", &pHeld)) {
        for (int32_t i = 0; i < kButtonStates; ++i) {
            ODObject* pText = pContext->NewObject(u"TextSprite.TextStyle");
            // When no text style object could be made, null is stored for this state and the loop
            // goes on with the next.
            if (pText != nullptr) {
                ODTextSpriteClass::TextStyleFromRecord(pContext, style.styleText[i], pText);
            }
            ButtonStoreElement(pContext, pStyles, i, pText);
        }
    }
    pContext->ReleaseObject(pHeld);
    if (ODObject* pColors = ButtonMember(pContext, pTarget, u"rgbaBackColor", &pHeld)) {
        for (int32_t i = 0; i < kButtonStates; ++i) {
            // The colour is widened without a sign; ButtonStyleToRecord takes the low 32 bits
            // back.
            pColors->SetElementInteger(pContext, i, static_cast<int64_t>(style.argbBack[i]));
            pContext->ClearException();
        }
    }
    pContext->ReleaseObject(pHeld);
    if (!bPending) {
        pContext->ClearException();
    }
}

void ODButtonSpriteClass::ButtonStyleToRecord(ODContext* pContext, ODObject* pObject,
                                              MGLSpriteButton::ButtonStyle& style,
                                              SString (&strHolders)[16]) {
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    // Without an object the record is left as the caller passed it in.
    if (pTarget == nullptr) {
        return;
    }
    const bool bPending = pContext->GetException() != nullptr;
    // The record's present value serves as the default, here and for the next two members, so a
    // member missing in the script object changes nothing.
    style.typeButton =
        static_cast<int32_t>(pTarget->GetMemberInteger(pContext, u"typeButton", style.typeButton));
    style.flagHitRect =
        pTarget->GetMemberInteger(pContext, u"flagHitRect", style.flagHitRect ? 1 : 0) != 0;
    style.maskStatus =
        static_cast<uint32_t>(pTarget->GetMemberInteger(pContext, u"maskStatus", style.maskStatus));
    ODObject* pHeld = nullptr;
    // Only the image is taken from the script object; the rectangle of the entry is set to null.
    // The bare pointer outlasts the release below only as long as the script's style holds the
    // image.
    style.imgHitMask.Set(ButtonImageOf(ButtonMember(pContext, pTarget, u"imgMask", &pHeld)),
                         nullptr);
    pContext->ReleaseObject(pHeld);
    ODObject* pImages = ButtonMember(pContext, pTarget, u"imgButton", &pHeld);
    // The three arrays are in use at the same time during the loop, so each needs a holder of its
    // own, released after the loop.
    ODObject* pHeldStyles = nullptr;
    ODObject* pStyles = ButtonMember(pContext, pTarget, u"textStyle", &pHeldStyles);
    ODObject* pHeldColors = nullptr;
    ODObject* pColors = ButtonMember(pContext, pTarget, u"rgbaBackColor", &pHeldColors);
    for (int32_t i = 0; i < kButtonStates; ++i) {
        ODObject* pElementHeld = nullptr;
        // Without the array the record keeps its images, but an array that is too short or has a
        // null element sets that state's image to null.
        if (pImages != nullptr) {
            style.imgStatus[i].Set(
                ButtonImageOf(ButtonElement(pContext, pImages, i, &pElementHeld)), nullptr);
            pContext->ReleaseObject(pElementHeld);
        }
        if (pStyles != nullptr) {
            // A missing or null element leaves the record's text style for this state untouched,
            // unlike the images above.
            if (ODObject* pText = ButtonElement(pContext, pStyles, i, &pElementHeld)) {
                // The converted texts are stored in the caller's strings, two per state, so state
                // 7 uses entries 14 and 15. The record is usable only while those strings live.
                ODTextSpriteClass::TextStyleToRecord(pContext, pText, style.styleText[i],
                                                     strHolders[2 * i], strHolders[2 * i + 1]);
            }
            pContext->ReleaseObject(pElementHeld);
        }
        // The length is checked first, so states beyond a short colour array keep the colour
        // already in the record.
        if (pColors != nullptr && i < pColors->GetElementCount()) {
            style.argbBack[i] = static_cast<uint32_t>(pColors->GetElementInteger(pContext, i));
        }
    }
    pContext->ReleaseObject(pHeldColors);
    pContext->ReleaseObject(pHeldStyles);
    pContext->ReleaseObject(pHeld);
    // Errors raised while reading are dropped, so an incomplete style object still gives a record.
    // An exception that was pending on entry is kept for the caller.
    if (!bPending) {
        pContext->ClearException();
    }
}

}  // namespace Ondrel
