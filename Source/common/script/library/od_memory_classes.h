// The class objects of the memory values: "ArrayBuffer", the nine typed
// pointer classes ("Uint8Pointer" ... "Float64Pointer"), the structured
// pointer classes and "Structure", the default base of every structure.
// The script machine makes them with its built-in classes; the buffers,
// pointers and structure layouts they describe bring their operations.
#pragma once

#include <cstdint>

#include "common/script/od_array_buffer.h"
#include "common/script/od_class.h"
#include "common/script/od_structure.h"
#include "common/script/od_typed_pointer.h"
#include "platform/core/qgx_export.h"
