// Mesh lists from outside: the first byte chooses the path, the rest is
// given to a mesh buffer item once as the binary "mesh_data" value, once as
// its Base64 text and once as raw text read as Base64. Each time the buffer
// is refilled, the collision copy rendered (with and without instances) and
// the value written back and read again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"
#include "common/scene/collision/s3d_collision.h"
#include "common/system/s_string.h"
#include "common/system/s_text_encoding.h"

using namespace MirelGL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 1) {
        return 0;
    }
    const uint8_t nChoice = pData[0];
    const uint8_t* pBody = pData + 1;
    const auto nBody = static_cast<uint32_t>(std::min<size_t>(nSize - 1, 1u << 20));
    using MB = S3DMeshBufferItemSerializer;
    for (int nPath = 0; nPath < 3; ++nPath) {
        auto* pItem = new MB();
        if (nPath == 0) {
            pItem->SetValue(MB::propMeshData, pBody, nBody);
        } else if (nPath == 1) {
            SSystem::SString text;
            vslEncodeBase64(text, pBody, nBody);
            pItem->SetString(MB::propMeshData, text.GetText());
        } else {
            std::u16string text(pBody, pBody + nBody);
            pItem->SetString(MB::propMeshData, text.c_str());
        }
        pItem->SetString(MB::propDynamicMesh, MB::kUpdateModeNames[nChoice % 3]);
        pItem->RefillBuffer();
        pItem->SetBoolean(MB::propEnableCollider, true);
        pItem->SetBoolean(MB::propEnableInstancing, (nChoice & 4) != 0);
        S3DCollision collision;
        pItem->OnCollision(nullptr, &collision);
        const uint32_t nBack = pItem->GetValue(nullptr, 0, MB::propMeshData);
        std::vector<uint8_t> back(nBack);
        if (nBack != 0) {
            pItem->GetValue(back.data(), nBack, MB::propMeshData);
            MB again;
            again.SetValue(MB::propMeshData, back.data(), nBack);
        }
        pItem->GetString(MB::propMeshData);
        delete pItem;
    }
    return 0;
}
