// Benchmark data: assimp scenes into model buffers.
#include "support/model_assimp_convert.h"

#include <assimp/SceneCombiner.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <assimp/Importer.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "common/image/mgl_codec_registry.h"
#include "common/image/mgl_image.h"
#include "common/image/mgl_image_buffer.h"
#include "common/image/mgl_multi_image.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/pose/s3d_model_pose.h"
#include "common/system/s_byte_buffer.h"

namespace QgxBench {

using namespace MirelGL;

namespace {

// A PNG of the size through the image registry's encoder.
std::vector<uint8_t> ConvertMakePng(uint32_t nSize, uint32_t nSeed) {
    MGLImage image;
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = formatARGB;
    info.depth = 32;
    info.width = static_cast<int32_t>(nSize);
    info.height = static_cast<int32_t>(nSize);
    image.CreateBuffer(&info, 0, 1, 0);
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, lockWrite, nullptr));
    // If the lock gives no memory the fill does not run at all.
    for (uint32_t y = 0; p != nullptr && y < nSize; ++y) {
        // Rows lie pitchLine bytes apart, which need not be four times the width, so the row is
        // found with a byte pointer. The 64-bit factor keeps the offset of a late row from
        // overflowing.
        auto* row = reinterpret_cast<uint32_t*>(p + int64_t{info.pitchLine} * y);
        for (uint32_t x = 0; x < nSize; ++x) {
            // Opaque alpha, then red, green and blue. With a seed of 2 the pixel at x = 10, y = 3
            // has red 70 + 80 = 150, green 15 and blue 10 ^ 3 = 9, so 0xFF960F09. The seed moves
            // red alone, and as 32 * 40 is a multiple of 256, seeds 32 apart give the same
            // picture.
            row[x] = 0xFF000000u | ((x * 7 + nSeed * 40) & 0xFF) << 16 |
                     ((y * 5 + (x >> 4)) & 0xFF) << 8 | ((x ^ y) & 0xFF);
        }
    }
    image.UnlockBuffer(lockWrite);
    SSystem::SByteBuffer out;
    // Room for more than the four raw bytes of a pixel, as noise may not shrink: a size of 256
    // reserves 331776 bytes.
    out.SetLength(nSize * nSize * 5 + 4096);
    MGLImageEncoderManager::EncodeImage(&out, &image, u"image/png", 100);
    // The length of the buffer is only the room reserved above; the position after encoding tells
    // how many bytes the PNG takes.
    const auto n = static_cast<size_t>(out.GetPosition());
    return std::vector<uint8_t>(out.GetBuffer(), out.GetBuffer() + n);
}

// Takes the meshes off every node of the tree.
void ConvertClearNodeMeshes(aiNode* pNode) {
    // The indices in a copied node count the source's meshes. Left in place they would draw some
    // of the new meshes a second time, below the root's own list.
    delete[] pNode->mMeshes;
    pNode->mMeshes = nullptr;
    pNode->mNumMeshes = 0;
    for (uint32_t i = 0; i < pNode->mNumChildren; ++i) {
        ConvertClearNodeMeshes(pNode->mChildren[i]);
    }
}

// Widens byte by byte without decoding UTF-8, so ASCII names come out as they are. Bones are
// entered and looked up through this same function, which keeps both sides alike.
std::u16string ConvertName(const aiString& name) {
    return std::u16string(name.data, name.data + name.length);
}

// One bone space a node below the root, linked as the nodes are, the
// node's translation as the bone's position.
void ConvertNodesToBones(const aiNode* pNode, S3DScene::Space* pParent, S3DModelBuffer& model) {
    // Only children get a bone. The node passed in has its space already: the model's root space
    // on the first call, its own bone in the recursion.
    for (uint32_t i = 0; i < pNode->mNumChildren; ++i) {
        const aiNode* pChild = pNode->mChildren[i];
        auto* pBone = new S3DModelBoneSpace();
        // The fourth column of assimp's matrix is the translation. Rotation and scaling of the
        // node are not carried over.
        pBone->m_position = S3DVector(pChild->mTransformation.a4, pChild->mTransformation.b4,
                                      pChild->mTransformation.c4);
        const std::u16string name = ConvertName(pChild->mName);
        // The bone is entered under its name as well as linked to its parent, since the skin
        // weights in ConvertAssimpScene refer to bones by name.
        model.m_bones.SetAt(name.c_str(), pBone);
        pParent->AddSpace(pBone);
        ConvertNodesToBones(pChild, pBone, model);
    }
}

}  // namespace

aiScene* BuildAssimpBenchScene(const char* pszPath, uint32_t nMinVertices, uint32_t nTextures,
                               uint32_t nTextureSize) {
    Assimp::Importer importer;
    // Joining identical vertices gives shared, indexed ones. The importer owns this scene and
    // frees it when the function returns, so whatever goes into the result has to be a deep copy.
    const aiScene* pSource =
        importer.ReadFile(pszPath, aiProcess_Triangulate | aiProcess_GenSmoothNormals |
                                       aiProcess_JoinIdenticalVertices);
    if (pSource == nullptr || pSource->mNumMeshes == 0) {
        return nullptr;
    }
    uint32_t nPerCopy = 0;
    for (uint32_t i = 0; i < pSource->mNumMeshes; ++i) {
        nPerCopy += pSource->mMeshes[i]->mNumVertices;
    }
    // Rounded up: for a minimum of 1000 and 300 vertices a copy, 1299 / 300 gives 4 copies with
    // 1200 vertices. A minimum of 0 gives no copies, and a source without vertices is taken once.
    const uint32_t nCopies = nPerCopy != 0 ? (nMinVertices + nPerCopy - 1) / nPerCopy : 1;
    auto* pScene = new aiScene();
    // the source's node tree, which the bones name; every mesh hangs on its
    // root
    Assimp::SceneCombiner::Copy(&pScene->mRootNode, pSource->mRootNode);
    // Has to come before the root receives its new list below, which this would delete again.
    ConvertClearNodeMeshes(pScene->mRootNode);
    pScene->mNumMeshes = pSource->mNumMeshes * nCopies;
    pScene->mMeshes = new aiMesh*[pScene->mNumMeshes];
    pScene->mRootNode->mNumMeshes = pScene->mNumMeshes;
    pScene->mRootNode->mMeshes = new unsigned int[pScene->mNumMeshes];
    const uint32_t nMaterials = nTextures != 0 ? nTextures : 1;
    for (uint32_t c = 0; c < nCopies; ++c) {
        for (uint32_t i = 0; i < pSource->mNumMeshes; ++i) {
            // Copies follow one another whole: with 3 meshes in the source, mesh 1 of copy 2
            // becomes mesh 7.
            const uint32_t k = c * pSource->mNumMeshes + i;
            Assimp::SceneCombiner::Copy(&pScene->mMeshes[k], pSource->mMeshes[i]);
            aiMesh* m = pScene->mMeshes[k];
            // every copy is skinned by the same bones
            for (uint32_t b = 0; b < m->mNumBones; ++b) {
                // A link into the source's node tree would dangle once the importer is gone. The
                // bone's name is enough to find its node in the copied tree.
                m->mBones[b]->mArmature = nullptr;
                m->mBones[b]->mNode = nullptr;
            }
            for (uint32_t v = 0; v < m->mNumVertices; ++v) {
                // Copy 0 stays in place and copy 3 moves 3 units along x. Normals do not change
                // under a shift.
                m->mVertices[v].x += static_cast<float>(c);
            }
            // Materials are dealt out by the running mesh number, so with 4 of them mesh 6 takes
            // material 2. Without textures the one material serves all meshes.
            m->mMaterialIndex = k % nMaterials;
            pScene->mRootNode->mMeshes[k] = k;
        }
    }
    pScene->mNumMaterials = nMaterials;
    pScene->mMaterials = new aiMaterial*[nMaterials];
    for (uint32_t i = 0; i < nMaterials; ++i) {
        auto* pMaterial = new aiMaterial();
        aiString name(("material" + std::to_string(i)).c_str());
        pMaterial->AddProperty(&name, AI_MATKEY_NAME);
        if (nTextures != 0) {
            // A star and a number is assimp's way to name an embedded texture: "*3" means
            // mTextures[3], filled in the loop below.
            aiString path(("*" + std::to_string(i)).c_str());
            pMaterial->AddProperty(&path, AI_MATKEY_TEXTURE_DIFFUSE(0));
        }
        pScene->mMaterials[i] = pMaterial;
    }
    if (nTextures != 0) {
        pScene->mNumTextures = nTextures;
        pScene->mTextures = new aiTexture*[nTextures];
        for (uint32_t i = 0; i < nTextures; ++i) {
            const std::vector<uint8_t> png = ConvertMakePng(nTextureSize, i);
            auto* t = new aiTexture();
            // With a height of 0 assimp takes the data as an encoded file and the width as its
            // length in bytes.
            t->mWidth = static_cast<unsigned int>(png.size());
            t->mHeight = 0;
            std::strcpy(t->achFormatHint, "png");
            // The scene needs bytes of its own, as the vector ends with this round of the loop.
            t->pcData = reinterpret_cast<aiTexel*>(new uint8_t[png.size()]);
            std::memcpy(t->pcData, png.data(), png.size());
            t->mFilename = aiString(("texture" + std::to_string(i) + ".png").c_str());
            pScene->mTextures[i] = t;
        }
    }
    return pScene;
}

uint32_t ConvertAssimpScene(const aiScene* pScene, S3DModelBuffer& model) {
    if (pScene == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < pScene->mNumTextures; ++i) {
        const aiTexture* t = pScene->mTextures[i];
        // A height other than 0 means raw texels, which the image decoder cannot read as a file.
        if (t->mHeight != 0) {
            continue;
        }
        SSystem::SByteBuffer in;
        in.SetLength(t->mWidth);
        std::memcpy(in.GetBuffer(), t->pcData, t->mWidth);
        auto* pImage = new MGLImage();
        pImage->SetImageObject(new MGLMultiImage(), true);
        // A texture that does not decode is left out. The others keep their names, because these
        // come from the index and not from a count of successes.
        if (MGLImageDecoderManager::DecodeImage(pImage, &in, 0) != 0) {
            delete pImage;
            continue;
        }
        // Index 3 gives "texture3", the name the material loop forms from the path "*3".
        const std::u16string name = u"texture" + std::u16string(1, char16_t(u'0' + i % 10));
        model.GetTextureLibrary()->AddTexture(name.c_str(), pImage);
    }
    std::vector<S3DMaterial*> materials;
    for (uint32_t i = 0; i < pScene->mNumMaterials; ++i) {
        auto* p = new S3DMaterial();
        aiString path;
        // Only embedded textures are followed; a material whose path names a file on disk stays
        // without a texture.
        if (pScene->mMaterials[i]->GetTexture(aiTextureType_DIFFUSE, 0, &path) == AI_SUCCESS &&
            path.data[0] == '*') {
            const std::u16string name = u"texture" + std::u16string(1, char16_t(path.data[1]));
            MGLImageObject* pTexture = model.GetTextureLibrary()->FindTexture(name.c_str(), true);
            p->SetTexture(0, pTexture, 0, 1.0f, 0.0f, name.c_str());
        }
        // The ones digit stands before the tens digit, so material 12 is called "material21". The
        // names differ for the first 100 materials.
        const std::u16string name = u"material" + std::u16string(1, char16_t(u'0' + i % 10)) +
                                    std::u16string(1, char16_t(u'0' + i / 10 % 10));
        model.GetMaterialLibrary()->AddMaterial(name.c_str(), p);
        // Meshes refer to materials by index while the library takes them by name, so the pointers
        // are also kept in scene order.
        materials.push_back(p);
    }
    // The bones have to exist before the mesh loop, which looks them up by name and passes over
    // those it does not find.
    if (pScene->mRootNode != nullptr) {
        ConvertNodesToBones(pScene->mRootNode, &model.m_rootSpace, model);
    }
    // each bone's weights over the vertex pool, and the meshes it weights
    // with the inverse of their offset matrices
    std::map<S3DModelBoneSpace*, std::vector<float>> boneWeights;
    // Collected during the mesh loop and applied after it: one bone may weight several meshes, and
    // its weights are handed over in a single call that covers them all.
    std::map<S3DModelBoneSpace*, std::vector<std::pair<uint32_t, aiMatrix4x4>>> boneMeshes;
    uint32_t nAdded = 0;
    std::vector<S3DFloatVector4> positions;
    std::vector<S3DFloatVector4> normals;
    std::vector<float> uvs;
    std::vector<uint32_t> indices;
    for (uint32_t i = 0; i < pScene->mNumMeshes; ++i) {
        const aiMesh* m = pScene->mMeshes[i];
        // The three arrays are reused from mesh to mesh. Assigning zeros clears the previous
        // mesh's values, so a mesh without normals or texture coordinates passes zeros.
        positions.assign(m->mNumVertices, S3DFloatVector4{});
        normals.assign(m->mNumVertices, S3DFloatVector4{});
        uvs.assign(size_t{m->mNumVertices} * 2, 0.0f);
        for (uint32_t v = 0; v < m->mNumVertices; ++v) {
            // The fourth component is 1 for a point and 0 for a direction.
            positions[v] = {m->mVertices[v].x, m->mVertices[v].y, m->mVertices[v].z, 1.0f};
            if (m->mNormals != nullptr) {
                normals[v] = {m->mNormals[v].x, m->mNormals[v].y, m->mNormals[v].z, 0.0f};
            }
            if (m->mTextureCoords[0] != nullptr) {
                uvs[2 * v] = m->mTextureCoords[0][v].x;
                uvs[2 * v + 1] = m->mTextureCoords[0][v].y;
            }
        }
        indices.clear();
        for (uint32_t f = 0; f < m->mNumFaces; ++f) {
            // Triangulation leaves points and lines as faces of one or two indices; these are
            // dropped, and a mesh made only of them is skipped below.
            if (m->mFaces[f].mNumIndices == 3) {
                indices.insert(indices.end(), m->mFaces[f].mIndices, m->mFaces[f].mIndices + 3);
            }
        }
        S3DMaterial* pMaterial =
            m->mMaterialIndex < materials.size() ? materials[m->mMaterialIndex] : nullptr;
        if (pMaterial == nullptr || indices.empty()) {
            continue;
        }
        // The index the new mesh will have if it is added, so it must be read before the call.
        const uint32_t nMesh = model.GetMeshCount();
        model.AddIndexedTriangleList(pMaterial, 0, static_cast<uint32_t>(indices.size() / 3),
                                     m->mNumVertices, positions.data(), normals.data(), uvs.data(),
                                     nullptr, indices.data());
        // Without exactly one new mesh there is no record at nMesh that the skin weights could
        // refer to, and the mesh is not counted.
        if (model.GetMeshCount() != nMesh + 1) {
            continue;
        }
        ++nAdded;
        // assimp numbers a weight's vertices within the mesh, the model within its pool. For a
        // mesh that starts at 500, vertex 7 is entry 507 of the bone's weights.
        const uint32_t nFirst = static_cast<uint32_t>(model.GetMeshRecord(nMesh)->m_firstVertex);
        for (uint32_t b = 0; b < m->mNumBones; ++b) {
            const aiBone* pFrom = m->mBones[b];
            S3DModelBoneSpace* pBone = model.FindBoneSpace(ConvertName(pFrom->mName).c_str());
            if (pBone == nullptr) {
                continue;
            }
            std::vector<float>& w = boneWeights[pBone];
            for (uint32_t k = 0; k < pFrom->mNumWeights; ++k) {
                const uint32_t v = nFirst + pFrom->mWeights[k].mVertexId;
                // Grows only as far as the highest vertex weighted so far. Entries in between,
                // such as those of meshes the bone does not touch, stay exactly 0.
                if (v >= w.size()) {
                    w.resize(v + 1, 0.0f);
                }
                w[v] = pFrom->mWeights[k].mWeight;
            }
            // Inverse() changes the matrix it is called on, hence the copy of the const bone's
            // matrix.
            aiMatrix4x4 inverse = pFrom->mOffsetMatrix;
            boneMeshes[pBone].emplace_back(nMesh, inverse.Inverse());
        }
    }
    for (auto& [pBone, w] : boneWeights) {
        uint32_t nFirst = 0;
        // Trims the leading zeros: weights 0, 0, 0.5, 1 are passed as two values from vertex 2 on.
        // A bone with nothing but zeros gets neither weights nor matrices.
        while (nFirst < w.size() && w[nFirst] == 0.0f) {
            ++nFirst;
        }
        if (nFirst == w.size()) {
            continue;
        }
        pBone->SetVertexWeights(&model, nFirst, nFirst, static_cast<uint32_t>(w.size() - nFirst),
                                w.data() + nFirst);
        for (const auto& [nMesh, matrix] : boneMeshes[pBone]) {
            float inv[16];
            for (int r = 0; r < 4; ++r) {
                for (int c = 0; c < 4; ++c) {
                    // Row by row, which puts the translation at elements 3, 7 and 11.
                    inv[4 * r + c] = matrix[r][c];
                }
            }
            pBone->SetWeightMapMatrices(nMesh, inv, nullptr);
        }
    }
    // Comes last, when the bones have their weights and matrices.
    model.BindBones();
    return nAdded;
}

aiScene* BuildAssimpPoseScene(uint32_t nJoints, uint32_t nFrames) {
    auto* pScene = new aiScene();
    pScene->mRootNode = new aiNode("root");
    aiNode* pParent = pScene->mRootNode;
    std::vector<std::string> names;
    for (uint32_t j = 0; j < nJoints; ++j) {
        char name[16];
        // Padded to three digits. Even the largest 32-bit number fits: 5 letters, 10 digits and
        // the final null fill the 16 bytes.
        std::snprintf(name, sizeof(name), "joint%03u", j);
        names.emplace_back(name);
        auto* pNode = new aiNode(name);
        pNode->mTransformation = aiMatrix4x4();
        pNode->mTransformation.a4 = 0.0f;
        // Each joint rests one unit along y from its parent; the rest of the matrix is the
        // identity.
        pNode->mTransformation.b4 = 1.0f;
        pParent->addChildren(1, &pNode);
        // The next joint hangs on this one, which makes a chain and not a row of siblings.
        pParent = pNode;
    }
    auto* pAnimation = new aiAnimation();
    pAnimation->mName = aiString("walk");
    pAnimation->mTicksPerSecond = 30.0;
    // Keys sit at ticks 0 to nFrames - 1, so 31 frames last 30 ticks, one second at this rate.
    pAnimation->mDuration = nFrames > 1 ? double(nFrames - 1) : 0.0;
    pAnimation->mNumChannels = nJoints;
    pAnimation->mChannels = new aiNodeAnim*[nJoints];
    for (uint32_t j = 0; j < nJoints; ++j) {
        auto* c = new aiNodeAnim();
        c->mNodeName = aiString(names[j].c_str());
        c->mNumPositionKeys = c->mNumRotationKeys = c->mNumScalingKeys = nFrames;
        c->mPositionKeys = new aiVectorKey[nFrames];
        c->mRotationKeys = new aiQuatKey[nFrames];
        c->mScalingKeys = new aiVectorKey[nFrames];
        for (uint32_t f = 0; f < nFrames; ++f) {
            const double t = double(f);
            // The angle in radians grows by 0.02 a frame and 0.1 a joint, so each joint moves as
            // its parent does five frames later, and a wave runs through the chain.
            const double a = 0.02 * t + 0.1 * j;
            // The y of 1 is the rest offset, so the joints sway sideways around their resting
            // place.
            c->mPositionKeys[f] = aiVectorKey(
                t, aiVector3D(float(0.1 * std::sin(a)), 1.0f, float(0.05 * std::cos(a))));
            const aiQuaternion q(aiVector3D(0.0f, 0.0f, 1.0f), float(0.5 * std::sin(a)));
            c->mRotationKeys[f] = aiQuatKey(t, q);
            // Only y is scaled, between 0.9 and 1.1.
            c->mScalingKeys[f] =
                aiVectorKey(t, aiVector3D(1.0f, float(1.0 + 0.1 * std::sin(a)), 1.0f));
        }
        pAnimation->mChannels[j] = c;
    }
    pScene->mNumAnimations = 1;
    pScene->mAnimations = new aiAnimation*[1];
    pScene->mAnimations[0] = pAnimation;
    return pScene;
}

uint32_t ConvertAssimpAnimation(const aiScene* pScene, S3DModelPose& pose) {
    if (pScene == nullptr || pScene->mNumAnimations == 0) {
        return 0;
    }
    const aiAnimation* pAnimation = pScene->mAnimations[0];
    // assimp leaves the rate at 0 when the file gives none; 30 then stands in and avoids a
    // division by zero.
    const double rTicks = pAnimation->mTicksPerSecond != 0.0 ? pAnimation->mTicksPerSecond : 30.0;
    pose.ClearPose();
    // Ticks to seconds to milliseconds, with the fraction cut off: 10 ticks at 30 a second give
    // 333.
    pose.m_metaInfo.m_duration = static_cast<uint32_t>(pAnimation->mDuration / rTicks * 1000.0);
    // The rate is held in the upper 16 bits, and it is 30 whatever the animation's tick rate.
    pose.m_metaInfo.m_frameRatio = 30u << 16;
    for (uint32_t j = 0; j < pAnimation->mNumChannels; ++j) {
        const aiNodeAnim* c = pAnimation->mChannels[j];
        auto* pJoint = new S3DModelPose::Joint();
        // Only the values are taken, in order, and the key times are dropped. The tracks therefore
        // fit the source only if its keys are evenly spaced at the frame rate set above, as
        // BuildAssimpPoseScene makes them.
        for (uint32_t f = 0; f < c->mNumRotationKeys; ++f) {
            const aiQuaternion& q = c->mRotationKeys[f].mValue;
            // The real part goes first.
            pJoint->m_rotationTrack.AddElement(S3DQuaternion(q.w, q.x, q.y, q.z));
        }
        for (uint32_t f = 0; f < c->mNumPositionKeys; ++f) {
            const aiVector3D& v = c->mPositionKeys[f].mValue;
            pJoint->m_offsetTrack.AddElement(S3DVector(v.x, v.y, v.z));
        }
        for (uint32_t f = 0; f < c->mNumScalingKeys; ++f) {
            const aiVector3D& v = c->mScalingKeys[f].mValue;
            pJoint->m_zoomTrack.AddElement(S3DVector(v.x, v.y, v.z));
        }
        const std::u16string name(c->mNodeName.data, c->mNodeName.data + c->mNodeName.length);
        pose.AddJoint(name.c_str(), pJoint);
    }
    return pAnimation->mNumChannels;
}

}  // namespace QgxBench
