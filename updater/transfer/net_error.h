// NetError: the result codes of the network module and their log texts.
// Code 14 is not a member of the set; the HTTP transport still returns it for
// a server status above 500, and it is logged with the text for strangers.
#pragma once

#include "updater/model/log.h"

using NetError = unsigned;

enum NetErrorCode : unsigned {
  kNetOk = 0,
  kNetWrongUsage = 1,  // null or malformed argument, unknown protocol
  kNetInternal = 2,    // a transfer already runs, a socket is missing
  kNetNoMemory = 3,
  kNetNotInited = 4,
  kNetAlreadyInited = 5,
  kNetFileIo = 6,        // local file could not be opened or written
  kNetPathMissing = 7,   // in the set, produced by no transport
  kNetNoPermission = 8,  // in the set, produced by no transport
  kNetSocketIo = 9,
  kNetConnectFailed = 10,
  kNetTimedOut = 11,
  kNetResolveFailed = 12,
  kNetServerAuth = 13,
  kNetServiceUnavailable = 14,  // HTTP status above 500; outside the set
  kNetProxyAuth = 15,
  kNetProtocol = 16,
  kNetFileMismatch = 17,  // request and server data disagree
  kNetNotFound = 18,
  kNetChecksum = 19,  // in the set, produced by no transport
  kNetCancelled = 20,
  kNetDeadline = 21,  // the transfer ran past its deadline (NetSetTransferLimits)
  // Beyond the set too, each a refusal another try at the same site would
  // meet again:
  kNetPathTooLong = 22,    // the path does not fit in a request or a local name (1023 characters)
  kNetAnswerRefused = 23,  // the server's answer is not taken: a redirect not followed, a header over the limit
  kNetTooSlow = 24,        // the transfer stayed below its low rate (NetSetLowRateCut)
};

// The fixed log text of a code.
const char* NetErrorText(NetError code);

// The module's result logger: writes the text of a non-zero code under the
// source name "netCore" and returns the code unchanged.
NetError LogNetError(Log* log, NetError code);
