// The sound item: a playing sound placed in a scene. On every update while
// its player plays it sets the player's two channel volumes from where the
// item sits and which way it faces relative to the listening camera: a base
// volume, an optional directional cone, distance attenuation and a stereo
// split by the camera's two ear directions and audible angle. It draws
// nothing.
#pragma once

#include <cstdint>

#include "common/media/audio/mgl_audio_player_interface.h"
#include "common/scene/s3d_scene_item.h"
#include "common/system/s_object.h"

namespace MirelGL {

class QGX_EXPORT S3DScene::SoundItem : public S3DScene::Item {
    VSL_DECLARE_DYNAMIC(S3DScene::SoundItem)
public:
    // Bit 0 of m_soundFlags: the cone applies.
    static constexpr uint32_t kDirectional = 0x1;
    // The size of the item's own part of the saved body after the player's
    // name: volume, attenuation power, direction, cone cosine, cone width
    // and outside volume.
    static constexpr uint32_t kSavedSoundBytes = 64;

    // Sets the item flag 0x4 (takes updates).
    SoundItem();
    SoundItem(const SoundItem&) = delete;
    SoundItem& operator=(const SoundItem&) = delete;
    // Releases the player, then the base.
    ~SoundItem() override;

    // The item's body, then the player's name through the thread's saving
    // mapper and the 64-byte block above. The flags and the reference
    // distance are not saved. 1 when there is no mapper (after the item's
    // body); Load gives 2 for a cut body (the fields read so far are kept).
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    // While the player plays: ApplyListener with the listening camera of the
    // scene above the item (its sound camera, else its camera).
    void Update(UpdateContext* pContext, uint32_t nElapsedMs) override;

    // Sets the player's volumes as heard by the camera (nothing without a
    // player or camera). Every volume handed over is finite.
    void ApplyListener(Camera* pCamera);
    // The two channel volumes ApplyListener sets, left then right.
    void ComputeVolumes(Camera* pCamera, float* pVolumes);

    MGLAudioPlayerInterface* GetPlayer() const { return m_player.Get(); }
    void SetPlayer(MGLAudioPlayerInterface* pPlayer) { m_player.SetObject(pPlayer); }

    SSystem::SSmartReference<MGLAudioPlayerInterface> m_player;
    uint32_t m_soundFlags = 0;
    double m_volume = 1.0;
    double m_attenuationPower = 1.0;
    double m_referenceDistance = 1.0;
    S3DVector m_direction = S3DVector(0.0, 0.0, 1.0);
    double m_coneCos = 0.0;
    double m_coneWidth = -1.0;
    double m_outsideVolume = 0.1;
};

}  // namespace MirelGL
