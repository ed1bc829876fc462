#pragma once
// Typed validation of configuration values. Each validator checks one value,
// records "[section]:key <problem>" through AddError when it is not
// acceptable, and returns the typed value or an empty/zero fallback.
//
// A validator rule is "range <lowest> <highest>" (inclusive) for numbers, or
// wildcard masks separated by ";" for texts; an empty rule allows any value.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>

#include "gateway/config/basic_config.h"

class CValidConfig : public CBasicConfig {
 public:
  // Resolves a host name to an IPv4 address in network byte order; false when
  // the name does not resolve. Replaceable so that tests need no resolver.
  using HostLookup = std::function<bool(const std::string& host, uint32_t& address)>;

  CValidConfig();
  ~CValidConfig() override = default;

  bool ValidateBool(const std::string& value, const std::string& rule = {});
  int32_t ValidateInt(const std::string& value, const std::string& rule);
  int32_t ValidateOctal(const std::string& value, const std::string& rule);
  std::string ValidateAddress(const std::string& value);
  std::string ValidateMask(const std::string& value, const std::string& rule);
  sockaddr_in ValidateHostPort(const std::string& value);
  std::string ValidateDirectory(const std::string& value);
  std::string ValidateFile(const std::string& value);
  // The whole text of the named template file (vorn::read_template_file);
  // one that cannot be read whole records "No such file found" (missing) or
  // "Cannot read template file <path>: <why>" and gives the empty string.
  std::string ReadFileValue(const std::string& value);

  bool CheckRange(int32_t n, const std::string& rule);
  static bool IsInteger(const std::string& text);
  static bool MatchMaskSpec(const std::string& text, const std::string& rule);

  void SetHostLookup(HostLookup lookup) { host_lookup_ = std::move(lookup); }
  // The platform resolver (getaddrinfo, IPv4 only, first address).
  static bool SystemHostLookup(const std::string& host, uint32_t& address);

 protected:
  // Records "[<section>]:<key> <problem>".
  void AddValueError(const char* problem);

 private:
  HostLookup host_lookup_;
};
