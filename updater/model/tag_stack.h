// TagStack: where an updater XML reader stands: the names of the open
// elements above the current one, the current element's name, and how deep
// it is inside an ignored element.
//
// An element directly inside one of the same name pushes nothing, yet its
// end pops: the stack then runs one level short, and the readers report the
// resulting empty stack as a damaged file. The readers' documents rely on it.
#pragma once

#include <deque>

#include "updater/model/string.h"

class TagStack {
 public:
  // Start of an element. False while inside an ignored element (which then
  // grows one level deeper): the element must not be handled.
  bool Enter(const char* name) {
    if (currentTag_ != name) {
      tags_.push_back(currentTag_);
      currentTag_ = name;
    }
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return false;
    }
    return true;
  }
  // Ignores the element just entered with everything inside it.
  void Skip() { skipDepth_ = 1; }
  // End of an element; the caller raises its damage error when Empty().
  void Leave() {
    currentTag_ = tags_.back();
    tags_.pop_back();
    if (skipDepth_ > 0) --skipDepth_;
  }

  bool Empty() const { return tags_.empty(); }
  bool Skipping() const { return skipDepth_ > 0; }
  // The parent's name; empty at document level (and once the stack ran short).
  STRING Parent() const { return tags_.empty() ? STRING() : tags_.back(); }
  const STRING& Current() const { return currentTag_; }

 private:
  std::deque<STRING> tags_;
  STRING currentTag_;
  int skipDepth_ = 0;
};
