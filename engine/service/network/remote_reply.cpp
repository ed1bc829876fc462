// The reader of a remote scanning daemon's reply lines and the verdict they
// give.
#include "engine/service/network/remote_reply.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "engine/core/engine/zum_av_engine.h"
#include "engine/service/zum_check_verdict.h"

namespace remote {
namespace {

// The code of a "clean" verdict, by what the reply named before it, ranked
// as the local engine's status word is. Something cured without a name of
// what was found reads as cured, which over TCP counts only with the cured
// copy in hand.
int32_t CleanVerdict(const RemoteResult& result) {
  uint32_t status = 0;
  if (result.virus_lines > 0) {
    status |= zumstatus::kDetected;
  } else if (result.cured_lines > 0 || result.cured_size >= 0) {
    status |= zumstatus::kDetected | zumstatus::kCured;
  }
  if (result.warning_lines > 0) status |= zumstatus::kWarning;
  if (result.suspicion_lines > 0) status |= zumstatus::kSuspicion;
  return ResultOfStatus(status, kZumClean);
}

}  // namespace

bool SplitReplyLine(const std::string& line, int* code, bool* last, std::string* text) {
  if (line.size() <= 3) return false;
  for (int i = 0; i < 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
  }
  *code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  *last = line[3] == ' ';
  *text = line.substr(4);
  return true;
}

uint32_t CheckGreeting(const std::string& line) {
  int code = 0;
  bool last = false;
  std::string text;
  if (!SplitReplyLine(line, &code, &last, &text)) return kConnectFailed;
  if (code == 401) return kServerBusy;
  if (code == 402) return kGreetingRefused;
  if (code != 201) return kConnectFailed;
  unsigned version = 0;
  if (std::sscanf(text.c_str(), "%u", &version) != 1 || version != 4) return kBadVersion;
  return 0;
}

uint32_t FeedScanLine(const std::string& line, bool collect_names, RemoteResult* result) {
  int code = 0;
  bool last = false;
  std::string text;
  if (!SplitReplyLine(line, &code, &last, &text)) return 0;
  if (!last) {
    std::vector<std::string>* list = nullptr;
    switch (code) {
      case 322:
        list = &result->virus_names;
        ++result->virus_lines;
        break;
      case 323:
        list = &result->cured_objects;
        ++result->cured_lines;
        break;
      case 327:
        list = &result->warnings;
        ++result->warning_lines;
        break;
      case 328:
        list = &result->suspicions;
        ++result->suspicion_lines;
        break;
      case 312: {
        long long size = -1;
        char md5[33] = {};
        if (std::sscanf(text.c_str(), "%lld %32s", &size, md5) != 2 || size < 0 || std::string(md5).size() != 32) {
          return kUnexpectedReply;
        }
        for (const char c : std::string(md5)) {
          if (!std::isxdigit(static_cast<unsigned char>(c))) return kUnexpectedReply;
        }
        // One cured copy per file: a second announcement would have the
        // bytes after the first copy read as replies.
        if (result->cured_size >= 0) return kUnexpectedReply;
        result->cured_size = size;
        result->cured_md5 = md5;
        return 0;
      }
      default:
        break;
    }
    if (list != nullptr && collect_names) list->push_back(text);
    return 0;
  }
  if (code == 525) return kRefused525;
  if (code == 532) return kRefused532;
  const int32_t verdict = ResultOfRemoteReply(code);
  if (verdict < 0) return kUnexpectedReply;
  result->code = verdict == kZumClean ? CleanVerdict(*result) : verdict;
  return 1;
}

std::string FlagLetters(uint32_t flags) {
  struct Row {
    uint32_t bit;
    char clear, set;
  };
  static constexpr Row kRows[] = {{0x2, 'm', 'M'},    {0x40, 'q', 'Q'},  {0x80, 'p', 'P'},  {0x100, 'r', 'R'},
                                  {0x200, 's', 'S'},  {0x400, 't', 'T'}, {0x800, 'u', 'U'}, {0x1000, 'w', 'W'},
                                  {0x2000, 0, 'a'},   {0x4000, 0, 'b'},  {0x8000, 0, 'c'},  {0x10000, 0, 'd'},
                                  {0x20000, 0, 'e'},  {0x40000, 0, 'f'}, {0x80000, 0, 'g'}, {0x100000, 0, 'h'},
                                  {0x200000, 0, 'i'}, {0x4, 0, 'l'}};
  std::string letters;
  for (const Row& row : kRows) {
    const char c = (flags & row.bit) != 0 ? row.set : row.clear;
    if (c != 0) letters += c;
  }
  return letters;
}

}  // namespace remote
