#pragma once
// Reading the MX records out of a DNS answer. Every count, length and offset
// of the answer is checked against its end before it is used: the answer
// comes from the network.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct MXHost {
  std::string name;
  uint16_t preference = 0;
  uint32_t ttl = 0;
};

// Most MX hosts taken for one domain.
inline constexpr size_t kMaxMXHosts = 4;

// Appends every MX record of the answer section to out, in answer order.
// Records of other types are skipped; a record that runs past the end of the
// answer ends the reading with what was read so far. Returns false when the
// header or the question section is malformed.
bool ParseMXAnswer(std::span<const unsigned char> answer, std::vector<MXHost>& out);

// Orders the hosts by preference (hosts of equal preference come in answer
// order on odd seconds and reversed on even ones, to spread the load), drops
// a host whose name (ignoring case) equals its predecessor's, and keeps the
// first kMaxMXHosts.
void OrderMXHosts(std::vector<MXHost>& hosts, bool even_second);
