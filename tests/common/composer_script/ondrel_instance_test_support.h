// A script machine with stand-ins of the script class library's value
// structures (the layouts the script-instance controller reads: Vector3D,
// Vector3D4, Quaternion, Matrix3D, RGBColor, Vector2D, Matrix4D), a
// composition whose information record carries the machine as its script
// environment, and an item that holds the controller under test. When the
// class library's own structures are in the machine, the stand-ins are not
// declared and the tests run on those.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/composer/s3d_composer_composition.h"
#include "common/composer/s3d_composer_scene_items.h"
#include "common/composer/s3d_composer_script_environment.h"
#include "common/composer_script/s3d_composer_ondrel_instance.h"
#include "common/script/od_context.h"
#include "common/script/od_virtual_machine.h"

namespace ondrel_test {

// The value structures, declared unless the machine knows them already.
inline const char16_t* const kStandInStructures[][2] = {
    {u"Vector3D", u"struct Vector3D { float x; float y; float z; }"},
    {u"Vector3D4", u"struct Vector3D4 { float x; float y; float z; float w; }"},
    {u"Quaternion", u"struct Quaternion { float w; float x; float y; float z; }"},
    {u"Matrix3D", u"struct Matrix3D { float m[9]; }"},
    {u"RGBColor", u"struct RGBColor { byte blue; byte green; byte red; byte alpha; }"},
    {u"Vector2D", u"struct Vector2D { float x; float y; }"},
    {u"Matrix4D", u"struct Matrix4D { float m[16]; }"},
};

class OndrelMachine {
public:
    OndrelMachine() {
        m_pMachine = new Ondrel::ODVirtualMachine;
        m_pMachine->Initialize(0);
        m_pContext = m_pMachine->GetMainContext();
        for (const auto& s : kStandInStructures) {
            if (m_pMachine->FindClass(s[0]) == nullptr) {
                Run(s[1]);
            }
        }
        m_pEnvironment =
            std::make_unique<MirelGL::S3DSceneComposer::ScriptEnvironment>(m_pMachine, m_pContext);
    }
    OndrelMachine(const OndrelMachine&) = delete;
    OndrelMachine& operator=(const OndrelMachine&) = delete;
    ~OndrelMachine() {
        m_pContext->ClearException();
        m_pContext->DropMemberOwner();
        delete m_pMachine;
    }
    // Runs a script text at the global level; whether it ran without a
    // pending exception (which is cleared).
    bool Run(const char16_t* pwszText) {
        const bool bRan = m_pMachine->RunScript(m_pContext, pwszText, u"ondrel_test") != nullptr;
        const bool bClean = m_pContext->GetException() == nullptr;
        m_pContext->ClearException();
        return bRan && bClean;
    }

    Ondrel::ODVirtualMachine* m_pMachine = nullptr;
    Ondrel::ODContext* m_pContext = nullptr;
    std::unique_ptr<MirelGL::S3DSceneComposer::ScriptEnvironment> m_pEnvironment;
};

// A composition with the machine's environment and an item "host"; the
// controller is attached to the item (owned by it).
struct OndrelHost {
    explicit OndrelHost(OndrelMachine& machine) {
        composition.GetCompositionInfo()->m_pScriptEnvironment = machine.m_pEnvironment.get();
        pItem = new MirelGL::S3DSceneComposer::CameraSerializer();
        composition.AddItem(&composition, pItem, u"host");
        pController = new MirelGL::S3DSceneComposer::OndrelInstance();
        pItem->AddController(pController);
    }
    MirelGL::S3DSceneComposer::Composition composition;
    MirelGL::S3DSceneComposer::CameraSerializer* pItem = nullptr;
    MirelGL::S3DSceneComposer::OndrelInstance* pController = nullptr;
};

}  // namespace ondrel_test
