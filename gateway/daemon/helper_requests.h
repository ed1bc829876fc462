#pragma once
// The requests the privileged helper serves: their form on its channel, and
// what it does with each. The helper trusts nothing it is sent: it binds
// only the listening addresses the configuration file names, removes only
// the pid file named at its start, and answers anything else with EINVAL,
// saying so in the system log, and goes on serving.
#include <fcntl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "gateway/smtp/listen_sockets.h"

enum HelperRequestKind : uint32_t { kHelperBind = 1, kHelperRemovePidFile = 2 };

// One request: exactly this many bytes, one message of the channel.
struct HelperRequest {
  uint32_t kind = 0;
  ListenAddress address{};
};

struct HelperReply {
  int32_t error = 0;  // errno of the failure, 0 on success
};

struct HelperRules {
  std::string pid_file;       // the one file it may remove (empty: none), named in
  int pid_folder = AT_FDCWD;  // this open folder, never through a link
  // The listening addresses the configuration names now, as the daemon
  // expands them (ExpandListenAddresses); false when they cannot be read.
  std::function<bool(ListenAddressList&)> listen_addresses;
  // Where a refused request is said (the system log in the helper).
  std::function<void(const std::string&)> complain;
};

struct HelperAnswer {
  int error = 0;  // for the reply
  UniqueFd fd;    // handed over with the reply when ok()
};

// What the helper does with one message of `size` bytes as received (the
// first bytes of it in `bytes`).
HelperAnswer AnswerHelperRequest(std::string_view bytes, size_t size, const HelperRules& rules);

// Answers the requests that come on the channel, one at a time, until the
// daemon's end is closed.
void ServeHelperRequests(int channel, const HelperRules& rules);

// The listening addresses the configuration file names, read with the
// owner user's effective ids (as the daemon reads it) and expanded.
bool ConfiguredListenAddresses(const std::string& config_file, ListenAddressList& addresses);
