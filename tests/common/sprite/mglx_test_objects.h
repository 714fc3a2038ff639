// Small registered classes for the object-record tests and the record fuzz
// target: a fixed body, a body of nested records, a failing load and a
// registered class that is not an MGLObject.
#pragma once

#include <cstdint>

#include "common/sprite/mglx_object.h"

namespace sprite_test {

// Save writes the ten bytes 0..9; Load reads only the first six.
class FixedBody : public MirelGL::MGLObject {
    VSL_DECLARE_DYNAMIC(FixedBody)
public:
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    uint8_t m_abRead[6] = {};
    int m_nSaveResult = 0;
};

// A count and that many nested object records (null entries included);
// Load reads at most 16 and fails when the count is larger or the stream
// ends early.
class NestedBody : public MirelGL::MGLObject {
    VSL_DECLARE_DYNAMIC(NestedBody)
public:
    ~NestedBody() override;
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    void Clear();
    static constexpr uint32_t kMaxChildren = 16;
    MirelGL::MGLObject* m_apChildren[kMaxChildren] = {};
    uint32_t m_nChildren = 0;
};

// Load always fails after reading one byte.
class FailingLoad : public MirelGL::MGLObject {
    VSL_DECLARE_DYNAMIC(FailingLoad)
public:
    int Load(SSystem::SFileInterface* pFile) override;
};

// A class whose name is not plain ASCII (stored as UTF-16 all the same).
class WideName : public MirelGL::MGLObject {
    VSL_DECLARE_DYNAMIC(WideName)
};

// Registered with the factory, but not an MGLObject.
class NotAnObject : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(NotAnObject)
public:
    static int s_nDestroyed;
    ~NotAnObject() override { ++s_nDestroyed; }
};

// Makes sure the classes above are linked and registered.
void LinkTestObjects();

}  // namespace sprite_test
