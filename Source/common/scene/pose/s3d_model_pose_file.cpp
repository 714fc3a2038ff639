// The binary pose file: a chunk file of type 0x03001300 whose five
// sections hold the meta information, the joints with their tracks, the
// morphings, the mesh selectors and the material selectors. A pose library
// stores each of its poses in the same chunk form inside a model file.
//
// Every count read from a file is multiplied in 64 bits, and an array whose
// declared bytes exceed its chunk's body is cut to the whole elements the
// body holds, so a short chunk never asks for more memory than the file.
#include <cstring>
#include <vector>

#include "common/scene/model/files/s3d_model_files.h"
#include "common/scene/pose/s3d_model_pose.h"
#include "common/system/s_chunk_file.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_system_info.h"

namespace MirelGL {

namespace {

// SavePoseStream stamps this type into the file header, and LoadPoseStream refuses a file whose
// header holds another value.
constexpr uint32_t kPoseFileType = 0x03001300;
constexpr const char* kPoseFileDescription = "ZavraQGX4 pose binary file";
constexpr uint32_t kPoseOpenForReading = 18;
constexpr uint32_t kPoseOpenForWriting = 133;
// The bytes ahead of the rest record: the name index at 0, the flags at 4 and nine doubles of a
// 3x3 matrix from 8 on, so 8 + 9 * 8 = 80.
constexpr uint32_t kPoseJointHeaderSize = 80;
// Fourteen doubles (112 bytes), the blend double (to 120), the flags (to 124), sixteen floats (to
// 188) and four bytes of padding make 192. The offsets in PoseFileStoreRest and PoseFileLoadRest
// must change together with this size.
constexpr uint32_t kPoseJointRecordSize = 192;
constexpr uint32_t kPoseJointDisabled = 0x1;
// When this flag is set, a 4-byte size stands between the joint header and the rest record.
// Without it the record has the fixed short length JointRest::kShortFormBytes.
constexpr uint32_t kPoseJointSized = 0x8000;

// Builds the number from its bytes, lowest first, so neither the byte order of the machine nor the
// alignment of p matters. The bytes are widened to uint32_t before the shift because a plain
// uint8_t would be promoted to a signed int, which p[3] << 24 can overflow. The bytes 00 13 00 03
// give 0x03001300.
uint32_t PoseFileLoadU32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The bits are copied with memcpy, since reading an integer through a float pointer would break
// the aliasing rules.
float PoseFileLoadF32(const uint8_t* p) {
    const uint32_t n = PoseFileLoadU32(p);
    float r;
    std::memcpy(&r, &n, 4);
    return r;
}

// The low word comes first, so the eight bytes are little-endian as a whole; PoseFileStoreF64
// splits the value the same way.
double PoseFileLoadF64(const uint8_t* p) {
    const uint64_t n = uint64_t{PoseFileLoadU32(p)} | (uint64_t{PoseFileLoadU32(p + 4)} << 32);
    double r;
    std::memcpy(&r, &n, 8);
    return r;
}

void PoseFileStoreU32(uint8_t* p, uint32_t n) {
    p[0] = static_cast<uint8_t>(n);
    p[1] = static_cast<uint8_t>(n >> 8);
    p[2] = static_cast<uint8_t>(n >> 16);
    p[3] = static_cast<uint8_t>(n >> 24);
}

void PoseFileStoreF32(uint8_t* p, float r) {
    uint32_t n;
    std::memcpy(&n, &r, 4);
    PoseFileStoreU32(p, n);
}

void PoseFileStoreF64(uint8_t* p, double r) {
    uint64_t n;
    std::memcpy(&n, &r, 8);
    PoseFileStoreU32(p, static_cast<uint32_t>(n));
    PoseFileStoreU32(p + 4, static_cast<uint32_t>(n >> 32));
}

// The 192-byte joint record, field by field; the padding is written as 0.
void PoseFileStoreRest(uint8_t* p, const S3DModelPose::JointRest& r) {
    // The order of this list is the file layout: rotation at 0, zoom at 32, offset at 56, bone
    // handle at 80 and z rotation at 104. PoseFileLoadRest holds the same list as pointers, and a
    // change of order in one of them alone would swap fields silently.
    const double reals[14] = {
        r.m_rotation.w,    r.m_rotation.x,    r.m_rotation.y,    r.m_rotation.z, r.m_zoom[0],
        r.m_zoom[1],       r.m_zoom[2],       r.m_offset[0],     r.m_offset[1],  r.m_offset[2],
        r.m_boneHandle[0], r.m_boneHandle[1], r.m_boneHandle[2], r.m_zRotation};
    for (int i = 0; i < 14; ++i) {
        PoseFileStoreF64(p + 8 * i, reals[i]);
    }
    PoseFileStoreF64(p + 112, r.m_physBlend);
    PoseFileStoreU32(p + 120, r.m_flags);
    // The matrix is stored as 4-byte floats, unlike the doubles before it, and starts at 124,
    // directly after the flags.
    for (int i = 0; i < 16; ++i) {
        PoseFileStoreF32(p + 124 + 4 * i, r.m_originalMatrix[i]);
    }
    PoseFileStoreU32(p + 188, 0);
}

// The inverse of PoseFileStoreRest. It reads bytes 0 to 187 of the record, so the caller must have
// filled them all, from the file or from defaults; the padding at 188 is ignored.
void PoseFileLoadRest(S3DModelPose::JointRest& r, const uint8_t* p) {
    double* const reals[14] = {
        &r.m_rotation.w,    &r.m_rotation.x,    &r.m_rotation.y,    &r.m_rotation.z, &r.m_zoom[0],
        &r.m_zoom[1],       &r.m_zoom[2],       &r.m_offset[0],     &r.m_offset[1],  &r.m_offset[2],
        &r.m_boneHandle[0], &r.m_boneHandle[1], &r.m_boneHandle[2], &r.m_zRotation};
    for (int i = 0; i < 14; ++i) {
        *reals[i] = PoseFileLoadF64(p + 8 * i);
    }
    r.m_physBlend = PoseFileLoadF64(p + 112);
    r.m_flags = PoseFileLoadU32(p + 120);
    for (int i = 0; i < 16; ++i) {
        r.m_originalMatrix[i] = PoseFileLoadF32(p + 124 + 4 * i);
    }
}

// The string at the index, or null.
const SSystem::SString* PoseFileString(const S3DStringList& list, uint64_t nIndex) {
    return nIndex < list.GetLength() ? list.GetAt(static_cast<uint32_t>(nIndex)) : nullptr;
}

// Gives 0 when the position is at or past the end; the plain unsigned difference would wrap to a
// huge number there, and the cut in PoseFileHeld would no longer limit anything.
uint64_t PoseFileBytesLeft(SSystem::SChunkFile* pFile) {
    const uint64_t nLength = pFile->GetLength();
    const uint64_t nPosition = pFile->GetPosition();
    return nPosition < nLength ? nLength - nPosition : 0;
}

// How many of nCount elements of nSize bytes the rest of the chunk holds
// whole.
uint32_t PoseFileHeld(SSystem::SChunkFile* pFile, uint64_t nCount, uint32_t nSize) {
    // The division drops a partial element at the end: with 100 bytes left and 24 bytes an
    // element, 4 are held, whatever larger count the file declares. nSize must not be 0.
    const uint64_t nHeld = PoseFileBytesLeft(pFile) / nSize;
    const uint64_t n = nCount < nHeld ? nCount : nHeld;
    // A second limit keeps the total byte count within 31 bits, so it fits the 32-bit size later
    // passed to Read. For 64-byte elements that is at most 0x7FFFFFFF / 64 = 33554431 elements.
    return n * nSize > 0x7FFFFFFFu ? 0x7FFFFFFFu / nSize : static_cast<uint32_t>(n);
}

// Reads nCount elements of nSize bytes, cut to the whole elements the rest
// of the chunk holds; the bytes of each element go to the callback. Returns
// the count read.
template <class Store>
uint32_t PoseFileReadElements(SSystem::SChunkFile* pFile, uint64_t nCount, uint32_t nSize,
                              Store store) {
    const uint32_t n = PoseFileHeld(pFile, nCount, nSize);
    if (n == 0) {
        return 0;
    }
    // The buffer outlives the call so that its memory is reused by later reads. There is one per
    // thread and per callback type, so a callback must not start another read with its own type,
    // and it must copy what it needs, as the bytes are overwritten by the next read.
    static thread_local std::vector<uint8_t> s_raw;
    s_raw.resize(static_cast<size_t>(n) * nSize);
    const uint32_t nRead = pFile->Read(s_raw.data(), static_cast<uint32_t>(s_raw.size()));
    // A read that falls short still delivers the elements that arrived whole; a torn last one is
    // dropped.
    const uint32_t nWhole = nRead / nSize;
    for (uint32_t k = 0; k < nWhole; ++k) {
        store(k, s_raw.data() + uint64_t{k} * nSize);
    }
    return nWhole;
}

// Finds and reads the section's string table; false when there is none.
bool PoseFileReadStrings(SSystem::SChunkFile* pFile, S3DStringList& strings) {
    if (pFile->DescendChunk("strings ") != 0) {
        return false;
    }
    s3dReadChunkStrings(strings, pFile);
    // Climbs back to the section's level, so that the caller's next DescendChunk finds the chunks
    // beside the string table and not something inside it.
    pFile->AscendChunk();
    return true;
}

// The first equal string (ordinal), or -1.
int32_t PoseFileFind(const S3DStringList& list, const SSystem::SString* pText) {
    // A null string is looked up as the empty string, which matches how the addNew helpers of the
    // writers store one.
    return s3dFindString(list, pText != nullptr ? pText->GetText() : u"");
}

// A writer that notes any chunk it cannot begin or write that falls short.
class PoseFileWriter {
public:
    explicit PoseFileWriter(SSystem::SChunkFile* pFile) : m_pFile(pFile) {}

    // End must be called after a true result and not after a false one, otherwise the nesting of
    // the chunks would be upset.
    bool Begin(const char* pszId) {
        if (m_pFile->DescendChunk(pszId) != 0) {
            m_bFailed = true;
            return false;
        }
        return true;
    }
    void End() {
        if (m_pFile->AscendChunk() != 0) {
            m_bFailed = true;
        }
    }
    // Writes in parts of at most 0x40000000 bytes, because the count handed to Write is a uint32_t
    // while n may be larger. A length of 0xA0000000 goes out as 0x40000000, 0x40000000 and
    // 0x20000000. The first short write sets the failure flag and drops the rest; a length of 0
    // writes nothing.
    void Bytes(const void* p, uint64_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        while (n != 0) {
            const uint32_t nPart = n > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(n);
            if (m_pFile->Write(b, nPart) != nPart) {
                m_bFailed = true;
                return;
            }
            b += nPart;
            n -= nPart;
        }
    }
    void Bytes(const std::vector<uint8_t>& bytes) { Bytes(bytes.data(), bytes.size()); }
    void Strings(const S3DStringList& list) {
        if (Begin("strings ")) {
            // A failed string table is noted, but the chunk is still closed below so that the
            // depth stays balanced.
            if (s3dWriteChunkStrings(m_pFile, list) != 0) {
                m_bFailed = true;
            }
            End();
        }
    }
    int Result() const { return m_bFailed ? 1 : 0; }

private:
    SSystem::SChunkFile* m_pFile;
    // Once set, the flag is not cleared again, so a section can go on writing after a failure and
    // report it once at the end through Result.
    bool m_bFailed = false;
};

// Grows the buffer by four bytes in file order; the variable-length records are built this way,
// without counting offsets by hand.
void PoseFileAppendU32(std::vector<uint8_t>& b, uint32_t n) {
    uint8_t bytes[4];
    PoseFileStoreU32(bytes, n);
    b.insert(b.end(), bytes, bytes + 4);
}

}  // namespace

// ------------------------------------------------------------ files

int S3DModelPose::LoadPoseFile(const char16_t* pwszPath) {
    if (pwszPath == nullptr) {
        return 1;
    }
    SSystem::SFileInterface* pFile = SSystem::vslOpenFile(pwszPath, kPoseOpenForReading);
    if (pFile == nullptr) {
        return 1;
    }
    // LoadPoseStream closes its chunk reader before it returns and leaves the stream itself to its
    // caller, so the file is deleted here, after a failed load as well as a good one.
    const int nResult = LoadPoseStream(pFile);
    delete pFile;
    return nResult;
}

int S3DModelPose::LoadPoseStream(SSystem::SFileInterface* pFile) {
    if (pFile == nullptr) {
        return 1;
    }
    SSystem::SChunkFile chunks;
    if (chunks.Open(pFile, false, 0, nullptr) != 0) {
        return 1;
    }
    // The type is checked before ReadPoseChunks, which begins by clearing the pose. A file of
    // another type therefore leaves the current pose as it was.
    if (chunks.GetFileHeader().m_nFileType != kPoseFileType) {
        chunks.Close();
        return 1;
    }
    int nResult = ReadPoseChunks(&chunks);
    // a chunk running past the end of the file (or of its parent) was cut:
    // the pose holds what was there, and the load says it is incomplete
    if (nResult == 0 && chunks.IsCutShort()) {
        vslDebugPrintf("pose load: a chunk runs past the end of the file\n");
        nResult = 1;
    }
    chunks.Close();
    return nResult;
}

int S3DModelPose::SavePoseFile(const char16_t* pwszPath) {
    if (pwszPath == nullptr) {
        return 1;
    }
    SSystem::SFileInterface* pFile = SSystem::vslOpenFile(pwszPath, kPoseOpenForWriting);
    if (pFile == nullptr) {
        return 1;
    }
    // As in loading, the stream function does not delete the file. The delete follows it in both
    // cases, when the chunk writer inside is already gone.
    const int nResult = SavePoseStream(pFile);
    delete pFile;
    return nResult;
}

int S3DModelPose::SavePoseStream(SSystem::SFileInterface* pFile) {
    if (pFile == nullptr) {
        return 1;
    }
    SSystem::SChunkFile::FILE_HEADER header;
    header.Initialize(kPoseFileType, kPoseFileDescription);
    SSystem::SChunkFile chunks;
    if (chunks.Open(pFile, false, SSystem::SFileDomainInterface::modeWrite, &header) != 0) {
        return 1;
    }
    int nResult = WritePoseChunks(&chunks);
    // Closing is part of the save: if it fails, the result is a failure even when the sections
    // were written without one. It is called after a failed write too.
    if (chunks.Close() != 0) {
        nResult = 1;
    }
    return nResult;
}

// ------------------------------------------------------------ reading

int S3DModelPose::ReadPoseChunks(SSystem::SChunkFile* pFile) {
    if (pFile == nullptr) {
        return 1;
    }
    // The pose is emptied first, so a section absent from the file leaves its part cleared and
    // does not keep data from an earlier load. After a failed load the pose holds whatever was
    // read up to then.
    ClearPose();
    // The depth on entry is the level of the sections' parent. It is not assumed to be the top,
    // since a pose may sit inside a model file.
    const uint32_t nDepth = pFile->GetDepth();
    while (pFile->DescendChunk(nullptr) == 0) {
        const uint8_t* tag = pFile->GetCurrentRecord()->m_tag;
        int nResult;
        if (SSystem::SChunkFile::MatchChunkId(tag, "metainfo")) {
            nResult = ReadMetaInfo(pFile);
        } else if (SSystem::SChunkFile::MatchChunkId(tag, "pose    ")) {
            nResult = ReadJoints(pFile);
        } else if (SSystem::SChunkFile::MatchChunkId(tag, "morphing")) {
            nResult = ReadMorphings(pFile);
        } else if (SSystem::SChunkFile::MatchChunkId(tag, "mesh_sel")) {
            nResult = ReadMeshSelectors(pFile);
        } else if (SSystem::SChunkFile::MatchChunkId(tag, "material")) {
            nResult = ReadMaterialSelectors(pFile);
        } else {
            nResult = ReadOtherChunk(pFile);
        }
        // A section reader may return with chunks still open, for example on an early failure.
        // Climbing back to the entry depth here lets the next DescendChunk look for the next
        // section and hands the file back to the caller at the level it came with.
        while (pFile->GetDepth() > nDepth) {
            pFile->AscendChunk();
        }
        // The first section that fails ends the load; sections read before it stay in the pose.
        if (nResult != 0) {
            return nResult;
        }
    }
    return 0;
}

int S3DModelPose::ReadMetaInfo(SSystem::SChunkFile* pFile) {
    uint8_t bytes[12];
    // The buffer starts with the current values, so fields that a short chunk lacks keep them. If
    // 8 bytes are read, the reserved word and the duration come from the file and the frame ratio
    // stays, and the function still returns 1.
    PoseFileStoreU32(bytes, m_metaInfo.m_reserved);
    PoseFileStoreU32(bytes + 4, m_metaInfo.m_duration);
    PoseFileStoreU32(bytes + 8, m_metaInfo.m_frameRatio);
    const uint32_t nRead = pFile->Read(bytes, sizeof(bytes));
    m_metaInfo.m_reserved = PoseFileLoadU32(bytes);
    m_metaInfo.m_duration = PoseFileLoadU32(bytes + 4);
    m_metaInfo.m_frameRatio = PoseFileLoadU32(bytes + 8);
    return nRead < sizeof(bytes) ? 1 : 0;
}

int S3DModelPose::ReadJoints(SSystem::SChunkFile* pFile) {
    S3DStringList strings;
    // Names are stored as indices into this table, so a section without one cannot be read. The
    // check comes before the joint list is emptied.
    if (!PoseFileReadStrings(pFile, strings)) {
        return 1;
    }
    // The link to a bound model is dropped before the joints are replaced; the other section
    // readers do the same for their lists.
    m_boundModel = nullptr;
    m_joints.RemoveAll();
    while (pFile->DescendChunk(nullptr) == 0) {
        if (!SSystem::SChunkFile::MatchChunkId(pFile->GetCurrentRecord()->m_tag, "joint   ")) {
            pFile->AscendChunk();
            continue;
        }
        // Zeroed, so a short header yields index 0 and clear flags in place of stray stack bytes.
        // Of the 80 bytes just the first 8 are used; the matrix behind them is passed over, as the
        // rotation comes from the quaternion in the rest record.
        uint8_t header[kPoseJointHeaderSize] = {};
        pFile->Read(header, sizeof(header));
        const SSystem::SString* pName = PoseFileString(strings, PoseFileLoadU32(header));
        // An index outside the string table leaves the joint without a name, and it is skipped
        // together with its tracks.
        if (pName == nullptr) {
            pFile->AscendChunk();
            continue;
        }
        const uint32_t nFlags = PoseFileLoadU32(header + 4);
        JointRest rest;
        uint8_t record[kPoseJointRecordSize];
        // The record is first filled from a default JointRest. Bytes the file does not supply, in
        // a short form or a short read, then decode to the defaults.
        PoseFileStoreRest(record, rest);
        if ((nFlags & kPoseJointSized) != 0) {
            uint8_t size[4] = {};
            pFile->Read(size, sizeof(size));
            const uint32_t nSize = PoseFileLoadU32(size);
            // Reads no more than this layout knows, whatever size the file gives. A size of 128
            // fills the doubles, the flags and the first matrix float and leaves the other fifteen
            // at their defaults.
            pFile->Read(record, nSize < kPoseJointRecordSize ? nSize : kPoseJointRecordSize);
            if (nSize > kPoseJointRecordSize) {
                // A longer record has its surplus skipped, so that the position stands at the
                // joint's track chunks: a size of 200 reads 192 bytes and seeks past 8.
                pFile->Seek(nSize - kPoseJointRecordSize, SSystem::SFILE_SEEK_CURRENT);
            }
        } else {
            pFile->Read(record, JointRest::kShortFormBytes);
        }
        PoseFileLoadRest(rest, record);
        auto* pJoint = new Joint();
        pJoint->m_rest = rest;
        pJoint->m_disabled = (nFlags & kPoseJointDisabled) != 0;
        // The pointer AddJoint returns replaces the one passed in and may be null, in which case
        // the loop below steps over the track chunks without reading them.
        pJoint = AddJoint(pName->GetText(), pJoint);
        while (pFile->DescendChunk(nullptr) == 0) {
            uint8_t track[8];
            const uint8_t* tag = pFile->GetCurrentRecord()->m_tag;
            // A track starts with two words, of which the second is the frame count; the first is
            // not used. A chunk too short for both is left without touching the joint's tracks.
            if (pJoint == nullptr || pFile->Read(track, sizeof(track)) != sizeof(track)) {
                pFile->AscendChunk();
                continue;
            }
            const uint64_t nFrames = PoseFileLoadU32(track + 4);
            if (SSystem::SChunkFile::MatchChunkId(tag, "animat44")) {
                auto& t = pJoint->m_matrixTrack;
                // Emptying the track first makes a second chunk of the same kind replace the
                // earlier one and not append to it.
                t.SetCount(0);
                // The memory is reserved from what the chunk holds and not from the count it
                // declares. A claim of 1000 frames with 640 bytes left gives 10 frames, or 160
                // floats.
                t.Reserve(PoseFileHeld(pFile, nFrames, 64) * 16);
                PoseFileReadElements(pFile, nFrames, 64, [&t](uint32_t, const uint8_t* p) {
                    for (int i = 0; i < 16; ++i) {
                        t.AddElement(PoseFileLoadF32(p + 4 * i));
                    }
                });
            } else if (SSystem::SChunkFile::MatchChunkId(tag, "anirotqt")) {
                auto& t = pJoint->m_rotationTrack;
                t.SetCount(0);
                t.Reserve(PoseFileHeld(pFile, nFrames, 32));
                PoseFileReadElements(pFile, nFrames, 32, [&t](uint32_t, const uint8_t* p) {
                    // A frame is four doubles in the order w, x, y, z, the order WriteJoints
                    // stores them in.
                    t.AddElement(S3DQuaternion(PoseFileLoadF64(p), PoseFileLoadF64(p + 8),
                                               PoseFileLoadF64(p + 16), PoseFileLoadF64(p + 24)));
                });
            } else if (SSystem::SChunkFile::MatchChunkId(tag, "anitvec3") ||
                       SSystem::SChunkFile::MatchChunkId(tag, "anizoom3")) {
                // Offsets and zooms share the same frame of three doubles, so the tag decides just
                // which track is filled.
                auto& t = SSystem::SChunkFile::MatchChunkId(tag, "anitvec3") ? pJoint->m_offsetTrack
                                                                             : pJoint->m_zoomTrack;
                t.SetCount(0);
                t.Reserve(PoseFileHeld(pFile, nFrames, 24));
                PoseFileReadElements(pFile, nFrames, 24, [&t](uint32_t, const uint8_t* p) {
                    t.AddElement(S3DVector(PoseFileLoadF64(p), PoseFileLoadF64(p + 8),
                                           PoseFileLoadF64(p + 16)));
                });
            } else if (SSystem::SChunkFile::MatchChunkId(tag, "aniphybl")) {
                auto& t = pJoint->m_physBlendTrack;
                t.SetCount(0);
                t.Reserve(PoseFileHeld(pFile, nFrames, 4));
                // The blend frames are 4-byte floats, although the blend value in the rest record
                // is a double.
                PoseFileReadElements(pFile, nFrames, 4, [&t](uint32_t, const uint8_t* p) {
                    t.AddElement(PoseFileLoadF32(p));
                });
            }
            pFile->AscendChunk();
        }
        pFile->AscendChunk();
    }
    return 0;
}

int S3DModelPose::ReadMorphings(SSystem::SChunkFile* pFile) {
    S3DStringList strings;
    if (!PoseFileReadStrings(pFile, strings)) {
        return 1;
    }
    m_boundModel = nullptr;
    m_morphings.RemoveAll();
    while (pFile->DescendChunk(nullptr) == 0) {
        if (!SSystem::SChunkFile::MatchChunkId(pFile->GetCurrentRecord()->m_tag, "target  ")) {
            pFile->AscendChunk();
            continue;
        }
        // Four words: the name index, the target index, the flags with bit 0 for disabled, and one
        // that is not used.
        uint8_t header[16] = {};
        pFile->Read(header, sizeof(header));
        const SSystem::SString* pName = PoseFileString(strings, PoseFileLoadU32(header));
        const SSystem::SString* pTarget = PoseFileString(strings, PoseFileLoadU32(header + 4));
        // Both indices must lie in the string table; a morphing that lacks either its name or its
        // target is skipped whole.
        if (pName == nullptr || pTarget == nullptr) {
            pFile->AscendChunk();
            continue;
        }
        auto* pMorphing = new Morphing();
        pMorphing->m_target.AssignText(pTarget->GetText(), -1);
        pMorphing->m_disabled = (PoseFileLoadU32(header + 8) & 1) != 0;
        pMorphing = AddMorphing(pName->GetText(), pMorphing);
        while (pFile->DescendChunk(nullptr) == 0) {
            const uint8_t* tag = pFile->GetCurrentRecord()->m_tag;
            if (pMorphing != nullptr && SSystem::SChunkFile::MatchChunkId(tag, "trgtmesh")) {
                uint8_t count[4];
                if (pFile->Read(count, sizeof(count)) == sizeof(count)) {
                    auto& entries = pMorphing->m_entries;
                    PoseFileReadElements(
                        pFile, PoseFileLoadU32(count), 4, [&](uint32_t, const uint8_t* p) {
                            // An index outside the table becomes an empty string and is not
                            // dropped, so the later entries keep their positions and the entry
                            // count still matches the weights.
                            const SSystem::SString* pEntry =
                                PoseFileString(strings, PoseFileLoadU32(p));
                            entries.Add(
                                new SSystem::SString(pEntry != nullptr ? pEntry->GetText() : u""));
                        });
                }
            } else if (pMorphing != nullptr && SSystem::SChunkFile::MatchChunkId(tag, "animesh ")) {
                uint8_t frames[8];
                if (pFile->Read(frames, sizeof(frames)) == sizeof(frames)) {
                    // The file stores the number of frames, and the weights are frames times
                    // entries: 3 entries and 20 frames give 60 floats. The entries must therefore
                    // have been read already, which is why trgtmesh has to stand before animesh;
                    // with no entries the product is 0 and no weights are read.
                    const uint64_t nWeights =
                        uint64_t{pMorphing->m_entries.GetLength()} * PoseFileLoadU32(frames + 4);
                    auto& weights = pMorphing->m_weights;
                    weights.SetCount(0);
                    weights.Reserve(PoseFileHeld(pFile, nWeights, 4));
                    PoseFileReadElements(pFile, nWeights, 4,
                                         [&weights](uint32_t, const uint8_t* p) {
                                             weights.AddElement(PoseFileLoadF32(p));
                                         });
                }
            }
            pFile->AscendChunk();
        }
        pFile->AscendChunk();
    }
    return 0;
}

int S3DModelPose::ReadMeshSelectors(SSystem::SChunkFile* pFile) {
    S3DStringList strings;
    if (!PoseFileReadStrings(pFile, strings)) {
        return 1;
    }
    m_boundModel = nullptr;
    m_meshSelectors.RemoveAll();
    while (pFile->DescendChunk(nullptr) == 0) {
        if (!SSystem::SChunkFile::MatchChunkId(pFile->GetCurrentRecord()->m_tag, "mesh_swt")) {
            pFile->AscendChunk();
            continue;
        }
        uint8_t header[16] = {};
        pFile->Read(header, sizeof(header));
        const SSystem::SString* pName = PoseFileString(strings, PoseFileLoadU32(header));
        if (pName != nullptr) {
            const uint32_t nFlags = PoseFileLoadU32(header + 4);
            auto* pSelector = new MeshSelector();
            // Bit 0x80 means disabled and bit 0x1 visible, so 0x81 is a selector that is visible
            // but disabled.
            pSelector->m_disabled = (nFlags & 0x80) != 0;
            pSelector->m_visible = (nFlags & 0x1) != 0;
            auto& sequence = pSelector->m_sequence;
            // The sequence has one byte per element and follows the 16-byte header directly. It is
            // filled before AddMeshSelector is called, so the pointer is not needed afterwards.
            PoseFileReadElements(
                pFile, PoseFileLoadU32(header + 8), 1,
                [&sequence](uint32_t, const uint8_t* p) { sequence.AddElement(*p); });
            AddMeshSelector(pName->GetText(), pSelector);
        }
        pFile->AscendChunk();
    }
    return 0;
}

int S3DModelPose::ReadMaterialSelectors(SSystem::SChunkFile* pFile) {
    S3DStringList strings;
    if (!PoseFileReadStrings(pFile, strings)) {
        return 1;
    }
    m_boundModel = nullptr;
    m_materialSelectors.RemoveAll();
    while (pFile->DescendChunk(nullptr) == 0) {
        if (!SSystem::SChunkFile::MatchChunkId(pFile->GetCurrentRecord()->m_tag, "mtrl_swt")) {
            pFile->AscendChunk();
            continue;
        }
        uint8_t header[20] = {};
        pFile->Read(header, sizeof(header));
        // Here the name index is the second word and the flags are the first, the reverse of the
        // joint and mesh selector headers. The material count and the sequence length follow at 8
        // and 12.
        const SSystem::SString* pName = PoseFileString(strings, PoseFileLoadU32(header + 4));
        if (pName != nullptr) {
            auto* pSelector = new MaterialSelector();
            pSelector->m_disabled = (PoseFileLoadU32(header) & 0x80) != 0;
            auto& names = pSelector->m_materialNames;
            const uint64_t nMaterials = PoseFileLoadU32(header + 8);
            const uint32_t nRead =
                PoseFileReadElements(pFile, nMaterials, 4, [&](uint32_t, const uint8_t* p) {
                    const SSystem::SString* pMaterial = PoseFileString(strings, PoseFileLoadU32(p));
                    // As with the morphing entries, an unknown index adds an empty name, so that
                    // the positions in the list stay as they are in the file.
                    names.Add(
                        new SSystem::SString(pMaterial != nullptr ? pMaterial->GetText() : u""));
                });
            auto& sequence = pSelector->m_sequence;
            // The sequence starts right after the last name, so it is read only if every declared
            // name was. With 5 names declared and 12 bytes left, 3 names are read and the sequence
            // stays empty, since the bytes at the position would not be sequence data.
            if (nRead == nMaterials) {
                PoseFileReadElements(pFile, PoseFileLoadU32(header + 12), 4,
                                     [&sequence](uint32_t, const uint8_t* p) {
                                         sequence.AddElement(PoseFileLoadU32(p));
                                     });
            }
            AddMaterialSelector(pName->GetText(), pSelector);
        }
        pFile->AscendChunk();
    }
    return 0;
}

// Reports success without reading, so an unknown section is passed over: ReadPoseChunks climbs out
// of the chunk and goes on.
int S3DModelPose::ReadOtherChunk(SSystem::SChunkFile*) {
    return 0;
}

// ------------------------------------------------------------ writing

int S3DModelPose::WritePoseChunks(SSystem::SChunkFile* pFile) {
    if (pFile == nullptr) {
        return 1;
    }
    using Writer = int (S3DModelPose::*)(SSystem::SChunkFile*);
    // Sections are written in this order, empty ones included. ReadPoseChunks picks its reader by
    // tag, so it does not depend on the order, but the ids here must match the ones it compares,
    // trailing spaces included.
    static const struct {
        const char* m_pszId;
        Writer m_pfn;
    } s_sections[] = {
        {"metainfo", &S3DModelPose::WriteMetaInfo},
        {"pose    ", &S3DModelPose::WriteJoints},
        {"morphing", &S3DModelPose::WriteMorphings},
        {"mesh_sel", &S3DModelPose::WriteMeshSelectors},
        {"material", &S3DModelPose::WriteMaterialSelectors},
    };
    for (const auto& section : s_sections) {
        if (pFile->DescendChunk(section.m_pszId) != 0) {
            return 1;
        }
        const int nResult = (this->*section.m_pfn)(pFile);
        // AscendChunk stands first in the condition so that the section is closed even if its
        // writer failed. Either failure ends the save.
        if (pFile->AscendChunk() != 0 || nResult != 0) {
            return 1;
        }
    }
    return 0;
}

int S3DModelPose::WriteMetaInfo(SSystem::SChunkFile* pFile) {
    uint8_t bytes[12];
    // The same three words in the same order as in ReadMetaInfo.
    PoseFileStoreU32(bytes, m_metaInfo.m_reserved);
    PoseFileStoreU32(bytes + 4, m_metaInfo.m_duration);
    PoseFileStoreU32(bytes + 8, m_metaInfo.m_frameRatio);
    return pFile->Write(bytes, sizeof(bytes)) == sizeof(bytes) ? 0 : 1;
}

int S3DModelPose::WriteJoints(SSystem::SChunkFile* pFile) {
    PoseFileWriter out(pFile);
    S3DStringList strings;
    for (uint32_t i = 0; i < m_joints.GetLength(); ++i) {
        // One string is added per joint, without merging equal names and also for a joint whose
        // value is null. String i thus belongs to joint i, and the loop below can store i itself
        // as the name index even when it skips joints.
        strings.Add(new SSystem::SString(m_joints.GetAt(i)->m_strName));
    }
    out.Strings(strings);
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < m_joints.GetLength(); ++i) {
        const Joint* pJoint = m_joints.GetAt(i)->m_value;
        if (pJoint == nullptr || !out.Begin("joint   ")) {
            continue;
        }
        const JointRest& rest = pJoint->m_rest;
        const double w = rest.m_rotation.w, x = rest.m_rotation.x, y = rest.m_rotation.y,
                     z = rest.m_rotation.z;
        // The rows of the 3x3 rotation matrix for the quaternion w, x, y, z, a true rotation if
        // its length is 1. The quaternion 1, 0, 0, 0 gives the identity; w = z = 0.7071 gives the
        // rows 0 -1 0, 1 0 0 and 0 0 1, a quarter turn about z. ReadJoints does not use it, so a
        // change here does not alter a reloaded pose.
        const double matrix[9] = {w * w + x * x - y * y - z * z, 2 * (x * y - w * z),
                                  2 * (x * z + w * y),           2 * (x * y + w * z),
                                  w * w - x * x + y * y - z * z, 2 * (y * z - w * x),
                                  2 * (x * z - w * y),           2 * (y * z + w * x),
                                  w * w - x * x - y * y + z * z};
        bytes.assign(kPoseJointHeaderSize + 4 + kPoseJointRecordSize, 0);
        PoseFileStoreU32(bytes.data(), i);
        // The sized form is written for each joint, which lets ReadJoints take in the full 192
        // bytes and not just the short form.
        PoseFileStoreU32(bytes.data() + 4,
                         kPoseJointSized | (pJoint->m_disabled ? kPoseJointDisabled : 0));
        for (int k = 0; k < 9; ++k) {
            PoseFileStoreF64(bytes.data() + 8 + 8 * k, matrix[k]);
        }
        PoseFileStoreU32(bytes.data() + kPoseJointHeaderSize, kPoseJointRecordSize);
        PoseFileStoreRest(bytes.data() + kPoseJointHeaderSize + 4, rest);
        out.Bytes(bytes);
        // Writes one track as a chunk nested in the joint's chunk; an empty track gets no chunk.
        // It reuses the buffer of the joint record, so that record must have been written out
        // before the first call.
        auto writeTrack = [&](const char* pszId, uint32_t nFrames, uint32_t nFrameSize,
                              auto store) {
            if (nFrames == 0 || !out.Begin(pszId)) {
                return;
            }
            // The fill with zeros also sets the unused first word. Thirty rotation frames take 8 +
            // 30 * 32 = 968 bytes.
            bytes.assign(8 + uint64_t{nFrames} * nFrameSize, 0);
            PoseFileStoreU32(bytes.data() + 4, nFrames);
            for (uint32_t f = 0; f < nFrames; ++f) {
                store(bytes.data() + 8 + uint64_t{f} * nFrameSize, f);
            }
            out.Bytes(bytes);
            out.End();
        };
        // The matrix track is a flat list of floats, 16 to a frame. The division rounds down, so
        // 40 floats are written as 2 frames and the last 8 are left out.
        writeTrack("animat44", pJoint->m_matrixTrack.GetLength() / 16, 64,
                   [pJoint](uint8_t* p, uint32_t f) {
                       for (uint32_t k = 0; k < 16; ++k) {
                           PoseFileStoreF32(p + 4 * k, pJoint->m_matrixTrack[16 * f + k]);
                       }
                   });
        writeTrack("anirotqt", pJoint->m_rotationTrack.GetLength(), 32,
                   [pJoint](uint8_t* p, uint32_t f) {
                       const S3DQuaternion& q = pJoint->m_rotationTrack[f];
                       PoseFileStoreF64(p, q.w);
                       PoseFileStoreF64(p + 8, q.x);
                       PoseFileStoreF64(p + 16, q.y);
                       PoseFileStoreF64(p + 24, q.z);
                   });
        writeTrack("anitvec3", pJoint->m_offsetTrack.GetLength(), 24,
                   [pJoint](uint8_t* p, uint32_t f) {
                       const S3DVector& v = pJoint->m_offsetTrack[f];
                       PoseFileStoreF64(p, v.x);
                       PoseFileStoreF64(p + 8, v.y);
                       PoseFileStoreF64(p + 16, v.z);
                   });
        writeTrack("anizoom3", pJoint->m_zoomTrack.GetLength(), 24,
                   [pJoint](uint8_t* p, uint32_t f) {
                       const S3DVector& v = pJoint->m_zoomTrack[f];
                       PoseFileStoreF64(p, v.x);
                       PoseFileStoreF64(p + 8, v.y);
                       PoseFileStoreF64(p + 16, v.z);
                   });
        writeTrack(
            "aniphybl", pJoint->m_physBlendTrack.GetLength(), 4,
            [pJoint](uint8_t* p, uint32_t f) { PoseFileStoreF32(p, pJoint->m_physBlendTrack[f]); });
        // The joint's chunk is closed after its tracks, because ReadJoints looks for them inside
        // it.
        out.End();
    }
    return out.Result();
}

int S3DModelPose::WriteMorphings(SSystem::SChunkFile* pFile) {
    PoseFileWriter out(pFile);
    S3DStringList strings;
    // Adds a text unless an equal one is there, so names shared by entries, targets and morphings
    // are stored once. Indices therefore do not follow the morphing order and are looked up again
    // with PoseFileFind below.
    auto addNew = [&strings](const SSystem::SString* pText) {
        if (PoseFileFind(strings, pText) < 0) {
            strings.Add(new SSystem::SString(pText != nullptr ? pText->GetText() : u""));
        }
    };
    for (uint32_t i = 0; i < m_morphings.GetLength(); ++i) {
        const auto* pEntry = m_morphings.GetAt(i);
        addNew(&pEntry->m_strName);
        if (const Morphing* pMorphing = pEntry->m_value) {
            addNew(&pMorphing->m_target);
            for (uint32_t k = 0; k < pMorphing->m_entries.GetLength(); ++k) {
                if (const SSystem::SString* pName = pMorphing->m_entries.GetAt(k)) {
                    addNew(pName);
                }
            }
        }
    }
    // The table must be complete before it goes out, hence the separate pass over the morphings
    // above: the reader needs it before the first target chunk.
    out.Strings(strings);
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < m_morphings.GetLength(); ++i) {
        const auto* pEntry = m_morphings.GetAt(i);
        const Morphing* pMorphing = pEntry->m_value;
        if (pMorphing == nullptr || !out.Begin("target  ")) {
            continue;
        }
        bytes.clear();
        // The lookup finds its string, because the first pass added the name and the target of
        // each morphing written here.
        PoseFileAppendU32(bytes, static_cast<uint32_t>(PoseFileFind(strings, &pEntry->m_strName)));
        PoseFileAppendU32(bytes,
                          static_cast<uint32_t>(PoseFileFind(strings, &pMorphing->m_target)));
        PoseFileAppendU32(bytes, pMorphing->m_disabled ? 1 : 0);
        PoseFileAppendU32(bytes, 0);
        out.Bytes(bytes);
        const uint32_t nEntries = pMorphing->m_entries.GetLength();
        // Written ahead of the weights, since ReadMorphings needs the number of entries to work
        // out how many weights there are.
        if (nEntries != 0 && out.Begin("trgtmesh")) {
            bytes.clear();
            PoseFileAppendU32(bytes, nEntries);
            for (uint32_t k = 0; k < nEntries; ++k) {
                const SSystem::SString* pName = pMorphing->m_entries.GetAt(k);
                PoseFileAppendU32(bytes, pName != nullptr
                                             ? static_cast<uint32_t>(PoseFileFind(strings, pName))
                                             : 0);
            }
            out.Bytes(bytes);
            out.End();
        }
        const uint32_t nWeights = pMorphing->m_weights.GetLength();
        if (nWeights != 0 && out.Begin("animesh ")) {
            bytes.assign(8 + uint64_t{nWeights} * 4, 0);
            // The inverse of the product in ReadMorphings: 60 weights over 3 entries are stored as
            // 20 frames. The test for no entries avoids a division by zero.
            PoseFileStoreU32(bytes.data() + 4, nEntries != 0 ? nWeights / nEntries : nWeights);
            for (uint32_t k = 0; k < nWeights; ++k) {
                PoseFileStoreF32(bytes.data() + 8 + 4 * uint64_t{k}, pMorphing->m_weights[k]);
            }
            out.Bytes(bytes);
            out.End();
        }
        out.End();
    }
    return out.Result();
}

int S3DModelPose::WriteMeshSelectors(SSystem::SChunkFile* pFile) {
    PoseFileWriter out(pFile);
    S3DStringList strings;
    for (uint32_t i = 0; i < m_meshSelectors.GetLength(); ++i) {
        // One string per selector, null values included, so that i serves as the name index below,
        // as in WriteJoints.
        strings.Add(new SSystem::SString(m_meshSelectors.GetAt(i)->m_strName));
    }
    out.Strings(strings);
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < m_meshSelectors.GetLength(); ++i) {
        const MeshSelector* pSelector = m_meshSelectors.GetAt(i)->m_value;
        if (pSelector == nullptr || !out.Begin("mesh_swt")) {
            continue;
        }
        const uint32_t nLength = pSelector->m_sequence.GetLength();
        bytes.clear();
        PoseFileAppendU32(bytes, i);
        PoseFileAppendU32(
            bytes, (pSelector->m_visible ? 0x1u : 0u) | (pSelector->m_disabled ? 0x80u : 0u));
        PoseFileAppendU32(bytes, nLength);
        PoseFileAppendU32(bytes, 0);
        // The sequence elements are single bytes and go out directly behind the four header words,
        // with no padding after them.
        bytes.insert(bytes.end(), pSelector->m_sequence.begin(), pSelector->m_sequence.end());
        out.Bytes(bytes);
        out.End();
    }
    return out.Result();
}

int S3DModelPose::WriteMaterialSelectors(SSystem::SChunkFile* pFile) {
    PoseFileWriter out(pFile);
    S3DStringList strings;
    // Names of selectors and materials share one table, and equal ones share one index, as in
    // WriteMorphings.
    auto addNew = [&strings](const SSystem::SString* pText) {
        if (PoseFileFind(strings, pText) < 0) {
            strings.Add(new SSystem::SString(pText != nullptr ? pText->GetText() : u""));
        }
    };
    for (uint32_t i = 0; i < m_materialSelectors.GetLength(); ++i) {
        const auto* pEntry = m_materialSelectors.GetAt(i);
        addNew(&pEntry->m_strName);
        if (const MaterialSelector* pSelector = pEntry->m_value) {
            for (uint32_t k = 0; k < pSelector->m_materialNames.GetLength(); ++k) {
                if (const SSystem::SString* pName = pSelector->m_materialNames.GetAt(k)) {
                    addNew(pName);
                }
            }
        }
    }
    out.Strings(strings);
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < m_materialSelectors.GetLength(); ++i) {
        const auto* pEntry = m_materialSelectors.GetAt(i);
        const MaterialSelector* pSelector = pEntry->m_value;
        if (pSelector == nullptr || !out.Begin("mtrl_swt")) {
            continue;
        }
        const uint32_t nMaterials = pSelector->m_materialNames.GetLength();
        const uint32_t nLength = pSelector->m_sequence.GetLength();
        bytes.clear();
        // The flags come before the name index here, which is the order ReadMaterialSelectors
        // expects.
        PoseFileAppendU32(bytes, pSelector->m_disabled ? 0x80u : 0u);
        PoseFileAppendU32(bytes, static_cast<uint32_t>(PoseFileFind(strings, &pEntry->m_strName)));
        PoseFileAppendU32(bytes, nMaterials);
        PoseFileAppendU32(bytes, nLength);
        PoseFileAppendU32(bytes, 0);
        // One index is written for each list position, a null name included, so the number of
        // indices equals the count in the header. The reader relies on that to find the start of
        // the sequence.
        for (uint32_t k = 0; k < nMaterials; ++k) {
            const SSystem::SString* pName = pSelector->m_materialNames.GetAt(k);
            PoseFileAppendU32(
                bytes, pName != nullptr ? static_cast<uint32_t>(PoseFileFind(strings, pName)) : 0);
        }
        // These elements take four bytes, unlike the mesh selectors' single bytes. Three materials
        // and a sequence of 10 make a chunk body of 20 + 12 + 40 = 72 bytes.
        for (uint32_t k = 0; k < nLength; ++k) {
            PoseFileAppendU32(bytes, pSelector->m_sequence[k]);
        }
        out.Bytes(bytes);
        out.End();
    }
    // Failures from the string table and from the selector chunks all arrive here; a selector
    // whose chunk could not be begun was skipped, but the section still reports 1.
    return out.Result();
}

}  // namespace MirelGL
