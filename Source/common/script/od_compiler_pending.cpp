// The parts of ODCompiler that are not compiled yet: expressions, symbols,
// members, elements, calls, new, operand conversions, assignment, casts and
// the keyword statements. Each sets the refusal flag (the driver then leaves
// the function to the interpreter). The statement table is complete; its
// handlers are replaced here as the statements are built.
//
// Compiled already: "return;" (a return without a value), and the keywords
// that only raise their message or refuse by definition.
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_compiler.h"
#include "common/script/od_module_maker.h"

namespace Ondrel {

const ODCompiler::StatementHandler ODCompiler::s_statementTable[42] = {
    &ODCompiler::CompileRefused,          // 0 import
    &ODCompiler::CompileRefused,          // 1 class
    &ODCompiler::CompileRefused,          // 2 struct
    &ODCompiler::CompileRefused,          // 3 function
    &ODCompiler::CompileReservedWord,     // 4 extends
    &ODCompiler::CompileReservedWord,     // 5 implements
    &ODCompiler::CompileFor,              // 6 for
    &ODCompiler::CompileWhile,            // 7 while
    &ODCompiler::CompileDoWhile,          // 8 do
    &ODCompiler::CompileIf,               // 9 if
    &ODCompiler::CompileReservedWord,     // 10 else
    &ODCompiler::CompileSwitch,           // 11 switch
    &ODCompiler::SkipCaseLabel,           // 12 case
    &ODCompiler::SkipDefaultLabel,        // 13 default
    &ODCompiler::CompileBreak,            // 14 break
    &ODCompiler::CompileContinue,         // 15 continue
    &ODCompiler::CompileRefused,          // 16 try
    &ODCompiler::CompileReservedWord,     // 17 catch
    &ODCompiler::CompileRefused,          // 18 throw
    &ODCompiler::CompileReturn,           // 19 return
    &ODCompiler::CompileRefused,          // 20 with
    &ODCompiler::CompileRefused,          // 21 synchronized
    &ODCompiler::CompileModifiers,        // 22 static
    &ODCompiler::CompileModifiers,        // 23 abstract
    &ODCompiler::CompileModifiers,        // 24 native
    &ODCompiler::CompileModifiers,        // 25 const
    &ODCompiler::CompileModifiers,        // 26 public
    &ODCompiler::CompileModifiers,        // 27 protected
    &ODCompiler::CompileModifiers,        // 28 private
    &ODCompiler::CompileTypedDefinition,  // 29 var
    &ODCompiler::CompileTypedDefinition,  // 30 void
    &ODCompiler::CompileTypedDefinition,  // 31 boolean
    &ODCompiler::CompileTypedDefinition,  // 32 byte
    &ODCompiler::CompileTypedDefinition,  // 33 short
    &ODCompiler::CompileTypedDefinition,  // 34 char
    &ODCompiler::CompileTypedDefinition,  // 35 int
    &ODCompiler::CompileTypedDefinition,  // 36 long
    &ODCompiler::CompileTypedDefinition,  // 37 float
    &ODCompiler::CompileTypedDefinition,  // 38 double
    &ODCompiler::CompileThisStatement,    // 39 this
    &ODCompiler::CompileThisStatement,    // 40 super
    &ODCompiler::CompileRefused,          // 41 extern
};

// --- keyword statements ---

void ODCompiler::CompileRefused(ODCodeStream&, int32_t) {
    Refuse();
}

void ODCompiler::CompileReservedWord(ODCodeStream&, int32_t) {
    RaiseError(u"予約語が無効です");
}

void ODCompiler::SkipCaseLabel(ODCodeStream&, int32_t) {
    Refuse();
}

void ODCompiler::SkipDefaultLabel(ODCodeStream&, int32_t) {
    Refuse();
}

void ODCompiler::CompileFor(ODCodeStream&, int32_t) {
    Refuse();
}

void ODCompiler::CompileWhile(ODCodeStream&, int32_t) {
    Refuse();
}

void ODCompiler::CompileDoWhile(ODCodeStream&, int32_t) {
    Refuse();
}

void ODCompiler::CompileIf(ODCodeStream&, int32_t) {
    Refuse();
}

void ODCompiler::CompileSwitch(ODCodeStream&, int32_t) {
    Refuse();
}

void ODCompiler::CompileBreak(ODCodeStream&, int32_t) {
    Refuse();
}

void ODCompiler::CompileContinue(ODCodeStream&, int32_t) {
    Refuse();
}

void ODCompiler::CompileReturn(ODCodeStream& stream, int32_t) {
    // "return;" only: a value needs the expression compiler.
    if (stream.PassOperator(operatorSemicolon) == nullptr && !stream.IsEnd()) {
        Refuse();
        return;
    }
    Settle();
    GetMaker()->EmitMove(regResult, regZero);
    EmitReturn(regResult);
}

void ODCompiler::CompileModifiers(ODCodeStream&, int32_t) {
    Refuse();
}

void ODCompiler::CompileTypedDefinition(ODCodeStream&, int32_t) {
    Refuse();
}

void ODCompiler::CompileThisStatement(ODCodeStream&, int32_t) {
    Refuse();
}

}  // namespace Ondrel
