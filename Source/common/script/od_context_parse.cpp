// The context's calls with an argument container and the parse operations
// that the evaluator and the type expressions provide (until then they
// give null).
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_script.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"

namespace Ondrel {

using SSystem::SString;

ODObject* ODContext::CallFunctionWithArray(ODObject* pFunction, ODObject* pThis,
                                           ODObject* pArguments, int32_t nCastFlag,
                                           bool* pMatched) {
    // Up to 31 arguments live in the call's frame, more are allocated.
    constexpr int32_t kFrameArguments = 31;
    ODObject* frame[kFrameArguments];
    int64_t nCount = pArguments != nullptr ? pArguments->GetElementCount() : 0;
    if (nCount < 0) {
        nCount = 0;
    }
    if (nCount > INT32_MAX) {
        nCount = INT32_MAX;
    }
    SSystem::SArray<ODObject*> heap;
    ODObject** ppArgs = frame;
    if (nCount > kFrameArguments) {
        heap.SetCount(static_cast<uint32_t>(nCount));
        if (heap.GetLength() != nCount) {
            if (pMatched != nullptr) {
                *pMatched = false;
            }
            return nullptr;
        }
        ppArgs = heap.GetData();
    }
    for (int64_t i = 0; i < nCount; ++i) {
        ppArgs[i] = pArguments->GetElementAt(this, i);
    }
    ODObject* pResult =
        CallFunction(pFunction, pThis, ppArgs, static_cast<int32_t>(nCount), nCastFlag, pMatched);
    for (int64_t i = 0; i < nCount; ++i) {
        ReleaseObject(ppArgs[i]);
    }
    return pResult;
}

}  // namespace Ondrel
