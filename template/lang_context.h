#pragma once
// The tree of data a template is expanded against.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "template/expanded_text.h"

namespace vorn {

// A node of the tree of data a template is expanded against.
//
// A FOR tag selects nodes by `name` (exact) and `value` (wildcard mask); a
// "%NAME%" reference looks `variables` up in the node and then in its
// ancestors. Callers fill a tree for one message: set variables through
// var() or `variables` directly, and hang children under a node with
// add_child().
//
// Children are held by value. Whenever a node is copied, moved or assigned,
// or its children vector reallocates, the parent pointers of all its
// descendants are set again to the new addresses, so they are always valid.
// A node's own `parent` is copied as it is: a copy of a child still sees the
// variables of the original's ancestors, which the expansion relies on. Such
// a copy must not outlive those ancestors.
//
// Every node made by a constructor defines "TAB" (a tab) and "CRLF"
// (carriage return and line feed).
//
// A variable that stands for a file (set_file) puts the file at its place in
// the expansion, beside the text (expanded_text): only the program that fills
// the tree names files, never a value, whatever text it holds.
class lang_context {
 public:
  lang_context();
  lang_context(const std::string& name, const std::string& value);
  lang_context(const lang_context& other);
  lang_context(lang_context&& other) noexcept;
  lang_context& operator=(const lang_context& other);
  lang_context& operator=(lang_context&& other) noexcept;
  ~lang_context() = default;

  // Sets the parent of `node` itself to this node (unless `node` is this node
  // or one of its ancestors), then appends a copy of it (with its variables
  // and children). Returns the stored copy; the reference
  // stays valid until the next change of this node's children.
  lang_context& add_child(lang_context& node);
  // The same for a node the caller does not keep.
  lang_context& add_child(lang_context&& node);

  // Points every child at this node, recursively down the tree.
  void set_parents() noexcept;

  // Appends to `out` copies of the nodes named `name` whose value matches
  // `mask` (does not match, when `negated`): this node alone when it
  // qualifies itself, else its qualifying direct children in order.
  // Grandchildren are never selected. Returns the number appended.
  std::size_t select(const std::string& name, const std::string& mask, std::vector<lang_context>& out,
                     bool negated) const;
  // The same nodes, not copied: valid until this node or its children change.
  std::size_t select(const std::string& name, const std::string& mask, std::vector<const lang_context*>& out,
                     bool negated) const;

  // The variable's value from this node, else from the nearest ancestor
  // that has it, else the empty string. Of a value holding files, its text.
  std::string get_var(const std::string& name) const;
  // The same value with its files, appended to out.
  void append_var(const std::string& name, expanded_text& out) const;

  // This node's own variable, inserted empty when missing. A value that
  // holds files (set_file, set) is found before it.
  std::string& var(const std::string& name) { return variables[name]; }
  // Makes the node's variable stand for the file at path: "%NAME%" puts
  // the file's bytes there.
  void set_file(const std::string& name, const std::string& path);
  // Sets the node's variable to the value, its files included.
  void set(const std::string& name, expanded_text value);

  // Adds the other node's variables that this node lacks (existing values
  // stay) and copies of its children after this node's own.
  lang_context& merge(const lang_context& other);

  std::string name;
  std::string value;
  lang_context* parent = nullptr;  // not owning; null for a root
  std::vector<lang_context> children;
  std::map<std::string, std::string> variables;
  // The variables whose values hold files, kept apart from the text ones:
  // the names set here are looked up here first.
  std::map<std::string, expanded_text> file_values;

 private:
  bool is_self_or_ancestor(const lang_context& node) const noexcept;
};

}  // namespace vorn
