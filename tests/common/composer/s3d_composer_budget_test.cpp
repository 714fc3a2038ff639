// The document budget of compositions: its bookkeeping and reports, and a
// table of small hostile documents (a few hundred bytes asking for
// gigabytes of vertices, bullet tracks, beams, sub-composition copies or
// noise pixels) played at the real limits in a child process with a heap
// and a time budget.
#include "common/composer/s3d_composer_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/composer/kinds/s3d_bullet_item.h"
#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"
#include "common/composer/kinds/s3d_sub_composition_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/composer/s3d_composer_image_procedures.h"
#include "common/scene/s3d_scene.h"
#include "common/system/s_xml_document.h"
#include "support/captured_debug_output.h"
#include "support/resource_budget.h"

namespace {

using namespace MirelGL;
using SC = S3DSceneComposer;
using Budget = S3DComposerBudget;
using MB = S3DMeshBufferItemSerializer;

// ---------------------------------------------------------------- bookkeeping

TEST(S3DComposerBudget, TakesWithinTheLimitAndGivesBack) {
    // Runs one kind through takes and gives at a small limit. A take is granted whole or not at
    // all, and a refused one leaves the used amount as it was.
    Budget budget;
    EXPECT_EQ(budget.GetLimit(Budget::kindBuiltVertices), Budget::kMaxBuiltVertices);
    EXPECT_EQ(budget.GetLimit(Budget::kindBulletBytes), Budget::kMaxBulletBytes);
    EXPECT_EQ(budget.GetLimit(Budget::kindInstances), Budget::kMaxInstances);
    EXPECT_EQ(budget.GetLimit(Budget::kindImagePixels), Budget::kMaxImagePixels);
    budget.SetLimit(Budget::kindInstances, 10);
    struct Step {
        bool bTake;
        uint64_t n;
        bool bExpected;  // Take's answer
        uint64_t nUsed;  // afterwards
    };
    // Starting from 0 with a limit of 10: 4 and 6 fill it, 1 more is refused, giving 3 back leaves
    // 7, then 4 is too much but 3 fits exactly. Giving 99 back stops at 0. UINT64_MAX and 11 are
    // refused on an empty budget, and taking 0 is granted.
    const Step steps[] = {
        {true, 4, true, 4},           {true, 6, true, 10},  {true, 1, false, 10},
        {false, 3, true, 7},          {true, 4, false, 7},  {true, 3, true, 10},
        {false, 99, true, 0},  // never below 0
        {true, UINT64_MAX, false, 0}, {true, 11, false, 0}, {true, 0, true, 0},
    };
    for (const Step& s : steps) {
        if (s.bTake) {
            EXPECT_EQ(budget.Take(Budget::kindInstances, s.n, "a test"), s.bExpected) << s.n;
        } else {
            budget.Give(Budget::kindInstances, s.n);
        }
        EXPECT_EQ(budget.GetUsed(Budget::kindInstances), s.nUsed) << s.n;
    }
    // The four refusals are the takes of 1, 4, UINT64_MAX and 11. The kinds are counted apart, so
    // the vertices are still at 0.
    EXPECT_EQ(budget.GetRefusals(Budget::kindInstances), 4u);
    EXPECT_EQ(budget.GetTotalRefusals(), 4u);
    EXPECT_EQ(budget.GetUsed(Budget::kindBuiltVertices), 0u);
}

// A document can cause a refusal in each frame, so the output must not grow by a line for each
// one. Of 20 refusals just numbers 1, 2, 4, 8 and 16 may write something.
TEST(S3DComposerBudget, RefusalsAreReportedAtPowersOfTwo) {
    QgxTest::CapturedDebugOutput output;
    Budget budget;
    // With a limit of 0 each take of 5 fails, so i is also the number of refusals so far.
    budget.SetLimit(Budget::kindImagePixels, 0);
    size_t nLines = 0;
    std::vector<uint64_t> reported;
    for (uint64_t i = 1; i <= 20; ++i) {
        EXPECT_FALSE(budget.Take(Budget::kindImagePixels, 5, "a noise image"));
        size_t n = 0;
        // Counts the line ends of the whole captured text. A count that differs from the last
        // round's means that this refusal was reported.
        for (char c : output.Text()) {
            n += c == '\n';
        }
        if (n != nLines) {
            reported.push_back(i);
            nLines = n;
        }
    }
    EXPECT_EQ(reported, (std::vector<uint64_t>{1, 2, 4, 8, 16}));
    EXPECT_NE(output.Text().find("a noise image refused: 5 image pixels"), std::string::npos)
        << output.Text();
}

// ---------------------------------------------------------------- documents

// The composition of a document text, with the loader's kinds; null when
// it is none.
std::unique_ptr<SC::Composition> BudgetLoad(const std::string& text) {
    // Tries the first element among the top nodes and skips other kinds of node, such as a comment
    // before the root. The parsed document ends with this function while the composition lives on
    // with the caller.
    SSystem::SXMLDocument document;
    document.ReadBytes(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
    for (uint32_t i = 0; i < document.GetChildCount(); ++i) {
        SSystem::SXMLDocument* p = document.GetChildAt(i);
        if (p != nullptr && p->GetNodeType() == SSystem::SXMLDocument::nodeElement) {
            S3DCompositionLoader loader;
            return std::unique_ptr<SC::Composition>(loader.Load(*p));
        }
    }
    return nullptr;
}

// One frame as a host plays it: the time on, the update, then the
// renderer's pre-pass (every item's Prepare, then its "prerender" pass).
void BudgetPlayFrame(SC::Composition& composition) {
    // The order matters: time and update come first, so that the items gathered afterwards are
    // prepared in the state of this frame.
    composition.SetPlaying(true);
    composition.Advance(1.0);
    composition.Update(nullptr, 16);
    SSystem::SPointerArray<SC::ItemSerializer> items;
    composition.ListItems(items, &SC::ItemSerializer::m_RuntimeClass);
    // All items are prepared before any of them gets its prerender pass, hence two loops. Prepare
    // is called just for items whose flags ask for it, while the pass below goes to each scene
    // item. Items that are not scene items are skipped by the cast.
    for (uint32_t i = 0; i < items.GetLength(); ++i) {
        if (auto* p = vslDynamicCast<S3DScene::Item>(items.GetAt(i))) {
            if ((p->m_flags & s3dItemPrepare) != 0) {
                p->Prepare(nullptr);
            }
        }
    }
    for (uint32_t i = 0; i < items.GetLength(); ++i) {
        if (auto* p = vslDynamicCast<S3DScene::Item>(items.GetAt(i))) {
            p->OnLayerPass(nullptr, s3dLayerPrerender);
        }
    }
}

// The mesh buffer items of a composition.
std::vector<MB*> BudgetMeshes(SC::Composition& composition) {
    // The pointers still belong to the composition and are good just as long as it keeps the
    // items, so callers gather them anew for each frame.
    SSystem::SPointerArray<SC::ItemSerializer> items;
    composition.ListItems(items, &MB::m_RuntimeClass);
    std::vector<MB*> meshes;
    for (uint32_t i = 0; i < items.GetLength(); ++i) {
        if (auto* p = vslDynamicCast<MB>(items.GetAt(i))) {
            meshes.push_back(p);
        }
    }
    return meshes;
}

// What a child answers: 0 when the document was played within the bounds
// and the refusal was reported, else the first check that failed.
enum BudgetAnswer : int {
    // A failed case shows up in the test as a bare number. Counting on from 10, they are 11 for no
    // refusal, 12 for not reported, 13 and 14 for the item and document bounds, 15 for no result
    // and 16 for nothing made.
    answerDone = 0,
    answerNotLoaded = 10,
    answerNoRefusal,
    answerNotReported,
    answerOverItemBound,
    answerOverDocumentBound,
    answerNoResult,
    answerNothingMade,
};

// Looks for the wording of the budget's report, such as "a noise image refused". pszWhat therefore
// has to match the name given to the budget by the code that asks, letter for letter.
int BudgetReported(const QgxTest::CapturedDebugOutput& output, const char* pszWhat) {
    return output.Text().find(std::string(pszWhat) + " refused") != std::string::npos
               ? answerDone
               : answerNotReported;
}

// A mesh document played for a few frames: every item's built vertices
// stay under its bound, the document's under its own, something was
// refused and reported, and (with bSomeBuilt) something was built.
int BudgetPlayMeshes(const std::string& text, const char* pszWhat, bool bSomeBuilt) {
    // The capture starts before loading, so a refusal reported at any later step is in the text.
    QgxTest::CapturedDebugOutput output;
    std::unique_ptr<SC::Composition> pComposition = BudgetLoad(text);
    if (pComposition == nullptr) {
        return answerNotLoaded;
    }
    pComposition->LinkAllItems();
    Budget* pBudget = pComposition->GetCompositionInfo()->GetBudget();
    // Both sums run over all frames and may count the same refusal or vertices more than once.
    // That is enough here, as they are just compared with 0.
    uint64_t nRefusals = 0;
    uint64_t nBuilt = 0;
    for (int nFrame = 0; nFrame < 3; ++nFrame) {
        BudgetPlayFrame(*pComposition);
        for (MB* p : BudgetMeshes(*pComposition)) {
            // The bounds are checked after each frame and not once at the end, so an excess in an
            // early frame cannot be hidden by a later one.
            if (p->GetBuiltVertices() > MB::kMaxBuiltVertices) {
                return answerOverItemBound;
            }
            nRefusals += p->GetBuiltRefusals();
            nBuilt += p->GetBuiltVertices();
        }
        if (pBudget->GetUsed(Budget::kindBuiltVertices) > Budget::kMaxBuiltVertices) {
            return answerOverDocumentBound;
        }
    }
    if (nRefusals == 0) {
        return answerNoRefusal;
    }
    // Tells a budget that cuts off the excess from one that refuses everything. Documents whose
    // every mesh is over the item's bound pass false for bSomeBuilt.
    if (bSomeBuilt && nBuilt == 0) {
        return answerNothingMade;
    }
    return BudgetReported(output, pszWhat);
}

// A bullet document played for ten frames: the live bullet bytes of each
// item and of the document stay under their bounds.
int BudgetPlayBullets(const std::string& text, int nFrames, const char* pszWhat) {
    // Follows the pattern of BudgetPlayMeshes with the bullets' bytes as the main measure. Mesh
    // vertices are checked as well, since a beam renderer can draw its bullets into a mesh buffer.
    QgxTest::CapturedDebugOutput output;
    std::unique_ptr<SC::Composition> pComposition = BudgetLoad(text);
    if (pComposition == nullptr) {
        return answerNotLoaded;
    }
    pComposition->LinkAllItems();
    Budget* pBudget = pComposition->GetCompositionInfo()->GetBudget();
    SSystem::SPointerArray<SC::ItemSerializer> items;
    pComposition->ListItems(items, &S3DBulletItemSerializer::m_RuntimeClass);
    uint64_t nRefusals = 0;
    uint64_t nBullets = 0;
    for (int nFrame = 0; nFrame < nFrames; ++nFrame) {
        BudgetPlayFrame(*pComposition);
        // Starting from 0 in each frame leaves the values of the last frame after the loop, so
        // bullets must still be alive at the end for the run to pass.
        nRefusals = 0;
        nBullets = 0;
        for (uint32_t i = 0; i < items.GetLength(); ++i) {
            auto* p = vslDynamicCast<S3DBulletItemSerializer>(items.GetAt(i));
            if (p == nullptr) {
                continue;
            }
            if (p->GetLiveBulletBytes() > S3DBulletItemInterface::kMaxLiveBulletBytes) {
                return answerOverItemBound;
            }
            nRefusals += p->GetBulletRefusals();
            nBullets += p->GetBulletCount();
        }
        for (MB* p : BudgetMeshes(*pComposition)) {
            if (p->GetBuiltVertices() > MB::kMaxBuiltVertices) {
                return answerOverItemBound;
            }
            nRefusals += p->GetBuiltRefusals();
        }
        if (pBudget->GetUsed(Budget::kindBulletBytes) > Budget::kMaxBulletBytes ||
            pBudget->GetUsed(Budget::kindBuiltVertices) > Budget::kMaxBuiltVertices) {
            return answerOverDocumentBound;
        }
    }
    if (nBullets == 0) {
        return answerNothingMade;
    }
    // A refusal may come from an item's own bound or from the document's budget. Either will do,
    // so the run fails just when both counts are 0.
    if (nRefusals == 0 && pBudget->GetTotalRefusals() == 0) {
        return answerNoRefusal;
    }
    return BudgetReported(output, pszWhat);
}

// The name of the k-th definition of a fan-out: "d00", "d01", ...
std::string BudgetDefinitionName(int k) {
    // Writes the tens and the last digit apart, so 0 gives "d00", the name the root document asks
    // for, and 12 gives "d12".
    return "d" + std::to_string(k / 10) + std::to_string(k % 10);
}

// Adds the definitions d00 to d(n-1) of a fan-out to the root's record.
bool BudgetAddFanOut(SC::Composition& root, int n);

// Definition k of n, showing the next one twice (the last shows nothing);
// with a root whose item shows d00 they make 2^n - 1 copies.
std::string BudgetFanOutDefinition(int k, int n) {
    // The last definition is empty and ends the doubling. For n = 3 one d00 holds two d01 and each
    // of these two d02, which makes 1 + 2 + 4 = 7 copies.
    if (k + 1 >= n) {
        return "<composition/>";
    }
    const std::string next = BudgetDefinitionName(k + 1);
    return "<composition><children><sub_composition id=\"a\"><ref_composition value=\"" + next +
           "\"/></sub_composition><sub_composition id=\"b\"><ref_composition value=\"" + next +
           "\"/></sub_composition></children></composition>";
}

// Definitions are added from d00 up, so each one names a successor that is not in the record yet.
// They need LinkAllItems on the root afterwards to find one another.
bool BudgetAddFanOut(SC::Composition& root, int n) {
    for (int k = 0; k < n; ++k) {
        std::unique_ptr<SC::Composition> p = BudgetLoad(BudgetFanOutDefinition(k, n));
        if (p == nullptr) {
            return false;
        }
        const std::string name = BudgetDefinitionName(k);
        // Widening character by character is enough because the names consist of "d" and digits.
        const std::u16string wide(name.begin(), name.end());
        // release() hands the definition over to the root's record; the unique_ptr must not delete
        // it as well.
        root.GetCompositionInfo()->AddComposition(wide.c_str(), p.release());
    }
    return true;
}

const char kFanOutRoot[] =
    "<composition><children><sub_composition id=\"top\"><ref_composition value=\"d00\"/>"
    "</sub_composition></children></composition>";

// Links the fan-out and answers whether the copies stopped at the bound,
// reported, with the link's result saying so.
int BudgetFanOut(int nDepth) {
    // With a depth of 13 the documents ask for 2^13 - 1 = 8191 copies. The instance limit has to
    // be below that for this case to see a refusal.
    QgxTest::CapturedDebugOutput output;
    std::unique_ptr<SC::Composition> pRoot = BudgetLoad(kFanOutRoot);
    if (pRoot == nullptr || !BudgetAddFanOut(*pRoot, nDepth)) {
        return answerNotLoaded;
    }
    // The copies are made while linking, so the budget is checked right after it, before any frame
    // is played.
    const int nResult = pRoot->LinkAllItems();
    Budget* pBudget = pRoot->GetCompositionInfo()->GetBudget();
    if (pBudget->GetUsed(Budget::kindInstances) > Budget::kMaxInstances) {
        return answerOverDocumentBound;
    }
    if (pBudget->GetRefusals(Budget::kindInstances) == 0) {
        return answerNoRefusal;
    }
    // Bit 0 of the result says that linking was incomplete. A host that looks at nothing but the
    // result must be able to learn of the refusal from it.
    if ((nResult & 1) == 0) {
        return answerNoResult;
    }
    // playing the copies made stays within the bound too
    for (int nFrame = 0; nFrame < 2; ++nFrame) {
        BudgetPlayFrame(*pRoot);
    }
    if (pBudget->GetUsed(Budget::kindInstances) > Budget::kMaxInstances) {
        return answerOverDocumentBound;
    }
    // The tree is deleted before the answer, so taking down all the nested copies has to succeed
    // too. pBudget came from the root's record and must not be used after this.
    pRoot.reset();
    return BudgetReported(output, "a sub-composition copy");
}

// Image procedures of a "resources" document made as a host does: every
// procedure read, then the container produces them.
int BudgetProduceImages(const std::string& text, const char* pszWhat) {
    // Works on a bare composition record without a composition, since the resources and the budget
    // both hang on it.
    QgxTest::CapturedDebugOutput output;
    SC::CompositionInfo info;
    SSystem::SXMLDocument document;
    document.ReadBytes(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
    SSystem::SXMLDocument* pRoot = nullptr;
    // The extra condition ends the search at the first element, which is the "resources" root.
    for (uint32_t i = 0; i < document.GetChildCount() && pRoot == nullptr; ++i) {
        SSystem::SXMLDocument* p = document.GetChildAt(i);
        if (p != nullptr && p->GetNodeType() == SSystem::SXMLDocument::nodeElement) {
            pRoot = p;
        }
    }
    if (pRoot == nullptr) {
        return answerNotLoaded;
    }
    for (uint32_t i = 0; i < pRoot->GetChildCount(); ++i) {
        SSystem::SXMLDocument* pChild = pRoot->GetChildAt(i);
        if (pChild == nullptr || pChild->GetNodeType() != SSystem::SXMLDocument::nodeElement) {
            continue;
        }
        const SSystem::SString* pId = pChild->FindAttribute(u"proc_id");
        const SSystem::SString* pName = pChild->FindAttribute(u"name");
        SC::ImageRsrcProcedure* pProc =
            SC::ImageRsrcProcedure::Create(pId != nullptr ? pId->GetText() : nullptr);
        // The procedure is not in the record yet at this point, so it has to be deleted here.
        // Deleting null is allowed, which covers an unknown proc_id.
        if (pProc == nullptr || pName == nullptr) {
            delete pProc;
            return answerNotLoaded;
        }
        // The owner is set before anything is read or produced. It ties the procedure to this
        // record, whose budget is the one checked below.
        pProc->SetOwner(&info);
        pProc->ReadXML(*pChild);
        // From here on the procedure belongs to the resource entry and is no longer deleted by
        // this function.
        info.m_resources.AddResource(pName->GetText(), nullptr)->m_pProcedure = pProc;
    }
    // Producing starts after all procedures are in place, so one that refers to another image by
    // name can find it.
    const int nResult = info.m_resources.ProduceResources();
    Budget* pBudget = info.GetBudget();
    if (pBudget->GetUsed(Budget::kindImagePixels) > Budget::kMaxImagePixels) {
        return answerOverDocumentBound;
    }
    if (pBudget->GetRefusals(Budget::kindImagePixels) == 0) {
        return answerNoRefusal;
    }
    if (nResult == 0) {
        return answerNoResult;
    }
    return BudgetReported(output, pszWhat);
}

// A square noise image; its cost in pixels is the square of nSide, so 8192 asks for 67,108,864
// from a text of about a hundred bytes.
std::string BudgetPerlin(const char* pszName, int nSide) {
    const std::string side = std::to_string(nSide);
    return std::string("<resource name=\"") + pszName +
           "\" proc_id=\"perlin_image\"><width value=\"" + side + "\"/><height value=\"" + side +
           "\"/></resource>";
}

// ---------------------------------------------------------------- the table

struct HostileCase {
    const char* pszName;
    // Goes into the heap budget of the child, so a longer document is allowed a little more
    // memory.
    size_t nBytes;  // the size of what the document is made of
    // A plain function pointer, so the lambdas in the table cannot capture anything and use the
    // constants and functions of this namespace instead.
    int (*pfnWork)();
};

const std::string kIcosahedron =
    "<composition><children><mesh_buffer id=\"m\"><dynamic_mesh value=\"dynamic\"/><controllers>"
    "<polyhedron id=\"p\"><shape_type value=\"icosahedron\"/><swell_div value=\"5592405\"/>"
    "</polyhedron></controllers></mesh_buffer></children></composition>";

// Four items of 2^24-vertex grids each: every one over the item's bound.
std::string BudgetLargeGrids() {
    // 4095 divisions make 4096 points along each side, and 4096 x 4096 is 2^24. No grid may be
    // built at all, so the case does not ask for built vertices.
    std::string text = "<composition><children>";
    for (int i = 0; i < 4; ++i) {
        text += "<mesh_buffer id=\"m" + std::to_string(i) +
                "\"><controllers><simple_mesh_builder><shape_type value=\"plane\"/><horz_div "
                "value=\"4095\"/><vert_div value=\"4095\"/></simple_mesh_builder></controllers>"
                "</mesh_buffer>";
    }
    return text + "</children></composition>";
}

// Three items of grids at the item's bound (511 x 511 quads, 2^18
// vertices): the third passes the document's.
std::string BudgetDocumentGrids() {
    // 511 divisions make 512 points a side, or 262,144 vertices an item. Two items come to 524,288
    // and a third would make 786,432. Each one passes its own check, so the refusal has to come
    // from the shared budget, and something must have been built.
    std::string text = "<composition><children>";
    for (int i = 0; i < 3; ++i) {
        text += "<mesh_buffer id=\"m" + std::to_string(i) +
                "\"><controllers><simple_mesh_builder><shape_type value=\"plane\"/><horz_div "
                "value=\"511\"/><vert_div value=\"511\"/></simple_mesh_builder></controllers>"
                "</mesh_buffer>";
    }
    return text + "</children></composition>";
}

// One volley of 4096 bullets with up to 4096 track points each could ask for 16,777,216 points.
// The long bullet life keeps earlier volleys alive while new ones are fired.
const std::string kBulletVolleys =
    "<composition><children><bullet id=\"b\"><max_track_count value=\"4096\"/><bullet_life "
    "value=\"100\"/></bullet><battery id=\"a\"><bullet_item value=\"b\"/><interval value=\"0\"/>"
    "<fire_count value=\"4096\"/><scatter_type value=\"2d_random\"/></battery></children>"
    "</composition>";

// The beams are drawn into the mesh buffer "m", so their cost appears as its vertices. One volley
// of 64 bullets with 256 strands each is 16,384 strands.
const std::string kThunderBeams =
    "<composition><children><mesh_buffer id=\"m\"/><bullet id=\"b\"><max_track_count "
    "value=\"4096\"/><bullet_life value=\"100\"/><controllers><beam_renderer id=\"r\">"
    "<render_target value=\"m\"/><color_division value=\"2\"/><end_index value=\"5000\"/>"
    "<thunder_count value=\"256\"/><thunder_joint value=\"0.001\"/></beam_renderer></controllers>"
    "</bullet><battery id=\"a\"><bullet_item value=\"b\"/><interval value=\"0\"/><fire_count "
    "value=\"64\"/><speed value=\"50\"/></battery></children></composition>";

const std::string kOnePerlin = "<resources>" + BudgetPerlin("noise", 8192) + "</resources>";

// The sizes multiply along the chain: the noise has 1024 x 1024 pixels, "r1" 4096 x 4096 and "r2"
// 16384 x 16384, which is 268,435,456. The refusal looked for is that of a repeated image, so the
// noise at the start has to be granted.
const std::string kRepeaterChain =
    "<resources>" + BudgetPerlin("n", 1024) +
    "<resource name=\"r1\" proc_id=\"image_rep\"><ref_image value=\"n\"/><x_repeat value=\"4\"/>"
    "<y_repeat value=\"4\"/></resource>"
    "<resource name=\"r2\" proc_id=\"image_rep\"><ref_image value=\"r1\"/><x_repeat value=\"4\"/>"
    "<y_repeat value=\"4\"/></resource></resources>";

// Each image has 4,194,304 pixels and the five together 20,971,520. They share one record, so
// their costs add up.
const std::string kManyPerlins = "<resources>" + BudgetPerlin("a", 2048) + BudgetPerlin("b", 2048) +
                                 BudgetPerlin("c", 2048) + BudgetPerlin("d", 2048) +
                                 BudgetPerlin("e", 2048) + "</resources>";

// The sizes are read when the table is set up. Objects in one source file are set up from top to
// bottom, so the table has to stay below the strings it measures. The fan-out has no single text
// and gives an estimate of 13 definitions of 200 bytes.
const HostileCase kHostileCases[] = {
    {"icosahedron of 5,592,405 swell divisions", kIcosahedron.size(),
     [] { return BudgetPlayMeshes(kIcosahedron, "a polyhedron face", false); }},
    {"four grids of 2^24 vertices", BudgetLargeGrids().size(),
     [] { return BudgetPlayMeshes(BudgetLargeGrids(), "a standard mesh grid", false); }},
    {"three grids under the item bound", BudgetDocumentGrids().size(),
     [] { return BudgetPlayMeshes(BudgetDocumentGrids(), "a standard mesh grid", true); }},
    {"volleys of 4096 bullets of 4096 track points", kBulletVolleys.size(),
     [] { return BudgetPlayBullets(kBulletVolleys, 10, "a bullet"); }},
    {"beams of 256 thunder strands", kThunderBeams.size(),
     [] { return BudgetPlayBullets(kThunderBeams, 11, "a beam"); }},
    {"sub-compositions fanning out twice over 12 levels", 13 * 200,
     [] { return BudgetFanOut(13); }},
    {"one noise image of 8192 x 8192", kOnePerlin.size(),
     [] { return BudgetProduceImages(kOnePerlin, "a noise image"); }},
    {"repeaters of a repeated noise image", kRepeaterChain.size(),
     [] { return BudgetProduceImages(kRepeaterChain, "a repeated image"); }},
    {"five noise images of 2048 x 2048", kManyPerlins.size(),
     [] { return BudgetProduceImages(kManyPerlins, "a noise image"); }},
};

TEST(S3DComposerBudget, HostileDocumentsStayWithinTheirBudget) {
    for (const HostileCase& c : kHostileCases) {
        SCOPED_TRACE(c.pszName);
        // a constant for the process and the largest bounds, and a small
        // multiple of the document
        const uint64_t nBudget = (uint64_t(128) << 20) + 64 * uint64_t(c.nBytes);
        // For the fan-out the heap budget comes to 134,217,728 + 64 x 2600 = 134,384,128 bytes.
        const qgx_test::BudgetResult r = qgx_test::RunWithinBudget(nBudget, 20, c.pfnWork);
        // Checked apart from the answer, because a child that was stopped has no answer worth
        // reading.
        EXPECT_TRUE(r.bFinished) << r.Describe();
        EXPECT_EQ(r.nResult, 0) << r.Describe();
        std::printf("%s: %s\n", c.pszName, r.Describe().c_str());
    }
}

// Each copy is linked once: a fan-out under the bound makes exactly its
// copies, each showing its own.
TEST(S3DComposerBudget, FanOutUnderTheBoundMakesEveryCopyOnce) {
    // The counterpart of the fan-out case above: it shows that the bound does not get in the way
    // of a document below it, and that nothing is copied twice and thrown away.
    QgxTest::CapturedDebugOutput output;
    std::unique_ptr<SC::Composition> pRoot = BudgetLoad(kFanOutRoot);
    ASSERT_NE(pRoot, nullptr);
    constexpr int kDepth = 7;
    ASSERT_TRUE(BudgetAddFanOut(*pRoot, kDepth));
    // Bit 0 must be clear here, as no copy was refused.
    EXPECT_EQ(pRoot->LinkAllItems() & 1, 0);
    Budget* pBudget = pRoot->GetCompositionInfo()->GetBudget();
    // 1 + 2 + ... + 64
    EXPECT_EQ(pBudget->GetUsed(Budget::kindInstances), 127u);
    EXPECT_EQ(pBudget->GetTotalRefusals(), 0u);
    EXPECT_EQ(output.Text().find("refused"), std::string::npos) << output.Text();
    // every item of every level made one copy
    std::vector<SC::Composition*> level = {pRoot.get()};
    // Goes down one level per round, from the root's single item to the 64 copies of d06: 1, 2, 4
    // and so on over seven rounds. Those last copies are empty, so the loop ends there.
    for (int k = 0; k <= kDepth - 1; ++k) {
        std::vector<SC::Composition*> next;
        for (SC::Composition* p : level) {
            SSystem::SPointerArray<SC::ItemSerializer> items;
            // The count of 64 at the end also needs this list to hold just the composition's own
            // items; items of nested copies would make it larger.
            p->ListItems(items, &S3DSubCompositionSerializer::m_RuntimeClass);
            for (uint32_t i = 0; i < items.GetLength(); ++i) {
                auto* pSub = vslDynamicCast<S3DSubCompositionSerializer>(items.GetAt(i));
                ASSERT_NE(pSub, nullptr);
                // A count of 1 shows that the main instance was made in one go; a copy made and
                // then replaced while linking would raise it.
                EXPECT_EQ(pSub->GetCreatedCount(), 1u);
                ASSERT_NE(pSub->GetMainInstance(), nullptr);
                next.push_back(pSub->GetMainInstance());
            }
        }
        level = next;
    }
    EXPECT_EQ(level.size(), 64u);
    // deleting the copies gives their places back
    pRoot->LinkAllItems();
    // A second link may reuse the copies or replace them, but the used amount must come out the
    // same. If the old places were not given back, it would be 254.
    EXPECT_EQ(pBudget->GetUsed(Budget::kindInstances), 127u);
}

}  // namespace
