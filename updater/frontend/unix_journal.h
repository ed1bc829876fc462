// Unix_Journal: the engine's journal events as readable report-log lines;
// error events become fixed texts looked up by their code.
#pragma once

#include "updater/model/log.h"
#include "updater/transaction/journal_interface.h"

class Unix_Journal : public JournalInterface {
 public:
  Unix_Journal(const STRING& productId, Log* log) : JournalInterface(productId), log_(log) {}

  void PublishEvent(const STRING& event) override;
  void PublishResult(const STRING& event, const STRING& key, bool value) override;
  void PublishString(const STRING& event, const STRING& key, const STRING& value) override;
  void PublishStrings(const STRING& event, const STRING& key1, const STRING& value1, const STRING& key2,
                      const STRING& value2) override;
  void PublishInt(const STRING& event, const STRING& key, int value) override;
  void PublishIntString(const STRING& event, const STRING& key1, int value1, const STRING& key2,
                        const STRING& value2) override;

 private:
  Log* log_;  // not owned; null writes nothing
};
