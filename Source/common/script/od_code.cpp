/*
 * Cuts script source text into tokens, looks up keywords and operators by their text, turns
 * literals into script values and manages the memory of the token tree. ODSourceParser moves the
 * cursor over one token at a time, and the literal readers start at a literal's first unit and
 * leave the cursor behind it. Tokens, their names and the first storage of their lists can come
 * from an ODCodeArena, which frees them as a whole, so the tokens must be deleted before their
 * arena. The slabs of dropped arenas and the comments of tokens are kept process-wide, each behind
 * its own mutex. Literal values are counted references, which an ODLiteralCache can share between
 * literals of the same text.
 */
#include "common/script/od_code.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_object.h"
#include "common/system/s_allocator_hooks.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string_parser.h"
#include "common/system/s_xml_document.h"
#include "common/system/s_text_encoding.h"
#include "platform/core/address_sanitizer.h"

VSL_IMPLEMENT_DYNAMIC(Ondrel::ODCode, "Ondrel::ODCode", VSLObject)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODCodeLiteral, "Ondrel::ODCodeLiteral", Ondrel::ODCode)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODCodeControl, "Ondrel::ODCodeControl", Ondrel::ODCode)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODCodeOperator, "Ondrel::ODCodeOperator", Ondrel::ODCode)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODCodeSymbol, "Ondrel::ODCodeSymbol", Ondrel::ODCode)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODParenthesis, "Ondrel::ODParenthesis", Ondrel::ODCode)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSourceParser, "Ondrel::ODSourceParser", SSystem::SStringParser)

namespace Ondrel {

using SSystem::SString;

// ------------------------------------------------------------------- tables

const char16_t* const g_odTokenTexts[kODKeywordCount + kODOperatorCount] = {
    // keywords 0-41
    u"import", u"class", u"struct", u"function", u"extends", u"implements", u"for", u"while", u"do",
    u"if", u"else", u"switch", u"case", u"default", u"break", u"continue", u"try", u"catch",
    u"throw", u"return", u"with", u"synchronized", u"static", u"abstract", u"native", u"const",
    u"public", u"protected", u"private", u"var", u"void", u"boolean", u"byte", u"short", u"char",
    u"int", u"long", u"float", u"double", u"this", u"super", u"extern",
    // operators 0-46
    u"+", u"-", u"*", u"/", u"%", u"&", u"|", u"^", u"~", u">>>", u"<<", u">>", u"++", u"--", u"==",
    u"!=", u"<=", u"<", u">=", u">", u"===", u"!==", u"&&", u"||", u"!", u"=", u"+=", u"-=", u"*=",
    u"/=", u"%=", u"&=", u"|=", u"^=", u">>>=", u"<<=", u">>=", u"::", u".", u".*", u"instanceof",
    u"new", u"?", u":", u",", u";", u"->"};

// The rows stand in the order of the operator texts that follow the keywords in g_odTokenTexts. An
// operator added to one table must go in at the same place in the other.
const ODOperatorProperty g_odOperatorProperties[kODOperatorCount] = {
    {0x03, 13, 15, 0},  // +
    {0x03, 13, 15, 0},  // -
    {0x01, 14, 0, 0},   // *
    {0x01, 14, 0, 0},   // /
    {0x01, 14, 0, 0},   // %
    {0x01, 11, 0, 0},   // &
    {0x01, 10, 0, 0},   // |
    {0x01, 9, 0, 0},    // ^
    {0x02, 0, 15, 0},   // ~
    {0x01, 8, 0, 0},    // >>>
    {0x01, 8, 0, 0},    // <<
    {0x01, 8, 0, 0},    // >>
    {0x06, 0, 15, 16},  // ++
    {0x06, 0, 15, 16},  // --
    {0x01, 7, 0, 0},    // ==
    {0x01, 7, 0, 0},    // !=
    {0x01, 7, 0, 0},    // <=
    {0x01, 7, 0, 0},    // <
    {0x01, 7, 0, 0},    // >=
    {0x01, 7, 0, 0},    // >
    {0x01, 7, 0, 0},    // ===
    {0x01, 7, 0, 0},    // !==
    {0x09, 6, 0, 0},    // &&
    {0x09, 5, 0, 0},    // ||
    {0x02, 0, 15, 0},   // !
    {0x11, 3, 0, 0},    // =
    {0x11, 3, 0, 0},    // +=
    {0x11, 3, 0, 0},    // -=
    {0x11, 3, 0, 0},    // *=
    {0x11, 3, 0, 0},    // /=
    {0x11, 3, 0, 0},    // %=
    {0x11, 3, 0, 0},    // &=
    {0x11, 3, 0, 0},    // |=
    {0x11, 3, 0, 0},    // ^=
    {0x11, 3, 0, 0},    // >>>=
    {0x11, 3, 0, 0},    // <<=
    {0x11, 3, 0, 0},    // >>=
    {0x09, 19, 0, 0},   // ::
    {0x09, 18, 0, 0},   // .
    {0x01, 17, 0, 0},   // .*
    {0x01, 7, 0, 0},    // instanceof
    {0x02, 0, 15, 0},   // new
    {0x09, 4, 0, 0},    // ?
    {0x01, 2, 0, 0},    // :
    {0x01, 1, 0, 0},    // ,
    {0x04, 0, 0, 0},    // ;
    {0x01, 0, 0, 0},    // ->
};

namespace {

// The tables are searched in index order, as the lookups are defined, but
// only among the entries whose first unit matches: a mask per first unit
// (both tables have fewer than 64 entries) names the candidates.
struct FirstUnitIndex {
    uint64_t m_masks[128] = {};
    uint64_t m_wide = 0;  // entries starting with a unit of 128 or more
};

// Bit i stands for entry i, so a candidate's bit number is also its table index. The shift is
// defined only for i below 64, which limits the size of a table.
FirstUnitIndex MakeFirstUnitIndex(const char16_t* const* ppTexts, int32_t nCount) {
    FirstUnitIndex index;
    for (int32_t i = 0; i < nCount; ++i) {
        char16_t wch = ppTexts[i][0];
        if (wch < 128) {
            index.m_masks[wch] |= uint64_t(1) << i;
        } else {
            index.m_wide |= uint64_t(1) << i;
        }
    }
    return index;
}

// Gives the index of the entry that equals the whole text, or -1. For "+=" the operator candidates
// are 0 "+", 12 "++" and 26 "+=": the first ends too early, the second differs at its second unit,
// and 26 is returned.
int32_t FindInTable(const char16_t* const* ppTexts, const FirstUnitIndex& index,
                    const char16_t* pText, uint32_t nLength) {
    if (nLength == 0) {
        return -1;
    }
    // All entries with a wide first unit share one mask. The texts of both tables are ASCII, so
    // that mask is zero and a text starting with such a unit finds nothing.
    uint64_t mask = pText[0] < 128 ? index.m_masks[pText[0]] : index.m_wide;
    while (mask != 0) {
        int32_t i = __builtin_ctzll(mask);
        // Clears the lowest set bit, so that the next round takes the next higher index.
        mask &= mask - 1;
        const char16_t* pEntry = ppTexts[i];
        // The first unit has already been matched by the choice of the mask.
        uint32_t k = 1;
        while (k < nLength && pEntry[k] == pText[k]) {
            ++k;
        }
        // Both ends must meet: without the test for the terminator, "im" would be found as
        // "import".
        if (k == nLength && pEntry[k] == 0) {
            return i;
        }
    }
    return -1;
}

// Bit masks over the units 0-127.
struct CharMask {
    uint64_t m_bits[2] = {0, 0};
    // The upper bits of the unit choose the word and the lower six the bit: "a" is 97 and lands in
    // word 1, bit 33. The unit must be below 128; Test checks that itself, Set does not.
    constexpr void Set(unsigned u) { m_bits[u >> 6] |= uint64_t(1) << (u & 63); }
    constexpr bool Test(char16_t u) const {
        return u < 128 && (m_bits[u >> 6] >> (u & 63) & 1) != 0;
    }
};

constexpr CharMask MakeSeparators() {
    CharMask mask;
    for (char16_t u : u"()[]{};,<>\"'") {
        // The loop over the string literal also visits its terminating zero, which must not become
        // a separator.
        if (u != 0) {
            mask.Set(u);
        }
    }
    return mask;
}

constexpr CharMask MakePunctuation() {
    CharMask mask;
    for (unsigned u = 33; u <= 47; ++u) {
        mask.Set(u);
    }
    for (unsigned u = 58; u <= 62; ++u) {
        mask.Set(u);
    }
    for (unsigned u = 91; u <= 94; ++u) {
        mask.Set(u);
    }
    // Unit 95, the underscore, is left out between the ranges, so that it stays part of a word.
    mask.Set(96);
    for (unsigned u = 123; u <= 127; ++u) {
        mask.Set(u);
    }
    return mask;
}

constexpr CharMask kSeparators = MakeSeparators();
constexpr CharMask kPunctuation = MakePunctuation();

// Units that end a word: spaces and punctuation.
constexpr CharMask MakeWordEnds() {
    CharMask mask = MakePunctuation();
    for (unsigned u = 0; u <= 32; ++u) {
        mask.Set(u);
    }
    return mask;
}
constexpr CharMask kWordEnds = MakeWordEnds();

}  // namespace

int32_t odFindKeyword(const char16_t* pText, uint32_t nLength) {
    // Built on the first call; the language makes the initialization of a local static happen once
    // even when several threads arrive together.
    static const FirstUnitIndex s_index = MakeFirstUnitIndex(g_odTokenTexts, kODKeywordCount);
    return FindInTable(g_odTokenTexts, s_index, pText, nLength);
}

// The result counts from the first operator, not from the start of g_odTokenTexts: "+" gives 0
// although its text stands behind all the keywords.
int32_t odFindOperator(const char16_t* pText, uint32_t nLength) {
    static const FirstUnitIndex s_index =
        MakeFirstUnitIndex(g_odTokenTexts + kODKeywordCount, kODOperatorCount);
    return FindInTable(g_odTokenTexts + kODKeywordCount, s_index, pText, nLength);
}

bool odIsSourceSeparator(char16_t wch) {
    return kSeparators.Test(wch);
}

bool odIsSourcePunctuation(char16_t wch) {
    return kPunctuation.Test(wch);
}

// ------------------------------------------------------------------- tokens

namespace {

// The 32-bit FNV-1a scheme, applied to whole UTF-16 units instead of bytes. ODCodeArena and
// ODLiteralCache both use it for their tables.
uint32_t HashName(const char16_t* p, uint32_t n) {
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 16777619u;
    }
    return h;
}

}  // namespace

// Doubles the name table and places every name anew, since its slot depends on the table size. The
// length stays a power of two, starting at 256, so that a mask can replace the division. Only
// pointers move: names handed out by Intern stay valid. On failure the old table is left as it
// was.
bool ODCodeArena::GrowNames() {
    uint32_t nOld = m_names.GetLength();
    uint32_t nNew = nOld == 0 ? 256 : nOld * 2;
    SSystem::SPointerArray<SSystem::SString> names;
    names.SetCount(nNew);
    if (names.GetLength() != nNew) {
        return false;
    }
    for (SSystem::SString* pName : m_names) {
        if (pName == nullptr) {
            continue;
        }
        uint32_t i = HashName(pName->GetText(), pName->GetLength()) & (nNew - 1);
        while (names[i] != nullptr) {
            i = (i + 1) & (nNew - 1);
        }
        names[i] = pName;
    }
    m_names = std::move(names);
    return true;
}

// Returns the one string the arena keeps for this text, so that equal names share a pointer. The
// arena owns the string and deletes it in its destructor. Null means that memory ran out.
const SSystem::SString* ODCodeArena::Intern(const char16_t* pName, uint32_t nLength) {
    // Keeps the table at most half full, so that the probing below meets an empty slot and ends.
    // With 256 slots the 129th name makes it grow, as 129 * 2 is more than 256.
    if ((m_nNames + 1) * 2 > m_names.GetLength() && !GrowNames()) {
        return nullptr;
    }
    uint32_t nMask = m_names.GetLength() - 1;
    uint32_t i = HashName(pName, nLength) & nMask;
    for (;; i = (i + 1) & nMask) {
        SSystem::SString* pEntry = m_names[i];
        if (pEntry == nullptr) {
            break;
        }
        if (pEntry->GetLength() == nLength &&
            std::char_traits<char16_t>::compare(pEntry->GetText(), pName, nLength) == 0) {
            return pEntry;
        }
    }
    auto* pNew = new SSystem::SString(pName, static_cast<int>(nLength));
    // The length is compared as well, because the string object may exist while the copy of its
    // text failed. A shortened name must not enter the table.
    if (pNew == nullptr || pNew->GetLength() != nLength) {
        delete pNew;
        return nullptr;
    }
    // The probing stopped at the first empty slot of this hash's run, which is where a later
    // search for the same text will look.
    m_names[i] = pNew;
    ++m_nNames;
    return pNew;
}

namespace {

// Slabs of dropped arenas, kept for the next script parsed: a fresh slab
// costs a page fault for each of its pages on first touch, and giving a large
// one back unmaps it. A script's tree takes about nine times the bytes of
// its UTF-16 text, so a few megabytes of text fill the cache; what goes
// beyond its limit is given back to the heap at once. The cache lives until the process
// ends (scripts may be deleted during exit) and is emptied on request.
class SlabCache {
public:
    using Slab = ODCodeArena::Slab;

    // A kept slab of nSize to twice nSize bytes, or null. (Arenas grow by
    // the same steps, so a later one asks for the sizes an earlier one had;
    // a small script never holds on to a large slab.)
    Slab* Take(size_t nSize) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Slab** pp = &m_pFirst; *pp != nullptr; pp = &(*pp)->m_pNext) {
            Slab* pSlab = *pp;
            // Halving the slab's size instead of doubling the request keeps the comparison free of
            // overflow. A request for 64 KiB accepts a slab of 64 to 128 KiB and passes over a 1
            // MiB one.
            if (pSlab->m_nSize >= nSize && pSlab->m_nSize / 2 <= nSize) {
                *pp = pSlab->m_pNext;
                m_nBytes -= pSlab->m_nSize;
                // The slab was poisoned behind its header while it was kept; the arena needs the
                // whole of it accessible before it sets its own poison.
                Platform::UnpoisonMemory(pSlab, pSlab->m_nSize);
                return pSlab;
            }
        }
        return nullptr;
    }
    // Keeps the slabs of the list, each while there is room; the others
    // go back to the heap.
    void Give(Slab* pList) {
        // Slabs that do not fit are only collected under the lock and freed after it, so that
        // other threads do not wait for the heap. A large slab may be turned away while a smaller
        // one later in the list still fits.
        Slab* pFree = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            while (pList != nullptr) {
                Slab* pNext = pList->m_pNext;
                if (m_nBytes + pList->m_nSize <= ODCodeArena::kMaxCachedSlabBytes) {
                    pList->m_pNext = m_pFirst;
                    m_pFirst = pList;
                    m_nBytes += pList->m_nSize;
                    // A kept slab's nodes are gone: a node used after its
                    // script was deleted is reported by AddressSanitizer.
                    Platform::PoisonMemory(pList + 1, pList->m_nSize - sizeof(Slab));
                } else {
                    pList->m_pNext = pFree;
                    pFree = pList;
                }
                pList = pNext;
            }
        }
        FreeList(pFree);
    }
    void Release() {
        Slab* pList = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The whole list is taken off under the lock and freed outside it. Slabs of arenas
            // still in use are not in this list and stay untouched.
            pList = m_pFirst;
            m_pFirst = nullptr;
            m_nBytes = 0;
        }
        FreeList(pList);
    }
    size_t GetBytes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nBytes;
    }

private:
    static void FreeList(Slab* pList) {
        while (pList != nullptr) {
            Slab* pNext = pList->m_pNext;
            // A slab that never entered the cache can still carry the poison that Allocate put on
            // its unused end, so the whole block is cleared before the heap gets it back.
            Platform::UnpoisonMemory(pList, pList->m_nSize);
            VSLObject::operator delete(pList);
            pList = pNext;
        }
    }

    std::mutex m_mutex;
    Slab* m_pFirst = nullptr;
    size_t m_nBytes = 0;
};

SlabCache& Slabs() {
    static auto* s_pCache = new SlabCache;  // never destroyed: usable during exit
    return *s_pCache;
}

}  // namespace

void ODCodeArena::ReleaseCachedSlabs() {
    Slabs().Release();
}

size_t ODCodeArena::GetCachedSlabBytes() {
    return Slabs().GetBytes();
}

// Gives back memory only: no token destructor runs here. A token still alive at this point would
// keep its value reference and its entry in the comment table, and its memory would go to another
// arena.
ODCodeArena::~ODCodeArena() {
    for (SSystem::SString* pName : m_names) {
        delete pName;
    }
    // Newest first: the largest slabs are kept when the cache fills.
    Slabs().Give(m_pSlabs);
    m_pSlabs = nullptr;
}

// Hands out the next bytes of the current slab and takes a new slab when they do not suffice; what
// is left of the old one stays unused. Blocks are not freed singly. Returns null when the heap
// gives no slab.
void* ODCodeArena::Allocate(size_t nBytes) {
    const size_t nAsked = nBytes;
    // Rounds up to a multiple of the alignment, so that the block after this one starts aligned
    // too. With an alignment of 8, 13 bytes take 16.
    nBytes = (nBytes + (kAlignment - 1)) & ~(kAlignment - 1);
    if (static_cast<size_t>(m_pEnd - m_pNext) < nBytes) {
        // The header is rounded up as well, as the first block starts right behind it.
        constexpr size_t kHeader = (sizeof(Slab) + (kAlignment - 1)) & ~(kAlignment - 1);
        constexpr size_t kLargestSlab = 1024 * 1024;
        size_t nSize = m_nNextSlab;
        // A request larger than the usual step gets a slab made to its measure, header included.
        if (nSize < nBytes + kHeader) {
            nSize = nBytes + kHeader;
        }
        Slab* pSlab = Slabs().Take(nSize);
        if (pSlab != nullptr) {
            nSize = pSlab->m_nSize;  // a kept slab may be larger
        } else {
            pSlab = static_cast<Slab*>(VSLObject::operator new(nSize));
            if (pSlab == nullptr) {
                return nullptr;
            }
        }
        pSlab->m_pNext = m_pSlabs;
        // The true size is recorded, also for a larger slab from the cache: the cache counts its
        // bytes by this field and poisons by it.
        pSlab->m_nSize = nSize;
        m_pSlabs = pSlab;
        m_pNext = reinterpret_cast<uint8_t*>(pSlab) + kHeader;
        m_pEnd = reinterpret_cast<uint8_t*>(pSlab) + nSize;
        // Each new slab doubles the size of the next until the step has reached 1 MiB, so small
        // scripts stay small and large ones need few slabs.
        if (m_nNextSlab < kLargestSlab) {
            m_nNextSlab *= 2;
        }
        // With AddressSanitizer, the bytes not handed out yet are poisoned.
        Platform::PoisonMemory(m_pNext, static_cast<size_t>(m_pEnd - m_pNext));
    }
    void* p = m_pNext;
    m_pNext += nBytes;
    if constexpr (Platform::kAddressSanitizer) {
        // Each block is followed by a poisoned gap where one is left, so
        // that a node read past its end is reported, not its neighbour.
        Platform::UnpoisonMemory(p, nAsked);
        if (static_cast<size_t>(m_pEnd - m_pNext) >= kAlignment) {
            m_pNext += kAlignment;
        }
    }
    return p;
}

// Allocate aligns all blocks alike, whatever they are for. A token class or list element with a
// stricter alignment would be misplaced without notice, so it is stopped here.
static_assert(alignof(ODCodeLiteral) <= ODCodeArena::kAlignment &&
              alignof(ODCodeControl) <= ODCodeArena::kAlignment &&
              alignof(ODCodeOperator) <= ODCodeArena::kAlignment &&
              alignof(ODCodeSymbol) <= ODCodeArena::kAlignment &&
              alignof(ODParenthesis) <= ODCodeArena::kAlignment &&
              alignof(ODCode*) <= ODCodeArena::kAlignment);

// Being noexcept, a null result makes the new expression yield null without running a constructor.
// The flag is therefore raised only when the arena gave memory; otherwise it would be left
// standing for a later token.
void* ODCode::operator new(size_t nSize, ODCodeArena* pArena) noexcept {
    if (pArena == nullptr) {
        return VSLObject::operator new(nSize);
    }
    void* p = pArena->Allocate(nSize);
    t_bNextInArena = p != nullptr;
    return p;
}

namespace {

// The comments of the tokens that have one, by token. Tokens of every
// script and thread share it.
struct CommentTable {
    std::mutex m_mutex;
    std::unordered_map<const ODCode*, ODCodeComment*> m_comments;
};

CommentTable& Comments() {
    // Never destroyed, so that tokens deleted during exit still find the table and its mutex.
    static CommentTable* s_pTable = new CommentTable;
    return *s_pTable;
}

}  // namespace

ODCode::~ODCode() {
    // The entry has to go with the token: its address may soon belong to another token, which
    // would then appear to have this comment. The flag spares all other tokens the lock.
    if (m_bHasComment) {
        CommentTable& table = Comments();
        std::lock_guard<std::mutex> lock(table.m_mutex);
        table.m_comments.erase(this);
    }
}

// Replaces an earlier comment of the token; null removes it. The flag is kept in step with the
// table, as the destructor relies on it alone to decide whether an entry must be erased.
void ODCode::SetComment(ODCodeComment* pComment) {
    CommentTable& table = Comments();
    std::lock_guard<std::mutex> lock(table.m_mutex);
    if (pComment != nullptr) {
        table.m_comments[this] = pComment;
    } else if (m_bHasComment) {
        table.m_comments.erase(this);
    }
    m_bHasComment = pComment != nullptr;
}

// The pointer serves only as a key and is not followed, so a null token simply has no comment.
ODCodeComment* ODCode::FindComment(const ODCode* pCode) {
    CommentTable& table = Comments();
    std::lock_guard<std::mutex> lock(table.m_mutex);
    auto it = table.m_comments.find(pCode);
    return it != table.m_comments.end() ? it->second : nullptr;
}

// With a destroying delete the language leaves the destructor call to this function. That allows
// the flag to be read while the object still lives. A token from an arena is only destroyed; its
// bytes return with the slab.
void ODCode::operator delete(ODCode* pCode, std::destroying_delete_t) {
    bool bInArena = pCode->m_bInArena;
    pCode->~ODCode();
    if (!bInArena) {
        VSLObject::operator delete(pCode);
    }
}

// The type is tested before the cast, because the keyword exists only in an ODCodeControl.
// IsOperator and IsParenthesis follow the same order for their own classes.
bool ODCode::IsControl(int32_t idKeyword) const {
    return m_type == codeControl &&
           static_cast<const ODCodeControl*>(this)->m_idKeyword == idKeyword;
}

bool ODCode::IsOperator(int32_t idOperator) const {
    return m_type == codeOperator &&
           static_cast<const ODCodeOperator*>(this)->m_idOperator == idOperator;
}

bool ODCode::IsParenthesis(int32_t nBracket) const {
    return m_type == codeParenthesis &&
           static_cast<const ODParenthesis*>(this)->m_bracket == nBracket;
}

// Takes over the caller's reference without adding one; the destructor gives it up. The literal
// readers return a reference that fits this.
ODCodeLiteral::ODCodeLiteral(ODObject* pValue, int32_t iSource)
    : ODCode(codeLiteral, iSource), m_pValue(pValue) {}

ODCodeLiteral::~ODCodeLiteral() {
    ODObject::Release(m_pValue);
}

ODCodeSymbol::~ODCodeSymbol() {
    // Only a name of the symbol's own is deleted here. Names from Intern belong to the arena and
    // must not be stored in this field.
    delete m_pOwnName;
}

// Makes room for n codes in all, not n more. When it fails, the list keeps its storage and
// contents.
bool ODCodeList::Reserve(uint32_t n) {
    if (n <= m_nCapacity) {
        return true;
    }
    uint32_t nCapacity = SSystem::SArrayGrowCapacity(m_nCapacity, n);
    void* p = nullptr;
    // Storage from the arena must not go to the heap's reallocation, so its codes are copied into
    // a new heap block. The arena block stays unused until the arena goes.
    if (m_bArena || m_pData == nullptr) {
        p = vsl_stub_malloc(static_cast<size_t>(nCapacity) * sizeof(ODCode*));
        if (p != nullptr && m_nLength != 0) {
            std::memcpy(p, m_pData, static_cast<size_t>(m_nLength) * sizeof(ODCode*));
        }
    } else {
        p = vsl_stub_relloc(m_pData, static_cast<size_t>(nCapacity) * sizeof(ODCode*));
    }
    if (p == nullptr) {
        return false;
    }
    m_pData = static_cast<ODCode**>(p);
    m_nCapacity = nCapacity;
    m_bArena = false;
    return true;
}

// When false is returned the code was not added, and it remains with the caller.
bool ODCodeList::Add(ODCode* pCode) {
    if (m_nLength == m_nCapacity && !Reserve(m_nLength + 1)) {
        return false;
    }
    m_pData[m_nLength++] = pCode;
    return true;
}

bool ODCodeList::AppendAll(ODCode* const* ppCodes, uint32_t n, ODCodeArena* pArena) {
    if (n == 0) {
        return true;
    }
    // The first codes of a list go into an arena block of exactly their number, which suits a list
    // that does not grow again. Five codes give a capacity of five, and a sixth moves the list to
    // the heap. If the arena has no memory, Reserve below tries the heap.
    if (m_nLength == 0 && pArena != nullptr && m_pData == nullptr) {
        void* p = pArena->Allocate(static_cast<size_t>(n) * sizeof(ODCode*));
        if (p != nullptr) {
            m_pData = static_cast<ODCode**>(p);
            m_nCapacity = n;
            m_bArena = true;
        }
    }
    if (!Reserve(m_nLength + n)) {
        return false;
    }
    std::memcpy(static_cast<void*>(m_pData + m_nLength), ppCodes,
                static_cast<size_t>(n) * sizeof(ODCode*));
    m_nLength += n;
    return true;
}

// Drops the storage but not the codes it points to; whoever calls this must have taken them over
// or deleted them. The list is empty afterwards and can be filled again.
void ODCodeList::FreeStorage() {
    if (m_pData != nullptr && !m_bArena) {
        vsl_stub_free(m_pData);
    }
    m_pData = nullptr;
    m_nLength = 0;
    m_nCapacity = 0;
    m_bArena = false;
}

ODParenthesis::~ODParenthesis() {
    DeleteCodes();
}

void ODParenthesis::DeleteCodes() {
    // Groups are deleted without recursion: a group's child groups are
    // emptied into a work list first, so that no depth of nesting can
    // exhaust the stack.
    SSystem::SPointerArray<ODCode> pending;
    for (ODCode* pCode : m_codes) {
        pending.Add(pCode);
    }
    // Emptying the list makes a second call harmless, such as the one from the destructor after an
    // explicit DeleteCodes.
    m_codes.FreeStorage();
    while (pending.GetLength() != 0) {
        // Taken from the end. For the content x (y) the list holds x and the group; the group is
        // taken, y is added and the group deleted, then y and x follow.
        ODCode* pCode = pending[pending.GetLength() - 1];
        pending.SetCount(pending.GetLength() - 1);
        if (pCode == nullptr) {
            continue;
        }
        if (pCode->m_type == codeParenthesis) {
            auto* pGroup = static_cast<ODParenthesis*>(pCode);
            for (ODCode* pChild : pGroup->m_codes) {
                pending.Add(pChild);
            }
            // The group is now empty, so the DeleteCodes in its destructor finds nothing to do and
            // the recursion ends at one level.
            pGroup->m_codes.FreeStorage();
        }
        delete pCode;
    }
}

// ------------------------------------------------------------ source parser

int ODSourceParser::ReadOperator() {
    const char16_t* p = m_pText;
    uint32_t n = m_nTextLength;
    uint32_t i = m_nCursor;
    if (i >= n) {
        return tokenInvalid;
    }
    char16_t wch = p[i];
    if (wch <= 0x20) {
        m_nCursor = i + 1;
        return tokenInvalid;
    }
    // Continuations that make one operator of what would be separators.
    auto follows = [&](const char16_t* pText) {
        uint32_t k = i + 1;
        for (; *pText != 0; ++pText, ++k) {
            if (k >= n || p[k] != *pText) {
                return false;
            }
        }
        return true;
    };
    if (wch == u'<') {
        // The longest continuation comes first, here and for the greater sign: in ">>>=" the rest
        // ">>=" is matched and four units are taken, where an earlier ">" would have cut the token
        // to ">>". A sign without a continuation falls through to the separators.
        static constexpr const char16_t* kAfterLess[] = {u"<=", u"<", u"="};
        for (const char16_t* pCont : kAfterLess) {
            if (follows(pCont)) {
                m_nCursor = i + 1 + SSystem::vslTextLength(pCont);
                return tokenPunctuation;
            }
        }
    } else if (wch == u'>') {
        static constexpr const char16_t* kAfterGreater[] = {u">>=", u">>", u">=", u">", u"="};
        for (const char16_t* pCont : kAfterGreater) {
            if (follows(pCont)) {
                m_nCursor = i + 1 + SSystem::vslTextLength(pCont);
                return tokenPunctuation;
            }
        }
    } else if ((wch == u'.' && follows(u"*")) || (wch == u'-' && follows(u">"))) {
        // "->" needs this case because ">" is a separator and would end the run after "-". ".*"
        // ends here after two units even when more punctuation follows.
        m_nCursor = i + 2;
        return tokenPunctuation;
    }
    // Every separator is also in the punctuation mask, so this test must come first. It makes "(("
    // two tokens instead of one run.
    if (kSeparators.Test(wch)) {
        m_nCursor = i + 1;
        return tokenSpecialMark;
    }
    ++i;
    if (kPunctuation.Test(wch)) {
        // Takes the longest run of punctuation and leaves the search for an operator to the
        // caller: "i++;" gives "i", then "++", then ";".
        while (i < n && kPunctuation.Test(p[i]) && !kSeparators.Test(p[i])) {
            ++i;
        }
        m_nCursor = i;
        return tokenPunctuation;
    }
    // Digits, underscores and all units from 128 up continue a word, so names in other scripts are
    // read whole.
    while (i < n && !kWordEnds.Test(p[i])) {
        ++i;
    }
    m_nCursor = i;
    return tokenNormal;
}

// Passes a token by the rules of ReadOperator, so that skipping and reading agree on where it
// ends.
int ODSourceParser::PassToken() {
    return ReadOperator();
}

// ----------------------------------------------------------------- literals

void odDecodeEscapes(const char16_t* pUnits, uint32_t nLength, SString& strText) {
    bool bEscaped = false;
    for (uint32_t i = 0; i < nLength; ++i) {
        if (pUnits[i] == u'\\') {
            bEscaped = true;
            break;
        }
    }
    if (!bEscaped) {
        // Without a backslash there is nothing to decode, and the units are copied as they are,
        // zero units included.
        strText.AssignPart(pUnits, static_cast<int>(nLength));
        return;
    }
    // The system decoder reads zero-terminated text: each run between zero
    // units is decoded on its own and the zero units are kept.
    strText.Resize(0);
    uint32_t nStart = 0;
    for (;;) {
        uint32_t nEnd = nStart;
        while (nEnd < nLength && pUnits[nEnd] != 0) {
            ++nEnd;
        }
        // The copy gives the run the terminating zero that the decoder needs; in the source the
        // run may be followed by a quote and more text.
        SString strRun(pUnits + nStart, static_cast<int>(nEnd - nStart));
        SString strDecoded;
        SSystem::vslUnescapeText(strDecoded, strRun.GetText());
        strText.Append(strDecoded);
        if (nEnd >= nLength) {
            break;
        }
        // Puts back the zero unit that ended the run. When it was the last unit, the next round
        // decodes an empty run and stops.
        strText.AppendChar(0);
        nStart = nEnd + 1;
    }
}

namespace {

// Reads a quoted text from the opening quote: the decoded units into
// strText; false when the closing quote is missing (the rest of the text is
// taken).
bool ReadQuoted(ODSourceParser& parser, char16_t wchQuote, SString& strText) {
    const char16_t* p = parser.GetUnits();
    uint32_t n = parser.GetTextLength();
    uint32_t nStart = parser.GetIndex() + 1;
    uint32_t i = nStart;
    while (i < n && p[i] != wchQuote) {
        // A backslash takes the following unit along, so that an escaped quote does not close the
        // text. In "a\"b" with the opening quote at index 0, the closing one is found at 5 and
        // four units are decoded.
        i += p[i] == u'\\' ? 2 : 1;
    }
    // A backslash as the last unit of the source makes the step overshoot the end by one.
    if (i > n) {
        i = n;
    }
    odDecodeEscapes(p + nStart, i - nStart, strText);
    bool bClosed = i < n;
    parser.SetIndex(bClosed ? i + 1 : n);
    return bClosed;
}

// Also serves octal and decimal digits: the caller compares the result with its radix. Gives -1
// for any other unit.
int HexDigit(char16_t wch) {
    if (wch >= u'0' && wch <= u'9') {
        return wch - u'0';
    }
    if (wch >= u'a' && wch <= u'f') {
        return wch - u'a' + 10;
    }
    if (wch >= u'A' && wch <= u'F') {
        return wch - u'A' + 10;
    }
    return -1;
}

}  // namespace

// Gives up the one reference that each entry holds; values still used by literals live on through
// their own references. The cache is empty and usable afterwards.
void ODLiteralCache::Clear(ODContext* pContext) {
    for (const Entry& entry : m_entries) {
        if (entry.m_pValue != nullptr) {
            ODObjectRef::ReleaseThrough(pContext, entry.m_pValue);
        }
    }
    m_entries.FreeStorage();
    m_nCount = 0;
}

// The result carries a reference of its own, which the caller must release or pass on. Null means
// not found.
ODObject* ODLiteralCache::Find(const char16_t* pText, uint32_t nLength) const {
    if (m_nCount == 0) {
        return nullptr;
    }
    uint32_t nMask = m_entries.GetLength() - 1;
    uint32_t nHash = HashName(pText, nLength);
    // Ends at an empty slot, known by its null value. Add keeps at least half of the slots empty,
    // so there is one.
    for (uint32_t i = nHash & nMask;; i = (i + 1) & nMask) {
        const Entry& entry = m_entries[i];
        if (entry.m_pValue == nullptr) {
            return nullptr;
        }
        if (entry.m_nHash == nHash && entry.m_nLength == nLength &&
            std::char_traits<char16_t>::compare(entry.m_pText, pText, nLength) == 0) {
            ODObject::AddRef(entry.m_pValue);
            return entry.m_pValue;
        }
    }
}

// Takes a reference of its own and leaves the caller's alone. It does not look for an equal text,
// so Find must have failed before. The entry points to the source text without copying it: that
// text must stay in place as long as the cache is used.
void ODLiteralCache::Add(const char16_t* pText, uint32_t nLength, ODObject* pValue) {
    // A null value marks an empty slot and so cannot be stored.
    if (pValue == nullptr) {
        return;
    }
    // At most half full: with 64 slots the 33rd entry makes the table grow.
    if ((m_nCount + 1) * 2 > m_entries.GetLength()) {
        uint32_t nNew = m_entries.GetLength() == 0 ? 64 : m_entries.GetLength() * 2;
        SSystem::SArray<Entry> entries;
        entries.SetCount(nNew);
        if (entries.GetLength() != nNew) {
            // A failed growth only means that this literal is not shared; the caller still has its
            // value.
            return;
        }
        for (const Entry& entry : m_entries) {
            if (entry.m_pValue != nullptr) {
                // The stored hash spares reading the text again when the table grows.
                uint32_t i = entry.m_nHash & (nNew - 1);
                while (entries[i].m_pValue != nullptr) {
                    i = (i + 1) & (nNew - 1);
                }
                entries[i] = entry;
            }
        }
        m_entries = std::move(entries);
    }
    uint32_t nMask = m_entries.GetLength() - 1;
    uint32_t nHash = HashName(pText, nLength);
    uint32_t i = nHash & nMask;
    while (m_entries[i].m_pValue != nullptr) {
        i = (i + 1) & nMask;
    }
    ODObject::AddRef(pValue);
    m_entries[i] = Entry{pText, nLength, nHash, pValue};
    ++m_nCount;
}

namespace {

// The shared value of the literal text from nStart to the read index, or a
// new one from make() that the cache then shares.
template <typename Make>
ODObject* SharedLiteral(ODSourceParser& parser, uint32_t nStart, ODLiteralCache* pCache,
                        Make make) {
    // The key is the literal as written, with its quotes, so the number 1 and the string "1" stay
    // apart, while 16 and 0x10 become two entries. Two literals of the same text get the same
    // object.
    const char16_t* pText = parser.GetUnits() + nStart;
    uint32_t nLength = parser.GetIndex() - nStart;
    if (pCache != nullptr) {
        if (ODObject* pFound = pCache->Find(pText, nLength)) {
            return pFound;
        }
    }
    // Only reached when nothing is shared yet. The caller gets the reference that make() returns,
    // and the cache adds a second one for itself.
    ODObject* pValue = make();
    if (pCache != nullptr) {
        pCache->Add(pText, nLength, pValue);
    }
    return pValue;
}

}  // namespace

// The cursor is moved past the number even without a context; only the value is then null. The
// returned reference belongs to the caller.
ODObject* odReadNumberLiteral(ODContext* pContext, ODSourceParser& parser, ODLiteralCache* pCache) {
    using SSystem::SStringParser;
    uint32_t nStart = parser.GetIndex();
    int nCode =
        parser.CheckNumber(SStringParser::ctrlCStyleNumber | SStringParser::ctrlNoRadixPostfix);
    if ((nCode & SStringParser::numberFlagReal) != 0) {
        double rValue = parser.ReadReal(SStringParser::numberFlagReal);
        return SharedLiteral(parser, nStart, pCache, [&]() -> ODObject* {
            return pContext != nullptr ? pContext->NewNumber(rValue) : nullptr;
        });
    }
    int nRadix = nCode == SStringParser::numberStyleHex   ? 16
                 : nCode == SStringParser::numberStyleOct ? 8
                                                          : 10;
    const char16_t* p = parser.GetUnits();
    uint32_t n = parser.GetTextLength();
    uint32_t i = parser.GetIndex();
    if (nRadix == 16) {
        i += 2;  // "0x"
    }
    // Unsigned arithmetic wraps around at 64 bits instead of being undefined. 0x1F gives 1, then 1
    // * 16 + 15 = 31; sixteen digits F fill all bits and become -1 as a signed value.
    uint64_t nValue = 0;
    while (i < n) {
        int d = HexDigit(p[i]);
        if (d < 0 || d >= nRadix) {
            // The first unit that is no digit of this radix ends the number and stays unread.
            break;
        }
        nValue = nValue * static_cast<uint64_t>(nRadix) + static_cast<uint64_t>(d);
        ++i;
    }
    parser.SetIndex(i);
    return SharedLiteral(parser, nStart, pCache, [&]() -> ODObject* {
        return pContext != nullptr
                   ? pContext->NewInteger(static_cast<int64_t>(nValue), ODInteger::widthS64)
                   : nullptr;
    });
}

ODObject* odReadStringLiteral(ODContext* pContext, ODSourceParser& parser,
                              SSystem::SParserErrorInterface* pSink, ODLiteralCache* pCache) {
    uint32_t nStart = parser.GetIndex();
    SString strText;
    // ReadQuoted stands first in the condition, so the text is read even without a sink. After a
    // missing quote, the value is made from the rest of the source.
    if (!ReadQuoted(parser, u'"', strText) && pSink != nullptr) {
        pSink->ReportError(&parser, u"二重引用符が閉じられていません");
    }
    return SharedLiteral(parser, nStart, pCache, [&]() -> ODObject* {
        return pContext != nullptr ? pContext->NewString(strText) : nullptr;
    });
}

ODObject* odReadCharacterLiteral(ODContext* pContext, ODSourceParser& parser,
                                 SSystem::SParserErrorInterface* pSink, ODLiteralCache* pCache) {
    uint32_t nStart = parser.GetIndex();
    SString strText;
    if (!ReadQuoted(parser, u'\'', strText) && pSink != nullptr) {
        pSink->ReportError(&parser, u"引用符が閉じられていません");
    }
    uint64_t nValue = 0;
    for (uint32_t i = 0; i < strText.GetLength(); ++i) {
        // Packs the decoded units into one integer, 16 bits each, the first one highest: 'A' gives
        // 0x41 and 'AB' gives 0x00410042. An empty literal gives 0, and of more than four units
        // only the last four remain.
        nValue = (nValue << 16) | strText.GetBuffer()[i];
    }
    return SharedLiteral(parser, nStart, pCache, [&]() -> ODObject* {
        return pContext != nullptr
                   ? pContext->NewInteger(static_cast<int64_t>(nValue), ODInteger::widthS64)
                   : nullptr;
    });
}

}  // namespace Ondrel

namespace Ondrel {

namespace {

// Reports of a fragment that does not parse are dropped: an annotation is
// only as good as the markup it holds.
class AnnotationQuietSink : public SSystem::SParserErrorInterface {
public:
    void ReportError(SSystem::SStringParser*, const char16_t*) override {}
};

}  // namespace

ODCodeAnnotation::~ODCodeAnnotation() {
    delete m_pDocument.load(std::memory_order_acquire);
}

// Parses the annotation's text on the first call and returns the same tree from then on. The
// annotation owns the tree, so the pointer is valid only as long as the annotation lives. A text
// that does not parse is not tried again: whatever tree came of it is kept.
SSystem::SXMLDocument* ODCodeAnnotation::GetDocument() {
    SSystem::SXMLDocument* p = m_pDocument.load(std::memory_order_acquire);
    if (p != nullptr) {
        return p;
    }
    auto* pNew = new SSystem::SXMLDocument;
    SSystem::SStringParser parser;
    parser.AttachBuffer(m_strText.GetText(), static_cast<int>(m_strText.GetLength()));
    SSystem::SXMLDocument::EntityMap entities;
    AnnotationQuietSink sink;
    pNew->ReadContent(parser, entities, &sink, 0);
    // two threads may parse at once: the first tree stored is kept
    SSystem::SXMLDocument* pExpected = nullptr;
    // Storing with release order lets a thread that loads the pointer with acquire order see the
    // finished tree. On failure pExpected receives the tree that the other thread stored, and the
    // one built here, seen by nobody else, is deleted.
    if (!m_pDocument.compare_exchange_strong(pExpected, pNew, std::memory_order_acq_rel)) {
        delete pNew;
        return pExpected;
    }
    return pNew;
}

}  // namespace Ondrel
