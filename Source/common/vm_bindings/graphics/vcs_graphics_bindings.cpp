/*
 * Ties the names of the graphics classes' natives and constructors to the functions that carry
 * them out, and registers them with the VM once per process. vcsRegisterGraphicsBindings is the
 * way in: it has the system bindings registered first, then the two named tables, and keeps the
 * outcome for later calls. A third table holds natives that have no row, and it is not registered.
 * The three getters hand out the tables with their lengths and work before any registration. Only
 * the once flag and the stored outcome change, both through the guarded run.
 */
#include "common/vm_bindings/graphics/vcs_graphics_bindings.h"

#include <iterator>
#include <mutex>

#include "common/graphics/window/mgl_generic_window.h"
#include "common/vm/vcs_system_call.h"
#include "common/vm_bindings/graphics/vcs_material_object.h"
#include "common/vm_bindings/graphics/vcs_render_context_object.h"
#include "common/vm_bindings/graphics/vcs_window_menu_object.h"
#include "common/vm_bindings/graphics/vcs_window_natives.h"
#include "common/vm_bindings/system/vcs_system_bindings.h"

namespace {

// Sorted by UTF-16 code units; each native row declares the slots its
// native reads.
const VCSMirel2::NATIVE_ENTRY g_graphicsNatives[] = {
    {u"MirelGL_Material_EnableBackSurfaceAttribute",
     &vcs_nakedcall_MirelGL_Material_EnableBackSurfaceAttribute, 2},
    {u"MirelGL_Material_GetBackSurfaceAttribute",
     &vcs_nakedcall_MirelGL_Material_GetBackSurfaceAttribute, 2},
    {u"MirelGL_Material_GetBackTexture", &vcs_nakedcall_MirelGL_Material_GetBackTexture, 2},
    {u"MirelGL_Material_GetSurfaceAttribute", &vcs_nakedcall_MirelGL_Material_GetSurfaceAttribute,
     2},
    {u"MirelGL_Material_GetTexture", &vcs_nakedcall_MirelGL_Material_GetTexture, 2},
    {u"MirelGL_Material_IsEnabledBackSurfaceAttribute",
     &vcs_nakedcall_MirelGL_Material_IsEnabledBackSurfaceAttribute, 1},
    {u"MirelGL_Material_SetBackSurfaceAttribute",
     &vcs_nakedcall_MirelGL_Material_SetBackSurfaceAttribute, 2},
    {u"MirelGL_Material_SetBackTexture", &vcs_nakedcall_MirelGL_Material_SetBackTexture, 6},
    {u"MirelGL_Material_SetSubTextureZ", &vcs_nakedcall_MirelGL_Material_SetSubTextureZ, 2},
    {u"MirelGL_Material_SetSurfaceAttribute", &vcs_nakedcall_MirelGL_Material_SetSurfaceAttribute,
     2},
    {u"MirelGL_Material_SetTexture", &vcs_nakedcall_MirelGL_Material_SetTexture, 6},
    {u"MirelGL_RenderContext_AddIndexedTriangleList",
     &vcs_nakedcall_MirelGL_RenderContext_AddIndexedTriangleList, 10},
    {u"MirelGL_RenderContext_AddMatrixTransformation",
     &vcs_nakedcall_MirelGL_RenderContext_AddMatrixTransformation, 5},
    {u"MirelGL_RenderContext_AddTriangleStrip",
     &vcs_nakedcall_MirelGL_RenderContext_AddTriangleStrip, 8},
    {u"MirelGL_RenderContext_AddVertexBuffer", &vcs_nakedcall_MirelGL_RenderContext_AddVertexBuffer,
     9},
    {u"MirelGL_RenderContext_Begin3DRenderer", &vcs_nakedcall_MirelGL_RenderContext_Begin3DRenderer,
     2},
    {u"MirelGL_RenderContext_CurrentParallaxView",
     &vcs_nakedcall_MirelGL_RenderContext_CurrentParallaxView, 1},
    {u"MirelGL_RenderContext_EnableFog", &vcs_nakedcall_MirelGL_RenderContext_EnableFog, 2},
    {u"MirelGL_RenderContext_End3DRenderer", &vcs_nakedcall_MirelGL_RenderContext_End3DRenderer, 2},
    {u"MirelGL_RenderContext_GetCamera", &vcs_nakedcall_MirelGL_RenderContext_GetCamera, 3},
    {u"MirelGL_RenderContext_GetMatrixTransformation",
     &vcs_nakedcall_MirelGL_RenderContext_GetMatrixTransformation, 5},
    {u"MirelGL_RenderContext_GetParallax", &vcs_nakedcall_MirelGL_RenderContext_GetParallax, 1},
    {u"MirelGL_RenderContext_GetPerspectiveMatrix",
     &vcs_nakedcall_MirelGL_RenderContext_GetPerspectiveMatrix, 2},
    {u"MirelGL_RenderContext_GetProjectionScreen",
     &vcs_nakedcall_MirelGL_RenderContext_GetProjectionScreen, 4},
    {u"MirelGL_RenderContext_GetRenderingCapacity",
     &vcs_nakedcall_MirelGL_RenderContext_GetRenderingCapacity, 2},
    {u"MirelGL_RenderContext_GetShadingFlag", &vcs_nakedcall_MirelGL_RenderContext_GetShadingFlag,
     1},
    {u"MirelGL_RenderContext_NewContext", &vcs_nakedcall_MirelGL_RenderContext_NewContext, 1},
    {u"MirelGL_RenderContext_SelectParallaxView",
     &vcs_nakedcall_MirelGL_RenderContext_SelectParallaxView, 2},
    {u"MirelGL_RenderContext_SetCamera", &vcs_nakedcall_MirelGL_RenderContext_SetCamera, 3},
    {u"MirelGL_RenderContext_SetEnvironmentMappingImage",
     &vcs_nakedcall_MirelGL_RenderContext_SetEnvironmentMappingImage, 3},
    {u"MirelGL_RenderContext_SetEnvironmentMappingMatrix",
     &vcs_nakedcall_MirelGL_RenderContext_SetEnvironmentMappingMatrix, 2},
    {u"MirelGL_RenderContext_SetFog", &vcs_nakedcall_MirelGL_RenderContext_SetFog, 4},
    {u"MirelGL_RenderContext_SetLightEntries", &vcs_nakedcall_MirelGL_RenderContext_SetLightEntries,
     3},
    {u"MirelGL_RenderContext_SetMatrixTransformation",
     &vcs_nakedcall_MirelGL_RenderContext_SetMatrixTransformation, 5},
    {u"MirelGL_RenderContext_SetOffsetBorderCoefficient",
     &vcs_nakedcall_MirelGL_RenderContext_SetOffsetBorderCoefficient, 3},
    {u"MirelGL_RenderContext_SetOffsetBorderColor",
     &vcs_nakedcall_MirelGL_RenderContext_SetOffsetBorderColor, 2},
    {u"MirelGL_RenderContext_SetOptionalFeature",
     &vcs_nakedcall_MirelGL_RenderContext_SetOptionalFeature, 5},
    {u"MirelGL_RenderContext_SetParallax", &vcs_nakedcall_MirelGL_RenderContext_SetParallax, 4},
    {u"MirelGL_RenderContext_SetProjectionScreen",
     &vcs_nakedcall_MirelGL_RenderContext_SetProjectionScreen, 4},
    {u"MirelGL_RenderContext_SetRayTracingParameter",
     &vcs_nakedcall_MirelGL_RenderContext_SetRayTracingParameter, 2},
    {u"MirelGL_RenderContext_SetRenderingBufferSize",
     &vcs_nakedcall_MirelGL_RenderContext_SetRenderingBufferSize, 2},
    {u"MirelGL_RenderContext_SetShadingFlag", &vcs_nakedcall_MirelGL_RenderContext_SetShadingFlag,
     2},
    {u"MirelGL_RenderContext_SetShadowMap", &vcs_nakedcall_MirelGL_RenderContext_SetShadowMap, 5},
    {u"MirelGL_RenderContext_SetZClipRange", &vcs_nakedcall_MirelGL_RenderContext_SetZClipRange, 3},
    {u"MirelGL_VertexBuffer_AddIndexedTriangleList",
     &vcs_nakedcall_MirelGL_VertexBuffer_AddIndexedTriangleList, 10},
    {u"MirelGL_VertexBuffer_AddMatrixTransformation",
     &vcs_nakedcall_MirelGL_VertexBuffer_AddMatrixTransformation, 5},
    {u"MirelGL_VertexBuffer_AddTriangleStrip", &vcs_nakedcall_MirelGL_VertexBuffer_AddTriangleStrip,
     8},
    {u"MirelGL_VertexBuffer_AddVertexBuffer", &vcs_nakedcall_MirelGL_VertexBuffer_AddVertexBuffer,
     6},
    {u"MirelGL_VertexBuffer_AllocateMorphing", &vcs_nakedcall_MirelGL_VertexBuffer_AllocateMorphing,
     3},
    {u"MirelGL_VertexBuffer_ClearBuffer", &vcs_nakedcall_MirelGL_VertexBuffer_ClearBuffer, 1},
    {u"MirelGL_VertexBuffer_EnableToRenderMesh",
     &vcs_nakedcall_MirelGL_VertexBuffer_EnableToRenderMesh, 4},
    {u"MirelGL_VertexBuffer_Flush", &vcs_nakedcall_MirelGL_VertexBuffer_Flush, 1},
    {u"MirelGL_VertexBuffer_GetCircumscribedSphere",
     &vcs_nakedcall_MirelGL_VertexBuffer_GetCircumscribedSphere, 2},
    {u"MirelGL_VertexBuffer_GetMatrixTransformation",
     &vcs_nakedcall_MirelGL_VertexBuffer_GetMatrixTransformation, 5},
    {u"MirelGL_VertexBuffer_GetMeshCount", &vcs_nakedcall_MirelGL_VertexBuffer_GetMeshCount, 1},
    {u"MirelGL_VertexBuffer_GetMeshInfoAt", &vcs_nakedcall_MirelGL_VertexBuffer_GetMeshInfoAt, 4},
    {u"MirelGL_VertexBuffer_GetMorphingApplication",
     &vcs_nakedcall_MirelGL_VertexBuffer_GetMorphingApplication, 5},
    {u"MirelGL_VertexBuffer_IsEnabledToRenderMesh",
     &vcs_nakedcall_MirelGL_VertexBuffer_IsEnabledToRenderMesh, 2},
    {u"MirelGL_VertexBuffer_NewBuffer", &vcs_nakedcall_MirelGL_VertexBuffer_NewBuffer, 1},
    {u"MirelGL_VertexBuffer_PopTransformation",
     &vcs_nakedcall_MirelGL_VertexBuffer_PopTransformation, 1},
    {u"MirelGL_VertexBuffer_PushTransformation",
     &vcs_nakedcall_MirelGL_VertexBuffer_PushTransformation, 1},
    {u"MirelGL_VertexBuffer_RenderBufferTo", &vcs_nakedcall_MirelGL_VertexBuffer_RenderBufferTo, 8},
    {u"MirelGL_VertexBuffer_ResetTransformation",
     &vcs_nakedcall_MirelGL_VertexBuffer_ResetTransformation, 1},
    {u"MirelGL_VertexBuffer_SetBoneMatrix", &vcs_nakedcall_MirelGL_VertexBuffer_SetBoneMatrix, 5},
    {u"MirelGL_VertexBuffer_SetBoneWeightMap", &vcs_nakedcall_MirelGL_VertexBuffer_SetBoneWeightMap,
     4},
    {u"MirelGL_VertexBuffer_SetBufferUnitSize",
     &vcs_nakedcall_MirelGL_VertexBuffer_SetBufferUnitSize, 2},
    {u"MirelGL_VertexBuffer_SetMatrixTransformation",
     &vcs_nakedcall_MirelGL_VertexBuffer_SetMatrixTransformation, 5},
    {u"MirelGL_VertexBuffer_SetMorphingApplication",
     &vcs_nakedcall_MirelGL_VertexBuffer_SetMorphingApplication, 5},
    {u"MirelGL_VertexBuffer_SetMorphingTargetMesh",
     &vcs_nakedcall_MirelGL_VertexBuffer_SetMorphingTargetMesh, 8},
    {u"MirelGL_VertexBuffer_SetSubMeshDensity",
     &vcs_nakedcall_MirelGL_VertexBuffer_SetSubMeshDensity, 4},
    {u"MirelGL_VertexBuffer_UpdateIndexedTriangleList",
     &vcs_nakedcall_MirelGL_VertexBuffer_UpdateIndexedTriangleList, 10},
    {u"MirelGL_VertexBuffer_UpdateSubIndexedTriangleList",
     &vcs_nakedcall_MirelGL_VertexBuffer_UpdateSubIndexedTriangleList, 10},
    {u"MirelGL_VertexBuffer_UpdateTriangleStrip",
     &vcs_nakedcall_MirelGL_VertexBuffer_UpdateTriangleStrip, 8},
    {u"MirelGL_WindowMenu_CheckMenuItem", &vcs_nakedcall_MirelGL_WindowMenu_CheckMenuItem, 3},
    {u"MirelGL_WindowMenu_CreateMenu", &vcs_nakedcall_MirelGL_WindowMenu_CreateMenu, 3},
    {u"MirelGL_WindowMenu_CreatePopupMenu", &vcs_nakedcall_MirelGL_WindowMenu_CreatePopupMenu, 3},
    {u"MirelGL_WindowMenu_DeleteMenu", &vcs_nakedcall_MirelGL_WindowMenu_DeleteMenu, 1},
    {u"MirelGL_WindowMenu_EnableMenuItem", &vcs_nakedcall_MirelGL_WindowMenu_EnableMenuItem, 3},
    {u"MirelGL_WindowMenu_SetMenuItemText", &vcs_nakedcall_MirelGL_WindowMenu_SetMenuItemText, 3},
    {u"MirelGL_WindowMenu_ShowPopupMenu", &vcs_nakedcall_MirelGL_WindowMenu_ShowPopupMenu, 4},
    {u"MirelGL_Window_AttachMenu", &vcs_nakedcall_MirelGL_Window_AttachMenu, 2},
    {u"MirelGL_Window_CaptureMouse", &vcs_nakedcall_MirelGL_Window_CaptureMouse, 2},
    {u"MirelGL_Window_ChangeCooperationLevel", &vcs_nakedcall_MirelGL_Window_ChangeCooperationLevel,
     2},
    {u"MirelGL_Window_ChangeDisplaySize", &vcs_nakedcall_MirelGL_Window_ChangeDisplaySize, 5},
    {u"MirelGL_Window_ClientPositionFromScreen",
     &vcs_nakedcall_MirelGL_Window_ClientPositionFromScreen, 2},
    {u"MirelGL_Window_CloseDisplay", &vcs_nakedcall_MirelGL_Window_CloseDisplay, 1},
    {u"MirelGL_Window_CloseWindow", &vcs_nakedcall_MirelGL_Window_CloseWindow, 1},
    {u"MirelGL_Window_CreateDisplay", &vcs_nakedcall_MirelGL_Window_CreateDisplay, 7},
    {u"MirelGL_Window_CreateWindow", &vcs_nakedcall_MirelGL_Window_CreateWindow, 6},
    {u"MirelGL_Window_EnableChangePhysicalMode",
     &vcs_nakedcall_MirelGL_Window_EnableChangePhysicalMode, 2},
    {u"MirelGL_Window_EnableZBuffer", &vcs_nakedcall_MirelGL_Window_EnableZBuffer, 2},
    {u"MirelGL_Window_GetCursorPosition", &vcs_nakedcall_MirelGL_Window_GetCursorPosition, 3},
    {u"MirelGL_Window_GetDisplaySize", &vcs_nakedcall_MirelGL_Window_GetDisplaySize, 2},
    {u"MirelGL_Window_GetInternalDisplayPosition",
     &vcs_nakedcall_MirelGL_Window_GetInternalDisplayPosition, 3},
    {u"MirelGL_Window_GetMonitorFrequency", &vcs_nakedcall_MirelGL_Window_GetMonitorFrequency, 1},
    {u"MirelGL_Window_GetNormalWindowPosition",
     &vcs_nakedcall_MirelGL_Window_GetNormalWindowPosition, 3},
    {u"MirelGL_Window_GetOptionalFlags", &vcs_nakedcall_MirelGL_Window_GetOptionalFlags, 1},
    {u"MirelGL_Window_GetRenderContext", &vcs_nakedcall_MirelGL_Window_GetRenderContext, 2},
    {u"MirelGL_Window_InitWindowPosition", &vcs_nakedcall_MirelGL_Window_InitWindowPosition, 4},
    {u"MirelGL_Window_IsShowCursor", &vcs_nakedcall_MirelGL_Window_IsShowCursor, 1},
    {u"MirelGL_Window_IsSupportedStereoDisplayMode",
     &vcs_nakedcall_MirelGL_Window_IsSupportedStereoDisplayMode, 2},
    {u"MirelGL_Window_IsWindowActive", &vcs_nakedcall_MirelGL_Window_IsWindowActive, 1},
    {u"MirelGL_Window_MoveCursorPosition", &vcs_nakedcall_MirelGL_Window_MoveCursorPosition, 4},
    {u"MirelGL_Window_PostRenderingThread", &vcs_nakedcall_MirelGL_Window_PostRenderingThread, 2},
    {u"MirelGL_Window_PostUIThread", &vcs_nakedcall_MirelGL_Window_PostUIThread, 2},
    {u"MirelGL_Window_PostUpdate", &vcs_nakedcall_MirelGL_Window_PostUpdate, 2},
    {u"MirelGL_Window_ProcessUserInput", &vcs_nakedcall_MirelGL_Window_ProcessUserInput, 2},
    {u"MirelGL_Window_ReleaseMouse", &vcs_nakedcall_MirelGL_Window_ReleaseMouse, 2},
    {u"MirelGL_Window_ReleaseRenderContext", &vcs_nakedcall_MirelGL_Window_ReleaseRenderContext, 2},
    {u"MirelGL_Window_ScreenPositionFromClient",
     &vcs_nakedcall_MirelGL_Window_ScreenPositionFromClient, 2},
    {u"MirelGL_Window_SetCharInputInterface", &vcs_nakedcall_MirelGL_Window_SetCharInputInterface,
     2},
    {u"MirelGL_Window_SetCommandInterface", &vcs_nakedcall_MirelGL_Window_SetCommandInterface, 2},
    {u"MirelGL_Window_SetCursor", &vcs_nakedcall_MirelGL_Window_SetCursor, 2},
    {u"MirelGL_Window_SetDirectMouseInterface",
     &vcs_nakedcall_MirelGL_Window_SetDirectMouseInterface, 2},
    {u"MirelGL_Window_SetDirectPaintInterface",
     &vcs_nakedcall_MirelGL_Window_SetDirectPaintInterface, 2},
    {u"MirelGL_Window_SetExteriorBackgroundFrame",
     &vcs_nakedcall_MirelGL_Window_SetExteriorBackgroundFrame, 8},
    {u"MirelGL_Window_SetKeyInterface", &vcs_nakedcall_MirelGL_Window_SetKeyInterface, 2},
    {u"MirelGL_Window_SetMouseInterface", &vcs_nakedcall_MirelGL_Window_SetMouseInterface, 2},
    {u"MirelGL_Window_SetOptionalFlags", &vcs_nakedcall_MirelGL_Window_SetOptionalFlags, 2},
    {u"MirelGL_Window_SetPaintInterface", &vcs_nakedcall_MirelGL_Window_SetPaintInterface, 2},
    {u"MirelGL_Window_SetStereoDisplayMode", &vcs_nakedcall_MirelGL_Window_SetStereoDisplayMode, 3},
    {u"MirelGL_Window_SetTimerInterface", &vcs_nakedcall_MirelGL_Window_SetTimerInterface, 2},
    {u"MirelGL_Window_SetWindowCaption", &vcs_nakedcall_MirelGL_Window_SetWindowCaption, 2},
    {u"MirelGL_Window_SetWindowLayout", &vcs_nakedcall_MirelGL_Window_SetWindowLayout, 4},
    {u"MirelGL_Window_ShowCursor", &vcs_nakedcall_MirelGL_Window_ShowCursor, 2},
    {u"MirelGL_Window_UpdateWindow", &vcs_nakedcall_MirelGL_Window_UpdateWindow, 2},
};

// A row's name is its function's name without the vcs_new_object_ prefix. The rows stand in the
// order of their UTF-16 code units, where a name that begins another comes first: MirelGL_Window,
// then MirelGL_WindowMenu. In the natives' table the same two classes stand the other way round,
// because there the next character decides: M is 0x4D and the underscore is 0x5F, so all
// WindowMenu rows come before those of Window. A new native row has to be placed by this rule, not
// by class.
const VCSMirel2::CONSTRUCTOR_ENTRY g_graphicsConstructors[] = {
    {u"MirelGL_HybridRenderContext", &vcs_new_object_MirelGL_HybridRenderContext},
    {u"MirelGL_Material", &vcs_new_object_MirelGL_Material},
    {u"MirelGL_RenderContext", &vcs_new_object_MirelGL_RenderContext},
    {u"MirelGL_VertexBuffer", &vcs_new_object_MirelGL_VertexBuffer},
    {u"MirelGL_Window", &vcs_new_object_MirelGL_Window},
    {u"MirelGL_WindowMenu", &vcs_new_object_MirelGL_WindowMenu},
};

// The natives that have no row: programs find them through the export
// table. Referenced here so that the static library keeps them.
const VCSMirel2::NativeFunction g_graphicsExportOnly[] = {
    &vcs_nakedcall_MirelGL_RenderContext_AddIndexedPrimitiveList,
    &vcs_nakedcall_MirelGL_RenderContext_EnablePerspectiveMatrix,
    &vcs_nakedcall_MirelGL_RenderContext_SetPerspectiveMatrix,
    &vcs_nakedcall_MirelGL_VertexBuffer_AddIndexedPrimitiveList,
    &vcs_nakedcall_MirelGL_VertexBuffer_SetMorphingTargetWeight,
    &vcs_nakedcall_MirelGL_VertexBuffer_UpdateIndexedPrimitiveList,
    &vcs_nakedcall_MirelGL_Window_GetCooperationLevel,
};

// Guards the one run of the registration. Its constructor is constexpr, so the flag is ready
// before any dynamic initialisation, and a registration called from another file's static
// initialiser finds it usable.
std::once_flag g_graphicsOnce;
// The outcome of the one run, false until then. A plain bool is enough because it is written
// inside the call_once and read only after call_once has returned, which makes the write visible
// to every caller. A read from elsewhere, without passing call_once, would have no such guarantee.
bool g_bGraphicsRegistered = false;

}  // namespace

// Gives the natives that are registered by name. The number in each row counts slots from slot 0,
// which holds the object for a method, so a native that reads up to a[n] declares n + 1. The
// render context's AddVertexBuffer, for example, has its instance count and arrays in slots 6 to 8
// and declares 9, while the vertex buffer's AddVertexBuffer takes no instances and declares 6.
// When a native starts to read a further slot, its row has to grow with it.
const VCSMirel2::NATIVE_ENTRY* vcsGetGraphicsBindingNatives(uint32_t* pCount) {
    // The count may be left out by passing null. The table has no closing row, however, so a
    // caller that walks it needs the count to know where to stop.
    if (pCount != nullptr) {
        *pCount = uint32_t(std::size(g_graphicsNatives));
    }
    // The array is constant and lives as long as the program, so the pointer may be kept; the
    // caller neither frees it nor writes to it.
    return g_graphicsNatives;
}

// Gives the constructors in the same way as the getter of the natives. These rows carry no slot
// count, because a constructor is handed a context and a class index instead of an argument array.
const VCSMirel2::CONSTRUCTOR_ENTRY* vcsGetGraphicsBindingConstructors(uint32_t* pCount) {
    // The length is taken from the array itself, so a row that is added or removed changes the
    // count here and in the registration alike. The six rows of now give 6.
    if (pCount != nullptr) {
        *pCount = uint32_t(std::size(g_graphicsConstructors));
    }
    // This is the same array that the registration passes on, so a caller sees exactly the rows
    // that are offered to the VM, whether or not the registration has run or succeeded.
    return g_graphicsConstructors;
}

// Gives bare function pointers without names or slot counts, so a caller can count or compare them
// but cannot look one up by its name. The getter also gives the array a use: the array has
// internal linkage, and a compiler may drop such an array when nothing reads it, and with it the
// references that pull the functions out of the static library.
const VCSMirel2::NativeFunction* vcsGetGraphicsExportOnlyNatives(uint32_t* pCount) {
    // The seven functions counted here are not part of the count that vcsGetGraphicsBindingNatives
    // gives, so a total of all graphics natives is the sum of both.
    if (pCount != nullptr) {
        *pCount = uint32_t(std::size(g_graphicsExportOnly));
    }
    // A function stands either here or in a row of the natives' table, not in both. One that is
    // given a row is referenced by that row and no longer needs its entry here.
    return g_graphicsExportOnly;
}

// May be called any number of times and from several threads: the first call does the work, calls
// that arrive meanwhile wait for it, and later ones just return the stored outcome. A failure is
// stored as well, so calling again does not try again.
bool vcsRegisterGraphicsBindings() {
    // The lambda captures nothing, since all it touches has static storage. It must not lead back
    // to vcsRegisterGraphicsBindings on the same thread, because entering call_once again with a
    // flag whose run is still going on deadlocks. If it left by an exception, the flag would stay
    // unset and the next call would run it again.
    std::call_once(g_graphicsOnce, [] {
        // The order matters, because && stops at the first step that fails. If the system bindings
        // fail, neither graphics table is offered; if the natives fail, the constructors are not
        // tried. Nothing is taken back: when only the constructors fail, the outcome is false
        // although the step for the natives has already succeeded. The message box resolver is set
        // after this statement and does not depend on the outcome.
        g_bGraphicsRegistered =
            vcsRegisterSystemBindings() &&
            VCSMirel2::NativeBinding::RegisterNatives(g_graphicsNatives,
                                                      uint32_t(std::size(g_graphicsNatives))) &&
            VCSMirel2::NativeBinding::RegisterConstructors(
                g_graphicsConstructors, uint32_t(std::size(g_graphicsConstructors)));
        // The VM's message box belongs to the window of the call's handle.
        VCSMirel2Processor::SetMessageBoxWindowResolver(&MirelGL::mglWindowOfObject);
    });
    // True only when the system bindings and both tables were registered. The value was settled by
    // the one run, so every caller gets the same answer, including those that waited for another
    // thread to finish it.
    return g_bGraphicsRegistered;
}
