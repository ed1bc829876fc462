// The order of update sites for one run: wanted region first, weighted
// random order within each group.
#include <sys/random.h>
#include <unistd.h>

#include <ctime>
#include <random>

#include "updater/model/site_info.h"

namespace {

constexpr const char* kUnit = "sites_info";

// One generator per process, seeded from the kernel's random source the
// first time a process draws: runs a fleet starts from cron in the same
// second must not all take the same site first. A process forked after a
// draw seeds its own.
std::mt19937_64& Generator() {
  static std::mt19937_64 generator;
  static pid_t seededFor = 0;
  if (seededFor != ::getpid()) {
    uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
      seed = static_cast<uint64_t>(std::time(nullptr)) ^ (static_cast<uint64_t>(::getpid()) << 32) ^
             static_cast<uint64_t>(std::clock());
    generator.seed(seed);
    seededFor = ::getpid();
  }
  return generator;
}

void AppendShuffled(std::vector<SiteInfo> group, std::vector<STRING>& urls) {
  ShuffleByWeight(group);
  for (const SiteInfo& site : group) urls.push_back(site.url);
}

}  // namespace

void ShuffleByWeight(std::vector<SiteInfo>& sites) {
  std::vector<SiteInfo> pool;
  pool.swap(sites);
  std::uniform_real_distribution<long double> share(0.0L, 1.0L);
  while (!pool.empty()) {
    unsigned long long sum = 0;
    for (const SiteInfo& site : pool) sum += site.weight;
    const long double threshold = static_cast<long double>(sum) * share(Generator());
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
