#pragma once
// What an expansion writes: its text, and beside it the files that the
// context put in. A file is never read out of the text: text that came from
// mail may hold anything and stays text.

#include <cstddef>
#include <string>
#include <vector>

namespace vorn {

// A file whose bytes stand at an offset of a text.
struct file_reference {
  std::size_t offset = 0;
  std::string path;

  bool operator==(const file_reference&) const = default;
};

// Text with the files put in it, in the order of their offsets (two files
// may share one offset: the first comes first).
struct expanded_text {
  std::string text;
  std::vector<file_reference> files;

  // Appends the other's text, and its files at their offsets moved behind
  // this text.
  void append(const expanded_text& other);
  // The file's bytes stand at the current end of the text.
  void append_file(const std::string& path) { files.push_back({text.size(), path}); }

  bool operator==(const expanded_text&) const = default;
};

}  // namespace vorn
