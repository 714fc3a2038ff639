/*
 * Reads a text of nested tags, in an XML form or a plain form with backslash escapes in its
 * attribute values, into a tree of EDescription nodes, and writes such a tree back as indented
 * lines. ReadDescription settles format and encoding, decodes the bytes into a scanner and calls
 * ReadContents, which recurses once for each open element through ReadContentsIn or the one-pass
 * ReadElementInArena. Plain nodes go with their texts and arrays into an arena that one node owns;
 * other nodes are made singly on the heap. One ReadState is shared by the whole recursion and is
 * attached to the scanner only while ReadDescription runs. WriteNode walks the tree and puts its
 * text into an Output, which converts it and passes it to the file in pieces.
 */
#include "common/base/text/vsl_description.h"

#include <emmintrin.h>

#include <cstring>
#include <new>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/base/text/vsl_charset.h"
#include "common/base/text/vsl_stream_buffer.h"
#include "common/base/vsl_file.h"
#include "common/base/vsl_heap.h"
#include "common/base/vsl_result.h"

VSL_IMPLEMENT_DYNAMIC(EDescription, "EDescription", VSLObject)
VSL_IMPLEMENT_DYNAMIC(EDescription::EStreamXMLString, "EDescription::EStreamXMLString",
                      EStreamWideString)

namespace {

// Messages for OnParseError and OnParseWarning. Those that begin with '>' are tails: the reader
// builds "<" or "</", then the name, then the tail, so "</" with "c" and kNoMatchingTag starts as
// "</c>". The bad-attribute message has two tails, with the offending token between them.
const char16_t kCloseBracketMissing[] = u"> の閉じ括弧がありません。";
const char16_t kNoMatchingTag[] = u"> に対応するタグがありません。";
const char16_t kBadAttributeMiddle[] = u"> タグに不正なタグ属性 '";
const char16_t kBadAttributeEnd[] = u"' が指定されています。";
const char16_t kStraySlash[] = u"書式中に不正な / 記号を見つけました。";
const char16_t kNestedTooDeep[] = u"要素の入れ子が深すぎます。";
// This message and the next three go to OnParseWarning: the reader keeps some text for the
// reference and goes on, and the result of the read is not changed by them.
const char16_t kEntityNoSemicolon[] = u"特殊文字の終端はセミコロンで終わらなければなりません。\n";
const char16_t kBareAmpersand[] = u"& 記号は &amp; と記述しなければなりません。\n";
const char16_t kBadCharacterCode[] = u"&#xxx; 構文で文字コードの指定が不正です。\n";
const char16_t kReferenceNoSemicolon[] = u"&#xxx; 構文がセミコロンで閉じられていません。\n";
const char16_t kBadTagName[] = u"> タグの名前が不正です。";
const char16_t kCommentNotClosed[] = u"コメントが閉じられていません。";
const char16_t kNullCharacter[] = u"文字コード 0 の文字は使えません。";

// Units gathered before they are converted and go to the file.
constexpr uint32_t kFlushSize = 1u << 15;

// Tests the counted length only, so the terminator behind the text is not taken for a character 0.
// Eight units are compared per step and the rest one by one: with 19 units the first loop covers 0
// to 15 and the second 16 to 18. The loads are unaligned ones because the text may start at any
// address.
bool ContainsNull(const EWideString& wstr) {
    const char16_t* p = wstr.GetText();
    const uint32_t n = wstr.GetLength();
    uint32_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(v, zero)) != 0) {
            return true;
        }
    }
    for (; i < n; ++i) {
        if (p[i] == 0) {
            return true;
        }
    }
    return false;
}

// Decides for WriteNode whether a single text child may stand on the same line as its tags. A lone
// CR counts as much as a LF.
bool ContainsLineBreak(const EWideString& wstr) {
    return wstr.FindChar(u'\n') >= 0 || wstr.FindChar(u'\r') >= 0;
}

// The length test comes first so that the comparison stays within the text; memcmp counts bytes,
// hence the factor of the unit size.
bool StartsWith(const EWideString& wstr, const char16_t* pszPrefix) {
    const uint32_t n = static_cast<uint32_t>(std::char_traits<char16_t>::length(pszPrefix));
    return wstr.GetLength() >= n &&
           std::memcmp(wstr.GetText(), pszPrefix, n * sizeof(char16_t)) == 0;
}

// Compares the last n units. Without the length test before it, a text shorter than the suffix
// would make the comparison start in front of the text.
bool EndsWith(const EWideString& wstr, const char16_t* pszSuffix) {
    const uint32_t n = static_cast<uint32_t>(std::char_traits<char16_t>::length(pszSuffix));
    return wstr.GetLength() >= n &&
           std::memcmp(wstr.GetText() + wstr.GetLength() - n, pszSuffix, n * sizeof(char16_t)) == 0;
}

// The first index from i on whose character the XML text escapes (< > " &
// and everything up to 0x20), or n; eight units a step.
uint32_t PlainRunEnd(const char16_t* p, uint32_t i, uint32_t n) {
    const __m128i space = _mm_set1_epi16(0x20);
    const __m128i zero = _mm_setzero_si128();
    const __m128i lt = _mm_set1_epi16(u'<');
    const __m128i gt = _mm_set1_epi16(u'>');
    const __m128i quot = _mm_set1_epi16(u'"');
    const __m128i amp = _mm_set1_epi16(u'&');
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // SSE2 has no unsigned "less or equal" for 16-bit units, so a saturating subtraction
        // stands in for it: 0x09 minus 0x20 stops at 0 and matches, while 'A' (0x41) leaves 0x21
        // and does not. Units of 0x8000 and more are handled rightly too, which a signed compare
        // would take for negative numbers.
        __m128i m = _mm_cmpeq_epi16(_mm_subs_epu16(v, space), zero);
        m = _mm_or_si128(m, _mm_cmpeq_epi16(v, lt));
        m = _mm_or_si128(m, _mm_cmpeq_epi16(v, gt));
        m = _mm_or_si128(m, _mm_cmpeq_epi16(v, quot));
        m = _mm_or_si128(m, _mm_cmpeq_epi16(v, amp));
        const int nMask = _mm_movemask_epi8(m);
        if (nMask != 0) {
            // The mask has two bits for each unit. If unit 3 is the first match, the lowest set
            // bit is bit 6, and halving it gives 3.
            return i + (static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(nMask))) >> 1);
        }
    }
    for (; i < n; ++i) {
        const char16_t ch = p[i];
        if (ch <= 0x20 || ch == u'<' || ch == u'>' || ch == u'"' || ch == u'&') {
            return i;
        }
    }
    return n;
}

// The first index from i on that holds a '"', or n; *pbAmpersand tells
// whether an '&' comes before it. Eight units a step.
uint32_t FindQuote(const char16_t* p, uint32_t i, uint32_t n, bool* pbAmpersand) {
    const __m128i quot = _mm_set1_epi16(u'"');
    const __m128i amp = _mm_set1_epi16(u'&');
    bool bAmpersand = false;
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const unsigned nQuote = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, quot)));
        const unsigned nAmp = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, amp)));
        // With the quote in unit 5, nQuote is 0x0C00, its lowest bit 0x0400 and nBelow 0x03FF, the
        // bits of units 0 to 4. An '&' in unit 6 (0x3000) is masked out: it stands behind the
        // value and must not send the value to the decoder.
        if (nQuote != 0) {
            // The ampersands below the quote.
            const unsigned nBelow = (nQuote & (0u - nQuote)) - 1;
            *pbAmpersand = bAmpersand || (nAmp & nBelow) != 0;
            return i + (static_cast<uint32_t>(__builtin_ctz(nQuote)) >> 1);
        }
        bAmpersand = bAmpersand || nAmp != 0;
    }
    for (; i < n; ++i) {
        if (p[i] == u'"') {
            break;
        }
        bAmpersand = bAmpersand || p[i] == u'&';
    }
    *pbAmpersand = bAmpersand;
    // Without a quote this is n, and the flag then covers everything from the start index to the
    // end. Callers tell an unclosed value by a result that is not below n.
    return i;
}

// The tag that ReadContentsIn gives to a comment node. The node's content holds the comment from
// its '!' to its closing '>', so the tag serves only as a marker and is not written out by itself.
bool IsCommentTag(const EWideString& wstrTag) {
    const char16_t* p = wstrTag.GetText();
    return wstrTag.GetLength() == 3 && p[0] == u'!' && p[1] == u'-' && p[2] == u'-';
}

// Room for an object of the class followed by a copy of the text, in one
// block of the global heap. A string of the object borrows the copy, which
// then lives exactly as long as the object; a change to the string copies
// the text into a buffer of its own first. Null when the heap has no room.
template <class T>
void* AllocateWithText(const char16_t* pText, uint32_t nLength, char16_t** ppCopy) {
    // For a text of 5 units this asks for sizeof(T) plus 12 bytes, the last two for the
    // terminator. The block comes from the class's own operator new, so a later delete of the
    // object can release object and text together. The object itself is not constructed here; the
    // caller does that with placement new, and only then attaches the copy.
    void* pBlock =
        T::operator new(sizeof(T) + (static_cast<size_t>(nLength) + 1) * sizeof(char16_t));
    if (pBlock == nullptr) {
        return nullptr;
    }
    char16_t* pCopy = reinterpret_cast<char16_t*>(static_cast<char*>(pBlock) + sizeof(T));
    std::memcpy(pCopy, pText, nLength * sizeof(char16_t));
    pCopy[nLength] = 0;
    *ppCopy = pCopy;
    return pBlock;
}

// The order of a name against a tag, both of counted units: negative,
// zero or positive, as the first unit that differs (a missing unit is 0).
int CompareTag(const char16_t* pName, uint32_t nName, const char16_t* pTag, uint32_t nTag) {
    // Units are compared by value, with case. For "a" against "ab" the second step compares 0 with
    // 'b' and gives a negative result, so a name sorts before the longer names it begins. Both
    // attribute searches depend on this order being the one in which the attributes are stored.
    for (uint32_t i = 0;; ++i) {
        const unsigned ca = i < nName ? pName[i] : 0;
        const unsigned cb = i < nTag ? pTag[i] : 0;
        if (ca != cb || ca == 0) {
            return static_cast<int>(ca) - static_cast<int>(cb);
        }
    }
}

// An attribute value read from the text: one block for the string and its
// text when no reference needs decoding.
EWideString* NewValue(const char16_t* pText, uint32_t nLength) {
    if (nLength == 0) {
        return new EWideString();
    }
    // A reference changes the text when it is decoded, so such a value gets a buffer of its own
    // from the start instead of a borrowed copy behind the object.
    if (std::char_traits<char16_t>::find(pText, nLength, u'&') != nullptr) {
        EWideString* pValue = new EWideString(pText, static_cast<int>(nLength));
        if (pValue != nullptr) {
            pValue->DecodeXMLEntities();
        }
        return pValue;
    }
    char16_t* pCopy = nullptr;
    void* pBlock = AllocateWithText<EWideString>(pText, nLength, &pCopy);
    if (pBlock == nullptr) {
        return nullptr;
    }
    EWideString* pValue = new (pBlock) EWideString();
    pValue->AttachText(pCopy, nLength);
    return pValue;
}

// Stores the value under the name, as EWStrTagArray::SetTagValue does, with
// a new element and its name in one block.
void SetAttributeValue(EWStrTagArray<EWideString>& attributes, const char16_t* pName,
                       uint32_t nName, EWideString* pValue) {
    using Element = EWStrTagArray<EWideString>::Element;
    // Binary search over attributes kept in ascending order of name. With "b", "d", "f" stored and
    // "c" wanted, index 1 ("d") sets nHigh to 1, index 0 ("b") sets nLow to 1, and "c" goes in at
    // 1. Inserting anywhere but at nLow would break later searches. A name that is already there
    // keeps its element and takes the later value.
    uint32_t nLow = 0;
    uint32_t nHigh = attributes.GetCount();
    while (nLow < nHigh) {
        const uint32_t nMiddle = nLow + (nHigh - nLow) / 2;
        const Element* pElement = attributes.GetElement(nMiddle);
        const char16_t* pTag = pElement->GetText();
        const uint32_t nTag = pElement->GetLength();
        const int nOrder = CompareTag(pName, nName, pTag, nTag);
        if (nOrder == 0) {
            attributes.GetElement(nMiddle)->SetValue(pValue);
            return;
        }
        if (nOrder < 0) {
            nHigh = nMiddle;
        } else {
            nLow = nMiddle + 1;
        }
    }
    char16_t* pCopy = nullptr;
    void* pBlock = AllocateWithText<Element>(pName, nName, &pCopy);
    if (pBlock == nullptr) {
        // The function has taken over pValue, so it must release it when there is no element to
        // hold it; the caller does not look at it again.
        delete pValue;
        return;
    }
    Element* pElement = new (pBlock) Element(EWideString(), pValue);
    if (nName != 0) {
        pElement->AttachText(pCopy, nName);
    }
    // Whether the insertion worked is read from the count: if it has not grown, the array did not
    // take the element and it still belongs to this function.
    const uint32_t nBefore = attributes.GetCount();
    attributes.InsertAt(nLow, pElement);
    if (attributes.GetCount() == nBefore) {
        delete pElement;
    }
}

// vslCompareWideNoCase of a text with a length against a zero-terminated one.
bool EqualsNoCase(const char16_t* pText, uint32_t nLength, const char16_t* psz) {
    // Only the ASCII letters a to z are folded. Reading stops when both texts end together: "Item"
    // with length 4 against "ITEM" reaches 0 on both sides at index 4 and matches, while "Ite"
    // compares 0 with 'M' at index 3 and does not.
    const auto fold = [](char16_t ch) {
        return ch >= u'a' && ch <= u'z' ? static_cast<char16_t>(ch - 0x20) : ch;
    };
    for (uint32_t i = 0;; ++i) {
        const char16_t a = i < nLength ? pText[i] : 0;
        const char16_t b = psz[i];
        if (fold(a) != fold(b)) {
            return false;
        }
        if (a == 0) {
            return true;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The arena

namespace {

// Copies n bytes, sizeof(T) <= n <= 2 * sizeof(T), as two moves of a T
// from the two ends (they overlap when n is less than 2 * sizeof(T)).
template <class T>
inline void CopyBothEnds(char* q, const char* p, size_t n) {
    // For n = 11 and an 8-byte T, bytes 0-7 and 3-10 are moved, and bytes 3-7 are stored twice
    // with the same values. An n below sizeof(T) would make the second move start before the
    // buffer. The moves go through memcpy because neither pointer need be aligned for T.
    T a;
    T b;
    std::memcpy(&a, p, sizeof(T));
    std::memcpy(&b, p + n - sizeof(T), sizeof(T));
    std::memcpy(q, &a, sizeof(T));
    std::memcpy(q + n - sizeof(T), &b, sizeof(T));
}

// Copies n bytes, few as a rule, with moves of fixed sizes that overlap at
// the end rather than a call (nothing is read or written beyond the n).
inline void CopySmall(void* pTo, const void* pFrom, size_t n) {
    auto* q = static_cast<char*>(pTo);
    const auto* p = static_cast<const char*>(pFrom);
    if (n > 256) {
        std::memcpy(q, p, n);
    } else if (n >= 16) {
        size_t i = 0;
        // The strict comparison leaves 1 to 16 bytes for the last move, which is counted back from
        // the end. For n = 32 the loop moves bytes 0-15 and the last move 16-31; for n = 40 the
        // loop moves 0-31 and the last move 24-39.
        for (; i + 16 < n; i += 16) {
            std::memcpy(q + i, p + i, 16);
        }
        std::memcpy(q + n - 16, p + n - 16, 16);
    } else if (n >= 8) {
        CopyBothEnds<uint64_t>(q, p, n);
    } else if (n >= 4) {
        CopyBothEnds<uint32_t>(q, p, n);
    } else if (n >= 2) {
        CopyBothEnds<uint16_t>(q, p, n);
    } else if (n == 1) {
        *q = *p;
    }
}

}  // namespace

// Blocks handed out one after the other from chunks of the global heap,
// released all at once. A block for an object has an 8-byte word before it
// that no function of the heap takes for the header of a block in use: a
// delete of the object runs its destructor and frees nothing. Texts and
// arrays, which no delete reaches, have no such word.
class EDescription::Arena {
public:
    // No memory is taken yet: m_pNext and m_pEnd are both null, so the first block asked for finds
    // 0 bytes free and calls Grow.
    explicit Arena(size_t nFirstChunk) : m_nNextChunk(nFirstChunk) {}

    // Set when a node of the arena is changed.
    bool m_bChanged = false;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        // Releases the chunks and runs no destructor of what was placed in them. Whoever owns the
        // arena must first destroy those nodes that may hold memory of their own, which
        // RemoveContents decides by m_bChanged. The link to the next chunk is read before its
        // chunk is freed.
        while (m_pChunks != nullptr) {
            Chunk* pNext = m_pChunks->m_pNext;
            vslHeapFree(nullptr, m_pChunks, 0);
            m_pChunks = pNext;
        }
    }

    // Room for an object of nBytes, 8-byte aligned; null when the heap has
    // none.
    void* Object(size_t nBytes) {
        // The word in front takes 8 bytes, so the address handed out has the same 8-byte alignment
        // as the raw block.
        char* p = static_cast<char*>(Raw(kWord + nBytes));
        if (p == nullptr) {
            return nullptr;
        }
        std::memset(p, 0, kWord);
        return p + kWord;
    }
    // Room for nBytes that nothing frees.
    void* Raw(size_t nBytes) {
        // Sizes are rounded up to a multiple of 8, so 13 becomes 16 and 16 stays 16. That keeps
        // m_pNext aligned for the next block, whatever was placed before it.
        nBytes = (nBytes + 7) & ~size_t(7);
        if (static_cast<size_t>(m_pEnd - m_pNext) < nBytes && !Grow(nBytes)) {
            return nullptr;
        }
        char* p = m_pNext;
        m_pNext += nBytes;
        return p;
    }
    // A zero-terminated copy of the text.
    char16_t* Text(const char16_t* pText, uint32_t nLength) {
        auto* p =
            static_cast<char16_t*>(Raw((static_cast<size_t>(nLength) + 1) * sizeof(char16_t)));
        if (p != nullptr) {
            std::memcpy(p, pText, nLength * sizeof(char16_t));
            p[nLength] = 0;
        }
        return p;
    }
    // Room for an object of the class followed by a copy of the text, as
    // AllocateWithText gives it.
    template <class T>
    void* WithText(const char16_t* pText, uint32_t nLength, char16_t** ppCopy) {
        char* p = static_cast<char*>(
            Object(sizeof(T) + (static_cast<size_t>(nLength) + 1) * sizeof(char16_t)));
        if (p == nullptr) {
            return nullptr;
        }
        auto* pCopy = reinterpret_cast<char16_t*>(p + sizeof(T));
        CopySmall(pCopy, pText, nLength * sizeof(char16_t));
        pCopy[nLength] = 0;
        *ppCopy = pCopy;
        return p;
    }

private:
    static constexpr size_t kWord = 8;
    // Chunk sizes double up to this bound. Starting from 8192 bytes, ten doublings reach 8 MiB,
    // and later chunks stay at that size unless a single block needs more.
    static constexpr size_t kMaxChunk = size_t(8) << 20;
    struct Chunk {
        Chunk* m_pNext;
        uint64_t m_nUnused;
    };
    // Blocks start right behind the chunk header, so a header whose size is not a multiple of 8
    // would misalign each block in the chunk.
    static_assert(sizeof(Chunk) % 8 == 0);

    // Starts a new chunk at least large enough for the block that is waiting. Whatever was left in
    // the previous chunk is given up, since m_pNext and m_pEnd describe the newest chunk only.
    // When the heap has no room nothing is changed, so a smaller block may still fit into the
    // current chunk.
    bool Grow(size_t nBytes) {
        size_t nSize = m_nNextChunk;
        if (nSize < nBytes + sizeof(Chunk)) {
            nSize = nBytes + sizeof(Chunk);
        }
        auto* pChunk = static_cast<Chunk*>(vslHeapAllocate(nullptr, nSize, 0));
        if (pChunk == nullptr) {
            return false;
        }
        pChunk->m_pNext = m_pChunks;
        m_pChunks = pChunk;
        m_pNext = reinterpret_cast<char*>(pChunk + 1);
        m_pEnd = reinterpret_cast<char*>(pChunk) + nSize;
        if (m_nNextChunk < kMaxChunk) {
            m_nNextChunk *= 2;
        }
        return true;
    }

    char* m_pNext = nullptr;
    char* m_pEnd = nullptr;
    Chunk* m_pChunks = nullptr;
    size_t m_nNextChunk;
};

// What ReadDescription keeps while it reads: the arena being filled (made
// when the first node needs it), the children of the nodes being read,
// innermost last, which go into one array of the arena each when their node
// is complete, and the attributes of the element being read.
struct EDescription::ReadState {
    using Element = EWStrTagArray<EWideString>::Element;

    // The arena is made at the first request, so a node without children or text costs none. Null
    // means that there was no memory, which callers must test; the next call tries again.
    Arena* GetArena() {
        if (m_pArena == nullptr) {
            m_pArena = new (std::nothrow) Arena(kFirstChunk);
        }
        return m_pArena;
    }

    // A value of the text, with the text, in the arena.
    EWideString* Value(const char16_t* pText, uint32_t nLength) {
        Arena* pArena = GetArena();
        if (pArena == nullptr) {
            return nullptr;
        }
        // The text pointer is not used for an empty value, so null may be passed with length 0, as
        // is done for an attribute without '='.
        if (nLength == 0) {
            void* pBlock = pArena->Object(sizeof(EWideString));
            return pBlock != nullptr ? new (pBlock) EWideString() : nullptr;
        }
        char16_t* pCopy = nullptr;
        void* pBlock = pArena->WithText<EWideString>(pText, nLength, &pCopy);
        if (pBlock == nullptr) {
            return nullptr;
        }
        auto* pValue = new (pBlock) EWideString();
        pValue->AttachText(pCopy, nLength);
        return pValue;
    }

    // Stores the value under the name among the attributes being gathered,
    // as EWStrTagArray::SetTagValue does. False when there is no room.
    bool SetAttribute(const char16_t* pName, uint32_t nName, EWideString* pValue) {
        // The gathered attributes are kept sorted while they come in, because AttachAttributes
        // hands them over as they stand, without sorting. For a repeated name the element stays
        // and the later value replaces the earlier one. On failure neither the value nor the name
        // has to be freed, as both would lie in the arena.
        uint32_t nLow = 0;
        uint32_t nHigh = static_cast<uint32_t>(m_attributes.size());
        while (nLow < nHigh) {
            const uint32_t nMiddle = nLow + (nHigh - nLow) / 2;
            const Element* pElement = m_attributes[nMiddle];
            const char16_t* pTag = pElement->GetText();
            const uint32_t nTag = pElement->GetLength();
            const int nOrder = CompareTag(pName, nName, pTag, nTag);
            if (nOrder == 0) {
                m_attributes[nMiddle]->SetValue(pValue);
                return true;
            }
            if (nOrder < 0) {
                nHigh = nMiddle;
            } else {
                nLow = nMiddle + 1;
            }
        }
        char16_t* pCopy = nullptr;
        Arena* pArena = GetArena();
        void* pBlock =
            pArena != nullptr ? pArena->WithText<Element>(pName, nName, &pCopy) : nullptr;
        if (pBlock == nullptr) {
            return false;
        }
        Element* pElement = new (pBlock) Element(EWideString(), pValue);
        if (nName != 0) {
            pElement->AttachText(pCopy, nName);
        }
        m_attributes.insert(m_attributes.begin() + nLow, pElement);
        return true;
    }
    // Gives the gathered attributes to the element, in one array of the
    // arena.
    void AttachAttributes(EWStrTagArray<EWideString>& attributes) {
        const uint32_t n = static_cast<uint32_t>(m_attributes.size());
        if (n == 0) {
            return;
        }
        Arena* pArena = GetArena();
        auto** pp =
            pArena != nullptr ? static_cast<void**>(pArena->Raw(n * sizeof(void*))) : nullptr;
        // The array can be handed over whole only while the element has no attributes. Otherwise,
        // or when the arena has no room, the elements are appended one at a time in their sorted
        // order.
        if (pp != nullptr && attributes.GetCount() == 0) {
            CopySmall(pp, m_attributes.data(), n * sizeof(void*));
            attributes.AttachStorage(pp, n, n);
        } else {
            for (Element* pElement : m_attributes) {
                const uint32_t nBefore = attributes.GetCount();
                attributes.InsertAt(nBefore, pElement);
                if (attributes.GetCount() == nBefore) {
                    delete pElement;
                }
            }
        }
        // The list is shared by all elements of a read. It must be empty before the element's
        // contents are read, or a child would receive its parent's attributes too.
        m_attributes.clear();
    }

    static constexpr size_t kFirstChunk = 8192;

    std::vector<EDescription*> m_children;
    std::vector<Element*> m_attributes;
    // Owned by the node whose subtree is being read into it.
    Arena* m_pArena = nullptr;
};

// ---------------------------------------------------------------------------
// The reader's scanner

void EDescription::EStreamXMLString::SkipToChar(char16_t ch, int nMode) {
    // In mode 1 a quote behind a backslash does not end a quoted value. In a\"b" the scan reaches
    // the backslash, passes it together with the quote after it, and stops at the last quote. The
    // cursor is left on the character found, not behind it. A backslash as the very last unit is
    // passed alone, so the cursor never moves beyond m_nLength.
    if (nMode != 1 || (ch != u'"' && ch != u'\'')) {
        EStreamWideString::SkipToChar(ch, nMode);
        return;
    }
    while (m_nCursor < m_nLength) {
        const char16_t c = m_pText[m_nCursor];
        if (c == ch) {
            return;
        }
        if (c == u'\\' && m_nCursor + 1 < m_nLength) {
            ++m_nCursor;  // the character after a backslash is passed over
        }
        ++m_nCursor;
    }
}

// Makes names such as "xml:lang" or "a-b.c" one token. The first character is tested without the
// exception for '-', '.' and ':', so these count as part of a word only once it has begun. The
// readers below repeat this rule in place (wordEnd and scanToken); a change here has to be made
// there as well.
void EDescription::EStreamXMLString::ScanToken(int* pnKind) {
    const char16_t ch = PeekChar();
    if (m_nCursor >= m_nLength || IsMark(ch) || IsDelimiter(ch)) {
        EStreamWideString::ScanToken(pnKind);
        return;
    }
    // A word; '-', '.' and ':' do not end it.
    ++m_nCursor;
    while (m_nCursor < m_nLength) {
        const char16_t c = m_pText[m_nCursor];
        if (IsDelimiter(c) && c != u'-' && c != u'.' && c != u':') {
            break;
        }
        ++m_nCursor;
    }
    if (pnKind != nullptr) {
        *pnKind = kTokenWord;
    }
}

// ---------------------------------------------------------------------------
// Tree

EDescription::EDescription() : m_pParent(nullptr) {}

EDescription::~EDescription() {
    // The nodes in an arena go before it.
    RemoveContents();
    if (m_pArena != nullptr) {
        // The attributes are emptied here because their own destructor runs only after this body,
        // when the arena that may hold their storage is already gone.
        m_attributes.RemoveAll();
        delete m_pArena;
    }
}

// For nodes placed in an arena only, as m_pHome is not tested. The flag stands for the whole
// arena: after one node has changed, RemoveContents has the nodes of that arena destroyed one by
// one instead of skipping them.
void EDescription::MarkChanged() {
    m_pHome->m_bChanged = true;
}

// Children in an unchanged arena own nothing outside it, so their slots are set to null and
// RemoveAll has nothing to destroy there; their memory goes with the arena. That spares a walk
// through the whole subtree. Children in a changed arena, or with no arena, stay in their slots
// for RemoveAll, since their strings may have buffers of their own.
void EDescription::RemoveContents() {
    const uint32_t n = m_contents.GetCount();
    for (uint32_t i = 0; i < n; ++i) {
        const EDescription* pChild = m_contents.GetAt(i);
        if (pChild != nullptr && pChild->m_pHome != nullptr && !pChild->m_pHome->m_bChanged) {
            m_contents.SetAt(i, nullptr);
        }
    }
    m_contents.RemoveAll();
}

// A negative start counts as 0, and null slots are passed over. A null tag looks for nodes with an
// empty tag: in the contents (text, "Item", text) a search from 1 with null gives 2. Other tags
// are compared without case. The result is -1 when nothing is found.
int EDescription::FindContentIndex(int nStart, const char16_t* pszTag) const {
    for (uint32_t i = nStart < 0 ? 0 : static_cast<uint32_t>(nStart); i < m_contents.GetCount();
         ++i) {
        const EDescription* pChild = m_contents.GetAt(i);
        if (pChild == nullptr) {
            continue;
        }
        const bool bMatch = pszTag == nullptr
                                ? pChild->m_wstrTag.IsEmpty()
                                : vslCompareWideNoCase(pChild->m_wstrTag.GetText(), pszTag) == 0;
        if (bMatch) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The index stored in *pnNext is the one behind the find, ready to be passed back as nStart. At
// the end it is -1, which as a start would mean 0 again, so a loop has to stop on the null result.
EDescription* EDescription::FindContentByTag(int nStart, const char16_t* pszTag,
                                             int* pnNext) const {
    const int n = FindContentIndex(nStart, pszTag);
    if (pnNext != nullptr) {
        *pnNext = n < 0 ? -1 : n + 1;
    }
    return n < 0 ? nullptr : m_contents.GetAt(static_cast<uint32_t>(n));
}

// On success the node takes the child over and becomes its parent. On false the child still
// belongs to the caller, and the readers below delete it.
bool EDescription::AddContent(EDescription* pChild) {
    Touch();
    if (pChild == nullptr || m_contents.Add(pChild) < 0) {
        return false;
    }
    pChild->m_pParent = this;
    return true;
}

// The reader calls this for text and element nodes that do not go into the arena or into a block
// with their tag, so a derived class can supply its own node type. Comment nodes are not made
// through it. If an override returns null, an element ends the read with 1, while a text is
// dropped and reading goes on.
EDescription* EDescription::CreateContent() {
    return new EDescription();
}

// The reader ignores the value returned here and reports errors through its own result. Some
// messages are built in a local string, so an override that wants to keep the text must copy it.
int EDescription::OnParseError(const char16_t* /*pszMessage*/) {
    return 0;
}

int EDescription::OnParseWarning(const char16_t* /*pszMessage*/) {
    return 0;
}

// ---------------------------------------------------------------------------
// Attributes

int32_t EDescription::GetAttrInteger(const char16_t* pszName, int32_t nDefault) const {
    // An absent attribute, a text for which no radix is found and a conversion that reports an
    // error all give the default, so the caller cannot tell these cases apart.
    const EWideString* pValue = m_attributes.FindTagValue(pszName);
    if (pValue == nullptr) {
        return nDefault;
    }
    const int nRadix = pValue->DetectRadix(false);
    if (nRadix < 0) {
        return nDefault;
    }
    int nError = 0;
    const int32_t nValue = pValue->ToInteger(nRadix, true, &nError);
    return nError != 0 ? nDefault : nValue;
}

uint32_t EDescription::GetAttrHex(const char16_t* pszName, uint32_t nDefault) const {
    const EWideString* pValue = m_attributes.FindTagValue(pszName);
    if (pValue == nullptr) {
        return nDefault;
    }
    // The digits are read in base 16 whatever the text looks like, and no error is asked for. The
    // default therefore stands in for an absent attribute only.
    return static_cast<uint32_t>(pValue->ToInteger(16, false));
}

double EDescription::GetAttrReal(const char16_t* pszName, double dDefault) const {
    const EWideString* pValue = m_attributes.FindTagValue(pszName);
    if (pValue == nullptr) {
        return dDefault;
    }
    const int nRadix = pValue->DetectRadix(true);
    if (nRadix < 0) {
        return dDefault;
    }
    int nError = 0;
    const double dValue = pValue->ToReal(nRadix, &nError);
    return nError != 0 ? dDefault : dValue;
}

void EDescription::GetAttrString(EWideString& wstrResult, const char16_t* pszName,
                                 const char16_t* pszDefault) const {
    const EWideString* pValue = m_attributes.FindTagValue(pszName);
    if (pValue != nullptr) {
        wstrResult = *pValue;
    } else {
        wstrResult.Assign(pszDefault != nullptr ? pszDefault : u"");
    }
}

EWideString EDescription::GetAttribute(const char16_t* pszName, const char16_t* pszDefault) const {
    EWideString wstrValue;
    GetAttrString(wstrValue, pszName, pszDefault);
    return wstrValue;
}

void EDescription::SetAttrInteger(const char16_t* pszName, int32_t nValue) {
    Touch();
    // Values from -32768 to 32768 are written in decimal, the others as the hex digits of their
    // 32-bit pattern with an 'H' behind. So 100000 becomes 186A0 with the suffix. For -40000 the
    // pattern is 0xFFFF63C0; patterns above 0x9FFFFFFF begin with a letter from A to F, and the
    // '0' put in front keeps the text starting with a digit.
    if (nValue >= -32768 && nValue <= 32768) {
        m_attributes.SetTagValue(pszName,
                                 new EWideString(EWideString::ConstructFromInteger(nValue)));
        return;
    }
    const uint32_t nPattern = static_cast<uint32_t>(nValue);
    EWideString* pText = new EWideString();
    if (pText == nullptr) {
        return;
    }
    if (nPattern > 0x9FFFFFFFu) {
        pText->AppendChar(u'0');
    }
    pText->Append(EWideString::ConstructFromHex(nPattern));
    pText->AppendChar(u'H');
    m_attributes.SetTagValue(pszName, pText);
}

void EDescription::SetAttrHex(const char16_t* pszName, uint32_t nValue) {
    Touch();
    // Written without the 'H' that SetAttrInteger adds, as GetAttrHex reads in base 16 in any
    // case.
    m_attributes.SetTagValue(pszName, new EWideString(EWideString::ConstructFromHex(nValue)));
}

void EDescription::SetAttrReal(const char16_t* pszName, double dValue) {
    Touch();
    m_attributes.SetTagValue(pszName, new EWideString(EWideString::ConstructFromReal(dValue)));
}

void EDescription::SetAttrString(const char16_t* pszName, const char16_t* pszText) {
    Touch();
    // A null text stores an empty value; it does not remove the attribute.
    m_attributes.SetTagValue(pszName, new EWideString(pszText != nullptr ? pszText : u""));
}

// ---------------------------------------------------------------------------
// Reading

intptr_t EDescription::ReadDescription(EStreamBuffer& source, int nFormat, int nEncoding) {
    // The bytes as one piece. When the block that holds them has room for a
    // terminating zero behind them they are read where they are; otherwise
    // they are copied. Either way they are consumed from the source.
    EString strBytes;
    const EStreamBuffer::View view = source.GetBuffer(0);
    if (view.m_nCount != 0 && view.m_pData != nullptr) {
        const EStreamBuffer::Block* pBlock = source.GetFirstBlock();
        // The terminator goes to the unit right behind the data, so one spare byte is enough: at
        // offset 0 with 100 bytes, a capacity of 101 allows it and a capacity of 100 calls for the
        // copy. In this branch strBytes only borrows the block, so the source must not be cleared
        // until the text has been decoded.
        if (pBlock->m_nReadOffset + pBlock->m_nCount < pBlock->m_nCapacity) {
            view.m_pData[view.m_nCount] = 0;
            strBytes.AttachText(reinterpret_cast<const char*>(view.m_pData), view.m_nCount);
        } else {
            char* pBytes = strBytes.GetBuffer(view.m_nCount);
            if (pBytes != nullptr) {
                std::memcpy(pBytes, view.m_pData, view.m_nCount);
                strBytes.SetLength(static_cast<int>(view.m_nCount));
            }
            source.Clear();
        }
    } else {
        source.Clear();
    }

    if (nFormat != VSL_DESCRIPTION_PLAIN) {
        // A UTF-8 byte-order mark is not part of the text.
        const auto* pb = reinterpret_cast<const uint8_t*>(strBytes.GetText());
        if (strBytes.GetLength() >= 3 && pb[0] == 0xEF && pb[1] == 0xBB && pb[2] == 0xBF) {
            strBytes = strBytes.Middle(3);
        }
        if (std::strncmp(strBytes.GetText(), "<?xml", 5) == 0) {
            const int nEnd = strBytes.Find("?>");
            // "<?xml" takes the bytes 0 to 4, so the declaration's attributes start at 5. A "?>"
            // found at 5 leaves nothing to read between the two.
            if (nEnd > 5) {
                EStreamWideString declaration(EWideString(strBytes.GetText() + 5, nEnd - 5));
                // Reads name and value pairs until the text ends or a name has no '=' behind it.
                // Only "encoding" matters, and it replaces the encoding passed by the caller;
                // without it the caller's number stays in force. A name that is not known gives
                // number 0, which is Shift-JIS.
                while (declaration.SkipSpace() == 0) {
                    const EWideString wstrName = declaration.GetToken(nullptr);
                    declaration.SkipSpace();
                    if (declaration.PeekChar() != u'=') {
                        break;
                    }
                    declaration.GetChar();
                    declaration.SkipSpace();
                    EWideString wstrValue;
                    if (declaration.PeekChar() == u'"') {
                        declaration.GetChar();
                        wstrValue = declaration.GetToChar(u'"', 0);
                    } else {
                        wstrValue = declaration.GetWord();
                    }
                    if (wstrName.Compare(u"encoding") == 0) {
                        const EString strValue(wstrValue.GetText(),
                                               static_cast<int>(wstrValue.GetLength()));
                        nEncoding = vslEncodingFromName(strValue.GetText());
                    }
                }
            }
            // The declaration decides the format: with it the text is read as XML, and without it
            // a format still to be detected becomes the plain one. A caller who asked for XML gets
            // it with or without a declaration.
            nFormat = VSL_DESCRIPTION_XML;
        } else if (nFormat == VSL_DESCRIPTION_DETECT) {
            nFormat = VSL_DESCRIPTION_PLAIN;
        }
    }

    EStreamXMLString scanner;
    const char* pszError = vslDecodeString(scanner, strBytes, nEncoding);
    strBytes.FreeBuffer();
    source.Clear();
    if (pszError != nullptr) {
        // The result can be three things: 0, 1 after an error in the text, or the address of a
        // message when the encoding number is unknown. In the last case the node still has its old
        // attributes and contents, because they are removed only further down.
        return reinterpret_cast<intptr_t>(pszError);
    }
    scanner.SetPosition(0);
    scanner.m_nDepth = 0;
    Touch();
    // The old contents are emptied before their arena is deleted, as both the child nodes and the
    // array that lists them may lie in it. The pointer is then reset so that ReadContents starts
    // with an arena of its own.
    m_attributes.RemoveAll();
    RemoveContents();
    delete m_pArena;
    m_pArena = nullptr;
    // A character 0 is no character of a document: in a value it would be
    // written as "&#0;", which reads back as that text.
    const bool bNull = ContainsNull(scanner);
    ReadState state;
    scanner.m_pState = &state;
    const int nResult = ReadContents(scanner, nFormat);
    scanner.m_pState = nullptr;
    // The check comes after the read, so the tree is filled all the same and an override of
    // OnParseError gets this message last. The result is then 1 whatever the read returned.
    if (bNull) {
        OnParseError(kNullCharacter);
        return 1;
    }
    return nResult;
}

// Turns the text gathered so far into a text node, that is, one with content and no tag. It has to
// be called before the node that follows in the text is added, or the order of the children would
// change. The string is emptied even when no node could be made, so its text does not run into the
// next one.
void EDescription::FlushText(EWideString& wstrText, ReadState* pState) {
    if (wstrText.IsEmpty()) {
        return;
    }
    EDescription* pText = nullptr;
    if (pState != nullptr) {
        Arena* pArena = pState->GetArena();
        char16_t* pCopy = nullptr;
        void* pBlock = pArena != nullptr ? pArena->WithText<EDescription>(
                                               wstrText.GetText(), wstrText.GetLength(), &pCopy)
                                         : nullptr;
        if (pBlock != nullptr) {
            pText = new (pBlock) EDescription();
            pText->m_pHome = pArena;
            pText->m_wstrContent.AttachText(pCopy, wstrText.GetLength());
        }
    } else {
        pText = CreateContent();
        if (pText != nullptr) {
            pText->m_wstrContent = std::move(wstrText);
        }
    }
    if (pText != nullptr && !AddRead(pText, pState)) {
        delete pText;
    }
    wstrText.Empty();
}

// In an arena read the child waits on the shared stack and enters m_contents only when
// ReadContents has finished this node; until then the count of m_contents does not include it.
// That path always succeeds. Only AddContent can return false, and the child then remains with the
// caller.
bool EDescription::AddRead(EDescription* pChild, ReadState* pState) {
    if (pState == nullptr) {
        return AddContent(pChild);
    }
    pState->m_children.push_back(pChild);
    pChild->m_pParent = this;
    return true;
}

// Called with the scanner right behind an '&'. Appends the character that the reference stands for
// or, if it cannot be read, the reference's text, so that nothing the writer put there is lost. It
// gives warnings only and has no result.
void EDescription::ReadReference(EStreamXMLString& scanner, EWideString& wstrText) {
    if (scanner.SkipOneOf(u"#") != 0) {
        const uint32_t nAfter = scanner.GetPosition();
        int nRadix = scanner.GetNumberRadix();
        bool bValid = nRadix >= 0;
        int64_t nCode = 0;
        if (bValid) {
            if (nRadix == 0) {
                nRadix = 10;
            }
            // The real value cannot wrap around: it tells a huge number from
            // one that wrapped into range.
            const double dCode = scanner.GetReal(nRadix);
            // The digits are read twice, first as a real for the range check and then as an
            // integer, so the scanner goes back to the first digit in between.
            scanner.SetPosition(nAfter);
            nCode = scanner.GetInteger64(nRadix);
            bValid = dCode >= 1.0 && dCode < 1114112.0 && nCode >= 1 && nCode <= 0x10FFFF;
        }
        if (!bValid) {
            // Unreadable, 0, or beyond the range of UTF-16: kept as text.
            OnParseWarning(kBadCharacterCode);
            // The scanner returns to the place behind the '#', so the rest is read as ordinary
            // text: "&#0;" ends up as those same four characters.
            scanner.SetPosition(nAfter);
            wstrText.Append(u"&#");
            return;
        }
        // Codes above 0xFFFF need a surrogate pair. For 0x1F600, n is 0xF600; its upper ten bits
        // 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
        if (nCode >= 0x10000) {
            const uint32_t n = static_cast<uint32_t>(nCode) - 0x10000;
            wstrText.AppendChar(static_cast<char16_t>(0xD800 | (n >> 10)));
            wstrText.AppendChar(static_cast<char16_t>(0xDC00 | (n & 0x3FF)));
        } else {
            wstrText.AppendChar(static_cast<char16_t>(nCode));
        }
        if (scanner.SkipOneOf(u";") == 0) {
            OnParseWarning(kReferenceNoSemicolon);
        }
        return;
    }
    // The names are compared with case, and "nbsp" gives an ordinary space. For an unknown name
    // the '&' and the name go into the text, and a ';' behind them is still in the scanner and
    // follows as text, so "&foo;" stays as it is.
    const EWideString wstrName = scanner.GetToken(nullptr);
    char16_t ch = 0;
    if (wstrName.Compare(u"lt") == 0) {
        ch = u'<';
    } else if (wstrName.Compare(u"gt") == 0) {
        ch = u'>';
    } else if (wstrName.Compare(u"quot") == 0) {
        ch = u'"';
    } else if (wstrName.Compare(u"amp") == 0) {
        ch = u'&';
    } else if (wstrName.Compare(u"nbsp") == 0) {
        ch = u' ';
    }
    if (ch == 0) {
        OnParseWarning(kBareAmpersand);
        wstrText.AppendChar(u'&');
        wstrText.Append(wstrName);
        return;
    }
    wstrText.AppendChar(ch);
    if (scanner.SkipOneOf(u";") == 0) {
        OnParseWarning(kEntityNoSemicolon);
    }
}

int EDescription::ReadContents(EStreamXMLString& scanner, int nFormat) {
    // The nodes that a plain node reads from ReadDescription's own scanner
    // go into the arena; everything else is made as any node is.
    ReadState* pState = scanner.m_pState;
    // The types must match exactly, because a derived node may override CreateContent and the
    // message methods, and a derived scanner may read tokens in another way. Both then take the
    // general path. The state is null when a scanner does not come from ReadDescription.
    if (pState == nullptr || typeid(scanner) != typeid(EStreamXMLString) ||
        typeid(*this) != typeid(EDescription)) {
        Touch();
        return ReadContentsIn(scanner, nFormat, nullptr);
    }
    // A node that is not itself in the arena being filled (the node that
    // ReadDescription reads into, or a plain node that a derived node's
    // CreateContent made) reads its subtree into an arena of its own: a
    // derived node may take its children out of its m_contents, and each
    // then takes its nodes with it.
    Arena* pOuter = pState->m_pArena;
    // True when this node's children need an arena other than the one in use. Such a node puts its
    // own arena into the state, which may be null and is then made on demand, and after the read
    // takes it back and restores the outer one. No return may come between the two steps.
    const bool bOwner = m_pHome == nullptr || m_pHome != pOuter;
    if (bOwner) {
        pState->m_pArena = m_pArena;
    }
    // The children form a stack shared by all open nodes. If 3 nodes of outer levels are waiting
    // and this node reads 2, the stack grows to 5, the entries 3 and 4 move into this node, and it
    // shrinks to 3 again. This happens after an error too, so what was read before it stays in the
    // tree.
    const size_t nFirst = pState->m_children.size();
    const int nResult = ReadContentsIn(scanner, nFormat, pState);
    const uint32_t nRead = static_cast<uint32_t>(pState->m_children.size() - nFirst);
    if (nRead != 0) {
        EDescription** ppRead = pState->m_children.data() + nFirst;
        Arena* pArena = pState->GetArena();
        // The array in the arena can be attached only while m_contents is empty. Otherwise the
        // children are added one at a time behind those already there.
        void** pp = pArena != nullptr && m_contents.GetCount() == 0
                        ? static_cast<void**>(pArena->Raw(nRead * sizeof(void*)))
                        : nullptr;
        if (pp != nullptr) {
            std::memcpy(pp, ppRead, nRead * sizeof(void*));
            m_contents.AttachStorage(pp, nRead, nRead);
        } else {
            for (uint32_t i = 0; i < nRead; ++i) {
                if (!AddContent(ppRead[i])) {
                    delete ppRead[i];
                }
            }
        }
        pState->m_children.resize(nFirst);
    }
    if (bOwner) {
        m_pArena = pState->m_pArena;
        pState->m_pArena = pOuter;
    }
    return nResult;
}

// Reads one start tag of the common shape by an index of its own, so that it can be given up at
// any point. Until the whole tag is accepted the scanner does not move and no node is added; the
// result is then -1 and the caller reads the tag again. 0 means that the element is done, and a
// positive value is the error result of its contents.
int EDescription::ReadElementInArena(EStreamXMLString& scanner, int nFormat, ReadState* pState,
                                     EWideString& wstrText) {
    const char16_t* p = scanner.GetText();
    const uint32_t n = scanner.GetLength();
    // A character that starts a word for ScanToken and none of the marks
    // that the reader looks for after a '<'.
    const auto isWordStart = [&](char16_t c) {
        return !scanner.IsMark(c) && !scanner.IsDelimiter(c) && c != u'/' && c != u'?' && c != u'!';
    };
    const auto wordEnd = [&](uint32_t k) {
        while (k < n) {
            const char16_t c = p[k];
            if (scanner.IsDelimiter(c) && c != u'-' && c != u'.' && c != u':') {
                break;
            }
            ++k;
        }
        return k;
    };
    const auto skipSpace = [&](uint32_t k) {
        while (k < n && p[k] <= 0x20) {
            ++k;
        }
        return k;
    };
    uint32_t k = scanner.GetPosition();
    if (k >= n || !isWordStart(p[k])) {
        return -1;
    }
    const uint32_t nTag = k;
    k = wordEnd(k + 1);
    const uint32_t nTagEnd = k;
    bool bComplete = false;
    bool bOpen = false;
    // For <a x="1"/> with '<' at 0, the tag is unit 1, the name x unit 3 and the quotes units 5
    // and 7. The value has 7 - 5 - 1 = 1 unit, k goes on to 8, finds '/' and '>' and ends at 10.
    // bOpen stays false, so no contents are read.
    for (;;) {
        k = skipSpace(k);
        if (k >= n) {
            break;
        }
        const char16_t c = p[k];
        if (c == u'>') {
            ++k;
            bComplete = bOpen = true;
            break;
        }
        if (c == u'/') {
            k = skipSpace(k + 1);
            if (k < n && p[k] == u'>') {
                ++k;
                bComplete = true;
            }
            break;
        }
        if (!isWordStart(c)) {
            break;
        }
        const uint32_t nName = k;
        k = wordEnd(k + 1);
        const uint32_t nNameEnd = k;
        k = skipSpace(k);
        if (k >= n || p[k] != u'=') {
            break;
        }
        k = skipSpace(k + 1);
        if (k >= n || p[k] != u'"') {
            break;
        }
        bool bAmpersand = false;
        const uint32_t nEnd = FindQuote(p, k + 1, n, &bAmpersand);
        // A value with an '&' has to be decoded, and one without a closing quote needs other
        // handling, so both are left to the general path.
        if (nEnd >= n || bAmpersand) {
            break;
        }
        EWideString* pValue = pState->Value(p + k + 1, nEnd - k - 1);
        if (pValue == nullptr || !pState->SetAttribute(p + nName, nNameEnd - nName, pValue)) {
            break;
        }
        k = nEnd + 1;
    }
    Arena* pArena = bComplete ? pState->GetArena() : nullptr;
    char16_t* pCopy = nullptr;
    void* pBlock = pArena != nullptr
                       ? pArena->WithText<EDescription>(p + nTag, nTagEnd - nTag, &pCopy)
                       : nullptr;
    // The gathered attributes must be dropped before the general path starts over, or they would
    // still be in the shared list when it adds the same ones again.
    if (pBlock == nullptr) {
        pState->m_attributes.clear();  // in the arena: nothing to free
        return -1;
    }
    auto* pElement = new (pBlock) EDescription();
    pElement->m_pHome = pArena;
    pElement->m_pParent = this;
    pElement->m_wstrTag.AttachText(pCopy, nTagEnd - nTag);
    // The order matters: the text in front of the element becomes a node first, then the element
    // is added, and its attributes leave the shared list before its contents are read. The scanner
    // is set behind the '>' before the recursion, which goes on from there.
    FlushText(wstrText, pState);
    AddRead(pElement, pState);
    pState->AttachAttributes(pElement->m_attributes);
    scanner.SetPosition(k);
    if (!bOpen) {
        return 0;
    }
    ++scanner.m_nDepth;
    const int nResult = pElement->ReadContents(scanner, nFormat);
    --scanner.m_nDepth;
    return nResult;
}

int EDescription::ReadContentsIn(EStreamXMLString& scanner, int nFormat, ReadState* pState) {
    // Each open element takes a level of recursion, so the depth is bounded to protect the stack.
    // The callers raise m_nDepth around the call and lower it again after it.
    if (scanner.m_nDepth >= kMaxDepth) {
        OnParseError(kNestedTooDeep);
        return 1;
    }
    EWideString wstrText;
    bool bTextSeen = false;  // a text character since the last line break
    // Many errors are only noted here, and reading goes on to the end of this node. The nonzero
    // result then makes each enclosing node stop as soon as its child returns, so what follows the
    // faulty element in them is not read.
    int nError = 0;
    const char16_t* p = scanner.GetText();
    const uint32_t n = scanner.GetLength();
    // With the reader's own scanner, names are taken from the text where
    // they stand rather than copied into strings first; and when the nodes
    // are plain ones, each element is one block with its tag.
    const bool bOwnScanner = typeid(scanner) == typeid(EStreamXMLString);
    const bool bPlainNodes = bOwnScanner && typeid(*this) == typeid(EDescription);
    // SkipSpace and SkipOneOf, without the calls with the reader's own
    // scanner.
    const auto skipSpace = [&]() {
        // Gives 1 at the end of the text and 0 otherwise, as the loops below expect. After a 0,
        // p[k] at the scanner's position is a unit of the text, which skipOneOf relies on.
        if (!bOwnScanner) {
            return scanner.SkipSpace();
        }
        uint32_t k = scanner.GetPosition();
        while (k < n && p[k] <= 0x20) {
            ++k;
        }
        scanner.SetPosition(k);
        return k >= n ? 1 : 0;
    };
    const auto skipOneOf = [&](const char16_t* pszList) -> char16_t {
        if (!bOwnScanner) {
            return scanner.SkipOneOf(pszList);
        }
        if (skipSpace() != 0) {
            return 0;
        }
        const uint32_t k = scanner.GetPosition();
        for (const char16_t* q = pszList; *q != 0; ++q) {
            if (*q == p[k]) {
                scanner.SetPosition(k + 1);
                return *q;
            }
        }
        return 0;
    };
    // EStreamXMLString::ScanToken, with a word read in place.
    const auto scanToken = [&](int* pnKind) {
        const uint32_t k = scanner.GetPosition();
        const char16_t ch = k < n ? p[k] : 0;
        if (k >= n || scanner.IsMark(ch) || scanner.IsDelimiter(ch)) {
            // The qualified name calls the method without virtual dispatch, which is right here
            // because this lambda is used only when the scanner is exactly an EStreamXMLString.
            scanner.EStreamXMLString::ScanToken(pnKind);
            return;
        }
        uint32_t e = k + 1;
        while (e < n) {
            const char16_t c = p[e];
            if (scanner.IsDelimiter(c) && c != u'-' && c != u'.' && c != u':') {
                break;
            }
            ++e;
        }
        scanner.SetPosition(e);
        if (pnKind != nullptr) {
            *pnKind = EStreamWideString::kTokenWord;
        }
    };
    while (!scanner.IsAtEnd()) {
        // Plain characters, gathered in runs.
        uint32_t i = scanner.GetPosition();
        uint32_t nRun = i;
        for (; i < n; ++i) {
            const char16_t ch = p[i];
            if (ch > 0x20) {
                if (ch == u'<' || ch == u'&') {
                    break;
                }
                bTextSeen = true;
                continue;
            }
            // Blanks are kept once a line has shown a character, and dropped before that as
            // indentation. The text "ab c", CR LF, a tab and "d" thus give "ab cd": the line break
            // ends the first run and clears bTextSeen, and so the tab goes too. An element does
            // not clear the flag, so in "a <b/> c" the blanks on both sides of the element
            // survive.
            if ((ch == u' ' || ch == u'\t') && bTextSeen) {
                continue;
            }
            // Dropped: indentation, line breaks and other controls.
            if (i > nRun) {
                wstrText.AppendBuffer(p + nRun, i - nRun);
            }
            nRun = i + 1;
            if (ch != u' ' && ch != u'\t') {
                bTextSeen = false;
            }
        }
        if (i > nRun) {
            wstrText.AppendBuffer(p + nRun, i - nRun);
        }
        // Moves the scanner to the '<' or '&' that ended the run; the GetChar below then takes it,
        // and what follows starts right behind it.
        scanner.SetPosition(i);
        if (i >= n) {
            break;
        }
        if (scanner.GetChar() == u'&') {
            bTextSeen = true;
            ReadReference(scanner, wstrText);
            continue;
        }

        // The usual element of a document read into the arena, in one pass:
        // a name right after the '<', attributes with quoted values without
        // references, and '>' or "/>". Anything else is read from the '<'
        // again below, where every form is handled.
        if (pState != nullptr && nFormat != VSL_DESCRIPTION_PLAIN) {
            const int nFast = ReadElementInArena(scanner, nFormat, pState, wstrText);
            if (nFast == 0) {
                continue;
            }
            if (nFast > 0) {
                return nFast;
            }
        }

        // '<'. The text read so far becomes a node before the next node or
        // the closing tag; what makes no node (a processing instruction, a
        // declaration, "<>") leaves it to go on, as it reads back once
        // written.
        if (skipOneOf(u"/") != 0) {
            FlushText(wstrText, pState);
            if (bOwnScanner && scanner.EStreamWideString::SkipSpace() == 0) {
                // The usual case, a name matching the element's, without
                // making a string of it.
                const uint32_t nStart = scanner.GetPosition();
                scanToken(nullptr);
                // Names are compared without case, so "</ITEM>" closes "<item>". If the name
                // differs or no '>' follows, the position is set back and the longer way below
                // reads the same token again to build its message.
                if (EqualsNoCase(p + nStart, scanner.GetPosition() - nStart, m_wstrTag.GetText()) &&
                    skipOneOf(u">") != 0) {
                    return nError;
                }
                scanner.SetPosition(nStart);
            }
            const EWideString wstrName = scanner.GetToken(nullptr);
            if (vslCompareWideNoCase(wstrName.GetText(), m_wstrTag.GetText()) == 0) {
                if (scanner.SkipOneOf(u">") != 0) {
                    return nError;
                }
                EWideString wstrMessage(u"</");
                wstrMessage.Append(m_wstrTag);
                wstrMessage.Append(kCloseBracketMissing);
                OnParseError(wstrMessage.GetText());
                return 1;
            }
            // A closing tag for another name is reported and skipped, and this node stays open. In
            // <a><b></c></b></a> the "</c>" is reported while b is read, "</b>" still closes b,
            // and its result 1 then ends a.
            EWideString wstrMessage(u"</");
            wstrMessage.Append(wstrName);
            wstrMessage.Append(kNoMatchingTag);
            OnParseError(wstrMessage.GetText());
            const EString strName(wstrName.GetText(), static_cast<int>(wstrName.GetLength()));
            vslTrace("XML 構文エラー : </%s> に対応するタグがありません。\n", strName.GetText());
            scanner.SkipToChar(u'>', 0);
            scanner.GetChar();
            nError = 1;
            continue;
        }
        const char16_t chKind = skipOneOf(u"?!");
        if (chKind == u'?') {
            scanner.SkipToChar(u'>', 0);
            scanner.GetChar();
            continue;
        }
        if (chKind == u'!') {
            // nAt is the place behind the '!'. Counting dashes starts after the opening "--", so
            // those two cannot serve as part of the end: "<!-->" does not close itself, while
            // "<!---->" does. More than two dashes before the '>' close the comment as well.
            const uint32_t nAt = scanner.GetPosition();
            if (nAt + 1 < n && p[nAt] == u'-' && p[nAt + 1] == u'-') {
                uint32_t k = nAt + 2;
                int nDashes = 0;
                bool bClosed = false;
                while (k < n) {
                    const char16_t ch = p[k++];
                    if (ch == u'>' && nDashes >= 2) {
                        bClosed = true;
                        break;
                    }
                    nDashes = ch == u'-' ? nDashes + 1 : 0;
                }
                if (!bClosed) {
                    // It takes the rest of the text; written back, it would
                    // gain the "-->" it lacks.
                    OnParseError(kCommentNotClosed);
                    nError = 1;
                }
                FlushText(wstrText, pState);
                EDescription* pComment = nullptr;
                if (pState != nullptr) {
                    Arena* pArena = pState->GetArena();
                    char16_t* pCopy = nullptr;
                    // The copy starts at the '!' and ends with the '>', so for "<!-- x -->" the
                    // content is "!-- x -->". WriteNode needs to add only the '<' to give it back.
                    void* pBlock = pArena != nullptr ? pArena->WithText<EDescription>(
                                                           p + nAt - 1, k - (nAt - 1), &pCopy)
                                                     : nullptr;
                    if (pBlock != nullptr) {
                        pComment = new (pBlock) EDescription();
                        pComment->m_pHome = pArena;
                        // The tag borrows a string literal, which lives as long as the program, so
                        // no copy in the arena is needed.
                        pComment->m_wstrTag.AttachText(u"!--", 3);
                        pComment->m_wstrContent.AttachText(pCopy, k - (nAt - 1));
                    }
                } else {
                    pComment = new EDescription();
                    if (pComment != nullptr) {
                        pComment->m_wstrTag.Assign(u"!--");
                        pComment->m_wstrContent.AppendBuffer(p + nAt - 1, k - (nAt - 1));
                    }
                }
                if (pComment != nullptr && !AddRead(pComment, pState)) {
                    delete pComment;
                }
                scanner.SetPosition(k);
                continue;
            }
            // Other declarations are skipped up to the first '>', and the gathered text goes on
            // behind them as one node.
            scanner.SkipToChar(u'>', 0);
            scanner.GetChar();
            continue;
        }

        // An element.
        EDescription* pElement = nullptr;
        if (!bPlainNodes) {
            // A node that is not plain is made before its tag is known, since only CreateContent
            // knows its class. Until AddRead has taken it, each way out of this step has to delete
            // it.
            pElement = CreateContent();
            if (pElement == nullptr) {
                return 1;
            }
            pElement->m_pParent = this;
        }
        int nTagKind = -1;
        EWideString wstrTag;
        const char16_t* pTag = nullptr;
        uint32_t nTag = 0;
        if (bOwnScanner) {
            if (scanner.EStreamWideString::SkipSpace() == 0) {
                const uint32_t nStart = scanner.GetPosition();
                scanToken(&nTagKind);
                pTag = p + nStart;
                nTag = scanner.GetPosition() - nStart;
            }
        } else {
            wstrTag = scanner.GetToken(&nTagKind);
            pTag = wstrTag.GetText();
            nTag = wstrTag.GetLength();
        }
        if (nTag == 0 || (nTag == 1 && pTag[0] == u'>')) {
            delete pElement;  // "<>", or '<' at the very end
            continue;
        }
        if (nTagKind != EStreamWideString::kTokenWord) {
            // "<%", "<=": no element name. Kept, it would be written as a
            // tag that cannot be read back.
            EWideString wstrMessage(u"<");
            wstrMessage.AppendBuffer(pTag, nTag);
            wstrMessage.Append(kBadTagName);
            OnParseError(wstrMessage.GetText());
            delete pElement;
            scanner.SkipToChar(u'>', 0);
            scanner.GetChar();
            nError = 1;
            continue;
        }
        if (pElement == nullptr) {
            char16_t* pCopy = nullptr;
            Arena* pArena = pState != nullptr ? pState->GetArena() : nullptr;
            // Without a state, element and tag share one heap block; with one, they lie in the
            // arena. m_pHome is null in the first case, which marks the node as one to be deleted
            // in the usual way.
            void* pBlock = pState == nullptr   ? AllocateWithText<EDescription>(pTag, nTag, &pCopy)
                           : pArena != nullptr ? pArena->WithText<EDescription>(pTag, nTag, &pCopy)
                                               : nullptr;
            if (pBlock == nullptr) {
                return 1;
            }
            pElement = new (pBlock) EDescription();
            pElement->m_pHome = pArena;
            pElement->m_pParent = this;
            pElement->m_wstrTag.AttachText(pCopy, nTag);
        } else if (bOwnScanner) {
            pElement->m_wstrTag = EWideString(pTag, static_cast<int>(nTag));
        } else {
            pElement->m_wstrTag = std::move(wstrTag);
        }
        // The element joins the tree before its attributes are read. The returns further down
        // therefore leave a partly read element in place and must not delete it.
        FlushText(wstrText, pState);
        if (!AddRead(pElement, pState)) {
            delete pElement;
            return 1;
        }
        // In an arena read, each way out of this loop has to pass through AttachAttributes before
        // contents are read or the method returns, because the list belongs to the shared state.
        while (skipSpace() == 0) {
            const char16_t chEnd = skipOneOf(u"/>");
            if (chEnd == u'>') {
                if (pState != nullptr) {
                    pState->AttachAttributes(pElement->m_attributes);
                }
                ++scanner.m_nDepth;
                const int nResult = pElement->ReadContents(scanner, nFormat);
                --scanner.m_nDepth;
                if (nResult != 0) {
                    return nResult;
                }
                break;
            }
            if (chEnd == u'/') {
                // A '/' without its '>' ends the element all the same, without contents. Reading
                // goes on behind the slash as part of the enclosing node.
                if (skipOneOf(u">") == 0) {
                    OnParseError(kStraySlash);
                    nError = 1;
                }
                break;
            }
            int nKind = -1;
            EWideString wstrName;
            const char16_t* pName = nullptr;
            uint32_t nName = 0;
            if (bOwnScanner) {
                if (skipSpace() == 0) {
                    const uint32_t nStart = scanner.GetPosition();
                    scanToken(&nKind);
                    pName = p + nStart;
                    nName = scanner.GetPosition() - nStart;
                }
            } else {
                wstrName = scanner.GetToken(&nKind);
            }
            if (nKind != EStreamWideString::kTokenWord) {
                EWideString wstrMessage(u"<");
                wstrMessage.Append(pElement->m_wstrTag);
                wstrMessage.Append(kBadAttributeMiddle);
                if (bOwnScanner) {
                    wstrMessage.AppendBuffer(pName, nName);
                } else {
                    wstrMessage.Append(wstrName);
                }
                wstrMessage.Append(kBadAttributeEnd);
                OnParseError(wstrMessage.GetText());
                scanner.SkipToChar(u'>', 0);
                scanner.GetChar();
                nError = 1;
                // After a bad attribute the rest of the start tag is skipped, and the element is
                // read on as an open one with the attributes found so far. This keeps its closing
                // tag matched to it.
                if (pState != nullptr) {
                    pState->AttachAttributes(pElement->m_attributes);
                }
                ++scanner.m_nDepth;
                const int nResult = pElement->ReadContents(scanner, nFormat);
                --scanner.m_nDepth;
                if (nResult != 0) {
                    return nResult;
                }
                break;
            }
            EWideString* pValue = nullptr;
            // A name without '=', as in <a checked>, gets an empty value rather than none, so it
            // is found as present.
            if (skipOneOf(u"=") == 0) {
                pValue = pState != nullptr ? pState->Value(nullptr, 0) : new EWideString();
            } else if (bOwnScanner && nFormat != VSL_DESCRIPTION_PLAIN && skipOneOf(u"\"") != 0) {
                // A quoted value, decoded as it is copied.
                const uint32_t nStart = scanner.GetPosition();
                bool bAmpersand = false;
                const uint32_t nEnd = FindQuote(p, nStart, n, &bAmpersand);
                scanner.SetPosition(nEnd + 1);
                const uint32_t nValue = nEnd - nStart;
                if (pState == nullptr) {
                    pValue = NewValue(p + nStart, nValue);
                } else if (!bAmpersand) {
                    pValue = pState->Value(p + nStart, nValue);
                } else {
                    // Decoding is done in a temporary string and only the finished text is copied
                    // into the arena, where a first copy could not be freed by itself.
                    EWideString wstrDecoded(p + nStart, static_cast<int>(nValue));
                    wstrDecoded.DecodeXMLEntities();
                    pValue = pState->Value(wstrDecoded.GetText(), wstrDecoded.GetLength());
                }
            } else {
                // The format number is passed on as the scanner's mode, and SkipToChar above
                // treats backslashes specially in mode 1. A value without quotes is one word.
                if (skipOneOf(u"\"") != 0) {
                    pValue = new EWideString(scanner.GetToChar(u'"', nFormat));
                } else {
                    pValue = new EWideString(scanner.GetWord());
                }
                if (pValue == nullptr) {
                    if (pState != nullptr) {
                        pState->AttachAttributes(pElement->m_attributes);
                    }
                    return 1;
                }
                if (nFormat == VSL_DESCRIPTION_PLAIN) {
                    pValue->DecodeEscapes();
                    // "\0", "\x0" and "\000" give a character 0, which is
                    // no more a document's character than a 0 in the bytes.
                    if (ContainsNull(*pValue)) {
                        OnParseError(kNullCharacter);
                        nError = 1;
                    }
                } else {
                    pValue->DecodeXMLEntities();
                }
                if (pState != nullptr) {
                    // GetToChar and GetWord give strings on the heap. The value is copied into the
                    // arena with the rest of the node, and the heap string is released.
                    EWideString* pRead = pValue;
                    pValue = pState->Value(pRead->GetText(), pRead->GetLength());
                    delete pRead;
                }
            }
            if (pValue == nullptr) {
                if (pState != nullptr) {
                    pState->AttachAttributes(pElement->m_attributes);
                }
                return 1;
            }
            if (pState != nullptr) {
                pState->SetAttribute(pName, nName, pValue);
            } else if (bOwnScanner) {
                SetAttributeValue(pElement->m_attributes, pName, nName, pValue);
            } else {
                pElement->m_attributes.SetTagValue(std::move(wstrName), pValue);
            }
        }
        // Serves the ways out that have not attached the attributes yet, such as "/>" or the end
        // of the text. After '>' the list is already empty and nothing happens.
        if (pState != nullptr) {
            pState->AttachAttributes(pElement->m_attributes);
        }
    }
    // The end of the text is reached here with the last text still in hand. It closes this node in
    // the same way for each level that is open, and the result is the error noted so far.
    FlushText(wstrText, pState);
    return nError;
}

// ---------------------------------------------------------------------------
// Writing

// The text is formatted and escaped straight into one growing buffer of
// wide units, which is converted to the encoding in large pieces that go to
// the file as they are converted. A piece always ends at the end of a line,
// so a stateful encoding closes its runs as it does line by line. With
// UTF-16, the declaration and line ends are written in UTF-16 too, so the
// whole file is one encoding.
class EDescription::Output {
public:
    Output(VSLFileObject* pFile, int nEncoding) : m_pFile(pFile), m_nEncoding(nEncoding) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    // Writes what is still gathered, so the file object must outlive the Output. After an explicit
    // Flush nothing is left and this does nothing.
    ~Output() { Flush(); }

    // Makes room for nExtra more units; false when the heap cannot supply it
    // (everything written after that is dropped).
    bool Reserve(uint64_t nExtra) {
        // The sum is formed in 64 bits, so a very long value cannot wrap around and seem to fit.
        if (m_nUsed + nExtra <= m_nRoom) {
            return true;
        }
        if (m_bFailed || m_nUsed + nExtra > EWideString::kMaxCapacity) {
            m_bFailed = true;
            return false;
        }
        // The room doubles to keep copying rare, but is at least 32768 + 1024 = 33792 units, so
        // that a line which crosses the flush size usually fits without growing again.
        uint64_t nWanted = static_cast<uint64_t>(m_nRoom) * 2;
        if (nWanted < m_nUsed + nExtra) {
            nWanted = m_nUsed + nExtra;
        }
        if (nWanted < kFlushSize + 1024) {
            nWanted = kFlushSize + 1024;
        }
        if (nWanted > EWideString::kMaxCapacity) {
            nWanted = EWideString::kMaxCapacity;
        }
        // The string's own length lags behind m_nUsed while text is gathered, so it is set before
        // GetBuffer may move the text to a larger block. Afterwards m_pText has to be fetched
        // anew, and any pointer into the old buffer is no longer valid.
        m_wstrPending.SetLength(static_cast<int>(m_nUsed));
        char16_t* p = m_wstrPending.GetBuffer(static_cast<uint32_t>(nWanted));
        if (p == nullptr) {
            m_bFailed = true;
            m_pText = nullptr;
            m_nUsed = m_nRoom = m_nLineStart = 0;
            return false;
        }
        m_pText = p;
        m_nRoom = m_wstrPending.GetCapacity();
        return true;
    }
    void Units(const char16_t* p, uint32_t n) {
        if (n != 0 && Reserve(n)) {
            std::memcpy(m_pText + m_nUsed, p, n * sizeof(char16_t));
            m_nUsed += n;
        }
    }
    void Text(const EWideString& wstr) { Units(wstr.GetText(), wstr.GetLength()); }
    void Char(char16_t ch) {
        if (Reserve(1)) {
            m_pText[m_nUsed++] = ch;
        }
    }
    void Tabs(int nCount) {
        if (nCount > 0 && Reserve(static_cast<uint32_t>(nCount))) {
            for (int i = 0; i < nCount; ++i) {
                m_pText[m_nUsed++] = u'\t';
            }
        }
    }
    // ASCII text (as UTF-16 units for UTF-16).
    void Ascii(const char* pszText) {
        const size_t n = std::strlen(pszText);
        if (Reserve(n)) {
            for (size_t i = 0; i < n; ++i) {
                m_pText[m_nUsed++] = static_cast<char16_t>(static_cast<uint8_t>(pszText[i]));
            }
        }
    }
    // Ends a line with CR LF; the text goes on when enough has gathered.
    void EndLine() {
        if (Reserve(2)) {
            m_pText[m_nUsed++] = u'\r';
            m_pText[m_nUsed++] = u'\n';
        }
        m_nLineStart = m_nUsed;
        if (m_nUsed >= kFlushSize) {
            Flush();
        }
    }
    // Units of the line being written.
    uint32_t LineLength() const { return m_nUsed - m_nLineStart; }

    // The XML form of the text, as vslEncodeXMLText gives it: its length,
    // then the text itself.
    static uint64_t EscapedLength(const char16_t* p, uint32_t n, int nIndent) {
        // Starts with one unit for each character and adds what its escaped form takes beyond
        // that: "&lt;" has 4 units, so 3 more. A blank is escaped too, as "&#32;". For "a <" this
        // gives 3 + 4 + 3 = 10, the length of "a&#32;&lt;".
        uint64_t nLength = n;
        for (uint32_t i = PlainRunEnd(p, 0, n); i < n; i = PlainRunEnd(p, i + 1, n)) {
            const char16_t ch = p[i];
            if (ch == u'<' || ch == u'>') {
                nLength += 3;
            } else if (ch == u'"') {
                nLength += 5;
            } else if (ch == u'&') {
                nLength += 4;
            } else {
                nLength += ch >= 10 ? 4 : 3;
                if (ch == u'\n' && nIndent >= 0 && i + 1 < n) {
                    nLength += 2 + static_cast<uint32_t>(nIndent);
                }
            }
        }
        return nLength;
    }
    void Escaped(const char16_t* p, uint32_t n, int nIndent, uint64_t nLength) {
        // nLength must come from EscapedLength with the same text and indent: room is reserved
        // once, and the writes below do not check it again. The conditions of the two methods
        // therefore have to change together.
        if (nLength == 0 || !Reserve(nLength)) {
            return;
        }
        char16_t* q = m_pText + m_nUsed;
        for (uint32_t i = 0; i < n;) {
            const uint32_t nEnd = PlainRunEnd(p, i, n);
            std::memcpy(q, p + i, (nEnd - i) * sizeof(char16_t));
            q += nEnd - i;
            if (nEnd >= n) {
                break;
            }
            const char16_t ch = p[nEnd];
            i = nEnd + 1;
            switch (ch) {
                case u'<':
                    *q++ = u'&', *q++ = u'l', *q++ = u't', *q++ = u';';
                    continue;
                case u'>':
                    *q++ = u'&', *q++ = u'g', *q++ = u't', *q++ = u';';
                    continue;
                case u'"':
                    *q++ = u'&', *q++ = u'q', *q++ = u'u', *q++ = u'o', *q++ = u't', *q++ = u';';
                    continue;
                case u'&':
                    *q++ = u'&', *q++ = u'a', *q++ = u'm', *q++ = u'p', *q++ = u';';
                    continue;
                default:
                    break;
            }
            *q++ = u'&';
            *q++ = u'#';
            // Only codes up to 32 get here, so two digits are enough: 9 gives "&#9;" and 32 gives
            // "&#32;".
            if (ch >= 10) {
                *q++ = static_cast<char16_t>(u'0' + ch / 10);
            }
            *q++ = static_cast<char16_t>(u'0' + ch % 10);
            *q++ = u';';
            // The reference already holds the line feed; the real line break and the tabs only
            // make the file readable, and ReadContentsIn drops them again. In an attribute value
            // they would become part of the value, so attributes pass -1. A line feed at the very
            // end gets none, as the caller ends the line itself.
            if (ch == u'\n' && nIndent >= 0 && i < n) {
                *q++ = u'\r';
                *q++ = u'\n';
                for (int t = 0; t < nIndent; ++t) {
                    *q++ = u'\t';
                }
            }
        }
        m_nUsed = static_cast<uint32_t>(q - m_pText);
    }

    // Scratch text for values in the plain form, reused.
    EWideString m_wstrEscaped;

    void Flush() {
        const uint32_t n = m_nUsed;
        if (n != 0 && m_pFile != nullptr) {
            // Three bytes a unit are enough, since a surrogate pair takes four bytes for its two
            // units. This saves a first pass that would only count.
            if (m_nEncoding == VSL_ENCODING_UTF8) {
                // One pass into room for the longest form (3 bytes a unit).
                char* pBytes = m_strConverted.GetBuffer(n * 3 + 1);
                if (pBytes != nullptr) {
                    const int nBytes = vslUnicodeToUTF8(m_pText, static_cast<int>(n), pBytes,
                                                        static_cast<int>(n * 3 + 1));
                    m_pFile->Write(pBytes, static_cast<uint32_t>(nBytes));
                }
            } else {
                m_wstrPending.SetLength(static_cast<int>(n));
                // The result needs no test, because WriteDescription has already refused encoding
                // numbers outside the valid range.
                vslEncodeString(m_strConverted, m_wstrPending, m_nEncoding);
                m_pFile->Write(m_strConverted.GetText(), m_strConverted.GetLength());
            }
        }
        // The buffer and its room are kept for the next piece; only the counters start again, also
        // when there was no file to write to.
        m_nUsed = 0;
        m_nLineStart = 0;
    }

private:
    VSLFileObject* m_pFile;
    int m_nEncoding;
    EWideString m_wstrPending;  // holds the buffer; its length is set only when needed
    // Points into the buffer of m_wstrPending and is renewed when Reserve enlarges it. m_nUsed and
    // m_nRoom count units in that buffer.
    char16_t* m_pText = nullptr;
    uint32_t m_nUsed = 0;
    uint32_t m_nRoom = 0;
    uint32_t m_nLineStart = 0;
    bool m_bFailed = false;
    EString m_strConverted;
};

int EDescription::WriteDescription(VSLFileObject* pFile, int nIndent, int nFormat, int nEncoding) {
    if (pFile == nullptr || nEncoding < 0 || nEncoding >= VSL_ENCODING_COUNT) {
        return 0;
    }
    Output output(pFile, nEncoding);
    // Only this format writes a declaration, and the tree then follows in the XML form. The other
    // formats write the tree alone, so whoever reads the file has to know its encoding.
    if (nFormat == VSL_DESCRIPTION_DETECT) {
        output.Ascii("<?xml version=\"1.0\" encoding=\"");
        output.Ascii(vslEncodingNames[nEncoding]);
        output.Ascii("\"?>");
        output.EndLine();
        nFormat = VSL_DESCRIPTION_XML;
    }
    WriteNode(output, nIndent < 0 ? 0 : nIndent, nFormat);
    output.Flush();
    return 0;
}

// Writes one of four shapes: an element with its attributes and children, a comment, a node
// without a tag that only groups children, or a text. Each shape ends its own line, so a node
// always starts on a fresh one.
void EDescription::WriteNode(Output& output, int nIndent, int nFormat) {
    const bool bComment = IsCommentTag(m_wstrTag);
    if (!m_wstrTag.IsEmpty() && !bComment) {
        output.Tabs(nIndent);
        output.Char(u'<');
        output.Text(m_wstrTag);
        for (uint32_t i = 0; i < m_attributes.GetCount(); ++i) {
            const auto* pAttribute = m_attributes.GetElement(i);
            // An attribute without a value object is written as an empty one. The string is static
            // because wstrValue refers to it.
            static const EWideString kNoValue;
            const EWideString* pValue = pAttribute->GetValue();
            const EWideString& wstrValue = pValue != nullptr ? *pValue : kNoValue;
            const char16_t* pEscaped = nullptr;
            uint64_t nEscaped = 0;
            if (nFormat == VSL_DESCRIPTION_PLAIN) {
                output.m_wstrEscaped = wstrValue;
                output.m_wstrEscaped.EncodeEscapes();
                pEscaped = output.m_wstrEscaped.GetText();
                nEscaped = output.m_wstrEscaped.GetLength();
            } else {
                nEscaped = Output::EscapedLength(wstrValue.GetText(), wstrValue.GetLength(), -1);
            }
            // The 4 stands for the blank, the '=' and the two quotes. With nIndent 2 the limit is
            // 78: at 60 units in the line, a name of 5 and a value of 9 make 60 + 5 + 9 + 4 = 78,
            // and the attribute moves to a new line. Tabs count as one unit each. From an indent
            // of 80 on the limit is 0, so each attribute gets its own line.
            const uint64_t nWidth = nEscaped + output.LineLength() + pAttribute->GetLength() + 4;
            if (nWidth >= static_cast<uint64_t>(80 > nIndent ? 80 - nIndent : 0)) {
                output.EndLine();
                output.Tabs(nIndent);
                output.Char(u' ');
            }
            output.Char(u' ');
            output.Text(*pAttribute);
            output.Units(u"=\"", 2);
            if (pEscaped != nullptr) {
                output.Units(pEscaped, static_cast<uint32_t>(nEscaped));
            } else {
                output.Escaped(wstrValue.GetText(), wstrValue.GetLength(), -1, nEscaped);
            }
            output.Char(u'"');
        }
        const uint32_t nChildren = m_contents.GetCount();
        if (nChildren == 0) {
            output.Units(u"/>", 2);
            output.EndLine();
            return;
        }
        const EDescription* pOnly = m_contents.GetAt(0);
        // A single text without line breaks stays between its tags on one line. Other contents go
        // on lines of their own, one level deeper, where the reader drops the indentation again.
        if (nChildren == 1 && pOnly != nullptr && pOnly->IsText() &&
            !ContainsLineBreak(pOnly->m_wstrContent)) {
            output.Char(u'>');
            const EWideString& wstrText = pOnly->m_wstrContent;
            output.Escaped(wstrText.GetText(), wstrText.GetLength(), 0,
                           Output::EscapedLength(wstrText.GetText(), wstrText.GetLength(), 0));
            output.Units(u"</", 2);
            output.Text(m_wstrTag);
            output.Char(u'>');
            output.EndLine();
            return;
        }
        output.Char(u'>');
        output.EndLine();
        for (uint32_t i = 0; i < nChildren; ++i) {
            if (EDescription* pChild = m_contents.GetAt(i)) {
                pChild->WriteNode(output, nIndent + 1, nFormat);
            }
        }
        output.Tabs(nIndent);
        output.Units(u"</", 2);
        output.Text(m_wstrTag);
        output.Char(u'>');
        output.EndLine();
        return;
    }
    if (bComment) {
        // A comment made by hand may lack its opening or closing; written
        // without them it would swallow what follows.
        output.Tabs(nIndent);
        output.Char(u'<');
        // A closed comment made by the reader has both ends in its content, so it is written back
        // unit for unit. The content is not escaped, as the reader does not decode references in a
        // comment either.
        if (!StartsWith(m_wstrContent, u"!--")) {
            output.Units(u"!--", 3);
        }
        output.Text(m_wstrContent);
        if (!EndsWith(m_wstrContent, u"-->") || m_wstrContent.GetLength() < 5) {
            output.Units(u"-->", 3);
        }
        output.EndLine();
        return;
    }
    // A node filled by ReadDescription has this shape when its tag is empty, so the document's
    // outermost elements stand at the indent passed in. The content string of such a node is not
    // written.
    if (m_contents.GetCount() != 0) {
        // A container: its children at the same level.
        for (uint32_t i = 0; i < m_contents.GetCount(); ++i) {
            if (EDescription* pChild = m_contents.GetAt(i)) {
                pChild->WriteNode(output, nIndent, nFormat);
            }
        }
        return;
    }
    // Text is escaped as XML in both formats, because ReadContentsIn decodes references in text
    // whatever the format; only attribute values differ. The indent passed on sets the tabs that
    // follow each line feed inside the text.
    output.Tabs(nIndent);
    output.Escaped(
        m_wstrContent.GetText(), m_wstrContent.GetLength(), nIndent,
        Output::EscapedLength(m_wstrContent.GetText(), m_wstrContent.GetLength(), nIndent));
    output.EndLine();
}
