// The composition loader and its registry of kinds: every composer item
// kind and controller that composition documents may name. Each new kind
// adds its line here.
#include "common/composer/kinds/s3d_composition_player_controller.h"
#include "common/composer/kinds/s3d_lens_flare_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/composer/s3d_composer_effect_items.h"
#include "common/composer/s3d_composer_illumination_items.h"
#include "common/composer/s3d_composer_scene_items.h"

namespace MirelGL {

namespace {

template <class T>
S3DSceneComposer::ItemSerializer* NewLoaderItem() {
    return new T();
}

template <class T>
S3DSceneComposer::Controller* NewLoaderController() {
    return new T();
}

}  // namespace

S3DCompositionLoader::S3DCompositionLoader() {
    RegisterItem(u"space", &NewLoaderItem<S3DSceneComposer::SpaceSerializer>);
    RegisterItem(u"composition", &NewLoaderItem<S3DSceneComposer::Composition>);
    RegisterItem(u"light", &NewLoaderItem<S3DSceneComposer::LightSerializer>);
    RegisterItem(u"camera", &NewLoaderItem<S3DSceneComposer::CameraSerializer>);
    RegisterItem(u"model", &NewLoaderItem<S3DSceneComposer::ModelSerializer>);
    RegisterController(u"timeline_controller",
                       &NewLoaderController<S3DCompositionPlayerController>);
    // effect items
    RegisterItem(u"envmap_target", &NewLoaderItem<S3DCubeEnvironmentMapSerializer>);
    RegisterItem(u"glow_effector", &NewLoaderItem<S3DGlowEffectSerializer>);
    RegisterItem(u"dof_effector", &NewLoaderItem<S3DDepthOfFieldEffectSerializer>);
    RegisterItem(u"delay_light", &NewLoaderItem<S3DDelayLightSerializer>);
    RegisterItem(u"ssgi_effect", &NewLoaderItem<S3DSSGlobalIlluminationSerializer>);
    RegisterItem(u"lens_flare", &NewLoaderItem<S3DLensFlareSerializer>);
}

S3DCompositionLoader::~S3DCompositionLoader() = default;

S3DSceneComposer::Composition* S3DCompositionLoader::Load(SSystem::SXMLDocument& element) {
    if (element.GetTag().CompareText(u"composition") != 0) {
        ReportError(u"not a composition element");
        return nullptr;
    }
    auto* pComposition = new S3DSceneComposer::Composition();
    pComposition->ReadDocument(this, element);
    pComposition->LinkAllItems();
    return pComposition;
}

}  // namespace MirelGL
