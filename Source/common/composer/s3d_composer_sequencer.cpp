// The sequencer base: keys, the key search and easing, the keyframe XML
// and the sequencer factory.
#include "common/composer/s3d_composer_sequencer.h"

#include <cmath>

#include "common/composer/s3d_composer_interpolators.h"
#include "common/composer/s3d_composer_step_sequencers.h"

namespace MirelGL {

using SSystem::SString;
using SSystem::SXMLDocument;

// Keeps the keys of one animated property and turns a frame into a key index and a blend factor;
// the derived classes hold the values. SetKey, InsertKey and RemoveKey keep a count of
// neighbouring pairs whose frames do not rise, and FindKey reads that count to decide whether its
// remembered index may be used. An evaluation runs from a derived class's typed call through
// EaseAt or HoldAt to FindKey. Reading XML inserts a key first and then parses its value at the
// same index, so a derived InsertKey must already have made room for the value.
VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::Sequencer, "MirelGL::S3DSceneComposer::Sequencer",
                      S3DSceneComposer::Parameter)

namespace {

// An XML integer attribute as a 32-bit value (0 when missing or not an
// integer; clamped to the 32-bit range).
int32_t SequencerAttributeInt32(SXMLDocument& element, const char16_t* pwszName) {
    // Read as 64 bits and clamped: 3000000000 becomes 2147483647, where a bare cast would give the
    // negative frame -1294967296.
    const int64_t n = element.GetAttributeInteger(pwszName, 0);
    if (n > INT32_MAX) {
        return INT32_MAX;
    }
    if (n < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(n);
}

// The element belongs to no document yet; the caller has to append it or delete it, as WriteXML
// does.
SXMLDocument* SequencerNewElement(const char16_t* pwszTag) {
    auto* p = new SXMLDocument;
    p->SetNodeType(SXMLDocument::nodeElement);
    p->SetTag(pwszTag);
    return p;
}

}  // namespace

// The two lookup hints are left out and start afresh, since they only describe the last calls on
// one object. The pair count travels with the keys it was counted from, so it need not be counted
// again.
S3DSceneComposer::Sequencer::Sequencer(const Sequencer& other)
    : Parameter(other),
      m_nMode(other.m_nMode),
      m_bTableFromKeys(other.m_bTableFromKeys),
      m_keys(other.m_keys),
      m_nFallingPairs(other.m_nFallingPairs) {
    NoteEdit();
}

S3DSceneComposer::Sequencer& S3DSceneComposer::Sequencer::operator=(const Sequencer& other) {
    if (this != &other) {
        Parameter::operator=(other);
        m_nMode = other.m_nMode;
        m_bTableFromKeys = other.m_bTableFromKeys;
        // The key hint may now lie beyond a shorter array; FindKey compares it with the current
        // length before it reads a key.
        m_keys = other.m_keys;
        m_nFallingPairs = other.m_nFallingPairs;
        NoteEdit();
    }
    return *this;
}

S3DSceneComposer::Sequencer::~Sequencer() {
    // Counts as a change, so that playback records holding copies of these keys stop being valid.
    NoteEdit();
}

bool S3DSceneComposer::Sequencer::GetKey(int32_t nIndex, KeyFrame& key) {
    if (!IsKeyIndex(nIndex)) {
        return false;
    }
    key = m_keys[static_cast<uint32_t>(nIndex)];
    return true;
}

bool S3DSceneComposer::Sequencer::SetKey(int32_t nIndex, const KeyFrame& key) {
    if (!IsKeyIndex(nIndex)) {
        return false;
    }
    // the pairs on both sides of the key
    m_nFallingPairs -= CountFallingPairs(int64_t{nIndex} - 1, nIndex);
    // The old pairs must be taken off the count before this store and the new ones added after it.
    // With frames 0, 10, 20, moving key 1 to frame 30 takes off no falling pair and adds one (30,
    // 20), so FindKey bisects from then on.
    m_keys[static_cast<uint32_t>(nIndex)] = key;
    m_nFallingPairs += CountFallingPairs(int64_t{nIndex} - 1, nIndex);
    // a table baked before no longer follows the keys
    m_bTableFromKeys = false;
    NoteEdit();
    return true;
}

int32_t S3DSceneComposer::Sequencer::GetKeyCount() {
    return static_cast<int32_t>(m_keys.GetLength());
}

void S3DSceneComposer::Sequencer::InsertKey(int32_t nIndex, const KeyFrame& key) {
    // Turns -1 and positions past the end into the key count, so that the pair arithmetic works
    // with a real position.
    const uint32_t nAt = InsertPosition(nIndex);
    const uint32_t n = m_keys.GetLength();
    // the pair the new key goes between, then the two it makes
    m_nFallingPairs -= CountFallingPairs(int64_t{nAt} - 1, int64_t{nAt} - 1);
    // Inserting frame 10 at position 1 between 0 and 20 takes the pair (0, 20) out of the count;
    // afterwards the pairs (0, 10) and (10, 20) are counted.
    InsertArrayElement(m_keys, nAt, key);
    m_nFallingPairs += CountFallingPairs(int64_t{nAt} - 1, m_keys.GetLength() != n ? nAt : nAt - 1);
    NoteEdit();
}

void S3DSceneComposer::Sequencer::RemoveKey(int32_t nIndex) {
    if (IsKeyIndex(nIndex)) {
        const auto nAt = static_cast<uint32_t>(nIndex);
        // The reverse of InsertKey: the two pairs around the key leave the count, and the pair its
        // former neighbours now form enters it. Values are not touched here; a derived class
        // removes its own.
        m_nFallingPairs -= CountFallingPairs(int64_t{nAt} - 1, nAt);
        RemoveArrayElement(m_keys, nAt);
        m_nFallingPairs += CountFallingPairs(int64_t{nAt} - 1, int64_t{nAt} - 1);
        NoteEdit();
    }
}

uint32_t S3DSceneComposer::Sequencer::CountFallingPairs(int64_t nFirst, int64_t nLast) const {
    const int64_t n = m_keys.GetLength();
    uint32_t nCount = 0;
    // Pairs outside the array are passed over, so callers can hand in nAt - 1 and nAt at both
    // ends: for key 0 the range -1 to 0 shrinks to pair 0, and the last key has no pair to its
    // right. Equal frames count as falling.
    for (int64_t i = nFirst < 0 ? 0 : nFirst; i <= nLast && i + 1 < n; ++i) {
        if (m_keys[static_cast<uint32_t>(i)].m_nFrame >=
            m_keys[static_cast<uint32_t>(i + 1)].m_nFrame) {
            ++nCount;
        }
    }
    return nCount;
}

void S3DSceneComposer::Sequencer::Bake() {}

void S3DSceneComposer::Sequencer::ReadXML(SXMLDocument& element, int32_t nType) {
    // Keys are added to those already present, not put in their place. Nodes that are no elements
    // and unknown tags are skipped, which lets a derived class store further elements beside
    // these.
    const uint32_t nChildren = element.GetChildCount();
    for (uint32_t i = 0; i < nChildren; ++i) {
        SXMLDocument* pChild = element.GetChildAt(i);
        if (pChild == nullptr || pChild->GetNodeType() != SXMLDocument::nodeElement) {
            continue;
        }
        const SString& strTag = pChild->GetTag();
        if (strTag.CompareText(u"keyframe") == 0) {
            KeyFrame key;
            key.m_nFrame = SequencerAttributeInt32(*pChild, u"frame");
            // an empty word list (the form of a key without flags) is no
            // flag, as the word reader would find
            const SString* pFlags = pChild->FindAttribute(u"flags");
            key.m_nFlags =
                pFlags == nullptr || pFlags->IsEmpty()
                    ? 0U
                    : static_cast<uint32_t>(pChild->GetAttributeFlags(u"flags", GetKeyFlagNames()));
            key.m_rInSpeed = NarrowToFloat(pChild->GetAttributeReal(u"in_speed", 0.0));
            key.m_rOutSpeed = NarrowToFloat(pChild->GetAttributeReal(u"out_speed", 0.0));
            // a key whose frame is already there goes before it
            const int32_t nIndex = FindKey(key.m_nFrame);
            // FindKey's answer lies between 0 and the key count, so InsertKey takes it unchanged
            // and it also addresses the value parsed next. It must be found before the insertion.
            // A second key at frame 10 makes an equal pair, after which lookups bisect.
            InsertKey(nIndex, key);
            const SString* pValue = pChild->FindAttribute(u"value");
            // Without the attribute, the key keeps the neutral value that the derived InsertKey
            // put beside it.
            if (pValue != nullptr) {
                ParseValue(nType, nIndex, pValue->GetText());
            }
        } else if (strTag.CompareText(u"sequence") == 0) {
            ReadSequence(*pChild, nType);
        } else if (strTag.CompareText(u"default") == 0) {
            const SString* pValue = pChild->FindAttribute(u"value");
            if (pValue != nullptr) {
                ParseValue(nType, -1, pValue->GetText());
            }
        }
    }
}

int S3DSceneComposer::Sequencer::ReadSequence(SXMLDocument&, int32_t) {
    return 1;
}

void S3DSceneComposer::Sequencer::WriteXML(SXMLDocument& element, int32_t nType) {
    SString strValue;
    FormatValue(strValue, nType, -1);
    if (SXMLDocument* pDefault = element.AppendElement(u"default")) {
        pDefault->SetAttribute(u"value", strValue.GetText());
    }
    const uint32_t n = m_keys.GetLength();
    for (uint32_t i = 0; i < n; ++i) {
        const KeyFrame key = m_keys[i];
        SXMLDocument* pKey = element.AppendElement(u"keyframe");
        if (pKey == nullptr) {
            continue;
        }
        pKey->SetAttributeInteger(u"frame", key.m_nFrame);
        pKey->SetAttributeFlags(u"flags", GetKeyFlagNames(), key.m_nFlags);
        pKey->SetAttributeReal(u"in_speed", static_cast<double>(key.m_rInSpeed));
        pKey->SetAttributeReal(u"out_speed", static_cast<double>(key.m_rOutSpeed));
        FormatValue(strValue, nType, static_cast<int32_t>(i));
        pKey->SetAttribute(u"value", strValue.GetText());
    }
    // Built detached, because WriteSequence decides whether it is wanted; a class that keeps the
    // base version writes no sequence element.
    SXMLDocument* pSequence = SequencerNewElement(u"sequence");
    if (WriteSequence(*pSequence, nType) == 0) {
        element.AppendChild(pSequence);
    } else {
        delete pSequence;
    }
}

int S3DSceneComposer::Sequencer::WriteSequence(SXMLDocument&, int32_t) {
    return 1;
}

// These base versions answer for value kinds a class does not hold, so asking an integer sequencer
// for a matrix gives a neutral result.
S3DMatrix S3DSceneComposer::Sequencer::MatrixAt(double) {
    return S3DMatrix();
}
S3DVector S3DSceneComposer::Sequencer::VectorAt(double) {
    return S3DVector();
}
double S3DSceneComposer::Sequencer::RealAt(double) {
    return 0.0;
}
int32_t S3DSceneComposer::Sequencer::IntegerAt(double) {
    return 0;
}
bool S3DSceneComposer::Sequencer::BooleanAt(double) {
    return false;
}
const char16_t* S3DSceneComposer::Sequencer::StringAt(double, int32_t) {
    return nullptr;
}
S3DSceneComposer::PoseValue S3DSceneComposer::Sequencer::PoseAt(double) {
    return PoseValue();
}
// The result is the number of bytes written; 0 tells the caller that its buffer was left as it
// was.
uint32_t S3DSceneComposer::Sequencer::ValueAt(void*, uint32_t, double) {
    return 0;
}
int S3DSceneComposer::Sequencer::AllocateTable(int32_t, int32_t) {
    return 1;
}
int S3DSceneComposer::Sequencer::SetTableMatrix(int32_t, const S3DMatrix&) {
    return 1;
}
int S3DSceneComposer::Sequencer::SetTableVector(int32_t, const S3DVector&) {
    return 1;
}
int S3DSceneComposer::Sequencer::SetTableReal(int32_t, double) {
    return 1;
}
int S3DSceneComposer::Sequencer::ReservedOperation1() {
    return 1;
}
int S3DSceneComposer::Sequencer::ReservedOperation2() {
    return 1;
}
int S3DSceneComposer::Sequencer::ReservedOperation3() {
    return 0;
}
void S3DSceneComposer::Sequencer::SetOwner(ParameterProperty*) {}
int S3DSceneComposer::Sequencer::LinkReferences(Composition*, ItemSerializer*, uint32_t) {
    return 0;
}

int32_t S3DSceneComposer::Sequencer::FindKey(int32_t nFrame) const {
    // With equal frames more than one index can be right, and a remembered one might differ from
    // the key the bisection meets.
    if (m_nFallingPairs != 0) {
        return BisectKey(nFrame);
    }
    // Rising frames: the answer is the number of keys before nFrame, the
    // index h with key h - 1 before nFrame and key h at or after it. The
    // last answer is tried first, then the one after it (time moving on).
    const int64_t n = m_keys.GetLength();
    const KeyFrame* pKeys = m_keys.GetData();
    const int64_t h = m_nKeyHint.load(std::memory_order_relaxed);
    if (h >= 0 && h <= n) {
        // With frames 0, 10, 20 and hint 1, frame 10 returns 1 at once, frame 11 moves the hint to
        // 2, and frames 25 and 0 fall through to the bisection. The test h == n comes first
        // because there is no key n to read.
        if (h == n || nFrame <= pKeys[h].m_nFrame) {
            if (h == 0 || pKeys[h - 1].m_nFrame < nFrame) {
                return static_cast<int32_t>(h);
            }
        } else if (h + 1 == n || nFrame <= pKeys[h + 1].m_nFrame) {
            m_nKeyHint.store(static_cast<int32_t>(h + 1), std::memory_order_relaxed);
            return static_cast<int32_t>(h + 1);
        }
    }
    const int32_t i = BisectKey(nFrame);
    m_nKeyHint.store(i, std::memory_order_relaxed);
    return i;
}

int32_t S3DSceneComposer::Sequencer::BisectKey(int32_t nFrame) const {
    // Even for frames out of order the result stays between 0 and the key count, so callers need
    // only compare it with the count.
    return BisectFrames(m_keys.GetLength(), nFrame,
                        [this](uint32_t i) { return int64_t{m_keys[i].m_nFrame}; });
}

int32_t S3DSceneComposer::Sequencer::EaseAt(int32_t nFrame, double& rFactor) const {
    rFactor = 0.0;
    const int32_t nCount = static_cast<int32_t>(m_keys.GetLength());
    const int32_t i = FindKey(nFrame);
    if (i < nCount) {
        const KeyFrame& key = m_keys[static_cast<uint32_t>(i)];
        if (key.m_nFrame == nFrame || i == 0) {
            return i;
        }
        const KeyFrame& previous = m_keys[static_cast<uint32_t>(i - 1)];
        // As doubles, the distance between two far frames cannot overflow 32 bits.
        const double f0 = previous.m_nFrame;
        const double f1 = key.m_nFrame;
        // keys out of order (SetKey does not sort) can make the span 0
        if (f1 != f0) {
            // Frame 20 between keys at 10 and 50 gives x = 0.25. With both speeds 1 the curve is a
            // straight line and the factor is 0.25; with both speeds 0 it starts slowly and the
            // factor is 0.15625.
            const double x = (static_cast<double>(nFrame) - f0) / (f1 - f0);
            rFactor = EaseCurve(x, static_cast<double>(previous.m_rOutSpeed),
                                static_cast<double>(key.m_rInSpeed));
        }
        return i - 1;
    }
    // Without keys the 0 names no key, so a caller that tests it with IsKeyIndex falls back to its
    // default.
    return nCount > 0 ? nCount - 1 : 0;
}

S3DSceneComposer::Sequencer* S3DSceneComposer::Sequencer::CreateSequencer(int32_t nType) {
    Sequencer* p = nullptr;
    switch (nType) {
        case typeMatrix:
            p = new MatrixSequencer;
            break;
        case typePosition:
        case typeDirection:
        case typeScale:
        case typeColor:
            p = new VectorSequencer;
            break;
        case typeRotation:
            p = new RotationSequencer;
            break;
        case typeReal:
            p = new ScalarSequencer;
            break;
        case typeInteger:
            p = new IntegerSequencer;
            break;
        case typeBoolean:
            p = new BooleanSequencer;
            break;
        case typeString:
        case typeCommand:
            p = new CommandSequencer;
            break;
        case typePose:
            p = new PoseSequencer;
            break;
        case typeVector16:
            p = new VectorXSequencer(16);
            break;
        case typeVector4:
            p = new VectorXSequencer(4);
            break;
        case typeVector2:
            p = new VectorXSequencer(2);
            break;
        default:
            // 12 and unknown codes have none
            return nullptr;
    }
    // Replaces the mode set by the constructor. This matters for CommandSequencer, which serves
    // two type codes and whose StringAt behaves differently in modeCommand. The caller owns the
    // result.
    p->SetMode(GetValueKind(nType)->m_nSequencerMode);
    return p;
}

}  // namespace MirelGL
