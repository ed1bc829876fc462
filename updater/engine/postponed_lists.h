// What a requested postponed entry stands for among the entries a run
// offers: the entry itself, or every file entry of a requested description.
#pragma once

#include <vector>

#include "updater/model/update_info.h"

// True when `entry` is found: a file entry among the candidates (appended
// to collected once), or a description entry of `info` (copied to *found),
// whose own file entries on offer are collected; descriptions below it are
// not followed. `found`, when given, receives what the entry was found as.
bool CollectEntrySubtree(const UpdateInfo& info, std::vector<UpdateInfo::FileInfo>& candidates,
                         std::vector<UpdateInfo::FileInfo>& collected, const UpdateInfo::FileInfo& entry,
                         UpdateInfo::FileInfo* found);
