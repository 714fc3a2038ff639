// The converters' own view of the JIS code tables: every row present, a
// missing row being a row of zeros. Data of vsl_jis_tables.cpp.
#pragma once

#include <cstdint>

namespace VSLJISTables {

extern const uint16_t* const kJISToUnicodeRows[256];
extern const uint16_t* const kUnicodeToJISRows[256];

}  // namespace VSLJISTables
