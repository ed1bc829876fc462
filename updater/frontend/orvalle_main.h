// The updater program: options, the product loop over the product list, and
// the mapping of the engine's results to exit codes.
#pragma once

#include <string>

#include "updater/frontend/run_state.h"
#include "updater/frontend/product_list.h"
#include "updater/frontend/update_engine.h"

// Exit codes of the front end (the engine's results map onto 0, 1, 10, 12).
enum OrvalleExit : int {
  kExitNothingDone = 0,
  kExitChanged = 1,  // an update or rollback changed files
  kExitFailed = 10,
  kExitReserveFailed = 12,  // the reserve copies cannot serve a rollback
  kExitPostUpdateFailed = 30,
  kExitConfigFailed = 75,
  kExitTerminated = 255,
};

struct OrvalleSetup {
  std::string productListPath = kProductListPath;
  // Why the list beside the program was not taken (DefaultProductListPath).
  std::string productListRefused;
  EngineFactory engine;
};

int OrvalleMain(int argc, char** argv, const OrvalleSetup& setup);

int SelectProducts(RunMode mode, const std::string* productId, const std::string* configFile,
                   const InstallInfo& products, const OrvalleSetup& setup);
int RunProductUpdate(RunMode mode, const OrvalleSetup& setup);
int MapUpdaterResult(int result);
void PrintBanner();
