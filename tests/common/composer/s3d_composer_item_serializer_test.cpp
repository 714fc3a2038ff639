// The item serializer and the common item properties: the item element
// with styles, controllers and unknown children, the controller list, the
// event dispatch by callback flags, pose references, relative transforms,
// the seventeen common rows and "item_class", and a round trip of an item
// with sequencers of every kind.
#include "common/composer/s3d_composer_item_serializer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/composer/s3d_composer_common_serializer.h"
#include "common/composer/s3d_composer_step_sequencers.h"
#include "common/scene/pose/s3d_model_pose.h"
#include "common/scene/s3d_scene_item.h"
#include "s3d_composer_test_support.h"
#include "support/temp_directory.h"

using namespace MirelGL;
using composer_test::Narrow;
using SC = S3DSceneComposer;

namespace {

// Null means recording is off. A test points it at its own local vector and sets it back to null
// before that vector goes out of scope; a callback arriving later would otherwise push into a dead
// vector.
std::vector<std::string>* g_pItemLog = nullptr;

// Does nothing while no log is set, so tests that don't check call order can use the same recorder
// without preparing one.
void ItemLog(const std::string& s) {
    if (g_pItemLog != nullptr) {
        g_pItemLog->push_back(s);
    }
}

// A controller that records the events it is given, with a real and a
// text row.
class ItemRecorder : public SC::Controller {
public:
    // Row 0 is the real "speed" and row 1 the text "label". Both sequencers are created here
    // because the round trip calls GetSequencer(0) and GetSequencer(1) on a new recorder and uses
    // the results without a null check.
    ItemRecorder() : Controller(u"recorder") {
        AppendProperty(u"speed", SC::typeReal, 0, u"速さ", nullptr, 0.0, 1.0);
        AppendProperty(u"label", SC::typeString, 0, u"名前", nullptr, 0.0, 1.0);
        GetOrCreateSequencer(0);
        GetOrCreateSequencer(1);
    }
    // Delegates to the default constructor first, so a named recorder has the same rows and
    // sequencers as one made by the loader's factory. The name, flags and mask are then set over
    // it.
    ItemRecorder(const char* pszName, uint32_t nFlags, uint32_t nMask) : ItemRecorder() {
        SetName(composer_test::Wide(pszName).c_str());
        SetCallbackFlags(nFlags);
        SetLayerMask(nMask);
    }
    // Built from m_strId at each call, so the log shows the id the controller has at that moment,
    // including one read from XML.
    std::string Tag() const { return Narrow(m_strId.GetText()); }
    // Logs before it removes anything, so a removal shows up as the caller's "layer" line followed
    // by the victim's "detach" line.
    void OnLayerPass(S3DScene*, int32_t nLayer, SC::ItemSerializer*) override {
        ItemLog("layer " + Tag() + " " + std::to_string(nLayer));
        // Removes another controller of the same owner from inside the dispatcher's walk. Both
        // pointers must be set: a recorder without a victim just logs.
        if (m_pVictim != nullptr && m_pOwner != nullptr) {
            // The index is looked up at the moment of removal, because DetachController and
            // DeleteController take a place in the list and earlier edits may have moved the
            // victim.
            const int32_t i = m_pOwner->IndexOfController(m_pVictim);
            if (m_bDetach) {
                // Detaching hands ownership back, so the victim is kept in m_pDetached. It stays
                // allocated until this recorder is destroyed, while the other branch frees it in
                // the middle of the walk.
                m_pDetached.reset(m_pOwner->DetachController(i));
            } else {
                m_pOwner->DeleteController(i);
            }
            // Cleared in both branches. After a delete the pointer dangles, and a second layer
            // pass must not look for the victim again.
            m_pVictim = nullptr;
        }
    }
    void OnCollisionRender(S3DScene*, SC::ItemSerializer*, S3DRenderBufferInterface*) override {
        ItemLog("collision " + Tag());
    }
    void OnRender(S3DScene*, int32_t nLayer, SC::ItemSerializer*, S3DRenderContextInterface*,
                  uint32_t, uint32_t) override {
        ItemLog("render " + Tag() + " " + std::to_string(nLayer));
    }
    void OnBeforeDraw(S3DScene*, int32_t, SC::ItemSerializer*, S3DRenderContextInterface*, uint32_t,
                      uint32_t) override {
        ItemLog("before " + Tag());
    }
    void OnAfterDraw(S3DScene*, int32_t, SC::ItemSerializer*, S3DRenderContextInterface*, uint32_t,
                     uint32_t) override {
        ItemLog("after " + Tag());
    }
    // Logs the number it is given, which lets the dispatch test check that the argument passes
    // through unchanged.
    void OnItemNotify(S3DResourceCollector*, intptr_t n) override {
        ItemLog("notify " + Tag() + " " + std::to_string(n));
    }
    void Update(S3DScene::UpdateContext*, SC::ItemSerializer*, uint32_t nMs) override {
        ItemLog("update " + Tag() + " " + std::to_string(nMs));
    }
    void OnAttach(SC::ItemSerializer*) override { ItemLog("attach " + Tag()); }
    void OnDetach(SC::ItemSerializer*) override { ItemLog("detach " + Tag()); }
    // Reads the element normally first and then reports 1 if it carries a "fail" attribute. The
    // failure therefore comes from a controller that is already filled in, not from one that was
    // never read.
    int ReadXML(SC::Loader* pLoader, SC::DocumentContext* pContext,
                SSystem::SXMLDocument& element) override {
        const int r = Controller::ReadXML(pLoader, pContext, element);
        return element.FindAttribute(u"fail") != nullptr ? 1 : r;
    }

    // Not owned. It must be a controller in the same owner's list when the layer pass runs.
    SC::Controller* m_pVictim = nullptr;
    // Chooses how the victim goes: true detaches it and keeps it alive, false deletes it.
    bool m_bDetach = false;
    std::unique_ptr<SC::Controller> m_pDetached;
};

// Factory handed to the loader for the element name "recorder". It returns a new object that the
// receiver has to own.
SC::Controller* ItemMakeRecorder() {
    return new ItemRecorder();
}

// A plain item kind over a scene item, with a shared pose library of its
// own standing in for the composition's.
// (the scene item is built before the serializer that listens to it)
struct ItemSceneHolder {
    S3DScene::Item m_item;
};

// Bases are built in the order they are listed and before any member. With the holder first,
// &m_item refers to a finished object when ItemCommonSerializer receives it, and the item is
// destroyed after the serializer. As a plain member of this class, m_item would be built too late
// and destroyed too early.
class ItemPlain : private ItemSceneHolder, public SC::ItemCommonSerializer {
public:
    // The table can be replaced by a derived kind whose table chains to kItemTable; the default
    // gives the eighteen common rows, 0 to 17.
    explicit ItemPlain(const PropertyTable* pTable = &kItemTable)
        : ItemCommonSerializer(u"item", pTable, &m_item) {}
    S3DModelPoseLibrary* GetSharedPoseLibrary() override { return m_pShared; }

    using ItemSceneHolder::m_item;
    // Not owned. It may stay null, and a test that sets it must keep the library alive while pose
    // references are resolved.
    S3DModelPoseLibrary* m_pShared = nullptr;
};

// A kind with a row of every further type code (0, 2, 7, 10, 11, 12, 13,
// 14, 15) kept in fields of its own.
const SC::PropertyRow kItemExtraRows[] = {
    {u"frame", 0, 0, u"行列", nullptr, 0, 0},      {u"aim", 2, 0, u"向き", nullptr, 0, 0},
    {u"count", 7, 0, u"数", nullptr, 0, 0},        {u"cue", 10, 0, u"合図", nullptr, 0, 0},
    {u"pose", 11, 0x04, u"ポーズ", nullptr, 0, 0}, {u"blob", 12, 0, u"データ", nullptr, 0, 0},
    {u"v16", 13, 0, u"十六", nullptr, 0, 0},       {u"v4", 14, 0, u"四", nullptr, 0, 0},
    {u"v2", 15, 0, u"二", nullptr, 0, 0},
};
// Chains to the common table, whose rows take indices 0 to 17, so these nine become 18 to 26. The
// count must equal the length of the row array, and the order of the rows fixes the indices that
// ItemEvery tests for by number.
const SC::ItemSerializer::PropertyTable kItemExtraTable = {&SC::ItemCommonSerializer::kItemTable, 9,
                                                           kItemExtraRows};

// Each accessor handles the row numbers that belong to the extra table: 18 frame, 19 aim, 20
// count, 21 cue, 22 pose, 23 blob, and 24 to 26 the arrays of reals. Moving a row in
// kItemExtraRows means changing these numbers as well.
class ItemEvery : public ItemPlain {
public:
    ItemEvery() : ItemPlain(&kItemExtraTable) {}
    S3DMatrix GetMatrix(int32_t i) override { return i == 18 ? m_frame : ItemPlain::GetMatrix(i); }
    void SetMatrix(int32_t i, const S3DMatrix& m) override {
        // The casts to void give both arms of the conditional the same type, since the assignment
        // would otherwise yield a matrix and the base call yields nothing.
        i == 18 ? void(m_frame = m) : ItemPlain::SetMatrix(i, m);
    }
    S3DVector GetVector(int32_t i) override { return i == 19 ? m_aim : ItemPlain::GetVector(i); }
    void SetVector(int32_t i, const S3DVector& v) override {
        i == 19 ? void(m_aim = v) : ItemPlain::SetVector(i, v);
    }
    // Rows other than 20 yield 0 here and are not passed on to ItemPlain, unlike in the matrix,
    // vector and string accessors.
    int32_t GetInteger(int32_t i) override { return i == 20 ? m_count : 0; }
    void SetInteger(int32_t i, int32_t n) override {
        if (i == 20) {
            m_count = n;
        }
    }
    const char16_t* GetString(int32_t i) override {
        switch (i) {
            case 21:
                return m_cue.GetText();
            case 22:
                // The text is rebuilt from m_pose on each call and kept in a member, so the
                // returned pointer stays valid after the return. The next call for row 22 rewrites
                // it.
                FormatPoseReference(m_poseText, m_pose);
                return m_poseText.GetText();
            case 23:
                return m_blob.GetText();
            default:
                return ItemPlain::GetString(i);
        }
    }
    void SetString(int32_t i, const char16_t* p) override {
        switch (i) {
            case 21:
                m_cue.AssignText(p);
                return;
            case 22:
                // Turns the text back into pose pointers and times, so the result depends on the
                // libraries the item can search at that moment. A shared library has to be set
                // before row 22 is assigned by text.
                ParsePoseReference(m_pose, p);
                return;
            case 23:
                m_blob.AssignText(p);
                return;
            default:
                ItemPlain::SetString(i, p);
        }
    }
    SC::PoseValue GetPose(int32_t i) override { return i == 22 ? m_pose : SC::PoseValue(); }
    void SetPose(int32_t i, const SC::PoseValue& v) override {
        if (i == 22) {
            m_pose = v;
        }
    }
    // Copies out one of the arrays. The caller's size in bytes must match exactly: 16 * 8 = 128
    // for row 24, 4 * 8 = 32 for row 25 and 2 * 8 = 16 for row 26. On another size it returns 0
    // and leaves the buffer alone.
    uint32_t GetValue(void* p, uint32_t n, int32_t i) override {
        if (i >= 24 && i <= 26) {
            const uint32_t nCount = i == 24 ? 16 : (i == 25 ? 4 : 2);
            if (n != nCount * 8) {
                return 0;
            }
            std::memcpy(p, m_reals, n);
            return n;
        }
        return ItemPlain::GetValue(p, n, i);
    }
    // Mirror of GetValue with the same exact sizes; a wrong size returns 0 and changes nothing.
    // The three rows share m_reals, so storing the two numbers of row 26 also replaces the first
    // two that rows 24 and 25 read back.
    uint32_t SetValue(int32_t i, const void* p, uint32_t n) override {
        if (i >= 24 && i <= 26) {
            const uint32_t nCount = i == 24 ? 16 : (i == 25 ? 4 : 2);
            if (n != nCount * 8) {
                return 0;
            }
            std::memcpy(m_reals, p, n);
            return n;
        }
        return ItemPlain::SetValue(i, p, n);
    }

    S3DMatrix m_frame;
    S3DVector m_aim;
    int32_t m_count = 0;
    SSystem::SString m_cue;
    SSystem::SString m_blob;
    // Holds the text whose pointer GetString(22) returns; it is derived from m_pose and is not a
    // value of its own.
    SSystem::SString m_poseText;
    SC::PoseValue m_pose;
    // One store for rows 24, 25 and 26, sized for the largest of them; the smaller rows use its
    // first four or two numbers.
    double m_reals[16] = {};
};

// Factory for the item kind used in the round trip. The test relies on its exact type when it
// casts the loader's result back to ItemEvery.
SC::ItemSerializer* ItemMakeEvery() {
    return new ItemEvery();
}

// Checks that the write reports 0 and still returns the text, so a failed write shows up both as
// an error and in the later comparison.
std::string ItemWrite(SC::ItemSerializer& item) {
    SSystem::SXMLDocument element;
    EXPECT_EQ(item.WriteXML(nullptr, element), 0);
    return composer_test::XmlText(element);
}

// The root element belongs to the parsed document, so the document is held in a local until
// ReadXML returns. A text that does not parse gives -1, which stays distinct from the 0 and 1 that
// ReadXML returns in these tests.
int ItemRead(SC::ItemSerializer& item, SC::Loader* pLoader, const std::string& text) {
    auto document = composer_test::ReadXml(text);
    SSystem::SXMLDocument* p = composer_test::RootElement(*document);
    EXPECT_NE(p, nullptr) << text;
    return p != nullptr ? item.ReadXML(pLoader, nullptr, nullptr, *p) : -1;
}

// The names of the children of the written element, in order.
std::vector<std::string> ItemChildNames(SC::ItemSerializer& item) {
    SSystem::SXMLDocument element;
    item.WriteXML(nullptr, element);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < element.GetChildCount(); ++i) {
        names.push_back(Narrow(element.GetChildAt(i)->GetTag().GetText()));
    }
    return names;
}

// xmllint --c14n of a text (the text itself when xmllint is missing).
std::string ItemCanonical(const std::string& text) {
    // Probes for the tool once per call. Without it the round trip compares the raw texts, which
    // is stricter because attribute order and the form of empty elements then count too.
    if (std::system("xmllint --version >/dev/null 2>&1") != 0) {
        return text;
    }
    qgx_test::TempDirectory dir;
    const std::string in = dir / "in.xml";
    const std::string out = dir / "out.xml";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // file is complete before xmllint opens it.
    std::ofstream(in, std::ios::binary) << text;
    if (std::system(("xmllint --c14n " + in + " > " + out).c_str()) != 0) {
        // The prefix keeps a text that xmllint rejects from looking like a canonical form, and the
        // text itself then appears in the failure message.
        return "(not well formed) " + text;
    }
    std::ifstream f(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

// FindProperty over a chain: a derived node's row hides the inherited one
// of the same key, keys that share a first unit or a prefix are told
// apart, a row without key is never found, and a table made the head at
// run time is searched at once.
TEST(ComposerItemSerializer, FindPropertyOverTheChain) {
    // Placed after the eighteen common rows, these take indices 18 to 23: "zoom_x" 18, "zoom" 19,
    // the row with a null key 20, the empty key 21, "zo" 22 and "position2" 23.
    static const SC::PropertyRow rows[] = {
        {u"zoom_x", 6, 0, nullptr, nullptr, 0, 0}, {u"zoom", 6, 0, nullptr, nullptr, 0, 0},
        {nullptr, 6, 0, nullptr, nullptr, 0, 0},   {u"", 6, 0, nullptr, nullptr, 0, 0},
        {u"zo", 6, 0, nullptr, nullptr, 0, 0},     {u"position2", 6, 0, nullptr, nullptr, 0, 0},
    };
    // Static because the local struct below refers to it: a member function of a local class
    // cannot use an automatic variable of the enclosing function.
    static const SC::ItemSerializer::PropertyTable table = {&SC::ItemCommonSerializer::kItemTable,
                                                            6, rows};
    // One more row that reuses the key "position" with another type code. Chained after the 24
    // rows before it, it gets index 24.
    static const SC::PropertyRow later[] = {{u"position", 7, 0, nullptr, nullptr, 0, 0}};
    static const SC::ItemSerializer::PropertyTable laterTable = {&table, 1, later};
    // A kind on the first table which makes SetPropertyTable callable from the test, so that the
    // head of the chain can be changed on a live item.
    struct Kind : ItemPlain {
        Kind() : ItemPlain(&table) {}
        using ItemPlain::SetPropertyTable;
    } item;
    // "zoom" must give 19 and not the inherited 2, while "position" still gives the inherited 0.
    // "z" and "zoom_" are prefixes of keys but not keys. The empty key is an ordinary key and
    // finds row 21, whereas a null key finds nothing, not even row 20.
    const struct {
        const char16_t* key;
        int32_t index;
    } cases[] = {
        {u"zoom", 19},     {u"zoom_x", 18},  {u"zo", 22},         {u"z", -1},
        {u"zoom_", -1},    {u"", 21},        {u"position", 0},    {u"position2", 23},
        {u"Position", -1}, {u"osition", -1}, {u"item_class", 17}, {nullptr, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(item.FindProperty(c.key), c.index) << (c.key ? Narrow(c.key) : "(null)");
    }
    // The new head hides the inherited "position": the same lookup that gave 0 above now gives 24,
    // of type 7. Rows further down the chain keep their indices, so "zoom" is still 19.
    item.SetPropertyTable(&laterTable);
    EXPECT_EQ(item.FindProperty(u"position"), 24);
    EXPECT_EQ(item.GetPropertyType(24), 7);
    EXPECT_EQ(item.FindProperty(u"zoom"), 19);
}

TEST(ComposerItemSerializer, TableChainAndRuntimeClasses) {
    ItemEvery item;
    // The test kinds do not override the class name, so the nearest one that does is reported.
    EXPECT_STREQ(item.GetClassName(), "MirelGL::S3DSceneComposer::ItemCommonSerializer");
    EXPECT_TRUE(item.IsKindOf(&SC::ItemSerializer::m_RuntimeClass));
    EXPECT_TRUE(item.IsKindOf(&SC::CommonSerializer::m_RuntimeClass));
    EXPECT_EQ(vslDynamicCast<SC::ItemSerializer>(&item), &item);
    // The eighteen common rows plus the nine of kItemExtraTable.
    EXPECT_EQ(item.GetPropertyCount(), 27);
    // A sample from both tables, including the first and last row of each, checked in both
    // directions: key to index and index to key.
    const struct {
        const char* key;
        int32_t index;
        int32_t type;
        uint32_t flags;
    } rows[] = {
        {"position", 0, 1, 0x02},     {"rotation", 1, 4, 0},     {"zoom", 2, 3, 0},
        {"transparency", 3, 6, 0x40}, {"color_mul", 4, 5, 0},    {"visible", 6, 8, 0},
        {"force_toon", 7, 8, 0x01},   {"hide_far", 16, 8, 0x01}, {"item_class", 17, 9, 0x0D},
        {"frame", 18, 0, 0},          {"v2", 26, 15, 0}};
    for (const auto& r : rows) {
        const std::u16string key = composer_test::Wide(r.key);
        EXPECT_EQ(item.FindProperty(key.c_str()), r.index) << r.key;
        EXPECT_EQ(Narrow(item.GetPropertyKey(r.index)), r.key);
        EXPECT_EQ(item.GetPropertyType(r.index), r.type) << r.key;
        EXPECT_EQ(item.GetPropertyFlags(r.index), r.flags) << r.key;
    }
    // One past the last row, 27, and -1 are both outside the range. The type query answers -1 and
    // the key query null.
    EXPECT_EQ(item.GetPropertyType(27), -1);
    EXPECT_EQ(item.GetPropertyKey(-1), nullptr);
    double lo = 0.0;
    double hi = 0.0;
    EXPECT_TRUE(item.GetPropertyRange(3, lo, hi));
    EXPECT_EQ(hi, 1.0);
    EXPECT_EQ(std::u16string(item.GetPropertyLabel(3)), u"透明度");
    EXPECT_EQ(std::u16string(item.GetPropertyDescription(3)),
              u"描画透明度を指定します。0.0が不透明、1.0で完全に透明になります。");
    EXPECT_EQ(std::u16string(item.GetPropertyLabel(17)), u"アイテムクラス");
    EXPECT_EQ(item.GetPropertyDescription(4), nullptr);
    EXPECT_EQ(std::u16string(item.GetPageName(0)), u"基本設定");
    EXPECT_EQ(item.GetPageName(1), nullptr);
    // Null has two causes here: row 27 does not exist, while row 23 exists but its type code has
    // no sequencer. Callers that loop over the rows have to allow for the second case.
    EXPECT_EQ(item.GetOrCreateSequencer(27), nullptr);
    EXPECT_EQ(item.GetOrCreateSequencer(23), nullptr) << "code 12";
}

// Writing: the available rows, "controllers" (always), the preserved
// children, "id"; the toon and outline rows are neither written nor read.
TEST(ComposerItemSerializer, WritesControllersAlwaysAndDropsUnavailableRows) {
    ItemPlain item;
    item.SetName(u"box");
    // Fourteen of the eighteen common rows, in table order; rows 7 to 10 are missing because they
    // are not available. "controllers" follows although the item has none.
    const std::vector<std::string> expected = {
        "position",     "rotation",  "zoom",          "transparency", "color_mul",
        "color_add",    "visible",   "use_collision", "global_space", "camera_shift",
        "camera_space", "hide_near", "hide_far",      "item_class",   "controllers"};
    EXPECT_EQ(ItemChildNames(item), expected);
    const std::string text = ItemWrite(item);
    EXPECT_EQ(text.find("<item id=\"box\">"), 0u) << text;
    EXPECT_NE(text.find("<controllers/>"), std::string::npos) << text;
    EXPECT_NE(text.find("<item_class value=\"static_item1\"/>"), std::string::npos) << text;

    SC::SimpleLoader loader;
    // Three children with two outcomes: the elements of unavailable rows are dropped altogether,
    // while the unknown "strange" is kept and written back after "controllers".
    EXPECT_EQ(ItemRead(item, &loader,
                       "<item><force_toon value=\"true\"/><strange a=\"b\"><x/></strange>"
                       "<free_border value=\"true\"/></item>"),
              0);
    EXPECT_EQ(item.m_item.m_info.m_shadingOverride, 0u) << "an unavailable row is not read";
    std::vector<std::string> withUnknown = expected;
    withUnknown.push_back("strange");
    EXPECT_EQ(ItemChildNames(item), withUnknown);
    EXPECT_EQ(Narrow(item.GetName()), "box") << "the id is the composition's to set";
}

TEST(ComposerItemSerializer, UndefinedStyleIsReportedOnce) {
    ItemPlain item;
    // Gives the position a known value, so the check below can tell whether the 7 7 7 of the
    // element was applied in spite of the bad style.
    item.SetVector(0, {1, 2, 3});
    SC::SimpleLoader loader;
    // The missing style stops the read before any row is touched and returns 1, yet the style's
    // name is still stored on the item.
    EXPECT_EQ(ItemRead(item, &loader,
                       "<item id=\"x\" ref_style=\"ghost\"><position value=\"7 7 7\"/></item>"),
              1);
    ASSERT_EQ(loader.GetErrorCount(), 1u);
    EXPECT_EQ(std::u16string(loader.GetError(0)), u"定義されないスタイル参照：ghost");
    EXPECT_EQ(item.GetVector(0).x, 1.0) << "the element is not read";
    EXPECT_EQ(Narrow(item.GetStyleReference()), "ghost");
    EXPECT_EQ(ItemRead(item, nullptr, "<item ref_style=\"ghost\"/>"), 1) << "no loader";
}

// The style's values come first, the element's win; controllers of both
// are added.
TEST(ComposerItemSerializer, StyleThenElement) {
    // The factory must be registered before the read, because the loader is what turns a
    // "recorder" element into a controller.
    SC::SimpleLoader loader;
    loader.RegisterController(u"recorder", ItemMakeRecorder);
    // "position" is set by both style and element, "transparency" by the style alone, and
    // "only_in_style" is no row at all, which covers the three ways in which a style child can end
    // up.
    auto style = composer_test::ReadXml(
        "<style><position value=\"1 2 3\"/><transparency value=\"0.5\"/>"
        "<controllers><recorder id=\"s\"/></controllers><only_in_style/></style>");
    // The same element is added under two names, with "zeta" first, so that finding "base" at
    // place 0 shows the sorting and not the order of insertion.
    loader.AddStyle(u"zeta", *composer_test::RootElement(*style));
    loader.AddStyle(u"base", *composer_test::RootElement(*style));
    EXPECT_EQ(Narrow(loader.GetStyleName(0)), "base") << "sorted by name";
    ItemPlain item;
    EXPECT_EQ(ItemRead(item, &loader,
                       "<item ref_style=\"base\"><position value=\"4 5 6\"/>"
                       "<controllers><recorder id=\"e\"/><unknown_kind/></controllers></item>"),
              0);
    EXPECT_EQ(item.GetVector(0).x, 4.0);
    // Comes from the style alone: 0.5 is stored as 0.5 * 256 = 128.
    EXPECT_EQ(item.m_item.m_info.m_transparency, 128u);
    // The style's controllers are read first, so "s" precedes "e". "unknown_kind" has no
    // registered factory and adds neither a controller nor an error.
    ASSERT_EQ(item.GetControllerCount(), 2);
    EXPECT_EQ(Narrow(item.GetController(0)->GetName()), "s");
    EXPECT_EQ(Narrow(item.GetController(1)->GetName()), "e");
    EXPECT_EQ(item.GetPreservedCount(), 0u) << "the style's unknown children are dropped";
    EXPECT_EQ(loader.GetErrorCount(), 0u);
}

TEST(ComposerItemSerializer, ControllerListOperations) {
    // Declared outside the inner block so that the log outlives the item and can show what the
    // item's destructor did.
    std::vector<std::string> log;
    g_pItemLog = &log;
    {
        ItemPlain item;
        auto* a = new ItemRecorder("a", 0, 0);
        auto* b = new ItemRecorder("b", 0, 0);
        auto* c = new ItemRecorder("c", 0, 0);
        EXPECT_EQ(item.AddController(a), 0);
        EXPECT_EQ(item.AddController(c), 1);
        // Inserting at 1 moves c from place 1 to place 2, which the lookups below rely on.
        EXPECT_EQ(item.InsertController(1, b), 1);
        EXPECT_EQ(a->GetOwner(), &item);
        EXPECT_EQ(item.FindControllerIndex(u"c"), 2);
        EXPECT_EQ(item.FindController(u"b"), b);
        EXPECT_EQ(item.IndexOfController(c), 2);
        EXPECT_EQ(item.FindControllerIndex(u"z"), -1);
        // The list holds places 0 to 2, so 3 is out of range: the call returns 1 and deletes
        // nothing. A successful delete returns 0, as the delete by name below does.
        EXPECT_EQ(item.DeleteController(3), 1);
        EXPECT_EQ(item.DetachController(-1), nullptr);
        // Detaching passes ownership to the caller, hence the unique_ptr. The controller also
        // loses its owner, which is checked through the still valid pointer b.
        std::unique_ptr<SC::Controller> detached(item.DetachControllerByName(u"b"));
        EXPECT_EQ(detached.get(), b);
        EXPECT_EQ(b->GetOwner(), nullptr);
        EXPECT_EQ(item.DeleteControllerByName(u"a"), 0);
        EXPECT_EQ(item.GetControllerCount(), 1);
        // An index past the end is not an error but appends. Only c is left at this point, so the
        // new controller lands at place 1.
        EXPECT_EQ(item.InsertController(99, new ItemRecorder("d", 0, 0)), 1);
        EXPECT_EQ(item.GetController(5), nullptr);
        const std::vector<std::string> expected = {"attach a", "attach c", "attach b",
                                                   "detach b", "detach a", "attach d"};
        EXPECT_EQ(log, expected);
        // Drops the lines collected so far, so that whatever is in the log after the block must
        // come from destroying the item with c and d still attached.
        log.clear();
    }
    EXPECT_TRUE(log.empty()) << "the destructor deletes without OnDetach";
    g_pItemLog = nullptr;
}

TEST(ComposerItemSerializer, ControllerThatFailsToReadIsDeleted) {
    SC::SimpleLoader loader;
    loader.RegisterController(u"recorder", ItemMakeRecorder);
    ItemPlain item;
    // One controller failing does not fail the item: the read still returns 0 and the controller
    // before it is kept.
    EXPECT_EQ(ItemRead(item, &loader,
                       "<item><controllers><recorder id=\"good\"/><recorder id=\"bad\" fail=\"1\"/>"
                       "</controllers></item>"),
              0);
    ASSERT_EQ(item.GetControllerCount(), 1);
    EXPECT_EQ(Narrow(item.GetController(0)->GetName()), "good");
}

// Each event reaches only the controllers whose flags ask for it, in list
// order; the combined words come from the last apply or update.
TEST(ComposerItemSerializer, DispatchByCallbackFlags) {
    std::vector<std::string> log;
    g_pItemLog = &log;
    ItemPlain item;
    // One recorder per flag: 0x01 layer pass, 0x02 collision, 0x04 render, 0x08 before and after
    // draw. "both" combines 0x01 and 0x04, and "none" has 0x10, which asks for none of these.
    item.AddController(new ItemRecorder("layer", 0x01, 0));
    item.AddController(new ItemRecorder("coll", 0x02, 0));
    item.AddController(new ItemRecorder("render", 0x04, 0));
    item.AddController(new ItemRecorder("draw", 0x08, 0));
    item.AddController(new ItemRecorder("both", 0x05, 0));
    item.AddController(new ItemRecorder("none", 0x10, 0));
    // Removes the six "attach" lines written by AddController.
    log.clear();
    item.DispatchLayerPass(nullptr, 3);
    EXPECT_TRUE(log.empty()) << "combined flags not computed yet";
    // The dispatchers test the combined flags first, so an apply or update must come before the
    // first dispatch. Here they become 0x01 | 0x02 | 0x04 | 0x08 | 0x05 | 0x10 = 0x1F.
    item.ApplySequencers(0.0, 2);
    EXPECT_EQ(item.GetCombinedCallbackFlags(), 0x1Fu);
    S3DScene scene;
    // The render event takes its layer from the scene, while the layer pass takes it as an
    // argument. Using 12 here and 9 below shows which source each one uses.
    scene.m_currentLayer = 12;
    item.m_item.OnLayerPass(&scene, 9);  // through the item's listener
    item.DispatchCollision(&scene, nullptr);
    item.DispatchRender(&scene, nullptr, 0, 0);
    item.DispatchBeforeDraw(&scene, nullptr, 0, 0);
    item.DispatchAfterDraw(&scene, nullptr, 0, 0);
    item.DispatchNotify(nullptr, 5);
    // The notification goes to all six controllers whatever their flags, including "none"; the
    // other events are filtered.
    const std::vector<std::string> expected = {
        "layer layer 9", "layer both 9",  "collision coll", "render render 12", "render both 12",
        "before draw",   "after draw",    "notify layer 5", "notify coll 5",    "notify render 5",
        "notify draw 5", "notify both 5", "notify none 5"};
    EXPECT_EQ(log, expected);
    log.clear();
    // Updating ignores the flags as well, and the result is the number of controllers called.
    EXPECT_EQ(item.UpdateControllers(nullptr, 16), 6);
    EXPECT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0], "update layer 16");
    g_pItemLog = nullptr;
}

// The layer mask reaches the item's additional mask only with 0x01 or
// 0x04, and no bit is ever removed.
TEST(ComposerItemSerializer, LayerMaskJoinsTheItemWithLayerPassOrRender) {
    // The decision is made on the flags of all controllers together. If x has 0x01 or 0x04, the
    // mask of y joins too although y has no flags: 0x1 | 0x300 | 0x4000 = 0x4301. Otherwise
    // neither mask is added.
    const struct {
        uint32_t flags;
        bool added;
    } cases[] = {{0x00, false}, {0x01, true},  {0x02, false}, {0x04, true},
                 {0x08, false}, {0x10, false}, {0x05, true}};
    for (const auto& c : cases) {
        ItemPlain item;
        item.m_item.m_drawLayerMask = 0x1;
        item.AddController(new ItemRecorder("x", c.flags, 0x300));
        item.AddController(new ItemRecorder("y", 0, 0x4000));
        item.ApplyControllers(1.0, 0);
        EXPECT_EQ(item.m_item.m_drawLayerMask, c.added ? 0x4301u : 0x1u) << c.flags;
        // Starts again from another value to show that an update joins the masks just as an apply
        // does: 0x2 | 0x4300 = 0x4302.
        item.m_item.m_drawLayerMask = 0x2;
        item.UpdateControllers(nullptr, 1);
        EXPECT_EQ(item.m_item.m_drawLayerMask, c.added ? 0x4302u : 0x2u) << c.flags;
    }
}

// A controller that deletes or detaches another controller of its item
// while being called: the dispatcher skips the cleared place and reads no
// freed memory, in lists short enough for the walk's inline places and in
// longer ones.
TEST(ComposerItemSerializer, DispatchSurvivesRemovalDuringTheWalk) {
    // Gives lists of 3 and of 12 controllers, so both ways of storing the walk's places are
    // exercised, each with a deleting and a detaching victim.
    for (int nMore : {0, 9}) {
        for (bool bDetach : {false, true}) {
            std::vector<std::string> log;
            g_pItemLog = &log;
            ItemPlain item;
            auto* a = new ItemRecorder("a", 0x01, 0);
            auto* b = new ItemRecorder("b", 0x01, 0);
            auto* c = new ItemRecorder("c", 0x01, 0);
            item.AddController(a);
            item.AddController(b);
            item.AddController(c);
            // b has no "layer" line because it is removed by a before its turn, and c must still
            // be reached although it has moved up one place. Deleting a controller of a live item
            // also calls OnDetach, so both kinds of removal give the same log.
            std::vector<std::string> expected = {"layer a 4", "detach b", "layer c 4"};
            for (int i = 0; i < nMore; ++i) {
                const std::string name = "m" + std::to_string(i);
                item.AddController(new ItemRecorder(name.c_str(), 0x01, 0));
                expected.push_back("layer " + name + " 4");
            }
            // Computes the combined flags; without it the layer pass would reach no controller.
            item.ApplyControllers(0.0, 2);
            a->m_pVictim = b;
            a->m_bDetach = bDetach;
            log.clear();
            item.DispatchLayerPass(nullptr, 4);
            EXPECT_EQ(log, expected) << (bDetach ? "detach" : "delete") << ", " << nMore;
            EXPECT_EQ(item.GetControllerCount(), 2 + nMore);
            g_pItemLog = nullptr;
        }
    }
}

TEST(ComposerItemSerializer, PoseReferences) {
    S3DModelPoseLibrary shared;
    auto* pP = new S3DModelPose();
    auto* pQ = new S3DModelPose();
    shared.AddPose(u"p", pP);
    shared.AddPose(u"q", pQ);
    ItemPlain item;
    item.m_pShared = &shared;
    SC::PoseValue v;
    // The parts are pose, time, second pose, second time and weight. Parts left out at the end
    // become 0, here the second time and the weight.
    item.ParsePoseReference(v, u"p,2,q");
    EXPECT_EQ(v.m_pPose, pP);
    EXPECT_EQ(v.m_pSecondPose, pQ);
    EXPECT_EQ(v.m_rTime, 2.0);
    EXPECT_EQ(v.m_rSecondTime, 0.0);
    EXPECT_EQ(v.m_rWeight, 0.0);
    // A null text resets a value that held two poses, so nothing of an earlier reference remains.
    item.ParsePoseReference(v, nullptr);
    EXPECT_EQ(v.m_pPose, nullptr);
    // The shortest sufficient form is written: a zero time is left out if there is no second pose,
    // times have three decimals, and a second pose brings all five parts. Without a first pose the
    // text is empty, even if a second one is set.
    const struct {
        S3DModelPose* first;
        double time;
        S3DModelPose* second;
        const char* text;
    } cases[] = {{pP, 0.0, nullptr, "p"},
                 {pP, 1.5, nullptr, "p,1.500"},
                 {pP, 1.0, pQ, "p,1.000,q,0.000,0.250"},
                 {nullptr, 1.0, pQ, ""}};
    for (const auto& c : cases) {
        SC::PoseValue value;
        value.m_pPose = c.first;
        value.m_rTime = c.time;
        value.m_pSecondPose = c.second;
        value.m_rWeight = c.second != nullptr ? 0.25 : 0.0;
        SSystem::SString str;
        item.FormatPoseReference(str, value);
        EXPECT_EQ(Narrow(str.GetText()), c.text);
    }
    // a pose sequencer's own poses come before the shared library
    ItemEvery every;
    every.m_pShared = &shared;
    ASSERT_NE(every.GetOrCreateSequencer(22), nullptr);
    // Row 22 is the pose row, so the cast to PoseSequencer holds. Its library gets another pose
    // under the name "p", which hides the shared one, while "q" is still found in the shared
    // library.
    static_cast<SC::PoseSequencer*>(every.GetSequencer(22))
        ->GetLibrary()
        .AddPose(u"p", new S3DModelPose());
    EXPECT_NE(every.FindPose(u"p"), pP);
    EXPECT_EQ(every.FindPose(u"q"), pQ);
    EXPECT_EQ(every.FindPose(u"r"), nullptr);
    SSystem::SString str;
    // The reverse search, from pointer to name, also covers the shared library; a null pose has no
    // name.
    EXPECT_TRUE(every.GetPoseName(str, pQ));
    EXPECT_EQ(Narrow(str.GetText()), "q");
    EXPECT_FALSE(every.GetPoseName(str, nullptr));
}

TEST(ComposerItemSerializer, RelativeTransforms) {
    ItemPlain item;
    item.SetVector(0, {1, 2, 3});
    // A quarter turn about z that sends (x, y) to (-y, x).
    S3DMatrix turn;
    turn.m[0][0] = 0.0;
    turn.m[0][1] = -1.0;
    turn.m[1][0] = 1.0;
    turn.m[1][1] = 0.0;
    item.SetMatrix(1, turn);
    S3DMatrix m;
    S3DVector p;
    // Seen from itself, an item has the identity as its matrix and zero as its position.
    item.GetRelativeTransform(m, p, &item);
    EXPECT_TRUE(m.IsIdentity());
    EXPECT_EQ(p.x, 0.0);
    EXPECT_EQ(p.z, 0.0);
    // A null reference stands for the world. The origin relative to the item is (0,0,0) - (1,2,3)
    // = (-1,-2,-3), and undoing the quarter turn sends (x, y) to (y, -x), which gives x = -2 and y
    // = 1.
    item.GetRelativeTransform(m, p, nullptr);
    EXPECT_EQ(p.x, -2.0) << "the origin seen from the item";
    EXPECT_EQ(p.y, 1.0);
    // a singular or non-finite own transform: the identity stands in
    const S3DMatrix zero = {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}};
    const struct {
        S3DMatrix matrix;
        S3DVector position;
    } cases[] = {
        {zero, {1, 2, 3}}, {turn, {NAN, 0, 0}}, {{{{NAN, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {}}};
    for (const auto& c : cases) {
        // Written straight into the record, so that the setters get no chance to filter the zero
        // or NaN values before ToLocalTransform has to invert them.
        item.m_item.m_info.m_matrix = c.matrix;
        item.m_item.m_info.m_position = c.position;
        item.ToLocalTransform(m, p, turn, {4, 5, 6});
        for (double r : m.m[0]) {
            EXPECT_TRUE(std::isfinite(r));
        }
        EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    }
}

// The typed accessors of the common rows.
TEST(ComposerCommonSerializer, TransparencyColoursAndSwitches) {
    ItemPlain item;
    // The stored number is the value limited to 0..1, times 256, rounded with halves going to the
    // even neighbour. So 0.501953125 * 256 = 128.5 gives 128, 1.5 gives 2, and 255.5 gives 256.
    const struct {
        double value;
        uint32_t stored;
    } alpha[] = {{0.5, 128},
                 {2.0, 256},
                 {-0.1, 0},
                 {0.501953125, 128},
                 {1e300, 256},
                 {-1e300, 0},
                 {INFINITY, 256},
                 {-INFINITY, 0},
                 {-0.0, 0},
                 {0.0, 0},
                 // halves round to even
                 {0.5 / 256.0, 0},
                 {1.5 / 256.0, 2},
                 {255.5 / 256.0, 256},
                 {254.5 / 256.0, 254},
                 // the float rounds up to the next half
                 {(254.5 - 1e-9) / 256.0, 254},
                 {1e-300, 0},
                 {255.49 / 256.0, 255},
                 {1.0, 256}};
    for (const auto& c : alpha) {
        item.SetReal(3, c.value);
        EXPECT_EQ(item.m_item.m_info.m_transparency, c.stored) << c.value;
    }
    item.SetReal(3, 2.0);
    // 2.0 was limited to 256 on the way in, so it reads back as 1.0 and not as the number that was
    // set.
    EXPECT_EQ(item.GetReal(3), 1.0);
    item.SetReal(3, NAN);
    EXPECT_EQ(item.m_item.m_info.m_transparency, 256u) << "NaN leaves the value";
    EXPECT_FALSE(item.ParseValue(6, 3, u"nan"));

    // Each part is limited to 0..255 and rounded: 300 becomes 255, 127.5 becomes 128 (0x80) and -2
    // becomes 0. They are packed with x in the highest of the three bytes, giving 0xFF8000.
    item.SetVector(4, {300, 127.5, -2});
    EXPECT_EQ(item.m_item.m_info.m_colorMul, 0xFF8000u);
    const S3DVector c = item.GetVector(4);
    EXPECT_EQ(c.x, 255.0);
    EXPECT_EQ(c.y, 128.0);
    EXPECT_EQ(c.z, 0.0);
    // One NaN part rejects the whole colour; the two valid parts are not stored either.
    item.SetVector(5, {NAN, 1, 1});
    EXPECT_EQ(item.m_item.m_info.m_colorAdd, 0u) << "NaN leaves the colour";

    // Rows 7 to 10 live in the shading override word and the other switches in the item's flags.
    // The accessors work on rows 7 to 10 even though those rows are not available for XML.
    const struct {
        int32_t index;
        uint32_t render;
        uint32_t object;
    } bits[] = {{7, 0x1, 0},    {8, 0x2, 0},    {9, 0x10000, 0}, {10, 0x20000, 0},
                {11, 0, 0x2},   {12, 0, 0x10},  {13, 0, 0x20},   {14, 0, 0x40},
                {15, 0, 0x200}, {16, 0, 0x400}, {6, 0, 0x1}};
    for (const auto& b : bits) {
        // Both words start at zero, so the comparison shows that a switch sets its own bit and no
        // other bit in either word.
        item.m_item.m_info.m_shadingOverride = 0;
        item.m_item.m_flags = 0;
        item.SetBoolean(b.index, true);
        EXPECT_EQ(item.m_item.m_info.m_shadingOverride, b.render) << b.index;
        EXPECT_EQ(item.m_item.m_flags, b.object) << b.index;
        EXPECT_TRUE(item.GetBoolean(b.index));
        item.SetBoolean(b.index, false);
        EXPECT_EQ(item.m_item.m_flags | item.m_item.m_info.m_shadingOverride, 0u);
    }
}

TEST(ComposerCommonSerializer, ZoomOrientationAndMatrix) {
    ItemPlain item;
    // With an identity orientation the zoom alone decides the record's matrix, so the first column
    // must be (2, 0, 0).
    item.SetMatrix(1, S3DMatrix());
    item.SetVector(2, {2, 1, 1});
    EXPECT_EQ(item.m_item.m_info.m_matrix.m[0][0], 2.0);
    EXPECT_EQ(item.m_item.m_info.m_matrix.m[1][0], 0.0);
    EXPECT_EQ(item.m_item.m_info.m_matrix.m[2][0], 0.0);
    EXPECT_EQ(item.GetVector(2).x, 2.0);

    // The zoom is read from the lengths of the columns: (0,0,0) gives 0, (0,2,0) gives 2 and
    // (3,0,0) gives 3. The third column divided by 3 puts a 1 in m[0][2]. The first cannot be
    // divided by its length, so it keeps the earlier (1,0,0).
    S3DMatrix m = {{{0, 0, 3}, {0, 2, 0}, {0, 0, 0}}};
    item.SetFromMatrix(m);
    EXPECT_EQ(item.GetVector(2).x, 0.0);
    EXPECT_EQ(item.GetVector(2).y, 2.0);
    EXPECT_EQ(item.GetVector(2).z, 3.0);
    EXPECT_EQ(item.GetMatrix(1).m[0][0], 1.0) << "a zero column keeps its orientation";
    EXPECT_EQ(item.GetMatrix(1).m[0][2], 1.0);
    // The 2.0 is still the result of the SetVector call above; SetFromMatrix changes the zoom and
    // orientation held by the serializer and leaves the scene item's matrix as it was.
    EXPECT_EQ(item.m_item.m_info.m_matrix.m[0][0], 2.0) << "the record is not written";
    EXPECT_TRUE(item.GetMatrix(0).IsIdentity()) << "other indices: identity";
}

TEST(ComposerCommonSerializer, ItemClassLayers) {
    ItemPlain item;
    item.SetString(17, u"light");
    EXPECT_EQ(item.m_item.m_drawLayer, 1);
    item.SetString(17, u"Light");
    EXPECT_EQ(item.m_item.m_drawLayer, 1);
    item.SetString(17, u"end_frame");
    EXPECT_EQ(Narrow(item.GetString(17)), "end_frame");
    // Row 16 is a switch and has no text, so the answer is null rather than an empty string.
    EXPECT_EQ(item.GetString(16), nullptr);
    SSystem::SObjectArray<SSystem::SString> choices;
    EXPECT_TRUE(item.ListChoices(17, choices));
    ASSERT_EQ(choices.GetLength(), 21u);
    EXPECT_EQ(Narrow(choices.GetAt(0)->GetText()), "camera");
    EXPECT_EQ(Narrow(choices.GetAt(20)->GetText()), "end_frame");
    EXPECT_FALSE(item.ListChoices(16, choices));
    for (int32_t i = 0; i < 18; ++i) {
        // Rows 7 to 10 are the four toon and outline switches that the writer and reader skip.
        EXPECT_EQ(item.IsPropertyAvailable(i), i < 7 || i > 10) << i;
    }
    // The serializer makes itself the listener of the scene item when it is built, which is how a
    // layer pass on m_item reaches the controllers.
    EXPECT_EQ(item.m_item.m_listener, static_cast<S3DScene::ItemEventListener*>(&item));
}

// An item with sequencers of every kind, a pose sequencer with captured
// poses and two controllers writes, reads back into a fresh item and
// writes the same XML.
TEST(ComposerItemSerializer, RoundTripOfEveryKind) {
    S3DModelPoseLibrary shared;
    auto* pWalk = new S3DModelPose();
    shared.AddPose(u"walk", pWalk);
    SC::SimpleLoader loader;
    loader.RegisterController(u"recorder", ItemMakeRecorder);
    loader.RegisterItem(u"item", ItemMakeEvery);

    ItemEvery item;
    item.m_pShared = &shared;
    item.SetName(u"every");
    SC::KeyFrame key;
    // The two speeds differ from each other, so a reader that swapped them would change the second
    // text.
    key.m_rInSpeed = 1.0f;
    key.m_rOutSpeed = 0.5f;
    for (int32_t i = 0; i < 27; ++i) {
        SC::Sequencer* p = item.GetOrCreateSequencer(i);
        if (p == nullptr) {
            EXPECT_EQ(i, 23) << "only the data row has none";
            continue;
        }
        for (int32_t k = 0; k < 2; ++k) {
            // Every row gets its own pair of frames, for example 3 and 13 for row 3, and the two
            // keys differ in their flags. A key read into the wrong row or place would then show
            // in the comparison.
            key.m_nFrame = 10 * k + i;
            key.m_nFlags = k;
            p->InsertKey(k, key);
        }
    }
    item.GetSequencer(0)->SetVector(1, {1, 2, 3});
    item.GetSequencer(3)->SetReal(0, 0.25);
    item.GetSequencer(20)->SetInteger(1, -8);
    item.GetSequencer(21)->SetString(0, u"go");
    item.GetSequencer(17)->SetString(1, u"effect1");
    const double reals[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The size is in bytes and must fit the row: 16 reals of 8 bytes are 128, and the two reals of
    // row 26 below are 16.
    item.GetSequencer(24)->SetValue(1, reals, 128);
    // Index -1 addresses the sequencer's own value instead of one of its keys.
    item.GetSequencer(26)->SetValue(-1, reals, 16);
    SC::Sequencer* pPose = item.GetSequencer(22);
    pPose->SetString(0, u"walk,1.5");
    // Belongs to no library and so has no name that could be written. The sequencer has to supply
    // one and write the pose itself, which the checks on the text at the end look for.
    S3DModelPose loose;
    SC::PoseValue captured;
    captured.m_pPose = &loose;
    pPose->SetPose(1, captured);
    item.SetString(22, u"walk,0.5");
    item.SetString(23, u"raw data");
    auto* a = new ItemRecorder("first", 0x1, 0x10);
    a->GetSequencer(0)->SetReal(-1, 0.75);
    // The key still holds what the last pass of the loop left in it: frame 10 * 1 + 26 = 36 with
    // flags 1.
    a->GetSequencer(1)->InsertKey(0, key);
    a->GetSequencer(1)->SetString(0, u"label");
    item.AddController(a);
    item.AddController(new ItemRecorder("second", 0, 0));
    item.ApplyInitial();

    const std::string first = ItemWrite(item);
    std::unique_ptr<SC::ItemSerializer> back(loader.CreateItem(u"item"));
    ASSERT_NE(back, nullptr);
    // Has to be set before the read, since "walk" is looked up by name while the pose rows are
    // parsed. The cast is valid because the registered factory builds an ItemEvery.
    static_cast<ItemEvery*>(back.get())->m_pShared = &shared;
    // (the composition names the items it reads)
    back->SetName(u"every");
    EXPECT_EQ(ItemRead(*back, &loader, first), 0);
    EXPECT_EQ(back->GetControllerCount(), 2);
    const std::string second = ItemWrite(*back);
    // the captured poses come back through their own XML form as well
    EXPECT_EQ(ItemCanonical(second), ItemCanonical(first));
    EXPECT_NE(first.find("<pose_stock>"), std::string::npos);
    // The generated name starts with "$<", and the "<" is escaped in the attribute value.
    EXPECT_NE(first.find("value=\"$&lt;"), std::string::npos) << "a captured pose's name";
}

namespace {

// A setter that changes the item's sequencer list in the middle of an apply:
// the rows after it are applied as the list then stands (a sequencer added
// on a later row is applied in the same pass, one removed is not).
class ItemEditingSetter : public ItemEvery {
public:
    // Stores the vector first and then makes its edit, so row 19 is finished before the list
    // changes. Calls for other rows, or with no edit pending, only store.
    void SetVector(int32_t i, const S3DVector& v) override {
        ItemEvery::SetVector(i, v);
        if (i != 19 || m_nEdit == 0) {
            return;
        }
        // 1 adds a sequencer with the value 7 on row 20, the row right after the one being
        // applied; another non-zero value removes the one that is there.
        if (m_nEdit == 1) {
            GetOrCreateSequencer(20)->SetInteger(-1, 7);
        } else {
            RemoveSequencer(20);
        }
        // Makes the edit happen once, so later vectors set on row 19 leave the list alone.
        m_nEdit = 0;
    }
    int m_nEdit = 0;
};

TEST(ComposerItemSerializer, ApplyFollowsListEditsBySetters) {
    for (int nEdit : {1, 2}) {
        SCOPED_TRACE(nEdit);
        ItemEditingSetter item;
        // A sequencer without keys applies the value stored at -1, so no key frames are needed
        // here.
        item.GetOrCreateSequencer(19)->SetVector(-1, S3DVector(1, 2, 3));
        if (nEdit == 2) {
            item.GetOrCreateSequencer(20)->SetInteger(-1, 9);
        }
        // a later row keeps the list long enough to reach row 20
        item.GetOrCreateSequencer(21);
        // Armed after the list is prepared, so that the edit is made during ApplySequencers.
        item.m_nEdit = nEdit;
        item.ApplySequencers(0.0, 2);
        EXPECT_EQ(item.GetVector(19).y, 2.0);
        if (nEdit == 1) {
            EXPECT_EQ(item.GetInteger(20), 7) << "the added sequencer is applied in the same pass";
        } else {
            EXPECT_EQ(item.GetSequencer(20), nullptr);
            EXPECT_EQ(item.GetInteger(20), 0) << "the removed sequencer is not applied";
        }
    }
}

// Items with more rows keyed than the apply lists on its stack.
const SC::PropertyRow kItemManyRows[] = {
    {u"n", 7, 0, u"数", nullptr, 0, 0},
};
// The table points into the vector, so the object must outlive the items using it, and a copy
// would still point at the rows of its source. "rows" has to stay declared before "table", because
// members are initialised in that order and table takes rows.data().
struct ItemManyTables {
    std::vector<SC::PropertyRow> rows;
    SC::ItemSerializer::PropertyTable table;
    explicit ItemManyTables(uint32_t n)
        : rows(n, kItemManyRows[0]), table{&SC::ItemCommonSerializer::kItemTable, n, rows.data()} {}
};
// Stores one integer per extra row: row 18 + k maps to m_values[k]. Rows outside that range read
// as 0 and ignore writes. All rows share the key "n", so they are addressed by index and not by
// name.
class ItemMany : public ItemPlain {
public:
    explicit ItemMany(const PropertyTable* pTable, uint32_t n)
        : ItemPlain(pTable), m_values(n, 0) {}
    int32_t GetInteger(int32_t i) override {
        return i >= 18 && static_cast<uint32_t>(i - 18) < m_values.size() ? m_values[i - 18] : 0;
    }
    void SetInteger(int32_t i, int32_t n) override {
        if (i >= 18 && static_cast<uint32_t>(i - 18) < m_values.size()) {
            m_values[i - 18] = n;
        }
    }
    std::vector<int32_t> m_values;
};

TEST(ComposerItemSerializer, ApplyOfManyKeyedRows) {
    // Counts just below, at and just above 32, and one well beyond it, so that an error at the
    // edge of the list or in its growth shows up as a missing value.
    for (uint32_t n : {31U, 32U, 33U, 70U}) {
        SCOPED_TRACE(n);
        ItemManyTables tables(n);
        ItemMany item(&tables.table, n);
        for (uint32_t i = 0; i < n; ++i) {
            SC::Sequencer* p = item.GetOrCreateSequencer(static_cast<int32_t>(18 + i));
            ASSERT_NE(p, nullptr);
            SC::KeyFrame key;
            key.m_nFrame = 0;
            p->InsertKey(0, key);
            // Each row gets its own number, 100 for the first and 101 for the next, so a skipped
            // or exchanged row is noticed; the fields start at 0.
            p->SetInteger(0, static_cast<int32_t>(i + 100));
        }
        // A common row with a value but no key, applied along with the keyed ones.
        item.GetOrCreateSequencer(3)->SetReal(-1, 0.5);
        // Frame 4 lies after the single key at frame 0, so each row holds that key's value.
        item.ApplySequencers(4.0, 0);
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(item.m_values[i], static_cast<int32_t>(i + 100)) << i;
        }
        // 0.5 is stored as 128 of 256 and reads back exactly, so a plain comparison is enough.
        EXPECT_EQ(item.GetReal(3), 0.5);
    }
}

}  // namespace
