// Every part of ODCompiler is built now: expressions and conversions in
// od_compiler_expression.cpp and od_compiler_operand.cpp, symbols, members,
// calls and new in od_compiler_symbol.cpp, the keyword statements in
// od_compiler_statement.cpp. Nothing is left here.
#include "common/script/od_compiler.h"
