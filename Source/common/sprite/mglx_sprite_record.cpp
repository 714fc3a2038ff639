// The stored body of a sprite.
#include <cstdint>
#include <cstring>

#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_action.h"
#include "common/sprite/mglx_sprite_animator.h"
#include "common/sprite/mglx_sprite_buffer.h"

namespace MirelGL {

namespace {

// The fields end at byte 84; the last four bytes are written as zero and not read back.
constexpr uint32_t kRecordParameterBytes = 88;
// Eight floats take bytes 0 to 31 and six doubles bytes 32 to 79.
constexpr uint32_t kRecordPerspectiveBytes = 80;
// Entries of a list read from a stream whose length is unknown.
constexpr uint32_t kRecordMaxUnboundedEntries = 1u << 16;
// Vertices read in one step.
constexpr uint32_t kRecordVerticesPerRead = 4096;

// Stores the low byte first whatever the machine's own order: 0x12345678 becomes 78 56 34 12.
void RecordPut32(uint8_t* p, uint32_t n) {
    p[0] = static_cast<uint8_t>(n);
    p[1] = static_cast<uint8_t>(n >> 8);
    p[2] = static_cast<uint8_t>(n >> 16);
    p[3] = static_cast<uint8_t>(n >> 24);
}
uint32_t RecordGet32(const uint8_t* p) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void RecordPutReal(uint8_t* p, double v) {
    // The bit pattern is moved by memcpy, which keeps the value exact, and is stored as two words
    // with the low one first.
    uint64_t n;
    std::memcpy(&n, &v, 8);
    RecordPut32(p, static_cast<uint32_t>(n));
    RecordPut32(p + 4, static_cast<uint32_t>(n >> 32));
}
double RecordGetReal(const uint8_t* p) {
    // The high word has to be 64 bits wide before the shift, as shifting a 32-bit value by 32 is
    // undefined.
    const uint64_t n = RecordGet32(p) | static_cast<uint64_t>(RecordGet32(p + 4)) << 32;
    double v;
    std::memcpy(&v, &n, 8);
    return v;
}
void RecordPutFloat(uint8_t* p, float v) {
    // Same way as for doubles, with a single word.
    uint32_t n;
    std::memcpy(&n, &v, 4);
    RecordPut32(p, n);
}
float RecordGetFloat(const uint8_t* p) {
    const uint32_t n = RecordGet32(p);
    float v;
    std::memcpy(&v, &n, 4);
    return v;
}

// Places the fields at fixed offsets, which ReadParameterLayout repeats; a field moved here has to
// move there too.
void WriteParameterLayout(SSystem::SFileInterface* pFile, const MGLSprite::Parameter& param) {
    uint8_t ab[kRecordParameterBytes] = {};
    RecordPut32(ab + 0, param.nFlags);
    RecordPut32(ab + 4, param.nSpriteFlags);
    RecordPutReal(ab + 8, param.vDst.x);
    RecordPutReal(ab + 16, param.vDst.y);
    RecordPutReal(ab + 24, param.vDst.z);
    RecordPutReal(ab + 32, param.vCenter.x);
    RecordPutReal(ab + 40, param.vCenter.y);
    RecordPutReal(ab + 48, param.zAngle);
    RecordPutReal(ab + 56, param.xyCross);
    RecordPut32(ab + 64, static_cast<uint32_t>(param.nTransparency));
    RecordPut32(ab + 68, static_cast<uint32_t>(param.paramFilter));
    RecordPut32(ab + 72, static_cast<uint32_t>(param.paramFilter2));
    RecordPut32(ab + 76, param.rgbColorParam);
    // A count without a vertex pointer is stored as 0. Save writes vertex bytes under the same
    // condition, so the count and the bytes that follow agree.
    const int32_t nVertices =
        param.pVertices != nullptr && param.countVertex > 0 ? param.countVertex : 0;
    RecordPut32(ab + 80, static_cast<uint32_t>(nVertices));
    pFile->Write(ab, kRecordParameterBytes);
}

// Reads the layout over a record (the zoom and the vertex pointer are left
// alone); bytes that do not arrive read as zero.
void ReadParameterLayout(SSystem::SFileInterface* pFile, MGLSprite::Parameter& param) {
    uint8_t ab[kRecordParameterBytes] = {};
    pFile->Read(ab, kRecordParameterBytes);
    param.nFlags = RecordGet32(ab + 0);
    param.nSpriteFlags = RecordGet32(ab + 4);
    param.vDst =
        MGLRealVector{RecordGetReal(ab + 8), RecordGetReal(ab + 16), RecordGetReal(ab + 24)};
    param.vCenter = MGLRealPoint{RecordGetReal(ab + 32), RecordGetReal(ab + 40)};
    param.zAngle = RecordGetReal(ab + 48);
    param.xyCross = RecordGetReal(ab + 56);
    param.nTransparency = static_cast<int32_t>(RecordGet32(ab + 64));
    param.paramFilter = static_cast<int32_t>(RecordGet32(ab + 68));
    param.paramFilter2 = static_cast<int32_t>(RecordGet32(ab + 72));
    param.rgbColorParam = RecordGet32(ab + 76);
    // A stored count with its top bit set reads as negative and becomes 0, so later code can
    // convert it to unsigned.
    const int32_t nCount = static_cast<int32_t>(RecordGet32(ab + 80));
    param.countVertex = nCount > 0 ? nCount : 0;
}

// The bytes left in a stream, or -1 when it cannot tell.
int64_t RecordBytesLeft(SSystem::SFileInterface* pFile) {
    if (!pFile->IsSeekable()) {
        return -1;
    }
    const uint64_t nLength = pFile->GetLength();
    const uint64_t nPos = pFile->GetPosition();
    // A position past the end counts as nothing left; the unsigned subtraction would otherwise
    // wrap to a huge number.
    return nPos <= nLength ? static_cast<int64_t>(nLength - nPos) : 0;
}

// A stored count held to what the stream can hold (each entry at least
// nMinBytes long).
uint32_t RecordBoundCount(SSystem::SFileInterface* pFile, uint32_t nCount, uint32_t nMinBytes) {
    // With 100 bytes left and 8 per entry, a stored count of 1,000 becomes 12. A stream that
    // cannot tell its length allows 65,536 entries. nMinBytes must not be 0, as it divides.
    const int64_t nLeft = RecordBytesLeft(pFile);
    const uint64_t nMost =
        nLeft >= 0 ? static_cast<uint64_t>(nLeft) / nMinBytes : kRecordMaxUnboundedEntries;
    // The cast loses nothing: nMost is taken only when it is no larger than the 32-bit nCount.
    return nCount < nMost ? nCount : static_cast<uint32_t>(nMost);
}

// One record of a list. A record that cannot be made (an unknown class, a
// failed body) is passed over by its body length, so that the next entry
// is read from its own start.
MGLObject* ReadListRecord(SSystem::SFileInterface* pFile) {
    // The start is noted before ReadObject moves the stream, as the skipping below has to begin
    // again from there.
    const bool bSeekable = pFile->IsSeekable();
    const uint64_t nStart = bSeekable ? pFile->GetPosition() : 0;
    MGLObject* pObject = MGLObject::ReadObject(pFile);
    // A stream that cannot seek offers no way back, so a failed record there returns null with the
    // position left as it is.
    if (pObject != nullptr || !bSeekable) {
        return pObject;
    }
    pFile->Seek(static_cast<int64_t>(nStart), SSystem::SFILE_SEEK_BEGIN);
    uint32_t nName = 0;
    // A name length of 0 has neither name nor body to pass over, and the stream stays just behind
    // that word.
    if (!mglReadRecordWord(pFile, nName) || nName == 0) {
        return nullptr;
    }
    // Too long a name length is not used as a distance to skip.
    if (nName > MGLObject::kMaxClassNameLength) {
        return nullptr;
    }
    // The name length counts 16-bit characters, so a name of 14 takes 28 bytes.
    pFile->Seek(static_cast<int64_t>(nName) * 2, SSystem::SFILE_SEEK_CURRENT);
    uint32_t nLength = 0;
    // A body length with its top bit set is refused as negative, and the stream is not moved by
    // it.
    if (!mglReadRecordWord(pFile, nLength) || static_cast<int32_t>(nLength) < 0) {
        return nullptr;
    }
    pFile->Seek(static_cast<int64_t>(nLength), SSystem::SFILE_SEEK_CURRENT);
    return nullptr;
}

// Writes the count and then one record per index, the form that the list loops in Load expect. get
// maps an index to its object.
template <class T>
void WriteRecordList(SSystem::SFileInterface* pFile, uint32_t nCount, T get) {
    mglWriteRecordWord(pFile, nCount);
    for (uint32_t i = 0; i < nCount; ++i) {
        MGLObject::WriteObject(get(i), pFile);
    }
}

}  // namespace

// The order of the writes is the format, and Load reads in the same order, so a field added here
// needs its counterpart there. The lock is held throughout, so that the parts belong to one state
// of the sprite.
int MGLSprite::Save(SSystem::SFileInterface* pFile) {
    MGLSpriteLockScope recordLock(this, __LINE__);
    WriteParameterLayout(pFile, m_param);
    if (m_param.pVertices != nullptr && m_param.countVertex > 0) {
        // Vertices go out as they lie in memory, 8 bytes each, so three of them take 24 bytes.
        // Load reads them back in the same form.
        pFile->Write(m_param.pVertices, static_cast<uint32_t>(m_param.countVertex) * 8);
    }
    // The 64-bit flags are split into two words, low word first.
    mglWriteRecordWord(pFile, static_cast<uint32_t>(m_flags));
    mglWriteRecordWord(pFile, static_cast<uint32_t>(m_flags >> 32));
    mglWriteRecordWord(pFile, static_cast<uint32_t>(m_rectClickable.x));
    mglWriteRecordWord(pFile, static_cast<uint32_t>(m_rectClickable.y));
    mglWriteRecordWord(pFile, static_cast<uint32_t>(m_rectClickable.width));
    mglWriteRecordWord(pFile, static_cast<uint32_t>(m_rectClickable.height));
    mglWriteRecordWord(pFile, m_visible ? 1u : 0u);
    mglWriteRecordWord(pFile, static_cast<uint32_t>(m_priority));
    pFile->WriteString(m_id);
    WriteRecordList(pFile, m_filters.GetLength(),
                    [this](uint32_t i) { return m_filters.Get<MGLObject>(i); });
    WriteRecordList(pFile, m_timers.GetLength(),
                    [this](uint32_t i) { return m_timers.Get<MGLObject>(i); });
    WriteRecordList(pFile, m_actions.GetLength(),
                    [this](uint32_t i) { return static_cast<MGLObject*>(m_actions[i]); });
    // A drawer that is also one of the filters is stored as its index, so that loading gives one
    // object in both roles and not two. If it is filter 2, the word is 2 and no record follows.
    const int32_t iDrawer = m_drawer != nullptr ? m_filters.Find(m_drawer) : -1;
    mglWriteRecordWord(pFile, static_cast<uint32_t>(iDrawer));
    // A drawer outside the list, or none at all, is marked by the negative index and followed by a
    // record in this place.
    if (iDrawer < 0) {
        MGLObject::WriteObject(m_drawer, pFile);
    }
    // Only the layout is written for the base parameters. Their vertex count has no vertex bytes
    // behind it, and Load points them at the vertices read for m_param.
    WriteParameterLayout(pFile, m_paramBase);
    MGLObject::WriteObject(m_imager, pFile);
    // The word tells Load whether a buffer record follows; the perspective below is announced in
    // the same way.
    mglWriteRecordWord(pFile, m_buffer != nullptr ? 1u : 0u);
    if (m_buffer != nullptr) {
        MGLObject::WriteObject(m_buffer, pFile);
    }
    mglWriteRecordWord(pFile, m_perspective != nullptr ? 1u : 0u);
    if (m_perspective != nullptr) {
        uint8_t ab[kRecordPerspectiveBytes] = {};
        const Perspective& r = *m_perspective;
        // The order in these two tables is the stored order, and the pointer tables in Load must
        // list the same fields in the same order.
        const float af[8] = {r.xScreen, r.yScreen,   r.zScreen,   r.xScale,
                             r.yScale,  r.aParallax, r.bParallax, r.cParallax};
        for (uint32_t i = 0; i < 8; ++i) {
            RecordPutFloat(ab + 4 * i, af[i]);
        }
        const double ad[6] = {r.vEye.x, r.vEye.y, r.vEye.z, r.vTarget.x, r.vTarget.y, r.vTarget.z};
        for (uint32_t i = 0; i < 6; ++i) {
            RecordPutReal(ab + 32 + 8 * i, ad[i]);
        }
        pFile->Write(ab, kRecordPerspectiveBytes);
    }
    WriteRecordList(pFile, m_children.GetLength(),
                    [this](uint32_t i) { return m_children.Get<MGLObject>(i); });
    return 0;
}

// Reads the parts in the order Save wrote them. The lists, the ID, the drawer and the imager are
// replaced as they are read, while the parameters, flags, click rectangle, visibility and priority
// wait in temporaries until the buffer part is through. The result is 1 when the stream ends at
// the buffer or the perspective word.
int MGLSprite::Load(SSystem::SFileInterface* pFile) {
    MGLSpriteLockScope recordLock(this, __LINE__);
    // 1. The parameters and the vertices (held to what the stream holds).
    Parameter param;
    ReadParameterLayout(pFile, param);
    if (param.countVertex > 0) {
        const uint32_t nWanted =
            RecordBoundCount(pFile, static_cast<uint32_t>(param.countVertex), 8);
        SSystem::SArray<MGLVector2D> vertices;
        uint32_t nDone = 0;
        while (nDone < nWanted) {
            // Memory grows with the data that arrives, so a false count costs at most one step of
            // 32,768 bytes too much. 10,000 vertices are read as 4,096, 4,096 and 1,808.
            const uint32_t nStep =
                nWanted - nDone < kRecordVerticesPerRead ? nWanted - nDone : kRecordVerticesPerRead;
            vertices.SetCount(nDone + nStep);
            // A length other than the one asked for means that the array could not grow; reading
            // stops and the vertices read so far are kept.
            if (vertices.GetLength() != nDone + nStep) {
                break;
            }
            // The division counts whole vertices: 20 bytes give 2, and the odd 4 are dropped.
            const uint32_t nGot = pFile->Read(vertices.GetData() + nDone, nStep * 8) / 8;
            nDone += nGot;
            if (nGot != nStep) {
                break;
            }
        }
        // Cuts off the part of the last step that was not filled.
        vertices.SetCount(nDone);
        m_vertices = static_cast<SSystem::SArray<MGLVector2D>&&>(vertices);
        // The count follows what arrived, not what was stored, so that it matches the array behind
        // the pointer.
        param.countVertex = static_cast<int32_t>(m_vertices.GetLength());
    } else {
        m_vertices.SetCount(0);
    }
    // Taken from m_vertices after the hand-over, since the local array ends with its block.
    param.pVertices = param.countVertex > 0 ? m_vertices.GetData() : nullptr;
    // 2. The fixed fields into temporaries.
    uint32_t anFlags[2] = {};
    mglReadRecordWord(pFile, anFlags[0]);
    mglReadRecordWord(pFile, anFlags[1]);
    uint32_t anRect[4] = {};
    for (uint32_t& n : anRect) {
        mglReadRecordWord(pFile, n);
    }
    uint32_t nVisible = 1;
    mglReadRecordWord(pFile, nVisible);
    uint32_t nPriority = 0;
    mglReadRecordWord(pFile, nPriority);
    // 3. The ID.
    SSystem::SString strID;
    // A failed read keeps the present ID.
    if (pFile->ReadString(strID) == 0) {
        SetID(strID);
    }
    // 4. Filters, timers, actions.
    uint32_t nCount = 0;
    if (mglReadRecordWord(pFile, nCount)) {
        // Each record holds at least its name length, a word of 4 bytes, so 40 bytes left allow at
        // most 10 entries.
        nCount = RecordBoundCount(pFile, nCount, 4);
        m_filters.RemoveAll();
        for (uint32_t i = 0; i < nCount; ++i) {
            MGLSpriteFilter* pFilter =
                vslDynamicCastOrDelete<MGLSpriteFilter>(ReadListRecord(pFile));
            if (pFilter != nullptr) {
                m_filters.AddOwned(pFilter);
            } else {
                // An empty place keeps the later indices right, because the drawer may be stored
                // as an index into this list. If filter 1 cannot be made, index 2 still names the
                // third filter.
                m_filters.AddShared(nullptr);
            }
        }
    }
    if (mglReadRecordWord(pFile, nCount)) {
        nCount = RecordBoundCount(pFile, nCount, 4);
        m_timers.RemoveAll();
        for (uint32_t i = 0; i < nCount; ++i) {
            MGLSpriteTimer* pTimer = vslDynamicCastOrDelete<MGLSpriteTimer>(ReadListRecord(pFile));
            if (pTimer != nullptr) {
                m_timers.AddOwned(pTimer);
            } else {
                // Timers keep their places in the same way.
                m_timers.AddShared(nullptr);
            }
        }
    }
    if (mglReadRecordWord(pFile, nCount)) {
        nCount = RecordBoundCount(pFile, nCount, 4);
        // The action list holds plain pointers, so the old actions are deleted one by one before
        // the list is emptied.
        for (uint32_t i = 0; i < m_actions.GetLength(); ++i) {
            delete m_actions[i];
        }
        m_actions.SetCount(0);
        for (uint32_t i = 0; i < nCount; ++i) {
            Action* pAction = vslDynamicCastOrDelete<Action>(ReadListRecord(pFile));
            // Actions that cannot be made are left out with no empty place, as the record stores
            // no index into this list.
            if (pAction != nullptr) {
                m_actions.AddElement(pAction);
            }
        }
    }
    // 5. The drawer: a filter by its index, or a record of its own.
    uint32_t nDrawer = 0xFFFFFFFFu;
    mglReadRecordWord(pFile, nDrawer);
    // -1 announces a record of the drawer's own. Other negative values are huge as unsigned
    // numbers, fail the length test below and give no drawer.
    if (static_cast<int32_t>(nDrawer) == -1) {
        SetDrawer(vslDynamicCastOrDelete<MGLSpriteDrawer>(ReadListRecord(pFile)), true);
    } else if (nDrawer < m_filters.GetLength() &&
               m_filters.Get<MGLSpriteFilter>(nDrawer) != nullptr && m_filters.IsOwned(nDrawer)) {
        // The filter leaves the list's ownership as it is handed to SetDrawer, so that the two do
        // not both own it. Its entry must be an owned one for that, hence the test above.
        SetDrawer(vslDynamicCast<MGLSpriteDrawer>(m_filters.Disown(nDrawer)), true);
    } else {
        // An index that names no filter gives no drawer.
        SetDrawer(nullptr, false);
    }
    // 6. The base parameters.
    Parameter paramBase;
    ReadParameterLayout(pFile, paramBase);
    // The base parameters share the vertex array, so their count may not pass what was loaded: a
    // stored 6 becomes 4 when 4 vertices arrived.
    if (paramBase.countVertex > param.countVertex) {
        paramBase.countVertex = param.countVertex;
    }
    paramBase.pVertices = paramBase.countVertex > 0 ? m_vertices.GetData() : nullptr;
    // 7. The imager.
    SetImager(vslDynamicCastOrDelete<Imager>(ReadListRecord(pFile)));
    // 8. The buffer.
    uint32_t nBuffer = 0;
    // Ending here comes before the old buffer is released and before step 9 installs the
    // temporaries.
    if (!mglReadRecordWord(pFile, nBuffer)) {
        return 1;
    }
    ReleaseBuffer();
    if (nBuffer != 0) {
        Buffer* pBuffer = vslDynamicCastOrDelete<Buffer>(ReadListRecord(pFile));
        if (pBuffer != nullptr) {
            m_buffer = pBuffer;
            // The image references point at targets inside the buffer object, so they hold good
            // just as long as the buffer does.
            m_refImage.SetObject(&pBuffer->m_target);
            // Cleared first, so that a buffer without a second target does not leave the reference
            // on an earlier one.
            m_refImage2.SetTarget(nullptr);
            if (pBuffer->m_flagSecond) {
                m_refImage2.SetObject(&pBuffer->m_target2);
            }
        }
    }
    // 9. Install.
    m_dirty = 2;
    m_param = param;
    m_paramBase = paramBase;
    // Only the lowest bit counts: 1 and 3 are visible, 0 and 2 are not.
    m_visible = (nVisible & 1) != 0;
    // The high word is widened before the shift and joined to the low one, the reverse of the
    // split in Save.
    m_flags = anFlags[0] | static_cast<uint64_t>(anFlags[1]) << 32;
    // The casts bring back negative values: -5 was stored as 0xFFFFFFFB.
    m_rectClickable = MGLRect{static_cast<int32_t>(anRect[0]), static_cast<int32_t>(anRect[1]),
                              static_cast<int32_t>(anRect[2]), static_cast<int32_t>(anRect[3])};
    m_priority = static_cast<int32_t>(nPriority);
    // 10. The perspective record.
    uint32_t nPerspective = 0;
    // By now step 9 has installed its fields; the old perspective and the children stay as they
    // were.
    if (!mglReadRecordWord(pFile, nPerspective)) {
        return 1;
    }
    // The old record goes in either case, so a stored word of 0 leaves the sprite without a
    // perspective.
    delete m_perspective;
    m_perspective = nullptr;
    if (nPerspective != 0) {
        m_perspective = new Perspective();
        uint8_t ab[kRecordPerspectiveBytes];
        // A short read leaves the new record as it was constructed, with none of its fields taken
        // from the partial bytes.
        if (pFile->Read(ab, kRecordPerspectiveBytes) == kRecordPerspectiveBytes) {
            Perspective& r = *m_perspective;
            float* apf[8] = {&r.xScreen, &r.yScreen,   &r.zScreen,   &r.xScale,
                             &r.yScale,  &r.aParallax, &r.bParallax, &r.cParallax};
            for (uint32_t i = 0; i < 8; ++i) {
                *apf[i] = RecordGetFloat(ab + 4 * i);
            }
            double* apd[6] = {&r.vEye.x,    &r.vEye.y,    &r.vEye.z,
                              &r.vTarget.x, &r.vTarget.y, &r.vTarget.z};
            for (uint32_t i = 0; i < 6; ++i) {
                *apd[i] = RecordGetReal(ab + 32 + 8 * i);
            }
        }
    }
    // 11. The children.
    if (mglReadRecordWord(pFile, nCount)) {
        nCount = RecordBoundCount(pFile, nCount, 4);
        // The present children are removed only once the new count has been read.
        RemoveAllChildren();
        for (uint32_t i = 0; i < nCount; ++i) {
            MGLSprite* pChild = vslDynamicCastOrDelete<MGLSprite>(ReadListRecord(pFile));
            // Children that cannot be made are left out, so the list may be shorter than the
            // stored count.
            if (pChild != nullptr) {
                m_children.AddOwned(pChild);
            }
        }
        // The children were put straight into the list, so their parent references are set here,
        // after the list is complete.
        for (uint32_t i = 0; i < m_children.GetLength(); ++i) {
            if (MGLSprite* pChild = m_children.Get<MGLSprite>(i)) {
                pChild->m_refParent.SetObject(this);
            }
        }
    }
    // Also reached when the child count could not be read, in which case the earlier children are
    // still there.
    return 0;
}

}  // namespace MirelGL
