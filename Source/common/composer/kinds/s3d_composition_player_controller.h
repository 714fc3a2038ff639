// The timeline controller: names frames of the composition's timeline
// ("time_label" keys) and carries player commands ("player_command" keys:
// "pause", "jump <frame or label>") that the composition carries out as
// playback passes them.
#pragma once

#include "common/composer/s3d_composer_controller.h"
#include "common/system/s_string.h"

namespace MirelGL {

class QGX_EXPORT S3DCompositionPlayerController : public S3DSceneComposer::Controller {
    VSL_DECLARE_DYNAMIC(S3DCompositionPlayerController)
public:
    enum : int32_t { propTimeLabel = 0, propPlayerCommand = 1 };

    S3DCompositionPlayerController();
    ~S3DCompositionPlayerController() override;

    // 0: the label text, 1: the command text; null otherwise.
    const char16_t* GetString(int32_t nIndex) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    // 1: "pause" and "jump".
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    // The base apply, then (mode 0) the commands passed since the previous
    // apply, carried out on the item's composition.
    void ApplySequencers(S3DSceneComposer::ItemSerializer* pItem, double rTime,
                         int32_t nMode) override;

    // The frame of the first "time_label" key whose text is exactly the
    // label, else the real number the text reads as (0 when none).
    double ResolveJumpTarget(const char16_t* pwszTarget, int32_t nLength);

private:
    SSystem::SString m_strLabel;
    SSystem::SString m_strCommand;
};

}  // namespace MirelGL
