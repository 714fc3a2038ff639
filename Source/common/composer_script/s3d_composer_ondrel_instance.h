// S3DSceneComposer::OndrelInstance ("ondrel_instance"): a controller that
// names a script class of the composition's script environment, keeps one
// instance of it and publishes every member variable of a type it
// understands as a property (page 1, "メンバ変数"): numbers, integers (a
// choice list with a "selector" annotation), booleans, strings and the
// structures Vector3D, Vector3D4, Quaternion, Matrix3D, RGBColor, Vector2D
// and Matrix4D. Sequencers animate the members through the typed setters;
// the getters read the script object (text members excepted, which are read
// back from their sequencers).
//
// A member's annotation is the comment before its declaration, read as an
// XML fragment: <name>label</name>, <desc>help</desc>,
// <range min=".." max=".."/>, and for integers
// <selector><enum name="A" num="1"/>...</selector>.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/composer/s3d_composer_controller.h"
#include "common/composer/s3d_composer_item_serializer.h"
#include "common/composer/s3d_composer_script_environment.h"
#include "common/system/s_string.h"
#include "common/system/s_xml_document.h"

namespace Ondrel {
class ODClass;
class ODCodeAnnotation;
class ODContext;
class ODObject;
class ODStructuredPointer;
}  // namespace Ondrel

namespace MirelGL {

class QGX_EXPORT S3DSceneComposer::OndrelInstance : public S3DSceneComposer::Controller {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::OndrelInstance)
public:
    // Row 0, "prototype": the class name.
    OndrelInstance();
    // Releases the instance (through its count) and frees the choice lists.
    ~OndrelInstance() override;

    S3DMatrix GetMatrix(int32_t nIndex) override;
    S3DVector GetVector(int32_t nIndex) override;
    double GetReal(int32_t nIndex) override;
    int32_t GetInteger(int32_t nIndex) override;
    bool GetBoolean(int32_t nIndex) override;
    const char16_t* GetString(int32_t nIndex) override;
    uint32_t GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) override;
    void SetMatrix(int32_t nIndex, const S3DMatrix& matrix) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    void SetReal(int32_t nIndex, double rValue) override;
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    // 0: a new class name (looked up in the owner's script environment)
    // instantiates the class; the same name with a class does nothing.
    // Members with a choice list take a name of the list; text members
    // store the text in the script object and in their sequencer.
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    uint32_t SetValue(int32_t nIndex, const void* pBuffer, uint32_t nSize) override;
    // 0: the structure classes of the machine's global table; a choice
    // list's names.
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    // Page 1: "メンバ変数".
    const char16_t* GetPageName(int32_t nPage) override;

    // Rebuilds the member rows and the instance for the current class.
    void Instantiate();

    Ondrel::ODContext* GetContext() const { return m_pContext; }
    Ondrel::ODClass* GetClass() const { return m_pClass; }
    Ondrel::ODObject* GetInstance() const { return m_pInstance; }
    const SSystem::SString& GetScriptClassName() const { return m_strClassName; }
    // The choice table of a property (ended by a null name), or null.
    const SSystem::NamedValue* GetChoiceList(int32_t nIndex) const;

    // The row index of "prototype".
    static constexpr int32_t m_indexPrototype = 0;

private:
    struct ChoiceList {
        std::vector<std::unique_ptr<SSystem::SString>> m_names;
        std::vector<SSystem::NamedValue> m_table;
    };
    // A member read: the member object and what it dereferences to.
    struct MemberRead {
        Ondrel::ODObject* m_pMember = nullptr;  // counted when m_bCounted
        Ondrel::ODObject* m_pValue = nullptr;
        bool m_bCounted = false;
    };
    // A row's member object resolved in the instance's member table, valid
    // while the table keeps the version it had then.
    struct MemberSlot {
        Ondrel::ODObject* m_pMember = nullptr;  // not counted: the table's record holds it
        uint32_t m_nVersion = 0;
        bool m_bResolved = false;
    };

    // The member's key when the script path applies to the index, else null.
    const char16_t* ScriptKey(int32_t nIndex) const;
    // The member object of a row from the slot cache (not counted), or null
    // when the instance is not a plain script object or has no such member:
    // the runtime's own lookup by name applies then.
    Ondrel::ODObject* CachedMember(int32_t nIndex, const char16_t* pwszKey);
    void ClearMemberSlots();
    // bCount false: the caller runs no script code while it holds the read,
    // so a cached member is used without a reference of its own.
    bool ReadMember(int32_t nIndex, MemberRead& read, bool bCount = true);
    void ReleaseRead(MemberRead& read);
    // The structure a read member is, with the bytes of its first nBytes
    // (null when the value is no structure of that name, or its window or
    // buffer is shorter).
    static uint8_t* StructureBytes(Ondrel::ODObject* pValue, std::u16string_view name,
                                   uint64_t nBytes);
    void ReleaseInstance();
    void ClearChoiceLists();
    // Appends the row of one member (nothing for a type without a row).
    void AddMemberRow(const char16_t* pwszName, Ondrel::ODClass* pMemberClass,
                      Ondrel::ODCodeAnnotation* pAnnotation);
    // A text kept as long as the rows.
    const char16_t* KeepText(const char16_t* pwszText);

    Ondrel::ODContext* m_pContext = nullptr;  // not owned
    Ondrel::ODClass* m_pClass = nullptr;      // not owned
    Ondrel::ODObject* m_pInstance = nullptr;  // one reference owned
    SSystem::SString m_strClassName;
    std::vector<std::unique_ptr<ChoiceList>> m_arrayChoiceList;
    std::vector<std::unique_ptr<SSystem::SString>> m_texts;
    // Indexed by row; emptied with the instance (a new class or instance).
    std::vector<MemberSlot> m_slots;
    // Whether the instance is a plain script object (the slots apply).
    bool m_bPlainInstance = false;
};

// Registers the composer kinds of the script side ("ondrel_instance") with
// a loader, so that composition documents can name them.
QGX_EXPORT void S3DRegisterComposerScriptKinds(S3DSceneComposer::SimpleLoader& loader);

}  // namespace MirelGL
