// SiteInfo: one update site, and the operations on lists of them: reading a
// site file, the built-in fallback table, and the order for one update run.
#pragma once

#include <cstdint>
#include <vector>

#include "updater/model/log.h"
#include "updater/model/signature_verifier.h"
#include "updater/model/string.h"

struct SiteInfo {
  STRING region;  // empty when the file gives none
  STRING url;
  uint32_t weight = 1;  // never 0 after reading
};

// Reads "updcfg.xml" or "sites.xml" into out (emptied first). On any failure
// with useDefaults the built-in sites are appended and the result is true;
// without it the result is false. Sites read before a failure stay in front.
bool ReadSitesFile(std::vector<SiteInfo>& out, const STRING& path, Log* log, SignatureVerifier* verifier,
                   bool useDefaults);

// The addresses of the wanted region's sites first, then the others, each
// group in weighted random order. False (logged) when there is none.
bool SelectSites(const std::vector<SiteInfo>& sites, const STRING& region, std::vector<STRING>& urls, Log* log);

// Reorders the sites at random, a site's chance to come next being its share
// of the remaining weight.
void ShuffleByWeight(std::vector<SiteInfo>& sites);

// The built-in sites, in table order.
std::vector<SiteInfo> DefaultSiteList();
