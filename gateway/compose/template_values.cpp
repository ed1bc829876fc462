// The values of a template context made valid UTF-8 without C1 controls.
#include "gateway/compose/template_values.h"

#include "gateway/core/strings.h"

namespace {
// The C1 controls (U+0080 to U+009F, NEL among them) in UTF-8: C2 80 to C2 9F.
void ReplaceC1Controls(std::string& value) {
  for (size_t i = value.find('\xc2'); i != std::string::npos && i + 1 < value.size(); i = value.find('\xc2', i + 1)) {
    const auto next = static_cast<unsigned char>(value[i + 1]);
    if (next >= 0x80 && next <= 0x9f) value.replace(i, 2, "_");
  }
}
}  // namespace

void MakeValuesUtf8(vorn::lang_context& node) {
  for (auto& [name, value] : node.variables) {
    value = ValidUtf8(value);
    ReplaceC1Controls(value);
  }
  for (vorn::lang_context& child : node.children) MakeValuesUtf8(child);
}
