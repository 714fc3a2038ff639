// "System", "Console" and "Math": the library classes of the script
// machine's system group.
#include "common/script/library/od_system_classes.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/base/vsl_object.h"
#include "common/environment/s_shell_dialogs.h"
#include "common/script/od_arg_list.h"
#include "common/script/od_array_buffer.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_native_object.h"
#include "common/script/od_number.h"
#include "common/script/od_object.h"
#include "common/script/od_object_record.h"
#include "common/script/library/od_string_class_members.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_buffered_file.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "common/system/s_string_parser.h"
#include "common/system/s_system_info.h"
#include "common/system/s_xml_document.h"
#include "platform/core/clock.h"

// Binds C++ functions to script names through tables of name, return type, argument declaration
// and function pointer. A class's DefineMembers walks its table and registers the entries, as
// static functions for System and Math and as methods for Console. A native then receives the raw
// argument array with its count, reads the values through SArgList or DoubleAt, and hands back an
// object or null. Console objects hold no stream themselves: their natives go through the context
// to the machine's m_pConsoleOut and m_pConsoleIn. odRegisterSystemClasses installs
// odAddSystemClasses as the group procedure, which gives a machine the three classes.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSystemClass, "Ondrel::ODSystemClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSystemClass::ShellResultClass,
                      "Ondrel::ODSystemClass::ShellResultClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODConsoleClass, "Ondrel::ODConsoleClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODMathClass, "Ondrel::ODMathClass", Ondrel::ODClass)

namespace Ondrel {

using SSystem::SArray;
using SSystem::SString;
using SArgList = ODContext::SArgList;

namespace {

// The attribute word of the constants: const.
constexpr uint32_t kConstAttribute = 0x400;

// The width is fixed at signed 64 bits whatever the size of the value, so even the 0 given to the
// ShellResult fields is a 64-bit integer.
ODObject* NewLong(ODContext* pContext, int64_t nValue) {
    return pContext->NewInteger(nValue, ODInteger::widthS64);
}

// The text of a printf-style format (the first argument) applied to the
// remaining arguments.
SString FormatArguments(ODObject** ppArgs, int32_t nArgCount) {
    // Needs nArgCount of at least 1, because the second list starts at ppArgs + 1 with nArgCount -
    // 1 entries; both callers return early on an empty argument list. For ("%d of %d", 2, 5) the
    // format is argument 0 of the first list, and the second list holds 2 and 5 at indexes 0 and
    // 1.
    SArgList first(ppArgs, nArgCount);
    SString strFormat;
    first.GetString(strFormat, 0, nullptr);
    SArgList rest(ppArgs + 1, nArgCount - 1);
    SSystem::SStringParser parser(strFormat);
    SString strText;
    parser.Format(strText, rest);
    return strText;
}

// The dereferenced argument (borrowed), or null.
ODObject* TargetAt(const SArgList& args, int32_t nIndex) {
    ODObject* pArgument = args.GetAt(nIndex);
    return pArgument != nullptr ? pArgument->Dereference() : nullptr;
}

// --- System ---

ODObject* SystemConsole(ODContext* pContext, void*, ODObject*, ODObject**, int32_t) {
    // Looked up by name at each call, and a new object is made each time. Two such objects still
    // share the same streams, since those belong to the machine. Without a "Console" class the
    // script gets null.
    ODClass* pClass = pContext->FindClass(u"Console");
    return pClass != nullptr ? new ODNativeObject(nullptr, pClass) : nullptr;
}

// Milliseconds since 1970 have long passed the 32-bit range (1,700,000,000,000 against
// 2,147,483,647), hence the 64-bit integer.
ODObject* SystemCurrentTimeMillis(ODContext* pContext, void*, ODObject*, ODObject**, int32_t) {
    return NewLong(pContext, Platform::GetUnixTimeMilliseconds());
}

ODObject* SystemTrace(ODContext*, void*, ODObject*, ODObject** ppArgs, int32_t nArgCount) {
    if (nArgCount < 1) {
        return nullptr;
    }
    SString strText = FormatArguments(ppArgs, nArgCount);
    SArray<uint8_t> bytes;
    const uint8_t* pAnsi = strText.ToAnsi(bytes);
    // The finished text goes through "%s" and is never used as a format itself. trace("%d%%", 50)
    // yields the text "50%", whose percent sign would otherwise be read as the start of another
    // conversion.
    vslDebugPrintf("%s", pAnsi != nullptr ? reinterpret_cast<const char*>(pAnsi) : "");
    return nullptr;
}

// The parser reads strExpression, a local that stays alive until the evaluation has returned. The
// result of EvaluateSource is passed on as it is, including null.
ODObject* SystemEval(ODContext* pContext, void*, ODObject*, ODObject** ppArgs, int32_t nArgCount) {
    SArgList args(ppArgs, nArgCount);
    SString strExpression;
    args.GetString(strExpression, 0, nullptr);
    SSystem::SStringParser parser(strExpression);
    return pContext->EvaluateSource(&parser, nullptr);
}

ODObject* SystemCurrentLanguageType(ODContext* pContext, void*, ODObject*, ODObject**, int32_t) {
    // Any language target other than English reports "jp". The two texts equal the constants
    // languageSigEnglish and languageSigJapanese set in DefineMembers, so scripts can compare
    // against those; change them together.
    const bool bEnglish = SSystem::g_languageTarget == SSystem::languageEnglish;
    return pContext->NewString(SString(bEnglish ? u"en" : u"jp"));
}

ODObject* SystemShellOpenFile(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                              int32_t nArgCount) {
    SArgList args(ppArgs, nArgCount);
    SString strUrl;
    SString strApp;
    SString strPlacement;
    // Presence is noted apart from the text, because a null argument and an empty string must stay
    // distinguishable: a null URL or placement reaches OpenShellFile as a null pointer, an empty
    // one as an empty text.
    const bool bUrl = TargetAt(args, 0) != nullptr;
    const bool bApp = TargetAt(args, 1) != nullptr;
    const bool bPlacement = TargetAt(args, 2) != nullptr;
    args.GetString(strUrl, 0, nullptr);
    args.GetString(strApp, 1, nullptr);
    args.GetString(strPlacement, 2, nullptr);
    const uint32_t nFlags = nArgCount > 3 ? static_cast<uint32_t>(args.GetInteger(3, 0)) : 0;

    // Scripts start nothing unless the host allows it: documents and
    // addresses with shellAllowDocuments, a named program only with
    // shellAllowPrograms as well.
    ODVirtualMachine* pVM = pContext->GetVirtualMachine();
    // Without a machine there are no access bits, so the request is refused.
    const uint32_t nAccess = pVM != nullptr ? pVM->GetShellAccess() : 0;
    // An empty program name counts as no program at all. It is passed on as null and does not need
    // shellAllowPrograms.
    const bool bProgram = bApp && !strApp.IsEmpty();
    bool bAllowed = (nAccess & ODVirtualMachine::shellAllowDocuments) != 0;
    // This test can only withdraw permission. With shellAllowDocuments alone, a URL is opened but
    // a URL with a named program is refused; with shellAllowPrograms alone, both are refused,
    // because bAllowed was already false.
    if (bProgram && (nAccess & ODVirtualMachine::shellAllowPrograms) == 0) {
        bAllowed = false;
    }
    // A refused request leaves these starting values in place: the result object receives 0 and 0,
    // and the non-zero status stands for failure.
    SSystem::SHELL_RESULT result{0, 0};
    int nStatus = 1;
    if (bAllowed) {
        nStatus = SSystem::OpenShellFile(
            bUrl ? strUrl.GetText() : nullptr, bProgram ? strApp.GetText() : nullptr,
            bPlacement ? strPlacement.GetText() : nullptr, nFlags, &result);
    }
    // The result object is filled in on refusal and failure too, so values from an earlier call do
    // not linger in it. The member names must match those that ShellResultClass puts in its
    // prototype.
    if (nArgCount > 4) {
        if (ODObject* pResult = TargetAt(args, 4)) {
            pResult->SetMemberInteger(pContext, u"nFlags", result.m_nFlags);
            pResult->SetMemberInteger(pContext, u"nExitCode", result.m_nExitCode);
        }
    }
    // The script sees true only when the request was allowed and OpenShellFile returned 0. A
    // refusal gives plain false and raises no exception here.
    return pContext->NewBoolean(bAllowed && nStatus == 0);
}

ODObject* SystemSerializeToXML(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                               int32_t nArgCount) {
    SArgList args(ppArgs, nArgCount);
    ODObject* pValue = TargetAt(args, 0);
    SSystem::SXMLDocument document;
    // The value is written into an element appended to the document, which is where
    // SystemRestoreFromXML looks for it: it reads the first child element. If no element could be
    // appended, the text of the empty document is returned.
    SSystem::SXMLDocument* pRoot = odAppendElement(&document);
    if (pRoot != nullptr) {
        odWriteObjectXML(pValue, pContext, pRoot);
    }
    SString strText;
    document.ToString(strText);
    return pContext->NewString(strText);
}

ODObject* SystemSerializeObject(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                                int32_t nArgCount) {
    SArgList args(ppArgs, nArgCount);
    ODObject* pValue = TargetAt(args, 0);
    SSystem::SSmartBuffer file;
    odWriteObject(pValue, pContext, &file);
    SArray<uint8_t> bytes;
    bytes.SetCount(static_cast<uint32_t>(file.GetLength()));
    // Writing leaves the position at the end of the buffer, so it has to go back to the start
    // before the read, or nothing would be copied into bytes.
    file.Seek(0, 0);
    const uint32_t nRead =
        bytes.GetLength() != 0 ? file.Read(bytes.GetData(), bytes.GetLength()) : 0;
    // The pointer's length is the count really read, not the count asked for. An empty buffer
    // skips the read and gives length 0.
    return odNewUint8Pointer(pContext, bytes.GetData(), nRead);
}

ODObject* SystemRestoreFromXML(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                               int32_t nArgCount) {
    SArgList args(ppArgs, nArgCount);
    SString strText;
    args.GetString(strText, 0, nullptr);
    SArray<uint8_t> bytes;
    const uint8_t* pBytes = strText.ToAnsi(bytes);
    SSystem::SXMLDocument document;
    // Parse errors are collected and dropped.
    SSystem::SParserErrorInterface sink;
    // The length comes from strlen, so the document ends at the first zero byte. When the
    // conversion gives no bytes, an empty text with length 0 is passed so that ReadBytes still
    // gets a valid pointer.
    document.ReadBytes(pBytes != nullptr ? pBytes : reinterpret_cast<const uint8_t*>(""),
                       pBytes != nullptr ? static_cast<uint32_t>(
                                               std::strlen(reinterpret_cast<const char*>(pBytes)))
                                         : 0,
                       &sink);
    // The outcome of the parse is not looked at; what counts is whether a root element exists.
    // Text that produces none restores to null rather than raising an error here.
    SSystem::SXMLDocument* pRoot = odFirstChildElement(&document);
    return pRoot != nullptr ? odReadObjectXML(pContext, pRoot) : nullptr;
}

ODObject* SystemRestoreObject(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                              int32_t nArgCount) {
    SArgList args(ppArgs, nArgCount);
    uint32_t nLength = 0;
    void* pData = args.GetTypedPointer(0, &nLength);
    // An argument that yields no typed pointer restores to null. Otherwise nLength, filled in by
    // the same call, bounds what the reader may take from the memory.
    if (pData == nullptr) {
        return nullptr;
    }
    SSystem::SMemoryReferenceFile file(pData, nLength);
    return odReadObject(pContext, &file);
}

// --- Console ---

// True when this is a Console (an object of Console or of a class derived
// from it); otherwise the this-check message is raised (unless an exception
// is already pending).
bool IsConsoleThis(ODContext* pContext, ODObject* pThis, const char16_t* pwszName) {
    ODObject* pObject = pThis != nullptr ? pThis->Dereference() : nullptr;
    ODClass* pClass = pObject != nullptr ? pObject->GetClass() : nullptr;
    ODClass* pConsole = pContext->FindClass(u"Console");
    // Both conditions matter: the object must be an ODNativeObject, as SystemConsole creates, and
    // its class must be Console or derived from it. If the class "Console" cannot be found, the
    // check fails as well.
    if (pClass != nullptr && pConsole != nullptr &&
        vslDynamicCast<ODNativeObject>(pObject) != nullptr && pClass->IsDerivedFrom(pConsole)) {
        return true;
    }
    // An exception already pending is kept, since it is the earlier cause; the caller gets false
    // either way and returns null.
    if (pContext->GetException() == nullptr) {
        SString strMessage(u"Console.");
        strMessage += pwszName;
        strMessage += u" 関数の this が Console ではありません";
        pContext->ThrowError(strMessage.GetText());
    }
    return false;
}

ODObject* ConsoleFlush(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (!IsConsoleThis(pContext, pThis, u"flush")) {
        return nullptr;
    }
    ODVirtualMachine* pVM = pContext->GetVirtualMachine();
    // Only a buffered output has something to flush; for another kind of stream the call does
    // nothing.
    if (auto* pBuffered =
            vslDynamicCast<SSystem::SBufferedFile>(pVM != nullptr ? pVM->m_pConsoleOut : nullptr)) {
        pBuffered->Flush();
    }
    return nullptr;
}

ODObject* ConsolePrintf(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                        int32_t nArgCount) {
    // The check of this comes first, so a wrong this raises its message even when no arguments
    // were given. A call without a format writes nothing and returns null instead of the console.
    if (!IsConsoleThis(pContext, pThis, u"printf") || nArgCount < 1) {
        return nullptr;
    }
    SString strText = FormatArguments(ppArgs, nArgCount);
    ODVirtualMachine* pVM = pContext->GetVirtualMachine();
    SSystem::SFileInterface* pOut = pVM != nullptr ? pVM->m_pConsoleOut : nullptr;
    if (auto* pBuffered = vslDynamicCast<SSystem::SBufferedFile>(pOut)) {
        // A buffered file receives the UTF-16 text with its explicit length and does its own
        // encoding. The plain branch below measures the converted bytes with strlen and so stops
        // at a zero character.
        pBuffered->WriteText(strText.GetText(), strText.GetLength());
    } else if (pOut != nullptr) {
        // A plain stream gets the text as UTF-8.
        SArray<uint8_t> bytes;
        if (const uint8_t* pAnsi = strText.ToAnsi(bytes)) {
            pOut->Write(pAnsi,
                        static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(pAnsi))));
        }
    }
    // The caller receives a counted reference, so this borrowed object needs one more before it is
    // returned. Returning it allows chaining, as in c.printf("a").printf("b").
    if (pThis != nullptr) {
        ODObject::AddRef(pThis);
    }
    return pThis;
}

ODObject* ConsoleReadLine(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (!IsConsoleThis(pContext, pThis, u"readLine")) {
        return nullptr;
    }
    ODVirtualMachine* pVM = pContext->GetVirtualMachine();
    SSystem::SFileInterface* pIn = pVM != nullptr ? pVM->m_pConsoleIn : nullptr;
    SString strLine;
    // Lines can be read only from a buffered input. With no input, or with another kind of stream,
    // strLine stays empty and the script gets an empty string, not null.
    if (auto* pBuffered = vslDynamicCast<SSystem::SBufferedFile>(pIn)) {
        pBuffered->ReadLine(strLine);
    }
    return pContext->NewString(strLine);
}

// --- Math ---

double DoubleAt(ODObject** ppArgs, int32_t nArgCount, int32_t nIndex) {
    // A missing, null or non-numeric argument counts as 0 and raises nothing here. Handed only the
    // value 2, the pow native computes pow(2, 0) = 1.
    double rValue = 0.0;
    if (nIndex < nArgCount && ppArgs != nullptr && ppArgs[nIndex] != nullptr &&
        ppArgs[nIndex]->GetDouble(rValue)) {
        return rValue;
    }
    return 0.0;
}

// The function is a template argument, so each instance is a separate native with the
// PFN_OD_NATIVE signature. That lets the table hold its address directly and leaves the void*
// parameter unused.
template <double (*Function)(double)>
ODObject* MathUnary(ODContext* pContext, void*, ODObject*, ODObject** ppArgs, int32_t nArgCount) {
    return pContext->NewNumber(Function(DoubleAt(ppArgs, nArgCount, 0)));
}

// Argument 0 becomes the first parameter and argument 1 the second, which matters for atan2 and
// pow.
template <double (*Function)(double, double)>
ODObject* MathBinary(ODContext* pContext, void*, ODObject*, ODObject** ppArgs, int32_t nArgCount) {
    return pContext->NewNumber(
        Function(DoubleAt(ppArgs, nArgCount, 0), DoubleAt(ppArgs, nArgCount, 1)));
}

// These wrappers give each operation one plain double signature that fits the template parameter.
// Angles are in radians. Values outside a function's domain follow the C library and raise no
// script error here: acos(2), sqrt(-1) and log(-1) give NaN.
double Abs(double x) {
    return std::fabs(x);
}
double Acos(double x) {
    return std::acos(x);
}
double Asin(double x) {
    return std::asin(x);
}
double Atan(double x) {
    return std::atan(x);
}
double Cos(double x) {
    return std::cos(x);
}
double Sin(double x) {
    return std::sin(x);
}
double Tan(double x) {
    return std::tan(x);
}
double Log(double x) {
    return std::log(x);
}
double Log10(double x) {
    return std::log10(x);
}
double Sqrt(double x) {
    return std::sqrt(x);
}
// Rounds towards negative infinity, not towards zero: -2.5 becomes -3.
double Floor(double x) {
    return std::floor(x);
}
// Goes through a 64-bit integer, so rint and round agree on every value and differ only in the
// type they return. Ties are settled by odRoundToInt64, and a zero result carries no sign.
double Rint(double x) {
    return static_cast<double>(odRoundToInt64(x));
}
// The vertical coordinate comes first, matching the table's "double y, double x": atan2(1, 0) is
// half of PI, atan2(0, 1) is 0.
double Atan2(double y, double x) {
    return std::atan2(y, x);
}
// Comparisons with NaN are false, so when either argument is NaN the second one is returned; Min
// behaves the same way.
double Max(double a, double b) {
    return a > b ? a : b;
}
double Min(double a, double b) {
    return a < b ? a : b;
}
double Pow(double a, double b) {
    return std::pow(a, b);
}

ODObject* MathRound(ODContext* pContext, void*, ODObject*, ODObject** ppArgs, int32_t nArgCount) {
    return NewLong(pContext, odRoundToInt64(DoubleAt(ppArgs, nArgCount, 0)));
}

// One row of a registration table. The return type and argument list are written in script
// declaration syntax, with "..." for variable arguments and "= value" for defaults; a null return
// type marks a function that declares no result. The text has to agree with the argument indexes
// the native reads.
struct Native {
    const char16_t* pwszName;
    const char16_t* pwszReturn;
    const char16_t* pwszArguments;
    PFN_OD_NATIVE pfnNative;
};

// The optional arguments of shellOpenFile are also handled in its native, which tests the argument
// count before it reads indexes 3 and 4. A changed default for nFlags has to be changed in both
// places.
constexpr Native kSystemFunctions[] = {
    {u"console", u"Console", u"", &SystemConsole},
    {u"currentTimeMillis", u"long", u"", &SystemCurrentTimeMillis},
    {u"trace", nullptr, u"String fmt, ...", &SystemTrace},
    {u"eval", u"Object", u"String expr", &SystemEval},
    {u"currentLanguageType", u"String", u"", &SystemCurrentLanguageType},
    {u"shellOpenFile", u"boolean",
     u"String strURL, String strAppPath = null, String strAppPlacement = null, int nFlags = 0, "
     u"System.ShellResult pResult = null",
     &SystemShellOpenFile},
    {u"serializeToXML", u"String", u"Object obj", &SystemSerializeToXML},
    {u"serializeObject", u"Uint8Pointer", u"Object obj", &SystemSerializeObject},
    {u"restoreFromXML", u"Object", u"String xml", &SystemRestoreFromXML},
    {u"restoreObject", u"Object", u"Uint8Pointer bin", &SystemRestoreObject},
};

// Registered as methods, not statics, because the natives need a Console as this.
constexpr Native kConsoleMethods[] = {
    {u"flush", nullptr, u"", &ConsoleFlush},
    {u"printf", u"Console", u"String fmt, ...", &ConsolePrintf},
    {u"readLine", u"String", u"", &ConsoleReadLine},
};

constexpr Native kMathFunctions[] = {
    {u"abs", u"double", u"double a", &MathUnary<&Abs>},
    {u"acos", u"double", u"double a", &MathUnary<&Acos>},
    {u"asin", u"double", u"double a", &MathUnary<&Asin>},
    {u"atan", u"double", u"double a", &MathUnary<&Atan>},
    {u"atan2", u"double", u"double y, double x", &MathBinary<&Atan2>},
    {u"cos", u"double", u"double a", &MathUnary<&Cos>},
    {u"sin", u"double", u"double a", &MathUnary<&Sin>},
    {u"tan", u"double", u"double a", &MathUnary<&Tan>},
    {u"log", u"double", u"double a", &MathUnary<&Log>},
    {u"log10", u"double", u"double a", &MathUnary<&Log10>},
    {u"max", u"double", u"double a, double b", &MathBinary<&Max>},
    {u"min", u"double", u"double a, double b", &MathBinary<&Min>},
    {u"pow", u"double", u"double a, double b", &MathBinary<&Pow>},
    {u"sqrt", u"double", u"double a", &MathUnary<&Sqrt>},
    {u"floor", u"double", u"double a", &MathUnary<&Floor>},
    {u"rint", u"double", u"double a", &MathUnary<&Rint>},
    {u"round", u"long", u"double a", &MathRound},
};

// The count is passed separately because the table arrives as a bare pointer. One error tracer
// serves the whole table.
void DefineStatics(ODClass* pClass, ODContext* pContext, const Native* pNatives, size_t nCount) {
    SSystem::SParserErrorTracer tracer;
    for (size_t i = 0; i < nCount; ++i) {
        pClass->DefineNativeStaticFunction(pContext, &tracer, pNatives[i].pwszName,
                                           pNatives[i].pwszReturn, pNatives[i].pwszArguments,
                                           nullptr, pNatives[i].pfnNative, nullptr);
    }
}

}  // namespace

// --- System ---

ODSystemClass::ShellResultClass::ShellResultClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODSystemClass::ShellResultClass::~ShellResultClass() = default;

// Builds the prototype that carries the two result fields, both starting at 0. SystemShellOpenFile
// writes to the same names.
void ODSystemClass::ShellResultClass::DefineMembers(ODContext* pContext) {
    auto* pPrototype = new ODGenericObject(this, ODObject::typeGenericObject);
    // DefineMember returns an object that this code has no use for, so it is released at once.
    pContext->ReleaseObject(pPrototype->DefineMember(pContext, u"nFlags", NewLong(pContext, 0)));
    pContext->ReleaseObject(pPrototype->DefineMember(pContext, u"nExitCode", NewLong(pContext, 0)));
    // The new prototype is in place before the old one is released, so m_pPrototype does not refer
    // to a released object while the release runs.
    ODObject* pOld = m_pPrototype;
    m_pPrototype = pPrototype;
    pContext->ReleaseObject(pOld);
}

ODSystemClass::ODSystemClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODSystemClass::~ODSystemClass() = default;

void ODSystemClass::DefineMembers(ODContext* pContext) {
    // The three option values are single bits that can be combined in nFlags: shellOpenSync with
    // shellNoConsole is 1 | 16 = 17. The native hands the word to OpenShellFile unchanged, so
    // these numbers must agree with the ones used there.
    DefineMemberInteger(pContext, u"shellOpenSync", 1, kConstAttribute);
    DefineMemberInteger(pContext, u"shellExeSync", 2, kConstAttribute);
    DefineMemberInteger(pContext, u"shellNoConsole", 16, kConstAttribute);
    DefineMemberInteger(pContext, u"shellResultSuccess", 1, kConstAttribute);
    DefineMemberInteger(pContext, u"shellResultExitCode", 2, kConstAttribute);
    DefineMemberString(pContext, u"languageSigJapanese", u"jp", kConstAttribute);
    DefineMemberString(pContext, u"languageSigEnglish", u"en", kConstAttribute);

    // The nested class is set up by hand: its outer class is assigned first, then it is
    // initialized and completed, and only then does it become the member "ShellResult". It is thus
    // in place before the functions are registered, one of which names System.ShellResult in its
    // arguments.
    auto* pShellResult = new ShellResultClass(m_pClass);
    pShellResult->m_pOuterClass = this;
    pShellResult->Initialize(pContext);
    pShellResult->CompleteDefinition(pContext);
    pContext->ReleaseObject(DefineMember(pContext, u"ShellResult", pShellResult));

    DefineStatics(this, pContext, kSystemFunctions,
                  sizeof(kSystemFunctions) / sizeof(kSystemFunctions[0]));
}

// --- Console ---

ODConsoleClass::ODConsoleClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODConsoleClass::~ODConsoleClass() = default;

// Uses the same row layout as the static tables but calls DefineNativeMethod, so the natives
// receive the object they are called on.
void ODConsoleClass::DefineMembers(ODContext* pContext) {
    SSystem::SParserErrorTracer tracer;
    for (const Native& m : kConsoleMethods) {
        DefineNativeMethod(pContext, &tracer, m.pwszName, m.pwszReturn, m.pwszArguments, nullptr,
                           m.pfnNative, nullptr, 0);
    }
}

// --- Math ---

ODMathClass::ODMathClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODMathClass::~ODMathClass() = default;

void ODMathClass::DefineMembers(ODContext* pContext) {
    // DefineMemberNumber takes the attribute before the value, whereas DefineMemberInteger above
    // takes the value first.
    DefineMemberNumber(pContext, u"E", kConstAttribute, 2.718281828459045);
    DefineMemberNumber(pContext, u"PI", kConstAttribute, 3.141592653589793);
    DefineStatics(this, pContext, kMathFunctions,
                  sizeof(kMathFunctions) / sizeof(kMathFunctions[0]));
}

// --- the group ---

void odAddSystemClasses(ODVirtualMachine* pVM, ODClass* pClassClass) {
    // The machine takes the new class objects; nothing is kept or deleted here, and their members
    // are not defined at this point.
    pVM->RegisterDeferredClass(new ODSystemClass(pClassClass));
    pVM->RegisterDeferredClass(new ODConsoleClass(pClassClass));
    pVM->RegisterDeferredClass(new ODMathClass(pClassClass));
}

// A function without parameters that returns a pointer to a group procedure: the one
// RegisterClassGroup gives back. No class is created by this call.
void (*odRegisterSystemClasses())(ODVirtualMachine*, ODClass*) {
    return ODVirtualMachine::RegisterClassGroup(ODVirtualMachine::groupSystem, &odAddSystemClasses);
}

}  // namespace Ondrel
