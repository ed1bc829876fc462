// expanded_text: appending text with its files.
#include "template/expanded_text.h"

namespace vorn {

void expanded_text::append(const expanded_text& other) {
  const std::size_t shift = text.size();
  // Read the other's files before the text grows: it may be this text.
  const std::size_t count = other.files.size();
  files.reserve(files.size() + count);
  for (std::size_t i = 0; i < count; ++i) files.push_back({other.files[i].offset + shift, other.files[i].path});
  text += other.text;
}

}  // namespace vorn
