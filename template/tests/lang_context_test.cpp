// Context trees: predefined variables, lookups through ancestors, parent
// pointers after copies, moves and reallocation, selection and merge.
#include "template/lang_context.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using vorn::lang_context;

// Checks that every node below `node` points at the node holding it.
void ExpectParentsValid(const lang_context& node) {
  // Compares addresses, not contents: a pointer left at an equal node elsewhere fails. The parent
  // of the starting node itself is not checked.
  for (const lang_context& child : node.children) {
    EXPECT_EQ(child.parent, &node) << "child " << child.name << " of " << node.name;
    ExpectParentsValid(child);
  }
}

// root(ROOT=r, ROOTVAR=root) -> ITEM a1 (N=1, SUB s1), ITEM b2 (N=2), OTHER a3
lang_context MakeTree() {
  lang_context root("ROOT", "r");
  root.var("ROOTVAR") = "root";
  lang_context a1("ITEM", "a1");
  a1.var("N") = "1";
  lang_context s1("SUB", "s1");
  s1.var("S") = "sub";
  // The tree is built from the leaves up: root keeps its own node for a1, so a SUB added to the
  // local a1 after root.add_child(a1) would not be in the tree.
  a1.add_child(s1);
  lang_context b2("ITEM", "b2");
  b2.var("N") = "2";
  root.add_child(a1);
  root.add_child(b2);
  root.add_child(lang_context("OTHER", "a3"));
  return root;
}

TEST(LangContext, NewNodesDefineTabAndCrlf) {
  for (const lang_context& node : {lang_context(), lang_context("N", "V")}) {
    EXPECT_EQ(node.get_var("TAB"), "\t");
    EXPECT_EQ(node.get_var("CRLF"), "\r\n");
    EXPECT_EQ(node.get_var("NONE"), "");
    EXPECT_EQ(node.parent, nullptr);
    EXPECT_TRUE(node.children.empty());
    // Counted after the lookup of NONE, so it also shows that asking for an unknown name adds no
    // entry.
    EXPECT_EQ(node.variables.size(), 2u);
  }
  EXPECT_EQ(lang_context("N", "V").name, "N");
  EXPECT_EQ(lang_context("N", "V").value, "V");
}

TEST(LangContext, ChildSeesParentVariablesAndHidesThem) {
  lang_context root("ROOT", "r");
  root.var("A") = "parent-a";
  root.var("B") = "parent-b";
  lang_context child("C", "c");
  child.var("B") = "child-b";
  root.add_child(child);
  EXPECT_EQ(child.parent, &root);  // the argument itself is changed
  // The tree holds a node of its own beside the argument, and both must point at root.
  const lang_context& stored = root.children.at(0);
  EXPECT_EQ(stored.parent, &root);
  EXPECT_EQ(stored.get_var("A"), "parent-a");
  EXPECT_EQ(stored.get_var("B"), "child-b");
  EXPECT_EQ(root.get_var("B"), "parent-b");
}

TEST(LangContext, CopyPointsChildrenAtTheCopy) {
  const lang_context root = MakeTree();
  ExpectParentsValid(root);
  const lang_context copy(root);
  ExpectParentsValid(copy);
  EXPECT_EQ(copy.parent, root.parent);
  // The lookup climbs from SUB through ITEM to the copied root. It would also succeed through a
  // stale pointer to the original, which has the same value, so the address check above is the one
  // that tells them apart.
  EXPECT_EQ(copy.children.at(0).children.at(0).get_var("ROOTVAR"), "root");

  // A copy of a child keeps the original's parent.
  const lang_context child_copy(root.children.at(1));
  // This copy is not among root.children, yet its lookups still go through root, so root has to
  // outlive it.
  EXPECT_EQ(child_copy.parent, &root);
  EXPECT_EQ(child_copy.get_var("ROOTVAR"), "root");
}

TEST(LangContext, ReallocationMovesKeepGrandchildrenValid) {
  lang_context root("ROOT", "r");
  root.var("DEEP") = "found";
  // Fifty additions make the vector grow several times. Each growth puts the ITEM nodes at new
  // addresses, and each SUB must then point at the new place of its ITEM.
  for (int i = 0; i < 50; ++i) {
    lang_context child("ITEM", std::to_string(i));
    lang_context grandchild("SUB", "g");
    child.add_child(grandchild);
    root.add_child(child);  // reallocates the vector now and then
  }
  ExpectParentsValid(root);
  for (const lang_context& child : root.children) EXPECT_EQ(child.children.at(0).get_var("DEEP"), "found");
}

TEST(LangContext, MoveAndAssignmentKeepParentsValid) {
  lang_context source = MakeTree();
  lang_context moved(std::move(source));
  ExpectParentsValid(moved);

  lang_context assigned;
  assigned = moved;
  ExpectParentsValid(assigned);
  // Self-assignment must not clear the children before they are copied; the count of three below
  // would show it.
  assigned = assigned;
  ExpectParentsValid(assigned);
  EXPECT_EQ(assigned.children.size(), 3u);

  lang_context move_assigned;
  move_assigned = std::move(assigned);
  ExpectParentsValid(move_assigned);

  // Assigning a node its own descendant replaces the tree safely.
  lang_context tree = MakeTree();
  // The source lies inside the tree being replaced, so its contents must be taken before the old
  // children are destroyed.
  tree = tree.children.at(0);
  EXPECT_EQ(tree.name, "ITEM");
  EXPECT_EQ(tree.children.at(0).name, "SUB");
  ExpectParentsValid(tree);
  lang_context other = MakeTree();
  // The same with a move: the source is still a child of the target while the assignment runs.
  other = std::move(other.children.at(0));
  EXPECT_EQ(other.value, "a1");
  ExpectParentsValid(other);

  // Here whole trees move as the vector grows, so the direct children of each root need new parent
  // pointers too.
  std::vector<lang_context> many;
  for (int i = 0; i < 20; ++i) many.push_back(MakeTree());
  for (const lang_context& node : many) ExpectParentsValid(node);
}

TEST(LangContext, SelectTakesTheNodeItselfOrItsDirectChildren) {
  const lang_context root = MakeTree();
  struct {
    const char* name;
    const char* mask;
    bool negated;
    std::vector<std::string> values;
  } cases[] = {
      {"ITEM", "*", false, {"a1", "b2"}}, {"ITEM", "a*", false, {"a1"}},
      {"ITEM", "a*", true, {"b2"}},       {"ITEM", "z*", false, {}},
      {"OTHER", "a?", false, {"a3"}},     {"SUB", "*", false, {}},  // grandchildren are never selected
      {"ROOT", "r", false, {"r"}},                                  // the node itself, not its children
      {"ROOT", "x", true, {"r"}},         {"NOPE", "x", true, {}},  // "!=" never takes a node of another name
  };
  for (const auto& c : cases) {
    std::vector<lang_context> out(1);  // existing entries stay
    // The result counts only the nodes added by this call: "ITEM" with "a*" negated adds b2 alone,
    // so n is 1 and out holds 2 entries with the one already there.
    const std::size_t n = root.select(c.name, c.mask, out, c.negated);
    ASSERT_EQ(n, c.values.size()) << c.name << " " << c.mask;
    ASSERT_EQ(out.size(), n + 1);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(out[i + 1].value, c.values[i]);
      ExpectParentsValid(out[i + 1]);
    }
  }
  // A node that selects itself comes with its three children and its own parent pointer.
  std::vector<lang_context> self;
  root.select("ROOT", "r", self, false);
  EXPECT_EQ(self.at(0).children.size(), 3u);
  EXPECT_EQ(self.at(0).parent, root.parent);
}

TEST(LangContext, MergeAddsMissingVariablesAndChildren) {
  lang_context target("T", "t");
  target.var("KEEP") = "mine";
  lang_context other = MakeTree();
  other.var("KEEP") = "theirs";
  // The second merge gives target to itself: the first brings 3 children, the second doubles them
  // to 6, so it must not run over a list that grows under it. Index 3 is the first of the doubled
  // ones, a1 again.
  target.merge(other).merge(target);
  EXPECT_EQ(target.get_var("KEEP"), "mine");
  EXPECT_EQ(target.get_var("ROOTVAR"), "root");
  ASSERT_EQ(target.children.size(), 6u);
  EXPECT_EQ(target.children.at(3).value, "a1");
  ExpectParentsValid(target);
}

TEST(LangContext, AddingAnAncestorDoesNotCloseALoop) {
  lang_context root("ROOT", "r");
  // root gets a copy of itself as child while its own parent stays null. Were it set to root, a
  // lookup of a missing name would climb forever.
  root.add_child(root);
  EXPECT_EQ(root.parent, nullptr);
  ASSERT_EQ(root.children.size(), 1u);
  lang_context& child = root.children.at(0);
  // root already holds child, so pointing root's parent at child would close a loop of two nodes.
  child.add_child(root);
  EXPECT_EQ(root.parent, nullptr);
  // Ends with an empty string only because the climb, from the copy to child to root, reaches a
  // null parent.
  EXPECT_EQ(child.children.at(0).get_var("NONE"), "");
  // child lives inside root.children, so the move must not empty root: that would destroy the node
  // being added to. root therefore still has its one child afterwards.
  child.add_child(std::move(root));
  EXPECT_EQ(child.children.size(), 2u);
  EXPECT_EQ(root.children.size(), 1u);
  ExpectParentsValid(root);
}

}  // namespace
