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

// --- symbols, members, elements, calls and new ---

bool ODCompiler::CompileSymbol(Operand&, const char16_t*) {
    Refuse();
    return false;
}

bool ODCompiler::CompileSuper(Operand&, ODCodeStream&) {
    Refuse();
    return false;
}

bool ODCompiler::CompileMember(Operand&, ODCodeStream&, int32_t) {
    Refuse();
    return false;
}

bool ODCompiler::CompileStructMember(Operand&, const char16_t*, ODObject*) {
    Refuse();
    return false;
}

bool ODCompiler::CompileElement(Operand&, ODParenthesis*) {
    Refuse();
    return false;
}

bool ODCompiler::CompileCall(Operand&, ODParenthesis*) {
    Refuse();
    return false;
}

bool ODCompiler::CompileArguments(OperandList&, ODParenthesis*) {
    Refuse();
    return false;
}

bool ODCompiler::CompileProtoCall(Operand&, Operand&, bool, OperandList&, bool, Operand&) {
    Refuse();
    return false;
}

bool ODCompiler::CompileObjectCall(Operand&, Operand&, OperandList&, Operand&) {
    Refuse();
    return false;
}

bool ODCompiler::CompileMathCall(Operand&, ODFunctionPrototype*, OperandList&, Operand&,
                                 bool& bApplied) {
    bApplied = false;
    Refuse();
    return false;
}

bool ODCompiler::CompileNew(Operand&, ODCodeStream&) {
    Refuse();
    return false;
}

bool ODCompiler::MatchPrototype(ODFunctionPrototype*, const OperandList&) {
    return false;
}

ODFunctionPrototype* ODCompiler::FindPrototype(ODFunctionObject*, const OperandList&,
                                               int32_t* pIndex) {
    if (pIndex != nullptr) {
        *pIndex = -1;
    }
    return nullptr;
}

void ODCompiler::PushArguments(const OperandList&) {
    Refuse();
}

bool ODCompiler::ArgumentsToObjects(OperandList&) {
    Refuse();
    return false;
}

void ODCompiler::ReleaseArguments(OperandList& arguments) {
    for (Operand* pOperand : arguments) {
        ReleaseOperand(*pOperand);
    }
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
