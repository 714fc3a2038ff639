// "FontStyle", "LetteringContext" and "LetteringDecoration": their initial
// members and constants, and the conversions to and from the engine
// records with the missing-member rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_object.h"
#include "common/script_engine_classes/sprite/od_lettering_classes.h"
#include "common/script_engine_classes/sprite/sprite_script_machine.h"
#include "common/sprite/mglx_letterer.h"
#include "common/system/s_string.h"

using namespace Ondrel;
using SpriteScriptTest::SpriteScriptMachine;

namespace {

// A global of the script, counted for the caller.
ODObject* Global(SpriteScriptMachine& machine, const char16_t* pwszName) {
    // The pointer that comes back is the one to hand to ReleaseObject when done. It is null when
    // the script left no such global, so callers assert on it before going on. Members are then
    // read through Dereference().
    ODContext* pContext = machine.Machine().Context();
    return machine.Machine().VM().GetMember(pContext, pwszName);
}

}  // namespace

// Checks the starting values that scripts see, which are not all those of the engine records: a
// script's new FontStyle has size 0 and an empty face, while a new MGLFontStyle has size 16 and
// the face "Default". The lettering context does start with the engine's prohibition text, 44
// characters long.
TEST(ODLetteringScripts, InitialMembersAndConstants) {
    SpriteScriptMachine machine;
    // Run gives back the error text, so an empty string means that the script ran to its end. It
    // is asserted because the lines and globals looked at below exist only after a complete run.
    ASSERT_EQ(
        machine.Run(
            "LetteringContext lc = new LetteringContext();\n"
            "emit(lc.scalePitch, lc.minHyphening, lc.maxProhibition, lc.typeAlignment,\n"
            "     lc.strProhibition.length());\n"
            "emit(lc.rectWritable.x, lc.rectWritable.y, lc.rectWritable.w, lc.rectWritable.h);\n"
            "FontStyle f = new FontStyle();\n"
            "emit(f.nStyles, f.nSize, f.strFace.length(), FontStyle.styleNoSmooth,\n"
            "     FontStyle.StandardFont, FontStyle.FixedPitchFont);\n"
            "LetteringDecoration d = new LetteringDecoration();\n"
            "emit(d.rgbaBody, d.ptShadow.x, LetteringDecoration.flagBorder);\n"),
        "");
    // Each emit call makes one line, its arguments joined by spaces, so three of the four calls
    // can be read here as one group of members each and the second as the rectangle's x, y, w, h.
    EXPECT_EQ(machine.Lines(),
              (std::vector<std::string>{"65536 7 3 0 44", "0 0 0 0",
                                        "0 0 0 65536 Default FixedDefault", "0 0 2"}));
    // The prohibition text is the letterer's own default set.
    ODContext* pContext = machine.Machine().Context();
    // Globals outlive the run, so the script's variable can still be looked up by name here.
    ODObject* pContextObject = Global(machine, u"lc");
    ASSERT_NE(pContextObject, nullptr);
    // The default passed is an empty text, which can't be taken for the expected one if the member
    // is missing.
    const SSystem::SString strText =
        pContextObject->Dereference()->GetMemberString(pContext, u"strProhibition", u"");
    EXPECT_EQ(strText, SSystem::SString(MirelGL::g_wszLetteringProhibition));
    pContext->ReleaseObject(pContextObject);
}

// Takes one rectangle from record to script object and back, then fills a second record from an
// object that has a single member. The record holds inclusive corners and the script holds
// position and size, so both directions have to agree on the extra pixel.
TEST(ODLetteringClasses, ContextRectangleBothWays) {
    SpriteScriptMachine machine;
    ASSERT_EQ(machine.Run("LetteringContext lc = new LetteringContext();\n"
                          "Object partial = new Object(); partial.pitchLine = 12;\n"),
              "");
    ODContext* pContext = machine.Machine().Context();
    ODObject* pObject = Global(machine, u"lc");
    ASSERT_NE(pObject, nullptr);
    MirelGL::MGLLetteringContext lc;
    // Corners are inclusive: the width is 109 - 10 + 1 = 100 and the height 69 - 20 + 1 = 50.
    lc.rectWritable = {10, 20, 109, 69};
    // The next three values test the sign on the way to the script's wider integers: 0xFFFF must
    // arrive as 65535, -4 must stay negative, and 0xFFFFFFFF must arrive as 4294967295, not as -1.
    lc.typeAlignment = 0xFFFF;
    lc.pitchChar = -4;
    lc.maxProhibition = 0xFFFFFFFFu;
    ODLetteringContextClass::FromRecord(pContext, lc, pObject);
    ODObject* pTarget = pObject->Dereference();
    ODObject* pRect = pTarget->GetMember(pContext, u"rectWritable");
    ASSERT_NE(pRect, nullptr);
    // The default of -1 is none of the expected numbers, so a missing member can't pass for a
    // right one.
    EXPECT_EQ(pRect->Dereference()->GetMemberInteger(pContext, u"x", -1), 10);
    EXPECT_EQ(pRect->Dereference()->GetMemberInteger(pContext, u"y", -1), 20);
    EXPECT_EQ(pRect->Dereference()->GetMemberInteger(pContext, u"w", -1), 100);
    EXPECT_EQ(pRect->Dereference()->GetMemberInteger(pContext, u"h", -1), 50);
    pContext->ReleaseObject(pRect);
    EXPECT_EQ(pTarget->GetMemberInteger(pContext, u"typeAlignment", -1), 0xFFFF);
    EXPECT_EQ(pTarget->GetMemberInteger(pContext, u"pitchChar", 0), -4);
    EXPECT_EQ(pTarget->GetMemberInteger(pContext, u"maxProhibition", 0), 0xFFFFFFFFll);

    MirelGL::MGLLetteringContext back;
    // Owns the characters that back.strProhibition points to after ToRecord. It has to live as
    // long as the record's text is in use.
    SSystem::SString strHolder;
    ODLetteringContextClass::ToRecord(pContext, pObject, back, strHolder);
    EXPECT_EQ(back.rectWritable.left, 10);
    EXPECT_EQ(back.rectWritable.top, 20);
    // The way back subtracts the pixel again: 10 + 100 - 1 = 109, and 20 + 50 - 1 = 69 for the
    // bottom.
    EXPECT_EQ(back.rectWritable.right, 109);
    EXPECT_EQ(back.rectWritable.bottom, 69);
    EXPECT_EQ(back.typeAlignment, 0xFFFF);
    EXPECT_EQ(back.maxProhibition, 0xFFFFFFFFu);
    EXPECT_EQ(back.strProhibition, strHolder.GetText());
    pContext->ReleaseObject(pObject);

    // Members that are missing leave the record's fields.
    ODObject* pPartial = Global(machine, u"partial");
    MirelGL::MGLLetteringContext kept;
    // Values set by hand, so that a ToRecord that reset the record before reading the members
    // would be noticed.
    kept.rectWritable = {1, 2, 3, 4};
    kept.pitchChar = 9;
    SSystem::SString strKept;
    ODLetteringContextClass::ToRecord(pContext, pPartial, kept, strKept);
    // pitchLine is the one member the script gave to the object. The character pitch and the
    // rectangle keep the values set above, and the prohibition text keeps the record's own
    // default.
    EXPECT_EQ(kept.pitchLine, 12);
    EXPECT_EQ(kept.pitchChar, 9);
    EXPECT_EQ(kept.rectWritable.right, 3);
    EXPECT_EQ(SSystem::SString(kept.strProhibition),
              SSystem::SString(MirelGL::g_wszLetteringProhibition));
    pContext->ReleaseObject(pPartial);
}

// Covers three fates of a member: converted, present but not convertible, and missing. The last
// two both leave the record's field as it was.
TEST(ODLetteringClasses, FontStyleMissingAndUnconvertibleMembers) {
    SpriteScriptMachine machine;
    // 0x100000018 is 2 to the 32nd plus 24, so its low 32 bits are 24. In the second object nSize
    // is itself an Object, which has no integer value.
    ASSERT_EQ(machine.Run("FontStyle f = new FontStyle(); f.nSize = 0x100000018;\n"
                          "f.strFace = \"Serif\"; f.nStyles = FontStyle.styleBold;\n"
                          "Object g = new Object(); g.nSize = new Object(); g.nStyles = 1;\n"),
              "");
    ODContext* pContext = machine.Machine().Context();
    ODObject* pF = Global(machine, u"f");
    MirelGL::MGLFontStyle style;
    SSystem::SString strFace;
    ODFontStyleClass::ToRecord(pContext, pF, style, strFace);
    EXPECT_EQ(style.nSize, 24);  // truncated to 32 bits
    EXPECT_EQ(style.nStyles, 2u);
    EXPECT_EQ(SSystem::SString(style.strFace), SSystem::SString(u"Serif"));
    // The record borrows the text from strFace and has no copy of its own, so the holder must
    // outlive it.
    EXPECT_EQ(style.strFace, strFace.GetText());
    pContext->ReleaseObject(pF);

    ODObject* pG = Global(machine, u"g");
    MirelGL::MGLFontStyle kept;
    SSystem::SString strKept;
    ODFontStyleClass::ToRecord(pContext, pG, kept, strKept);
    // 16 and "Default" are what a new MGLFontStyle holds. One unusable member does not stop the
    // others: nStyles is still taken.
    EXPECT_EQ(kept.nSize, 16);
    EXPECT_EQ(kept.nStyles, 1u);
    EXPECT_EQ(SSystem::SString(kept.strFace), SSystem::SString(u"Default"));
    pContext->ReleaseObject(pG);
}

TEST(ODLetteringClasses, DecorationBothWays) {
    SpriteScriptMachine machine;
    ASSERT_EQ(machine.Run("LetteringDecoration d = new LetteringDecoration();\n"), "");
    ODContext* pContext = machine.Machine().Context();
    ODObject* pD = Global(machine, u"d");
    MirelGL::MGLLetteringDecoration deco;
    deco.nFlags = 3;
    deco.rgbaBorder = 0xFF00FF00u;
    deco.ptShadow = {-2, 5};
    ODLetteringDecorationClass::FromRecord(pContext, deco, pD);
    MirelGL::MGLLetteringDecoration back;
    // Cleared so that the 0xFFFFFFFF expected below must come from the script object. That object
    // began with 0 there and got the value from deco, whose body colour was left at its default.
    back.rgbaBody = 0;
    ODLetteringDecorationClass::ToRecord(pContext, pD, back);
    EXPECT_EQ(back.nFlags, 3u);
    EXPECT_EQ(back.rgbaBody, 0xFFFFFFFFu);
    EXPECT_EQ(back.rgbaBorder, 0xFF00FF00u);
    EXPECT_EQ(back.ptShadow.x, -2);
    EXPECT_EQ(back.ptShadow.y, 5);
    pContext->ReleaseObject(pD);
}
