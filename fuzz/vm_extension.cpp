// One extension operation on arbitrary registers: the scalar and the SSE2
// form give the same bits in every register, and the interpreter's entry
// refuses, without writing anything, a pair operand past r255.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/kernels/vsl_processor.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_extension.h"

using namespace VCSMirel2Processor;

namespace {

void Check(bool b) {
    if (!b) {
        std::abort();
    }
}

// Runs the operation through one form's tables; false for an empty slot.
bool RunForm(const EXTENSION_TABLES& t, Context& c, uint8_t prefix, const uint8_t* op) {
    uint64_t* d = &c.regs[op[1]];
    const uint64_t* s = &c.regs[op[2]];
    switch (prefix) {
        case 0xE1:
            return t.e1[op[0]] != nullptr && (t.e1[op[0]](d, s), true);
        case 0xE2:
            return t.e2[op[0]] != nullptr && (t.e2[op[0]](d, s), true);
        case 0xE3:
            return t.e3[op[0]] != nullptr && (t.e3[op[0]](d, s, op[3]), true);
        case 0xE4:
            return t.e4[op[0]] != nullptr && (t.e4[op[0]](d, s), true);
        default:
            return t.e5[op[0]] != nullptr && (t.e5[op[0]](&c, d, s, op[3]), true);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) {
        return 0;
    }
    static Context* a = new Context();
    static Context* b = new Context();
    const uint8_t prefix = uint8_t(0xE1 + data[0] % 5);
    const uint8_t* op = data + 1;  // sub-code, d, s, imm8
    std::memset(a->regs, 0, sizeof(a->regs));
    std::memcpy(a->regs, data + 5, size - 5 < sizeof(a->regs) ? size - 5 : sizeof(a->regs));
    std::memcpy(b->regs, a->regs, sizeof(a->regs));

    const uint32_t pairs = GetExtensionPairs(prefix, op[0]);
    const bool bRefused = ((pairs & EXTENSION_PAIR_DESTINATION) != 0 && op[1] == 255) ||
                          ((pairs & EXTENSION_PAIR_SOURCE) != 0 && op[2] == 255);
    if (!bRefused) {
        bool bScalar = RunForm(extensionTablesScalar, *a, prefix, op);
        bool bSse2 = RunForm(extensionTablesSse2, *b, prefix, op);
        Check(bScalar == bSse2);
        Check(std::memcmp(a->regs, b->regs, sizeof(a->regs)) == 0);
    }

    // The interpreter's entry, in the form the processor allows.
    std::memcpy(b->regs, a->regs, sizeof(a->regs));
    const uint32_t nSaved = vslEnabledProcessorType;
    vslEnabledProcessorType = (data[0] & 0x80) != 0 ? uint32_t(VSL_PROCESSOR_SSE2) : 0u;
    int nResult = ExecuteExtension(prefix, *b, op);
    vslEnabledProcessorType = nSaved;
    if (bRefused) {
        Check(nResult != 0);
        Check(std::memcmp(a->regs, b->regs, sizeof(a->regs)) == 0);
    }
    return 0;
}
