// An Updater over in-memory facilities, a product with a bases folder, and
// update sites made with sitebuild and served by nginx on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/updater_transfer/peers.h"
#include "tests/updater_transfer/servers.h"
#include "updater/engine/updater.h"

struct EngineRecord {
  std::vector<std::string> events;
  std::vector<std::string> messages;
  int saves = 0;
  // Called for every message, after it is recorded.
  std::function<void(int type, int code)> onMessage;
};

// The facilities a front end would give, with their records kept by the
// test so that they outlive the Updater.
class TestUpdater : public Updater {
 public:
  TestUpdater(const UpdaterSettingsData& settings, const ProductConfigurationData& product, UpdaterListsData* lists,
              EngineRecord* record, Log* log = nullptr);
  CallbackInterface* CreateCallbacks() override;
  JournalInterface* CreateJournal() override;
  SignatureVerifier* CreateSignatureVerifier() override { return new SignatureVerifier(); }
  int GetProductConfiguration() override;
  int GetUpdaterConfiguration() override;
  int GetUpdaterLists() override;
  // Every patch applies; the journal record names it.
  bool ApplyPatch(const UpdateInfo::FileInfo& patch) override;

 private:
  UpdaterSettingsData settings_;
  ProductConfigurationData product_;
  UpdaterListsData* lists_;
  EngineRecord* record_;
};

// Every file below dir (relative path -> content); empty when dir is missing.
std::map<std::string, std::string> FileTree(const std::string& dir);

// How often what stands in text.
size_t Occurrences(const std::string& text, const std::string& what);

// A child process of the test that runs act, then lives until destroyed,
// doing `again` over and over meanwhile when one is given. It stands for
// another run, or another user, holding something (a flock, a pid) while
// the test goes on.
class HeldChild {
 public:
  explicit HeldChild(const std::function<bool()>& act, const std::function<void()>& again = nullptr);
  ~HeldChild();
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;
  // act returned true.
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool ok_ = false;
};

class SiteFixture {
 public:
  SiteFixture();
  // Writes the product files of one version into files/vN/ and builds the
  // site site/vN from them (with differences against the site of `previous`
  // when it is not 0). Each version's description is one minute later,
  // unless `date` names the date of all.
  void MakeVersion(int version, const std::map<std::string, std::string>& files, int previous = 0,
                   const std::string& extraProductJson = "");
  // The same with the product file's body given whole (without braces):
  // every file of `files` is written, the body says which entries exist.
  void MakeVersionFromJson(int version, const std::map<std::string, std::string>& files, const std::string& body,
                           int previous = 0);
  // Serves site/vN (a fresh nginx each time).
  void Serve(int version);
  std::string SitePath(int version, const std::string& relative = "") const;
  std::string Bases() const { return folder_.path() + "/bases/"; }
  // Runs one update; the lists persist between runs like the lists file.
  int RunUpdate(EngineRecord* record = nullptr);
  int RunRollback(EngineRecord* record = nullptr);
  std::map<std::string, std::string> BaseFiles() const;  // name -> content, without updcfg.xml

  UpdaterSettingsData settings;
  ProductConfigurationData product;
  UpdaterListsData lists;
  Log* log = nullptr;  // the runs' report log, when a test reads it
  std::string date;    // "DDMMYYYY HHMM[SS]" of the sites built, when not empty
  PeerFolder folder_;
  std::unique_ptr<NginxServer> nginx_;
};
