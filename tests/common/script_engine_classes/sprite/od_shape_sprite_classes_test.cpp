// "RectangleSprite" and "TextSprite": scripts run through ondrel_run_engine
// for the styles as scripts see them, and the text style records the engine
// sprite holds after setTextStyle, looked at in the test process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/script_engine_classes/engine_class_test_support.h"
#include "common/script_engine_classes/sprite/od_shape_sprite_classes.h"
#include "common/sprite/mglx_sprite_text.h"
#include "common/sprite/mglx_text_style.h"

using namespace Ondrel;
using EngineClassTest::EngineMachine;
using ScriptClassTest::ScriptCase;

// A style got from the sprite is a snapshot: the first one still has width 0 after the sprite was
// resized to 100 x 50. Changes to a style reach the sprite when it is passed to setRectStyle.
TEST(ODShapeSpriteScripts, RectangleSprite) {
    // The colour is read as a signed 32-bit integer, so 0x80112233 prints as -2146360781, and
    // 0xFF00FF00 is cast to int before it is compared. A style over an 8-byte buffer is too short
    // and is ignored, as null is, and the size stays 7 x 8.
    ScriptClassTest::RunScriptCases({
        {"getRectStyle of a new sprite, after setRectangleSize and setRectangleColor",
         "RectangleSprite r = new RectangleSprite();\n"
         "RectangleSprite.RectStyle a = r.getRectStyle();\n"
         "print(a.size.w, a.size.h, a.color, a.length());\n"
         "r.setRectangleSize(100, 50); r.setRectangleColor(0xFF00FF00);\n"
         "RectangleSprite.RectStyle b = r.getRectStyle();\n"
         "print(b.size.w, b.size.h, b.color == (int) 0xFF00FF00, a.size.w);\n",
         "0 0 0 1\n100 50 true 0\n", ""},
        {"setRectStyle with a style, and with a structure too short",
         "RectangleSprite r = new RectangleSprite();\n"
         "RectangleSprite.RectStyle s = new RectangleSprite.RectStyle();\n"
         "s.size.w = 7; s.size.h = 8; s.color = 0x80112233; r.setRectStyle(s);\n"
         "RectangleSprite.RectStyle t = r.getRectStyle(); print(t.size.w, t.size.h, t.color);\n"
         "r.setRectStyle(new RectangleSprite.RectStyle(new ArrayBuffer(8))); "
         "r.setRectStyle(null);\n"
         "t = r.getRectStyle(); print(t.size.w, t.size.h);\n",
         "7 8 -2146360781\n7 8\n", ""},
        {"a RectangleSprite is a Sprite: placed, found by ID and measured",
         "Sprite p = new Sprite(); RectangleSprite r = new RectangleSprite(); r.setID(\"r\");\n"
         "p.addChild(r); r.setRectangleSize(30, 10); r.setPosition(5, 6);\n"
         "Rect b = p.getSpriteRectangle(\"r\"); print(b.x, b.y, b.w, b.h);\n"
         "print(p.getItemAs(\"r\").getID(), r instanceof Sprite);\n",
         "5 6 30 10\nr true\n", ""},
    });
}

// Box alignment packs two choices in one number: the low four bits are horizontal and the next
// four vertical. 0x12 is 18, made of 2 for the centre and 16 for the bottom.
TEST(ODShapeSpriteScripts, TextSprite) {
    // A new sprite has font size 16 and a white body colour, printed unsigned as 4294967295, while
    // a new TextStyle made by a script starts with size 0. Setting null keeps the size at 30.
    // setSpriteTextFont without a size changes the face and keeps the 12 set before.
    ScriptClassTest::RunScriptCases(
        {
            {"the alignment constants and a boxAlign of 0x12 read through both masks",
             "print(TextSprite.alignBoxLeft, TextSprite.alignBoxRight, TextSprite.alignBoxCenter,\n"
             "      TextSprite.alignBoxTop, TextSprite.alignBoxBottom, "
             "TextSprite.alignBoxVCenter,\n"
             "      TextSprite.alignBoxHorzMask, TextSprite.alignBoxVertMask);\n"
             "TextSprite t = new TextSprite(); TextSprite.TextStyle s = t.getTextStyle();\n"
             "s.boxAlign = 0x12; t.setTextStyle(s); int a = t.getTextStyle().boxAlign;\n"
             "print(a, (a & TextSprite.alignBoxHorzMask) == TextSprite.alignBoxCenter,\n"
             "      (a & TextSprite.alignBoxVertMask) == TextSprite.alignBoxBottom);\n",
             "0 1 2 0 16 32 15 240\n18 true true\n", ""},
            {"a new sprite's style, a new TextStyle, and a style set and read back",
             "TextSprite t = new TextSprite(); TextSprite.TextStyle s = t.getTextStyle();\n"
             "print(s.boxAlign, s.font.strFace, s.font.nSize, s.font.nStyles,\n"
             "      s.decoration.rgbaBody, s.decoration.nFlags);\n"
             "TextSprite.TextStyle n = new TextSprite.TextStyle();\n"
             "print(n.boxAlign, n.font.nSize, n.decoration.nFlags);\n"
             "s.font.strFace = \"Serif\"; s.font.nSize = 30; s.font.nStyles = "
             "FontStyle.styleBold;\n"
             "s.decoration.nFlags = LetteringDecoration.flagShadow; s.context.pitchLine = 4;\n"
             "t.setTextStyle(s); TextSprite.TextStyle r = t.getTextStyle();\n"
             "print(r.font.strFace, r.font.nSize, r.font.nStyles, r.decoration.nFlags,\n"
             "      r.context.pitchLine);\n"
             "t.setTextStyle(null); print(t.getTextStyle().font.nSize);\n",
             "0 Default 16 0 4294967295 0\n0 0 0\nSerif 30 2 1 4\n30\n", ""},
            {"a TextSprite is a Sprite: text by ID path",
             "Sprite p = new Sprite(); TextSprite t = new TextSprite(); t.setID(\"t\"); "
             "p.addChild(t);\n"
             "p.setSpriteText(\"t\", \"hello\"); print(t.getText(), p.getSpriteText(\"t\"));\n"
             "p.setSpriteTextFont(\"t\", \"Mono\", 12);\n"
             "print(t.getTextStyle().font.strFace, t.getTextStyle().font.nSize);\n"
             "p.setSpriteTextFont(\"t\", \"Sans\"); print(t.getTextStyle().font.nSize);\n",
             "hello hello\nMono 12\n12\n", ""},
        },
        // The text is drawn through fontconfig, whose leaks the sanitizer's
        // suppressions list.
        {"LSAN_OPTIONS=print_suppressions=0"});
}

namespace {

// Calls a method of the class on `this` with one argument (or none).
void ShapeCall(EngineMachine& machine, const char16_t* pwszClass, const char16_t* pwszMethod,
               ODObject* pThis, ODObject* pArgument) {
    // The class is named apart from the object, so a method can be called on an object of another
    // class. The tests of the `this` checks rely on that.
    ODContext* pContext = machine.Context();
    ODFunctionObject* pFunction = pContext->FindClass(pwszClass)->FindMethod(pwszMethod);
    // A failed ASSERT leaves this helper only; the calling test goes on with its next line.
    ASSERT_NE(pFunction, nullptr);
    ODObject* apArgs[] = {pArgument};
    // A null argument means a call with no arguments, so null itself can't be passed to a method
    // this way. The result is released unseen, and an error raised by the method stays with the
    // machine until TakeError is called.
    pContext->ReleaseObject(
        pContext->CallFunction(pFunction, pThis, apArgs, pArgument != nullptr ? 1 : 0, 1, nullptr));
    // FindMethod gives a counted function object, which is given back here.
    pContext->ReleaseObject(pFunction);
}

// Turns a style into bytes so that two of them can be compared in one step. The texts are compared
// separately in the tests. The buffer starts zeroed, so bytes that ToBinary might leave alone
// would compare equal.
std::vector<uint8_t> ShapeBinary(const MirelGL::MGLTextStyle& style) {
    std::vector<uint8_t> bytes(MirelGL::MGLTextStyle::kBinarySize);
    style.ToBinary(bytes.data());
    return bytes;
}

}  // namespace

// A TextStyle whose members other than font.nSize were removed: everything
// else takes the default style's values, not the sprite's.
TEST(ODShapeSpriteClasses, SetTextStyleStartsFromTheDefault) {
    EngineMachine machine;
    ODContext* pContext = machine.Context();
    ODObject* pSprite = machine.Evaluate(u"new TextSprite()");
    // The native sprite belongs to the script object, so pText is good as long as pSprite is held,
    // which is until the end of the test.
    auto* pText = odGetNative<MirelGL::MGLSpriteText>(pSprite);
    ASSERT_NE(pText, nullptr);
    // A sprite style far from the default first.
    ODObject* pFirst = machine.Evaluate(u"new TextSprite.TextStyle()");
    ASSERT_NE(pFirst, nullptr);
    // Makes the sprite differ from the default, so that a later style that falls back to the
    // sprite's own values can be told from one that falls back to the default.
    pFirst->SetMemberInteger(pContext, u"boxAlign", 0x21);
    ShapeCall(machine, u"TextSprite", u"setTextStyle", pSprite, pFirst);
    EXPECT_EQ(pText->GetTextStyle().boxAlign, 0x21u);
    // The new TextStyle carries a font size of 0, and that is taken as given: the member exists,
    // so no default replaces it.
    EXPECT_EQ(pText->GetTextStyle().font.nSize, 0);

    ODObject* pStyle = machine.Evaluate(u"new TextSprite.TextStyle()");
    ASSERT_NE(pStyle, nullptr);
    for (const char16_t* pwszName : {u"boxAlign", u"context", u"decoration"}) {
        // RemoveMember hands over the member it took out, and that reference has to be released.
        pContext->ReleaseObject(pStyle->RemoveMember(pContext, pwszName));
    }
    ODObject* pFontMember = pStyle->GetMember(pContext, u"font");
    ASSERT_NE(pFontMember, nullptr);
    // Reached through pFontMember, which is therefore released only after the last change to the
    // font.
    ODObject* pFont = pFontMember->Dereference();
    pContext->ReleaseObject(pFont->RemoveMember(pContext, u"strFace"));
    pContext->ReleaseObject(pFont->RemoveMember(pContext, u"nStyles"));
    // The one value left in the whole style. Face and style bits are gone from the font, and the
    // other three members from the style.
    pFont->SetMemberInteger(pContext, u"nSize", 24);
    pContext->ReleaseObject(pFontMember);
    ShapeCall(machine, u"TextSprite", u"setTextStyle", pSprite, pStyle);
    // Missing members are no error.
    EXPECT_EQ(machine.TakeError(), "");

    // The expected style is a default one with size 24. If the sprite's old style were the base,
    // boxAlign would still be 0x21 and the bytes would differ.
    MirelGL::MGLTextStyle expected;
    expected.font.nSize = 24;
    EXPECT_EQ(ShapeBinary(pText->GetTextStyle()), ShapeBinary(expected));
    // The face is checked in both places that hold it: the sprite's own text and the one its style
    // record points to.
    EXPECT_EQ(EngineClassTest::Narrow(pText->GetFace()), "Default");
    EXPECT_EQ(std::u16string(pText->GetTextStyle().font.strFace), u"Default");
    pContext->ReleaseObject(pStyle);
    pContext->ReleaseObject(pFirst);
    pContext->ReleaseObject(pSprite);
}

// getTextStyle then setTextStyle with the same object changes nothing.
TEST(ODShapeSpriteClasses, GetThenSetKeepsTheStyle) {
    // Every part of the style gets values away from the default, including a negative shadow
    // offset, so a member lost on either way changes the comparison.
    EngineMachine machine;
    ODContext* pContext = machine.Context();
    ODObject* pSprite = machine.Evaluate(u"new TextSprite()");
    auto* pText = odGetNative<MirelGL::MGLSpriteText>(pSprite);
    ASSERT_NE(pText, nullptr);
    MirelGL::MGLTextStyle style;
    style.boxAlign = 0x22;
    style.font = {2, 28, u"Serif"};
    style.context.pitchLine = 3;
    style.context.typeAlignment = 1;
    style.context.strProhibition = u"、。";
    style.decoration.nFlags = 3;
    style.decoration.rgbaShadow = 0x80402010;
    style.decoration.ptShadow = {2, -1};
    // Set on the native sprite directly, so the round trip below is the first time the style
    // passes through script objects.
    pText->SetTextStyle(&style);
    // Taken as a copy of the bytes, as GetTextStyle will show the new style after the second call.
    const std::vector<uint8_t> before = ShapeBinary(pText->GetTextStyle());
    ODObject* pStyle = nullptr;
    {
        ODFunctionObject* pGet = pContext->FindClass(u"TextSprite")->FindMethod(u"getTextStyle");
        // Called without ShapeCall, which would release the result that is needed here.
        pStyle = pContext->CallFunction(pGet, pSprite, nullptr, 0, 1, nullptr);
        pContext->ReleaseObject(pGet);
    }
    ASSERT_NE(pStyle, nullptr);
    ShapeCall(machine, u"TextSprite", u"setTextStyle", pSprite, pStyle);
    EXPECT_EQ(ShapeBinary(pText->GetTextStyle()), before);
    EXPECT_EQ(EngineClassTest::Narrow(pText->GetFace()), "Serif");
    EXPECT_EQ(std::u16string(pText->GetTextStyle().context.strProhibition), u"、。");
    pContext->ReleaseObject(pStyle);
    // The checkers: another sprite kind as `this`.
    ShapeCall(machine, u"RectangleSprite", u"getRectStyle", pSprite, nullptr);
    EXPECT_EQ(machine.TakeError(), "this が RectangleSprite ではありません");
    // A plain Sprite is refused as well: being the base class of TextSprite is not enough.
    ODObject* pPlain = machine.Evaluate(u"new Sprite()");
    ShapeCall(machine, u"TextSprite", u"getTextStyle", pPlain, nullptr);
    EXPECT_EQ(machine.TakeError(), "this が TextSprite ではありません");
    pContext->ReleaseObject(pPlain);
    pContext->ReleaseObject(pSprite);
}
