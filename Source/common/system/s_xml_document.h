// SXMLDocument: the system layer's XML tree. One class is both the document
// and every node in it (document container, element, text, CDATA section,
// comment). Elements keep their attributes in a name-sorted map whose values
// cache their numeric readings. Reading and writing XML text are operations
// of the node as well (s_xml_document_io.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_sort_array.h"
#include "common/system/s_string.h"
#include "common/system/s_xml_arena.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

class SFileInterface;
class SOutputStream;
class SStringParser;

// One word of an enumeration or flag table; a table ends with a null name.
struct NamedValue {
    const char16_t* m_pwszName;
    int64_t m_nValue;
};

class QGX_EXPORT SXMLDocument : public SObject, public SParserErrorTracer {
    VSL_DECLARE_DYNAMIC(SXMLDocument)
public:
    enum NodeType : int32_t {
        nodeDocument = 0,
        nodeElement = 1,
        nodeText = 2,
        nodeCDATA = 3,
        nodeComment = 4,
    };

    // An attribute's text with its cached numeric readings.
    struct ATTRIBUTE_VALUE {
        enum : uint32_t {
            flagText = 1,
            flagInteger = 2,
            flagHex = 4,
            flagReal = 8,
        };
        uint32_t m_nFlags = flagText;
        int64_t m_nInteger = 0;
        uint64_t m_nHex = 0;
        double m_rReal = 0.0;
        SXMLText m_strText;
    };

    // One attribute: its name and its value, in one record.
    struct ATTRIBUTE_RECORD {
        SXMLText m_strName;
        ATTRIBUTE_VALUE* m_value = &m_storage;
        ATTRIBUTE_VALUE m_storage;
    };

    // The attributes of an element in ascending order of their names (UTF-16
    // units as unsigned values, case-sensitive, a prefix first). The records
    // and the array live in the element's arena.
    class AttributeMap {
    public:
        AttributeMap() = default;
        AttributeMap(const AttributeMap&) = delete;
        AttributeMap& operator=(const AttributeMap&) = delete;

        uint32_t GetLength() const { return m_nLength; }
        ATTRIBUTE_RECORD* GetAt(uint32_t i) const { return m_ppData[i]; }
        ATTRIBUTE_RECORD* operator[](uint32_t i) const { return m_ppData[i]; }
        ATTRIBUTE_RECORD* const* begin() const { return m_ppData; }
        ATTRIBUTE_RECORD* const* end() const { return m_ppData + m_nLength; }
        // Index of the attribute named pwszName, or -1.
        int32_t FindIndex(const char16_t* pwszName) const {
            bool bFound;
            int32_t i = Search(pwszName, bFound);
            return bFound ? i : -1;
        }
        ATTRIBUTE_VALUE* Lookup(const char16_t* pwszName) const {
            int32_t i = FindIndex(pwszName);
            return i >= 0 ? m_ppData[i]->m_value : nullptr;
        }

    private:
        friend class SXMLDocument;
        int32_t Search(const char16_t* pwszName, bool& bFound) const;

        ATTRIBUTE_RECORD** m_ppData = nullptr;
        uint32_t m_nLength = 0;
        uint32_t m_nCapacity = 0;
        ATTRIBUTE_RECORD* m_pFree = nullptr;  // removed records, for reuse
    };

    // Deepest element nesting that reading accepts.
    static constexpr uint32_t kMaxDepth = 512;
    // Most UTF-16 units that entity references may add during one read.
    static constexpr uint64_t kMaxEntityExpansion = 8u << 20;
    // Entity definitions of one read, with what is left of its expansion
    // allowance.
    class EntityMap : public SStrSortObjectArray<SString> {
    public:
        uint64_t m_nExpansionLeft = kMaxEntityExpansion;
        bool m_bExhausted = false;  // a reference was left unexpanded for lack of room
        bool m_bReported = false;   // that has been reported
    };

    SXMLDocument();
    SXMLDocument(const SXMLDocument& other);
    SXMLDocument& operator=(const SXMLDocument&) = delete;
    ~SXMLDocument() override;
    using SObject::operator new;
    // A node made on its own has room for its arena's first block after it.
    static void* operator new(size_t nSize) noexcept;
    // A node cut from an arena (the nodes of a read) gives its memory back
    // with the arena's last holder; any other goes back to the heap.
    static void operator delete(void* pBlock);
    static void operator delete(SXMLDocument* pNode, std::destroying_delete_t);

    // The copy constructor under its own name: a new deep copy.
    static SXMLDocument* SXMLDocumentCopy(const SXMLDocument& other) {
        return new SXMLDocument(other);
    }

    void ReleaseObject() override;
    const char16_t* GetName() const override;  // "xml parser"
    // The node's own error sink.
    SParserErrorInterface* GetErrorSink() { return this; }

    // --- node ---
    int32_t GetNodeType() const { return m_nNodeType; }
    void SetNodeType(int32_t nType) { m_nNodeType = nType; }
    const SString& GetTag() const { return m_strTag; }
    void SetTag(const char16_t* pwszTag);
    const SString& GetText() const {
        if (m_pTextBytes.load(std::memory_order_acquire) != nullptr) {
            DecodeTextBytes();
        }
        return m_strText;
    }
    // A long text read from UTF-8 bytes that are all ASCII, with no "&"
    // other than one of "&#": the bytes it was read from (kept with the
    // node's arena) while GetText has not yet made the units of them. True
    // with p and n set then; false otherwise.
    bool GetTextBytes(const uint8_t*& p, uint32_t& n) const {
        p = m_pTextBytes.load(std::memory_order_acquire);
        n = m_nTextBytes;
        return p != nullptr;
    }
    void SetText(const char16_t* pwszText);
    // Back to an empty document container.
    void RemoveAll();
    // Makes this node a deep copy of the other (node type, tag, text,
    // attributes and children); copying a node onto itself changes nothing.
    void Assign(const SXMLDocument& other);

    // --- attributes ---
    const AttributeMap& GetAttributes() const { return m_attributes; }
    const SString* FindAttribute(const char16_t* pwszName) const;
    SString GetAttribute(const char16_t* pwszName, const char16_t* pwszDefault = nullptr) const;
    int64_t GetAttributeInteger(const char16_t* pwszName, int64_t nDefault);
    uint64_t GetAttributeHex(const char16_t* pwszName, uint64_t nDefault);
    int64_t GetAttributeNumber(const char16_t* pwszName, int64_t nDefault) const;
    double GetAttributeReal(const char16_t* pwszName, double rDefault);
    int64_t GetAttributeEnum(const char16_t* pwszName, const NamedValue* pTable,
                             int64_t nDefault) const;
    uint64_t GetAttributeFlags(const char16_t* pwszName, const NamedValue* pTable) const;
    void SetAttribute(const char16_t* pwszName, const char16_t* pwszText);
    void SetAttributeInteger(const char16_t* pwszName, int64_t nValue);
    void SetAttributeHex(const char16_t* pwszName, uint64_t nValue);
    void SetAttributeReal(const char16_t* pwszName, double rValue);
    int SetAttributeEnum(const char16_t* pwszName, const NamedValue* pTable, int64_t nValue);
    int SetAttributeFlags(const char16_t* pwszName, const NamedValue* pTable, uint64_t nValue);
    void RemoveAttribute(const char16_t* pwszName);

    // --- children ---
    uint32_t GetChildCount() const { return m_children.GetLength(); }
    SObjectArray<SXMLDocument>& GetChildren() { return m_children; }
    int32_t FindChild(int32_t nType, const char16_t* pwszTag, uint32_t nStart = 0) const;
    SXMLDocument* GetChildElement(const char16_t* pwszTag) const;
    SXMLDocument* GetChildAt(uint32_t nIndex) const { return m_children.GetAt(nIndex); }
    const SString* FindTextContent() const;
    // The node whose text FindTextContent gives, or null.
    const SXMLDocument* FindTextNode() const;
    // The text content (first text or CDATA child) of the first child
    // element with the tag; null without such a child or text.
    const SString* GetChildText(const char16_t* pwszTag) const;
    SXMLDocument* GetOrCreateElement(const char16_t* pwszTag);
    SXMLDocument* AppendText(const char16_t* pwszText);
    // Appends a text node that takes over the string's buffer (every unit
    // of it, without a copy); the string is left empty.
    SXMLDocument* AppendText(SString&& strText);
    // Appends a node that the tree then owns; returns it.
    SXMLDocument* AppendChild(SXMLDocument* pChild);
    // Appends a new element with the tag and returns it (null when out of
    // memory). It is cut from this node's arena, as the nodes of a read
    // are, unless that arena lies in this node's own room.
    SXMLDocument* AppendElement(const char16_t* pwszTag);
    const SString* FindPathText(const char16_t* pwszPath) const;
    SString GetPathText(const char16_t* pwszPath, const char16_t* pwszDefault = nullptr) const;

    // --- reading (the sink null: this node's own) ---
    int LoadFile(const char16_t* pwszPath, SParserErrorInterface* pSink = nullptr);
    int Read(SFileInterface* pFile, SParserErrorInterface* pSink = nullptr);
    // Reads from bytes in memory, as Read does from a file's remaining bytes.
    int ReadBytes(const uint8_t* pBytes, uint32_t nBytes, SParserErrorInterface* pSink = nullptr);
    uint32_t ReadContent(SStringParser& parser, EntityMap& entities, SParserErrorInterface* pSink,
                         uint32_t nDepth);
    uint32_t ReadNode(SStringParser& parser, EntityMap& entities, SParserErrorInterface* pSink,
                      uint32_t nDepth = 0);
    uint32_t ReadAttributes(SStringParser& parser, EntityMap& entities,
                            SParserErrorInterface* pSink);
    uint32_t ReadMarkupDeclaration(SStringParser& parser, EntityMap& entities,
                                   SParserErrorInterface* pSink);
    static uint32_t ReadName(SString& strName, SStringParser& parser, SParserErrorInterface* pSink);
    static uint32_t ReadAttributeValue(SString& strValue, SStringParser& parser,
                                       EntityMap& entities, SParserErrorInterface* pSink);
    static void ExpandEntities(SString& strText, EntityMap& entities);

    // --- writing; 0, or 1 when the file could not be opened or took fewer
    // bytes than offered ---
    int SaveFile(const char16_t* pwszPath);
    int Write(SFileInterface* pFile);
    int ToString(SString& strOut) const;
    int WriteNode(SOutputStream* pStream, int32_t nDepth, int32_t nEncoding) const;
    int WriteChildren(SOutputStream* pStream, int32_t nDepth, int32_t nEncoding) const;
    static void EscapeText(SString& strOut, const SString& strText, int32_t nDepth);

private:
    class Writer;
    template <class Unit>
    struct Reading;
    void WriteNodeTo(Writer& writer, int32_t nDepth) const;
    // As ReadBytes; with ppKeep, *ppKeep is the block from
    // SXMLArena::TakeReadBlock that holds the bytes, and becomes null when the tree takes it.
    int ReadBytesKeeping(const uint8_t* pBytes, uint32_t nBytes, SParserErrorInterface* pSink,
                         void** ppKeep);
    void WriteChildrenTo(Writer& writer, int32_t nDepth) const;
    ATTRIBUTE_VALUE* FindValue(const char16_t* pwszName) const;
    // The record of the name, made when there is none (null when out of
    // memory or for a null name).
    ATTRIBUTE_VALUE* StoreValue(const char16_t* pwszName);
    // As StoreValue, with the value's text set to a copy of n units (a new
    // record, its name and its text in one block of the arena when they fit).
    ATTRIBUTE_VALUE* StoreValueText(const char16_t* pwszName, const char16_t* p, uint32_t n);
    // Where the name is or goes among the attributes (bFound: it is there).
    int32_t PlaceName(const char16_t* pwszName, bool& bFound) const;
    // The units SString::SetReal(r, 0) makes, at pOut (room for kRealUnits);
    // their count.
    static constexpr uint32_t kRealUnits = 48;
    static uint32_t FormatRealUnits(char16_t* pOut, double rValue);
    // Sets a value's text to a copy of n units.
    void SetValueText(ATTRIBUTE_VALUE& value, const char16_t* p, uint32_t n);
    // Texts longer than this get a buffer of their own instead of arena room.
    static constexpr uint32_t kArenaTextUnits = 16384;
    // Sets one of this node's strings to a copy of n units.
    void SetNodeText(SXMLText& str, const char16_t* p, uint32_t n, bool bName);
    // As SetNodeText for a name, on an empty string of a node being read.
    void SetReadName(SXMLText& str, const char16_t* p, uint32_t n);
    // Makes the units of the text from the bytes it was read from.
    void DecodeTextBytes() const;
    // Forgets the bytes of the text (the units are then set anew).
    void DropTextBytes() { m_pTextBytes.store(nullptr, std::memory_order_relaxed); }
    // This node's arena, made when it has none (null when out of memory).
    SXMLArena* GetArena() { return m_arena.m_p != nullptr ? m_arena.m_p : MakeArena(); }
    SXMLArena* MakeArena();
    // Takes the room after this node when operator new made it for the node.
    void TakeInlineRoom();
    void SetArena(SXMLArena* pArena);
    // A new empty node in the arena.
    static SXMLDocument* NewInArena(SXMLArena* pArena);
    ATTRIBUTE_RECORD* NewRecord();
    // Adds a record at the end, out of order (SortRecords puts it in place).
    bool AppendRecord(ATTRIBUTE_RECORD* pRecord);
    void SortRecords(uint32_t nFirst);
    // Appends n records at the end in one array of the exact size.
    void AdoptRecords(ATTRIBUTE_RECORD* const* ppRecords, uint32_t n);
    void InsertRecord(uint32_t i, ATTRIBUTE_RECORD* pRecord);
    void FreeRecord(ATTRIBUTE_RECORD* pRecord);
    void ClearAttributes();
    void CopyAttributes(const SXMLDocument& other);

    // Holds the node's arena. Declared first: every other member may point
    // into the arena, which therefore goes after them.
    struct ArenaHold {
        SXMLArena* m_p = nullptr;
        ArenaHold() = default;
        ArenaHold(const ArenaHold&) = delete;
        ArenaHold& operator=(const ArenaHold&) = delete;
        ~ArenaHold() {
            if (m_p != nullptr) {
                m_p->Release();
            }
        }
    };
    ArenaHold m_arena;
    bool m_bInArena = false;  // this node's own memory is cut from m_pArena
    int32_t m_nNodeType = nodeDocument;
    SXMLText m_strTag;
    SXMLText m_strText;
    // The bytes the text is still to be made from (see GetTextBytes), in
    // the block the arena keeps; null once the units are made. Set only by
    // reading, cleared once by the first GetText, under a lock.
    mutable std::atomic<const uint8_t*> m_pTextBytes{nullptr};
    uint32_t m_nTextBytes = 0;
    AttributeMap m_attributes;
    SObjectArray<SXMLDocument> m_children;
};

// The value of the first entry named exactly pwszName (its index through
// pIndex, -1 when none); the default when none matches or the name is null.
QGX_EXPORT int64_t vslLookupEnumValue(const NamedValue* pTable, const char16_t* pwszName,
                                      int64_t nDefault, int32_t* pIndex = nullptr);
// The name of the first entry with the value, or null.
QGX_EXPORT const char16_t* vslLookupEnumName(const NamedValue* pTable, int64_t nValue);
// The virtual-key code of a key name (ASCII letters without case), or 0.
QGX_EXPORT uint32_t vslLookupKeyCode(const char16_t* pwszName);

}  // namespace SSystem
