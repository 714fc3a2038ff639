// ModelBuffer: the examples as scripts run by ondrel_run_engine (loading,
// saving, the mesh arrays' checks, the libraries), and in the test process
// the models saved by scripts in both forms loaded back and compared mesh by
// mesh, and the materials a model keeps alive for its meshes (run under the
// address sanitizer).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/graphics/s3d/s3d_material.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/script/od_context.h"
#include "common/script/od_native_object.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/script_engine_classes/engine_class_test_support.h"
#include "common/system/s_string.h"
#include "support/temp_directory.h"

using namespace Ondrel;
using EngineClassTest::EngineMachine;
using ScriptClassTest::ScriptCase;

namespace {

// A model with one material and one triangle mesh of three vertices.
const std::string kModelTriangle =
    "ModelBuffer mb = new ModelBuffer(); Material m = new Material();\n"
    "Vector3D4 v = new Vector3D4(new ArrayBuffer(48)); v[1].x = 1; v[2].y = 1;\n"
    "Vector3D4 n = new Vector3D4(new ArrayBuffer(48)); n[0].z = 1; n[1].z = 1; n[2].z = 1;\n"
    "Uint32Pointer ix = new Uint32Pointer(new ArrayBuffer(12)); ix[1] = 1; ix[2] = 2;\n";

// Each char becomes one UTF-16 unit without any decoding, so the text has to be ASCII. For the
// paths built below this includes the name of the temporary folder.
std::u16string ModelText(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

}  // namespace

// The first byte tells the saved forms apart: 0x3C is the character that opens an XML tag, and
// 0x89 is the first byte of a PNG file. A texture without a name in the model's texture library is
// saved under its material's name, as wood.png; one the library holds as bark keeps that name, and
// wood then finds nothing after loading.
TEST(ODModelBufferScripts, Files) {
    // In the scripts $T stands for the case's folder. A load that fails can end in two ways: a
    // null stream leaves the model with its 1 mesh, but reading the XML file as the binary form
    // returns false with 0 meshes, so the old content is gone by then. The path below the plain
    // file can never be created, which makes the save fail without relying on access rights.
    const std::vector<ScriptCase> cases = {
        {"loadModel of a missing path; saveModel into a path under a file",
         "ModelBuffer mb = new ModelBuffer();\n"
         "print(mb.loadModel(\"$T/missing.mdf\"), mb.loadModel(\"$T/missing.xml\", "
         "\"application/x-xmlmdf\"));\n"
         "OutputStream o = new OutputStream(\"$T/plain\"); o.close();\n"
         "print(mb.saveModel(\"$T/plain/m.mdf\"), mb.saveModel(\"$T/plain/m.xml\", "
         "\"application/x-xmlmdf\"));\n",
         "false false\nfalse false\n", ""},
        {"an empty path names no file (no standard stream is read or written)",
         "ModelBuffer mb = new ModelBuffer();\n"
         "print(mb.loadModel(\"\"), mb.saveModel(\"\"), mb.loadModel(null), mb.saveModel(null));\n",
         "false false false false\n", ""},
        {"saveModel writes the XML form for application/x-xmlmdf, else the binary form",
         kModelTriangle +
             "mb.getMaterialLibrary().addMaterialAs(\"mat\", m);\n"
             "print(mb.addIndexedTriangleList(m, 0, 1, 3, v, n, null, null, ix));\n"
             "print(mb.saveModel(\"$T/m.xml\", \"application/x-xmlmdf\"), "
             "mb.saveModel(\"$T/m.mdf\"));\n"
             "InputStream x = new InputStream(\"$T/m.xml\"); print(x.read() == 0x3C);\n"
             "InputStream b = new InputStream(\"$T/m.mdf\"); print(b.read() == 0x3C);\n"
             "ModelBuffer c = new ModelBuffer();\n"
             "print(c.loadModel(\"$T/m.xml\", \"application/x-xmlmdf\"), c.getMeshCount(),\n"
             "      c.getMaterialLibrary().getMaterialAs(\"mat\") != null);\n"
             "print(c.loadModel(\"$T/m.mdf\"), c.getMeshCount());\n"
             "print(c.loadModel(\"$T/m.xml\"), c.getMeshCount());\n",
         "true\ntrue true\ntrue\nfalse\ntrue 1 true\ntrue 1\nfalse 0\n", ""},
        {"readModel from an InputStream and a RandomAccessFile; writeModel",
         kModelTriangle +
             "mb.getMaterialLibrary().addMaterialAs(\"mat\", m);\n"
             "mb.addIndexedTriangleList(m, 0, 1, 3, v, n, null, null, ix);\n"
             "RandomAccessFile w = new RandomAccessFile(\"$T/w.mdf\", \"rw\");\n"
             "print(mb.writeModel(w), mb.writeModel(null)); w.close();\n"
             "ModelBuffer c = new ModelBuffer();\n"
             "print(c.readModel(new InputStream(\"$T/w.mdf\")), c.getMeshCount());\n"
             "c.clearBuffer();\n"
             "print(c.readModel(new RandomAccessFile(\"$T/w.mdf\", \"r\")), c.getMeshCount());\n"
             "InputStream nothing = null; print(c.readModel(nothing), c.getMeshCount());\n",
         "true false\ntrue 1\ntrue 1\nfalse 1\n", ""},
        {"a texture set on a material is saved with the model and found again (both forms)",
         kModelTriangle +
             "Image img = new Image(); img.createImage(4, 2);\n"
             "m.setTexture(img, 0, Material.textureDiffusion);\n"
             "mb.getMaterialLibrary().addMaterialAs(\"wood\", m);\n"
             "print(mb.addIndexedTriangleList(m, 0, 1, 3, v, n, null, null, ix));\n"
             "print(mb.saveModel(\"$T/chair.xml\", \"application/x-xmlmdf\", \"image/png\"),\n"
             "      mb.saveModel(\"$T/chair.mdf\", null, \"image/png\"));\n"
             "print(new InputStream(\"$T/wood.png\").read() == 0x89);\n"
             "for (int i = 0; i < 2; i++) {\n"
             "    ModelBuffer c = new ModelBuffer();\n"
             "    print(i == 0 ? c.loadModel(\"$T/chair.xml\", \"application/x-xmlmdf\")\n"
             "                 : c.loadModel(\"$T/chair.mdf\"));\n"
             "    Image t = c.getMaterialLibrary().getMaterialAs(\"wood\").getTexture(0);\n"
             "    print(t.getImageSize().w, t.getImageSize().h,\n"
             "          c.getTextureLibrary().getTextureAs(\"wood\").getImageSize().w);\n"
             "}\n",
         "true\ntrue true\ntrue\ntrue\n4 2 4\ntrue\n4 2 4\n", ""},
        {"a texture the library holds too is saved once, under the library's name",
         kModelTriangle +
             "Image img = new Image(); img.createImage(3, 5);\n"
             "print(mb.getTextureLibrary().addTextureAs(\"bark\", img));\n"
             "m.setTexture(img);\n"
             "mb.getMaterialLibrary().addMaterialAs(\"wood\", m);\n"
             "mb.addIndexedTriangleList(m, 0, 1, 3, v, n, null, null, ix);\n"
             "print(mb.saveModel(\"$T/tree.xml\", \"application/x-xmlmdf\", \"image/png\"));\n"
             "ModelBuffer c = new ModelBuffer();\n"
             "print(c.loadModel(\"$T/tree.xml\", \"application/x-xmlmdf\"));\n"
             "print(c.getMaterialLibrary().getMaterialAs(\"wood\").getTexture(0).getImageSize().h,"
             "\n"
             "      c.getTextureLibrary().getTextureAs(\"bark\") != null,\n"
             "      c.getTextureLibrary().getTextureAs(\"wood\"));\n",
         "true\ntrue\ntrue\n5 true null\n", ""},
        {"readModel with an Image selects no overload",
         "ModelBuffer mb = new ModelBuffer(); mb.readModel(new Image());\n", "",
         "関数の呼び出しで引数がプロトタイプに一致しません"},
    };
    ScriptClassTest::RunScriptCases(cases);
}

// The counts in the call fix the least size of each array. For 1 triangle and 3 vertices these are
// 3 * 16 = 48 bytes of positions and of normals, 3 * 4 = 12 bytes of indexes, and, where given, 3
// * 8 = 24 bytes of texture coordinates or colours. A null material is answered with false, unlike
// a bad array, which raises an exception; neither adds a mesh.
TEST(ODModelBufferScripts, Meshes) {
    // The array errors break one rule each: null for a required array, 11 bytes of indexes for 12,
    // a negative count, 4 vertices where the arrays hold 3, 16 bytes of coordinates for 24, and
    // the index 3 where 0 to 2 exist. An update treats null as an array to leave alone, so all of
    // them null is valid; an unknown mesh number such as 7 gives false. The library rows show that
    // clearBuffer keeps a library object usable, while the end of the model detaches it.
    const std::vector<ScriptCase> cases = {
        {"three vertices, one triangle, no uvmap and no color",
         kModelTriangle +
             "print(mb.getMeshCount(), mb.addIndexedTriangleList(m, 0, 1, 3, v, n, null, null, "
             "ix));\n"
             "mb.flush(); print(mb.getMeshCount());\n"
             "Vector2D uv = new Vector2D(new ArrayBuffer(24)); Color3D c = new Color3D(new "
             "ArrayBuffer(24));\n"
             "print(mb.addIndexedTriangleList(m, 0, 1, 3, v, n, uv, c, ix), mb.getMeshCount());\n"
             "print(mb.addIndexedTriangleList(null, 0, 1, 3, v, n, null, null, ix), "
             "mb.getMeshCount());\n",
         "0 true\n1\ntrue 2\nfalse 2\n", ""},
        {"array errors",
         kModelTriangle +
             "Uint32Pointer i11 = new Uint32Pointer(new ArrayBuffer(11));\n"
             "Uint32Pointer far = new Uint32Pointer(new ArrayBuffer(12)); far[2] = 3;\n"
             "Vector2D uv = new Vector2D(new ArrayBuffer(16));\n"
             "try { mb.addIndexedTriangleList(m, 0, 1, 3, v, null, null, null, ix); }\n"
             "catch (Exception e) { print(e); }\n"
             "try { mb.addIndexedTriangleList(m, 0, 1, 3, null, n, null, null, ix); }\n"
             "catch (Exception e) { print(e); }\n"
             "try { mb.addIndexedTriangleList(m, 0, 1, 3, v, n, null, null, null); }\n"
             "catch (Exception e) { print(e); }\n"
             "try { mb.addIndexedTriangleList(m, 0, 1, 3, v, n, null, null, i11); }\n"
             "catch (Exception e) { print(e); }\n"
             "try { mb.addIndexedTriangleList(m, 0, 1, -1, v, n, null, null, ix); }\n"
             "catch (Exception e) { print(e); }\n"
             "try { mb.addIndexedTriangleList(m, 0, 1, 4, v, n, null, null, ix); }\n"
             "catch (Exception e) { print(e); }\n"
             "try { mb.addIndexedTriangleList(m, 0, 1, 3, v, n, uv, null, ix); }\n"
             "catch (Exception e) { print(e); }\n"
             "try { mb.addIndexedTriangleList(m, 0, 1, 3, v, n, null, null, far); }\n"
             "catch (Exception e) { print(e); }\n"
             "print(mb.getMeshCount());\n",
         "addIndexedTriangleList 引数ポインタが不正です\n"
         "addIndexedTriangleList 引数ポインタが不正です\n"
         "addIndexedTriangleList 引数ポインタが不正です\n"
         "addIndexedTriangleList 引数ポインタが不正です\n"
         "addIndexedTriangleList 引数ポインタが不正です\n"
         "addIndexedTriangleList 引数ポインタが不正です\n"
         "addIndexedTriangleList 引数ポインタが不正です\n"
         "addIndexedTriangleList 引数ポインタが不正です\n0\n",
         ""},
        {"updateIndexedTriangleList: all arrays null, and its checks",
         kModelTriangle +
             "mb.addIndexedTriangleList(m, 0, 1, 3, v, n, null, null, ix);\n"
             "print(mb.updateIndexedTriangleList(0, 0, 1, 3, null, null, null, null, null));\n"
             "Vector3D4 w = new Vector3D4(new ArrayBuffer(48)); w[0].x = 5;\n"
             "print(mb.updateIndexedTriangleList(0, 0, 1, 3, w, null, null, null, null));\n"
             "print(mb.updateIndexedTriangleList(7, 0, 1, 3, w, null, null, null, null));\n"
             "Uint32Pointer far = new Uint32Pointer(new ArrayBuffer(12)); far[0] = 3;\n"
             "try { mb.updateIndexedTriangleList(0, 0, 1, 3, null, null, null, null, far); }\n"
             "catch (Exception e) { print(e); }\n"
             "try { mb.updateIndexedTriangleList(0, 0, 1, 4, w, null, null, null, null); }\n"
             "catch (Exception e) { print(e); }\n"
             "mb.updateIndexedTriangleList(0, 0, -1, 3, null, null, null, null, ix);\n",
         "true\ntrue\nfalse\nupdateIndexedTriangleList 引数ポインタが不正です\n"
         "updateIndexedTriangleList 引数ポインタが不正です\n",
         "updateIndexedTriangleList 引数ポインタが不正です"},
        {"clearBuffer empties the meshes and the own material library",
         kModelTriangle + "mb.addIndexedTriangleList(m, 0, 1, 3, v, n, null, null, ix);\n"
                          "mb.getMaterialLibrary().addMaterialAs(\"a\", new Material());\n"
                          "MaterialLibrary lib = mb.getMaterialLibrary();\n"
                          "print(mb.getMeshCount(), lib.getMaterialAs(\"a\") != null);\n"
                          "mb.clearBuffer(); print(mb.getMeshCount(), lib.getMaterialAs(\"a\"));\n",
         "1 true\n0 null\n", ""},
        {"two getTextureLibrary objects over one library",
         "ModelBuffer mb = new ModelBuffer();\n"
         "TextureLibrary a = mb.getTextureLibrary(); TextureLibrary b = mb.getTextureLibrary();\n"
         "Image img = new Image(); img.createImage(5, 5);\n"
         "print(a.addTextureAs(\"t\", img), b.getTextureAs(\"t\").getImageSize().w);\n"
         "print(b.removeTextureAs(\"t\"), a.getTextureAs(\"t\"));\n",
         "true 5\ntrue null\n", ""},
        {"the libraries stop working once the model goes",
         "ModelBuffer mb = new ModelBuffer(); MaterialLibrary lib = mb.getMaterialLibrary();\n"
         "mb = null; lib.removeAllMaterial();\n",
         "", "this が MaterialLibrary ではありません"},
    };
    ScriptClassTest::RunScriptCases(cases);
}

// The model a script builds and saves in both forms: two meshes of four
// vertices and two triangles each, with positions, normals, texture
// coordinates and colours, their materials in the model's library.
const std::string kModelSaved =
    "ModelBuffer mb = new ModelBuffer(); MaterialLibrary lib = mb.getMaterialLibrary();\n"
    "lib.addMaterialAs(\"a\", new Material()); lib.addMaterialAs(\"b\", new Material());\n"
    "Vector3D4 v = new Vector3D4(new ArrayBuffer(64)); Vector3D4 n = new Vector3D4(new "
    "ArrayBuffer(64));\n"
    "Vector2D uv = new Vector2D(new ArrayBuffer(32)); Color3D c = new Color3D(new "
    "ArrayBuffer(32));\n"
    "Uint32Pointer ix = new Uint32Pointer(new ArrayBuffer(24));\n"
    "for (int i = 0; i < 4; i++) {\n"
    "    v[i].x = i; v[i].y = i * 2 + 0.5; v[i].z = -i; n[i].z = 1;\n"
    "    uv[i].x = i * 0.25; uv[i].y = 1 - i * 0.25; c[i].rgbMul = 0x102030 * (i + 1); "
    "c[i].rgbAdd = i;\n"
    "}\n"
    "ix[0] = 0; ix[1] = 1; ix[2] = 2; ix[3] = 2; ix[4] = 3; ix[5] = 0;\n"
    "print(mb.addIndexedTriangleList(lib.getMaterialAs(\"a\"), 0, 2, 4, v, n, uv, c, ix));\n"
    "v[0].x = 9; ix[5] = 1;\n"
    "print(mb.addIndexedTriangleList(lib.getMaterialAs(\"b\"), 0, 2, 4, v, n, null, null, "
    "ix));\n"
    "print(mb.saveModel(\"$T/m.xml\", \"application/x-xmlmdf\"), "
    "mb.saveModel(\"$T/m.mdf\"));\n";

// The files are written by the script and read back here through the engine classes, so the stored
// values are checked without the script classes in between. The same expectations run for both
// forms, which therefore have to carry the same content.
TEST(ODModelBufferClass, SavedFormsLoadBackMeshByMesh) {
    EngineMachine machine;  // installs the model file forms
    // The folder has to outlive the script run and both loads, since the files are opened again
    // below.
    qgx_test::TempDirectory folder;
    const std::string root = folder.Path().string();
    const ScriptClassTest::ScriptResult result = ScriptClassTest::RunScript(
        root + "/save.od", ScriptClassTest::WithFolder(kModelSaved, root));
    // Two meshes added, then both files saved. Fatal, because the loads below would fail for want
    // of the files and hide the script's own error, which is shown here.
    ASSERT_EQ(result.output, "true\ntrue\ntrue true\n") << result.errors;

    MirelGL::S3DModelBuffer xml;
    MirelGL::S3DModelBuffer binary;
    // The paths are named objects because GetText returns a pointer to text that has to exist
    // during the load.
    const SSystem::SString xmlPath(ModelText(root + "/m.xml").c_str());
    const SSystem::SString binaryPath(ModelText(root + "/m.mdf").c_str());
    ASSERT_EQ(xml.LoadModel(xmlPath.GetText(), u"application/x-xmlmdf"), 0);
    // Without a type the binary form is read, in line with saveModel, which writes that form when
    // no type is given.
    ASSERT_EQ(binary.LoadModel(binaryPath.GetText(), nullptr), 0);
    for (MirelGL::S3DModelBuffer* pLoaded : {&xml, &binary}) {
        // The traces add the form and the mesh number to a failure message, since the same checks
        // run four times in all.
        SCOPED_TRACE(pLoaded == &xml ? "xml" : "binary");
        ASSERT_EQ(pLoaded->GetMeshCount(), 2u);
        for (uint32_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const auto* r = pLoaded->GetMeshRecord(i);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->m_vertexCount, 4u);
            EXPECT_EQ(r->m_primitiveCount, 2u);
            // The script set ix[5] to 1 between its two calls, so the first mesh must still end in
            // 0 and the second in 1. That holds only if addIndexedTriangleList copies the arrays
            // instead of keeping the script's buffers.
            const uint32_t expectedIndexes[6] = {0, 1, 2, 2, 3, i == 0 ? 0u : 1u};
            // Two triangles of three indexes each. Fatal, as the loop below reads all six.
            ASSERT_EQ(r->m_indices.GetLength(), 6u);
            for (uint32_t k = 0; k < 6; ++k) {
                EXPECT_EQ(r->m_indices[k], expectedIndexes[k]);
            }
            // The second mesh was added with null for coordinates and colours, and the files must
            // bring them back as empty arrays, not as zeros for four vertices.
            ASSERT_EQ(r->m_uvs.GetLength(), i == 0 ? 4u : 0u);
            ASSERT_EQ(r->m_colors.GetLength(), i == 0 ? 4u : 0u);
            // Bounded by the coordinates' length, so it does nothing for the second mesh. The
            // colours can be read with the same index because both lengths were asserted above.
            for (uint32_t k = 0; k < r->m_uvs.GetLength(); ++k) {
                // Compared exactly: steps of 0.25 have no rounding as floats, so a difference
                // would come from saving or loading. For k = 3 the pair is (0.75, 0.25).
                EXPECT_EQ(r->m_uvs[k].u, 0.25f * k);
                EXPECT_EQ(r->m_uvs[k].v, 1.0f - 0.25f * k);
                // None of the products carries from one colour byte into the next: for k = 3,
                // 0x102030 * 4 is 0x4080C0.
                EXPECT_EQ(r->m_colors[k].m_rgbMul, 0x102030u * (k + 1));
                EXPECT_EQ(r->m_colors[k].m_rgbAdd, k);
            }
            for (uint32_t k = 0; k < 4; ++k) {
                // Positions and normals are read from the model, with the mesh's first entry as
                // the base, whereas the indexes above count from 0 in both meshes. So an index has
                // to be added to m_firstVertex before it names a vertex of the model.
                const S3DFloatVector4* p = pLoaded->GetVertex(r->m_firstVertex + k);
                const S3DFloatVector4* q = pLoaded->GetNormal(r->m_firstNormal + k);
                ASSERT_NE(p, nullptr);
                ASSERT_NE(q, nullptr);
                // The script changed v[0].x to 9 after adding the first mesh. So vertex 0 has x =
                // 0 in the first mesh and 9 in the second, which also shows that the two do not
                // share their positions.
                EXPECT_EQ(p->x, i == 1 && k == 0 ? 9.0f : static_cast<float>(k));
                EXPECT_EQ(p->y, 2.0f * k + 0.5f);
                // For k = 0 the expected value is -0.0, which compares equal to 0.
                EXPECT_EQ(p->z, -static_cast<float>(k));
                EXPECT_EQ(q->z, 1.0f);
            }
            // The mesh's material is the library entry of its name.
            MirelGL::S3DMaterialLibrary* pLibrary = pLoaded->GetMaterialLibrary();
            // A comparison of addresses: an equal copy of the material would not do, since changes
            // made through the library have to reach the mesh.
            EXPECT_EQ(r->m_material, pLibrary->FindMaterial(i == 0 ? u"a" : u"b"));
        }
    }
}

TEST(ODModelBufferClass, MeshesKeepTheirMaterialObjectsAlive) {
    EngineMachine machine;
    ODObject* pModel = machine.Evaluate(u"new ModelBuffer()");
    ASSERT_NE(pModel, nullptr);
    // The Material made in the call is dropped by the script at once.
    EXPECT_EQ(
        machine.Run(u"this.addIndexedTriangleList(new Material(), 0, 1, 3,"
                    u" new Vector3D4(new ArrayBuffer(48)), new Vector3D4(new ArrayBuffer(48)),"
                    u" null, null, new Uint32Pointer(new ArrayBuffer(12)))",
                    pModel),
        "true");
    // Borrowed from the script object, like the record taken from it next; both depend on pModel
    // being held until the end.
    auto* pEngine = odGetNative<MirelGL::S3DModelBuffer>(pModel);
    ASSERT_NE(pEngine, nullptr);
    const auto* pRecord = pEngine->GetMeshRecord(0);
    ASSERT_NE(pRecord, nullptr);
    ASSERT_NE(pRecord->m_material, nullptr);
    // Read as a renderer reads it when it sorts the mesh.
    EXPECT_EQ(pRecord->m_material->m_face.attribute.nFlags, 0u);
    // The list of kept objects belongs to the native object itself, not to the engine's model
    // inside it, so it is reached through Dereference and a cast.
    auto* pObject = vslDynamicCast<ODNativeObject>(pModel->Dereference());
    ASSERT_NE(pObject, nullptr);
    // The call passed four objects, the material and three arrays, yet one is held: the material,
    // which the mesh points to.
    EXPECT_EQ(pObject->GetKeptCount(), 1u);
    // A load that cannot open its file leaves the model, and the hold.
    EXPECT_EQ(machine.Run(u"this.loadModel(\"/nonexistent-folder-of-the-test/m.mdf\")", pModel),
              "false");
    // Mesh and hold are checked together because they must agree. If a failed load dropped the
    // hold but left the mesh, its m_material would point to a deleted material.
    EXPECT_EQ(pEngine->GetMeshCount(), 1u);
    EXPECT_EQ(pObject->GetKeptCount(), 1u);
    // Cleared, the model lets the material go.
    EXPECT_EQ(machine.Run(u"this.clearBuffer()", pModel), "");
    // The meshes went with the call, so nothing needs the material any more. The earlier pRecord
    // belongs to a cleared mesh and is not read again.
    EXPECT_EQ(pObject->GetKeptCount(), 0u);
    machine.Context()->ReleaseObject(pModel);
}

// The checked casts the classes' checkers use: each finds its own class
// only, through any base it is held by, and null for null.
TEST(ODModelBufferClass, CheckedCastsOfTheEngineClasses) {
    MirelGL::S3DModelBuffer model;
    MirelGL::S3DMaterial material;
    MirelGL::S3DTextureLibrary textures;
    MirelGL::S3DMaterialLibrary materials;
    // The model is converted by way of one named base, while the other three convert directly. The
    // order of the array matters: the checks in the loop tie each position to one class.
    SSystem::SObject* objects[] = {static_cast<MirelGL::S3DRenderBufferInterface*>(&model),
                                   &material, &textures, &materials};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        SSystem::SObject* p = objects[i];
        // Of the four casts exactly the one whose number equals i may succeed, so a wrong match
        // shows up as well as a missing one.
        EXPECT_EQ(vslDynamicCast<MirelGL::S3DModelBuffer>(p) != nullptr, i == 0);
        EXPECT_EQ(vslDynamicCast<MirelGL::S3DMaterial>(p) != nullptr, i == 1);
        EXPECT_EQ(vslDynamicCast<MirelGL::S3DTextureLibrary>(p) != nullptr, i == 2);
        EXPECT_EQ(vslDynamicCast<MirelGL::S3DMaterialLibrary>(p) != nullptr, i == 3);
    }
    // Here the model is held by another base than in the array. The result is compared with the
    // model's own address, as a base may lie at a different place inside the object and the cast
    // has to find the way back.
    EXPECT_EQ(vslDynamicCast<MirelGL::S3DModelBuffer>(
                  static_cast<MirelGL::S3DVertexVariantBuffer*>(&model)),
              &model);
    // The null is given a type so that the cast runs on an SObject pointer, as with the objects
    // above.
    SSystem::SObject* pNull = nullptr;
    EXPECT_EQ(vslDynamicCast<MirelGL::S3DModelBuffer>(pNull), nullptr);
    EXPECT_EQ(vslDynamicCast<MirelGL::S3DMaterial>(pNull), nullptr);
}
