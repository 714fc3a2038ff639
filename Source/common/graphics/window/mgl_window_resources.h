// Cursors and icons of the program's resource image. The program's file
// carries a Windows resource image in its section ".qgx.rsrc" (as the patch
// program carries its archive), read with the executable resource reader:
// a group cursor or group icon under a name, and the cursor or icon images
// it lists. Every count and size is checked against the resource, and
// images are at most 256 × 256.
#pragma once

#include <string>
#include <vector>

#include "platform/core/qgx_export.h"

class VSLFileObject;
#include "platform/ui/window_service.h"

namespace MirelGL {

// The section of the program's file that holds its resource image.
inline constexpr char kProgramResourceSection[] = ".qgx.rsrc";

// The file whose section holds the resource image: the running program's
// own file, unless another is set (empty: the program's file again). Setting
// forgets what was read before. Returns the previous setting.
QGX_EXPORT std::string mglSetResourceImageFile(const std::string& path);

// A resource name as the resource reader takes it: "#123" is the identifier
// 123, any other text the name in capitals (as resource compilers store
// names). False for an empty name or a "#" not followed by 1 to 65535.
QGX_EXPORT bool mglResourceName(const std::string& name, std::string* text, uint16_t* id);

// The cursor of the group cursor resource of that name: the image nearest to
// 32 pixels wide (then with the most bits per pixel), with its hot spot
// (held inside the image). Results are kept per name until the file is set
// again. False when the image has no such cursor.
QGX_EXPORT bool mglLoadResourceCursor(const std::string& name,
                                      Platform::WindowCursorImage* pCursor);

// The cursor a window shows for a cursor name: the name itself when a cursor
// image is registered under it or the cursor table knows it, else
// "IDC_ARROW".
QGX_EXPORT std::string mglShownCursorName(const std::string& name);

// Every readable image of the group icon resource of that name; false when
// there is no such icon or none of its images can be read.
QGX_EXPORT bool mglLoadResourceIcon(const std::string& name,
                                    std::vector<Platform::WindowIconImage>* pImages);

// The same from a resource image read through a file object (read from its
// start; nothing is kept).
QGX_EXPORT bool mglReadResourceCursor(VSLFileObject* pImage, const std::string& name,
                                      Platform::WindowCursorImage* pCursor);
QGX_EXPORT bool mglReadResourceIcon(VSLFileObject* pImage, const std::string& name,
                                    std::vector<Platform::WindowIconImage>* pImages);

}  // namespace MirelGL
