// qgx_graphics: windows, the OpenGL back end and the 3D base. Their folders
// add their own sources to the library; this file only anchors it.
namespace MirelGL {
extern const char* const g_graphicsLibraryName;
const char* const g_graphicsLibraryName = "qgx_graphics";
}  // namespace MirelGL
