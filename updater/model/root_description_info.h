// RootDescriptionInfo: the primary update description named by "updcfg.xml",
// and its reader, which falls back to "master.xml" in "index" on any failure.
#pragma once

#include <map>

#include "updater/model/log.h"
#include "updater/model/signature_verifier.h"
#include "updater/model/string.h"

struct RootDescriptionInfo {
  STRING Filename;
  STRING RelativeSrvPath;
  STRING LocalPath;
};

// Always true: on any failure (logged) the record holds the defaults. Both
// paths are expanded with the folder variables afterwards.
bool ReadRootDescriptionInfo(RootDescriptionInfo& out, const std::map<STRING, STRING>& folderVariables,
                             const STRING& path, Log* log, SignatureVerifier* verifier);
