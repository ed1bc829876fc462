#pragma once
// The daemon's engine for the bridge: the engine service's facade, with its
// errors turned into the bridge's EngineFailure.
#include "gateway/mail/engine_facade.h"

// Makes a ZUMEngine in local mode with no connection limit over the bases
// folder (StartEngineManager must have run before the first Init).
EngineFactory ZumEngineFactory();
