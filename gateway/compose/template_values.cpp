#include "gateway/compose/template_values.h"

#include "gateway/core/strings.h"

void MakeValuesUtf8(vorn::lang_context& node) {
  for (auto& [name, value] : node.variables) value = ValidUtf8(value);
  for (vorn::lang_context& child : node.children) MakeValuesUtf8(child);
}
