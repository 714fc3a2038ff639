// Fixtures shared by the render engine tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/kernels/image/vsl_image.h"
#include "common/kernels/render/vsl_render_engine.h"
#include "common/kernels/vsl_processor.h"
#include "support/processor_word.h"

namespace RenderTest {

// The two operation sets of the engine: the plain one and the SSE one.
struct ProcessorSet {
    const char* pName;
    uint32_t nWord;
};

inline const ProcessorSet kProcessorSets[] = {
    {"plain", 0},
    {"sse", VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2},
};

inline std::string SetName(const testing::TestParamInfo<ProcessorSet>& info) {
    return info.param.pName;
}

using QgxTest::ProcessorWord;

// An engine destroyed at the end of the scope.
class Engine {
public:
    Engine() : m_p(vslCreateRenderEngine()) {}
    ~Engine() {
        if (m_p)
            m_p->ops.pfnDestroy(m_p);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    VSLRenderEngine* get() const { return m_p; }
    VSLRenderEngine* operator->() const { return m_p; }

private:
    VSLRenderEngine* m_p;
};

// An owned image record released at the end of the scope.
class Image {
public:
    Image(int32_t nWidth, int32_t nHeight, uint32_t nBits = 32, uint32_t nFormat = 0)
        : m_p(vslCreateImage(nFormat, nWidth, nHeight, nBits, 0)) {}
    ~Image() {
        if (m_p)
            vslReleaseImage(m_p);
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    VSLImageInfo* get() const { return m_p; }

private:
    VSLImageInfo* m_p;
};

// A stack heap destroyed at the end of the scope.
class StackHeap {
public:
    StackHeap() : m_h(vslStackHeapCreate(16384, 0, 0)) {}
    ~StackHeap() { vslStackHeapDestroy(m_h); }
    StackHeap(const StackHeap&) = delete;
    StackHeap& operator=(const StackHeap&) = delete;
    HVSLSTACKHEAP get() const { return m_h; }

private:
    HVSLSTACKHEAP m_h;
};

}  // namespace RenderTest
