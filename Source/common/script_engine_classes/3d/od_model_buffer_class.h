// "ModelBuffer": scripts over the engine's model buffer. A script loads and
// saves models in the binary and the XML model form ("application/x-xmlmdf"),
// from a path or an open stream, reaches the model's texture and material
// libraries, builds meshes from arrays of vertex records and clears the
// model.
//
//   ModelBuffer model = new ModelBuffer();
//   model.loadModel("chair.mdf");
//   Material m = model.getMaterialLibrary().getMaterialAs("wood");
//   model.addIndexedTriangleList(m, 0, 1, 3, vertices, normals, null, null, indexes);
//   model.saveModel("chair.xml", "application/x-xmlmdf", "image/png");
//
// The mesh arrays are typed or structured pointers onto consecutive records:
// Vector3D4 (16 bytes) for vertices and normals, Vector2D (8) for texture
// coordinates, Color3D (8) for colours, three unsigned 32-bit indexes (12)
// for a triangle. Their lengths are checked against the counts, and every
// index against the vertex count, before the engine reads a byte. A model
// keeps alive the Material objects its meshes were built with.
#pragma once

#include "common/script/od_class.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {
class S3DModelBuffer;
}  // namespace MirelGL

namespace Ondrel {

class ODContext;
class ODObject;

class QGX_EXPORT ODModelBufferClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODModelBufferClass)
public:
    explicit ODModelBufferClass(ODClass* pClassOfClass);
    ~ODModelBufferClass() override;
    void DefineMembers(ODContext* pContext) override;
    // The model behind `this`, or null after raising
    // "this が ModelBuffer ではありません".
    static MirelGL::S3DModelBuffer* CheckThis(ODContext* pContext, ODObject* pThis);
};

}  // namespace Ondrel
