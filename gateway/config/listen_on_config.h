#pragma once
// The listening addresses of a configuration file alone ([vestra.network]
// ListenOn, includes and list files followed as a full load follows them),
// for the privileged helper, which binds only what the file names and parses
// nothing else of it.
#include <netinet/in.h>

#include <vector>

#include "gateway/config/valid_config.h"

class ListenOnConfig : public CValidConfig {
 public:
  void SetDefaults() override {}
  void Check() override {}
  void OnKey(const std::string& key, const std::string& value) override;

  // As CSMTPInterceptorConfig reads them: an entry that does not validate
  // records an error (and Load then fails) instead of an address.
  std::vector<sockaddr_in> ListenOn;
};
