// "StringParser": the text cursor for scripts, and the string-parsing group.
#include "common/script/library/od_string_parser_class.h"

#include <cstdint>
#include <vector>

#include "common/base/vsl_object.h"
#include "common/script/od_arg_list.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/od_string.h"
#include "common/script/library/od_usage_matcher_class.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_array.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "common/system/s_string_parser.h"
#include "common/system/s_text_encoding.h"

// Gives scripts a text cursor over either a text of its own or a String object it stays attached
// to. Each script call enters a native through the table near the end; member natives find the
// parser with ThisParser, which goes through GetParser, so an attached String that has changed is
// picked up before the text is touched. m_pAttached and m_parser are the shared state: while a
// String is attached, m_parser reads that String's buffer and the object holds a reference to it.
// The group function at the end installs the parser accessor, then registers this class and the
// usage matcher.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODStringParser, "Ondrel::ODStringParser", Ondrel::ODObject)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODStringParserClass, "Ondrel::ODStringParserClass", Ondrel::ODClass)

namespace Ondrel {

using SSystem::SString;
using SSystem::SStringParser;
using SArgList = ODContext::SArgList;

namespace {

// Passed to ThrowError as the exception class for null arguments; calls that leave it out get
// ThrowError's own default class.
constexpr const char16_t* kParserNullPointerClass = u"NullPointerException";

// The String behind an object (through references), or null.
ODString* AsString(ODObject* pObject) {
    if (pObject == nullptr) {
        return nullptr;
    }
    // The object itself is tried before what it refers to, so a plain String is found without a
    // Dereference and a reference to one on the second try. The result is borrowed: no reference
    // is added, so a caller that keeps it must add one, as AttachString does.
    auto* pString = vslDynamicCast<ODString>(pObject);
    if (pString == nullptr) {
        pString = vslDynamicCast<ODString>(pObject->Dereference());
    }
    return pString;
}

// Same two-step lookup as AsString, for parsers. Null means that neither the object nor its target
// is a parser, and no exception is raised here; ThisParser and InitFromParser choose the message
// themselves.
ODStringParser* AsParser(ODObject* pObject) {
    if (pObject == nullptr) {
        return nullptr;
    }
    auto* pParser = vslDynamicCast<ODStringParser>(pObject);
    if (pParser == nullptr) {
        pParser = vslDynamicCast<ODStringParser>(pObject->Dereference());
    }
    return pParser;
}

// Releases by way of the context when there is one and directly otherwise. ReleaseAttached calls
// this without looking whether a String was attached, so pObject is null for a parser with its own
// text.
void ReleaseThrough(ODContext* pContext, ODObject* pObject) {
    if (pContext != nullptr) {
        pContext->ReleaseObject(pObject);
    } else {
        ODObject::Release(pObject);
    }
}

}  // namespace

// --- ODStringParser ---

ODStringParser::ODStringParser(ODClass* pClass) : ODObject(pClass, typeOther) {}

// No context is at hand during destruction, so the reference goes through the static Release and
// not through ReleaseAttached.
ODStringParser::~ODStringParser() {
    ODObject::Release(m_pAttached);
    m_pAttached = nullptr;
}

// The way to reach m_parser whenever its text is about to be read. Code that uses m_parser
// directly skips the check below, which is right only where the text is being replaced or was
// synchronised just before.
SStringParser& ODStringParser::GetParser() {
    if (m_pAttached != nullptr) {
        // The String may have been changed since the last operation: its
        // buffer moved or its length changed. Take it as it is now.
        const SString& str = m_pAttached->GetValue();
        // Only the address and the length are compared. A change made in place with the same
        // length needs no new attachment, because the parser already reads that very buffer.
        if (m_parser.GetTextBuffer() != str.GetBuffer() ||
            m_parser.GetTextLength() != str.GetLength()) {
            // Cursor and mark are saved first because attaching the buffer starts the parser over
            // on it.
            const uint32_t nCursor = m_parser.GetIndex();
            const uint32_t nMark = m_parser.GetMark();
            m_parser.AttachBuffer(str.GetBuffer(), static_cast<int>(str.GetLength()));
            // MarkIndex takes the position the cursor is at, so the mark has to be restored first
            // and the cursor last. With cursor 12 and mark 5: seek to 5, mark, seek to 12. In the
            // other order the cursor would be left at 5.
            m_parser.SeekIndex(nMark);
            m_parser.MarkIndex();
            m_parser.SeekIndex(nCursor);
        }
    }
    return m_parser;
}

// The field is cleared before the release, so anything that runs because of the release already
// finds this parser without a String. m_parser is not touched here and may still point into the
// old String's buffer; each caller must give it another text or empty it.
void ODStringParser::ReleaseAttached(ODContext* pContext) {
    ODString* pOld = m_pAttached;
    m_pAttached = nullptr;
    ReleaseThrough(pContext, pOld);
}

void ODStringParser::AttachString(ODContext* pContext, ODString* pString) {
    // The new reference is taken before the old one is dropped. When the same String is attached
    // again, the other order could free it in between and leave pString dangling.
    ODObject::AddRef(pString);
    ReleaseAttached(pContext);
    m_pAttached = pString;
    const SString& str = pString->GetValue();
    m_parser.AttachBuffer(str.GetBuffer(), static_cast<int>(str.GetLength()));
}

// Leaves the parser with a text of its own, no longer following a String. strText must not be the
// value inside the attached String, since that String is let go before the text is taken;
// InitFromString and Assign both pass a local copy.
void ODStringParser::SetText(ODContext* pContext, const SString& strText) {
    ReleaseAttached(pContext);
    m_parser.SetText(strText);
}

// The parser lets go of the buffer before the String that owns it is released, so m_parser never
// points at freed text here.
void ODStringParser::Clear(ODContext* pContext) {
    m_parser.Release();
    ReleaseAttached(pContext);
}

const char16_t* ODStringParser::GetTypeName() {
    return u"StringParser";
}

// Matches this one name only and does not ask the base class. The object comes back without an
// added reference, and a null name gives null.
ODObject* ODStringParser::InstanceOfName(const char16_t* pwszName) {
    return pwszName != nullptr && SSystem::vslCompareText(pwszName, u"StringParser") == 0 ? this
                                                                                          : nullptr;
}

// Depends on the whole text and not on the cursor: a parser that has read to its end is still
// true, and only an empty text is false.
bool ODStringParser::IsTrue() {
    return GetParser().GetTextLength() != 0;
}

// Gives the text from index 0, whatever the cursor is. Equals and Assign see another parser
// through this method, so its position plays no part there either.
bool ODStringParser::ToString(SString& strText) {
    strText = GetParser().GetTextPart(0);
    return true;
}

// Compares the whole text with the other object's string form, so a parser can equal a String or
// any other object that converts to the same units. Cursor and mark are ignored. An object that
// can't be converted is unequal, with no exception raised here.
bool ODStringParser::Equals(ODObject* pOther) {
    SString strOther;
    if (pOther == nullptr || !pOther->ToString(strOther)) {
        return false;
    }
    SStringParser& parser = GetParser();
    const uint32_t n = parser.GetTextLength();
    // Equal lengths are what keep pOtherText[i] in range in the loop. Counting units instead of
    // stopping at a zero also lets texts with embedded zero units compare in full.
    if (strOther.GetLength() != n) {
        return false;
    }
    const char16_t* pText = parser.GetTextBuffer();
    const char16_t* pOtherText = strOther.GetText();
    for (uint32_t i = 0; i < n; ++i) {
        if (pText[i] != pOtherText[i]) {
            return false;
        }
    }
    return true;
}

void ODStringParser::Dump(SSystem::SOutputStream* pStream, int32_t, const char16_t*) {
    if (pStream == nullptr) {
        return;
    }
    SStringParser& parser = GetParser();
    SString strText(u"\"");
    strText.Append(parser.GetTextPart(0));
    strText.AppendText(u"\", index=");
    SString strIndex;
    // The digits are produced by hand, lowest first. The largest 32-bit index, 4294967295, has 10
    // digits, so 16 places are enough.
    uint32_t nIndex = parser.GetIndex();
    char16_t aDigits[16];
    int nDigits = 0;
    // The test comes after the body so that index 0 still gives one digit. For 305 the array
    // becomes 5, 0, 3, and the loop after it appends from the end, giving 305.
    do {
        aDigits[nDigits++] = static_cast<char16_t>(u'0' + nIndex % 10);
        nIndex /= 10;
    } while (nIndex != 0);
    while (nDigits > 0) {
        strText.AppendChar(aDigits[--nDigits]);
    }
    pStream->WriteText(strText.GetText(), strText.GetLength(), 1);
}

// Text and attached String go first, then the fields the base object keeps.
void ODStringParser::Reset(ODContext* pContext) {
    Clear(pContext);
    ResetFields();
}

// The copy belongs to the same class and has a cursor of its own. An attached parser yields a copy
// attached to the same String, with its own reference, so later changes to that String show in
// both; otherwise the parser's state is copied. GetParser runs before the branch so that the
// position is taken from an up-to-date parser.
ODObject* ODStringParser::Duplicate(ODContext* pContext) {
    auto* pCopy = new ODStringParser(m_pClass);
    SStringParser& parser = GetParser();
    if (m_pAttached != nullptr) {
        pCopy->AttachString(pContext, m_pAttached);
        // Attaching starts the copy on the buffer anew, so the position can be set only after it.
        pCopy->m_parser.SeekIndex(parser.GetIndex());
    } else {
        pCopy->m_parser.CopyState(parser);
    }
    return pCopy;
}

// Assigning a String attaches it, so the parser follows later changes to that String, while
// constructing from a String takes a copy of its text. Any other object is converted with ToString
// and kept as the parser's own text. One that is null or can't be converted raises an error and
// gives null.
ODObject* ODStringParser::Assign(ODContext* pContext, ODObject* pRight) {
    ReleaseAttached(pContext);
    if (ODString* pString = AsString(pRight)) {
        AttachString(pContext, pString);
    } else {
        SString strText;
        if (pRight == nullptr || !pRight->ToString(strText)) {
            pContext->ThrowError(u"文字列へ変換できません");
            return nullptr;
        }
        SetText(pContext, strText);
    }
    // The result is handed out as a counted reference, so the parser adds one for itself before
    // returning.
    ODObject::AddRef(this);
    return this;
}

// Lets other script classes use the parser inside a script object; odAddStringParsingClasses
// installs it. The pointer leads into the object, so it is good only while the object lives, and
// it is synchronised with an attached String only at the moment of the call. An object that isn't
// a parser gives null without an exception.
SSystem::SStringParser* odStringParserAccess(ODContext*, ODObject* pObject) {
    ODStringParser* pParser = AsParser(pObject);
    return pParser != nullptr ? &pParser->GetParser() : nullptr;
}

// --- natives ---

namespace {

// The parser behind this (synchronised), or null after raising the
// this-check message unless an exception is pending. A null name stands
// for the constructors.
SStringParser* ThisParser(ODContext* pContext, ODObject* pThis, const char16_t* pwszName,
                          ODStringParser** ppObject = nullptr) {
    ODStringParser* pParser = AsParser(pThis);
    if (pParser == nullptr) {
        // An exception already pending is the earlier cause and must not be replaced by this
        // message. In either case the caller returns null at once, with an exception pending.
        if (pContext->GetException() == nullptr) {
            SString strMessage;
            if (pwszName == nullptr) {
                strMessage = u"StringParser 構築関数の this が StringParser ではありません";
            } else {
                strMessage = u"StringParser.";
                strMessage += pwszName;
                strMessage += u" 関数の this が StringParser ではありません";
            }
            pContext->ThrowError(strMessage.GetText());
        }
        return nullptr;
    }
    if (ppObject != nullptr) {
        *ppObject = pParser;
    }
    // Going through GetParser here is what makes the natives see the attached String as it is now.
    // Natives that take ppObject and then use m_parser directly rely on this call as well.
    return &pParser->GetParser();
}

// pwszName is the script name without the class, so "attachString" gives a message that starts
// with "StringParser.attachString".
void RaiseNullArgument(ODContext* pContext, const char16_t* pwszName) {
    SString strMessage(u"StringParser.");
    strMessage += pwszName;
    strMessage += u" 関数の引数が null です";
    pContext->ThrowError(strMessage.GetText(), kParserNullPointerClass);
}

// The value is made 64 bits wide, so an unsigned 32-bit length or index never turns negative:
// 0xFFFFFFFF arrives as 4294967295.
ODObject* NewInt(ODContext* pContext, int64_t nValue) {
    return pContext->NewInteger(nValue, ODInteger::widthS64);
}

// A new String whose text the reader writes straight into its buffer (no
// second copy of what was read).
template <typename Reader>
ODObject* NewStringRead(ODContext* pContext, Reader read) {
    // The String is created empty and filled afterwards. This works only because nothing else
    // holds the new object yet.
    ODObject* pResult = pContext->NewString(SString());
    if (auto* pString = vslDynamicCast<ODString>(pResult)) {
        // The reader moves the cursor, so it must run exactly once; each branch calls it one time.
        // Values it stores through its captures, such as a closing character, are therefore set
        // when this function returns.
        read(pString->m_strValue);
    } else {
        SString strText;
        read(strText);
        // Reached when the new object is not directly an ODString. The empty one is given back
        // before a second is made from the text that was read, or its reference would be lost.
        pContext->ReleaseObject(pResult);
        pResult = pContext->NewString(strText);
    }
    return pResult;
}

// Keeps the low 16 bits as one UTF-16 unit: 0x10041 becomes 0x0041, and -1 becomes 0xFFFF. A
// missing argument gives 0.
char16_t CharArgument(const SArgList& args, int32_t nIndex) {
    return static_cast<char16_t>(args.GetInteger(nIndex, 0) & 0xFFFF);
}

// The flag bits go to the parser unchanged. A missing argument gives 0, which is the default
// written in the script declarations.
uint32_t FlagsArgument(const SArgList& args, int32_t nIndex) {
    return static_cast<uint32_t>(args.GetInteger(nIndex, 0));
}

// The argument's target when it is an object, else null.
ODObject* ObjectArgument(const SArgList& args, int32_t nIndex) {
    ODObject* pArgument = args.GetAt(nIndex);
    ODObject* pTarget = pArgument != nullptr ? pArgument->Dereference() : nullptr;
    return pTarget != nullptr && pTarget->IsObject() ? pTarget : nullptr;
}

// Sets element 0 of an optional out array to the value.
void SetOut(ODContext* pContext, const SArgList& args, int32_t nIndex, int64_t nValue) {
    // An argument left out, null or not an object is simply skipped, so natives can call this
    // without asking whether the script wanted the value.
    if (ODObject* pArray = ObjectArgument(args, nIndex)) {
        pArray->SetElementInteger(pContext, 0, nValue);
    }
}

// A text argument, or null pointer when it is missing or null (the
// separator texts, whose absence means "none").
const char16_t* OptionalText(const SArgList& args, int32_t nIndex, SString& strText) {
    ODObject* pArgument = args.GetAt(nIndex);
    // Tells "no text" from "empty text": null is returned only for a missing or null argument. The
    // caller must keep strText in scope for as long as it uses the pointer, as ParseList does with
    // strSeparators.
    if (pArgument == nullptr || pArgument->Dereference() == nullptr) {
        return nullptr;
    }
    return args.GetString(strText, nIndex, nullptr).GetText();
}

// --- construction and text ---

ODObject* InitFromString(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    ODStringParser* pObject = nullptr;
    // A null name selects the constructor wording of the this-check message.
    if (ThisParser(pContext, pThis, nullptr, &pObject) == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    SString strText;
    args.GetString(strText, 0, nullptr);
    // The text was copied into a local first, so the new parser has no tie to the argument:
    // changing that String later does not affect it. attachString is the call that makes the tie.
    pObject->SetText(pContext, strText);
    return nullptr;
}

// Copies the other parser's state. A missing argument, or one that isn't a parser, raises
// NullPointerException.
ODObject* InitFromParser(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    ODStringParser* pObject = nullptr;
    if (ThisParser(pContext, pThis, nullptr, &pObject) == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    ODStringParser* pSource = AsParser(args.GetAt(0));
    if (pSource == nullptr) {
        pContext->ThrowError(u"StringParser 構築関数の引数が null です", kParserNullPointerClass);
        return nullptr;
    }
    // Constructing from itself must stop here; going on would release the attached String that the
    // source is still reading.
    if (pSource == pObject) {
        return nullptr;
    }
    // A source reading a String gives a copy of that String's text.
    SStringParser& source = pSource->GetParser();
    // If both parsers are attached to the same String, the source's own reference keeps it alive
    // through this release, so the buffer is still there for CopyState. With m_pAttached now null,
    // GetParser will no longer put the String's buffer in place of the copied state.
    pObject->ReleaseAttached(pContext);
    pObject->m_parser.CopyState(source);
    return nullptr;
}

// Makes the parser read the String object itself, held by a reference until another text, another
// String or releaseString takes its place. An argument that is not a String is reported in the
// same way as a null one.
ODObject* AttachStringNative(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    ODStringParser* pObject = nullptr;
    if (ThisParser(pContext, pThis, u"attachString", &pObject) == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    ODString* pString = AsString(args.GetAt(0));
    if (pString == nullptr) {
        RaiseNullArgument(pContext, u"attachString");
        return nullptr;
    }
    pObject->AttachString(pContext, pString);
    return nullptr;
}

// Drops the text as well as the String: afterwards the parser is detached and empty, and it keeps
// no copy of what it was reading.
ODObject* ReleaseString(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODStringParser* pObject = nullptr;
    if (ThisParser(pContext, pThis, u"releaseString", &pObject) != nullptr) {
        pObject->Clear(pContext);
    }
    return nullptr;
}

// A file that can't be loaded is reported by the boolean result, with no exception raised here.
// Without a second argument the encoding is encodingUnknown, the same default as in the script
// declaration.
ODObject* LoadTextFile(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                       int32_t nArgCount) {
    ODStringParser* pObject = nullptr;
    if (ThisParser(pContext, pThis, u"loadTextFile", &pObject) == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    SString strPath;
    args.GetString(strPath, 0, nullptr);
    const int32_t nEncoding = args.GetInteger(1, SSystem::encodingUnknown);
    // The loaded text replaces what was read; a String no longer is.
    const bool bLoaded = pObject->m_parser.LoadFile(strPath.GetText(), nEncoding) == 0;
    // The String is released only after a successful load. After a failed one it stays attached,
    // and the next GetParser compares the parser with it again and re-attaches its buffer if they
    // differ.
    if (bLoaded) {
        pObject->ReleaseAttached(pContext);
    }
    return pContext->NewBoolean(bLoaded);
}

// Serves both readTextFile declarations in the table, the one for InputStream and the one for
// RandomAccessFile.
ODObject* ReadTextFile(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                       int32_t nArgCount) {
    ODStringParser* pObject = nullptr;
    if (ThisParser(pContext, pThis, u"readTextFile", &pObject) == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    // Both script types are reached through the file interface behind their native object, so
    // nothing here depends on which was passed. A missing object and one without that interface
    // end in the same error.
    auto* pFile = vslDynamicCast<SSystem::SFileInterface>(args.GetNativeObject(0));
    if (pFile == nullptr) {
        pContext->ThrowError(u"StringParser.readTextFile の引数が null です");
        return nullptr;
    }
    pObject->m_parser.LoadStream(pFile, args.GetInteger(1, SSystem::encodingUnknown));
    // The String is released after the load, when the parser has the new text and no longer needs
    // the String's buffer.
    pObject->ReleaseAttached(pContext);
    return pContext->NewBoolean(true);
}

ODObject* GetLength(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"getLength");
    return pParser != nullptr ? NewInt(pContext, pParser->GetTextLength()) : nullptr;
}

ODObject* GetIndex(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"getIndex");
    return pParser != nullptr ? NewInt(pContext, pParser->GetIndex()) : nullptr;
}

// The script gets back what the parser's own SeekIndex returns, not simply the index it asked for.
ODObject* SeekIndex(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                    int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"seekIndex");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    // Unsigned: a negative index is past the end.
    return NewInt(pContext, pParser->SeekIndex(static_cast<uint32_t>(args.GetInteger(0, 0))));
}

ODObject* IsIndexOverflow(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"isIndexOverflow");
    return pParser != nullptr ? pContext->NewBoolean(pParser->IsEnd()) : nullptr;
}

ODObject* SeekString(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                     int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"seekString");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    SString strText;
    args.GetString(strText, 0, nullptr);
    return pContext->NewBoolean(pParser->SeekText(strText.GetText()));
}

ODObject* MarkIndex(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (SStringParser* pParser = ThisParser(pContext, pThis, u"markIndex")) {
        pParser->MarkIndex();
    }
    return nullptr;
}

ODObject* SeekToMark(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (SStringParser* pParser = ThisParser(pContext, pThis, u"seekToMark")) {
        pParser->SeekToMark();
    }
    return nullptr;
}

ODObject* ReleaseMark(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (SStringParser* pParser = ThisParser(pContext, pThis, u"releaseMark")) {
        pParser->SaveIndex();
    }
    return nullptr;
}

// The part is named by a start index and a count and does not depend on the cursor. A missing
// count becomes -1, as in the script declaration.
ODObject* SubString(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                    int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"subString");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    return pContext->NewString(
        pParser->GetTextPart(static_cast<uint32_t>(args.GetInteger(0, 0)), args.GetInteger(1, -1)));
}

ODObject* SubStringFromMark(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"subStringFromMark");
    return pParser != nullptr ? pContext->NewString(pParser->SubStringFromMark()) : nullptr;
}

ODObject* SubStringFrom(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                        int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"subStringFrom");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    return pContext->NewString(
        pParser->SubStringFrom(static_cast<uint32_t>(args.GetInteger(0, 0))));
}

// Gives two results: the line number as the return value and, if the script passed an array, the
// index where that line starts in its element 0.
ODObject* GetLineNumberOf(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"getLineNumberOf");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    // Starts at 0 so that SetOut has a defined value to store whatever the call does.
    uint32_t nLineStart = 0;
    const uint32_t nLine =
        pParser->GetLineNumberOf(static_cast<uint32_t>(args.GetInteger(0, 0)), &nLineStart);
    SetOut(pContext, args, 1, nLineStart);
    return NewInt(pContext, nLine);
}

ODObject* CurrentCharacter(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"currentCharacter");
    return pParser != nullptr ? NewInt(pContext, pParser->PeekChar()) : nullptr;
}

// Looks at a unit relative to the cursor without moving it. Negative offsets look back, and a
// position outside the text gives 0.
ODObject* OffsetAt(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                   int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"offsetAt");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    // Unsigned: a position before the start is past the end too.
    const uint32_t nAt = pParser->GetIndex() + static_cast<uint32_t>(args.GetInteger(0, 0));
    // Unsigned wrap makes one comparison cover both ends. With the cursor at 5, offset -2 wraps
    // round to 3, a valid position, while offset -6 gives 0xFFFFFFFF, which is not below the
    // length and so yields 0.
    return NewInt(pContext, nAt < pParser->GetTextLength() ? pParser->GetTextBuffer()[nAt] : 0);
}

// Counts the space and every control unit below it, so tab, line feed and 0 are spaces, but the
// ideographic space U+3000 is not. A missing argument reads as 0 and gives true. Like the other
// two static tests it ignores this and needs no parser.
ODObject* IsCharacterSpace(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                           int32_t nArgCount) {
    SArgList args(ppArgs, nArgCount);
    return pContext->NewBoolean(CharArgument(args, 0) <= 0x20);
}

ODObject* IsPunctuation(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                        int32_t nArgCount) {
    SArgList args(ppArgs, nArgCount);
    return pContext->NewBoolean(SSystem::vslIsPunctuation(CharArgument(args, 0)));
}

ODObject* IsSpecialMark(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                        int32_t nArgCount) {
    SArgList args(ppArgs, nArgCount);
    return pContext->NewBoolean(SSystem::vslIsSpecialMark(CharArgument(args, 0)));
}

ODObject* PassSpace(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"passSpace");
    return pParser != nullptr ? pContext->NewBoolean(pParser->PassSpace()) : nullptr;
}

ODObject* SeekToNextLine(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"seekToNextLine");
    return pParser != nullptr ? NewInt(pContext, pParser->SeekToNextLine()) : nullptr;
}

ODObject* PassString(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (SStringParser* pParser = ThisParser(pContext, pThis, u"passString")) {
        pParser->PassString();
    }
    return nullptr;
}

// This and the other pass members move the cursor over the same constructs that the matching get
// members read, without building a String. A failed this-check leaves the exception pending and
// returns null, which is also the normal result here.
ODObject* PassEnclosedString(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    if (SStringParser* pParser = ThisParser(pContext, pThis, u"passEnclosedString")) {
        SArgList args(ppArgs, nArgCount);
        pParser->PassEnclosedString(CharArgument(args, 0), FlagsArgument(args, 1));
    }
    return nullptr;
}

ODObject* PassToken(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"passToken");
    return pParser != nullptr ? NewInt(pContext, pParser->PassToken()) : nullptr;
}

ODObject* PassExpressionTerm(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    if (SStringParser* pParser = ThisParser(pContext, pThis, u"passExpressionTerm")) {
        SArgList args(ppArgs, nArgCount);
        pParser->PassExpressionTerm(FlagsArgument(args, 0));
    }
    return nullptr;
}

// The closers come as a String of characters, where passEnclosedString takes a single one. The
// local copy has to live until the parser call is over, since only its text pointer is passed on.
ODObject* PassExpression(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    if (SStringParser* pParser = ThisParser(pContext, pThis, u"passExpression")) {
        SArgList args(ppArgs, nArgCount);
        SString strClosers;
        args.GetString(strClosers, 0, nullptr);
        pParser->PassExpression(strClosers.GetText(), FlagsArgument(args, 1));
    }
    return nullptr;
}

ODObject* GetCharacter(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"getCharacter");
    return pParser != nullptr ? NewInt(pContext, pParser->NextChar()) : nullptr;
}

// Returns the line as a new String and puts the parser's return code into element 0 of the
// optional array.
ODObject* GetLine(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                  int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"getLine");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    uint32_t nCode = 0;
    ODObject* pLine =
        NewStringRead(pContext, [&](SString& str) { nCode = pParser->ReadLine(str); });
    // Must follow NewStringRead, because the reader sets nCode; before it the array would get the
    // initial 0.
    SetOut(pContext, args, 0, nCode);
    return pLine;
}

ODObject* GetString(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"getString");
    if (pParser == nullptr) {
        return nullptr;
    }
    return NewStringRead(pContext, [&](SString& str) { pParser->ReadWord(str); });
}

// The closer and the flags are read from the arguments inside the reader. The character that
// ReadEnclosedString returns goes to element 0 of the third argument, so a script can find out how
// the text ended.
ODObject* GetEnclosedString(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"getEnclosedString");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    char16_t wchClosed = 0;
    ODObject* pText = NewStringRead(pContext, [&](SString& str) {
        wchClosed = pParser->ReadEnclosedString(str, CharArgument(args, 0), FlagsArgument(args, 1));
    });
    SetOut(pContext, args, 2, wchClosed);
    return pText;
}

// The token's text is the result and its kind goes to the optional array, as one of the token
// constants defined on the class.
ODObject* GetToken(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                   int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"getToken");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    int nKind = SStringParser::tokenInvalid;
    ODObject* pToken =
        NewStringRead(pContext, [&](SString& str) { nKind = pParser->ReadToken(str); });
    SetOut(pContext, args, 0, nKind);
    return pToken;
}

ODObject* GetStringTerm(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                        int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"getStringTerm");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    return NewStringRead(
        pContext, [&](SString& str) { pParser->ReadStringTerm(str, FlagsArgument(args, 0)); });
}

// Builds a String from one term, while getExpression below also takes closers and reports the
// character it ended on.
ODObject* GetExpressionTerm(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"getExpressionTerm");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    return NewStringRead(
        pContext, [&](SString& str) { pParser->ReadExpressionTerm(str, FlagsArgument(args, 0)); });
}

ODObject* GetExpression(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                        int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"getExpression");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    // Declared outside the reader because the reader uses its text pointer when NewStringRead runs
    // it.
    SString strClosers;
    args.GetString(strClosers, 0, nullptr);
    char16_t wchClosed = 0;
    ODObject* pText = NewStringRead(pContext, [&](SString& str) {
        wchClosed = pParser->ReadExpression(str, strClosers.GetText(), FlagsArgument(args, 1));
    });
    SetOut(pContext, args, 2, wchClosed);
    return pText;
}

// The result is a character code rather than a boolean, so a script that offers several characters
// can learn which one was accepted.
ODObject* HasToComeChar(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                        int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"hasToComeChar");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    SString strNext;
    args.GetString(strNext, 0, nullptr);
    return NewInt(pContext, pParser->AcceptChar(strNext.GetText()));
}

ODObject* HasToComeString(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"hasToComeString");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    SString strNext;
    args.GetString(strNext, 0, nullptr);
    return pContext->NewBoolean(pParser->HasToComeString(strNext.GetText()));
}

ODObject* HasToComeNoCaseString(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"hasToComeNoCaseString");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    SString strNext;
    args.GetString(strNext, 0, nullptr);
    return pContext->NewBoolean(pParser->HasToComeNoCaseString(strNext.GetText()));
}

ODObject* HasToComeToken(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"hasToComeToken");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    SString strNext;
    args.GetString(strNext, 0, nullptr);
    return pContext->NewBoolean(pParser->AcceptToken(strNext.GetText()));
}

// Returns the parser's integer answer and not a boolean, so the script can compare it with the
// number constants of the class.
ODObject* IsNextNumber(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                       int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"isNextNumber");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    return NewInt(pContext, pParser->CheckNumber(FlagsArgument(args, 0)));
}

// The type argument goes to the parser as it is. The result is built as a 64-bit integer, in
// keeping with the declared long.
ODObject* NextInteger(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                      int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"nextInteger");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    return NewInt(pContext, pParser->ReadInteger(args.GetInteger(0, 0)));
}

// The floating-point counterpart of nextInteger, so its result is made with NewNumber.
ODObject* NextRealNumber(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"nextRealNumber");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    return pContext->NewNumber(pParser->ReadReal(args.GetInteger(0, 0)));
}

// --- number lists ---

enum ListKind { listInteger, listHex, listReal };

// Reads up to the asked count of numbers (never more than the units left,
// since each number takes at least one), stores them into the array and
// gives the count; the array is checked after the text was read.
ODObject* ParseList(ODContext* pContext, ODObject* pThis, ODObject** ppArgs, int32_t nArgCount,
                    ListKind kind, const char16_t* pwszName) {
    SStringParser* pParser = ThisParser(pContext, pThis, pwszName);
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    const int32_t nAsked = args.GetInteger(1, 0);
    // Relies on the cursor never being past the end of the text; otherwise this unsigned
    // difference would wrap to a huge count.
    const uint32_t nLeft = pParser->GetTextLength() - pParser->GetIndex();
    // The order of the tests matters: zero and negative counts are dealt with first, so the cast
    // to unsigned is exact. With 10 units, the cursor at 4 and 100 numbers asked for, nLeft is 6
    // and the count becomes 6; asking for -3 gives 0. This ties the buffer size to the text and
    // not to a number chosen by the script.
    const int nCount = nAsked <= 0                             ? 0
                       : static_cast<uint32_t>(nAsked) > nLeft ? static_cast<int>(nLeft)
                                                               : nAsked;
    uint32_t nFlags = 0;
    SString strSeparators;
    const char16_t* pSeparators = nullptr;
    // The hex form has no flags argument, so its separators are the third argument where the other
    // two forms have them fourth. These positions must agree with the declarations in the table.
    if (kind == listHex) {
        pSeparators = OptionalText(args, 2, strSeparators);
    } else {
        nFlags = FlagsArgument(args, 2);
        pSeparators = OptionalText(args, 3, strSeparators);
    }
    std::vector<int64_t> integers;
    std::vector<double> reals;
    int nRead = 0;
    if (kind == listReal) {
        // The extra element keeps data() pointing at real storage when the count is 0. The reader
        // is still told nCount, so it never counts on that element. Only the vector for the asked
        // kind is sized; the other stays empty.
        reals.resize(static_cast<size_t>(nCount) + 1);
        nRead = pParser->ReadRealArray(reals.data(), nCount, nFlags, pSeparators);
    } else {
        integers.resize(static_cast<size_t>(nCount) + 1);
        nRead = kind == listHex
                    ? pParser->ReadHexArray(integers.data(), nCount, pSeparators)
                    : pParser->ReadIntegerArray(integers.data(), nCount, nFlags, pSeparators);
    }
    // Looked up after the read, so a null array still leaves the cursor where the read put it.
    // Unlike the optional out arrays, this one is required.
    ODObject* pArray = args.GetAt(0) != nullptr ? args.GetAt(0)->Dereference() : nullptr;
    if (pArray == nullptr) {
        RaiseNullArgument(pContext, pwszName);
        return nullptr;
    }
    // Stores only what was really read. Elements of the script's array from nRead on keep their
    // old values, so the script has to go by the returned count.
    for (int i = 0; i < nRead; ++i) {
        if (kind == listReal) {
            pArray->SetElementNumber(pContext, i, reals[static_cast<size_t>(i)]);
        } else {
            pArray->SetElementInteger(pContext, i, integers[static_cast<size_t>(i)]);
        }
    }
    return NewInt(pContext, nRead);
}

ODObject* ParseIntegerArray(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    return ParseList(pContext, pThis, ppArgs, nArgCount, listInteger, u"parseIntegerArray");
}

ODObject* ParseHexIntegerArray(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    return ParseList(pContext, pThis, ppArgs, nArgCount, listHex, u"parseHexIntegerArray");
}

ODObject* ParseNumberArray(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    return ParseList(pContext, pThis, ppArgs, nArgCount, listReal, u"parseNumberArray");
}

// Fills the array with the fields from element 0 on, but returns the parser's own result and not
// the number of fields. The array is looked up only after the record has been read, as in
// ParseList.
ODObject* ParseCommaSeparatedValues(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                    int32_t nArgCount) {
    SStringParser* pParser = ThisParser(pContext, pThis, u"parseCommaSeparatedValues");
    if (pParser == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    SSystem::SObjectArray<SString> fields;
    const int nIrregular = pParser->ParseCommaSeparatedValues(fields);
    ODObject* pArray = args.GetAt(0) != nullptr ? args.GetAt(0)->Dereference() : nullptr;
    if (pArray == nullptr) {
        RaiseNullArgument(pContext, u"parseCommaSeparatedValues");
        return nullptr;
    }
    for (uint32_t i = 0; i < fields.GetLength(); ++i) {
        const SString* pField = fields.GetAt(i);
        // A null entry is stored as an empty text, so the later fields keep their column
        // positions.
        pArray->SetElementString(pContext, i, pField != nullptr ? pField->GetText() : u"");
    }
    return NewInt(pContext, nIrregular);
}

// --- the registration table ---

enum Kind : uint8_t { kindMember, kindConst, kindStatic };

// One script function: its name, its declaration as script text, and the native that carries it
// out. DefineMembers hands the texts on when it registers the entry.
struct Native {
    const char16_t* pwszName;
    // Null where the function gives the script no value, which includes the constructors.
    const char16_t* pwszReturn;
    // The parameter list in script syntax. The indexes that the native passes to SArgList must
    // follow this order, and the defaults written here should agree with the fallbacks in the
    // native.
    const char16_t* pwszArguments;
    // Chooses static or method registration, and for methods whether the const flag is set.
    Kind kind;
    PFN_OD_NATIVE pfnNative;
};

// An entry may share its name with another: the two constructors differ in argument type and have
// separate natives, while both readTextFile entries lead to the same one.
constexpr Native kNatives[] = {
    {u"<init>", nullptr, u"String value", kindMember, &InitFromString},
    {u"<init>", nullptr, u"StringParser value", kindMember, &InitFromParser},
    {u"attachString", nullptr, u"String str", kindMember, &AttachStringNative},
    {u"releaseString", nullptr, u"", kindMember, &ReleaseString},
    {u"loadTextFile", u"boolean", u"String sFilePath, int encoding = String.encodingUnknown",
     kindMember, &LoadTextFile},
    {u"readTextFile", u"boolean", u"InputStream is, int encoding = String.encodingUnknown",
     kindMember, &ReadTextFile},
    {u"readTextFile", u"boolean", u"RandomAccessFile raf, int encoding = String.encodingUnknown",
     kindMember, &ReadTextFile},
    {u"getLength", u"int", u"", kindConst, &GetLength},
    {u"getIndex", u"int", u"", kindConst, &GetIndex},
    {u"seekIndex", u"int", u"int index", kindMember, &SeekIndex},
    {u"isIndexOverflow", u"boolean", u"", kindConst, &IsIndexOverflow},
    {u"seekString", u"boolean", u"String str", kindMember, &SeekString},
    {u"markIndex", nullptr, u"", kindMember, &MarkIndex},
    {u"seekToMark", nullptr, u"", kindMember, &SeekToMark},
    {u"releaseMark", nullptr, u"", kindMember, &ReleaseMark},
    {u"subString", u"String", u"int iStart, int nCount = -1", kindMember, &SubString},
    {u"subStringFromMark", u"String", u"", kindMember, &SubStringFromMark},
    {u"subStringFrom", u"String", u"int iStart", kindMember, &SubStringFrom},
    {u"getLineNumberOf", u"int", u"int index, int[] pGetLineIndex = null", kindMember,
     &GetLineNumberOf},
    {u"currentCharacter", u"char", u"", kindMember, &CurrentCharacter},
    {u"offsetAt", u"char", u"int iOffset", kindMember, &OffsetAt},
    {u"isCharacterSpace", u"boolean", u"char c", kindStatic, &IsCharacterSpace},
    {u"isPunctuation", u"boolean", u"char c", kindStatic, &IsPunctuation},
    {u"isSpecialMark", u"boolean", u"char c", kindStatic, &IsSpecialMark},
    {u"passSpace", u"boolean", u"", kindMember, &PassSpace},
    {u"seekToNextLine", u"int", u"", kindMember, &SeekToNextLine},
    {u"passString", nullptr, u"", kindMember, &PassString},
    {u"passEnclosedString", nullptr, u"char chCloser, int nCtrlFlags = 0", kindMember,
     &PassEnclosedString},
    {u"passToken", u"int", u"", kindMember, &PassToken},
    {u"passExpressionTerm", nullptr, u"int nCtrlFlags = 0", kindMember, &PassExpressionTerm},
    {u"passExpression", nullptr, u"String strCloses, int nCtrlFlags = 0", kindMember,
     &PassExpression},
    {u"getCharacter", u"char", u"", kindMember, &GetCharacter},
    {u"getLine", u"String", u"int[] pRetCode = null", kindMember, &GetLine},
    {u"getString", u"String", u"", kindMember, &GetString},
    {u"getEnclosedString", u"String",
     u"char chCloser, int nCtrlFlags = 0, char[] pGetClosed = null", kindMember,
     &GetEnclosedString},
    {u"getToken", u"String", u"int[] pGetType = null", kindMember, &GetToken},
    {u"getStringTerm", u"String", u"int nCtrlFlags = 0", kindMember, &GetStringTerm},
    {u"getExpressionTerm", u"String", u"int nCtrlFlags = 0", kindMember, &GetExpressionTerm},
    {u"getExpression", u"String", u"String strCloses, int nCtrlFlags = 0, char[] pGetClosed = null",
     kindMember, &GetExpression},
    {u"hasToComeChar", u"char", u"String strNext", kindMember, &HasToComeChar},
    {u"hasToComeString", u"boolean", u"String strNext", kindMember, &HasToComeString},
    {u"hasToComeNoCaseString", u"boolean", u"String strNext", kindMember, &HasToComeNoCaseString},
    {u"hasToComeToken", u"boolean", u"String strNext", kindMember, &HasToComeToken},
    {u"isNextNumber", u"int", u"int nCtrlFlags = 0", kindMember, &IsNextNumber},
    {u"nextInteger", u"long", u"int type = StringParser.numberInteger", kindMember, &NextInteger},
    {u"nextRealNumber", u"double", u"int type = StringParser.numberDefault", kindMember,
     &NextRealNumber},
    {u"parseIntegerArray", u"int",
     u"long[] pNumbers, int nCount, int nCtrlFlags = 0, String strSeparator = null", kindMember,
     &ParseIntegerArray},
    {u"parseHexIntegerArray", u"int", u"long[] pNumbers, int nCount, String strSeparator = null",
     kindMember, &ParseHexIntegerArray},
    {u"parseNumberArray", u"int",
     u"double[] pNumbers, int nCount, int nCtrlFlags = 0, String strSeparator = null", kindMember,
     &ParseNumberArray},
    {u"parseCommaSeparatedValues", u"int", u"String[] aValues", kindMember,
     &ParseCommaSeparatedValues},
};
// Stops the build when an entry is added or lost without this count being changed too.
static_assert(sizeof(kNatives) / sizeof(kNatives[0]) == 50, "the class has 50 natives");

// A named integer that scripts read as a member of the class.
struct Constant {
    const char16_t* pwszName;
    int64_t nValue;
};

// The values are taken from SStringParser itself, so flags, kinds and types that a script passes
// or receives are the parser's own numbers and need no translation in the natives.
constexpr Constant kConstants[] = {
    {u"tokenInvalid", SStringParser::tokenInvalid},
    {u"tokenNormal", SStringParser::tokenNormal},
    {u"tokenPunctuation", SStringParser::tokenPunctuation},
    {u"tokenSpecialMark", SStringParser::tokenSpecialMark},
    {u"ctrlNoEscInQuote", SStringParser::ctrlNoEscInQuote},
    {u"ctrlNoEscInDQuote", SStringParser::ctrlNoEscInDQuote},
    {u"ctrlNoRadixPostfix", SStringParser::ctrlNoRadixPostfix},
    {u"ctrlCStyleNumber", SStringParser::ctrlCStyleNumber},
    {u"ctrlEscCSVInDQuote", SStringParser::ctrlEscCSVInDQuote},
    {u"numberInvalid", SStringParser::numberInvalid},
    {u"numberDefault", SStringParser::numberDefault},
    {u"numberInteger", SStringParser::numberInteger},
    {u"numberRadix2", SStringParser::numberRadix2},
    {u"numberRadix8", SStringParser::numberRadix8},
    {u"numberRadix10", SStringParser::numberRadix10},
    {u"numberRadix16", SStringParser::numberRadix16},
    {u"numberStyleOct", SStringParser::numberStyleOct},
    {u"numberStyleHex", SStringParser::numberStyleHex},
    {u"numberRadixMask", SStringParser::numberRadixMask},
    {u"numberFlagReal", SStringParser::numberFlagReal},
};

// Const member methods leave the parser unchanged.
constexpr uint32_t kConstMethod = 0x20;
// The attribute word of the constants: const.
constexpr uint32_t kParserConstAttribute = 0x400;

}  // namespace

// --- ODStringParserClass ---

ODStringParserClass::ODStringParserClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODStringParserClass::~ODStringParserClass() = default;

// Builds the script side of the class: base members first, then the prototype, the constants and
// the natives.
void ODStringParserClass::DefineMembers(ODContext* pContext) {
    ODClass::DefineMembers(pContext);
    auto* pPrototype = new ODStringParser(this);
    // A prototype may already be in place, for instance from the base call above. Its reference is
    // given back before the pointer is overwritten, or it would leak. The new object's first
    // reference passes to m_pPrototype, so none is added.
    if (m_pPrototype != nullptr) {
        pContext->ReleaseObject(m_pPrototype);
    }
    m_pPrototype = pPrototype;
    // Constants come before the natives, whose declarations name some of them as defaults, such as
    // StringParser.numberInteger.
    for (const Constant& constant : kConstants) {
        DefineMemberInteger(pContext, constant.pwszName, constant.nValue, kParserConstAttribute);
    }
    // One tracer serves all the declarations below, since each call receives its name, return type
    // and parameters as script text.
    SSystem::SParserErrorTracer tracer;
    for (const Native& native : kNatives) {
        // Static functions take no const flag. Methods get kConstMethod only when marked
        // kindConst; plain members get 0, even those that merely look at the text, such as
        // offsetAt.
        if (native.kind == kindStatic) {
            DefineNativeStaticFunction(pContext, &tracer, native.pwszName, native.pwszReturn,
                                       native.pwszArguments, nullptr, native.pfnNative, nullptr);
        } else {
            DefineNativeMethod(pContext, &tracer, native.pwszName, native.pwszReturn,
                               native.pwszArguments, nullptr, native.pfnNative, nullptr,
                               native.kind == kindConst ? kConstMethod : 0);
        }
    }
}

// --- the group ---

void odAddStringParserClasses(ODVirtualMachine* pVM, ODClass* pClassClass) {
    // Only the class object is made here. Its constants and natives are added when DefineMembers
    // is called on it.
    pVM->RegisterDeferredClass(new ODStringParserClass(pClassClass));
}

// The function for the whole string-parsing group. It sets the accessor before registering any
// class, so the accessor is in place before a script can create a parser.
void odAddStringParsingClasses(ODVirtualMachine* pVM, ODClass* pClassClass) {
    odSetStringParserAccess(&odStringParserAccess);
    odAddStringParserClasses(pVM, pClassClass);
    odAddUsageMatcherClasses(pVM, pClassClass);
}

// Takes no arguments and returns a pointer to a function of the same form as
// odAddStringParsingClasses, namely whatever RegisterClassGroup returns. Calling it only enters
// the function under groupStringParsing; the classes are made when that function is run with a
// virtual machine.
void (*odRegisterStringParsingClasses())(ODVirtualMachine*, ODClass*) {
    return ODVirtualMachine::RegisterClassGroup(ODVirtualMachine::groupStringParsing,
                                                &odAddStringParsingClasses);
}

}  // namespace Ondrel
