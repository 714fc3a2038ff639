/*
 * Turns the stream record of a movie into decoded pictures and blocks of sound. Records are read
 * ahead into a short queue: frames and palettes wait there, while sound blocks are decoded on the
 * way and handed to the sound hooks. Frames leave the queue in decoding order and go into image
 * slots labelled with their frame numbers, by which the shown picture is found. Seeking goes to a
 * key frame and decodes forward from it. The file position, m_nFrameCounter and m_nSoundPosition
 * must move together, because both indexes are built from them. Nothing here locks, so callers on
 * several threads need a lock of their own.
 */
#include "common/media/movie/mgl_movie_file_player.h"
#include "common/base/vsl_byte_order.h"
#include "common/system/s_system_info.h"

#include <algorithm>
#include <cstring>

VSL_IMPLEMENT_DYNAMIC(Orvix::MGLMovieFilePlayer, "Orvix::MGLMovieFilePlayer", VSLObject)
VSL_IMPLEMENT_DYNAMIC(Orvix::MGLMovieFilePlayer::PreloadBuffer,
                      "Orvix::MGLMovieFilePlayer::PreloadBuffer", SSystem::SByteBuffer)

namespace Orvix {

using MirelGL::MGLImageBufferInfo;
using MirelGL::MGLImageObject;
using SSystem::SChunkFile;

namespace {

bool TagIs(const uint8_t tag[8], const char* pszName) {
    return SChunkFile::MatchChunkId(tag, pszName);
}

}  // namespace

MGLMovieFilePlayer::MGLMovieFilePlayer() = default;

// Virtual calls made from here reach this class's hooks, not an override. A derived class with a
// sound output must therefore close it in its own destructor.
MGLMovieFilePlayer::~MGLMovieFilePlayer() {
    Close();
}

// ---- hooks

MGLImageObject* MGLMovieFilePlayer::CreateFrameImage(uint32_t nFormatType, uint32_t nWidth,
                                                     uint32_t nHeight, uint32_t nBitsPerPixel) {
    // The caller owns the image returned; null means that no buffer could be made.
    auto* pImage = new MirelGL::MGLSmartImage();
    MGLImageBufferInfo info{};
    info.format = nFormatType;
    // Pictures of 24 bits get 32-bit pixels: a width of 100 gives 4 bytes a pixel and 400 a line.
    // Other depths are kept.
    info.depth = nBitsPerPixel == 24 ? 32 : nBitsPerPixel;
    info.width = int32_t(nWidth);
    info.height = int32_t(nHeight);
    info.pitchPixel = int32_t(info.depth / 8);
    info.pitchLine = int32_t(nWidth * (info.depth / 8));
    if (pImage->CreateBuffer(&info, 0, 0, 0) != 0) {
        delete pImage;
        return nullptr;
    }
    return pImage;
}

// Refusing the output makes the movie silent: Open goes on, and sound blocks are counted but not
// decoded.
bool MGLMovieFilePlayer::OpenSoundOutput(uint32_t, uint32_t, uint32_t) {
    return false;
}

void MGLMovieFilePlayer::CloseSoundOutput() {}

// An override must use or copy the data before it returns, since it lies in m_sound, which the
// next block overwrites.
void MGLMovieFilePlayer::OutputSound(const void*, uint32_t) {}

void MGLMovieFilePlayer::StartSound() {
    if (m_bSoundOpen) {
        // Set before the replay, which does nothing while the flag is clear. The replay delivers
        // the blocks that the reading ahead has already passed without decoding them.
        m_bSoundPlaying = true;
        ReplaySoundFrom(m_nCurrentFrame);
    }
}

void MGLMovieFilePlayer::StopSound() {
    // Blocks read from now on still move m_nSoundPosition, so the sound can be started again at
    // the right sample.
    m_bSoundPlaying = false;
}

// ---- open and close

int MGLMovieFilePlayer::Open(SSystem::SFileInterface* pFile, bool bOwned) {
    Close();
    if (m_file.Open(pFile, bOwned) != 0) {
        // Not an engine movie: the media player front end asks this player
        // first and then the render player, so a file of another format is
        // no failure to report; a caller reports a movie that none opens.
        return 1;
    }
    // Set before the checks below, so that Close on their failure paths also closes the file.
    m_bOpen = true;
    const MGL_IMAGE_INFO& info = m_file.m_imageInfo;
    if (!(m_file.m_nFoundRecords & MGLMediaFile::FOUND_IMAGE_INFO)) {
        vslDebugPrintf("MGLMovieFilePlayer::Open: the movie has no image record\n");
        Close();
        return 1;
    }
    // The height is negated in 64 bits because the lowest 32-bit value has no positive
    // counterpart.
    const uint32_t nWidth = info.m_nWidth;
    const uint32_t nHeight =
        uint32_t(info.m_nHeight < 0 ? -int64_t(info.m_nHeight) : info.m_nHeight);
    uint32_t nRoundedWidth = nWidth, nRoundedHeight = nHeight;
    const bool bLossy =
        info.m_nTransformation == MGL_IMAGE_DCT || info.m_nTransformation == MGL_IMAGE_LAPPED;
    // Lossy pictures are decoded into sides that are multiples of 16: 100 x 60 becomes 112 x 64,
    // while 720 x 480 stays as it is.
    const bool bRounded = bLossy && ((nWidth % 16) != 0 || (nHeight % 16) != 0);
    if (bRounded) {
        nRoundedWidth = (nWidth + 15) & ~15u;
        nRoundedHeight = (nHeight + 15) & ~15u;
    }
    // The picture is checked before the decoder sizes its buffers by it.
    const uint64_t nPixels = uint64_t(nRoundedWidth) * nRoundedHeight;
    // The media file's Open has left the reader inside the stream record, so this is the length of
    // the whole stream.
    const uint64_t nStream = StreamLength();
    if (nPixels > kMaxFramePixels) {
        vslDebugPrintf(
            "MGLMovieFilePlayer::Open: a picture of %u x %u is above %llu "
            "pixels\n",
            nWidth, nHeight, static_cast<unsigned long long>(kMaxFramePixels));
        Close();
        return 1;
    }
    if (!StreamCanDescribe(nPixels, nStream)) {
        vslDebugPrintf(
            "MGLMovieFilePlayer::Open: a picture of %u x %u needs a stream of "
            "%llu bytes at least, the movie has %llu\n",
            nWidth, nHeight, static_cast<unsigned long long>(LeastStreamBytes(nPixels)),
            static_cast<unsigned long long>(nStream));
        Close();
        return 1;
    }
    if (m_decoder.Initialize(info) != 0) {
        vslDebugPrintf(
            "MGLMovieFilePlayer::Open: the frame decoder refuses the image "
            "record\n");
        Close();
        return 1;
    }
    // Sound is optional: without a usable record, decoder or output the movie opens silent. The
    // output is opened last, so a refusing decoder leaves none to close.
    m_bSoundOpen = false;
    if ((m_file.m_nFoundRecords & MGLMediaFile::FOUND_SOUND_INFO) &&
        m_soundDecoder.Initialize(m_file.m_soundInfo) == 0 &&
        OpenSoundOutput(m_file.m_soundInfo.m_nChannels, m_file.m_soundInfo.m_nFrequency,
                        m_file.m_soundInfo.m_nBitsPerSample)) {
        m_bSoundOpen = true;
    }
    m_pBits = std::make_unique<MGLDecodeBitStream>(0x4000);
    m_bFlip = true;
    // Five slots of a large movie are gigabytes: a slot's image is made when
    // a frame first needs it. The first reference slot is made here, so that
    // a movie whose frames cannot be made does not open.
    m_nSlots = IsLossless() ? 1 : kSlotCount;
    m_slotShape = {uint32_t(info.m_nFormatType),
                   info.m_nBitsPerPixel,
                   nRoundedWidth,
                   nRoundedHeight,
                   bRounded,
                   info.m_nHeight >= 0,
                   nWidth,
                   nHeight};
    // The first lossy key frame switches m_nReferenceSlot from 0 to 1 before it decodes, so slot 1
    // is the one needed first.
    if (MakeSlot(IsLossless() ? 0 : 1) == nullptr) {
        vslDebugPrintf("MGLMovieFilePlayer::Open: no image of %u x %u for the frames\n",
                       nRoundedWidth, nRoundedHeight);
        Close();
        return 1;
    }
    // The indexes grow as the file is read: a header's frame count is not
    // trusted for a reservation.
    m_nReferenceSlot = 0;
    // -1 takes the queue strictly in order. From 0 up it is the number of bidirectional frames
    // still to be taken before the next reference frame is looked for.
    m_nReorder = IsLossless() ? -1 : 0;
    m_nCurrentFrame = 0;
    m_nFrameCounter = 0;
    m_nSoundPosition = 0;
    // Frame 0 at the start of the stream is entered by hand, because reading adds an entry only
    // for the frame that follows the one just read.
    AddKeyFrame(0, 0, 0);
    FillQueue();
    Rewind();
    return 0;
}

// Rounds up, so that even one pixel beyond a whole multiple of kPixelsPerStreamByte asks for
// another byte. Small pictures, up to kFreeFramePixels, ask for none.
uint64_t MGLMovieFilePlayer::LeastStreamBytes(uint64_t nPixels) {
    return nPixels <= kFreeFramePixels
               ? 0
               : (nPixels + kPixelsPerStreamByte - 1) / kPixelsPerStreamByte;
}

bool MGLMovieFilePlayer::StreamCanDescribe(uint64_t nPixels, uint64_t nStreamBytes) {
    return nPixels <= kMaxFramePixels && nStreamBytes >= LeastStreamBytes(nPixels);
}

// Gives the slot's image, making it on first use. Null means an index beyond m_nSlots or an image
// that could not be made; the slot then stays empty and a later call tries again.
MGLImageObject* MGLMovieFilePlayer::MakeSlot(uint32_t i) {
    if (i >= m_nSlots) {
        return nullptr;
    }
    if (m_images[i] != nullptr) {
        return m_images[i];
    }
    const SlotShape& shape = m_slotShape;
    MGLImageObject* pImage =
        CreateFrameImage(shape.nFormatType, shape.nWidth, shape.nHeight, shape.nBitsPerPixel);
    if (pImage == nullptr) {
        return nullptr;
    }
    // The buffer has the rounded size, and the picture's own size is handed on here, for instance
    // 100 x 60 within 112 x 64.
    if (shape.bRounded) {
        pImage->NormalizeFormat(0, 0, shape.bBottomUp ? 6 : 2, shape.nPictureWidth,
                                shape.nPictureHeight);
    }
    // The buffer stays locked until Close, which is why the pointer can be kept in m_pixels from
    // frame to frame.
    m_pixels[i] = static_cast<uint8_t*>(pImage->LockBuffer(&m_infos[i], 3, nullptr));
    if (m_pixels[i] == nullptr) {
        delete pImage;
        return nullptr;
    }
    // A palette record reaches only the images that exist when it is applied, so a slot made later
    // fetches the current palette here.
    const uint32_t nEntries = m_file.m_palette.GetLength();
    if (nEntries != 0) {
        pImage->SetPaletteTable(m_file.m_palette.GetData(), nEntries);
    }
    m_images[i] = pImage;
    m_slotFrames[i] = kEmptySlot;
    return pImage;
}

// Can be called at any stage, also twice or after an Open that failed half way: each part is
// released only if it is there, and the state is reset for the next Open.
void MGLMovieFilePlayer::Close() {
    ClearQueue();
    m_keyFrames.clear();
    m_soundIndex.clear();
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        if (m_images[i] != nullptr) {
            // The lock taken in MakeSlot is given back before the image goes.
            if (m_pixels[i] != nullptr) {
                m_images[i]->UnlockBuffer(3);
            }
            delete m_images[i];
        }
        m_images[i] = nullptr;
        m_pixels[i] = nullptr;
        m_slotFrames[i] = kEmptySlot;
    }
    m_nSlots = 0;
    m_decoder.Uninitialize();
    m_soundDecoder.Reset();
    if (m_bSoundOpen) {
        CloseSoundOutput();
        m_bSoundOpen = false;
    }
    m_bSoundPlaying = false;
    if (m_bOpen) {
        m_file.Close();
        m_bOpen = false;
    }
    // The swap gives the memory back, which clear alone would not do.
    std::vector<uint8_t>().swap(m_sound);
}

// ---- indexes

void MGLMovieFilePlayer::AddKeyFrame(uint64_t nFrame, uint64_t nSound, uint64_t nPosition) {
    // Entries come in frame order: only a newer frame is added.
    if (!m_keyFrames.empty() && m_keyFrames.back().nFrame >= nFrame) {
        // After a seek back the same key frames are passed again, so a known number is dropped and
        // an unknown one goes to its sorted place. With 0, 30 and 60 present, 30 changes nothing
        // and 45 goes before 60.
        for (const KeyFrameEntry& e : m_keyFrames) {
            if (e.nFrame == nFrame) {
                return;
            }
        }
        auto it = std::lower_bound(m_keyFrames.begin(), m_keyFrames.end(), nFrame,
                                   [](const KeyFrameEntry& e, uint64_t n) { return e.nFrame < n; });
        m_keyFrames.insert(it, KeyFrameEntry{nFrame, nSound, nPosition});
        return;
    }
    m_keyFrames.push_back(KeyFrameEntry{nFrame, nSound, nPosition});
}

// Keeps the entries sorted by sample position and free of duplicates; the binary search in
// ReplaySoundFrom depends on that order.
void MGLMovieFilePlayer::AddSoundEntry(uint64_t nSound, uint64_t nFrame, uint64_t nPosition) {
    auto it =
        std::lower_bound(m_soundIndex.begin(), m_soundIndex.end(), nSound,
                         [](const SoundEntry& e, uint64_t n) { return e.nSoundPosition < n; });
    if (it != m_soundIndex.end() && it->nSoundPosition == nSound) {
        return;
    }
    m_soundIndex.insert(it, SoundEntry{nSound, nFrame, nPosition});
}

// ---- reading

uint64_t MGLMovieFilePlayer::StreamLength() {
    // The length is that of the record the reader is in, so this must be called from the stream's
    // level, not after descending into a frame or sound block.
    const SChunkFile::CHUNK_RECORD* pRecord = m_file.GetCurrentRecord();
    return pRecord != nullptr ? pRecord->m_nLength : 0;
}

// Leaves the reader just behind the 8 header bytes, where the coded sound begins and
// DecodeSoundBlock goes on.
bool MGLMovieFilePlayer::ReadSoundHeader(MGL_SOUND_PACKET* pPacket) {
    uint8_t header[8];
    if (m_file.Read(header, 8) != 8) {
        return false;
    }
    pPacket->m_nFlags = vslLoadLE32(header);
    pPacket->m_nSamples = vslLoadLE32(header + 4);
    return true;
}

// Decodes into m_sound and returns the bytes to play, 0 when there is nothing to play. The count
// is per channel: 1024 samples in stereo at 16 bits give 1024 x 2 x 16 / 8 = 4096 bytes. m_sound
// itself is larger than that, so its size must not be taken for the length of the sound.
uint64_t MGLMovieFilePlayer::DecodeSoundBlock(const MGL_SOUND_PACKET& packet) {
    const MGL_SOUND_INFO& s = m_file.m_soundInfo;
    // Computed in 64 bits and capped as the sound decoder caps a packet.
    if (packet.m_nSamples == 0 || packet.m_nSamples > MGLSoundDecoder::kPacketSampleLimit) {
        return 0;
    }
    const uint64_t nBytes = uint64_t(packet.m_nSamples) * s.m_nChannels * s.m_nBitsPerSample / 8;
    if (nBytes == 0 || nBytes > 0xFFFFFFFFull) {
        return 0;
    }
    // Room for whole transform blocks past the count.
    m_sound.resize(size_t(nBytes) + 65536 * size_t(s.m_nChannels) * 2);
    m_pBits->AttachInputStream(&m_file);
    if (m_soundDecoder.Decode(m_pBits.get(), packet, m_sound.data()) != 0) {
        return 0;
    }
    return nBytes;
}

// Returns the next frame or palette record, owned by the caller, and handles the sound blocks
// before it on the way. Null means the end of the stream, a refused length, or kRecordGuard
// records in a row without a frame or palette.
MGLMovieFilePlayer::PreloadBuffer* MGLMovieFilePlayer::ReadNextRecord() {
    if (!m_bOpen) {
        return nullptr;
    }
    const uint32_t nKeyInterval = m_file.m_header.m_nKeyFrameInterval;
    for (uint32_t nPassed = 0; nPassed < kRecordGuard; ++nPassed) {
        const uint64_t nPosition = m_file.GetPosition();
        const uint64_t nStream = StreamLength();
        // The length as stored: the chunk file cuts a record down to its
        // parent, and a frame must not be read from a length that lies.
        uint8_t header[SChunkFile::kRecordHeaderSize];
        // The length follows the 8 tag bytes, lowest byte first.
        uint64_t nStored = 0;
        if (m_file.Read(header, sizeof(header)) == sizeof(header)) {
            for (int b = 0; b < 8; ++b) {
                nStored |= uint64_t(header[8 + b]) << (8 * b);
            }
        }
        // The look at the header is undone, because DescendChunk must start at the beginning of
        // the record.
        m_file.Seek(int64_t(nPosition), SSystem::SFILE_SEEK_BEGIN);
        if (m_file.DescendChunk(nullptr) != 0) {
            return nullptr;
        }
        const SChunkFile::CHUNK_RECORD* pRecord = m_file.GetCurrentRecord();
        const bool bFrame = TagIs(pRecord->m_tag, "ImageFrm") || TagIs(pRecord->m_tag, "DiffeFrm");
        const bool bPalette = TagIs(pRecord->m_tag, "Palette ");
        if (bFrame || bPalette) {
            // A length beyond the stream or the cap ends the reading.
            const uint64_t nLeft = nStream > nPosition + SChunkFile::kRecordHeaderSize
                                       ? nStream - nPosition - SChunkFile::kRecordHeaderSize
                                       : 0;
            if (nStored > nLeft || nStored > kRecordLimit) {
                // Going back to the record's start makes the next call meet the same record and
                // stop again, so nothing behind it is ever taken for a frame.
                m_file.AscendChunk();
                m_file.Seek(int64_t(nPosition), SSystem::SFILE_SEEK_BEGIN);
                return nullptr;
            }
            auto* pBuffer = new PreloadBuffer();
            std::memcpy(pBuffer->m_tag, pRecord->m_tag, 8);
            // A palette gets the number of the frame that follows it, and PositionAtFrame relies
            // on this to apply the palettes that belong to its target.
            pBuffer->m_nFrame = m_nFrameCounter;
            pBuffer->ReadFromFile(&m_file, int64_t(pRecord->m_nLength));
            m_file.AscendChunk();
            if (bFrame) {
                // Counted first, so the entry describes the next frame and the place right behind
                // this record. With an interval of 30, reading frame 29 makes the counter 30 and
                // adds an entry for frame 30, whose position also precedes the sound blocks before
                // that frame.
                ++m_nFrameCounter;
                if ((nKeyInterval == 1 ||
                     (nKeyInterval != 0 && m_nFrameCounter % nKeyInterval == 0))) {
                    AddKeyFrame(m_nFrameCounter, m_nSoundPosition, m_file.GetPosition());
                }
            }
            return pBuffer;
        }
        if (TagIs(pRecord->m_tag, "SoundStm")) {
            MGL_SOUND_PACKET packet{};
            if (ReadSoundHeader(&packet)) {
                if ((packet.m_nFlags & MGL_SOUND_PACKET_KEY) != 0) {
                    // The position is that of the record's own header, so that ReplaySoundFrom can
                    // descend into the block again.
                    AddSoundEntry(m_nSoundPosition, m_nFrameCounter, nPosition);
                }
                // Counted before any decoding and also when there is none, otherwise later index
                // entries would name wrong samples.
                m_nSoundPosition += packet.m_nSamples;
                if (m_bSoundOpen && m_bSoundPlaying) {
                    const uint64_t nBytes = DecodeSoundBlock(packet);
                    if (nBytes != 0) {
                        OutputSound(m_sound.data(), uint32_t(nBytes));
                    }
                }
            }
        }
        m_file.AscendChunk();
    }
    return nullptr;
}

void MGLMovieFilePlayer::FillQueue() {
    while (m_queue.size() < kPreloadCapacity) {
        PreloadBuffer* p = ReadNextRecord();
        if (p == nullptr) {
            return;
        }
        m_queue.push_back(p);
    }
}

void MGLMovieFilePlayer::ClearQueue() {
    for (PreloadBuffer* p : m_queue) {
        delete p;
    }
    m_queue.clear();
}

// 0 is a key frame, 1 a frame built on an earlier one, 2 a bidirectional frame built on one before
// and one after it, and -1 a palette or null.
int MGLMovieFilePlayer::GetFrameType(const PreloadBuffer* pRecord) const {
    if (pRecord == nullptr) {
        return -1;
    }
    if (TagIs(pRecord->m_tag, "ImageFrm")) {
        return 0;
    }
    if (!TagIs(pRecord->m_tag, "DiffeFrm")) {
        return -1;
    }
    const uint32_t t = m_file.m_imageInfo.m_nTransformation;
    // Only lossy frames can be bidirectional, marked by bit 0x02 of the body's second byte. A body
    // too short to hold that byte counts as type 1.
    if ((t == MGL_IMAGE_DCT || t == MGL_IMAGE_LAPPED) && pRecord->GetBytes().GetLength() >= 2 &&
        (pRecord->GetBytes()[1] & 0x02) != 0) {
        return 2;
    }
    return 1;
}

// Hands out records in decoding order; the caller owns the result. Stored as I0 B1 B2 P3, with B
// for type 2, they come out as I0, P3, B1, B2: P3 is found behind two B frames, m_nReorder becomes
// 2 and counts down while these are taken, and at 0 the search starts again.
MGLMovieFilePlayer::PreloadBuffer* MGLMovieFilePlayer::TakeNextFrame() {
    if (m_queue.size() < kPreloadCapacity) {
        if (PreloadBuffer* p = ReadNextRecord()) {
            m_queue.push_back(p);
        }
    }
    PreloadBuffer* pTaken = nullptr;
    if (m_nReorder == 0) {
        for (;;) {
            auto it = std::find_if(m_queue.begin(), m_queue.end(),
                                   [this](const PreloadBuffer* p) { return GetFrameType(p) != 2; });
            if (it != m_queue.end()) {
                m_nReorder = int32_t(it - m_queue.begin());
                pTaken = *it;
                m_queue.erase(it);
                break;
            }
            // The queue may grow beyond its usual size here, since it holds nothing but type 2
            // frames. If the stream ends first the result is null, even though those frames still
            // wait: the later frame they are built on does not come.
            PreloadBuffer* p = ReadNextRecord();
            if (p == nullptr) {
                break;
            }
            m_queue.push_back(p);
        }
    } else if (!m_queue.empty()) {
        pTaken = m_queue.front();
        m_queue.pop_front();
        // In lossless movies the value must stay -1, or the search above would begin.
        if (m_nReorder != -1) {
            --m_nReorder;
        }
    }
    if (m_queue.size() < kPreloadCapacity) {
        if (PreloadBuffer* p = ReadNextRecord()) {
            m_queue.push_back(p);
        }
    }
    return pTaken;
}

void MGLMovieFilePlayer::ApplyPalette(const PreloadBuffer* pRecord) {
    if (pRecord == nullptr || !TagIs(pRecord->m_tag, "Palette ")) {
        return;
    }
    // At most 256 entries of 4 bytes are used. They are also kept in m_file.m_palette for the
    // slots made later.
    const uint32_t nBytes = std::min<uint32_t>(pRecord->GetBytes().GetLength(), 1024);
    const uint32_t nEntries = nBytes / 4;
    m_file.m_palette.SetCount(nEntries);
    for (uint32_t i = 0; i < nEntries && i < m_file.m_palette.GetLength(); ++i) {
        m_file.m_palette[i] = vslLoadLE32(pRecord->GetBytes().GetData() + 4 * i);
    }
    for (MGLImageObject* pImage : m_images) {
        if (pImage != nullptr) {
            pImage->SetPaletteTable(m_file.m_palette.GetData(), nEntries);
        }
    }
}

// Decodes one record into its slot and labels that slot; a palette is applied instead. The record
// stays the caller's. Records must come in the order TakeNextFrame gives them, because
// m_nReferenceSlot names the newest reference frame and its neighbour the one before.
int MGLMovieFilePlayer::DecodeFrameRecord(PreloadBuffer* pRecord, uint32_t nFlags) {
    const int nType = GetFrameType(pRecord);
    if (nType < 0) {
        ApplyPalette(pRecord);
        return 0;
    }
    if (m_bFlip) {
        nFlags |= MGL_DECODE_TOP_DOWN;
    }
    uint32_t nTarget;
    if (IsLossless()) {
        if (nType == 1) {
            nFlags |= MGL_DECODE_DIFFERENCE;
        }
        // This stays 0 for a lossless movie, so a difference frame finds the previous picture
        // already in its target.
        nTarget = m_nReferenceSlot;
        m_decoder.SetReferenceFrames(nullptr, nullptr, nullptr, nullptr);
    } else if (nType == 2) {
        const uint32_t nEarlier = m_nReferenceSlot ^ 1;
        if (MakeSlot(nEarlier) == nullptr || MakeSlot(m_nReferenceSlot) == nullptr) {
            return 1;
        }
        // The descriptions are fetched afresh before the decoder gets them together with the kept
        // pixel pointers.
        m_images[nEarlier]->GetImageInfo(&m_infos[nEarlier]);
        m_images[m_nReferenceSlot]->GetImageInfo(&m_infos[m_nReferenceSlot]);
        m_decoder.SetReferenceFrames(&m_infos[nEarlier], m_pixels[nEarlier],
                                     &m_infos[m_nReferenceSlot], m_pixels[m_nReferenceSlot]);
        nFlags |= MGL_DECODE_DIFFERENCE;
        // No other frame is built on this one, so it has its own slot and both references remain
        // for the bidirectional frames that follow.
        nTarget = 2;
    } else if (nType == 1) {
        if (MakeSlot(m_nReferenceSlot) == nullptr) {
            return 1;
        }
        m_images[m_nReferenceSlot]->GetImageInfo(&m_infos[m_nReferenceSlot]);
        m_decoder.SetReferenceFrames(&m_infos[m_nReferenceSlot], m_pixels[m_nReferenceSlot],
                                     nullptr, nullptr);
        nFlags |= MGL_DECODE_DIFFERENCE;
        // Switched only after the reference was handed over: the new picture goes into the other
        // slot and does not overwrite what it is built from.
        m_nReferenceSlot ^= 1;
        nTarget = m_nReferenceSlot;
    } else {
        m_decoder.SetReferenceFrames(nullptr, nullptr, nullptr, nullptr);
        // A key frame needs no reference but still switches slots, since the previous reference
        // may be on show or needed by bidirectional frames.
        m_nReferenceSlot ^= 1;
        nTarget = m_nReferenceSlot;
    }
    if (MakeSlot(nTarget) == nullptr) {
        return 1;
    }
    // The filtered copy of a reference frame goes to slot 3 or 4; a
    // bidirectional frame is smoothed in its own slot 2.
    const uint32_t nFilter = nTarget == 2 ? 2 : nTarget + 3;
    // The caller's refusal goes before its demand, and the demand before the frame's own wish, bit
    // 0x04 of its second byte.
    const bool bAsksFilter =
        !(nFlags & MGL_DECODE_NO_FILTER) &&
        ((nFlags & MGL_DECODE_FORCE_FILTER) ||
         (pRecord->GetBytes().GetLength() >= 2 && (pRecord->GetBytes()[1] & 0x04)));
    // Cleared each time, so that a frame without a filter does not write into the slot of an
    // earlier one. If the filter slot cannot be made, as with a lossless movie's single slot, the
    // frame is decoded without it.
    m_decoder.m_pFilterInfo = nullptr;
    m_decoder.m_pFilterPixels = nullptr;
    if (bAsksFilter && MakeSlot(nFilter) != nullptr) {
        m_images[nFilter]->GetImageInfo(&m_infos[nFilter]);
        m_decoder.m_pFilterInfo = &m_infos[nFilter];
        m_decoder.m_pFilterPixels = m_pixels[nFilter];
    }
    pRecord->Seek(0, SSystem::SFILE_SEEK_BEGIN);
    m_pBits->AttachInputStream(pRecord);
    m_images[nTarget]->GetImageInfo(&m_infos[nTarget]);
    const int nResult =
        m_decoder.DecodeFrame(&m_infos[nTarget], m_pixels[nTarget], m_pBits.get(), nFlags);
    if (m_decoder.m_pFilterInfo != nullptr) {
        // The filtered copy carries the same number as its reference; GetDisplayedImage looks at
        // the copies first, while later frames are built on the unfiltered slot.
        m_slotFrames[nFilter] = pRecord->m_nFrame;
        m_images[nFilter]->FlushBuffer(3);
    } else {
        m_images[nTarget]->FlushBuffer(3);
    }
    m_slotFrames[nTarget] = pRecord->m_nFrame;
    return nResult;
}

// ---- moving

int MGLMovieFilePlayer::AdvanceFrames(uint64_t nCount) {
    // Passes over nCount frames and then shows the next one, so a count of 0 is a single step.
    // Running out of frames is no error: the last frame becomes the current one.
    if (!m_bOpen) {
        return 0;
    }
    std::vector<PreloadBuffer*> passed;
    for (uint64_t i = 0; i < nCount;) {
        PreloadBuffer* p = TakeNextFrame();
        if (p == nullptr) {
            // Nothing is left: the rest of the count would take nothing too.
            break;
        }
        const int nType = GetFrameType(p);
        if (nType == 0 || nType == 1) {
            // Later frames may be built on these, so they are kept until it is known which must be
            // decoded. Bidirectional ones can go at once.
            passed.push_back(p);
            ++i;
        } else if (nType == 2) {
            delete p;
            ++i;
        } else {
            ApplyPalette(p);
            delete p;
        }
    }
    PreloadBuffer* pNext = TakeNextFrame();
    // Palettes do not count as frames, neither here nor in the loop above.
    while (pNext != nullptr && GetFrameType(pNext) < 0) {
        ApplyPalette(pNext);
        delete pNext;
        pNext = TakeNextFrame();
    }
    auto deleteAll = [](std::vector<PreloadBuffer*>& list) {
        for (PreloadBuffer* p : list) {
            delete p;
        }
        list.clear();
    };
    if (pNext == nullptr) {
        const uint64_t nFrames = m_file.m_header.m_nFrameCount;
        const uint64_t nLast = nFrames == 0 ? 0 : nFrames - 1;
        // At the end no newer reference frame follows to bring the one decoded ahead on show.
        // Giving it the last frame's number lets GetDisplayedImage find it.
        m_slotFrames[m_nReferenceSlot] = nLast;
        m_nCurrentFrame = nLast;
        deleteAll(passed);
        return 0;
    }
    const int nNextType = GetFrameType(pNext);
    // A lossless key frame replaces the whole picture, so nothing passed over before it matters.
    if (IsLossless() && nNextType == 0) {
        deleteAll(passed);
    }
    // Only the frames from the newest passed-over key frame on are needed.
    size_t nKey = passed.size();
    // For passed frames P I P P the key is at index 1: the first P is dropped and the other three
    // are decoded.
    for (size_t i = passed.size(); i-- > 0;) {
        if (GetFrameType(passed[i]) == 0) {
            nKey = i;
            break;
        }
    }
    if (nKey != passed.size()) {
        // A bidirectional frame needs two references. When the newest passed one is the key frame
        // itself, the other lies before it: for B4 after P3 and I6, P3 must be decoded too. If
        // more references follow the key frame, both come from there on.
        const bool bKeepAll = !IsLossless() && nKey + 1 == passed.size() && nNextType == 2;
        if (!bKeepAll) {
            for (size_t i = 0; i < nKey; ++i) {
                delete passed[i];
            }
            passed.erase(passed.begin(), passed.begin() + long(nKey));
        }
    }
    for (PreloadBuffer* p : passed) {
        DecodeFrameRecord(p, 0);
        delete p;
    }
    passed.clear();
    DecodeFrameRecord(pNext, 0);
    if (IsLossless()) {
        m_nCurrentFrame = m_slotFrames[m_nReferenceSlot];
    } else if (nNextType == 2) {
        m_nCurrentFrame = m_slotFrames[2];
    } else {
        // Lossy decoding runs one reference ahead, so the frame on show is the older one. After I0
        // and P3 are decoded frame 0 is shown, then B1 and B2 from slot 2, and frame 3 once the
        // next reference is decoded.
        m_nCurrentFrame = m_slotFrames[m_nReferenceSlot ^ 1];
    }
    delete pNext;
    return 0;
}

void MGLMovieFilePlayer::PositionAtFrame(uint64_t nFrame) {
    // Makes nFrame, which should be a key frame, the next one to come. The queue is tried first;
    // what lies before the frame is dropped, but the palettes belonging to it are applied.
    while (!m_queue.empty()) {
        PreloadBuffer* p = m_queue.front();
        if (TagIs(p->m_tag, "ImageFrm") && p->m_nFrame == nFrame) {
            break;
        }
        if (TagIs(p->m_tag, "Palette ") && p->m_nFrame == nFrame) {
            ApplyPalette(p);
        }
        m_queue.pop_front();
        delete p;
    }
    if (m_queue.empty()) {
        auto it = std::find_if(m_keyFrames.begin(), m_keyFrames.end(),
                               [nFrame](const KeyFrameEntry& e) { return e.nFrame == nFrame; });
        if (it != m_keyFrames.end()) {
            // Position, frame counter and sound position are restored as one set, as the entry
            // recorded them.
            m_file.Seek(int64_t(it->nFilePosition), SSystem::SFILE_SEEK_BEGIN);
            m_nFrameCounter = it->nFrame;
            m_nSoundPosition = it->nSoundPosition;
        } else {
            const uint32_t nKeyInterval = m_file.m_header.m_nKeyFrameInterval;
            // An unknown key frame is looked for from the reader's present place forwards, by
            // counting frames and samples without decoding them. The entries added on the way
            // spare this walk the next time.
            for (;;) {
                const uint64_t nPosition = m_file.GetPosition();
                if (m_file.DescendChunk(nullptr) != 0) {
                    // The stream ended without the frame: the reader goes back to the beginning,
                    // with both counters at 0 to match.
                    m_nFrameCounter = 0;
                    m_nSoundPosition = 0;
                    m_file.Seek(0, SSystem::SFILE_SEEK_BEGIN);
                    break;
                }
                const SChunkFile::CHUNK_RECORD* pRecord = m_file.GetCurrentRecord();
                if (TagIs(pRecord->m_tag, "SoundStm")) {
                    MGL_SOUND_PACKET packet{};
                    if (ReadSoundHeader(&packet)) {
                        if (packet.m_nFlags & MGL_SOUND_PACKET_KEY) {
                            AddSoundEntry(m_nSoundPosition, m_nFrameCounter, nPosition);
                        }
                        m_nSoundPosition += packet.m_nSamples;
                    }
                    m_file.AscendChunk();
                } else if (TagIs(pRecord->m_tag, "ImageFrm") || TagIs(pRecord->m_tag, "DiffeFrm")) {
                    m_file.AscendChunk();
                    ++m_nFrameCounter;
                    if (nKeyInterval == 1 ||
                        (nKeyInterval != 0 && m_nFrameCounter % nKeyInterval == 0)) {
                        AddKeyFrame(m_nFrameCounter, m_nSoundPosition, m_file.GetPosition());
                    }
                    // Stops right behind the frame before the wanted one, so the next record read
                    // belongs to nFrame.
                    if (m_nFrameCounter == nFrame) {
                        break;
                    }
                } else {
                    m_file.AscendChunk();
                }
            }
        }
    }
    // A lossy movie needs the key frame decoded as a reference before AdvanceFrames(0) can bring
    // it on show. For a lossless one that call decodes the key frame itself.
    if (!IsLossless()) {
        m_nReorder = 0;
        if (PreloadBuffer* p = TakeNextFrame()) {
            DecodeFrameRecord(p, 0);
            delete p;
        }
    }
}

void MGLMovieFilePlayer::Rewind() {
    if (!m_bOpen) {
        return;
    }
    // The order matters: the frame is found, the queue is filled up behind it, and the step then
    // puts frame 0 on show.
    PositionAtFrame(0);
    FillQueue();
    AdvanceFrames(0);
}

int MGLMovieFilePlayer::SeekToFrame(uint64_t t) {
    if (!m_bOpen) {
        return 0;
    }
    const uint64_t c = m_nCurrentFrame;
    const uint64_t k = m_file.m_header.m_nKeyFrameInterval;
    if (t == c) {
        return 0;
    }
    // Within the same key interval it is enough to go on from here: from 5 to 8, frames 6 and 7
    // are passed over and 8 is shown.
    if (t > c && (k == 0 || t / k == c / k)) {
        return AdvanceFrames(t - c - 1);
    }
    // The reader is about to jump, so the sound ends here, and the caller must start it again
    // after the seek. The flag is cleared here as well, so it does not depend on what an override
    // of StopSound does.
    if (m_bSoundPlaying) {
        StopSound();
        m_bSoundPlaying = false;
    }
    // The key frame at or before the target: with an interval of 30, frame 95 starts from 90,
    // passes over 91 to 94 and shows 95. Without an interval the way starts at frame 0.
    const uint64_t s = k == 0 ? 0 : (t / k) * k;
    PositionAtFrame(s);
    AdvanceFrames(0);
    if (t > s) {
        AdvanceFrames(t - s - 1);
    }
    return 0;
}

// Tells how many frames AdvanceFrames may pass over to catch up with the clock. With 300 frames in
// 10000 ms, 1050 ms elapsed means frame 31. Lossless movies skip nothing, since a difference frame
// needs the picture before it.
uint64_t MGLMovieFilePlayer::GetSkippableFrames(uint64_t nElapsed) {
    const uint64_t nTotal = m_file.m_header.m_nTotalTime;
    const uint64_t nTarget = nTotal == 0 ? 0 : (m_file.m_header.m_nFrameCount * nElapsed) / nTotal;
    if (nTarget <= m_nCurrentFrame || IsLossless()) {
        return 0;
    }
    const uint64_t d = nTarget - m_nCurrentFrame;
    // Only the bidirectional frames waiting before the next reference are skipped. With frame 0 on
    // show and two waiting, a target of 3 or more gives 2, which leads to frame 3; a target of 1
    // gives 0, which shows frame 1.
    const uint64_t p = m_nReorder < 0 ? 0 : uint64_t(m_nReorder);
    if (d == p) {
        return p;
    }
    return d < p ? d - 1 : p;
}

MGLImageObject* MGLMovieFilePlayer::GetDisplayedImage() {
    // Filtered copies come before the plain slots. Slot 0 is left out here because the loop below
    // returns it first if it exists; that loop also serves lossless movies, which have no other
    // slot.
    for (uint32_t i : {4u, 3u, 2u, 1u}) {
        if (m_images[i] != nullptr && m_slotFrames[i] == m_nCurrentFrame) {
            return m_images[i];
        }
    }
    for (MGLImageObject* pImage : m_images) {
        if (pImage != nullptr) {
            return pImage;
        }
    }
    return nullptr;
}

// Delivers the sound from nFrame up to the reader's present place, which was read ahead while the
// sound was off. Later blocks come through ReadNextRecord as usual.
void MGLMovieFilePlayer::ReplaySoundFrom(uint64_t nFrame) {
    if (!m_bOpen || !m_bSoundOpen || !m_bSoundPlaying) {
        return;
    }
    const uint64_t nFrames = m_file.m_header.m_nFrameCount;
    // Frame to milliseconds to samples: frame 30 of 300 in 10000 ms is 1000 ms, which at 44100 Hz
    // is sample 44100.
    const uint64_t nTime = nFrames == 0 ? 0 : nFrame * m_file.m_header.m_nTotalTime / nFrames;
    const uint64_t s = nTime * m_file.m_soundInfo.m_nFrequency / 1000;
    auto it =
        std::upper_bound(m_soundIndex.begin(), m_soundIndex.end(), s,
                         [](uint64_t n, const SoundEntry& e) { return n < e.nSoundPosition; });
    // No known key block starts at or before that sample, so there is no place to begin decoding.
    if (it == m_soundIndex.begin()) {
        return;
    }
    // A copy, because AddSoundEntry below may insert into the vector and make the iterator
    // invalid.
    const SoundEntry entry = *(it - 1);
    const uint64_t P = m_file.GetPosition();
    // Needed only if the stream ends early. Otherwise m_nSoundPosition gets back to its old value
    // by counting the same blocks again, and m_nFrameCounter is not touched, as the walk counts
    // frames in a local variable.
    const uint64_t nSavedCounter = m_nFrameCounter, nSavedSound = m_nSoundPosition;
    m_nSoundPosition = entry.nSoundPosition;
    uint64_t nFrameCounter = entry.nFrameCounter;
    m_file.Seek(int64_t(entry.nFilePosition), SSystem::SFILE_SEEK_BEGIN);
    const uint32_t nKeyInterval = m_file.m_header.m_nKeyFrameInterval;
    const MGL_SOUND_INFO& si = m_file.m_soundInfo;
    const uint64_t nFrameBytes = uint64_t(si.m_nBitsPerSample) * si.m_nChannels / 8;
    while (m_file.GetPosition() < P) {
        const uint64_t nPosition = m_file.GetPosition();
        if (m_file.DescendChunk(nullptr) != 0) {
            // The stream ended before the reader's place: back where it stood,
            // with its frame counter and sound position.
            m_file.Seek(int64_t(P), SSystem::SFILE_SEEK_BEGIN);
            m_nFrameCounter = nSavedCounter;
            m_nSoundPosition = nSavedSound;
            return;
        }
        const SChunkFile::CHUNK_RECORD* pRecord = m_file.GetCurrentRecord();
        if (TagIs(pRecord->m_tag, "SoundStm")) {
            MGL_SOUND_PACKET packet{};
            if (ReadSoundHeader(&packet)) {
                if (packet.m_nFlags & MGL_SOUND_PACKET_KEY) {
                    AddSoundEntry(m_nSoundPosition, nFrameCounter, nPosition);
                }
                const uint64_t nStart = m_nSoundPosition;
                const uint64_t nBytes = DecodeSoundBlock(packet);
                if (nBytes != 0 && nStart + packet.m_nSamples > s) {
                    // Blocks are decoded from the key block on, and what lies before s is cut off
                    // afterwards. In 16-bit stereo, a block of 1024 samples from 44032 with s at
                    // 44100 loses 68 x 4 = 272 of its 4096 bytes.
                    const uint64_t nSkip = nStart < s ? (s - nStart) * nFrameBytes : 0;
                    if (nSkip < nBytes) {
                        OutputSound(m_sound.data() + nSkip, uint32_t(nBytes - nSkip));
                    }
                }
                m_nSoundPosition += packet.m_nSamples;
            }
        } else if (TagIs(pRecord->m_tag, "ImageFrm") || TagIs(pRecord->m_tag, "DiffeFrm")) {
            // The frame record is left before the entry is made, which must hold the place behind
            // it; the continue below keeps the loop's own AscendChunk from leaving the stream as
            // well.
            m_file.AscendChunk();
            ++nFrameCounter;
            if (nKeyInterval == 1 || (nKeyInterval != 0 && nFrameCounter % nKeyInterval == 0)) {
                AddKeyFrame(nFrameCounter, m_nSoundPosition, m_file.GetPosition());
            }
            continue;
        }
        m_file.AscendChunk();
    }
}

}  // namespace Orvix
