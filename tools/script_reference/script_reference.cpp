// The script class reference: class entries and pages (see the header).
#include "script_reference/script_reference.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_member_array.h"
#include "common/script/od_object.h"
#include "common/script/od_reference.h"
#include "common/script/od_structure.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_string.h"

namespace ScriptReference {

using Ondrel::ODClass;
using Ondrel::ODContext;
using Ondrel::ODFunctionObject;
using Ondrel::ODFunctionPrototype;
using Ondrel::ODMember;
using Ondrel::ODObject;
using Ondrel::ODVirtualMachine;
using SSystem::SString;

// The text as UTF-8, through the system layer's narrow form.
std::string Narrow(const std::u16string& text) {
    // The result is copied into the returned string while `bytes` is still alive, because the
    // pointer may refer to its storage. The copy runs up to the first zero byte, so text after an
    // embedded zero is lost; a null result gives an empty string.
    SSystem::SArray<uint8_t> bytes;
    const uint8_t* p = SString(text.c_str(), int(text.size())).ToAnsi(bytes);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p));
}

namespace {

// The length is passed explicitly, so zero characters inside the text survive this step. The empty
// literal replaces a null text pointer and relies on the length then being 0.
std::u16string Wide(const SString& str) {
    return std::u16string(str.GetText() != nullptr ? str.GetText() : u"", str.GetLength());
}

std::string Text(const SString& str) {
    return Narrow(Wide(str));
}

// An inline code span that holds any text (a backtick inside gets a longer
// fence).
std::string Code(const std::string& text) {
    // The spaces inside the double fence keep a backtick at either end of the text from merging
    // with the fence; Markdown renderers strip one space from each side again.
    if (text.find('`') == std::string::npos) {
        return "`" + text + "`";
    }
    return "`` " + text + " ``";
}

// A table cell: pipes and line breaks would end it.
std::string Cell(const std::string& text) {
    // Working byte by byte is fine for UTF-8, since the bytes of a multi-byte character never
    // equal an ASCII one. A CR LF pair becomes two spaces.
    std::string out;
    for (char c : text) {
        if (c == '|') {
            out += "\\|";
        } else if (c == '\r' || c == '\n') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// The anchor a Markdown renderer gives a heading: lower case, letters,
// digits, '-' and '_' kept, spaces made '-', everything else dropped.
std::string Anchor(const std::string& heading) {
    // "ButtonSprite.Listener" gives "buttonspritelistener": the dot is dropped, not replaced.
    // Bytes outside ASCII are dropped too. For class names the result has to match AnchorOf in the
    // pages file, which builds the index links to the same headings.
    std::string out;
    for (char c : heading) {
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '-';
        }
    }
    return out;
}

// A null class stands for an untyped value and reads "var". Callers for which null means something
// else, such as a method without a result, must test for it before calling.
std::string ClassName(const ODClass* pClass) {
    return pClass != nullptr ? Text(pClass->GetFullName()) : std::string("var");
}

// "long nVirtKey, long nFlags = 0" of one overload.
std::string ArgumentText(const ODFunctionPrototype* pPrototype) {
    SString strArguments;
    pPrototype->GetArgumentText(strArguments);
    return Text(strArguments);
}

// The declaration of one overload: "[static ][synchronized ]Result
// name(arguments)[ const]", or "Class(arguments)" for a constructor.
std::string Signature(const std::string& strName, const ODFunctionPrototype* pPrototype,
                      const std::string& strConstructorOf, bool bStatic) {
    // Whether the function is static comes from the caller, not from the prototype's flags:
    // DescribeClass passes true for functions found in the member table and false for those in the
    // method table.
    std::string text;
    if (bStatic) {
        text += "static ";
    }
    if ((pPrototype->m_flags & ODFunctionPrototype::flagSynchronized) != 0) {
        text += "synchronized ";
    }
    // A constructor has neither result type nor method name here, so its record name "<init>"
    // doesn't reach the page.
    if (!strConstructorOf.empty()) {
        text += strConstructorOf;
    } else {
        // A null return class means "void"; it is tested here because ClassName would turn it into
        // "var".
        text += pPrototype->m_pReturnClass != nullptr ? ClassName(pPrototype->m_pReturnClass)
                                                      : std::string("void");
        text += ' ';
        text += strName;
    }
    text += '(';
    text += ArgumentText(pPrototype);
    text += ')';
    if ((pPrototype->m_flags & ODFunctionPrototype::flagConst) != 0) {
        text += " const";
    }
    return text;
}

// The type tag is what makes the later static_cast to ODClass valid, so test with this before
// casting.
bool IsClass(const ODObject* pValue) {
    return pValue != nullptr && pValue->m_idType == ODObject::typeClass;
}

// Null counts as "not a function"; the method loop in DescribeClass relies on that to skip records
// without a value.
bool IsFunction(const ODObject* pValue) {
    return pValue != nullptr && pValue->m_idType == ODObject::typeFunction;
}

// A string value as a script literal: quotes, backslashes and control
// characters escaped.
std::string Quoted(const SString& str) {
    // Escaping is done on the UTF-16 text before Narrow is called, so a zero character is already
    // written as \x00 and can't cut the string short.
    static const char kDigits[] = "0123456789ABCDEF";
    std::u16string text;
    for (char16_t c : Wide(str)) {
        if (c == u'"' || c == u'\\') {
            text += u'\\';
            text += c;
        } else if (c == u'\n') {
            text += u"\\n";
        } else if (c == u'\r') {
            text += u"\\r";
        } else if (c == u'\t') {
            // The remaining control characters become two hexadecimal digits: for 0x1B, c >> 4 is
            // 1 and c & 15 is 11, which gives \x1B.
            text += u"\\t";
        } else if (c < 0x20) {
            text += u"\\x";
            text += static_cast<char16_t>(kDigits[c >> 4]);
            text += static_cast<char16_t>(kDigits[c & 15]);
        } else {
            text += c;
        }
    }
    return "\"" + Narrow(text) + "\"";
}

// The type and value texts of a static value: a typed pointer's declared
// class and what it points at, else the value's class and its text.
std::pair<std::string, std::string> TypeAndValue(ODObject* pValue) {
    // For a pointer the declared class is shown as the type even when the target is of another
    // class; the target's own class then appears in the value as "new Name". A null target still
    // has a declared type to show.
    if (pValue->m_idType == ODObject::typePointer) {
        auto* pPointer = static_cast<Ondrel::ODPointer*>(pValue);
        std::string strType = ClassName(pPointer->m_declaredClass);
        ODObject* pTarget = pPointer->m_target;
        if (pTarget == nullptr) {
            return {strType, "null"};
        }
        SString strValue;
        // If the string conversion fails, the code falls through and describes the target by its
        // class instead.
        if (pTarget->IsString() && pTarget->ToString(strValue)) {
            return {strType, Quoted(strValue)};
        }
        if (pTarget->m_pClass != nullptr) {
            return {strType, "new " + ClassName(pTarget->m_pClass)};
        }
        return {strType, ""};
    }
    // A value without a class gets an empty type cell, not the "var" that ClassName would return.
    std::string strType = pValue->m_pClass != nullptr ? ClassName(pValue->m_pClass) : "";
    SString strValue;
    if (pValue->IsString() && pValue->ToString(strValue)) {
        return {strType, Quoted(strValue)};
    }
    // Integers from 256 up show both forms, so 256 reads "256 (0x100)". Smaller and negative ones
    // fall through to the plain ToString text below.
    int64_t nValue = 0;
    if (pValue->m_idType == ODObject::typeInteger && pValue->GetInteger(nValue) && nValue >= 256) {
        // Flags and masks read better in hexadecimal too.
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%lld (0x%llX)", static_cast<long long>(nValue),
                      static_cast<unsigned long long>(nValue));
        return {strType, buffer};
    }
    // When nothing can turn the value into text, the value cell stays empty and the row is still
    // written.
    if (pValue->ToString(strValue)) {
        return {strType, Text(strValue)};
    }
    return {strType, ""};
}

// A structure's members in layout order: "int x", "float m[9]", "Size
// size" (one embedded structure), "Size corners[2]", with an initial value
// when one is set, and any access or modifier word but "public".
std::vector<std::string> StructureMembers(Ondrel::ODStructuredPointerClass* pStructure) {
    std::vector<std::string> lines;
    for (const Ondrel::ODStructuredMember* pMember : pStructure->GetMembersByOffset()) {
        SString strAttributes;
        ODClass::AppendAttributeText(strAttributes, pMember->m_attributes);
        std::string line = Text(strAttributes);
        // Only a leading "public" is cut, together with the spaces after it. "public const"
        // becomes "const", and plain "public" becomes empty, in which case no separator is added
        // before the type.
        if (line.compare(0, 6, "public") == 0) {
            line = line.substr(6);
        }
        while (!line.empty() && line.front() == ' ') {
            line.erase(0, 1);
        }
        if (!line.empty()) {
            line += ' ';
        }
        // An array of a primitive type has the element type's pointer
        // class; a structure member has the structure's class, repeated
        // when its size holds several.
        auto* pPointerClass =
            pMember->m_pClass != nullptr
                ? vslDynamicCast<Ondrel::ODTypedArrayPointerClass>(pMember->m_pClass)
                : nullptr;
        // The test of pPointerClass also covers a null m_pClass, so it has to come before the
        // second cast.
        const bool bStructure =
            pPointerClass != nullptr &&
            vslDynamicCast<Ondrel::ODStructuredPointerClass>(pMember->m_pClass) != nullptr;
        if (pPointerClass != nullptr) {
            // A null element name is replaced by an empty literal, because a std::u16string can't
            // be built from a null pointer.
            const char16_t* pwszElement = pPointerClass->GetElementTypeName();
            line += Narrow(pwszElement != nullptr ? pwszElement : u"");
        } else {
            line += ClassName(pMember->m_pClass);
        }
        line += ' ' + Text(pMember->m_strName);
        if (pPointerClass != nullptr) {
            // The count comes from the member's total size: 36 bytes of 4-byte elements give
            // "[9]". An element size of 0 gives a count of 0 instead of a division by zero.
            const uint64_t nElementSize = pPointerClass->GetElementSize();
            const uint64_t nCount =
                nElementSize != 0 ? static_cast<uint64_t>(pMember->m_nSize) / nElementSize : 0;
            // A single embedded structure is written without brackets, while a primitive array
            // keeps them even for one element, as "[1]", to show that it is an array.
            if (!bStructure || nCount != 1) {
                line += '[' + std::to_string(nCount) + ']';
            }
        }
        SString strValue;
        // Members whose element type is a structure are listed without an initial value, and a
        // failed conversion leaves out the " = " part as well.
        if (pMember->m_nElementType != Ondrel::odElementStructure &&
            pMember->m_pInitialValue != nullptr && pMember->m_pInitialValue->ToString(strValue)) {
            line += " = " + Text(strValue);
        }
        lines.push_back(line);
    }
    return lines;
}

// The lines of the class's instance-member declarations: a structure's
// members, else the members of the prototype as the class writes them
// ("int x" for "\tpublic int x ;\r\n", the implied "public" left out).
std::vector<std::string> InstanceMembers(ODContext* pContext, ODClass* pClass) {
    // A structure is described from its member records, which carry the offsets and sizes that the
    // written declarations would not be parsed for.
    if (auto* pStructure = vslDynamicCast<Ondrel::ODStructuredPointerClass>(pClass)) {
        return StructureMembers(pStructure);
    }
    SString strText;
    pClass->WriteInstanceMemberDeclarations(pContext, strText);
    // An exception raised while writing is discarded so that it doesn't stay pending on the shared
    // context; the text written up to then is still parsed.
    pContext->ClearException();
    std::vector<std::string> lines;
    std::string text = Text(strText);
    size_t nStart = 0;
    while (nStart < text.size()) {
        size_t nEnd = text.find('\n', nStart);
        // A last line without a line break ends at the end of the text; nStart then moves past the
        // size and the loop stops.
        if (nEnd == std::string::npos) {
            nEnd = text.size();
        }
        std::string line = text.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        // The trailing CR and spaces must go first, or the test for " ;" would not see the end of
        // the declaration. "\tpublic int x ;\r" becomes "\tpublic int x ;", then "\tpublic int x",
        // and finally "int x".
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, " ;") == 0) {
            line.resize(line.size() - 2);
        }
        size_t nFirst = line.find_first_not_of("\t ");
        // Blank lines end here, including those left empty by the cut above; substr would throw on
        // npos.
        if (nFirst == std::string::npos) {
            continue;
        }
        line = line.substr(nFirst);
        if (line.compare(0, 7, "public ") == 0) {
            line = line.substr(7);
        }
        lines.push_back(line);
    }
    return lines;
}

// Matches both names exactly and returns the first hit. The pointer refers to the caller's table,
// so the table must outlive its use; DescribeClass keeps such pointers until the sections are
// written.
const EngineCallback* FindCallback(std::span<const EngineCallback> callbacks,
                                   const std::string& strClass, const std::string& strMethod) {
    for (const EngineCallback& callback : callbacks) {
        if (strClass == callback.pszClass && strMethod == callback.pszMethod) {
            return &callback;
        }
    }
    return nullptr;
}

// The name is kept beside the finished signature because notes and callbacks are looked up by
// name, which can't be read back easily from the signature.
struct MethodLine {
    std::string strName;
    std::string strSignature;
};

// "- `signature`", with ": note" when the table has one for the method.
std::string MethodItem(std::span<const MethodNote> notes, const std::string& strClass,
                       const MethodLine& line) {
    std::string out = "- " + Code(line.strSignature);
    // The first matching note wins; a second table row for the same class and method would not be
    // shown.
    for (const MethodNote& note : notes) {
        if (strClass == note.pszClass && line.strName == note.pszMethod) {
            out += std::string(": ") + note.pszNote;
            break;
        }
    }
    return out + "\n";
}

}  // namespace

// Sorts the class's members into lists first and then writes the sections from them, leaving out
// empty ones. Nested classes follow by recursion. pClass must not be null: ClassName accepts null,
// but the class is dereferenced right after it.
std::string DescribeClass(ODContext* pContext, ODClass* pClass, const DescribeOptions& options) {
    const std::string strName = ClassName(pClass);
    // GeneratePages finds classes for the index by looking for "## " at the start of a line and
    // taking the rest of that line as the name, so the heading must hold nothing but the full
    // name.
    std::string out = "## " + strName + "\n\n";

    // The declaration line.
    std::string strDeclaration = "class " + strName;
    if (pClass->m_pBaseClass != nullptr) {
        strDeclaration += " extends " + ClassName(pClass->m_pBaseClass);
    }
    // The first interface brings the keyword and later ones a comma: "class A extends B implements
    // C, D".
    for (uint32_t i = 0; i < pClass->m_interfaces.GetLength(); ++i) {
        strDeclaration += i == 0 ? " implements " : ", ";
        strDeclaration += ClassName(pClass->m_interfaces[i]);
    }
    out += Code(strDeclaration);
    if (!options.strGroup.empty()) {
        out += " — " + options.strGroup;
    }
    out += "\n";

    // Static members: nested classes, static functions, constants and
    // other values, each in the table's (name) order.
    std::vector<ODClass*> nested;
    std::vector<MethodLine> statics;
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> constants;
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> values;
    for (uint32_t i = 0; i < pClass->m_members.GetCount(); ++i) {
        const ODMember* pRecord = pClass->m_members.GetAt(i);
        if (pRecord == nullptr || pRecord->m_pValue == nullptr) {
            continue;
        }
        const std::string strMember = Text(pRecord->m_strName);
        ODObject* pValue = pRecord->m_pValue;
        // Only a class whose outer class is this one counts as nested. A reference to some other
        // class falls through to the constants or values, which keeps the recursion below from
        // following it.
        if (IsClass(pValue) && static_cast<ODClass*>(pValue)->m_pOuterClass == pClass) {
            nested.push_back(static_cast<ODClass*>(pValue));
        } else if (IsFunction(pValue)) {
            auto* pFunction = static_cast<ODFunctionObject*>(pValue);
            for (uint32_t k = 0; k < pFunction->GetPrototypeCount(); ++k) {
                statics.push_back(
                    {strMember, Signature(strMember, pFunction->GetPrototype(k), "", true)});
            }
        } else if ((pValue->m_attributes & ODObject::attrConst) != 0) {
            constants.push_back({strMember, TypeAndValue(pValue)});
        } else {
            values.push_back({strMember, TypeAndValue(pValue)});
        }
    }

    // Own methods: a method record whose function another class owns is
    // inherited, and so is an overload another class declared.
    std::vector<MethodLine> constructors;
    std::vector<MethodLine> methods;
    std::vector<MethodLine> called;
    std::vector<const EngineCallback*> calledWhen;
    for (uint32_t i = 0; i < pClass->m_methods.GetCount(); ++i) {
        const ODMember* pRecord = pClass->m_methods.GetAt(i);
        if (pRecord == nullptr || !IsFunction(pRecord->m_pValue)) {
            continue;
        }
        auto* pFunction = static_cast<ODFunctionObject*>(pRecord->m_pValue);
        // A function without an owner class is taken as this class's own; the overload check below
        // treats a null class the same way.
        if (pFunction->m_pOwnerClass != nullptr && pFunction->m_pOwnerClass != pClass) {
            continue;
        }
        const std::string strMethod = Text(pRecord->m_strName);
        const bool bConstructor = strMethod == "<init>";
        const EngineCallback* pCallback =
            bConstructor ? nullptr : FindCallback(options.callbacks, strName, strMethod);
        // The function may belong to this class while some of its overloads don't, so each
        // prototype is checked by itself.
        for (uint32_t k = 0; k < pFunction->GetPrototypeCount(); ++k) {
            const ODFunctionPrototype* pPrototype = pFunction->GetPrototype(k);
            if (pPrototype->m_pClass != nullptr && pPrototype->m_pClass != pClass) {
                continue;
            }
            // A constructor is shown under GetName, while the heading uses the full name from
            // GetFullName.
            MethodLine line{strMethod,
                            Signature(strMethod, pPrototype,
                                      bConstructor ? Text(pClass->GetName()) : "", false)};
            if (bConstructor) {
                constructors.push_back(line);
            } else if (pCallback != nullptr) {
                // `called` and `calledWhen` are parallel: entry i of one belongs to entry i of the
                // other, so push to both together. A method listed here is kept out of `methods`
                // and therefore gets the callback text, not a note.
                called.push_back(line);
                calledWhen.push_back(pCallback);
            } else {
                methods.push_back(line);
            }
        }
    }
    // Callbacks the engine asks for by name on a class that declares no
    // method of that name (a script class provides it).
    for (const EngineCallback& callback : options.callbacks) {
        if (strName != callback.pszClass) {
            continue;
        }
        // The search covers `called` as it grows, so declared overloads suppress the placeholder
        // and a repeated table row adds only one.
        const bool bListed = std::any_of(called.begin(), called.end(), [&](const MethodLine& line) {
            return line.strName == callback.pszMethod;
        });
        if (!bListed) {
            // No prototype was found for this name, so the arguments are shown as "(...)".
            called.push_back({callback.pszMethod, std::string(callback.pszMethod) + "(...)"});
            calledWhen.push_back(&callback);
        }
    }

    const std::vector<std::string> members = InstanceMembers(pContext, pClass);

    if (!called.empty()) {
        out += "\nCalled by the engine (a script class derived from " + Code(strName) +
               " overrides them):\n\n";
        for (size_t i = 0; i < called.size(); ++i) {
            out += "- " + Code(called[i].strSignature) + ": " + calledWhen[i]->pszWhen + "\n";
        }
    }
    if (!constructors.empty()) {
        out += "\nConstructors:\n\n";
        for (const MethodLine& line : constructors) {
            out += "- " + Code(line.strSignature) + "\n";
        }
    }
    if (!constants.empty()) {
        out += "\nConstants:\n\n| name | type | value |\n|---|---|---|\n";
        for (const auto& [strConstant, typeValue] : constants) {
            out += "| " + Code(strConstant) + " | " + Cell(typeValue.first) + " | " +
                   Cell(typeValue.second) + " |\n";
        }
    }
    if (!values.empty()) {
        out += "\nStatic members:\n\n| name | type | value |\n|---|---|---|\n";
        for (const auto& [strValue, typeValue] : values) {
            out += "| " + Code(strValue) + " | " + Cell(typeValue.first) + " | " +
                   Cell(typeValue.second) + " |\n";
        }
    }
    if (!members.empty()) {
        out += "\nMembers:\n\n";
        for (const std::string& line : members) {
            out += "- " + Code(line) + "\n";
        }
    }
    if (!statics.empty()) {
        out += "\nStatic functions:\n\n";
        for (const MethodLine& line : statics) {
            out += MethodItem(options.notes, strName, line);
        }
    }
    if (!methods.empty()) {
        out += "\nMethods:\n\n";
        for (const MethodLine& line : methods) {
            out += MethodItem(options.notes, strName, line);
        }
    }
    if (!nested.empty()) {
        out += "\nNested classes:";
        // The link text and anchor use the full name, as the nested entry's heading does. The
        // anchor needs no file name because the nested entry is part of the same returned text.
        for (size_t i = 0; i < nested.size(); ++i) {
            const std::string strNested = ClassName(nested[i]);
            out += (i == 0 ? " [" : ", [") + Code(strNested) + "](#" + Anchor(strNested) + ")";
        }
        out += "\n";
    }
    for (ODClass* pNested : nested) {
        // Callbacks and notes are passed on because their tables use full names, such as
        // "ButtonSprite.Listener", which match only in the nested call. The group text is replaced
        // by the name of the enclosing class.
        DescribeOptions nestedOptions;
        nestedOptions.callbacks = options.callbacks;
        nestedOptions.notes = options.notes;
        nestedOptions.strGroup = "nested in " + Code(strName);
        // The blank line separates the nested heading from the text before it.
        out += "\n";
        out += DescribeClass(pContext, pNested, nestedOptions);
    }
    return out;
}

}  // namespace ScriptReference
