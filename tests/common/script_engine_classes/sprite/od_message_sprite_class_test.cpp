// "MessageSprite": styles, feeding and revealing as scripts run through
// ondrel_run_engine.
#include <gtest/gtest.h>

#include <string>

#include "common/script_classes/script_class_test_support.h"

// Each case is a title, a script, the text it must print and the error it must end with, empty for
// none. The values a script gets back are compared after a set, so both directions of the
// conversion are passed.
TEST(ODMessageSpriteScripts, Styles) {
    // setTextStyle also derives the ruby font: size 24 gives 9 with the same face. A ruby font set
    // afterwards stands alone, and null leaves it at 11, "Mono", 2. A new ViewActionStyle has a
    // zoom of 0, 0, yet after its vZoom is set to null the sprite reads 1, 1, so the zero does not
    // get through. Passing null for the whole style keeps the earlier 40 ms per character.
    ScriptClassTest::RunScriptCases(
        {
            {"setTextStyle with font size 24 gives a ruby font of size 9; the ruby font set alone",
             "MessageSprite m = new MessageSprite(); TextSprite.TextStyle ts = m.getTextStyle();\n"
             "ts.font.nSize = 24; ts.font.strFace = \"Serif\"; m.setTextStyle(ts);\n"
             "FontStyle r = m.getRubyFontStyle(); print(r.nSize, r.strFace, "
             "m.getTextStyle().font.nSize);\n"
             "FontStyle f = new FontStyle(); f.nSize = 11; f.strFace = \"Mono\"; f.nStyles = 2;\n"
             "m.setRubyFontStyle(f); m.setRubyFontStyle(null); r = m.getRubyFontStyle();\n"
             "print(r.nSize, r.strFace, r.nStyles);\n",
             "9 Serif 24\n11 Mono 2\n", ""},
            {"ViewActionStyle: a new one, the sprite's, and vZoom removed keeps 1.0, 1.0",
             "MessageSprite.ViewActionStyle n = new MessageSprite.ViewActionStyle();\n"
             "print(n.msecPerChar, n.msecFade, n.vMove.x, n.vZoom.x, n.vZoom.y, n.zRotation);\n"
             "MessageSprite m = new MessageSprite(); MessageSprite.ViewActionStyle v = "
             "m.getViewActionStyle();\n"
             "print(v.vZoom.x, v.vZoom.y);\n"
             "n.msecPerChar = 40; n.msecFade = 7; n.vMove.x = 3; n.zRotation = 90; n.vZoom = "
             "null;\n"
             "m.setViewActionStyle(n); v = m.getViewActionStyle();\n"
             "print(v.msecPerChar, v.msecFade, v.vMove.x, v.vZoom.x, v.vZoom.y, v.zRotation);\n"
             "m.setViewActionStyle(null); print(m.getViewActionStyle().msecPerChar);\n",
             "0 0 0. 0. 0. 0.\n1. 1.\n40 7 3. 1. 1. 90.\n40\n", ""},
            {"a MessageSprite is a Sprite; no skin until one is attached",
             "MessageSprite m = new MessageSprite(); print(m instanceof Sprite, "
             "m.getAttachedSkin());\n"
             "m.attachSkin(null); print(m.getAttachedSkin());\n",
             "true null\nnull\n", ""},
        },
        {"LSAN_OPTIONS=print_suppressions=0"});
}

namespace {

// A message sprite with a writable box of 200 x 100.
const std::string kMessageBox =
    "MessageSprite box() { MessageSprite m = new MessageSprite();\n"
    "  TextSprite.TextStyle ts = m.getTextStyle(); ts.context.rectWritable = new Rect(0, 0, 200, "
    "100);\n"
    "  m.setTextStyle(ts); return m; }\n";
}  // namespace

// Follows a message from an empty sprite through feeding, revealing, flushing and clearing. The
// scripts with text start from box(), which gives the characters a 200 x 100 area to be laid out
// in. Its style has to be set before text is added, as the layout works from it.
TEST(ODMessageSpriteScripts, Messages) {
    // Without characters getCircumscribedRect gives false and leaves the Rect at 1 2 3 4, and it
    // accepts null. "<b>x</b>" counts 8 characters as plain text but 1 as XML, where the tags are
    // not laid out. "Hello" counts 5 at once although it is still pending at 100 ms per character:
    // the count is of characters added, not of those already shown. The sanitizer option keeps its
    // list of matched suppressions out of the output.
    ScriptClassTest::RunScriptCases(
        {
            {"a new sprite: no characters, no rectangle (the Rect left as it was)",
             "MessageSprite m = new MessageSprite(); Rect r = new Rect(1, 2, 3, 4);\n"
             "print(m.getCircumscribedRect(r), r.x, r.y, r.w, r.h, m.getCircumscribedRect(null));\n"
             "print(m.getMessageCharacterCount(), m.isMessagePending());\n"
             "Point p = m.getNextMessagePoint(); print(p.x, p.y);\n",
             "false 1 2 3 4 false\n0 false\n0 0\n", ""},
            {"markup characters in addMessageText are laid out literally, markup in addMessageXML "
             "is not",
             kMessageBox + "MessageSprite m = box(); m.addMessageText(\"<b>x</b>\");\n"
                           "int nText = m.getMessageCharacterCount();\n"
                           "MessageSprite x = box(); x.addMessageXML(\"<b>x</b>\");\n"
                           "print(nText, x.getMessageCharacterCount());\n",
             "8 1\n", ""},
            {"pending while characters are revealed over time; flush and clear",
             kMessageBox +
                 "MessageSprite m = box(); MessageSprite.ViewActionStyle v = "
                 "m.getViewActionStyle();\n"
                 "v.msecPerChar = 100; m.setViewActionStyle(v); m.setMessageSpeedRatio(0x10000);\n"
                 "m.addMessageText(\"Hello\"); print(m.isMessagePending(), "
                 "m.getMessageCharacterCount());\n"
                 "m.flushMessage(); print(m.isMessagePending());\n"
                 "Rect r = new Rect(); print(m.getCircumscribedRect(r), r.w > 0, r.h > 0);\n"
                 "m.clearMessage(); print(m.getMessageCharacterCount(), m.isMessagePending());\n",
             "true 5\nfalse\ntrue true true\n0 false\n", ""},
        },
        {"LSAN_OPTIONS=print_suppressions=0"});
}
