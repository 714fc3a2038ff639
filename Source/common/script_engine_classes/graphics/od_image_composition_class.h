// "ImageComposition" and "ImageComposition.Layer": a layered PSD picture
// read into the engine's composition, walked as the flat list of every layer
// record (group-end markers included) and as the tree of groups. A layer is
// also an image ("ImageComposition.Layer" derives from "Image"), so every
// image method works on its pixels.
//
//   ImageComposition psd = new ImageComposition();
//   if (psd.loadPsdFile("title.psd")) {
//       for (int i = 0; i < psd.getLayerTreeCount(); ++i) {
//           ImageComposition.Layer layer = psd.getLayerTreeAt(i);
//           Rect r = layer.layerSizeOf();           // visible pixels on the canvas
//       }
//   }
//
// Layers returned by the queries belong to the composition: once it is
// released, such a layer object holds nothing and its methods raise.
#pragma once

#include "common/image/psd/mgl_image_composition.h"
#include "common/script/od_class.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODObject;

class QGX_EXPORT ODImageCompositionClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODImageCompositionClass)
public:
    class QGX_EXPORT LayerClass : public ODClass {
        VSL_DECLARE_DYNAMIC(LayerClass)
    public:
        LayerClass(ODClass* pClassOfClass, const char16_t* pwszName);
        ~LayerClass() override;
        // The base is the class "Image".
        void Initialize(ODContext* pContext) override;
        void DefineMembers(ODContext* pContext) override;

        // The layer behind `this`, or null after raising
        // "this が ImageComposition.Layer ではありません".
        static MirelGL::MGLImageComposition::Layer* CheckThis(ODContext* pContext, ODObject* pThis);
    };

    explicit ODImageCompositionClass(ODClass* pClassOfClass,
                                     const char16_t* pwszName = u"ImageComposition");
    ~ODImageCompositionClass() override;
    void DefineMembers(ODContext* pContext) override;

    // The composition behind `this`, or null after raising
    // "this が ImageComposition ではありません".
    static MirelGL::MGLImageComposition* CheckThis(ODContext* pContext, ODObject* pThis);
};

}  // namespace Ondrel
