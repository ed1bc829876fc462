// The date of the installed set, from what is left of its description and
// from the headers of its base files.
#include "updater/engine/installed_date.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "updater/model/no_follow.h"
#include "engine/core/bases/base_header.h"
#include "updater/model/xml_error.h"
#include "updater/model/xml_values.h"

namespace {

constexpr const char* kUnit = "upd_supp";

// The root element with its date comes first; a description that does not
// name it early names none this reader trusts.
constexpr size_t kDescriptionHead = 64 * 1024;
constexpr size_t kBaseHead = 144 + base_header::kSize;

std::string ReadHead(const UniqueFd& fd, size_t limit) {
  std::string text;
  char block[4096];
  while (fd.ok() && text.size() < limit) {
    const ssize_t n = ReadSome(fd.get(), block, std::min(sizeof block, limit - text.size()));
    if (n <= 0) break;
    text.append(block, static_cast<size_t>(n));
  }
  return text;
}

std::optional<uint32_t> Seconds(const STRING& date) {
  try {
    ParseUpdateDate(date.c_str());
    return UpdateDateSeconds(date);
  } catch (const _err&) {
    return std::nullopt;
  }
}

std::optional<uint32_t> DescriptionTime(const STRING& path) {
  const std::string text = ReadHead(OpenNoFollow(path, O_RDONLY), kDescriptionHead);
  const size_t root = text.find("<UpdateFiles");
  if (root == std::string::npos) return std::nullopt;
  const size_t end = text.find('>', root);
  const size_t at = text.find(" UpdateDate=\"", root);
  if (at == std::string::npos || at > end) return std::nullopt;
  const size_t start = at + 13;
  const size_t close = text.find('"', start);
  if (close == std::string::npos || close > end) return std::nullopt;
  return Seconds(text.substr(start, close - start));
}

std::optional<uint32_t> BaseFileTime(const UniqueFd& fd) {
  const std::string head = ReadHead(fd, kBaseHead);
  const auto* bytes = reinterpret_cast<const uint8_t*>(head.data());
  const uint8_t* header = base_header::find(bytes, head.size());
  if (header == nullptr || !base_header::has_records(header)) return std::nullopt;
  const base_header::Date d = base_header::date_of(header);
  char text[32];
  std::snprintf(text, sizeof text, "%02u%02u%04u %02u%02u", d.day, d.month, d.year, d.hour, d.minute);
  return Seconds(text);
}

// Clocks of sites and gateways differ by hours at most; a day covers any
// time zone the dates were written in.
constexpr time_t kFutureSlack = 24 * 60 * 60;

}  // namespace

std::optional<uint32_t> InstalledSetTime(const STRING& descriptionPath, const STRING& basesFolder, time_t now, Log* log,
                                         bool* refused) {
  *refused = false;
  std::optional<uint32_t> newest;
  auto consider = [&](const STRING& path, std::optional<uint32_t> time) {
    if (!time) return;
    if (static_cast<time_t>(*time) > now + kFutureSlack) {
      if (log != nullptr)
        log->Write(kUnit, kLogWarning, "The date of '%s' lies in the future; it does not date the installed bases",
                   path.c_str());
      return;
    }
    if (!newest || *time > *newest) newest = time;
  };
  consider(descriptionPath, DescriptionTime(descriptionPath));
  // The folder is walked by its descriptor, each file opened in it without
  // following a link or waiting: the folder may be another user's, who could
  // put a FIFO there to hold this run (and its lock) for good.
  const UniqueFd folder = OpenFolder(basesFolder);
  if (!folder.ok()) return newest;
  ForEachEntry(folder.get(), [&](const char* entry) {
    const STRING name = entry;
    struct stat st {};
    if (::fstatat(folder.get(), entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return true;
    const UniqueFd file = OpenFileAt(folder.get(), entry, O_RDONLY);
    if (const char* kind = file.ok() ? nullptr : RefusalText(basesFolder + name, errno); kind != nullptr) {
      if (log != nullptr)
        log->Write(kUnit, kLogError,
                   "The installed bases in '%s' are dated by their files, and '%s' is %s: the run stops and "
                   "changes nothing",
                   basesFolder.c_str(), (basesFolder + name).c_str(), kind);
      *refused = true;
      return false;
    }
    consider(basesFolder + name, BaseFileTime(file));
    return true;
  });
  return newest;
}
