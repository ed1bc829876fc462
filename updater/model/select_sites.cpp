// The order of update sites for one run: wanted region first, weighted
// random order within each group.
#include <cstdlib>
#include <ctime>

#include "updater/model/site_info.h"

namespace {

constexpr const char* kUnit = "sites_info";
// 2^-31 as a single-precision constant: scales rand() into [0, 1).
constexpr float kRandScale = 4.656613e-10f;

void AppendShuffled(std::vector<SiteInfo> group, std::vector<STRING>& urls) {
  ShuffleByWeight(group);
  for (const SiteInfo& site : group) urls.push_back(site.url);
}

}  // namespace

void ShuffleByWeight(std::vector<SiteInfo>& sites) {
  std::vector<SiteInfo> pool;
  pool.swap(sites);
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  std::rand();
  while (!pool.empty()) {
    unsigned long long sum = 0;
    for (const SiteInfo& site : pool) sum += site.weight;
    const float total = static_cast<float>(sum);
    const long double threshold = static_cast<long double>(total) * std::rand() * kRandScale;
    size_t pick = pool.size() - 1;
    long double running = 0;
    for (size_t i = 0; i < pool.size(); ++i) {
      running += pool[i].weight;
      if (running >= threshold) {
        pick = i;
        break;
      }
    }
    sites.push_back(pool[pick]);
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(pick));
  }
}

bool SelectSites(const std::vector<SiteInfo>& sites, const STRING& region, std::vector<STRING>& urls, Log* log) {
  urls.clear();
  if (region.empty() && log != nullptr) log->Write(kUnit, kLogDiagnostic, "No region specified, going default\n");
  std::vector<SiteInfo> wanted;
  std::vector<SiteInfo> others;
  for (const SiteInfo& site : sites) (site.region == region ? wanted : others).push_back(site);
  AppendShuffled(wanted, urls);
  AppendShuffled(others, urls);
  if (!urls.empty()) return true;
  if (log != nullptr) log->Write(kUnit, kLogDiagnostic, "No site URL's found");
  return false;
}
