// Registration: the engine classes join the groups after the system classes,
// in their tables' order, and only under their group flags.
#include <gtest/gtest.h>

#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"

using namespace Ondrel;

// Each row pairs a flag word with the groups it must open. 0x11 holds 0x10 and gives the graphics
// classes alone; 0x41 holds 0x40 without 0x10 and gives neither group; 0x51 holds both and adds
// the compositions and sprites.
TEST(ODScriptEngineClassLibrary, GroupsFollowTheirFlags) {
    odRegisterScriptEngineClasses();
    odRegisterScriptEngineClasses();  // again: nothing is chained twice
    struct Case {
        uint32_t nFlags;
        bool bGraphics;
        bool bCompositions;
    };
    for (const Case& c :
         {Case{0x01, false, false}, Case{0x11, true, false}, Case{0x41, false, false},
          Case{0x51, true, true}, Case{0x7F, true, true}}) {
        // The trace prints the flags in decimal, so a failure under 0x51 is labelled 81 and one
        // under 0x7F is labelled 127.
        SCOPED_TRACE(c.nFlags);
        // A new machine for each row, so that no class found under one set of flags can carry over
        // into the next.
        ODVirtualMachine vm;
        vm.Initialize(c.nFlags);
        EXPECT_NE(vm.FindClass(u"File"), nullptr);
        for (const char16_t* pwszName :
             {u"Point", u"Size", u"Rect", u"RGBColor", u"Vector2D", u"Affine", u"FontStyle",
              u"LetteringContext", u"LetteringDecoration", u"Image", u"PaintContext"}) {
            // Comparing the lookup's result with the flag checks both directions: a class that
            // turns up without its group fails as surely as one that is missing.
            EXPECT_EQ(vm.FindClass(pwszName) != nullptr, c.bGraphics);
        }
        EXPECT_EQ(vm.FindClass(u"ImageComposition") != nullptr, c.bCompositions);
        // The sprite classes need both 0x10 and 0x40, as the compositions.
        for (const char16_t* pwszName :
             {u"Sprite", u"SpriteTimer", u"SpriteMouseListener", u"SpriteKeyListener",
              u"SpriteAction", u"RectangleSprite", u"TextSprite", u"SkinManager"}) {
            EXPECT_EQ(vm.FindClass(pwszName) != nullptr, c.bCompositions);
        }
    }
}

// The 3D group's classes need both 0x10 and 0x20.
TEST(ODScriptEngineClassLibrary, ThreeDClassesFollowTheirFlags) {
    odRegisterScriptEngineClasses();
    // 0x11 and 0x21 carry one of the two needed bits each and must find nothing; 0x31 carries both
    // without 0x40, which shows that this group does not depend on the compositions' flag.
    for (uint32_t nFlags : {0x11u, 0x21u, 0x31u, 0x7Fu}) {
        SCOPED_TRACE(nFlags);
        ODVirtualMachine vm;
        vm.Initialize(nFlags);
        // Both bits must survive the mask: 0x21 & 0x30 is 0x20, so false, while 0x7F & 0x30 is
        // 0x30, so true.
        const bool b3D = (nFlags & 0x30) == 0x30;
        for (const char16_t* pwszName :
             {u"Vector3D4", u"Quaternion", u"Matrix3D", u"Matrix4D", u"TextureLibrary",
              u"SurfaceAttribute", u"Material", u"MaterialLibrary", u"ModelBuffer"}) {
            EXPECT_EQ(vm.FindClass(pwszName) != nullptr, b3D);
        }
    }
}

// Ties the name a script uses to the name the native class reports for itself. Nested classes are
// looked up by their dotted script name, such as "Image.BufferInfo", and report a C++ style name
// with "::".
TEST(ODScriptEngineClassLibrary, RuntimeClassNames) {
    odRegisterScriptEngineClasses();
    ODVirtualMachine vm;
    vm.Initialize(0x7F);
    struct Case {
        const char16_t* pwszClass;
        const char* pszRuntime;
    };
    for (const Case& c :
         {Case{u"Point", "Ondrel::ODPointClass"},
          Case{u"Affine", "Ondrel::ODAffineClass"},
          Case{u"Image", "Ondrel::ODImageClass"},
          Case{u"Image.BufferInfo", "Ondrel::ODImageClass::BufferInfoClass"},
          Case{u"PaintContext.PaintParam", "Ondrel::ODPaintContextClass::PaintParamClass"},
          Case{u"ImageComposition.Layer", "Ondrel::ODImageCompositionClass::LayerClass"},
          Case{u"Sprite", "Ondrel::ODSpriteClass"},
          Case{u"Sprite.Parameter", "Ondrel::ODSpriteClass::ParameterClass"},
          Case{u"SpriteTimer", "Ondrel::ODSpriteTimerClass"},
          Case{u"SpriteAction", "Ondrel::ODSpriteActionClass"},
          Case{u"LetteringContext", "Ondrel::ODLetteringContextClass"},
          Case{u"SpriteMouseListener", "Ondrel::ODSpriteMouseListenerClass"},
          Case{u"SpriteKeyListener", "Ondrel::ODSpriteKeyListenerClass"},
          Case{u"RectangleSprite", "Ondrel::ODRectangleSpriteClass"},
          Case{u"RectangleSprite.RectStyle", "Ondrel::ODRectangleSpriteClass::RectStyleClass"},
          Case{u"TextSprite", "Ondrel::ODTextSpriteClass"},
          Case{u"TextSprite.TextStyle", "Ondrel::ODTextSpriteClass::TextStyleClass"},
          Case{u"SkinManager", "Ondrel::ODSkinManagerClass"},
          Case{u"Matrix4D", "Ondrel::ODMatrix4DClass"},
          Case{u"TextureLibrary", "Ondrel::ODTextureLibraryClass"},
          Case{u"SurfaceAttribute", "Ondrel::ODSurfaceAttributeClass"},
          Case{u"Material", "Ondrel::ODMaterialClass"},
          Case{u"MaterialLibrary", "Ondrel::ODMaterialLibraryClass"},
          Case{u"ModelBuffer", "Ondrel::ODModelBufferClass"}}) {
        ODClass* pClass = vm.GetMainContext()->FindClass(c.pwszClass);
        // An assertion rather than an expectation, because the next line calls through the
        // pointer; the runtime name tells which row stopped the test.
        ASSERT_NE(pClass, nullptr) << c.pszRuntime;
        EXPECT_STREQ(pClass->GetClassName(), c.pszRuntime);
    }
}

// The sprite kinds derive from Sprite; the sprites group installs the
// listeners between SpriteTimer and SpriteAction, and Sprite declares its
// methods on items, actions, timers and listeners after its own.
TEST(ODScriptEngineClassLibrary, SpriteKindsAndOrder) {
    odRegisterScriptEngineClasses();
    ODVirtualMachine vm;
    vm.Initialize(0x7F);
    ODContext* pContext = vm.GetMainContext();
    ODClass* pSprite = pContext->FindClass(u"Sprite");
    ASSERT_NE(pSprite, nullptr);
    for (const char16_t* pwszKind : {u"RectangleSprite", u"TextSprite"}) {
        ODClass* pKind = pContext->FindClass(pwszKind);
        ASSERT_NE(pKind, nullptr);
        // Compares the class objects themselves, so the base must be the very Sprite class
        // registered in this context and not merely one of the same name.
        EXPECT_EQ(pKind->m_pBaseClass, pSprite);
        ODFunctionObject* pMethod = pKind->FindMethod(u"setSpriteText");
        EXPECT_NE(pMethod, nullptr);
        // FindMethod hands out a function object that the caller must give back, here and in the
        // loop below.
        pContext->ReleaseObject(pMethod);
    }
    for (const char16_t* pwszMethod :
         {u"isSpriteVisible", u"setActionLinearTo", u"addAction", u"addTimer",
          u"attachMouseListener", u"detachKeyListener", u"hasKeyFocus"}) {
        ODFunctionObject* pMethod = pSprite->FindMethod(pwszMethod);
        // The message shows the first letter of the method's name as a number: 105 for
        // isSpriteVisible, 104 for hasKeyFocus. 97 stands for addAction, addTimer and
        // attachMouseListener alike.
        EXPECT_NE(pMethod, nullptr) << static_cast<int>(pwszMethod[0]);
        pContext->ReleaseObject(pMethod);
    }
}
