// The transaction tests' recording journal, scripted callbacks, tree
// snapshots and product tree.
#include "updater/transaction/tests/transaction_test_util.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "updater/model/local_file.h"
#include "updater/model/tests/model_test_util.h"
#include "updater/transaction/atomic_file_operation.h"

// Gives the transaction tests a real folder tree to change and ways to see what changed in it.
// ProductTree's constructor prepares file contents in memory; Build writes and signs them, runs
// xdelta3 to make the difference and ends in LoadEntry, which fills transformEntry. Build has to
// come before AddAll, which hands over a pointer to that entry. Snapshots taken before and after a
// run compare as maps, and DescribeDifference puts a mismatch into words.
int RecordingJournal::Count(const std::string& line) const {
  int n = 0;
  for (const std::string& event : events) n += event == line ? 1 : 0;
  return n;
}

// Script answers are used up front to back: with reserveScript {1, 2} and reserveAnswer 6, four
// reserve-write requests get 1, 2, 6, 6.
int ScriptedCallbacks::OnRequest(int request) {
  requests.push_back(request);
  if (request == kRequestRetryReserveWrite) {
    if (reserveScript.empty()) return reserveAnswer;
    const int answer = reserveScript.front();
    reserveScript.pop_front();
    return answer;
  }
  return 0;
}

namespace {

// Recurses depth first. relative is empty or ends with "/", so names can be appended directly.
// lstat looks at a link itself, so a link to a folder is not walked into.
void SnapshotInto(const std::string& root, const std::string& relative, TreeSnapshot& out) {
  DIR* dir = ::opendir((root + relative).c_str());
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = relative + name;
    struct stat st {};
    if (::lstat((root + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[path + "/"] = FileState{"", st.st_mode & 07777};
      SnapshotInto(root, path + "/", out);
    } else {
      out[path] = FileState{ReadFile(root + path), st.st_mode & 07777};
    }
  }
  ::closedir(dir);
}

}  // namespace

TreeSnapshot Snapshot(const std::string& root) {
  TreeSnapshot out;
  SnapshotInto(root, "", out);
  return out;
}

// Equal snapshots give an empty string. A file that became a folder of the same name shows as
// "missing: x" and "new: x/".
std::string DescribeDifference(const TreeSnapshot& before, const TreeSnapshot& after) {
  std::string text;
  for (const auto& [path, state] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      text += "missing: " + path + "\n";
    } else if (!(it->second == state)) {
      text += "changed: " + path + "\n";
    }
  }
  for (const auto& [path, state] : after) {
    if (before.count(path) == 0) text += "new: " + path + "\n";
  }
  return text;
}

ProductTree::ProductTree(const std::string& root) : root_(root) {
  // The fixed seed gives the same bytes in every run.
  std::mt19937 rng(4242);
  oldC.resize(30000);
  for (char& c : oldC) c = static_cast<char>(rng());
  newC = oldC;
  newC.replace(5000, 100, std::string(100, 'x'));
  newC += "appended tail\n";
}

void ProductTree::Build() {
  for (const char* folder : {"product/bin", "product/lib", "product/bases", "product/data", "download/bin",
                             "download/bases/new", "download/data", "expected", "reserve"}) {
    ASSERT_TRUE(MakeDirs(root_ + folder, nullptr));
  }
  WriteFile(Product("bin/engine"), oldEngine);
  ASSERT_EQ(::chmod(Product("bin/engine").c_str(), 0755), 0);
  WriteFile(Product("lib/old.so"), oldLibrary);
  WriteFile(Product("data/c.avc"), oldC);
  WriteFile(Download("bin/engine"), newEngine);
  ASSERT_EQ(::chmod(Download("bin/engine").c_str(), 0600), 0);
  WriteFile(Download("bases/new/d.avc"), newBase);

  const std::string expected = root_ + "expected/c.avc";
  // The new version is signed before xdelta3 reads it, so the difference rebuilds the signed
  // bytes. The difference itself is signed only once it is complete.
  WriteSigned(expected, newC);
  const std::string old_c = Product("data/c.avc");
  const std::string diff = Download("data/c.avc.vcdiff");
  const char* const argv[] = {"/usr/bin/xdelta3", "-e",         "-f",   "-s", old_c.c_str(),
                              expected.c_str(),   diff.c_str(), nullptr};
  ASSERT_EQ(RunProgram(argv), 0);
  SignFile(diff);
  LoadEntry(SigntoolSignature(expected));
}

void ProductTree::LoadEntry(const std::string& sign, std::string diff_sign) {
  // Read back from disk, because the signed file, not the string the constructor made, is what a
  // transform must yield.
  newC = ReadFile(root_ + "expected/c.avc");
  transformEntry.Filename = "c.avc";
  transformEntry.FileSize = static_cast<int>(newC.size());
  transformEntry.FileSign = sign;
  DifferenceInfo difference;
  difference.DiffFile.Filename = "c.avc.vcdiff";
  difference.DiffFile.FileSign =
      diff_sign.empty() ? SigntoolSignature(Download("data/c.avc.vcdiff")) : std::move(diff_sign);
  transformEntry.Difference = {difference};
}

void ProductTree::AddAll(FileTransaction& transaction) {
  // ASSERT_TRUE returns from this lambda only, so the later operations are still added after a
  // failure. For root "/tmp/t/" the engine's reserve folder is
  // "/tmp/t/reserve/tmp/t/product/bin/".
  auto add = [&](int type, const std::string& name, const std::string& folder, UpdateInfo::FileInfo* info) {
    const std::string target = Product(folder);
    ASSERT_TRUE(transaction.AddOperation(type, name, target, Download(folder), ReserveOf(target), info, 0));
  };
  add(kOperationReplace, "engine", "bin/", nullptr);
  add(kOperationRemove, "old.so", "lib/", nullptr);
  add(kOperationAdd, "d.avc", "bases/new/", nullptr);
  add(kOperationTransform, "c.avc", "data/", &transformEntry);
}

std::string SelfPath() {
  char self[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}
