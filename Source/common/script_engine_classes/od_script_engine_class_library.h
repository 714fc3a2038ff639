// Registration of the script class library's engine classes: the classes
// that bind the engine libraries (images, painting, sprites, media, 3D).
//
// A host calls odRegisterScriptEngineClasses() once before it initialises
// its machines (again does nothing). It first registers the system classes
// (odRegisterScriptClassLibrary: the script runtime's groups, then File and
// the streams), then chains its own groups after them:
//
//   group         flags  classes, in order
//   graphics      0x10   Point, Size, Rect, RGBColor, Vector2D, Affine,
//                        Vector3D, Color3D, FontStyle, LetteringContext,
//                        LetteringDecoration, Image, PaintContext
//   sprites       0x50   Sprite, SpriteTimer, SpriteMouseListener,
//                        SpriteKeyListener, SpriteAction
//   compositions  0x50   ImageComposition, RectangleSprite, TextSprite
//   skins         0x50   SkinManager
//   3D            0x30   Vector3D4, Quaternion, Matrix3D, Matrix4D,
//                        TextureLibrary, SurfaceAttribute, Material,
//                        MaterialLibrary, ModelBuffer
//   media         0x08   SoundPlayer, AudioPlayer, MediaOptionalInfo,
//                        AudioInputStream, AudioOutputStream,
//                        VideoInputStream, VideoOutputStream
//   strings       0x02   (StringParser, UsageMatcher,) Window
//   files         0x02   (SmartBufferFile, PelFileArchiver, HttpInputStream,)
//                        Dialog
//
// The group tables are ordered: classes that join a group later take their
// places in its table.
#pragma once

#include "common/script/od_class.h"
#include "common/script/od_virtual_machine.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

// Registers the system classes, then chains the engine classes' groups;
// once per process.
QGX_EXPORT void odRegisterScriptEngineClasses();

// The graphics group's classes of this library, in their order.
QGX_EXPORT void odAddScriptGraphicsClasses(ODVirtualMachine* pVM, ODClass* pClassClass);
// The sprites group's classes of this library, in their order.
QGX_EXPORT void odAddScriptSpriteClasses(ODVirtualMachine* pVM, ODClass* pClassClass);
// The compositions group's classes of this library, in their order.
QGX_EXPORT void odAddScriptCompositionClasses(ODVirtualMachine* pVM, ODClass* pClassClass);
// The skins group's classes of this library, in their order.
QGX_EXPORT void odAddScriptSkinClasses(ODVirtualMachine* pVM, ODClass* pClassClass);
// The 3D group's classes of this library, in their order.
QGX_EXPORT void odAddScript3DClasses(ODVirtualMachine* pVM, ODClass* pClassClass);
// The media group's classes, in their order.
QGX_EXPORT void odAddScriptMediaClasses(ODVirtualMachine* pVM, ODClass* pClassClass);
// Window, after the string-parsing group's classes.
QGX_EXPORT void odAddScriptWindowClasses(ODVirtualMachine* pVM, ODClass* pClassClass);
// Dialog, after the files group's classes.
QGX_EXPORT void odAddScriptDialogClasses(ODVirtualMachine* pVM, ODClass* pClassClass);

}  // namespace Ondrel
