// Every part of ODCompiler is compiled now: expressions and conversions in
// od_compiler_expression.cpp and od_compiler_operand.cpp, symbols, members,
// calls and new in od_compiler_symbol.cpp, and the keyword statements in
// od_compiler_statement.cpp. Nothing is left pending here.
#include "common/script/od_compiler.h"

namespace Ondrel {}  // namespace Ondrel
