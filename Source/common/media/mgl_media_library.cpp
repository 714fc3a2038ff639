// qgx_media: sound, movies and the media graph. Their folders add their own
// sources to the library; this file only anchors it.
namespace MirelGL {
extern const char* const g_mediaLibraryName;
const char* const g_mediaLibraryName = "qgx_media";
}  // namespace MirelGL
