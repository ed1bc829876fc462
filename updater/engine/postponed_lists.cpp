// Postponed entries: what this run offers for loading on request.
#include "updater/engine/updater.h"

void Updater::ManagePostponedLists(const STRING&, const STRING&, const STRING&, UpdaterListsData& runLists,
                                   std::vector<UpdateInfo::FileInfo>&, TuneProductInfo& tune,
                                   std::vector<DifferenceInfo>&, const UpdateInfo&) {
  // Loading requested entries is not built yet: the entries this run offers
  // become the available ones, and requests stay for a later run.
  UpdaterListsData& lists = Mirror() && RetranslationLists != nullptr ? *RetranslationLists->Get() : runLists;
  lists.AvailableEntries = tune.UploadList;
}
