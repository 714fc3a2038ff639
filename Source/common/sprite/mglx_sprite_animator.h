// The imager of a sprite (what images it shows and how they change with
// time) and the animator: a multi-frame image loaded from a file or taken
// from an image object, stepped through its sequence at the image's speed,
// looped as told.
#pragma once

#include <cstdint>

#include "common/sprite/mglx_sprite.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLSprite::Imager : public MGLObject {
    VSL_DECLARE_DYNAMIC(Imager)
public:
    Imager() = default;
    ~Imager() override = default;

    // Null.
    MGLObject* Duplicate() override;
    // Shows the imager's images on the sprite; nothing here.
    virtual void AttachSprite(MGLSprite* pSprite);
    // Advances by the elapsed time; nothing here.
    virtual void Tick(MGLSprite* pSprite, int64_t nMilliSec);
};

class QGX_EXPORT MGLSpriteAnimator : public MGLSprite::Imager {
    VSL_DECLARE_DYNAMIC(MGLSpriteAnimator)
public:
    MGLSpriteAnimator() = default;
    MGLSpriteAnimator(const MGLSpriteAnimator& other);
    MGLSpriteAnimator& operator=(const MGLSpriteAnimator&) = delete;
    ~MGLSpriteAnimator() override;

    // A copy showing the same frames through new references, at the same
    // position.
    MGLObject* Duplicate() override;
    // The file name (count, UTF-16 units), then the loop count, loop start,
    // loop end, duration, remainder and position as 32-bit words.
    int Save(SSystem::SFileInterface* pFile) override;
    // Loads the named file again (only a relative path inside the file
    // namespace; otherwise, or when the file cannot be read, writes "failed
    // to load image '<name>'" to the debug output and goes on without
    // images), then the six words; 1 when they arrive short.
    int Load(SSystem::SFileInterface* pFile) override;

    void AttachSprite(MGLSprite* pSprite) override;
    void Tick(MGLSprite* pSprite, int64_t nMilliSec) override;

    // Loads the frames of a file through the image decoders: 0, or 1 (the
    // animator unchanged) when it cannot be loaded.
    int LoadFile(const SSystem::SString& strPath);
    // Shows references to an image (a rectangle of it when given); null
    // drops the images and stops.
    void SetSource(MGLImageObject* pImage, const MGLRect* pRect);
    // Shows the frame of a position of the sequence.
    void SelectPosition(uint32_t iPosition);
    void BeginAnimation(int32_t nLoop, uint32_t iLoopStart, uint32_t iLoopEnd, uint32_t iStart,
                        uint32_t msecDuration);
    void SetLoopAnimation(int32_t nLoop, uint32_t iLoopStart, uint32_t iLoopEnd);

    // Whether a stored path may be opened: relative, and never above the
    // namespace's root through "..".
    static bool IsPathInsideNamespace(const SSystem::SString& strPath);

    const SSystem::SString& GetFile() const { return m_strFile; }
    MGLImageObject* GetAnimationImage() const { return m_image; }
    MGLImageObject* GetAnimationImage2() const { return m_image2; }

    SSystem::SString m_strFile;
    SSystem::SArray<int32_t> m_sequence;
    int32_t m_nLoop = -1;
    uint32_t m_iLoopStart = 0;
    uint32_t m_iLoopEnd = 0xFFFFFFFFu;
    uint32_t m_msecDuration = 0;
    uint32_t m_msecRemainder = 0;
    uint32_t m_iPosition = 0;

private:
    void ReplaceImages(MGLImageObject* pImage, MGLImageObject* pImage2);
    void TakeSequence();

    MGLImageObject* m_image = nullptr;   // owned
    MGLImageObject* m_image2 = nullptr;  // owned
};

}  // namespace MirelGL
