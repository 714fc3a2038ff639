#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_action.h"
#include "common/sprite/mglx_sprite_animator.h"
#include "common/sprite/mglx_sprite_buffer.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/system/s_test_memory_file.h"
#include "mglx_sprite_test_support.h"

using MirelGL::MGLImageObject;
using MirelGL::MGLPaintContextInterface;
using MirelGL::MGLPaintParam;
using MirelGL::MGLSprite;
using MirelGL::MGLSpriteFilter;

namespace {

// A sprite that logs its paints and ticks by name into a shared log.
class LoggingSprite : public MGLSprite {
public:
    LoggingSprite(std::vector<std::string>* pLog, std::string name)
        : m_pLog(pLog), m_name(std::move(name)) {}
    void Paint(MGLPaintContextInterface* pContext, const Perspective* pPerspective,
               int32_t iView) override {
        if (IsVisible()) {
            m_pLog->push_back("paint " + m_name);
        }
        MGLSprite::Paint(pContext, pPerspective, iView);
    }
    void TickFrame(int64_t nMilliSec) override {
        m_pLog->push_back("tick " + m_name);
        MGLSprite::TickFrame(nMilliSec);
    }
    std::vector<std::string>* m_pLog;
    std::string m_name;
};

class LoggingTimer : public MirelGL::MGLSpriteTimer {
public:
    LoggingTimer(std::vector<std::string>* pLog, bool bOnce) : m_pLog(pLog), m_bOnce(bOnce) {}
    bool OnTimer(MGLSprite*, int64_t) override {
        m_pLog->push_back("timer");
        return m_bOnce;
    }
    std::vector<std::string>* m_pLog;
    bool m_bOnce;
};

// A context that also logs which image it attaches.
class TargetContext : public S3DTest::RecordingContext {
public:
    std::vector<std::pair<const MGLImageObject*, std::string>> m_names;
    std::string NameOf(const MGLImageObject* p) const {
        for (const auto& n : m_names) {
            if (n.first == p) {
                return n.second;
            }
        }
        return p == nullptr ? "none" : "?";
    }
    int AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pDepth,
                          const MirelGL::MGLRect* pView) override {
        std::string text = "Attach " + NameOf(pTarget) + " " + NameOf(pDepth);
        if (pView != nullptr) {
            text +=
                S3DTest::Format(" %d %d %d %d", pView->x, pView->y, pView->width, pView->height);
        }
        m_log.push_back(text);
        return S3DTest::RecordingContext::AttachTargetImage(pTarget, pDepth, pView);
    }
    int DetachTargetImage() override {
        m_log.push_back("Detach");
        return S3DTest::RecordingContext::DetachTargetImage();
    }
};

// A self-drawing filter that logs its slots into its context's log.
class LoggingFilter : public MGLSpriteFilter {
public:
    LoggingFilter(std::string name, TargetContext* pContext)
        : m_name(std::move(name)), m_pContext(pContext) {}
    bool IsSelfDrawing() override { return true; }
    void ApplyFilter(MGLPaintContextInterface*, MGLImageObject* pImage) override {
        m_pContext->m_log.push_back(m_name + " apply " + m_pContext->NameOf(pImage));
    }
    void SetFilterParameters(int32_t p1, int32_t p2) override {
        m_pContext->m_log.push_back(m_name + S3DTest::Format(" params %d %d", p1, p2));
        MGLSpriteFilter::SetFilterParameters(p1, p2);
    }
    int Draw(MGLPaintContextInterface*, const MGLPaintParam&, MGLImageObject* pImage) override {
        m_pContext->m_log.push_back(m_name + " draw " + m_pContext->NameOf(pImage));
        return 0;
    }
    MGLImageObject* Work() { return &m_imageWork; }
    std::string m_name;
    TargetContext* m_pContext;
};

// A parent whose list can hold an entry without a living sprite, as one
// destroyed while its lock was held elsewhere leaves.
class GapSprite : public MGLSprite {
public:
    void AddGap(uint32_t i) { m_children.InsertShared(i, nullptr); }
};

// The attachments of a tick, each logging its turn.
class LoggingImager : public MGLSprite::Imager {
public:
    explicit LoggingImager(std::vector<std::string>* pLog) : m_pLog(pLog) {}
    void Tick(MGLSprite*, int64_t nMilliSec) override {
        m_pLog->push_back("imager " + std::to_string(nMilliSec));
    }
    std::vector<std::string>* m_pLog;
};

class TickingFilter : public MGLSpriteFilter {
public:
    explicit TickingFilter(std::vector<std::string>* pLog) : m_pLog(pLog) {}
    void TickFilter(MGLSprite*, int64_t nMilliSec) override {
        m_pLog->push_back("filter " + std::to_string(nMilliSec));
    }
    std::vector<std::string>* m_pLog;
};

class LoggingAction : public MGLSprite::Action {
public:
    explicit LoggingAction(std::vector<std::string>* pLog) : m_pLog(pLog) { m_msecDuration = 1000; }
    bool Tick(MGLSprite::Parameter* pParam, int64_t nMilliSec) override {
        m_pLog->push_back("action " + std::to_string(nMilliSec));
        return MGLSprite::Action::Tick(pParam, nMilliSec);
    }
    std::vector<std::string>* m_pLog;
};

// A child that logs its ticks with the timers its parent still holds, and
// its paints and end-paints.
class WatchingSprite : public MGLSprite {
public:
    WatchingSprite(std::vector<std::string>* pLog, std::string name)
        : m_pLog(pLog), m_name(std::move(name)) {}
    void TickFrame(int64_t nMilliSec) override {
        m_pLog->push_back(m_name + " tick, parent timers " +
                          std::to_string(GetParent()->GetTimerCount()));
        MGLSprite::TickFrame(nMilliSec);
    }
    void Paint(MGLPaintContextInterface* pContext, const Perspective* pPerspective,
               int32_t iView) override {
        m_pLog->push_back("paint " + m_name);
        MGLSprite::Paint(pContext, pPerspective, iView);
    }
    void EndPaint(int32_t iView) override {
        m_pLog->push_back("end " + m_name + " " + std::to_string(iView));
        MGLSprite::EndPaint(iView);
    }
    std::vector<std::string>* m_pLog;
    std::string m_name;
};

}  // namespace

TEST(SpriteFrame, TickVisitsImagerFiltersTimersActionsThenChildren) {
    std::vector<std::string> log;
    MGLSprite root;
    root.SetImager(new LoggingImager(&log));
    TickingFilter filter(&log);
    root.AddFilter(&filter);
    LoggingTimer once(&log, true);
    root.AddTimer(&once);
    root.AddAction(new LoggingAction(&log));
    auto* pChild = new WatchingSprite(&log, "child");
    root.AttachChild(pChild);
    log.clear();  // (AddAction runs the actions once, at 0)
    root.TickFrame(40);
    // The timer that asked to go is gone before the child ticks.
    EXPECT_EQ(log, (std::vector<std::string>{"imager 40", "filter 40", "timer", "action 40",
                                             "child tick, parent timers 0"}));
    log.clear();
    root.TickFrame(5);
    EXPECT_EQ(log, (std::vector<std::string>{"imager 5", "filter 5", "action 5",
                                             "child tick, parent timers 0"}));
}

TEST(SpriteFrame, EveryPaintedChildEndsItsPaintAndRunsPassOverGaps) {
    // From the end of the list: a plain child, then a depth run of three
    // with an empty entry and an invisible member inside it, then another
    // plain child. The invisible member paints nothing (its Paint returns
    // at once) but, as a member of the run, still ends its paint.
    std::vector<std::string> log;
    GapSprite root;
    const struct {
        const char* name;
        bool zscale;
        double z;
        bool visible;
    } children[] = {{"front", false, 0, true},
                    {"near", true, 10, true},
                    {"hidden", true, 50, false},
                    {"far", true, 40, true},
                    {"back", false, 0, true}};
    for (size_t i = 0; i < std::size(children); ++i) {
        root.AttachChild(new WatchingSprite(&log, ""));
    }
    // Within one priority the tree chooses each child's place: the names,
    // flags and depths are given by place.
    ASSERT_EQ(root.GetChildCount(), std::size(children));
    for (uint32_t i = 0; i < root.GetChildCount(); ++i) {
        auto* p = static_cast<WatchingSprite*>(root.GetChild(i));
        p->m_name = children[i].name;
        MGLSprite::Parameter param = p->GetParameter();
        param.nSpriteFlags = children[i].zscale ? MGLSprite::flagZScale : 0;
        param.vDst.z = children[i].z;
        p->SetParameter(param);
        p->SetVisible(children[i].visible);
    }
    root.AddGap(3);  // between "hidden" and "far"
    S3DTest::RecordingContext context;
    root.Paint(&context, nullptr, 1);
    EXPECT_EQ(log, (std::vector<std::string>{"paint back", "end back 1", "paint hidden",
                                             "end hidden 1", "paint far", "end far 1", "paint near",
                                             "end near 1", "paint front", "end front 1"}));
    EXPECT_EQ(root.GetChildCount(), std::size(children) + 1);
    root.PrepareFrame();
    EXPECT_EQ(root.GetChildCount(), std::size(children));
}

TEST(SpriteFrame, TimersRunBeforeChildrenAndOnceTimersGo) {
    std::vector<std::string> log;
    MGLSprite root;
    LoggingSprite child(&log, "child");
    root.AddChild(&child);
    LoggingTimer once(&log, true), always(&log, false);
    root.AddTimer(&once);
    root.AddTimer(&always);
    root.TickFrame(16);
    EXPECT_EQ(log, (std::vector<std::string>{"timer", "timer", "tick child"}));
    EXPECT_EQ(root.GetTimerCount(), 1u);
    log.clear();
    root.TickFrame(16);
    EXPECT_EQ(log, (std::vector<std::string>{"timer", "tick child"}));
    root.RemoveChild(&child);
}

TEST(SpriteFrame, DestroyedChildIsSkippedUntilPrepareFrame) {
    std::vector<std::string> log;
    GapSprite root;
    LoggingSprite a(&log, "a");
    sprite_test::TestImage image(4, 4, MirelGL::formatRGB, 24);  // hit everywhere on it
    a.SetImage(&image);
    root.AddChild(&a);
    root.AddGap(0);  // the entry of a child that died in front of a
    ASSERT_EQ(root.GetChildCount(), 2u);
    S3DTest::RecordingContext context;
    root.TickFrame(1);
    root.PrepareFrame();
    root.Paint(&context, nullptr, 0);
    EXPECT_EQ(log, (std::vector<std::string>{"tick a", "paint a"}));
    EXPECT_EQ(root.GetChildCount(), 1u);
    // Painting and hit testing pass over the entry while it lasts.
    root.AddGap(0);
    log.clear();
    root.Paint(&context, nullptr, 0);
    EXPECT_EQ(log, (std::vector<std::string>{"paint a"}));
    MirelGL::MGLRealPoint p = {1, 1};
    EXPECT_EQ(root.HitTestChild(&p), &a);
    EXPECT_EQ(root.GetChildCount(), 2u);
    root.PrepareFrame();
    EXPECT_EQ(root.GetChildCount(), 1u);
    root.RemoveChild(&a);
}

TEST(SpriteFrame, PaintOrderFollowsPrioritiesAndDepthRuns) {
    struct Child {
        const char* name;
        int32_t priority;
        bool zscale;
        double z;
    };
    struct Case {
        std::vector<Child> children;  // in list order after adding
        std::vector<std::string> painted;
    };
    const Case cases[] = {
        {{{"p0", 0, false, 0}, {"p1", 1, false, 0}, {"p2", 2, false, 0}}, {"p2", "p1", "p0"}},
        // a run met from the end of the list: z 10, 30, 20, 30 paint
        // 30 (the first met), 30, 20, 10
        {{{"d", 0, true, 30}, {"c", 0, true, 20}, {"b", 0, true, 30}, {"a", 0, true, 10}},
         {"b", "d", "c", "a"}},
        // a child of another priority ends the run and starts its own
        {{{"x", 0, true, 5}, {"y", 1, true, 50}, {"z", 1, true, 60}}, {"z", "y", "x"}},
        // a plain child between two projected ones splits them
        {{{"m", 0, true, 1}, {"n", 0, false, 0}, {"o", 0, true, 99}}, {"o", "n", "m"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> log;
        MGLSprite root;
        for (const Child& child : c.children) {
            auto* p = new LoggingSprite(&log, "");
            p->ChangePriority(child.priority);
            root.AttachChild(p);
        }
        // The list is ordered by priority; within one priority the place a
        // child gets is the tree's, so names and depths are given by place.
        ASSERT_EQ(root.GetChildCount(), c.children.size());
        for (uint32_t i = 0; i < root.GetChildCount(); ++i) {
            auto* p = static_cast<LoggingSprite*>(root.GetChild(i));
            ASSERT_EQ(p->GetPriority(), c.children[i].priority);
            p->m_name = c.children[i].name;
            MGLSprite::Parameter param = p->GetParameter();
            param.nSpriteFlags = c.children[i].zscale ? MGLSprite::flagZScale : 0;
            param.vDst.z = c.children[i].z;
            p->SetParameter(param);
        }
        S3DTest::RecordingContext context;
        root.Paint(&context, nullptr, 0);
        std::vector<std::string> painted;
        for (const std::string& line : log) {
            painted.push_back(line.substr(6));
        }
        EXPECT_EQ(painted, c.painted) << c.children[0].name;
    }
}

TEST(SpriteFrame, InvisibleSpritePaintsNothing) {
    std::vector<std::string> log;
    MGLSprite root;
    sprite_test::TestImage image(4, 4);
    root.SetImage(&image);
    auto* pChild = new LoggingSprite(&log, "child");
    root.AttachChild(pChild);
    root.SetVisible(false);
    S3DTest::RecordingContext context;
    root.Paint(&context, nullptr, 0);
    EXPECT_TRUE(context.m_draws.empty());
    EXPECT_TRUE(log.empty());
    root.SetVisible(true);
    root.Paint(&context, nullptr, 0);
    EXPECT_EQ(context.m_draws.size(), 1u);
    EXPECT_EQ(log.size(), 1u);
}

TEST(SpriteFrame, BufferRendersChildrenThenRunsTheFilters) {
    struct Case {
        int filters;
        bool drawer;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // one filter and no drawer: prepared in the buffer pass, it paints
        // the sprite when the sprite paints
        {1,
         false,
         {"Attach target none", "FillClearTarget 00000000 0", "DrawImage", "Finish", "Detach",
          "f1 params 7 -3", "f1 apply target", "paint", "f1 draw target"}},
        // two: the first one's pass runs into its work image, the second
        // prepares that and paints the sprite (the work image is copied
        // back into the target first)
        {2,
         false,
         {"Attach target none", "FillClearTarget 00000000 0", "DrawImage", "Finish", "Detach",
          "f1 params 7 -3", "f1 apply target", "Attach work1 none", "FillClearTarget 00000000 0",
          "f1 draw target", "Detach", "f2 params 7 -3", "f2 apply work1", "paint",
          "f2 draw target"}},
        // one filter beside a drawer of the sprite's own: the filter's pass
        // runs in the buffer pass (into its work image, copied back), and
        // the drawer paints the sprite
        {1,
         true,
         {"Attach target none", "FillClearTarget 00000000 0", "DrawImage", "Finish", "Detach",
          "f1 params 7 -3", "f1 apply target", "Attach work1 none", "FillClearTarget 00000000 0",
          "f1 draw target", "Detach", "paint", "DrawImage"}},
    };
    for (const Case& c : cases) {
        TargetContext context;
        MGLSprite sprite;
        ASSERT_EQ(sprite.CreateBuffer(8, 8, MirelGL::formatARGB, 32, 0, false, false, 1), 0);
        sprite.SetBufferRenderContext(&context, false);
        context.m_names.push_back({sprite.GetImage(), "target"});
        MGLSprite::Parameter param = sprite.GetParameter();
        param.paramFilter = 7;
        param.paramFilter2 = -3;
        sprite.SetParameter(param);
        sprite_test::TestImage childImage(2, 2);
        auto* pChild = new MGLSprite();
        pChild->SetImage(&childImage);
        sprite.AttachChild(pChild);
        LoggingFilter f1("f1", &context), f2("f2", &context);
        context.m_names.push_back({f1.Work(), "work1"});
        sprite.AddFilter(&f1);
        if (c.filters == 2) {
            sprite.AddFilter(&f2);
        }
        MirelGL::MGLSpriteDrawer drawer;
        if (c.drawer) {
            sprite.SetDrawer(&drawer, false);
        }
        sprite.Invalidate(nullptr);
        sprite.PreparePaint(0);
        EXPECT_EQ(sprite.GetDirty(), 0);
        context.m_log.push_back("paint");
        sprite.Paint(&context, nullptr, 0);
        std::vector<std::string> seen;
        for (const std::string& line : context.m_log) {
            if (line.rfind("Attach", 0) == 0 || line.rfind("Fill", 0) == 0 || line == "Finish" ||
                line == "Detach" || line == "paint" || line.rfind("DrawImage", 0) == 0 ||
                line[0] == 'f') {
                seen.push_back(line.rfind("DrawImage", 0) == 0 ? "DrawImage" : line);
            }
        }
        EXPECT_EQ(seen, c.expected) << c.filters << " filters, drawer " << c.drawer;
        sprite.SetDrawer(nullptr, false);
        sprite.SetBufferRenderContext(nullptr, false);
    }
}

TEST(SpriteFrame, StereoBufferIsCleanAfterTheSecondView) {
    TargetContext context;
    MGLSprite sprite;
    ASSERT_EQ(sprite.CreateBuffer(8, 8, MirelGL::formatARGB, 32, 0, false, true, 1), 0);
    sprite.SetBufferRenderContext(&context, false);
    context.m_names.push_back({sprite.GetImage(), "left"});
    context.m_names.push_back({sprite.GetImage2(), "right"});
    sprite.Invalidate(nullptr);
    sprite.RenderBuffer(0);
    EXPECT_NE(sprite.GetDirty(), 0);
    sprite.RenderBuffer(1);
    EXPECT_EQ(sprite.GetDirty(), 0);
    std::vector<std::string> attaches;
    for (const std::string& line : context.m_log) {
        if (line.rfind("Attach", 0) == 0 || line.rfind("SetProjectionScreen", 0) == 0) {
            attaches.push_back(line);
        }
    }
    EXPECT_EQ(attaches,
              (std::vector<std::string>{"Attach left none", "SetProjectionScreen 4 4 8 1 1",
                                        "Attach right none", "SetProjectionScreen 4 4 8 1 1"}));
    sprite.SetBufferRenderContext(nullptr, false);
}

TEST(SpriteFrame, BufferViewportAndProjection) {
    // A rectangle that is due limits the render to a viewport unless the
    // buffer's image flags have 0x100; a sprite due as a whole renders the
    // whole target. The projection comes from the perspective record, or
    // from the target's size without one.
    struct Case {
        bool rectangle;
        uint32_t bufferFlags;
        bool perspective;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {true,
         0,
         false,
         {"Attach target none 2 3 4 5", "SetProjectionScreen 8 6 16 1 1", "SetParallax 0 1 0"}},
        {true,
         0x100,
         false,
         {"Attach target none", "SetProjectionScreen 8 6 16 1 1", "SetParallax 0 1 0"}},
        {false,
         0,
         true,
         {"Attach target none", "SetProjectionScreen 5 7 300 2 3", "SetParallax 0.5 1.5 4"}},
    };
    for (const Case& c : cases) {
        TargetContext context;
        MGLSprite sprite;
        ASSERT_EQ(sprite.CreateBuffer(16, 12, MirelGL::formatARGB, 32, 0, false, false, 1), 0);
        sprite.SetBufferRenderContext(&context, false);
        context.m_names.push_back({sprite.GetImage(), "target"});
        sprite.GetBuffer()->m_flagsBuffer = c.bufferFlags;
        if (c.perspective) {
            sprite.SetPerspectiveScreen(5, 7, 300, 2, 3);
            sprite.SetPerspectiveParallax(0.5f, 1.5f, 4);
        }
        sprite.RenderBuffer(0);  // due as a whole since it was made
        ASSERT_EQ(sprite.GetDirty(), 0);
        if (c.rectangle) {
            const MirelGL::MGLBoundRect rect = {2, 3, 5, 7};
            sprite.Invalidate(&rect);
            ASSERT_EQ(sprite.GetDirty(), 1);
        } else {
            sprite.Invalidate(nullptr);
        }
        context.m_log.clear();
        sprite.RenderBuffer(0);
        EXPECT_EQ(sprite.GetDirty(), 0);
        std::vector<std::string> seen;
        for (const std::string& line : context.m_log) {
            if (line.rfind("Attach", 0) == 0 || line.rfind("SetPro", 0) == 0 ||
                line.rfind("SetPar", 0) == 0) {
                seen.push_back(line);
            }
        }
        EXPECT_EQ(seen, c.expected) << c.rectangle << " " << c.bufferFlags;
        sprite.SetBufferRenderContext(nullptr, false);
    }
}

TEST(SpriteFilterBase, ParametersGoThroughTheTransformAndAreStored) {
    MGLSpriteFilter filter;
    filter.SetFilterParameters(7, -3);
    EXPECT_EQ(filter.GetFirstValue(), 7);
    EXPECT_EQ(filter.GetSecondValue(), -3);
    const float transform[6] = {0.5f, 0.0f, 0.0f, 2.0f, 0.0f, 1.0f};
    filter.SetParameterTransform(transform);
    filter.SetFilterParameters(5, 3);  // 2.5 to even, 6 + 1
    EXPECT_EQ(filter.GetFirstValue(), 2);
    EXPECT_EQ(filter.GetSecondValue(), 7);
    s_test::MemoryFile file;
    ASSERT_EQ(filter.Save(&file), 0);
    EXPECT_EQ(file.m_bytes.size(), 32u);
    file.m_nPos = 0;
    MGLSpriteFilter loaded;
    ASSERT_EQ(loaded.Load(&file), 0);
    EXPECT_EQ(loaded.GetParameterTransform()[3], 2.0f);
    EXPECT_EQ(loaded.GetSecondValue(), 7);
    MirelGL::MGLObject* pCopy = loaded.Duplicate();
    auto* pFilter = vslDynamicCast<MGLSpriteFilter>(pCopy);
    ASSERT_NE(pFilter, nullptr);
    EXPECT_EQ(pFilter->GetParameterTransform()[5], 1.0f);
    EXPECT_EQ(pFilter->GetFirstValue(), 2);
    delete pCopy;
    s_test::MemoryFile cut(std::vector<uint8_t>(file.m_bytes.begin(), file.m_bytes.end() - 2));
    EXPECT_EQ(loaded.Load(&cut), 1);
}
