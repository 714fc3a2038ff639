// Object records over arbitrary bytes, for every registered class: the
// first byte picks a class whose name heads the record (or, past the last
// class, the bytes are the whole record). A record that reads is written
// again, and that record must read back and write the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/dizadada/sprite/mglx_object.h"
#include "common/dizadada/sprite/mglx_sprite_classes.h"
#include "mglx_test_objects.h"
#include "s_test_memory_file.h"

namespace {

std::vector<uint8_t> Written(MirelGL::MGLObject* pObject) {
    s_test::MemoryFile file;
    MirelGL::MGLObject::WriteObject(pObject, &file);
    return file.m_bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sprite_test::LinkTestObjects();
    MirelGL::mglLinkSpriteClasses();
    if (size == 0) {
        return 0;
    }
    const MirelGL::MGLObject::NewObjectMap* pMap = MirelGL::MGLObject::m_mapNewObjectFunc;
    std::vector<uint8_t> record;
    if (pMap != nullptr && data[0] < pMap->GetLength()) {
        const SSystem::SString& strName = pMap->GetAt(data[0])->m_strName;
        const uint32_t n = strName.GetLength();
        for (int k = 0; k < 32; k += 8) {
            record.push_back(static_cast<uint8_t>(n >> k));
        }
        for (uint32_t i = 0; i < n; ++i) {
            record.push_back(static_cast<uint8_t>(strName.GetAt(i)));
            record.push_back(static_cast<uint8_t>(strName.GetAt(i) >> 8));
        }
    }
    record.insert(record.end(), data + 1, data + size);

    s_test::MemoryFile file(record);
    MirelGL::MGLObject* pObject = MirelGL::MGLObject::ReadObject(&file);
    if (file.m_nPos > file.m_bytes.size() + 0x7FFFFFFFu) {
        std::abort();
    }
    if (pObject == nullptr) {
        return 0;
    }
    const std::vector<uint8_t> first = Written(pObject);
    s_test::MemoryFile again(first);
    MirelGL::MGLObject* pAgain = MirelGL::MGLObject::ReadObject(&again);
    if (pAgain == nullptr || again.m_nPos != first.size() || Written(pAgain) != first) {
        std::abort();
    }
    delete pAgain;
    delete pObject;
    return 0;
}
