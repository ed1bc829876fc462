// The daemon's temporary folder and the removal of analyzer folders a
// previous run left there.
#include "gateway/daemon/temp_folder.h"

#include <unistd.h>

#include <cstdlib>

#include "engine/core/file/file_layer.h"
#include "engine/core/file/process_temp_folder.h"
#include "gateway/analysis/mail_analizer.h"

std::string DaemonTempFolder() {
  if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0' && access(dir, R_OK | W_OK) == 0)
    return dir;
  return zumio::ChooseTempBase();
}

int RemoveStaleAnalyzerFolders(const std::string& folder) {
  return zumio::RemoveStaleFoldersNamed(CMailAnalizer::kTempFolderPrefix, folder);
}
