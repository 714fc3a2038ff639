// The interpolating sequencers: matrices, rotations (kept as quaternions),
// vectors and reals. Each keeps, beside its keys, a per-frame table (one
// value for every whole frame from the first key's frame to the last's),
// baked from the keys or read from the composition file. Vector and scalar
// sequencers bake on their first evaluation after a change; matrix and
// rotation sequencers evaluate their keys until a table arrives. In mode 3
// vectors and reals pass a natural cubic spline through runs of keys that
// corner keys break.
#pragma once

#include <cstdint>

#include "common/composer/s3d_composer_sequencer.h"

namespace MirelGL {

// The per-frame table of a sequencer: entries, the frame of the first and
// whether it is valid.
template <class T>
struct S3DComposerFrameTable {
    SSystem::SArray<T> m_entries;
    int32_t m_nFirstFrame = 0;
    bool m_bValid = false;

    // Entry i clamped to the table (the table must not be empty).
    const T& Clamped(int64_t i) const {
        const int64_t n = m_entries.GetLength();
        return m_entries[static_cast<uint32_t>(i < 0 ? 0 : (i >= n ? n - 1 : i))];
    }
    bool IsUsable() const { return m_bValid && m_entries.GetLength() != 0; }
    // Resizes to n entries (new ones zero) when n entries stay within the
    // table limit; false (nothing changed) otherwise.
    bool Resize(int64_t n) {
        if (n < 0 || static_cast<uint64_t>(n) > S3DSceneComposer::kMaxTableBytes / sizeof(T)) {
            return false;
        }
        m_entries.SetCount(static_cast<uint32_t>(n));
        return m_entries.GetLength() == static_cast<uint32_t>(n);
    }
};

class QGX_EXPORT S3DSceneComposer::MatrixSequencer : public S3DSceneComposer::Sequencer {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::MatrixSequencer)
public:
    MatrixSequencer() = default;
    ~MatrixSequencer() override;

    S3DMatrix GetMatrix(int32_t nIndex) override;
    void SetMatrix(int32_t nIndex, const S3DMatrix& matrix) override;
    void InsertKey(int32_t nIndex, const KeyFrame& key) override;
    void RemoveKey(int32_t nIndex) override;
    void Bake() override;
    int ReadSequence(SSystem::SXMLDocument& element, int32_t nType) override;
    int WriteSequence(SSystem::SXMLDocument& element, int32_t nType) override;
    // The table entry of the nearest frame (ties to even), else the keys'
    // eased blend, element by element.
    S3DMatrix MatrixAt(double rTime) override;
    int AllocateTable(int32_t nFirstFrame, int32_t nCount) override;
    int SetTableMatrix(int32_t nFrame, const S3DMatrix& matrix) override;

    const S3DComposerFrameTable<S3DMatrix>& GetTable() const { return m_table; }

private:
    S3DMatrix m_default;
    SSystem::SArray<S3DMatrix> m_values;
    S3DComposerFrameTable<S3DMatrix> m_table;
};

class QGX_EXPORT S3DSceneComposer::RotationSequencer : public S3DSceneComposer::Sequencer {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::RotationSequencer)
public:
    RotationSequencer() = default;
    ~RotationSequencer() override;

    // Values are presented as matrices and kept as quaternions.
    S3DMatrix GetMatrix(int32_t nIndex) override;
    void SetMatrix(int32_t nIndex, const S3DMatrix& matrix) override;
    void InsertKey(int32_t nIndex, const KeyFrame& key) override;
    void RemoveKey(int32_t nIndex) override;
    void Bake() override;
    int ReadSequence(SSystem::SXMLDocument& element, int32_t nType) override;
    int WriteSequence(SSystem::SXMLDocument& element, int32_t nType) override;
    // The table's neighbouring frames blended and normalised (signs not
    // aligned), else the slerp of the keys.
    S3DMatrix MatrixAt(double rTime) override;
    int AllocateTable(int32_t nFirstFrame, int32_t nCount) override;
    int SetTableMatrix(int32_t nFrame, const S3DMatrix& matrix) override;

    // The quaternion of key nIndex (the default for other indexes).
    S3DQuaternion GetQuaternion(int32_t nIndex) const;
    void SetQuaternion(int32_t nIndex, const S3DQuaternion& q);
    // Spherical interpolation whose sign goes with q0: q0 when the squared
    // dot product is at least 0.9999999999.
    static S3DQuaternion Slerp(const S3DQuaternion& q0, const S3DQuaternion& q1, double s);

    const S3DComposerFrameTable<S3DQuaternion>& GetTable() const { return m_table; }

    const S3DQuaternion* GetValueData() const { return m_values.GetData(); }

private:
    S3DQuaternion m_default;
    SSystem::SArray<S3DQuaternion> m_values;
    S3DComposerFrameTable<S3DQuaternion> m_table;
};

class QGX_EXPORT S3DSceneComposer::VectorSequencer : public S3DSceneComposer::Sequencer {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::VectorSequencer)
public:
    VectorSequencer() = default;
    ~VectorSequencer() override;

    S3DVector GetVector(int32_t nIndex) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    void InsertKey(int32_t nIndex, const KeyFrame& key) override;
    void RemoveKey(int32_t nIndex) override;
    void Bake() override;
    int ReadSequence(SSystem::SXMLDocument& element, int32_t nType) override;
    int WriteSequence(SSystem::SXMLDocument& element, int32_t nType) override;
    // Bakes first when there is no table; the table's neighbouring frames
    // blended; the default with fewer than two keys.
    S3DVector VectorAt(double rTime) override;
    int AllocateTable(int32_t nFirstFrame, int32_t nCount) override;
    int SetTableVector(int32_t nFrame, const S3DVector& vector) override;

    const S3DComposerFrameTable<S3DVector>& GetTable() const { return m_table; }

    // True when VectorAt / RealAt reads the keys as they are (through a
    // table baked from them, or directly without spline runs) and the key
    // frames rise strictly: a playback record may then evaluate copies of
    // the keys and values.
    bool IsPlayedFromKeys() const {
        return PlayedFromKeys(m_table.IsUsable(), m_bDirect, m_pairInRun.GetLength());
    }
    const S3DVector* GetValueData() const { return m_values.GetData(); }

private:
    void NoteBake(int nBuilt, bool bWasBuilt);
    S3DVector m_default;
    SSystem::SArray<S3DVector> m_values;
    S3DComposerFrameTable<S3DVector> m_table;
    // Keys evaluated directly (a table would exceed the limit): the spline
    // segment of each key pair in mode 3.
    bool m_bDirect = false;
    SSystem::SArray<SplineSegment> m_pairSegments;  // 3 per key
    SSystem::SArray<uint8_t> m_pairInRun;
};

class QGX_EXPORT S3DSceneComposer::ScalarSequencer : public S3DSceneComposer::Sequencer {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::ScalarSequencer)
public:
    ScalarSequencer() = default;
    ~ScalarSequencer() override;

    double GetReal(int32_t nIndex) override;
    void SetReal(int32_t nIndex, double rValue) override;
    void InsertKey(int32_t nIndex, const KeyFrame& key) override;
    void RemoveKey(int32_t nIndex) override;
    void Bake() override;
    int ReadSequence(SSystem::SXMLDocument& element, int32_t nType) override;
    int WriteSequence(SSystem::SXMLDocument& element, int32_t nType) override;
    double RealAt(double rTime) override;
    int AllocateTable(int32_t nFirstFrame, int32_t nCount) override;
    int SetTableReal(int32_t nFrame, double rValue) override;

    const S3DComposerFrameTable<double>& GetTable() const { return m_table; }

    // True when VectorAt / RealAt reads the keys as they are (through a
    // table baked from them, or directly without spline runs) and the key
    // frames rise strictly: a playback record may then evaluate copies of
    // the keys and values.
    bool IsPlayedFromKeys() const {
        return PlayedFromKeys(m_table.IsUsable(), m_bDirect, m_pairInRun.GetLength());
    }
    const double* GetValueData() const { return m_values.GetData(); }

private:
    void NoteBake(int nBuilt, bool bWasBuilt);
    double m_default = 0.0;
    SSystem::SArray<double> m_values;
    S3DComposerFrameTable<double> m_table;
    bool m_bDirect = false;
    SSystem::SArray<SplineSegment> m_pairSegments;
    SSystem::SArray<uint8_t> m_pairInRun;
};

}  // namespace MirelGL
