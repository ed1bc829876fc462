// The built-in update sites, used when the site configuration is unusable.
#include <cstddef>

#include "updater/model/site_info.h"

namespace {

struct DefaultSite {
  const wchar_t* url;
  const wchar_t* region;
  int weight;
};

// Our update servers: HTTP and FTP per region. The names are placeholders
// under the reserved ".example" domain until the servers exist; a site
// configuration file names the real ones.
constexpr DefaultSite DefaultSites[] = {
    {L"http://ru1.updates.orvalle.example", L"Russia", 50000},
    {L"http://ru2.updates.orvalle.example", L"Russia", 100000},
    {L"http://ru3.updates.orvalle.example", L"Russia", 10000},
    {L"ftp://ru1.updates.orvalle.example", L"Russia", 5000},
    {L"ftp://ru2.updates.orvalle.example", L"Russia", 100000},
    {L"ftp://ru3.updates.orvalle.example", L"Russia", 10000},
    {L"http://ru-backup.updates.orvalle.example", L"Russia", 1},
    {L"ftp://ru-backup.updates.orvalle.example", L"Russia", 1},
    {L"http://us1.updates.orvalle.example", L"America", 999},
    {L"http://us-backup.updates.orvalle.example", L"America", 1},
    {L"ftp://us1.updates.orvalle.example", L"America", 999},
    {L"ftp://us-backup.updates.orvalle.example", L"America", 1},
    {L"http://eu1.updates.orvalle.example", L"Europe", 999},
    {L"http://eu-backup.updates.orvalle.example", L"Europe", 1},
    {L"ftp://eu1.updates.orvalle.example", L"Europe", 999},
    {L"ftp://eu-backup.updates.orvalle.example", L"Europe", 1},
    {L"http://cn1.updates.orvalle.example", L"China", 999},
    {L"http://cn-backup.updates.orvalle.example", L"China", 1},
    {L"ftp://cn1.updates.orvalle.example", L"China", 999},
    {L"ftp://cn-backup.updates.orvalle.example", L"China", 1},
};

}  // namespace

std::vector<SiteInfo> DefaultSiteList() {
  std::vector<SiteInfo> sites;
  for (const DefaultSite& row : DefaultSites) {
    sites.push_back({STRING(row.region), STRING(row.url), static_cast<uint32_t>(row.weight)});
  }
  return sites;
}
