// Member annotations from outside, through the script-instance controller.
// The first bytes choose the values the setters get; the rest is the text
// of the annotation (bytes read as UTF-16 units), written as the comment
// before every member of a script class (a block comment, "*/" broken up)
// and read on its own through ODCodeAnnotation::GetDocument too. The class
// is instantiated by the controller in a composition whose information
// record carries the machine, and every getter, setter and choice list of
// every row is used; then the class changes and the controller goes. Every
// run ends with the machine torn down.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/composer/s3d_composer_composition.h"
#include "common/composer/s3d_composer_scene_items.h"
#include "common/composer/s3d_composer_script_environment.h"
#include "common/composer_script/s3d_composer_ondrel_instance.h"
#include "common/script/od_code.h"
#include "common/script/od_context.h"
#include "common/script/od_virtual_machine.h"

using namespace MirelGL;
using SC = S3DSceneComposer;

namespace {

const char16_t* const kOndrelFuzzStructures =
    u"struct Vector3D { float x; float y; float z; }\n"
    u"struct Vector3D4 { float x; float y; float z; float w; }\n"
    u"struct Quaternion { float w; float x; float y; float z; }\n"
    u"struct Matrix3D { float m[9]; }\n"
    u"struct RGBColor { byte blue; byte green; byte red; byte alpha; }\n"
    u"struct Vector2D { float x; float y; }\n"
    u"struct Matrix4D { float m[16]; }\n";

const char16_t* const kOndrelFuzzMembers[] = {
    u"float a = 1;",
    u"int b = 2;",
    u"boolean c;",
    u"String d = \"\";",
    u"Vector3D e = Vector3D();",
    u"Vector3D4 f = Vector3D4();",
    u"Quaternion g = Quaternion();",
    u"Matrix3D h = Matrix3D();",
    u"RGBColor i = RGBColor();",
    u"Vector2D j = Vector2D();",
    u"Matrix4D k = Matrix4D();",
    u"Vector3D l;",
    u"int m;",
    u"Object n;",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 4 || nSize > 4096) {
        return 0;
    }
    uint32_t nSeed;
    std::memcpy(&nSeed, pData, 4);
    std::u16string text;
    for (size_t i = 4; i + 1 < nSize; i += 2) {
        text.push_back(static_cast<char16_t>(pData[i] | (pData[i + 1] << 8)));
    }
    if ((nSize - 4) % 2 != 0) {
        text.push_back(static_cast<char16_t>(pData[nSize - 1]));
    }

    // the annotation on its own, twice (the second answer is the kept tree)
    {
        Ondrel::ODCodeAnnotation annotation;
        annotation.m_strText.AssignPart(text.data(), static_cast<int>(text.size()));
        SSystem::SXMLDocument* p = annotation.GetDocument();
        if (p == nullptr || annotation.GetDocument() != p) {
            __builtin_trap();
        }
    }

    // the same text as the comment of every member
    std::u16string comment;
    for (size_t i = 0; i < text.size(); ++i) {
        comment.push_back(text[i] == 0 ? u' ' : text[i]);
        if (text[i] == u'*' && i + 1 < text.size() && text[i + 1] == u'/') {
            comment.push_back(u' ');
        }
    }
    std::u16string script = kOndrelFuzzStructures;
    script += u"class Fz {\n";
    for (const char16_t* pwszMember : kOndrelFuzzMembers) {
        script += u"/*";
        script += comment;
        script += u"*/\n";
        script += pwszMember;
        script += u"\n";
    }
    script += u"}\n";

    auto* pMachine = new Ondrel::ODVirtualMachine;
    pMachine->Initialize(0);
    Ondrel::ODContext* pContext = pMachine->GetMainContext();
    pMachine->RunScript(pContext, script.c_str(), u"fuzz");
    pContext->ClearException();
    {
        SC::ScriptEnvironment environment(pMachine, pContext);
        SC::Composition composition;
        composition.GetCompositionInfo()->m_pScriptEnvironment = &environment;
        auto* pItem = new SC::CameraSerializer();
        composition.AddItem(&composition, pItem, u"host");
        auto* p = new SC::OndrelInstance();
        pItem->AddController(p);
        p->SetString(0, u"Fz");
        SSystem::SObjectArray<SSystem::SString> choices;
        p->ListChoices(0, choices);
        const double rValue = static_cast<double>(static_cast<int32_t>(nSeed)) / 65536.0;
        const int32_t nRows = p->GetPropertyCount();
        for (int32_t i = 0; i <= nRows; ++i) {
            p->GetPropertyKey(i);
            p->GetPropertyLabel(i);
            p->GetPropertyDescription(i);
            double lo;
            double hi;
            p->GetPropertyRange(i, lo, hi);
            p->GetMatrix(i);
            p->GetVector(i);
            p->GetReal(i);
            p->GetInteger(i);
            p->GetBoolean(i);
            p->GetString(i);
            double buffer[16] = {};
            p->GetValue(buffer, 16, i);
            p->GetValue(buffer, 128, i);
            if (i == 0) {
                continue;
            }
            S3DMatrix m;
            m.SetAxisRotation(std::sin(rValue), std::cos(rValue), S3DVector(1, rValue, 0));
            p->SetMatrix(i, m);
            p->SetVector(i, S3DVector(rValue, -rValue, nSeed & 0xFF));
            p->SetReal(i, rValue);
            p->SetInteger(i, static_cast<int32_t>(nSeed));
            p->SetBoolean(i, (nSeed & 1) != 0);
            choices.RemoveAll();
            if (p->ListChoices(i, choices) && choices.GetLength() != 0) {
                p->SetString(i, choices.GetAt(nSeed % choices.GetLength())->GetText());
            } else {
                p->SetString(i, comment.c_str());
            }
            for (int k = 0; k < 16; ++k) {
                buffer[k] = rValue * k;
            }
            p->SetValue(i, buffer, 16);
            p->SetValue(i, buffer, 128);
            p->GetString(i);
        }
        SSystem::SXMLDocument written;
        composition.WriteDocument(written);
        p->SetString(0, u"Vector3D");
        p->SetString(0, u"Missing");
        pContext->ClearException();
        composition.GetCompositionInfo()->m_pScriptEnvironment = nullptr;
    }
    pContext->ClearException();
    pContext->DropMemberOwner();
    delete pMachine;
    return 0;
}
