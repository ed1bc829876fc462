// Template files: every byte taken, or the reason a file is refused.
#include "template/template_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/testing/temp_folder.h"

namespace {

using vorn::template_file_fault;

std::string Write(const TempFolder& folder, const std::string& name, const std::string& bytes) {
  const std::string path = folder / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// The bytes are the template, whatever its line ends and line lengths: no
// line is cut and nothing is added; an empty file, a NUL anywhere (named
// with its line) and a file that writes nothing of its own are refused.
TEST(ReadTemplateFile, TakesEveryByteOrSaysWhy) {
  const std::string long_line(20000, 'x');
  const struct {
    std::string bytes;
    template_file_fault fault;
    unsigned long line;
  } cases[] = {
      {"Dear %RECIPIENT%,\r\nthe message was blocked.\r\n", template_file_fault::none, 0},
      {"no line end at the end", template_file_fault::none, 0},
      {long_line + "\n<<\n" + long_line, template_file_fault::none, 0},
      // Text of its own in a FOR body or a variable is text; comments, tags,
      // blanks, line ends, TAB and CRLF are not.
      {"<FOR PART==\"*\">%PARTNAME%</FOR>", template_file_fault::none, 0},
      {"%SENDER%", template_file_fault::none, 0},
      {"\\#", template_file_fault::none, 0},
      {"\n", template_file_fault::no_text, 0},
      {"# From: %SENDER%\n# Subject: x\n", template_file_fault::no_text, 0},
      {"# a note\rFrom: %SENDER%%CRLF%\rbody%CRLF%\r", template_file_fault::no_text, 0},
      {" \t\r\n%CRLF%%TAB%<DEF X=\"v\"/>\n", template_file_fault::no_text, 0},
      {"\v\f%CRLF%\f\n", template_file_fault::no_text, 0},
      {"", template_file_fault::empty, 0},
      {std::string(1, '\0'), template_file_fault::nul, 1},
      {std::string("\0Dear", 5), template_file_fault::nul, 1},
      {std::string("Dear\0 %RECIPIENT%\n", 18), template_file_fault::nul, 1},
      {std::string("a\nb\r\nc\0", 7), template_file_fault::nul, 3},
      {long_line + "\n" + long_line + std::string("\0", 1) + "\n", template_file_fault::nul, 2},
  };
  const TempFolder folder("template-file-test");
  for (const auto& c : cases) {
    const vorn::template_file file = vorn::read_template_file(Write(folder, "t.tpl", c.bytes));
    EXPECT_EQ(file.fault, c.fault) << c.bytes.substr(0, 40);
    EXPECT_EQ(file.line, c.line) << c.bytes.substr(0, 40);
    EXPECT_EQ(file.text, file.ok() ? c.bytes : std::string()) << c.bytes.substr(0, 40);
    EXPECT_EQ(file.ok(), file.why().empty());
  }
}

// What stands in a template's place that is no regular file is named, and
// a FIFO does not stall the reader; a link is followed to what it names.
TEST(ReadTemplateFile, NamesWhatIsNoTemplateFile) {
  const TempFolder folder("template-file-test");
  const std::string good = Write(folder, "good.tpl", "text\n");
  ASSERT_EQ(mkdir((folder / "sub").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(good.c_str(), (folder / "link").c_str()), 0);
  ASSERT_EQ(symlink((folder / "gone").c_str(), (folder / "dangling").c_str()), 0);
  ASSERT_EQ(symlink((folder / "sub").c_str(), (folder / "to-folder").c_str()), 0);
  const struct {
    const char* name;
    template_file_fault fault;
    const char* why;
  } cases[] = {
      {"link", template_file_fault::none, ""},
      {"sub", template_file_fault::folder, "it is a folder"},
      {"to-folder", template_file_fault::folder, "it is a folder"},
      {"fifo", template_file_fault::not_regular, "it is not a regular file"},
      {"missing", template_file_fault::missing, "No such file or directory"},
      {"dangling", template_file_fault::missing, "No such file or directory"},
  };
  for (const auto& c : cases) {
    const vorn::template_file file = vorn::read_template_file(folder / c.name);
    EXPECT_EQ(file.fault, c.fault) << c.name;
    EXPECT_EQ(file.why(), c.why) << c.name;
    EXPECT_EQ(file.not_opened(), c.fault != template_file_fault::none) << c.name;
  }
  EXPECT_EQ(vorn::read_template_file(folder / "link").text, "text\n");
}

TEST(ReadTemplateFile, UnreadableFileSaysWhy) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode (tplverify's tests drop root)";
  const TempFolder folder("template-file-test");
  const std::string path = Write(folder, "locked.tpl", "text");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  const vorn::template_file file = vorn::read_template_file(path);
  EXPECT_EQ(file.fault, template_file_fault::cannot_open);
  EXPECT_EQ(file.why(), "Permission denied");
}

}  // namespace
