// The vector and 3x3-matrix routine table. Each slot holds the SSE or the x87
// routine of one operation, chosen by the enabled processor type; callers read
// a slot by its position, so the order of the members is fixed.
//
// Vectors are three floats (x, y, z); points are four floats; matrices are
// three rows of four floats (float[12]) whose fourth float is not part of the
// 3x3 matrix. Products follow the column-vector convention.
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

struct VSLMathRoutines {
    void (*NegateVector)(float* v);                                  // 0
    void (*AddVector)(float* a, const float* b);                     // 1
    void (*SubtractVector)(float* a, const float* b);                // 2
    void (*ScaleVector)(float* a, float s);                          // 3
    void (*DivideVector)(float* a, float s);                         // 4
    void (*VectorLength)(float* out, const float* v);                // 5
    void (*CrossProduct)(float* a, const float* b);                  // 6
    void (*DotProduct)(float* out, const float* a, const float* b);  // 7
    void (*NormalizeVector)(float* v);                               // 8
    void (*NegateMatrix)(float* m);                                  // 9
    void (*AddMatrix)(float* a, const float* b);                     // 10
    void (*SubtractMatrix)(float* a, const float* b);                // 11
    void (*ScaleMatrix)(float* a, float s);                          // 12
    void (*MatrixDeterminant)(float* out, const float* m);           // 13
    void (*InvertMatrix)(float* out, const float* m);                // 14
    void (*RotateMatrixColumnsYZ)(float* m, float s, float c);       // 15
    void (*RotateMatrixColumnsXZ)(float* m, float s, float c);       // 16
    void (*RotateMatrixColumnsXY)(float* m, float s, float c);       // 17
    void (*AlignMatrixToDirection)(float* m, const float* v);        // 18
    void (*AlignMatrixFromDirection)(float* m, const float* v);      // 19
    void (*ScaleMatrixColumns)(float* m, const float* v);            // 20
    void (*MultiplyMatrixInto)(const float* a, float* b);            // 21
    void (*MultiplyMatrix)(float* a, const float* b);                // 22
    void (*TransformVector)(const float* m, float* v);               // 23
    void (*TransformPoints)(const float* m, float* dst, const float* src, const float* t,
                            uint32_t count);                                // 24
    void (*MinimumPoint)(float* out, const float* points, uint32_t count);  // 25
    void (*MaximumPoint)(float* out, const float* points, uint32_t count);  // 26
};
static_assert(sizeof(VSLMathRoutines) == 27 * sizeof(void*), "27 routine slots");

extern "C" {

// The process-wide table, chosen when the library is loaded and again
// whenever vslSelectMathRoutines runs.
QGX_EXPORT extern VSLMathRoutines VSLMathRoutineTable;

// Fills every slot with the SSE set when the SSE bit of the processor-type
// word is set, otherwise with the x87 set.
QGX_EXPORT void vslSelectMathRoutines();

}  // extern "C"

// The two complete sets, for callers (and tests) that want one regardless of
// the processor-type word.
const VSLMathRoutines& vslMathRoutinesX87();
const VSLMathRoutines& vslMathRoutinesSSE();
