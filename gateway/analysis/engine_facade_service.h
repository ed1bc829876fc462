#pragma once
// The daemon's engine for the bridge: the engine service's facade, with its
// errors turned into the bridge's EngineFailure.
#include "gateway/analysis/engine_facade.h"

// A ZUMEngine in local mode with no connection limit over the bases folder
// (StartEngineManager must have run before the first Init).
std::unique_ptr<EngineFacade> MakeZumEngineFacade(const std::string& bases_folder);
// The daemon's engines: such a facade whose checks are made once more when
// the engine processes died under them (RetryLostChecks), and whose checked
// files are hashed for a test that asks for it (RecordCheckedHashesIfAsked).
EngineFactory ZumEngineFactory();
