/*
 * Gives the object-record code small classes that are registered while static objects are
 * initialised, so a stream can name them and have them created. NestedBody drives WriteObject and
 * ReadObject recursively and owns what it reads, while the others produce a short read, a chosen
 * save result or a failed load. Every Save and Load returns 0 for success and nonzero for failure.
 */
#include "mglx_test_objects.h"

namespace sprite_test {

VSL_IMPLEMENT_DYNAMIC(FixedBody, "SpriteTest::FixedBody", MirelGL::MGLObject)
VSL_IMPLEMENT_DYNAMIC(NestedBody, "SpriteTest::NestedBody", MirelGL::MGLObject)
VSL_IMPLEMENT_DYNAMIC(FailingLoad, "SpriteTest::FailingLoad", MirelGL::MGLObject)
VSL_IMPLEMENT_DYNAMIC(WideName, "SpriteTest::Caf\xC3\xA9", MirelGL::MGLObject)
VSL_IMPLEMENT_DYNAMIC(NotAnObject, "SpriteTest::NotAnObject", SSystem::SObject)

int NotAnObject::s_nDestroyed = 0;

namespace {
const bool g_bRegistered =
    MirelGL::MGLRegisterObjectClass<FixedBody>() && MirelGL::MGLRegisterObjectClass<NestedBody>() &&
    MirelGL::MGLRegisterObjectClass<FailingLoad>() &&
    MirelGL::MGLRegisterObjectClass<NotAnObject>() && MirelGL::MGLRegisterObjectClass<WideName>();
}  // namespace

void LinkTestObjects() {
    // Calling this from another source file makes the linker keep this one, and with it the
    // registrations in the initialiser above.
    static_cast<void>(g_bRegistered);
}

int FixedBody::Save(SSystem::SFileInterface* pFile) {
    const uint8_t ab[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // m_nSaveResult is returned only after all ten bytes are out, so a test can request a failure
    // that follows a complete body.
    return pFile->Write(ab, 10) == 10 ? m_nSaveResult : 1;
}

int FixedBody::Load(SSystem::SFileInterface* pFile) {
    return pFile->Read(m_abRead, 6) == 6 ? 0 : 1;
}

NestedBody::~NestedBody() {
    Clear();
}

void NestedBody::Clear() {
    for (uint32_t i = 0; i < m_nChildren; ++i) {
        delete m_apChildren[i];
        m_apChildren[i] = nullptr;
    }
    m_nChildren = 0;
}

int NestedBody::Save(SSystem::SFileInterface* pFile) {
    const uint8_t ab[4] = {static_cast<uint8_t>(m_nChildren), 0, 0, 0};
    if (pFile->Write(ab, 4) != 4) {
        return 1;
    }
    for (uint32_t i = 0; i < m_nChildren; ++i) {
        if (int n = WriteObject(m_apChildren[i], pFile); n != 0) {
            return n;
        }
    }
    return 0;
}

int NestedBody::Load(SSystem::SFileInterface* pFile) {
    Clear();
    uint8_t ab[4];
    if (pFile->Read(ab, 4) != 4) {
        return 1;
    }
    const uint32_t n = ab[0] | ab[1] << 8 | ab[2] << 16 | static_cast<uint32_t>(ab[3]) << 24;
    // Checked before the loop because m_apChildren has 16 slots; bytes 0, 1, 0, 0 give 256 and are
    // refused.
    if (n > kMaxChildren) {
        return 1;
    }
    for (uint32_t i = 0; i < n; ++i) {
        m_apChildren[m_nChildren++] = ReadObject(pFile);
    }
    return 0;
}

int FailingLoad::Load(SSystem::SFileInterface* pFile) {
    uint8_t b;
    pFile->Read(&b, 1);
    return 1;
}

}  // namespace sprite_test
