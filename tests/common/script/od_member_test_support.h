// Pieces shared by the tests of member tables, references and native
// objects: a stand-in String value, stand-in classes with names and bases
// (installed into the object model's class services for one test), and
// memory files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_object.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_string.h"

namespace ScriptTest {

// A value that answers as a String does, until String values exist.
class FakeString : public Ondrel::ODObject {
public:
    explicit FakeString(const char16_t* pwszText)
        : Ondrel::ODObject(nullptr, typeOther), m_strText(pwszText) {}
    const char16_t* GetTypeName() override { return u"String"; }
    bool IsString() override { return true; }
    bool ToString(SSystem::SString& strText) override {
        strText.Assign(m_strText);
        return true;
    }
    SSystem::SString m_strText;
};

// Stand-in classes: a name and a base. Their addresses serve as ODClass
// pointers; the class services installed for the test's life answer for them.
struct FakeClass {
    const char16_t* m_pwszName;
    const FakeClass* m_pBase;
    Ondrel::ODClass* Get() const {
        return reinterpret_cast<Ondrel::ODClass*>(const_cast<FakeClass*>(this));
    }
};

class FakeClassServices {
public:
    FakeClassServices()
        : m_saved(Ondrel::g_odClassServices), m_pfnSavedCast(Ondrel::g_pfnODCastInstance) {
        // Values convert when they are instances of the stand-in class.
        Ondrel::g_pfnODCastInstance = nullptr;
        Ondrel::g_odClassServices.m_pfnGetName = [](Ondrel::ODClass* p) {
            return reinterpret_cast<const FakeClass*>(p)->m_pwszName;
        };
        Ondrel::g_odClassServices.m_pfnIsDerivedFrom = [](Ondrel::ODClass* p,
                                                          Ondrel::ODClass* pBase) {
            for (auto* c = reinterpret_cast<const FakeClass*>(p); c != nullptr; c = c->m_pBase) {
                if (c == reinterpret_cast<const FakeClass*>(pBase)) {
                    return true;
                }
            }
            return false;
        };
        // Every service answers for stand-ins: the real ones stay installed
        // while another test's classes are alive, and would read a stand-in
        // as a class object.
        Ondrel::g_odClassServices.m_pfnIsDerivedFromName = [](Ondrel::ODClass* p,
                                                              const char16_t* pwszName) {
            for (auto* c = reinterpret_cast<const FakeClass*>(p); c != nullptr; c = c->m_pBase) {
                if (std::u16string_view(c->m_pwszName) == pwszName) {
                    return true;
                }
            }
            return false;
        };
        Ondrel::g_odClassServices.m_pfnFindMethod =
            [](Ondrel::ODClass*, const char16_t*) -> Ondrel::ODObject* { return nullptr; };
    }
    ~FakeClassServices() {
        Ondrel::g_odClassServices = m_saved;
        Ondrel::g_pfnODCastInstance = m_pfnSavedCast;
    }
    FakeClassServices(const FakeClassServices&) = delete;
    FakeClassServices& operator=(const FakeClassServices&) = delete;

private:
    Ondrel::ODClassServices m_saved;
    Ondrel::PFN_OD_CAST_INSTANCE m_pfnSavedCast;
};

// The bytes of a memory file from its start.
inline std::vector<uint8_t> FileBytes(SSystem::SSmartBuffer& file) {
    std::vector<uint8_t> bytes(static_cast<size_t>(file.GetLength()));
    uint64_t nPosition = file.GetPosition();
    file.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    if (!bytes.empty()) {
        file.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    file.Seek(static_cast<int64_t>(nPosition), SSystem::SFILE_SEEK_BEGIN);
    return bytes;
}

// A memory file holding the bytes, positioned at its start.
inline void FillFile(SSystem::SSmartBuffer& file, const std::vector<uint8_t>& bytes) {
    file.RemoveAll();
    if (!bytes.empty()) {
        file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    file.Seek(0, SSystem::SFILE_SEEK_BEGIN);
}

}  // namespace ScriptTest
