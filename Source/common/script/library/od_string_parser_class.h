// "StringParser": the system layer's text cursor for scripts. A parser owns
// its text, or reads a String it holds ("attachString", or assigning a
// String); it keeps a cursor and a mark and reads spaces, tokens, quoted
// texts, bracketed expressions, lines, numbers, number lists and CSV lines.
//
//   StringParser p = new StringParser("width = 0x1F, 12");
//   int[] kind = new int[1];
//   String name = p.getToken(kind);       // "width", kind[0] 0
//   p.hasToComeChar("=");                 // '='
//   long v = p.nextInteger(p.isNextNumber(StringParser.ctrlCStyleNumber));
//
// An attached String is read where it is: each operation takes the String's
// current text, so a String changed after it was attached is read as it now
// is, with the cursor and the mark kept within its length. Copying a parser
// that reads a String copies that text.
#pragma once

#include <cstdint>

#include "common/script/od_class.h"
#include "common/script/od_object.h"
#include "common/system/s_string.h"
#include "common/system/s_string_parser.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODString;
class ODVirtualMachine;

// One parser: its text cursor and the String it reads, if any. Type id 15.
class QGX_EXPORT ODStringParser : public ODObject {
    VSL_DECLARE_DYNAMIC(ODStringParser)
public:
    // No text, cursor and mark 0, no String.
    explicit ODStringParser(ODClass* pClass);
    // Lets go of the String.
    ~ODStringParser() override;

    // The cursor over the current text: with a String attached, its present
    // buffer and length, the cursor and the mark clamped to that length.
    SSystem::SStringParser& GetParser();
    // The String being read (borrowed), or null.
    ODString* GetAttached() const { return m_pAttached; }

    // Reads the String in place (held); cursor and mark 0.
    void AttachString(ODContext* pContext, ODString* pString);
    // The owned text becomes a copy; the String is let go; cursor and mark 0.
    void SetText(ODContext* pContext, const SSystem::SString& strText);
    // No text at all; the String is let go.
    void Clear(ODContext* pContext);
    // Lets go of the String only (null context: plain release).
    void ReleaseAttached(ODContext* pContext);

    const char16_t* GetTypeName() override;
    // This for "StringParser", else null.
    ODObject* InstanceOfName(const char16_t* pwszName) override;
    // True when there is text.
    bool IsTrue() override;
    // The whole text.
    bool ToString(SSystem::SString& strText) override;
    // The whole text equals the other's text (false without one).
    bool Equals(ODObject* pOther) override;
    // "<text>", index=<cursor> (UTF-8).
    void Dump(SSystem::SOutputStream* pStream, int32_t nDepth, const char16_t* pwszIndent) override;
    void Reset(ODContext* pContext) override;
    // A parser of the same class: the same String (cursor kept within it,
    // mark 0), or a copy of the owned text with the same cursor.
    ODObject* Duplicate(ODContext* pContext) override;
    // A String is attached; any other value's text becomes the owned text
    // ("文字列へ変換できません" without one). This parser with one more
    // reference.
    ODObject* Assign(ODContext* pContext, ODObject* pRight) override;

    SSystem::SStringParser m_parser;
    ODString* m_pAttached = nullptr;  // counted
};

// "StringParser": the token, control-flag and number-type constants and the
// 50 natives.
class QGX_EXPORT ODStringParserClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODStringParserClass)
public:
    ODStringParserClass(ODClass* pClassOfClass, const char16_t* pwszName = u"StringParser");
    ~ODStringParserClass() override;
    void DefineMembers(ODContext* pContext) override;
};

// The parser behind a StringParser object (dereferenced), synchronised with
// its String; null for any other object. This is the access procedure that
// the usage matcher reads parsers through.
QGX_EXPORT SSystem::SStringParser* odStringParserAccess(ODContext* pContext, ODObject* pObject);

// Adds "StringParser" to the machine.
QGX_EXPORT void odAddStringParserClasses(ODVirtualMachine* pVM, ODClass* pClassClass);
// The string-parsing group: "StringParser", then "UsageMatcher" (whose
// natives take StringParser arguments), and the usage matcher's parser
// access.
QGX_EXPORT void odAddStringParsingClasses(ODVirtualMachine* pVM, ODClass* pClassClass);
// Installs odAddStringParsingClasses as the machine's string-parsing group
// (flag 0x02) for every machine initialised after; returns the previous
// procedure.
QGX_EXPORT void (*odRegisterStringParsingClasses())(ODVirtualMachine*, ODClass*);

}  // namespace Ondrel
