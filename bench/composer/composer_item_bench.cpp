// Composer items per frame and their XML, beside libraries doing the same
// work:
//
// - ApplySequencers (playback, mode 0) and UpdateControllers over 10,000
//   items, each with five keyed properties (position, rotation,
//   transparency, an integer, a command) and one controller with a keyed
//   real, at successive frames; against osgAnimation's BasicAnimationManager
//   updating 10,000 x 5 channels on the same keys (linear samplers for the
//   position and the transparency, quaternion slerp for the rotation, step
//   samplers for the integer and the command).
// - One item's ReadXML and WriteXML (its element, as authored and without
//   per-frame tables, parsed from text, read into a fresh item, written and
//   turned into text again); against
//   pugixml parsing the same text, converting every "value" attribute with
//   the same number reader, and saving the document to text.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <osgAnimation/Animation>
#include <osgAnimation/BasicAnimationManager>
#include <osgAnimation/Channel>
#include <pugixml.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/composer/s3d_composer_common_serializer.h"
#include "common/composer/s3d_composer_controller.h"
#include "common/scene/s3d_scene_item.h"
#include "common/system/s_string_parser.h"
#include "common/system/s_xml_document.h"

namespace {

using namespace MirelGL;
using SC = S3DSceneComposer;

// Both per-frame benchmarks sample at frame + 0.5, so the times run from 0.5 to 119.5. The last of
// them lies beyond the final key at frame 119.
constexpr int kItemBenchItems = 10000;
constexpr int kItemBenchKeys = 4;
constexpr int kItemBenchFrames = 120;

// An item kind with an integer (18) and a command (19) of its own.
const SC::PropertyRow kItemBenchRows[] = {
    {u"count", SC::typeInteger, 0, u"count", nullptr, 0, 1},
    {u"cue", SC::typeCommand, 0, u"cue", nullptr, 0, 1},
};
// Chains the two rows above to the common item table. The count of 2 must match kItemBenchRows,
// and the indices 18 and 19 used throughout depend on how many rows come before them.
const SC::ItemSerializer::PropertyTable kItemBenchTable = {&SC::ItemCommonSerializer::kItemTable, 2,
                                                           kItemBenchRows};

// A base class of its own because bases are constructed in the order they are listed: m_item
// exists by the time ItemBenchKind passes its address to ItemCommonSerializer. As an ordinary
// member of ItemBenchKind it would be constructed after that base.
struct ItemBenchHolder {
    S3DScene::Item m_item;
};
// Supplies storage for the two extra properties and routes their indices to it. The holder must
// stay first in the list of bases.
class ItemBenchKind : private ItemBenchHolder, public SC::ItemCommonSerializer {
public:
    ItemBenchKind() : ItemCommonSerializer(u"bench_item", &kItemBenchTable, &m_item) {}
    // Integers other than 18 read as 0 and are ignored when set; they are not forwarded to the
    // base class, unlike strings.
    int32_t GetInteger(int32_t i) override { return i == 18 ? m_count : 0; }
    void SetInteger(int32_t i, int32_t n) override {
        if (i == 18) {
            m_count = n;
        }
    }
    const char16_t* GetString(int32_t i) override {
        return i == 19 ? m_cue.GetText() : ItemCommonSerializer::GetString(i);
    }
    // Row 19 is stored here, and every other string row goes on to the common serializer.
    void SetString(int32_t i, const char16_t* p) override {
        if (i == 19) {
            m_cue.AssignText(p);
        } else {
            ItemCommonSerializer::SetString(i, p);
        }
    }
    int32_t m_count = 0;
    SSystem::SString m_cue;
};

class ItemBenchController : public SC::Controller {
public:
    ItemBenchController() : Controller(u"bench_controller") {
        // The first property appended, hence the index 0 used for the controller's sequencer in
        // ItemBenchMakeItem.
        AppendProperty(u"speed", SC::typeReal, 0, u"speed", nullptr, 0, 1);
    }
};

// Factory for the loader's registration. The name it is registered under has to be the one the
// controller's constructor passes, because the written XML must lead back to this function.
SC::Controller* ItemBenchMakeController() {
    return new ItemBenchController();
}

// The keys of one item: frames 0, 40, 80, 119; positions, rotations about
// z, transparencies and integers from the item's own random stream.
struct ItemBenchKeys {
    double frames[kItemBenchKeys];
    double position[kItemBenchKeys][3];
    double angle[kItemBenchKeys];
    double alpha[kItemBenchKeys];
    int32_t count[kItemBenchKeys];
};

// Seeding with the item number lets both libraries call this with the same n and get the same
// keys, without storing them. The order of the draws is part of the data: moving one changes every
// value after it.
ItemBenchKeys ItemBenchKeysOf(int n) {
    std::mt19937 rng(static_cast<uint32_t>(n) + 1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    ItemBenchKeys k{};
    const double frames[kItemBenchKeys] = {0, 40, 80, 119};
    for (int i = 0; i < kItemBenchKeys; ++i) {
        k.frames[i] = frames[i];
        for (double& p : k.position[i]) {
            p = 100.0 * u(rng);
        }
        // Radians, from -3 up to but not including 3, so an angle stays within half a turn either
        // way.
        k.angle[i] = 3.0 * u(rng);
        k.alpha[i] = 0.5 + 0.5 * u(rng);
        // The cast drops the fraction towards zero, so a draw of -0.374 becomes -37.
        k.count[i] = static_cast<int32_t>(100.0 * u(rng));
    }
    return k;
}

// Writes the upper left 2x2 block for a turn about z by a radians, in column-vector form. The z
// row and column keep what the default constructor of S3DMatrix leaves there.
S3DMatrix ItemBenchRotation(double a) {
    S3DMatrix m;
    m.m[0][0] = std::cos(a);
    m.m[0][1] = -std::sin(a);
    m.m[1][0] = std::sin(a);
    m.m[1][1] = std::cos(a);
    return m;
}

// Builds item n with five keyed rows and one controller. Passing false for bApply skips the first
// apply, which the XML benchmarks need for an element without baked tables.
std::unique_ptr<ItemBenchKind> ItemBenchMakeItem(int n, bool bApply = true) {
    auto p = std::make_unique<ItemBenchKind>();
    const ItemBenchKeys k = ItemBenchKeysOf(n);
    // Position, rotation, transparency, count and cue. The switch below chooses the setter by
    // these numbers, and its default branch is the cue, so a row added here needs a case of its
    // own.
    const int32_t rows[5] = {0, 1, 3, 18, 19};
    for (int32_t row : rows) {
        SC::Sequencer* s = p->GetOrCreateSequencer(row);
        for (int i = 0; i < kItemBenchKeys; ++i) {
            SC::KeyFrame key;
            key.m_nFrame = static_cast<int32_t>(k.frames[i]);
            key.m_rInSpeed = 1.0f;
            key.m_rOutSpeed = 1.0f;
            // Inserted before the switch, because every setter in it addresses the key by index i.
            s->InsertKey(i, key);
            switch (row) {
                case 0:
                    s->SetVector(i, {k.position[i][0], k.position[i][1], k.position[i][2]});
                    break;
                case 1:
                    s->SetMatrix(i, ItemBenchRotation(k.angle[i]));
                    break;
                case 3:
                    s->SetReal(i, k.alpha[i]);
                    break;
                case 18:
                    s->SetInteger(i, k.count[i]);
                    break;
                default:
                    // The third key, at frame 80, carries a different command from the other
                    // three, so the text changes twice along the track.
                    s->SetString(i, i == 2 ? u"jump" : u"label");
                    break;
            }
        }
    }
    // linear blends for the position, as the other side samples it
    p->GetSequencer(0)->SetMode(SC::modeEase);
    auto* c = new ItemBenchController();
    SC::Sequencer* s = c->GetOrCreateSequencer(0);
    for (int i = 0; i < kItemBenchKeys; ++i) {
        SC::KeyFrame key;
        key.m_nFrame = static_cast<int32_t>(k.frames[i]);
        key.m_rInSpeed = 1.0f;
        key.m_rOutSpeed = 1.0f;
        s->InsertKey(i, key);
        // The controller's real reuses the transparency values, so it needs no draws of its own
        // and the item's random stream stays as it is.
        s->SetReal(i, k.alpha[i]);
    }
    p->AddController(c);
    if (bApply) {
        // Applied while still outside the timed loop, so work that happens on the first apply,
        // such as baking tables, is not measured.
        p->ApplyInitial();
    }
    return p;
}

// One iteration is one frame for all 10,000 items. The items live in a vector for the whole run,
// so what an item keeps between frames carries over to the next iteration.
void BM_ComposerItemsApplyAndUpdate(benchmark::State& state) {
    std::vector<std::unique_ptr<ItemBenchKind>> items;
    for (int n = 0; n < kItemBenchItems; ++n) {
        items.push_back(ItemBenchMakeItem(n));
    }
    int frame = 0;
    for (auto _ : state) {
        // Half frames fall between keys, so blended rows have to be interpolated and cannot return
        // a key's value directly. After 119.5 the time jumps back to 0.5.
        const double t = frame + 0.5;
        frame = (frame + 1) % kItemBenchFrames;
        for (auto& p : items) {
            p->ApplySequencers(t, 0);
            p->UpdateControllers(nullptr, 16);
        }
    }
    // Reads one position after the loop, so the applied state counts as used.
    benchmark::DoNotOptimize(items[0]->GetVector(0));
    state.SetItemsProcessed(state.iterations() * kItemBenchItems);
}
BENCHMARK(BM_ComposerItemsApplyAndUpdate)->Unit(benchmark::kMillisecond);

// Puts all 50,000 channels into one animation, so a single manager update corresponds to the whole
// item loop of the benchmark above. The rate is likewise given per item and not per channel.
void BM_OsgAnimationManagerUpdate(benchmark::State& state) {
    osg::ref_ptr<osgAnimation::BasicAnimationManager> manager =
        new osgAnimation::BasicAnimationManager();
    osg::ref_ptr<osgAnimation::Animation> animation = new osgAnimation::Animation();
    for (int n = 0; n < kItemBenchItems; ++n) {
        const ItemBenchKeys k = ItemBenchKeysOf(n);
        auto* position = new osgAnimation::Vec3LinearChannel();
        auto* rotation = new osgAnimation::QuatSphericalLinearChannel();
        auto* alpha = new osgAnimation::FloatLinearChannel();
        // A float holds whole numbers of this size exactly, so storing the count as a float loses
        // nothing.
        auto* count = new osgAnimation::FloatStepChannel();
        auto* cue = new osgAnimation::FloatStepChannel();
        for (int i = 0; i < kItemBenchKeys; ++i) {
            const double t = k.frames[i];
            position->getOrCreateSampler()->getOrCreateKeyframeContainer()->push_back(
                osgAnimation::Vec3Keyframe(t, osg::Vec3(static_cast<float>(k.position[i][0]),
                                                        static_cast<float>(k.position[i][1]),
                                                        static_cast<float>(k.position[i][2]))));
            // This osg::Quat constructor takes an angle in radians and an axis, giving the
            // rotation that ItemBenchRotation builds as a matrix.
            rotation->getOrCreateSampler()->getOrCreateKeyframeContainer()->push_back(
                osgAnimation::QuatKeyframe(t, osg::Quat(k.angle[i], osg::Vec3(0, 0, 1))));
            alpha->getOrCreateSampler()->getOrCreateKeyframeContainer()->push_back(
                osgAnimation::FloatKeyframe(t, static_cast<float>(k.alpha[i])));
            count->getOrCreateSampler()->getOrCreateKeyframeContainer()->push_back(
                osgAnimation::FloatKeyframe(t, static_cast<float>(k.count[i])));
            // The key's index takes the place of the command text, as a step channel carries
            // numbers and not strings.
            cue->getOrCreateSampler()->getOrCreateKeyframeContainer()->push_back(
                osgAnimation::FloatKeyframe(t, static_cast<float>(i)));
        }
        // The casts give the list one element type, without which the loop could not deduce it
        // from five different pointer types.
        for (osgAnimation::Channel* c : {static_cast<osgAnimation::Channel*>(position),
                                         static_cast<osgAnimation::Channel*>(rotation),
                                         static_cast<osgAnimation::Channel*>(alpha),
                                         static_cast<osgAnimation::Channel*>(count),
                                         static_cast<osgAnimation::Channel*>(cue)}) {
            // The animation holds its channels by reference count, which is why they are created
            // with plain new and not deleted here.
            animation->addChannel(c);
        }
    }
    animation->setPlayMode(osgAnimation::Animation::LOOP);
    // Has to come after the channels are added, because the duration is taken from their keys.
    // Registering must in turn precede playAnimation, which does not start an animation the
    // manager does not know.
    animation->computeDuration();
    manager->registerAnimation(animation.get());
    manager->playAnimation(animation.get());
    int frame = 0;
    for (auto _ : state) {
        const double t = frame + 0.5;
        frame = (frame + 1) % kItemBenchFrames;
        // Called directly, without a scene graph or visitor. The argument is in frames, the unit
        // of the key times.
        manager->update(t);
    }
    state.SetItemsProcessed(state.iterations() * kItemBenchItems);
}
BENCHMARK(BM_OsgAnimationManagerUpdate)->Unit(benchmark::kMillisecond);

// The element of one benchmark item as authored (never applied, so no
// sequencer has baked a per-frame table into it), as text.
std::string ItemBenchElementText() {
    std::unique_ptr<ItemBenchKind> p = ItemBenchMakeItem(7, false);
    SSystem::SXMLDocument element;
    p->WriteXML(nullptr, element);
    SSystem::SString str;
    element.ToString(str);
    std::string text;
    for (const char16_t* q = str.GetText(); *q != 0; ++q) {
        // Keeps the low byte of each UTF-16 unit, which preserves the text as long as it is plain
        // ASCII.
        text.push_back(static_cast<char>(*q));
    }
    return text;
}

void BM_ComposerItemReadWrite(benchmark::State& state) {
    const std::string text = ItemBenchElementText();
    SC::SimpleLoader loader;
    // Needed for the controller inside the item's element: the loader looks up its factory by this
    // name.
    loader.RegisterController(u"bench_controller", ItemBenchMakeController);
    for (auto _ : state) {
        SSystem::SXMLDocument document;
        document.ReadBytes(reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<uint32_t>(text.size()));
        // Starts from the first child and then moves to the first child that is an element, since
        // a document can also hold other nodes at its top level, such as a declaration.
        SSystem::SXMLDocument* pElement = document.GetChildAt(0);
        for (uint32_t i = 0; i < document.GetChildCount(); ++i) {
            if (document.GetChildAt(i)->GetNodeType() == SSystem::SXMLDocument::nodeElement) {
                pElement = document.GetChildAt(i);
                break;
            }
        }
        // Constructed anew in every iteration, so reading never meets keys or controllers left by
        // the previous one.
        ItemBenchKind item;
        item.ReadXML(&loader, nullptr, nullptr, *pElement);
        SSystem::SXMLDocument out;
        item.WriteXML(nullptr, out);
        SSystem::SString str;
        out.ToString(str);
        benchmark::DoNotOptimize(str.GetLength());
    }
    // Counts the input text and not the output. The pugixml benchmark uses the same text, so the
    // two byte rates can be compared directly.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ComposerItemReadWrite)->Unit(benchmark::kMicrosecond);

// Reads the numbers of every "value" attribute below the node with the
// system layer's number reader.
double ItemBenchConvert(const pugi::xml_node& node) {
    double sum = 0.0;
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() != pugi::node_element) {
            continue;
        }
        if (const pugi::xml_attribute a = child.attribute("value")) {
            const char* p = a.value();
            // Named so that it outlives the parser reading from it. Turning pugixml's bytes into
            // the system string is part of the time measured.
            const SSystem::SString str(p);
            SSystem::SStringParser parser;
            parser.AttachBuffer(str.GetText(), -1);
            // Nine reals are enough for a 3x3 matrix. Zeroed first, so values[0] is defined even
            // if the attribute yields no number.
            double values[9] = {};
            sum += parser.ReadRealArray(values, 9) + values[0];
        }
        sum += ItemBenchConvert(child);
    }
    return sum;
}

struct ItemBenchStringWriter : pugi::xml_writer {
    std::string text;
    // Appends because pugixml may deliver one document in several chunks.
    void write(const void* p, size_t n) override { text.append(static_cast<const char*>(p), n); }
};

void BM_PugixmlParseConvertSave(benchmark::State& state) {
    const std::string text = ItemBenchElementText();
    for (auto _ : state) {
        pugi::xml_document document;
        // load_buffer parses a private copy, so text stays intact for the next iteration; the
        // in-place variant would modify it.
        document.load_buffer(text.data(), text.size());
        benchmark::DoNotOptimize(ItemBenchConvert(document));
        // A new writer per iteration starts from an empty string, so the output does not pile up.
        ItemBenchStringWriter writer;
        document.save(writer);
        benchmark::DoNotOptimize(writer.text.size());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PugixmlParseConvertSave)->Unit(benchmark::kMicrosecond);

}  // namespace
