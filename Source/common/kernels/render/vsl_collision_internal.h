// What the collision object's tests reach into.
#pragma once

// Whether objects created from now on answer segment queries of the SSE set
// on 256-bit registers where the processor has AVX2 (the default), or on
// 128-bit ones. Both give the same answers. Returns the previous setting.
bool vslSetCollisionWideRegisters(bool bUse);
