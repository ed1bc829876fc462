// What an engine process does right after its fork: give up every
// privilege for good, and close the descriptors it does not use.
#pragma once

#include <initializer_list>

#include "engine/service/engine_manager.h"

// Clears the supplementary groups and sets the real, effective and saved
// ids to the user's (unless keep_root). False when any step failed or root
// could be regained afterwards; the caller then must not scan anything.
bool DropPrivileges(const EngineProcessUser& user);

// Closes every descriptor above 2 except those listed.
void CloseInheritedDescriptors(std::initializer_list<int> keep);
