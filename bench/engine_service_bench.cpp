// Checks through the engine facade against a real engine manager with the
// test bases: small clean files per second from one and from 8 threads, and
// the cost of a scanning child (a new connection and its first check).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/core/tests/support/scan_bases.h"
#include "engine/service/engine_manager.h"
#include "engine/service/ipc/ipc_instance.h"
#include "engine/service/rpc/manager_stubs.h"
#include "engine/service/rpc/server_local_stubs.h"
#include "engine/service/zum_engine.h"

namespace {

constexpr ZumCheckFlags kFlags = zumcheck::kBase | zumcheck::kArchives | zumcheck::kMailBases | zumcheck::kReportOnly;

struct Setup {
  std::string dir;
  std::string clean;
  std::unique_ptr<ZUMEngine> engine;

  Setup() {
    char pattern[] = "/tmp/engine_bench_XXXXXX";
    dir = mkdtemp(pattern);
    const std::string bases = dir + "/bases";
    std::filesystem::create_directory(bases);
    testbase::write_scan_bases(bases);
    clean = dir + "/clean.txt";
    std::ofstream(clean) << std::string(2048, 'a') << "\n";
    StartEngineManager();
    engine = std::make_unique<ZUMEngine>(0, 0, bases);
    engine->Init();
    engine->LoadBases();
  }
  ~Setup() {
    engine.reset();
    StopEngineManager();
    std::filesystem::remove_all(dir);
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void BM_CheckSmallCleanFile(benchmark::State& state) {
  Setup& setup = TheSetup();
  ZumCheckResult result;
  for (auto _ : state) {
    setup.engine->CheckFile(setup.clean, result, kFlags, 180);
    if (result.ResultCode != kZumClean) state.SkipWithError("not clean");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckSmallCleanFile)->Threads(1)->Threads(8)->UseRealTime();

// A new connection is served by a new scanning child: its fork, its first
// check, and its end when the connection closes.
void BM_NewScanningChild(benchmark::State& state) {
  Setup& setup = TheSetup();
  ZumCheckResult warm;
  setup.engine->CheckFile(setup.clean, warm, kFlags, 0);  // the local server runs
  ManagerLocalServerReply server;
  {
    IpcInstance* instance = nullptr;
    ipc_instance_create(&instance);
    ipc_instance_bind(instance, kIpcTransportUnix, 0, GetManagerSocketPath().c_str());
    ManagerClient manager;
    manager.Connect(instance);
    manager.GetLocalServer(&server);
  }
  for (auto _ : state) {
    IpcInstance* instance = nullptr;
    ipc_instance_create(&instance);
    ipc_instance_bind(instance, kIpcTransportUnix, 0, server.path.c_str());
    ServerLocalClient client;
    client.Connect(instance);
    CheckFileReply reply;
    if (client.CheckFile(CheckFileRequest{setup.clean, 0, static_cast<int32_t>(kFlags), 0}, &reply) != kIpcOk) {
      state.SkipWithError("check failed");
    }
  }
}
BENCHMARK(BM_NewScanningChild)->UseRealTime();

}  // namespace
