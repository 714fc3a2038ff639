// Tests of the OpenGL back end: an off-screen context on Mesa's llvmpipe
// (EGL surfaceless), and a table of counting entry points that makes "no
// OpenGL call" assertions possible. Tests skip where no context can be made.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/graphics/opengl/mgl_opengl_api.h"
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "support/scoped_environment.h"
#include "support/temp_directory.h"

namespace qgx_test {

// Every entry of g_mglgl wrapped by a counter while the object lives.
class GLCallCounter {
public:
    GLCallCounter() : m_saved(MirelGL::g_mglgl) {
        s_nCalls = 0;
#define QGX_COUNT_ENTRY(type, name)                                                         \
    Entry<&MirelGL::MGLOpenGLEntryPoints::name, type>::s_pOriginal = MirelGL::g_mglgl.name; \
    if (MirelGL::g_mglgl.name != nullptr) {                                                 \
        MirelGL::g_mglgl.name = &Entry<&MirelGL::MGLOpenGLEntryPoints::name, type>::Call;   \
    }
        MGL_OPENGL_FUNCTIONS(QGX_COUNT_ENTRY)
#undef QGX_COUNT_ENTRY
    }
    ~GLCallCounter() {
        MirelGL::g_mglgl = m_saved;
    }
    GLCallCounter(const GLCallCounter&) = delete;
    GLCallCounter& operator=(const GLCallCounter&) = delete;

    uint64_t Calls() const {
        return s_nCalls;
    }

private:
    template <auto Member, typename F>
    struct Entry;
    template <auto Member, typename R, typename... A>
    struct Entry<Member, R (*)(A...)> {
        static inline R (*s_pOriginal)(A...) = nullptr;
        static R Call(A... a) {
            ++s_nCalls;
            return s_pOriginal(a...);
        }
    };
    static inline std::atomic<uint64_t> s_nCalls{0};
    MirelGL::MGLOpenGLEntryPoints m_saved;
};

// Software rendering on the calling thread while the object lives. The driver's shader cache
// (without which it offers no program binaries) goes into the folder named by
// QGX_TEST_SHADER_CACHE (the test command names one in the build tree, shared
// by the test programs so that a program compiled by one is not compiled
// again by the next), else into a folder of the test program's own, removed
// when the program ends; never into the user's folders.
class SoftwareGL {
public:
    SoftwareGL()
        : m_software("LIBGL_ALWAYS_SOFTWARE", "1"),
          m_driver("GALLIUM_DRIVER", "llvmpipe"),
          m_threads("LP_NUM_THREADS", "0"),
          m_cache("MESA_SHADER_CACHE_DIR", CacheFolder().c_str()) {}

    static const std::string& CacheFolder() {
        static TempDirectory folder;
        static const std::string path = [] {
            const char* pszShared = std::getenv("QGX_TEST_SHADER_CACHE");
            return pszShared != nullptr && *pszShared != '\0' ? std::string(pszShared)
                                                              : folder.Path().string();
        }();
        return path;
    }

private:
    ScopedEnvironmentVariable m_software, m_driver, m_threads, m_cache;
};

// A fixture with an off-screen context current on the test's thread; the
// switches are put back after each test.
class OpenGLContextTest : public testing::Test {
protected:
    void SetUp() override {
        m_savedSwitches = MirelGL::g_mglglSwitch;
        m_savedSettings = MirelGL::g_mglglSettings;
        m_pContext = std::make_unique<MirelGL::MGLOpenGLContext>();
        if (m_pContext->Create(MirelGL::MGLOpenGLContextParams{}) != 0) {
            const std::string why = m_pContext->GetError();
            m_pContext.reset();
            GTEST_SKIP() << "no OpenGL context: " << why;
        }
    }
    void TearDown() override {
        m_pContext.reset();
        MirelGL::g_mglglSwitch = m_savedSwitches;
        MirelGL::g_mglglSettings = m_savedSettings;
    }

    SoftwareGL m_software;
    std::unique_ptr<MirelGL::MGLOpenGLContext> m_pContext;
    MirelGL::MGLOpenGLSwitches m_savedSwitches;
    MirelGL::MGLOpenGLSettings m_savedSettings;
};

}  // namespace qgx_test
