// ODCompiler: turns the token tree of an Ondrel function body into Mirel2 VM
// code written through an ExecutableModuleMaker. This is the compiler's
// shared machinery: the scope stack with the locals in the stack frame, the
// cache of variables in r1-r7, the temporaries r16-r127, the operand records
// that stand for expression values, the chain of unwind records through
// r14, the return sequence, the test for a pending script exception after a
// runtime call, and the statement loop.
//
// What the compiler does not compile sets its refusal flag; the driver
// (od_compiler_driver.h) then leaves the function to the interpreter.
// Expressions are compiled in od_compiler_expression.cpp, operand
// conversions in od_compiler_operand.cpp, symbols, members, calls and new in
// od_compiler_symbol.cpp, and the keyword statements in
// od_compiler_statement.cpp.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/base/vsl_object.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SParserErrorInterface;
}  // namespace SSystem

namespace Ondrel {

// The VM operation codes and built-in class indices the compiler's files
// share.
namespace ODCompilerCode {
inline constexpr uint32_t kOpConvertToInteger = 0x92;
inline constexpr uint32_t kOpConvertToReal = 0x93;
inline constexpr uint32_t kOpShiftLeft = 0x96;
inline constexpr uint32_t kOpMaskMove = 0x97;
inline constexpr uint32_t kOpAnd = 0xA5;
inline constexpr uint32_t kOpShiftRightUnsigned = 0xA8;
inline constexpr uint32_t kOpShiftRightArithmetic = 0xA9;
inline constexpr uint32_t kOpShiftLeftBy = 0xAA;
inline constexpr uint32_t kOpNotEqual = 0xC0;
inline constexpr uint32_t kOpEqual = 0xC1;
inline constexpr uint32_t kOpGreater = 0xC4;
inline constexpr uint32_t kRegFF = 245;
inline constexpr int32_t kBooleanClass = 13;
inline constexpr int32_t kLongClass = 18;
inline constexpr int32_t kDoubleClass = 20;
}  // namespace ODCompilerCode

class ExecutableModuleMaker;
class ODClass;
class ODCode;
class ODTypedArrayPointerClass;
class ODCodeStream;
class ODContext;
class ODFunctionObject;
class ODFunctionPrototype;
class ODObject;
class ODParenthesis;

class QGX_EXPORT ODCompiler : public VSLObject {
    VSL_DECLARE_DYNAMIC(ODCompiler)
public:
    static constexpr const char16_t* kTooComplex = u"数式が複雑すぎます";
    // Compiled code raises this text by its address in this process.
    static const char16_t kAlignmentError[];

    // Value kinds of variables and operands.
    enum Kind : int32_t {
        kindObject = -1,
        kindInt8 = 0,
        kindUint8 = 1,
        kindInt16 = 2,
        kindUint16 = 3,
        kindInt32 = 4,
        kindUint32 = 5,
        kindInt64 = 6,
        kindFloat32 = 7,
        kindFloat64 = 8,
    };
    // Option flags: fields and elements of structure pointers by plain
    // address arithmetic, without bounded sub-pointers.
    enum Option : uint8_t {
        optionUnboundedStructures = 0x02,
    };
    // Registers with a fixed role.
    enum Register : uint32_t {
        regResult = 0,
        regCacheFirst = 1,
        regCacheLast = 7,
        regStack = 8,
        regFrame = 9,
        regThis = 10,
        regUnwind = 14,
        regZeroBase = 15,
        regTemporaryFirst = 16,
        regTemporaryEnd = 128,
        regZero = 240,
        regOne = 241,
        regAllOnes = 242,
        regLow32 = 243,
        regRealOne = 249,
        regPi = 250,
    };
    static constexpr uint32_t kCacheCount = 7;
    // GetNativeCallCount after the last number native (see
    // NoteExceptionInRegister); all ones: none.
    uint32_t m_nExceptionInRegister = ~uint32_t(0);
    // GetPatchCount at that native: a join since then leaves the register
    // to paths that may not have set it.
    uint32_t m_nExceptionInRegisterPatches = 0;
    // Natives emitted that do not set the exception register (see
    // odSetsExceptionRegister).
    uint32_t m_nUnflaggedNatives = 0;

    struct Variable {
        int32_t m_nFrameOffset = 0;  // negative, from r9
        int32_t m_nValueOffset = 0;  // the frame offset, + 24 for a reference slot
        int32_t m_nSlotSize = 8;     // 8 or 32
        uint8_t m_bReference = 0;    // a 32-byte reference slot
        uint8_t m_bPointer = 0;      // a typed pointer
        // A local held as the interpreter holds it: a reference slot with an
        // object of its own, which assignments change in place (see
        // IsBoxedDeclaration). A double, float or Number local holds a
        // Number; a local of another number class or of boolean an object
        // of exactly its class.
        uint8_t m_bBoxedNumber = 0;
        // An object local held as the interpreter holds it: its slot holds
        // the interpreter's variable (a pointer made by the class's default
        // value) that assignments rebind (Assign), so a var given the local
        // itself follows its later assignments (see IsCellClass). Reads
        // give the value past the variable.
        uint8_t m_bCell = 0;
        // A var local that the speculated version holds as an Integer (see
        // SetSpeculatedLocals).
        uint8_t m_bSpeculated = 0;
        // A reference slot whose object slot nothing ever fills: the this
        // slot of an object this, which holds the object as received (the
        // caller's count) and which no assignment rebinds. It links no
        // unwind record and its releases emit nothing; a rebinding of it
        // refuses the function.
        uint8_t m_bUnrecorded = 0;
        int32_t m_nKind = kindObject;
        ODClass* m_pClass = nullptr;  // not counted
        uint32_t m_nModifiers = 0;
        int32_t m_iDeclaration = -1;  // source position of its name (-1: none)

        // A scope's list entry: the name followed by the record.
        struct Entry;
    };

    struct Scope {
        Scope() = default;
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope();

        std::vector<Variable::Entry*> m_entries;  // owned, sorted by name
        int32_t m_nBase = 0;                      // minus the enclosing scopes' sizes
        int32_t m_nSize = 0;
        uint8_t m_bLoop = 0;
        std::vector<uint32_t> m_breaks;     // end positions of break jumps
        std::vector<uint32_t> m_continues;  // end positions of continue jumps
    };

    // A value of an expression: a constant, a local, a memory reference or
    // a register value (with or without a counted reference). Constructed
    // with a compiler it is linked into the compiler's live list.
    class QGX_EXPORT Operand {
    public:
        explicit Operand(ODCompiler* pCompiler = nullptr);
        Operand(const Operand&) = delete;
        Operand& operator=(const Operand&) = delete;
        ~Operand();

        // Kind and pointer flag from a class (the context tells the
        // primitive classes apart).
        void SetClass(ODContext* pContext, ODClass* pClass);
        void SetType(ODContext* pContext, ODClass* pClass);
        void SetVariable(Variable* pVariable);
        void SetLocal(Variable* pVariable);
        // Takes one count of the object.
        void SetConstant(ODContext* pContext, ODObject* pObject, ODClass* pClass);
        void SetObjectRegister(int32_t r);
        void SetPointerRegisters(int32_t rValue, int32_t rReference);
        void SetValueRegister(int32_t r);
        void CopyFrom(const Operand& other);
        void CopyType(const Operand& other);
        // Drops the constant object.
        void ClearConstant();
        bool IsPointer() const { return m_bPointer != 0; }
        bool IsObject() const { return m_nKind == kindObject && m_bPointer == 0; }
        bool IsInteger() const {
            return m_nKind >= kindInt8 && m_nKind <= kindInt64 && !m_bPointer;
        }
        bool IsReal() const {
            return (m_nKind == kindFloat32 || m_nKind == kindFloat64) && !m_bPointer;
        }

        ODCompiler* m_pCompiler = nullptr;
        Operand* m_pNext = nullptr;
        int32_t m_nKind = kindObject;
        uint32_t m_nModifiers = 0;
        uint8_t m_bPointer = 0;
        uint8_t m_bVariable = 0;
        uint8_t m_bAssignable = 0;
        uint8_t m_bVirtual = 0;  // a method dispatched by name
        uint8_t m_bInRegister = 0;
        uint8_t m_bPinned = 0;
        uint8_t m_nReferenceKind = 0;  // 1 object, 0 a pointer's reference
        int32_t m_nValueRegister = -1;
        int32_t m_nReferenceRegister = -1;
        int32_t m_nDisplacement = 0;
        // Of a method found by name on an object's class (m_bVirtual): the
        // position its name was read at, where the interpreter reports a
        // class of the object that has no method of that name (-1: none).
        int32_t m_iMemberPosition = -1;
        Variable* m_pVariable = nullptr;
        // Of an element or a field in memory (see IsPendingElement) whose
        // address was read from a pointer local without a count of its
        // own: that local, whose count keeps the memory mapped (else null).
        Variable* m_pPlaceLocal = nullptr;
        ODClass* m_pClass = nullptr;      // not counted
        ODObject* m_pConstant = nullptr;  // counted
        ODContext* m_pContext = nullptr;  // releases the constant
    };
    using OperandList = std::vector<Operand*>;

    // What SaveTemporaries hands back.
    struct SavedTemporaries {
        uint32_t m_nCount = 0;
        uint64_t m_map[2] = {0, 0};
        // How many were pushed (from the first): m_nCount, or fewer when
        // the highest ones are not needed after (SaveTemporariesExcept).
        uint32_t m_nPushed = 0;
    };

    ODCompiler(ODContext* pContext, ExecutableModuleMaker* pMaker);
    ODCompiler(const ODCompiler&) = delete;
    ODCompiler& operator=(const ODCompiler&) = delete;
    ~ODCompiler() override;

    // --- set-up by the driver ---
    void SetTracer(SSystem::SParserErrorInterface* pTracer) { m_pTracer = pTracer; }
    // The function's code starts at the maker's position now (its own
    // calls go there).
    void SetFunction(ODFunctionPrototype* pPrototype);
    void SetGroup(ODParenthesis* pGroup) { m_pGroup = pGroup; }
    void SetOptions(uint8_t nOptions) { m_nOptions = nOptions; }
    void SetThisVariable(Variable* pVariable) { m_pThisVariable = pVariable; }
    void SetCurrentPosition(int32_t iSource) {
        m_iCurrentPosition = iSource;
        m_bPositionInRegister = 0;
        if (m_nPathPositionsOpen == 0 && m_nPositionRegister >= 0) {
            FreeTemporary(m_nPositionRegister);
            m_nPositionRegister = -1;
        }
    }
    // The paths of a conditional or a logical operator: each stores the
    // position it leaves (EmitPathPosition at its end) into a register that
    // the error positions read after the operator (EndPathPositions) until
    // the next token is read.
    void BeginPathPositions();
    void EmitPathPosition();
    void EndPathPositions();
    // While the position is the path's: a copy of it in a register that
    // stays until the next statement, for the code-to-source map of the
    // faults that follow; else -1.
    int32_t HoldPathPositionForFaults();

    ODContext* GetContext() const { return m_pContext; }
    ExecutableModuleMaker* GetMaker() const { return m_pMaker; }
    // The first character of a local's name that no use can find (a switch
    // block's variable passed over by a label).
    static constexpr char16_t kHiddenMark = u'\u0001';
    bool IsRefused() const { return m_bRefused != 0; }
    // Refuses the function, which then stays interpreted. The first refusal
    // keeps its reason (null: none given) and the source position it was at.
    void Refuse(const char16_t* pwszReason = nullptr) {
        if (m_bRefused == 0) {
            m_bRefused = 1;
            m_pwszRefusal = pwszReason;
            m_iRefusalPosition = m_iCurrentPosition;
        }
    }
    const char16_t* GetRefusalReason() const { return m_pwszRefusal; }
    int32_t GetRefusalPosition() const { return m_iRefusalPosition; }
    int32_t GetFrameDepth() const { return m_nFrameDepth; }
    ODParenthesis* GetGroup() const { return m_pGroup; }
    int32_t GetCurrentPosition() const { return m_iCurrentPosition; }
    Variable* GetThisVariable() const { return m_pThisVariable; }
    ODFunctionPrototype* GetFunction() const { return m_pPrototype; }
    uint32_t GetScopeCount() const { return uint32_t(m_scopes.size()); }
    Scope* GetScope(uint32_t i) const { return i < m_scopes.size() ? m_scopes[i] : nullptr; }
    uint32_t GetTemporaryCount() const { return m_nTemporaries; }
    Operand* GetLiveOperands() const { return m_pLiveOperands; }

    // The variable cache entry of r1-r7 (entry 0 is r1).
    struct CacheEntry {
        Variable* m_pVariable = nullptr;
        uint32_t m_nStamp = 0;
        uint32_t m_nPins = 0;
        uint8_t m_bDirty = 0;
        // Kept in its register for a whole loop (see OpenResidentLoop);
        // m_bAssumeDirty: at every jump inside the loop the slot may be
        // older than the register.
        uint8_t m_bResident = 0;
        uint8_t m_bAssumeDirty = 0;
    };
    const CacheEntry& GetCacheEntry(uint32_t i) const { return m_cache[i]; }

    // --- the driver's calls ---
    void CompileStatements(ODCodeStream& stream);
    void CompileStatement(ODCodeStream& stream);
    void CompileBlock(ODCodeStream& stream);
    // The return sequence: releases every held reference and variable and
    // returns with r's value in r0. In a function with raw results (see
    // SetRawResult) a boxed return leaves 1 in the exception register; a
    // raw one (bRaw: r holds the number) leaves there whether an exception
    // is pending, with r0 = 0 when one is. bExceptionZero: the exception
    // register holds 0 already. In a function with null results (see
    // SetNullResults) every return leaves 1 there, and a bare one (bRaw,
    // r holding 0) 0 where no exception is pending for certain.
    void EmitReturn(uint32_t r, bool bRaw = false, bool bExceptionZero = false);
    // A raw result's number answered by a native, returned raw when the
    // declared class keeps it (see the definition).
    void EmitRawNumberReturn(uint32_t t, uint32_t nToBoxed, bool bNoException);

    // --- scopes and locals ---
    Scope* OpenScope(bool bLoop = false);
    // Pops the innermost scope without code (its cache entries are emptied).
    void PopScope();
    // Releases the innermost scope's variables, then pops it.
    void CloseScope();
    // A local in the innermost scope (one is opened when none is). bBoxed:
    // a boxed local (an object slot) of a number class or of boolean.
    Variable* DefineLocal(const char16_t* pwszName, ODClass* pClass, bool bBoxed = false);

    // --- the integral state of reals ---
    // The interpreter's double, float and Number values keep an integral
    // state (an integer from -(2^31 - 1) to 2^31 - 1 assigned, a step, the
    // integer result of %, bits or a shift): an integral value prints
    // without a point, multiplies as a 64-bit integer, divides an Integer as
    // an integer and passes an integer class's check. Compiled code keeps a
    // real in a register only where its state is real for certain: every
    // real operand of real kind holds a real-state value. A double or float
    // local that may hold an integral value, every Number local and every
    // parameter of those classes is a boxed local: an object slot holding a
    // Number of its own, which assignments change in place and whose
    // operators are the interpreter's (the object natives). A value that
    // may be integral (an integer cast to a real class) is an object.
    //
    // Which locals are boxed is found by compiling: a store into a register
    // local that could make it integral names its definition
    // (RequestBox) and refuses the function; the driver compiles it again
    // with those definitions boxed (SetBoxedDeclarations).
    //
    // The interpreter's typed local (a number class or boolean) is an
    // object that Assign, a step and a compound assignment change in
    // place, and a var or Object local given it (its bare read, as an
    // initial value, by = or as a conditional's branch) takes that object
    // itself, not a copy: the two share it. So does an untyped element or
    // member given it by =. Such a local is boxed the same
    // way (RequestSharedBox): its slot holds an object of exactly its
    // class, which the var's slot then holds too. Every other typed local
    // stays in registers.
    void SetBoxedDeclarations(const std::vector<int32_t>& positions) {
        m_boxedDeclarations = positions;
    }
    const std::vector<int32_t>& GetBoxRequests() const { return m_boxRequests; }
    bool IsBoxedDeclaration(int32_t iPosition) const;
    // The register local must be boxed: its definition noted, the function
    // refused for this compilation. False.
    bool RequestBox(const Variable* pVariable);
    // A typed local whose own object a var may take (see above): its
    // definition noted, the function refused for this compilation (a const
    // local, whose object the var would share with its const mark, or one
    // without a definition refuses it for good). False.
    bool RequestSharedBox(const Variable* pVariable);
    // The typed local in registers (unboxed, of a number class or boolean,
    // not this) whose value the operand still is: its bare read. Null for
    // anything else (a cast, an operator's result, a boxed local).
    Variable* RegisterLocalRead(const Operand& o) const;
    // The interpreter's var, Object, String or class local is a variable
    // (a pointer) that assignments rebind, and a var or Object place given
    // its bare name takes that variable itself: the var then follows the
    // local's later assignments. Such a local is held as a cell (m_bCell),
    // found by compiling as the boxed locals are (RequestSharedBox): its
    // slot holds the interpreter's variable, which assignments rebind
    // through its Assign and reads see through; the places that take the
    // local itself take the variable. Every other object local holds its
    // value.
    // Whether a local of the class is such a variable (null: untyped).
    bool IsCellClass(ODClass* pClass) const;
    // Whether a local of the class takes a variable given to it as it is
    // (untyped and var: a pointer that declares no class); an Object local
    // takes the value past it.
    bool TakesVariableItself(ODClass* pClass) const;
    // The object local (a cell or not, not boxed, not this) of such a
    // class whose bare read the operand still is; else null.
    Variable* ObjectLocalRead(const Operand& o) const;
    // For a value given to a place that takes it as it is: a bare read of
    // a cell local becomes the cell itself (not counted); a bare read of
    // an object local that is no cell yet asks for one (false, refused).
    bool TakeVariableItself(Operand& o);
    // A cell local's variable in its slot (the slot takes its count).
    void EmitVariableCell(Variable* pVariable);
    // Whether a local of the class may be boxed: a number class (reals
    // included) or boolean.
    bool IsBoxableClass(ODClass* pClass) const;
    // Whether a value assigned to a local of the class (null: untyped) is
    // taken as it is, the object itself: var and Object.
    bool TakesObjectItself(ODClass* pClass) const;
    // Whether the place takes a value assigned to it as it is: a var or
    // Object local (not boxed, not this), or an untyped element or member.
    bool TakesObjectItself(const Operand& place) const;
    // While the initial value or the right side of = for a var or Object
    // local compiles: that expression's own term is handed on as it is, so
    // that a conditional there hands on its branch's object (see
    // CompileConditional). Each expression takes it for its own term only.
    // 2 when the place is a var local or an untyped element or member,
    // which takes a variable given it as it is too (see IsCellClass).
    uint8_t m_bObjectTaken = 0;
    // A boxed local's object: the interpreter's default value of the
    // class in the slot (a real-state zero Number for a real class, a zero
    // of the class's width or false otherwise).
    void EmitBoxedNumber(Variable* pVariable);
    // value's object assigned into the boxed local in place, as the
    // interpreter's variable takes it (Assign); value is released.
    bool EmitBoxedAssign(Variable* pVariable, Operand& value);
    // A real value whose Number would be real (a double register or a real
    // Number constant): the operators of a Number compute in reals with it
    // whatever the Number's own state.
    bool IsRealStateValue(const Operand& value) const;
    // The Number a boxed real local holds takes value (nStep 0) or its own
    // value plus, minus, times or divided by it (nStep 1 to 4), in place
    // (number_real_step); value is released.
    bool EmitBoxedRealStep(Variable* pVariable, Operand& value, uint32_t nStep);
    // Whether a value assigned to a double local leaves it real for certain
    // (a real operand, an integer constant beyond 32 bits).
    bool HoldsRealState(const Operand& o) const;
    // The version of a function whose real parameters (double, float,
    // Number) are register reals: its prologue first tests that every such
    // argument would make the interpreter's parameter real, and otherwise
    // calls the version with boxed parameters (at an offset the driver
    // patches) and returns its result. A parameter that would need boxing
    // in this version is named by kParameterBox plus its index.
    static constexpr int32_t kParameterBox = 0x7FFF0000;
    // A typed parameter of another number class or of boolean is named,
    // for boxing, by kTypedParameterBox plus its index (below
    // kParameterBox: a declaration like a local's).
    static constexpr int32_t kTypedParameterBox = 0x7FFE0000;
    void SetRealParametersInRegisters(bool bOn) { m_bRealParametersInRegisters = bOn ? 1 : 0; }
    bool HasRealParametersInRegisters() const { return m_bRealParametersInRegisters != 0; }
    void SetBoxedCallEnd(uint32_t nEnd) { m_nBoxedCallEnd = nEnd; }
    uint32_t GetBoxedCallEnd() const { return m_nBoxedCallEnd; }
    // The function has a second entry for its own calls, which take every
    // argument as its raw number (its parameters are all of integer
    // classes): calls of it from its body store the numbers and call that
    // entry, whose offset the driver writes at each GetRawEntryCalls end.
    // rFlag: the register the entry sets to 1 before it jumps to nJoin.
    // The first nLead parameters (objects) take their arguments as the
    // boxed entry does.
    void SetRawSelfEntry(int32_t rFlag, uint32_t nJoin, uint32_t nLead = 0) {
        m_bRawSelfEntry = 1;
        m_nRawFlagRegister = rFlag;
        m_nRawJoin = nJoin;
        m_nRawLead = nLead;
    }
    bool HasRawSelfEntry() const { return m_bRawSelfEntry != 0; }
    // Calls through the raw entry also take the result as its raw number
    // (the declared return class is an integer class of kind nKind): a
    // return statement of an integer the class keeps as it is, on a call
    // through the raw entry (the flag in the hidden local pFlag), returns
    // the number with 0 in the exception register when no exception is
    // pending; every other return of the function leaves that register
    // nonzero, and the raw call then takes r0 as the boxed path does.
    void SetRawResult(Variable* pFlag, int32_t nKind) {
        m_pRawResultFlag = pFlag;
        m_nRawResultKind = nKind;
    }
    bool HasRawResult() const { return m_pRawResultFlag != nullptr; }
    // A return without a value (or the body's end, when code reaches it)
    // gives no value, which the raw call cannot take as a number: the
    // function is compiled again without raw results.
    void SetRawResultAllowed(bool bAllowed) { m_bRawResultAllowed = bAllowed ? 1 : 0; }
    bool IsRawResultAllowed() const { return m_bRawResultAllowed != 0; }
    bool HasRawResultFailed() const { return m_bRawResultFailed != 0; }
    void NoteRawResultFailed() { m_bRawResultFailed = 1; }
    // The function gives no value: every return is bare and the body's end
    // gives none. Its own calls then take null without code: no cast of
    // the result to the return class and nothing to release, and the
    // exception test reads the exception register first: a bare return
    // leaves 0 there when no exception is pending for certain, every other
    // return 1, and on 1 the caller asks the runtime.
    // A return of a value compiled meanwhile notes the assumption failed,
    // and the function is compiled again without it.
    void SetNullResults(bool bOn) { m_bNullResults = bOn ? 1 : 0; }
    bool HasNullResults() const { return m_bNullResults != 0; }
    bool HasNullResultFailed() const { return m_bNullResultFailed != 0; }
    // The leading object parameter i takes, on the function's own calls
    // that pass it its own value, that value without the class's cast:
    // the parameter is bound by the cast on every other entry, and the
    // body never assigns it, so it holds an instance of its class or null
    // (a cast that gives the value itself). Such calls enter at a second
    // raw entry (GetRawTrustedCalls), which sets the trust register; there
    // the parameter borrows the value the caller's frame holds (no count,
    // nothing released).
    void SetRawTrustedParameter(uint32_t i, Variable* pVariable) {
        if (m_rawTrusted.size() <= i) {
            m_rawTrusted.resize(i + 1, nullptr);
        }
        m_rawTrusted[i] = pVariable;
    }
    void SetRawTrustRegister(int32_t r) { m_nRawTrustRegister = r; }
    int32_t GetRawTrustRegister() const { return m_nRawTrustRegister; }
    const std::vector<uint32_t>& GetRawTrustedCalls() const { return m_rawTrustedCalls; }
    // The speculated version of an untyped function: its untyped
    // parameters and its result are taken as Integers (pClass), behind the
    // prologue's class test of each argument (see ODCompilerDriver). Null:
    // no speculation. Anything the version cannot keep as the general form
    // would (a return of another value) notes the speculation failed, and
    // the function is compiled again without it.
    void SetSpeculatedClass(ODClass* pClass) { m_pSpeculatedClass = pClass; }
    bool IsSpeculating() const { return m_pSpeculatedClass != nullptr; }
    bool HasSpeculationFailed() const { return m_bSpeculationFailed != 0; }
    void NoteSpeculationFailed() { m_bSpeculationFailed = 1; }
    // The class of parameter i and of the result as this compilation takes
    // them: the speculated class for an untyped one of the function being
    // compiled.
    // The names of var locals the speculated version declares as Integers:
    // each must be defined with a value and take integers only.
    void SetSpeculatedLocals(std::vector<std::u16string> names) {
        m_speculatedLocals = std::move(names);
    }
    bool IsSpeculatedLocal(const char16_t* pwszName) const;
    // A speculated local given a value it cannot hold: the function is
    // compiled again with that local a var.
    void NoteSpeculatedLocalFailed(const Variable* pVariable);
    const std::vector<std::u16string>& GetFailedLocals() const { return m_failedLocals; }
    // Whether the value is one a speculated local may take: an integer that
    // is no boolean, char or pointer.
    bool IsSpeculatedValue(const Operand& value) const;
    ODClass* ParameterClassOf(ODFunctionPrototype* pPrototype, uint32_t i) const;
    ODClass* ReturnClassOf(ODFunctionPrototype* pPrototype) const;
    // Whether code reaches the current position: not right after a return
    // statement with nothing emitted or joined since.
    bool IsAfterReturn() const;
    // Code reached from elsewhere (a function's start, a loop's head): no
    // longer known to run without a pending exception.
    void ForgetNoException() { m_nNoExceptionNatives = ~uint32_t(0); }
    // No exception is pending here (after an exception test; at the body of
    // a function whose every entry tested or cannot have one), and whether
    // that is still known: no native, VM call or join since.
    void NoteNoException();
    bool IsNoExceptionKnown() const;
    int32_t GetRawFlagRegister() const { return m_nRawFlagRegister; }
    uint32_t GetRawJoin() const { return m_nRawJoin; }
    const std::vector<uint32_t>& GetRawEntryCalls() const { return m_rawEntryCalls; }
    // Method calls through a raw entry may call a copy of the method's code
    // made in this function's module (a near call, no transfer between
    // modules) while the runtime answers the code compiled against; the
    // driver compiles each copy after the function and patches the calls
    // (see ODCompilerDriver::CompilePrototype). Each request: the method,
    // whether its calls take the raw number, and the ends of its D4 calls.
    struct NearCopyRequest {
        ODFunctionPrototype* m_pPrototype = nullptr;
        bool m_bRawResult = false;
        std::vector<uint32_t> m_callEnds;
    };
    void SetNearCopiesAllowed(bool bAllowed) { m_bNearCopiesAllowed = bAllowed ? 1 : 0; }
    const std::vector<NearCopyRequest>& GetNearCopyRequests() const { return m_nearCopies; }
    // Whether the class keeps the integral state (double, float, Number).
    bool IsRealClass(ODClass* pClass) const;
    Variable* FindLocal(const char16_t* pwszName) const;
    void InitializeVariable(Variable* pVariable);
    void ReleaseVariable(Variable* pVariable);
    // Release the reference a variable's slot holds and store 0 there, for
    // an assignment: the unwind record stays linked and the cache keeps the
    // variable (ReleaseVariable, at the end of a scope, also unlinks).
    void ReleaseVariableReference(Variable* pVariable);
    void ReleasePointerVariable(Variable* pVariable) { ReleaseVariableReference(pVariable); }
    void ReleaseObjectVariable(Variable* pVariable) { ReleaseVariableReference(pVariable); }
    void ReleaseScopeVariables(Scope* pScope);
    void ReleaseAllVariables();

    // --- the variable cache ---
    // The cache register now holding the variable (loaded when it was not),
    // or -1 when every entry is pinned.
    int32_t CacheVariable(Variable* pVariable);
    void LoadVariableTo(Variable* pVariable, uint32_t r);
    void WriteVariable(Variable* pVariable, uint32_t s);
    void FlushVariables(bool bClean);
    void ForgetVariables();
    void ReloadVariables();
    // FlushVariables(clean) then ForgetVariables: before every jump target
    // and every jump out of straight-line code.
    void Settle() {
        FlushVariables(true);
        ForgetVariables();
    }
    void PinRegister(int32_t r);
    void UnpinRegister(int32_t r);

    // --- loop-resident variables ---
    // At a loop head (after Settle, before the head's code position): the
    // numeric locals the loop's tokens use most stay in cache registers r1
    // up for the whole loop. Every jump inside the loop then finds them in
    // the same registers; a resident the loop writes is taken as dirty at
    // every jump, one it does not write as clean (written back when a path
    // wrote it after all). The ranges are the loop's header and body
    // tokens; only names the body ranges (bBody) use become residents.
    struct ResidentRange {
        const ODCodeStream* m_pStream;
        bool m_bBody;
    };
    void OpenResidentLoop(std::initializer_list<ResidentRange> ranges);
    // At the loop's exit (every path there has settled): the loop's own
    // residents written back and dropped; the enclosing loop's assumption
    // comes back.
    void CloseResidentLoop();
    // A loop whose compilation stopped: its residents dropped, no code.
    void AbandonResidentLoop();
    void EndResidentLoop(bool bClose);
    uint32_t GetResidentLoopDepth() const { return uint32_t(m_residentLoops.size()); }
    // Around code that may change r1-r7 (a native that can run script code,
    // a call of compiled code): dirty residents written to their slots
    // before, every resident loaded again after. EmitCallNative does both
    // for every native that can run script code.
    void StoreResidentVariables();
    void ReloadResidentVariables();
    // For the length of a scope: residents stored at its start, loaded
    // again at its end, and left alone by the natives called in between
    // (whose code may use r1-r7 as scratch meanwhile).
    class ResidentsAway {
    public:
        explicit ResidentsAway(ODCompiler& c) : m_c(c) {
            m_c.StoreResidentVariables();
            ++m_c.m_nResidentsAway;
        }
        ~ResidentsAway() {
            if (--m_c.m_nResidentsAway == 0) {
                m_c.ReloadResidentVariables();
            }
        }
        ResidentsAway(const ResidentsAway&) = delete;
        ResidentsAway& operator=(const ResidentsAway&) = delete;

    private:
        ODCompiler& m_c;
    };
    // The cache register of the variable (loaded when it was not) when no
    // operand pins it, so that code may change it in place; else -1.
    int32_t FreeCacheRegisterOf(Variable* pVariable);
    // Loop code and conditions that feed a jump take the shorter forms:
    // comparisons of a local read from its cache register, compound
    // assignments in place, constants added as immediates. Elsewhere the
    // general forms are kept.
    bool UseLoopForms() const { return !m_residentLoops.empty() || m_bJumpCondition != 0; }
    void SetJumpCondition(bool bOn) { m_bJumpCondition = bOn ? 1 : 0; }
    bool IsJumpCondition() const { return m_bJumpCondition != 0; }

    // --- temporaries ---
    int32_t AllocateTemporary();
    void FreeTemporary(int32_t r);
    int32_t ScratchRegister();
    SavedTemporaries SaveTemporaries();
    // The same, leaving out the given temporaries that nothing needs after
    // the code between (a call's number arguments): only the temporaries up
    // to the highest other one in use are pushed. Each comes back allocated
    // (its value lost) with RestoreTemporaries.
    SavedTemporaries SaveTemporariesExcept(const std::vector<int32_t>& dead);
    void RestoreTemporaries(const SavedTemporaries& saved);
    void ClearTemporaries();

    // --- operands ---
    void ReleaseOperand(Operand& operand);
    void FreeOperandValueRegister(Operand& operand);
    void MoveOperand(Operand& destination, Operand& source);
    void UnlinkOperand(Operand& operand);
    void LinkOperand(Operand& operand);
    void ReleaseHeldReference(Operand& operand);
    // Releases the held references of the live operands from the
    // temporaries the return sequence pushed; a reference held in
    // rExcluded travels with the result and is kept.
    void ReleaseTemporaryReferences(int32_t rExcluded = -1);
    void SetMemberOperand(Operand* pOperand);
    void ReleaseMemberOperand();

    // A one-byte instruction (0xD8); a failed write refuses the function.
    void EmitBare(uint8_t nOpcode);

    // --- calls of runtime natives ---
    // 0xD6 with the name's number, then 0x9A 8 * slots (none for 0 slots).
    void EmitCallNative(const char16_t* pwszName, uint32_t nSlots);
    // The whole shape around one native with the register argument pushed:
    // flush, save temporaries, push, call, restore, reload.
    void EmitCallNative1(const char16_t* pwszName, uint32_t rArgument);
    void EmitExceptionCheck(bool bWithoutPosition = false);
    // After a number native (__nod_get_element_integer and the like),
    // which leaves __nod_is_exception's answer in
    // kNumberNativeExceptionRegister: the next exception check tests that
    // register instead of calling __nod_is_exception, as long as no other
    // native was written between.
    void NoteExceptionInRegister();
    void EmitAlignmentCheck(uint32_t r, uint32_t nAlignment);
    // The error path of a check: raises the text as a script error at the
    // current position and returns null from the function.
    void EmitRaiseAndReturn(const char16_t* pwszText);
    // Calls a position native (set_currrent_position, set_exception_position)
    // with the group and the current position in s and s + 1.
    void EmitPositionNative(uint32_t s, const char16_t* pwszNative);

    // --- definitions ---
    void CompileVariableDefinition(ODCodeStream& stream, uint32_t nFlags, ODClass* pClass);

    // --- helpers ---
    static int32_t KindOfClass(ODContext* pContext, ODClass* pClass, bool* pbPointer);
    static uint32_t MemoryTypeOfKind(int32_t nKind, bool bPointer);
    // A local's frame slot: a float local holds a double, as the
    // interpreter's float values are doubles (only memory places of
    // structures and typed pointers hold four-byte floats).
    static uint32_t MemoryTypeOf(const Variable* pVariable) {
        if (pVariable->m_nKind == kindFloat32 && pVariable->m_bPointer == 0) {
            return MemoryTypeOfKind(kindFloat64, false);
        }
        return MemoryTypeOfKind(pVariable->m_nKind, pVariable->m_bPointer != 0);
    }
    // Raises the message when no error is pending.
    void RaiseError(const char16_t* pwszMessage);
    void RaiseNameError(const char16_t* pwszName, const char16_t* pwszText);
    // Raises the name's message and refuses the function; false.
    bool RefuseWithNameError(const char16_t* pwszName, const char16_t* pwszText) {
        RaiseNameError(pwszName, pwszText);
        Refuse();
        return false;
    }
    bool HasError() const;

    // --- expression compilation ---
    bool CompileExpression(Operand& operand, ODCodeStream& stream, int32_t nMinPrecedence);
    bool CompileUnary(Operand& operand, int32_t idOperator);
    bool CompileBinary(Operand& left, Operand& right, int32_t idOperator);
    // bObjectTaken: the conditional's value is handed to a var or Object
    // local as it is (see m_bObjectTaken): each branch's value is its own
    // object then, a boxed local's object itself.
    bool CompileConditional(Operand& operand, ODCodeStream& stream, uint8_t nObjectTaken = 0);
    // Symbols, members, elements, calls and new.
    bool CompileSymbol(Operand& operand, const char16_t* pwszName);
    bool CompileSuper(Operand& operand, ODCodeStream& stream);
    bool LoadUndefined(Operand& operand);
    bool CompileSuperConstructor(Operand& operand, ODCodeStream& stream, ODClass* pBase);
    bool CompileMember(Operand& operand, ODCodeStream& stream, int32_t idOperator);
    bool CompileStructMember(Operand& operand, const char16_t* pwszName, ODObject* pField);
    bool CompileElement(Operand& operand, ODParenthesis* pIndex);
    // Number reads of elements: the expression code sets m_bNumberTerm for
    // the right side of an operator whose left side is a number (that side
    // is only ever realized), and m_bNumberElement for the one element that
    // ends such a term; CompileElement then reads an element of an array of
    // numbers at an integer index through EmitNumberElement.
    bool EmitNumberElement(Operand& operand, Operand& index, ODClass* pElementClass);
    // The slots of an element native: the array at the stack pointer, the
    // index above it (one push of both when they lie in a row).
    void EmitPushArrayAndIndex(uint32_t a, uint32_t i);
    // The registers of an element read's array and index that nothing needs
    // after the native (neither holds a count, so that their release is no
    // code, and no other live operand holds the register): not saved
    // around the call.
    std::vector<int32_t> DeadAfterElementCall(const Operand& array, const Operand& index) const;
    // What is saved around an element read's native: nothing for
    // get_element_at (a raw index), which keeps the temporaries itself;
    // else the temporaries DeadAfterElementCall leaves.
    SavedTemporaries SaveElementTemporaries(const Operand& array, const Operand& index,
                                            bool bRawIndex);
    // A plain assignment to an element of an array of numbers at an integer
    // index (m_pElementStore: the stream at the "=", set by the expression
    // code for CompileElement): the element is read as a number first, which
    // raises the errors of its reference before the right side runs, then
    // a number of the element's kind is stored through
    // "__nod_set_element_integer" or "__nod_set_element_real_number";
    // another right side is moved into the element object as before. The
    // operand becomes the element's number after the assignment.
    // pArray and pIndex: the locals the array and the index were read from
    // (null for anything else). When the right side starts with a number
    // read of the same element (a[i] = a[i] + ...), the element's first
    // read gives that read its value (m_probedElement): nothing runs
    // between the two, so the second read could only give the same.
    bool EmitNumberElementStore(Operand& operand, Operand& index, ODClass* pElementClass,
                                ODCodeStream& stream, Variable* pArray, Variable* pIndex);
    // Before a right side that may run code: the array of the store
    // (operand, in a register, read from pArray or null) is held as the
    // array itself with a count, where the right side may release it or
    // rebind the variable it was found through, so that the store goes to
    // the element referred to before the right side ran.
    bool HoldStoredArray(Operand& operand, const ODCodeStream& stream, Variable* pArray);
    // The operand becomes the object of the class in the temporary t (its
    // registers released by the caller): no constant, variable or place.
    void BecomeObjectInTemporary(Operand& operand, ODClass* pClass, int32_t t);
    // Before a right side that may run code, after an element or a field
    // in memory (see IsPendingElement) without a count of its own: a count
    // of its pointer's window, where the right side may rebind the pointer
    // local it was read from (m_pPlaceLocal) and so unmap the memory the
    // element is read or stored at after the right side.
    bool HoldPendingPlace(Operand& place, const ODCodeStream& stream);
    static bool IsElementStore(ODCodeStream& stream, int32_t nMinPrecedence);
    ODCodeStream* m_pElementStore = nullptr;
    struct ProbedElement {
        ODParenthesis* m_pGroup = nullptr;  // the right side's first index group
        Variable* m_pArray = nullptr;
        Variable* m_pIndex = nullptr;
        Operand* m_pValue = nullptr;  // the number read, taken by the read
    };
    ProbedElement m_probedElement;
    // A String built by + in one expression: EmitObjectOperator leaves in
    // m_nOwnResultRegister the register of a value operator's result (its
    // own count, passed nowhere), and the expression loop, when the next
    // step is + on exactly that result, sets m_bOwnLeftOperand for
    // CompileBinary, which then calls "__nod_operator_add_own" (the String
    // appends in place). A variable's value, an assignment's target, a
    // group's value and anything a member, element, call or postfix step
    // gives never count.
    int32_t m_nOwnResultRegister = -1;
    uint8_t m_bOwnLeftOperand = 0;
    // s = s + t on a String local: the loop compiling = sets m_pAssignTarget
    // to the local for the loop of its right side (which takes it as it
    // starts); that loop, when its first step is + on that very local and
    // nothing follows it, sets m_bTargetLeftOperand for CompileBinary, which
    // calls "__nod_operator_add_target" (the String, held by the local
    // alone, appends in place and is stored back).
    Variable* m_pAssignTarget = nullptr;
    uint8_t m_bTargetLeftOperand = 0;
    // Such a + whose operands hold no counts calls
    // "__nod_operator_add_target_keep" instead, whose result is the local's
    // own String without a count of its own when it was appended to in
    // place: CompileBinary leaves the local and the result's register here,
    // and the assignment's cast (EmitObjectCast) compares the result with
    // the local's value and, when they are the same, leaves the local as it
    // is. A sum that reaches no such cast refuses the function.
    Variable* m_pKeptSumTarget = nullptr;
    int32_t m_nKeptSumRegister = -1;
    uint8_t m_bNumberTerm = 0;
    uint8_t m_bNumberElement = 0;
    // With m_bNumberTerm: the left side is a real-state real and the
    // operator no assignment, so that an element of a real class may be
    // read as a real (its state cannot change the result); m_bRealElement
    // passes it to CompileElement.
    uint8_t m_bRealTerm = 0;
    uint8_t m_bRealElement = 0;
    // Members read as numbers: for the right side of an assignment to a
    // number, the realize that side would get (1 integer, 2 real, 3 integer
    // for a member of an integer class only, 0 none), and for
    // CompileMember the member that may end the term, with the term's
    // precedence; EmitNumberMember reads it. m_nNumberMember 4: the term is
    // only realized by a number operator, read as a number when it is a
    // member of an integer class of the instance.
    uint8_t m_nNumberAssignTerm = 0;
    uint8_t m_nNumberMember = 0;
    int32_t m_nNumberMemberPrecedence = 0;
    bool EmitNumberMember(Operand& operand, const char16_t* pwszName, bool bReal);
    // Whether the token after a term ends the expression compiled at that
    // precedence.
    static bool EndsTerm(ODCode* pCode, int32_t nMinPrecedence);
    // Whether the element whose index group the cursor just passed is only
    // the left operand of a number operator (arithmetic, bit or comparison)
    // that binds to it, with nothing up to the end of the expression that
    // can change the element or run code (only literals, locals, elements
    // of array locals and operators without assignment). The operator then
    // only reads the element's value, which may be read as a number first.
    // bMembers: reads of integer members count as plain (IsPlainTail's
    // option).
    bool ReadsElementLeftOperand(const ODCodeStream& stream, int32_t nMinPrecedence,
                                 bool bMembers = false) const;
    // An element or a field of numbers not yet read: its place is in a
    // register (with a displacement), read or written when it is used.
    static bool IsPendingElement(const Operand& o);
    // Whether the operand from the cursor (up to a binary operator binding
    // no tighter than nMinPrecedence, a comma or the end) reads only number
    // literals and number locals with operators that cannot raise: code
    // that cannot fail, call, or add places to the code-to-source map.
    bool IsQuietOperand(const ODCodeStream& stream, int32_t nMinPrecedence) const;
    // Whether code from the cursor to the end of the statement (or of the
    // group) may rebind the local: true for a cell, a boxed number and
    // this, whose variables and objects other code sees, and for any
    // other local (its slot only this code sees) where those tokens assign
    // or step its name (AssignsLocal).
    bool MayRebindLocal(const ODCodeStream& stream, const Variable* pVariable) const;
    // Whether the group's tokens from nStart on, at any depth of brackets,
    // hold the local's name before an assignment operator or a step, after
    // a step, or last in a group; bStatement: only up to the end of the
    // statement at the group's own level.
    bool AssignsLocal(ODParenthesis* pGroup, int32_t nStart, bool bStatement,
                      const Variable* pVariable) const;
    // A read of a pending element's place into a scratch register: it
    // faults now, where the element's index ended, as the interpreter
    // reads the element before what follows runs.
    bool EmitElementProbe(const Operand& element);
    // bIntegers: for an operator on integers only (remainder, bits,
    // shifts), whose real operands the two paths convert differently; the
    // literals, locals and elements must then be integers. bMembers: reads
    // of members of integer classes are plain too: a local of a class whose
    // instances are plain objects (their member reads run no code) followed
    // by . and such a member, or such a member of this named by itself;
    // neither called, indexed nor followed by another member.
    bool IsPlainTail(const ODCodeStream& stream, int32_t nFrom, int32_t nDepth, bool bIntegers,
                     bool bMembers = false) const;
    // A class of integers (not a pointer, not boolean).
    bool IsIntegerClass(ODClass* pClass) const;
    bool CompileCall(Operand& operand, ODParenthesis* pArguments);
    // The test of this's class before a method call's arguments, for a
    // class that gained methods after a class derived from it.
    bool EmitMemberCallCheck(Operand& self, const Operand& operand, ODParenthesis* pArguments);
    // Whether a method call may take its raw entry's number (see
    // odNoteRawResultCall), the call noted when it does.
    bool IsRawResultCallKept(const Operand& thisOperand, ODFunctionPrototype* pPrototype,
                             int32_t iPrototype, const char16_t* pwszName, bool bVirtual,
                             bool bRawResult);
    bool CompileArguments(OperandList& arguments, ODParenthesis* pGroup);
    // Arguments as the interpreter passes its locals: a typed local in
    // registers is boxed, and an object local passes its variable (a cell),
    // when a parameter of the callee (null: not known) may take it as it
    // is. False when the function is refused for boxing. bVirtual: a method
    // called by name on the object's class, whose overloads a derived class
    // may add to.
    bool ShareArguments(ODObject* pCallee, OperandList& arguments, bool bVirtual = false);
    // At the end of a function: an object local passed to a script
    // function's untyped parameter that is also assigned (=, a compound
    // assignment) asks for a cell (false, refused), since the callee may
    // hand on or keep its variable, which follows the local's assignments.
    bool FinishPassedVariables();
    // An object local assigned by = or a compound assignment.
    void NoteAssignedLocal(const Variable* pVariable);
    bool CompileProtoCall(Operand& thisOperand, Operand& function, bool bVirtual,
                          OperandList& arguments, bool bCastThis, Operand& result);
    // A virtual call whose compile-time target is a native method, with
    // number arguments passed as they are and boxed by the call native
    // (see the definition; pwszName interned); nothing emitted and bTaken
    // false when no argument is such a number.
    bool CompileBoxingCall(Operand& thisOperand, ODFunctionPrototype* pPrototype,
                           int32_t iPrototype, const char16_t* pwszName, OperandList& arguments,
                           Operand& result, bool& bTaken);
    // The class a number operand's Integer takes when boxed (ToObject): its
    // own narrow integer class, or null for the built-in Integer.
    ODClass* NarrowBoxClass(const Operand& o, bool bOwnClass) const;
    bool TakeNewPointer(Operand& operand, ODClass* pClass, int32_t v, int32_t r);
    void EmitNewByClass(const char16_t* pwszNative, ODClass* pClass, OperandList& arguments);
    void EmitVirtualCallByName(uint32_t rThis, int32_t iPrototype, const char16_t* pwszName,
                               uint32_t nArguments, uint32_t& nToEnd);
    bool CompileCallByValues(Operand& thisOperand, Operand& function, ODFunctionObject* pFunction,
                             bool bVirtual, OperandList& arguments, bool bCastThis,
                             Operand& result);
    bool CompileObjectCall(Operand& thisOperand, Operand& function, OperandList& arguments,
                           Operand& result);
    // r := floor(r) on a double register (three temporaries for the time).
    bool EmitRealFloor(uint32_t r);
    bool CompileMathCall(Operand& thisOperand, ODFunctionPrototype* pPrototype,
                         OperandList& arguments, Operand& result, bool& bApplied);
    bool CompileNew(Operand& operand, ODCodeStream& stream);
    bool MatchPrototype(ODFunctionPrototype* pPrototype, const OperandList& arguments);
    ODFunctionPrototype* FindPrototype(ODFunctionObject* pFunction, const OperandList& arguments,
                                       int32_t* pIndex);
    void PushArguments(const OperandList& arguments);
    // A call of compiled code that stays in the VM (see the definition).
    bool CanCallVMCode(ODFunctionPrototype* pPrototype, size_t nGiven) const;
    void EmitVMCall(ODFunctionPrototype* pPrototype, const OperandList& arguments, int32_t nAbove,
                    int32_t nCodeSlot, int32_t nThisSlot, uint32_t nEntryOffset = 0,
                    int32_t nDropAfter = 0);
    void EmitBareCall(uint32_t nOffset);
    // With pTyped (compiled code called directly), an argument for a
    // parameter of a number class is boxed without its own class: the
    // callee's prologue converts it to the parameter's class anyway.
    bool ArgumentsToObjects(OperandList& arguments, ODFunctionPrototype* pTyped = nullptr);
    // Whether a call of the function being compiled can pass these
    // arguments as raw numbers to its raw entry (see SetRawSelfEntry).
    bool CanCallRawSelfEntry(ODFunctionPrototype* pPrototype, const OperandList& arguments) const;
    // Whether an element read of an object takes this index as its number
    // (__nod_get_element_at): an integer that is no char, boolean or place
    // in memory.
    bool IsRawElementIndex(const Operand& index) const;
    void ReleaseArguments(OperandList& arguments);
    // Conversions, assignment and casts.
    bool LoadOperand(Operand& operand, bool bPrivate);
    // A memory reference to a number as the interpreter's reference object.
    bool PlaceToObject(Operand& operand);
    // An object of a typed class as its raw value; with bReals an object
    // of a real class too (as its real: the state is lost), else it stays
    // an object.
    bool RealizeOperand(Operand& operand, bool bReals = false);
    bool ToBoolean(Operand& operand);
    bool MakeCounted(Operand& operand);
    // bOwnClass: a value of a narrow integer class becomes an object of
    // that class (false: an Integer, for a place that converts it anyway).
    bool ToObject(Operand& operand, bool bOwnClass = true);
    // The String kept for a String literal operand passed to a boxing call
    // (CompileBoxingCall), or null when the operand is not one.
    ODObject* KeptStringLiteral(const Operand& operand) const;
    // bAssign: the value goes into a variable of the class, which holds
    // only instances of it (null otherwise).
    bool EmitObjectCast(Operand& operand, ODClass* pClass, bool bExplicit, bool bAssign = false);
    // A called function's value converted by its declared return class.
    bool CastReturnedValue(Operand& result, ODClass* pReturnClass);
    // The counted value in r0 after a call whose code the runtime was asked
    // for, taken as TakeCallResult takes it: kNumberNativeExceptionRegister
    // non-zero when compiled code of the declared return class gave it (it
    // is converted by that class here), 0 when the runtime's call gave it,
    // converted as the interpreter converts it by the overload it ran.
    bool TakeAskedCallResult(Operand& result, ODClass* pReturnClass, OperandList& arguments,
                             Operand& thisOperand);
    bool CompileCast(Operand& operand, ODClass* pClass, bool bExplicit);
    bool CopyOperand(Operand& destination, Operand& source);
    bool EmitAssign(Operand& destination, Operand& source);
    // EmitAssign into a window on a structure's member or element.
    bool EmitAssignToWindow(Operand& destination, Operand& source);
    // Shared by the expression and conversion code.
    // The context's built-in class of that index (13 boolean ... 20 double).
    ODClass* BuiltinClass(int32_t nIndex) const;
    bool IsBooleanClass(ODClass* pClass) const;
    // d = s reduced to an integer kind's range (sign or zero extension of
    // its width); a move or nothing for the 64-bit kind.
    void EmitNarrow(uint32_t d, uint32_t s, int32_t nKind);
    // A number or pointer operand loaded and made 0 or 1 in its register
    // (a boolean is left as it is); false when it could not be loaded.
    bool EmitTestNonZero(Operand& o);
    // Raises the interpreter's division-by-zero error from compiled code
    // when r is 0 (the VM would stop with its own fault).
    void EmitZeroDivisionCheck(uint32_t r);
    // bSafeDivisor: s holds a constant other than 0 and -1, which needs
    // neither test.
    void EmitIntegerDivide(uint32_t nOp, uint32_t d, uint32_t s, bool bWide,
                           bool bSafeDivisor = false);
    // d = d op s for the integer operation nOp; a shift takes the low 8 bits
    // of s as its count, and counts from 64 on give 0 (the sign for the
    // arithmetic right shift), as the interpreter's numbers shift. s is left
    // as it is. nKnownCount: the low 8 bits of a constant count (-1: not
    // known when compiling).
    void EmitIntegerOperation(uint32_t nOp, uint32_t d, uint32_t s, int32_t nKnownCount = -1);
    // Raises the interpreter's text for the pointer operator idOperator (+,
    // -, += or -=) when the pointer in rPointer (plus nDisplacement) moved
    // by the count times its size (in rBytes, or nBytes when rBytes is
    // negative) leaves its window.
    void EmitPointerMoveCheck(uint32_t rPointer, int32_t nDisplacement, int32_t rBytes,
                              int64_t nBytes, int32_t idOperator);
    // The kind an integer operation's result has: the 64-bit kind, which the
    // interpreter gives every binary result (a narrow place it is stored in
    // reduces it).
    static int32_t IntegerResultKind(int32_t idOperator, int32_t nLeftKind, int32_t nRightKind);
    // An object operator through its native: a (and b, when given) pushed
    // as the arguments, the native called, both operands released and the
    // result, a counted object, taken into a new temporary as a.
    // A null result raises the interpreter's text for an operator that
    // gave nothing (when the operator id is given).
    bool EmitObjectOperator(Operand& a, Operand* b, const char16_t* pwszNative,
                            int32_t idOperator = -1);
    // The same for an object a and an integer literal b (a constant that
    // ToObject would make a long Integer of): one native
    // (odLiteralOperatorNative) takes a and the literal's value, makes the
    // Integer and lets it go itself. False, with nothing emitted, when the
    // operator or the literal has no such native; ok tells whether what was
    // emitted succeeded.
    bool EmitLiteralOperator(Operand& a, Operand& b, int32_t idOperator, bool& ok);
    // == and != of two objects (no variable compare): one native gives the
    // truth of what the operator's Boolean would say (released at once),
    // and a becomes that Boolean as a number; the exception test and the
    // null result's error follow as for the other operators.
    bool EmitObjectEquality(Operand& a, Operand& b, int32_t idOperator);
    // The common end of both: the result taken as a, the operands released,
    // the exception test and the null result's error.
    // nReleased: 1, the native released what a and b held itself (the
    // *_release natives), so only their registers are given back; 2, it
    // released its result too (operator_move_discard), which a then holds
    // without a count.
    bool FinishObjectOperator(Operand& a, Operand* b, int32_t idOperator, int nReleased = 0);
    // The native that runs pwszNative and then releases what the operands
    // held (see odGetRuntimeSupportNatives' *_release rows), or null.
    static const char16_t* ReleasingNative(const char16_t* pwszNative);
    // Whether the operand holds a count that release_ref gives back.
    static bool HoldsReleasedReference(const Operand& operand);
    // ReleaseOperand for an operand whose count a native has released.
    void ReleaseOperandReleased(Operand& operand);
    // An object assigned to a local: when the value holds a count of its
    // own (an operator's or a cast's result), the local takes that count
    // instead of adding one and the value's being released after.
    bool TakeValueCount(Operand& value);
    // EmitAssign's object local takes the value's count (TakeValueCount):
    // set by a caller that releases the value right after.
    uint8_t m_bAssignTakesCount = 0;
    // An object local assigned a cast value: EmitObjectCast takes the
    // local's old value into the cast's native (cast_object_assign), which
    // releases it once the cast has raised nothing, and sets
    // m_bCastReleasedOld; the caller then releases nothing itself.
    Variable* m_pCastOldOf = nullptr;
    uint8_t m_bCastReleasedOld = 0;
    // A local of a class defined from an element of an array of that class
    // (String t = w[i]): set by the definition when its value is that
    // element alone, taken as CompileElement starts. The element read at a
    // raw index and the cast into the local are then one call
    // (cast_element_assign), which releases the local's old value too;
    // CompileElement sets m_pElementCastDone to the local, and EmitAssign
    // then casts nothing and releases nothing itself.
    Variable* m_pElementCastLocal = nullptr;
    Variable* m_pElementCastDone = nullptr;
    bool EmitElementCastAssign(Operand& operand, Operand& index, ODClass* pElementClass,
                               Variable* pLocal);
    // An expression statement's value, which nothing reads: set by the
    // statement for its expression (taken as it starts); the expression's
    // last step, when it is = into an element or member, passes it to
    // CompileBinary (m_bDiscardedAssignment) and on to EmitObjectOperator
    // (m_bDiscardedResult), whose native then releases the assignment's
    // value too ("__nod_operator_move_discard").
    uint8_t m_bStatementValue = 0;
    // An expression statement that stores the sum of two array elements
    // into an element, each array a local and each index an integer
    // computation that cannot raise or change anything
    // (w[3] = w[i % 3] + w[(i + 1) % 3];): the indexes are computed and
    // element_sum_store tried first, which stores the sum when that needs
    // no count, raises nothing and runs no script code; when it did, the
    // statement's ordinary code (the same statement compiled as always,
    // which then makes every read, error and release) is jumped over.
    // Returns whether it emitted the try; rJump is its jump to be patched
    // to the end of the statement by EndElementSumStore.
    bool EmitElementSumStore(const ODCodeStream& stream, uint32_t& rJump);
    void EndElementSumStore(uint32_t nJump);
    // An index whose computation cannot raise, call or change anything:
    // integer literals and integer locals joined by +, -, *, bit operators
    // and shifts, / and % by a positive integer literal, in parentheses.
    bool IsQuietIndex(ODParenthesis* pGroup, int32_t nDepth) const;
    uint8_t m_bDiscardedAssignment = 0;
    uint8_t m_bDiscardedResult = 0;
    // Where a value of the kind reads from memory the way it was stored.
    static bool KindHolds(int32_t nKind, int32_t nValueKind);
    // Shared by the symbol, member and call code (od_compiler_symbol.cpp).
    bool EmitGetMember(Operand& result, Operand& object, const char16_t* pwszName);
    void EmitCallPosition();
    // EmitCallPosition's note at compile time alone, for a call that sets
    // its position itself.
    void NoteCallPosition();
    // The operand becomes the constant member value (a method, called
    // virtually or not) of the object it held, which is kept as its owner.
    void BindMember(Operand& operand, ODObject* pValue, bool bVirtual);
    bool EmitThisMissingCheck(Operand& self, const char16_t* pwszName);
    bool EmitNullThisError(Operand& self, const char16_t* pwszMessage);
    bool CompileArgumentList(std::vector<std::unique_ptr<Operand>>& owned, OperandList& arguments,
                             ODParenthesis* pGroup);
    bool CompilePointerElement(Operand& operand, ODParenthesis* pIndex);
    bool CompileNewPointer(Operand& operand, ODTypedArrayPointerClass* pClass,
                           ODParenthesis* pArgumentGroup);
    // The loaded pointer operand becomes a pointer of pClass bounded to
    // nSize bytes from its displacement plus nOffset (plus the register
    // rIndex when it is not negative), through "__nod_bound_pointer"; when
    // there is no such window (a null pointer, a start past the pointer's
    // window) the code raises pwszMissing.
    bool EmitBoundPointer(Operand& operand, int32_t rIndex, int64_t nOffset, int64_t nSize,
                          ODClass* pClass, const char16_t* pwszMissing);
    // An index in register r scaled by the element size nSize in place,
    // after a check that raises the interpreter's out-of-range text for an
    // index no window of that element size can hold.
    void EmitScaledIndex(uint32_t r, int64_t nSize);
    bool TakeCallResult(Operand& result, ODClass* pClass, OperandList& arguments, Operand* pThis,
                        Operand* pFunction, bool bWithoutPosition, bool bAssignable);
    // After a number native on an array and an index: its number in a new
    // temporary, the two released.
    bool TakeNumberResult(Operand& operand, Operand& index, ODClass* pElementClass);

    // --- keyword statements (od_compiler_statement.cpp) ---
    using StatementHandler = void (ODCompiler::*)(ODCodeStream& stream, int32_t idKeyword);
    // One handler for each keyword id 0-41.
    static const StatementHandler s_statementTable[42];
    void CompileRefused(ODCodeStream& stream, int32_t idKeyword);
    void CompileReservedWord(ODCodeStream& stream, int32_t idKeyword);
    void SkipCaseLabel(ODCodeStream& stream, int32_t idKeyword);
    void SkipDefaultLabel(ODCodeStream& stream, int32_t idKeyword);
    void CompileFor(ODCodeStream& stream, int32_t idKeyword);
    void CompileWhile(ODCodeStream& stream, int32_t idKeyword);
    void CompileDoWhile(ODCodeStream& stream, int32_t idKeyword);
    void CompileIf(ODCodeStream& stream, int32_t idKeyword);
    void CompileSwitch(ODCodeStream& stream, int32_t idKeyword);
    void CompileBreak(ODCodeStream& stream, int32_t idKeyword);
    void CompileContinue(ODCodeStream& stream, int32_t idKeyword);
    void CompileReturn(ODCodeStream& stream, int32_t idKeyword);
    void CompileModifiers(ODCodeStream& stream, int32_t idKeyword);
    void CompileTypedDefinition(ODCodeStream& stream, int32_t idKeyword);
    void CompileThisStatement(ODCodeStream& stream, int32_t idKeyword);
    // The end of a for loop's body with a condition: the step and the
    // condition compiled again from the header's tokens, then a jump back
    // to the body's start while the condition holds.
    bool CompileLoopTail(ODParenthesis* pHeader, int32_t iStepFrom, int32_t iStepPosition,
                         int32_t iConditionFrom, int32_t iConditionTo, int32_t iKeyword,
                         uint32_t nBodyStart);

private:
    // The cache entry index chosen for a new variable (-1: all pinned);
    // a dirty entry chosen is written back first.
    int32_t ChooseCacheEntry();
    void ForgetCachedVariable(const Variable* pVariable);
    // Residents brought to the innermost loop's assumption (see
    // OpenResidentLoop); part of every flush.
    // Without bClean a written-back resident stays dirty (code that may
    // be jumped over).
    void NormalizeResidents(bool bClean);

    struct ResidentLoop {
        uint32_t m_nOwn = 0;                      // entries this loop made resident
        uint8_t m_outerAssume[kCacheCount] = {};  // the enclosing assumption
    };
    std::vector<ResidentLoop> m_residentLoops;
    uint8_t m_bJumpCondition = 0;
    uint8_t m_bPostfixStep = 0;  // CompileUnary runs for a postfix ++ or --
    // While a for loop's step compiles: its counter, whose step the
    // condition keeps inside its kind's range (no narrowing needed).
    Variable* m_pSteppedCounter = nullptr;
    uint32_t m_nResidentsAway = 0;  // ResidentsAway scopes open

    ODContext* m_pContext;
    ExecutableModuleMaker* m_pMaker;
    uint8_t m_nOptions = 0;
    std::vector<Scope*> m_scopes;  // owned, innermost last
    Variable* m_pThisVariable = nullptr;
    int32_t m_nFrameDepth = 0;
    uint8_t m_bRefused = 0;
    SSystem::SParserErrorInterface* m_pTracer = nullptr;
    Operand* m_pLiveOperands = nullptr;
    Operand* m_pMemberOperand = nullptr;  // owned
    // The method name, the position of its lookup and that of the call's
    // parenthesis while a call of a method found by name is made
    // (EmitCallPosition notes them for the runtime; null: no such call).
    const char16_t* m_pwszCalledMember = nullptr;
    int32_t m_iCalledMemberPosition = -1;
    int32_t m_iCalledGroupPosition = -1;
    CacheEntry m_cache[kCacheCount];
    uint32_t m_nUseCounter = 0;
    uint32_t m_nTemporaries = 0;
    uint64_t m_temporaryMap[2] = {0, 0};
    ODFunctionPrototype* m_pPrototype = nullptr;
    uint32_t m_nFunctionStart = 0;
    ODParenthesis* m_pGroup = nullptr;
    int32_t m_iCurrentPosition = 0;
    // The interpreter's position after a conditional or a logical operator
    // is the last token it read, which depends on the path taken: each path
    // stores its position into a register (-1: none), which the error
    // positions use while m_bPositionInRegister is set. The register stays
    // while conditionals are being compiled (m_nPathPositionsOpen) or its
    // position is in use.
    int32_t m_nPositionRegister = -1;
    uint32_t m_nPathPositionsOpen = 0;
    std::vector<int32_t> m_faultPositionRegisters;  // until the next statement
    uint8_t m_bPositionInRegister = 0;
    const char16_t* m_pwszRefusal = nullptr;  // static text
    int32_t m_iRefusalPosition = 0;
    std::vector<int32_t> m_boxedDeclarations;  // source positions of the names
    std::vector<int32_t> m_boxRequests;
    std::vector<int32_t> m_passedLocals;    // declarations (see FinishPassedVariables)
    std::vector<int32_t> m_assignedLocals;  // declarations
    uint8_t m_bRealParametersInRegisters = 0;
    uint32_t m_nBoxedCallEnd = 0;
    uint8_t m_bRawSelfEntry = 0;
    int32_t m_nRawFlagRegister = -1;
    uint32_t m_nRawJoin = 0;
    uint32_t m_nRawLead = 0;                    // leading object parameters of the raw entry
    std::vector<uint32_t> m_rawEntryCalls;      // ends of D4 calls of the raw entry
    std::vector<NearCopyRequest> m_nearCopies;  // see SetNearCopiesAllowed
    uint8_t m_bNearCopiesAllowed = 0;
    Variable* m_pRawResultFlag = nullptr;  // see SetRawResult
    uint8_t m_bRawResultAllowed = 1;
    uint8_t m_bRawResultFailed = 0;
    uint8_t m_bNullResults = 0;  // see SetNullResults
    uint8_t m_bNullResultFailed = 0;
    std::vector<Variable*> m_rawTrusted;  // see SetRawTrustedParameter
    int32_t m_nRawTrustRegister = -1;
    std::vector<uint32_t> m_rawTrustedCalls;  // ends of D4 calls of the trusted raw entry
    uint32_t m_nAfterReturn = ~uint32_t(0);   // see IsAfterReturn
    uint32_t m_nAfterReturnPatches = 0;
    int32_t m_nRawResultKind = 0;
    ODClass* m_pSpeculatedClass = nullptr;  // see SetSpeculatedClass
    std::vector<std::u16string> m_speculatedLocals;
    std::vector<std::u16string> m_failedLocals;
    uint8_t m_bSpeculationFailed = 0;
    // GetNativeCallCount and GetPatchCount where the code last knew that no
    // exception is pending (after an exception test, or a raw call's
    // result); the counts unchanged since, and no VM call, keep it known.
    uint32_t m_nNoExceptionNatives = ~uint32_t(0);
    uint32_t m_nNoExceptionPatches = 0;
    // this tested not null (EmitNullThisError) by code that every path to
    // the maker's position ran: its maker and observed count then.
    const ExecutableModuleMaker* m_pThisTestedMaker = nullptr;
    uint32_t m_nThisTestedAt = 0;
    // The raw self call's result in a register of its own (see
    // SetRawResult): the number on the fast path, the boxed path's cast and
    // number otherwise.
    // The result of a call of the function's own code when it gives no
    // value (see SetNullResults): the arguments and this released, the
    // exception test, then null of the declared return class.
    // bRegisterKept: the exception register still holds what the callee's
    // return left there.
    bool TakeNullCallResult(Operand& result, ODFunctionPrototype* pPrototype,
                            OperandList& arguments, Operand* pThis, bool bRegisterKept);
    bool TakeRawCallResult(Operand& result, ODFunctionPrototype* pPrototype, OperandList& arguments,
                           Operand* pThis);

    // --- members of integer classes (od_compiler_member.cpp) ---
    // Set by CompileMember when it left the operand holding a member of an
    // integer class read as an object (the place an assignment writes);
    // the expression loop takes it for the step that follows.
    // 1: read as an object; 2: left unread, the operand the object that
    // holds it (see DefersMemberTarget).
    uint8_t m_bIntegerMemberRead = 0;
    // A member target left unread: its name (interned), the local that
    // holds the object (null: this), and the place of its read, which the
    // right side's first read of that same member reports its errors at.
    const char16_t* m_pwszDeferredMember = nullptr;
    const Variable* m_pDeferredOwner = nullptr;
    int32_t m_iDeferredPosition = 0;
    uint8_t m_bDeferredFirstRead = 0;
    // Whether = follows the member just read (of the local pOwner, or of
    // this when null) and its right side is a plain tail (see
    // IsPlainTail with bMembers) that starts by reading the same member as the
    // left operand of a number operator: nothing of the right side runs
    // before that read, whose errors are the target's, and nothing in it
    // can change the member or the object. The target is then not read
    // before the right side, and its read's place is noted.
    bool DefersMemberTarget(const ODCodeStream& stream, const Variable* pOwner,
                            const char16_t* pwszName, int32_t nMinPrecedence);
    // The right side's read of a deferred target's member: its errors at
    // the target's place.
    void TakeDeferredPosition(const Variable* pOwner, const char16_t* pwszName);
    // owner.member = value for a deferred target, the result not read and
    // the value a 64-bit integer: "__nod_set_member_integer" (object, name,
    // value), which stores it into the member's Integer in place; the owner
    // becomes the number read back.
    bool EmitDeferredMemberAssign(Operand& owner, const char16_t* pwszName, Operand& value);
    // The deferred target read as an object after all (get_member_as): the
    // owner becomes the member.
    bool ReadDeferredMemberTarget(Operand& owner, const char16_t* pwszName);
    // Whether the class's instances hold an Integer under that name (a data
    // member of the instance, no static member and no method).
    bool IsIntegerMemberOf(ODClass* pClass, const char16_t* pwszName) const;
    // Whether the member just read is only the left operand of a number
    // operator that binds to it, with nothing up to the end of the
    // expression that can change it or run code: literals, number locals,
    // elements of array locals, members of locals of script classes and
    // operators without assignment (ReadsElementLeftOperand's rule, with
    // member reads).
    bool ReadsMemberLeftOperand(const ODCodeStream& stream, int32_t nMinPrecedence) const;
    // Whether the class's instances are plain objects (the prototype an
    // ODGenericObject itself), whose member reads run no code.
    bool IsPlainInstanceClass(ODClass* pClass) const;
    // A member of this named by itself (no local of that name): when it is
    // a member of an integer class that is only realized or only the left
    // operand of a number operator, read as a number (bRead set); else
    // nothing done, m_bIntegerMemberRead set for an integer member.
    bool CompileThisIntegerMember(Operand& operand, const char16_t* pwszName, ODCodeStream& stream,
                                  int32_t nMinPrecedence, uint8_t nNumberAssignTerm, bool& bRead);
    // Whether the value of the right side of = may be stored into an
    // integer member as an integer (a number of a 64-bit integer class).
    bool IsIntegerMemberValue(const Operand& value) const;
    // target = value for a target holding the member's Integer (its count
    // the operand's) and an integer value, the result not read: one native
    // stores the value into the Integer in place (Assign's reduction to its
    // width) and releases the target; anything else it assigns as
    // operator_move_discard does a new Integer of the value.
    bool EmitIntegerMemberAssign(Operand& target, Operand& value);
    // A method call of compiled code in another module whose raw entry
    // takes these arguments as their numbers (see ODCompilerDriver::
    // RawEntryOffset): the entry's offset, else 0; *pRawResult whether that
    // entry gives the number of an integer result.
    uint32_t RawMethodEntryOf(ODFunctionPrototype* pPrototype, const OperandList& arguments,
                              bool* pRawResult) const;
    // The call of such a method: the numbers go to the raw entry when the
    // runtime answers the code compiled against, boxed otherwise. With
    // bRawResult the call's value is the number of the declared integer
    // class, from the raw entry's number or the object any other way gives.
    bool UseNearCopy(ODFunctionPrototype* pPrototype, bool bRawResult);
    bool CompileRawMethodCall(Operand& thisOperand, ODFunctionPrototype* pPrototype,
                              int32_t iPrototype, const char16_t* pwszName, bool bVirtual,
                              OperandList& arguments, uint32_t nEntry, bool bRawResult,
                              Operand& result);
    // return name; of an Integer member of this in a function with raw
    // results: a call through the raw entry takes the member's number read
    // in place when it is a plain Integer the declared class keeps; the
    // statement compiles as before after it (false: refused or failed).
    bool EmitRawMemberReturn(const ODCodeStream& stream);
    // The numbers of arguments as Integers held by unwind records at the
    // stack's top, in the registers from rFirst; EmitBoxedRelease drops them.
    void EmitRawArgumentsBoxed(const OperandList& arguments, uint32_t rFirst);
    void EmitBoxedRelease(uint32_t nCount);
    // The call's question for its code (__nod_get_function_code); the jump
    // taken when none answers.
    // The address of a prototype the code holds (a call compiled against
    // it, its defaults), noted so that the prototype stays while the code
    // may reach it (odNotePrototypeHeld).
    uint64_t HeldPrototypeAddress(ODFunctionPrototype* pPrototype) const;
    // The runtime's call of a prototype (this and the arguments pushed),
    // by name on this's class first when bVirtual.
    void EmitProtoCall(uint32_t rThis, ODFunctionPrototype* pPrototype, int32_t iPrototype,
                       const char16_t* pwszName, uint32_t n, bool bVirtual);
    uint32_t EmitAskFunctionCode(const Operand& thisOperand, uint32_t n,
                                 ODFunctionPrototype* pPrototype, int32_t iPrototype,
                                 const char16_t* pwszName, bool bVirtual);
    // The question alone, its answer (the code, 0 for none) left in r0.
    // With rFirst not negative, the five registers from it are free: the
    // slots are written there and pushed as one range.
    void EmitFunctionCodeQuestion(const Operand& thisOperand, uint32_t n,
                                  ODFunctionPrototype* pPrototype, int32_t iPrototype,
                                  const char16_t* pwszName, bool bVirtual, int32_t rFirst = -1);
};

struct ODCompiler::Variable::Entry {
    SSystem::SString m_strName;
    Variable m_variable;
};

}  // namespace Ondrel
