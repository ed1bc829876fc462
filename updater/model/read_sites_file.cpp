// Reading a site file, with the fallback to the built-in sites.
#include "updater/model/local_file.h"
#include "updater/model/site_info.h"
#include "updater/model/site_tags.h"
#include "updater/model/sites_parser.h"
#include "updater/model/xml_document.h"
#include "updater/model/xml_error.h"

namespace {

constexpr const char* kUnit = "sites_info";

void Note(Log* log, const STRING& text) {
  if (log != nullptr) log->Write(kUnit, kLogDiagnostic, "%s", text.c_str());
}

// Reads, checks and parses; false (logged) when the file is unusable.
bool ReadSites(SitesParser& parser, const STRING& path, Log* log, SignatureVerifier* verifier, bool useDefaults) {
  try {
    std::optional<XmlParseOutcome> outcome =
        LoadAndParse(parser, path, log, kUnit, verifier, true,
                     useDefaults ? "Wrong signature of config file, won't use it"
                                 : "Wrong signature of user defined sites file, won't use it",
                     kSettingsEndMarker);
    if (!outcome || outcome->result == XmlParseOutcome::kNoBuffer) return false;
    if (outcome->result == XmlParseOutcome::kRejected) {
      throw _err((outcome->markerFound ? "Error near " : "near ") + outcome->excerpt);
    }
    return true;
  } catch (const _err& e) {
    Note(log, "Error parsing update description file: " + e.message + "\n");
    return false;
  }
}

}  // namespace

bool ReadSitesFile(std::vector<SiteInfo>& out, const STRING& path, Log* log, SignatureVerifier* verifier,
                   bool useDefaults) {
  Note(log, "Start parsing config file for sites information (" + path + ")");
  out.clear();
  SitesParser parser(&out, log);
  if (!parser.CreateParser(nullptr, nullptr)) return false;
  bool read = ReadSites(parser, path, log, verifier, useDefaults);
  parser.Destroy();
  if (read) return true;
  // A missing file is an ordinary case; one that is there but cannot be
  // trusted (a wrong signature, a broken text) is the operator's concern.
  if (log != nullptr && LocalFile(path, nullptr).Exists()) {
    log->Write(kUnit, kLogError, "The sites file %s is damaged or wrongly signed; %s", path.c_str(),
               useDefaults ? "the built-in sites are used" : "it is not used");
  }
  if (!useDefaults) return false;
  for (const SiteInfo& site : DefaultSiteList()) out.push_back(site);
  return true;
}
