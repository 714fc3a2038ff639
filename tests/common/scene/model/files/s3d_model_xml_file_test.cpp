// The XML model file: the value forms, the document and its sections,
// textures beside the model file, meshes, groups, morph meshes, bones and
// the physics palette, against hand-written documents, xmllint and the
// binary form.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "s3d_model_file_test_support.h"
#include "common/scene/model/files/s3d_model_file_bones.h"
#include "common/scene/model/s3d_name_table.h"
#include "common/scene/pose/s3d_model_pose.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_xml_document.h"
#include "support/temp_directory.h"

namespace {

using namespace MirelGL;
using namespace model_file_test;
using SSystem::SString;
using SSystem::SXMLDocument;

// Keeps the low byte of each UTF-16 unit, so only plain ASCII text comes through unchanged. That
// is enough here, because the number lists and tags it is used on are ASCII.
std::string Narrow(const SString& s) {
    std::string out;
    for (uint32_t i = 0; i < s.GetLength(); ++i) {
        out.push_back(static_cast<char>(s.GetText()[i]));
    }
    return out;
}

// Returns the formatted text and, through pOpen, what the formatter reports: the number of values
// on a last line that is not yet full. Four values at four per line give a closed line and 0; five
// give that line, then one value with no newline after it, and 1.
std::string FormatList(std::initializer_list<float> values, uint32_t nPerLine,
                       uint32_t* pOpen = nullptr) {
    std::vector<float> v(values);
    SString out;
    const uint32_t n = s3dFormatRealList(out, v.data(), uint32_t(v.size()), nPerLine);
    if (pOpen != nullptr) {
        *pOpen = n;
    }
    return Narrow(out);
}

// Loads from memory and passes on the loader's code, 0 for success and 1 for the failures tested
// here. The model is not emptied first, so a document can be read on top of a filled model.
// Documents whose images lie beside the model file go through LoadXmlFile instead.
int LoadXml(S3DModelBuffer& model, const std::string& text) {
    MemoryFile file(std::vector<uint8_t>(text.begin(), text.end()));
    S3DStdXMLModelLoader loader;
    return loader.LoadModel(&model, &file);
}

// The check is an EXPECT because gtest's ASSERT macros return from the function without a value
// and so do not compile in one that returns a string. After a failed save the caller still gets
// whatever bytes were written.
std::string SaveXml(S3DModelBuffer& model) {
    MemoryFile file;
    S3DStdXMLModelSaver saver;
    EXPECT_EQ(saver.SaveModel(&file, &model), 0);
    return std::string(file.bytes.begin(), file.bytes.end());
}

// The model document of the text.
std::string Model(const std::string& body) {
    // The body goes in as it stands, with no escaping, so callers must pass finished XML. An empty
    // body gives a model element without sections, which loads as an empty model.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<model>" + body + "</model>";
}

// A material "m" in a "materials" section.
const char* const kMaterials = "<materials><material id=\"m\"/></materials>";

// ------------------------------------------------------------ value forms

TEST(ModelXmlValues, RealListForms) {
    struct Case {
        float m_value;
        const char* m_pszText;
    };
    // The form has one digit, eight decimals and an exponent without leading zeros, left out when
    // it is zero: 150 is 1.5 x 10^2 and becomes "1.50000000e+2". The digits show the float and not
    // the literal, so 0.001f ends in 05. Minus zero and infinity are both written as plain zero.
    const Case cases[] = {
        {0.0f, "0.00000000"},      {1.0f, "1.00000000"},        {150.0f, "1.50000000e+2"},
        {0.5f, "5.00000000e-1"},   {-0.235f, "-2.34999999e-1"}, {1234.5f, "1.23450000e+3"},
        {0.001f, "1.00000005e-3"}, {-0.0f, "0.00000000"},       {1e30f, "1.00000002e+30"},
        {INFINITY, "0.00000000"},
    };
    // One value on a line of four leaves the line open, so the expected texts have no newline.
    for (const Case& c : cases) {
        EXPECT_EQ(FormatList({c.m_value}, 4), c.m_pszText) << c.m_value;
    }
    // Starts at a value that neither call below returns, so the checks also prove that the count
    // is really written.
    uint32_t nOpen = 9;
    EXPECT_EQ(FormatList({1, 2, 3, 4}, 4, &nOpen), "1.00000000 2.00000000 3.00000000 4.00000000\n");
    EXPECT_EQ(nOpen, 0u);
    EXPECT_EQ(FormatList({1, 2, 3, 4, 5}, 4, &nOpen),
              "1.00000000 2.00000000 3.00000000 4.00000000\n5.00000000");
    EXPECT_EQ(nOpen, 1u);
}

// The real-list form beside printf's "%.8e" re-formatted to it, over a
// million random floats: the two differ only where the repeated x 10 of
// the exponent search moves the eighth decimal by one.
TEST(ModelXmlValues, RealListAgainstPrintf) {
    // The fixed seed gives the same sequence in each run, so a failure can be repeated.
    std::mt19937 random(120);
    // With no bounds given the distribution covers the whole uint32_t range, so the bit patterns
    // include NaNs, infinities and denormals as well as normal floats of all sizes.
    std::uniform_int_distribution<uint32_t> bits;
    uint32_t nDifferent = 0;
    uint32_t nCompared = 0;
    for (int i = 0; i < 1000000; ++i) {
        uint32_t n = bits(random);
        float f;
        std::memcpy(&f, &n, 4);
        // Leaves out NaN, the infinities, both zeros and tiny values. The list form writes
        // infinity as zero, so it cannot be held against printf there.
        if (!std::isfinite(f) || std::fabs(f) < 1e-30f) {
            continue;
        }
        ++nCompared;
        char sz[64];
        std::snprintf(sz, sizeof(sz), "%.8e", double(f));
        std::string ref(sz);
        const size_t e = ref.find('e');
        // printf pads the exponent to at least two digits, so "1.50000000e+02" is taken apart and
        // put together again as "1.50000000e+2", and "e+00" is dropped.
        const int nExp = std::atoi(ref.c_str() + e + 1);
        ref = ref.substr(0, e);
        if (nExp != 0) {
            ref += (nExp > 0 ? "e+" : "e-") + std::to_string(std::abs(nExp));
        }
        // With one value per line the single value fills its line, so the text ends in a newline
        // that the comparison has to add to the reference.
        const std::string ours = FormatList({f}, 1);
        if (ours != ref + "\n") {
            ++nDifferent;
            // the same exponent and a last digit one apart
            const std::string a = ours.substr(0, ours.size() - 1);
            ASSERT_EQ(a.size(), ref.size()) << ours << " " << ref;
            // The point and eight decimals take nine characters, so what follows them is the
            // exponent part, or nothing. It must match exactly; only the digits before it may
            // differ.
            ASSERT_EQ(a.substr(a.find('.') + 9), ref.substr(ref.find('.') + 9)) << a << " " << ref;
            const double da = std::atof(a.substr(0, a.find('.') + 9).c_str());
            const double dr = std::atof(ref.substr(0, ref.find('.') + 9).c_str());
            // One step in the eighth decimal is 1e-8. The limit of 1.5e-8 leaves room for rounding
            // in the subtraction but does not let a difference of two steps pass.
            ASSERT_LE(std::fabs(da - dr), 1.5e-8) << a << " " << ref;
        }
    }
    std::printf("real list against printf: %u of %u values differ in the last digit\n", nDifferent,
                nCompared);
    // Fewer than one value in twenty may differ, so a formatter that is off by one as a rule fails
    // even though each single difference is within the limit above.
    EXPECT_LT(nDifferent, nCompared / 20);
}

// The three text readers differ in how they treat bad input: the matrix reader falls back to the
// identity as a whole, while the number and hex readers keep what came before the bad item and
// return how many they got.
TEST(ModelXmlValues, MatrixAndNumberLists) {
    std::u16string sixteen = u"2 0 0 0 0 3 0 0 0 0 4 0 5 6 7 1";
    float m[16];
    s3dParseMatrixText(m, sixteen.c_str());
    EXPECT_EQ(m[0], 2.0f);
    // Index 13 is the second value of the last row of four, where the test matrix holds 5 6 7.
    EXPECT_EQ(m[13], 6.0f);
    // Fifteen numbers, a comma after the first number, empty text and a word each give the full
    // identity, with no half-read values left in the array. The array is not cleared between the
    // cases, so the 2 and 3 from the good text would show up if the reader left it alone.
    for (const char16_t* pwsz :
         {u"2 0 0 0 0 3 0 0 0 0 4 0 5 6 7", u"2, 0 0 0 0 3 0 0 0 0 4 0 5 6 7 1", u"", u"x"}) {
        s3dParseMatrixText(m, pwsz);
        for (int k = 0; k < 16; ++k) {
            // In a 4 by 4 array the diagonal sits at 0, 5, 10 and 15, the multiples of 5.
            EXPECT_EQ(m[k], k % 5 == 0 ? 1.0f : 0.0f);
        }
    }
    double v[4] = {9, 9, 9, 9};
    const std::u16string text = u" \t+1.5e2\r\n-2 .5 3";
    // A leading plus, an exponent, tabs and line breaks are accepted. The third item ".5" has no
    // digit before its point and ends the list, so the count is 2 although there is room for four
    // and a 3 follows.
    EXPECT_EQ(s3dReadNumberList(v, 4, text.c_str(), uint32_t(text.size())), 2u);
    EXPECT_EQ(v[0], 150.0);
    EXPECT_EQ(v[1], -2.0);
    uint32_t h[3] = {};
    const std::u16string hex = u"FF8000 1ffffffff zz";
    // The second item has nine hex digits, more than 32 bits hold, and still comes out as
    // 0xFFFFFFFF. "zz" is no hex number and ends the list at two.
    EXPECT_EQ(s3dReadHexList(h, 3, hex.c_str(), uint32_t(hex.size())), 2u);
    EXPECT_EQ(h[0], 0xFF8000u);
    EXPECT_EQ(h[1], 0xFFFFFFFFu);
}

// ------------------------------------------------------------ document

TEST(ModelXmlDocument, EmptyModelFailuresAndSectionOrder) {
    S3DModelBuffer empty;
    EXPECT_EQ(LoadXml(empty, Model("")), 0);
    EXPECT_EQ(empty.GetMeshCount(), 0u);
    S3DModelBuffer bad;
    // Text that is no XML and a document whose root is not "model" both return 1.
    EXPECT_EQ(LoadXml(bad, "no document"), 1);
    EXPECT_EQ(LoadXml(bad, "<other/>"), 1);
    // the meshes before the materials in the file, and a second "meshs"
    S3DModelBuffer model;
    // The mesh names material "m" before the file declares it, so the load only works if the
    // materials section is read ahead of the meshes whatever their order in the file.
    EXPECT_EQ(LoadXml(model, Model("<meshs><indexed_triangle_list material=\"m\" polygons=\"1\" "
                                   "vertics=\"3\"><indexed_list>0 1 2</indexed_list>"
                                   "</indexed_triangle_list></meshs>" +
                                   std::string(kMaterials) +
                                   "<meshs><triangle_strip material=\"none\"/></meshs>")),
              0);
    // The strip in the second "meshs" names an unknown material, which would fail the load if it
    // were read. Returning 0 with one mesh shows that only the first section counts.
    EXPECT_EQ(model.GetMeshCount(), 1u);
}

TEST(ModelXmlDocument, EmptySectionsAreWrittenAndTheSceneRules) {
    struct Case {
        const char* m_pszScene;  // read into the scene document; null: none
        bool m_bAsElement;       // the scene document is the element itself
        bool m_bWritten;
    };
    // The scene is written when the model's scene document is a "scene" element or has one as a
    // child. With no scene, or with some other element in it, the section is left out altogether,
    // unlike the other sections, which are written empty.
    const Case cases[] = {
        {nullptr, false, false},
        {"<scene><camera fov=\"45\"/></scene>", false, true},
        {"<scene><camera fov=\"45\"/></scene>", true, true},
        {"<other/>", false, false},
    };
    for (const Case& c : cases) {
        S3DModelBuffer model;
        if (c.m_pszScene != nullptr) {
            SXMLDocument document;
            document.ReadBytes(reinterpret_cast<const uint8_t*>(c.m_pszScene),
                               uint32_t(std::strlen(c.m_pszScene)));
            if (c.m_bAsElement) {
                // Child 0 of the parsed document is its root element, so here m_scene becomes the
                // "scene" element itself instead of a document around it.
                model.m_scene.Assign(*document.GetChildAt(0));
            } else {
                model.m_scene.Assign(document);
            }
        }
        const std::string text = SaveXml(model);
        // rfind with start position 0 can match only at the very beginning, so this checks that
        // the text starts with the XML declaration.
        EXPECT_EQ(text.rfind("<?xml", 0), 0u);
        EXPECT_NE(text.find("\r\n"), std::string::npos);
        // An empty model still writes these ten sections as empty elements.
        for (const char* pszTag : {"<textures/>", "<materials/>", "<meshs/>", "<mesh_group/>",
                                   "<morph_meshs/>", "<markers/>", "<cloth_entries/>", "<poses/>",
                                   "<extensions/>", "<phys_material_palette/>"}) {
            EXPECT_NE(text.find(pszTag), std::string::npos) << pszTag;
        }
        EXPECT_EQ(text.find("<scene") != std::string::npos, c.m_bWritten) << text;
        S3DModelBuffer again;
        ASSERT_EQ(LoadXml(again, text), 0);
        // After loading, m_scene is the "scene" element itself, also when the saved model held it
        // one level down inside a document. Code that reads a loaded scene can look for the camera
        // directly below m_scene.
        EXPECT_EQ(again.m_scene.GetTag().CompareText(u"scene") == 0, c.m_bWritten);
        if (c.m_bWritten) {
            EXPECT_NE(again.m_scene.GetChildElement(u"camera"), nullptr);
        }
    }
}

// ------------------------------------------------------------ textures

// Writes the file of the fake codec: "IMG", width, height.
void WriteImageFile(const std::string& path, uint8_t w, uint8_t h) {
    // The five bytes are written by count, without a terminator, and in binary mode so that sizes
    // such as 10 are not changed on their way to disk.
    std::ofstream out(path, std::ios::binary);
    const char b[5] = {'I', 'M', 'G', char(w), char(h)};
    out.write(b, 5);
}

// Returns an open file that the caller must delete; the callers here check it for null first.
SSystem::SFileInterface* OpenPath(const std::string& path, uint32_t nMode) {
    SString wide;
    wide.AssignAnsi(path.c_str());
    return SSystem::vslOpenFile(wide.GetText(), nMode);
}

// Puts the document on disk because image sources are looked up relative to the model file, which
// a document in memory cannot offer. The stream is a temporary that closes at the end of its
// statement, so the text is complete before the file is opened again for reading.
int LoadXmlFile(S3DModelBuffer& model, const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    SSystem::SFileInterface* pFile =
        OpenPath(path, SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ);
    EXPECT_NE(pFile, nullptr);
    S3DStdXMLModelLoader loader;
    // The code is kept in a variable so that the file can be deleted before returning.
    const int n = loader.LoadModel(&model, pFile);
    delete pFile;
    return n;
}

TEST(ModelXmlTextures, ImagesOpenBesideTheModelFile) {
    FakeImageCodec codec(u"image/x-zri");
    qgx_test::TempDirectory dir;
    // The image exists only in "sub", next to the model file, so a lookup from the working
    // directory or from the top of the temporary directory would not find it.
    std::filesystem::create_directories(dir / "sub");
    WriteImageFile(dir / "sub/a.zri", 3, 4);
    S3DModelBuffer model;
    // The first image has neither an id nor a MIME type and still loads, under the empty name. The
    // second uses the same file under its own id, and the "other" element is passed over, which
    // leaves two textures.
    ASSERT_EQ(LoadXmlFile(model, dir / "sub/model.xmlmdf",
                          Model("<textures><image src=\"a.zri\" mime=\"\"/>"
                                "<image id=\"b\" src=\"a.zri\" mime=\"image/x-zri\"/><other/>"
                                "</textures>")),
              0);
    S3DTextureLibrary* pLibrary = model.GetTextureLibrary();
    ASSERT_EQ(pLibrary->GetOwnCount(), 2u);
    EXPECT_NE(pLibrary->FindTexture(u"", true), nullptr);
    MGLImageBufferInfo info;
    pLibrary->FindTexture(u"b", true)->GetImageInfo(&info);
    EXPECT_EQ(info.width, 3);
    // a file that is missing, one that does not decode, and a FIFO (which
    // would block the load) all fail the load
    std::ofstream(dir / "sub/bad.zri") << "nope";
    // Opening a FIFO for reading normally waits for a writer, and here there is none, so a loader
    // that simply opened it would hang the test instead of failing it.
    ASSERT_EQ(mkfifo((dir / "sub/pipe.zri").c_str(), 0600), 0);
    for (const char* pszSrc : {"missing.zri", "bad.zri", "pipe.zri"}) {
        S3DModelBuffer other;
        // Each round overwrites the same model file with a document that names another bad image.
        EXPECT_EQ(LoadXmlFile(other, dir / "sub/model.xmlmdf",
                              Model(std::string("<textures><image id=\"x\" src=\"") + pszSrc +
                                    "\"/></textures>" + kMaterials)),
                  1)
            << pszSrc;
        // The document does contain material "m". Its absence shows that the load stopped at the
        // failed texture and did not go on to the materials.
        EXPECT_EQ(other.GetMaterialLibrary()->FindMaterial(u"m"), nullptr) << "later sections";
    }
}

TEST(ModelXmlTextures, SavedNamesLowerCaseNumberedAndKeptInside) {
    FakeImageCodec codec(u"image/x-zri");
    qgx_test::TempDirectory dir;
    S3DModelBuffer model;
    // Two names that differ only in case must not share a file on a system that ignores case, so
    // the file names are lowered and then numbered. The others hold separators, a drive colon,
    // dots alone, nothing or a control character, which must not reach the file system as they
    // are.
    for (const char16_t* pwsz : {u"Face", u"face", u"../../evil", u"a:b\\c", u"", u"..", u"\x01"}) {
        model.GetTextureLibrary()->AddTexture(pwsz, MakeTexture(2, 2));
    }
    SSystem::SFileInterface* pFile =
        OpenPath(dir / "m.xmlmdf", SSystem::SFILE_OPEN_CREATE | SSystem::SFILE_OPEN_WRITE);
    ASSERT_NE(pFile, nullptr);
    S3DStdXMLModelSaver saver;
    EXPECT_EQ(saver.SaveModel(pFile, &model), 0);
    // Deleting the file closes it, so the document is complete before the directory is listed and
    // the text read back.
    delete pFile;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives entries in no fixed order. Sorting by byte puts '.' before '_'
    // and both before letters, which is the order of the expected list.
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = {
        ".._.._evil.zri", "_.zri", "__.zri", "a_b_c.zri", "face.zri", "face1.zri", "m.xmlmdf"};
    EXPECT_EQ(names, expected);
    // Two levels above the temporary directory is where "../../evil" would end up if the name were
    // used as a path.
    EXPECT_FALSE(std::filesystem::exists(dir.Path().parent_path().parent_path() / "evil.zri"));
    S3DModelBuffer again;
    std::ifstream in(dir / "m.xmlmdf", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The id keeps the texture's own spelling and only the source is lowered and numbered: "Face"
    // gets face.zri, and "face", added after it, gets face1.zri.
    EXPECT_NE(text.find("id=\"Face\" mime=\"image/x-zri\" src=\"face.zri\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("id=\"face\" mime=\"image/x-zri\" src=\"face1.zri\""), std::string::npos);
    // The copy is written into the same directory because the sources in the text are file names
    // without a path.
    ASSERT_EQ(LoadXmlFile(again, dir / "m2.xmlmdf", text), 0);
    EXPECT_NE(again.GetTextureLibrary()->FindTexture(u"../../evil", true), nullptr);
}

// ------------------------------------------------------------ meshes

std::string Mesh(const std::string& tag, const std::string& attributes, const std::string& body) {
    // Puts material "m" in front of the given attributes, so a document built with this needs
    // kMaterials as well. A case that wants another material has to spell its element out.
    return "<" + tag + " material=\"m\" " + attributes + ">" + body + "</" + tag + ">";
}

TEST(ModelXmlMeshes, KindsCountsAndFailures) {
    struct Case {
        // The type and the index count are checked only when the expected result is 0; rows that
        // fail carry zeros there.
        std::string m_mesh;
        int m_nResult;
        uint32_t m_nType;
        uint32_t m_nIndices;
    };
    const std::string tri = "<vertex>0 0 0 1 0 0 0 1 0</vertex>";
    // Indices needed are polygons times 3 for triangles, 2 for lines and 1 for points, and surplus
    // ones are dropped: 10 points keep 10 of the 15 given. A strip has no indices and needs
    // polygons + 2 vertices, so 3 polygons pass with 5 and fail with 4. A primitive without a type
    // is a triangle list, type 4. The last rows have a negative count, one just above 2^24, and
    // 4000000000 polygons, whose index count does not fit in 32 bits.
    const Case cases[] = {
        {Mesh("primitive", "polygons=\"1\" vertics=\"3\"",
              tri + "<indexed_list>0 1 2</indexed_list>"),
         0, 4, 3},
        {Mesh("primitive", "polygons=\"10\" vertics=\"3\" primitive_type=\"point\"",
              tri + "<indexed_list>0 1 2 0 1 2 0 1 2 0 1 2 0 1 2</indexed_list>"),
         0, 0, 10},
        {Mesh("primitive", "polygons=\"1\" vertics=\"3\" primitive_type=\"line\"",
              tri + "<indexed_list>0 1</indexed_list>"),
         0, 2, 2},
        {Mesh("triangle_strip", "polygons=\"3\" vertics=\"5\"", ""), 0, 5, 0},
        {Mesh("triangle_strip", "polygons=\"3\" vertics=\"4\"", ""), 1, 0, 0},
        {Mesh("indexed_triangle_list", "polygons=\"1\" vertics=\"3\"", tri), 1, 0, 0},
        {Mesh("indexed_triangle_list", "polygons=\"1\" vertics=\"3\"",
              tri + "<indexed_list></indexed_list>"),
         1, 0, 0},
        {"<primitive material=\"other\" polygons=\"1\" vertics=\"3\"><indexed_list>0 1 "
         "2</indexed_list></primitive>",
         1, 0, 0},
        // counts that ask for memory the file does not describe
        {Mesh("indexed_triangle_list", "polygons=\"1\" vertics=\"-3\"",
              "<indexed_list>0 1 2</indexed_list>"),
         1, 0, 0},
        {Mesh("indexed_triangle_list", "polygons=\"1\" vertics=\"16777217\"",
              "<indexed_list>0 1 2</indexed_list>"),
         1, 0, 0},
        {Mesh("indexed_triangle_list", "polygons=\"4000000000\" vertics=\"3\"",
              "<indexed_list>0 1 2</indexed_list>"),
         1, 0, 0},
    };
    for (const Case& c : cases) {
        S3DModelBuffer model;
        EXPECT_EQ(
            LoadXml(model, Model(std::string(kMaterials) + "<meshs>" + c.m_mesh + "</meshs>")),
            c.m_nResult)
            << c.m_mesh;
        if (c.m_nResult != 0) {
            // A mesh that fails must leave no half-built record behind.
            EXPECT_EQ(model.GetMeshCount(), 0u);
            continue;
        }
        ASSERT_EQ(model.GetMeshCount(), 1u) << c.m_mesh;
        EXPECT_EQ(model.GetMeshRecord(0)->m_primitiveType, c.m_nType) << c.m_mesh;
        EXPECT_EQ(model.GetMeshRecord(0)->m_indices.GetLength(), c.m_nIndices) << c.m_mesh;
    }
}

TEST(ModelXmlMeshes, SubListsDensityColoursAndShortLists) {
    S3DModelBuffer model;
    ASSERT_EQ(LoadXml(model, Model(std::string(kMaterials) + "<meshs>" +
                                   Mesh("indexed_triangle_list",
                                        "polygons=\"3\" vertics=\"4\" sub_mesh_density=\"2.5\"",
                                        "<vertex>1 2 3 4</vertex><normal>0 0 1</normal>"
                                        "<color_map>FF8000 000010 ff00ff00</color_map>"
                                        "<indexed_list>0 1 2 1 2 3 0 2 3</indexed_list>"
                                        "<indexed_list2>0 1 2 1 2 3 0</indexed_list2>"
                                        "<indexed_list3></indexed_list3>") +
                                   "</meshs>")),
              0);
    const S3DModelBuffer::MeshRecord* r = model.GetMeshRecord(0);
    ASSERT_NE(r, nullptr);
    // The second list has seven indices. Only whole triangles count, so it holds two and the
    // seventh index is dropped.
    EXPECT_EQ(r->m_subTriangleCounts[1], 2u);
    // An empty sub-list is simply zero triangles, while an empty "indexed_list" fails the load.
    EXPECT_EQ(r->m_subTriangleCounts[2], 0u);
    EXPECT_FLOAT_EQ(r->m_density, 2.5f);
    // values a short list does not give are 0
    EXPECT_EQ(model.m_vertices[r->m_firstVertex + 1].x, 4.0f);
    // Positions are read three to a vertex: "1 2 3 4" fills vertex 0 with 1 2 3 and gives vertex 1
    // an x of 4. Its y and everything after it stay zero.
    EXPECT_EQ(model.m_vertices[r->m_firstVertex + 1].y, 0.0f);
    EXPECT_EQ(model.m_normals[r->m_firstNormal + 3].z, 0.0f);
    // Colours come in pairs for each vertex, first the multiplier, then the addend. Three values
    // therefore fill vertex 0 and half of vertex 1, and the array still has an entry for each of
    // the four vertices.
    ASSERT_EQ(r->m_colors.GetLength(), 4u);
    EXPECT_EQ(r->m_colors[0].m_rgbMul, 0xFF8000u);
    EXPECT_EQ(r->m_colors[0].m_rgbAdd, 0x10u);
    EXPECT_EQ(r->m_colors[1].m_rgbMul, 0xFF00FF00u);
    EXPECT_EQ(r->m_colors[1].m_rgbAdd, 0u);
    const std::string text = SaveXml(model);
    // Colours are written with six hex digits, so the top byte of FF00FF00 is lost and the entry
    // reads 00FF00.
    EXPECT_NE(text.find("FF8000 000010 00FF00 000000 "), std::string::npos) << text;
    // White space at the end of a list is written as a character reference, &#10; for the newline
    // after a full line and &#32; for a space after an unfinished one.
    EXPECT_NE(text.find("0 1 2 1 2 3 0 2 3&#10;"), std::string::npos);
    EXPECT_NE(text.find("<indexed_list2>0 1 2 1 2 3&#32;</indexed_list2>"), std::string::npos);
    // A sub-list without triangles is left out of the file.
    EXPECT_EQ(text.find("indexed_list3"), std::string::npos);
}

TEST(ModelXmlMeshes, TypesAndMaterialsAsWritten) {
    // The parent is declared before the models that use its library, so it is destroyed after
    // them.
    S3DModelBuffer parent;
    auto* pForeign = new S3DMaterial();
    parent.GetMaterialLibrary()->AddMaterial(u"p", pForeign);
    S3DModelBuffer model;
    model.GetMaterialLibrary()->SetParent(parent.GetMaterialLibrary());
    auto* pOwn = new S3DMaterial();
    model.GetMaterialLibrary()->AddMaterial(u"m", pOwn);
    const S3DFloatVector4 v[3] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}};
    const uint32_t indices[6] = {0, 1, 1, 2, 2, 0};
    // The three calls differ in type: 1, 3 and 0. Types 1 and 3 are saved without "primitive_type"
    // and so come back as 4, the type a primitive has when the attribute is absent. Only type 0 is
    // named in the file, as "point", and keeps its type.
    model.AddIndexedPrimitiveList(pOwn, 0, 1, 3, 3, v, v, nullptr, nullptr, indices);
    model.AddIndexedPrimitiveList(pOwn, 0, 3, 6, 3, v, v, nullptr, nullptr, indices);
    model.AddIndexedPrimitiveList(pOwn, 0, 0, 3, 3, v, v, nullptr, nullptr, indices);
    const std::string text = SaveXml(model);
    // The first and the last match are at the same place, so the attribute occurs at most once;
    // the next check rules out that it is missing.
    EXPECT_EQ(text.find("primitive_type"), text.rfind("primitive_type")) << "only the points";
    EXPECT_NE(text.find("primitive_type=\"point\""), std::string::npos);
    S3DModelBuffer again;
    ASSERT_EQ(LoadXml(again, text), 0);
    ASSERT_EQ(again.GetMeshCount(), 3u);
    EXPECT_EQ(again.GetMeshRecord(0)->m_primitiveType, 4u);
    EXPECT_EQ(again.GetMeshRecord(1)->m_primitiveType, 4u);
    EXPECT_EQ(again.GetMeshRecord(2)->m_primitiveType, 0u);
    EXPECT_EQ(again.GetMeshRecord(2)->m_indices.GetLength(), 3u) << "a point list comes back";
    // a material of the parent only is written without "material" and the
    // file then fails to read
    S3DModelBuffer child;
    child.GetMaterialLibrary()->SetParent(parent.GetMaterialLibrary());
    // The child uses the material straight from its parent's library without adding it to its own.
    // The saver writes names from the model's own library only, so this mesh loses its reference.
    child.AddIndexedPrimitiveList(pForeign, 0, 4, 3, 3, v, v, nullptr, nullptr, indices);
    const std::string foreign = SaveXml(child);
    EXPECT_EQ(foreign.find("material=\""), std::string::npos);
    S3DModelBuffer fails;
    EXPECT_EQ(LoadXml(fails, foreign), 1);
}

TEST(ModelXmlMeshes, GroupsAndMorphs) {
    const std::string tri =
        Mesh("indexed_triangle_list", "polygons=\"1\" vertics=\"3\"",
             "<vertex>0 0 0 1 0 0 0 1 0</vertex><indexed_list>0 1 2</indexed_list>");
    S3DModelBuffer model;
    // Of the list "0 0 5 -1 4294967296 1" only 0 and 1 name meshes. The repeated 0 counts once, 5
    // is past the end, -1 is negative, and 4294967296 is 2^32, which cut to 32 bits would look
    // like mesh 0. None of these fails the load.
    ASSERT_EQ(LoadXml(model,
                      Model(std::string(kMaterials) + "<meshs>" + tri + tri + "</meshs>" +
                            "<mesh_group><group_item id=\"g\" first_mesh=\"1\" mesh_count=\"1\" "
                            "center_x=\"0.5\"/><group_item id=\"g\" mesh_count=\"2\"/>"
                            "<group_item/></mesh_group>"
                            "<morph_meshs><mesh id=\"twice\" vertics=\"3\"><vertex>1 2 3</vertex>"
                            "<weight_map>0.5</weight_map><rel_mesh>0 0 5 -1 4294967296 1</rel_mesh>"
                            "</mesh><mesh id=\"alone\" vertics=\"2\"/><mesh id=\"huge\" "
                            "vertics=\"99999999999\"/><mesh vertics=\"1\"/></morph_meshs>")),
              0);
    auto* pGroups = model.GetMeshGroups();
    // The third group_item has no id and is skipped, so two groups with the same id remain. Both
    // are kept side by side.
    ASSERT_EQ(pGroups->GetLength(), 2u);
    // the later one before the earlier
    EXPECT_EQ(pGroups->GetAt(0)->m_value->m_meshCount, 2u);
    EXPECT_EQ(pGroups->GetAt(1)->m_value->m_firstMesh, 1u);
    EXPECT_EQ(pGroups->GetAt(1)->m_value->m_center[0], 0.5);
    // mesh 0, listed twice, takes the morph once
    EXPECT_EQ(model.GetMeshRecord(0)->m_morphNames.GetLength(), 1u);
    EXPECT_EQ(model.GetMeshRecord(1)->m_morphNames.GetLength(), 1u);
    // The morph with 99999999999 vertices and the one without an id are left out while the load
    // still returns 0. An ordinary mesh with a count that is too large fails the whole load.
    ASSERT_EQ(model.m_morphMeshes.GetLength(), 2u);
    const auto* pTwice = model.m_morphMeshes.Lookup(u"twice");
    // The arrays are sized by "vertics", not by the numbers given: one position and one weight are
    // read, and vertices 1 and 2 are zero.
    ASSERT_EQ(pTwice->m_positions.GetLength(), 3u);
    EXPECT_EQ(pTwice->m_positions[0].z, 3.0f);
    EXPECT_EQ(pTwice->m_positions[1].x, 0.0f);
    ASSERT_EQ(pTwice->m_weights.GetLength(), 3u);
    EXPECT_EQ(pTwice->m_weights[1], 0.0f);
    const std::string text = SaveXml(model);
    // The list is built from the morph names held by the meshes, so it comes back in mesh order
    // without the repeated and unknown numbers of the source.
    EXPECT_NE(text.find("<rel_mesh>0 1&#32;</rel_mesh>"), std::string::npos) << text;
    EXPECT_NE(text.find("<rel_mesh/>"), std::string::npos) << "the unreferenced morph";
    S3DModelBuffer again;
    ASSERT_EQ(LoadXml(again, text), 0);
    EXPECT_EQ(again.GetMeshGroups()->GetLength(), 2u);
    EXPECT_EQ(again.m_morphMeshes.Lookup(u"twice")->m_weights[0], 0.5f);
}

// ------------------------------------------------------------ bones

// Meshes of 40, 10, 50 and 20 vertices: their first vertices are 0, 40, 50
// and 100.
std::string FourMeshes() {
    // A mesh starts where the one before it ends: 40, then 40 + 10 = 50, then 50 + 50 = 100. The
    // meshes name material "m", so the document must include kMaterials. They give one normal and
    // no positions; the missing values are filled with zeros.
    std::string text = "<meshs>";
    for (int n : {40, 10, 50, 20}) {
        text += "<indexed_triangle_list material=\"m\" polygons=\"1\" vertics=\"" +
                std::to_string(n) +
                "\"><normal>0 0 1</normal><indexed_list>0 1 2</indexed_list>"
                "</indexed_triangle_list>";
    }
    return text + "</meshs>";
}

TEST(ModelXmlBones, PositionsFlagsMatricesAndMaterials) {
    S3DModelBuffer model;
    ASSERT_EQ(
        LoadXml(model, Model("<bones><bone id=\"root\"/>"
                             "<bone id=\"a\" parent=\"root\" flags=\"physics track_pos\" x=\"1\"/>"
                             "<bone id=\"b\" flags=\"physics,track_pos\"><original_matrix>2 0 0 0 "
                             "0 2 0 0 0 0 2 0 1 2 3 1</original_matrix>"
                             "<phys_material hardness=\"0.3\" ref_id=\"soft\"/>"
                             "<ik_parameter flags=\"max_bent\" max_bent=\"90\"/>"
                             "<phys_effecive_bones><effecive_bone bone=\"a\" weight=\"0.5\"/>"
                             "<effecive_bone/></phys_effecive_bones></bone>"
                             "<bone id=\"c\" flags=\"physics|track_pos|odd\"><original_matrix>2 0 "
                             "0 0 0 2 0 0 0 0 2 0 1 2 3</original_matrix></bone>"
                             "<bone id=\"\"/><bone id=\"lost\" parent=\"nobody\"/>"
                             // a cycle: each names the other
                             "<bone id=\"p\" parent=\"q\"/><bone id=\"q\" parent=\"p\"/>"
                             "<phys_material_palette><phys_material id=\"soft\" effect=\"0.25\"/>"
                             "<phys_material id=\"soft\" effect=\"0.75\"/><phys_material/>"
                             "</phys_material_palette></bones>")),
        0);
    // Eight bone elements are given and seven are kept, as the one with an empty id is dropped. A
    // bone with an unknown parent and the two bones of the cycle still count.
    EXPECT_EQ(model.m_bones.GetLength(), 7u);
    S3DModelBoneSpace* pRoot = model.FindBoneSpace(u"root");
    EXPECT_EQ(pRoot->m_position.x, 0.0);
    EXPECT_EQ(pRoot->m_handle.z, 0.0);
    // A bone without a "parent" attribute hangs below the model's root space, while "lost", whose
    // parent does not exist, has no owner at all.
    EXPECT_EQ(pRoot->GetOwnerSpace(), &model.m_rootSpace);
    S3DModelBoneSpace* a = model.FindBoneSpace(u"a");
    // 0x101 is "physics" (1) and "track_pos" (0x100) together. Spaces, commas and bars all
    // separate flags, and an unknown word such as "odd" is ignored.
    EXPECT_EQ(a->m_boneFlags, 0x101u);
    EXPECT_EQ(a->GetOwnerSpace(), pRoot);
    EXPECT_EQ(a->m_position.x, 1.0);
    S3DModelBoneSpace* b = model.FindBoneSpace(u"b");
    // The extra 0x200 is in no flag list. It is set because the bone has an "original_matrix"
    // element.
    EXPECT_EQ(b->m_boneFlags, 0x301u);
    EXPECT_EQ(b->m_authoredMatrix[13], 2.0f);
    const S3DBonePhysicsMaterial defaults;
    EXPECT_DOUBLE_EQ(b->m_physMaterial.m_hardness, 0.3);
    // The element gives only the hardness. The attributes it leaves out keep the values of a
    // freshly made material and are not set to zero.
    EXPECT_EQ(b->m_physMaterial.m_attenuation, defaults.m_attenuation);
    EXPECT_EQ(b->m_physMaterial.m_limitedAngle, 120.0);
    EXPECT_EQ(b->m_physMaterialRef.CompareText(u"soft"), 0);
    EXPECT_EQ(b->m_ikFlags, 2u);
    EXPECT_EQ(b->m_maxBent, 90.0f);
    EXPECT_EQ(b->m_ikWeight, 1.0f) << "an absent attribute keeps the value";
    // The second effective bone has no attributes and is still added to the list.
    ASSERT_EQ(b->m_effectiveBones.GetLength(), 2u);
    EXPECT_EQ(b->m_effectiveBones.GetAt(0)->m_weight, 0.5);
    S3DModelBoneSpace* c = model.FindBoneSpace(u"c");
    EXPECT_EQ(c->m_boneFlags, 0x301u);
    // This matrix has only fifteen numbers, so the identity is stored in its place, yet the flag
    // for an authored matrix is set as for bone "b".
    EXPECT_EQ(c->m_authoredMatrix[0], 1.0f);
    EXPECT_EQ(c->m_authoredMatrix[13], 0.0f);
    EXPECT_EQ(model.FindBoneSpace(u"lost")->GetOwnerSpace(), nullptr);
    S3DModelBoneSpace* p = model.FindBoneSpace(u"p");
    S3DModelBoneSpace* q = model.FindBoneSpace(u"q");
    EXPECT_FALSE(p->GetOwnerSpace() == q && q->GetOwnerSpace() == p) << "no cycle";
    // A repeated palette id replaces the entry before it, so 0.75 wins over 0.25, unlike mesh
    // groups, which keep both. The entry without an id is stored under the empty name, which makes
    // two.
    ASSERT_EQ(model.m_physMaterials.GetLength(), 2u);
    EXPECT_DOUBLE_EQ(model.m_physMaterials.Lookup(u"soft")->m_material.m_effect, 0.75);
    EXPECT_NE(model.m_physMaterials.Lookup(u""), nullptr);
}

TEST(ModelXmlBones, WeightMapsMergeAndWriteBack) {
    // maps on the meshes at 100 (20 weights) and 40 (10 weights); a third
    // names no mesh
    std::string w20;
    std::string w10;
    // The two maps get different fractions, .5 and .25, and rising whole parts, so each weight
    // shows which map and which position it came from. These fractions are exact in the six
    // decimals that to_string prints.
    for (int i = 0; i < 20; ++i) {
        w20 += std::to_string(0.5 + i) + " ";
    }
    for (int i = 0; i < 10; ++i) {
        w10 += std::to_string(0.25 + i) + " ";
    }
    S3DModelBuffer model;
    ASSERT_EQ(LoadXml(model,
                      Model(std::string(kMaterials) + FourMeshes() +
                            "<bones><bone id=\"b\"><weight_maps>"
                            "<weight_map target_mesh=\"3\" count=\"20\" "
                            "inv_mesh_matrix=\"2 0 0 0 0 2 0 0 0 0 2 0 0 0 0 1\">" +
                            w20 + "</weight_map><weight_map target_mesh=\"1\" count=\"10\">" + w10 +
                            "</weight_map><weight_map target_mesh=\"7\" count=\"3\">1 1 "
                            "1</weight_map><weight_map target_mesh=\"1\"/>"
                            "</weight_maps></bone><bone id=\"none\"/>"
                            "<bone id=\"zero\"><weight_maps><weight_map count=\"2\">0 "
                            "0</weight_map></weight_maps></bone></bones>")),
              0);
    ASSERT_EQ(model.GetMeshRecord(3)->m_firstVertex, 100);
    ASSERT_EQ(model.GetMeshRecord(1)->m_firstVertex, 40);
    S3DModelBoneSpace* b = model.FindBoneSpace(u"b");
    // The bone keeps one run of weights over the model's vertices, from its first used vertex to
    // its last. Mesh 3 starts at 100 and has 20 vertices, so the run ends at 120.
    EXPECT_EQ(b->m_vertexWeights.GetFirst() + b->m_vertexWeights.GetLength(), 120u);
    ASSERT_EQ(b->m_weightMaps.GetLength(), 2u) << "the missing mesh adds no weight map";
    for (uint32_t k = 0; k < 2; ++k) {
        const S3DBoneWeightMap& map = b->m_weightMaps[k];
        // The order of the maps is not fixed here, so the matrix is matched by target mesh. The
        // map without "inv_mesh_matrix" gets the identity.
        EXPECT_EQ(map.m_invMeshMatrix[0], map.m_targetMesh == 3 ? 2.0f : 1.0f);
    }
    // First vertex and count are variables because GetValues may change them, so the count is
    // checked again afterwards. The 80 values from vertex 40 cover meshes 1, 2 and 3. The pointer
    // is used before ReleaseScratch and not after it.
    uint32_t nFirst = 40;
    uint32_t nCount = 80;
    const float* p = b->m_vertexWeights.GetValues(nFirst, nCount);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(nCount, 80u);
    EXPECT_FLOAT_EQ(p[0], 0.25f);
    EXPECT_FLOAT_EQ(p[9], 9.25f);
    // Values 10 to 59 are vertices 50 to 99, all of mesh 2, which has no map. The gap between the
    // two merged maps must read as zero.
    for (int i = 10; i < 60; ++i) {
        EXPECT_EQ(p[i], 0.0f) << i;
    }
    // Value 60 is vertex 40 + 60 = 100, the first of mesh 3.
    EXPECT_FLOAT_EQ(p[60], 0.5f);
    EXPECT_FLOAT_EQ(p[79], 19.5f);
    b->m_vertexWeights.ReleaseScratch();
    const std::string text = SaveXml(model);
    EXPECT_NE(text.find("target_mesh=\"1\""), std::string::npos);
    EXPECT_NE(text.find("inv_mesh_matrix=\"2.00000000 0.00000000"), std::string::npos);
    // the all-zero map is not written; bones without maps get an empty list
    EXPECT_EQ(text.find("count=\"2\""), std::string::npos);
    // This is for bone "none", which was read without any weight_maps element.
    EXPECT_NE(text.find("<weight_maps/>"), std::string::npos);
    S3DModelBuffer again;
    ASSERT_EQ(LoadXml(again, text), 0);
    S3DModelBoneSpace* b2 = again.FindBoneSpace(u"b");
    EXPECT_EQ(b2->m_weightMaps.GetLength(), 2u);
    // Set again because the earlier call may have changed both.
    nFirst = 40;
    nCount = 80;
    const float* p2 = b2->m_vertexWeights.GetValues(nFirst, nCount);
    ASSERT_NE(p2, nullptr);
    EXPECT_FLOAT_EQ(p2[0], 0.25f);
    EXPECT_FLOAT_EQ(p2[79], 19.5f);
    b2->m_vertexWeights.ReleaseScratch();
}

// Each bone's maps stand alone: a bone read after one with more, longer
// maps gets only its own weights and matrices.
TEST(ModelXmlBones, EachBoneKeepsOnlyItsOwnMaps) {
    std::string w20;
    for (int i = 0; i < 20; ++i) {
        w20 += std::to_string(1 + i) + " ";
    }
    S3DModelBuffer model;
    // Bone "a" comes first with two maps, a matrix of its own and more numbers than its second map
    // needs (20 for a count of 10). Whatever of this stayed in a shared buffer would show up in
    // "b", "c" or "d".
    ASSERT_EQ(LoadXml(model,
                      Model(std::string(kMaterials) + FourMeshes() +
                            "<bones><bone id=\"a\"><weight_maps>"
                            "<weight_map target_mesh=\"3\" count=\"20\" "
                            "inv_mesh_matrix=\"2 0 0 0 0 2 0 0 0 0 2 0 0 0 0 1\">" +
                            w20 + "</weight_map><weight_map target_mesh=\"1\" count=\"10\">" + w20 +
                            "</weight_map></weight_maps></bone>"
                            "<bone id=\"b\"><weight_maps><weight_map target_mesh=\"1\" "
                            "count=\"10\">0.5 0.25 0.125</weight_map></weight_maps></bone>"
                            "<bone id=\"c\"/>"
                            "<bone id=\"d\"><weight_maps><weight_map target_mesh=\"3\" "
                            "count=\"20\">7</weight_map></weight_maps></bone></bones>")),
              0);
    S3DModelBoneSpace* b = model.FindBoneSpace(u"b");
    ASSERT_EQ(b->m_weightMaps.GetLength(), 1u);
    EXPECT_EQ(b->m_weightMaps[0].m_targetMesh, 1u);
    // The map has no matrix of its own. It must be the identity and not the scale of 2 that was
    // read for bone "a".
    EXPECT_EQ(b->m_weightMaps[0].m_invMeshMatrix[0], 1.0f);
    uint32_t nFirst = 40;
    uint32_t nCount = 10;
    const float* p = b->m_vertexWeights.GetValues(nFirst, nCount);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(nCount, 10u);
    EXPECT_EQ(p[0], 0.5f);
    EXPECT_EQ(p[2], 0.125f);
    // Three weights are given for ten vertices and the rest must be zero. Values left over from
    // bone "a" would be 4, 5 and so on.
    for (int i = 3; i < 10; ++i) {
        EXPECT_EQ(p[i], 0.0f) << i;
    }
    b->m_vertexWeights.ReleaseScratch();
    EXPECT_EQ(model.FindBoneSpace(u"c")->m_weightMaps.GetLength(), 0u);
    S3DModelBoneSpace* d = model.FindBoneSpace(u"d");
    ASSERT_EQ(d->m_weightMaps.GetLength(), 1u);
    EXPECT_EQ(d->m_weightMaps[0].m_invMeshMatrix[0], 1.0f);
    nFirst = 100;
    nCount = 20;
    // Mesh 3 had all twenty weights set for bone "a". Here one number is given, so the other
    // nineteen must be zero.
    p = d->m_vertexWeights.GetValues(nFirst, nCount);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(nCount, 20u);
    EXPECT_EQ(p[0], 7.0f);
    for (int i = 1; i < 20; ++i) {
        EXPECT_EQ(p[i], 0.0f) << i;
    }
    d->m_vertexWeights.ReleaseScratch();
}

TEST(ModelXmlBones, PhysicsOnlySaveAndParameters) {
    S3DModelBuffer model;
    ASSERT_EQ(LoadXml(model, Model("<bones><bone id=\"spring\" flags=\"physics\" x=\"3\">"
                                   "<ik_parameter flags=\"min_bent bend_direction\" weight=\"0.5\" "
                                   "min_bent=\"10\" max_bent=\"100\" bend_dir_y=\"1\"/>"
                                   "<phys_material hardness=\"0.4\"/></bone>"
                                   "<bone id=\"plain\"/><phys_material_palette>"
                                   "<phys_material id=\"x\"/></phys_material_palette></bones>")),
              0);
    SXMLDocument section;
    section.SetNodeType(SXMLDocument::nodeElement);
    section.SetTag(u"bones");
    S3DStdXMLModelSaver saver;
    // With 1 as the last argument only bones with the physics flag are written, and without weight
    // maps. The palette is still written in full. The section must already be an element, as the
    // saver only fills it.
    saver.SaveBones(&section, &model, 1);
    SString text;
    section.ToString(text);
    const std::string written = Narrow(text);
    EXPECT_EQ(written.find("plain"), std::string::npos);
    EXPECT_EQ(written.find("weight_maps"), std::string::npos);
    EXPECT_NE(written.find("id=\"x\""), std::string::npos);
    // into a model whose bones exist: settings only
    S3DModelBuffer target;
    ASSERT_EQ(LoadXml(target, Model("<bones><bone id=\"spring\" x=\"7\"/></bones>")), 0);
    S3DStdXMLModelLoader loader;
    // A bone that the target model does not have. LoadBoneParameters must pass over it without
    // failing and without adding a bone.
    SXMLDocument* pUnknown = section.AppendChild(new SXMLDocument());
    pUnknown->SetNodeType(SXMLDocument::nodeElement);
    pUnknown->SetTag(u"bone");
    pUnknown->SetAttribute(u"id", u"unknown");
    pUnknown->SetAttribute(u"flags", u"physics");
    EXPECT_EQ(loader.LoadBoneParameters(&target, &section), 0);
    EXPECT_EQ(target.m_bones.GetLength(), 1u);
    S3DModelBoneSpace* s = target.FindBoneSpace(u"spring");
    EXPECT_EQ(s->m_position.x, 7.0) << "positions are not read";
    EXPECT_EQ(s->m_boneFlags, 1u);
    // The 5 is "min_bent" and "bend_direction" together. "max_bent" (2) is not among the flags,
    // yet its value of 100 is read, so flags and values are taken independently.
    EXPECT_EQ(s->m_ikFlags, 5u);
    EXPECT_EQ(s->m_ikWeight, 0.5f);
    EXPECT_EQ(s->m_minBent, 10.0f);
    EXPECT_EQ(s->m_maxBent, 100.0f);
    EXPECT_EQ(s->m_bendDirection[1], 1.0f);
    EXPECT_DOUBLE_EQ(s->m_physMaterial.m_hardness, 0.4);
    EXPECT_NE(target.m_physMaterials.Lookup(u"x"), nullptr);
}

TEST(ModelXmlBones, IkAndSettingsRoundTrip) {
    S3DModelBuffer model;
    ASSERT_EQ(LoadXml(model, Model("<bones><bone id=\"a\" x=\"0.25\" handle_y=\"2\" "
                                   "flags=\"no_collision\"><ik_parameter flags=\"min_bent "
                                   "bend_direction\" weight=\"0.125\" min_bent=\"15\" "
                                   "max_bent=\"150\" bend_dir_x=\"0.5\" bend_dir_z=\"-1\"/>"
                                   "<phys_material ex_flags1=\"8000000F\" ref_id=\"r\"/>"
                                   "</bone><bone id=\"b\" parent=\"a\"/></bones>")),
              0);
    // The first model is not checked by itself; all values below have gone through reading, saving
    // and reading again.
    S3DModelBuffer again;
    ASSERT_EQ(LoadXml(again, SaveXml(model)), 0);
    S3DModelBoneSpace* a = again.FindBoneSpace(u"a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->m_ikFlags, 5u);
    EXPECT_EQ(a->m_ikWeight, 0.125f);
    EXPECT_EQ(a->m_minBent, 15.0f);
    EXPECT_EQ(a->m_maxBent, 150.0f);
    EXPECT_EQ(a->m_bendDirection[0], 0.5f);
    EXPECT_EQ(a->m_bendDirection[2], -1.0f);
    EXPECT_EQ(a->m_boneFlags, 0x10u);
    EXPECT_EQ(a->m_position.x, 0.25);
    EXPECT_EQ(a->m_handle.y, 2.0);
    // The attribute is hexadecimal text, and the value has its top bit set, so it is lost if
    // either direction goes through a signed 32-bit number.
    EXPECT_EQ(a->m_physMaterial.m_exFlags1, 0x8000000Fu);
    EXPECT_EQ(a->m_physMaterialRef.CompareText(u"r"), 0);
    EXPECT_EQ(again.FindBoneSpace(u"b")->GetOwnerSpace(), a);
}

// ------------------------------------------------------------ whole files

// A model with a bit of everything the binary form keeps as well.
void FillModel(S3DModelBuffer& model) {
    auto* pMaterial = new S3DMaterial();
    model.GetMaterialLibrary()->AddMaterial(u"body", pMaterial);
    // Values such as 0.1f and 0.333f have no exact binary form. The nine significant digits of the
    // text form are enough to bring back the same float, and the comparison of binary files
    // depends on that.
    const S3DFloatVector4 v[4] = {{0, 0, 0, 0}, {1.5f, 0, 0, 0}, {0, 1, 0.1f, 0}, {1, 1, -2, 0}};
    const float uvs[8] = {0, 0, 1, 0, 0, 1, 0.333f, 1};
    S3DColorTransform colors[4];
    colors[2].m_rgbMul = 0x123456;
    const uint32_t indices[6] = {0, 1, 2, 2, 1, 3};
    model.AddIndexedTriangleList(pMaterial, 0, 2, 4, v, v, uvs, colors, indices);
    // The strip has no texture coordinates, colours or indices, so the saved files also cover a
    // mesh whose optional parts are absent.
    model.AddTriangleStrip(pMaterial, 0, 2, v, v, nullptr, nullptr);
    model.UpdateSubIndexedTriangleList(0, 1, 0, 1, indices);
    // The mesh refers to the morph by name. It must be the name under which the morph is added
    // below, and the morph's arrays have four entries to match the four vertices.
    model.GetMeshRecord(0)->m_morphNames.Add(new SString(u"blink"));
    auto* pMorph = new S3DModelBuffer::MorphMesh();
    pMorph->m_vertexCount = 4;
    pMorph->m_positions.SetCount(4);
    pMorph->m_positions[3].x = 7.0f;
    pMorph->m_weights.SetCount(4);
    pMorph->m_weights[1] = 0.1f;
    model.AddMorphMesh(u"blink", pMorph);
    auto* pGroup = new S3DModelBuffer::MeshGroup();
    pGroup->m_meshCount = 2;
    pGroup->m_center[1] = 0.1;
    s3dInsertBeforeEqual(*model.GetMeshGroups(), u"all", pGroup);
    auto* pMarker = new S3DModelMarker();
    pMarker->m_radius = 3.5f;
    model.GetMarkers()->SetAt(u"tip", pMarker);
    auto* pCloth = new S3DModelClothEntry();
    pCloth->m_meshUnit = 8.0f;
    model.GetClothEntries()->SetAt(u"cape", pCloth);
    model.m_scene.GetOrCreateElement(u"scene")->SetAttribute(u"fov", u"45");
    // two bones, the second weighting the first mesh, and a palette entry
    auto* pRoot = new S3DModelBoneSpace();
    pRoot->m_position = S3DVector(0.5, 1, 0);
    pRoot->m_boneFlags = S3DModelBoneSpace::boneFlagPhysics;
    s3dInsertBeforeEqual(model.m_bones, u"root", pRoot);
    // Listing a bone in m_bones and linking it into the tree of spaces are separate steps. The
    // root goes below the model's root space and the arm below the root, which is what gives the
    // arm its parent in the file.
    model.m_rootSpace.AddSpace(pRoot);
    auto* pArm = new S3DModelBoneSpace();
    pArm->m_handle = S3DVector(0, 2, 0);
    pArm->m_ikFlags = 2;
    pArm->m_maxBent = 90.0f;
    s3dInsertBeforeEqual(model.m_bones, u"arm", pArm);
    pRoot->AddSpace(pArm);
    const S3DModelBuffer::MeshRecord* pMesh = model.GetMeshRecord(0);
    const float weights[4] = {1.0f, 0.5f, 0.0f, 0.25f};
    pArm->SetVertexWeights(&model, uint32_t(pMesh->m_firstVertex), uint32_t(pMesh->m_firstNormal),
                           4, weights);
    // physics values that the attribute reader reads back to the bit (it
    // reads 0.95, a default, and 0.375 one unit in the last place off)
    S3DBonePhysicsMaterial soft;
    double* pReals = &soft.m_attenuation;
    for (int k = 0; k < 10; ++k) {
        // Gives 0.5, 1.0 and so on up to 5.0, all exact in binary and all different, so values
        // that change places are noticed.
        pReals[k] = 0.5 * (k + 1);
    }
    pRoot->m_physMaterial = soft;
    pArm->m_physMaterial = soft;
    // Changed after the copies for the two bones were made, so the palette entry differs from the
    // bones' own materials.
    soft.m_effect = 0.25;
    s3dSetPhysMaterial(model.m_physMaterials, u"soft", soft);
    model.BindBones();
    // a pose
    auto* pPose = new S3DModelPose();
    pPose->m_metaInfo.m_duration = 1000;
    auto* pJoint = new S3DModelPose::Joint();
    pJoint->m_rest.m_offset[1] = 0.5;
    // The joint has the name of a bone, "arm", and holds both a rest offset and an offset track
    // with one element.
    pJoint->m_offsetTrack.AddElement(S3DVector(1, 2, 3));
    pPose->AddJoint(u"arm", pJoint);
    model.GetPoseLibrary()->AddPose(u"wave", pPose);
}

TEST(ModelXmlFiles, XmlAndBinaryGiveEqualModels) {
    S3DModelBuffer model;
    FillModel(model);
    const std::string xml = SaveXml(model);
    MemoryFile binary;
    ASSERT_EQ(SaveTo(model, binary), 0);
    // the XML file read and saved in binary, and the binary file read and
    // saved in XML
    S3DModelBuffer fromXml;
    ASSERT_EQ(LoadXml(fromXml, xml), 0);
    MemoryFile binary2;
    ASSERT_EQ(SaveTo(fromXml, binary2), 0);
    // Not fatal, so that the loop still runs and reports where the files part. The loop stops at
    // the end of the shorter one.
    EXPECT_EQ(binary2.bytes.size(), binary.bytes.size());
    for (size_t i = 0; i < binary.bytes.size() && i < binary2.bytes.size(); ++i) {
        if (binary.bytes[i] != binary2.bytes[i]) {
            // Up to 48 bytes before the difference are printed, because names stored there help to
            // tell which part of the file it is in. Only the first difference is reported, since
            // later ones usually follow from it.
            ADD_FAILURE() << "first difference at " << i << ": "
                          << std::string(binary.bytes.begin() + (i > 48 ? i - 48 : 0),
                                         binary.bytes.begin() + i);
            break;
        }
    }
    // Saving what was just read must give the same text, so the XML form is stable after one pass.
    EXPECT_EQ(SaveXml(fromXml), xml);
    S3DModelBuffer fromBinary;
    ASSERT_EQ(LoadFrom(fromBinary, binary.bytes), 0);
    // The model that went through the binary form gives the same text too. Together with the byte
    // comparison this covers both directions between the forms.
    EXPECT_EQ(SaveXml(fromBinary), xml);
}

TEST(ModelXmlFiles, WrittenDocumentsAreWellFormedForXmllint) {
    // The shell returns a status other than zero when the program is not found, so the test is
    // skipped on machines without it.
    if (std::system("xmllint --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "xmllint is not installed";
    }
    S3DModelBuffer model;
    FillModel(model);
    // The name has the characters that must be escaped inside an attribute value; written raw,
    // they would make the document malformed.
    model.GetMaterialLibrary()->AddMaterial(u"a<b&\"c\"", new S3DMaterial());
    // Read on top of the filled model, this adds two bones and a palette entry to those already
    // there. The pose below then uses the new bone "b".
    ASSERT_EQ(LoadXml(model, Model("<bones><bone id=\"b\" flags=\"physics\"/><bone id=\"c\" "
                                   "parent=\"b\"/><phys_material_palette><phys_material "
                                   "id=\"x\"/></phys_material_palette></bones>")),
              0);
    auto* pPose = new S3DModelPose();
    pPose->AddJoint(u"b", new S3DModelPose::Joint());
    model.GetPoseLibrary()->AddPose(u"walk", pPose);
    qgx_test::TempDirectory dir;
    const std::string path = dir / "model.xmlmdf";
    std::ofstream(path, std::ios::binary) << SaveXml(model);
    // With --noout xmllint parses the file and prints no document. Its exit status is 0 when the
    // document is well formed.
    EXPECT_EQ(std::system(("xmllint --noout " + path).c_str()), 0);
}

// ------------------------------------------------------------ saving

// The XML form saved with the default image settings: the engine's own
// image type has no encoder, so the textures are written as PNG files
// (named ".png", typed "image/png") that load back; before, the save wrote
// an empty "skin.zri", returned 0 and the model could not be read.
TEST(ModelXmlSaving, DefaultSettingsFallBackToPng) {
    s3dRegisterModelFiles();
    FakeImageCodec png(u"image/png");
    qgx_test::TempDirectory dir;
    S3DModelBuffer model;
    model.GetTextureLibrary()->AddTexture(u"skin", MakeTexture(4, 3));
    SString path;
    path.AssignAnsi((dir / "m.xmlmdf").c_str());
    // The null image type asks for the default settings. This goes through the model's own
    // SaveModel, which picks the form by MIME type, and not through a saver set up by the test.
    ASSERT_EQ(model.SaveModel(path.GetText(), u"application/x-xmlmdf", nullptr), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "skin.zri"));
    ASSERT_TRUE(std::filesystem::exists(dir / "skin.png"));
    // The fake codec writes "IMG", the width and the height, five bytes in all, so the size shows
    // that the image was really encoded.
    EXPECT_EQ(std::filesystem::file_size(dir / "skin.png"), 5u);
    std::ifstream in(dir / "m.xmlmdf", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("id=\"skin\" mime=\"image/png\" src=\"skin.png\""), std::string::npos)
        << text;
    S3DModelBuffer again;
    ASSERT_EQ(again.LoadModel(path.GetText(), u"application/x-xmlmdf"), 0);
    MGLImageObject* pTexture = again.GetTextureLibrary()->FindTexture(u"skin", true);
    ASSERT_NE(pTexture, nullptr);
    MGLImageBufferInfo info;
    pTexture->GetImageInfo(&info);
    EXPECT_EQ(info.width, 4);
    EXPECT_EQ(info.height, 3);
    // a type of its own with an extension of its own is kept; one that no
    // encoder takes fails the save instead of leaving an empty file
    S3DStdXMLModelSaver jpeg;
    // No encoder for JPEG has been set up in this test, and the type is named explicitly, so the
    // saver must not change it to PNG.
    jpeg.SetImageMIMEType(u"image/jpeg", u"jpg", nullptr);
    SSystem::SFileInterface* pFile =
        OpenPath(dir / "j.xmlmdf", SSystem::SFILE_OPEN_CREATE | SSystem::SFILE_OPEN_WRITE);
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(jpeg.SaveModel(pFile, &model), 1);
    delete pFile;
    // with an encoder of the engine's own type, that type is used
    FakeImageCodec zri(u"image/x-zri");
    // A new directory, as the first one already holds a skin.png from the earlier save. The PNG
    // codec is still there, so the result shows that the engine's own type is preferred when both
    // can be encoded.
    qgx_test::TempDirectory other;
    path.AssignAnsi((other / "m.xmlmdf").c_str());
    ASSERT_EQ(model.SaveModel(path.GetText(), u"application/x-xmlmdf", nullptr), 0);
    EXPECT_TRUE(std::filesystem::exists(other / "skin.zri"));
    EXPECT_FALSE(std::filesystem::exists(other / "skin.png"));
}

// A save whose document the file does not take whole fails, as the binary
// saver's does: every cut of the document, and a full device.
TEST(ModelXmlSaving, ShortWriteFails) {
    S3DModelBuffer model;
    FillModel(model);
    const std::string full = SaveXml(model);
    ASSERT_GT(full.size(), 200u);
    // The cuts fall before the first byte, inside the XML declaration, further into the document
    // and one byte before its end. The last shows that even a single missing byte is noticed.
    for (uint64_t limit : {uint64_t{0}, uint64_t{10}, uint64_t{200}, uint64_t{full.size() - 1}}) {
        MemoryFile out;
        out.limit = limit;
        S3DStdXMLModelSaver saver;
        EXPECT_EQ(saver.SaveModel(&out, &model), 1) << limit;
    }
    MemoryFile exact;
    // A limit of exactly the full size must succeed, so the failures above come from the missing
    // bytes and not from having a limit.
    exact.limit = full.size();
    S3DStdXMLModelSaver saver;
    EXPECT_EQ(saver.SaveModel(&exact, &model), 0);
    // /dev/full is a Linux device that refuses all writes as if the disk had no space left. Where
    // it is missing or cannot be opened this part is left out.
    if (std::filesystem::exists("/dev/full")) {
        SSystem::SFileInterface* pFile = OpenPath("/dev/full", SSystem::SFILE_OPEN_WRITE);
        if (pFile != nullptr) {
            S3DStdXMLModelSaver onFull;
            EXPECT_EQ(onFull.SaveModel(pFile, &model), 1);
            delete pFile;
        }
    }
}

// An instance is saved with what it shows: the geometry of its source
// (positions, normals, texture coordinates, colours and indices), in both
// forms; it used to write zeroed positions and normals and no coordinates
// or indices.
TEST(ModelXmlSaving, AnInstanceSavesItsSourcesGeometry) {
    // Declared before the instance, so the source is destroyed after it.
    S3DModelBuffer source;
    FillModel(source);
    ASSERT_GT(source.GetMeshCount(), 0u);
    S3DModelBuffer instance;
    ASSERT_EQ(instance.CreateInstanceOf(&source), 0);
    // Cuts out the meshes section so that other differences between the two models do not matter.
    // It returns an empty string when the section is missing or written as an empty element.
    auto meshes = [](const std::string& text) {
        const size_t a = text.find("<meshs");
        const size_t b = text.find("</meshs>");
        return a != std::string::npos && b != std::string::npos ? text.substr(a, b - a)
                                                                : std::string();
    };
    const std::string expected = meshes(SaveXml(source));
    // Two empty strings would compare as equal, so the section must be there. The next two checks
    // make sure that it holds texture coordinates and indices, without which the comparison would
    // prove little.
    ASSERT_NE(expected, "");
    ASSERT_NE(expected.find("<uv_map>"), std::string::npos);
    ASSERT_NE(expected.find("<indexed_list>"), std::string::npos);
    EXPECT_EQ(meshes(SaveXml(instance)), expected);
    // the binary form of the instance, read back, has the same meshes
    MemoryFile binary;
    ASSERT_EQ(SaveTo(instance, binary), 0);
    S3DModelBuffer fromBinary;
    ASSERT_EQ(LoadFrom(fromBinary, binary.bytes), 0);
    EXPECT_EQ(meshes(SaveXml(fromBinary)), expected);
    // The source takes the same way through the binary form, so the records compared below differ
    // only in whether they were saved from the source or from the instance.
    MemoryFile sourceBinary;
    ASSERT_EQ(SaveTo(source, sourceBinary), 0);
    S3DModelBuffer fromSource;
    ASSERT_EQ(LoadFrom(fromSource, sourceBinary.bytes), 0);
    for (uint32_t i = 0; i < source.GetMeshCount(); ++i) {
        const auto* a = fromSource.GetMeshRecord(i);
        const auto* b = fromBinary.GetMeshRecord(i);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->m_uvs.GetLength(), b->m_uvs.GetLength()) << i;
        EXPECT_EQ(a->m_indices.GetLength(), b->m_indices.GetLength()) << i;
        for (uint32_t v = 0; v < a->m_vertexCount; ++v) {
            // Each model's own first vertex is added, since the comparison is by position within
            // the mesh and not within the whole model. Only x, y and z are compared.
            const S3DFloatVector4* p = fromSource.GetVertex(uint32_t(a->m_firstVertex) + v);
            const S3DFloatVector4* q = fromBinary.GetVertex(uint32_t(b->m_firstVertex) + v);
            ASSERT_NE(p, nullptr);
            ASSERT_NE(q, nullptr);
            EXPECT_EQ(p->x, q->x);
            EXPECT_EQ(p->y, q->y);
            EXPECT_EQ(p->z, q->z);
        }
    }
}

}  // namespace
