/*
 * Turns a sound's place and facing, as seen from a camera, into two finite channel volumes and
 * hands them to the audio player. Update picks the listening camera, ApplyListener guards the
 * pointers, ComputeVolumes derives one volume from base volume, cone and distance, and
 * SoundChannelVolume weighs it for each ear. Save and Load share one layout, the player's name and
 * then a block of raw doubles, so a change to one needs the same change in the other.
 */
#include "common/scene/s3d_scene_sound_item.h"

#include <cmath>
#include <cstring>

#include "common/scene/s3d_scene_light.h"
#include "common/scene/s3d_scene_space.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(S3DScene::SoundItem, "MirelGL::S3DScene::SoundItem", S3DScene::Item)

namespace {

// Below this, 1 - e counts as 0: the audible angle is 0 degrees.
constexpr double kSoundNarrowEars = 1e-12;

// One channel: the ear's cosine to the direction of the sound, lifted to
// the audible angle's cosine e and scaled so that e gives 0 and the ear's
// own direction gives v. A zero ear hears nothing; with an audible angle of
// 0 the channel hears min(v, 1) within the (tolerated) angle and nothing
// outside. A value that is not finite becomes 0.
float SoundChannelVolume(const S3DVector& n, const S3DVector& ear, double e, double v) {
    const double rEar = ear.Length();
    // Written as a negated test so that a NaN length also returns here, before the division below.
    if (!(rEar > 0.0)) {
        return 0.0f;
    }
    const double l = n.Dot(ear) / rEar;
    double out;
    if (1.0 - e <= kSoundNarrowEars) {
        out = l >= e - kSoundNarrowEars ? (v < 1.0 ? v : 1.0) : 0.0;
    } else {
        // With e = 0.5 and v = 1 the factor is 2, so an ear cosine of 0.75 gives 0.25 * 2 = 0.5,
        // and 1 gives the full v.
        const double f = v / (1.0 - e);
        const double lifted = (l > e ? l : e) - e;
        out = lifted * f;
        if (out > 1.0) {
            out = 1.0;
        }
    }
    const float r = static_cast<float>(out);
    return std::isfinite(r) ? r : 0.0f;
}

}  // namespace

S3DScene::SoundItem::SoundItem() {
    // Space::Update passes over items without this flag, so the volumes would not follow the
    // camera.
    m_flags |= s3dItemUpdate;
}

S3DScene::SoundItem::~SoundItem() {
    m_player.Detach();
}

// Dereferences pCamera unchecked and writes two floats to pVolumes; ApplyListener tests the camera
// before it calls.
void S3DScene::SoundItem::ComputeVolumes(Camera* pCamera, float* pVolumes) {
    S3DMatrix R;
    S3DVector t;
    Camera::ComputeViewMatrix(R, t, pCamera);
    S3DMatrix W;
    S3DVector p;
    GetWorldTransform(W, p);
    const S3DVector s = R * p - t;
    const S3DMatrix M = R * W;
    const double k = s.Length();
    // At distance 0 there is no direction to normalize: n stays the zero vector and both ear
    // cosines come out as 0.
    const S3DVector n = k > 0.0 ? s * (1.0 / k) : s;
    double v = m_volume;
    if ((m_soundFlags & kDirectional) != 0) {
        S3DVector a = M * m_direction;
        const double la = a.Length();
        if (la > 0.0) {
            a = a * (1.0 / la);
        }
        // n runs from the listener to the sound, hence the minus: c is 1 when the item faces the
        // listener and -1 when it faces away.
        const double c = -n.Dot(a);
        if (c < m_coneCos) {
            // The width is negative, so the falloff lies below m_coneCos. With the defaults
            // (cosine 0, width -1, volumes 1 and 0.1), c = -0.5 gives 1 + 0.5 * (0.1 - 1) = 0.55.
            if (c < m_coneCos + m_coneWidth) {
                v = m_outsideVolume;
            } else {
                v = m_volume + ((c - m_coneCos) / m_coneWidth) * (m_outsideVolume - m_volume);
            }
        }
    }
    // With reference distance 1 and power 1, a sound 2 away is halved. Nearer than the reference
    // distance the factor exceeds 1, and SoundChannelVolume then caps the result at 1. The lower
    // bound on k keeps the division from blowing up.
    if (m_attenuationPower > 0.0 && k > 1e-8) {
        v *= std::pow(m_referenceDistance / k, m_attenuationPower);
    }
    const double e = pCamera->m_earAngleCos;
    pVolumes[0] = SoundChannelVolume(n, pCamera->m_leftEar, e, v);
    pVolumes[1] = SoundChannelVolume(n, pCamera->m_rightEar, e, v);
}

void S3DScene::SoundItem::ApplyListener(Camera* pCamera) {
    MGLAudioPlayerInterface* pPlayer = m_player.Get();
    if (pPlayer == nullptr || pCamera == nullptr) {
        return;
    }
    float volumes[2];
    ComputeVolumes(pCamera, volumes);
    pPlayer->SetVolume(volumes, 2);
}

void S3DScene::SoundItem::Update(UpdateContext*, uint32_t) {
    MGLAudioPlayerInterface* pPlayer = m_player.Get();
    if (pPlayer == nullptr || !pPlayer->IsPlaying()) {
        return;
    }
    S3DScene* pRenderer = s3dFindSceneAbove(GetOwnerSpace());
    if (pRenderer == nullptr) {
        return;
    }
    Camera* pCamera =
        pRenderer->m_soundCamera != nullptr ? pRenderer->m_soundCamera : pRenderer->m_camera;
    if (pCamera != nullptr) {
        ApplyListener(pCamera);
    }
}

int S3DScene::SoundItem::Save(SSystem::SFileInterface* pFile) {
    Item::Save(pFile);
    MGLObjectSavingMapper* pMapper = MGLObjectSavingMapper::GetCurrent();
    if (pMapper == nullptr) {
        return 1;
    }
    SSystem::SString strName;
    if (SSystem::SObject* pTarget = m_player.GetTarget()) {
        strName = pMapper->GetObjectName(pTarget);
    }
    uint8_t ab[kSavedSoundBytes];
    // The offsets are the file format: 8 + 8 + 24 + 8 + 8 + 8 = 64 bytes, copied in the machine's
    // own byte order.
    std::memcpy(ab, &m_volume, 8);
    std::memcpy(ab + 8, &m_attenuationPower, 8);
    std::memcpy(ab + 16, m_direction.Data(), 24);
    std::memcpy(ab + 40, &m_coneCos, 8);
    std::memcpy(ab + 48, &m_coneWidth, 8);
    std::memcpy(ab + 56, &m_outsideVolume, 8);
    if (pFile->WriteString(strName) != 0 || pFile->Write(ab, sizeof(ab)) != sizeof(ab)) {
        return 2;
    }
    return 0;
}

int S3DScene::SoundItem::Load(SSystem::SFileInterface* pFile) {
    Item::Load(pFile);
    MGLObjectSavingMapper* pMapper = MGLObjectSavingMapper::GetCurrent();
    if (pMapper == nullptr) {
        return 1;
    }
    SSystem::SString strName;
    if (pFile->ReadString(strName) != 0) {
        return 2;
    }
    // An empty name, which Save writes for an item with no player, clears the player. This happens
    // before the block is read, so a cut block leaves the new player with the old numbers.
    m_player.SetObject(strName.IsEmpty() ? nullptr
                                         : vslDynamicCast<MGLAudioPlayerInterface>(
                                               pMapper->GetObjectByName(strName)));
    uint8_t ab[kSavedSoundBytes];
    if (pFile->Read(ab, sizeof(ab)) != sizeof(ab)) {
        return 2;
    }
    std::memcpy(&m_volume, ab, 8);
    std::memcpy(&m_attenuationPower, ab + 8, 8);
    std::memcpy(m_direction.Data(), ab + 16, 24);
    std::memcpy(&m_coneCos, ab + 40, 8);
    std::memcpy(&m_coneWidth, ab + 48, 8);
    std::memcpy(&m_outsideVolume, ab + 56, 8);
    return 0;
}

}  // namespace MirelGL
