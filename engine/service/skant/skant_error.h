// The exception of the checked-objects cache: a kind and a code.
#pragma once

#include <cstdint>
#include <string>

namespace Skant {

class Error {
 public:
  enum Kind : int { kCannotOpenDb = 0, kLookupFailed = 1, kUpdateFailed = 2, kCannotOpenFile = 3, kNoLookup = 4 };

  Error(int kind, uint32_t code) : kind_(kind), code_(code) {}
  int kind() const { return kind_; }
  uint32_t code() const { return code_; }
  std::string Text() const;

 private:
  int kind_;
  uint32_t code_;
};

}  // namespace Skant
