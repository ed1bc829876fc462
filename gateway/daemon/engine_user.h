#pragma once
// The account the engine processes run as. They parse hostile content, so a
// daemon that runs as root (or can become root again) gives them the
// configured engine user, never root and never a stand-in for a user that
// does not exist; a daemon without root gives them its own effective ids,
// the only ones it can.
#include <string>

#include "engine/service/engine_manager.h"

// Whether the real, effective or saved user id of this process is root.
bool RunsAsRoot();

// The engine processes' account for a daemon that runs as root or not.
// Throws AvEngineStartError (code 3) naming the user when, as root, the
// configured user does not exist or is root itself.
EngineProcessUser ChooseEngineUser(const std::string& configured, bool as_root);
