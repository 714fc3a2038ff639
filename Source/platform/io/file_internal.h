// Internal to the file layer: handles made from descriptors opened elsewhere
// in the layer (the folder functions).
#pragma once

#include <cstdint>

#include "platform/io/file.h"

namespace Platform {

// Makes a handle of an open descriptor (which it takes over, closing it on
// failure), checking and recording its sharing as OpenFile does.
uint32_t AdoptFileDescriptor(int fd, uint32_t access, uint32_t share, FileHandle* handle);
// The descriptor behind a live handle, else -1.
int FileDescriptor(FileHandle handle);

}  // namespace Platform
