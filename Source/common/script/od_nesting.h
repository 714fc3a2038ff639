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

// Deepest nesting of expressions (each operand, operator and group is a
// level) and of statements (blocks, loops and if statements in one another)
// within one script call. The count, not the host stack, decides where a
// script stops, so that the same script fails at the same place in every
// build; the stack margin stays behind it for threads with small stacks.
// A call starts counting again: recursion through calls stops at the call.
inline constexpr int32_t kODMaxExpressionDepth = 4000;
inline constexpr int32_t kODMaxStatementDepth = 4000;

inline thread_local int32_t t_nODExpressionDepth = 0;
inline thread_local int32_t t_nODStatementDepth = 0;

// One level of expression or statement nesting, for its scope; a guard that
// is not entered means the limit was reached.
class ODDepthGuard {
public:
    ODDepthGuard(int32_t& nDepth, int32_t nMax) : m_nDepth(nDepth), m_bEntered(++nDepth <= nMax) {}
    ~ODDepthGuard() { --m_nDepth; }
    ODDepthGuard(const ODDepthGuard&) = delete;
    ODDepthGuard& operator=(const ODDepthGuard&) = delete;

    bool IsEntered() const { return m_bEntered; }

private:
    int32_t& m_nDepth;
    bool m_bEntered;
};

// Puts the expression and statement depths of the caller aside for the
// scope of a script call and gives them back afterwards.
class ODCallDepthScope {
public:
    ODCallDepthScope() : m_nExpression(t_nODExpressionDepth), m_nStatement(t_nODStatementDepth) {
        t_nODExpressionDepth = 0;
        t_nODStatementDepth = 0;
    }
    ~ODCallDepthScope() {
        t_nODExpressionDepth = m_nExpression;
        t_nODStatementDepth = m_nStatement;
    }
    ODCallDepthScope(const ODCallDepthScope&) = delete;
    ODCallDepthScope& operator=(const ODCallDepthScope&) = delete;

private:
    int32_t m_nExpression;
    int32_t m_nStatement;
};

}  // namespace Ondrel
