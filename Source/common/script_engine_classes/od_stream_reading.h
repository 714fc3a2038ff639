// Reading a script's stream argument for the binary readers of the engine
// classes (images, compositions, skins, models).
//
// A script's InputStream is a buffered file whose reads end right after a
// byte 0x1A (the text files' end mark): a read may give fewer bytes than
// asked while more follow. The engine's binary readers take such a short
// read for the end of the data, and many of them seek, which not every
// stream can; so the classes read the stream's rest into memory first and
// hand the readers that copy:
//
//   SSystem::SSmartBuffer copy;
//   if (!odReadStreamRest(pFile, copy, nLimit)) { ...answer false... }
//   pReader->Read(&copy);
#pragma once

#include <cstdint>

#include "common/system/s_byte_buffer.h"
#include "common/system/s_file_interface.h"

namespace Ondrel {

// Reads pFile from its position to its end into buffer (which it replaces),
// going on after every short read until a read gives nothing, and leaves
// buffer at its start. False when pFile is null or its rest holds more than
// nLimit bytes (a memory buffer holds at most 4 GiB - 2 bytes here).
bool odReadStreamRest(SSystem::SFileInterface* pFile, SSystem::SSmartBuffer& buffer,
                      uint64_t nLimit);

}  // namespace Ondrel
