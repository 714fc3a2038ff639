// The step, text, multi-real and pose sequencers: the kinds that hold the
// key at or before the frame (integers, booleans, texts), fire the commands
// that playback passes, blend sets of 16, 4 or 2 reals, or animate pose
// references with a private library of the poses their keys captured.
#pragma once

#include <cstdint>
#include <vector>

#include "common/base/codec/mcl_randomizer.h"
#include "common/composer/s3d_composer_sequencer.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/system/s_string.h"

namespace MirelGL {

class S3DComposerPlaybackRecord;

// Integers (type code 7): the key at or before the frame.
class QGX_EXPORT S3DSceneComposer::IntegerSequencer : public S3DSceneComposer::Sequencer {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::IntegerSequencer)
public:
    IntegerSequencer();
    ~IntegerSequencer() override;

    int32_t GetInteger(int32_t nIndex) override;
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    void InsertKey(int32_t nIndex, const KeyFrame& key) override;
    void RemoveKey(int32_t nIndex) override;
    // The value of the key at or before floor(time); the default without
    // keys.
    int32_t IntegerAt(double rTime) override;
    const int32_t* GetValueData() const { return m_values.GetData(); }

private:
    int32_t m_default = 0;
    SSystem::SArray<int32_t> m_values;
};

// Booleans (type code 8): the key at or before the frame.
class QGX_EXPORT S3DSceneComposer::BooleanSequencer : public S3DSceneComposer::Sequencer {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::BooleanSequencer)
public:
    BooleanSequencer();
    ~BooleanSequencer() override;

    bool GetBoolean(int32_t nIndex) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    void InsertKey(int32_t nIndex, const KeyFrame& key) override;
    void RemoveKey(int32_t nIndex) override;
    bool BooleanAt(double rTime) override;

private:
    bool m_default = false;
    SSystem::SArray<uint8_t> m_values;
};

// Texts (code 9, mode 1: the key at or before the frame) and commands
// (code 10, mode 0: the texts of the keys that playback passed, each fired
// once, joined by line feeds).
class QGX_EXPORT S3DSceneComposer::CommandSequencer : public S3DSceneComposer::Sequencer {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::CommandSequencer)
public:
    CommandSequencer();
    ~CommandSequencer() override;

    const char16_t* GetString(int32_t nIndex) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    uint32_t GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) override;
    uint32_t SetValue(int32_t nIndex, const void* pBuffer, uint32_t nSize) override;
    void InsertKey(int32_t nIndex, const KeyFrame& key) override;
    void RemoveKey(int32_t nIndex) override;
    // Mode 1: the text of the key at or before floor(time), else the
    // default. Mode 0, apply mode 0 (playback): the keys passed since the
    // last call; apply mode not 0 (positioning): the key at exactly the
    // frame, or null, and the next playback call fires it again.
    const char16_t* StringAt(double rTime, int32_t nApplyMode) override;

    // The last key fired (-1 at construction).
    int32_t GetLastFired() const { return m_nLastFired; }

private:
    // playback moves the last fired key on through frames firing nothing
    friend class MirelGL::S3DComposerPlaybackRecord;

    SSystem::SString m_default;
    std::vector<SSystem::SString> m_values;
    int32_t m_nLastFired = -1;
    SSystem::SString m_output;
};

// Sets of N reals (16, 4 or 2: codes 13, 14, 15), blended between keys.
class QGX_EXPORT S3DSceneComposer::VectorXSequencer : public S3DSceneComposer::Sequencer {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::VectorXSequencer)
public:
    // nCount is 16, 4 or 2 (other counts are taken as 16).
    explicit VectorXSequencer(int32_t nCount = 16);
    ~VectorXSequencer() override;

    int32_t GetCount() const { return m_nCount; }
    // The N reals of a key (or the default); the size must be 8 N, else 0
    // and nothing copied.
    uint32_t GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) override;
    uint32_t SetValue(int32_t nIndex, const void* pBuffer, uint32_t nSize) override;
    void InsertKey(int32_t nIndex, const KeyFrame& key) override;
    void RemoveKey(int32_t nIndex) override;
    // The time narrowed to float and rounded to a frame (ties to even), the
    // keys' eased blend; 0 unless the size is 8 N.
    uint32_t ValueAt(void* pBuffer, uint32_t nSize, double rTime) override;

private:
    int32_t m_nCount;
    std::vector<double> m_default;
    std::vector<double> m_values;  // N a key
};

// Pose references (code 11). The poses its keys capture live in its own
// library, whose parent is the composition's shared library.
class QGX_EXPORT S3DSceneComposer::PoseSequencer : public S3DSceneComposer::Sequencer {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::PoseSequencer)
public:
    PoseSequencer();
    ~PoseSequencer() override;

    // A key's text; null for an index without key.
    const char16_t* GetString(int32_t nIndex) override;
    PoseValue GetPose(int32_t nIndex) override;
    // Reads a pose reference text into the key (capturing it when it names
    // two poses or a captured pose at a time); without a key, a name and a
    // first time into the default.
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    // Names the pose when the shared library knows it, else captures it
    // (a copy of the first pose with the second blended in) under a
    // generated name.
    void SetPose(int32_t nIndex, const PoseValue& pose) override;
    void InsertKey(int32_t nIndex, const KeyFrame& key) override;
    // Also removes the captured pose that the key's text names.
    void RemoveKey(int32_t nIndex) override;
    // "pose_stock" first, then the keys.
    void ReadXML(SSystem::SXMLDocument& element, int32_t nType) override;
    // The keys, then the library into "pose_stock".
    void WriteXML(SSystem::SXMLDocument& element, int32_t nType) override;
    PoseValue PoseAt(double rTime) override;
    void SetOwner(ParameterProperty* pOwner) override;
    // With flag 0x1: resets the captured poses and reads again the keys
    // whose pose is not a captured one. 0.
    int LinkReferences(Composition* pComposition, ItemSerializer* pItem, uint32_t nFlags) override;

    S3DModelPoseLibrary& GetLibrary() { return m_library; }
    // Whether the pose is one of this sequencer's own.
    bool IsOwnPose(const S3DModelPose* pPose);

    // A pose lookup by name for ReadPoseText.
    using PoseFinder = S3DModelPose* (*)(void* pContext, const char16_t* pwszName);
    // Reads a pose reference text: name[,time[,name,time[,weight]]]; the
    // names through the finder, missing parts zero, an unknown name no
    // pose. With bFirstOnly only the first name and time are read.
    static PoseValue ReadPoseText(const char16_t* pwszText, PoseFinder pfnFind, void* pContext,
                                  bool bFirstOnly);

private:
    PoseValue ReadText(const char16_t* pwszText, bool bFirstOnly);
    // The own pose that the name part of a text names, or null.
    S3DModelPose* OwnPoseOfText(const SSystem::SString& strText);
    // A name "$<%08X>" that the library does not hold yet.
    void NewPoseName(SSystem::SString& strName);

    struct Entry {
        SSystem::SString m_strText;
        PoseValue m_value;
    };
    PoseValue m_default;
    std::vector<Entry> m_entries;
    S3DModelPoseLibrary m_library;
    MirelCL::MCLRandomizer m_random;
};

}  // namespace MirelGL
