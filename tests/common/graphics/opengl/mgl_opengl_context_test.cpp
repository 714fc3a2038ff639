// The OpenGL context on llvmpipe: entry points and switches, the call
// check, the context list, work handed to the context's thread, the
// device-resource list, the scratch block and the texture-unit table.
#include "common/graphics/opengl/mgl_opengl_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/graphics/opengl/mgl_opengl_api.h"
#include "platform/gl/gl_context.h"
#include "support/captured_debug_output.h"
#include "support/opengl_test_context.h"

using namespace MirelGL;
using qgx_test::GLCallCounter;
using qgx_test::OpenGLContextTest;

namespace {

// A procedure that counts its notifications and its run.
class CountingProcedure : public SSystem::SProcedure {
public:
    // The default of 7 is neither 0 nor 1, the answers the hand-over functions give as a status,
    // so a procedure's own result cannot be mistaken for one.
    explicit CountingProcedure(uint32_t nResult = 7) : m_nResult(nResult) {}
    uint32_t Run() override {
        ++m_nRuns;
        // Looked up inside the run, because the current context belongs to the running thread;
        // asking from the test body would describe the test's thread instead.
        m_bRanCurrent = MGLOpenGLContext::GetCurrentContext() != nullptr;
        return m_nResult;
    }
    void OnBegin() override { ++m_nBegins; }
    void OnEnd() override { ++m_nEnds; }

    // Atomic because a procedure may be run or ended on a thread other than the one that reads the
    // counts. The result needs no such care: it is set in the constructor and then just read.
    std::atomic<int> m_nRuns{0}, m_nBegins{0}, m_nEnds{0};
    std::atomic<bool> m_bRanCurrent{false};
    uint32_t m_nResult;
};

// Records a device's farewell call: how often it came, which device sent it, and whether this
// entry was still on the device's list at that moment.
class CountingNotify : public S3DRenderDevice::Notify {
public:
    void OnDeviceLost(S3DRenderDevice* pDevice) override {
        ++m_nLost;
        m_pDevice = pDevice;
        // Asked during the callback, since the tests expect the entry to be taken off the list
        // before it is told. A callback may then drop the object without disturbing the device's
        // walk.
        m_bLinkedWhenLost = IsLinked();
    }
    int m_nLost = 0;
    S3DRenderDevice* m_pDevice = nullptr;
    // Starts as true, so a callback that did not come cannot pass for one that found the entry
    // unlinked.
    bool m_bLinkedWhenLost = true;
};

}  // namespace

TEST(OpenGLService, OffScreenContext) {
    qgx_test::SoftwareGL software;
    Platform::GLContextParams params;
    std::string why;
    Platform::GLContext* pContext = Platform::CreateGLContext(params, &why);
    // A machine that offers no context skips the test rather than failing it, and the reason given
    // by the platform is shown.
    if (pContext == nullptr) {
        GTEST_SKIP() << why;
    }
    const Platform::GLContextInfo info = Platform::GetGLContextInfo(pContext);
    EXPECT_EQ(info.kind, Platform::GLBackendKind::kSurfaceless);
    EXPECT_FALSE(info.window);
    EXPECT_FALSE(info.stereo);
    // Major and minor version are folded into one number, so 3.0 becomes 30 and 4.5 becomes 45;
    // the test asks for at least 3.0.
    EXPECT_GE(info.majorVersion * 10 + info.minorVersion, 30);
    // Creating a context does not make it current; that takes the separate call that follows.
    EXPECT_EQ(Platform::CurrentGLContext(), nullptr);
    ASSERT_TRUE(Platform::MakeGLContextCurrent(pContext));
    EXPECT_EQ(Platform::CurrentGLContext(), pContext);
    // The GLU function is looked up through the same call as the GL ones, and the entry-point
    // table relies on finding both.
    EXPECT_NE(Platform::GetGLProcAddress("gluErrorString"), nullptr);
    EXPECT_NE(Platform::GetGLProcAddress("glCreateShader"), nullptr);
    EXPECT_TRUE(Platform::SwapGLBuffers(pContext));  // no surface: nothing to show
    EXPECT_TRUE(Platform::MakeGLContextCurrent(nullptr));
    EXPECT_EQ(Platform::CurrentGLContext(), nullptr);
    Platform::DestroyGLContext(pContext);
    // Destroying the context that is current leaves none current, on this
    // thread and on another that had it current before.
    pContext = Platform::CreateGLContext(params, &why);
    // Asserted rather than skipped, since the same parameters gave a context a moment ago.
    ASSERT_NE(pContext, nullptr);
    ASSERT_TRUE(Platform::MakeGLContextCurrent(pContext));
    EXPECT_EQ(Platform::CurrentGLContext(), pContext);
    Platform::DestroyGLContext(pContext);
    EXPECT_EQ(Platform::CurrentGLContext(), nullptr);
    Platform::MakeGLContextCurrent(nullptr);
}

TEST(OpenGLService, SelectionFollowsTheVariableAndTheDisplay) {
    struct Case {
        const char* backend;
        const char* display;
        Platform::GLBackendKind kind;
    };
    // A backend named in the variable wins over the display: "surfaceless" holds although a
    // display is set, and "x11" holds although the display is empty. With no backend named, a
    // display selects X11 and its absence selects the surfaceless kind.
    const Case cases[] = {
        {"surfaceless", ":0", Platform::GLBackendKind::kSurfaceless},
        {"x11", "", Platform::GLBackendKind::kX11},
        {nullptr, ":5", Platform::GLBackendKind::kX11},
        {nullptr, nullptr, Platform::GLBackendKind::kSurfaceless},
    };
    for (const Case& c : cases) {
        qgx_test::ScopedEnvironmentVariable backend("QGX_GL_BACKEND", c.backend);
        qgx_test::ScopedEnvironmentVariable display("DISPLAY", c.display);
        EXPECT_EQ(Platform::SelectedGLBackend(), c.kind) << (c.backend ? c.backend : "-");
    }
}

TEST_F(OpenGLContextTest, FillsTheTableAndTheSwitches) {
    EXPECT_TRUE(m_pContext->IsCurrent());
    EXPECT_EQ(MGLOpenGLContext::GetCurrentContext(), m_pContext.get());
    // The fixture has made just this one context, so it is both the current one and the head of
    // the list.
    EXPECT_EQ(MGLOpenGLContext::GetFirstContext(), m_pContext.get());
    EXPECT_NE(g_mglgl.glGetError, nullptr);
    EXPECT_NE(g_mglgl.gluErrorString, nullptr);
    EXPECT_NE(g_mglgl.glCreateShader, nullptr);
    EXPECT_TRUE(g_mglglSwitch.bGLSL);
    EXPECT_TRUE(g_mglglSwitch.bFrameBuffer);
    EXPECT_TRUE(g_mglglSwitch.bInstancedAttrib);
    EXPECT_EQ(m_pContext->m_bNonPowerOf2, 1);
    EXPECT_EQ(m_pContext->m_bElementIndexUint, 1);
    EXPECT_GT(m_pContext->m_nMaxTextureSize, 0);
    EXPECT_FALSE(m_pContext->m_bStereo);
    EXPECT_TRUE(m_pContext->IsKindOf(&S3DRenderDevice::m_RuntimeClass));
}

TEST_F(OpenGLContextTest, SettingsTurnCapabilitiesOff) {
    // The settings are changed before the second context is made, because Create is what applies
    // them.
    g_mglglSettings.bGL20 = false;
    g_mglglSettings.bNonPowerOf2 = false;
    g_mglglSettings.bElementIndexUint = false;
    MGLOpenGLContext second;
    ASSERT_EQ(second.Create(MGLOpenGLContextParams{}), 0) << second.GetError();
    // The switches are global, so the second Create rewrites them for the whole process, while the
    // two flags checked below are kept in each context object.
    EXPECT_FALSE(g_mglglSwitch.bGLSL);
    EXPECT_FALSE(g_mglglSwitch.bProgramBinary);
    EXPECT_EQ(second.m_bNonPowerOf2, 0);
    EXPECT_EQ(second.m_bElementIndexUint, 0);
    // The list keeps its order: the first context stays first.
    EXPECT_EQ(MGLOpenGLContext::GetFirstContext(), m_pContext.get());
    EXPECT_EQ(m_pContext->m_pNextContext, &second);
    // Create also leaves the new context current, in place of the fixture's.
    EXPECT_EQ(MGLOpenGLContext::GetCurrentContext(), &second);
}

TEST_F(OpenGLContextTest, MultisampleRequestsFallBackToWhatTheDriverHas) {
    for (int32_t nSamples : {4, 64}) {
        MGLOpenGLContextParams params;
        params.nSamples = nSamples;
        params.bStereo = true;
        MGLOpenGLContext context;
        ASSERT_EQ(context.Create(params), 0) << context.GetError();
        // The driver may give fewer samples than asked, so just the upper bound is tested, and
        // Create has to succeed even for a request as high as 64.
        EXPECT_LE(context.m_nSamples, nSamples);
        // The flag follows the sample count that was obtained, not the request: 0 or 1 sample
        // means off, 2 or more means on.
        EXPECT_EQ(context.m_bMultisample != 0, context.m_nSamples > 1);
        EXPECT_FALSE(context.m_bStereo);  // no stereo buffers are offered
    }
}

TEST_F(OpenGLContextTest, AnyThreadSettingDecidesWhoMayMakeItCurrent) {
    // GL lets a context be current on one thread at a time, so it is released here first.
    // Otherwise a refusal on the other thread could come from that rule and not from the setting.
    m_pContext->ReleaseCurrent();
    EXPECT_FALSE(m_pContext->IsCurrent());
    for (bool bAnyThread : {false, true}) {
        g_mglglSettings.bAnyThread = bAnyThread;
        // Preset to the opposite of the expected answer, so the check after the join passes only
        // if the thread really stored its result.
        bool bMade = !bAnyThread;
        std::thread other([&] {
            bMade = m_pContext->MakeCurrent();
            if (bMade) {
                EXPECT_EQ(MGLOpenGLContext::GetCurrentContext(), m_pContext.get());
                // Released before the thread ends, or the next pass and the final MakeCurrent on
                // the test's thread would find the context taken.
                m_pContext->ReleaseCurrent();
            }
        });
        other.join();
        EXPECT_EQ(bMade, bAnyThread);
    }
    // The thread that made it may always.
    g_mglglSettings.bAnyThread = false;
    EXPECT_TRUE(m_pContext->MakeCurrent());
}

TEST_F(OpenGLContextTest, FailingCallPrintsOneLine) {
    QgxTest::CapturedDebugOutput output;
    // A negative size raises GL_INVALID_VALUE, 0x501, which the message shows as eight hexadecimal
    // digits.
    g_mglgl.glViewport(0, 0, -1, -1);
    EXPECT_FALSE(mglCheckGLCall("glViewport"));
    // The wording in quotes is asked of the same GLU function, so the test does not depend on one
    // library's text.
    const std::string expected = std::string("failed to glViewport (00000501) '") +
                                 reinterpret_cast<const char*>(g_mglgl.gluErrorString(0x501)) +
                                 "'\n";
    EXPECT_EQ(output.Text(), expected);
    EXPECT_EQ(mglGetLastSucceededGLCall(), nullptr);

    // A silent check prints nothing; a passing one becomes the last.
    output.Clear();
    g_mglgl.glViewport(0, 0, -1, -1);
    // Even the silent check has to read the error: GL keeps its error flag until it is read, and a
    // flag left over would make the passing check below fail.
    EXPECT_FALSE(mglCheckGLCall(nullptr));
    g_mglgl.glViewport(0, 0, 4, 4);
    EXPECT_TRUE(mglCheckGLCall("glViewport(4)"));
    EXPECT_STREQ(mglGetLastSucceededGLCall(), "glViewport(4)");
    EXPECT_EQ(output.Text(), "");
}

TEST_F(OpenGLContextTest, LastSucceededIsPerThread) {
    EXPECT_TRUE(mglCheckGLCall("glMain"));
    std::thread other([] {
        // A new thread starts without a name, although the main thread has already recorded one.
        EXPECT_EQ(mglGetLastSucceededGLCall(), nullptr);
        EXPECT_TRUE(mglCheckGLCall("glOther"));  // no context: no error to read
        EXPECT_STREQ(mglGetLastSucceededGLCall(), "glOther");
    });
    other.join();
    EXPECT_STREQ(mglGetLastSucceededGLCall(), "glMain");
}

TEST_F(OpenGLContextTest, RunProcedureRunsAtOnceWhereCurrent) {
    CountingProcedure procedure;
    // The fixture's context is current on this thread, so nothing is queued. The answer is the
    // status 0, not the procedure's own 7.
    EXPECT_EQ(MGLOpenGLContext::RunProcedure(&procedure), 0);
    EXPECT_EQ(procedure.m_nRuns, 1);
    EXPECT_EQ(procedure.m_nBegins, 1);
    EXPECT_EQ(procedure.m_nEnds, 1);
    EXPECT_TRUE(procedure.m_bRanCurrent);
}

TEST_F(OpenGLContextTest, RunProcedureHandsOverWhereNotCurrent) {
    CountingProcedure procedure;
    // The new thread has no current context, so the procedure is queued and 0 means that it was
    // accepted, not that it ran. It is queued by pointer and must outlive the run.
    std::thread other([&] { EXPECT_EQ(MGLOpenGLContext::RunProcedure(&procedure), 0); });
    other.join();
    EXPECT_EQ(procedure.m_nRuns, 0);
    // Returns the number of procedures it ran, here the single one queued.
    EXPECT_EQ(m_pContext->ProcessPending(), 1u);
    EXPECT_EQ(procedure.m_nRuns, 1);
    EXPECT_EQ(procedure.m_nEnds, 1);
    EXPECT_TRUE(procedure.m_bRanCurrent);
}

TEST(OpenGLContextList, RunProcedureWithoutContextReleasesTheProcedure) {
    // A context left on the list by an earlier test would accept the procedure and spoil the case,
    // so the empty list is asserted first.
    ASSERT_EQ(MGLOpenGLContext::GetFirstContext(), nullptr);
    CountingProcedure procedure;
    // With no context to take the work the answer is 1, and the procedure is ended without having
    // run.
    EXPECT_EQ(MGLOpenGLContext::RunProcedure(&procedure), 1);
    EXPECT_EQ(procedure.m_nRuns, 0);
    EXPECT_EQ(procedure.m_nEnds, 1);  // released, not leaked
}

TEST_F(OpenGLContextTest, WaitingPostRunsInlineOnTheContextsThread) {
    CountingProcedure procedure(42);
    // This thread is the one that would have to run the queue, so waiting on it here would block
    // for ever; the procedure runs in place and its result 42 is returned.
    EXPECT_EQ(m_pContext->PostProcedure(&procedure, 1), 42);
    EXPECT_EQ(procedure.m_nRuns, 1);
}

TEST_F(OpenGLContextTest, WaitingPostFromAnotherThreadGetsTheResult) {
    CountingProcedure procedure(9);
    // The start value -1 is neither the expected 9 nor the failure answer 1, so the loop can tell
    // when the poster has its answer.
    std::atomic<int> nResult{-1};
    std::thread other([&] { nResult = m_pContext->PostProcedure(&procedure, 1); });
    // The poster blocks until this thread runs its procedure, so the queue is served here before
    // the join; joining first would deadlock.
    while (nResult == -1) {
        m_pContext->ProcessPending();
        std::this_thread::yield();
    }
    other.join();
    EXPECT_EQ(nResult, 9);
    EXPECT_TRUE(procedure.m_bRanCurrent);
}

TEST_F(OpenGLContextTest, WaitingPostFailsWhenTheThreadHasEnded) {
    std::unique_ptr<MGLOpenGLContext> pOther;
    std::thread maker([&] {
        pOther = std::make_unique<MGLOpenGLContext>();
        ASSERT_EQ(pOther->Create(MGLOpenGLContextParams{}), 0);
    });
    // The join ends the thread that made the context, so nobody is left to run its queue.
    maker.join();
    ASSERT_TRUE(pOther);
    CountingProcedure procedure;
    // The 1 is the failure status and not the result, which would be 7. Without this answer the
    // caller would wait for ever.
    EXPECT_EQ(pOther->PostProcedure(&procedure, 1), 1);
    EXPECT_EQ(procedure.m_nRuns, 0);
    // A queued procedure is released when the context ends.
    CountingProcedure queued;
    // A post that does not wait is still accepted, and the procedure stays queued until the
    // context is destroyed.
    EXPECT_EQ(pOther->PostProcedure(&queued, 0), 0);
    pOther.reset();
    EXPECT_EQ(queued.m_nEnds, 1);
}

TEST_F(OpenGLContextTest, DeviceResourcesLearnThatTheContextEnds) {
    CountingNotify first, second, third;
    m_pContext->AddNotify(&first);
    m_pContext->AddNotify(&second);
    m_pContext->AddNotify(&third);
    EXPECT_EQ(m_pContext->GetNotifyCount(), 3u);
    second.Unlink();
    EXPECT_FALSE(second.IsLinked());
    EXPECT_EQ(m_pContext->GetNotifyCount(), 2u);
    {
        CountingNotify temporary;
        m_pContext->AddNotify(&temporary);
    }  // unlinks itself
    EXPECT_EQ(m_pContext->GetNotifyCount(), 2u);
    // The address is kept because m_pContext is null after the reset; it is compared later and not
    // followed.
    MGLOpenGLContext* pDevice = m_pContext.get();
    // Destroying the context tells the entries still linked, first and third. The second was
    // unlinked before and hears nothing.
    m_pContext.reset();
    EXPECT_EQ(first.m_nLost, 1);
    EXPECT_EQ(third.m_nLost, 1);
    EXPECT_EQ(second.m_nLost, 0);
    EXPECT_EQ(first.m_pDevice, pDevice);
    EXPECT_FALSE(first.m_bLinkedWhenLost);
    EXPECT_EQ(MGLOpenGLContext::GetFirstContext(), nullptr);
}

TEST_F(OpenGLContextTest, ScratchImageGrowsByPowersOfTwo) {
    MGLImageBuffer buffer{};
    // 100 x 100 pixels of 4 bytes need 40000 bytes, which rounds up to 65536; a line takes 400.
    m_pContext->PrepareScratchImage(buffer, formatDefaultRGBA, 32, 100, 100);
    EXPECT_EQ(m_pContext->GetScratchCapacity(), 65536u);
    EXPECT_EQ(buffer.pitchPixel, 4);
    EXPECT_EQ(buffer.pitchLine, 400);
    EXPECT_NE(buffer.pImage, nullptr);
    // 200 x 200 x 4 is 160000 bytes, so the block grows to 262144. The 400 bytes asked for next
    // fit into it, and it does not shrink.
    m_pContext->PrepareScratchImage(buffer, formatDefaultRGBA, 32, 200, 200);
    EXPECT_EQ(m_pContext->GetScratchCapacity(), 262144u);
    m_pContext->PrepareScratchImage(buffer, formatDefaultRGBA, 32, 10, 10);
    EXPECT_EQ(m_pContext->GetScratchCapacity(), 262144u);  // kept
}

TEST_F(OpenGLContextTest, TextureUnitTable) {
    // Its address serves as a recognisable resource pointer for the table.
    int resource = 0;
    uint32_t nTarget = 0;
    EXPECT_FALSE(m_pContext->GetUnitTextureTarget(3, &nTarget));
    m_pContext->SetUnitTexture(3, &resource, GL_TEXTURE_2D);
    EXPECT_TRUE(m_pContext->GetUnitTextureTarget(3, &nTarget));
    EXPECT_EQ(nTarget, uint32_t(GL_TEXTURE_2D));
    // Unit 31 is the last one the table holds; an entry for 32 is dropped and a query for it
    // answers false.
    m_pContext->SetUnitTexture(31, &resource, GL_TEXTURE_3D);
    EXPECT_TRUE(m_pContext->GetUnitTextureTarget(31, &nTarget));
    m_pContext->SetUnitTexture(32, &resource, GL_TEXTURE_2D);
    EXPECT_FALSE(m_pContext->GetUnitTextureTarget(32, &nTarget));
    for (const auto& unit : m_pContext->m_unitTextures) {
        EXPECT_TRUE(unit.pResource == nullptr || unit.pResource == &resource);
    }
}

TEST_F(OpenGLContextTest, CountingTableCountsCalls) {
    GLCallCounter counter;
    EXPECT_EQ(counter.Calls(), 0u);
    // A passing check costs exactly one entry-point call, the reading of the error.
    EXPECT_TRUE(mglCheckGLCall("glGetError"));
    EXPECT_EQ(counter.Calls(), 1u);
    m_pContext->BindFrameBuffer(nullptr);
    EXPECT_GT(counter.Calls(), 1u);
}

// Where no context is current, RunProcedure gives what the first listed
// context's PostProcedure gives.
TEST(OpenGLContextList, RunProcedureReturnsWhatTheFirstContextsPostReturns) {
    qgx_test::SoftwareGL software;
    // Stands in for the first context on the list: it records what it is handed and answers 5, a
    // value that neither success nor failure gives, so the answer can be traced back to it.
    class AnsweringContext : public MGLOpenGLContext {
    public:
        int PostProcedure(SSystem::SProcedure* pProcedure, uint32_t nWait) override {
            m_pPosted = pProcedure;
            m_nWait = nWait;
            return 5;
        }
        SSystem::SProcedure* m_pPosted = nullptr;
        // Starts at 9, so the 0 expected later must have come from the call.
        uint32_t m_nWait = 9;
    };
    AnsweringContext first;
    if (first.Create(MGLOpenGLContextParams{}) != 0) {
        GTEST_SKIP() << first.GetError();
    }
    // Created after the other, so it stands second on the list. It is also current on this thread,
    // which is why RunProcedure is called from another one below.
    MGLOpenGLContext second;
    ASSERT_EQ(second.Create(MGLOpenGLContextParams{}), 0) << second.GetError();
    CountingProcedure procedure;
    int nResult = -1;
    std::thread other([&] { nResult = MGLOpenGLContext::RunProcedure(&procedure); });
    other.join();
    EXPECT_EQ(nResult, 5);
    EXPECT_EQ(first.m_pPosted, &procedure);
    EXPECT_EQ(first.m_nWait, 0u);
    EXPECT_EQ(procedure.m_nRuns, 0);
    EXPECT_EQ(second.ProcessPending(), 0u);  // not handed to the second
}

// As a window's render device: a frame runs what other threads queued, and
// the report prints what the counters gained since the last one.
TEST_F(OpenGLContextTest, FramesRunQueuedWorkAndReportTheirStatistics) {
    CountingProcedure procedure;
    std::thread other([&] { EXPECT_EQ(m_pContext->PostProcedure(&procedure, 0), 0); });
    other.join();
    S3DRenderDevice* pDevice = m_pContext.get();
    pDevice->BeginFrame();
    EXPECT_EQ(procedure.m_nRuns, 1);
    CountingProcedure late;
    std::thread again([&] { EXPECT_EQ(m_pContext->PostProcedure(&late, 0), 0); });
    again.join();
    // Work queued in the middle of a frame does not wait for the next one, because EndFrame runs
    // the queue as well.
    pDevice->EndFrame();
    EXPECT_EQ(late.m_nRuns, 1);
    pDevice->BeginFrame();
    pDevice->EndFrame();

    // The counters are added to, not set, since the report prints their growth. Over 2 frames 10
    // draw calls give 5 a frame, and 301 vertices give 150, the fraction dropped.
    MGLOpenGLContext::Statistics& s = m_pContext->m_statistics;
    s.nDrawCalls += 10;
    s.nInstances += 14;
    s.nVertices += 301;
    s.nMaterialChanges += 3;
    s.nProgramSwitches += 2;
    s.nRendererSwitches += 1;
    s.nDeformUploads += 5;
    m_pContext->m_nTextureBytes = 3 << 10;
    m_pContext->m_nTexturePeak = 8 << 10;
    // Sizes are cut down to whole KiB, so 2047 bytes print as 1.
    m_pContext->m_nBufferBytes = 2047;
    m_pContext->m_nBufferPeak = 4 << 20;
    QgxTest::CapturedDebugOutput output;
    pDevice->ReportStatistics();
    EXPECT_EQ(output.Text(),
              "OpenGL frames 2\n"
              "draw calls 10 (5 a frame), instances 14, vertices 301 (150 a frame)\n"
              "material changes 3, program switches 2, renderer switches 1, "
              "deformation uploads 5\n"
              "textures 3 KiB (peak 8 KiB), buffers 1 KiB (peak 4096 KiB)\n");
    // The next report counts from this one.
    output.Clear();
    s.nDrawCalls += 4;
    // No frame has passed since the last report, so the average divides by 1 instead of 0 and
    // shows 4. The memory figures are present values and repeat unchanged.
    pDevice->ReportStatistics();
    EXPECT_EQ(output.Text(),
              "OpenGL frames 0\n"
              "draw calls 4 (4 a frame), instances 0, vertices 0 (0 a frame)\n"
              "material changes 0, program switches 0, renderer switches 0, "
              "deformation uploads 0\n"
              "textures 3 KiB (peak 8 KiB), buffers 1 KiB (peak 4096 KiB)\n");
}
