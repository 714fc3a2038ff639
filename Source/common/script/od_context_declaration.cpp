// Run-time declarations: variables, functions, constructors, classes and
// structures come into being when their statements run.
// SEAM(declarations): every declaration raises an error until built.
#include "common/script/od_class.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"

namespace Ondrel {

namespace {

void Refuse(ODContext* pContext, ODCodeStream& stream) {
    if (pContext->m_exception == nullptr) {
        pContext->ThrowError(u"構文エラーです");
    }
    stream.SkipStatement();
}

}  // namespace

void ODContext::ExecuteDeclaration(ODCodeStream& stream, uint32_t, ODClass*, int32_t, ODClass*,
                                   ODCodeComment*) {
    Refuse(this, stream);
}

void ODContext::ExecuteModifiers(ODCodeStream& stream, int32_t, ODClass*) {
    Refuse(this, stream);
}

void ODContext::ExecuteTypedDeclaration(ODCodeStream& stream, int32_t, ODClass*) {
    Refuse(this, stream);
}

void ODContext::ExecuteClass(ODCodeStream& stream, int32_t, ODClass*) {
    Refuse(this, stream);
}

void ODContext::ExecuteStruct(ODCodeStream& stream, int32_t, ODClass*) {
    Refuse(this, stream);
}

void ODContext::ExecuteFunction(ODCodeStream& stream, int32_t, ODClass*) {
    Refuse(this, stream);
}

}  // namespace Ondrel
