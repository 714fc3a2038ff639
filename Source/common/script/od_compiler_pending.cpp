// The parts of ODCompiler that are not compiled yet: expressions, symbols,
// members, elements, calls, new, operand conversions, assignment and casts.
// Each sets the refusal flag (the driver then leaves the function to the
// interpreter). The keyword statements are in od_compiler_statement.cpp.
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_compiler.h"
#include "common/script/od_module_maker.h"

namespace Ondrel {

// --- expressions ---

bool ODCompiler::CompileExpression(Operand&, ODCodeStream&, int32_t) {
    Refuse();
    return false;
}

bool ODCompiler::CompileUnary(Operand&, int32_t) {
    Refuse();
    return false;
}

bool ODCompiler::CompileBinary(Operand&, Operand&, int32_t) {
    Refuse();
    return false;
}

bool ODCompiler::CompileConditional(Operand&, ODCodeStream&) {
    Refuse();
    return false;
}

// --- conversions, assignment and casts ---

bool ODCompiler::LoadOperand(Operand&, bool) {
    Refuse();
    return false;
}

bool ODCompiler::RealizeOperand(Operand&) {
    Refuse();
    return false;
}

bool ODCompiler::ToBoolean(Operand&) {
    Refuse();
    return false;
}

bool ODCompiler::MakeCounted(Operand&) {
    Refuse();
    return false;
}

bool ODCompiler::ToObject(Operand&) {
    Refuse();
    return false;
}

bool ODCompiler::EmitObjectCast(Operand&, ODClass*, bool) {
    Refuse();
    return false;
}

bool ODCompiler::CompileCast(Operand&, ODClass*, bool) {
    Refuse();
    return false;
}

bool ODCompiler::CopyOperand(Operand&, Operand&) {
    Refuse();
    return false;
}

bool ODCompiler::EmitAssign(Operand&, Operand&) {
    Refuse();
    return false;
}

}  // namespace Ondrel
