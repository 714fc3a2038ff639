/*
 * Holds the open modes and the optional-info flags to fixed numbers, and checks through IsKindOf
 * where a decoding player and an info record stand in the runtime class tree, without opening any
 * sound.
 */
#include "common/media/audio/mgl_media_player_interface.h"

#include <gtest/gtest.h>

#include "common/media/audio/mgl_audio_decoding_player.h"

namespace {

using MirelGL::MGLAudioPlayerInterface;
using MirelGL::MGLMediaOptionalInfo;

TEST(MGLAudioPlayerInterface, OpenModes) {
    EXPECT_EQ(MGLAudioPlayerInterface::modeOpenAuto, 0u);
    EXPECT_EQ(MGLAudioPlayerInterface::modeOpenStatic, 1u);
    EXPECT_EQ(MGLAudioPlayerInterface::modeOpenAutoStatic, 2u);
    EXPECT_EQ(MGLAudioPlayerInterface::modeOpenDynamicOnMemory, 3u);
    EXPECT_EQ(MGLAudioPlayerInterface::modeOpenDynamicRead, 4u);
    // The modes count from 0 to 4 instead of using one bit each (3 is a mode of its own, not 1
    // with 2), and they all fit in the low byte this mask covers.
    EXPECT_EQ(MGLAudioPlayerInterface::modeOpenMask, 255u);
    // The decoding player is an audio player, a buffer reader and an object.
    MirelGL::MGLAudioDecodingPlayer player;
    EXPECT_TRUE(player.IsKindOf(&MGLAudioPlayerInterface::m_RuntimeClass));
    EXPECT_TRUE(player.IsKindOf(&MirelGL::MGLAudioBufferReader::m_RuntimeClass));
    EXPECT_TRUE(player.IsKindOf(&SSystem::SObject::m_RuntimeClass));
    EXPECT_FALSE(player.IsKindOf(&MirelGL::MGLMediaPlayerInterface::m_RuntimeClass));
    EXPECT_EQ(std::string(player.GetClassName()), "MGLAudioDecodingPlayer");
}

TEST(MGLMediaOptionalInfo, FlagsAndAZeroedRecord) {
    // These are single bits, so one record can flag several fields at once: 1 | 2 = 3 marks both
    // loop points.
    EXPECT_EQ(MGLMediaOptionalInfo::flagLoopStart, 1u);
    EXPECT_EQ(MGLMediaOptionalInfo::flagLoopEnd, 2u);
    EXPECT_EQ(MGLMediaOptionalInfo::flagTitle, 4u);
    EXPECT_EQ(MGLMediaOptionalInfo::flagVocalPlayer, 8u);
    EXPECT_EQ(MGLMediaOptionalInfo::flagComposer, 16u);
    EXPECT_EQ(MGLMediaOptionalInfo::flagArranger, 32u);
    MGLMediaOptionalInfo info;
    EXPECT_EQ(info.m_nFlags, 0u);
    EXPECT_EQ(info.m_nLoopStart, 0);
    EXPECT_EQ(info.m_nLoopEnd, 0);
    EXPECT_EQ(info.m_strTitle.GetLength(), 0u);
    EXPECT_EQ(info.m_strArranger.GetLength(), 0u);
    EXPECT_TRUE(info.IsKindOf(&VSLObject::m_RuntimeClass));
    // The record descends from VSLObject but not from SObject, unlike the player above.
    EXPECT_FALSE(info.IsKindOf(&SSystem::SObject::m_RuntimeClass));
}

}  // namespace
