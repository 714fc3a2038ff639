// Registration of the script class library's engine classes.
#include "common/script_engine_classes/od_script_engine_class_library.h"

#include <mutex>

#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/scene/model/files/s3d_model_files.h"
#include "common/script_engine_classes/3d/od_3d_value_classes.h"
#include "common/script_engine_classes/3d/od_material_classes.h"
#include "common/script_engine_classes/3d/od_model_buffer_class.h"
#include "common/script_engine_classes/graphics/od_2d_value_classes.h"
#include "common/script_engine_classes/graphics/od_image_class.h"
#include "common/script_engine_classes/graphics/od_image_composition_class.h"
#include "common/script_engine_classes/graphics/od_paint_context_class.h"
#include "common/script_engine_classes/media/od_media_stream_classes.h"
#include "common/script_engine_classes/media/od_sound_player_class.h"
#include "common/script_engine_classes/sprite/od_button_sprite_class.h"
#include "common/script_engine_classes/sprite/od_lettering_classes.h"
#include "common/script_engine_classes/sprite/od_message_sprite_class.h"
#include "common/script_engine_classes/sprite/od_movie_sprite_class.h"
#include "common/script_engine_classes/sprite/od_shape_sprite_classes.h"
#include "common/script_engine_classes/sprite/od_skin_manager_class.h"
#include "common/script_engine_classes/sprite/od_sprite_action_class.h"
#include "common/script_engine_classes/sprite/od_sprite_class.h"
#include "common/script_engine_classes/sprite/od_sprite_key_listener_class.h"
#include "common/script_engine_classes/sprite/od_sprite_mouse_listener_class.h"
#include "common/script_engine_classes/sprite/od_sprite_timer_class.h"
#include "common/script_engine_classes/sprite/od_virtual_input_class.h"
#include "common/script_engine_classes/sprite/od_window_sprite_class.h"
#include "common/script_engine_classes/ui/od_dialog_class.h"
#include "common/script_engine_classes/ui/od_window_class.h"

namespace Ondrel {

namespace {

using PFN_ENGINE_NEW_CLASS = ODClass* (*)(ODClass* pClassClass);

// Supplies the engine's script classes to a virtual machine, group by group. EngineNewClass gives
// each class constructor the form of a plain function, as the address of a constructor cannot be
// taken, and the constant tables list these functions in registration order. Each odAddScript
// function walks one table, creates the classes for the machine it is given and registers them
// there. odRegisterScriptEngineClasses ties these functions to the machine's groups and has to run
// before a machine is initialised.
template <class T>
ODClass* EngineNewClass(ODClass* pClassClass) {
    return new T(pClassClass);
}

// The graphics group in its installation order. The 3D value structures
// ("Vector3D", "Color3D") go after Affine, the font and lettering classes
// ("FontStyle", "LetteringContext", "LetteringDecoration") before Image.
constexpr PFN_ENGINE_NEW_CLASS kEngineGraphicsClasses[] = {
    &EngineNewClass<ODPointClass>,
    &EngineNewClass<ODSizeClass>,
    &EngineNewClass<ODRectClass>,
    &EngineNewClass<ODRGBColorClass>,
    &EngineNewClass<ODVector2DClass>,
    &EngineNewClass<ODAffineClass>,
    &EngineNewClass<ODVector3DClass>,
    &EngineNewClass<ODColor3DClass>,
    &EngineNewClass<ODFontStyleClass>,
    &EngineNewClass<ODLetteringContextClass>,
    &EngineNewClass<ODLetteringDecorationClass>,
    &EngineNewClass<ODImageClass>,
    &EngineNewClass<ODPaintContextClass>,
};

// The sprites group.
constexpr PFN_ENGINE_NEW_CLASS kEngineSpriteClasses[] = {
    &EngineNewClass<ODSpriteClass>,
    &EngineNewClass<ODSpriteTimerClass>,
    &EngineNewClass<ODSpriteMouseListenerClass>,
    &EngineNewClass<ODSpriteKeyListenerClass>,
    &EngineNewClass<ODSpriteActionClass>,
};

// The 3D group: the value structures, the texture and material classes,
// then ModelBuffer last.
constexpr PFN_ENGINE_NEW_CLASS kEngine3DClasses[] = {
    &EngineNewClass<ODVector3D4Class>,      &EngineNewClass<ODQuaternionClass>,
    &EngineNewClass<ODMatrix3DClass>,       &EngineNewClass<ODMatrix4DClass>,
    &EngineNewClass<ODTextureLibraryClass>, &EngineNewClass<ODSurfaceAttributeClass>,
    &EngineNewClass<ODMaterialClass>,       &EngineNewClass<ODMaterialLibraryClass>,
    &EngineNewClass<ODModelBufferClass>,
};

// The compositions group: ImageComposition first; the sprite kinds and
// virtual input follow it.
constexpr PFN_ENGINE_NEW_CLASS kEngineCompositionClasses[] = {
    &EngineNewClass<ODImageCompositionClass>, &EngineNewClass<ODWindowSpriteClass>,
    &EngineNewClass<ODRectangleSpriteClass>,  &EngineNewClass<ODTextSpriteClass>,
    &EngineNewClass<ODButtonSpriteClass>,     &EngineNewClass<ODVirtualInputClass>,
};

// The skins group: SkinManager first; the message and movie sprites follow.
constexpr PFN_ENGINE_NEW_CLASS kEngineSkinClasses[] = {
    &EngineNewClass<ODSkinManagerClass>,
    &EngineNewClass<ODMessageSpriteClass>,
    &EngineNewClass<ODMovieSpriteClass>,
};

// The media group: the players, then the optional-information record and
// the media streams.
constexpr PFN_ENGINE_NEW_CLASS kEngineMediaClasses[] = {
    &EngineNewClass<ODSoundPlayerClass>,       &EngineNewClass<ODAudioPlayerClass>,
    &EngineNewClass<ODMediaOptionalInfoClass>, &EngineNewClass<ODAudioInputStreamClass>,
    &EngineNewClass<ODAudioOutputStreamClass>, &EngineNewClass<ODVideoInputStreamClass>,
    &EngineNewClass<ODVideoOutputStreamClass>,
};

// Window joins the string-parsing group after UsageMatcher, Dialog the files
// group after HttpInputStream.
constexpr PFN_ENGINE_NEW_CLASS kEngineStringParsingClasses[] = {
    &EngineNewClass<ODWindowClass>,
};
// A table of one entry, kept in the same form as the others so that a further class needs only a
// new line here.
constexpr PFN_ENGINE_NEW_CLASS kEngineFileClasses[] = {
    &EngineNewClass<ODDialogClass>,
};

}  // namespace

// Makes new class objects on every call, so no class object is shared between two machines through
// these tables. pClassClass is handed to each constructor as the class of the new class.
void odAddScriptGraphicsClasses(ODVirtualMachine* pVM, ODClass* pClassClass) {
    for (PFN_ENGINE_NEW_CLASS pfnNew : kEngineGraphicsClasses) {
        pVM->RegisterClass(pfnNew(pClassClass));
    }
}

// Sprite comes first in the table. ODButtonSpriteClass, which is in the compositions table, names
// it as its base class when it initialises.
void odAddScriptSpriteClasses(ODVirtualMachine* pVM, ODClass* pClassClass) {
    for (PFN_ENGINE_NEW_CLASS pfnNew : kEngineSpriteClasses) {
        pVM->RegisterClass(pfnNew(pClassClass));
    }
}

// Registers in table order. The window, text and button sprites come from this table and not from
// the sprites group.
void odAddScriptCompositionClasses(ODVirtualMachine* pVM, ODClass* pClassClass) {
    for (PFN_ENGINE_NEW_CLASS pfnNew : kEngineCompositionClasses) {
        pVM->RegisterClass(pfnNew(pClassClass));
    }
}

// Runs over the three entries of the skins table, SkinManager first, and keeps no pointer to the
// classes it has registered.
void odAddScriptSkinClasses(ODVirtualMachine* pVM, ODClass* pClassClass) {
    for (PFN_ENGINE_NEW_CLASS pfnNew : kEngineSkinClasses) {
        pVM->RegisterClass(pfnNew(pClassClass));
    }
}

// Vector3D and Color3D are not made here but in the graphics group; this table starts with
// Vector3D4.
void odAddScript3DClasses(ODVirtualMachine* pVM, ODClass* pClassClass) {
    for (PFN_ENGINE_NEW_CLASS pfnNew : kEngine3DClasses) {
        pVM->RegisterClass(pfnNew(pClassClass));
    }
}

// The two players are registered before the record and stream classes, as the table lists them.
void odAddScriptMediaClasses(ODVirtualMachine* pVM, ODClass* pClassClass) {
    for (PFN_ENGINE_NEW_CLASS pfnNew : kEngineMediaClasses) {
        pVM->RegisterClass(pfnNew(pClassClass));
    }
}

// Only Window comes from here. The other classes of the string-parsing group are registered
// elsewhere, so this function must be chained after them to keep the order.
void odAddScriptWindowClasses(ODVirtualMachine* pVM, ODClass* pClassClass) {
    for (PFN_ENGINE_NEW_CLASS pfnNew : kEngineStringParsingClasses) {
        pVM->RegisterClass(pfnNew(pClassClass));
    }
}

// Only Dialog comes from here, with the same dependence on the chaining order as Window.
void odAddScriptDialogClasses(ODVirtualMachine* pVM, ODClass* pClassClass) {
    for (PFN_ENGINE_NEW_CLASS pfnNew : kEngineFileClasses) {
        pVM->RegisterClass(pfnNew(pClassClass));
    }
}

void odRegisterScriptEngineClasses() {
    static std::once_flag once;
    // The flag makes later calls return at once, and a call from a second thread waits until the
    // first has finished. If the body throws, the flag stays unset and the next call runs it
    // again.
    std::call_once(once, [] {
        // This has to stay first: the chained functions take their places after what is already
        // registered for a group, so Window and Dialog would otherwise come before the system
        // classes.
        odRegisterScriptClassLibrary();
        // ModelBuffer loads and saves through the model file forms.
        MirelGL::s3dRegisterModelFiles();
        // Only function pointers are handed over here. No class object exists until a chained
        // function is called with a machine, so one registration serves any number of machines.
        odChainClassGroup(ODVirtualMachine::groupGraphics, &odAddScriptGraphicsClasses);
        odChainClassGroup(ODVirtualMachine::groupSprites, &odAddScriptSpriteClasses);
        odChainClassGroup(ODVirtualMachine::groupCompositions, &odAddScriptCompositionClasses);
        odChainClassGroup(ODVirtualMachine::groupSkins, &odAddScriptSkinClasses);
        odChainClassGroup(ODVirtualMachine::group3D, &odAddScript3DClasses);
        odChainClassGroup(ODVirtualMachine::groupMedia, &odAddScriptMediaClasses);
        // The last two functions join groups that the system library has already filled, and add
        // one class to each.
        odChainClassGroup(ODVirtualMachine::groupStringParsing, &odAddScriptWindowClasses);
        odChainClassGroup(ODVirtualMachine::groupFiles, &odAddScriptDialogClasses);
    });
}

}  // namespace Ondrel
