// Evaluates arbitrary condition texts (UTF-16 from byte pairs) with a version
// taken from the first eight bytes: the evaluator must end within its budget
// with one of its three results.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/environment/mgl_version_condition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 8) {
        return 0;
    }
    int64_t nVersion;
    std::memcpy(&nVersion, pData, sizeof nVersion);
    std::vector<char16_t> text;
    for (size_t i = 8; i < nSize; ++i) {
        text.push_back(char16_t(pData[i]));  // mostly ASCII, as conditions are
    }
    int n = MirelGL::MGLVersionCondition::Evaluate(text.data(), static_cast<int>(text.size()),
                                                   nVersion);
    if (n != MirelGL::MGLVersionCondition::resultTrue &&
        n != MirelGL::MGLVersionCondition::resultFalse &&
        n != MirelGL::MGLVersionCondition::resultError) {
        std::abort();
    }
    return 0;
}
