/*
 * Codes bytes as literals and phrases with adaptive arithmetic coding. A literal uses the model
 * that the preceding bytes select in a tree, which grows as contexts recur; a phrase repeats bytes
 * from a 64 KB history and is announced by escapes. At each step the encoder searches the history,
 * estimates both costs and codes the cheaper choice. Encoder and decoder start from the same reset
 * tree, history and position table, so a change to how these evolve also changes the coded format.
 * Preparation must succeed before any data is coded.
 */
#include "common/base/codec/mgl_orvix_n_coder.h"

#include <cstring>
#include <new>

#include "common/system/s_allocator_hooks.h"

VSL_IMPLEMENT_DYNAMIC(Orvix::MGLOrvixNEncodeContext, "Orvix::MGLOrvixNEncodeContext",
                      Orvix::MGLOrvixEncodeContext)
VSL_IMPLEMENT_DYNAMIC(Orvix::MGLOrvixNDecodeContext, "MGLOrvixNDecodeContext",
                      Orvix::MGLOrvixDecodeContext)

namespace Orvix {

namespace {

// Per depth of the context path: the shift of the context byte that picks a
// child slot, and the hits a slot needs before it gets a child model.
constexpr uint32_t kContextShift[4] = {1, 3, 4, 5};
// Grow counts a hit before comparing, so at depth 0 the first hit is enough, while at depth 3 it
// takes the 32nd.
constexpr uint32_t kChildThreshold[4] = {1, 8, 16, 32};

// A position row keeps 256 occurrences; 255 stays within what the 8-bit slot arithmetic can tell
// apart, and m_pSecondModel must hold a symbol for every kind used.
constexpr uint32_t kMaxPhraseKind = 255;
constexpr uint32_t kMaxPhraseLength = 255;

}  // namespace

// ---------------------------------------------------------------- shared state

void MGLOrvixNState::Clear() {
    // Pointers are dropped without being freed, so this suits a new state or one whose memory Free
    // has just released.
    std::memset(m_ring, 0, sizeof(m_ring));
    m_nRingPosition = 0;
    m_pStore = nullptr;
    m_pHistory = nullptr;
    m_nHistoryPosition = 0;
    m_pPositionTable = nullptr;
}

// Allocates just the blocks that are absent, so a repeated preparation reuses them. On failure
// some blocks may remain; the callers then call Free.
bool MGLOrvixNState::Allocate() {
    if (m_pStore == nullptr) {
        m_pStore =
            static_cast<MGLOrvixNContextStore*>(vsl_stub_malloc(sizeof(MGLOrvixNContextStore)));
    }
    if (m_pHistory == nullptr) {
        m_pHistory = static_cast<uint8_t*>(vsl_stub_malloc(HISTORY_SIZE));
    }
    if (m_pPositionTable == nullptr) {
        m_pPositionTable = new (std::nothrow) uint32_t[POSITION_SLOTS * ROW_WORDS];
    }
    return m_pStore != nullptr && m_pHistory != nullptr && m_pPositionTable != nullptr;
}

void MGLOrvixNState::Free() {
    if (m_pStore != nullptr) {
        vsl_stub_free(m_pStore);
    }
    if (m_pHistory != nullptr) {
        vsl_stub_free(m_pHistory);
    }
    // This table comes from new[], unlike the two blocks above. Clear then nulls the pointers, so
    // the destructor can call Free again after a failed preparation.
    delete[] m_pPositionTable;
    Clear();
}

void MGLOrvixNState::Reset() {
    std::memset(m_ring, 0, sizeof(m_ring));
    m_nRingPosition = 0;
    // The pool's contents need no wiping, because Grow fills in a model when it takes it from the
    // pool.
    m_pStore->m_nPoolCount = 0;
    m_pStore->m_root.Initialize();
    // The zeros are part of the format: before anything is written, the search can already match
    // leading zero bytes against this empty history.
    std::memset(m_pHistory, 0, HISTORY_SIZE);
    std::memset(m_pPositionTable, 0, sizeof(uint32_t) * POSITION_SLOTS * ROW_WORDS);
    m_nHistoryPosition = 0;
}

// Walks from the root, newest byte first, until a child is absent. The depth returned is the
// number of context bytes used, which Grow needs. The ring is a parameter so that LiteralCost can
// follow bytes that are not yet coded.
OrvixProbabilityModel* MGLOrvixNState::FindNode(const uint8_t ring[4], uint32_t nRingPosition,
                                                uint32_t* pDepth) const {
    OrvixProbabilityModel* pNode = &m_pStore->m_root;
    uint32_t d = 0;
    for (; d < MAX_DEPTH; ++d) {
        // With ring position 2, depth 0 reads slot 1 and depth 3 reads slot 2, the oldest byte and
        // the next to be overwritten.
        uint8_t nByte = ring[(nRingPosition - 1 - d) & 3];
        int32_t nChild = pNode->m_children[nByte >> kContextShift[d]].m_nChild;
        if (nChild < 0) {
            break;
        }
        pNode = &m_pStore->m_pool[nChild];
    }
    *pDepth = d;
    return pNode;
}

void MGLOrvixNState::AppendByte(uint8_t x) {
    m_ring[m_nRingPosition] = x;
    m_nRingPosition = (m_nRingPosition + 1) & 3;
    // Word 0 of a row is the next slot to fill and the words after it hold positions, so the 257th
    // occurrence of a byte replaces its oldest.
    uint32_t* pRow = m_pPositionTable + x * ROW_WORDS;
    uint32_t nSlot = pRow[0];
    pRow[1 + nSlot] = m_nHistoryPosition;
    pRow[0] = (nSlot + 1) & 0xFF;
    m_pHistory[m_nHistoryPosition] = x;
    m_nHistoryPosition = (m_nHistoryPosition + 1) & 0xFFFF;
}

uint32_t MGLOrvixNState::OccurrenceOfLastByte(uint32_t k) const {
    const uint32_t* pRow = m_pPositionTable + LastByte() * ROW_WORDS;
    return pRow[1 + ((pRow[0] - k) & 0xFF)] & 0xFFFF;
}

void MGLOrvixNState::Grow(OrvixProbabilityModel* pNode, uint32_t nDepth, uint8_t b) {
    MGLOrvixNContextStore& store = *m_pStore;
    // Checked before the depth tables are indexed, since a node at MAX_DEPTH has no entry in them.
    if (store.m_nPoolCount >= MGLOrvixNContextStore::POOL_SIZE || nDepth >= MAX_DEPTH) {
        return;
    }
    // The slot's two fields are keyed differently: the count by the byte just coded in this node,
    // the child index by a context byte in FindNode.
    OrvixChildSlot& hit = pNode->m_children[b >> kContextShift[nDepth]];
    ++hit.m_nCount;
    if (hit.m_nCount < kChildThreshold[nDepth]) {
        return;
    }
    // Walk the path of the next byte down to depth d; the first empty slot
    // gets a new model seeded from the node's frequent symbols.
    OrvixProbabilityModel* pModel = &store.m_root;
    // AppendByte has already run, so the newest ring byte is the one just coded and the path is
    // the next byte's context. At most one model is added per call.
    for (uint32_t e = 0; e <= nDepth; ++e) {
        uint8_t nByte = m_ring[(m_nRingPosition - 1 - e) & 3];
        OrvixChildSlot& slot = pModel->m_children[nByte >> kContextShift[e]];
        if (slot.m_nChild < 0) {
            uint32_t nIndex = store.m_nPoolCount++;
            // A negative index means no child, so pool indices must stay within the positive
            // int16_t range.
            slot.m_nChild = int16_t(nIndex);
            OrvixProbabilityModel& fresh = store.m_pool[nIndex];
            uint32_t nEntries = 0;
            uint32_t nTotal = 0;
            for (uint32_t i = 0; i < pNode->m_nEntryCount; ++i) {
                const OrvixProbabilityEntry& e2 = pNode->m_entries[i];
                // Counts are divided by 16: 40 becomes 2, and 15 is left out. The escape added
                // after the loop with count 1 keeps every byte codable through the root.
                if (e2.m_nCount >= 16 && e2.m_nSymbol != OrvixProbabilityModel::ESCAPE) {
                    fresh.m_entries[nEntries].m_nCount = uint16_t(e2.m_nCount >> 4);
                    fresh.m_entries[nEntries].m_nSymbol = e2.m_nSymbol;
                    nTotal += e2.m_nCount >> 4;
                    ++nEntries;
                }
            }
            fresh.m_entries[nEntries].m_nCount = 1;
            fresh.m_entries[nEntries].m_nSymbol = OrvixProbabilityModel::ESCAPE;
            ++nEntries;
            fresh.m_nTotal = nTotal + 1;
            fresh.m_nEntryCount = nEntries;
            fresh.m_nReserved1[0] = fresh.m_nReserved1[1] = 0;
            fresh.m_nReserved2[0] = fresh.m_nReserved2[1] = fresh.m_nReserved2[2] = 0;
            for (OrvixChildSlot& child : fresh.m_children) {
                child.m_nCount = 0;
                child.m_nChild = -1;
            }
            return;
        }
        pModel = &store.m_pool[slot.m_nChild];
    }
}

// ---------------------------------------------------------------- encoder

MGLOrvixNEncodeContext::MGLOrvixNEncodeContext(MGLEncodeBitStream* pBitStream)
    : MGLOrvixEncodeContext(pBitStream), m_nSearchMode(1) {
    m_state.Clear();
}

MGLOrvixNEncodeContext::~MGLOrvixNEncodeContext() {
    m_state.Free();
}

int MGLOrvixNEncodeContext::PrepareToEncode(void*) {
    if (!m_state.Allocate() || !PrepareExtraModels()) {
        m_state.Free();
        return 1;
    }
    m_state.Reset();
    ResetInterval();
    // Preparation restores the default, so a different search mode has to be set afterwards.
    m_nSearchMode = 1;
    return 0;
}

void MGLOrvixNEncodeContext::EncodeLiteral(OrvixProbabilityModel* pNode, uint32_t nDepth,
                                           uint8_t b) {
    uint32_t nCumulative = 0;
    int32_t nIndex = pNode->FindSymbol(b, &nCumulative);
    if (nIndex >= 0) {
        EncodeSymbol(pNode, uint32_t(nIndex), nCumulative);
    } else {
        // Only a pool model can lack a byte: its escape, the root's entry,
        // and the byte joins the model.
        EncodeValue(pNode, OrvixProbabilityModel::ESCAPE);
        EncodeValue(&m_state.m_pStore->m_root, b);
        // The byte joins after the escape and the root's entry are coded, because a decoder learns
        // it only then. The total must remain the sum of the counts.
        OrvixProbabilityEntry& fresh = pNode->m_entries[pNode->m_nEntryCount++];
        fresh.m_nCount = 1;
        fresh.m_nSymbol = b;
        ++pNode->m_nTotal;
    }
    m_state.Grow(pNode, nDepth, b);
}

// Estimates the cost with the models as they stand, changing neither them nor the state. It stops
// once nLimit is reached, so a result at or above the limit may be partial and serves just for
// comparison.
uint32_t MGLOrvixNEncodeContext::LiteralCost(const uint8_t* p, uint32_t nCount,
                                             uint32_t nLimit) const {
    const OrvixProbabilityModel& root = m_state.m_pStore->m_root;
    uint8_t ring[4];
    std::memcpy(ring, m_state.m_ring, sizeof(ring));
    uint32_t nRingPosition = m_state.m_nRingPosition;
    uint32_t nCost = 0;
    uint32_t nCumulative;
    for (uint32_t j = 0; j < nCount && nCost < nLimit; ++j) {
        uint32_t nDepth;
        const OrvixProbabilityModel* pNode = m_state.FindNode(ring, nRingPosition, &nDepth);
        int32_t nIndex = pNode->FindSymbol(p[j], &nCumulative);
        if (nIndex >= 0) {
            nCost += pNode->CostOf(uint32_t(nIndex));
        } else {
            nCost += pNode->CostOf(
                uint32_t(pNode->FindSymbol(OrvixProbabilityModel::ESCAPE, &nCumulative)));
            nCost += root.CostOf(uint32_t(root.FindSymbol(p[j], &nCumulative)));
        }
        ring[nRingPosition] = p[j];
        nRingPosition = (nRingPosition + 1) & 3;
    }
    return nCost;
}

uint32_t MGLOrvixNEncodeContext::Write(const void* pBytes, uint32_t nCount) {
    if (nCount == 0 || m_state.m_pStore == nullptr || m_pFirstModel == nullptr) {
        return 0;
    }
    const uint8_t* p = static_cast<const uint8_t*>(pBytes);
    OrvixProbabilityModel& root = m_state.m_pStore->m_root;
    const uint8_t* pHistory = m_state.m_pHistory;
    uint32_t i = 0;
    while (i < nCount) {
        uint32_t nDepth;
        OrvixProbabilityModel* pNode =
            m_state.FindNode(m_state.m_ring, m_state.m_nRingPosition, &nDepth);
        uint32_t nLeft = nCount - i;

        // The longest match after one of the last byte's recent occurrences;
        // on equal lengths the more recent one.
        uint32_t nBestLength = 0;
        uint32_t nBestKind = 0;
        // With this bit clear no phrase is sought and all bytes are coded as literals.
        if ((m_nSearchMode & 1) != 0) {
            uint8_t nLast = m_state.LastByte();
            uint32_t nMost = nLeft < kMaxPhraseLength ? nLeft : kMaxPhraseLength;
            for (uint32_t k = 1; k <= kMaxPhraseKind && nBestLength < nMost; ++k) {
                uint32_t nAt = m_state.OccurrenceOfLastByte(k);
                // The slot may be unused, or its position overwritten since the history wrapped.
                // Later values of k lead to older slots, so the search ends here.
                if (pHistory[nAt] != nLast) {
                    break;
                }
                // Limits the match to bytes already in the history, so a phrase never overlaps
                // itself. At history position 100, an occurrence at 90 allows 9 bytes; the last
                // byte itself, at 99, allows none.
                uint32_t nLimit = (m_state.m_nHistoryPosition - nAt - 1) & 0xFFFF;
                if (nLimit > nMost) {
                    nLimit = nMost;
                }
                // Only a match longer than the best counts: one that fails at
                // the best length's byte cannot be.
                if (nLimit <= nBestLength ||
                    (nBestLength != 0 &&
                     p[i + nBestLength] != pHistory[(nAt + 1 + nBestLength) & 0xFFFF])) {
                    continue;
                }
                uint32_t nLength = 0;
                while (nLength < nLimit &&
                       p[i + nLength] == pHistory[(nAt + 1 + nLength) & 0xFFFF]) {
                    ++nLength;
                }
                if (nLength > nBestLength) {
                    nBestLength = nLength;
                    nBestKind = k;
                }
            }
        }

        bool bPhrase = false;
        uint32_t nCumulative;
        if (nBestLength >= 2) {
            uint32_t nEscapeCost = pNode->CostOf(
                uint32_t(pNode->FindSymbol(OrvixProbabilityModel::ESCAPE, &nCumulative)));
            // A phrase under a pool model needs two escapes, as the first alone means that a byte
            // from the root follows.
            if (pNode != &root) {
                nEscapeCost += root.CostOf(
                    uint32_t(root.FindSymbol(OrvixProbabilityModel::ESCAPE, &nCumulative)));
            }
            uint32_t nPhraseCost =
                nEscapeCost +
                m_pSecondModel->CostOf(
                    uint32_t(m_pSecondModel->FindSymbol(int32_t(nBestKind), &nCumulative))) +
                m_pFirstModel->CostOf(
                    uint32_t(m_pFirstModel->FindSymbol(int32_t(nBestLength), &nCumulative)));
            // A tie goes to the phrase: at a phrase cost of 30, literals win at 29 but not at 30.
            bPhrase = !(LiteralCost(p + i, nBestLength, nPhraseCost) < nPhraseCost);
        }

        if (bPhrase) {
            EncodeValue(pNode, OrvixProbabilityModel::ESCAPE);
            if (pNode != &root) {
                EncodeValue(&root, OrvixProbabilityModel::ESCAPE);
            }
            EncodeValue(m_pSecondModel, int32_t(nBestKind));
            EncodeValue(m_pFirstModel, int32_t(nBestLength));
            // Phrase bytes enter the ring, history and position table, but neither update literal
            // models nor grow the tree.
            for (uint32_t j = 0; j < nBestLength; ++j) {
                m_state.AppendByte(p[i + j]);
            }
            i += nBestLength;
        } else {
            uint8_t b = p[i];
            // The byte is appended before coding because Grow expects it in the ring; pNode was
            // found earlier, from the context without it.
            m_state.AppendByte(b);
            EncodeLiteral(pNode, nDepth, b);
            ++i;
        }
    }
    return nCount;
}

// ---------------------------------------------------------------- decoder

MGLOrvixNDecodeContext::MGLOrvixNDecodeContext(MGLDecodeBitStream* pBitStream)
    : MGLOrvixDecodeContext(pBitStream), m_nPhraseLength(0), m_nPhraseSource(-1), m_bEnd(0) {
    m_state.Clear();
}

MGLOrvixNDecodeContext::~MGLOrvixNDecodeContext() {
    m_state.Free();
}

int MGLOrvixNDecodeContext::PrepareToDecode() {
    if (!m_state.Allocate() || !PrepareExtraModels()) {
        m_state.Free();
        return 1;
    }
    m_state.Reset();
    // This consumes 32 bits, so the bit stream must already stand at the start of the code.
    m_nCode = m_pBitStream->GetBits(32);
    m_nRange = 0xFFFF;
    m_nZeroRun = 0;
    m_nPadding = 0;
    m_nPhraseLength = 0;
    m_nPhraseSource = -1;
    m_bEnd = 0;
    return 0;
}

uint32_t MGLOrvixNDecodeContext::Read(void* pBuffer, uint32_t nCount) {
    return ReadBytes(*this, static_cast<uint8_t*>(pBuffer), nCount);
}

}  // namespace Orvix
