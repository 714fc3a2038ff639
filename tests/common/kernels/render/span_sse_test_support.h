// Fixture of the SSE span pipeline tests: an engine attached to a small
// colour target and depth image, a span list of a few rows, and planes that
// give a constant depth and texture coordinates u = x, v = y.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/kernels/render/vsl_span_sse.h"
#include "render_test_support.h"

namespace RenderTest {

// Runs the SSE span walkers on small surfaces and lets a test read back what they wrote. SetUp
// attaches the images, fills their views, planes and span list in the engine and clears colour and
// depth. A test then adjusts planes, spans, colours or texture, and Run installs the stage
// pointers and calls one walker. The engine holds raw pointers into the images and the list, so
// these members have to stay in place while a walker runs.
class SpanFixture : public testing::Test {
protected:
    static constexpr int32_t kWidth = 80;
    static constexpr int32_t kHeight = 3;

    void SetUp() override {
        ASSERT_NE(m_engine.get(), nullptr);
        ASSERT_NE(m_target.get(), nullptr);
        ASSERT_NE(m_depth.get(), nullptr);
        ASSERT_EQ(E()->ops.pfnAttachTarget(E(), m_target.get(), nullptr, m_depth.get(), nullptr),
                  0);
        VSLSpanSetUpState& s = E()->spanSetUp;
        const VSLIntArea all{0, 0, kWidth, kHeight};
        ASSERT_EQ(vslGetImageView(&s.targetView, m_target.get(), &all), 0);
        ASSERT_EQ(vslGetImageView(&s.depthView, m_depth.get(), &all), 0);
        SetPlanes(4.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f);
        // The engine keeps a pointer to this storage, so the vector must not be resized
        // afterwards. The zero fill gives each record an empty start, and a test that uses further
        // rows has to widen nFirstRow to nLastRow itself.
        m_list.assign(vslSpanListBytes(kHeight), 0);
        List()->nFirstRow = List()->nLastRow = 0;
        E()->pDrawSpans = List();
        FillColor(0);
        // The cleared depth 100 differs from the plane's constant 4, so a written depth can be
        // told from an untouched one.
        FillDepth(100.0f);
    }

    VSLRenderEngine* E() const { return m_engine.get(); }
    VSLSpanList* List() { return reinterpret_cast<VSLSpanList*>(m_list.data()); }
    VSLSpanRecord& Row(int32_t i) { return List()->records[i]; }

    // depth = Sz (Q = 1 everywhere); u = U0 + x dU/dx, v = V0 + y dV/dy.
    void SetPlanes(float fSz, float fU0, float fdUdx, float fV0, float fdVdx, float fdVdy) {
        // Each coefficient is stored in single and double precision, and both sets must stay equal
        // for code that reads either. With U0 = 2 and dU/dx = 0.5, the pixel at x = 6 gets u = 5.
        VSLPerspectivePlanes& p = E()->spanSetUp.planes;
        p = VSLPerspectivePlanes{};
        p.N[0] = 0.0f, p.N[1] = 0.0f;
        p.Q0 = 1.0f, p.Sz = fSz, p.St = 1.0f;
        p.U0 = fU0, p.dUdx = fdUdx, p.V0 = fV0, p.dVdx = fdVdx, p.dVdy = fdVdy;
        p.Nd[0] = 0.0, p.Nd[1] = 0.0;
        p.Q0d = 1.0, p.Szd = fSz, p.Std = 1.0;
        p.U0d = fU0, p.dUdxd = fdUdx, p.V0d = fV0, p.dVdxd = fdVdx, p.dVdyd = fdVdy;
    }

    // One span on row 0 (more rows through Row()).
    void SetSpan(int32_t xl, uint32_t fl, int32_t xr, uint32_t fr) {
        VSLSpanRecord& r = Row(0);
        r.nLeftX = xl, r.nLeftFraction = fl, r.nRightX = xr, r.nRightFraction = fr;
    }
    void SetColors(uint32_t left1, uint32_t left2, uint32_t right1, uint32_t right2) {
        VSLSpanRecord& r = Row(0);
        std::memcpy(r.leftColors, &left1, 4), std::memcpy(r.leftColors + 4, &left2, 4);
        std::memcpy(r.rightColors, &right1, 4), std::memcpy(r.rightColors + 4, &right2, 4);
    }

    // A 32-bit texture whose texel (u, v) is given by a function.
    template <typename F>
    void SetTexture(VSLTextureView* pView, Image& tex, F texel, bool bAlpha) {
        VSLImageInfo* t = tex.get();
        for (int32_t v = 0; v < t->m_nHeight; ++v)
            for (int32_t u = 0; u < t->m_nWidth; ++u)
                vslSetPixel(t, u, v, texel(u, v));
        *pView = VSLTextureView{};
        // The view takes its own copy of the image record, so the changed header size and alpha
        // flag do not touch the texture itself. The row pointers are shared, so the texture must
        // outlive the view.
        pView->image = *t;
        pView->image.m_nHeaderSize = 48;
        if (bAlpha)
            pView->image.m_nFormat |= formatFlagAlpha;
        pView->ppRows = t->m_ppRows;
        pView->mask[0] = pView->mask[2] = uint16_t(t->m_nWidthMask);
        pView->mask[1] = pView->mask[3] = uint16_t(t->m_nHeightMask);
        pView->nWidth = t->m_nWidth;
        pView->nHeight = t->m_nHeight;
    }

    void FillColor(uint32_t c) {
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                SetColor(x, y, c);
    }
    void FillDepth(float z) {
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                SetDepth(x, y, z);
    }
    uint32_t Color(int32_t x, int32_t y = 0) {
        uint32_t c;
        std::memcpy(&c, vslImageRow(m_target.get(), y) + 4 * x, 4);
        return c;
    }
    void SetColor(int32_t x, int32_t y, uint32_t c) {
        std::memcpy(vslImageRow(m_target.get(), y) + 4 * x, &c, 4);
    }
    float Depth(int32_t x, int32_t y = 0) {
        float z;
        std::memcpy(&z, vslImageRow(m_depth.get(), y) + 4 * x, 4);
        return z;
    }
    // The raw bits tell apart depths that compare equal as floats, such as 0 and -0.
    uint32_t DepthBits(int32_t x, int32_t y = 0) {
        uint32_t z;
        std::memcpy(&z, vslImageRow(m_depth.get(), y) + 4 * x, 4);
        return z;
    }
    void SetDepth(int32_t x, int32_t y, float z) {
        std::memcpy(vslImageRow(m_depth.get(), y) + 4 * x, &z, 4);
    }

    // Runs the walker of a count with the given stages.
    int Run(uint32_t nCount, PFN_VSL_SPAN_STAGE pfnTexel, PFN_VSL_SPAN_STAGE pfnOutput,
            PFN_VSL_SPAN_STAGE pfnEdge = nullptr) {
        // The stages stay in the engine until the next call replaces them, and an omitted edge
        // stage is stored as null. The count indexes the walker table directly, with no range
        // check here.
        VSLSSESpanState& ss = E()->sseSpan;
        ss.pfnTexelStage = pfnTexel;
        ss.pfnOutputStage = pfnOutput;
        ss.pfnEdgeStage = pfnEdge;
        return VSLSpanSSE::kWalkers[nCount](E());
    }

    VSLPixelPair* Pairs() { return reinterpret_cast<VSLPixelPair*>(E()->pPixelPairs); }

    Engine m_engine;
    Image m_target{kWidth, kHeight};
    Image m_depth{kWidth, kHeight, 32, formatZ};
    std::vector<uint8_t> m_list;
};

// Entries of the output-stage table by what they do.
inline PFN_VSL_SPAN_STAGE OutputStage(uint32_t j) {
    return VSLSpanSSE::kOutputStages[j].pfnStage;
}

}  // namespace RenderTest
