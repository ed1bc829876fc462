#pragma once
// A test hook of the daemon's engine: the SHA-256 of every file handed over
// for a check, so that an end-to-end test can compare what the engine
// checked with what mail readers decode from the delivered message.
#include <memory>
#include <string>

#include "engine/service/skant/checked_hashes.h"
#include "gateway/analysis/engine_facade.h"

// Wraps engine. Before each check, appends one line, the lower-case hex
// SHA-256 of the file's bytes, to "checked" in folder (a file the hook
// creates; never followed through a link). Only hashes leave the process,
// never content. A file that cannot be read or a line that cannot be written
// costs only the line: the check itself is made as always.
std::unique_ptr<EngineFacade> RecordCheckedHashes(std::unique_ptr<EngineFacade> engine, const std::string& folder);

// The engine wrapped when the variable names a folder, else engine itself.
std::unique_ptr<EngineFacade> RecordCheckedHashesIfAsked(std::unique_ptr<EngineFacade> engine);
