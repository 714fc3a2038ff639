// The graphics bindings end to end, on the headless window backend: a VM
// module opens a window through the natives, sets its paint, mouse, key,
// timer and command interfaces, and receives input scripted through the
// window service. Its timer handler draws a textured, lit mesh through
// GetRenderContext, the material and vertex-buffer natives and
// RenderBufferTo; the window shows what the same engine calls made
// directly draw. Its command handler shows SSystem::MessageBox with the
// window's handle, which reaches that window as the box's owner (scripted
// dialog backend). The VM's state saved in the middle of the run and loaded
// into a fresh VM continues: the window comes back with its settings and
// interfaces, the counters go on, and the picture is the same.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/graphics/s3d/s3d_render_context.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/system/s_system_info.h"
#include "common/vm/module_writer.h"
#include "common/vm/vcs_module.h"
#include "common/vm_bindings/graphics/vcs_material_object.h"
#include "common/vm_bindings/graphics/vcs_window_object.h"
#include "graphics_bindings_test_support.h"
#include "platform/ui/dialog_script.h"
#include "platform/ui/dialog_service.h"
#include "platform/ui/message_box.h"
#include "platform/ui/window_service.h"
#include "support/artefact_png.h"
#include "support/vm_assembler.h"
#include "support/window_display.h"

namespace {

using namespace VCSMirel2;
using namespace VCSMirel2Processor;
using VmTest::MemoryFile;
using VmTest::ModuleWriter;
using VmTest::VmAssembler;

// The state block that the host prepares in VM memory: the five interface
// objects (each its virtual-table pointer), their tables, the program's
// fields and the scene's records.
enum : int32_t {
    kPaintObject = 0x00,
    kMouseObject = 0x10,
    kKeyObject = 0x20,
    kTimerObject = 0x30,
    kCommandObject = 0x40,
    kTables = 0x200,  // 0x40 bytes a table, in the objects' order
    kWindowField = 0x100,
    kMaterialField = 0x108,
    kBufferField = 0x110,
    kImageField = 0x118,
    kPaintCount = 0x120,
    kMouseCount = 0x128,
    kMouseX = 0x130,
    kMouseY = 0x138,
    kKeyCount = 0x140,
    kLastKey = 0x148,
    kTickCount = 0x150,
    kCommandCount = 0x158,
    kCommandFirstUnit = 0x160,
    kBoxAnswer = 0x168,
    kFrameCount = 0x170,
    kDrawWanted = 0x178,
    kHeldContext = 0x180,
    kAttribute = 0x400,  // 120 bytes
    kLight = 0x480,      // 64 bytes
    kScreen = 0x4C0,     // 12 bytes
    kVertices = 0x500,   // 4 x 16
    kNormals = 0x540,    // 4 x 16
    kTexCoords = 0x580,  // 4 x 8
    kIndices = 0x5A0,    // 6 x 4
    kCaption = 0x600,
    kBoxText = 0x640,
    kBoxCaption = 0x6C0,
    kStateSize = 0x800,
};

constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 48;
constexpr int32_t kTextureSide = 16;
constexpr uint64_t kOne = 0x3FF0000000000000ull;       // 1.0
constexpr uint64_t kZero = 0;                          // 0.0
constexpr uint64_t kThousand = 0x408F400000000000ull;  // 1000.0

// The module's natives and classes, in the order of its own tables.
enum : uint32_t {
    kObjectNew,
    kCreateWindow,
    kEnableZBuffer,
    kSetPaintInterface,
    kSetMouseInterface,
    kSetKeyInterface,
    kSetTimerInterface,
    kSetCommandInterface,
    kSetSurfaceAttribute,
    kSetTexture,
    kAddIndexedTriangleList,
    kSetProjectionScreen,
    kSetZClipRange,
    kSetLightEntries,
    kBegin3DRenderer,
    kRenderBufferTo,
    kEnd3DRenderer,
    kMessageBox,
    kGetRenderContext,
    kReleaseRenderContext,
};
const std::vector<std::u16string> kE2ENatives = {
    u"object_new",
    u"MirelGL::Window::CreateWindow",
    u"MirelGL::Window::EnableZBuffer",
    u"MirelGL::Window::SetPaintInterface",
    u"MirelGL::Window::SetMouseInterface",
    u"MirelGL::Window::SetKeyInterface",
    u"MirelGL::Window::SetTimerInterface",
    u"MirelGL::Window::SetCommandInterface",
    u"MirelGL::Material::SetSurfaceAttribute",
    u"MirelGL::Material::SetTexture",
    u"MirelGL::VertexBuffer::AddIndexedTriangleList",
    u"MirelGL::RenderContext::SetProjectionScreen",
    u"MirelGL::RenderContext::SetZClipRange",
    u"MirelGL::RenderContext::SetLightEntries",
    u"MirelGL::RenderContext::Begin3DRenderer",
    u"MirelGL::VertexBuffer::RenderBufferTo",
    u"MirelGL::RenderContext::End3DRenderer",
    u"SSystem::MessageBox",
    u"MirelGL::Window::GetRenderContext",
    u"MirelGL::Window::ReleaseRenderContext",
};
enum : uint32_t { kWindowClass, kMaterialClass, kBufferClass };
const std::vector<std::u16string> kE2EClasses = {u"MirelGL::Window", u"MirelGL::Material",
                                                 u"MirelGL::VertexBuffer"};

// Registers: r5 the state block, r6 a render context, r7 the window;
// arguments of a native are staged in r16 onwards.
constexpr uint8_t kS = 5, kRc = 6, kW = 7, kArg = 16;

class E2EModule {
public:
    std::vector<uint8_t> Build() {
        // Setup(S): makes the window, the material and the buffer, builds
        // them and sets the interfaces; r0 = the window.
        Begin(u"Setup");
        a.Load(MEMORY_64, REG_SP, kS, 8);
        New(kWindowClass);
        a.Store(MEMORY_64, kS, REG_ACC, kWindowField).Move(kW, REG_ACC);
        Args({Reg(kW), Field(kCaption), Imm(kWidth), Imm(kHeight), Imm(0), Imm(0)});
        Native(kCreateWindow, 6);
        Args({Reg(kW), Imm(1)});
        Native(kEnableZBuffer, 2);
        New(kMaterialClass);
        a.Store(MEMORY_64, kS, REG_ACC, kMaterialField);
        New(kBufferClass);
        a.Store(MEMORY_64, kS, REG_ACC, kBufferField);
        a.Call(m_build);
        const std::pair<uint32_t, int32_t> interfaces[] = {{kSetPaintInterface, kPaintObject},
                                                           {kSetMouseInterface, kMouseObject},
                                                           {kSetKeyInterface, kKeyObject},
                                                           {kSetTimerInterface, kTimerObject},
                                                           {kSetCommandInterface, kCommandObject}};
        for (const auto& [nNative, nObject] : interfaces) {
            Args({Reg(kW), Field(nObject)});
            Native(nNative, 2);
        }
        a.Move(REG_ACC, kW).Ret();

        // Build(S): the material's surface and texture, the mesh. Also what
        // a program runs again after a load (the wrappers come back empty).
        Begin(u"Build");
        a.Load(MEMORY_64, REG_SP, kS, 8);
        a.Bind(m_build);
        Args({Load(kMaterialField), Field(kAttribute)});
        Native(kSetSurfaceAttribute, 2);
        Args({Load(kMaterialField), Load(kImageField), Imm(0), Imm(0), Imm(kOne), Imm(kZero)});
        Native(kSetTexture, 6);
        Args({Load(kBufferField), Load(kMaterialField), Imm(0), Imm(2), Imm(4), Field(kVertices),
              Field(kNormals), Field(kTexCoords), Imm(0), Field(kIndices)});
        Native(kAddIndexedTriangleList, 10);
        a.Ret();

        // Paint(this, window, rc): counts, draws through the frame's context.
        Begin(u"Paint");
        a.Load(MEMORY_64, REG_SP, kS, 8).AddImm(kS, kS, -kPaintObject);
        a.Load(MEMORY_64, REG_SP, kRc, 24);
        Count(kPaintCount);
        a.Call(m_draw).MoveImm(REG_ACC, 0).Ret();

        // Ret0 / Ret1: the handlers of the events the program ignores.
        Begin(u"Ret0");
        m_nRet0 = a.Position();
        a.MoveImm(REG_ACC, 0).Ret();

        // MouseMove(this, window, x, y, flags): counts and keeps x and y.
        Begin(u"MouseMove");
        a.Load(MEMORY_64, REG_SP, kS, 8).AddImm(kS, kS, -kMouseObject);
        Count(kMouseCount);
        a.Load(MEMORY_64, REG_SP, 1, 24).Store(MEMORY_64, kS, 1, kMouseX);
        a.Load(MEMORY_64, REG_SP, 1, 32).Store(MEMORY_64, kS, 1, kMouseY);
        a.MoveImm(REG_ACC, 1).Ret();

        // KeyDown(this, window, key, flags): counts and keeps the key.
        Begin(u"KeyDown");
        a.Load(MEMORY_64, REG_SP, kS, 8).AddImm(kS, kS, -kKeyObject);
        Count(kKeyCount);
        a.Load(MEMORY_64, REG_SP, 1, 24).Store(MEMORY_64, kS, 1, kLastKey);
        a.MoveImm(REG_ACC, 1).Ret();

        // Timer(this, window, count): counts; when a frame is wanted, draws
        // one through the window's render context and shows it.
        Begin(u"Timer");
        a.Load(MEMORY_64, REG_SP, kS, 8).AddImm(kS, kS, -kTimerObject);
        a.Load(MEMORY_64, REG_SP, kW, 16);
        Count(kTickCount);
        VmAssembler::Label done = a.NewLabel();
        // A conditional jump tests bit 0: a value is compared with 0 first.
        a.Load(MEMORY_64, kS, 1, kDrawWanted).Binary(0xC0, 1, REG_ZERO).JumpIfClear(1, done);
        Args({Reg(kW), Imm(0)});
        Native(kGetRenderContext, 2);
        a.Move(kRc, REG_ACC).Move(1, REG_ACC).Binary(0xC0, 1, REG_ZERO).JumpIfClear(1, done);
        a.Call(m_draw);
        Args({Reg(kW), Reg(kRc)});
        Native(kReleaseRenderContext, 2);
        Count(kFrameCount);
        a.Bind(done);
        a.MoveImm(REG_ACC, 0).Ret();

        // Command(this, window, name, a, b): counts, keeps the name's first
        // unit, asks a yes/no question in a box owned by the window and
        // keeps the answer.
        Begin(u"Command");
        a.Load(MEMORY_64, REG_SP, kS, 8).AddImm(kS, kS, -kCommandObject);
        Count(kCommandCount);
        a.Load(MEMORY_64, REG_SP, 1, 24).Load(MEMORY_UINT16, 1, 1, 0);
        a.Store(MEMORY_64, kS, 1, kCommandFirstUnit);
        Args({Field(kBoxText), Field(kBoxCaption), Imm(uint64_t(VSL_MB_YESNO)), StackSlot(16)});
        Native(kMessageBox, 4);
        a.Store(MEMORY_64, kS, REG_ACC, kBoxAnswer);
        a.MoveImm(REG_ACC, 1).Ret();

        // Hold(S): takes the window's render context and keeps it (a
        // program drawing outside the frames); Unhold(S) gives it back.
        Begin(u"Hold");
        a.Load(MEMORY_64, REG_SP, kS, 8);
        Args({Load(kWindowField), Imm(0)});
        Native(kGetRenderContext, 2);
        a.Store(MEMORY_64, kS, REG_ACC, kHeldContext).Ret();
        Begin(u"Unhold");
        a.Load(MEMORY_64, REG_SP, kS, 8);
        Args({Load(kWindowField), Load(kHeldContext)});
        Native(kReleaseRenderContext, 2);
        a.Ret();

        // Draw (S in r5, the render context in r6): the projection, the
        // depth range and the light, then the mesh in a 3D block.
        Begin(u"Draw");
        a.Bind(m_draw);
        Args({Reg(kRc), Field(kScreen), Imm(kOne), Imm(kOne)});
        Native(kSetProjectionScreen, 4);
        Args({Reg(kRc), Imm(kOne), Imm(kThousand)});
        Native(kSetZClipRange, 3);
        Args({Reg(kRc), Field(kLight), Imm(1)});
        Native(kSetLightEntries, 3);
        Args({Reg(kRc), Imm(0)});
        Native(kBegin3DRenderer, 2);
        Args({Load(kBufferField), Reg(kRc), Imm(0), Imm(0), Imm(~0ull), Imm(1), Imm(0), Imm(0)});
        Native(kRenderBufferTo, 8);
        Args({Reg(kRc), Imm(0)});
        Native(kEnd3DRenderer, 2);
        a.Ret();
        const uint32_t nEnd = a.Position();

        ModuleWriter writer;
        writer.Header(0x4000, 0x10000, 0xFFFFFFFFu, 0xFFFFFFFFu);
        writer.Add("image", a.Code());
        for (size_t i = 0; i < m_functions.size(); ++i) {
            const uint32_t nNext = i + 1 < m_functions.size() ? m_functions[i + 1].second : nEnd;
            writer.Function(m_functions[i].first, 0, m_functions[i].second,
                            int32_t(nNext - m_functions[i].second));
        }
        ModuleWriter::Bytes classes;
        ModuleWriter::StrList(classes, kE2EClasses);
        writer.Add("classinf", classes);
        ModuleWriter::Bytes refs;
        ModuleWriter::Array(refs, m_classRefs);
        writer.Add("refclass", refs);
        writer.Natives(kE2ENatives, m_nativeRefs);
        return writer.Build();
    }

private:
    // How a staged argument is made.
    struct Source {
        enum Kind { kReg, kImm, kField, kLoad, kStack } kind;
        uint64_t n;
    };
    static Source Reg(uint8_t r) { return {Source::kReg, r}; }
    static Source Imm(uint64_t n) { return {Source::kImm, n}; }
    static Source Field(int32_t nAt) { return {Source::kField, uint64_t(nAt)}; }      // S + at
    static Source Load(int32_t nAt) { return {Source::kLoad, uint64_t(nAt)}; }        // [S + at]
    static Source StackSlot(int32_t nAt) { return {Source::kStack, uint64_t(nAt)}; }  // [sp + at]

    void Begin(const std::u16string& name) { m_functions.emplace_back(name, a.Position()); }
    void Args(const std::vector<Source>& sources) {
        uint8_t r = kArg;
        for (const Source& s : sources) {
            switch (s.kind) {
                case Source::kReg:
                    a.Move(r, uint8_t(s.n));
                    break;
                case Source::kImm:
                    a.MoveImm(r, s.n);
                    break;
                case Source::kField:
                    a.AddImm(r, kS, int32_t(s.n));
                    break;
                case Source::kLoad:
                    a.Load(MEMORY_64, kS, r, int32_t(s.n));
                    break;
                case Source::kStack:
                    a.Load(MEMORY_64, REG_SP, r, int32_t(s.n));
                    break;
            }
            ++r;
        }
    }
    void Native(uint32_t nNative, uint8_t nArgs) {
        a.PushN(kArg, nArgs);
        m_nativeRefs.push_back(a.Position() + 1);
        a.SysCall(nNative);
        a.AddSp(8 * nArgs);
    }
    // r0 = a new object of the class.
    void New(uint32_t nClass) {
        m_classRefs.push_back(a.Position() + 2);
        a.MoveImm(kArg, nClass);
        Native(kObjectNew, 1);
    }
    void Count(int32_t nAt) {
        a.Load(MEMORY_64, kS, 1, nAt).AddImm(1, 1, 1).Store(MEMORY_64, kS, 1, nAt);
    }

    VmAssembler a;
    VmAssembler::Label m_build = a.NewLabel();
    VmAssembler::Label m_draw = a.NewLabel();
    std::vector<std::pair<std::u16string, uint32_t>> m_functions;
    std::vector<uint32_t> m_nativeRefs;
    std::vector<uint32_t> m_classRefs;

public:
    uint32_t m_nRet0 = 0;
};

class E2EVM : public StandardVM {
public:
    const char16_t* GetVMClassName() const override { return u"GraphicsEndToEndVM"; }
    SSystem::SEnvironment* GetEnvironment() override { return &m_environment; }
    VmTest::TestEnvironment m_environment;
};

// The scene's records and the texture.
struct E2EScene {
    S3DFloatVector4 v[4] = {
        {-40, -30, 160, 1}, {40, -30, 160, 1}, {40, 30, 220, 1}, {-40, 30, 220, 1}};
    S3DFloatVector4 n[4] = {
        {0, 0, -1, 0}, {0, 0, -1, 0}, {0, -0.6f, -0.8f, 0}, {0, -0.6f, -0.8f, 0}};
    float uv[8] = {0, 0, kTextureSide, 0, kTextureSide, kTextureSide, 0, kTextureSide};
    uint32_t idx[6] = {0, 1, 2, 0, 2, 3};
    MirelGL::S3DLightEntry light;
    MirelGL::S3DSurfaceAttribute attribute;
    MirelGL::S3DProjectionScreen screen{kWidth / 2.0f, kHeight / 2.0f, 80.0f};
    E2EScene() {
        light.nKind = MirelGL::s3dLightDirectional;
        light.rgbColor = 0xFFFFFF;
        light.rStrength = 1.0f;
        light.vDirection[2] = 1.0f;
        attribute.nFlags = MirelGL::s3dSurfaceGouraudShading | MirelGL::s3dSurfaceTextureMapping |
                           MirelGL::s3dSurfaceNoFogEffect;
        attribute.nAmbient = 64;
        attribute.nDiffusion = 192;
    }
};

void FillE2ETexture(MirelGL::MGLImageObject* pImage) {
    MirelGL::MGLImageBufferInfo info;
    MirelGL::mglInitImageBufferInfo(&info);
    const MirelGL::MGLRect rect = {0, 0, kTextureSide, kTextureSide};
    auto* p = static_cast<uint8_t*>(pImage->LockBuffer(&info, MirelGL::lockReadWrite, &rect));
    ASSERT_NE(p, nullptr);
    for (int32_t y = 0; y < info.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(p + y * info.pitchLine);
        for (int32_t x = 0; x < info.width; ++x) {
            row[x] =
                0xFF000000u | uint32_t(0x30 + x * 12) << 16 | uint32_t(0x30 + y * 12) << 8 | 0x60;
        }
    }
    pImage->UnlockBuffer(MirelGL::lockReadWrite);
}

// The window's picture drawn by engine calls made directly, as the
// window's producer draws a frame: its standard render context over a
// fresh display image and a depth image that starts far, the same calls
// nTimes.
std::vector<uint32_t> DrawnDirectly(const E2EScene& scene, uint32_t nTimes) {
    MirelGL::MGLImage display, depth, texture;
    MirelGL::MGLImageBufferInfo info{};
    MirelGL::mglInitImageBufferInfo(&info);
    info.format = MirelGL::formatRGB;
    info.depth = 32;
    info.width = kWidth;
    info.height = kHeight;
    display.CreateBuffer(&info, 0, 1, 0);
    info.format = MirelGL::formatZ;
    depth.CreateBuffer(&info, 0, 1, 0);
    const uint32_t nFar = 0x7F000000u;
    MirelGL::mglFillImageBuffer(depth.GetImageBuffer(), &nFar, nullptr);
    info.format = MirelGL::formatARGB;
    info.width = info.height = kTextureSide;
    texture.CreateBuffer(&info, 0, 1, 0);
    FillE2ETexture(&texture);
    MirelGL::S3DMaterial material;
    material.SetSurfaceAttribute(scene.attribute);
    material.SetTexture(0, &texture, MirelGL::s3dTextureDiffusion, 1.0f, 0.0f, nullptr);
    MirelGL::S3DVertexBuffer buffer;
    EXPECT_EQ(buffer.AddIndexedTriangleList(&material, 0, 2, 4, scene.v, scene.n, scene.uv, nullptr,
                                            scene.idx),
              0);
    MirelGL::S3DRenderContextInterface* pContext = MirelGL::CreateRenderContext(0);
    for (uint32_t i = 0; i < nTimes; ++i) {
        pContext->AttachTargetImage(&display, &depth, nullptr);
        pContext->ResetTransformation();
        pContext->SelectParallaxView(0);
        pContext->SetProjectionScreen(scene.screen, 1.0, 1.0);
        pContext->SetZClipRange(1.0, 1000.0);
        pContext->SetLightEntries(&scene.light, 1);
        pContext->Begin3DRenderer(0);
        buffer.RenderBufferTo(pContext, 0, 0, -1, 1, nullptr, nullptr);
        pContext->End3DRenderer(0);
        pContext->Finish();
        pContext->DetachTargetImage();
    }
    delete pContext;
    std::vector<uint32_t> pixels;
    const MirelGL::MGLImageBuffer* b = display.GetImageBuffer();
    for (int32_t y = 0; y < b->height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(b->pImage + y * b->pitchLine);
        pixels.insert(pixels.end(), row, row + b->width);
    }
    return pixels;
}

class VmGraphicsEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vcsRegisterGraphicsBindings());
        ASSERT_EQ(Platform::StartDialogService(Platform::DialogBackendKind::Scripted),
                  Platform::DialogBackendKind::Scripted);
        Platform::DialogScript::Get().Reset();
    }
    void TearDown() override {
        Platform::StopDialogService();
        Platform::DialogScript::Get().Reset();
    }

    static uint64_t Field(StandardVM& vm, uint64_t nState, int32_t nAt) {
        uint64_t n = 0;
        SSystem::g_mutexGlobal->Wait(-1);
        const void* p = vm.GetHostPointer(nState + uint64_t(nAt), 8);
        if (p != nullptr) {
            std::memcpy(&n, p, 8);
        }
        SSystem::g_mutexGlobal->Release();
        return n;
    }
    static void SetField(StandardVM& vm, uint64_t nState, int32_t nAt, uint64_t n) {
        SSystem::g_mutexGlobal->Wait(-1);
        if (void* p = vm.GetHostPointer(nState + uint64_t(nAt), 8)) {
            std::memcpy(p, &n, 8);
        }
        SSystem::g_mutexGlobal->Release();
    }
    // Waits (up to 20 s) until the field reaches n.
    static bool WaitField(StandardVM& vm, uint64_t nState, int32_t nAt, uint64_t n) {
        for (int i = 0; i < 2000; ++i) {
            if (Field(vm, nState, nAt) >= n) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    static std::vector<Platform::ScriptedRecord> Boxes() {
        std::vector<Platform::ScriptedRecord> boxes;
        for (const auto& r : Platform::DialogScript::Get().Records()) {
            if (r.kind == Platform::ScriptedRecord::Kind::MessageBox) {
                boxes.push_back(r);
            }
        }
        return boxes;
    }
    // Has the timer handler draw frames until two more were shown, then
    // stop and settle; the window's picture (B, G, R, A words).
    std::vector<uint32_t> Frames(StandardVM& vm, uint64_t nState, Platform::WindowHandle hWnd) {
        const uint64_t nFrames = Field(vm, nState, kFrameCount);
        SetField(vm, nState, kDrawWanted, 1);
        EXPECT_TRUE(WaitField(vm, nState, kFrameCount, nFrames + 2));
        SetField(vm, nState, kDrawWanted, 0);
        // A tick that began before the flag fell has ended after two more.
        EXPECT_TRUE(WaitField(vm, nState, kTickCount, Field(vm, nState, kTickCount) + 2));
        std::vector<uint32_t> pixels;
        int32_t w = 0, h = 0;
        EXPECT_TRUE(Platform::CaptureNativeWindow(hWnd, &pixels, &w, &h));
        EXPECT_EQ(w, kWidth);
        EXPECT_EQ(h, kHeight);
        return pixels;
    }
    // The input of the run: two mouse moves, a key, a paint, a close request
    // (the command "ID_APP_EXIT", whose handler asks its question).
    void Input(StandardVM& vm, uint64_t nState, Platform::WindowHandle hWnd, int32_t x) {
        const uint64_t nMoves = Field(vm, nState, kMouseCount);
        const uint64_t nKeys = Field(vm, nState, kKeyCount);
        const uint64_t nCommands = Field(vm, nState, kCommandCount);
        Platform::ScriptHeadlessInput({hWnd, Platform::kWmMouseMove, 0, intptr_t(3 | 4 << 16)});
        Platform::ScriptHeadlessInput({hWnd, Platform::kWmMouseMove, 0, intptr_t(x | 9 << 16)});
        Platform::ScriptHeadlessInput({hWnd, Platform::kWmKeyDown, 'Q', 0});
        ASSERT_TRUE(WaitField(vm, nState, kMouseCount, nMoves + 2));
        ASSERT_TRUE(WaitField(vm, nState, kKeyCount, nKeys + 1));
        EXPECT_EQ(Field(vm, nState, kMouseX), uint64_t(x));
        EXPECT_EQ(Field(vm, nState, kMouseY), 9u);
        EXPECT_EQ(Field(vm, nState, kLastKey), uint64_t('Q'));
        // A paint the window service asks for reaches the paint interface,
        // which draws through the frame's render context.
        const uint64_t nPaints = Field(vm, nState, kPaintCount);
        ASSERT_TRUE(Platform::InvalidateNativeWindow(hWnd));
        ASSERT_TRUE(WaitField(vm, nState, kPaintCount, nPaints + 1));
        Platform::DialogScript::Get().Answer(Platform::kIdYes);
        Platform::PostNativeMessage(hWnd, Platform::kWmClose, 0, 0);
        ASSERT_TRUE(WaitField(vm, nState, kCommandCount, nCommands + 1));
        EXPECT_EQ(Field(vm, nState, kCommandFirstUnit), uint64_t(u'I'));  // "ID_APP_EXIT"
        EXPECT_EQ(Field(vm, nState, kBoxAnswer), uint64_t(VSL_ID_YES));
    }
};

// The module attached to a VM, the state block prepared (interface
// objects and their tables, records, texts) and the texture added; then
// the module's Setup opens the window.
struct E2ERun {
    explicit E2ERun(const std::vector<uint8_t>& bytes) {
        MemoryFile file(bytes);
        bModule = module.ReadModule(file.Get()) == 0;
    }
    void Start(const E2EScene& scene) {
        ASSERT_TRUE(bModule);
        vm.Initialize();
        ASSERT_EQ(vm.AttachModule(&module, -1), nullptr);
        nState = vm.AllocateMemory(kStateSize, 0);
        ASSERT_NE(nState, 0u);
        auto* p = static_cast<uint8_t*>(vm.GetHostPointer(nState, kStateSize));
        ASSERT_NE(p, nullptr);
        std::memset(p, 0, kStateSize);
        const std::vector<std::vector<const char16_t*>> tables = {
            {u"Paint", u"Ret0"},
            {u"MouseMove", u"Ret0", u"Ret0", u"Ret0", u"Ret0", u"Ret0"},
            {u"KeyDown", u"Ret0", u"Ret0", u"Ret0"},
            {u"Timer"},
            {u"Command"}};
        for (size_t i = 0; i < tables.size(); ++i) {
            const uint64_t nTable = nState + uint64_t(kTables) + 0x40 * i;
            std::memcpy(p + 0x10 * i, &nTable, 8);
            for (size_t k = 0; k < tables[i].size(); ++k) {
                const uint64_t nEntry = vm.GetFunctionAddress(tables[i][k], nullptr);
                ASSERT_NE(nEntry, 0u) << i << " " << k;
                std::memcpy(p + kTables + 0x40 * i + 8 * k, &nEntry, 8);
            }
        }
        std::memcpy(p + kAttribute, &scene.attribute, 120);
        std::memcpy(p + kLight, &scene.light, 64);
        std::memcpy(p + kScreen, &scene.screen, 12);
        std::memcpy(p + kVertices, scene.v, 64);
        std::memcpy(p + kNormals, scene.n, 64);
        std::memcpy(p + kTexCoords, scene.uv, 32);
        std::memcpy(p + kIndices, scene.idx, 24);
        std::memcpy(p + kCaption, u"end to end", 22);
        std::memcpy(p + kBoxText, u"Quit the run?", 28);
        std::memcpy(p + kBoxCaption, u"Graphics", 18);
        auto* pTexture = GraphicsBindingsTest::NewVMImage(kTextureSide, kTextureSide);
        FillE2ETexture(pTexture);
        {
            WorldLock world;
            vm.Lock();
            nTexture = vm.AddObject(pTexture, 0);
            vm.Unlock();
        }
        ASSERT_NE(nTexture, 0u);
        std::memcpy(p + kImageField, &nTexture, 8);

        // The module opens its window.
        nWindow = vm.CallFunction(vm.GetFunctionAddress(u"Setup", nullptr), &nState, 1);
        ASSERT_NE(nWindow, 0u);
        vm.Lock();
        pWindow = vslDynamicCast<WindowObject>(vm.GetObject(vcsPointerHandle(nWindow)));
        vm.Unlock();
        ASSERT_NE(pWindow, nullptr);
        ASSERT_TRUE(pWindow->m_fExists != 0);
        hWnd = pWindow->m_hWnd;
        ASSERT_NE(hWnd, nullptr);
    }

    // A run that a failed assertion left is shut down here, before its
    // window's events can reach a VM being destroyed.
    ~E2ERun() {
        if (!bShutDown) {
            Shutdown();
        }
    }
    void Shutdown() {
        vm.Shutdown();
        bShutDown = true;
    }

    E2EVM vm;
    ExecutableModule module;
    bool bModule = false;
    bool bShutDown = false;
    uint64_t nState = 0;
    uint64_t nTexture = 0;
    uint64_t nWindow = 0;
    WindowObject* pWindow = nullptr;
    Platform::WindowHandle hWnd = nullptr;
};

TEST_F(VmGraphicsEndToEnd, WindowRunSavedInTheMiddleContinuesInAFreshVM) {
    qgx_test::HeadlessWindows headless;
    E2EModule builder;
    const std::vector<uint8_t> bytes = builder.Build();
    const E2EScene scene;
    E2ERun run(bytes);
    ASSERT_NO_FATAL_FAILURE(run.Start(scene));
    E2EVM& vm = run.vm;
    const uint64_t nState = run.nState;
    const uint64_t nTexture = run.nTexture;
    const uint64_t nWindow = run.nWindow;
    WindowObject* pWindow = run.pWindow;
    const Platform::WindowHandle hWnd = run.hWnd;
    EXPECT_EQ(std::u16string(pWindow->GetRecordedCaption().GetText()), u"end to end");
    EXPECT_EQ(pWindow->GetSettings().fZBuffer, 1);

    // Scripted input reaches the VM's handlers; the box belongs to this
    // window.
    Input(vm, nState, hWnd, 17);
    std::vector<Platform::ScriptedRecord> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].ownerWindow, static_cast<void*>(hWnd));
    EXPECT_EQ(boxes[0].text, "Quit the run?");
    EXPECT_EQ(boxes[0].caption, "Graphics");
    EXPECT_EQ(boxes[0].answer, Platform::kIdYes);

    // The frames the timer handler draws are those of direct engine calls.
    const std::vector<uint32_t> shown = Frames(vm, nState, hWnd);
    const uint64_t nDraws = Field(vm, nState, kFrameCount) + Field(vm, nState, kPaintCount);
    const std::vector<uint32_t> direct = DrawnDirectly(scene, uint32_t(nDraws));
    ASSERT_EQ(shown.size(), direct.size());
    size_t nDrawn = 0, nSame = 0;
    for (size_t i = 0; i < shown.size(); ++i) {
        nSame += (shown[i] & 0xFFFFFF) == (direct[i] & 0xFFFFFF) ? 1 : 0;
        nDrawn += (direct[i] & 0xFFFFFF) != 0 ? 1 : 0;
    }
    EXPECT_EQ(nSame, shown.size());
    EXPECT_GT(nDrawn, 600u);
    std::vector<uint32_t> opaque(shown);
    for (uint32_t& px : opaque) {
        px |= 0xFF000000u;
    }
    qgx_test::SaveArtefactPng("vm_graphics_end_to_end_window.png", opaque, kWidth, kHeight);

    // Saved in the middle of the run.
    MemoryFile state;
    ASSERT_EQ(vm.PrepareSave(&vm, nullptr), 0);
    ASSERT_EQ(vm.SaveFullState(state.Get(), &vm, nullptr), 0);
    const uint64_t nMovesSaved = Field(vm, nState, kMouseCount);
    const uint64_t nKeysSaved = Field(vm, nState, kKeyCount);

    // A fresh VM loads it: the window comes back with its settings and
    // interfaces (the first VM's window stays open beside it).
    E2ERun freshRun(bytes);
    ASSERT_TRUE(freshRun.bModule);
    E2EVM& fresh = freshRun.vm;
    fresh.Initialize();
    ASSERT_EQ(fresh.AttachModule(&freshRun.module, -1), nullptr);
    state.Rewind();
    ASSERT_EQ(fresh.LoadFullState(state.Get(), &fresh, nullptr), 0);
    ASSERT_EQ(fresh.RelinkAfterLoad(&fresh, nullptr), 0);
    ASSERT_EQ(fresh.ResumeAfterLoad(&fresh, nullptr), 0);
    fresh.Lock();
    auto* pLoaded = vslDynamicCast<WindowObject>(fresh.GetObject(vcsPointerHandle(nWindow)));
    auto* pLoadedTexture =
        vslDynamicCast<VCSImageObject>(fresh.GetObject(vcsPointerHandle(nTexture)));
    fresh.Unlock();
    ASSERT_NE(pLoaded, nullptr);
    ASSERT_NE(pLoadedTexture, nullptr);
    ASSERT_TRUE(pLoaded->m_fExists != 0);
    const Platform::WindowHandle hFresh = pLoaded->m_hWnd;
    ASSERT_NE(hFresh, nullptr);
    EXPECT_NE(hFresh, hWnd);
    EXPECT_EQ(std::u16string(pLoaded->GetRecordedCaption().GetText()), u"end to end");
    EXPECT_EQ(std::memcmp(&pLoaded->GetSettings(), &pWindow->GetSettings(),
                          sizeof(WindowObject::CreationSettings)),
              0);
    EXPECT_EQ(Platform::GetNativeWindowTitle(hFresh), "end to end");
    Platform::WindowRect client;
    ASSERT_TRUE(Platform::GetNativeClientRect(hFresh, &client));
    EXPECT_EQ(client.width, kWidth);
    EXPECT_EQ(client.height, kHeight);
    for (uint32_t nWhich : {WindowObject::VMI_PAINT, WindowObject::VMI_MOUSE, WindowObject::VMI_KEY,
                            WindowObject::VMI_TIMER, WindowObject::VMI_COMMAND}) {
        EXPECT_EQ(pLoaded->GetVMInterface(nWhich), pWindow->GetVMInterface(nWhich)) << nWhich;
    }
    EXPECT_EQ(Field(fresh, nState, kMouseCount), nMovesSaved);

    // The program rebuilds what the load left empty (the material, the
    // mesh, the texture's pixels) and runs on: the counters go on from the
    // saved ones, the box belongs to the new window, the picture is the
    // same.
    FillE2ETexture(pLoadedTexture);
    fresh.CallFunction(fresh.GetFunctionAddress(u"Build", nullptr), &nState, 1);
    Input(fresh, nState, hFresh, 29);
    EXPECT_EQ(Field(fresh, nState, kMouseCount), nMovesSaved + 2);
    EXPECT_EQ(Field(fresh, nState, kKeyCount), nKeysSaved + 1);
    EXPECT_EQ(Field(vm, nState, kMouseCount), nMovesSaved);  // the first VM heard nothing
    boxes = Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].ownerWindow, static_cast<void*>(hFresh));
    const std::vector<uint32_t> again = Frames(fresh, nState, hFresh);
    ASSERT_EQ(again.size(), shown.size());
    size_t nAgain = 0;
    for (size_t i = 0; i < again.size(); ++i) {
        nAgain += (again[i] & 0xFFFFFF) == (shown[i] & 0xFFFFFF) ? 1 : 0;
    }
    EXPECT_EQ(nAgain, again.size());

    freshRun.Shutdown();
    run.Shutdown();
}

// A state saved while the program holds a render context that
// GetRenderContext handed out loads: the holder comes back empty (its
// natives fail the this check) and the program asks the window again.
TEST_F(VmGraphicsEndToEnd, StateWithAHandedOutRenderContextLoads) {
    qgx_test::HeadlessWindows headless;
    E2EModule builder;
    const std::vector<uint8_t> bytes = builder.Build();
    const E2EScene scene;
    E2ERun run(bytes);
    ASSERT_NO_FATAL_FAILURE(run.Start(scene));
    const uint64_t nHeld =
        run.vm.CallFunction(run.vm.GetFunctionAddress(u"Hold", nullptr), &run.nState, 1);
    ASSERT_NE(nHeld, 0u);
    MemoryFile state;
    ASSERT_EQ(run.vm.PrepareSave(&run.vm, nullptr), 0);
    ASSERT_EQ(run.vm.SaveFullState(state.Get(), &run.vm, nullptr), 0);
    run.vm.CallFunction(run.vm.GetFunctionAddress(u"Unhold", nullptr), &run.nState, 1);

    E2ERun fresh(bytes);
    ASSERT_TRUE(fresh.bModule);
    fresh.vm.Initialize();
    ASSERT_EQ(fresh.vm.AttachModule(&fresh.module, -1), nullptr);
    state.Rewind();
    ASSERT_EQ(fresh.vm.LoadFullState(state.Get(), &fresh.vm, nullptr), 0);
    ASSERT_EQ(fresh.vm.RelinkAfterLoad(&fresh.vm, nullptr), 0);
    ASSERT_EQ(fresh.vm.ResumeAfterLoad(&fresh.vm, nullptr), 0);
    fresh.vm.Lock();
    auto* pHeld = vslDynamicCast<RenderContextObject>(fresh.vm.GetObject(vcsPointerHandle(nHeld)));
    auto* pWindow = vslDynamicCast<WindowObject>(fresh.vm.GetObject(vcsPointerHandle(run.nWindow)));
    fresh.vm.Unlock();
    ASSERT_NE(pHeld, nullptr);
    EXPECT_EQ(pHeld->GetContext(), nullptr);
    ASSERT_NE(pWindow, nullptr);
    EXPECT_TRUE(pWindow->m_fExists != 0);
    // Given back to the window after the load: nothing breaks.
    fresh.vm.CallFunction(fresh.vm.GetFunctionAddress(u"Unhold", nullptr), &run.nState, 1);
    fresh.Shutdown();
    run.Shutdown();
}

// The VM shut down while its window's timer delivers ticks into it: the
// VM's reset holds the VM's lock and SSystem::g_mutexGlobal (the window's
// lock), and closing the window gives that up while it waits for the UI
// thread. A tick waiting for the window lock then must not call into the
// VM (it would wait for the VM's lock for ever): the shutdown ends.
TEST_F(VmGraphicsEndToEnd, VMShutDownWhileItsWindowTicksEnds) {
    qgx_test::HeadlessWindows headless;
    E2EModule builder;
    const E2EScene scene;
    E2ERun run(builder.Build());
    ASSERT_NO_FATAL_FAILURE(run.Start(scene));
    ASSERT_TRUE(WaitField(run.vm, run.nState, kTickCount, 2));
    std::mutex mutex;
    std::condition_variable ended;
    bool bEnded = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!ended.wait_for(lock, std::chrono::seconds(60), [&] { return bEnded; })) {
            std::fprintf(stderr, "the VM's shutdown did not end: deadlock with the window\n");
            std::_Exit(1);
        }
    });
    // The next tick waits for the window lock while the shutdown begins.
    SSystem::g_mutexGlobal->Wait(-1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run.Shutdown();
    SSystem::g_mutexGlobal->Release();
    {
        std::lock_guard<std::mutex> lock(mutex);
        bEnded = true;
    }
    ended.notify_one();
    watchdog.join();
    EXPECT_FALSE(Platform::IsNativeWindow(run.hWnd));
}

}  // namespace
