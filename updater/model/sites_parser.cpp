// Element handlers of the site files.
#include "updater/model/sites_parser.h"

#include <cstring>

#include "updater/model/site_tags.h"
#include "updater/model/value_checks.h"
#include "updater/model/xml_error.h"
#include "updater/model/xml_values.h"

// Collects the sites of a settings file into the caller's vector. StartElement lets through only
// the chain settings section, sites list, site, and hands each site's attributes to ReadSite;
// elements elsewhere are skipped without an error. ReadSite throws _err on a bad value, leaving
// the sites appended earlier in the vector.
void SitesParser::StartElement(const char* name, const char** attributes) {
  if (!tags_.Enter(name)) return;
  const STRING top = tags_.Parent();
  const STRING& current = tags_.Current();
  if (current == kTagSettingsSection && top.empty()) return;
  if (current == kTagSitesList && top == kTagSettingsSection) return;
  if (current == kTagSite && top == kTagSitesList) {
    ReadSite(attributes);
    return;
  }
  tags_.Skip();
}

void SitesParser::ReadSite(const char** attributes) {
  SiteInfo site;
  // Zero stands for "not given" here, replacing the struct's default of 1 until the check after
  // the loop.
  site.weight = 0;
  for (const char** a = attributes; a[0] != nullptr; a += 2) {
    // Addresses go into request lines: no line breaks or control characters.
    if (std::strcmp(a[0], "url") == 0) {
      if (Printable(a[1]) != a[1]) throw _err("Invalid site URL specified");
      site.url = a[1];
    } else if (std::strcmp(a[0], "region") == 0) {
      if (HasLineBreak(a[1])) throw _err("Invalid site region specified");
      site.region = a[1];
    } else if (std::strcmp(a[0], "weight") == 0) {
      site.weight = static_cast<uint32_t>(ParseXmlInteger(a[1]));
    } else if (log_ != nullptr) {
      log_->Write("sites_info", kLogDiagnostic, "Unexpected tag (%s)", a[0]);
    }
  }
  if (site.url.empty()) throw _err("No site URL specified");
  // A missing or zero weight becomes 1, which keeps a real share in ShuffleByWeight: beside a site
  // of weight 3 it comes first about one time in four.
  if (site.weight == 0) site.weight = 1;
  out_->push_back(site);
}

void SitesParser::EndElement(const char*) {
  if (tags_.Empty()) throw _err("Damaged xml file, tags stack empty");
  tags_.Leave();
}
