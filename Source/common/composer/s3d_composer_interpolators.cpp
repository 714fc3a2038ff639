// The matrix, rotation, vector and scalar sequencers: keys, per-frame
// tables, baking with eased segments and spline runs, and the table text.
#include "common/composer/s3d_composer_interpolators.h"

#include <cmath>

#include "common/system/s_string_parser.h"

namespace MirelGL {

using SSystem::SArray;
using SSystem::SString;
using SSystem::SStringParser;
using SSystem::SXMLDocument;
using KeyFrame = S3DSceneComposer::KeyFrame;
using SplineSegment = S3DSceneComposer::SplineSegment;

VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::MatrixSequencer,
                      "MirelGL::S3DSceneComposer::MatrixSequencer", S3DSceneComposer::Sequencer)
VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::RotationSequencer,
                      "MirelGL::S3DSceneComposer::RotationSequencer", S3DSceneComposer::Sequencer)
VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::VectorSequencer,
                      "MirelGL::S3DSceneComposer::VectorSequencer", S3DSceneComposer::Sequencer)
VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::ScalarSequencer,
                      "MirelGL::S3DSceneComposer::ScalarSequencer", S3DSceneComposer::Sequencer)

namespace {

// S3DSceneComposer::SaturateToInt32 inline (NaN gives 0, values beyond
// the range its ends): the per-frame evaluations call it every time.
inline int32_t InterpolatorSaturate(double r) {
    if (r >= -2147483648.0 && r < 2147483647.0) {
        return static_cast<int32_t>(r);
    }
    return S3DSceneComposer::SaturateToInt32(r);
}

// A time's whole frame (rounded down) and the fraction above it; a time
// that is not finite gives a fraction of 0.
int32_t InterpolatorFloorFrame(double rTime, double& u) {
    const double f = std::floor(rTime);
    u = rTime - f;
    if (!(u >= 0.0 && u < 1.0)) {
        u = 0.0;
    }
    return InterpolatorSaturate(f);
}

// A time's nearest whole frame, ties to even.
int32_t InterpolatorNearestFrame(double rTime) {
    return InterpolatorSaturate(std::nearbyint(rTime));
}

S3DMatrix InterpolatorBlendMatrix(const S3DMatrix& a, const S3DMatrix& b, double s) {
    S3DMatrix m;
    for (int i = 0; i < 9; ++i) {
        m.Data()[i] = (1.0 - s) * a.Data()[i] + s * b.Data()[i];
    }
    return m;
}

S3DVector InterpolatorBlendVector(const S3DVector& a, const S3DVector& b, double s) {
    return {(1.0 - s) * a.x + s * b.x, (1.0 - s) * a.y + s * b.y, (1.0 - s) * a.z + s * b.z};
}

double InterpolatorBlendReal(double a, double b, double s) {
    return (1.0 - s) * a + s * b;
}

S3DQuaternion InterpolatorNormalize(const S3DQuaternion& q) {
    const double l = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    if (l >= 1e-10) {
        return {q.w / l, q.x / l, q.y / l, q.z / l};
    }
    return q;
}

// The eased position of frame t on the key pair (k - 1, k): 1 when the two
// share their frame.
double InterpolatorPairFactor(const SArray<KeyFrame>& keys, uint32_t k, int64_t t) {
    const KeyFrame& k0 = keys[k - 1];
    const KeyFrame& k1 = keys[k];
    if (k0.m_nFrame == k1.m_nFrame) {
        return 1.0;
    }
    const double f0 = k0.m_nFrame;
    const double x = (static_cast<double>(t) - f0) / (static_cast<double>(k1.m_nFrame) - f0);
    return S3DSceneComposer::Sequencer::EaseCurve(x, static_cast<double>(k0.m_rOutSpeed),
                                                  static_cast<double>(k1.m_rInSpeed));
}

// Fills the table from the keys: every frame from the first key's to the
// last key's, each taken from the first key pair whose segment holds it.
// Returns 1 when the table was built, 0 with fewer than two keys or keys
// whose last frame is before the first, -1 when the table would exceed the
// limits (more than kMaxBakedFrames frames, or the byte limit; nothing is
// built then).
template <class E, class F>
int InterpolatorBake(const SArray<KeyFrame>& keys, S3DComposerFrameTable<E>& table, F entryOf) {
    const uint32_t n = keys.GetLength();
    table.m_bValid = false;
    if (n < 2) {
        return 0;
    }
    const int64_t nFirst = keys[0].m_nFrame;
    const int64_t nLast = keys[n - 1].m_nFrame;
    const int64_t nLength = nLast - nFirst + 1;
    if (nLength < 1) {
        return 0;
    }
    if (nLength > S3DSceneComposer::kMaxBakedFrames || !table.Resize(nLength)) {
        table.m_entries.FreeStorage();
        return -1;
    }
    table.m_nFirstFrame = static_cast<int32_t>(nFirst);
    int64_t nNext = nFirst;
    for (uint32_t k = 1; k < n; ++k) {
        const int64_t f1 = keys[k].m_nFrame;
        const int64_t nEnd = f1 < nLast ? f1 : nLast;
        for (int64_t t = nNext; t <= nEnd; ++t) {
            table.m_entries[static_cast<uint32_t>(t - nFirst)] =
                entryOf(k, InterpolatorPairFactor(keys, k, t));
        }
        if (f1 + 1 > nNext) {
            nNext = f1 + 1;
        }
    }
    table.m_bValid = true;
    return 1;
}

// The entry the table would hold for frame t (clamped to the keyed range),
// computed from the keys.
template <class F>
auto InterpolatorDirectEntry(const SArray<KeyFrame>& keys, int64_t t, F entryOf) {
    const uint32_t k = S3DSceneComposer::Sequencer::PairEndingAt(
        keys.GetLength(), t, [&keys](uint32_t i) { return int64_t{keys[i].m_nFrame}; });
    return entryOf(k, InterpolatorPairFactor(keys, k, t));
}

// The spline runs of mode 3: for each key pair inside a run, the run's
// segment for that pair (nComponents per key, at pair index k x
// nComponents), and a mark per pair.
template <class V>
void InterpolatorBuildRuns(const SArray<KeyFrame>& keys, const SArray<V>& values,
                           uint32_t nComponents, SArray<SplineSegment>& pairSegments,
                           SArray<uint8_t>& pairInRun, const double* (*componentsOf)(const V&)) {
    const uint32_t n = keys.GetLength();
    pairSegments.SetCount(0);
    pairInRun.SetCount(0);
    pairSegments.SetCount(n * nComponents);
    pairInRun.SetCount(n);
    if (pairSegments.GetLength() != n * nComponents || pairInRun.GetLength() != n || n < 2) {
        pairInRun.SetCount(0);
        return;
    }
    SArray<double> work;
    work.SetCount(2 * n);
    if (work.GetLength() != 2 * n) {
        pairInRun.SetCount(0);
        return;
    }
    double* pKnots = work.GetData();
    double* pValues = pKnots + n;
    SArray<SplineSegment> spline;
    uint32_t k = 1;
    while (k < n) {
        if (keys[k - 1].m_nFrame == keys[k].m_nFrame) {
            while (k < n && keys[k].m_nFrame == keys[k - 1].m_nFrame) {
                ++k;
            }
            if (k >= n) {
                break;
            }
        }
        const uint32_t nStart = k - 1;
        uint32_t nEnd = nStart;
        for (uint32_t j = k; j < n; ++j) {
            if (keys[j].m_nFrame == keys[nEnd].m_nFrame) {
                break;
            }
            nEnd = j;
            if ((keys[j].m_nFlags & S3DSceneComposer::keyCorner) != 0) {
                break;
            }
        }
        const uint32_t nPoints = nEnd - nStart + 1;
        for (uint32_t i = 0; i < nPoints; ++i) {
            pKnots[i] = keys[nStart + i].m_nFrame;
        }
        for (uint32_t c = 0; c < nComponents; ++c) {
            for (uint32_t i = 0; i < nPoints; ++i) {
                pValues[i] = componentsOf(values[nStart + i])[c];
            }
            S3DSceneComposer::BuildSpline(spline, pValues, pKnots, nPoints);
            // (two points make one segment, more points one more than pairs)
            if (spline.GetLength() + 1 < nPoints || spline.GetLength() == 0) {
                continue;
            }
            for (uint32_t p = nStart + 1; p <= nEnd; ++p) {
                pairSegments[p * nComponents + c] = spline[p - 1 - nStart];
            }
        }
        for (uint32_t p = nStart + 1; p <= nEnd; ++p) {
            pairInRun[p] = 1;
        }
        k = nEnd + 1;
    }
}

double InterpolatorSegmentAt(const SplineSegment& s, double t) {
    const double v = t - s.t0;
    return ((s.a * v + s.b) * v + s.c) * v + s.d;
}

const double* InterpolatorVectorComponents(const S3DVector& v) {
    return v.Data();
}

const double* InterpolatorRealComponents(const double& r) {
    return &r;
}

// The "sequence" element's entries: up to the duration, each the text up
// to the next "/" after the blanks before it. Returns false when the
// duration reads as no table (0, negative or beyond the limits: more
// entries than kMaxBakedFrames and than the text has units, or the byte
// limit).
template <class E, class F>
bool InterpolatorReadSequence(SXMLDocument& element, S3DComposerFrameTable<E>& table,
                              F parseEntry) {
    const int64_t nDuration = element.GetAttributeInteger(u"duration", 0);
    int64_t nFirst = element.GetAttributeInteger(u"first_frame", 0);
    nFirst = nFirst > INT32_MAX ? INT32_MAX : (nFirst < INT32_MIN ? INT32_MIN : nFirst);
    const SString* pText = element.FindTextContent();
    const int64_t nTextUnits = pText != nullptr ? pText->GetLength() : 0;
    const bool bInBounds =
        nDuration <= S3DSceneComposer::kMaxBakedFrames || nDuration <= nTextUnits;
    if (nDuration <= 0 || !bInBounds || !table.Resize(nDuration)) {
        table.m_bValid = false;
        return false;
    }
    table.m_nFirstFrame = static_cast<int32_t>(nFirst);
    if (pText != nullptr) {
        SStringParser parser;
        parser.AttachBuffer(pText->GetText(), static_cast<int>(pText->GetLength()));
        SStringParser entry;
        for (int64_t i = 0; i < nDuration; ++i) {
            while (!parser.IsEnd() && parser.PeekChar() <= 0x20) {
                parser.NextChar();
            }
            if (parser.IsEnd()) {
                break;
            }
            const uint32_t nStart = parser.GetIndex();
            parser.SkipToChar(u'/');
            entry.AttachBuffer(pText->GetText() + nStart,
                               static_cast<int>(parser.GetIndex() - nStart));
            parseEntry(entry, table.m_entries[static_cast<uint32_t>(i)]);
            if (!parser.IsEnd()) {
                parser.NextChar();
            }
        }
    }
    table.m_bValid = true;
    return true;
}

// Writes the table as the element's attributes and text (nothing when the
// table is not valid).
template <class E, class F>
void InterpolatorWriteSequence(SXMLDocument& element, const S3DComposerFrameTable<E>& table,
                               F formatEntry) {
    if (!table.m_bValid) {
        return;
    }
    const uint32_t n = table.m_entries.GetLength();
    element.SetAttributeInteger(u"duration", n);
    element.SetAttributeInteger(u"first_frame", table.m_nFirstFrame);
    SString strText;
    SString strEntry;
    for (uint32_t i = 0; i < n; ++i) {
        formatEntry(strEntry, table.m_entries[i]);
        strText.AppendText(strEntry.GetText());
        strText.AppendText(u" /\r\n");
    }
    for (uint32_t i = 0; i < element.GetChildCount(); ++i) {
        SXMLDocument* p = element.GetChildAt(i);
        if (p != nullptr && p->GetNodeType() == SXMLDocument::nodeText) {
            p->SetText(strText.GetText());
            return;
        }
    }
    element.AppendText(static_cast<SString&&>(strText));
}

void InterpolatorFormatMatrix(SString& str, const S3DMatrix& m) {
    str.Format(u"%.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f", m.m[0][0], m.m[0][1], m.m[0][2],
               m.m[1][0], m.m[1][1], m.m[1][2], m.m[2][0], m.m[2][1], m.m[2][2]);
}

bool InterpolatorReadReals(SStringParser& parser, double* pValues, int n) {
    return parser.ReadRealArray(pValues, n) == n;
}

template <class E>
int InterpolatorAllocate(S3DComposerFrameTable<E>& table, int32_t nFirstFrame, int32_t nCount) {
    if (!table.Resize(nCount < 0 ? 0 : nCount)) {
        return 1;
    }
    table.m_nFirstFrame = nFirstFrame;
    table.m_bValid = true;
    return 0;
}

template <class E>
int InterpolatorSetEntry(S3DComposerFrameTable<E>& table, int32_t nFrame, const E& value) {
    const int64_t i = static_cast<int64_t>(nFrame) - table.m_nFirstFrame;
    if (i < 0 || i >= static_cast<int64_t>(table.m_entries.GetLength())) {
        return 1;
    }
    table.m_entries[static_cast<uint32_t>(i)] = value;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// matrices

S3DSceneComposer::MatrixSequencer::~MatrixSequencer() = default;

S3DMatrix S3DSceneComposer::MatrixSequencer::GetMatrix(int32_t nIndex) {
    return IsKeyIndex(nIndex) ? m_values[static_cast<uint32_t>(nIndex)] : m_default;
}

void S3DSceneComposer::MatrixSequencer::SetMatrix(int32_t nIndex, const S3DMatrix& matrix) {
    if (IsKeyIndex(nIndex)) {
        m_values[static_cast<uint32_t>(nIndex)] = matrix;
        m_table.m_bValid = false;
        NoteEdit();
    } else {
        m_default = matrix;
    }
}

void S3DSceneComposer::MatrixSequencer::InsertKey(int32_t nIndex, const KeyFrame& key) {
    const uint32_t nAt = InsertPosition(nIndex);
    Sequencer::InsertKey(nIndex, key);
    InsertArrayElement(m_values, nAt, S3DMatrix());
    m_table.m_bValid = false;
    NoteEdit();
}

void S3DSceneComposer::MatrixSequencer::RemoveKey(int32_t nIndex) {
    if (IsKeyIndex(nIndex)) {
        Sequencer::RemoveKey(nIndex);
        RemoveArrayElement(m_values, static_cast<uint32_t>(nIndex));
        m_table.m_bValid = false;
        NoteEdit();
    }
}

void S3DSceneComposer::MatrixSequencer::Bake() {
    InterpolatorBake(m_keys, m_table, [this](uint32_t k, double s) {
        return InterpolatorBlendMatrix(m_values[k - 1], m_values[k], s);
    });
    NoteEdit();
}

int S3DSceneComposer::MatrixSequencer::ReadSequence(SXMLDocument& element, int32_t) {
    m_bTableFromKeys = false;
    NoteEdit();
    InterpolatorReadSequence(element, m_table, [](SStringParser& parser, S3DMatrix& entry) {
        S3DMatrix m;
        if (InterpolatorReadReals(parser, m.Data(), 9)) {
            entry = m;
        }
    });
    return 0;
}

int S3DSceneComposer::MatrixSequencer::WriteSequence(SXMLDocument& element, int32_t) {
    InterpolatorWriteSequence(element, m_table, InterpolatorFormatMatrix);
    return 0;
}

S3DMatrix S3DSceneComposer::MatrixSequencer::MatrixAt(double rTime) {
    const int32_t f = InterpolatorNearestFrame(rTime);
    if (m_table.IsUsable()) {
        const S3DMatrix& entry = m_table.Clamped(static_cast<int64_t>(f) - m_table.m_nFirstFrame);
        NoteValueRead(&entry);
        return entry;
    }
    double s = 0.0;
    const auto i = static_cast<uint32_t>(EaseAt(f, s));
    const uint32_t n = m_values.GetLength();
    if (i < n) {
        NoteValueRead(&m_values[i]);
    }
    if (i + 1 < n && s != 0.0) {
        return InterpolatorBlendMatrix(m_values[i], m_values[i + 1], s);
    }
    return i < n ? m_values[i] : m_default;
}

int S3DSceneComposer::MatrixSequencer::AllocateTable(int32_t nFirstFrame, int32_t nCount) {
    m_bTableFromKeys = false;
    NoteEdit();
    return InterpolatorAllocate(m_table, nFirstFrame, nCount);
}

int S3DSceneComposer::MatrixSequencer::SetTableMatrix(int32_t nFrame, const S3DMatrix& matrix) {
    m_bTableFromKeys = false;
    NoteEdit();
    return InterpolatorSetEntry(m_table, nFrame, matrix);
}

// ---------------------------------------------------------------------------
// rotations

S3DSceneComposer::RotationSequencer::~RotationSequencer() = default;

S3DQuaternion S3DSceneComposer::RotationSequencer::GetQuaternion(int32_t nIndex) const {
    return IsKeyIndex(nIndex) ? m_values[static_cast<uint32_t>(nIndex)] : m_default;
}

void S3DSceneComposer::RotationSequencer::SetQuaternion(int32_t nIndex, const S3DQuaternion& q) {
    if (IsKeyIndex(nIndex)) {
        m_values[static_cast<uint32_t>(nIndex)] = q;
        m_table.m_bValid = false;
        NoteEdit();
    } else {
        m_default = q;
    }
}

S3DMatrix S3DSceneComposer::RotationSequencer::GetMatrix(int32_t nIndex) {
    S3DMatrix m;
    GetQuaternion(nIndex).GetMatrix(m);
    return m;
}

void S3DSceneComposer::RotationSequencer::SetMatrix(int32_t nIndex, const S3DMatrix& matrix) {
    S3DQuaternion q;
    q.SetFromMatrix(matrix);
    SetQuaternion(nIndex, q);
}

void S3DSceneComposer::RotationSequencer::InsertKey(int32_t nIndex, const KeyFrame& key) {
    const uint32_t nAt = InsertPosition(nIndex);
    Sequencer::InsertKey(nIndex, key);
    InsertArrayElement(m_values, nAt, S3DQuaternion());
    m_table.m_bValid = false;
    NoteEdit();
}

void S3DSceneComposer::RotationSequencer::RemoveKey(int32_t nIndex) {
    if (IsKeyIndex(nIndex)) {
        Sequencer::RemoveKey(nIndex);
        RemoveArrayElement(m_values, static_cast<uint32_t>(nIndex));
        m_table.m_bValid = false;
        NoteEdit();
    }
}

S3DQuaternion S3DSceneComposer::RotationSequencer::Slerp(const S3DQuaternion& q0,
                                                         const S3DQuaternion& q1, double s) {
    S3DQuaternion q;
    S3DQuaternion::Slerp(q, s, q0, q1);
    return q;
}

void S3DSceneComposer::RotationSequencer::Bake() {
    InterpolatorBake(m_keys, m_table, [this](uint32_t k, double s) {
        return Slerp(m_values[k - 1], m_values[k], s);
    });
    NoteEdit();
}

int S3DSceneComposer::RotationSequencer::ReadSequence(SXMLDocument& element, int32_t) {
    m_bTableFromKeys = false;
    NoteEdit();
    // an entry that does not parse keeps its value, as in the other classes
    InterpolatorReadSequence(element, m_table, [](SStringParser& parser, S3DQuaternion& entry) {
        S3DMatrix m;
        if (InterpolatorReadReals(parser, m.Data(), 9)) {
            entry.SetFromMatrix(m);
        }
    });
    return 0;
}

int S3DSceneComposer::RotationSequencer::WriteSequence(SXMLDocument& element, int32_t) {
    InterpolatorWriteSequence(element, m_table, [](SString& str, const S3DQuaternion& q) {
        S3DMatrix m;
        InterpolatorFormatMatrix(str, q.GetMatrix(m));
    });
    return 0;
}

S3DMatrix S3DSceneComposer::RotationSequencer::MatrixAt(double rTime) {
    S3DQuaternion q = m_default;
    if (m_table.IsUsable()) {
        double u = 0.0;
        const int64_t i =
            static_cast<int64_t>(InterpolatorFloorFrame(rTime, u)) - m_table.m_nFirstFrame;
        const S3DQuaternion& a = m_table.Clamped(i);
        const S3DQuaternion& b = m_table.Clamped(i + 1);
        NoteValueRead(&a);
        q = InterpolatorNormalize(
            S3DQuaternion((1.0 - u) * a.w + u * b.w, (1.0 - u) * a.x + u * b.x,
                          (1.0 - u) * a.y + u * b.y, (1.0 - u) * a.z + u * b.z));
    } else {
        double s = 0.0;
        const auto i = static_cast<uint32_t>(EaseAt(InterpolatorNearestFrame(rTime), s));
        const uint32_t n = m_values.GetLength();
        if (i < n) {
            NoteValueRead(&m_values[i]);
        }
        if (i + 1 < n && s != 0.0) {
            q = Slerp(m_values[i], m_values[i + 1], s);
        } else if (i < n) {
            q = m_values[i];
        }
    }
    S3DMatrix m;
    q.GetMatrix(m);
    return m;
}

int S3DSceneComposer::RotationSequencer::AllocateTable(int32_t nFirstFrame, int32_t nCount) {
    m_bTableFromKeys = false;
    NoteEdit();
    return InterpolatorAllocate(m_table, nFirstFrame, nCount);
}

int S3DSceneComposer::RotationSequencer::SetTableMatrix(int32_t nFrame, const S3DMatrix& matrix) {
    m_bTableFromKeys = false;
    NoteEdit();
    S3DQuaternion q;
    q.SetFromMatrix(matrix);
    return InterpolatorSetEntry(m_table, nFrame, q);
}

// ---------------------------------------------------------------------------
// vectors

S3DSceneComposer::VectorSequencer::~VectorSequencer() = default;

S3DVector S3DSceneComposer::VectorSequencer::GetVector(int32_t nIndex) {
    return IsKeyIndex(nIndex) ? m_values[static_cast<uint32_t>(nIndex)] : m_default;
}

void S3DSceneComposer::VectorSequencer::SetVector(int32_t nIndex, const S3DVector& vector) {
    if (IsKeyIndex(nIndex)) {
        m_values[static_cast<uint32_t>(nIndex)] = vector;
        m_table.m_bValid = false;
        m_bDirect = false;
        NoteEdit();
    } else {
        m_default = vector;
    }
}

void S3DSceneComposer::VectorSequencer::InsertKey(int32_t nIndex, const KeyFrame& key) {
    const uint32_t nAt = InsertPosition(nIndex);
    Sequencer::InsertKey(nIndex, key);
    InsertArrayElement(m_values, nAt, S3DVector());
    m_table.m_bValid = false;
    NoteEdit();
    m_bDirect = false;
}

void S3DSceneComposer::VectorSequencer::RemoveKey(int32_t nIndex) {
    if (IsKeyIndex(nIndex)) {
        Sequencer::RemoveKey(nIndex);
        RemoveArrayElement(m_values, static_cast<uint32_t>(nIndex));
        m_table.m_bValid = false;
        NoteEdit();
        m_bDirect = false;
    }
}

void S3DSceneComposer::VectorSequencer::Bake() {
    const bool bWasBuilt = m_table.m_bValid || m_bDirect;
    m_bDirect = false;
    const bool bSpline = m_nMode == modeSpline;
    if (bSpline) {
        InterpolatorBuildRuns(m_keys, m_values, 3, m_pairSegments, m_pairInRun,
                              InterpolatorVectorComponents);
    } else {
        m_pairInRun.SetCount(0);
    }
    auto entryOf = [this](uint32_t k, double s) {
        if (k < m_pairInRun.GetLength() && m_pairInRun[k] != 0) {
            const double f0 = m_keys[k - 1].m_nFrame;
            const double t = f0 + s * (static_cast<double>(m_keys[k].m_nFrame) - f0);
            return S3DVector(InterpolatorSegmentAt(m_pairSegments[3 * k], t),
                             InterpolatorSegmentAt(m_pairSegments[3 * k + 1], t),
                             InterpolatorSegmentAt(m_pairSegments[3 * k + 2], t));
        }
        return InterpolatorBlendVector(m_values[k - 1], m_values[k], s);
    };
    // a table beyond the limit is not built: the keys are evaluated instead
    NoteBake(InterpolatorBake(m_keys, m_table, entryOf), bWasBuilt);
}

int S3DSceneComposer::VectorSequencer::ReadSequence(SXMLDocument& element, int32_t) {
    m_bTableFromKeys = false;
    NoteEdit();
    InterpolatorReadSequence(element, m_table, [](SStringParser& parser, S3DVector& entry) {
        S3DVector v;
        if (InterpolatorReadReals(parser, v.Data(), 3)) {
            entry = v;
        }
    });
    return 0;
}

int S3DSceneComposer::VectorSequencer::WriteSequence(SXMLDocument& element, int32_t) {
    InterpolatorWriteSequence(element, m_table, [](SString& str, const S3DVector& v) {
        str.Format(u"%.6f %.6f %.6f", v.x, v.y, v.z);
    });
    return 0;
}

S3DVector S3DSceneComposer::VectorSequencer::VectorAt(double rTime) {
    if (!m_table.m_bValid && !m_bDirect) {
        Bake();
    }
    double u = 0.0;
    const int32_t f = InterpolatorFloorFrame(rTime, u);
    if (m_table.IsUsable()) {
        const int64_t i = static_cast<int64_t>(f) - m_table.m_nFirstFrame;
        const S3DVector& a = m_table.Clamped(i);
        NoteValueRead(&a);
        return InterpolatorBlendVector(a, m_table.Clamped(i + 1), u);
    }
    if (m_bDirect && m_keys.GetLength() >= 2) {
        auto entryOf = [this](uint32_t k, double s) {
            if (k < m_pairInRun.GetLength() && m_pairInRun[k] != 0) {
                const double f0 = m_keys[k - 1].m_nFrame;
                const double t = f0 + s * (static_cast<double>(m_keys[k].m_nFrame) - f0);
                return S3DVector(InterpolatorSegmentAt(m_pairSegments[3 * k], t),
                                 InterpolatorSegmentAt(m_pairSegments[3 * k + 1], t),
                                 InterpolatorSegmentAt(m_pairSegments[3 * k + 2], t));
            }
            return InterpolatorBlendVector(m_values[k - 1], m_values[k], s);
        };
        return InterpolatorBlendVector(InterpolatorDirectEntry(m_keys, f, entryOf),
                                       InterpolatorDirectEntry(m_keys, int64_t(f) + 1, entryOf), u);
    }
    return m_default;
}

void S3DSceneComposer::VectorSequencer::NoteBake(int nBuilt, bool bWasBuilt) {
    m_bDirect = nBuilt < 0;
    m_bTableFromKeys = nBuilt > 0 && m_pairInRun.GetLength() == 0;
    // (a bake that again builds nothing, as every evaluation with fewer
    // than two keys makes, changes nothing)
    if (nBuilt != 0 || bWasBuilt) {
        NoteEdit();
    }
}

int S3DSceneComposer::VectorSequencer::AllocateTable(int32_t nFirstFrame, int32_t nCount) {
    m_bTableFromKeys = false;
    NoteEdit();
    return InterpolatorAllocate(m_table, nFirstFrame, nCount);
}

int S3DSceneComposer::VectorSequencer::SetTableVector(int32_t nFrame, const S3DVector& vector) {
    m_bTableFromKeys = false;
    NoteEdit();
    return InterpolatorSetEntry(m_table, nFrame, vector);
}

// ---------------------------------------------------------------------------
// reals

S3DSceneComposer::ScalarSequencer::~ScalarSequencer() = default;

double S3DSceneComposer::ScalarSequencer::GetReal(int32_t nIndex) {
    return IsKeyIndex(nIndex) ? m_values[static_cast<uint32_t>(nIndex)] : m_default;
}

void S3DSceneComposer::ScalarSequencer::SetReal(int32_t nIndex, double rValue) {
    if (IsKeyIndex(nIndex)) {
        m_values[static_cast<uint32_t>(nIndex)] = rValue;
        m_table.m_bValid = false;
        m_bDirect = false;
        NoteEdit();
    } else {
        m_default = rValue;
    }
}

void S3DSceneComposer::ScalarSequencer::InsertKey(int32_t nIndex, const KeyFrame& key) {
    const uint32_t nAt = InsertPosition(nIndex);
    Sequencer::InsertKey(nIndex, key);
    InsertArrayElement(m_values, nAt, 0.0);
    m_table.m_bValid = false;
    NoteEdit();
    m_bDirect = false;
}

void S3DSceneComposer::ScalarSequencer::RemoveKey(int32_t nIndex) {
    if (IsKeyIndex(nIndex)) {
        Sequencer::RemoveKey(nIndex);
        RemoveArrayElement(m_values, static_cast<uint32_t>(nIndex));
        m_table.m_bValid = false;
        NoteEdit();
        m_bDirect = false;
    }
}

void S3DSceneComposer::ScalarSequencer::Bake() {
    const bool bWasBuilt = m_table.m_bValid || m_bDirect;
    m_bDirect = false;
    if (m_nMode == modeSpline) {
        InterpolatorBuildRuns(m_keys, m_values, 1, m_pairSegments, m_pairInRun,
                              InterpolatorRealComponents);
    } else {
        m_pairInRun.SetCount(0);
    }
    auto entryOf = [this](uint32_t k, double s) {
        if (k < m_pairInRun.GetLength() && m_pairInRun[k] != 0) {
            const double f0 = m_keys[k - 1].m_nFrame;
            return InterpolatorSegmentAt(m_pairSegments[k],
                                         f0 + s * (static_cast<double>(m_keys[k].m_nFrame) - f0));
        }
        return InterpolatorBlendReal(m_values[k - 1], m_values[k], s);
    };
    NoteBake(InterpolatorBake(m_keys, m_table, entryOf), bWasBuilt);
}

int S3DSceneComposer::ScalarSequencer::ReadSequence(SXMLDocument& element, int32_t) {
    m_bTableFromKeys = false;
    NoteEdit();
    InterpolatorReadSequence(element, m_table, [](SStringParser& parser, double& entry) {
        double r = 0.0;
        if (InterpolatorReadReals(parser, &r, 1)) {
            entry = r;
        }
    });
    return 0;
}

int S3DSceneComposer::ScalarSequencer::WriteSequence(SXMLDocument& element, int32_t) {
    InterpolatorWriteSequence(element, m_table,
                              [](SString& str, const double& r) { str.SetReal(r); });
    return 0;
}

double S3DSceneComposer::ScalarSequencer::RealAt(double rTime) {
    if (!m_table.m_bValid && !m_bDirect) {
        Bake();
    }
    double u = 0.0;
    const int32_t f = InterpolatorFloorFrame(rTime, u);
    if (m_table.IsUsable()) {
        const int64_t i = static_cast<int64_t>(f) - m_table.m_nFirstFrame;
        const double& a = m_table.Clamped(i);
        NoteValueRead(&a);
        return InterpolatorBlendReal(a, m_table.Clamped(i + 1), u);
    }
    if (m_bDirect && m_keys.GetLength() >= 2) {
        auto entryOf = [this](uint32_t k, double s) {
            if (k < m_pairInRun.GetLength() && m_pairInRun[k] != 0) {
                const double f0 = m_keys[k - 1].m_nFrame;
                return InterpolatorSegmentAt(
                    m_pairSegments[k], f0 + s * (static_cast<double>(m_keys[k].m_nFrame) - f0));
            }
            return InterpolatorBlendReal(m_values[k - 1], m_values[k], s);
        };
        return InterpolatorBlendReal(InterpolatorDirectEntry(m_keys, f, entryOf),
                                     InterpolatorDirectEntry(m_keys, int64_t(f) + 1, entryOf), u);
    }
    return m_default;
}

void S3DSceneComposer::ScalarSequencer::NoteBake(int nBuilt, bool bWasBuilt) {
    m_bDirect = nBuilt < 0;
    m_bTableFromKeys = nBuilt > 0 && m_pairInRun.GetLength() == 0;
    // (a bake that again builds nothing, as every evaluation with fewer
    // than two keys makes, changes nothing)
    if (nBuilt != 0 || bWasBuilt) {
        NoteEdit();
    }
}

int S3DSceneComposer::ScalarSequencer::AllocateTable(int32_t nFirstFrame, int32_t nCount) {
    m_bTableFromKeys = false;
    NoteEdit();
    return InterpolatorAllocate(m_table, nFirstFrame, nCount);
}

int S3DSceneComposer::ScalarSequencer::SetTableReal(int32_t nFrame, double rValue) {
    m_bTableFromKeys = false;
    NoteEdit();
    return InterpolatorSetEntry(m_table, nFrame, rValue);
}

}  // namespace MirelGL
