// A listing of arbitrary bytes: every instruction decodes, with and without its
// text, to the same length and registers; the texts stay terminated inside
// their buffers and the walk always moves forward.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/vm/vcs_instruction_decoder.h"

using namespace VCSMirel2Processor;

namespace {

void Check(bool b) {
    if (!b) {
        std::abort();
    }
}

bool RegisterField(int32_t n) {
    return n >= -1 && n <= 255;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t offset = 0;
    while (offset < size) {
        INSTRUCTION_INFO plain{};
        bool bWhole = DecodeInstructionBounded(plain, data + offset, size - offset);
        INSTRUCTION_INFO text{};
        text.m_nFlags = INSTRUCTION_TEXT;
        Check(DecodeInstructionBounded(text, data + offset, size - offset) == bWhole);
        Check(plain.m_nLength >= 1 && plain.m_nLength <= 10);
        Check(plain.m_nKind <= INSTRUCTION_INVALID);
        Check(plain.m_nLength == text.m_nLength && plain.m_nKind == text.m_nKind);
        Check(plain.m_nSource1 == text.m_nSource1 && plain.m_nSource2 == text.m_nSource2 &&
              plain.m_nSource3 == text.m_nSource3 && plain.m_nDestination == text.m_nDestination);
        Check(RegisterField(plain.m_nSource1) && RegisterField(plain.m_nSource2) &&
              RegisterField(plain.m_nSource3) && RegisterField(plain.m_nDestination));
        Check((text.m_nFlags & INSTRUCTION_TEXT) == 0);
        Check(std::memchr(text.m_szMnemonic, 0, sizeof(text.m_szMnemonic)) != nullptr);
        Check(std::memchr(text.m_szOperands, 0, sizeof(text.m_szOperands)) != nullptr);
        Check(text.m_szMnemonic[0] != '\0');  // "???" where nothing else is known
        if (!bWhole) {
            break;
        }
        offset += plain.m_nLength;
    }
    return 0;
}
