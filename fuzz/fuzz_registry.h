// One row of qgx_fuzz's table: a target's name, its entry and its
// initialiser (null when it has none).
#pragma once

#include <cstddef>
#include <cstdint>

struct QgxFuzzTarget {
    const char* pszName;
    int (*pfnTestOneInput)(const uint8_t*, size_t);
    int (*pfnInitialize)(int*, char***);
};

// Ends with a row whose name is null.
extern const QgxFuzzTarget g_qgxFuzzTargets[];
