// S3DSceneComposer::Parameter, the typed-value interface of every composer
// object (items, controllers, sequencers), and ParameterProperty, which adds
// the table of named properties that items and controllers publish.
//
// A value is addressed by an index (a property index, or a key index of a
// sequencer where an index naming no key, by convention -1, is the default
// value) and read or written through the operation of its kind. The base
// class serves no value: getters answer the neutral value, setters do
// nothing.
#pragma once

#include <cstdint>

#include "common/composer/s3d_scene_composer.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "common/system/s_xml_document.h"

namespace MirelGL {

class QGX_EXPORT S3DSceneComposer::Parameter : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::Parameter)
public:
    Parameter() = default;
    ~Parameter() override;

    // --- typed values (identity, zero, 0.0, 0, false, null, no pose) ---
    virtual S3DMatrix GetMatrix(int32_t nIndex);
    virtual S3DVector GetVector(int32_t nIndex);
    virtual double GetReal(int32_t nIndex);
    virtual int32_t GetInteger(int32_t nIndex);
    virtual bool GetBoolean(int32_t nIndex);
    virtual const char16_t* GetString(int32_t nIndex);
    virtual PoseValue GetPose(int32_t nIndex);
    // Copies the value into the buffer; the bytes written, 0 when the size
    // is not the kind's binary size.
    virtual uint32_t GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex);
    virtual void SetMatrix(int32_t nIndex, const S3DMatrix& matrix);
    virtual void SetVector(int32_t nIndex, const S3DVector& vector);
    virtual void SetReal(int32_t nIndex, double rValue);
    virtual void SetInteger(int32_t nIndex, int32_t nValue);
    virtual void SetBoolean(int32_t nIndex, bool bValue);
    virtual void SetString(int32_t nIndex, const char16_t* pwszText);
    virtual void SetPose(int32_t nIndex, const PoseValue& pose);
    // Takes the value from the buffer; the bytes used, 0 (nothing changed)
    // when the size does not fit the kind.
    virtual uint32_t SetValue(int32_t nIndex, const void* pBuffer, uint32_t nSize);
    // Appends the allowed texts of a choice or reference property; false
    // when the property has no such list.
    virtual bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices);

    // The text form of the value of the given kind ("%f" for matrices and
    // vectors when it holds each component exactly, else a decimal that
    // reads back as the component; the automatic real form for reals,
    // ...); empty for codes
    // outside 0 to 15 and for kinds 13 to 15 when GetValue refuses.
    void FormatValue(SSystem::SString& strOut, int32_t nType, int32_t nIndex);
    // Reads the text form of the kind and stores it through the typed
    // setter; false (nothing stored) when the text does not parse or the
    // code is above 15.
    bool ParseValue(int32_t nType, int32_t nIndex, const char16_t* pwszText);
    // 0x00RRGGBB of a colour on the 0 to 255 scale: each channel narrowed
    // to float, rounded to the nearest integer (ties to even), clamped.
    static uint32_t PackRGB(const S3DVector& color);

    // The binary forms, for implementers of GetValue and SetValue.
    // Text kinds: at most nSize / 2 - 1 units and a zero unit; the bytes
    // written, 0 for a buffer below 2 bytes.
    static uint32_t PutTextValue(void* pBuffer, uint32_t nSize, const char16_t* pwszText);
    // The text of a buffer holding a zero unit within its first nSize / 2
    // units; the bytes up to and including it, 0 (the string unchanged)
    // without one.
    static uint32_t TakeTextValue(SSystem::SString& strOut, const void* pBuffer, uint32_t nSize);
    // Fixed-size kinds: copies nSize bytes when nSize is the kind's binary
    // size; the bytes copied or 0.
    static uint32_t CopyBinaryValue(int32_t nType, void* pTarget, const void* pSource,
                                    uint32_t nSize);
};

class QGX_EXPORT S3DSceneComposer::ParameterProperty : public S3DSceneComposer::Parameter {
    VSL_DECLARE_DYNAMIC(S3DSceneComposer::ParameterProperty)
public:
    ParameterProperty() = default;
    ~ParameterProperty() override;

    // The object's name ("id" in the XML form).
    virtual const char16_t* GetName();
    virtual void SetName(const char16_t* pwszName);
    virtual int32_t GetPropertyCount();
    // Key, label and description of a row, null out of range.
    virtual const char16_t* GetPropertyKey(int32_t nIndex);
    virtual const char16_t* GetPropertyLabel(int32_t nIndex);
    virtual const char16_t* GetPropertyDescription(int32_t nIndex);
    // The index of the row whose key is the text (exact), -1 when none.
    // The base searches the rows from 0.
    virtual int32_t FindProperty(const char16_t* pwszKey);
    // Type code, -1 out of range; flags, 0 out of range.
    virtual int32_t GetPropertyType(int32_t nIndex);
    virtual uint32_t GetPropertyFlags(int32_t nIndex);
    // Copies minimum and maximum; whether the row is ranged (0x40).
    virtual bool GetPropertyRange(int32_t nIndex, double& rMinimum, double& rMaximum);
    virtual bool IsPropertyAvailable(int32_t nIndex);
    virtual const char16_t* GetPageName(int32_t nPage);
    virtual Sequencer* GetSequencer(int32_t nIndex);
    virtual Sequencer* GetOrCreateSequencer(int32_t nIndex);
    virtual void RemoveSequencer(int32_t nIndex);
    virtual S3DModelPoseLibrary* GetSharedPoseLibrary();

    // The values as plain children: one element per property, named by its
    // key, with "value" holding the text form. 0.
    int WritePropertyValues(SSystem::SXMLDocument& element);
    // The children whose name is a property key and that have "value" are
    // read into the property; others are skipped. 0.
    int ReadPropertyValues(SSystem::SXMLDocument& element);
};

}  // namespace MirelGL
