// The replies of a remote scanning daemon, line by line: the greeting, the
// scan verdicts with their name lists, and the announcement of a cured copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace remote {

// Client result codes.
inline constexpr uint32_t kBadArgument = 0x80000008;
inline constexpr uint32_t kConnectFailed = 0x80000015;
inline constexpr uint32_t kTimeOut = 0x80000016;
inline constexpr uint32_t kReadFailed = 0x80000017;
inline constexpr uint32_t kWriteFailed = 0x80000018;
inline constexpr uint32_t kUnexpectedReply = 0x80000019;
inline constexpr uint32_t kBadVersion = 0x8000001a;
inline constexpr uint32_t kServerBusy = 0x8000001b;
inline constexpr uint32_t kCuredCopyFailed = 0x8000001c;
inline constexpr uint32_t kCuredDigestMismatch = 0x8000001d;
inline constexpr uint32_t kGreetingRefused = 0x80000021;
inline constexpr uint32_t kRefused525 = 0x80000002;
inline constexpr uint32_t kRefused532 = 0x80000020;

struct RemoteResult {
  int32_t code = -1;  // the check result code; -1 while no verdict came
  std::vector<std::string> virus_names, cured_objects, warnings, suspicions;
  // Name lines seen per list (322, 323, 327, 328), collected or not.
  uint32_t virus_lines = 0, cured_lines = 0, warning_lines = 0, suspicion_lines = 0;
  int64_t cured_size = -1;  // announced by 312, -1 when none
  std::string cured_md5;    // 32 hexadecimal characters
};

// Splits a reply line into its code and text; false for a line that is not
// a reply line (too short, no three digits). last: the line ends a reply.
bool SplitReplyLine(const std::string& line, int* code, bool* last, std::string* text);

// Greeting: 0 when accepted, else a client code.
uint32_t CheckGreeting(const std::string& line);

// Feeds one line of a scan reply into result. Returns 0 while more lines
// are due, 1 when the reply is complete, or a client code. A "clean" reply
// that named a virus, a cured object (or announced a cured copy), a warning
// or a suspicion is read by what it named: such a reply is never clean.
uint32_t FeedScanLine(const std::string& line, bool collect_names, RemoteResult* result);

// The scan command's flag letters of the (filtered) check flags.
std::string FlagLetters(uint32_t flags);

}  // namespace remote
