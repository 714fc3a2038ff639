// A small assembler of VM byte code for the tests, the fuzz seeds and the
// benchmarks: one emitter per instruction form, with labels for jumps and
// calls inside one code image.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace VmTest {

class VmAssembler {
public:
    using Bytes = std::vector<uint8_t>;
    struct Label {
        int m_nId = -1;
    };

    const Bytes& Code() const { return m_code; }
    uint32_t Position() const { return uint32_t(m_code.size()); }

    Label NewLabel() {
        m_labels.push_back(-1);
        return Label{int(m_labels.size()) - 1};
    }
    // Binds the label here and completes every use of it so far.
    void Bind(Label label) {
        m_labels[size_t(label.m_nId)] = int64_t(m_code.size());
        for (const Fixup& f : m_fixups) {
            if (f.m_nLabel == label.m_nId) {
                Complete(f);
            }
        }
    }

    // Raw bytes.
    VmAssembler& Byte(uint8_t b) {
        m_code.push_back(b);
        return *this;
    }
    VmAssembler& Bytes3(uint8_t a, uint8_t b, uint8_t c) { return Byte(a).Byte(b).Byte(c); }
    VmAssembler& U32(uint32_t n) {
        for (int i = 0; i < 4; ++i) {
            Byte(uint8_t(n >> (8 * i)));
        }
        return *this;
    }
    VmAssembler& U64(uint64_t n) {
        for (int i = 0; i < 8; ++i) {
            Byte(uint8_t(n >> (8 * i)));
        }
        return *this;
    }

    // --- loads and stores (t: memory type code) ---
    // 80/81: r[d] = [r[b] + disp]
    VmAssembler& Load(uint8_t t, uint8_t b, uint8_t d, int32_t disp = 0) {
        uint8_t m = uint8_t(t | (b << 3));
        return disp == 0 ? Bytes3(0x80, m, d) : Bytes3(0x81, m, d).U32(uint32_t(disp));
    }
    // 82/83: r[d] = [r[b] + (r[x] << s) + disp]
    VmAssembler& LoadIndexed(uint8_t t, uint8_t b, uint8_t x, uint8_t s, uint8_t d,
                             int32_t disp = 0) {
        uint8_t m = uint8_t(t | (b << 3) | ((s >> 1) << 7));
        uint8_t xi = uint8_t((x & 0x7F) | ((s & 1) << 7));
        Byte(disp == 0 ? 0x82 : 0x83).Byte(m).Byte(xi).Byte(d);
        return disp == 0 ? *this : U32(uint32_t(disp));
    }
    // 84/85: [r[b] + disp] = r[v]
    VmAssembler& Store(uint8_t t, uint8_t b, uint8_t v, int32_t disp = 0) {
        uint8_t m = uint8_t(t | (b << 3));
        return disp == 0 ? Bytes3(0x84, m, v) : Bytes3(0x85, m, v).U32(uint32_t(disp));
    }
    VmAssembler& StoreIndexed(uint8_t t, uint8_t b, uint8_t x, uint8_t s, uint8_t v,
                              int32_t disp = 0) {
        uint8_t m = uint8_t(t | (b << 3) | ((s >> 1) << 7));
        uint8_t xi = uint8_t((x & 0x7F) | ((s & 1) << 7));
        Byte(disp == 0 ? 0x86 : 0x87).Byte(m).Byte(xi).Byte(v);
        return disp == 0 ? *this : U32(uint32_t(disp));
    }
    // 88/8A: frame slots at bp + disp.
    VmAssembler& LoadFrame(uint8_t t, uint8_t d, int32_t disp) {
        return Bytes3(0x88, t, d).U32(uint32_t(disp));
    }
    VmAssembler& StoreFrame(uint8_t t, uint8_t v, int32_t disp) {
        return Bytes3(0x8A, t, v).U32(uint32_t(disp));
    }
    // 89/8B: bp + (r[x] << s) + disp.
    VmAssembler& LoadFrameIndexed(uint8_t t, uint8_t x, uint8_t s, uint8_t d, int32_t disp) {
        return Byte(0x89).Byte(uint8_t(t | (s << 5))).Byte(x).Byte(d).U32(uint32_t(disp));
    }
    VmAssembler& StoreFrameIndexed(uint8_t t, uint8_t x, uint8_t s, uint8_t v, int32_t disp) {
        return Byte(0x8B).Byte(uint8_t(t | (s << 5))).Byte(x).Byte(v).U32(uint32_t(disp));
    }

    // --- register operations ---
    VmAssembler& Move(uint8_t d, uint8_t s) { return Bytes3(0x90, d, s); }
    VmAssembler& MoveImm(uint8_t d, uint64_t n) { return Byte(0x9B).Byte(d).U64(n); }
    VmAssembler& AddImm(uint8_t d, uint8_t s, int32_t n) {
        return Bytes3(0x98, d, s).U32(uint32_t(n));
    }
    VmAssembler& MulImm(uint8_t d, uint8_t s, int32_t n) {
        return Bytes3(0x99, d, s).U32(uint32_t(n));
    }
    VmAssembler& Shift(uint8_t op, uint8_t d, uint8_t s, uint8_t n) {
        return Bytes3(op, d, s).Byte(n);
    }
    // Two-operand forms A0-AD, B0-B3, B8-BD, C0-CD: r[d] = r[d] op r[s].
    VmAssembler& Binary(uint8_t op, uint8_t d, uint8_t s) { return Bytes3(op, d, s); }
    VmAssembler& Unary(uint8_t op, uint8_t d) { return Byte(op).Byte(d); }
    VmAssembler& AddSp(int32_t n) { return Byte(0x9A).U32(uint32_t(n)); }

    // --- extension operations: prefix E1-E5, sub-code, r[d], r[s] ---
    // E1, E2, E4: r[d] = r[d] op r[s] (or op r[s]).
    VmAssembler& Extension(uint8_t prefix, uint8_t code, uint8_t d, uint8_t s) {
        return Byte(prefix).Bytes3(code, d, s);
    }
    // E3, E5: the same with an immediate byte.
    VmAssembler& ExtensionImm(uint8_t prefix, uint8_t code, uint8_t d, uint8_t s, uint8_t imm) {
        return Byte(prefix).Bytes3(code, d, s).Byte(imm);
    }

    // --- control ---
    VmAssembler& Jump(Label l) { return Rel(0xD0, -1, l, 5); }
    VmAssembler& JumpIfClear(uint8_t r, Label l) { return Rel(0xD2, r, l, 6); }
    VmAssembler& JumpIfSet(uint8_t r, Label l) { return Rel(0xD3, r, l, 6); }
    VmAssembler& Call(Label l) {
        Byte(0xD4);
        m_fixups.push_back(Fixup{l.m_nId, Position(), 0, true});
        U32(0);
        if (m_labels[size_t(l.m_nId)] >= 0) {
            Complete(m_fixups.back());
        }
        return *this;
    }
    VmAssembler& JumpRegister(uint8_t r) { return Byte(0xD1).Byte(r); }
    VmAssembler& CallRegister(uint8_t r) { return Byte(0xD5).Byte(r); }
    VmAssembler& SysCall(uint32_t n) { return Byte(0xD6).U32(n); }
    VmAssembler& Ret() { return Byte(0xD8); }
    VmAssembler& Push(uint8_t r) { return Byte(0xDC).Byte(r); }
    VmAssembler& Pop(uint8_t r) { return Byte(0xDD).Byte(r); }
    VmAssembler& PushN(uint8_t r, uint8_t n) { return Bytes3(0xDE, r, n); }
    VmAssembler& PopN(uint8_t r, uint8_t n) { return Bytes3(0xDF, r, n); }
    // FD: the interrupt request, the usual end of a test program.
    VmAssembler& Halt() { return Byte(0xFD); }
    VmAssembler& Nop() { return Byte(0xFE); }

private:
    struct Fixup {
        int m_nLabel;
        uint32_t m_nField;  // position of the 32-bit field
        uint32_t m_nEnd;    // end of the instruction (relative forms)
        bool m_bAbsolute;
    };

    VmAssembler& Rel(uint8_t op, int r, Label l, uint32_t nLength) {
        uint32_t nStart = Position();
        Byte(op);
        if (r >= 0) {
            Byte(uint8_t(r));
        }
        m_fixups.push_back(Fixup{l.m_nId, Position(), nStart + nLength, false});
        U32(0);
        if (m_labels[size_t(l.m_nId)] >= 0) {
            Complete(m_fixups.back());
        }
        return *this;
    }
    void Complete(const Fixup& f) {
        uint32_t nTarget = uint32_t(m_labels[size_t(f.m_nLabel)]);
        uint32_t n = f.m_bAbsolute ? nTarget : nTarget - f.m_nEnd;
        std::memcpy(&m_code[f.m_nField], &n, 4);
    }

    Bytes m_code;
    std::vector<int64_t> m_labels;
    std::vector<Fixup> m_fixups;
};

}  // namespace VmTest
