#pragma once
// CSessionSettings: the record the Listen manager builds for each admitted
// connection, under the component lock. The receive task copies every field.
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/core/config_lock.h"
#include "gateway/core/ttd_cache.h"

// The session's name for the gateway's configuration-lock interface.
using CConfigLock = ConfigLockSource;
class CFirewall;
class CQueue;

struct CSessionSettings {
  uint32_t client_address = 0;  // IPv4, network byte order
  int socket = -1;              // owned by the task from its construction on
  std::string host_name;        // Hostname
  uint32_t message_size_kb = 0;
  uint32_t session_size_kb = 0;
  uint32_t messages_per_session = 0;
  uint32_t rcpts_per_message = 0;
  uint32_t hops = 0;
  bool trace_info = true;  // PrependReceived
  bool deny_unresolved_sender = false;
  std::string postmaster;
  std::string incoming_archive;
  CQueue* queue = nullptr;
  CFirewall* access_rules = nullptr;
  CConfigLock* config_lock = nullptr;  // held around every relay check
  CTTDMXCache* mx_cache = nullptr;
  CTTDUnresolvedCache* unresolved_cache = nullptr;
  std::string resolver_name;  // always empty
  std::vector<std::string> forward_routes;
  uint32_t read_timeout = 120;
  uint32_t write_timeout = 120;
  uint32_t command_timeout = 300;
  uint32_t data_initiation_timeout = 600;
  uint32_t data_termination_timeout = 1800;
  bool drop_malformed = false;
  int refuse_mode = 0;  // 0 serve, 2 refused by the admission rules
  // DenyUnresolvedConnect: the session looks the client's name up itself and
  // refuses when it has none (one slow answer must not stop the accept loop).
  bool deny_unresolved_connect = false;
};
