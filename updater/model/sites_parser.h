// SitesParser: element handlers of the site files ("updcfg.xml", "sites.xml"):
// "site" elements inside "sites_list" inside "UpdaterSettingsSection".
#pragma once

#include <vector>

#include "updater/model/expat_impl.h"
#include "updater/model/log.h"
#include "updater/model/site_info.h"
#include "updater/model/string.h"
#include "updater/model/tag_stack.h"

class SitesParser : public CExpatImpl<SitesParser> {
 public:
  SitesParser(std::vector<SiteInfo>* out, Log* log) : out_(out), log_(log) {}

  void StartElement(const char* name, const char** attributes);
  void EndElement(const char* name);
  void CharacterData(const char*, int) {}

 private:
  void ReadSite(const char** attributes);

  TagStack tags_;
  std::vector<SiteInfo>* out_;
  Log* log_;
};
