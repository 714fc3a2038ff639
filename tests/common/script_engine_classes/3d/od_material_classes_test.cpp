// TextureLibrary, SurfaceAttribute, Material and MaterialLibrary: the
// examples as scripts run by ondrel_run_engine, and in the test process the
// parent-library lookup, the callbacks called past the overload choice, and
// the images a material keeps alive (run under the address sanitizer).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/graphics/s3d/s3d_material.h"
#include "common/image/mgl_image.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_native_object.h"
#include "common/script/od_structure.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/script_engine_classes/3d/od_material_classes.h"
#include "common/script_engine_classes/engine_class_test_support.h"

using namespace Ondrel;
using EngineClassTest::EngineMachine;
using ScriptClassTest::ScriptCase;

namespace {

// Put in front of a case's script, this gives it a variable img holding a 4 x 4 image; the widths
// and heights of 4 expected in those cases come from here. The final newline lets the case's own
// text follow directly.
const std::string kMaterialImage = "Image img = new Image(); img.createImage(4, 4);\n";

// The callback of the method's overload whose prototype text is given.
PFN_OD_NATIVE MaterialTestCallback(EngineMachine& machine, const char16_t* pwszClass,
                                   const char16_t* pwszMethod) {
    // A class or method that is not found ends in a null return, not in a failure here; checking
    // the pointer is left to the caller.
    ODClass* pClass = machine.Context()->FindClass(pwszClass);
    ODFunctionObject* pFunction = pClass != nullptr ? pClass->FindMethod(pwszMethod) : nullptr;
    PFN_OD_NATIVE pfn = nullptr;
    if (pFunction != nullptr && pFunction->GetPrototypeCount() > 0) {
        // Prototype 0 is taken whatever its argument types are, and nothing compares them with
        // what the caller will pass. For a method with several overloads the others cannot be
        // reached through this helper.
        pfn = pFunction->GetPrototype(0)->m_pfnNative;
    }
    // The reference from FindMethod ends here, and the line is also reached with null when the
    // class is missing. The callback was copied out before, so the return does not read the
    // function object.
    ODObject::Release(pFunction);
    return pfn;
}

}  // namespace

// Two sizes meet here: a SurfaceAttribute made by the script holds 64 bytes, while a transfer to
// or from a Material wants a record of 120. So a plain value and a view of 119 bytes are refused,
// and views of 120 and 200 bytes pass. In the view case 0x1004 written to the front reads back as
// 4100, while the back attribute still reads 0 until setBackSurfaceAttribute stores 128 there: the
// two sides keep separate records.
TEST(ODMaterialScripts, SurfaceAttribute) {
    // A row holds a title, the script, the output it must print and the error it must end with,
    // empty when it runs through. A caught exception is printed and so belongs to the output. In
    // the second row four refusals are caught, and the fifth, for null, is left uncaught to fill
    // the last field.
    const std::vector<ScriptCase> cases = {
        {"a new value: Color3D's default colorBase, colorShade (0, 0)",
         "SurfaceAttribute s = new SurfaceAttribute();\n"
         "print(s.flagsShading, s.colorBase.rgbMul == 0xFFFFFF, s.colorBase.rgbAdd);\n"
         "print(s.colorShade.rgbMul, s.colorShade.rgbAdd, s.nAmbient, s.fpRefraction);\n",
         "0 true 0\n0 0 0 0.\n", ""},
        {"the 64 bytes a value holds are refused by every transfer",
         "SurfaceAttribute s = new SurfaceAttribute(); Material m = new Material();\n"
         "try { m.getSurfaceAttribute(s); } catch (Exception e) { print(e); }\n"
         "try { m.setSurfaceAttribute(s); } catch (Exception e) { print(e); }\n"
         "try { m.getBackSurfaceAttribute(s); } catch (Exception e) { print(e); }\n"
         "try { m.setBackSurfaceAttribute(new SurfaceAttribute(new ArrayBuffer(119))); }\n"
         "catch (Exception e) { print(e); }\n"
         "m.getSurfaceAttribute(null);\n",
         "SurfaceAttribute 引数の有効長が不足しています\n"
         "SurfaceAttribute 引数の有効長が不足しています\n"
         "SurfaceAttribute 引数の有効長が不足しています\n"
         "SurfaceAttribute 引数の有効長が不足しています\n",
         "SurfaceAttribute 引数の有効長が不足しています"},
        {"a view of 120 bytes reads the engine's record; from offset 48 the fields shift",
         "SurfaceAttribute v = new SurfaceAttribute(new ArrayBuffer(120));\n"
         "Material m = new Material(); m.getSurfaceAttribute(v);\n"
         "print(v.flagsShading, v.colorBase.rgbMul == 0xFFFFFF, v.nAmbient, v.nReflection);\n"
         "v.flagsShading = 0x1004; v.colorBase.rgbAdd = 0x102030; v.nAmbient = 128;\n"
         "m.setSurfaceAttribute(v);\n"
         "SurfaceAttribute w = new SurfaceAttribute(new ArrayBuffer(200));\n"
         "m.getSurfaceAttribute(w);\n"
         "print(w.flagsShading, w.colorBase.rgbAdd == 0x102030, w.nAmbient);\n"
         "m.getBackSurfaceAttribute(w); print(w.flagsShading, w.nAmbient);\n"
         "m.setBackSurfaceAttribute(v); m.getBackSurfaceAttribute(w); print(w.nAmbient);\n",
         "0 true 0 256\n4100 true 128\n0 0\n128\n", ""},
        {"the back-attribute switch",
         "Material m = new Material(); print(m.isEnabledBackSurfaceAttribute());\n"
         "m.enableBackSurfaceAttribute(true); print(m.isEnabledBackSurfaceAttribute());\n"
         "m.enableBackSurfaceAttribute(false); print(m.isEnabledBackSurfaceAttribute());\n",
         "false\ntrue\nfalse\n", ""},
    };
    ScriptClassTest::RunScriptCases(cases);
}

// A material has slots 0 to 4 on each side. The find methods return a slot index or -1 and pass
// over slots without an image, which is why type 0 is not found in a new material although its
// flags are 0. For flags 0x102 the word reads back as 258, 0x102 & 255 gives type 2, and a search
// for type 2 returns slot 1, where it was set.
TEST(ODMaterialScripts, TextureSlots) {
    // An index outside the slots is no error: the setters ignore it and the getters return null or
    // 0. The application tells the two situations apart, 1.0 for an empty slot but 0 for index -1.
    // With null as the image the type is still stored, so getTextureType gives 3 while the search
    // for 3 gives -1.
    const std::vector<ScriptCase> cases = {
        {"a new material has no textures",
         "Material m = new Material();\n"
         "for (int i = 0; i < 5; i++) {\n"
         "    print(m.getTexture(i), m.getBackTexture(i), m.getTextureFlags(i),\n"
         "          m.getTextureApplication(i), m.getTextureParameter(i));\n"
         "}\n"
         "print(m.findTextureTypeOf(0), m.findBackTextureTypeOf(0), m.getTexture(-1));\n"
         "print(Material.textureMaxCount, Material.textureTypeMask, Material.textureHeight);\n",
         "null null 0 1. 0.\nnull null 0 1. 0.\nnull null 0 1. 0.\nnull null 0 1. 0.\n"
         "null null 0 1. 0.\n-1 -1 null\n5 255 6\n",
         ""},
        {"setTexture with an image alone: slot 0, diffusion, 1.0, 0",
         kMaterialImage +
             "Material m = new Material(); m.setTexture(img);\n"
             "print(m.getTexture(0).getImageSize().w, m.getTextureFlags(0),\n"
             "      m.getTextureApplication(0), m.getTextureParameter(0));\n"
             "print(m.findTextureTypeOf(Material.textureDiffusion), m.getBackTexture(0));\n",
         "4 0 1. 0.\n0 null\n", ""},
        {"an index of 5 or -1 changes nothing",
         kMaterialImage +
             "Material m = new Material();\n"
             "m.setTexture(img, 5, Material.textureNormal); m.setTexture(img, -1, 2);\n"
             "m.setBackTexture(img, 5, 2); m.setBackTexture(img, -1, 2);\n"
             "print(m.findTextureTypeOf(2), m.findBackTextureTypeOf(2), m.getTextureFlags(5));\n"
             "print(m.getTextureApplication(-1), m.getBackTextureType(0x100000000));\n",
         "-1 -1 0\n0. 0\n", ""},
        {"flags 0x102 keep the whole word; the type is its low byte",
         kMaterialImage +
             "Material m = new Material(); m.setTexture(img, 1, 0x102, 0.5, 0.25);\n"
             "print(m.getTextureFlags(1), m.getTextureType(1), m.getTextureApplication(1),\n"
             "      m.getTextureParameter(1), m.findTextureTypeOf(2));\n"
             "m.setBackTexture(img, 4, Material.textureAlpha, 2);\n"
             "print(m.getBackTextureType(4), m.getBackTextureApplication(4),\n"
             "      m.findBackTextureTypeOf(5), m.findTextureTypeOf(5));\n",
         "258 2 0.5 0.25 1\n5 2. 4 -1\n", ""},
        {"a slot without an image does not count; null clears the image",
         kMaterialImage +
             "Material m = new Material(); m.setTexture(null, 0, 3);\n"
             "print(m.getTextureType(0), m.findTextureTypeOf(3));\n"
             "m.setTexture(img, 0, 3); print(m.findTextureTypeOf(3));\n"
             "m.setTexture(null, 0, 3); print(m.findTextureTypeOf(3), m.getTexture(0));\n",
         "3 -1\n0\n-1 null\n", ""},
        {"the material keeps a dropped image alive",
         "Material m = new Material();\n"
         "Image img = new Image(); img.createImage(8, 2); m.setTexture(img); img = null;\n"
         "m.setBackTexture(new Image(), 2);\n"
         "print(m.getTexture(0).getImageSize().w, m.getBackTexture(2) != null);\n",
         "8 true\n", ""},
    };
    ScriptClassTest::RunScriptCases(cases);
}

// Names may repeat and are matched by case. With two textures under one name, the first removal
// leaves the other to be found, the second leaves none, and a third still returns true, so the
// result of a removal does not tell whether an entry was there. Which of the two is found first is
// left open: width 2 or 3 passes.
TEST(ODMaterialScripts, Libraries) {
    // Ownership decides the material rows. After addMaterialAs the library owns the material, and
    // the script objects m and k go on working on that same one until its entry is removed; from
    // then on using them as this is an error, not a read of a deleted material. A material
    // borrowed from owner and added to other stays with owner, so removing it from other leaves it
    // usable through b.
    const std::vector<ScriptCase> cases = {
        {"addTextureAs keeps a view; a non-image adds nothing",
         kMaterialImage + "TextureLibrary t = new TextureLibrary();\n"
                          "print(t.addTextureAs(\"a\", img), t.addTextureAs(\"b\", null));\n"
                          "print(t.getTextureAs(\"a\").getImageSize().h, t.getTextureAs(\"b\"),\n"
                          "      t.getTextureAs(\"A\"));\n"
                          "img = null; print(t.getTextureAs(\"a\").getImageSize().w);\n",
         "true false\n4 null null\n4\n", ""},
        {"two textures under one name: one entry removed at a time",
         "TextureLibrary t = new TextureLibrary();\n"
         "Image a = new Image(); a.createImage(2, 2); Image b = new Image(); b.createImage(3, "
         "3);\n"
         "print(t.addTextureAs(\"n\", a), t.addTextureAs(\"n\", b));\n"
         "int w = t.getTextureAs(\"n\").getImageSize().w; print(w == 2 || w == 3);\n"
         "print(t.removeTextureAs(\"n\"), t.getTextureAs(\"n\") != null);\n"
         "print(t.removeTextureAs(\"n\"), t.getTextureAs(\"n\"), t.removeTextureAs(\"n\"));\n"
         "t.addTextureAs(\"x\", a); t.addTextureAs(\"y\", b);\n"
         "print(t.removeAllTexture(), t.getTextureAs(\"x\"), t.getTextureAs(\"y\"));\n",
         "true true\ntrue\ntrue true\ntrue null true\ntrue null null\n", ""},
        {"addMaterialAs moves ownership; removeMaterialAs detaches the script's object",
         kMaterialImage +
             "MaterialLibrary lib = new MaterialLibrary(); Material m = new Material();\n"
             "m.setTexture(img, 0, 3); print(lib.addMaterialAs(\"a\", m));\n"
             "print(m.getTextureType(0), lib.getMaterialAs(\"a\").getTextureType(0));\n"
             "m = null; img = null;\n"
             "Material k = lib.getMaterialAs(\"a\");\n"
             "print(k.getTextureType(0), k.getTexture(0).getImageSize().w);\n"
             "print(lib.removeMaterialAs(\"a\"), lib.getMaterialAs(\"a\"));\n"
             "k.getTextureType(0);\n",
         "true\n3 3\n3 4\ntrue null\n", "this が Material ではありません"},
        {"the script's object, still held, is detached with the entry",
         "MaterialLibrary lib = new MaterialLibrary(); Material m = new Material();\n"
         "lib.addMaterialAs(\"b\", m); m.enableBackSurfaceAttribute(true);\n"
         "print(lib.getMaterialAs(\"b\").isEnabledBackSurfaceAttribute());\n"
         "lib.removeMaterialAs(\"b\"); m.isEnabledBackSurfaceAttribute();\n",
         "true\n", "this が Material ではありません"},
        {"a borrowed material is referenced, not taken over",
         "MaterialLibrary owner = new MaterialLibrary(); MaterialLibrary other = new "
         "MaterialLibrary();\n"
         "owner.addMaterialAs(\"m\", new Material());\n"
         "Material b = owner.getMaterialAs(\"m\"); print(other.addMaterialAs(\"r\", b));\n"
         "other.removeMaterialAs(\"r\");\n"
         "print(owner.getMaterialAs(\"m\") != null, b.isEnabledBackSurfaceAttribute());\n"
         "print(other.addMaterialAs(\"z\", null), other.getMaterialAs(\"z\"));\n",
         "true\ntrue false\nfalse null\n", ""},
        {"two materials under one name",
         "MaterialLibrary lib = new MaterialLibrary();\n"
         "print(lib.addMaterialAs(\"n\", new Material()), lib.addMaterialAs(\"n\", new "
         "Material()));\n"
         "print(lib.removeMaterialAs(\"n\"), lib.getMaterialAs(\"n\") != null);\n"
         "print(lib.removeMaterialAs(\"n\"), lib.getMaterialAs(\"n\"));\n"
         "lib.addMaterialAs(\"p\", new Material()); print(lib.removeAllMaterial(), "
         "lib.getMaterialAs(\"p\"));\n",
         "true true\ntrue true\ntrue null\ntrue null\n", ""},
    };
    ScriptClassTest::RunScriptCases(cases);
}

// A script can lay a SurfaceAttribute over an ArrayBuffer, so the offsets are part of what it
// relies on: a moved member would make such a view read other bytes.
TEST(ODMaterialClasses, SurfaceAttributeLayout) {
    EngineMachine machine;
    auto* pClass =
        vslDynamicCast<ODStructuredPointerClass>(machine.Context()->FindClass(u"SurfaceAttribute"));
    // The cast gives null when the class found is no structure, and FindMember and GetSize are
    // reached through the cast type.
    ASSERT_NE(pClass, nullptr);
    EXPECT_EQ(pClass->GetSize(), 64);
    // The colours take 8 bytes each, 4 for rgbMul and 4 for rgbAdd, so colorShade follows at 8 + 8
    // = 16 and nAmbient at 24. The 20 bytes from nAmbient to nDeepness hold more than the table
    // checks.
    const struct {
        const char16_t* pwszName;
        int64_t nOffset;
    } members[] = {{u"flagsShading", 0},  {u"colorBase", 8},  {u"colorShade", 16},
                   {u"nAmbient", 24},     {u"nDeepness", 44}, {u"nReflection", 48},
                   {u"fpRefraction", 52}, {u"nEmission", 56}};
    for (const auto& member : members) {
        const ODStructuredMember* p = pClass->FindMember(member.pwszName);
        // Fatal, because the next line reads through p: a missing member ends the whole test, not
        // just this pass of the loop.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->m_nOffset, member.nOffset);
    }
}

// The child looks names up in its parent but removes from its own table alone. So p is found
// through the child, outlives both removal calls, and is found again in between.
TEST(ODMaterialClasses, ParentLibraryLookupAndOwnTableRemoval) {
    EngineMachine machine;
    // The parent lives on the stack with no script object around it, so it has to be declared
    // before the link is made and unlinked by hand before the test returns.
    MirelGL::S3DTextureLibrary parent;
    // 0 is success. Nothing here deletes the image, which is left to the library that took it.
    ASSERT_EQ(parent.AddTexture(u"p", new MirelGL::MGLImage), 0);
    ODObject* pChild = machine.Evaluate(u"new TextureLibrary()");
    ASSERT_NE(pChild, nullptr);
    // This is the engine object inside the script object. It comes without a reference to release,
    // so it may be used only while pChild is held.
    auto* pLibrary = odGetNative<MirelGL::S3DTextureLibrary>(pChild);
    ASSERT_NE(pLibrary, nullptr);
    ASSERT_TRUE(pLibrary->SetParent(&parent));
    // The second argument becomes this in the script, which lets a script line work on an object
    // the test holds.
    EXPECT_EQ(machine.Run(u"this.getTextureAs(\"p\") != null", pChild), "true");
    // True although the child has no entry of its own under that name.
    EXPECT_EQ(machine.Run(u"this.removeTextureAs(\"p\")", pChild), "true");
    // GetOwnCount counts the library's own entries, so 1 shows that the image never left the
    // parent.
    EXPECT_EQ(parent.GetOwnCount(), 1u);
    EXPECT_EQ(machine.Run(u"this.getTextureAs(\"p\") != null", pChild), "true");
    EXPECT_EQ(machine.Run(u"this.removeAllTexture()", pChild), "true");
    EXPECT_EQ(parent.GetOwnCount(), 1u);
    // The link is cut while both libraries still exist, so that the child never points at a parent
    // that has gone.
    pLibrary->SetParent(nullptr);
    machine.Context()->ReleaseObject(pChild);
}

// A script call that matches no prototype stops before the native callback, so a script cannot
// show what the callback does with such arguments. Going through the function pointer skips the
// overload choice and reaches the checks inside.
TEST(ODMaterialClasses, CallbacksPastTheOverloadChoice) {
    EngineMachine machine;
    ODContext* pContext = machine.Context();
    ODObject* pLibrary = machine.Evaluate(u"new TextureLibrary()");
    ODObject* pMaterial = machine.Evaluate(u"new Material()");
    ODObject* pName = machine.Evaluate(u"\"x\"");
    ASSERT_NE(pLibrary, nullptr);
    ASSERT_NE(pMaterial, nullptr);

    // addTextureAs with a Material: false, nothing added.
    PFN_OD_NATIVE pfnAdd = MaterialTestCallback(machine, u"TextureLibrary", u"addTextureAs");
    ASSERT_NE(pfnAdd, nullptr);
    // The array only lends the objects to the callback: the test keeps its references and releases
    // them at the end. The result, in contrast, comes with a reference that has to be released
    // after the check.
    ODObject* args[] = {pName, pMaterial};
    ODObject* pResult = pfnAdd(pContext, nullptr, pLibrary, args, 2);
    ASSERT_NE(pResult, nullptr);
    EXPECT_FALSE(pResult->IsTrue());
    pContext->ReleaseObject(pResult);
    // The returned false does not prove that the table stayed empty, so the engine's own count is
    // read as well.
    EXPECT_EQ(odGetNative<MirelGL::S3DTextureLibrary>(pLibrary)->GetOwnCount(), 0u);

    // The constructors refuse a `this` that is no native object.
    const struct {
        const char16_t* pwszClass;
        const char* pszError;
    } constructors[] = {
        {u"TextureLibrary", "TextureLibrary.<init> の this が TextureLibrary ではありません"},
        {u"Material", "Material.<init> の this が Material ではありません"},
        {u"MaterialLibrary", "MaterialLibrary.<init> の this が MaterialLibrary ではありません"},
        {u"ModelBuffer", "ModelBuffer.<init> の this が ModelBuffer ではありません"},
    };
    for (const auto& c : constructors) {
        PFN_OD_NATIVE pfn = MaterialTestCallback(machine, c.pwszClass, u"<init>");
        ASSERT_NE(pfn, nullptr);
        // The text object stands in as this. Null alone does not show the refusal, since a
        // constructor callback that succeeds can return null too, as the Matrix4D one does; the
        // error text makes the difference.
        EXPECT_EQ(pfn(pContext, nullptr, pName, nullptr, 0), nullptr);
        // Taken inside the loop, so that each row is compared with the error of its own call.
        EXPECT_EQ(machine.TakeError(), c.pszError);
    }

    pContext->ReleaseObject(pName);
    pContext->ReleaseObject(pMaterial);
    pContext->ReleaseObject(pLibrary);
}

// The engine's material hands out plain image pointers, so something must hold the script's Image
// objects while a slot uses them; odCountMaterialKeptImages counts those holds. The expected
// counts follow the slots in use: 1 after the front slot is set, 2 once the back slot is set too,
// 1 after the front is cleared.
TEST(ODMaterialClasses, SlotsKeepTheirImageObjectsAlive) {
    EngineMachine machine;
    ODObject* pMaterial = machine.Evaluate(u"new Material()");
    ASSERT_NE(pMaterial, nullptr);
    auto* pEngine = odGetNative<MirelGL::S3DMaterial>(pMaterial);
    ASSERT_NE(pEngine, nullptr);
    // The Image made in the call is dropped by the script at once: the slot
    // must still show a live image.
    EXPECT_EQ(machine.Run(u"this.setTexture(new Image(), 1)", pMaterial), "");
    ASSERT_NE(pEngine->GetTexture(1), nullptr);
    // Comparing the value with itself makes the number irrelevant. What counts is the read through
    // the pointer, which the address sanitizer reports if the image is gone.
    EXPECT_EQ(pEngine->GetTexture(1)->GetFrameCount(), pEngine->GetTexture(1)->GetFrameCount());
    EXPECT_EQ(odCountMaterialKeptImages(pEngine), 1u);
    // Replacing the slot's image lets the old object go; so does clearing.
    EXPECT_EQ(machine.Run(u"this.setTexture(new Image(), 1)", pMaterial), "");
    EXPECT_EQ(machine.Run(u"this.setBackTexture(new Image(), 1)", pMaterial), "");
    // One hold for the front slot and one for the back slot of the same index; 3 would mean that
    // the replaced image is still held.
    EXPECT_EQ(odCountMaterialKeptImages(pEngine), 2u);
    EXPECT_EQ(machine.Run(u"this.setTexture(null, 1)", pMaterial), "");
    EXPECT_EQ(odCountMaterialKeptImages(pEngine), 1u);
    EXPECT_EQ(pEngine->GetTexture(1), nullptr);
    // The front and back slots share the index 1, so clearing the front must leave the back image
    // in place.
    ASSERT_NE(pEngine->GetBackTexture(1), nullptr);

    // Moved into a library, the material keeps its images after the script
    // lets go of the Material object.
    ODObject* pLibrary = machine.Evaluate(u"new MaterialLibrary()");
    ASSERT_NE(pLibrary, nullptr);
    ODObject* pName = machine.Evaluate(u"\"m\"");
    PFN_OD_NATIVE pfnAdd = MaterialTestCallback(machine, u"MaterialLibrary", u"addMaterialAs");
    ODObject* args[] = {pName, pMaterial};
    machine.Context()->ReleaseObject(pfnAdd(machine.Context(), nullptr, pLibrary, args, 2));
    // The test lets go of the script object here. From now on pEngine is usable only because the
    // library owns the material.
    machine.Context()->ReleaseObject(pMaterial);
    auto* pOwner = odGetNative<MirelGL::S3DMaterialLibrary>(pLibrary);
    ASSERT_NE(pOwner, nullptr);
    MirelGL::S3DMaterial* pKept = pOwner->FindMaterial(u"m");
    // The same address shows that the library took the material itself and not a copy, so the
    // holds on its images still belong to it.
    ASSERT_EQ(pKept, pEngine);
    ASSERT_NE(pKept->GetBackTexture(1), nullptr);
    // An unsigned count is at least 0 in any case; again the read of the image's memory is the
    // real check.
    EXPECT_GE(pKept->GetBackTexture(1)->GetFrameCount(), 0u);
    machine.Context()->ReleaseObject(pName);
    // The library goes last and takes its material along, so pOwner, pKept and pEngine must not be
    // used after this.
    machine.Context()->ReleaseObject(pLibrary);
}
