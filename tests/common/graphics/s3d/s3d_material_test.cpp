/*
 * Checks surface attributes and materials: their memory layout, their XML form, the texture slots
 * of the face and back sides, and the buffers attached to a material. Texture pointers are made-up
 * addresses that are compared but not followed, and StubReferencer translates between them and
 * names the way a texture library would. The XML tests write an attribute or material into an
 * SXMLDocument and read it back, with the expected losses worked out separately. Error texts are
 * caught by a CapturedDebugOutput, which has to exist before the call that prints them.
 */
#include "common/graphics/s3d/s3d_material.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/image/mgl_image.h"
#include "support/captured_debug_output.h"

using namespace MirelGL;
using SSystem::SString;
using SSystem::SXMLDocument;

namespace {

// A texture library of fixed names over fake image pointers.
class StubReferencer : public S3DTextureLibraryReferencer {
public:
    // m_names and m_images run in parallel: entry i of one belongs to entry i of the other. Tests
    // must fill both to the same length, because FindTexture takes an index found in the names and
    // uses it on the images without a check.
    std::vector<std::u16string> m_names;
    std::vector<MGLImageObject*> m_images;
    // Counts lookups, failed ones included, so a test can prove that an element was never looked
    // up.
    uint32_t m_nFinds = 0;

    // The first equal name wins and an unknown name gives null. The id must not be null, since it
    // is compared as a string.
    MGLImageObject* FindTexture(const char16_t* pwszId, bool) override {
        ++m_nFinds;
        for (size_t i = 0; i < m_names.size(); ++i) {
            if (m_names[i] == pwszId) {
                return m_images[i];
            }
        }
        return nullptr;
    }
    // The reverse of FindTexture, by pointer identity. The answer -1 means the library does not
    // know the image, and the material then falls back on the id it has stored.
    int32_t IndexOfTexture(MGLImageObject* pTexture) override {
        for (size_t i = 0; i < m_images.size(); ++i) {
            if (m_images[i] == pTexture) {
                return static_cast<int32_t>(i);
            }
        }
        return -1;
    }
    uint32_t GetTextureCount() override { return static_cast<uint32_t>(m_names.size()); }
    // The sign is tested before the cast to size_t, so the -1 from IndexOfTexture gives null
    // instead of a huge index.
    const char16_t* GetTextureName(int32_t n) override {
        return n >= 0 && static_cast<size_t>(n) < m_names.size() ? m_names[n].c_str() : nullptr;
    }
    MGLImageObject* GetTexture(int32_t n) override {
        return n >= 0 && static_cast<size_t>(n) < m_images.size() ? m_images[n] : nullptr;
    }
};

// Gives distinct addresses that must never be dereferenced: 1 gives 64 and 2 gives 128. An n of 0
// would give null, which a material takes for no texture.
MGLImageObject* FakeImage(uintptr_t n) {
    return reinterpret_cast<MGLImageObject*>(n * 64);
}

// A material buffer that counts its own destruction, to show who deletes it and how often. The
// counter is optional, but when given it must outlive the buffer.
class CountingBuffer : public S3DMaterialBuffer {
public:
    explicit CountingBuffer(uint32_t nKind, int* pDeleted = nullptr)
        : S3DMaterialBuffer(nKind), m_pDeleted(pDeleted) {}
    ~CountingBuffer() override {
        if (m_pDeleted != nullptr) {
            ++*m_pDeleted;
        }
    }
    // Clears the mark that the material's setters put on the buffer. The tests call it directly to
    // start again from an unmodified buffer.
    void RefreshBuffer(S3DMaterial*) override { m_bModified = false; }
    int* m_pDeleted;
};

// The length leaves out the terminating zero. A parse error is recorded as a test failure but the
// document is still returned, so callers that go on must allow for a missing child element.
std::unique_ptr<SXMLDocument> Parse(const char* pszText) {
    auto doc = std::make_unique<SXMLDocument>();
    EXPECT_EQ(doc->ReadBytes(reinterpret_cast<const uint8_t*>(pszText),
                             static_cast<uint32_t>(std::strlen(pszText))),
              0);
    return doc;
}

// An absent attribute comes back as a marker text, which keeps it apart from one that is present
// but empty. Both occur: ex_flags is written empty, while the flags of a texture may be left out.
std::u16string Attr(SXMLDocument* p, const char16_t* pwszName) {
    const SString* s = p->FindAttribute(pwszName);
    return s != nullptr ? std::u16string(s->GetText()) : u"<missing>";
}

}  // namespace

// Copies the first 30 words, 120 bytes, out of the structure, so moving, inserting or resizing a
// field shows up here even if its default stays the same.
TEST(S3DSurfaceAttribute, DefaultsAndLayout) {
    S3DSurfaceAttribute a;
    uint32_t w[30];
    std::memcpy(w, &a, sizeof(w));
    // flags, colours, the 1/256 strengths with deepness_pow 256, the toon
    // halves, white specular, border thickness 1, white back and rim lights.
    const float kHalf = 0.5f, kOne = 1.0f, kTenth = 0.1f;
    // The floats are compared by bit pattern, since the structure is read as integers: 0.5f is
    // 0x3F000000 and 1.0f is 0x3F800000.
    uint32_t half, one, tenth;
    std::memcpy(&half, &kHalf, 4);
    std::memcpy(&one, &kOne, 4);
    std::memcpy(&tenth, &kTenth, 4);
    const uint32_t expected[30] = {0,        0, 0xFFFFFF, 0, 0, 0,        0, 0, 0,     0,
                                   0,        0, 256,      0, 0, 0,        0, 0, half,  half,
                                   0xFFFFFF, 0, one,      0, 0, 0xFFFFFF, 0, 0, tenth, 0xFFFFFF};
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(w[i], expected[i]) << "word " << i;
    }
}

// Each value is written to text and read back. A value of 0 has a name of its own, no_shading,
// while a value made up only of unnamed bits gives an empty text.
TEST(S3DSurfaceAttribute, FlagTextsBothWays) {
    struct Case {
        uint64_t nFlags;
        const char16_t* pwszText;
    } cases[] = {
        {0x300000, u"hint_of_full_alpha hint_of_alpha"},
        {0, u"no_shading"},
        {0x10002, u"gouraud_shading single_side"},
        {0x8000000001000, u"texture_mapping app_extension4"},
        {0x1, u""},  // bits no name covers are dropped
    };
    for (const Case& c : cases) {
        S3DSurfaceAttribute a;
        a.nFlags = c.nFlags;
        SXMLDocument e;
        a.WriteXML(&e);
        EXPECT_EQ(Attr(&e, u"flags"), c.pwszText);
        EXPECT_EQ(Attr(&e, u"ex_flags"), u"");
        S3DSurfaceAttribute b;
        b.ReadXML(&e);
        // Bit 0 is the one unnamed bit in these cases, so it is masked from the expectation.
        // 0x8000000001000 has bit 51 set and would be cut off by a 32-bit field.
        EXPECT_EQ(b.nFlags, c.nFlags & ~uint64_t(1));
    }
    SXMLDocument e;
    // Comma, bar and blank all separate names, and unknown names are skipped without spoiling
    // their neighbours. 0x4 for phong_shading and 0x1000 for texture_mapping make 0x1004.
    e.SetAttribute(u"flags", u"phong_shading,texture_mapping|unknown");
    e.SetAttribute(u"ex_flags", u"rim_light back_light nothing");
    S3DSurfaceAttribute a;
    a.ReadXML(&e);
    EXPECT_EQ(a.nFlags, 0x1004u);
    EXPECT_EQ(a.nExFlags, 0x30u);
}

TEST(S3DSurfaceAttribute, ValueFormsAndDefaults) {
    SXMLDocument e;
    // Colours are hexadecimal without a prefix. Lower case is accepted, and the writer below gives
    // upper case.
    e.SetAttribute(u"color_mul", u"80ff");
    e.SetAttribute(u"ambient", u"-12");
    e.SetAttribute(u"diffusion", u"x");          // does not parse: default 0
    e.SetAttribute(u"specular", u"4294967296");  // does not fit: default 0
    e.SetAttribute(u"reflection", u"-1");        // unsigned: default 0
    e.SetAttribute(u"refraction", u"1.5e1");
    e.SetAttribute(u"rim_light_deepness", u"1e999");  // not finite: default 0.1
    S3DSurfaceAttribute a;
    // ReadXML replaces the whole attribute instead of merging into it, so the 7 set beforehand
    // must not survive an element that lacks this value.
    a.nDeepnessPow = 7;  // not in the element: back to its default
    a.ReadXML(&e);
    EXPECT_EQ(a.rgbColorMul, 0x80FFu);
    EXPECT_EQ(a.nAmbient, -12);
    EXPECT_EQ(a.nDiffusion, 0);
    EXPECT_EQ(a.nSpecular, 0);
    EXPECT_EQ(a.nReflection, 0u);
    EXPECT_EQ(a.rRefraction, 15.0f);
    EXPECT_EQ(a.rRimLightDeepness, 0.1f);
    EXPECT_EQ(a.nDeepnessPow, 256);

    SXMLDocument out;
    a.rRefraction = 0.000123456789f;
    a.WriteXML(&out);
    EXPECT_EQ(Attr(&out, u"color_mul"), u"80FF");
    EXPECT_EQ(Attr(&out, u"ambient"), u"-12");
    EXPECT_EQ(Attr(&out, u"refraction"), u"0.00012345679");  // nine digits, trailing zero dropped
    // 0.1f is not exactly one tenth, and nine digits show it.
    EXPECT_EQ(Attr(&out, u"rim_light_deepness"), u"0.100000001");
    S3DSurfaceAttribute b;
    b.ReadXML(&out);
    // Nine significant digits are enough to bring back any finite float exactly, which is why
    // plain equality can be asked for here.
    EXPECT_TRUE(b == a);
}

// Application factors start at 1 and parameters at 0 on both sides, so a texture set later without
// special values applies in full.
TEST(S3DMaterial, FreshMaterial) {
    S3DMaterial m;
    EXPECT_FALSE(m.IsEnabledBackSurfaceAttribute());
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(m.GetTextureApplication(i), 1.0f);
        EXPECT_EQ(m.GetBackTextureApplication(i), 1.0f);
        EXPECT_EQ(m.GetTextureParameter(i), 0.0f);
        EXPECT_EQ(m.GetBackTextureParameter(i), 0.0f);
        EXPECT_EQ(m.GetTexture(i), nullptr);
    }
    // Type 0 is asked for while no slot holds a texture. An empty slot must not count as a slot of
    // type 0.
    EXPECT_EQ(m.FindTextureSlot(0), -1);
    EXPECT_EQ(m.FindBackTextureSlot(0), -1);
    EXPECT_EQ(m.GetSubTextureZ(), 1024.0f);
    EXPECT_STREQ(m.GetClassName(), "MirelGL::S3DMaterial");
}

// Each side has five slots, 0 to 4. Writing past them is ignored, and a search looks only at slots
// that hold a texture.
TEST(S3DMaterial, SlotsAndFind) {
    S3DMaterial m;
    m.SetTexture(1, nullptr, s3dTextureNormal, 0.5f, 2.0f, u"empty");  // no texture: not found
    // The bits above the type belong to the caller. They are stored with the slot, 0x1202 in this
    // case, but the search ignores them and still finds the slot as a normal map.
    m.SetTexture(2, FakeImage(1), s3dTextureNormal | 0x1200, 0.5f, 2.0f, nullptr);
    m.SetTexture(3, FakeImage(2), s3dTextureNormal, 1.0f, 0.0f, u"second");
    m.SetBackTexture(4, FakeImage(3), s3dTextureAlpha, 0.25f, 3.0f, u"b");
    m.SetTexture(5, FakeImage(9), 0, 1.0f, 0.0f, u"out");  // out of range: nothing
    // Slot 1 has the type but no texture and slot 3 comes later, so the lowest slot with both a
    // texture and the right type is 2.
    EXPECT_EQ(m.FindTextureSlot(s3dTextureNormal), 2);
    EXPECT_EQ(m.FindBackTextureSlot(s3dTextureAlpha), 4);
    EXPECT_EQ(m.FindBackTextureSlot(s3dTextureNormal), -1);
    EXPECT_EQ(m.m_face.nTextureFlags[2], s3dTextureNormal | 0x1200u);
    EXPECT_TRUE(m.m_face.strTextureId[2].IsEmpty());
    EXPECT_EQ(m.GetTextureApplication(2), 0.5f);
    EXPECT_EQ(m.GetBackTextureParameter(4), 3.0f);
    EXPECT_EQ(m.GetTexture(5), nullptr);
    // Out of range gives 0, not the 1 that an unused slot would give.
    EXPECT_EQ(m.GetTextureApplication(7), 0.0f);
    EXPECT_EQ(m.GetBackTexture(4), FakeImage(3));
}

// Attached buffers hold data derived from the material, so a setter that changes the surface has
// to mark all of them as modified. The material owns them and deletes them with itself, hence the
// inner block.
TEST(S3DMaterial, SettersMarkAttachedBuffers) {
    int nDeleted = 0;
    {
        S3DMaterial m;
        auto* p1 = new CountingBuffer(1, &nDeleted);
        auto* p2 = new CountingBuffer(2, &nDeleted);
        m.AttachMaterialBuffer(p1);
        m.AttachMaterialBuffer(p2);
        EXPECT_EQ(m.FindMaterialBuffer(1), p1);
        EXPECT_EQ(m.FindMaterialBuffer(2), p2);
        EXPECT_EQ(m.FindMaterialBuffer(7), nullptr);
        EXPECT_EQ(m.m_pBuffers, p2);  // the newest at the head

        // Resets both marks before each setter. Without it the first setter would leave the marks
        // on and the later ones would pass untested.
        auto refresh = [&] {
            p1->RefreshBuffer(&m);
            p2->RefreshBuffer(&m);
        };
        const std::function<void()> setters[] = {
            [&] { m.SetTexture(0, FakeImage(1), 0, 1.0f, 0.0f, nullptr); },
            [&] { m.SetBackTexture(0, FakeImage(1), 0, 1.0f, 0.0f, nullptr); },
            [&] { m.SetSurfaceAttribute(S3DSurfaceAttribute()); },
            [&] { m.SetBackSurfaceAttribute(S3DSurfaceAttribute()); },
            [&] { m.EnableBackSurfaceAttribute(true); },
        };
        for (const auto& set : setters) {
            refresh();
            set();
            EXPECT_TRUE(p1->m_bModified);
            EXPECT_TRUE(p2->m_bModified);
        }
        refresh();
        // The sub texture depth is stored without marking the buffers, the one setter here that
        // does not ask for a refresh.
        m.SetSubTextureZ(5.0f);
        EXPECT_FALSE(p1->m_bModified);
        EXPECT_FALSE(p2->m_bModified);
        EXPECT_EQ(m.GetSubTextureZ(), 5.0f);
    }
    // Both buffers were deleted exactly once, by the destructor of the material.
    EXPECT_EQ(nDeleted, 2);
}

// Texture elements fill the slots in document order, whatever their type. The element named other
// takes no slot, so the lost texture lands in slot 2 and the second wood in slot 4.
TEST(S3DMaterial, ReadXMLTexturesAndBack) {
    StubReferencer ref;
    ref.m_names = {u"wood", u"bump"};
    ref.m_images = {FakeImage(1), FakeImage(2)};
    auto doc = Parse(
        "<material id='m'><face><attribute flags='phong_shading' color_mul='ff0000' "
        "diffusion='200'/>"
        "<texture id='wood' flags='main' apply='0.5' param1='2'/>"
        "<texture id='bump' flags='normal'/>"
        "<other/>"
        "<texture id='lost' flags='height'/>"
        "<texture flags='no such'/>"
        "<texture id='wood' flags='specular'/>"
        "<texture id='sixth'/><texture id='seventh'/>"
        "</face></material>");
    SXMLDocument* pMaterial = doc->GetChildElement(u"material");
    ASSERT_NE(pMaterial, nullptr);
    S3DMaterial m;
    EXPECT_EQ(m.ReadXML(pMaterial, &ref), 0);
    EXPECT_FALSE(m.IsEnabledBackSurfaceAttribute());
    EXPECT_EQ(m.m_face.attribute.nFlags, 4u);
    EXPECT_EQ(m.m_face.attribute.rgbColorMul, 0xFF0000u);
    EXPECT_EQ(m.m_face.attribute.nDiffusion, 200);
    // A name the library does not know leaves the texture null but keeps the id and the type, so
    // slot 2 can still be written out again. An element without an id takes up a slot as well.
    const MGLImageObject* textures[5] = {FakeImage(1), FakeImage(2), nullptr, nullptr,
                                         FakeImage(1)};
    // The unknown type name in slot 3 gives 0, the same value as main.
    const uint32_t flags[5] = {0, 2, 6, 0, 7};
    const char16_t* ids[5] = {u"wood", u"bump", u"lost", u"", u"wood"};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(m.GetTexture(i), textures[i]) << i;
        EXPECT_EQ(m.m_face.nTextureFlags[i], flags[i]) << i;
        EXPECT_EQ(std::u16string(m.m_face.strTextureId[i].GetText()), ids[i]) << i;
    }
    EXPECT_EQ(m.GetTextureApplication(0), 0.5f);
    EXPECT_EQ(m.GetTextureParameter(0), 2.0f);
    // The element has no apply attribute, so the factor falls back to 1.
    EXPECT_EQ(m.GetTextureApplication(1), 1.0f);
    // The sixth and seventh elements are not even looked up.
    EXPECT_EQ(ref.m_nFinds, 5u);
}

// A face element with an attribute inside is required. A back element is optional, but if it is
// present it needs an attribute too. Each failure prints one exact text and returns 1.
TEST(S3DMaterial, ReadXMLFailures) {
    struct Case {
        const char* pszXml;
        const char* pszMessage;
        int nResult;
        bool bBack;
    } cases[] = {
        {"<material/>", "not found <face> tag at <materials><material>.\n", 1, false},
        {"<material><face/></material>",
         "not found <attribute> tag at <materials><material><face>.\n", 1, false},
        {"<material><face><attribute flags='toon_shading'/></face><back/></material>",
         "not found <attribute> tag at <materials><material><back>.\n", 1, false},
        {"<material><face><attribute/></face><back><attribute flags='single_side'/>"
         "<texture id='t' flags='alpha'/></back></material>",
         "", 0, true},
    };
    for (const Case& c : cases) {
        QgxTest::CapturedDebugOutput output;
        auto doc = Parse(c.pszXml);
        S3DMaterial m;
        // No referencer is passed, and that is not an error: the last case names a texture and
        // still returns 0.
        EXPECT_EQ(m.ReadXML(doc->GetChildElement(u"material"), nullptr), c.nResult) << c.pszXml;
        EXPECT_EQ(output.Text(), c.pszMessage);
        // The back side is switched on only once its attribute has been read. In the third case
        // the back element is there, yet the side stays disabled.
        EXPECT_EQ(m.IsEnabledBackSurfaceAttribute(), c.bBack);
    }
    // What was read before the missing back attribute stays.
    auto doc = Parse(cases[2].pszXml);
    S3DMaterial m;
    QgxTest::CapturedDebugOutput output;
    m.ReadXML(doc->GetChildElement(u"material"), nullptr);
    // 8 is toon_shading from the face, so a caller that gets 1 must not assume that the material
    // is unchanged.
    EXPECT_EQ(m.m_face.attribute.nFlags, 8u);
}

// The id written is the library's name if the library knows the image, otherwise the stored id.
// Here the library knows only image 1.
TEST(S3DMaterial, WriteXMLNamesTexturesAndLosesType1) {
    StubReferencer ref;
    ref.m_names = {u"library name"};
    ref.m_images = {FakeImage(1)};
    S3DMaterial m;
    m.SetTexture(0, FakeImage(1), s3dTextureNormal, 0.25f, 1.0f, u"stored");
    m.SetTexture(1, FakeImage(5), s3dTextureSub, 1.0f, 0.0f, u"sub");
    // A slot with an id but no texture is still written. Slot 3 has neither and is left out, so
    // slot 4 becomes the fourth texture element.
    m.SetTexture(2, nullptr, s3dTextureHeight | 0x100, 1.0f, 0.0f, u"only id");
    m.SetTexture(4, FakeImage(6), s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    SXMLDocument e;
    e.SetTag(u"material");
    EXPECT_EQ(m.WriteXML(&e, &ref), 0);
    EXPECT_EQ(e.GetChildElement(u"back"), nullptr);
    SXMLDocument* pFace = e.GetChildElement(u"face");
    ASSERT_NE(pFace, nullptr);
    ASSERT_EQ(pFace->GetChildCount(), 5u);  // attribute and four textures
    EXPECT_EQ(pFace->GetChildAt(0)->GetTag(), u"attribute");
    SXMLDocument* t0 = pFace->GetChildAt(1);
    EXPECT_EQ(Attr(t0, u"id"), u"library name");
    EXPECT_EQ(Attr(t0, u"flags"), u"normal");
    EXPECT_EQ(Attr(t0, u"apply"), u"0.25");
    EXPECT_EQ(Attr(t0, u"param1"), u"1");
    EXPECT_EQ(Attr(pFace->GetChildAt(2), u"id"), u"sub");
    // Type 1 has no name in the text form. The attribute is left out instead of being written as a
    // number.
    EXPECT_EQ(Attr(pFace->GetChildAt(2), u"flags"), u"<missing>");
    // The whole value is looked up, caller bits included, so height combined with 0x100 matches no
    // name.
    EXPECT_EQ(Attr(pFace->GetChildAt(3), u"flags"), u"<missing>");  // caller bits
    // The library does not know image 6 and no id was stored. The slot is written all the same,
    // with an empty id.
    EXPECT_EQ(Attr(pFace->GetChildAt(4), u"id"), u"");
    EXPECT_EQ(Attr(pFace->GetChildAt(4), u"flags"), u"diffusion");

    S3DMaterial back;
    back.EnableBackSurfaceAttribute(true);
    back.SetBackTexture(0, nullptr, s3dTextureSub, 1.0f, 0.0f, u"t");
    // No tag is set here. ReadXML works on the children of the element it is given and does not
    // ask for its name.
    SXMLDocument e2;
    back.WriteXML(&e2, nullptr);
    S3DMaterial read;
    EXPECT_EQ(read.ReadXML(&e2, nullptr), 0);
    EXPECT_TRUE(read.IsEnabledBackSurfaceAttribute());
    EXPECT_EQ(read.m_back.nTextureFlags[0], 0u);  // type 1 comes back as type 0
    EXPECT_EQ(std::u16string(read.m_back.strTextureId[0].GetText()), u"t");
}

// Random materials written and read back are equal but for the losses of the
// form: types that have no name (1 and caller bits) and flag bits that no
// name covers.
TEST(S3DMaterial, RandomRoundTrip) {
    // The seed is fixed, so each run sees the same materials. Adding or moving a call to rng
    // changes all values drawn after it.
    std::mt19937 rng(59);
    StubReferencer ref;
    for (uintptr_t i = 1; i <= 4; ++i) {
        // Gives tex1 to tex4 for FakeImage(1) to FakeImage(4). The count starts at 1 because image
        // 0 would be a null pointer.
        ref.m_names.push_back(u"tex" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
        ref.m_images.push_back(FakeImage(i));
    }
    auto randomAttribute = [&] {
        S3DSurfaceAttribute a;
        uint32_t w[30];
        // All 30 words are filled at random and copied over the structure, which reaches all
        // fields but can also produce floats that are NaN or infinite.
        for (uint32_t& x : w) {
            x = rng();
        }
        std::memcpy(&a, w, sizeof(w));
        // Floats stay finite.
        float* reals[] = {&a.rRefraction,          &a.rShadeThreshold,   &a.rToonShadeThreshold,
                          &a.rToonShadeBrightness, &a.rBorderThicknessA, &a.rBorderThicknessB,
                          &a.rBackLight,           &a.rRimLight,         &a.rRimLightDeepness};
        // A number that is not finite reads back as its default, and a NaN is not even equal to
        // itself, so such values are replaced before the comparison.
        for (float* r : reals) {
            if (!std::isfinite(*r)) {
                *r = static_cast<float>(rng() % 1000) / 7.0f;
            }
        }
        return a;
    };
    // Takes the attribute by value and removes what the text form cannot carry. The mask for the
    // flags is gathered from the name table itself, up to its null terminator, so a newly named
    // flag needs no change here.
    auto expectedAttribute = [](S3DSurfaceAttribute a) {
        uint64_t nCovered = 0;
        for (const SSystem::NamedValue* p = g_s3dSurfaceFlagNames; p->m_pwszName; ++p) {
            nCovered |= static_cast<uint64_t>(p->m_nValue);
        }
        a.nFlags &= nCovered;
        a.nExFlags &= 0x37;
        return a;
    };
    for (int round = 0; round < 200; ++round) {
        S3DMaterial m(randomAttribute());
        const bool bBack = (rng() & 1) != 0;
        m.EnableBackSurfaceAttribute(bBack);
        // Set even if the back side is disabled. In that case the back is not written and the
        // comparison below leaves it out.
        m.SetBackSurfaceAttribute(randomAttribute());
        for (uint32_t side = 0; side < 2; ++side) {
            for (uint32_t i = 0; i < 5; ++i) {
                // Leaves about a third of the slots untouched, which makes the gaps that the
                // packing check needs.
                if (rng() % 3 == 0) {
                    continue;
                }
                // One time in four the flags are 32 random bits, which nearly always include
                // caller bits. Otherwise they are a plain type from 0 to 7.
                const uint32_t nFlags = rng() % 4 == 0 ? rng() : rng() % 8;
                MGLImageObject* pTexture = rng() % 2 ? FakeImage(1 + rng() % 4) : nullptr;
                // A texture from the library gets its id from there, so none is stored. Without a
                // texture the id is what keeps the slot from being dropped.
                const char16_t* pwszId = pTexture == nullptr ? u"loose" : nullptr;
                const float rApp = static_cast<float>(rng()) / 1e6f;
                const float rParam = -static_cast<float>(rng() % 100000) / 3.0f;
                if (side == 0) {
                    m.SetTexture(i, pTexture, nFlags, rApp, rParam, pwszId);
                } else {
                    m.SetBackTexture(i, pTexture, nFlags, rApp, rParam, pwszId);
                }
            }
        }
        SXMLDocument e;
        e.SetTag(u"material");
        m.WriteXML(&e, &ref);
        S3DMaterial r;
        ASSERT_EQ(r.ReadXML(&e, &ref), 0);
        EXPECT_TRUE(r.m_face.attribute == expectedAttribute(m.m_face.attribute));
        EXPECT_EQ(r.IsEnabledBackSurfaceAttribute(), bBack);
        const S3DMaterial::Side* sides[2][2] = {{&m.m_face, &r.m_face}, {&m.m_back, &r.m_back}};
        // Looks at the back side only when it was enabled, since a disabled side has nothing in
        // the document to compare with.
        for (uint32_t side = 0; side < (bBack ? 2u : 1u); ++side) {
            const S3DMaterial::Side& a = *sides[side][0];
            const S3DMaterial::Side& b = *sides[side][1];
            if (side == 1) {
                EXPECT_TRUE(b.attribute == expectedAttribute(a.attribute));
            }
            // Written slots are packed from 0 in slot order.
            uint32_t k = 0;
            // k runs over the slots as read and i over the slots as set. If only slots 1 and 3
            // were filled, they come back as 0 and 1.
            for (uint32_t i = 0; i < 5; ++i) {
                if (a.pTexture[i] == nullptr && a.strTextureId[i].IsEmpty()) {
                    continue;
                }
                EXPECT_EQ(b.pTexture[k], a.pTexture[i]);
                // Types 0 and 2 to 7 survive. Type 1 and anything above 7 come back as 0.
                const uint32_t nType =
                    a.nTextureFlags[i] <= 7 && a.nTextureFlags[i] != 1 ? a.nTextureFlags[i] : 0;
                EXPECT_EQ(b.nTextureFlags[k], nType);
                EXPECT_EQ(b.rApplication[k], a.rApplication[i]);
                EXPECT_EQ(b.rParameter[k], a.rParameter[i]);
                ++k;
            }
        }
    }
}

// The six materials form two groups of three that differ only in the single_side bit 0x10000.
TEST(S3DMaterial, StockMaterials) {
    S3DMaterial* const* p = S3DMaterial::m_defaultMaterials();
    const struct {
        uint64_t nFlags;
        // A multiply of 0 removes the incoming colour, so the added colour alone decides: white or
        // black. Multiply 0xFFFFFF with add 0 lets the colour through.
        uint32_t rgbMul, rgbAdd;
    } expected[6] = {{0x10002, 0, 0xFFFFFF}, {0x10002, 0, 0}, {0x10002, 0xFFFFFF, 0},
                     {0x2, 0, 0xFFFFFF},     {0x2, 0, 0},     {0x2, 0xFFFFFF, 0}};
    for (int i = 0; i < 6; ++i) {
        ASSERT_NE(p[i], nullptr);
        S3DSurfaceAttribute a;
        p[i]->GetSurfaceAttribute(&a);
        EXPECT_EQ(a.nFlags, expected[i].nFlags);
        EXPECT_EQ(a.rgbColorMul, expected[i].rgbMul);
        EXPECT_EQ(a.rgbColorAdd, expected[i].rgbAdd);
        EXPECT_EQ(a.nDiffusion, 256);
        EXPECT_EQ(a.nDeepnessPow, 256);
        EXPECT_FALSE(p[i]->IsEnabledBackSurfaceAttribute());
        EXPECT_EQ(p[i]->GetTexture(0), nullptr);
    }
    // A second call returns the same table, so callers may keep the pointers and compare them.
    EXPECT_EQ(S3DMaterial::m_defaultMaterials(), p);
}
