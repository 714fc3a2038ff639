// "Sprite" and "Sprite.Parameter": the examples as scripts on a sprite tree
// without a window, the redraw discipline of the setters counted on the
// root's Invalidate calls, and the this and argument checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/script/od_structure.h"
#include "common/script_engine_classes/sprite/od_sprite_class.h"
#include "common/script_engine_classes/sprite/sprite_script_machine.h"
#include "common/system/s_array.h"

using SpriteScriptTest::SpriteScriptMachine;

namespace {

struct SpriteCase {
    const char* pszName;
    std::string script;
    std::vector<std::string> lines;
    std::string error;  // the message left pending; empty: none
};

// Runs every case on a new machine, so variables and the redraw count of one script cannot reach
// the next. The lines are compared for failing scripts too: whatever was emitted before the error
// must match, and nothing after it may appear.
void RunSpriteCases(const std::vector<SpriteCase>& cases) {
    for (const SpriteCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        SpriteScriptMachine machine;
        const std::string error = machine.Run(c.script);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
        }
        EXPECT_EQ(machine.Lines(), c.lines);
    }
}

}  // namespace

// The values go from p into the sprite, out into q, back in and out again into r, so a value that
// is lost or altered on either way shows in r. The second setParameter also feeds the sprite a
// record it made itself, vertices included.
TEST(ODSpriteClassScripts, ParameterRoundTrip) {
    // The first line pins the defaults: flags 16, zoom 1, xyCross 90 and no vertices. The buffer
    // of 24 bytes holds six floats, hence three vertices of two: f[3] = 2 is w[1].y, and f[4] and
    // f[5] are the x and y of w[2]. The colour 0x123456 prints as 1193046.
    RunSpriteCases({
        {"getParameter then setParameter keeps every value, vertices included",
         "Sprite s = new Sprite();\n"
         "Sprite.Parameter p = s.getParameter();\n"
         "emit(p.nFlags, p.vZoom.x, p.vZoom.y, p.xyCross, p.pVertices == null);\n"
         "p.vDst.x = 10.5; p.vDst.y = -3; p.vDst.z = 2; p.vCenter.x = 4; p.vCenter.y = 5;\n"
         "p.vZoom.x = 2; p.zAngle = 30; p.xyCross = 80; p.nTransparency = 128;\n"
         "p.paramFilter = -7; p.paramFilter2 = 9; p.rgbColorParam = 0x123456;\n"
         "p.nFlags = 3; p.nSpriteFlags = 1;\n"
         "ArrayBuffer b = new ArrayBuffer(24); Float32Pointer f = new Float32Pointer(b);\n"
         "f[0] = 1; f[3] = 2; f[4] = 3; f[5] = 4; Vector2D v = new Vector2D(b);\n"
         "p.pVertices = v;\n"
         "s.setParameter(p);\n"
         "Sprite.Parameter q = s.getParameter();\n"
         "s.setParameter(q);\n"
         "Sprite.Parameter r = s.getParameter();\n"
         "emit(r.vDst.x, r.vDst.y, r.vDst.z, r.vCenter.x, r.vCenter.y, r.vZoom.x, r.vZoom.y);\n"
         "emit(r.zAngle, r.xyCross, r.nTransparency, r.paramFilter, r.paramFilter2,\n"
         "     r.rgbColorParam, r.nFlags, r.nSpriteFlags);\n"
         "Vector2D w = r.pVertices;\n"
         "emit(w.length(), w[0].x, w[1].y, w[2].x, w[2].y);\n",
         {"16 1. 1. 90. true", "10.5 -3. 2. 4. 5. 2. 1.", "30. 80. 128 -7 9 1193046 3 1",
          "3 1. 2. 3. 4."},
         ""},
    });
}

// redraws() is read once into a, and each line shows the growth since then. Turning to 10 adds 2,
// the first move 2 more and the same move again nothing (2, 4, 4). Transparency, filter and hiding
// add 1 each (5, 6, 7). The repeated values add nothing, nor does the last setRotation, as the
// sprite is hidden by then, though the angle still becomes 20.
TEST(ODSpriteClassScripts, SettersAndTree) {
    // In modifyUIFlag(0x10, 0x10) the bit is added and then removed, leaving 0; adding 0x11 gives
    // 17, and removing 1 gives 16. In the clickable rectangle case neither null nor a Rect over 8
    // bytes disturbs the 1 2 3 4 set before. In the last case c only borrows the child: b = null
    // frees that sprite, so the next call through c fails in the check of its this.
    RunSpriteCases({
        {"setRotation with the current angle requests no redraw; moves redraw twice",
         "Sprite s = new Sprite(); root.addChild(s);\n"
         "int a = redraws(); s.setRotation(0); emit(redraws() - a);\n"
         "s.setRotation(10); emit(redraws() - a);\n"
         "s.setPosition(1, 2); emit(redraws() - a); s.setPosition(1, 2); emit(redraws() - a);\n"
         "s.setTransparency(5); emit(redraws() - a); s.setTransparency(5);\n"
         "s.setFilterParameter(3); emit(redraws() - a);\n"
         "s.setVisible(false); emit(redraws() - a); s.setVisible(false);\n"
         "s.setRotation(20); emit(redraws() - a, s.isVisible(), s.getRotation());\n",
         {"0", "2", "4", "4", "5", "6", "7", "7 false 20."},
         ""},
        {"getChildAt -1 and at the count give null",
         "Sprite a = new Sprite(); Sprite b = new Sprite(); a.addChild(b);\n"
         "emit(a.getChildCount(), a.getChildAt(-1) == null, a.getChildAt(1) == null,\n"
         "     a.getChildAt(0) != null, b.getParent() != null);\n"
         "a.detachChild(b); emit(a.getChildCount(), b.getParent() == null);\n",
         {"1 true true true true", "0 true"},
         ""},
        {"modifyUIFlag applies the removal after the addition",
         "Sprite s = new Sprite(); emit(s.modifyUIFlag(0x10, 0x10), s.modifyUIFlag(0x11),\n"
         "s.modifyUIFlag(0, 1), s.getUIFlag());\n",
         {"0 17 16 16"},
         ""},
        {"constants and scroll directions on a plain sprite",
         "emit(Sprite.scrollVert, Sprite.regBottom, Sprite.commandLow, Sprite.flagZScale);\n"
         "Sprite s = new Sprite(); s.setScrollPos(5); s.setScrollPos(5, Sprite.scrollVert);\n"
         "emit(s.getScrollPos(), s.getScrollRange(Sprite.scrollVert), s.isButtonChecked());\n",
         {"2 32 -5 1", "0 0 false"},
         ""},
        {"beginAnimation without animator, createBuffer with width and height",
         "Sprite s = new Sprite(); s.beginAnimation(3, 1, 2); s.setLoopAnimation();\n"
         "emit(s.isBuffered()); emit(s.createBuffer(8, 4), s.isBuffered());\n"
         "s.releaseBuffer(); emit(s.isBuffered());\n",
         {"false", "true true", "false"},
         ""},
        {"clickable rectangle: a Rect is taken, anything else is ignored",
         "Sprite s = new Sprite(); s.setClickableRect(new Rect(1, 2, 3, 4));\n"
         "s.setClickableRect(null); s.setClickableRect(new Rect(new ArrayBuffer(8)));\n"
         "Rect r = s.getClickableRect();\n"
         "emit(r.x, r.y, r.w, r.h);\n",
         {"1 2 3 4"},
         ""},
        {"ID, priority and getItemAs",
         "Sprite a = new Sprite(); Sprite b = new Sprite(); b.setID(\"kid\"); a.addChild(b);\n"
         "emit(a.getItemAs(\"kid\") != null, a.getItemAs(\"none\") == null, b.getID());\n",
         {"true true kid"},
         ""},
        {"addChild with null",
         "Sprite s = new Sprite(); s.addChild(null);\n",
         {},
         "Sprite.addChild の引数が null です"},
        {"detachChild without argument",
         "Sprite s = new Sprite(); s.detachChild(null);\n",
         {},
         "Sprite.detachChild の引数が null です"},
        {"a borrowed child whose sprite was destroyed",
         "Sprite a = new Sprite(); Sprite b = new Sprite(); a.addChild(b);\n"
         "Sprite c = a.getChildAt(0); b = null;\n"
         "c.getRotation();\n",
         {},
         "this が Sprite ではありません"},
    });
}

// The record read from members: a missing zAngle (and every other missing
// scalar) gives 0, vector components that are missing keep the default
// record's values, and vertices of another structure class are refused.
TEST(ODSpriteClass, ReadParameterMissingMembers) {
    SpriteScriptMachine machine;
    Ondrel::ODContext* pContext = machine.Machine().Context();
    using Param = Ondrel::ODSpriteClass::ParameterClass;

    Ondrel::ODObject* pParam = pContext->NewObject(u"Sprite.Parameter");
    ASSERT_NE(pParam, nullptr);
    // A nonzero angle goes in first, so that the 0 read later comes from the missing member and
    // not from a value that was 0 already.
    pParam->SetMemberNumber(pContext, u"zAngle", 45.0);
    pContext->ReleaseObject(pParam->RemoveMember(pContext, u"zAngle"));
    pContext->ClearException();
    MirelGL::MGLSprite::Parameter record;
    SSystem::SArray<MirelGL::MGLVector2D> vertices;
    Param::ReadParameter(pContext, pParam, record, vertices);
    EXPECT_EQ(record.zAngle, 0.0);
    EXPECT_EQ(record.nFlags, 16u);
    EXPECT_EQ(record.xyCross, 90.0);
    EXPECT_EQ(record.vZoom.y, 1.0);
    pContext->ReleaseObject(pParam);

    // This object has none of the record's members at first; the test adds just vZoom and
    // pVertices, each incomplete or wrong in one way.
    Ondrel::ODObject* pPlain = pContext->NewObject(u"Object");
    Ondrel::ODObject* pZoom = pContext->NewObject(u"Object");
    ASSERT_NE(pPlain, nullptr);
    ASSERT_NE(pZoom, nullptr);
    // Only x is defined: the reading below gives vZoom.x = 2 from here and vZoom.y = 1 from the
    // default record.
    pZoom->DefineMemberNumber(pContext, u"x", 0, 2.0);
    pContext->ReleaseObject(pPlain->DefineMember(pContext, u"vZoom", pZoom));
    // Four Point records where Vector2D is wanted; the refusal shows as a count of 0 and a null
    // pointer.
    pContext->ReleaseObject(
        pPlain->DefineMember(pContext, u"pVertices", pContext->NewStructureArray(u"Point", 4)));
    MirelGL::MGLSprite::Parameter plain;
    Param::ReadParameter(pContext, pPlain, plain, vertices);
    EXPECT_EQ(plain.zAngle, 0.0);
    // A missing scalar does not fall back to the default of 16, unlike the missing vector
    // component.
    EXPECT_EQ(plain.nFlags, 0u);
    EXPECT_EQ(plain.xyCross, 0.0);
    EXPECT_EQ(plain.vZoom.x, 2.0);
    EXPECT_EQ(plain.vZoom.y, 1.0);
    EXPECT_EQ(plain.countVertex, 0);
    EXPECT_EQ(plain.pVertices, nullptr);
    pContext->ReleaseObject(pPlain);
}

namespace {

// A sprite kind that records what the scroll and buffer operations receive.
class ArgumentSprite : public MirelGL::MGLSprite {
public:
    void SetScrollPos(int32_t nPos, int32_t iDirection) override {
        m_calls.push_back("scroll " + std::to_string(nPos) + " " + std::to_string(iDirection));
    }
    int CreateBuffer(int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth,
                     uint32_t nBufferFlags, bool bDepthImage, bool bStereo,
                     int32_t nKind) override {
        // The two bools turn into 0 or 1 through std::to_string, so the eight arguments make one
        // line of numbers in the order they arrive.
        m_calls.push_back("buffer " + std::to_string(nWidth) + " " + std::to_string(nHeight) + " " +
                          std::to_string(nFormat) + " " + std::to_string(nDepth) + " " +
                          std::to_string(nBufferFlags) + " " + std::to_string(bDepthImage) + " " +
                          std::to_string(bStereo) + " " + std::to_string(nKind));
        // A nonzero result stands for the engine failure that the script sees as false from
        // createBuffer.
        return 1;
    }
    std::vector<std::string> m_calls;
};

}  // namespace

// setScrollPos passes direction 0 by default and Sprite.scrollVert as 2;
// createBuffer with a width and a height alone passes format 0, depth 32,
// flags 0, no depth buffer, no stereo, and an engine failure answers false.
TEST(ODSpriteClass, ArgumentsReachTheEngine) {
    SpriteScriptMachine machine;
    ArgumentSprite sprite;
    // The false makes the object borrow the sprite, which lives on the stack and must not be
    // deleted by the machine.
    machine.Machine().Define(
        u"rec", Ondrel::odNewNativeObject(machine.Machine().Context(), u"Sprite", &sprite, false));
    ASSERT_EQ(machine.Run("rec.setScrollPos(5); rec.setScrollPos(7, Sprite.scrollVert);\n"
                          "emit(rec.createBuffer(64, 48));\n"
                          "emit(new Sprite().getRectangle() == null);\n"),
              "");
    // The script gave only 64 and 48; the rest, 0 32 0 0 0 and the kind 1, was filled in on the
    // way to the engine.
    EXPECT_EQ(sprite.m_calls,
              (std::vector<std::string>{"scroll 5 0", "scroll 7 2", "buffer 64 48 0 32 0 0 0 1"}));
    EXPECT_EQ(machine.Lines(), (std::vector<std::string>{"false", "true"}));
}

// CheckThis finds the sprite of every wrapping a script value can have (a
// bound object borrowing or owning a sprite of the class itself or of a
// derived class, a pointer to one) and refuses everything else with "this
// が Sprite ではありません", as the checked casts of odCheckThis decide.
TEST(ODSpriteClass, CheckThisFindsTheSpriteOfEveryWrapping) {
    SpriteScriptMachine machine;
    Ondrel::ODContext* pContext = machine.Machine().Context();
    MirelGL::MGLSprite borrowed;
    ArgumentSprite derived;
    // These two go to their objects with ownership, so releasing the objects at the end deletes
    // them; deleting them here as well would free them twice.
    auto* pOwned = new MirelGL::MGLSprite;
    auto* pOwnedDerived = new ArgumentSprite;
    Ondrel::ODObject* pBorrowed = Ondrel::odNewNativeObject(pContext, u"Sprite", &borrowed, false);
    Ondrel::ODObject* pDerived = Ondrel::odNewNativeObject(pContext, u"Sprite", &derived, false);
    Ondrel::ODObject* pOwnedObject = Ondrel::odNewNativeObject(pContext, u"Sprite", pOwned, true);
    Ondrel::ODObject* pOwnedDerivedObject =
        Ondrel::odNewNativeObject(pContext, u"Sprite", pOwnedDerived, true);
    // Without this count the releases of pPointer and pBorrowed at the end would together take one
    // too many.
    Ondrel::ODObject::AddRef(pBorrowed);  // the pointer takes a count of its target
    Ondrel::ODObject* pPointer = pContext->NewPointer(pBorrowed, nullptr);
    Ondrel::ODObject* pTimer =
        Ondrel::odNewNativeObject(pContext, u"SpriteTimer", new MirelGL::MGLSpriteTimer, true);
    Ondrel::ODObject* pPlain = pContext->NewObject(u"Object");
    // The wrapped sprite is deleted while its object lives on, which leaves a borrowing object
    // with no sprite behind it.
    auto* pGone = new MirelGL::MGLSprite;
    Ondrel::ODObject* pGoneObject = Ondrel::odNewNativeObject(pContext, u"Sprite", pGone, false);
    delete pGone;
    const struct {
        const char* pszName;
        Ondrel::ODObject* pThis;
        MirelGL::MGLSprite* pExpected;  // null: refused
    } cases[] = {
        {"a borrowed sprite", pBorrowed, &borrowed},
        {"a borrowed sprite of a derived class", pDerived, &derived},
        {"an owned sprite", pOwnedObject, pOwned},
        {"an owned sprite of a derived class", pOwnedDerivedObject, pOwnedDerived},
        {"a pointer to a bound sprite", pPointer, &borrowed},
        {"a bound object of another class", pTimer, nullptr},
        {"a script object", pPlain, nullptr},
        {"a borrowed sprite that was destroyed", pGoneObject, nullptr},
        {"null", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Keeps a failed creation from passing as the null row: pThis may be null only there.
        ASSERT_TRUE(c.pThis != nullptr || std::string(c.pszName) == "null");
        // Comparing addresses shows that the sprite found is the wrapped one itself, for a derived
        // class through its MGLSprite base.
        EXPECT_EQ(Ondrel::ODSpriteClass::CheckThis(pContext, c.pThis), c.pExpected);
        Ondrel::ODObject* pError = pContext->GetException();
        if (c.pExpected != nullptr) {
            EXPECT_EQ(pError, nullptr);
            continue;
        }
        ASSERT_NE(pError, nullptr);
        SSystem::SString strText;
        pError->ToString(strText);
        EXPECT_NE(std::u16string(strText.GetText()).find(u"this が Sprite ではありません"),
                  std::u16string::npos);
        // Left pending, this error would still be there when the next row looks, and that row
        // would pass without raising one.
        pContext->ClearException();
    }
    for (Ondrel::ODObject* p : {pBorrowed, pDerived, pOwnedObject, pOwnedDerivedObject, pPointer,
                                pTimer, pPlain, pGoneObject}) {
        pContext->ReleaseObject(p);
    }
}

// The number setters' numbers entries (taken by compiled calls with plain
// numbers) leave a sprite as their callbacks leave it for Integer and
// Number arguments of the same values, and refuse a this that is no sprite
// with the callbacks' error.
TEST(ODSpriteClass, NumbersEntriesSetAsTheCallbacksDo) {
    SpriteScriptMachine machine;
    Ondrel::ODContext* pContext = machine.Machine().Context();
    Ondrel::ODClass* pClass = pContext->FindClass(u"Sprite");
    ASSERT_NE(pClass, nullptr);
    // Puts position, centre, zoom and angle into one text, so that one comparison also catches a
    // setter that writes into another's field.
    auto parameterText = [](MirelGL::MGLSprite& sprite) {
        const MirelGL::MGLSprite::Parameter& p = sprite.GetParameter();
        return std::to_string(p.vDst.x) + " " + std::to_string(p.vDst.y) + " " +
               std::to_string(p.vCenter.x) + " " + std::to_string(p.vCenter.y) + " " +
               std::to_string(p.vZoom.x) + " " + std::to_string(p.vZoom.y) + " " +
               std::to_string(p.zAngle);
    };
    // Reads the pending error and clears it, so two calls in a row each report their own; without
    // an error the text is empty.
    auto errorText = [pContext]() {
        Ondrel::ODObject* pError = pContext->GetException();
        SSystem::SString strText;
        if (pError != nullptr) {
            pError->ToString(strText);
        }
        pContext->ClearException();
        return std::u16string(strText.GetText() != nullptr ? strText.GetText() : u"");
    };
    for (const char16_t* pwszName :
         {u"setPosition", u"setCenterPosition", u"setZoom", u"setRotation"}) {
        SCOPED_TRACE(
            std::string(pwszName, pwszName + std::char_traits<char16_t>::length(pwszName)).c_str());
        Ondrel::ODFunctionObject* pMethod = pClass->PeekMethod(pwszName);
        ASSERT_NE(pMethod, nullptr);
        // The rest of the loop takes prototype 0 for the whole method, which holds only while
        // there is no overload.
        ASSERT_EQ(pMethod->GetPrototypeCount(), 1u);
        Ondrel::ODFunctionPrototype* pPrototype = pMethod->GetPrototype(0);
        Ondrel::PFN_OD_NUMBERS_NATIVE pfnNumbers = pPrototype->GetNumbersEntry();
        ASSERT_NE(pfnNumbers, nullptr);
        // Both ways of calling get the prototype's own count, so a setter of one number reads just
        // the first of each pair.
        const int32_t nCount = static_cast<int32_t>(pPrototype->GetArgumentCount());
        // The pair 3, -7 gives two Integers to the callback, while 0.25, 1e9 gives a Number and an
        // Integer, so mixed arguments are covered too.
        static const double kValues[][2] = {{3.0, -7.0}, {0.25, 1e9}};
        for (const auto& values : kValues) {
            MirelGL::MGLSprite byCallback;
            MirelGL::MGLSprite byEntry;
            Ondrel::ODObject* pCallbackThis =
                Ondrel::odNewNativeObject(pContext, u"Sprite", &byCallback, false);
            Ondrel::ODObject* pEntryThis =
                Ondrel::odNewNativeObject(pContext, u"Sprite", &byEntry, false);
            // An Integer where the value is whole, a Number otherwise.
            Ondrel::ODObject* args[2];
            for (int32_t i = 0; i < 2; ++i) {
                // The cast cuts 0.25 to 0, which differs, so a Number is made; 1e9 survives the
                // cast and becomes an Integer.
                args[i] = values[i] == static_cast<int64_t>(values[i])
                              ? pContext->NewInteger(static_cast<int64_t>(values[i]),
                                                     Ondrel::ODInteger::widthS64)
                              : pContext->NewNumber(values[i]);
            }
            // The callback takes script objects and the entry below takes the raw doubles; both
            // get the prototype's user data, and whatever either returns is released.
            pContext->ReleaseObject(pPrototype->m_pfnNative(pContext, pPrototype->m_pUserData,
                                                            pCallbackThis, args, nCount));
            pContext->ReleaseObject(
                pfnNumbers(pContext, pPrototype->m_pUserData, pEntryThis, values, nCount));
            EXPECT_EQ(pContext->GetException(), nullptr);
            EXPECT_EQ(parameterText(byEntry), parameterText(byCallback));
            MirelGL::MGLSprite untouched;
            // Without this, two calls that both did nothing would compare equal and pass.
            EXPECT_NE(parameterText(byEntry), parameterText(untouched));
            // A this that is no sprite.
            Ondrel::ODObject* pPlain = pContext->NewObject(u"Object");
            pContext->ReleaseObject(
                pPrototype->m_pfnNative(pContext, pPrototype->m_pUserData, pPlain, args, nCount));
            // errorText also clears the context here, so the error compared next can only come
            // from the numbers entry.
            const std::u16string strCallbackError = errorText();
            pContext->ReleaseObject(
                pfnNumbers(pContext, pPrototype->m_pUserData, pPlain, values, nCount));
            EXPECT_EQ(errorText(), strCallbackError);
            EXPECT_NE(strCallbackError.find(u"this が Sprite ではありません"),
                      std::u16string::npos);
            for (Ondrel::ODObject* p : {args[0], args[1], pCallbackThis, pEntryThis, pPlain}) {
                pContext->ReleaseObject(p);
            }
        }
    }
}
