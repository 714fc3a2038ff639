// The step, text, multi-real and pose sequencers.
#include "common/composer/s3d_composer_step_sequencers.h"

#include <cmath>
#include <cstring>

#include "common/scene/pose/s3d_model_pose.h"
#include "common/system/s_string_parser.h"

namespace MirelGL {

using SSystem::SString;
using SSystem::SXMLDocument;
using PoseValue = S3DSceneComposer::PoseValue;

// Evaluates keyed integers, booleans, texts, groups of reals and poses. Each class keeps its
// values in an array parallel to the base class's keys, so InsertKey and RemoveKey must change
// both at the same position. An evaluation turns the time into a frame, asks HoldAt or EaseAt for
// the key index and reads or blends the values there. Text in command mode also depends on earlier
// calls, because it remembers the last key fired. Poses refer to a library owned by the sequencer,
// which can have a shared parent, and blends of two poses are captured into that library.
VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::IntegerSequencer,
                      "MirelGL::S3DSceneComposer::IntegerSequencer", S3DSceneComposer::Sequencer)
VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::BooleanSequencer,
                      "MirelGL::S3DSceneComposer::BooleanSequencer", S3DSceneComposer::Sequencer)
VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::CommandSequencer,
                      "MirelGL::S3DSceneComposer::CommandSequencer", S3DSceneComposer::Sequencer)
VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::VectorXSequencer,
                      "MirelGL::S3DSceneComposer::VectorXSequencer", S3DSceneComposer::Sequencer)
VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::PoseSequencer, "MirelGL::S3DSceneComposer::PoseSequencer",
                      S3DSceneComposer::Sequencer)

namespace {

// floor(time) as a frame (NaN gives 0, values beyond the range its ends).
int32_t StepFloorFrame(double rTime) {
    // Floor rather than truncation, so that -0.5 belongs to frame -1; truncated, it would reach a
    // key at frame 0 too early.
    const double f = std::floor(rTime);
    // in range: the plain conversion SaturateToInt32 ends with
    if (f >= -2147483648.0 && f < 2147483647.0) {
        return static_cast<int32_t>(f);
    }
    return S3DSceneComposer::SaturateToInt32(f);
}

// Inserts or removes one element of a std::vector beside the keys.
template <class T>
void StepInsertAt(std::vector<T>& v, uint32_t nIndex, T value) {
    // A position past the end means append; an iterator beyond end() must not be formed.
    if (nIndex > v.size()) {
        nIndex = static_cast<uint32_t>(v.size());
    }
    v.insert(v.begin() + nIndex, std::move(value));
}
template <class T>
void StepRemoveAt(std::vector<T>& v, uint32_t nIndex) {
    if (nIndex < v.size()) {
        v.erase(v.begin() + nIndex);
    }
}

// One real from a part of a text (0 when it holds no number).
double StepReadNumber(const char16_t* p, int nLength) {
    SSystem::SStringParser parser;
    // The parser gets the field's length because the field usually ends at a comma, not at a
    // terminating zero.
    parser.AttachBuffer(p, nLength);
    double r = 0.0;
    if (parser.ReadRealArray(&r, 1) != 1) {
        return 0.0;
    }
    return r;
}

// The end of the field that starts at p (the next "," or the end).
const char16_t* StepFieldEnd(const char16_t* p) {
    // There is no escape for a comma, so a pose name that contains one cannot be written in a pose
    // text. For an empty field the result is p itself.
    while (*p != 0 && *p != u',') {
        ++p;
    }
    return p;
}

// Matches the PoseFinder signature; pContext must be a S3DModelPoseLibrary, as ReadText passes it.
S3DModelPose* StepFindInLibrary(void* pContext, const char16_t* pwszName) {
    return static_cast<S3DModelPoseLibrary*>(pContext)->FindPose(pwszName, false);
}

}  // namespace

// ----------------------------------------------------------------- integer

S3DSceneComposer::IntegerSequencer::IntegerSequencer() {
    // Holds for a sequencer made directly; CreateSequencer sets the mode of the type code
    // afterwards.
    m_nMode = modeHold;
}
S3DSceneComposer::IntegerSequencer::~IntegerSequencer() = default;

int32_t S3DSceneComposer::IntegerSequencer::GetInteger(int32_t nIndex) {
    return IsKeyIndex(nIndex) ? m_values[static_cast<uint32_t>(nIndex)] : m_default;
}

void S3DSceneComposer::IntegerSequencer::SetInteger(int32_t nIndex, int32_t nValue) {
    if (IsKeyIndex(nIndex)) {
        m_values[static_cast<uint32_t>(nIndex)] = nValue;
        NoteEdit();
    } else {
        m_default = nValue;
    }
}

void S3DSceneComposer::IntegerSequencer::InsertKey(int32_t nIndex, const KeyFrame& key) {
    // Resolved once, before the base call lengthens the key array: with three keys, -1 means
    // position 3, but asked again after the insertion it would mean 4, and the value would no
    // longer sit beside its key.
    const uint32_t i = InsertPosition(nIndex);
    Sequencer::InsertKey(static_cast<int32_t>(i), key);
    InsertArrayElement(m_values, i, int32_t{0});
    // The base counted the change before the value array had moved, so it is counted again now
    // that both arrays agree.
    NoteEdit();
}

void S3DSceneComposer::IntegerSequencer::RemoveKey(int32_t nIndex) {
    // Tested before the base call, because removing the last key makes its own index invalid. The
    // value array still has its old length at that point, so the index fits it.
    if (IsKeyIndex(nIndex)) {
        Sequencer::RemoveKey(nIndex);
        RemoveArrayElement(m_values, static_cast<uint32_t>(nIndex));
        NoteEdit();
    }
}

int32_t S3DSceneComposer::IntegerSequencer::IntegerAt(double rTime) {
    // Time 12.7 is frame 12, and with keys at 10 and 20 the first key's value holds. A time before
    // the first key also gives the first key's value; the default answers only when there are no
    // keys.
    const int32_t i = HoldAt(StepFloorFrame(rTime));
    if (!IsKeyIndex(i)) {
        return m_default;
    }
    NoteValueRead(&m_values[static_cast<uint32_t>(i)]);
    return m_values[static_cast<uint32_t>(i)];
}

// ----------------------------------------------------------------- boolean

S3DSceneComposer::BooleanSequencer::BooleanSequencer() {
    m_nMode = modeHold;
}
S3DSceneComposer::BooleanSequencer::~BooleanSequencer() = default;

bool S3DSceneComposer::BooleanSequencer::GetBoolean(int32_t nIndex) {
    return IsKeyIndex(nIndex) ? m_values[static_cast<uint32_t>(nIndex)] != 0 : m_default;
}

void S3DSceneComposer::BooleanSequencer::SetBoolean(int32_t nIndex, bool bValue) {
    if (IsKeyIndex(nIndex)) {
        m_values[static_cast<uint32_t>(nIndex)] = bValue ? 1 : 0;
    } else {
        m_default = bValue;
    }
}

void S3DSceneComposer::BooleanSequencer::InsertKey(int32_t nIndex, const KeyFrame& key) {
    const uint32_t i = InsertPosition(nIndex);
    Sequencer::InsertKey(static_cast<int32_t>(i), key);
    // A new key starts as false until SetBoolean gives it a value.
    InsertArrayElement(m_values, i, uint8_t{0});
}

void S3DSceneComposer::BooleanSequencer::RemoveKey(int32_t nIndex) {
    if (IsKeyIndex(nIndex)) {
        Sequencer::RemoveKey(nIndex);
        RemoveArrayElement(m_values, static_cast<uint32_t>(nIndex));
    }
}

bool S3DSceneComposer::BooleanSequencer::BooleanAt(double rTime) {
    // The same path as IntegerAt, with no blending between keys: the value switches exactly on the
    // frame of the next key.
    const int32_t i = HoldAt(StepFloorFrame(rTime));
    if (!IsKeyIndex(i)) {
        return m_default;
    }
    NoteValueRead(&m_values[static_cast<uint32_t>(i)]);
    return m_values[static_cast<uint32_t>(i)] != 0;
}

// ----------------------------------------------------------------- text

S3DSceneComposer::CommandSequencer::CommandSequencer() {
    m_nMode = modeHold;
}
S3DSceneComposer::CommandSequencer::~CommandSequencer() = default;

const char16_t* S3DSceneComposer::CommandSequencer::GetString(int32_t nIndex) {
    // The pointer leads into the stored string, so it must not be kept across a change of that
    // text or of the keys.
    return IsKeyIndex(nIndex) ? m_values[static_cast<uint32_t>(nIndex)].GetText()
                              : m_default.GetText();
}

void S3DSceneComposer::CommandSequencer::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (IsKeyIndex(nIndex)) {
        m_values[static_cast<uint32_t>(nIndex)].AssignText(pwszText);
    } else {
        m_default.AssignText(pwszText);
    }
}

uint32_t S3DSceneComposer::CommandSequencer::GetValue(void* pBuffer, uint32_t nSize,
                                                      int32_t nIndex) {
    return PutTextValue(pBuffer, nSize, GetString(nIndex));
}

uint32_t S3DSceneComposer::CommandSequencer::SetValue(int32_t nIndex, const void* pBuffer,
                                                      uint32_t nSize) {
    SString str;
    const uint32_t n = TakeTextValue(str, pBuffer, nSize);
    // A result of 0 means that no text was taken, and the stored one stays.
    if (n != 0) {
        SetString(nIndex, str.GetText());
    }
    return n;
}

void S3DSceneComposer::CommandSequencer::InsertKey(int32_t nIndex, const KeyFrame& key) {
    const uint32_t i = InsertPosition(nIndex);
    Sequencer::InsertKey(static_cast<int32_t>(i), key);
    // An empty text is the neutral value: outside command mode the default answers for such a key,
    // and in command mode it is skipped.
    StepInsertAt(m_values, i, SString());
}

void S3DSceneComposer::CommandSequencer::RemoveKey(int32_t nIndex) {
    if (IsKeyIndex(nIndex)) {
        Sequencer::RemoveKey(nIndex);
        StepRemoveAt(m_values, static_cast<uint32_t>(nIndex));
    }
}

const char16_t* S3DSceneComposer::CommandSequencer::StringAt(double rTime, int32_t nApplyMode) {
    const int32_t f = StepFloorFrame(rTime);
    const int32_t i = HoldAt(f);
    if (IsKeyIndex(i)) {
        NoteValueRead(&m_values[static_cast<uint32_t>(i)]);
    }
    // Outside command mode the call depends on the time alone. In command mode it reads and moves
    // m_nLastFired, so the result depends on the order of calls.
    if (m_nMode != modeCommand) {
        // an empty key text stands for no text: the default answers
        if (IsKeyIndex(i) && !m_values[static_cast<uint32_t>(i)].IsEmpty()) {
            return m_values[static_cast<uint32_t>(i)].GetText();
        }
        return m_default.GetText();
    }
    if (nApplyMode != 0) {
        // positioning: the key at the frame is reported and fires again
        // with the next playback call; a key before the frame counts as
        // fired, so that a jump past it does not fire it (and jump) again
        if (IsKeyIndex(i) && m_keys[static_cast<uint32_t>(i)].m_nFrame < f) {
            m_nLastFired = i;
            return nullptr;
        }
        // Setting the mark just before key i leaves that key due for the next playback call.
        // Before the first key, i is 0 and the mark becomes -1, so nothing counts as fired.
        m_nLastFired = i - 1;
        if (IsKeyIndex(i) && m_keys[static_cast<uint32_t>(i)].m_nFrame == f) {
            return m_values[static_cast<uint32_t>(i)].GetText();
        }
        return nullptr;
    }
    int32_t nEnd = i;
    // HoldAt answers 0 for a frame before the first key as well; that key has not been reached, so
    // the end moves to -1.
    if (IsKeyIndex(i) && f < m_keys[static_cast<uint32_t>(i)].m_nFrame) {
        nEnd = i - 1;
    }
    if (nEnd <= m_nLastFired) {
        // nothing passed since the last call
        m_nLastFired = nEnd;
        return u"";
    }
    // The joined text lives in this member, so a returned pointer lasts only until a later call
    // rebuilds it.
    if (!m_output.IsEmpty()) {
        m_output.Resize(0);
    }
    const int32_t nCount = GetKeyCount();
    // Fires every key passed since the last call, not just the newest, so a slow frame rate loses
    // no command. The 64-bit counter keeps the mark plus one from overflowing.
    for (int64_t j = static_cast<int64_t>(m_nLastFired) + 1; j <= nEnd && j < nCount; ++j) {
        if (j < 0) {
            continue;
        }
        const SString& str = m_values[static_cast<uint32_t>(j)];
        if (str.IsEmpty()) {
            continue;
        }
        const uint32_t n = m_output.GetLength();
        // Texts are separated by one line break, and none is added after a text that already ends
        // in one: "a", "b\n" and "c" become "a\nb\nc".
        if (n != 0 && m_output.GetText()[n - 1] != u'\n') {
            m_output.AppendChar(u'\n');
        }
        m_output.Append(str);
    }
    m_nLastFired = nEnd;
    return m_output.GetText();
}

// ----------------------------------------------------------------- multi-real

S3DSceneComposer::VectorXSequencer::VectorXSequencer(int32_t nCount)
    : m_nCount(nCount == 4 || nCount == 2 ? nCount : 16),
      m_default(static_cast<size_t>(m_nCount), 0.0) {
    // Only 2 and 4 are taken as given; another count becomes 16. The default starts as that many
    // zeros.
    m_nMode = modeEase;
}
S3DSceneComposer::VectorXSequencer::~VectorXSequencer() = default;

uint32_t S3DSceneComposer::VectorXSequencer::GetValue(void* pBuffer, uint32_t nSize,
                                                      int32_t nIndex) {
    const auto nBytes = static_cast<uint32_t>(m_nCount * sizeof(double));
    // The size must match exactly, 32 bytes for four reals and 128 for sixteen; otherwise nothing
    // is copied and 0 is returned.
    if (pBuffer == nullptr || nSize != nBytes) {
        return 0;
    }
    // The values lie flat, m_nCount reals to a key, so key 2 of a four-real sequencer starts at
    // element 8.
    const double* p =
        IsKeyIndex(nIndex) ? &m_values[static_cast<size_t>(nIndex) * m_nCount] : m_default.data();
    std::memcpy(pBuffer, p, nBytes);
    return nBytes;
}

uint32_t S3DSceneComposer::VectorXSequencer::SetValue(int32_t nIndex, const void* pBuffer,
                                                      uint32_t nSize) {
    const auto nBytes = static_cast<uint32_t>(m_nCount * sizeof(double));
    if (pBuffer == nullptr || nSize != nBytes) {
        return 0;
    }
    // An index that names no key writes the default, which has the same length as a key's value.
    double* p =
        IsKeyIndex(nIndex) ? &m_values[static_cast<size_t>(nIndex) * m_nCount] : m_default.data();
    std::memcpy(p, pBuffer, nBytes);
    return nBytes;
}

void S3DSceneComposer::VectorXSequencer::InsertKey(int32_t nIndex, const KeyFrame& key) {
    const uint32_t i = InsertPosition(nIndex);
    Sequencer::InsertKey(static_cast<int32_t>(i), key);
    // Inserting at key 1 with two reals per key turns 1, 2, 3, 4 into 1, 2, 0, 0, 3, 4, so later
    // keys stay aligned with their groups.
    m_values.insert(m_values.begin() + static_cast<ptrdiff_t>(i) * m_nCount,
                    static_cast<size_t>(m_nCount), 0.0);
}

void S3DSceneComposer::VectorXSequencer::RemoveKey(int32_t nIndex) {
    if (IsKeyIndex(nIndex)) {
        Sequencer::RemoveKey(nIndex);
        // The whole group has to go; leaving one real behind would shift the values of all later
        // keys.
        const auto first = m_values.begin() + static_cast<ptrdiff_t>(nIndex) * m_nCount;
        m_values.erase(first, first + m_nCount);
    }
}

uint32_t S3DSceneComposer::VectorXSequencer::ValueAt(void* pBuffer, uint32_t nSize, double rTime) {
    const auto nBytes = static_cast<uint32_t>(m_nCount * sizeof(double));
    if (pBuffer == nullptr || nSize != nBytes) {
        return 0;
    }
    const float rFrame = NarrowToFloat(rTime);
    // Rounds to the nearest frame where the step kinds take the floor: 12.6 is frame 13 here and
    // 12 there. In the default rounding mode halves go to the even frame, 2.5 to 2.
    const int32_t f = SaturateToInt32(std::nearbyint(static_cast<double>(rFrame)));
    double s = 0.0;
    const int32_t i = EaseAt(f, s);
    // The reals are written through this pointer, so the buffer must be aligned for double.
    auto* pOut = static_cast<double*>(pBuffer);
    // On a key, before the first and after the last the factor is 0, and the key's reals are
    // copied unchanged.
    if (IsKeyIndex(i) && IsKeyIndex(i + 1) && s != 0.0) {
        const double* a = &m_values[static_cast<size_t>(i) * m_nCount];
        const double* b = a + m_nCount;
        for (int32_t k = 0; k < m_nCount; ++k) {
            // The next key's group follows directly in the flat array. For 2 and 6 with s = 0.25
            // the result is 1.5 + 1.5 = 3.
            pOut[k] = (1.0 - s) * a[k] + s * b[k];
        }
    } else if (IsKeyIndex(i)) {
        std::memcpy(pOut, &m_values[static_cast<size_t>(i) * m_nCount], nBytes);
    } else {
        std::memcpy(pOut, m_default.data(), nBytes);
    }
    return nBytes;
}

// ----------------------------------------------------------------- pose

S3DSceneComposer::PoseSequencer::PoseSequencer() {
    m_nMode = modeEase;
    // Seeds the generator from which NewPoseName draws its names.
    m_random.Randomize();
}

S3DSceneComposer::PoseSequencer::~PoseSequencer() = default;

PoseValue S3DSceneComposer::PoseSequencer::ReadPoseText(const char16_t* pwszText,
                                                        PoseFinder pfnFind, void* pContext,
                                                        bool bFirstOnly) {
    // The text holds up to five fields: pose, time, second pose, second time and weight, as in
    // "walk,1.5,run,0.2,0.25". Reading stops at the first missing field, and the remaining members
    // keep the values of a new PoseValue.
    PoseValue v;
    if (pwszText == nullptr || *pwszText == 0) {
        return v;
    }
    const char16_t* p = pwszText;
    const char16_t* e = StepFieldEnd(p);
    {
        const SString strName(p, static_cast<int>(e - p));
        // An unknown name gives a null pose, but the fields after it are still read.
        v.m_pPose = pfnFind != nullptr ? pfnFind(pContext, strName.GetText()) : nullptr;
    }
    if (*e != u',') {
        return v;
    }
    p = e + 1;
    e = StepFieldEnd(p);
    v.m_rTime = StepReadNumber(p, static_cast<int>(e - p));
    // With bFirstOnly the second pose, its time and the weight are ignored even when the text has
    // them.
    if (bFirstOnly || *e != u',') {
        return v;
    }
    p = e + 1;
    e = StepFieldEnd(p);
    {
        const SString strName(p, static_cast<int>(e - p));
        v.m_pSecondPose = pfnFind != nullptr ? pfnFind(pContext, strName.GetText()) : nullptr;
    }
    if (*e != u',') {
        return v;
    }
    p = e + 1;
    e = StepFieldEnd(p);
    v.m_rSecondTime = StepReadNumber(p, static_cast<int>(e - p));
    if (*e != u',') {
        return v;
    }
    p = e + 1;
    e = StepFieldEnd(p);
    v.m_rWeight = StepReadNumber(p, static_cast<int>(e - p));
    return v;
}

PoseValue S3DSceneComposer::PoseSequencer::ReadText(const char16_t* pwszText, bool bFirstOnly) {
    return ReadPoseText(pwszText, StepFindInLibrary, &m_library, bFirstOnly);
}

bool S3DSceneComposer::PoseSequencer::IsOwnPose(const S3DModelPose* pPose) {
    // Ownership is decided by the pose pointer, whereas OwnPoseOfText goes by the name in a key's
    // text.
    return pPose != nullptr && m_library.FindPoseName(pPose, true) != nullptr;
}

S3DModelPose* S3DSceneComposer::PoseSequencer::OwnPoseOfText(const SString& strText) {
    if (strText.IsEmpty()) {
        return nullptr;
    }
    const char16_t* p = strText.GetText();
    // Only the part before the first comma is the name; a time may follow it.
    const SString strName(p, static_cast<int>(StepFieldEnd(p) - p));
    return m_library.FindPose(strName.GetText(), true);
}

void S3DSceneComposer::PoseSequencer::NewPoseName(SString& strName) {
    do {
        // Gives names such as $<0000001F>, drawn again while the library already has one. They
        // contain no comma, so StepFieldEnd finds the whole name when the text is read back.
        strName.Format(u"$<%08X>", m_random.QuickInt(0));
    } while (m_library.FindPose(strName.GetText(), true) != nullptr);
}

const char16_t* S3DSceneComposer::PoseSequencer::GetString(int32_t nIndex) {
    // The default is kept as a pose value without a text, so there is none to return for it.
    return IsKeyIndex(nIndex) ? m_entries[static_cast<size_t>(nIndex)].m_strText.GetText()
                              : nullptr;
}

PoseValue S3DSceneComposer::PoseSequencer::GetPose(int32_t nIndex) {
    return IsKeyIndex(nIndex) ? m_entries[static_cast<size_t>(nIndex)].m_value : m_default;
}

void S3DSceneComposer::PoseSequencer::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (!IsKeyIndex(nIndex)) {
        // The default takes one pose and its time, never a blend.
        m_default = ReadText(pwszText, true);
        return;
    }
    Entry& entry = m_entries[static_cast<size_t>(nIndex)];
    // The same text again keeps the resolved pose; looking names up anew is left to
    // LinkReferences.
    if (entry.m_strText.CompareText(pwszText) == 0) {
        return;
    }
    const PoseValue v = ReadText(pwszText, false);
    // A second pose cannot stay as text in the key, because PoseAt reads only the first pose and
    // time of an entry. SetPose captures the blend into one pose instead.
    if (v.m_pSecondPose != nullptr || (v.m_rTime != 0.0 && IsOwnPose(v.m_pPose))) {
        SetPose(nIndex, v);
        return;
    }
    S3DModelPose* pOld = OwnPoseOfText(entry.m_strText);
    // The key's former own pose leaves the library only when the new value does not refer to it;
    // otherwise the value would point to a removed pose.
    if (pOld != nullptr && v.m_pPose != pOld && v.m_pSecondPose != pOld) {
        // the text names the pose: remove it by that name
        const SString strOld(entry.m_strText);
        const char16_t* p = strOld.GetText();
        const SString strName(p, static_cast<int>(StepFieldEnd(p) - p));
        m_library.RemovePose(strName.GetText());
    }
    entry.m_value = v;
    entry.m_strText.AssignText(pwszText);
}

void S3DSceneComposer::PoseSequencer::SetPose(int32_t nIndex, const PoseValue& pose) {
    if (!IsKeyIndex(nIndex)) {
        m_default = pose;
        return;
    }
    Entry& entry = m_entries[static_cast<size_t>(nIndex)];
    // Without a first pose the key is emptied, even if a second pose was given.
    if (pose.m_pPose == nullptr) {
        entry.m_strText.AssignText(nullptr);
        entry.m_value = pose;
        return;
    }
    S3DModelPoseLibrary* pParent = m_library.GetParent();
    // Without a parent library no pose counts as shared, so a non-null pose goes on to the capture
    // below.
    const char16_t* pwszShared =
        pParent != nullptr ? pParent->FindPoseName(pose.m_pPose, false) : nullptr;
    if (pwszShared != nullptr && pose.m_pSecondPose == nullptr) {
        SString strText;
        if (pose.m_rTime == 0.0) {
            strText.AssignText(pwszShared);
        } else {
            // The text rounds to three decimals, so 1.2346 is written as 1.235. The entry's value
            // keeps the exact time until LinkReferences reads the text again.
            strText.Format(u"%s,%.3f", pwszShared, pose.m_rTime);
        }
        S3DModelPose* pOld = OwnPoseOfText(entry.m_strText);
        if (pOld != nullptr && pOld != pose.m_pPose) {
            const char16_t* p = entry.m_strText.GetText();
            const SString strName(p, static_cast<int>(StepFieldEnd(p) - p));
            m_library.RemovePose(strName.GetText());
        }
        entry.m_strText.Assign(strText);
        entry.m_value = pose;
        return;
    }
    // capture: a pose of the library's own that takes a copy of the first
    // pose with the second blended in
    S3DModelPose* pCaptured = OwnPoseOfText(entry.m_strText);
    SString strName;
    // A key that already has a pose of its own records into it again under the same name, so
    // repeated edits do not fill the library.
    if (pCaptured != nullptr) {
        const char16_t* p = entry.m_strText.GetText();
        strName.AssignText(p, static_cast<int>(StepFieldEnd(p) - p));
    } else {
        NewPoseName(strName);
        pCaptured = new S3DModelPose();
        if (m_library.AddPose(strName.GetText(), pCaptured) != 0) {
            return;
        }
    }
    // the captured pose may itself be one of the sources: copy them first
    S3DModelPose first;
    first.CopyFrom(*pose.m_pPose);
    S3DModelPose second;
    if (pose.m_pSecondPose != nullptr) {
        second.CopyFrom(*pose.m_pSecondPose);
    }
    // If the captured pose is also the second source, this copy overwrites it; the blend below
    // therefore reads the copy made above.
    pCaptured->CopyFrom(first);
    if (pose.m_pSecondPose != nullptr) {
        pCaptured->MergeStructure(second);
        pCaptured->RecordPose(second, pose.m_rWeight, pose.m_rTime, pose.m_rSecondTime);
    }
    // The blend is now part of the captured pose, so the second pose, times and weight go back to
    // those of a new value, and the text is the bare name.
    entry.m_value = PoseValue();
    entry.m_value.m_pPose = pCaptured;
    entry.m_strText.Assign(strName);
}

void S3DSceneComposer::PoseSequencer::InsertKey(int32_t nIndex, const KeyFrame& key) {
    const uint32_t i = InsertPosition(nIndex);
    Sequencer::InsertKey(static_cast<int32_t>(i), key);
    StepInsertAt(m_entries, i, Entry());
}

void S3DSceneComposer::PoseSequencer::RemoveKey(int32_t nIndex) {
    if (!IsKeyIndex(nIndex)) {
        return;
    }
    // Copied first, because the entry that holds the text is erased before the library is asked to
    // remove the pose.
    const SString strText(m_entries[static_cast<size_t>(nIndex)].m_strText);
    Sequencer::RemoveKey(nIndex);
    StepRemoveAt(m_entries, static_cast<uint32_t>(nIndex));
    if (!strText.IsEmpty()) {
        // SetPose stores a captured pose's bare name as the text, so the whole text can serve as
        // the name here.
        m_library.RemovePose(strText.GetText());
    }
}

void S3DSceneComposer::PoseSequencer::ReadXML(SXMLDocument& element, int32_t nType) {
    // The library must be filled before the keyframes, whose values name its poses; read the other
    // way round, those names would find nothing. Where the element stands among its siblings does
    // not matter.
    if (SXMLDocument* pStock = element.GetChildElement(u"pose_stock")) {
        m_library.ReadXML(pStock);
    }
    Sequencer::ReadXML(element, nType);
}

void S3DSceneComposer::PoseSequencer::WriteXML(SXMLDocument& element, int32_t nType) {
    Sequencer::WriteXML(element, nType);
    // Written after the keys, which is harmless because ReadXML fetches this element by name
    // first.
    SXMLDocument* pStock = element.GetOrCreateElement(u"pose_stock");
    if (pStock != nullptr) {
        m_library.WriteXML(pStock);
    }
}

PoseValue S3DSceneComposer::PoseSequencer::PoseAt(double rTime) {
    double s = 0.0;
    // The time is floored before easing, so the blend advances in steps of whole frames.
    const int32_t i = EaseAt(StepFloorFrame(rTime), s);
    const PoseValue* p = IsKeyIndex(i) ? &m_entries[static_cast<size_t>(i)].m_value : nullptr;
    const PoseValue* q =
        IsKeyIndex(i + 1) ? &m_entries[static_cast<size_t>(i) + 1].m_value : nullptr;
    PoseValue r;
    if (p != nullptr && q != nullptr && p->m_pPose != nullptr && q->m_pPose != nullptr) {
        r.m_pPose = p->m_pPose;
        if (p->m_pPose == q->m_pPose) {
            // One pose at two times needs no blend, only a time in between: times 1 and 3 with s =
            // 0.25 give 1.5.
            r.m_rTime = p->m_rTime + (q->m_rTime - p->m_rTime) * s;
        } else {
            r.m_rTime = p->m_rTime;
            // On a key only that key's pose is reported; the second one is added once its weight
            // is above or below 0.
            if (s != 0.0) {
                r.m_pSecondPose = q->m_pPose;
                r.m_rSecondTime = q->m_rTime;
                r.m_rWeight = s;
            }
        }
        return r;
    }
    // Reached when a neighbour or its pose is missing. After the last key only p remains, with
    // weight 0; a key without a pose leaves its side null, and the weight still tells how far the
    // time has moved.
    if (p != nullptr) {
        r.m_pPose = p->m_pPose;
        r.m_rTime = p->m_rTime;
    }
    if (q != nullptr) {
        r.m_pSecondPose = q->m_pPose;
        r.m_rSecondTime = q->m_rTime;
    }
    r.m_rWeight = s;
    return r;
}

void S3DSceneComposer::PoseSequencer::SetOwner(ParameterProperty* pOwner) {
    if (pOwner == nullptr) {
        return;
    }
    // An owner without a shared library leaves the present parent in place. The parent should be
    // set before poses are assigned, since SetPose recognises shared poses through it.
    if (S3DModelPoseLibrary* pShared = pOwner->GetSharedPoseLibrary()) {
        m_library.SetParent(pShared);
    }
}

int S3DSceneComposer::PoseSequencer::LinkReferences(Composition*, ItemSerializer*,
                                                    uint32_t nFlags) {
    // Only bit 0 of the flags asks for work here.
    if ((nFlags & 0x1) == 0) {
        return 0;
    }
    for (uint32_t k = 0; k < m_library.m_poses.GetLength(); ++k) {
        const auto* pEntry = m_library.m_poses.GetAt(k);
        if (pEntry != nullptr && pEntry->m_value != nullptr) {
            // The library's own poses stay, but their bindings are invalidated.
            pEntry->m_value->InvalidateBinding();
        }
    }
    for (Entry& entry : m_entries) {
        // Captured poses are kept as they are. Other entries are resolved from their text again,
        // which picks up poses that were not found, or were different, when the text was set; an
        // empty text gives an empty value.
        if (!IsOwnPose(entry.m_value.m_pPose)) {
            entry.m_value = ReadText(entry.m_strText.GetText(), true);
        }
    }
    return 0;
}

}  // namespace MirelGL
