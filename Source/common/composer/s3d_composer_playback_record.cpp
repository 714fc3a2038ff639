// The playback record: building the flat block from the sequencers and the
// evaluations of the common kinds, each the arithmetic of the sequencer's
// own evaluation on copies of its keys and values.
#include "common/composer/s3d_composer_playback_record.h"

#include <cmath>
#include <cstring>
#include <typeinfo>

#include "common/composer/s3d_composer_interpolators.h"
#include "common/composer/s3d_composer_step_sequencers.h"

namespace MirelGL {

using SC = S3DSceneComposer;

namespace {

// SaturateToInt32 with the in-range conversion inline.
inline int32_t PlaybackSaturate(double r) {
    if (r >= -2147483648.0 && r < 2147483647.0) {
        return static_cast<int32_t>(r);
    }
    return SC::SaturateToInt32(r);
}

// A time's whole frame (rounded down) and the fraction above it (0 for a
// time that is not finite).
inline int32_t PlaybackFloorFrame(double rTime, double& u) {
    const double f = std::floor(rTime);
    u = rTime - f;
    if (!(u >= 0.0 && u < 1.0)) {
        u = 0.0;
    }
    return PlaybackSaturate(f);
}

// The key frames are kept as doubles (exact for 32-bit integers), with the
// stride of the entry's keys.
inline int64_t PlaybackFrameAt(const double* p, uint32_t nStride, uint32_t i) {
    return static_cast<int64_t>(p[static_cast<size_t>(i) * nStride]);
}

// Sequencer::BisectKey over the copies: the index of a key at nFrame that
// the bisection meets, else of the first key above it.
int32_t PlaybackBisect(const double* p, uint32_t nStride, uint32_t n, int32_t nFrame) {
    return S3DSceneComposer::Sequencer::BisectFrames(
        n, nFrame, [p, nStride](uint32_t i) { return PlaybackFrameAt(p, nStride, i); });
}

// The entry a table baked from the keys holds for frame t (clamped to the
// keyed range), D components: the eased blend of the key pair that holds
// it. The keys rise strictly and are at least two.
template <uint32_t D>
void PlaybackTableEntry(const double* p, uint32_t n, int64_t t, double* pOut) {
    constexpr uint32_t kStride = 3 + D;
    const int64_t nFirst = PlaybackFrameAt(p, kStride, 0);
    const int64_t nLast = PlaybackFrameAt(p, kStride, n - 1);
    if (t > nLast) {
        t = nLast;
    }
    if (t < nFirst) {
        t = nFirst;
    }
    uint32_t lo = 0;
    uint32_t hi = n;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (PlaybackFrameAt(p, kStride, mid) < t) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    uint32_t k = lo == 0 ? 1 : lo;
    if (k >= n) {
        k = n - 1;
    }
    const double* k0 = p + static_cast<size_t>(k - 1) * kStride;
    const double* k1 = k0 + kStride;
    double s = 1.0;
    if (k0[0] != k1[0]) {
        const double f0 = k0[0];
        const double x = (static_cast<double>(t) - f0) / (k1[0] - f0);
        s = SC::Sequencer::EaseCurve(x, k0[2], k1[1]);
    }
    for (uint32_t c = 0; c < D; ++c) {
        pOut[c] = (1.0 - s) * k0[3 + c] + s * k1[3 + c];
    }
}

// VectorAt / RealAt on a table from the keys: the neighbouring frames'
// entries blended by the fraction.
template <uint32_t D>
void PlaybackTableAt(const double* p, uint32_t n, double rTime, double* pOut) {
    double u = 0.0;
    const int32_t f = PlaybackFloorFrame(rTime, u);
    double a[D];
    double b[D];
    PlaybackTableEntry<D>(p, n, f, a);
    PlaybackTableEntry<D>(p, n, int64_t{f} + 1, b);
    for (uint32_t c = 0; c < D; ++c) {
        pOut[c] = (1.0 - u) * a[c] + u * b[c];
    }
}

// Sequencer::EaseAt over the copies.
int32_t PlaybackEaseAt(const double* p, uint32_t nStride, uint32_t n, int32_t nFrame,
                       double& rFactor) {
    rFactor = 0.0;
    const auto nCount = static_cast<int32_t>(n);
    const int32_t i = PlaybackBisect(p, nStride, n, nFrame);
    if (i < nCount) {
        const double* key = p + static_cast<size_t>(i) * nStride;
        if (PlaybackFrameAt(p, nStride, static_cast<uint32_t>(i)) == nFrame || i == 0) {
            return i;
        }
        const double* previous = key - nStride;
        const double f0 = previous[0];
        const double f1 = key[0];
        if (f1 != f0) {
            const double x = (static_cast<double>(nFrame) - f0) / (f1 - f0);
            rFactor = SC::Sequencer::EaseCurve(x, previous[2], key[1]);
        }
        return i - 1;
    }
    return nCount > 0 ? nCount - 1 : 0;
}

uint32_t PlaybackDimension(uint32_t nKind) {
    switch (nKind) {
        case S3DComposerPlaybackRecord::kindVector:
            return 3;
        case S3DComposerPlaybackRecord::kindRotation:
            return 4;
        case S3DComposerPlaybackRecord::kindReal:
        case S3DComposerPlaybackRecord::kindInteger:
            return 1;
        default:
            return 0;
    }
}

// The kind the record evaluates a sequencer of the type with (only the
// exact classes, whose evaluations it copies), kindSequencer otherwise.
uint32_t PlaybackKindOf(const SC::Sequencer& sequencer, int32_t nType) {
    switch (nType) {
        case SC::typePosition:
        case SC::typeDirection:
        case SC::typeScale:
        case SC::typeColor:
            if (typeid(sequencer) == typeid(SC::VectorSequencer) &&
                static_cast<const SC::VectorSequencer&>(sequencer).IsPlayedFromKeys()) {
                return S3DComposerPlaybackRecord::kindVector;
            }
            break;
        case SC::typeReal:
            if (typeid(sequencer) == typeid(SC::ScalarSequencer) &&
                static_cast<const SC::ScalarSequencer&>(sequencer).IsPlayedFromKeys()) {
                return S3DComposerPlaybackRecord::kindReal;
            }
            break;
        case SC::typeMatrix:
        case SC::typeRotation:
            if (typeid(sequencer) == typeid(SC::RotationSequencer) &&
                !static_cast<const SC::RotationSequencer&>(sequencer).GetTable().IsUsable() &&
                sequencer.GetKeyLength() != 0) {
                return S3DComposerPlaybackRecord::kindRotation;
            }
            break;
        case SC::typeInteger:
            if (typeid(sequencer) == typeid(SC::IntegerSequencer) &&
                sequencer.GetKeyLength() != 0) {
                return S3DComposerPlaybackRecord::kindInteger;
            }
            break;
        default:
            break;
    }
    return S3DComposerPlaybackRecord::kindSequencer;
}

// The value components of key i of a sequencer of the kind.
void PlaybackValueOf(const SC::Sequencer& sequencer, uint32_t nKind, uint32_t i, double* pOut) {
    switch (nKind) {
        case S3DComposerPlaybackRecord::kindVector: {
            const S3DVector& v =
                static_cast<const SC::VectorSequencer&>(sequencer).GetValueData()[i];
            pOut[0] = v.x;
            pOut[1] = v.y;
            pOut[2] = v.z;
            return;
        }
        case S3DComposerPlaybackRecord::kindReal:
            pOut[0] = static_cast<const SC::ScalarSequencer&>(sequencer).GetValueData()[i];
            return;
        case S3DComposerPlaybackRecord::kindRotation: {
            const S3DQuaternion& q =
                static_cast<const SC::RotationSequencer&>(sequencer).GetValueData()[i];
            pOut[0] = q.w;
            pOut[1] = q.x;
            pOut[2] = q.y;
            pOut[3] = q.z;
            return;
        }
        case S3DComposerPlaybackRecord::kindInteger:
            pOut[0] = static_cast<const SC::IntegerSequencer&>(sequencer).GetValueData()[i];
            return;
        default:
            return;
    }
}

}  // namespace

void S3DComposerPlaybackRecord::Build(const uint32_t* pRows, const int32_t* pTypes, uint32_t nCount,
                                      Sequencer* const* pList) {
    m_pBlock.reset();
    m_nCount = 0;
    m_nBytes = 0;
    m_nEditCount = Sequencer::GetEditCount();
    const size_t nEntryWords = (sizeof(Entry) * nCount + sizeof(double) - 1) / sizeof(double);
    size_t nWords = nEntryWords;
    uint32_t kinds[64];
    for (uint32_t k = 0; k < nCount && k < 64; ++k) {
        const Sequencer& s = *pList[pRows[k]];
        kinds[k] = PlaybackKindOf(s, pTypes[k]);
        nWords += static_cast<size_t>(s.GetKeyLength()) * (3 + PlaybackDimension(kinds[k]));
    }
    if (nCount > 64) {
        return;
    }
    m_pBlock.reset(new double[nWords == 0 ? 1 : nWords]);
    auto* pEntries = reinterpret_cast<Entry*>(m_pBlock.get());
    double* pData = m_pBlock.get() + nEntryWords;
    size_t nAt = 0;
    for (uint32_t k = 0; k < nCount; ++k) {
        Sequencer* p = pList[pRows[k]];
        Entry e{};
        e.m_pSequencer = p;
        e.m_nRow = pRows[k];
        e.m_nType = pTypes[k];
        e.m_nKind = kinds[k];
        e.m_nData = static_cast<uint32_t>(nAt);
        if (e.m_nKind != kindSequencer) {
            const uint32_t nDimension = PlaybackDimension(e.m_nKind);
            const uint32_t n = p->GetKeyLength();
            const SC::KeyFrame* pKeys = p->GetKeyData();
            e.m_nKeys = n;
            for (uint32_t i = 0; i < n; ++i) {
                double* q = pData + nAt;
                q[0] = pKeys[i].m_nFrame;
                q[1] = static_cast<double>(pKeys[i].m_rInSpeed);
                q[2] = static_cast<double>(pKeys[i].m_rOutSpeed);
                PlaybackValueOf(*p, e.m_nKind, i, q + 3);
                nAt += 3 + nDimension;
            }
        }
        std::memcpy(static_cast<void*>(pEntries + k), &e, sizeof(Entry));
    }
    m_nCount = nCount;
    m_nBytes = static_cast<uint32_t>(nWords * sizeof(double));
}

bool S3DComposerPlaybackRecord::Apply(uint32_t k, uint32_t nAtRow,
                                      S3DSceneComposer::Parameter& target,
                                      const Sequencer* pSequencer, int32_t nType,
                                      double rTime) const {
    if (k >= m_nCount) {
        return false;
    }
    const Entry& e = Entries()[k];
    if (e.m_nKind == kindSequencer || e.m_nRow != nAtRow || e.m_pSequencer != pSequencer ||
        e.m_nType != nType) {
        return false;
    }
    const double* p = Data() + e.m_nData;
    const auto nRow = static_cast<int32_t>(e.m_nRow);
    switch (e.m_nKind) {
        case kindVector: {
            S3DVector v;
            PlaybackTableAt<3>(p, e.m_nKeys, rTime, v.Data());
            target.SetVector(nRow, v);
            return true;
        }
        case kindReal: {
            double r = 0.0;
            PlaybackTableAt<1>(p, e.m_nKeys, rTime, &r);
            target.SetReal(nRow, r);
            return true;
        }
        case kindRotation: {
            constexpr uint32_t kStride = 7;
            double s = 0.0;
            const int32_t f = PlaybackSaturate(std::nearbyint(rTime));
            const auto i = static_cast<uint32_t>(PlaybackEaseAt(p, kStride, e.m_nKeys, f, s));
            const double* a = p + static_cast<size_t>(i) * kStride + 3;
            S3DQuaternion q(a[0], a[1], a[2], a[3]);
            if (i + 1 < e.m_nKeys && s != 0.0) {
                const double* b = a + kStride;
                q = SC::RotationSequencer::Slerp(q, S3DQuaternion(b[0], b[1], b[2], b[3]), s);
            }
            S3DMatrix m;
            q.GetMatrix(m);
            target.SetMatrix(nRow, m);
            return true;
        }
        case kindInteger: {
            constexpr uint32_t kStride = 4;
            const int32_t f = PlaybackSaturate(std::floor(rTime));
            const auto n = static_cast<int32_t>(e.m_nKeys);
            int32_t i = PlaybackBisect(p, kStride, e.m_nKeys, f);
            if (i < n) {
                i = PlaybackFrameAt(p, kStride, static_cast<uint32_t>(i)) == f || i == 0 ? i
                                                                                         : i - 1;
            } else {
                i = n - 1;
            }
            target.SetInteger(nRow, static_cast<int32_t>(p[static_cast<size_t>(i) * kStride + 3]));
            return true;
        }
        default:
            return false;
    }
}

}  // namespace MirelGL
