// Reader of the product list.
#include "updater/frontend/product_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "updater/frontend/ini_line.h"
#include "updater/frontend/text_file.h"

namespace {

// The largest product id the list may give.
constexpr int kMaxProductId = 100000;

// Key names match exactly, case included, and a key not listed here is ignored without an error. A
// key repeated within a section overwrites the earlier value. LoadInstallInfo turns a
// ConfigValueError from here into its ErrorText.
void SetKey(InstalledProduct& product, const std::string& key, const std::string& value) {
  if (key == "ID") {
    product.ID = ParseIntValue(value, 0, kMaxProductId);
  } else if (key == "VERSION") {
    product.VERSION = value;
  } else if (key == "DEFAULTCONFIG") {
    product.DEFAULTCONFIG = value;
  } else if (key == "NAME") {
    product.NAME = value;
  }
}

}  // namespace

std::string DefaultProductListPath(const std::string& relativeToProgram, std::string* refused) {
  char program[4096];
  // readlink adds no terminating null, so length alone marks the end of the path.
  const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
  if (relativeToProgram.empty() || length <= 0) return kProductListPath;
  const std::string path(program, static_cast<size_t>(length));
  // The slash is kept: "/opt/bin/prog" with "../etc/list" gives "/opt/bin/../etc/list".
  const std::string candidate = path.substr(0, path.rfind('/') + 1) + relativeToProgram;
  // The list names the configuration whose command runs as root.
  struct stat st {};
  // stat follows links, so the owner and mode tested below are those of the target. An absent list
  // is no refusal and leaves refused untouched.
  if (::stat(candidate.c_str(), &st) != 0) return kProductListPath;
  if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (refused != nullptr)
      *refused = "The product list " + candidate +
                 " is not used: it must be a file that belongs to root (or the user orvalle runs as) and that no "
                 "group or other user may write";
    return kProductListPath;
  }
  return candidate;
}

// Products and LineNumber start afresh on each call. A failure part way leaves the entries read so
// far in Products, so callers must go by the return value.
bool LoadInstallInfo(InstallInfo& info, const std::string& path) {
  const std::optional<std::string> text = ReadGivenFile(path);
  info.Products.clear();
  info.LineNumber = 0;
  if (!text) {
    info.ErrorText = ReadErrorText(errno);
    return false;
  }
  std::istringstream file(*text);
  bool inSection = false;
  std::string line;
  while (std::getline(file, line)) {
    ++info.LineNumber;
    const std::string where = "Config error in line " + std::to_string(info.LineNumber) + ": ";
    IniLine parsed = ParseIniLine(line);
    switch (parsed.kind) {
      case IniLine::kSkip:
        break;
      case IniLine::kMalformed:
        info.ErrorText = where + "not a key=value pair";
        return false;
      case IniLine::kSection:
        // An empty section name closes the product before it, so a key that follows is reported as
        // belonging to no section.
        inSection = !parsed.section.empty();
        // Each named header adds an entry, even for a repeated name, and back() then takes the
        // keys.
        if (inSection) info.Products.emplace_back();
        break;
      case IniLine::kKeyValue:
        if (!inSection) {
          info.ErrorText = where + "key " + parsed.key + " belongs to no section";
          return false;
        }
        try {
          SetKey(info.Products.back(), parsed.key, parsed.value);
        } catch (const ConfigValueError& error) {
          info.ErrorText = where + error.what();
          return false;
        }
        break;
    }
  }
  return !info.Products.empty();
}
