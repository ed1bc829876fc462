// UpdaterLists: the facility that keeps the lists of the last update or
// mirror run; the front end implements it over its lists file.
#pragma once

#include "updater/model/log.h"
#include "updater/model/string.h"
#include "updater/model/update_info.h"
#include "updater/transfer/updater_lists_data.h"

class UpdaterLists {
 public:
  UpdaterLists(const STRING& productId, const STRING& productVersion, const STRING& engineName, Log* log,
               bool retranslation)
      : productId_(productId),
        productVersion_(productVersion),
        engineName_(engineName),
        log_(log),
        retranslation_(retranslation) {}
  UpdaterLists(const UpdaterLists&) = delete;
  UpdaterLists& operator=(const UpdaterLists&) = delete;
  virtual ~UpdaterLists() = default;

  // Records the description and the change lists the engine filled in the
  // record; false when they cannot be stored.
  virtual bool Save(const UpdateInfo& info) = 0;
  // The same record on every call, loaded on the first.
  virtual UpdaterListsData* Get() = 0;
  // The file Save replaces, so that a run can journal it with the files it
  // switches; empty when the lists are kept elsewhere.
  virtual STRING StoragePath() const { return STRING(); }

  bool IsRetranslation() const { return retranslation_; }

 protected:
  STRING productId_;
  STRING productVersion_;
  STRING engineName_;
  Log* log_;
  bool retranslation_;  // true: the lists of mirror runs
};
