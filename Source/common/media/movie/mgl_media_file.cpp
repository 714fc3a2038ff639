/*
 * Reads a movie file's header records into public members and leaves the reader inside the stream
 * record, where the frames and sound blocks lie. The load and store functions convert fixed-size
 * byte records field by field, so the host's byte order does not matter. Open walks the header's
 * records in the order they come and sets a bit in m_nFoundRecords for each known one it reads
 * fully. A user must test that bit before relying on a member, because Open clears the bits but
 * not the image, sound, preview or text members of an earlier file.
 */
#include "common/media/movie/mgl_media_file.h"

#include <cstring>
#include <vector>

#include "common/system/s_text_encoding.h"
#include "common/base/vsl_byte_order.h"

VSL_IMPLEMENT_DYNAMIC(Orvix::MGLMediaFile, "Orvix::MGLMediaFile", SSystem::SChunkFile)

namespace Orvix {

namespace {

// Lowest byte first: 0x00020100 is stored as 00 01 02 00.
void StoreU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace

void mglLoadImageInfo(MGL_IMAGE_INFO& info, const uint8_t b[68]) {
    info.m_nVersion = vslLoadLE32(b);
    info.m_nTransformation = vslLoadLE32(b + 4);
    info.m_nArchitecture = int32_t(vslLoadLE32(b + 8));
    info.m_nFormatType = vslLoadLE32(b + 12);
    info.m_nWidth = vslLoadLE32(b + 16);
    // The sign survives the unsigned load: a top-down height of -480 is stored as 0xFFFFFE20 and
    // comes back as -480.
    info.m_nHeight = int32_t(vslLoadLE32(b + 20));
    info.m_nBitsPerPixel = vslLoadLE32(b + 24);
    info.m_nClippedPixel = vslLoadLE32(b + 28);
    info.m_nSampling = vslLoadLE32(b + 32);
    std::memcpy(info.m_quantisation, b + 36, 8);
    info.m_nAllottedBlockSize = vslLoadLE32(b + 44);
    info.m_nBlockAreaSize = vslLoadLE32(b + 48);
    info.m_nBlockSize = vslLoadLE32(b + 52);
    for (int i = 0; i < 3; ++i) {
        info.m_nReserved[i] = vslLoadLE32(b + 56 + 4 * i);
    }
}

void mglStoreImageInfo(const MGL_IMAGE_INFO& info, uint8_t b[68]) {
    StoreU32(b, info.m_nVersion);
    StoreU32(b + 4, info.m_nTransformation);
    StoreU32(b + 8, uint32_t(info.m_nArchitecture));
    StoreU32(b + 12, info.m_nFormatType);
    StoreU32(b + 16, info.m_nWidth);
    StoreU32(b + 20, uint32_t(info.m_nHeight));
    StoreU32(b + 24, info.m_nBitsPerPixel);
    StoreU32(b + 28, info.m_nClippedPixel);
    StoreU32(b + 32, info.m_nSampling);
    std::memcpy(b + 36, info.m_quantisation, 8);
    StoreU32(b + 44, info.m_nAllottedBlockSize);
    StoreU32(b + 48, info.m_nBlockAreaSize);
    StoreU32(b + 52, info.m_nBlockSize);
    for (int i = 0; i < 3; ++i) {
        StoreU32(b + 56 + 4 * i, info.m_nReserved[i]);
    }
}

void mglLoadSoundInfo(MGL_SOUND_INFO& info, const uint8_t b[40]) {
    uint32_t v[10];
    for (int i = 0; i < 10; ++i) {
        v[i] = vslLoadLE32(b + 4 * i);
    }
    // The braces fill the structure in declaration order, so its fields must keep the order of the
    // stored words.
    info = MGL_SOUND_INFO{v[0], v[1], int32_t(v[2]), v[3], v[4], v[5], v[6], v[7], v[8], v[9]};
}

void mglStoreSoundInfo(const MGL_SOUND_INFO& info, uint8_t b[40]) {
    const uint32_t v[10] = {
        info.m_nVersion,       info.m_nTransformation, uint32_t(info.m_nArchitecture),
        info.m_nChannels,      info.m_nFrequency,      info.m_nReserved1,
        info.m_nSubbandDegree, info.m_nReserved2,      info.m_nLappedDegree,
        info.m_nBitsPerSample};
    for (int i = 0; i < 10; ++i) {
        StoreU32(b + 4 * i, v[i]);
    }
}

void mglLoadMediaFileHeader(MGL_MEDIA_FILE_HEADER& h, const uint8_t b[20]) {
    h.m_nVersion = vslLoadLE32(b);
    h.m_nContainedFlags = vslLoadLE32(b + 4);
    h.m_nKeyFrameInterval = vslLoadLE32(b + 8);
    h.m_nFrameCount = vslLoadLE32(b + 12);
    h.m_nTotalTime = vslLoadLE32(b + 16);
}

void mglStoreMediaFileHeader(const MGL_MEDIA_FILE_HEADER& h, uint8_t b[20]) {
    StoreU32(b, h.m_nVersion);
    StoreU32(b + 4, h.m_nContainedFlags);
    StoreU32(b + 8, h.m_nKeyFrameInterval);
    StoreU32(b + 12, h.m_nFrameCount);
    StoreU32(b + 16, h.m_nTotalTime);
}

// Read may deliver less than asked for, so it is repeated until n bytes are there or it gives 0. A
// count below n is how the callers notice a record that is too short.
uint32_t MGLMediaFile::ReadBody(void* pBuffer, uint32_t n) {
    uint8_t* p = static_cast<uint8_t*>(pBuffer);
    uint32_t nDone = 0;
    while (nDone < n) {
        uint32_t nGot = Read(p + nDone, n - nDone);
        if (nGot == 0) {
            break;
        }
        nDone += nGot;
    }
    return nDone;
}

// A body starting with FF FE is decoded as UTF-16, any other as UTF-8. For UTF-16 an odd last byte
// is dropped: 7 bytes present, 6 decoded.
void MGLMediaFile::ReadText(SSystem::SString& str) {
    // The chunk file has already cut the body at the bytes present.
    uint64_t nLength = GetLength();
    uint32_t n = nLength < kTextLimit ? uint32_t(nLength) : kTextLimit;
    std::vector<uint8_t> body(n);
    n = ReadBody(body.data(), n);
    if (n >= 2 && body[0] == 0xFF && body[1] == 0xFE) {
        SSystem::vslDecodeText(str, SSystem::encodingUTF16, body.data(), int(n & ~1u));
    } else {
        SSystem::vslDecodeText(str, SSystem::encodingUTF8, body.data(), int(n));
    }
}

int MGLMediaFile::Open(SSystem::SFileInterface* pFile, bool bOwned) {
    m_nFoundRecords = 0;
    m_palette.SetCount(0);
    m_sequence.SetCount(0);
    int nResult = SChunkFile::Open(pFile, bOwned, 0, nullptr);
    if (nResult != 0) {
        return nResult;
    }
    if ((nResult = DescendChunk("Header")) != 0 || (nResult = DescendChunk("FileHdr")) != 0) {
        return nResult;
    }
    uint8_t bytes[68];
    if (ReadBody(bytes, 20) != 20) {
        return 1;
    }
    mglLoadMediaFileHeader(m_header, bytes);
    // Leaves the file header record but stays inside "Header", so that the loop below meets the
    // records beside it.
    AscendChunk();
    m_nFoundRecords |= FOUND_FILE_HEADER;
    if (m_header.m_nVersion > kLatestVersion) {
        return 1;
    }
    while (DescendChunk(nullptr) == 0) {
        const uint8_t* tag = GetCurrentRecord()->m_tag;
        if (MatchChunkId(tag, "PrevwInf")) {
            // Read straight into the member: a short preview overwrites part of it and leaves the
            // bit clear. The image and sound records go through the local buffer, so a short one
            // leaves their members as they were.
            if (ReadBody(m_preview, 68) == 68) {
                m_nFoundRecords |= FOUND_PREVIEW;
            }
        } else if (MatchChunkId(tag, "ImageInf")) {
            if (ReadBody(bytes, 68) == 68) {
                mglLoadImageInfo(m_imageInfo, bytes);
                m_nFoundRecords |= FOUND_IMAGE_INFO;
            }
        } else if (MatchChunkId(tag, "SoundInf")) {
            if (ReadBody(bytes, 40) == 40) {
                mglLoadSoundInfo(m_soundInfo, bytes);
                m_nFoundRecords |= FOUND_SOUND_INFO;
            }
        } else if (MatchChunkId(tag, "cpyright")) {
            ReadText(m_strCopyright);
            m_nFoundRecords |= FOUND_COPYRIGHT;
        } else if (MatchChunkId(tag, "descript")) {
            ReadText(m_strDescription);
            m_nFoundRecords |= FOUND_DESCRIPTION;
        } else if (MatchChunkId(tag, "Sequence")) {
            // The whole 64-bit length, already cut at the bytes present.
            uint64_t nLength = GetLength();
            uint32_t nBytes = nLength < kSequenceLimit ? uint32_t(nLength) : kSequenceLimit;
            // A tail shorter than one entry is ignored: 20 bytes give 2 entries.
            uint32_t nEntries = nBytes / 8;
            m_sequence.SetCount(nEntries);
            // The array is written only when it really got the wanted size.
            if (m_sequence.GetLength() == nEntries) {
                std::vector<uint8_t> body(size_t(nEntries) * 8);
                uint32_t nRead = ReadBody(body.data(), nEntries * 8);
                for (uint32_t i = 0; i < nEntries; ++i) {
                    uint64_t v = 0;
                    // Built from the highest byte down: the bytes 01 02 and six zeros give 0x201.
                    for (int k = 7; k >= 0; --k) {
                        v = (v << 8) | body[size_t(i) * 8 + size_t(k)];
                    }
                    m_sequence[i] = v;
                }
                // After a short read the missing bytes count as zero in the entries, and the bit
                // stays clear.
                if (nRead == nEntries * 8) {
                    m_nFoundRecords |= FOUND_SEQUENCE;
                }
            }
        }
        // Pairs with the loop's descent for known and unknown records alike; it also passes over
        // what was not read of the body.
        AscendChunk();
    }
    AscendChunk();
    // One of the two is enough here, so a file with sound alone opens; a caller that needs
    // pictures must test the image bit itself.
    if ((m_nFoundRecords & (FOUND_IMAGE_INFO | FOUND_SOUND_INFO)) == 0) {
        return 1;
    }
    // The reader stays inside this record after success, and the users' positions and lengths are
    // those of the stream's body.
    return DescendChunk("Stream");
}

}  // namespace Orvix
