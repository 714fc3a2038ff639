// The saved body of a scene space: its layer words, its child spaces, items
// and timers and its custom shader as references through the thread's
// saving mapper, and its shader parameters.
#include <cstring>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_shader_program.h"
#include "common/scene/s3d_scene_item.h"
#include "common/scene/s3d_scene_space.h"

namespace MirelGL {

namespace {

// Writes a whole buffer; false when the stream takes less.
bool SpaceRecordWrite(SSystem::SFileInterface* pFile, const void* p, uint32_t nBytes) {
    return pFile->Write(p, nBytes) == nBytes;
}

// Writes a reference: the mapper's name of the object (empty for none).
// False when the stream takes less than it is given.
bool SpaceRecordWriteReference(SSystem::SFileInterface* pFile, MGLObjectSavingMapper* pMapper,
                               SSystem::SObject* pObject) {
    SSystem::SString strName;
    if (pObject != nullptr) {
        strName = pMapper->GetObjectName(pObject);
    }
    return pFile->WriteString(strName) == 0;
}

// Reads a reference and gives the object of that name (null for an empty
// name or a name the mapper does not know). False when the stream ends
// within it.
bool SpaceRecordReadReference(SSystem::SFileInterface* pFile, MGLObjectSavingMapper* pMapper,
                              VSLObject*& pObject) {
    pObject = nullptr;
    SSystem::SString strName;
    if (pFile->ReadString(strName) != 0) {
        return false;
    }
    if (!strName.IsEmpty()) {
        pObject = pMapper->GetObjectByName(strName);
    }
    return true;
}

// Element bytes of the saved parameter types (a texture element is 4
// bytes: an image pointer is written as 4 zero bytes).
uint32_t SpaceRecordElementBytes(uint32_t nType) {
    return nType < s3dShaderTypeCount ? kS3DShaderValueBytes[nType] : 0;
}

// Writes the data of a parameter: its 32-bit words little-endian, or 4
// zero bytes for each image of a texture parameter.
bool SpaceRecordWriteParameterData(SSystem::SFileInterface* pFile,
                                   const S3DShaderParameter& param) {
    const uint32_t nCount = param.GetCount();
    uint8_t abChunk[4096];
    if (param.GetType() == s3dShaderTexture) {
        std::memset(abChunk, 0, sizeof(abChunk));
        uint64_t nLeft = uint64_t(nCount) * 4;
        while (nLeft > 0) {
            const uint32_t n =
                nLeft < sizeof(abChunk) ? uint32_t(nLeft) : uint32_t(sizeof(abChunk));
            if (!SpaceRecordWrite(pFile, abChunk, n)) {
                return false;
            }
            nLeft -= n;
        }
        return true;
    }
    // Every other type is made of 32-bit ints and floats.
    const uint64_t nBytes = uint64_t(nCount) * SpaceRecordElementBytes(param.GetType());
    const auto* pData = static_cast<const uint8_t*>(param.GetData());
    for (uint64_t nDone = 0; nDone < nBytes;) {
        const uint32_t n =
            nBytes - nDone < sizeof(abChunk) ? uint32_t(nBytes - nDone) : uint32_t(sizeof(abChunk));
        for (uint32_t k = 0; k < n; k += 4) {
            uint32_t w;
            std::memcpy(&w, pData + nDone + k, 4);
            abChunk[k] = static_cast<uint8_t>(w);
            abChunk[k + 1] = static_cast<uint8_t>(w >> 8);
            abChunk[k + 2] = static_cast<uint8_t>(w >> 16);
            abChunk[k + 3] = static_cast<uint8_t>(w >> 24);
        }
        if (!SpaceRecordWrite(pFile, abChunk, n)) {
            return false;
        }
        nDone += n;
    }
    return true;
}

// Reads the bytes of a parameter's data into a buffer that grows with the
// data that arrives (a count never sizes it beforehand). False when the
// stream ends first.
bool SpaceRecordReadBytes(SSystem::SFileInterface* pFile, uint64_t nBytes,
                          std::vector<uint8_t>& data) {
    data.clear();
    constexpr uint64_t kStep = 65536;
    while (data.size() < nBytes) {
        const uint64_t nWant = nBytes - data.size() < kStep ? nBytes - data.size() : kStep;
        const size_t nOld = data.size();
        data.resize(nOld + size_t(nWant));
        const uint32_t nRead = pFile->Read(data.data() + nOld, uint32_t(nWant));
        if (nRead != nWant) {
            return false;
        }
    }
    return true;
}

}  // namespace

int S3DScene::Space::Save(SSystem::SFileInterface* pFile) {
    MGLObjectSavingMapper* pMapper = MGLObjectSavingMapper::GetCurrent();
    if (pMapper == nullptr) {
        return 1;
    }
    uint32_t nLayeredParam;
    std::memcpy(&nLayeredParam, &m_layeredParam, 4);
    const uint32_t anWords[9] = {m_effectiveFlags,
                                 m_effectiveLayerMask,
                                 m_forcedLayerMask,
                                 m_layeredLayerMask,
                                 static_cast<uint32_t>(m_layeredPriority),
                                 m_effectorLayerMask,
                                 nLayeredParam,
                                 m_reflectionMapSource,
                                 m_refractionMapSource};
    for (uint32_t n : anWords) {
        if (!mglWriteRecordWord(pFile, n)) {
            return 1;
        }
    }
    if (!mglWriteRecordWord(pFile, m_spaces.GetLength())) {
        return 1;
    }
    for (uint32_t i = 0; i < m_spaces.GetLength(); ++i) {
        Space* pSpace = m_spaces.GetAt(i);
        if (!SpaceRecordWriteReference(
                pFile, pMapper, pSpace != nullptr ? static_cast<MGLObject*>(pSpace) : nullptr)) {
            return 1;
        }
    }
    if (!mglWriteRecordWord(pFile, m_items.GetLength())) {
        return 1;
    }
    for (uint32_t i = 0; i < m_items.GetLength(); ++i) {
        if (!SpaceRecordWriteReference(pFile, pMapper, m_items.GetAt(i))) {
            return 1;
        }
    }
    if (!mglWriteRecordWord(pFile, m_timers.GetLength())) {
        return 1;
    }
    for (uint32_t i = 0; i < m_timers.GetLength(); ++i) {
        if (!SpaceRecordWriteReference(pFile, pMapper, m_timers.GetAt(i))) {
            return 1;
        }
    }
    if (!SpaceRecordWriteReference(pFile, pMapper, m_customShader)) {
        return 1;
    }
    const uint32_t nParameters = m_parameters.GetLength();
    if (!mglWriteRecordWord(pFile, nParameters)) {
        return 1;
    }
    for (uint32_t i = 0; i < nParameters; ++i) {
        const ParameterTable::Element* pElement = m_parameters.GetAt(i);
        if (pElement == nullptr || pElement->m_value == nullptr) {
            return 1;
        }
        const S3DShaderParameter& param = *pElement->m_value;
        if (pFile->WriteString(pElement->m_strName) != 0 ||
            !mglWriteRecordWord(pFile, param.GetType()) ||
            !mglWriteRecordWord(pFile, param.GetCount()) ||
            !SpaceRecordWriteParameterData(pFile, param)) {
            return 1;
        }
    }
    return 0;
}

int S3DScene::Space::Load(SSystem::SFileInterface* pFile) {
    MGLObjectSavingMapper* pMapper = MGLObjectSavingMapper::GetCurrent();
    if (pMapper == nullptr) {
        return 1;
    }
    uint32_t anWords[9];
    for (uint32_t& n : anWords) {
        if (!mglReadRecordWord(pFile, n)) {
            return 1;
        }
    }
    m_effectiveFlags = anWords[0];
    m_effectiveLayerMask = anWords[1];
    m_forcedLayerMask = anWords[2];
    m_layeredLayerMask = anWords[3];
    m_layeredPriority = static_cast<int32_t>(anWords[4]);
    m_effectorLayerMask = anWords[5];
    std::memcpy(&m_layeredParam, &anWords[6], 4);
    m_reflectionMapSource = anWords[7];
    m_refractionMapSource = anWords[8];

    // The lists are emptied without detaching their members; the timers
    // of the list are no longer this space's, so that the record may list
    // them again.
    m_spaces.SetCount(0);
    m_items.SetCount(0);
    for (uint32_t i = 0; i < m_timers.GetLength(); ++i) {
        ReleaseTimer(m_timers.GetAt(i));
    }
    m_timers.SetCount(0);
    m_parameters.RemoveAll();

    // Each count is followed by as many references; a list ends early only
    // with the stream, so a count never makes more than the data holds.
    uint32_t nCount;
    if (!mglReadRecordWord(pFile, nCount)) {
        return 1;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        VSLObject* pObject;
        if (!SpaceRecordReadReference(pFile, pMapper, pObject)) {
            return 1;
        }
        // (AddSpace passes over this space and the spaces above it)
        AddSpace(vslDynamicCast<Space>(pObject));
    }
    if (!mglReadRecordWord(pFile, nCount)) {
        return 1;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        VSLObject* pObject;
        if (!SpaceRecordReadReference(pFile, pMapper, pObject)) {
            return 1;
        }
        AddItem(vslDynamicCast<Item>(pObject));
    }
    if (!mglReadRecordWord(pFile, nCount)) {
        return 1;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        VSLObject* pObject;
        if (!SpaceRecordReadReference(pFile, pMapper, pObject)) {
            return 1;
        }
        // a timer named twice is listed once, and an auto-delete timer
        // that another space owns is left to it (AttachTimer passes both)
        AttachTimer(vslDynamicCast<Timer>(pObject));
    }
    VSLObject* pShader = nullptr;
    const bool bShaderRead = SpaceRecordReadReference(pFile, pMapper, pShader);
    SetCustomShader(vslDynamicCast<S3DCustomShader>(pShader));
    if (!bShaderRead) {
        return 1;
    }
    if (!mglReadRecordWord(pFile, nCount)) {
        return 1;
    }
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < nCount; ++i) {
        SSystem::SString strName;
        uint32_t nType;
        uint32_t nElements;
        if (pFile->ReadString(strName) != 0 || !mglReadRecordWord(pFile, nType) ||
            !mglReadRecordWord(pFile, nElements)) {
            return 1;
        }
        // An unknown type has no element size: the entry cannot be passed.
        const uint32_t nElementBytes = SpaceRecordElementBytes(nType);
        if (nElementBytes == 0) {
            return 1;
        }
        if (!SpaceRecordReadBytes(pFile, uint64_t(nElements) * nElementBytes, data)) {
            return 1;
        }
        const char16_t* pwszName = strName.GetText() != nullptr ? strName.GetText() : u"";
        if (nType == s3dShaderTexture) {
            // Saved images are none.
            SetParameter(pwszName, nType, nullptr, nElements);
            continue;
        }
        for (size_t k = 0; k + 4 <= data.size(); k += 4) {
            const uint32_t w =
                static_cast<uint32_t>(data[k]) | static_cast<uint32_t>(data[k + 1]) << 8 |
                static_cast<uint32_t>(data[k + 2]) << 16 | static_cast<uint32_t>(data[k + 3]) << 24;
            std::memcpy(data.data() + k, &w, 4);
        }
        SetParameter(pwszName, nType, data.data(), nElements);
    }
    return 0;
}

}  // namespace MirelGL
