// Loading and unloading a base set: the list file, the signature questions to
// the host, the base files in list order and the entry points.
#include "engine/core/bases/base_set.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/bases/base_object.h"
#include "engine/core/bases/names_flag.h"
#include "engine/core/runtime/core.h"
#include "engine/core/runtime/events.h"
#include "engine/core/runtime/exec_pages.h"
#include "engine/core/runtime/symbols.h"
#include "engine/core/sign/sign_check.h"
#include "engine/core/sign/sign_codes.h"
#include "common/file_open.h"
#include "common/file_read.h"
#include "common/unique_fd.h"

namespace {

constexpr size_t kPathMax = 511;
constexpr int32_t kSignNotFound = -1007;
constexpr int32_t kSignNoFile = -1011;
constexpr char kVerdictsKey[] = "; VERDICTS=";

LoadRecord g_load_record;
bool g_names_callback = false;

std::string cut(std::string text) {
  if (text.size() > kPathMax) text.resize(kPathMax);
  return text;
}

// The path with the working folder in front when it is relative.
std::string full_path_name(const char* path) {
  if (path[0] == '/') return cut(path);
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return cut(path);
  std::string full(cwd);
  if (full.empty() || full.back() != '/') full += '/';
  return cut(full + path);
}

UniqueFd open_retrying(ScanEngineCore& core, const std::string& path, uint32_t event) {
  UniqueFd file = OpenGivenFile(path);
  while (!file.ok() && core.raise(event, path.c_str()) != 0) file = OpenGivenFile(path);
  return file;
}

// Reads an open file whole, up to `limit` bytes; nothing when it is larger
// or a read fails.
std::optional<FileBytes> read_fd_bytes(const UniqueFd& file, size_t limit) {
  FileBytes bytes;
  if (!file.ok() || !ReadToEnd(file.get(), bytes, limit)) return std::nullopt;
  return bytes;
}

// Asks the host to check the signature of the bytes read (event 2048).
int32_t check_signature(ScanEngineCore& core, const std::string& path, const std::optional<FileBytes>& bytes) {
  const SignCheckSubject subject{path.c_str(), bytes ? &*bytes : nullptr};
  return core.raise(ev::kSignCheck, &subject);
}

std::vector<std::string> read_list(const FileBytes& bytes, const std::string& list_path) {
  const size_t folder_end = list_path.rfind('/') == std::string::npos ? 0 : list_path.rfind('/') + 1;
  const std::string folder = list_path.substr(0, folder_end);
  std::vector<std::string> files = set_list_entries(bytes, int(kPathMax + 1 - folder.size()), [](const char* text) {
    if (strncasecmp(text, kVerdictsKey, sizeof kVerdictsKey - 1) == 0) {
      g_load_record.verdict_mask = uint8_t(std::strtoul(text + sizeof kVerdictsKey - 1, nullptr, 16));
    }
  });
  for (std::string& file : files) file.insert(0, folder);
  return files;
}

// Ends the text of a line read into `buffer` (`got` bytes) at its first line
// end; returns the bytes that the line consumed.
int end_set_line(char* buffer, int got) {
  auto is_end = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  buffer[got] = '\0';
  for (int i = 0; i < got; ++i) {
    if (!is_end(buffer[i])) continue;
    const int consumed = i + 1 < got && is_end(buffer[i + 1]) ? i + 2 : i + 1;
    buffer[i] = '\0';
    return consumed;
  }
  return got;
}

void count_sizes(ScanEngineCore& core, const std::vector<std::string>& files, size_t from, size_t* counted) {
  for (size_t i = from; i < files.size(); ++i) {
    const UniqueFd file = OpenGivenFile(files[i]);
    if (!file.ok()) break;
    const int64_t size = file.size();
    g_load_record.total_bytes += size < 0 ? 0 : uint32_t(size);
    *counted = i + 1;
    core.raise(ev::kYield);
  }
}

}  // namespace

bool& names_callback_flag() { return g_names_callback; }

LoadRecord& load_record() { return g_load_record; }

bool operator<(const BasesDate& a, const BasesDate& b) {
  if (a.year != b.year) return a.year < b.year;
  if (a.month != b.month) return a.month < b.month;
  if (a.day != b.day) return a.day < b.day;
  return a.time < b.time;
}

int read_set_line(char* buffer, int capacity, int fd) {
  if (capacity < 2) return 0;
  ssize_t got;
  do got = read(fd, buffer, size_t(capacity - 1));
  while (got < 0 && errno == EINTR);
  if (got <= 0) return 0;
  const int consumed = end_set_line(buffer, int(got));
  if (consumed < got) lseek(fd, consumed - got, SEEK_CUR);
  return consumed;
}

int read_set_line(char* buffer, int capacity, const FileBytes& bytes, size_t* position) {
  if (capacity < 2 || *position >= bytes.size()) return 0;
  const int got = int(std::min(size_t(capacity - 1), bytes.size() - *position));
  std::memcpy(buffer, bytes.data() + *position, size_t(got));
  const int consumed = end_set_line(buffer, got);
  *position += size_t(consumed);
  return consumed;
}

int32_t sign_check_subject(const void* data, const zumsign::SignKeyRef* keys, size_t key_count) {
  const auto* subject = static_cast<const SignCheckSubject*>(data);
  if (subject == nullptr || subject->bytes == nullptr) return zumsign::kSignOpenFailed;
  return zumsign::sign_check_buffer(subject->bytes->data(), subject->bytes->size(), nullptr, true,
                                    key_count == 0 ? nullptr : keys, key_count, false);
}

std::optional<FileBytes> read_file_bytes(const char* path, size_t limit) {
  return read_fd_bytes(OpenGivenFile(path), limit);
}

std::vector<std::string> set_list_entries(const FileBytes& bytes, int capacity,
                                          const std::function<void(const char*)>& comment) {
  std::vector<std::string> entries;
  std::vector<char> line(size_t(std::max(capacity, 0)) + 1);
  size_t position = 0;
  while (capacity > 1 && read_set_line(line.data(), capacity, bytes, &position) > 0) {
    const char* text = line.data();
    if (text[0] == ';') {
      if (comment) comment(text);
      continue;
    }
    if (text[0] == '\0' || text[0] == ' ' || text[0] == '\t') continue;
    entries.emplace_back(text);
  }
  return entries;
}

int load_base_set(ScanEngineCore& core, const char* set_path) {
  core.work->set_stop_flag(0);
  quick_lists_clear(core);

  g_load_record = LoadRecord{};
  g_load_record.current_file = "";
  g_load_record.set_path = core.set_path;
  const bool have_path = set_path != nullptr && set_path[0] != '\0';
  if (have_path) {
    std::strncpy(core.set_path, set_path, kPathMax);
    core.set_path[kPathMax] = '\0';
  }
  unload_bases(core);
  if (!have_path) return 1;

  try {
    core.exec_pages = std::make_unique<ExecPages>(*core.space);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  core.exec_pages->init(kExecReadWrite);
  // The host may throw from any event: the code pages never stay writable.
  struct ProtectCode {
    ScanEngineCore& core;
    ~ProtectCode() {
      if (core.exec_pages) core.exec_pages->protect(kExecReadExecute);
    }
  } protect_code{core};

  const std::string list_path = full_path_name(core.set_path);
  core.raise(ev::kYield);

  std::optional<FileBytes> list = read_fd_bytes(open_retrying(core, list_path, ev::kSetOpenFailed), kMaxSetListBytes);
  std::vector<std::string> files;
  bool read_it = true;
  const int32_t answer = check_signature(core, list_path, list);
  if (answer == kSignNotFound || answer == kSignNoFile) {
    core.raise(ev::kNotFound, core.set_path);
    read_it = false;
  } else if (answer != 0 && core.raise(ev::kSetSignBad, list_path.c_str()) != 0) {
    read_it = false;
  }
  if (read_it && list) files = read_list(*list, list_path);
  list.reset();

  size_t counted = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string path = cut(files[i]);
    const std::optional<FileBytes> bytes =
        read_fd_bytes(open_retrying(core, path, ev::kBaseOpenFailed), kMaxBaseFileBytes);
    if (counted <= i) count_sizes(core, files, i, &counted);
    core.raise(ev::kYield);
    const int32_t check = check_signature(core, path, bytes);
    if (check == kSignNotFound || check == kSignNoFile) {
      core.raise(ev::kNotFound, path.c_str());
      continue;
    }
    if (check != 0) {
      if (core.raise(ev::kBaseSignBad, path.c_str()) != 0) break;
      continue;
    }
    std::unique_ptr<BaseObject> base;
    try {
      base = std::make_unique<BaseObject>();
    } catch (const std::bad_alloc&) {
      continue;
    }
    base_object_init(*base);
    if (load_base_file(*base, path.c_str(), bytes ? &*bytes : nullptr, core) != 0) {
      core.loaded_bases.push_back(std::move(base));
    } else {
      base_object_destroy(*base);
    }
  }
  files.clear();

  bool all_found = true;
  for (int i = 0; i < kEntryPointCount; ++i) {
    const uint32_t address = core.symbols->find(kEntryPointNames[i]);
    if (address != 0) {
      core.entry_points[i] = address;
      continue;
    }
    core.entry_points[i] = core.space->zero_stub();
    all_found = false;
    core.raise(ev::kEntryMissing, kEntryPointNames[i]);
  }
  core.psw = core.symbols->find("_Psw");

  core.exec_pages->protect(kExecReadExecute);
  core.raise(ev::kYieldEnd);
  return all_found ? 1 : 0;
}

void unload_bases(ScanEngineCore& core) {
  while (!core.loaded_bases.empty()) {
    core.raise(ev::kYield);
    base_object_destroy(*core.loaded_bases.back());
    core.loaded_bases.pop_back();
  }
  core.entry_points.fill(core.space->zero_stub());
  core.psw = 0;
  core.exec_pages.reset();
  core.raise(ev::kYieldEnd);
}

int quick_list_add(ScanEngineCore& core, const uint8_t* record) {
  if (!core.quick_lists) return 0;
  uint16_t list, module, value2;
  std::memcpy(&list, record + 3, 2);
  std::memcpy(&value2, record + 11, 2);
  std::memcpy(&module, record + 17, 2);
  if (record[0] < 8 || module != 0xFFFF || value2 > 0x13FF) return 0;
  (*core.quick_lists)[list & 0xFFF].push_back(record);
  return 1;
}

void quick_lists_clear(ScanEngineCore& core) {
  if (!core.quick_lists) return;
  for (auto& list : *core.quick_lists) list.clear();
}

void quick_lists_forget(ScanEngineCore& core, const uint8_t* begin, const uint8_t* end) {
  if (!core.quick_lists || begin == end) return;
  for (auto& list : *core.quick_lists) {
    std::erase_if(list, [begin, end](const uint8_t* record) {
      return std::less_equal<const uint8_t*>()(begin, record) && std::less<const uint8_t*>()(record, end);
    });
  }
}
