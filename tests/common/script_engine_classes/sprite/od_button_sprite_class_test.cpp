// "ButtonSprite": the builders, the style record and the image references as
// scripts run through ondrel_run_engine; the listener adaptor's dispatch in
// the test process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_object.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/script_classes/system/script_machine_support.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"
#include "common/script_engine_classes/sprite/od_button_sprite_class.h"
#include "common/sprite/mglx_sprite_button.h"

using namespace Ondrel;

namespace {

// Seven images whose widths are 1 to 7, and a line that prints the width of
// each state image of a style (0: none).
const std::string kButtonImages =
    "Image[] imgs = new Image[7];\n"
    "for (int i = 0; i < 7; i++) { imgs[i] = new Image(); imgs[i].createImage(i + 1, 1); }\n"
    "String widths(ButtonSprite.ButtonStyle st) { String s = \"\";\n"
    "  for (int i = 0; i < 8; i++) { Image m = st.imgButton[i];\n"
    "    int w = 0; if (m != null) w = m.getImageSize().w; s += w + \" \"; }\n"
    "  return s; }\n";

}  // namespace

// The builders fill only the states named in the mask. The default mask reads back as 71, which is
// 64 + 4 + 2 + 1, so states 0, 1, 2 and 6 are used. Seven images of widths 1 to 7 therefore give
// "1 2 3 0 0 0 7 0". With four images the mask stays 71, but state 6 has no image to take and
// reads 0, and the fourth image is left out because state 3 is not in the mask.
TEST(ODButtonSpriteScripts, Builders) {
    // Each case holds a name, a script, the output expected and the error expected. In the colour
    // case the array holds 10 to 17: the default mask keeps 10, 11, 12 and 16, and flagAllStatus,
    // printed as 255, also lets state 5 have its 15. In the text case two colours reach states 0
    // and 1; state 2 lies past the array's end and keeps 4294967295, yet has the given font size
    // 20, while state 4 reads 16 and so did not receive the given style.
    ScriptClassTest::RunScriptCases({
        {"createSimpleImageButton with seven images and with four",
         kButtonImages +
             "ButtonSprite b = new ButtonSprite(); print(b.createSimpleImageButton(imgs));\n"
             "ButtonSprite.ButtonStyle st = b.getButtonStyle();\n"
             "print(st.maskStatus, st.typeButton, st.flagHitRect, widths(st));\n"
             "Image[] four = new Image[4]; for (int i = 0; i < 4; i++) four[i] = imgs[i];\n"
             "ButtonSprite c = new ButtonSprite(); c.createSimpleImageButton(four, true);\n"
             "st = c.getButtonStyle(); print(st.maskStatus, st.flagHitRect, widths(st));\n",
         "0\n71 0 false 1 2 3 0 0 0 7 0 \n71 true 1 2 3 0 0 0 0 0 \n", ""},
        {"the style's images live while the button names them, after the script drops its own",
         "Image[] imgs = new Image[2];\n"
         "for (int i = 0; i < 2; i++) { imgs[i] = new Image(); imgs[i].createImage(i + 3, 1); }\n"
         "ButtonSprite b = new ButtonSprite(); b.createSimpleImageButton(imgs);\nimgs = null;\n"
         "ButtonSprite.ButtonStyle st = b.getButtonStyle();\n"
         "print(st.imgButton[0].getImageSize().w, st.imgButton[1].getImageSize().w);\n"
         "Image more = new Image(); more.createImage(9, 1);\n"
         "st = new ButtonSprite.ButtonStyle(); st.imgButton[0] = more; st.imgMask = more;\n"
         "b.setButtonStyle(st);\nmore = null; st = null;\n"
         "st = b.getButtonStyle(); print(st.imgButton[0].getImageSize().w, st.imgButton[1]);\n"
         "print(st.imgMask.getImageSize().w);\n",
         "3 4\n9 null\n9\n", ""},
        {"createSimpleRectButton with eight colours: back colours of the masked states",
         "ButtonSprite b = new ButtonSprite(); Size sz = new Size(30, 10);\n"
         "int[] cols = new int[8]; for (int i = 0; i < 8; i++) cols[i] = i + 10;\n"
         "print(b.createSimpleRectButton(sz, cols));\n"
         "ButtonSprite.ButtonStyle st = b.getButtonStyle(); String s = \"\";\n"
         "for (int i = 0; i < 8; i++) s += st.rgbaBackColor[i] + \" \";\n"
         "print(s, st.flagHitRect, st.textStyle[0].decoration.rgbaBody);\n"
         "b.createSimpleRectButton(sz, cols, ButtonSprite.flagAllStatus, ButtonSprite.typeCheck);\n"
         "st = b.getButtonStyle(); print(st.maskStatus, st.typeButton, st.rgbaBackColor[5]);\n",
         "0\n10 11 12 0 0 0 16 0  true 4294967295\n255 1 15\n", ""},
        {"createSimpleTextButton: text colours on copies of the text style, short arrays",
         "ButtonSprite b = new ButtonSprite(); TextSprite.TextStyle ts = new TextSprite()"
         ".getTextStyle();\n"
         "ts.font.nSize = 20; int[] tc = new int[2]; tc[0] = 5; tc[1] = 6;\n"
         "print(b.createSimpleTextButton(ts, new Size(8, 8), tc, null));\n"
         "ButtonSprite.ButtonStyle st = b.getButtonStyle();\n"
         "print(st.textStyle[0].decoration.rgbaBody, st.textStyle[1].decoration.rgbaBody,\n"
         "      st.textStyle[2].decoration.rgbaBody, st.textStyle[2].font.nSize,\n"
         "      st.textStyle[4].font.nSize, st.rgbaBackColor[0]);\n",
         "0\n5 6 4294967295 20 16 0\n", ""},
    });
}

// An argument that a builder cannot do without raises an error naming the parameter, and nothing
// is printed. The name belongs to the builder called: a missing size is sizeButton, sizeTextExt or
// sizeRect. The messages are compared as text, so renaming a parameter in the binding changes what
// is expected here.
TEST(ODButtonSpriteScripts, RequiredArguments) {
    // Both variables are declared for every case, so that a script can leave out one argument and
    // still pass a valid value for the other.
    const std::string prelude =
        "ButtonSprite b = new ButtonSprite(); TextSprite.TextStyle ts = new "
        "TextSprite.TextStyle();\n";
    // A Size laid over a buffer of 4 bytes is too short to be read as a size and gets the same
    // message as null, although the script did pass an object. The first two cases call the same
    // builder and differ in which of the two required arguments is null.
    ScriptClassTest::RunScriptCases({
        {"createSimpleButton without a size",
         prelude + "b.createSimpleButton(null, false, null, "
                   "null, ts, null, null);\n",
         "", "sizeButton 引数が null です"},
        {"createSimpleButton without a text style",
         prelude + "b.createSimpleButton(null, false, null, new Size(1, 1), null, null, null);\n",
         "", "textStyle 引数が null です"},
        {"createSimpleTextButton without a text style",
         prelude + "b.createSimpleTextButton(null, new Size(1, 1), null, null);\n", "",
         "textStyle 引数が null です"},
        {"createSimpleTextButton with a Size too short",
         prelude + "b.createSimpleTextButton(ts, new Size(new ArrayBuffer(4)), null, null);\n", "",
         "sizeTextExt 引数が null です"},
        {"createSimpleRectButton without a size",
         prelude + "b.createSimpleRectButton(null, null);\n", "", "sizeRect 引数が null です"},
    });
}

// Covers how a style goes into a button and comes back. Reading it gives objects of its own: the
// image returned for state 0 has the width of imgs[0] but is not the same script object. A style
// made later with new still has its defaults, so nothing leaks from the button into the class.
// Setting null leaves the stored style as it was, with the mask still 5.
TEST(ODButtonSpriteScripts, StyleAndImageReferences) {
    // With normal and pushed in the mask, asking for the focus status gives width 3, which is
    // imgs[2]; with normal alone it falls back to imgs[0], width 1. In the style case mask 0x5 has
    // bits 0 and 2, matching the images set, so the widths read "1 0 3" and then zeros, and
    // 0x112233 is printed as 1122867. In the last case "ok" is reached only if none of the
    // setters, nor attaching null listeners and sounds, raises an error.
    ScriptClassTest::RunScriptCases({
        {"newButtonImageReference: the shown state's image, null outside 0 to 7",
         kButtonImages +
             "ButtonSprite b = new ButtonSprite();\n"
             "b.createSimpleImageButton(imgs, false, null, ButtonSprite.flagNormal | "
             "ButtonSprite.flagPushed);\n"
             "print(b.newButtonImageReference(ButtonSprite.statusFocus).getImageSize().w);\n"
             "b.createSimpleImageButton(imgs, false, null, ButtonSprite.flagNormal);\n"
             "print(b.newButtonImageReference(ButtonSprite.statusFocus).getImageSize().w);\n"
             "print(b.newButtonImageReference(-1), b.newButtonImageReference(8));\n",
         "3\n1\nnull null\n", ""},
        {"getButtonStyle after setButtonStyle",
         kButtonImages +
             "ButtonSprite b = new ButtonSprite(); ButtonSprite.ButtonStyle st = new "
             "ButtonSprite.ButtonStyle();\n"
             "print(st.typeButton, st.flagHitRect, st.maskStatus, st.imgMask, "
             "st.imgButton.length(),\n"
             "      st.textStyle.length(), st.rgbaBackColor.length());\n"
             "st.typeButton = ButtonSprite.typeRadio; st.flagHitRect = true; st.maskStatus = 0x5;\n"
             "st.imgMask = imgs[4]; st.imgButton[0] = imgs[0]; st.imgButton[2] = imgs[2];\n"
             "TextSprite.TextStyle ts = new TextSprite().getTextStyle(); ts.font.strFace = "
             "\"Serif\";\n"
             "st.textStyle[2] = ts; st.rgbaBackColor[0] = 0x112233; st.rgbaBackColor[2] = 7;\n"
             "b.setButtonStyle(st); ButtonSprite.ButtonStyle r = b.getButtonStyle();\n"
             "print(r.typeButton, r.flagHitRect, r.maskStatus, r.imgMask.getImageSize().w, "
             "widths(r));\n"
             "print(r.textStyle[2].font.strFace, r.rgbaBackColor[0], r.rgbaBackColor[2],\n"
             "      r.rgbaBackColor[1], r.imgButton[0] != imgs[0]);\n"
             "ButtonSprite.ButtonStyle n = new ButtonSprite.ButtonStyle();\n"
             "print(n.imgButton[0], n.rgbaBackColor[0]);\n"
             "b.setButtonStyle(null); print(b.getButtonStyle().maskStatus);\n",
         "0 false 0 null 8 8 8\n2 true 5 5 1 0 3 0 0 0 0 0 \nSerif 1122867 7 0 true\nnull 0\n5\n",
         ""},
        {"status, size and the stored settings",
         "ButtonSprite b = new ButtonSprite(); print(b.getButtonStatus(), b instanceof Sprite);\n"
         "b.setButtonStatus(ButtonSprite.statusFocus);\n"
         "b.setButtonSize(20, 10); b.setButtonRepeat(true, 300, 50); b.enableDrag(true);\n"
         "b.setRightClickNotify(true, 9); b.setStatusNotification(false, 0);\n"
         "b.attachButtonListener(null); b.attachSoundEffect(null, null); print(\"ok\");\n",
         "0 true\nok\n", ""},
    });
}

namespace {

// pushed(listener, button, repeat): the adaptor's push event, its answer.
ODObject* ButtonTestPushed(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                           int32_t nArgCount) {
    ODObject* pListener = odArgument(ppArgs, nArgCount, 0);
    auto* pAdaptor =
        pListener != nullptr ? vslDynamicCast<ODButtonSpriteListener>(pListener) : nullptr;
    auto* pButton = odGetNative<MirelGL::MGLSpriteButton>(odArgument(ppArgs, nArgCount, 1));
    // "none" is a text and not false, so a wrong argument or a failed cast cannot pass for a
    // listener that answered false.
    if (pAdaptor == nullptr || pButton == nullptr) {
        return odNewString(pContext, SSystem::SString(u"none"));
    }
    // Calls the adaptor directly, without attaching the listener, so the script sees the raw
    // answer to one event. A missing third argument counts as no repeat.
    const bool bAnswer =
        pAdaptor->OnButtonPushed(pButton, odArgBoolean(ppArgs, nArgCount, 2, false));
    // The event's own context keeps its errors.
    if (pContext->GetException() != nullptr) {
        // Looks at the context of the calling script. If the failed call of an override left its
        // error there, the emitted line would read "leaked" where "false" is expected.
        return odNewString(pContext, SSystem::SString(u"leaked"));
    }
    return odNewBoolean(pContext, bAnswer);
}

// drag(listener, button, x, y) and status(listener, button).
ODObject* ButtonTestDrag(ODContext*, void*, ODObject*, ODObject** ppArgs, int32_t nArgCount) {
    auto* pAdaptor = vslDynamicCast<ODButtonSpriteListener>(odArgument(ppArgs, nArgCount, 0));
    auto* pButton = odGetNative<MirelGL::MGLSpriteButton>(odArgument(ppArgs, nArgCount, 1));
    if (pAdaptor != nullptr && pButton != nullptr) {
        // The answer of OnBeginDrag is dropped; what the test sees is the line that the override
        // emits. Coordinates left out count as 0.
        pAdaptor->OnBeginDrag(pButton, odArgNumber(ppArgs, nArgCount, 2, 0),
                              odArgNumber(ppArgs, nArgCount, 3, 0));
    }
    return nullptr;
}

ODObject* ButtonTestStatus(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                           int32_t nArgCount) {
    auto* pAdaptor = vslDynamicCast<ODButtonSpriteListener>(odArgument(ppArgs, nArgCount, 0));
    auto* pButton = odGetNative<MirelGL::MGLSpriteButton>(odArgument(ppArgs, nArgCount, 1));
    // The tests run from left to right, so the event is raised only when both casts succeeded. A
    // wrong argument gives false here, the same answer as a listener that does not handle the
    // event.
    return odNewBoolean(pContext, pAdaptor != nullptr && pButton != nullptr &&
                                      pAdaptor->OnChangedButtonStatus(pButton));
}

// press(button): the button pushed as by a click (its listener is called).
ODObject* ButtonTestPress(ODContext*, void*, ODObject*, ODObject** ppArgs, int32_t nArgCount) {
    // Takes no listener argument: the event has to travel through the one attached to the button,
    // which is what tells this function from pushed().
    if (auto* pButton = odGetNative<MirelGL::MGLSpriteButton>(odArgument(ppArgs, nArgCount, 0))) {
        // The override then receives false as its repeat argument, so with the Good listener
        // attached a press emits "pushed false true".
        pButton->PushButton(false);
    }
    return nullptr;
}

}  // namespace

// The listener's events: an override with the engine's arguments is called;
// one whose prototype does not fit answers false, its error staying in the
// event's own context; the base class's own bodies answer false.
TEST(ODButtonSpriteClass, ListenerDispatch) {
    // The engine classes are registered before the machine is made; the script needs ButtonSprite
    // and its Listener from the first class it declares.
    odRegisterScriptEngineClasses();
    ScriptMachineTest::ScriptMachine machine(0x7F);
    // The four functions must be defined before Run, as the script calls them by name. They keep
    // no state between calls, so each gets a null context pointer.
    machine.DefineFunction(u"pushed", &ButtonTestPushed, nullptr);
    machine.DefineFunction(u"drag", &ButtonTestDrag, nullptr);
    machine.DefineFunction(u"status", &ButtonTestStatus, nullptr);
    machine.DefineFunction(u"press", &ButtonTestPress, nullptr);
    // An empty result means that the script ran to its end, so the call that does not fit Bad did
    // not stop it. Good answers with the repeat flag it was given, so the two pushes yield true
    // and false, and it has no status method, so status answers false. Its counter is 2 after
    // those pushes and 3 after the press; the press after detaching reaches no one and leaves it
    // at 3.
    EXPECT_EQ(
        machine.Run("class Good extends ButtonSprite.Listener {\n"
                    "  int n = 0;\n"
                    "  boolean onButtonPushed(ButtonSprite b, boolean r) {\n"
                    "    n++; emit(\"pushed\", r, b instanceof ButtonSprite); return r; }\n"
                    "  boolean onBeginDrag(ButtonSprite b, double x, double y) {\n"
                    "    emit(\"drag\", x + y); return true; }\n"
                    "}\n"
                    "class Bad extends ButtonSprite.Listener {\n"
                    "  boolean onButtonPushed(ButtonSprite b, boolean r, int extra) {\n"
                    "    emit(\"entered\"); return true; }\n"
                    "}\n"
                    "ButtonSprite b = new ButtonSprite(); Good g = new Good(); Bad x = new Bad();\n"
                    "ButtonSprite.Listener base = new ButtonSprite.Listener();\n"
                    "emit(pushed(g, b, true), pushed(g, b, false), status(g, b));\n"
                    "drag(g, b, 1.5, 2);\n"
                    "emit(pushed(x, b, true), pushed(x, b, false));\n"
                    "emit(pushed(base, b, true), status(base, b));\n"
                    "b.attachButtonListener(g); press(b); emit(g.n);\n"
                    "b.attachButtonListener(null); press(b); emit(g.n);\n"),
        "");
    // The order matters: arguments are evaluated before emit writes, so both "pushed" lines stand
    // ahead of "true false false". 1.5 and 2 arrive as numbers and add up to 3.5. The full list is
    // compared, so an "entered" from Bad would also fail the test.
    EXPECT_EQ(machine.Lines(),
              (std::vector<std::string>{"pushed true true", "pushed false true", "true false false",
                                        "drag 3.5", "false false", "false false",
                                        "pushed false true", "3", "3"}));
}
