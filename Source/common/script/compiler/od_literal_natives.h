// Natives of compiled code for an object operator whose right operand is an
// integer literal: add, subtract and the four orderings. Each takes (object,
// the literal as a 64-bit integer) and does what the compiled sequence for
// the same expression did, in one call: the literal made as an Integer
// (__nod_new_integer), the object operator on the two (__nod_operator_add,
// ..., with the same null result for a null left side and the same errors),
// then the literal released. r0 receives the operator's result (one count)
// and the exception register (kNumberNativeExceptionRegister) what
// __nod_is_exception would answer after the call. An inline variant answers
// a left side that is a plain number (or a variable holding one) without
// leaving the VM's loop.
//
// __nod_operator_boolean_release (object, one count the caller holds): r0
// the flag __nod_operator_boolean gives, then the count released as
// __nod_release_ref releases it, with the exception register set as that
// native sets it.
//
// __nod_operator_equal_truth and __nod_operator_not_equal_truth (left,
// right): == and != of two objects where a condition or a Boolean number
// takes the result. r0 receives the truth of what __nod_operator_equal
// (__nod_operator_not_equal) would give, as all ones or 0, that Boolean
// released at once, or 1 when the operator gave nothing; the exception
// register is set as for the others. An inline variant answers null, the
// instances compared by identity and the typed and structured pointers
// compared with null without making any object.
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

namespace Ondrel {

// The native for an operator id (ODOperatorId) with an integer literal on
// the right, or null when there is none for it.
QGX_EXPORT const char16_t* odLiteralOperatorNative(int32_t idOperator);

// Registers the natives and their inline variants with the VM's built-in
// tables, once per process; true when they are there (compiled code uses
// them only then).
QGX_EXPORT bool odRegisterLiteralNatives();

}  // namespace Ondrel
