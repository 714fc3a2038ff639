// The description tree: a small document tree whose nodes have a tag, a
// content text, attributes (name and value, both wide strings, kept sorted by
// name) and an ordered list of children. It is read from bytes in an XML
// subset or in a plain form that differs only in how attribute values are
// escaped, and written back indented, in any of the library's encodings.
//
// Node kinds follow from the fields: an element has a tag other than "!--";
// a text node has an empty tag and no children (its text is the content); a
// comment has the tag "!--" and the comment as read, from "!--" to "-->", as
// content; an empty tag with children is a plain container (a root read from
// a document is one).
//
// The reader tolerates malformed input: it reports problems through the
// OnParseError and OnParseWarning hooks of the node being filled, keeps what
// it built, and returns 1.
#pragma once

#include <cstdint>

#include "common/base/text/vsl_stream_wide_string.h"
#include "common/base/vsl_ptr_array.h"
#include "common/base/vsl_string.h"
#include "common/base/vsl_tag_array.h"

class EStreamBuffer;
class VSLFileObject;

// Formats of ReadDescription and WriteDescription.
enum : int {
    VSL_DESCRIPTION_XML = 0,
    VSL_DESCRIPTION_PLAIN = 1,
    // Reading: XML when the text begins with "<?xml", plain otherwise.
    // Writing: XML after an XML declaration.
    VSL_DESCRIPTION_DETECT = 2,
};

class EDescription : public VSLObject {
    VSL_DECLARE_DYNAMIC(EDescription)

    // The block that holds the nodes of a plain tree as it is read, and what
    // the reader keeps while it reads.
    class Arena;
    struct ReadState;

public:
    // The reader's scanner: XML names such as a:b-c.d are one token, and in
    // mode 1 a backslash hides a quote that is searched for.
    class EStreamXMLString : public EStreamWideString {
        VSL_DECLARE_DYNAMIC(EStreamXMLString)

    public:
        EStreamXMLString() = default;
        ~EStreamXMLString() override = default;

        void SkipToChar(char16_t ch, int nMode) override;
        void ScanToken(int* pnKind) override;

        // Elements open around the one being read.
        int m_nDepth = 0;
        // Set by ReadDescription: where plain nodes are made.
        ReadState* m_pState = nullptr;
    };

    // Elements nested deeper than this are reported as an error.
    static constexpr int kMaxDepth = 256;

    EDescription();
    EDescription(const EDescription&) = delete;
    EDescription& operator=(const EDescription&) = delete;
    ~EDescription() override;

    // --- Tree ---------------------------------------------------------------

    const EWideString& GetTag() const { return m_wstrTag; }
    void SetTag(const char16_t* pszTag) {
        Touch();
        m_wstrTag.Assign(pszTag != nullptr ? pszTag : u"");
    }
    const EWideString& GetContentText() const { return m_wstrContent; }
    void SetContentText(const char16_t* pszText) {
        Touch();
        m_wstrContent.Assign(pszText != nullptr ? pszText : u"");
    }
    EDescription* GetParent() const { return m_pParent; }

    bool IsElement() const { return !m_wstrTag.IsEmpty() && !IsComment(); }
    bool IsComment() const { return m_wstrTag.Compare(u"!--") == 0; }
    bool IsText() const { return m_wstrTag.IsEmpty() && m_contents.GetCount() == 0; }

    uint32_t GetContentCount() const { return m_contents.GetCount(); }
    // The child, or null outside the range.
    EDescription* GetContentAt(uint32_t nIndex) const { return m_contents.GetAt(nIndex); }
    // The first child from nStart whose tag equals the tag with ASCII letters
    // compared without case (null finds children with an empty tag); -1.
    int FindContentIndex(int nStart, const char16_t* pszTag) const;
    // That child, and its index + 1 in *pnNext; null and -1 when none.
    EDescription* FindContentByTag(int nStart, const char16_t* pszTag, int* pnNext) const;
    // Appends the child, which becomes this node's (false when the array
    // cannot grow; the child is then not taken).
    bool AddContent(EDescription* pChild);

    // The reader makes every element and text node with this; a derived
    // tree returns nodes of its own class. Comments are plain nodes.
    virtual EDescription* CreateContent();
    // Reader problems, on the node being filled; 0 by default.
    virtual int OnParseError(const char16_t* pszMessage);
    virtual int OnParseWarning(const char16_t* pszMessage);

    // --- Attributes (names are exact, case-sensitive) ------------------------

    virtual int32_t GetAttrInteger(const char16_t* pszName, int32_t nDefault) const;
    virtual uint32_t GetAttrHex(const char16_t* pszName, uint32_t nDefault) const;
    virtual double GetAttrReal(const char16_t* pszName, double dDefault) const;
    // A copy of the value, or of the default (empty for null).
    virtual void GetAttrString(EWideString& wstrResult, const char16_t* pszName,
                               const char16_t* pszDefault) const;
    // -32768 to 32768 in decimal, anything else as the 8 upper-case
    // hexadecimal digits of its 32-bit pattern and 'H' (a '0' in front when
    // the pattern exceeds 0x9FFFFFFF).
    virtual void SetAttrInteger(const char16_t* pszName, int32_t nValue);
    virtual void SetAttrHex(const char16_t* pszName, uint32_t nValue);
    virtual void SetAttrReal(const char16_t* pszName, double dValue);
    virtual void SetAttrString(const char16_t* pszName, const char16_t* pszText);

    // The value as a new string (the default, empty for null, when absent).
    EWideString GetAttribute(const char16_t* pszName, const char16_t* pszDefault = nullptr) const;
    void SetAttribute(const char16_t* pszName, const char16_t* pszText) {
        SetAttrString(pszName, pszText);
    }
    // The value, or null.
    const EWideString* FindAttribute(const char16_t* pszName) const {
        return m_attributes.FindTagValue(pszName);
    }
    const EWStrTagArray<EWideString>& GetAttributes() const { return m_attributes; }
    void RemoveAllAttributes() {
        Touch();
        m_attributes.RemoveAll();
    }

    // --- Reading and writing ------------------------------------------------

    // Takes every byte of the source and reads them into this node (its
    // attributes and children are replaced; tag and content stay). 0 on
    // success; 1 when the reader met an error (the tree holds what was read);
    // the address of the converter's message when the encoding number is
    // invalid (the node is then unchanged).
    intptr_t ReadDescription(EStreamBuffer& source, int nFormat, int nEncoding);
    // Writes this node and its subtree at indent level nIndent. Returns 0.
    int WriteDescription(VSLFileObject* pFile, int nIndent, int nFormat, int nEncoding);
    // Reads the content of this node from the scanner up to its closing tag
    // (or the end of the text). 0, or 1 after an error.
    int ReadContents(EStreamXMLString& scanner, int nFormat);

protected:
    EDescription* m_pParent;  // not owned
    EWideString m_wstrTag;
    EWideString m_wstrContent;
    EWStrTagArray<EWideString> m_attributes;
    EObjArray<EDescription> m_contents;

private:
    // The plain nodes that ReadDescription reads below this node, with
    // their names, values, texts and arrays, are laid out in one arena that
    // this node owns and releases after its children: they live in a
    // subtree of plain nodes, which only this class can rearrange, so none
    // of them can outlive it (a derived node that takes a plain child out
    // of its m_contents takes that child's arena with it). Their blocks are
    // no blocks of the global heap, so deleting one frees nothing.
    Arena* m_pArena = nullptr;
    // The arena this node lives in, or null. Until a node of an arena is
    // changed, its nodes hold nothing but blocks of the arena, and they go
    // with it without their destructors.
    Arena* m_pHome = nullptr;
    // Every change of a node goes through this first.
    void Touch() {
        if (m_pHome != nullptr) {
            MarkChanged();
        }
    }
    void MarkChanged();
    // Deletes the children, passing over those that go with their arena.
    void RemoveContents();

    class Output;
    void WriteNode(Output& output, int nIndent, int nFormat);
    // Appends a text node with the text (when not empty) and empties it.
    void FlushText(EWideString& wstrText, ReadState* pState);
    // Appends a node read into this one: to m_contents, or, in an arena,
    // to the children gathered while this node is read. False when there
    // is no room (the node is then not taken).
    bool AddRead(EDescription* pChild, ReadState* pState);
    int ReadContentsIn(EStreamXMLString& scanner, int nFormat, ReadState* pState);
    // The usual element at the scanner (after its '<') read into the arena
    // with its contents: 0, or the result of an error in the contents; -1
    // when it takes the reader's general path (the scanner is unchanged).
    int ReadElementInArena(EStreamXMLString& scanner, int nFormat, ReadState* pState,
                           EWideString& wstrText);
    // Reads the character reference or entity after '&' into the text.
    void ReadReference(EStreamXMLString& scanner, EWideString& wstrText);
};

// XML text of a wide text: < > " & as entities, every character of 0x20 and
// below (spaces too) as a decimal character reference. With an indent of 0
// or more, an LF that is not the last character is followed by CR LF and the
// indent in tabs.
QGX_EXPORT void vslEncodeXMLText(EWideString& wstrResult, const EWideString& wstrText, int nIndent);
