// The texture, material and pose libraries: lookups through parents and
// links, positions over the chain, ownership of entries, refused cycles,
// the materials' XML section.
#include "common/scene/model/s3d_model_library.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/scene/pose/s3d_model_pose.h"
#include "common/scene/s3d_resource_collector.h"
#include "common/system/s_xml_document.h"

using namespace MirelGL;

namespace {

// An image that tells when it is deleted.
class LibraryTrackedImage : public MGLImage {
public:
    // Passing no flag gives an image that is simply not tracked. LibraryFill relies on this, since
    // it needs distinct image pointers and not their fate.
    explicit LibraryTrackedImage(bool* pDeleted = nullptr) : m_pDeleted(pDeleted) {}
    ~LibraryTrackedImage() override {
        if (m_pDeleted != nullptr) {
            *m_pDeleted = true;
        }
    }

private:
    // Borrowed, not owned. The flag has to outlive the image, because the destructor writes
    // through this pointer whenever the owner lets the image go.
    bool* m_pDeleted;
};

// Unlike the tracked image, this class needs a real flag: the destructor writes through the
// pointer without a null check. The pose class below has the same precondition.
class LibraryTrackedMaterial : public S3DMaterial {
public:
    explicit LibraryTrackedMaterial(bool* pDeleted) : m_pDeleted(pDeleted) {}
    ~LibraryTrackedMaterial() override { *m_pDeleted = true; }

private:
    bool* m_pDeleted;
};

class LibraryTrackedPose : public S3DModelPose {
public:
    explicit LibraryTrackedPose(bool* pDeleted) : m_pDeleted(pDeleted) {}
    ~LibraryTrackedPose() override { *m_pDeleted = true; }

private:
    bool* m_pDeleted;
};

// Keeps the arguments of every CollectImage call in the order of the calls, so a test can check
// both which images were reported and their sequence. Objects are ignored.
class LibraryCollector : public S3DResourceCollector {
public:
    struct Entry {
        MGLImageObject* pImage;
        intptr_t nValue;
        intptr_t nReserved;
    };
    std::vector<Entry> m_images;
    void CollectImage(MGLImageObject* p, intptr_t n, intptr_t r) override {
        m_images.push_back({p, n, r});
    }
    void CollectObject(SSystem::SObject*, intptr_t, intptr_t) override {}
};

// Fills a library with n textures named prefix0, prefix1, ...; returns the
// images in table order (the names sort as they are numbered for n <= 10).
std::vector<MGLImageObject*> LibraryFill(S3DTextureLibrary& library, const std::u16string& prefix,
                                         int n) {
    // The pointers returned here are borrowed. The library owns the images once they are added, so
    // they must not be used after it is destroyed or has removed them.
    std::vector<MGLImageObject*> images;
    for (int i = 0; i < n; ++i) {
        auto* p = new LibraryTrackedImage();
        // The number is one character added to u'0', so i = 9 gives "9" but i = 10 would give ":".
        // A larger fill needs another way to build its names. The expected 0 is the success value
        // of AddTexture.
        EXPECT_EQ(library.AddTexture((prefix + char16_t(u'0' + i)).c_str(), p), 0);
        images.push_back(p);
    }
    return images;
}

}  // namespace

TEST(S3DModelLibrary, RuntimeClasses) {
    S3DTextureLibrary textures;
    S3DMaterialLibrary materials;
    S3DModelPoseLibrary poses;
    EXPECT_STREQ(textures.GetClassName(), "MirelGL::S3DTextureLibrary");
    EXPECT_STREQ(materials.GetClassName(), "MirelGL::S3DMaterialLibrary");
    EXPECT_STREQ(poses.GetClassName(), "MirelGL::S3DModelPoseLibrary");
    // Going through the base pointer makes the checks depend on the runtime class of the object,
    // not on the static type known to the compiler.
    for (SSystem::SObject* p :
         std::initializer_list<SSystem::SObject*>{&textures, &materials, &poses}) {
        EXPECT_TRUE(p->IsKindOf(&SSystem::SObject::m_RuntimeClass));
        EXPECT_TRUE(p->IsKindOf(&VSLObject::m_RuntimeClass));
        // A cast to a base class must give back the address of the object itself, while a cast to
        // an unrelated class gives null. Both sides are compared as plain addresses.
        EXPECT_EQ(p->DynamicCast(&SSystem::SObject::m_RuntimeClass), static_cast<void*>(p));
        EXPECT_EQ(p->DynamicCast(&S3DMaterial::m_RuntimeClass), nullptr);
    }
    EXPECT_FALSE(textures.IsKindOf(&S3DMaterialLibrary::m_RuntimeClass));
    // The material library is a sibling of the texture library, not a base or a derived class, so
    // the cast must fail although both share SObject and VSLObject.
    EXPECT_EQ(vslDynamicCast<S3DTextureLibrary>(static_cast<SSystem::SObject*>(&materials)),
              nullptr);
}

// For textures and poses the second argument set to true confines the search to the library's own
// table. Each entry here lives in the parent alone, so false finds it and true gives null.
TEST(S3DModelLibrary, LocalOnlyLookups) {
    S3DTextureLibrary parentTextures;
    S3DTextureLibrary textures;
    auto* pImage = new LibraryTrackedImage();
    parentTextures.AddTexture(u"skin", pImage);
    ASSERT_TRUE(textures.SetParent(&parentTextures));
    EXPECT_EQ(textures.FindTexture(u"skin", false), pImage);
    EXPECT_EQ(textures.FindTexture(u"skin", true), nullptr);
    EXPECT_EQ(textures.FindTexture(u"hair", false), nullptr);

    S3DModelPoseLibrary parentPoses;
    S3DModelPoseLibrary poses;
    auto* pPose = new S3DModelPose();
    parentPoses.AddPose(u"walk", pPose);
    poses.SetParent(&parentPoses);
    EXPECT_EQ(poses.FindPose(u"walk", false), pPose);
    EXPECT_EQ(poses.FindPose(u"walk", true), nullptr);
    // The reverse lookup, from pose to name, obeys the same switch as the lookup by name: the
    // parent's name for the pose is reachable with false and hidden with true.
    EXPECT_EQ(poses.FindPoseName(pPose, false), std::u16string(u"walk"));
    EXPECT_EQ(poses.FindPoseName(pPose, true), nullptr);

    // materials always search the parent, whatever the second argument
    S3DMaterialLibrary parentMaterials;
    S3DMaterialLibrary materials;
    auto* pMaterial = new S3DMaterial();
    parentMaterials.AddMaterial(u"metal", pMaterial);
    materials.SetParent(&parentMaterials);
    EXPECT_EQ(materials.FindMaterial(u"metal", true), pMaterial);
    EXPECT_EQ(materials.FindMaterial(u"metal"), pMaterial);
    // The index covers the library's own table alone. The material is reachable by name through
    // the parent, yet has no index here. IndexOfTexture differs: it numbers the parent and the
    // links too.
    EXPECT_EQ(materials.IndexOfMaterial(pMaterial), -1);
    EXPECT_EQ(parentMaterials.IndexOfMaterial(pMaterial), 0);
}

// Positions run through the library's own entries, then the parent's, then the link's. With 2, 3
// and 4 textures, own holds 0 to 1, the parent 2 to 4 and the link 5 to 8.
TEST(S3DModelLibrary, PositionsOverParentAndLinks) {
    S3DTextureLibrary own;
    S3DTextureLibrary parent;
    S3DTextureLibrary link;
    const auto ownImages = LibraryFill(own, u"o", 2);
    const auto parentImages = LibraryFill(parent, u"p", 3);
    const auto linkImages = LibraryFill(link, u"l", 4);
    ASSERT_TRUE(own.SetParent(&parent));
    ASSERT_TRUE(own.AddLink(&link));
    EXPECT_EQ(own.GetTextureCount(), 9u);
    std::vector<MGLImageObject*> all = ownImages;
    all.insert(all.end(), parentImages.begin(), parentImages.end());
    all.insert(all.end(), linkImages.begin(), linkImages.end());
    const char16_t* names[] = {u"o0", u"o1", u"p0", u"p1", u"p2", u"l0", u"l1", u"l2", u"l3"};
    // GetTexture, GetTextureName and IndexOfTexture must agree on one numbering, so each position
    // is checked in both directions.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(own.GetTexture(i), all[i]) << i;
        EXPECT_EQ(std::u16string(own.GetTextureName(i)), names[i]) << i;
        EXPECT_EQ(own.IndexOfTexture(all[i]), i) << i;
    }
    // The link starts at 2 + 3 = 5, so its second image stands at 6.
    EXPECT_EQ(own.IndexOfTexture(linkImages[1]), 6);
    EXPECT_EQ(own.GetTexture(6), linkImages[1]);
    // The last valid position is 8. One past the end and a negative position both give null
    // instead of reaching into a table.
    EXPECT_EQ(own.GetTexture(9), nullptr);
    EXPECT_EQ(own.GetTextureName(9), nullptr);
    EXPECT_EQ(own.GetTexture(-1), nullptr);
    // This image is added to no library, so it can live on the stack; an image given to AddTexture
    // must come from new, because the library deletes it.
    LibraryTrackedImage stranger;
    EXPECT_EQ(own.IndexOfTexture(&stranger), -1);
    // by name: own, then the parent, then the link
    EXPECT_EQ(own.FindTexture(u"l3", false), linkImages[3]);
    // A local lookup leaves out the links as well as the parent.
    EXPECT_EQ(own.FindTexture(u"l3", true), nullptr);

    LibraryCollector collector;
    // The enumeration visits the same nine images in the same order as the positions, and passes
    // the same two values with each of them.
    EXPECT_EQ(own.EnumerateTextures(&collector), 0);
    ASSERT_EQ(collector.m_images.size(), 9u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(collector.m_images[i].pImage, all[i]);
        EXPECT_EQ(collector.m_images[i].nValue, 10);
        EXPECT_EQ(collector.m_images[i].nReserved, 0);
    }
}

TEST(S3DModelLibrary, EqualNamesStandSideBySide) {
    S3DTextureLibrary textures;
    auto* pFirst = new LibraryTrackedImage();
    auto* pSecond = new LibraryTrackedImage();
    // The table is kept sorted by name, whatever the order of insertion. After the four calls it
    // reads a, b (pSecond), b (pFirst), c, so a repeated name neither replaces nor deletes the
    // earlier entry.
    textures.AddTexture(u"a", new LibraryTrackedImage());
    textures.AddTexture(u"b", pFirst);
    textures.AddTexture(u"c", new LibraryTrackedImage());
    textures.AddTexture(u"b", pSecond);
    ASSERT_EQ(textures.GetOwnCount(), 4u);
    EXPECT_EQ(textures.GetTexture(1), pSecond);  // the later one in front
    EXPECT_EQ(textures.GetTexture(2), pFirst);
    EXPECT_EQ(std::u16string(textures.GetTextureName(2)), u"b");
    // With two entries of one name the lookup must find one of them. Which one is deliberately
    // left open by this check.
    EXPECT_NE(textures.FindTexture(u"b", true), nullptr);

    S3DModelPoseLibrary poses;
    auto* pPose1 = new S3DModelPose();
    auto* pPose2 = new S3DModelPose();
    poses.AddPose(u"run", pPose1);
    poses.AddPose(u"run", pPose2);
    ASSERT_EQ(poses.m_poses.GetLength(), 2u);
    EXPECT_EQ(poses.m_poses.GetAt(0)->m_value, pPose2);
}

TEST(S3DModelLibrary, OwnershipOfEntries) {
    // The flags stand outside the inner block because the libraries delete their remaining entries
    // when that block ends, and the destructors then write to these flags.
    bool bImageDeleted = false;
    bool bOwnedDeleted = false;
    bool bReferencedDeleted = false;
    bool bPoseDeleted = false;
    auto* pReferenced = new LibraryTrackedMaterial(&bReferencedDeleted);
    {
        S3DTextureLibrary textures;
        textures.AddTexture(u"t", new LibraryTrackedImage(&bImageDeleted));
        // Removing an entry deletes its image at once, not when the library goes away.
        textures.RemoveTexture(u"t");
        EXPECT_TRUE(bImageDeleted);
        EXPECT_EQ(textures.GetOwnCount(), 0u);

        S3DMaterialLibrary materials;
        materials.AddMaterial(u"owned", new LibraryTrackedMaterial(&bOwnedDeleted));
        // A reference is listed and found like any other material but stays the caller's. It is
        // added second, yet gets index 0 because "borrowed" sorts before "owned".
        materials.AddMaterialReference(u"borrowed", pReferenced);
        EXPECT_EQ(materials.FindMaterial(u"borrowed"), pReferenced);
        EXPECT_EQ(materials.IndexOfMaterial(pReferenced), 0);

        S3DModelPoseLibrary poses;
        poses.AddPose(u"p", new LibraryTrackedPose(&bPoseDeleted));
        // Removing a name that is not in the table does nothing, and in particular leaves the
        // other entries alone.
        poses.RemovePose(u"nothing");
        EXPECT_FALSE(bPoseDeleted);
        poses.RemovePose(u"p");
        EXPECT_TRUE(bPoseDeleted);
    }
    EXPECT_TRUE(bOwnedDeleted);
    // The library's destructor deleted the owned material and spared the referenced one, so the
    // test must delete that one itself. If the library had deleted it too, this would be a double
    // delete.
    EXPECT_FALSE(bReferencedDeleted);
    delete pReferenced;
}

TEST(S3DModelLibrary, DestroyedParentAndLink) {
    S3DTextureLibrary child;
    LibraryFill(child, u"c", 2);
    auto pParent = std::make_unique<S3DTextureLibrary>();
    auto pLink = std::make_unique<S3DTextureLibrary>();
    LibraryFill(*pParent, u"p", 3);
    LibraryFill(*pLink, u"l", 1);
    child.SetParent(pParent.get());
    child.AddLink(pLink.get());
    // 2 own textures, 3 from the parent and 1 from the link.
    EXPECT_EQ(child.GetTextureCount(), 6u);
    EXPECT_NE(child.FindTexture(u"p1", false), nullptr);
    // Destroying a parent must clear the child's pointer to it, or the next lookup would follow a
    // dangling pointer. The child's own entries and its link remain, so the count falls from 6 to
    // 2 + 1 = 3.
    pParent.reset();
    EXPECT_EQ(child.GetParent(), nullptr);
    EXPECT_EQ(child.FindTexture(u"p1", false), nullptr);
    EXPECT_NE(child.FindTexture(u"c1", false), nullptr);
    EXPECT_EQ(child.GetTextureCount(), 3u);
    // Links are detached in the same way. Position 2, which the link's texture held a moment ago,
    // is then past the end.
    pLink.reset();
    EXPECT_EQ(child.GetTextureCount(), 2u);
    EXPECT_EQ(child.GetTexture(2), nullptr);

    S3DModelPoseLibrary poses;
    auto pPoseParent = std::make_unique<S3DModelPoseLibrary>();
    pPoseParent->AddPose(u"x", new S3DModelPose());
    poses.SetParent(pPoseParent.get());
    EXPECT_NE(poses.FindPose(u"x", false), nullptr);
    pPoseParent.reset();
    EXPECT_EQ(poses.FindPose(u"x", false), nullptr);
}

// A parent or link that would close a cycle is refused and nothing
// changes; without the check every lookup and count would recurse without
// end.
TEST(S3DModelLibrary, CyclesAreRefused) {
    S3DTextureLibrary a;
    S3DTextureLibrary b;
    S3DTextureLibrary c;
    LibraryFill(a, u"a", 1);
    EXPECT_FALSE(a.SetParent(&a));
    EXPECT_FALSE(a.AddLink(&a));
    ASSERT_TRUE(a.SetParent(&b));
    ASSERT_TRUE(b.AddLink(&c));
    // The check has to follow parents and links alike. Here b would close a -> b -> a; c as a
    // child of a would close a -> b -> c -> a through the link, and a link from c to b would close
    // b -> c -> b.
    EXPECT_FALSE(b.SetParent(&a));
    EXPECT_FALSE(c.SetParent(&a));
    EXPECT_FALSE(c.AddLink(&b));
    // A null link is refused, whereas a null parent is accepted further down as the way to clear
    // it.
    EXPECT_FALSE(b.AddLink(nullptr));
    EXPECT_EQ(b.GetParent(), nullptr);
    EXPECT_EQ(c.GetParent(), nullptr);
    EXPECT_EQ(c.GetLinkCount(), 0u);
    // Own entry of a plus none in b and c. That the count returns at all also shows that no
    // refused call left a cycle behind.
    EXPECT_EQ(a.GetTextureCount(), 1u);
    EXPECT_EQ(c.FindTexture(u"zz", false), nullptr);
    // a library below another twice over is not a cycle
    EXPECT_TRUE(a.AddLink(&c));
    EXPECT_EQ(a.GetLinkCount(), 1u);
    // null empties the parent
    EXPECT_TRUE(a.SetParent(nullptr));
    EXPECT_EQ(a.GetParent(), nullptr);

    S3DMaterialLibrary m1;
    S3DMaterialLibrary m2;
    ASSERT_TRUE(m1.SetParent(&m2));
    // A parent in one direction and a link in the other form a cycle too, in the material library
    // as well as in the pose library below.
    EXPECT_FALSE(m2.AddLink(&m1));
    EXPECT_EQ(m2.FindMaterial(u"none"), nullptr);
    S3DModelPoseLibrary p1;
    S3DModelPoseLibrary p2;
    ASSERT_TRUE(p1.AddLink(&p2));
    EXPECT_FALSE(p2.SetParent(&p1));
    EXPECT_EQ(p2.FindPose(u"none", false), nullptr);
}

TEST(S3DModelLibrary, MaterialsXml) {
    SSystem::SXMLDocument doc;
    const char text[] =
        "<materials>"
        "<material id=\"plain\"><face><attribute/></face></material>"
        "<material id=\"\"><face><attribute/></face></material>"
        "<material><face><attribute/></face></material>"
        "<material id=\"broken\"/>"
        "<other id=\"other\"><face><attribute/></face></other>"
        "<material id=\"textured\"><face><attribute/>"
        "<texture type=\"diffuse\" id=\"skin\"/></face></material>"
        "</materials>";
    // The size leaves out the terminating zero of the literal, which is not part of the XML.
    ASSERT_EQ(doc.ReadBytes(reinterpret_cast<const uint8_t*>(text), sizeof(text) - 1), 0);
    SSystem::SXMLDocument* pSection = doc.GetChildElement(u"materials");
    ASSERT_NE(pSection, nullptr);
    S3DTextureLibrary textures;
    auto* pSkin = new LibraryTrackedImage();
    textures.AddTexture(u"skin", pSkin);
    S3DMaterialLibrary materials;
    // Reading adds to the table and does not empty it first, so this entry has to survive. The
    // four entries expected are "kept", "plain", "broken" and "textured"; the element with another
    // tag is passed over.
    materials.AddMaterial(u"kept", new S3DMaterial());
    EXPECT_EQ(materials.ReadXML(pSection, &textures), 0);
    // empty and missing ids skipped; a material that fails to read stays
    ASSERT_EQ(materials.m_materials.GetLength(), 4u);
    EXPECT_NE(materials.FindMaterial(u"kept"), nullptr);
    EXPECT_NE(materials.FindMaterial(u"plain"), nullptr);
    EXPECT_NE(materials.FindMaterial(u"broken"), nullptr);
    EXPECT_EQ(materials.FindMaterial(u"other"), nullptr);
    S3DMaterial* pTextured = materials.FindMaterial(u"textured");
    ASSERT_NE(pTextured, nullptr);
    EXPECT_EQ(pTextured->GetTexture(0), pSkin);  // found through the referencer

    // written and read again
    SSystem::SXMLDocument written;
    // The caller prepares the element, with its node type and tag, and WriteXML adds one child for
    // each material.
    written.SetNodeType(SSystem::SXMLDocument::nodeElement);
    written.SetTag(u"materials");
    EXPECT_EQ(materials.WriteXML(&written, &textures), 0);
    ASSERT_EQ(written.GetChildCount(), 4u);
    // The children come in table order, which is sorted by name: broken, kept, plain, textured.
    // The entry that failed to read is written like the others, so reading back gives four again.
    EXPECT_EQ(std::u16string(written.GetChildAt(0)->GetAttribute(u"id").GetText()), u"broken");
    S3DMaterialLibrary again;
    again.ReadXML(&written, &textures);
    ASSERT_EQ(again.m_materials.GetLength(), 4u);
    S3DMaterial* pAgain = again.FindMaterial(u"textured");
    ASSERT_NE(pAgain, nullptr);
    // Both libraries resolve their ids through the same texture library, so the slots must hold
    // the very same image pointers, empty slots included.
    for (uint32_t i = 0; i < S3DMaterial::kTextureSlots; ++i) {
        EXPECT_EQ(pAgain->GetTexture(i), pTextured->GetTexture(i)) << i;
    }

    // an id that is empty as a text (a 0 unit first) is skipped too: the
    // table would hold it under the empty name, which is not written back
    SSystem::SXMLDocument zeroDoc;
    // The zero inside the id is why the length below comes from sizeof: strlen would stop there.
    // The letter after \0 must not be an octal digit, or it would become part of the escape.
    const char zeroText[] =
        "<materials><material id=\"\0m\"><face><attribute/></face></material></materials>";
    ASSERT_EQ(zeroDoc.ReadBytes(reinterpret_cast<const uint8_t*>(zeroText), sizeof(zeroText) - 1),
              0);
    // Makes sure the section was parsed. Otherwise the empty table at the end would prove nothing
    // about the id being skipped.
    ASSERT_NE(zeroDoc.GetChildElement(u"materials"), nullptr);
    S3DMaterialLibrary zero;
    zero.ReadXML(zeroDoc.GetChildElement(u"materials"), &textures);
    EXPECT_EQ(zero.m_materials.GetLength(), 0u);
}
