// The one cap on how deeply the recursive value operations (text, dump,
// clone, duplicate, copy and the body writers and readers) may nest on one
// thread. An object that reaches itself through its members would otherwise
// recurse until the stack ends.
#pragma once

#include <cstdint>

namespace Ondrel {

// Deepest nesting of recursive value operations on one thread. Operations
// one level deeper fail: text and dump give failure, copies give null with
// the exception below, body writers and readers give failure.
inline constexpr int32_t kODMaxNesting = 256;

// Raised by a copying operation that went deeper than the cap.
inline constexpr const char16_t* kODNestingTooDeep = u"オブジェクトの入れ子が深すぎます";

// Depth of the recursive value operations running on this thread.
inline thread_local int32_t t_nODNestingDepth = 0;

// One level of a recursive operation, for its scope. A guard that is not
// entered means the operation has to fail.
class ODNestingGuard {
public:
    ODNestingGuard() : m_bEntered(++t_nODNestingDepth <= kODMaxNesting) {}
    ~ODNestingGuard() { --t_nODNestingDepth; }
    ODNestingGuard(const ODNestingGuard&) = delete;
    ODNestingGuard& operator=(const ODNestingGuard&) = delete;

    bool IsEntered() const { return m_bEntered; }

private:
    bool m_bEntered;
};

}  // namespace Ondrel
