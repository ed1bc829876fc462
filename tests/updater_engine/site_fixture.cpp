// The site fixture: facilities that record what the engine does, site
// versions built and served by nginx, and runs of an update or a rollback.
#include "tests/updater_engine/site_fixture.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>

#include <gtest/gtest.h>

#include "updater/model/tests/model_test_util.h"
#include "updater/transaction/post_update_mark.h"
#include "updater/transfer/updater_result.h"

namespace {

// Holds its own copy of the data. What a run changes through Get() goes away with this object, and
// the fixture's settings keep the values the test gave them.
class TestSettings : public UpdaterSettings {
 public:
  explicit TestSettings(const UpdaterSettingsData& data) : UpdaterSettings("", "", "Updater", nullptr), data_(data) {}
  UpdaterSettingsData* Get() override { return &data_; }

 private:
  UpdaterSettingsData data_;
};

// Unlike the settings and the product, the lists are only pointed at. The data and the record
// belong to the test and must outlive this object.
class TestLists : public UpdaterLists {
 public:
  TestLists(UpdaterListsData* data, EngineRecord* record, bool mirror)
      : UpdaterLists("", "", "Updater", nullptr, mirror), data_(data), record_(record) {}
  UpdaterListsData* Get() override { return data_; }
  // Nothing needs writing: the engine edits the test's own data through Get(), so the next run
  // finds it there. Only the number of saves is kept.
  bool Save(const UpdateInfo&) override {
    ++record_->saves;
    return true;
  }

 private:
  UpdaterListsData* data_;
  EngineRecord* record_;
};

class TestProduct : public ProductConfiguration {
 public:
  explicit TestProduct(const ProductConfigurationData& data) : data_(data) {}
  ProductConfigurationData* Get() override { return &data_; }
  bool CheckVariable(const STRING&, const STRING&) override { return true; }
  int ApplyVariable(const STRING&, const STRING&, const STRING&) override { return 0; }
  int SetVersion(const STRING&, const STRING&, const STRING&) override { return 0; }

 private:
  ProductConfigurationData data_;
};

// Flattens every kind of publication into one line, the event and then key=value pairs, so that a
// test can look for plain text such as "UPD_UpdateDone Result=true".
class TestJournal : public JournalInterface {
 public:
  explicit TestJournal(EngineRecord* record) : record_(record) {}
  void PublishEvent(const STRING& event) override { Add(event); }
  void PublishResult(const STRING& event, const STRING& key, bool value) override {
    Add(event + " " + key + "=" + (value ? "true" : "false"));
  }
  void PublishString(const STRING& event, const STRING& key, const STRING& value) override {
    Add(event + " " + key + "=" + value);
  }
  void PublishStrings(const STRING& event, const STRING& k1, const STRING& v1, const STRING& k2,
                      const STRING& v2) override {
    Add(event + " " + k1 + "=" + v1 + " " + k2 + "=" + v2);
  }
  void PublishInt(const STRING& event, const STRING& key, int value) override {
    Add(event + " " + key + "=" + std::to_string(value));
  }
  void PublishIntString(const STRING& event, const STRING& k1, int v1, const STRING& k2, const STRING& v2) override {
    Add(event + " " + k1 + "=" + std::to_string(v1) + " " + k2 + "=" + v2);
  }

 private:
  void Add(const std::string& line) { record_->events.push_back(line); }
  EngineRecord* record_;
};

// Answers like the console: go on, never cancel, restart later.
class TestCallbacks : public CallbackInterface {
 public:
  explicit TestCallbacks(EngineRecord* record) : record_(record) {}
  void OnMessage(Message* m) override {
    // Type and code joined by a colon: type 1 with code 44 becomes "1:44".
    record_->messages.push_back(std::to_string(m->GetType()) + ":" + std::to_string(m->GetCode()));
    if (record_->onMessage) record_->onMessage(m->GetType(), m->GetCode());
  }
  int OnRequest(int request) override {
    switch (request) {
      case kRequestStartUpdate:
        return 5;
      case kRequestRetryReserveWrite:
        return 6;
      case kRequestRestartSystem:
        return 8;
      default:
        return 0;
    }
  }

 private:
  EngineRecord* record_;
};

}  // namespace

// Settings and product are copied here, so later changes in the test do not reach this updater.
// The lists and the record are shared, and the record must not be null because the facilities use
// it unchecked.
TestUpdater::TestUpdater(const UpdaterSettingsData& settings, const ProductConfigurationData& product,
                         UpdaterListsData* lists, EngineRecord* record, Log* log)
    : Updater("1234:5.0", log), settings_(settings), product_(product), lists_(lists), record_(record) {}

CallbackInterface* TestUpdater::CreateCallbacks() { return new TestCallbacks(record_); }
JournalInterface* TestUpdater::CreateJournal() { return new TestJournal(record_); }
int TestUpdater::GetProductConfiguration() {
  ProductConfig = new TestProduct(product_);
  return 0;
}
int TestUpdater::GetUpdaterConfiguration() {
  Settings = new TestSettings(settings_);
  return 0;
}
int TestUpdater::GetUpdaterLists() {
  // Both objects point at the same data, so what is changed through one is seen through the other;
  // only the mirror flag differs.
  UpdateLists = new TestLists(lists_, record_, false);
  RetranslationLists = new TestLists(lists_, record_, true);
  return 0;
}

bool TestUpdater::ApplyPatch(const UpdateInfo::FileInfo& patch) {
  // Goes into the same list as the journal lines, so a test can also check where a patch falls
  // among the events.
  record_->events.push_back("ApplyPatch " + patch.Filename);
  return true;
}

std::map<std::string, std::string> FileTree(const std::string& dir) {
  std::map<std::string, std::string> out;
  // The directory iterator throws on a missing folder, hence the check first.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[std::filesystem::relative(e.path(), dir).string()] = ReadFile(e.path().string());
  return out;
}

SiteFixture::SiteFixture() {
  const std::string root = folder_.path() + "/";
  // Later steps create only the last folder of their paths, such as files/v1, so these parents
  // have to exist from the start.
  for (const char* dir : {"bases", "tmp", "reserve", "files", "site"}) ::mkdir((root + dir).c_str(), 0755);
  product.BasesPath = Bases();
  product.Language = "English";
  product.ProductVersion = "5.0";
  product.OsName = "Linux";
  product.OsVersion = "6.1";
  product.Folders["%BaseFolder%"] = Bases();
  product.Folders["%Folder%"] = Bases();
  settings.TempPath = root + "tmp/";
  settings.BackUpPath = root + "reserve/";
  settings.DiffUtilPath = ORVALLE_DIFF;
  settings.UpdateFileKinds = {false, true, false, false};
  settings.RetranslationFileKinds = {true, true, false, false};
}

std::string SiteFixture::SitePath(int version, const std::string& relative) const {
  return folder_.path() + "/site/v" + std::to_string(version) + "/" + relative;
}

void SiteFixture::MakeVersion(int version, const std::map<std::string, std::string>& files, int previous,
                              const std::string& extraProductJson) {
  // For files a and b this becomes {"name": "a"},{"name": "b"}. Names go in unescaped, so they
  // must not hold quotes or backslashes. extraProductJson follows a finished value directly and
  // therefore has to begin with its own comma.
  std::string entries;
  for (const auto& entry : files)
    entries += std::string(entries.empty() ? "" : ",") + "{\"name\": \"" + entry.first + "\"}";
  MakeVersionFromJson(version, files,
                      "\"application\": \"1234\", \"local_path\": \"%BaseFolder%\"" + extraProductJson +
                          ", \"files\": [" + entries + "]",
                      previous);
}

void SiteFixture::MakeVersionFromJson(int version, const std::map<std::string, std::string>& files,
                                      const std::string& body, int previous) {
  const std::string dir = folder_.path() + "/files/v" + std::to_string(version) + "/";
  ::mkdir(dir.c_str(), 0755);
  for (const auto& [name, content] : files) WriteFile(dir + name, content);
  // Shares the folder with the version's files and is written after them, so a file called
  // product.json would be overwritten.
  const std::string productJson = dir + "product.json";
  WriteFile(productJson, "{" + body + "}");
  char minute[32];
  // Version 1 gives "01062026 1201" and version 2 "01062026 1202", so a higher number is a newer
  // site. The version becomes the minute, which holds only up to 59.
  std::snprintf(minute, sizeof minute, "01062026 12%02d", version);
  const std::string dated = date.empty() ? std::string(minute) : date;
  const std::string out = SitePath(version);
  const std::string prev = previous != 0 ? SitePath(previous) : std::string();
  // The list keeps bare pointers into the strings above, so those must stay alive and unchanged
  // until the program has run.
  std::vector<const char*> argv = {"/usr/bin/python3",
                                   SITEBUILD,
                                   "--product",
                                   productJson.c_str(),
                                   "--files",
                                   dir.c_str(),
                                   "--key",
                                   VESTRA_TEST_SIGN_KEY ".key",
                                   "--out",
                                   out.c_str(),
                                   "--date",
                                   dated.c_str(),
                                   "--signtool",
                                   VESTRA_SIGNTOOL};
  if (previous != 0) {
    argv.push_back("--previous");
    argv.push_back(prev.c_str());
  }
  argv.push_back(nullptr);
  // A failed assertion leaves only this function; the calling test goes on unless it checks for
  // fatal failures itself.
  ASSERT_EQ(RunProgram(argv.data()), 0);
}

void SiteFixture::Serve(int version) {
  // Stops the old server before the new one starts. The assignment alone would start the new one
  // first, with both running over the same folder.
  nginx_.reset();
  nginx_ = std::make_unique<NginxServer>(folder_, SitePath(version));
  ASSERT_TRUE(nginx_->up());
  // Replaces any address set earlier, so a test that wants another one must set it after this
  // call.
  settings.UpdateServerUrl = nginx_->url("http", "/");
}

namespace {
// Each run gets a new updater, as a new process would. Only the fixture's lists and the folders on
// disk carry over from one run to the next.
template <typename Run>
int RunWith(SiteFixture& f, EngineRecord* record, Run run) {
  // Stands in when the caller wants no record. Declared before the updater so that it is destroyed
  // after it.
  EngineRecord scratch;
  TestUpdater updater(f.settings, f.product, &f.lists, record != nullptr ? record : &scratch, f.log);
  // Waits between attempts pass at once: every poll moves the clock on.
  auto now = std::make_shared<time_t>(0);
  // Both functions share one counter that starts at 0 for each run. With 100 added per poll, a
  // wait of 600 seconds is over after six polls.
  updater.SetClock([now] { return *now; }, [now] { *now += 100; });
  const int result = run(updater);
  // The front end's part: a run that changed files is announced, and its
  // post-update mark goes.
  if (result == kUpdaterOk) ClearPostUpdatePending(f.settings.BackUpPath);
  return result;
}
}  // namespace

int SiteFixture::RunUpdate(EngineRecord* record) {
  return RunWith(*this, record, [](Updater& u) { return u.RunUpdate(false); });
}

int SiteFixture::RunRollback(EngineRecord* record) {
  return RunWith(*this, record, [](Updater& u) { return u.RunRollback(); });
}

// Looks at one level only and does not check the entry type, so it expects plain files in the
// bases folder; FileTree is the one that descends.
std::map<std::string, std::string> SiteFixture::BaseFiles() const {
  std::map<std::string, std::string> out;
  DIR* dir = ::opendir(Bases().c_str());
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "updcfg.xml") continue;
    out[name] = ReadFile(Bases() + name);
  }
  ::closedir(dir);
  return out;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character further on, so overlapping matches count: "aa" stands twice
  // in "aaa". An empty text to look for counts once per position, the end included.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Two pipes join the processes: ready brings act's answer to the parent, release_ tells the child
// to end. The constructor blocks until the answer arrives, so act has finished when it returns.
HeldChild::HeldChild(const std::function<bool()>& act, const std::function<void()>& again) {
  int ready[2];
  if (::pipe(ready) != 0) return;
  // The first pipe is known only to this function, so it is closed here; the destructor closes
  // release_ alone.
  if (::pipe(release_) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  // The child inherits a copy of the stdio buffers; emptying them first keeps pending text from
  // being printed twice.
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // act runs in the child's memory, so variables it sets stay unchanged in the test. Only its
    // answer and outside effects such as a lock get through.
    const char done = act() ? 'y' : 'n';
    (void)!::write(ready[1], &done, 1);
    // Polls without waiting, so again repeats with no pause until the release byte is there.
    // Without again the child simply sleeps in the read below.
    pollfd released{release_[0], POLLIN, 0};
    while (again && ::poll(&released, 1, 0) == 0) again();
    char c;
    (void)!::read(release_[0], &c, 1);
    ::_exit(0);
  }
  char done = 0;
  // The pid is tested first: after a failed fork nobody would write, and the read would block on a
  // pipe whose write end is still open here.
  ok_ = pid_ > 0 && ::read(ready[0], &done, 1) == 1 && done == 'y';
  ::close(ready[0]);
  ::close(ready[1]);
}

HeldChild::~HeldChild() {
  // The byte has to go out before the wait, or both sides would wait for each other. The check
  // also matters because waitpid with -1 would collect just any child.
  if (pid_ > 0) {
    (void)!::write(release_[1], "x", 1);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : release_)
    if (fd >= 0) ::close(fd);
}
