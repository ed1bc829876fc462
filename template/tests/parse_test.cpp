// Template expansion: every construct, line feeds, errors with their lines,
// and the length, output and nesting limits.
#include "template/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "template/expansion.h"

namespace vorn {
// Failures show the text and its files.
void PrintTo(const expanded_text& value, std::ostream* out) {
  *out << '"' << value.text << '"';
  for (const file_reference& file : value.files) *out << " +" << file.path << "@" << file.offset;
}
}  // namespace vorn

namespace {

using vorn::lang_context;
using vorn::lang_parser;

// ROOT r (NAME=World)
//   ITEM a1 (N=1)  -> SUB s1 (V=x), SUB s2 (V=y)
//   ITEM b2 (N=2, NAME=Bee)
//   ITEM a3 (N=3, BIG=4095 characters)
lang_context MakeContext() {
  lang_context root("ROOT", "r");
  root.var("NAME") = "World";
  lang_context a1("ITEM", "a1");
  a1.var("N") = "1";
  lang_context s1("SUB", "s1");
  s1.var("V") = "x";
  lang_context s2("SUB", "s2");
  s2.var("V") = "y";
  a1.add_child(s1);
  a1.add_child(s2);
  lang_context b2("ITEM", "b2");
  b2.var("N") = "2";
  b2.var("NAME") = "Bee";
  lang_context a3("ITEM", "a3");
  a3.var("N") = "3";
  a3.var("BIG") = std::string(4095, 'b');
  root.add_child(a1);
  root.add_child(b2);
  root.add_child(a3);
  return root;
}

std::string Expand(const std::string& text, const char* newline = "") {
  lang_parser parser(text, newline);
  std::string out;
  vorn::parse(parser, MakeContext(), out);
  return out;
}

struct ExpandCase {
  const char* text;
  const char* output;
};

TEST(Parse, ExpandsEveryConstruct) {
  const ExpandCase cases[] = {
      {"plain text, nothing else", "plain text, nothing else"},
      {"a\r\nb\nc\r", "abc"},
      // Variables.
      {"Hello %NAME%!", "Hello World!"},
      {"[%TAB%|%CRLF%|%NOBODY%]", "[\t|\r\n|]"},
      // Escapes and line joins.
      {R"(\%\<\#\\\a)", R"(%<#\a)"},
      {"a\\\nb\\\r\nc", "abc"},
      // Comments, also mid-line and inside quotes.
      {"a# comment %NAME% <FOR\nb", "ab"},
      {"<DEF X=\"ab#zz\n\"/>%X%", "ab"},
      // Definitions.
      {R"(<DEF G="hi"/>%G%)", "hi"},
      {"<DEF G = \"v\" / >%G%", "v"},
      {R"(<DEF G="x%NAME%y"/>%G%)", "xWorldy"},
      {R"(<DEF NAME="new"/>%NAME%)", "new"},
      // Loops: child order, operators, the node itself, no selection.
      {R"(<FOR ITEM=="a*">[%N%]</FOR>)", "[1][3]"},
      {R"(<FOR ITEM!="a*">[%N%]</FOR>)", "[2]"},
      {R"(<FOR ITEM == "*">%NAME%,</FOR>)", "World,Bee,World,"},
      {R"(<FOR ROOT=="r">%NAME%</FOR>)", "World"},
      {R"(<FOR ITEM=="zz">x</FOR>y)", "y"},
      {R"(<FOR SUB=="*">x</FOR>y)", "y"},
      {R"(<FOR ITEM=="a*"><FOR SUB=="*">%N%%V%</FOR>;</FOR>)", "1x1y;;"},
      // Definitions reach later loop bodies; a body's own ones end with it.
      {R"(<DEF G="hi"/><FOR ITEM=="*">%G%</FOR>)", "hihihi"},
      {R"(<FOR ITEM=="*">[%G%]<DEF G="x"/>%G%</FOR>[%G%])", "[]x[]x[]x[]"},
      // A definition after a loop reaches the loops behind it, one in a body
      // the loops inside that body, one for the node itself that node alone.
      {R"(<FOR ITEM=="b*">[%G%]</FOR><DEF G="z"/><FOR ITEM=="b*">[%G%]</FOR>)", "[][z]"},
      {R"(<FOR ITEM=="a1"><DEF G="in"/><FOR SUB=="*">%G%%V%</FOR></FOR>[%G%])", "inxiny[]"},
      {R"(<FOR ROOT=="r"><DEF NAME="me"/>%NAME%</FOR>%NAME%)", "meWorld"},
      // A reference inside a FOR tag still writes to the output.
      {R"(<FOR %NAME%ITEM=="a1">x</FOR>)", "Worldx"},
      // Unfinished constructs at the end are dropped; an open FOR runs on.
      {"abc<FOR X", "abc"},
      {"abc%NAME", "abc"},
      {"abc\\", "abc"},
      {R"(<FOR ITEM=="a*">[%N%])", "[1][3]"},
  };
  for (const ExpandCase& c : cases) EXPECT_EQ(Expand(c.text), c.output) << c.text;
}

// A variable that stands for a file puts it beside the text, at its place,
// through DEF values and FOR bodies alike; a value's text is text whatever it
// holds ("[file://" among it), and the text alone leaves the files out.
TEST(Parse, FilesComeBesideTheText) {
  lang_context root = MakeContext();
  root.var("FROMMAIL") = "x[file:///etc/passwd]";
  root.set_file("SOURCE", "/queue/data");
  const struct {
    const char* text;
    vorn::expanded_text output;
  } cases[] = {
      {"a %FROMMAIL% %SOURCE%b", {"a x[file:///etc/passwd] b", {{24, "/queue/data"}}}},
      {"[file://%SOURCE%]", {"[file://]", {{8, "/queue/data"}}}},
      {R"(<DEF X="[%SOURCE%]"/>%X%%X%)", {"[][]", {{1, "/queue/data"}, {3, "/queue/data"}}}},
      {R"(<FOR ITEM=="a*">%N%%SOURCE%</FOR>)", {"13", {{1, "/queue/data"}, {2, "/queue/data"}}}},
      // A text DEF takes the name over again.
      {R"(<DEF SOURCE="plain"/>%SOURCE%)", {"plain", {}}},
  };
  for (const auto& c : cases) {
    lang_parser parser(c.text, "");
    vorn::expanded_text out;
    vorn::parse(parser, root, out);
    EXPECT_EQ(out, c.output) << c.text;
    std::string text;
    vorn::parse(parser, root, text);
    EXPECT_EQ(text, c.output.text) << c.text;
  }
  EXPECT_EQ(root.get_var("SOURCE"), "");
  lang_context child("ITEM", "c");
  child.var("SOURCE") = "shadowed";
  root.add_child(child);
  vorn::expanded_text value;
  root.children.back().append_var("SOURCE", value);
  EXPECT_EQ(value, (vorn::expanded_text{"shadowed", {}}));
}

TEST(Parse, LineFeedsBecomeTheNewlineText) {
  EXPECT_EQ(Expand("a\nb\r\n", "<NL>"), "a<NL>b<NL>");
  EXPECT_EQ(Expand("a\nb", nullptr), "a\r\nb");
  lang_parser parser(nullptr, nullptr);
  std::string out = "kept:";
  EXPECT_GE(parser.parse(lang_context(), out, 0), 0u);
  EXPECT_EQ(out, "kept:");
}

TEST(Parse, ReturnsTheEndOfTheBodyItExpands) {
  const std::string text = R"(<FOR ROOT=="*">xy</FOR>z)";
  lang_parser parser(text, "");
  std::string out;
  const lang_context ctx = MakeContext();
  EXPECT_GE(parser.parse(ctx, out, 0), text.size());
  EXPECT_EQ(out, "xyz");
  out.clear();
  const auto body = static_cast<unsigned>(text.find('x'));
  EXPECT_EQ(parser.parse(ctx, out, body), text.find("</FOR>") + 5);
  EXPECT_EQ(out, "xy");
}

TEST(Parse, LeavesTheCallersContextAlone) {
  const lang_context ctx = MakeContext();
  const lang_context before(ctx);
  lang_parser parser(R"(<DEF NAME="x"/><FOR ITEM=="*"><DEF N="y"/></FOR>)", "");
  std::string out;
  parser.parse(ctx, out, 0);
  EXPECT_EQ(ctx.variables, before.variables);
  for (std::size_t i = 0; i < ctx.children.size(); ++i)
    EXPECT_EQ(ctx.children[i].variables, before.children[i].variables);
}

struct ErrorCase {
  std::string text;
  int code;
  unsigned line;
};

vorn::zum_lang_err ErrorOf(const std::string& text) {
  lang_parser parser(text, "");
  std::string out;
  try {
    parser.parse(MakeContext(), out, 0);
  } catch (const vorn::zum_lang_err& e) {
    return e;
  }
  ADD_FAILURE() << "no error for: " << text;
  return vorn::zum_lang_err(0, 0);
}

TEST(Parse, RaisesEveryErrorWithItsLine) {
  const std::string n63(63, 'n');
  const std::string v4095(4095, 'v');
  const ErrorCase cases[] = {
      {"line one\n<F\\OR", 1, 2},
      {R"(<FOR A="\x">)", 1, 1},
      {"%NA\\ME%", 1, 1},
      {"<X", 2, 1},
      {"<FX", 2, 1},
      {"</FX", 2, 1},
      {"<DX", 2, 1},
      {"</FOR x>", 2, 1},
      {"<FOR A!<F", 2, 1},
      {"a\n\n<<", 3, 3},
      {R"(<FOR A=="x>)", 4, 1},
      {"<FOR ITEM==\"*\"></FO>", 4, 1},
      {R"(<DEF A="x">)", 4, 1},
      {"<DEF A=/", 5, 1},
      {"%a</", 5, 1},
      {"<DEF A=%", 6, 1},
      {R"(<DEF A="a b"/>)", 7, 1},
      {"<FOR A==\"\tx\">", 7, 1},
      {"<FOR A%x=", 8, 1},
      {R"(<FOR A=="x"")", 9, 1},
      {R"(<DEF A="x"")", 9, 1},
      {"<FOR A\n", 10, 1},
      {"x\n%NAME\n", 10, 2},
      {"%" + n63 + "n%", 11, 1},
      {"<FOR " + n63 + "n", 12, 1},
      {"<FOR A==\"" + v4095 + "v", 13, 1},
      {"<DEF " + n63 + "n", 14, 1},
      {"<DEF A=\"" + v4095 + "v", 15, 1},
      {"</FOR>", 17, 0},
      {R"(<FOR ITEM=="*">x</FOR></FOR>)", 17, 0},
      // Errors inside a body that selects nothing are raised all the same.
      {"<FOR ITEM==\"zz\">\n<<</FOR>", 3, 2},
      // Only the last pass fails, and it reports the body's line again.
      {"<FOR ITEM==\"*\">\n<DEF V=\"%BIG%x\"/></FOR>", 15, 2},
  };
  for (const ErrorCase& c : cases) {
    const vorn::zum_lang_err e = ErrorOf(c.text);
    EXPECT_EQ(e.code(), c.code) << c.text.substr(0, 40);
    EXPECT_EQ(e.line(), c.line) << c.text.substr(0, 40);
  }
  EXPECT_STREQ(ErrorOf("</FOR>").message(), "Number of \"<FOR\" tags is not the same as number of \"</FOR>\" tags.");
}

TEST(Parse, LengthLimitsAcceptTheLargestSize) {
  const std::string n63(63, 'n');
  const std::string v4095(4095, 'v');
  EXPECT_EQ(Expand("%" + n63 + "%"), "");
  EXPECT_EQ(Expand("<FOR " + n63 + "==\"" + v4095 + "\">x</FOR>y"), "y");
  EXPECT_EQ(Expand("<DEF " + n63 + "=\"" + v4095 + "\"/>%" + n63 + "%"), v4095);
  EXPECT_EQ(Expand("<FOR ITEM==\"a3\"><DEF V=\"%BIG%\"/>%V%</FOR>"), std::string(4095, 'b'));
}

TEST(Parse, OutputLimitCountsOnlyTheCallsOwnCharacters) {
  vorn::detail::expansion_limits limits;
  limits.max_output = 5;
  const auto run = [&](const std::string& text) {
    lang_parser parser(text, "<NL>");
    vorn::expanded_text out;
    vorn::detail::expand(parser, MakeContext(), out, 0, limits);
    return out.text;
  };
  EXPECT_EQ(run("abcd"), "abcd");
  EXPECT_EQ(run(R"(ab<FOR ITEM=="*">cd</FOR>)"), "abcdcdcd");
  const struct {
    const char* text;
    unsigned line;
  } failing[] = {{"abcde", 1}, {"\nab", 2}, {"ab%NAME%", 1}, {"a\n", 2}};
  for (const auto& c : failing) {
    try {
      run(c.text);
      ADD_FAILURE() << "no error for: " << c.text;
    } catch (const vorn::zum_lang_err& e) {
      EXPECT_EQ(e.code(), 16) << c.text;
      EXPECT_EQ(e.line(), c.line) << c.text;
    }
  }
}

TEST(Parse, ForNestingIsBounded) {
  const auto nested = [](unsigned depth) {
    std::string text;
    for (unsigned i = 0; i < depth; ++i) text += R"(<FOR ROOT=="r">)";
    text += "%NAME%";
    for (unsigned i = 0; i < depth; ++i) text += "</FOR>";
    return text;
  };
  EXPECT_EQ(Expand(nested(lang_parser::max_for_depth)), "World");
  EXPECT_THROW(Expand(nested(lang_parser::max_for_depth + 1)), vorn::lang_nesting_error);
  // Unclosed tags nest just the same, also when they select nothing.
  std::string open;
  for (int i = 0; i < 1000; ++i) open += R"(<FOR X=="*">)";
  EXPECT_THROW(Expand(open), vorn::lang_nesting_error);
}

TEST(Parse, ParserCanExpandAgainFromLineOne) {
  lang_parser parser("a\n\n<<", "");
  std::string out;
  for (int i = 0; i < 2; ++i) {
    try {
      parser.parse(lang_context(), out, 0);
      ADD_FAILURE();
    } catch (const vorn::zum_lang_err& e) {
      EXPECT_EQ(e.line(), 3u);
    }
  }
  lang_parser copy(parser);
  copy = copy;
  EXPECT_EQ(copy.text, parser.text);
  EXPECT_EQ(copy.line, 3u);
}

}  // namespace
