// An assembler for the compiler-pass tests: every primitive writes one byte
// (so positions move and differ) and appends a line to a log.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/jit/jit_assembler.h"

namespace VCSMirel2JIT {

// Turns calls from the compiler passes into text: nearly every override goes through Log, which
// appends one line to the shared vector and writes one byte to m_pCode. Log hands back the
// position from before that byte, and the overrides that owe the caller a CodePos mostly return
// it, so successive results differ. m_pCode must therefore be set before the first logged call.
// Incoming code positions never reach the text. Each line starts with the assembler's name, so
// several instances can share one log and still be told apart.
class RecordingAssembler : public Mirel2Assembler {
public:
    explicit RecordingAssembler(std::vector<std::string>* pLog, const char* pszName)
        : m_pLog(pLog), m_pszName(pszName) {}

    void CallRoutine1(const void*, uint32_t a) override { Log("CallRoutine1", a); }
    // The routine pointer is logged last, as its index in g_routineTable or -1, so the text does
    // not depend on where the routine was loaded.
    void CallRoutine2(const void* p, uint32_t a, uint32_t b) override {
        Log("CallRoutine2", a, b, RoutineIndex(p));
    }
    void CallRoutineWide(const void*, uint32_t a, uint32_t b) override {
        Log("CallRoutineWide", a, b);
    }
    void CallRoutine3(const void*, uint32_t a, uint32_t b, uint32_t c) override {
        Log("CallRoutine3", a, b, c);
    }
    void CallRoutineImm(const void*, uint32_t a, uint32_t b, int32_t v) override {
        Log("CallRoutineImm", a, b, v);
    }
    void CallRoutineContext(const void*, uint32_t a, uint32_t b, int64_t v) override {
        Log("CallRoutineContext", a, b, v);
    }
    // The three routines of an inline native call, as the compiler passes
    // them (checked by the tests).
    void CallInlineNative(const void* pPrepare, const void* pFinish, const void* pSlow,
                          int64_t v) override {
        // The pointers stay out of the log line. A second call overwrites them, so a test sees
        // those of the latest call.
        m_pInlinePrepare = pPrepare;
        m_pInlineFinish = pFinish;
        m_pInlineSlow = pSlow;
        Log("CallInlineNative", v);
    }
    const void* m_pInlinePrepare = nullptr;
    const void* m_pInlineFinish = nullptr;
    const void* m_pInlineSlow = nullptr;
    void AfterRoutineCall() override { Log("AfterRoutineCall"); }
    void EmitEntry() override { Log("EmitEntry"); }
    void ReloadTlbBindings() override { Log("ReloadTlbBindings"); }
    void EmitExit(int64_t n) override { Log("EmitExit", n); }
    // The empty overrides leave neither a line nor a byte, so calls to them cannot be seen in the
    // log and do not move positions.
    void FlushRegisters() override {}
    void SpillRegisters() override {}
    void FlushRegister(uint32_t) override {}
    void ReloadRegisters() override {}
    void ResetRegisters() override { Log("ResetRegisters"); }
    void DiscardRegister(uint32_t) override {}
    void InvalidateRegisters() override {}
    int32_t FrameAddressSlot() override { return 3; }
    void RegisterWritten(uint32_t r) override { Log("RegisterWritten", r); }
    CodePos BindAddressRegister(int32_t e, uint32_t r, RangeRecord*, CodePos) override {
        return Log("BindAddressRegister", e, r);
    }
    void WidenRangeCheck(RangeRecord* p, int32_t lo, int32_t hi) override {
        // The new bounds replace those in the record, with no merging, and p must not be null.
        p->m_nMin = lo;
        p->m_nMax = hi;
        Log("WidenRangeCheck", lo, hi);
    }
    int32_t AcquireAddress(int32_t b, int32_t x, int32_t s, int32_t lo, int32_t hi,
                           CodePos* pp) override {
        *pp = Log("AcquireAddress", b, x, s, lo, hi);
        // The result is 0 whatever the operands; only the position stored through pp changes
        // between calls.
        return 0;
    }
    void EmitRaiseFlags(uint32_t m) override { Log("EmitRaiseFlags", m); }
    CodePos EmitStackCheck(int32_t, int32_t d, CodePos) override {
        return Log("EmitStackCheck", d);
    }
    void EmitZeroCheck64(uint32_t r, CodePos) override { Log("EmitZeroCheck64", r); }
    void EmitZeroCheck32(uint32_t r, CodePos) override { Log("EmitZeroCheck32", r); }
    void EmitLoad(uint32_t r, int32_t e, int32_t d, uint32_t t, bool p) override {
        Log("EmitLoad", r, e, d, t, p);
    }
    void EmitStore(uint32_t r, int32_t e, int32_t d, uint32_t t, bool p) override {
        Log("EmitStore", r, e, d, t, p);
    }
    CodePos EmitJump(CodePos) override { return Log("EmitJump"); }
    CodePos EmitBranchOnBit(uint32_t r, bool b, CodePos) override {
        return Log("EmitBranchOnBit", r, b);
    }
    CodePos EmitInterruptCheck(CodePos) override { return Log("EmitInterruptCheck"); }
    // No earlier byte is changed; the call only adds its own line and byte.
    void PatchBranch(CodePos, CodePos) override { Log("PatchBranch"); }
    void MoveImm64(uint32_t r, uint32_t lo, uint32_t hi) override { Log("MoveImm64", r, lo, hi); }
    void JumpRegister(uint32_t r) override { Log("JumpRegister", r); }
    void SysCall(uint32_t n) override { Log("SysCall", n); }
    void SysCallRegister(uint32_t r) override { Log("SysCallRegister", r); }
    void Return() override {
        // The resume points a return may jump to, each given a jump.
        std::string s = std::string(m_pszName) + ".Return";
        // With name A and targets 8 and 20 the log gets "A.ReturnJump 8", "A.ReturnJump 20", then
        // "A.Return 8 20". The last line is pushed directly and writes no byte, so without targets
        // the position stays put.
        for (uint32_t t : returnTargets) {
            s += " " + std::to_string(t);
            returnJumps.emplace_back(Log("ReturnJump", t), t);
        }
        m_pLog->push_back(s);
    }
    CodePos PushReturnAddress(uint32_t a) override { return Log("PushReturnAddress", a); }
    bool PushCallFrame(uint32_t a, uint32_t r, uint32_t n, bool b) override {
        Log("PushCallFrame", a, r, n, b);
        return true;
    }
    CodePos Push(uint32_t r, uint32_t n, bool) override { return Log("Push", r, n); }
    CodePos Pop(uint32_t r, uint32_t n) override { return Log("Pop", r, n); }
    void EmitDivideOverflowCheck(uint32_t d, uint32_t s, bool w, CodePos) override {
        Log("EmitDivideOverflowCheck", d, s, w);
    }
    CodePos LoadMemory(uint32_t r, int32_t b, int32_t x, int32_t s, int32_t d, uint32_t t,
                       bool p) override {
        Log("LoadMemory", r, b, x, s, d, t, p);
        // The qualified call runs the base version without re-entering this override. Its result
        // is returned and Log's position dropped, so the logged byte comes before anything the
        // base emits.
        return Mirel2Assembler::LoadMemory(r, b, x, s, d, t, p);
    }
    CodePos StoreMemory(uint32_t r, int32_t b, int32_t x, int32_t s, int32_t d, uint32_t t,
                        bool p) override {
        Log("StoreMemory", r, b, x, s, d, t, p);
        return Mirel2Assembler::StoreMemory(r, b, x, s, d, t, p);
    }

    template <class... A>
    CodePos Log(const char* pszWhat, A... args) {
        // Arguments are widened to int64_t, so an int32_t -1 prints as -1, a uint32_t 0xFFFFFFFF
        // as 4294967295 and a bool as 0 or 1.
        std::string s = std::string(m_pszName) + "." + pszWhat;
        ((s += " " + std::to_string(int64_t(args))), ...);
        m_pLog->push_back(s);
        CodePos p = m_pCode->GetPosition();
        uint8_t b = 0x90;
        m_pCode->Write(&b, 1);
        return p;
    }

private:
    static int RoutineIndex(const void* p) {
        for (int i = 0; i < int(ROUTINE_COUNT); ++i) {
            if (g_routineTable[i] == p) {
                return i;
            }
        }
        return -1;
    }

    // Neither pointer is owned: the vector and the name's characters must outlive the assembler.
    std::vector<std::string>* m_pLog;
    const char* m_pszName;
};

}  // namespace VCSMirel2JIT
