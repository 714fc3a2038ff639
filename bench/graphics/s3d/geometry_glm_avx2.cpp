// The glm transform loop of geometry_bench.cpp, built with -O3 -mavx2 (see
// bench/CMakeLists.txt): the reference with the instruction set the engine's
// transform uses at run time. Called only where the processor has AVX2.
#include <cstdint>
#include <glm/glm.hpp>

void GlmTransformWide(const glm::mat3& m, const glm::vec3& o, const glm::vec4* src, glm::vec4* dst,
                      uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        dst[i] = glm::vec4(m * glm::vec3(src[i]) + o, 0.0f);
    }
}
