// The timeline controller.
#include "common/composer/kinds/s3d_composition_player_controller.h"

#include "common/composer/s3d_composer_composition.h"
#include "common/composer/s3d_composer_step_sequencers.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;

// Lets a timeline carry named frames and small text commands that steer playback. The base
// controller's apply runs first, then the command text is split into lines and each line is read
// as a command word with an optional target. Pausing acts on the item's composition at once, while
// a jump is posted to it with a frame number. Jump targets are looked up among the keys of the
// label track, so the two properties work as a pair.
VSL_IMPLEMENT_DYNAMIC(S3DCompositionPlayerController, "MirelGL::S3DCompositionPlayerController",
                      S3DSceneComposer::Controller)

const bool g_bCompositionPlayerControllerRegistered =
    MGLRegisterObjectClass<S3DCompositionPlayerController>();

S3DCompositionPlayerController::S3DCompositionPlayerController()
    : Controller(u"timeline_controller") {
    // The order of the two appends matters: the enum addresses this row as 0 and the command row
    // as 1.
    AppendProperty(u"time_label", S3DSceneComposer::typeCommand, 0, u"時間ラベル",
                   u"タイムライン上に名前を付けます", 0.0, 1.0);
    AppendProperty(u"player_command", S3DSceneComposer::typeCommand, 4, u"制御コマンド",
                   u"pause\njump {<フレーム数> | <ラベル名>}", 0.0, 1.0);
}

S3DCompositionPlayerController::~S3DCompositionPlayerController() = default;

// The pointer leads into the member's own buffer, so it should not be kept across a SetString.
const char16_t* S3DCompositionPlayerController::GetString(int32_t nIndex) {
    if (nIndex == propTimeLabel) {
        return m_strLabel.GetText();
    }
    if (nIndex == propPlayerCommand) {
        return m_strCommand.GetText();
    }
    return nullptr;
}

void S3DCompositionPlayerController::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex == propTimeLabel) {
        m_strLabel.AssignText(pwszText);
    } else if (nIndex == propPlayerCommand) {
        m_strCommand.AssignText(pwszText);
    }
}

bool S3DCompositionPlayerController::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    if (nIndex != propPlayerCommand) {
        return false;
    }
    choices.Add(new SString(u"pause"));
    choices.Add(new SString(u"jump"));
    return true;
}

double S3DCompositionPlayerController::ResolveJumpTarget(const char16_t* pwszTarget,
                                                         int32_t nLength) {
    // The target is a slice of a longer command text with no terminator of its own, hence the copy
    // by length.
    SString strTarget;
    strTarget.AssignText(pwszTarget, nLength);
    if (auto* pLabels =
            vslDynamicCast<S3DSceneComposer::CommandSequencer>(GetSequencer(propTimeLabel))) {
        const int32_t n = pLabels->GetKeyCount();
        for (int32_t i = 0; i < n; ++i) {
            const char16_t* pwszLabel = pLabels->GetString(i);
            // A key without text counts as an empty label. Labels win over numbers: with a label
            // "120" on frame 30, "jump 120" goes to frame 30.
            if (strTarget.CompareText(pwszLabel != nullptr ? pwszLabel : u"") == 0) {
                S3DSceneComposer::KeyFrame key;
                if (pLabels->GetKey(i, key)) {
                    return static_cast<double>(key.m_nFrame);
                }
            }
        }
    }
    return strTarget.ParseReal();
}

void S3DCompositionPlayerController::ApplySequencers(S3DSceneComposer::ItemSerializer* pItem,
                                                     double rTime, int32_t nMode) {
    // Comes first because applying the tracks may replace m_strCommand, which is tested next.
    Controller::ApplySequencers(pItem, rTime, nMode);
    if (nMode != 0 || m_strCommand.IsEmpty() || pItem == nullptr) {
        return;
    }
    S3DSceneComposer::Composition* pComposition = pItem->GetComposition();
    if (pComposition == nullptr || pComposition->IsCommandSuppressed()) {
        return;
    }
    // the text may change under a nested apply: walk a copy
    const SString strCommands(m_strCommand);
    const char16_t* p = strCommands.GetText();
    const char16_t* pEnd = p + strCommands.GetLength();
    // Skips blanks and control characters, then takes characters up to the next one. It moves q
    // along, so a second call gives the next word; at the end of the line the length is 0.
    auto readWord = [](const char16_t*& q, const char16_t* pLineEnd, const char16_t*& pWord) {
        while (q < pLineEnd && *q <= 0x20) {
            ++q;
        }
        pWord = q;
        while (q<pLineEnd&& * q> 0x20) {
            ++q;
        }
        return static_cast<int32_t>(q - pWord);
    };
    while (p < pEnd) {
        const char16_t* pLineEnd = p;
        while (pLineEnd < pEnd && *pLineEnd != u'\r' && *pLineEnd != u'\n') {
            ++pLineEnd;
        }
        const char16_t* q = p;
        const char16_t* pWord = nullptr;
        const int32_t nWord = readWord(q, pLineEnd, pWord);
        // The length is compared first, so "paused" does not match. A blank line has length 0 and
        // does nothing.
        if (nWord == 5 && SString(pWord, 5).CompareText(u"pause") == 0) {
            pComposition->SetPlaying(false);
        } else if (nWord == 4 && SString(pWord, 4).CompareText(u"jump") == 0) {
            const char16_t* pTarget = nullptr;
            const int32_t nTarget = readWord(q, pLineEnd, pTarget);
            // Just one word is taken as the target and the rest of the line is ignored. "jump 120"
            // posts 120.0 unless a label has that text.
            pComposition->PostJump(ResolveJumpTarget(pTarget, nTarget));
        }
        // CR, LF or CR LF ends the line
        p = pLineEnd;
        if (p < pEnd && *p == u'\r') {
            ++p;
        }
        if (p < pEnd && *p == u'\n') {
            ++p;
        }
    }
}

}  // namespace MirelGL
