// The MX records of a DNS answer, read with every bound checked, in the
// order of their preference.
#include "gateway/smtp/dns_answer.h"

#include <arpa/nameser.h>
#include <resolv.h>
#include <strings.h>

#include <algorithm>

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kFixedRecordPart = 10;  // type, class, TTL, data length

uint16_t Read16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Read32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

bool ParseMXAnswer(std::span<const unsigned char> answer, std::vector<MXHost>& out) {
  if (answer.size() < kHeaderSize) return false;
  const unsigned char* const msg = answer.data();
  const unsigned char* const end = msg + answer.size();
  const unsigned questions = Read16(msg + 4);
  const unsigned answers = Read16(msg + 6);
  const unsigned char* pos = msg + kHeaderSize;

  for (unsigned i = 0; i < questions; ++i) {
    const int n = dn_skipname(pos, end);
    if (n < 0 || end - pos < n + 4) return false;
    pos += n + 4;  // the name, then type and class
  }

  char name[NS_MAXDNAME];
  for (unsigned i = 0; i < answers && pos < end; ++i) {
    int n = dn_expand(msg, end, pos, name, sizeof name);
    if (n < 0 || end - pos < n + static_cast<long>(kFixedRecordPart)) break;
    pos += n;
    const uint16_t type = Read16(pos);
    const uint32_t ttl = Read32(pos + 4);
    const uint16_t length = Read16(pos + 8);
    pos += kFixedRecordPart;
    if (end - pos < length) break;
    const unsigned char* const data_end = pos + length;
    if (type == ns_t_mx) {
      if (length < 3) break;
      const uint16_t preference = Read16(pos);
      n = dn_expand(msg, end, pos + 2, name, sizeof name);
      if (n < 0 || data_end - (pos + 2) < n) break;
      out.push_back(MXHost{name, preference, ttl});
    }
    pos = data_end;
  }
  return true;
}

void OrderMXHosts(std::vector<MXHost>& hosts, bool even_second) {
  std::stable_sort(hosts.begin(), hosts.end(),
                   [](const MXHost& a, const MXHost& b) { return a.preference < b.preference; });
  if (even_second) {
    for (auto run = hosts.begin(); run != hosts.end();) {
      auto run_end = std::find_if(run, hosts.end(), [&](const MXHost& h) { return h.preference != run->preference; });
      std::reverse(run, run_end);
      run = run_end;
    }
  }
  auto last = std::unique(hosts.begin(), hosts.end(), [](const MXHost& a, const MXHost& b) {
    return strcasecmp(a.name.c_str(), b.name.c_str()) == 0;
  });
  hosts.erase(last, hosts.end());
  if (hosts.size() > kMaxMXHosts) hosts.resize(kMaxMXHosts);
}
