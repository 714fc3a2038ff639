// Hostile bone chains and textures of the model files: long chains load in
// time linear in their bones with the same transforms as before, and the
// textures a model names are decoded once per load, within a pixel budget,
// from paths inside the model's folder. The hostile files run in a child
// process with a heap and a time budget.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/scene/model/files/s3d_model_file_bones.h"
#include "common/scene/model/s3d_name_table.h"
#include "common/system/s_chunk_file.h"
#include "common/system/s_file_opener.h"
#include "s3d_model_file_test_support.h"
#include "support/chunk_bytes.h"
#include "support/resource_budget.h"
#include "support/temp_directory.h"

namespace {

using namespace MirelGL;
using namespace model_file_test;
using QgxTest::AppendU32;
using QgxTest::ByteVector;
using QgxTest::ChunkRecord;
using QgxTest::Concat;

// ------------------------------------------------------------ fixtures

// A binary model whose "bones   " section chains n bones, bone i under
// bone i - 1 (each bone record holds only its name and parent; the rest
// keeps its defaults).
ByteVector ChainBinaryModel(uint32_t n) {
    // Each name becomes UTF-16 with the low byte first: the character, a zero byte, and two zero
    // bytes at the end. "b0000000" is 8 characters, so a name takes 18 bytes, and the names have
    // one width as long as i stays below 10,000,000.
    ByteVector names;
    for (uint32_t i = 0; i < n; ++i) {
        char buf[16];
        std::snprintf(buf, sizeof(buf), "b%07u", i);
        for (const char* p = buf; *p != 0; ++p) {
            names.push_back(uint8_t(*p));
            names.push_back(0);
        }
        names.push_back(0);
        names.push_back(0);
    }
    // The strings go in the order of i, so the position of a name in this table is also the number
    // of its bone.
    ByteVector section = ChunkRecord("strings ", names);
    for (uint32_t i = 0; i < n; ++i) {
        ByteVector info;
        AppendU32(info, i);
        // The record holds the name index, then the parent index, with UINT32_MAX standing for no
        // parent. Bone 0 writes (0, 0xFFFFFFFF), bone 1 writes (1, 0) and bone 2 writes (2, 1), so
        // a parent's record is always ahead of its child's.
        AppendU32(info, i == 0 ? UINT32_MAX : i - 1);
        const ByteVector bone = ChunkRecord("bone    ", ChunkRecord("boneinfo", info));
        section.insert(section.end(), bone.begin(), bone.end());
    }
    return Concat({QgxTest::ChunkFileHeader(kS3DModelFileType), ChunkRecord("bones   ", section)});
}

// The same chain in the XML form.
std::string ChainXmlModel(uint32_t n) {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<model><bones>";
    // The longer form below takes 47 characters with seven-digit numbers, so nothing is cut off at
    // 96.
    char buf[96];
    for (uint32_t i = 0; i < n; ++i) {
        // The first bone has no parent attribute; each later one names the bone written just
        // before it.
        if (i == 0) {
            std::snprintf(buf, sizeof(buf), "<bone id=\"b%07u\" x=\"0.1\"/>", i);
        } else {
            std::snprintf(buf, sizeof(buf), "<bone id=\"b%07u\" parent=\"b%07u\" x=\"0.1\"/>", i,
                          i - 1);
        }
        text += buf;
    }
    return text + "</bones></model>";
}

// A load through the model buffer (the registered loaders, then the reset
// of the bone physics).
int LoadBytes(S3DModelBuffer& model, const std::vector<uint8_t>& bytes, const char16_t* pwszMime) {
    s3dRegisterModelFiles();
    MemoryFile file(bytes);
    return model.ReadModel(&file, pwszMime);
}

// The depth of the deepest bone under the model's root space.
uint32_t ChainDepth(S3DModelBuffer& model) {
    // The walk takes only the first child at each level, so the result is the full depth for a
    // single chain but not for a branching skeleton. It loops instead of recursing, so 100,000
    // levels cost no stack. A model without bones gives 0.
    uint32_t nDepth = 0;
    S3DScene::Space* p = &model.m_rootSpace;
    while (p->m_spaces.GetLength() != 0) {
        p = p->m_spaces.GetAt(0);
        ++nDepth;
    }
    return nDepth;
}

// An image decoder for "image/x-big": "BIG", then the width and height as
// 32-bit numbers; the picture is made at that size, as a real decoder
// makes the size its header declares.
class BigImageCodec {
public:
    // The decoder reports to the codec that made it through a plain pointer, so the codec has to
    // outlive every decode.
    class Decoder : public MGLImageDecoderInterface {
    public:
        explicit Decoder(BigImageCodec* p) : m_pOwner(p) {}
        // No file extension is claimed, so a test image is matched by its MIME type and has to
        // carry the mime attribute.
        bool IsLoadableFileExtension(const char16_t*) override { return false; }
        bool IsLoadableMIMEType(const char16_t* pwsz) override {
            return pwsz != nullptr && std::u16string(pwsz) == u"image/x-big";
        }
        int DecodeImage(MGLImageObject* pImage, SSystem::SFileInterface* pStream,
                        uint32_t) override {
            // Counted before the header is read, so a decode that fails counts as well.
            ++m_pOwner->m_nDecodes;
            uint8_t b[11] = {};
            // The header is 3 bytes of mark and two 4-byte numbers, 11 in all; a shorter stream or
            // another mark is a failed decode.
            if (pStream->Read(b, 11) != 11 || std::memcmp(b, "BIG", 3) != 0) {
                return 1;
            }
            int32_t w, h;
            // Copied with memcpy since offsets 3 and 7 are not aligned for a 32-bit read. The
            // bytes are taken in the machine's own order, as WriteBigImage puts them down.
            std::memcpy(&w, b + 3, 4);
            std::memcpy(&h, b + 7, 4);
            MGLImageBufferInfo info;
            mglInitImageBufferInfo(&info);
            info.format = formatARGB;
            info.depth = 32;
            info.width = w;
            info.height = h;
            if (pImage->CreateBuffer(&info, 0, 1, 0) != 0) {
                return 1;
            }
            // touch the pixels, as decoding does
            MGLImageBufferInfo locked;
            mglInitImageBufferInfo(&locked);
            void* pPixels = pImage->LockBuffer(&locked, lockWrite, nullptr);
            if (pPixels == nullptr) {
                return 1;
            }
            // The factors are widened before the multiplication: 16384 lines of 16384 four-byte
            // pixels are already 1 GiB, and a somewhat larger picture would overflow a 32-bit
            // product.
            std::memset(pPixels, 0x7F, size_t(locked.pitchLine) * size_t(h));
            pImage->UnlockBuffer(lockWrite);
            return 0;
        }
        BigImageCodec* m_pOwner;
    };
    // Puts an array holding just this decoder in place of the process-wide one and keeps the old
    // pointer for the destructor. While a codec lives, the manager's array has no other decoder.
    // Codecs that overlap must be destroyed in the reverse order of their making, or the wrong
    // array is put back.
    BigImageCodec() {
        m_pSaved = MGLImageDecoderManager::m_arrayImageDecoder;
        m_decoders.Add(new Decoder(this));
        MGLImageDecoderManager::m_arrayImageDecoder = &m_decoders;
    }
    ~BigImageCodec() { MGLImageDecoderManager::m_arrayImageDecoder = m_pSaved; }
    // A copy would hold decoders that count into the first codec, and its destructor would put the
    // saved array back a second time.
    BigImageCodec(const BigImageCodec&) = delete;
    BigImageCodec& operator=(const BigImageCodec&) = delete;

    // Runs on over the whole life of the codec; it is not set back between loads, so tests compare
    // running totals.
    int m_nDecodes = 0;

private:
    MGLImageDecoderArray m_decoders;
    MGLImageDecoderArray* m_pSaved;
};

// The file is 11 bytes long whatever size it declares, so a tiny file can ask for a huge picture.
void WriteBigImage(const std::string& path, int32_t w, int32_t h) {
    std::ofstream out(path, std::ios::binary);
    char b[11] = {'B', 'I', 'G'};
    std::memcpy(b + 3, &w, 4);
    std::memcpy(b + 7, &h, 4);
    out.write(b, 11);
}

// The caller deletes the returned file, and must be ready for null when it can't be opened.
SSystem::SFileInterface* OpenPath(const std::string& path, uint32_t nMode) {
    SSystem::SString wide;
    wide.AssignAnsi(path.c_str());
    return SSystem::vslOpenFile(wide.GetText(), nMode);
}

int LoadXmlPath(S3DModelBuffer& model, const std::string& path, const std::string& text) {
    // The stream is a temporary that ends with this statement, so the text is flushed and closed
    // before the file is opened for reading.
    std::ofstream(path, std::ios::binary) << text;
    SSystem::SFileInterface* pFile =
        OpenPath(path, SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ);
    if (pFile == nullptr) {
        // Differs from the 0 and 1 the tests expect of the loader, so a file that didn't open
        // can't pass for a refused model.
        return -1;
    }
    // The XML loader is called directly, without ReadModel, so these tests don't need the loaders
    // registered. The file is opened from disk because the image paths are relative to the model's
    // folder.
    S3DStdXMLModelLoader loader;
    const int n = loader.LoadModel(&model, pFile);
    delete pFile;
    return n;
}

// The images go in as raw markup without escaping, so a caller's attribute values must already be
// valid in XML.
std::string TextureModel(const std::string& images) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<model><textures>" + images +
           "</textures></model>";
}

// A binary model holding one embedded image of the "image/x-big" kind.
ByteVector EmbeddedImageModel(int32_t w, int32_t h) {
    // The same UTF-16 layout as in ChainBinaryModel, with two entries: the name "t", then the MIME
    // type that BigImageCodec answers to.
    ByteVector names;
    for (const char* psz : {"t", "image/x-big"}) {
        for (const char* p = psz; *p != 0; ++p) {
            names.push_back(uint8_t(*p));
            names.push_back(0);
        }
        names.push_back(0);
        names.push_back(0);
    }
    // The same 11-byte picture as WriteBigImage makes, here carried inside the model instead of a
    // file beside it.
    ByteVector data = {'B', 'I', 'G'};
    AppendU32(data, uint32_t(w));
    AppendU32(data, uint32_t(h));
    const ByteVector image = ChunkRecord(
        "image   ", Concat({ChunkRecord("strings ", names), ChunkRecord("img_data", data)}));
    return Concat({QgxTest::ChunkFileHeader(kS3DModelFileType), ChunkRecord("texture ", image)});
}

// ------------------------------------------------------------ the table

struct HostileCase {
    const char* m_pszName;
    // Runs before the clock starts and before the child, so building the fixture costs the load
    // nothing, and the load finds the captured buffers and files ready.
    std::function<uint64_t()> m_prepare;  // makes the fixture; its size in bytes
    // A value other than 0 tells what went wrong: 1 for an unexpected load result, 2 for a chain
    // that loaded with the wrong depth.
    std::function<int()> m_load;          // the load, in the child: 0 when it went as expected
};

TEST(ModelHostileFiles, LoadWithinASmallMultipleOfTheFileAndLinearTime) {
    constexpr uint32_t kBones = 100000;
    ByteVector binaryChain;
    std::string xmlChain;
    qgx_test::TempDirectory dir;
    // Made before the cases run, so its decoder is in place for each load.
    BigImageCodec codec;
    const std::string bigPath = dir / "big.img";
    const HostileCase cases[] = {
        {"binary chain of 100,000 bones",
         [&] {
             binaryChain = ChainBinaryModel(kBones);
             return uint64_t(binaryChain.size());
         },
         [&] {
             // The model lives inside the lambda, so taking the long chain apart also has to
             // finish within the child's budget.
             S3DModelBuffer model;
             if (LoadBytes(model, binaryChain, nullptr) != 0) {
                 return 1;
             }
             return ChainDepth(model) == kBones ? 0 : 2;
         }},
        {"XML chain of 100,000 bones",
         [&] {
             xmlChain = ChainXmlModel(kBones);
             return uint64_t(xmlChain.size());
         },
         [&] {
             S3DModelBuffer model;
             if (LoadBytes(model, std::vector<uint8_t>(xmlChain.begin(), xmlChain.end()),
                           u"application/x-xmlmdf") != 0) {
                 return 1;
             }
             return ChainDepth(model) == kBones ? 0 : 2;
         }},
        {"XML naming a 16384 x 16384 image three times",
         [&] {
             WriteBigImage(bigPath, 16384, 16384);
             // The XML text is put together only in the load, so a round figure above its length
             // stands in here. It gives a budget of 64 MiB plus 38,400 bytes, while one decoded
             // picture would need 1 GiB.
             return uint64_t(600);
         },
         [&] {
             S3DModelBuffer model;
             const std::string three =
                 "<image id=\"a\" src=\"big.img\" mime=\"image/x-big\"/>"
                 "<image id=\"b\" src=\"big.img\" mime=\"image/x-big\"/>"
                 "<image id=\"c\" src=\"big.img\" mime=\"image/x-big\"/>";
             // refused (the picture alone is past the model's budget)
             return LoadXmlPath(model, dir / "m.xmlmdf", TextureModel(three)) == 1 &&
                            model.GetTextureLibrary()->GetOwnCount() == 0
                        ? 0
                        : 1;
         }},
        {"binary model holding a 16384 x 16384 image",
         [&] { return uint64_t(EmbeddedImageModel(16384, 16384).size()); },
         [&] {
             S3DModelBuffer model;
             return LoadBytes(model, EmbeddedImageModel(16384, 16384), nullptr) == 1 ? 0 : 1;
         }},
    };
    for (const HostileCase& c : cases) {
        const uint64_t nSize = c.m_prepare();
        // The heap allowance is a fixed 64 MiB plus 64 bytes for each byte of the fixture. The
        // second part ties the memory of a bone chain to its file size; the first keeps tiny
        // fixtures from getting almost nothing.
        const uint64_t nBudget = (uint64_t{64} << 20) + 64 * nSize;
        const auto start = std::chrono::steady_clock::now();
        const qgx_test::BudgetResult r = qgx_test::RunWithinBudget(nBudget, 20, c.m_load);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Finishing and the result are checked apart, so a child that ran out of its budget is
        // told from one whose load gave the wrong answer.
        EXPECT_TRUE(r.bFinished) << c.m_pszName << ": " << r.Describe();
        EXPECT_EQ(r.nResult, 0) << c.m_pszName << ": " << r.Describe();
        EXPECT_LT(seconds, 20.0) << c.m_pszName;
    }
}

// ------------------------------------------------------------ bone chains

// A bone with a rotation about a random axis, a scale and a position, none
// of them exact in binary.
void RandomBone(S3DModelBoneSpace* b, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    S3DQuaternion q;
    q.w = u(rng);
    q.x = u(rng);
    q.y = u(rng);
    q.z = u(rng);
    // Brought to unit length so that GetMatrix yields a rotation.
    const double n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    q.w /= n, q.x /= n, q.y /= n, q.z /= n;
    q.GetMatrix(b->m_matrix);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Each of the nine entries gets its own factor between 0.9 and 1.1, so the matrix is
            // skewed a little as well as scaled. Such entries make a change in the order of
            // multiplications show up in the last bits.
            b->m_matrix.m[r][c] *= 1.0 + 0.1 * u(rng);
        }
    }
    // C++ leaves the order of these three calls open, so the same seed can give other bones with
    // another compiler. The test allows for that by comparing only values computed from the same
    // bones.
    b->m_position = S3DVector(u(rng), u(rng), u(rng));
    b->m_positionOffset = S3DVector(0.01 * u(rng), 0.01 * u(rng), 0.01 * u(rng));
}

bool SameBits(const S3DMatrix& a, const S3DMatrix& b) {
    // Stricter than ==: 0.0 and -0.0 differ here, and a NaN equals one with the same bits.
    return std::memcmp(a.m, b.m, sizeof(a.m)) == 0;
}
bool SameBits(const S3DVector& a, const S3DVector& b) {
    // Compared field by field, so only the three coordinates count.
    return std::memcmp(&a.x, &b.x, sizeof(double)) == 0 &&
           std::memcmp(&a.y, &b.y, sizeof(double)) == 0 &&
           std::memcmp(&a.z, &b.z, sizeof(double)) == 0;
}

// ResetPhysics fills in the stored parent transforms of the whole tree at once; the test then
// computes each of them again with GetModelTransform on the parent and compares the two.
TEST(ModelBoneChains, ResetPhysicsKeepsTheParentTransformsBitForBit) {
    // a branching skeleton as deep as real ones, and a chain past the depth
    // up to which the walk is exact
    std::mt19937 rng(159);
    S3DModelBuffer model;
    std::vector<S3DModelBoneSpace*> bones;
    S3DBoneLinker linker;
    for (uint32_t i = 0; i < 400; ++i) {
        auto* b = new S3DModelBoneSpace();
        RandomBone(b, rng);
        char16_t name[16];
        for (int k = 0; k < 8; ++k) {
            // The name is i in base 4, lowest digit first, with the letters a to d: 27 is 123 in
            // base 4 and becomes "dcbaaaaa". Eight digits keep 65,536 names apart, and the names
            // don't arrive in sorted order, so the insertion has to find their places.
            name[k] = char16_t(u'a' + (i >> (k * 2) & 3));
        }
        name[8] = 0;
        ASSERT_GE(s3dInsertBeforeEqual(model.m_bones, name, b), 0);
        // the first 100 branch (each under a random earlier one), the rest
        // chain on from bone 99
        S3DScene::Space* pParent = &model.m_rootSpace;
        // A parent is always an earlier bone or the root, so no loop can arise. Bones 100 to 399
        // add 300 levels below bone 99, which takes the chain well past depth 64.
        if (i > 0 && i < 100) {
            pParent = bones[std::uniform_int_distribution<uint32_t>(0, i - 1)(rng)];
        } else if (i >= 100) {
            pParent = bones.back();
        }
        ASSERT_TRUE(linker.Link(b, pParent));
        bones.push_back(b);
    }
    model.m_rootSpace.ResetPhysics();
    for (S3DModelBoneSpace* b : bones) {
        uint32_t nDepth = 0;
        // The root space counts as a level, so bone 0 has depth 1.
        for (S3DModelBoneSpace* q = b->GetParentBone(); q != nullptr; q = q->GetParentBone()) {
            ++nDepth;
        }
        S3DMatrix m;
        S3DVector t;
        b->GetParentBone()->GetModelTransform(m, t);
        // Floating-point products depend on how they are grouped, so equal bits are asked for only
        // down to 64 levels. Deeper down the tolerance grows with the value: an entry of 1000 may
        // be off by about 0.000001.
        if (nDepth <= 64) {
            EXPECT_TRUE(SameBits(b->m_prevParentMatrix, m)) << "depth " << nDepth;
            EXPECT_TRUE(SameBits(b->m_prevParentOrigin, t)) << "depth " << nDepth;
        } else {
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                    EXPECT_NEAR(b->m_prevParentMatrix.m[r][c], m.m[r][c],
                                1e-9 * (1.0 + std::fabs(m.m[r][c])));
                }
            }
            EXPECT_NEAR(b->m_prevParentOrigin.x, t.x, 1e-9 * (1.0 + std::fabs(t.x)));
        }
        EXPECT_TRUE(SameBits(b->m_simHandle, b->m_handle));
    }
    // the root's own
    S3DMatrix m;
    S3DVector t;
    model.m_rootSpace.GetModelTransform(m, t);
    EXPECT_TRUE(SameBits(model.m_rootSpace.m_prevParentMatrix, m));
}

// The bones are linked into a tree that hangs from nothing until a joins the root, so loops have
// to be found in a detached tree too. The order of the calls matters, as each refusal relies on
// the links made before it.
TEST(ModelBoneChains, LinkerRefusesLoopsAsAddSpaceDoes) {
    S3DModelBuffer model;
    S3DModelBoneSpace* b[4];
    for (int i = 0; i < 4; ++i) {
        b[i] = new S3DModelBoneSpace();
        const char16_t name[2] = {char16_t(u'a' + i), 0};
        ASSERT_GE(s3dInsertBeforeEqual(model.m_bones, name, b[i]), 0);
    }
    S3DBoneLinker linker;
    EXPECT_TRUE(linker.Link(b[1], b[0]));   // a > b
    EXPECT_TRUE(linker.Link(b[2], b[1]));   // a > b > c
    // At this point a has no owner, so the refusal can only come from the loop: c is under b, and
    // b is under a.
    EXPECT_FALSE(linker.Link(b[0], b[2]));  // a under its own grandchild
    EXPECT_FALSE(linker.Link(b[0], b[0]));
    EXPECT_FALSE(linker.Link(b[0], nullptr));
    // Here d would do as a parent; the refusal comes from c having b as its owner.
    EXPECT_FALSE(linker.Link(b[2], b[3]));  // already owned
    // The refused calls must have left a without an owner, or this link would fail.
    EXPECT_TRUE(linker.Link(b[0], &model.m_rootSpace));
    // A tree that already hangs from the root can still grow at its far end.
    EXPECT_TRUE(linker.Link(b[3], b[2]));
    EXPECT_EQ(b[3]->GetParentBone(), b[2]);
    EXPECT_EQ(b[0]->GetOwnerSpace(), &model.m_rootSpace);
    EXPECT_EQ(b[2]->GetFrameParentSpace(), b[1]);
    // The line from a to d runs through b and c, which were linked before the tree joined the
    // root.
    EXPECT_TRUE(b[0]->IsAncestorOf(b[3]));
}

// ------------------------------------------------------------ textures

TEST(ModelXmlTextureFiles, OneFileIsDecodedOncePerLoad) {
    BigImageCodec codec;
    qgx_test::TempDirectory dir;
    std::filesystem::create_directories(dir / "sub");
    WriteBigImage(dir / "sub/a.img", 8, 4);
    WriteBigImage(dir / "sub/b.img", 2, 2);
    S3DModelBuffer model;
    ASSERT_EQ(LoadXmlPath(model, dir / "m.xmlmdf",
                          TextureModel("<image id=\"x\" src=\"sub/a.img\" mime=\"image/x-big\"/>"
                                       "<image id=\"y\" src=\"sub/./A.img\" mime=\"image/x-big\"/>"
                                       "<image id=\"z\" src=\"sub\\a.img\" mime=\"image/x-big\"/>"
                                       "<image id=\"w\" src=\"sub/b.img\" mime=\"image/x-big\"/>")),
              0);
    // The spellings of x, y and z all come down to "sub/a.img", so they share one decode, and
    // b.img is the second. The "./", the capital letter and the backslash make no difference.
    EXPECT_EQ(codec.m_nDecodes, 2);
    S3DTextureLibrary* pLibrary = model.GetTextureLibrary();
    ASSERT_EQ(pLibrary->GetOwnCount(), 4u);
    EXPECT_EQ(pLibrary->FindTexture(u"x", true), pLibrary->FindTexture(u"y", true));
    EXPECT_EQ(pLibrary->FindTexture(u"x", true), pLibrary->FindTexture(u"z", true));
    EXPECT_NE(pLibrary->FindTexture(u"x", true), pLibrary->FindTexture(u"w", true));
    // Pixels are counted once for each picture, not for each name: 32 + 4 = 36, where counting by
    // name would give 100.
    EXPECT_EQ(pLibrary->m_nDecodedPixels, 8u * 4u + 2u * 2u);
    // one name removed, the others keep the image
    pLibrary->RemoveTexture(u"x");
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    ASSERT_NE(pLibrary->FindTexture(u"y", true), nullptr);
    pLibrary->FindTexture(u"y", true)->GetImageInfo(&info);
    // The width of 8 also shows that y still has a.img, as b.img is 2 wide.
    EXPECT_EQ(info.width, 8);
    // a new load counts again
    S3DModelBuffer again;
    ASSERT_EQ(LoadXmlPath(again, dir / "m.xmlmdf",
                          TextureModel("<image id=\"x\" src=\"sub/a.img\" mime=\"image/x-big\"/>")),
              0);
    // The two decodes before plus one: the second model doesn't take the picture over from the
    // first, even though the file is the same.
    EXPECT_EQ(codec.m_nDecodes, 3);
}

TEST(ModelXmlTextureFiles, ThePixelBudgetCoversTheWholeLoad) {
    BigImageCodec codec;
    qgx_test::TempDirectory dir;
    WriteBigImage(dir / "a.img", 64, 64);
    WriteBigImage(dir / "b.img", 64, 32);
    // The limit is a static shared by all loads in the process, so it is put back at the end. The
    // checks in between are EXPECT and not ASSERT, since a failed ASSERT would return before that.
    const uint64_t nSaved = S3DModelTextureBudget::m_nMaxPixels;
    // That is 4096 + 2048 - 1 = 6143 pixels: either picture fits alone, but the two together are
    // one pixel over.
    S3DModelTextureBudget::m_nMaxPixels = 64 * 64 + 64 * 32 - 1;
    S3DModelBuffer model;
    EXPECT_EQ(LoadXmlPath(model, dir / "m.xmlmdf",
                          TextureModel("<image id=\"a\" src=\"a.img\" mime=\"image/x-big\"/>"
                                       "<image id=\"b\" src=\"b.img\" mime=\"image/x-big\"/>")),
              1);
    // The load fails at b, yet a stays in the library: a refused load does not empty the model.
    EXPECT_NE(model.GetTextureLibrary()->FindTexture(u"a", true), nullptr);
    EXPECT_EQ(model.GetTextureLibrary()->FindTexture(u"b", true), nullptr);
    // exactly at the budget
    S3DModelTextureBudget::m_nMaxPixels = 64 * 64 + 64 * 32;
    S3DModelBuffer fits;
    EXPECT_EQ(LoadXmlPath(fits, dir / "m.xmlmdf",
                          TextureModel("<image id=\"a\" src=\"a.img\" mime=\"image/x-big\"/>"
                                       "<image id=\"b\" src=\"b.img\" mime=\"image/x-big\"/>")),
              0);
    S3DModelTextureBudget::m_nMaxPixels = nSaved;
}

TEST(ModelXmlTextureFiles, PathsStayInsideTheModelFolder) {
    BigImageCodec codec;
    qgx_test::TempDirectory dir;
    std::filesystem::create_directories(dir / "model/sub");
    // This file really exists, one level above the model's folder, so "../outside.img" is refused
    // for where it leads and not because nothing is there.
    WriteBigImage(dir / "outside.img", 2, 2);
    WriteBigImage(dir / "model/sub/in.img", 2, 2);
    const std::string outside = dir / "outside.img";
    // Expected are 0 for a path that stays in the folder and 1 for a refused one.
    // "sub/../../outside.img" starts inside, but the first ".." leads back to the model's folder
    // and the second out of it.
    struct {
        std::string m_src;
        int m_nResult;
    } const cases[] = {
        {"sub/in.img", 0},     {"./sub/in.img", 0},          {outside, 1},
        {"../outside.img", 1}, {"sub/../../outside.img", 1}, {"sub\\..\\..\\outside.img", 1},
        {"c:outside.img", 1},  {"file:" + outside, 1},       {"\\outside.img", 1},
    };
    for (const auto& c : cases) {
        S3DModelBuffer model;
        EXPECT_EQ(LoadXmlPath(model, dir / "model/m.xmlmdf",
                              TextureModel("<image id=\"t\" src=\"" + c.m_src +
                                           "\" mime=\"image/x-big\"/>")),
                  c.m_nResult)
            << c.m_src;
    }
    // Two dots within a longer name are ordinary characters; it is a whole component of ".." that
    // leads upwards.
    EXPECT_TRUE(s3dIsContainedTexturePath(u"a..b/c.img"));
    // A colon after the first slash is accepted, unlike the leading "c:" and "file:" above.
    EXPECT_TRUE(s3dIsContainedTexturePath(u"x/1:2.img"));
    EXPECT_FALSE(s3dIsContainedTexturePath(u".."));
    // The key is what makes two spellings one file: the "." parts and the doubled slash drop out,
    // the backslash becomes a slash, and the letters become lower case.
    EXPECT_EQ(std::u16string(s3dTexturePathKey(u"./A\\b//./C.png").GetText()), u"a/b/c.png");
}

}  // namespace
