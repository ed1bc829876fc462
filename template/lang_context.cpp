// lang_context: the tree of nodes and variables a template is expanded
// against, with parent pointers kept valid.
#include "template/lang_context.h"

#include <utility>

#include "template/wildcard.h"

namespace vorn {
namespace {

std::map<std::string, std::string> predefined_variables() { return {{"TAB", "\t"}, {"CRLF", "\r\n"}}; }

}  // namespace

lang_context::lang_context() : variables(predefined_variables()) {}

lang_context::lang_context(const std::string& name_, const std::string& value_)
    : name(name_), value(value_), variables(predefined_variables()) {}

lang_context::lang_context(const lang_context& other)
    : name(other.name),
      value(other.value),
      parent(other.parent),
      children(other.children),
      variables(other.variables),
      file_values(other.file_values) {
  set_parents();
}

// Also what a reallocating children vector uses: the moved node's own
// children keep their addresses, but they must now point at the new one.
lang_context::lang_context(lang_context&& other) noexcept
    : name(std::move(other.name)),
      value(std::move(other.value)),
      parent(other.parent),
      children(std::move(other.children)),
      variables(std::move(other.variables)),
      file_values(std::move(other.file_values)) {
  set_parents();
}

lang_context& lang_context::operator=(const lang_context& other) {
  if (this == &other) return *this;
  // Copy first: `other` may be one of this node's own descendants.
  lang_context copy(other);
  return *this = std::move(copy);
}

lang_context& lang_context::operator=(lang_context&& other) noexcept {
  if (this == &other) return *this;
  // Take everything out of `other` before replacing this node's children:
  // `other` may live inside them.
  std::string taken_name = std::move(other.name);
  std::string taken_value = std::move(other.value);
  lang_context* taken_parent = other.parent;
  std::vector<lang_context> taken_children = std::move(other.children);
  std::map<std::string, std::string> taken_variables = std::move(other.variables);
  std::map<std::string, expanded_text> taken_files = std::move(other.file_values);
  name = std::move(taken_name);
  value = std::move(taken_value);
  parent = taken_parent;
  children = std::move(taken_children);
  variables = std::move(taken_variables);
  file_values = std::move(taken_files);
  set_parents();
  return *this;
}

bool lang_context::is_self_or_ancestor(const lang_context& node) const noexcept {
  for (const lang_context* up = this; up != nullptr; up = up->parent)
    if (up == &node) return true;
  return false;
}

lang_context& lang_context::add_child(lang_context& node) {
  // Pointing this node or one of its ancestors at this node would close a
  // loop that get_var() never leaves; such a node keeps its parent.
  if (!is_self_or_ancestor(node)) node.parent = this;
  children.push_back(node);
  children.back().parent = this;
  return children.back();
}

lang_context& lang_context::add_child(lang_context&& node) {
  // Moving an ancestor would tear this node out of its own tree: copy it.
  if (is_self_or_ancestor(node)) return add_child(node);
  node.parent = this;
  children.push_back(std::move(node));
  return children.back();
}

void lang_context::set_parents() noexcept {
  for (lang_context& child : children) {
    child.parent = this;
    child.set_parents();
  }
}

std::size_t lang_context::select(const std::string& name_, const std::string& mask,
                                 std::vector<const lang_context*>& out, bool negated) const {
  const auto qualifies = [&](const lang_context& node) {
    return node.name == name_ && (negated ? wildcard_mismatch(node.value, mask) : wildcard_match(node.value, mask));
  };
  if (qualifies(*this)) {
    out.push_back(this);
    return 1;
  }
  std::size_t count = 0;
  for (const lang_context& child : children) {
    if (!qualifies(child)) continue;
    out.push_back(&child);
    ++count;
  }
  return count;
}

std::size_t lang_context::select(const std::string& name_, const std::string& mask, std::vector<lang_context>& out,
                                 bool negated) const {
  std::vector<const lang_context*> found;
  select(name_, mask, found, negated);
  for (const lang_context* node : found) out.push_back(*node);
  return found.size();
}

std::string lang_context::get_var(const std::string& name_) const {
  for (const lang_context* node = this; node != nullptr; node = node->parent) {
    if (const auto it = node->file_values.find(name_); it != node->file_values.end()) return it->second.text;
    if (const auto it = node->variables.find(name_); it != node->variables.end()) return it->second;
  }
  return {};
}

void lang_context::append_var(const std::string& name_, expanded_text& out) const {
  for (const lang_context* node = this; node != nullptr; node = node->parent) {
    if (const auto it = node->file_values.find(name_); it != node->file_values.end()) {
      out.append(it->second);
      return;
    }
    if (const auto it = node->variables.find(name_); it != node->variables.end()) {
      out.text += it->second;
      return;
    }
  }
}

void lang_context::set_file(const std::string& name_, const std::string& path) {
  expanded_text value;
  value.append_file(path);
  set(name_, std::move(value));
}

void lang_context::set(const std::string& name_, expanded_text value_) {
  if (value_.files.empty()) {
    file_values.erase(name_);
    variables[name_] = std::move(value_.text);
  } else {
    variables.erase(name_);
    file_values[name_] = std::move(value_);
  }
}

lang_context& lang_context::merge(const lang_context& other) {
  // Copy the other's children first: `other` may be this node or inside it.
  std::vector<lang_context> added = other.children;
  for (const auto& [key, val] : other.variables) {
    if (!file_values.contains(key)) variables.emplace(key, val);
  }
  for (const auto& [key, val] : other.file_values) {
    if (!variables.contains(key)) file_values.emplace(key, val);
  }
  children.reserve(children.size() + added.size());
  for (lang_context& child : added) children.push_back(std::move(child));
  set_parents();
  return *this;
}

}  // namespace vorn
