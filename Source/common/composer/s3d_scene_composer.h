// The scene composer: composition items that publish typed, animatable and
// savable values. S3DSceneComposer gathers the composer's classes, the value
// kinds every property and sequencer value has, the property row and the
// keyframe record. The classes are declared here and defined in headers of
// their own (s3d_composer_parameter.h, s3d_composer_sequencer.h, ...).
#pragma once

#include <cstdint>

#include "common/scene/s3d_math.h"
#include "common/system/s_array.h"
#include "common/system/s_xml_document.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class S3DModelPose;
class S3DModelPoseLibrary;

class QGX_EXPORT S3DSceneComposer {
public:
    S3DSceneComposer() = delete;

    // Value kinds (type codes): what a value is in memory, its binary size,
    // its text form in composition files and the sequencer that animates it.
    enum ValueType : int32_t {
        typeMatrix = 0,     // S3DMatrix
        typePosition = 1,   // S3DVector (translation)
        typeDirection = 2,  // S3DVector
        typeScale = 3,      // S3DVector (zoom per axis)
        typeRotation = 4,   // S3DMatrix (a rotation)
        typeColor = 5,      // S3DVector (red, green, blue on 0 to 255)
        typeReal = 6,       // double
        typeInteger = 7,    // 32-bit signed integer
        typeBoolean = 8,    // bool
        typeString = 9,     // UTF-16 text
        typeCommand = 10,   // UTF-16 text fired when a key is passed
        typePose = 11,      // PoseValue
        typeData = 12,      // UTF-16 text, never animated
        typeVector16 = 13,  // 16 doubles
        typeVector4 = 14,   // 4 doubles
        typeVector2 = 15,   // 2 doubles
        typeCount = 16,
    };

    // How a sequencer turns keys into values.
    enum SequencerMode : int32_t {
        modeCommand = 0,  // fire commands as playback passes their keys
        modeHold = 1,     // hold the previous key
        modeEase = 2,     // eased interpolation
        modeSpline = 3,   // eased spline through runs of keys
    };

    // Binary sizes of the kinds that have no fixed one.
    static constexpr int32_t kBinaryText = -1;  // zero-terminated UTF-16 text
    static constexpr int32_t kBinaryNone = 0;   // no binary form

    // One row of the value-kind table.
    struct ValueKind {
        int32_t m_nType;
        const char16_t* m_pwszName;  // "typeMatrix", ...
        int32_t m_nBinarySize;       // bytes, kBinaryText or kBinaryNone
        const char* m_pszSequencer;  // class of the sequencer, null for none
        int32_t m_nSequencerMode;    // its mode (-1 without sequencer)
    };
    // The row of a type code, null for codes outside 0 to 15.
    static const ValueKind* GetValueKind(int32_t nType);

    // The pose value: two poses (references, null for none), their times
    // and the blend weight of the second (0 to 1). All zero is "no pose".
    // The pointers are native; nothing depends on the record's size.
    struct PoseValue {
        S3DModelPose* m_pPose = nullptr;
        S3DModelPose* m_pSecondPose = nullptr;
        double m_rTime = 0.0;
        double m_rSecondTime = 0.0;
        double m_rWeight = 0.0;
    };

    // Property flags: 0x40 marks a row whose range is valid; the editor
    // page is flags >> 8. Bits 0x01 to 0x20 are marks for editing tools.
    enum PropertyFlag : uint32_t {
        propertySwitch = 0x01,
        propertyDraggable = 0x02,
        propertyReference = 0x04,
        propertyChoice = 0x08,
        propertySelector = 0x10,
        propertyBitSet = 0x20,
        propertyRanged = 0x40,
        propertyPageShift = 8,
    };
    static constexpr uint32_t GetPropertyPage(uint32_t nFlags) {
        return nFlags >> propertyPageShift;
    }

    // One row of a property table.
    struct PropertyRow {
        const char16_t* m_pwszKey;          // element name of the saved value
        int32_t m_nType;                    // ValueType
        uint32_t m_nFlags;                  // PropertyFlag bits and page
        const char16_t* m_pwszLabel;        // display name
        const char16_t* m_pwszDescription;  // help text, may be null
        double m_rMinimum;                  // valid with propertyRanged
        double m_rMaximum;
    };

    // A keyframe: its frame, flag word and the slopes of the easing curve
    // on arrival and on departure (0 at rest, 1 constant speed).
    enum KeyFlag : uint32_t {
        keyCorner = 0x1,  // the key ends a spline run
    };
    struct KeyFrame {
        int32_t m_nFrame = 0;
        uint32_t m_nFlags = 0;
        float m_rInSpeed = 0.0f;
        float m_rOutSpeed = 0.0f;
    };
    // The names of the key flags ("corner" = 1), ended by a null name.
    static const SSystem::NamedValue* GetKeyFlagNames();

    // A double made a 32-bit integer: NaN gives 0, values beyond the range
    // give its ends, others are truncated toward zero. Callers round first
    // (to the nearest frame, down to a frame, ...).
    static int32_t SaturateToInt32(double r);

    // A double narrowed to float: values beyond the float range give an
    // infinity of their sign, NaN stays NaN.
    static float NarrowToFloat(double r);

    // One segment of a cubic spline: its value at t is ((a v + b) v + c) v
    // + d with v = t - t0.
    struct SplineSegment {
        double a;
        double b;
        double c;
        double d;
        double t0;
    };
    // The natural cubic spline through n points (values y, knots t in
    // ascending order): n segments, the last one constant; n <= 2 gives one
    // straight (or constant) segment; n = 0 an empty spline.
    static void BuildSpline(SSystem::SArray<SplineSegment>& spline, const double* pValues,
                            const double* pKnots, uint32_t n);
    // Segment j of the spline at t; a j outside the spline gives the last
    // segment's d (0 for an empty spline).
    static double EvaluateSpline(const SSystem::SArray<SplineSegment>& spline, int64_t j, double t);

    // Tables larger than this many bytes are never built (per-frame tables
    // of sequencers, read or baked).
    static constexpr uint64_t kMaxTableBytes = uint64_t(256) << 20;
    // Baking builds a table of at most this many frames (about 18 minutes
    // at 60 frames a second); a longer keyed range is evaluated from the
    // keys, which give the same entries. A table read from a "sequence"
    // element holds at most this many entries, or one per unit of the
    // element's text when that is more: a short element cannot make a
    // large table (nor the large text written for it again).
    static constexpr int64_t kMaxBakedFrames = int64_t(1) << 16;

    class Parameter;
    class ParameterProperty;
    class Sequencer;
    class MatrixSequencer;
    class RotationSequencer;
    class VectorSequencer;
    class ScalarSequencer;
    class IntegerSequencer;
    class BooleanSequencer;
    class CommandSequencer;
    class VectorXSequencer;
    class PoseSequencer;
    class Controller;
    class ItemSerializer;
    class CommonSerializer;
    class ItemCommonSerializer;
    class ItemBasicSerializer;
    class SpaceSerializer;
    class LightSerializer;
    class CameraSerializer;
    class ModelSerializer;
    class Composition;
    class CompositionInfo;
    class ResourceContainer;
    class ResourceProcedure;
    class ImageRsrcProcedure;
    class OndrelInstance;
    // The composition reader's side that item and controller readers use:
    // creation by type key, the style table and the error report.
    class Loader;
    class SimpleLoader;
    // The reader's and writer's own context objects, passed on unchanged.
    class DocumentContext;
    // The script environment a composition's information record carries.
    class ScriptEnvironment;
};

static_assert(sizeof(S3DSceneComposer::KeyFrame) == 16, "a keyframe is four 32-bit words");

}  // namespace MirelGL
