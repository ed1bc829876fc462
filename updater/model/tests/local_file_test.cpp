// Local file operations: path templates, modes, full or read-only folders,
// links never followed on the way, and the programs they start.
#include "updater/model/local_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "common/testing/open_copies.h"
#include "updater/model/map_string_string.h"
#include "updater/model/no_follow.h"
#include "updater/model/tests/model_test_util.h"
#include "updater/model/tests/recording_log.h"

namespace {

using testing::ElementsAre;

// lstat looks at the entry itself, so a link to a folder is not a folder here.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A link counts as present even when its target is missing. Every lstat failure reads as absent.
bool IsThere(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Unlike the two helpers above, stat follows links. The mask keeps the set-user, set-group and
// sticky bits, so a test for 0755 also proves that those are clear. A failed stat is reported and
// gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// An unknown or empty variable falls back to the value of %Folder%, and to nothing when that is
// not set either: "%Unknown%/file" gives "/opt/p/file/" or "/file/". Backslashes become slashes,
// repeated slashes shrink to one except after a scheme, and a closing slash is added unless the
// text is empty.
TEST(PathTemplate, ExpandsFolderVariablesAndNormalises) {
  MapStringStringWrapper folders;
  folders.Set("%BaseFolder%", "/var/db/bases/");
  folders.Set("%Folder%", "/opt/p");
  folders.Set("%Empty%", "");
  MapStringStringWrapper only_folder;
  only_folder.Set("%Folder%", "/opt/p");
  const MapStringStringWrapper none;
  struct Case {
    const char* in;
    const MapStringStringWrapper* map;
    const char* out;
  } cases[] = {
      {"%BaseFolder%\\av", &folders, "/var/db/bases/av/"},
      {"%Unknown%/file", &only_folder, "/opt/p/file/"},
      {"%Unknown%/file", &none, "/file/"},
      {"%Empty%/x", &folders, "/opt/p/x/"},
      {"smb://host//a", &none, "smb://host/a/"},
      {"ftp:///a", &none, "ftp://a/"},
      {"//lead///x", &none, "/lead/x/"},
      {"rel\\dir", &none, "rel/dir/"},
      {"/", &none, "/"},
      {"%", &none, "%/"},
      {"a/%Folder%x/b", &folders, "a/%Folder%x/b/"},
      {"", &folders, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The template is expanded in place, so each case works on its own STRING.
    STRING path(c.in);
    EXPECT_TRUE(ExpandPathTemplate(path, *c.map));
    EXPECT_EQ(path.ToStdString(), c.out);
  }
}

TEST(PathTemplate, SplitKeepsInnerEmptyPiecesOnly) {
  // The old element shows that SplitString replaces the list instead of adding to it.
  std::vector<STRING> out{"stale"};
  SplitString("a//b/", out, "/");
  EXPECT_THAT(out, ElementsAre("a", "", "b"));
  // The last argument is a set of separator characters, not one separator text: either ';' or ','
  // ends a piece.
  SplitString("x;y,z", out, ";,");
  EXPECT_THAT(out, ElementsAre("x", "y", "z"));
  SplitString("", out, "/");
  EXPECT_TRUE(out.empty());
}

// The test framework builds a new fixture for each test, so the folder starts empty and a message
// found in log_ was written by the same test.
class LocalFileTest : public testing::Test {
 protected:
  TempDir dir_;
  RecordingLog log_;
};

TEST_F(LocalFileTest, FileOperationsAndTheirMessages) {
  const std::string path = dir_ / "data";
  LocalFile file(path, &log_);
  EXPECT_FALSE(file.Exists());
  // A missing file has the same size as an empty one, 0; only the logged line tells them apart.
  EXPECT_EQ(file.GetSize(), 0u);
  EXPECT_TRUE(log_.Contains("Failed to stat local file '" + path + "'"));
  EXPECT_FALSE(file.Open());
  EXPECT_TRUE(log_.Contains("Failed to create local file '" + path + "'"));
  EXPECT_FALSE(file.Close());  // not open: false without a message
  char buffer[16];
  // Reading without an open file gives 0, the same answer as the end of the file.
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 0);
  EXPECT_FALSE(file.Unlink());
  EXPECT_TRUE(log_.Contains("Failed to unlink local file '" + path + "'"));

  ASSERT_TRUE(file.Create(LocalFile::kCreateReadWrite));
  // The mask leaves out the read bits of group and world, which may depend on the umask. What
  // remains must be exactly read and write for the owner, with no execute bit and no write bit for
  // others.
  EXPECT_EQ(ModeOf(path) & 0733, 0600u);
  EXPECT_TRUE(file.Write("hello", 5));
  EXPECT_EQ(file.GetSize(), 5u);
  EXPECT_TRUE(file.Close());
  ASSERT_TRUE(file.Open());
  EXPECT_FALSE(file.Write("x", 1));  // read-only: write fails
  EXPECT_TRUE(log_.Contains("Failed to write to local file '" + path + "'"));
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 5);
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 0);
  EXPECT_TRUE(file.Close());
  // Append mode needs the file; create mode keeps its content.
  LocalFile other(dir_ / "absent", &log_);
  EXPECT_FALSE(other.Create(LocalFile::kCreateAppend));
  EXPECT_TRUE(log_.Contains("Failed to create local file " + dir_ / "absent"));
  ASSERT_TRUE(file.Create(LocalFile::kCreateAppend));
  EXPECT_TRUE(file.Write("!", 1));
  EXPECT_TRUE(file.Close());
  ASSERT_TRUE(file.Create(LocalFile::kCreateReadWrite));
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(ReadFile(path), "hello!");
  EXPECT_TRUE(file.Unlink());
  for (const auto& line : log_.lines) EXPECT_EQ(line.unit, "local_file_common");

  // A null log: the same failures, nothing written anywhere.
  LocalFile quiet(dir_ / "none", nullptr);
  EXPECT_FALSE(quiet.Open());
  EXPECT_EQ(quiet.GetSize(), 0u);
}

TEST_F(LocalFileTest, MakeDirsCreatesEveryMissingParentWith0755) {
  const std::string deep = dir_ / "x/y/z";
  ASSERT_TRUE(MakeDirs(deep, &log_));
  for (const std::string& d : {dir_ / "x", dir_ / "x/y", deep}) {
    EXPECT_TRUE(IsDir(d)) << d;
    // Only the write bits are compared, because a strict umask may take further bits away: 0700
    // would pass as well as 0755.
    EXPECT_EQ(ModeOf(d) & 0022, 0u) << "no group or world write: " << d;
  }
  EXPECT_TRUE(MakeDirs(deep, &log_));  // present already
  WriteFile(dir_ / "file", "f");
  // A regular file in the middle of the path cannot become a folder. MakeDirs reports that by its
  // result alone, as the empty log shows, so a caller that wants a message must write it.
  EXPECT_FALSE(MakeDirs(dir_ / "file/sub", &log_));
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(LocalFileTest, ListAndClearStayInsideTheFolderAndKeepLinkedFolders) {
  TempDir outside;
  WriteFile(outside / "precious", "keep me");
  const std::string root = dir_ / "tree/";
  ASSERT_TRUE(MakeDirs(root + "sub/deeper", &log_));
  WriteFile(root + "a", "a");
  WriteFile(root + "sub/b", "b");
  WriteFile(root + "sub/deeper/c", "c");
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "link").c_str()), 0);
  // This link leads back to the tree's root, so a walk that followed links would go round in it.
  ASSERT_EQ(::symlink("..", (root + "sub/loop").c_str()), 0);

  std::vector<STRING> listed;
  ASSERT_TRUE(ListDir(root, listed, &log_, true));
  // Gives the index in the list, or the list's size when the path is absent; a position below the
  // size therefore means that the entry was listed.
  auto position = [&](const std::string& p) {
    return std::find(listed.begin(), listed.end(), STRING(p)) - listed.begin();
  };
  // The seven are a, sub, link, sub/b, sub/deeper, sub/deeper/c and sub/loop. A followed link
  // would add more.
  EXPECT_EQ(listed.size(), 7u);
  // A folder comes before its contents, so going through the list backwards meets each folder
  // after what it holds.
  EXPECT_LT(position(root + "sub"), position(root + "sub/b"));
  EXPECT_LT(position(root + "sub/deeper"), position(root + "sub/deeper/c"));
  EXPECT_LT(position(root + "link"), static_cast<long>(listed.size()));
  std::vector<STRING> files_only;
  ASSERT_TRUE(ListDir(root, files_only, &log_, false));
  // Without folders the list loses sub and sub/deeper only: both links stay, although they point
  // to folders.
  EXPECT_EQ(files_only.size(), 5u);

  // A folder given without its slash is still listed as a folder.
  ASSERT_TRUE(ClearDir(dir_ / "tree", &log_));
  // ClearDir empties the folder but leaves the folder itself in place.
  EXPECT_TRUE(IsDir(root));
  std::vector<STRING> left;
  ASSERT_TRUE(ListDir(root, left, &log_, true));
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(ReadFile(outside / "precious"), "keep me");

  EXPECT_FALSE(ClearDir(dir_ / "missing/", &log_));
  EXPECT_TRUE(log_.Contains("Specified dir does not exist (" + dir_ / "missing/" + ")"));
  std::vector<STRING> none;
  EXPECT_FALSE(ListDir(dir_ / "missing/", none, &log_, true));
  // The newline is part of the logged message, so it has to be part of the text searched for.
  EXPECT_TRUE(log_.Contains("Failed to open dir (" + dir_ / "missing/" + ")\n"));
}

TEST_F(LocalFileTest, CopyKeepsTheModeAndFillsFolders) {
  const std::string source = dir_ / "tool.sh";
  // A content of 200000 bytes would reveal a copy that stops after a first, smaller block.
  WriteFile(source, std::string(200000, 'q'));
  ASSERT_EQ(::chmod(source.c_str(), 0750), 0);
  LocalFile file(source, &log_);

  const std::string existing = dir_ / "existing";
  WriteFile(existing, "old content that is longer than nothing");
  ASSERT_EQ(::chmod(existing.c_str(), 0600), 0);
  ASSERT_TRUE(file.CopyTo(existing));
  EXPECT_EQ(ReadFile(existing), ReadFile(source));
  // The copy takes the source's mode even when the target existed with another one: 0600 becomes
  // 0750.
  EXPECT_EQ(ModeOf(existing), 0750u);

  ASSERT_TRUE(MakeDirs(dir_ / "into", &log_));
  // When the target is a folder, the copy goes into it under the source's own file name.
  ASSERT_TRUE(file.CopyTo(dir_ / "into"));
  EXPECT_EQ(ReadFile(dir_ / "into/tool.sh"), ReadFile(source));

  // Set-user and set-group bits stay behind: the copy is root's.
  ASSERT_EQ(::chmod(source.c_str(), 06755), 0);
  ASSERT_TRUE(file.CopyTo(existing));
  EXPECT_EQ(ModeOf(existing), 0755u);

  LocalFile missing(dir_ / "nothing", &log_);
  EXPECT_FALSE(missing.CopyTo(dir_ / "into"));
  EXPECT_TRUE(log_.Contains("Failed to copy local file (" + dir_ / "nothing" + ") to '" + dir_ / "into" +
                            "', file does not exist"));
}

TEST_F(LocalFileTest, CopyOntoAFullDeviceFails) {
  // This device can be opened but refuses written data for lack of space, which imitates a full
  // disk without filling one.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  const std::string source = dir_ / "big";
  WriteFile(source, std::string(100000, 'z'));
  EXPECT_FALSE(LocalFile(source, &log_).CopyTo("/dev/full"));
}

// Runs the copy into a read-only folder as the current user; run under
// setpriv as "nobody" by the test below when this process is root, since
// root would write into the folder anyway (a copy of this program that
// "nobody" can reach runs then).
TEST_F(LocalFileTest, CopyIntoAReadOnlyFolderFails) {
  // The variable both names the folder to work in and marks the second run, which therefore does
  // not start a third.
  const char* target_dir = std::getenv("UPDATER_MODEL_RO_DIR");
  if (::geteuid() == 0 && target_dir == nullptr) {
    // The second run has another user id and must be able to pass through this folder.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    WriteFile(dir_ / "src", "content");
    // The source has to be readable for that user, or the copy would fail for the wrong reason.
    ASSERT_EQ(::chmod((dir_ / "src").c_str(), 0644), 0);
    ASSERT_TRUE(MakeDirs(dir_ / "ro", &log_));
    ASSERT_EQ(::chmod((dir_ / "ro").c_str(), 0555), 0);
    OpenCopies copies;
    const std::string self = copies.AddSelf();
    const std::string env = "UPDATER_MODEL_RO_DIR=" + dir_.path();
    // Without the filter the child would run every test of the program.
    const char* filter = "--gtest_filter=LocalFileTest.CopyIntoAReadOnlyFolderFails";
    // Supplementary groups are cleared too, because one of them could still grant access.
    // RunProgram needs the closing null to find the end of the list.
    const char* argv[] = {"setpriv",   "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                          env.c_str(), self.c_str(),    filter,          nullptr};
    // The test program exits with 0 only when its expectations held, so a failure in the child
    // fails this test too. A missing setpriv gives a status other than 0 as well.
    EXPECT_EQ(RunProgram(argv), 0);
    EXPECT_FALSE(IsThere(dir_ / "ro/src"));
    return;
  }
  // Both sources of the path end with a slash, so names are appended directly.
  std::string base = target_dir != nullptr ? target_dir : dir_.path();
  // An ordinary user prepares the files here; in the second run the first process has already made
  // them.
  if (target_dir == nullptr) {
    WriteFile(base + "src", "content");
    ASSERT_TRUE(MakeDirs(base + "ro", &log_));
    ASSERT_EQ(::chmod((base + "ro").c_str(), 0555), 0);
  }
  EXPECT_FALSE(LocalFile(base + "src", &log_).CopyTo(base + "ro"));
  EXPECT_FALSE(IsThere(base + "ro/src"));
}

// The bases and reserve folders may be written by others while root works
// in them: a link met on the way, in a folder or at the file itself, makes
// the operation fail, and nothing the link leads to is read, made, changed
// or removed.
TEST_F(LocalFileTest, NoOperationFollowsALinkOnTheWay) {
  TempDir outside;
  WriteFile(outside / "victim", "precious");
  ASSERT_TRUE(MakeDirs(outside / "sub/", &log_));
  WriteFile(outside / "sub/deep", "precious too");
  // The snapshot holds names, contents and link targets, so anything added, removed or rewritten
  // outside shows up. Modes are not part of it.
  const auto before = TreeOf(outside.path());
  ASSERT_TRUE(MakeDirs(dir_ / "real/", &log_));
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir_ / "folder").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "victim").c_str(), (dir_ / "real/file").c_str()), 0);
  // With a slash at the end, ordinary path lookup goes through a link to the folder behind it, so
  // checking only the last name with lstat would miss this link.
  const std::string linked = dir_ / "folder/";
  const struct {
    const char* name;
    // These lambdas capture the test's folders and log, which a plain function pointer could not
    // hold.
    std::function<bool()> operation;
  } cases[] = {
      {"clear a linked folder", [&] { return ClearDir(linked, &log_); }},
      {"clear below a linked folder", [&] { return ClearDir(linked + "sub/", &log_); }},
      {"list a linked folder",
       [&] {
         std::vector<STRING> out;
         return ListDir(linked, out, &log_, true);
       }},
      {"make a folder below a linked one", [&] { return MakeDirs(linked + "new/deeper", &log_); }},
      {"remove a file below a linked folder", [&] { return LocalFile(linked + "victim", &log_).Unlink(); }},
      {"create a file below a linked folder",
       [&] { return LocalFile(linked + "made", &log_).Create(LocalFile::kCreateReadWrite); }},
      {"open a linked file for writing",
       [&] { return LocalFile(dir_ / "real/file", &log_).Create(LocalFile::kCreateAppend); }},
      {"open a linked file", [&] { return LocalFile(dir_ / "real/file", &log_).Open(); }},
      {"see a linked file", [&] { return LocalFile(dir_ / "real/file", &log_).Exists(); }},
      {"copy a linked file", [&] { return LocalFile(dir_ / "real/file", &log_).CopyTo(dir_ / "copy"); }},
      {"copy into a linked folder",
       [&] {
         // The source is a regular file reached without a link, so the refusal can only concern
         // the target.
         WriteFile(dir_ / "source", "planted");
         return LocalFile(dir_ / "source", &log_).CopyTo(linked + "victim");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.operation());
    // Comparing after each operation ties a change to the case that made it.
    EXPECT_EQ(TreeOf(outside.path()), before);
  }
  // The refused copy must not leave an empty or partial target behind.
  EXPECT_FALSE(IsThere(dir_ / "copy"));
  // The link itself is an entry like any other: clearing its folder removes
  // it, and what it named stays.
  ASSERT_TRUE(ClearDir(dir_.path(), &log_));
  EXPECT_EQ(TreeOf(outside.path()), before);
}

// The one open below the updater's folders keeps a regular file only, with
// the status flags asked for; what else stands under the name fails with an
// error that says what it is, and nothing is followed.
TEST_F(LocalFileTest, TheOneOpenKeepsRegularFilesOnly) {
  WriteFile(dir_ / "file", "data");
  // An ordinary open of a FIFO for reading waits for a writer. None exists here, so such an open
  // would hang the test.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((dir_ / "file").c_str(), (dir_ / "link").c_str()), 0);
  ASSERT_TRUE(MakeDirs(dir_ / "folder/", &log_));
  const struct {
    const char* name;
    int flags;
    int error;         // 0: opened
    const char* kind;  // SpecialFileKind
  } cases[] = {
      {"file", O_RDONLY, 0, nullptr},
      {"file", O_RDWR | O_APPEND, 0, nullptr},
      {"made", O_WRONLY | O_CREAT | O_EXCL, 0, nullptr},
      {"fifo", O_RDONLY, kNotRegularFile, "a FIFO"},
      {"fifo", O_WRONLY | O_CREAT, kNotRegularFile, "a FIFO"},
      {"link", O_RDONLY, ELOOP, "a symbolic link"},
      {"link", O_WRONLY | O_CREAT | O_TRUNC, ELOOP, "a symbolic link"},
      {"folder", O_RDONLY, EISDIR, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
    errno = 0;
    const UniqueFd fd = OpenNoFollow(dir_ / c.name, c.flags, 0600);
    // errno has a meaning only after a failed open, so a success is counted as 0 whatever errno
    // holds.
    EXPECT_EQ(fd.ok() ? 0 : errno, c.error);
    if (fd.ok()) {
      EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_APPEND, c.flags & O_APPEND);
    }
    // A regular file and a folder give a null kind. EXPECT_STREQ accepts null and treats two nulls
    // as equal.
    EXPECT_STREQ(SpecialFileKind(dir_ / c.name), c.kind);
  }
  // One case opened the link with O_TRUNC; had the link been followed, this file would now be
  // empty.
  EXPECT_EQ(ReadFile(dir_ / "file"), "data");
}

// ExecuteAndWait accepts this type without a common base class; it needs a matching OnRequest. The
// returned 5 does not cancel the wait, since the run below still succeeds.
struct CountingCallbacks {
  int OnRequest(int request) {
    last = request;
    ++calls;
    return 5;
  }
  int calls = 0;
  int last = 0;
};

TEST_F(LocalFileTest, ExecuteAndWaitReportsHowTheChildEnded) {
  LocalFile shell("/bin/sh", &log_);
  struct Case {
    const char* script;
    bool ok;
  } cases[] = {
      {"exit 0", true},
      {"exit 3", false},
      {"kill -TERM $$", false},
      {"test \"$MARK\" = yes && test \"$0\" = first", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The first argument becomes the child's own name rather than a parameter: the last script
    // sees "first" as $0. Callers must therefore put a program name in front.
    std::vector<STRING> args{"first", "-c", c.script};
    std::vector<STRING> env{"MARK=yes"};
    // The pointer carries the callback type, which a bare nullptr would not. With null, nobody is
    // asked during the wait.
    CountingCallbacks* none = nullptr;
    EXPECT_EQ(shell.ExecuteAndWait(none, &args, &env), c.ok);
  }
  // While the child runs, the callbacks are asked whether to cancel, at a
  // bounded pace.
  CountingCallbacks callbacks;
  std::vector<STRING> args{"sh", "-c", "sleep 0.3"};
  EXPECT_TRUE(shell.ExecuteAndWait(&callbacks, &args, nullptr));
  EXPECT_EQ(callbacks.last, kChildWaitRequest);
  EXPECT_GT(callbacks.calls, 0);
  // Fewer than 300 calls in about 0.3 seconds means less than one per millisecond on average,
  // which a loop without pauses would exceed.
  EXPECT_LT(callbacks.calls, 300);

  LocalFile absent(dir_ / "no-such-program", &log_);
  EXPECT_FALSE(absent.ExecuteAndWait(&callbacks, &args, nullptr));
}

TEST_F(LocalFileTest, ExecutePatchMakesTheFileExecutableAndStartsIt) {
  const std::string patch = dir_ / "patch.sh";
  const std::string mark = dir_ / "ran";
  // The script is written without execute permission, so ExecutePatch has to set it before the
  // start. The quotes keep a path with spaces in one piece for the shell.
  WriteFile(patch, "#!/bin/sh\ntouch '" + mark + "'\n");
  LocalFile file(patch, &log_);
  ASSERT_TRUE(file.ExecutePatch());
  EXPECT_EQ(ModeOf(patch), 0750u);
  // ExecutePatch does not wait for the patch to finish, so the mark may appear later. The loop
  // polls every 10 ms, 500 times at most, or about 5 seconds.
  for (int i = 0; i < 500 && !IsThere(mark); ++i) ::usleep(10000);
  EXPECT_TRUE(IsThere(mark));
  LocalFile missing(dir_ / "absent", &log_);
  // A missing patch already fails when its mode is set, before any start.
  EXPECT_FALSE(missing.ExecutePatch());
  EXPECT_TRUE(log_.Contains("Error setting executable permissions to execute patch"));
}

}  // namespace
