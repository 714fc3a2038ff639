/*
 * Plays a multi-frame image on a sprite by turning elapsed milliseconds into positions of a frame
 * sequence. An animator holds two references to the image, and SelectPosition keeps both on the
 * same frame. LoadFile and SetSource fill these references and reset the timing, Tick moves the
 * position on, and Save and Load carry the file name and the timing state but no pixels. The
 * sprite owns its animator through SetImager, which hands over the new images before it deletes
 * the old imager.
 */
#include "common/sprite/mglx_sprite_animator.h"

#include "common/image/mgl_image.h"
#include "common/image/mgl_multi_image.h"
#include "common/system/s_system_info.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLSprite::Imager, "MirelGL::MGLSprite::Imager", MGLObject)
VSL_IMPLEMENT_DYNAMIC(MGLSpriteAnimator, "MirelGL::MGLSpriteAnimator", MGLSprite::Imager)

namespace {

// Registration happens as a side effect of initialising these constants, before any of the
// functions below needs them. Duplicate names them only so that they count as used.
const bool g_bImagerRegistered = MGLRegisterObjectClass<MGLSprite::Imager>();
const bool g_bAnimatorRegistered = MGLRegisterObjectClass<MGLSpriteAnimator>();

}  // namespace

// ------------------------------------------------------------ imager

MGLObject* MGLSprite::Imager::Duplicate() {
    static_cast<void>(g_bImagerRegistered);
    return nullptr;
}

void MGLSprite::Imager::AttachSprite(MGLSprite*) {}

void MGLSprite::Imager::Tick(MGLSprite*, int64_t) {}

// ------------------------------------------------------------ animator

MGLSpriteAnimator::MGLSpriteAnimator(const MGLSpriteAnimator& other)
    : MGLSprite::Imager(),
      m_strFile(other.m_strFile),
      m_sequence(other.m_sequence),
      m_nLoop(other.m_nLoop),
      m_iLoopStart(other.m_iLoopStart),
      m_iLoopEnd(other.m_iLoopEnd),
      m_msecDuration(other.m_msecDuration),
      m_msecRemainder(other.m_msecRemainder) {
    // The last argument, 0 here and 1 for the second image, is the same number SelectPosition
    // later passes to SelectFrame for that image.
    if (other.m_image != nullptr) {
        m_image = other.m_image->NewReference(nullptr, -1, 0);
    }
    if (other.m_image2 != nullptr) {
        m_image2 = other.m_image2->NewReference(nullptr, -1, 1);
    }
    // Runs last because it needs the copied sequence and both references; it also sets
    // m_iPosition, which the initialiser list leaves out.
    SelectPosition(other.m_iPosition);
}

MGLSpriteAnimator::~MGLSpriteAnimator() {
    ReplaceImages(nullptr, nullptr);
}

MGLObject* MGLSpriteAnimator::Duplicate() {
    static_cast<void>(g_bAnimatorRegistered);
    return new MGLSpriteAnimator(*this);
}

// Takes ownership of both arguments. The old pair is deleted unconditionally, so neither argument
// may be an image the animator already holds.
void MGLSpriteAnimator::ReplaceImages(MGLImageObject* pImage, MGLImageObject* pImage2) {
    MGLImageObject* pOld = m_image;
    MGLImageObject* pOld2 = m_image2;
    m_image = pImage;
    m_image2 = pImage2;
    // The second image goes first because LoadFile makes it as a reference to the first.
    delete pOld2;
    delete pOld;
}

// Copies the image's frame order into m_sequence. The sequence stays empty when there is no image
// or the image has no sequence, and SelectPosition then uses the position itself as the frame
// number.
void MGLSpriteAnimator::TakeSequence() {
    m_sequence.SetCount(0);
    if (m_image == nullptr) {
        return;
    }
    const uint32_t nLength = m_image->GetSequenceLength();
    if (nLength == 0) {
        return;
    }
    m_sequence.SetCount(nLength);
    // A length that did not take means the array could not grow, so nothing may be written into
    // it.
    if (m_sequence.GetLength() != nLength) {
        m_sequence.SetCount(0);
        return;
    }
    const uint32_t nGot = m_image->GetSequenceTable(m_sequence.GetData(), nLength);
    // Keeps just the entries that were delivered: with a length of 6 and 4 entries returned, the
    // sequence ends up with 4.
    m_sequence.SetCount(nGot < nLength ? nGot : nLength);
}

int MGLSpriteAnimator::LoadFile(const SSystem::SString& strPath) {
    auto* pImage = new MGLImage();
    pImage->SetImageObject(new MGLMultiImage(), true);
    // Loading goes into a fresh image, so a failure can drop it and leave the current file, images
    // and timing as they were.
    if (pImage->LoadImage(strPath.GetText(), nullptr) != 0) {
        delete pImage;
        return 1;
    }
    m_strFile = strPath;
    ReplaceImages(pImage, pImage->NewReference(nullptr, -1, 1));
    TakeSequence();
    // A loop count of -1 is never counted down by Tick, so the animation runs without end. A loop
    // end of 0 stands for the end of the sequence, and a duration of 0 for the image's own total
    // time.
    m_nLoop = -1;
    m_iLoopStart = 0;
    m_iLoopEnd = 0;
    m_iPosition = 0;
    m_msecDuration = 0;
    m_msecRemainder = 0;
    return 0;
}

void MGLSpriteAnimator::SetSource(MGLImageObject* pImage, const MGLRect* pRect) {
    // Without a file name, Save writes an empty string and Load then skips the loading step.
    m_strFile = SSystem::SString();
    if (pImage == nullptr) {
        m_sequence.SetCount(0);
        ReplaceImages(nullptr, nullptr);
        // A loop count of 0 makes Tick return at once.
        m_nLoop = 0;
        return;
    }
    // Both references are made before ReplaceImages deletes the old pair. The image passed in
    // stays with the caller.
    ReplaceImages(pImage->NewReference(pRect, -1, 0), pImage->NewReference(pRect, -1, 1));
    TakeSequence();
    m_nLoop = -1;
    m_iLoopStart = 0;
    m_iLoopEnd = 0;
    m_iPosition = 0;
    m_msecDuration = 0;
    m_msecRemainder = 0;
}

void MGLSpriteAnimator::AttachSprite(MGLSprite* pSprite) {
    if (pSprite != nullptr) {
        pSprite->SetImage(m_image, m_image2);
    }
}

void MGLSpriteAnimator::SelectPosition(uint32_t iPosition) {
    // With the sequence 0, 2, 1, position 1 shows frame 2. With an empty sequence, position 1
    // shows frame 1.
    const int32_t iFrame = iPosition < m_sequence.GetLength() ? m_sequence[iPosition]
                                                              : static_cast<int32_t>(iPosition);
    if (m_image != nullptr) {
        m_image->SelectFrame(iFrame, 0);
    }
    if (m_image2 != nullptr) {
        m_image2->SelectFrame(iFrame, 1);
    }
    // The position stays a position of the sequence, so that the next tick
    // goes on from where the sequence is.
    m_iPosition = iPosition;
}

// Converts time to whole steps and carries the rest in m_msecRemainder. With 4 positions in 1000
// ms, a tick of 300 ms gives 300 * 4 / 1000 = 1 step, which uses 250 ms and leaves 50 ms for the
// next tick.
void MGLSpriteAnimator::Tick(MGLSprite* pSprite, int64_t nMilliSec) {
    if (m_image == nullptr || m_nLoop == 0) {
        return;
    }
    uint32_t nDuration = m_msecDuration;
    if (nDuration == 0) {
        nDuration = static_cast<uint32_t>(m_image->GetTotalTime());
    }
    if (nDuration == 0) {
        return;
    }
    uint32_t nLength = m_sequence.GetLength();
    // A sequence of fewer than two entries gives nothing to step through, so the image's frames
    // are counted instead.
    if (nLength < 2) {
        nLength = m_image->GetFrameCount();
    }
    if (nLength < 2) {
        return;
    }
    m_msecRemainder += static_cast<uint32_t>(nMilliSec);
    // The products in 64 bits: a long tick of a long sequence stays exact.
    const uint64_t n = static_cast<uint64_t>(m_msecRemainder) * nLength / nDuration;
    if (n == 0) {
        return;
    }
    m_msecRemainder -= static_cast<uint32_t>(n * nDuration / nLength);
    uint64_t iPosition = static_cast<uint64_t>(m_iPosition) + n;
    const uint64_t nEnd = m_iLoopEnd != 0 ? m_iLoopEnd : nLength;
    // The loop end is exclusive. With start 4, end 10 and position 23, the overshoot is 13 and the
    // span 6, so the offset is 1 and two further passes are counted. An endless loop goes on at
    // position 5; a count of 5 drops to 4 for the first pass and to 2 for the others.
    if (iPosition >= nEnd) {
        const uint64_t nOver = iPosition - nEnd;
        iPosition = nOver;
        if (m_nLoop > 0) {
            --m_nLoop;
        }
        // Keeps the span above zero for the division and the remainder below.
        if (m_iLoopStart < nEnd) {
            const uint64_t nSpan = nEnd - m_iLoopStart;
            iPosition = nOver % nSpan;
            if (m_nLoop > 0) {
                const uint64_t nPasses = nOver / nSpan;
                m_nLoop = nPasses >= static_cast<uint64_t>(m_nLoop)
                              ? 0
                              : m_nLoop - static_cast<int32_t>(nPasses);
            }
        }
        if (m_nLoop != 0) {
            iPosition += m_iLoopStart;
        } else {
            // The last loop is used up, so the animation rests on the final position before the
            // loop end.
            iPosition = nEnd - 1;
        }
    }
    SelectPosition(static_cast<uint32_t>(iPosition));
    if (pSprite != nullptr) {
        pSprite->InvalidateBounds();
    }
}

// Stores the settings without changing the frame on show; that happens when Tick next steps or
// SelectPosition is called.
void MGLSpriteAnimator::BeginAnimation(int32_t nLoop, uint32_t iLoopStart, uint32_t iLoopEnd,
                                       uint32_t iStart, uint32_t msecDuration) {
    m_nLoop = nLoop;
    m_iLoopStart = iLoopStart;
    m_iLoopEnd = iLoopEnd;
    m_iPosition = iStart;
    m_msecDuration = msecDuration;
    m_msecRemainder = 0;
}

// Leaves position, duration and remainder alone, so a running animation goes on from where it is.
void MGLSpriteAnimator::SetLoopAnimation(int32_t nLoop, uint32_t iLoopStart, uint32_t iLoopEnd) {
    m_nLoop = nLoop;
    m_iLoopStart = iLoopStart;
    m_iLoopEnd = iLoopEnd;
}

// Works on the text alone by counting folder depth. "a/../b" goes 1, 0, 1 and passes; "a/../../b"
// reaches -1 and is refused, even though it names a folder again afterwards.
bool MGLSpriteAnimator::IsPathInsideNamespace(const SSystem::SString& strPath) {
    const uint32_t nLength = strPath.GetLength();
    const char16_t* p = strPath.GetText();
    if (nLength == 0 || p[0] == u'/' || p[0] == u'\\') {
        return false;
    }
    // A drive or a scheme ("c:", "file:") names a place outside.
    for (uint32_t i = 0; i < nLength && p[i] != u'/' && p[i] != u'\\'; ++i) {
        if (p[i] == u':') {
            return false;
        }
    }
    int32_t nDepth = 0;
    uint32_t iStart = 0;
    // The loop runs one past the last unit so that a final part without a separator is counted
    // too; the length test comes first, so that unit is not read.
    for (uint32_t i = 0; i <= nLength; ++i) {
        if (i == nLength || p[i] == u'/' || p[i] == u'\\') {
            const uint32_t nPart = i - iStart;
            if (nPart == 2 && p[iStart] == u'.' && p[iStart + 1] == u'.') {
                if (--nDepth < 0) {
                    return false;
                }
            } else if (nPart != 0 && !(nPart == 1 && p[iStart] == u'.')) {
                ++nDepth;
            }
            iStart = i + 1;
        }
    }
    return true;
}

// The word order must match the indexes used in Load. The signed loop count travels as its bit
// pattern, so -1 is written as 0xFFFFFFFF and reads back as -1.
int MGLSpriteAnimator::Save(SSystem::SFileInterface* pFile) {
    if (pFile->WriteString(m_strFile) != 0) {
        return 1;
    }
    const uint32_t an[6] = {static_cast<uint32_t>(m_nLoop),
                            m_iLoopStart,
                            m_iLoopEnd,
                            m_msecDuration,
                            m_msecRemainder,
                            m_iPosition};
    for (uint32_t n : an) {
        if (!mglWriteRecordWord(pFile, n)) {
            return 1;
        }
    }
    return 0;
}

int MGLSpriteAnimator::Load(SSystem::SFileInterface* pFile) {
    SSystem::SString strFile;
    if (pFile->ReadString(strFile) != 0) {
        return 1;
    }
    if (!strFile.IsEmpty()) {
        // A refused or unreadable file does not end the load, since the six words still have to be
        // taken from the stream.
        if (!IsPathInsideNamespace(strFile) || LoadFile(strFile) != 0) {
            SSystem::SArray<uint8_t> narrow = strFile.GetAnsiString();
            vslDebugPrintf(
                "failed to load image '%s'\n",
                narrow.GetLength() != 0 ? reinterpret_cast<const char*>(narrow.GetData()) : "");
        }
    }
    // Read after LoadFile, which resets these same fields, and stored only once all six have
    // arrived.
    uint32_t an[6] = {};
    for (uint32_t& n : an) {
        if (!mglReadRecordWord(pFile, n)) {
            return 1;
        }
    }
    m_nLoop = static_cast<int32_t>(an[0]);
    m_iLoopStart = an[1];
    m_iLoopEnd = an[2];
    m_msecDuration = an[3];
    m_msecRemainder = an[4];
    m_iPosition = an[5];
    return 0;
}

// ------------------------------------------------------------ on the sprite

void MGLSprite::SetImager(Imager* pImager) {
    // Takes ownership of the imager. The new one is attached before the old one is deleted, so the
    // sprite is given its new images first; setting the current imager again attaches it without
    // deleting it.
    MGLSpriteLockScope animatorLock(this, __LINE__);
    Imager* pOld = m_imager;
    m_imager = pImager;
    if (pImager != nullptr) {
        pImager->AttachSprite(this);
    }
    if (pOld != pImager) {
        delete pOld;
    }
}

int MGLSprite::LoadImage(const SSystem::SString& strPath) {
    auto* pAnimator = new MGLSpriteAnimator();
    // The sprite's present imager is not touched until the file has loaded.
    if (pAnimator->LoadFile(strPath) != 0) {
        delete pAnimator;
        return 1;
    }
    SetImager(pAnimator);
    InvalidateBounds();
    return 0;
}

void MGLSprite::AttachAnimation(MGLImageObject* pImage, const MGLRect* pRect) {
    auto* pAnimator = new MGLSpriteAnimator();
    // A null image makes an animator without images, and attaching that sets null images on the
    // sprite.
    pAnimator->SetSource(pImage, pRect);
    SetImager(pAnimator);
    InvalidateBounds();
}

}  // namespace MirelGL
