// Disassembly of generated x86-64 code for the compiler's tests (capstone,
// Intel syntax): one "mnemonic operands" line per instruction.
#pragma once

#include <capstone/capstone.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace JitTest {

inline std::vector<std::string> Disassemble(const uint8_t* p, size_t n, uint64_t nAddress = 0) {
    std::vector<std::string> lines;
    csh handle;
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK) {
        return lines;
    }
    cs_insn* pInsn = nullptr;
    size_t nCount = cs_disasm(handle, p, n, nAddress, 0, &pInsn);
    size_t nUsed = 0;
    for (size_t i = 0; i < nCount; ++i) {
        std::string s = pInsn[i].mnemonic;
        if (pInsn[i].op_str[0] != 0) {
            s += " ";
            s += pInsn[i].op_str;
        }
        lines.push_back(s);
        nUsed += pInsn[i].size;
    }
    if (nUsed != n) {
        lines.push_back("<undecodable>");
    }
    cs_free(pInsn, nCount);
    cs_close(&handle);
    return lines;
}

// The whole sequence on one line, instructions separated by "; ".
inline std::string DisassembleText(const uint8_t* p, size_t n, uint64_t nAddress = 0) {
    std::string s;
    for (const std::string& line : Disassemble(p, n, nAddress)) {
        if (!s.empty()) {
            s += "; ";
        }
        s += line;
    }
    return s;
}

}  // namespace JitTest
