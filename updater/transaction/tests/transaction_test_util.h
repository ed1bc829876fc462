// Test helpers of the file transactions: a recording journal, callbacks with
// scripted answers, and a real product tree with new versions, a difference
// and a reserve folder.
#pragma once

#include <sys/types.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "updater/model/tests/recording_log.h"
#include "updater/model/update_info.h"
#include "updater/transfer/callback_interface.h"
#include "updater/transaction/file_transaction.h"
#include "updater/transaction/journal_interface.h"

// Every event as one line: "event key=value[ key2=value2]".
class RecordingJournal : public JournalInterface {
 public:
  void PublishEvent(const STRING& event) override { events.push_back(event); }
  void PublishResult(const STRING& event, const STRING& key, bool value) override {
    events.push_back(event + " " + key + "=" + (value ? "true" : "false"));
  }
  void PublishString(const STRING& event, const STRING& key, const STRING& value) override {
    events.push_back(event + " " + key + "=" + value);
  }
  void PublishStrings(const STRING& event, const STRING& key1, const STRING& value1, const STRING& key2,
                      const STRING& value2) override {
    events.push_back(event + " " + key1 + "=" + value1 + " " + key2 + "=" + value2);
  }
  void PublishInt(const STRING& event, const STRING& key, int value) override {
    events.push_back(event + " " + key + "=" + std::to_string(value));
  }
  void PublishIntString(const STRING& event, const STRING& key1, int value1, const STRING& key2,
                        const STRING& value2) override {
    events.push_back(event + " " + key1 + "=" + std::to_string(value1) + " " + key2 + "=" + value2);
  }
  int Count(const std::string& line) const;

  std::vector<std::string> events;
};

// Answers request 162 from a script (then with `reserveAnswer`), any other
// with 0; keeps every message as "type:code".
class ScriptedCallbacks : public CallbackInterface {
 public:
  void OnMessage(Message* message) override {
    messages.push_back(std::to_string(message->GetType()) + ":" + std::to_string(message->GetCode()));
  }
  int OnRequest(int request) override;

  std::deque<int> reserveScript;
  int reserveAnswer = 6;  // the console's "no"
  std::vector<int> requests;
  std::vector<std::string> messages;
};

struct FileState {
  std::string content;
  mode_t mode = 0;
  bool operator==(const FileState& other) const = default;
};
using TreeSnapshot = std::map<std::string, FileState>;  // relative path -> state; folders end with "/"

// Every file and folder below root (which ends with "/").
TreeSnapshot Snapshot(const std::string& root);
// Lines that tell two snapshots apart, for failure messages.
std::string DescribeDifference(const TreeSnapshot& before, const TreeSnapshot& after);

// The product tree of the tests, below root:
//   product/bin/engine (0755)  replaced by download/bin/engine
//   product/lib/old.so         removed
//   product/bases/             gets new/d.avc from download/bases/new/d.avc
//   product/data/c.avc         transformed with download/data/c.avc.vcdiff
// and reserve/ for the reserve copies (mirroring absolute paths, as the
// update run lays them out).
class ProductTree {
 public:
  explicit ProductTree(const std::string& root);

  // Writes every file; the new c.avc is signed with the test key.
  void Build();
  // Fills transformEntry from the signed new c.avc that Build wrote, with
  // sign as its signature. The difference's signature is diff_sign, or
  // signtool's when none is given (a worker that runs as another user may
  // not reach signtool).
  void LoadEntry(const std::string& sign, std::string diff_sign = {});
  // Adds the five operations (the transform brings its replace).
  void AddAll(FileTransaction& transaction);

  std::string Product(const std::string& relative = "") const { return root_ + "product/" + relative; }
  std::string Download(const std::string& relative = "") const { return root_ + "download/" + relative; }
  // The reserve folder of a product folder.
  std::string ReserveOf(const std::string& folder) const { return root_ + "reserve/" + folder.substr(1); }
  const std::string& root() const { return root_; }

  UpdateInfo::FileInfo transformEntry;  // FileSize and FileSign of the new c.avc, one Difference
  std::string oldEngine = "engine version 1\n";
  std::string newEngine = "engine version 2, longer\n";
  std::string oldLibrary = "old library\n";
  std::string newBase = "base d\n";
  std::string oldC;
  std::string newC;

 private:
  std::string root_;
};

// Path of the running test binary, to run one of its tests again as
// another user or in another mount namespace.
std::string SelfPath();
