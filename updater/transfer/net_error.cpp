// Log texts of the network module's result codes.
#include "updater/transfer/net_error.h"

#include "updater/transfer/net_log.h"

// Turns a result code into a fixed text and logs failures on their way up. LogNetError hands its
// code back unchanged, so a caller can log and return in one expression, and it takes the text
// from the switch in NetErrorText. The texts are string literals: the pointer stays valid for the
// life of the program and must not be freed. No state is kept between calls.
const char* NetErrorText(NetError code) {
  switch (code) {
    case kNetOk:
      return "";
    case kNetWrongUsage:
      return "NetError: wrong network module usage detected";
    case kNetInternal:
      return "NetError: generic internal error";
    case kNetNoMemory:
      return "NetError: not enough free memory";
    case kNetNotInited:
      return "NetError: module isn't inited yet";
    case kNetAlreadyInited:
      return "NetError: module already inited";
    case kNetFileIo:
      return "NetError: generic file i/o error";
    case kNetPathMissing:
      return "NetError: file's path isn't exist";
    case kNetNoPermission:
      return "NetError: not enough permissions for file i/o operation";
    case kNetSocketIo:
      return "NetError: generic socket i/o error";
    case kNetConnectFailed:
      return "NetError: Can not establish connection";
    case kNetTimedOut:
      return "NetError: server connection timed out";
    case kNetResolveFailed:
      return "NetError: url resolve error";
    case kNetServerAuth:
      return "NetError: server auth error";
    case kNetProxyAuth:
      return "NetError: proxy auth error";
    case kNetProtocol:
      return "NetError: generic protocol error";
    case kNetFileMismatch:
      return "NetError: either file input parameters are wrong, or server's info not match";
    case kNetNotFound:
      return "NetError: file not found on server";
    case kNetChecksum:
      return "NetError: file's crc error";
    case kNetCancelled:
      return "NetError: canceled by external request";
    case kNetDeadline:
      return "NetError: the transfer ran past its deadline";
    case kNetPathTooLong:
      return "NetError: the path is too long for a request";
    case kNetAnswerRefused:
      return "NetError: an answer that is not taken (a redirect not followed, a header too long)";
    case kNetTooSlow:
      return "NetError: the transfer stayed below its low rate";
    // NetError is a plain unsigned, so values outside the enum can arrive, and an enumerator
    // without a case of its own, such as 14, ends here too. A code added to the enum needs its own
    // case to get its own text.
    default:
      return "Internal error! Wrong exit code specified (not included in NetError enum)!";
  }
}

NetError LogNetError(Log* log, NetError code) {
  // Success writes nothing, so the empty text of kNetOk does not reach the log from here.
  if (code != kNetOk) NetLog(log, "netCore", "%s", NetErrorText(code));
  return code;
}
