// _err: the error an element handler of an updater XML reader raises; the
// reader's driver catches it, logs its message and fails or falls back.
#pragma once

#include "updater/model/string.h"

class _err {
 public:
  explicit _err(const STRING& text) : message(text) {}
  STRING message;
};
