// The conditions of an update server's versions list: small expressions over
// the one variable `version` (the running application's version), such as
// "version < 103" or "version >= 100 && version != 101".
//
// The text comes from a server, so it is never run as a script: this is an
// evaluator of expressions and nothing more. It knows integer and real
// numbers, the words true, false and version, parentheses, the unary
// operators ! - + ~, the binary operators * / % + - << >> < <= > >= == != &
// ^ | && || (with the usual precedence; && and || evaluate their right side
// only when needed) and the conditional a ? b : c. Anything else is an
// error, and so is dividing an integer by zero, a text longer than
// kMaxLength, nesting deeper than kMaxDepth or more steps than the budget.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLVersionCondition {
public:
    enum : int { resultFalse = 0, resultTrue = 1, resultError = -1 };

    static constexpr uint32_t kMaxLength = 4096;   // UTF-16 units
    static constexpr uint32_t kMaxDepth = 64;      // nested operators and parentheses
    static constexpr uint32_t kStepBudget = 4096;  // operands and operators evaluated

    // Evaluates the text (nLength units, or up to its terminator when
    // negative) with the variable version, and tests the value's truth: a
    // non-zero integer or real, or true. resultTrue, resultFalse, or
    // resultError (with a short English reason in *pReason when given).
    static int Evaluate(const char16_t* pwszText, int nLength, int64_t nVersion,
                        std::string* pReason = nullptr, uint32_t nStepBudget = kStepBudget);
};

}  // namespace MirelGL
