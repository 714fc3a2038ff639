// The playback record: building the flat block from the sequencers and the
// evaluations of the common kinds, each the arithmetic of the sequencer's
// own evaluation on copies of its keys and values.
#include "common/composer/s3d_composer_playback_record.h"

#include <cmath>
#include <cstring>
#include <limits>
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

// The packed keys of an entry: their frames, their (in, out) speed pairs
// (one pair for all, m_nSpeedStep 0, or one a key, 2) and their value
// components, D a key.
struct PlaybackKeys {
    const int32_t* m_pFrames;
    const float* m_pSpeeds;
    const double* m_pValues;
    uint32_t m_nCount;
    uint32_t m_nSpeedStep;

    int64_t FrameAt(uint32_t i) const { return m_pFrames[i]; }
    double InSpeed(uint32_t i) const {
        return static_cast<double>(m_pSpeeds[static_cast<size_t>(i) * m_nSpeedStep]);
    }
    double OutSpeed(uint32_t i) const {
        return static_cast<double>(m_pSpeeds[static_cast<size_t>(i) * m_nSpeedStep + 1]);
    }
};

// Sequencer::BisectKey over the copies: the index of a key at nFrame that
// the bisection meets, else of the first key above it.
int32_t PlaybackBisect(const int32_t* pFrames, uint32_t n, int32_t nFrame) {
    return S3DSceneComposer::Sequencer::BisectFrames(
        n, nFrame, [pFrames](uint32_t i) { return int64_t{pFrames[i]}; });
}

// The step sequencers' key for frame nFrame over n > 0 keys: the key at it,
// else the one before it, the first before all and the last after all.
int32_t PlaybackKeyAtOrBefore(const int32_t* pFrames, uint32_t n, int32_t nFrame) {
    const int32_t i = PlaybackBisect(pFrames, n, nFrame);
    if (i < static_cast<int32_t>(n)) {
        return pFrames[i] == nFrame || i == 0 ? i : i - 1;
    }
    return static_cast<int32_t>(n) - 1;
}

// The memo of a vector or real entry, D components, in doubles from its
// start: the frame of the last read (NaN before any), the table entries of
// that frame and of the next (D each), then the key pair the last entry
// came from, kept so that the entries of the frames it holds read no key:
// the clamped frames [lo, hi] it holds (two 32-bit words, lo above hi
// before any), the first and last key frames (two 32-bit words, for the
// clamp), the lower key's frame, the pair's span of frames, the two terms
// of the ease curve that its speeds give, and its two values (D each).
template <uint32_t D>
struct PlaybackTableMemo {
    static constexpr uint32_t kFrame = 0;
    static constexpr uint32_t kLower = 1;
    static constexpr uint32_t kUpper = 1 + D;
    static constexpr uint32_t kHeld = 1 + 2 * D;
    static constexpr uint32_t kBounds = 2 + 2 * D;
    static constexpr uint32_t kPair = 3 + 2 * D;
    static constexpr uint32_t kValues = 7 + 2 * D;
    static constexpr uint32_t kWords = 7 + 4 * D;
};

// Sequencer::EaseCurve(x, a, b) with its terms p1 = a / 3 and p2 = 1 - b / 3
// computed as it computes them: the same operations, so the same bits.
inline double PlaybackEase(double x, double p1, double p2) {
    const double v = 1.0 - x;
    return 3.0 * x * v * v * p1 + 3.0 * x * x * v * p2 + x * x * x;
}

// Sequencer::EaseAt over the copies.
int32_t PlaybackEaseAt(const PlaybackKeys& keys, int32_t nFrame, double& rFactor) {
    rFactor = 0.0;
    const auto nCount = static_cast<int32_t>(keys.m_nCount);
    const int32_t i = PlaybackBisect(keys.m_pFrames, keys.m_nCount, nFrame);
    if (i < nCount) {
        const auto k = static_cast<uint32_t>(i);
        if (keys.FrameAt(k) == nFrame || i == 0) {
            return i;
        }
        const auto f0 = static_cast<double>(keys.FrameAt(k - 1));
        const auto f1 = static_cast<double>(keys.FrameAt(k));
        if (f1 != f0) {
            const double x = (static_cast<double>(nFrame) - f0) / (f1 - f0);
            rFactor = SC::Sequencer::EaseCurve(x, keys.OutSpeed(k - 1), keys.InSpeed(k));
        }
        return i - 1;
    }
    return nCount > 0 ? nCount - 1 : 0;
}

constexpr uint32_t PlaybackDimension(uint32_t nKind) {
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

// Doubles for n 32-bit words.
constexpr size_t PlaybackWords32(uint32_t n) {
    return (static_cast<size_t>(n) + 1) / 2;
}

// The doubles of an entry's memo: vectors and reals keep the frame, two
// table entries and a key pair with its terms, rotations the frame and its matrix,
// integers and commands a span of times and a key.
constexpr size_t PlaybackMemoWords(uint32_t nKind) {
    switch (nKind) {
        case S3DComposerPlaybackRecord::kindVector:
            return PlaybackTableMemo<3>::kWords;
        case S3DComposerPlaybackRecord::kindReal:
            return PlaybackTableMemo<1>::kWords;
        case S3DComposerPlaybackRecord::kindRotation:
            return 1 + 9;
        case S3DComposerPlaybackRecord::kindInteger:
        case S3DComposerPlaybackRecord::kindCommand:
            return 3;
        default:
            return 0;
    }
}

// The terms of the slerp of a rotation's key pair that do not depend on
// the blend factor: the keys' dot product, the arc cosine of its absolute
// value and sin of that arc, each as S3DQuaternion::Slerp computes it.
constexpr size_t kPlaybackPairWords = 3;

void PlaybackPairTerms(const double* a, const double* b, double* pOut) {
    double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    pOut[0] = d;
    pOut[1] = 0.0;
    pOut[2] = 0.0;
    if (d * d >= 0.9999999999) {
        return;
    }
    if (d < 0.0) {
        d = -d;
    }
    pOut[1] = std::acos(d);
    pOut[2] = std::sqrt(1.0 - d * d);
}

// S3DQuaternion::Slerp(out, t, from, to) with the pair's terms: the same
// operations on the same values, so the same bits.
S3DQuaternion PlaybackSlerp(const double* from, const double* to, const double* pTerms, double t) {
    const double d = pTerms[0];
    if (d * d >= 0.9999999999) {
        return S3DQuaternion(from[0], from[1], from[2], from[3]);
    }
    const double s = d < 0.0 ? -1.0 : 1.0;
    const double f = pTerms[1];
    const double a = s * std::sin((1.0 - t) * f);
    const double b = std::sin(t * f);
    S3DQuaternion q(from[0] * a + to[0] * b, from[1] * a + to[1] * b, from[2] * a + to[2] * b,
                    from[3] * a + to[3] * b);
    const double rSin = pTerms[2];
    S3DQuaternion::NormalizeSlerpSum(q, rSin);
    return q;
}

// The doubles the keys of an entry of the kind with n keys take (the
// speeds one pair when bShared).
size_t PlaybackKeyWords(uint32_t nKind, uint32_t n, bool bShared) {
    if (nKind == S3DComposerPlaybackRecord::kindSequencer) {
        return 0;
    }
    if (nKind == S3DComposerPlaybackRecord::kindInteger) {
        // integer values and frames; no speeds
        return 2 * PlaybackWords32(n);
    }
    if (nKind == S3DComposerPlaybackRecord::kindCommand) {
        return PlaybackWords32(n);
    }
    const size_t nWords =
        static_cast<size_t>(n) * PlaybackDimension(nKind) + PlaybackWords32(n) + (bShared ? 1 : n);
    if (nKind == S3DComposerPlaybackRecord::kindRotation && n > 1) {
        // the slerp's terms of every key pair
        return nWords + kPlaybackPairWords * (static_cast<size_t>(n) - 1);
    }
    return nWords;
}

// True when every key of the sequencer has the in and out speeds of the
// first.
bool PlaybackSharesSpeeds(const SC::Sequencer& sequencer) {
    const uint32_t n = sequencer.GetKeyLength();
    const SC::KeyFrame* pKeys = sequencer.GetKeyData();
    for (uint32_t i = 1; i < n; ++i) {
        if (std::memcmp(&pKeys[i].m_rInSpeed, &pKeys[0].m_rInSpeed, sizeof(float)) != 0 ||
            std::memcmp(&pKeys[i].m_rOutSpeed, &pKeys[0].m_rOutSpeed, sizeof(float)) != 0) {
            return false;
        }
    }
    return true;
}

// The keys of an entry of the kind (one with speeds) from its key data q.
template <uint32_t nKind>
PlaybackKeys PlaybackKeysOf(const double* q, uint32_t n, bool bShared) {
    constexpr size_t nDimension = PlaybackDimension(nKind);
    PlaybackKeys keys;
    keys.m_pValues = q;
    keys.m_pFrames = reinterpret_cast<const int32_t*>(q + n * nDimension);
    keys.m_pSpeeds = reinterpret_cast<const float*>(q + n * nDimension + PlaybackWords32(n));
    keys.m_nCount = n;
    keys.m_nSpeedStep = bShared ? 0 : 2;
    return keys;
}

// Keeps in the memo the key pair that holds the clamped frame t (n >= 2
// keys rising strictly): the frames it holds, its lower frame and span, its
// ease terms and its values.
template <uint32_t nKind, uint32_t D = PlaybackDimension(nKind)>
[[gnu::noinline]] void PlaybackKeepPair(const double* pKeyData, uint32_t nKeys, bool bShared,
                                        double* pMemo, int64_t t) {
    using M = PlaybackTableMemo<D>;
    const PlaybackKeys keys = PlaybackKeysOf<nKind>(pKeyData, nKeys, bShared);
    const uint32_t n = keys.m_nCount;
    const uint32_t k =
        SC::Sequencer::PairEndingAt(n, t, [&keys](uint32_t i) { return keys.FrameAt(i); });
    // the pair ending at k holds t when t lies above key k - 1 (or k is the
    // first pair) and at or below key k
    const int32_t held[2] = {k == 1 ? keys.m_pFrames[0] : keys.m_pFrames[k - 1] + 1,
                             keys.m_pFrames[k]};
    std::memcpy(pMemo + M::kHeld, held, sizeof(held));
    double* pPair = pMemo + M::kPair;
    const auto f0 = static_cast<double>(keys.FrameAt(k - 1));
    pPair[0] = f0;
    // (a span of 0 stands for keys at the same frame: the upper value)
    pPair[1] =
        keys.FrameAt(k - 1) != keys.FrameAt(k) ? static_cast<double>(keys.FrameAt(k)) - f0 : 0.0;
    constexpr double kThird = 1.0 / 3.0;
    pPair[2] = keys.OutSpeed(k - 1) * kThird;
    pPair[3] = 1.0 - keys.InSpeed(k) * kThird;
    const double* v0 = keys.m_pValues + static_cast<size_t>(k - 1) * D;
    for (uint32_t c = 0; c < 2 * D; ++c) {
        pMemo[M::kValues + c] = v0[c];
    }
}

// The frame t clamped to the keyed range of the memo's keys.
template <uint32_t D>
[[gnu::always_inline]] inline int64_t PlaybackClampToKeys(const double* pMemo, int64_t t) {
    int32_t bounds[2];
    std::memcpy(bounds, pMemo + PlaybackTableMemo<D>::kBounds, sizeof(bounds));
    t = t > bounds[1] ? bounds[1] : t;
    return t < bounds[0] ? bounds[0] : t;
}

// True when the memo's kept pair holds the clamped frame t.
template <uint32_t D>
[[gnu::always_inline]] inline bool PlaybackPairHolds(const double* pMemo, int64_t t) {
    int32_t held[2];
    std::memcpy(held, pMemo + PlaybackTableMemo<D>::kHeld, sizeof(held));
    return t >= held[0] && t <= held[1];
}

// The entry of the clamped frame t from the memo's kept pair, which holds
// it.
template <uint32_t D>
[[gnu::always_inline]] inline void PlaybackKeptEntry(const double* pMemo, int64_t t, double* pOut) {
    using M = PlaybackTableMemo<D>;
    const double* pPair = pMemo + M::kPair;
    double s = 1.0;
    if (pPair[1] != 0.0) {
        const double x = (static_cast<double>(t) - pPair[0]) / pPair[1];
        s = PlaybackEase(x, pPair[2], pPair[3]);
    }
    const double* v0 = pMemo + M::kValues;
    const double* v1 = v0 + D;
    for (uint32_t c = 0; c < D; ++c) {
        pOut[c] = (1.0 - s) * v0[c] + s * v1[c];
    }
}

// The entry a table baked from the keys holds for frame t (clamped to the
// keyed range), D components: the eased blend of the key pair that holds
// it, from the pair kept in the memo (kept anew from the entry's keys, its
// key data, when it does not hold t).
template <uint32_t nKind, uint32_t D = PlaybackDimension(nKind)>
[[gnu::always_inline]] inline void PlaybackTableEntry(const double* pKeyData, uint32_t nKeys,
                                                      bool bShared, double* pMemo, int64_t t,
                                                      double* pOut) {
    t = PlaybackClampToKeys<D>(pMemo, t);
    if (!PlaybackPairHolds<D>(pMemo, t)) {
        PlaybackKeepPair<nKind>(pKeyData, nKeys, bShared, pMemo, t);
    }
    PlaybackKeptEntry<D>(pMemo, t, pOut);
}

// PlaybackTableAt when it reads no key: a time within the 32-bit frames
// whose entries the kept pair holds (or the memo's frame); false, nothing
// written, otherwise. The same operations on the same values, so the same
// bits: the floor of the time from its truncation (which is it, in this
// range, but for the sign of a zero), then the entries as
// PlaybackTableEntry gives them.
template <uint32_t D>
[[gnu::always_inline]] inline bool PlaybackTableAtKept(double* pMemo, double rTime, double* pOut) {
    using M = PlaybackTableMemo<D>;
    if (!(rTime >= -2147483648.0 && rTime < 2147483647.0)) {
        return false;
    }
    auto f = static_cast<int32_t>(rTime);
    auto rFrame = static_cast<double>(f);
    if (rFrame > rTime) {
        --f;
        rFrame -= 1.0;
    }
    // (rTime - floor(rTime): the floor of -0 is -0, which gives +0; the
    // truncation gives +0, whose difference -0 the sum with +0 makes +0)
    double u = (rTime - rFrame) + 0.0;
    if (!(u >= 0.0 && u < 1.0)) {
        u = 0.0;
    }
    double* a = pMemo + M::kLower;
    double* b = pMemo + M::kUpper;
    if (pMemo[M::kFrame] != rFrame) {
        const int64_t t1 = PlaybackClampToKeys<D>(pMemo, int64_t{f} + 1);
        if (!PlaybackPairHolds<D>(pMemo, t1)) {
            return false;
        }
        if (pMemo[M::kFrame] == rFrame - 1.0) {
            for (uint32_t c = 0; c < D; ++c) {
                a[c] = b[c];
            }
        } else {
            const int64_t t0 = PlaybackClampToKeys<D>(pMemo, f);
            if (!PlaybackPairHolds<D>(pMemo, t0)) {
                return false;
            }
            PlaybackKeptEntry<D>(pMemo, t0, a);
        }
        PlaybackKeptEntry<D>(pMemo, t1, b);
        pMemo[M::kFrame] = rFrame;
    }
    for (uint32_t c = 0; c < D; ++c) {
        pOut[c] = (1.0 - u) * a[c] + u * b[c];
    }
    return true;
}

// VectorAt / RealAt on a table from the keys: the neighbouring frames'
// entries blended by the fraction. A read at the same frame as the last
// takes both entries from the memo, one at the next frame takes the upper
// as its lower.
template <uint32_t nKind, uint32_t D = PlaybackDimension(nKind)>
void PlaybackTableAt(const double* pKeyData, uint32_t nKeys, bool bShared, double* pMemo,
                     double rTime, double* pOut) {
    using M = PlaybackTableMemo<D>;
    double u = 0.0;
    const int32_t f = PlaybackFloorFrame(rTime, u);
    const auto rFrame = static_cast<double>(f);
    double* a = pMemo + M::kLower;
    double* b = pMemo + M::kUpper;
    if (pMemo[M::kFrame] != rFrame) {
        if (pMemo[M::kFrame] == rFrame - 1.0) {
            for (uint32_t c = 0; c < D; ++c) {
                a[c] = b[c];
            }
        } else {
            PlaybackTableEntry<nKind>(pKeyData, nKeys, bShared, pMemo, f, a);
        }
        PlaybackTableEntry<nKind>(pKeyData, nKeys, bShared, pMemo, int64_t{f} + 1, b);
        pMemo[M::kFrame] = rFrame;
    }
    for (uint32_t c = 0; c < D; ++c) {
        pOut[c] = (1.0 - u) * a[c] + u * b[c];
    }
}

// PlayVector and PlayReal for any time: the read through PlaybackTableAt
// (keeping another key pair when the kept one does not hold the frames
// read) handed to the row's setter.
[[gnu::noinline]] void PlaybackVectorKeeping(const double* pKeyData, uint32_t nKeys, bool bShared,
                                             double* pMemo, double rTime, uint32_t nRow,
                                             SC::Parameter& target) {
    S3DVector v;
    PlaybackTableAt<S3DComposerPlaybackRecord::kindVector>(pKeyData, nKeys, bShared, pMemo, rTime,
                                                           v.Data());
    target.SetVector(static_cast<int32_t>(nRow), v);
}

[[gnu::noinline]] void PlaybackRealKeeping(const double* pKeyData, uint32_t nKeys, bool bShared,
                                           double* pMemo, double rTime, uint32_t nRow,
                                           SC::Parameter& target) {
    double r = 0.0;
    PlaybackTableAt<S3DComposerPlaybackRecord::kindReal>(pKeyData, nKeys, bShared, pMemo, rTime,
                                                         &r);
    target.SetReal(static_cast<int32_t>(nRow), r);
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
        case SC::typeString:
        case SC::typeCommand:
            if (typeid(sequencer) == typeid(SC::CommandSequencer) &&
                sequencer.GetMode() == SC::modeCommand && sequencer.GetKeyLength() != 0 &&
                sequencer.HasRisingKeys()) {
                return S3DComposerPlaybackRecord::kindCommand;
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
    Clear();
    m_nEditCount = Sequencer::GetEditCount();
    if (nCount > 64) {
        return;
    }
    const size_t nEntryWords = (sizeof(Entry) * nCount + sizeof(double) - 1) / sizeof(double);
    // the entries, then every entry's memo, then every entry's keys
    size_t nMemoWords = 0;
    size_t nKeyWords = 0;
    uint32_t kinds[64];
    bool shared[64];
    for (uint32_t k = 0; k < nCount; ++k) {
        const Sequencer& s = *pList[pRows[k]];
        kinds[k] = PlaybackKindOf(s, pTypes[k]);
        shared[k] = PlaybackSharesSpeeds(s);
        nMemoWords += PlaybackMemoWords(kinds[k]);
        nKeyWords += PlaybackKeyWords(kinds[k], s.GetKeyLength(), shared[k]);
    }
    const size_t nWords = nEntryWords + nMemoWords + nKeyWords;
    m_pBlock.reset(new double[nWords == 0 ? 1 : nWords]);
    auto* pEntries = reinterpret_cast<Entry*>(m_pBlock.get());
    double* pData = m_pBlock.get() + nEntryWords;
    size_t nMemoAt = 0;
    size_t nKeysAt = nMemoWords;
    for (uint32_t k = 0; k < nCount; ++k) {
        Sequencer* p = pList[pRows[k]];
        Entry e{};
        e.m_pSequencer = p;
        e.m_nRow = pRows[k];
        e.m_nType = pTypes[k];
        e.m_nKind = static_cast<uint16_t>(kinds[k]);
        e.m_nMemo = static_cast<uint32_t>(nMemoAt);
        e.m_nData = static_cast<uint32_t>(nKeysAt);
        if (e.m_nKind == kindSequencer) {
            m_nGeneric |= uint64_t{1} << k;
        } else {
            const uint32_t nDimension = PlaybackDimension(e.m_nKind);
            const uint32_t n = p->GetKeyLength();
            const SC::KeyFrame* pKeys = p->GetKeyData();
            e.m_nKeys = n;
            // the memo: no read yet
            double* pMemo = pData + nMemoAt;
            const size_t nMemo = PlaybackMemoWords(e.m_nKind);
            for (size_t c = 0; c < nMemo; ++c) {
                pMemo[c] = 0.0;
            }
            if (nMemo != 0) {
                pMemo[0] = std::numeric_limits<double>::quiet_NaN();
            }
            double* q = pData + nKeysAt;
            if (e.m_nKind == kindCommand) {
                m_nCommands |= uint64_t{1} << k;
                pMemo[1] = pMemo[0];
                auto* pFrames = reinterpret_cast<int32_t*>(q);
                for (uint32_t i = 0; i < n; ++i) {
                    pFrames[i] = pKeys[i].m_nFrame;
                }
                if ((n & 1) != 0) {
                    pFrames[n] = 0;
                }
            } else if (e.m_nKind == kindInteger) {
                pMemo[1] = pMemo[0];
                if (p->HasRisingKeys()) {
                    e.m_nFlags |= flagRisingKeys;
                }
                auto* pValues = reinterpret_cast<int32_t*>(q);
                auto* pFrames = reinterpret_cast<int32_t*>(q + PlaybackWords32(n));
                const int32_t* pSource =
                    static_cast<const SC::IntegerSequencer&>(*p).GetValueData();
                for (uint32_t i = 0; i < n; ++i) {
                    pValues[i] = pSource[i];
                    pFrames[i] = pKeys[i].m_nFrame;
                }
                // the odd word of an odd count
                if ((n & 1) != 0) {
                    pValues[n] = 0;
                    pFrames[n] = 0;
                }
            } else {
                for (uint32_t i = 0; i < n; ++i) {
                    PlaybackValueOf(*p, e.m_nKind, i, q + static_cast<size_t>(i) * nDimension);
                }
                auto* pFrames = reinterpret_cast<int32_t*>(q + static_cast<size_t>(n) * nDimension);
                auto* pSpeeds = reinterpret_cast<float*>(q + static_cast<size_t>(n) * nDimension +
                                                         PlaybackWords32(n));
                const uint32_t nSpeeds = shared[k] ? (n != 0 ? 1 : 0) : n;
                for (uint32_t i = 0; i < n; ++i) {
                    pFrames[i] = pKeys[i].m_nFrame;
                }
                for (uint32_t i = 0; i < nSpeeds; ++i) {
                    pSpeeds[2 * i] = pKeys[i].m_rInSpeed;
                    pSpeeds[2 * i + 1] = pKeys[i].m_rOutSpeed;
                }
                if (shared[k]) {
                    e.m_nFlags |= flagSharedSpeeds;
                    if (n == 0) {
                        pSpeeds[0] = 0.0f;
                        pSpeeds[1] = 0.0f;
                    }
                }
                if ((n & 1) != 0) {
                    pFrames[n] = 0;
                }
                if (e.m_nKind == kindVector || e.m_nKind == kindReal) {
                    // no pair kept yet (lo above hi); the clamp's bounds
                    const size_t nHeld = e.m_nKind == kindVector ? PlaybackTableMemo<3>::kHeld
                                                                 : PlaybackTableMemo<1>::kHeld;
                    const int32_t held[4] = {1, 0, pFrames[0], pFrames[n - 1]};
                    std::memcpy(pMemo + nHeld, held, sizeof(held));
                }
                if (e.m_nKind == kindRotation && n > 1) {
                    double* pTerms = q + static_cast<size_t>(n) * nDimension + PlaybackWords32(n) +
                                     (shared[k] ? 1 : n);
                    for (uint32_t i = 0; i + 1 < n; ++i) {
                        PlaybackPairTerms(q + static_cast<size_t>(i) * 4,
                                          q + static_cast<size_t>(i + 1) * 4,
                                          pTerms + static_cast<size_t>(i) * kPlaybackPairWords);
                    }
                }
            }
            nMemoAt += nMemo;
            nKeysAt += PlaybackKeyWords(e.m_nKind, n, shared[k]);
        }
        std::memcpy(static_cast<void*>(pEntries + k), &e, sizeof(Entry));
    }
    m_nCount = nCount;
    m_nBytes = static_cast<uint32_t>(nWords * sizeof(double));
}

bool S3DComposerPlaybackRecord::PlayCommand(const Entry& e, S3DSceneComposer::Parameter& target,
                                            double rTime, int32_t nMode) {
    // CommandSequencer::StringAt in playback: the last key at or before
    // the frame; when it is not past the last fired, nothing fires and the
    // last fired becomes it. The memo holds the times [lo, hi) of the last
    // read's frames that end at the same key (keys rising strictly; frames
    // within the 32-bit range) and that key.
    if (nMode != 0) {
        return false;
    }
    double* q = Data() + e.m_nMemo;
    int32_t nEnd = 0;
    if (rTime >= q[0] && rTime < q[1]) {
        nEnd = static_cast<int32_t>(q[2]);
    } else {
        const uint32_t n = e.m_nKeys;
        const auto* pFrames = reinterpret_cast<const int32_t*>(Data() + e.m_nData);
        const int32_t f = PlaybackSaturate(std::floor(rTime));
        const auto nCount = static_cast<int32_t>(n);
        const int32_t i = PlaybackKeyAtOrBefore(pFrames, n, f);
        nEnd = f < pFrames[i] ? i - 1 : i;
        const double rLow = nEnd < 0 ? -2147483648.0 : static_cast<double>(pFrames[nEnd]);
        const double rHigh =
            nEnd + 1 < nCount ? static_cast<double>(pFrames[nEnd + 1]) : 2147483647.0;
        if (rTime >= rLow && rTime < rHigh) {
            q[0] = rLow;
            q[1] = rHigh;
            q[2] = nEnd;
        }
    }
    auto& sequencer = static_cast<SC::CommandSequencer&>(*e.m_pSequencer);
    if (nEnd > sequencer.m_nLastFired) {
        return false;
    }
    // written only when it moves: most frames leave the sequencer's line
    // clean
    if (sequencer.m_nLastFired != nEnd) {
        sequencer.m_nLastFired = nEnd;
    }
    target.SetString(static_cast<int32_t>(e.m_nRow), u"");
    return true;
}

uint32_t S3DComposerPlaybackRecord::PlayRun(uint32_t k, uint32_t nCount,
                                            S3DSceneComposer::Parameter& target, double rTime,
                                            int32_t nMode, const S3DComposerSequencerList& list,
                                            uint64_t nChanges, bool& bDeclined) {
    bDeclined = false;
    while (k < nCount) {
        // (the entries read again after every setter: one may have built
        // the record anew)
        const Entry& e = Entries()[k];
        if (e.m_pSequencer == nullptr || !Evaluate(e, target, rTime, nMode)) {
            bDeclined = true;
            return k;
        }
        ++k;
        if (list.GetChangeCount() != nChanges || !IsCurrent() || m_nCount != nCount) {
            return k;
        }
    }
    return k;
}

void S3DComposerPlaybackRecord::PlayInteger(const Entry& e, S3DSceneComposer::Parameter& target,
                                            double rTime) {
    // IntegerSequencer::IntegerAt: the key at the frame, else the one
    // before it. The memo holds the times [lo, hi) of the last read's
    // frames that lie strictly between two keys (or before the first, or
    // after the last) and the key they give: over keys that do not fall,
    // all of them give that key, whatever keys share a frame.
    double* pMemo = Data() + e.m_nMemo;
    const double* q = Data() + e.m_nData;
    const auto* pValues = reinterpret_cast<const int32_t*>(q);
    int32_t i = 0;
    if (rTime >= pMemo[0] && rTime < pMemo[1]) {
        i = static_cast<int32_t>(pMemo[2]);
    } else {
        const uint32_t n = e.m_nKeys;
        const auto nCount = static_cast<int32_t>(n);
        const auto* pFrames = reinterpret_cast<const int32_t*>(q + PlaybackWords32(n));
        const int32_t f = PlaybackSaturate(std::floor(rTime));
        i = PlaybackKeyAtOrBefore(pFrames, n, f);
        // (frames within the 32-bit range: no saturation inside the span)
        double rLow = 0.0;
        double rHigh = 0.0;
        if (f < pFrames[0]) {
            rLow = -2147483648.0;
            rHigh = static_cast<double>(pFrames[0]);
        } else if (f > pFrames[i] && (i + 1 == nCount || f < pFrames[i + 1])) {
            rLow = static_cast<double>(pFrames[i]) + 1.0;
            rHigh = i + 1 == nCount ? 2147483647.0 : static_cast<double>(pFrames[i + 1]);
        }
        if (rTime >= rLow && rTime < rHigh && (e.m_nFlags & flagRisingKeys) != 0) {
            pMemo[0] = rLow;
            pMemo[1] = rHigh;
            pMemo[2] = i;
        }
    }
    target.SetInteger(static_cast<int32_t>(e.m_nRow), pValues[i]);
}

void S3DComposerPlaybackRecord::PlayVector(const Entry& e, S3DSceneComposer::Parameter& target,
                                           double rTime) {
    S3DVector v;
    double* pMemo = Data() + e.m_nMemo;
    if (!PlaybackTableAtKept<3>(pMemo, rTime, v.Data())) {
        // (the read that keeps another pair, or any time, in a call of its
        // own: the frame above needs no register kept across a call)
        PlaybackVectorKeeping(Data() + e.m_nData, e.m_nKeys, (e.m_nFlags & flagSharedSpeeds) != 0,
                              pMemo, rTime, e.m_nRow, target);
        return;
    }
    target.SetVector(static_cast<int32_t>(e.m_nRow), v);
}

void S3DComposerPlaybackRecord::PlayReal(const Entry& e, S3DSceneComposer::Parameter& target,
                                         double rTime) {
    double r = 0.0;
    double* pMemo = Data() + e.m_nMemo;
    if (!PlaybackTableAtKept<1>(pMemo, rTime, &r)) {
        PlaybackRealKeeping(Data() + e.m_nData, e.m_nKeys, (e.m_nFlags & flagSharedSpeeds) != 0,
                            pMemo, rTime, e.m_nRow, target);
        return;
    }
    target.SetReal(static_cast<int32_t>(e.m_nRow), r);
}

void S3DComposerPlaybackRecord::PlayRotation(const Entry& e, S3DSceneComposer::Parameter& target,
                                             double rTime) {
    // the value of a whole frame: the matrix of the last read when the
    // time rounds to the same frame
    double* q = Data() + e.m_nData;
    double* pMemo = Data() + e.m_nMemo;
    const int32_t f = PlaybackSaturate(std::nearbyint(rTime));
    const auto rFrame = static_cast<double>(f);
    S3DMatrix m;
    static_assert(sizeof(m.m) == 9 * sizeof(double), "the memo holds the 3 by 3 matrix");
    if (pMemo[0] == rFrame) {
        std::memcpy(&m.m[0][0], pMemo + 1, sizeof(m.m));
    } else {
        const uint32_t n = e.m_nKeys;
        const bool bShared = (e.m_nFlags & flagSharedSpeeds) != 0;
        const PlaybackKeys keys = PlaybackKeysOf<kindRotation>(q, n, bShared);
        double s = 0.0;
        const auto i = static_cast<uint32_t>(PlaybackEaseAt(keys, f, s));
        const double* a = keys.m_pValues + static_cast<size_t>(i) * 4;
        S3DQuaternion qa(a[0], a[1], a[2], a[3]);
        if (i + 1 < n && s != 0.0) {
            const double* pTerms = q + static_cast<size_t>(n) * 4 + PlaybackWords32(n) +
                                   (bShared ? 1 : n) + static_cast<size_t>(i) * kPlaybackPairWords;
            qa = PlaybackSlerp(a, a + 4, pTerms, s);
        }
        qa.GetMatrix(m);
        pMemo[0] = rFrame;
        std::memcpy(pMemo + 1, &m.m[0][0], sizeof(m.m));
    }
    target.SetMatrix(static_cast<int32_t>(e.m_nRow), m);
}

}  // namespace MirelGL
