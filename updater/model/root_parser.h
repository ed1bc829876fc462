// RootParser: element handlers that read "UpdateFileDescription" directly
// under "UpdaterSettingsSection"; one of them in a wrong place fails the read.
#pragma once

#include <map>

#include "updater/model/expat_impl.h"
#include "updater/model/log.h"
#include "updater/model/root_description_info.h"
#include "updater/model/string.h"
#include "updater/model/tag_stack.h"

class RootParser : public CExpatImpl<RootParser> {
 public:
  RootParser(RootDescriptionInfo* target, const std::map<STRING, STRING>& folderVariables, Log* log)
      : target_(target), folderVariables_(folderVariables), log_(log) {}

  void StartElement(const char* name, const char** attributes);
  void EndElement(const char* name);
  void CharacterData(const char*, int) {}

  bool Found() const { return found_; }

 private:
  void ReadDescription(const char** attributes);

  RootDescriptionInfo* target_;
  const std::map<STRING, STRING>& folderVariables_;
  TagStack tags_;
  bool found_ = false;
  Log* log_;
};
