// JournalInterface: where the update engine and the file transactions publish
// the named "UPD_" events of a run (names, keys and error codes in
// journal_events.h). No operation returns anything the engine tests.
#pragma once

#include "updater/model/string.h"

class JournalInterface {
 public:
  explicit JournalInterface(const STRING& productId = STRING()) : productId_(productId) {}
  JournalInterface(const JournalInterface&) = delete;
  JournalInterface& operator=(const JournalInterface&) = delete;
  virtual ~JournalInterface() = default;

  // An event without parameters.
  virtual void PublishEvent(const STRING& event) = 0;
  // The three "Done" events with their "Result".
  virtual void PublishResult(const STRING& event, const STRING& key, bool value) = 0;
  virtual void PublishString(const STRING& event, const STRING& key, const STRING& value) = 0;
  // Never called by the engine; kept for the front end's use.
  virtual void PublishStrings(const STRING& event, const STRING& key1, const STRING& value1, const STRING& key2,
                              const STRING& value2) = 0;
  virtual void PublishInt(const STRING& event, const STRING& key, int value) = 0;
  // "UPD_Error" with its "Body" code and the one object it is about.
  virtual void PublishIntString(const STRING& event, const STRING& key1, int value1, const STRING& key2,
                                const STRING& value2) = 0;

  const STRING& ProductId() const { return productId_; }

 private:
  STRING productId_;
};
