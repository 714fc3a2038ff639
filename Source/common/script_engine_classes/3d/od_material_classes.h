// The material side of the 3D classes: "TextureLibrary" (named texture
// images), "SurfaceAttribute" (a 64-byte structure over the first fields of
// the engine's 120-byte surface attribute), "Material" (a face and a back
// surface attribute with five texture slots each) and "MaterialLibrary"
// (named materials). Model buffers hand out their own libraries through
// these classes.
//
//   Material mat = new Material();
//   mat.setTexture(img, 0, Material.textureDiffusion);
//   MaterialLibrary lib = model.getMaterialLibrary();
//   lib.addMaterialAs("skin", mat);         // the library owns it from now on
//   SurfaceAttribute a = new SurfaceAttribute(new ArrayBuffer(120));
//   mat.getSurfaceAttribute(a);             // a view of 120 bytes or more
//
// A material keeps alive the Image objects whose images its slots show, for
// as long as the engine material lives (also when a library owns it), so a
// script that drops its image cannot leave a slot on freed memory.
#pragma once

#include <cstdint>

#include "common/script/od_class.h"
#include "common/script/od_structure.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {
class S3DMaterial;
class S3DMaterialLibrary;
class S3DTextureLibrary;
}  // namespace MirelGL

namespace Ondrel {

class ODContext;
class ODObject;

class QGX_EXPORT ODTextureLibraryClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODTextureLibraryClass)
public:
    explicit ODTextureLibraryClass(ODClass* pClassOfClass);
    ~ODTextureLibraryClass() override;
    void DefineMembers(ODContext* pContext) override;
    // The library behind `this`, or null after raising
    // "this が TextureLibrary ではありません".
    static MirelGL::S3DTextureLibrary* CheckThis(ODContext* pContext, ODObject* pThis);
};

class QGX_EXPORT ODSurfaceAttributeClass : public ODStructuredPointerClass {
    VSL_DECLARE_DYNAMIC(ODSurfaceAttributeClass)
public:
    explicit ODSurfaceAttributeClass(ODClass* pClassOfClass);
    ~ODSurfaceAttributeClass() override;
    void DefineMembers(ODContext* pContext) override;
};

class QGX_EXPORT ODMaterialClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODMaterialClass)
public:
    explicit ODMaterialClass(ODClass* pClassOfClass);
    ~ODMaterialClass() override;
    void DefineMembers(ODContext* pContext) override;
    static MirelGL::S3DMaterial* CheckThis(ODContext* pContext, ODObject* pThis);
};

class QGX_EXPORT ODMaterialLibraryClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODMaterialLibraryClass)
public:
    explicit ODMaterialLibraryClass(ODClass* pClassOfClass);
    ~ODMaterialLibraryClass() override;
    void DefineMembers(ODContext* pContext) override;
    static MirelGL::S3DMaterialLibrary* CheckThis(ODContext* pContext, ODObject* pThis);
};

// The number of Image objects the material's slots keep alive (face and
// back), for tests.
QGX_EXPORT uint32_t odCountMaterialKeptImages(MirelGL::S3DMaterial* pMaterial);

}  // namespace Ondrel
