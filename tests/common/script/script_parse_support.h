// The parse context of the source parser's tests and fuzz targets (a script
// machine's), an error sink that collects messages, and a text form of token
// trees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/od_script.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"

namespace ScriptTest {

// A script machine with its built-in classes whose parse context parses
// and evaluates texts, as the machine's own parse context does.
class ParseMachine {
public:
    ParseMachine() : m_pVM(new Ondrel::ODVirtualMachine) { m_pVM->Initialize(0); }
    ~ParseMachine() { delete m_pVM; }
    ParseMachine(const ParseMachine&) = delete;
    ParseMachine& operator=(const ParseMachine&) = delete;

    Ondrel::ODContext& Context() { return *m_pVM->GetParseContext(); }
    Ondrel::ODVirtualMachine* Machine() const { return m_pVM; }

private:
    Ondrel::ODVirtualMachine* m_pVM;
};

// Collects every reported error message as UTF-8 text.
class CollectingSink : public SSystem::SParserErrorInterface {
public:
    void ReportError(SSystem::SStringParser* pParser, const char16_t* pwszMessage) override {
        SSystem::SString str(pwszMessage);
        SSystem::SArray<uint8_t> bytes;
        const uint8_t* p = str.ToAnsi(bytes);
        m_messages.emplace_back(p != nullptr ? reinterpret_cast<const char*>(p) : "");
        m_positions.push_back(pParser != nullptr ? pParser->GetIndex() : 0);
    }
    std::vector<std::string> m_messages;
    std::vector<uint32_t> m_positions;
};

// The tokens of a group as text, separated by blanks: a symbol as its
// name, a keyword as "kw:" and its text, an operator as "op:" and its text,
// a statement marker as "$", a literal as "lit:" and its value's text (a
// String's in double quotes), a group as its brackets around its tokens and
// an imported script as "{script name: ...}".
inline std::string TokenText(Ondrel::ODParenthesis* pGroup) {
    using namespace Ondrel;
    std::string text;
    auto utf8 = [](const SSystem::SString& str) {
        SSystem::SArray<uint8_t> bytes;
        const uint8_t* p = str.ToAnsi(bytes);
        return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    };
    for (uint32_t i = 0; i < pGroup->GetCount(); ++i) {
        ODCode* pCode = pGroup->GetAt(i);
        if (!text.empty()) {
            text += ' ';
        }
        switch (pCode->m_type) {
            case ODCode::codeSymbol:
                text += utf8(static_cast<ODCodeSymbol*>(pCode)->m_strName);
                break;
            case ODCode::codeControl: {
                int32_t id = static_cast<ODCodeControl*>(pCode)->m_idKeyword;
                text += id == keywordStatementMarker
                            ? std::string("$")
                            : "kw:" + utf8(SSystem::SString(odKeywordText(id)));
                break;
            }
            case ODCode::codeOperator:
                text += "op:" + utf8(SSystem::SString(odOperatorText(
                                    static_cast<ODCodeOperator*>(pCode)->m_idOperator)));
                break;
            case ODCode::codeLiteral: {
                ODObject* pValue = static_cast<ODCodeLiteral*>(pCode)->m_pValue;
                SSystem::SString str;
                pValue->ToString(str);
                text += pValue->IsString() ? "lit:\"" + utf8(str) + "\"" : "lit:" + utf8(str);
                break;
            }
            case ODCode::codeParenthesis: {
                auto* pChild = static_cast<ODParenthesis*>(pCode);
                if (auto* pScript = vslDynamicCast<ODScript>(pChild)) {
                    text +=
                        "{script " + utf8(pScript->m_strFileName) + ": " + TokenText(pChild) + "}";
                    break;
                }
                static const char* kOpen[] = {"(", "[", "{"};
                static const char* kClose[] = {")", "]", "}"};
                int32_t b = pChild->m_bracket;
                std::string inner = TokenText(pChild);
                text += std::string(kOpen[b]) + inner + kClose[b];
                break;
            }
            default:
                text += "?";
                break;
        }
    }
    return text;
}

}  // namespace ScriptTest
