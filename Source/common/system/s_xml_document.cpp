#include "common/system/s_xml_document.h"

#include "common/system/s_string_parser.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SXMLDocument, "SSystem::SXMLDocument", SSystem::SObject,
                      SSystem::SParserErrorTracer)

namespace SSystem {

SXMLDocument::SXMLDocument() = default;

SXMLDocument::SXMLDocument(const SXMLDocument& other)
    : SObject(),
      SParserErrorTracer(),
      m_nNodeType(other.m_nNodeType),
      m_strTag(other.m_strTag),
      m_strText(other.m_strText),
      m_attributes(other.m_attributes) {
    m_children.AssignDocuments(other.m_children);
}

SXMLDocument::~SXMLDocument() = default;

void SXMLDocument::ReleaseObject() {}

const char16_t* SXMLDocument::GetName() const {
    return u"xml parser";
}

void SXMLDocument::RemoveAll() {
    m_nNodeType = nodeDocument;
    m_strTag.FreeBuffer();
    m_strText.FreeBuffer();
    m_attributes.RemoveAll();
    m_children.RemoveAll();
}

void SXMLDocument::Assign(const SXMLDocument& other) {
    if (this == &other) {
        return;
    }
    m_nNodeType = other.m_nNodeType;
    m_strTag.Assign(other.m_strTag);
    m_strText.Assign(other.m_strText);
    m_attributes = other.m_attributes;
    m_children.AssignDocuments(other.m_children);
}

// ---------------------------------------------------------------------------
// attributes

SXMLDocument::ATTRIBUTE_VALUE* SXMLDocument::FindValue(const char16_t* pwszName) const {
    return pwszName != nullptr ? m_attributes.Lookup(pwszName) : nullptr;
}

const SString* SXMLDocument::FindAttribute(const char16_t* pwszName) const {
    ATTRIBUTE_VALUE* p = FindValue(pwszName);
    return p != nullptr ? &p->m_strText : nullptr;
}

SString SXMLDocument::GetAttribute(const char16_t* pwszName, const char16_t* pwszDefault) const {
    const SString* p = FindAttribute(pwszName);
    if (p != nullptr) {
        return *p;
    }
    return pwszDefault != nullptr ? SString(pwszDefault) : SString();
}

int64_t SXMLDocument::GetAttributeInteger(const char16_t* pwszName, int64_t nDefault) {
    ATTRIBUTE_VALUE* p = FindValue(pwszName);
    if (p == nullptr) {
        return nDefault;
    }
    if ((p->m_nFlags & ATTRIBUTE_VALUE::flagInteger) == 0) {
        bool bError = true;
        int64_t n = p->m_strText.IsEmpty() ? 0 : p->m_strText.ParseInteger(10, true, &bError);
        if (bError) {
            return nDefault;
        }
        p->m_nInteger = n;
        p->m_nFlags |= ATTRIBUTE_VALUE::flagInteger;
    }
    return p->m_nInteger;
}

uint64_t SXMLDocument::GetAttributeHex(const char16_t* pwszName, uint64_t nDefault) {
    ATTRIBUTE_VALUE* p = FindValue(pwszName);
    if (p == nullptr) {
        return nDefault;
    }
    if ((p->m_nFlags & ATTRIBUTE_VALUE::flagHex) == 0) {
        bool bError = true;
        int64_t n = p->m_strText.IsEmpty() ? 0 : p->m_strText.ParseInteger(16, false, &bError);
        if (bError) {
            return nDefault;
        }
        p->m_nHex = static_cast<uint64_t>(n);
        p->m_nFlags |= ATTRIBUTE_VALUE::flagHex;
    }
    return p->m_nHex;
}

int64_t SXMLDocument::GetAttributeNumber(const char16_t* pwszName, int64_t nDefault) const {
    const SString* p = FindAttribute(pwszName);
    if (p == nullptr) {
        return nDefault;
    }
    SStringParser parser;
    parser.AttachBuffer(p->GetText(), static_cast<int>(p->GetLength()));
    int nCode = parser.CheckNumber(SStringParser::ctrlCStyleNumber);
    if (nCode == SStringParser::numberInvalid) {
        return nDefault;
    }
    return parser.ReadInteger(nCode);
}

double SXMLDocument::GetAttributeReal(const char16_t* pwszName, double rDefault) {
    ATTRIBUTE_VALUE* p = FindValue(pwszName);
    if (p == nullptr) {
        return rDefault;
    }
    if ((p->m_nFlags & ATTRIBUTE_VALUE::flagReal) == 0) {
        bool bError = true;
        double r = p->m_strText.IsEmpty() ? 0.0 : p->m_strText.ParseReal(&bError);
        if (bError) {
            return rDefault;
        }
        p->m_rReal = r;
        p->m_nFlags |= ATTRIBUTE_VALUE::flagReal;
    }
    return p->m_rReal;
}

int64_t SXMLDocument::GetAttributeEnum(const char16_t* pwszName, const NamedValue* pTable,
                                       int64_t nDefault) const {
    const SString* p = FindAttribute(pwszName);
    if (p == nullptr) {
        return nDefault;
    }
    return vslLookupEnumValue(pTable, p->GetText(), nDefault);
}

uint64_t SXMLDocument::GetAttributeFlags(const char16_t* pwszName, const NamedValue* pTable) const {
    const SString* p = FindAttribute(pwszName);
    if (p == nullptr || pTable == nullptr) {
        return 0;
    }
    SStringParser parser;
    parser.AttachBuffer(p->GetText(), static_cast<int>(p->GetLength()));
    uint64_t nFlags = 0;
    SString strToken;
    while (!parser.IsEnd()) {
        if (parser.ReadToken(strToken) == SStringParser::tokenInvalid) {
            break;
        }
        int32_t nIndex = -1;
        int64_t nValue = vslLookupEnumValue(pTable, strToken.GetText(), 0, &nIndex);
        if (nIndex >= 0) {
            nFlags |= static_cast<uint64_t>(nValue);
        }
        parser.AcceptChar(u",|");
    }
    return nFlags;
}

SXMLDocument::ATTRIBUTE_VALUE* SXMLDocument::StoreAttribute(const char16_t* pwszName,
                                                            SString&& strText, uint32_t nFlags) {
    if (pwszName == nullptr) {
        return nullptr;
    }
    ATTRIBUTE_VALUE* p = FindValue(pwszName);
    if (p == nullptr) {
        p = new ATTRIBUTE_VALUE;
        if (m_attributes.SetAt(pwszName, p) < 0) {
            return nullptr;
        }
    }
    p->m_strText = static_cast<SString&&>(strText);
    p->m_nFlags = nFlags;
    return p;
}

void SXMLDocument::SetAttribute(const char16_t* pwszName, const char16_t* pwszText) {
    SString str;
    if (pwszText != nullptr) {
        str.AssignText(pwszText);
    }
    StoreAttribute(pwszName, static_cast<SString&&>(str), ATTRIBUTE_VALUE::flagText);
}

void SXMLDocument::SetAttributeInteger(const char16_t* pwszName, int64_t nValue) {
    SString str;
    str.SetInteger(nValue);
    ATTRIBUTE_VALUE* p = StoreAttribute(pwszName, static_cast<SString&&>(str),
                                        ATTRIBUTE_VALUE::flagText | ATTRIBUTE_VALUE::flagInteger);
    if (p != nullptr) {
        p->m_nInteger = nValue;
    }
}

void SXMLDocument::SetAttributeHex(const char16_t* pwszName, uint64_t nValue) {
    SString str;
    str.SetHex(nValue);
    ATTRIBUTE_VALUE* p = StoreAttribute(pwszName, static_cast<SString&&>(str),
                                        ATTRIBUTE_VALUE::flagText | ATTRIBUTE_VALUE::flagHex);
    if (p != nullptr) {
        p->m_nHex = nValue;
    }
}

void SXMLDocument::SetAttributeReal(const char16_t* pwszName, double rValue) {
    SString str;
    str.SetReal(rValue, 0);
    ATTRIBUTE_VALUE* p = StoreAttribute(pwszName, static_cast<SString&&>(str),
                                        ATTRIBUTE_VALUE::flagText | ATTRIBUTE_VALUE::flagReal);
    if (p != nullptr) {
        p->m_rReal = rValue;
    }
}

int SXMLDocument::SetAttributeEnum(const char16_t* pwszName, const NamedValue* pTable,
                                   int64_t nValue) {
    const char16_t* pwszWord = vslLookupEnumName(pTable, nValue);
    if (pwszWord == nullptr) {
        RemoveAttribute(pwszName);
        return 1;
    }
    SetAttribute(pwszName, pwszWord);
    return 0;
}

int SXMLDocument::SetAttributeFlags(const char16_t* pwszName, const NamedValue* pTable,
                                    uint64_t nValue) {
    SString str;
    uint64_t nRest = nValue;
    for (const NamedValue* p = pTable; p != nullptr && p->m_pwszName != nullptr; ++p) {
        uint64_t nBits = static_cast<uint64_t>(p->m_nValue);
        if (nBits == 0) {
            if (nRest == 0) {
                str.AssignText(p->m_pwszName);
                break;
            }
            continue;
        }
        if ((nRest & nBits) == nBits) {
            if (!str.IsEmpty()) {
                str.AppendChar(u' ');
            }
            str.AppendText(p->m_pwszName);
            nRest &= ~nBits;
            if (nRest == 0) {
                break;
            }
        }
    }
    StoreAttribute(pwszName, static_cast<SString&&>(str), ATTRIBUTE_VALUE::flagText);
    return nRest != 0 ? 1 : 0;
}

void SXMLDocument::RemoveAttribute(const char16_t* pwszName) {
    if (pwszName == nullptr) {
        return;
    }
    int32_t i = m_attributes.FindIndex(pwszName);
    if (i >= 0) {
        m_attributes.RemoveAt(static_cast<uint32_t>(i));
    }
}

// ---------------------------------------------------------------------------
// children

int32_t SXMLDocument::FindChild(int32_t nType, const char16_t* pwszTag, uint32_t nStart) const {
    const char16_t* pwszWanted = pwszTag != nullptr ? pwszTag : u"";
    uint32_t n = m_children.GetLength();
    for (uint32_t i = nStart; i < n; ++i) {
        const SXMLDocument* p = m_children[i];
        if (p != nullptr && p->m_nNodeType == nType && p->m_strTag.CompareText(pwszWanted) == 0) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

SXMLDocument* SXMLDocument::GetChildElement(const char16_t* pwszTag) const {
    int32_t i = FindChild(nodeElement, pwszTag, 0);
    return i >= 0 ? m_children[static_cast<uint32_t>(i)] : nullptr;
}

const SString* SXMLDocument::FindTextContent() const {
    for (const SXMLDocument* p : m_children) {
        if (p != nullptr && (p->m_nNodeType == nodeText || p->m_nNodeType == nodeCDATA)) {
            return &p->m_strText;
        }
    }
    return nullptr;
}

const SString* SXMLDocument::GetChildText(const char16_t* pwszTag) const {
    const SXMLDocument* pChild = GetChildElement(pwszTag);
    return pChild != nullptr ? pChild->FindTextContent() : nullptr;
}

SXMLDocument* SXMLDocument::AppendChild(SXMLDocument* pChild) {
    if (pChild != nullptr) {
        m_children.Add(pChild);
    }
    return pChild;
}

SXMLDocument* SXMLDocument::GetOrCreateElement(const char16_t* pwszTag) {
    SXMLDocument* p = GetChildElement(pwszTag);
    if (p == nullptr) {
        p = new SXMLDocument;
        p->m_nNodeType = nodeElement;
        p->SetTag(pwszTag);
        AppendChild(p);
    }
    return p;
}

SXMLDocument* SXMLDocument::AppendText(const char16_t* pwszText) {
    auto* p = new SXMLDocument;
    p->m_nNodeType = nodeText;
    p->SetText(pwszText);
    return AppendChild(p);
}

SXMLDocument* SXMLDocument::AppendText(SString&& strText) {
    auto* p = new SXMLDocument;
    p->m_nNodeType = nodeText;
    p->m_strText = static_cast<SString&&>(strText);
    return AppendChild(p);
}

const SString* SXMLDocument::FindPathText(const char16_t* pwszPath) const {
    if (pwszPath == nullptr) {
        return nullptr;
    }
    const SXMLDocument* pNode = this;
    const char16_t* pSegment = pwszPath;
    SString strSegment;
    for (;;) {
        const char16_t* pEnd = pSegment;
        while (*pEnd != 0 && *pEnd != u'\\') {
            ++pEnd;
        }
        strSegment.AssignText(pSegment, static_cast<int>(pEnd - pSegment));
        if (*pEnd == 0) {
            break;
        }
        pNode = pNode->GetChildElement(strSegment.GetText());
        if (pNode == nullptr) {
            return nullptr;
        }
        pSegment = pEnd + 1;
    }
    const SString* pAttribute = pNode->FindAttribute(strSegment.GetText());
    if (pAttribute != nullptr) {
        return pAttribute;
    }
    const SXMLDocument* pChild = pNode->GetChildElement(strSegment.GetText());
    if (pChild != nullptr && pChild->m_children.GetLength() == 1) {
        const SXMLDocument* pText = pChild->m_children[0];
        if (pText != nullptr &&
            (pText->m_nNodeType == nodeText || pText->m_nNodeType == nodeCDATA)) {
            return &pText->m_strText;
        }
    }
    return nullptr;
}

SString SXMLDocument::GetPathText(const char16_t* pwszPath, const char16_t* pwszDefault) const {
    const SString* p = FindPathText(pwszPath);
    if (p != nullptr) {
        return *p;
    }
    return pwszDefault != nullptr ? SString(pwszDefault) : SString();
}

// ---------------------------------------------------------------------------
// tables

int64_t vslLookupEnumValue(const NamedValue* pTable, const char16_t* pwszName, int64_t nDefault,
                           int32_t* pIndex) {
    if (pIndex != nullptr) {
        *pIndex = -1;
    }
    if (pTable == nullptr || pwszName == nullptr) {
        return nDefault;
    }
    for (int32_t i = 0; pTable[i].m_pwszName != nullptr; ++i) {
        if (vslCompareText(pTable[i].m_pwszName, pwszName) == 0) {
            if (pIndex != nullptr) {
                *pIndex = i;
            }
            return pTable[i].m_nValue;
        }
    }
    return nDefault;
}

const char16_t* vslLookupEnumName(const NamedValue* pTable, int64_t nValue) {
    if (pTable == nullptr) {
        return nullptr;
    }
    for (const NamedValue* p = pTable; p->m_pwszName != nullptr; ++p) {
        if (p->m_nValue == nValue) {
            return p->m_pwszName;
        }
    }
    return nullptr;
}

namespace {

struct KeyName {
    const char16_t* m_pwszName;
    uint32_t m_nCode;
};

// Names other than the letters and digits, which map to their ASCII codes.
constexpr KeyName kKeyNames[] = {
    {u"LClick", 0x01},
    {u"LButton", 0x01},
    {u"RClick", 0x02},
    {u"RButton", 0x02},
    {u"MClick", 0x04},
    {u"MButton", 0x04},
    {u"BackSpace", 0x08},
    {u"Tab", 0x09},
    {u"Return", 0x0D},
    {u"Shift", 0x10},
    {u"Control", 0x11},
    {u"Menu", 0x12},
    {u"Pause", 0x13},
    {u"Capital", 0x14},
    {u"Escape", 0x1B},
    {u"Space", 0x20},
    {u"PageUp", 0x21},
    {u"PageDown", 0x22},
    {u"End", 0x23},
    {u"Home", 0x24},
    {u"Left", 0x25},
    {u"Up", 0x26},
    {u"Right", 0x27},
    {u"Down", 0x28},
    {u"Insert", 0x2D},
    {u"Delete", 0x2E},
    {u"Help", 0x2F},
    {u"NumPad0", 0x60},
    {u"NumPad1", 0x61},
    {u"NumPad2", 0x62},
    {u"NumPad3", 0x63},
    {u"NumPad4", 0x64},
    {u"NumPad5", 0x65},
    {u"NumPad6", 0x66},
    {u"NumPad7", 0x67},
    {u"NumPad8", 0x68},
    {u"NumPad9", 0x69},
    {u"NumPadMultiply", 0x6A},
    {u"NumPadAdd", 0x6B},
    {u"NumPadSeparator", 0x6C},
    {u"NumPadSubtract", 0x6D},
    {u"NumPadDecimal", 0x6E},
    {u"NumPadDivide", 0x6F},
    {u"Function1", 0x70},
    {u"Function2", 0x71},
    {u"Function3", 0x72},
    {u"Function4", 0x73},
    {u"Function5", 0x74},
    {u"Function6", 0x75},
    {u"Function7", 0x76},
    {u"Function8", 0x77},
    {u"Function9", 0x78},
    {u"Function10", 0x79},
    {u"Function11", 0x7A},
    {u"Function12", 0x7B},
    {u"NumLock", 0x90},
    {u"Scroll", 0x91},
    {u"Play", 0xFA},
};
static_assert(sizeof(kKeyNames) / sizeof(kKeyNames[0]) + 36 == 94, "94 key names");

bool EqualUpper(const char16_t* pA, const char16_t* pB) {
    for (;; ++pA, ++pB) {
        if (vslToUpperAscii(*pA) != vslToUpperAscii(*pB)) {
            return false;
        }
        if (*pA == 0) {
            return true;
        }
    }
}

}  // namespace

uint32_t vslLookupKeyCode(const char16_t* pwszName) {
    if (pwszName == nullptr) {
        return 0;
    }
    if (pwszName[0] != 0 && pwszName[1] == 0) {
        char16_t wch = vslToUpperAscii(pwszName[0]);
        if ((wch >= u'A' && wch <= u'Z') || (wch >= u'0' && wch <= u'9')) {
            return wch;
        }
    }
    for (const KeyName& key : kKeyNames) {
        if (EqualUpper(key.m_pwszName, pwszName)) {
            return key.m_nCode;
        }
    }
    return 0;
}

}  // namespace SSystem
