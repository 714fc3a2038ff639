// The script-instance controller's member access: SetReal and GetReal of a
// number member and SetVector of a Vector3D member of a script object,
// beside Lua 5.4 setting and getting a field of a table
// (lua_setfield / lua_getfield) and writing three floats into a userdata
// reached through a table field.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <cstring>
#include <memory>

#include "common/composer/s3d_composer_composition.h"
#include "common/composer/s3d_composer_scene_items.h"
#include "common/composer/s3d_composer_script_environment.h"
#include "common/composer_script/s3d_composer_ondrel_instance.h"
#include "common/script/od_context.h"
#include "common/script/od_virtual_machine.h"

namespace {

using namespace MirelGL;

// A machine with a class of a number and a Vector3D member, and a
// controller instantiating it.
struct OndrelBenchScene {
    // The order matters: the classes must be declared and the environment linked into the
    // composition before the controller is given its class name, and the member rows can be looked
    // up only after that.
    OndrelBenchScene() {
        pMachine = new Ondrel::ODVirtualMachine;
        pMachine->Initialize(0);
        pContext = pMachine->GetMainContext();
        // The struct is declared only when the machine does not already have a Vector3D, because
        // the Mover class below uses that name for its second member.
        if (pMachine->FindClass(u"Vector3D") == nullptr) {
            pMachine->RunScript(pContext, u"struct Vector3D { float x; float y; float z; }",
                                u"bench");
        }
        pMachine->RunScript(pContext, u"class Mover { float speed = 1; Vector3D at = Vector3D(); }",
                            u"bench");
        pEnvironment = std::make_unique<S3DSceneComposer::ScriptEnvironment>(pMachine, pContext);
        pComposition = std::make_unique<S3DSceneComposer::Composition>();
        // The composition gets a bare pointer, while this struct keeps the ownership, so the
        // environment has to outlive the composition.
        pComposition->GetCompositionInfo()->m_pScriptEnvironment = pEnvironment.get();
        auto* pItem = new S3DSceneComposer::CameraSerializer();
        pComposition->AddItem(pComposition.get(), pItem, u"host");
        pController = new S3DSceneComposer::OndrelInstance();
        pItem->AddController(pController);
        pController->SetString(0, u"Mover");
        iSpeed = pController->FindProperty(u"speed");
        iAt = pController->FindProperty(u"at");
    }
    // The composition, and the controller in it, goes first, while the machine, context and
    // environment still exist. The context is cleared next, since it is reached through a pointer
    // taken from the machine deleted last.
    ~OndrelBenchScene() {
        pComposition.reset();
        pContext->ClearException();
        pContext->DropMemberOwner();
        delete pMachine;
    }
    Ondrel::ODVirtualMachine* pMachine;
    Ondrel::ODContext* pContext;
    std::unique_ptr<S3DSceneComposer::ScriptEnvironment> pEnvironment;
    std::unique_ptr<S3DSceneComposer::Composition> pComposition;
    S3DSceneComposer::OndrelInstance* pController = nullptr;
    // Both rows start at -1, and the set benchmarks take a negative row as a failed lookup and
    // skip with an error.
    int32_t iSpeed = -1;
    int32_t iAt = -1;
};

void BM_OndrelInstanceSetReal(benchmark::State& state) {
    OndrelBenchScene s;
    if (s.iSpeed < 0) {
        state.SkipWithError("no member row");
        return;
    }
    double r = 0.0;
    for (auto _ : state) {
        s.pController->SetReal(s.iSpeed, r);
        // The step makes each write store a new value: 0, 0.5, 1.0 and so on. Halves are exact in
        // binary.
        r += 0.5;
    }
}
BENCHMARK(BM_OndrelInstanceSetReal);

void BM_OndrelInstanceGetReal(benchmark::State& state) {
    OndrelBenchScene s;
    for (auto _ : state) {
        // The result is handed to DoNotOptimize so that the compiler cannot drop a read whose
        // value nobody uses.
        benchmark::DoNotOptimize(s.pController->GetReal(s.iSpeed));
    }
}
BENCHMARK(BM_OndrelInstanceGetReal);

void BM_OndrelInstanceSetVector(benchmark::State& state) {
    OndrelBenchScene s;
    if (s.iAt < 0) {
        state.SkipWithError("no member row");
        return;
    }
    double r = 0.0;
    for (auto _ : state) {
        // The vector is built inside the timed loop, so its construction counts towards the
        // result; only x changes between iterations.
        s.pController->SetVector(s.iAt, S3DVector(r, 2.0, 3.0));
        r += 0.5;
    }
}
BENCHMARK(BM_OndrelInstanceSetVector);

// A table { speed = 1, at = <userdata of three floats> }.
lua_State* NewBenchLua() {
    // The caller gets the state with the table as the one value on its stack and has to close it
    // with lua_close.
    lua_State* L = luaL_newstate();
    lua_newtable(L);
    lua_pushnumber(L, 1.0);
    // With the value pushed on top, the table sits at -2. lua_setfield pops the value, which
    // leaves the table at the top again.
    lua_setfield(L, -2, "speed");
    void* p = lua_newuserdatauv(L, 3 * sizeof(float), 0);
    std::memset(p, 0, 3 * sizeof(float));
    lua_setfield(L, -2, "at");
    return L;
}

void BM_LuaSetField(benchmark::State& state) {
    lua_State* L = NewBenchLua();
    double r = 0.0;
    for (auto _ : state) {
        lua_pushnumber(L, r);
        // The push and the pop done by lua_setfield balance, so the stack does not grow however
        // many iterations run.
        lua_setfield(L, -2, "speed");
        r += 0.5;
    }
    lua_close(L);
}
BENCHMARK(BM_LuaSetField);

void BM_LuaGetField(benchmark::State& state) {
    lua_State* L = NewBenchLua();
    for (auto _ : state) {
        lua_getfield(L, -1, "speed");
        benchmark::DoNotOptimize(lua_tonumber(L, -1));
        // lua_getfield left the number above the table; without this pop the next lookup at -1
        // would index the number instead.
        lua_pop(L, 1);
    }
    lua_close(L);
}
BENCHMARK(BM_LuaGetField);

void BM_LuaSetUserdataVector(benchmark::State& state) {
    lua_State* L = NewBenchLua();
    double r = 0.0;
    for (auto _ : state) {
        lua_getfield(L, -1, "at");
        // The block's address stays valid after the pop below, because the table still refers to
        // the userdata and keeps it from being collected.
        auto* p = static_cast<float*>(lua_touserdata(L, -1));
        const float v[3] = {static_cast<float>(r), 2.0f, 3.0f};
        std::memcpy(p, v, sizeof(v));
        lua_pop(L, 1);
        r += 0.5;
    }
    lua_close(L);
}
BENCHMARK(BM_LuaSetUserdataVector);

}  // namespace
