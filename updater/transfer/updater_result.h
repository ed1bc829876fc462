// UpdaterResult: the result of every update run and of most of its steps. A
// step passes a failing result upwards unchanged, so a run's result names its
// first cause; the front end turns it into the exit code.
#pragma once

enum UpdaterResult : int {
  kUpdaterOk = 0,                      // the run or step did its work
  kUpdaterNoProductId = 2,             // the Updater was given no product id
  kUpdaterSetDoesNotLoad = 3,          // the new set of the bases does not load with the engine: not installed
  kUpdaterBadDescription = 4,          // an update description is refused (it does not parse, lists a file
                                       // twice, differs from the installed set of its date, is
                                       // another product's or lists none of its files)
  kUpdaterFileNotOnServer = 6,         // a file is not on the server
  kUpdaterNetworkSetupFailed = 8,      // the network module cannot be set up
  kUpdaterNothingToUpdate = 10,        // the new description brings nothing to do
  kUpdaterNotAllowed = 11,             // patches not allowed; or no primary description to roll back to
  kUpdaterFacilityFailed = 15,         // a facility cannot be built or loaded; components cannot be stopped
  kUpdaterBadSignature = 17,           // a file's signature or size is not the one its description gives
  kUpdaterLocalFileFailed = 18,        // a local file-system operation failed (a full disk too), or a
                                       // transaction crashed
  kUpdaterCancelled = 19,              // the user cancelled, or a restart patch was not allowed
  kUpdaterCurrentIsNewer = 20,         // the current description is newer than the downloaded one
  kUpdaterNoReserveDescription = 21,   // the reserve copy of the primary description is missing
  kUpdaterReserveDescriptionBad = 22,  // a reserve or secondary description cannot be parsed or attached
  kUpdaterReserveNotOlder = 23,        // the reserve description is not older than the current one
  kUpdaterReservedFilesBad = 24,       // reserved files missing, unlistable or not matching
  kUpdaterRollbackCrashed = 25,        // the rollback's transaction crashed
  kUpdaterRollbackFailed = 26,         // the rollback's transaction failed and was undone
  kUpdaterFacilityMissing = 27,        // journal, verifier or callbacks missing; sites unreadable
  kUpdaterDownloadFailed = 28,         // downloading failed after the last attempt
  kUpdaterNotImplemented = 31,         // a factory operation of the base class was called
  // Failures of a source that no step of this engine returns; the runs still
  // count them as source failures, and the front end maps them.
  kUpdaterSourceFailure5 = 5,
  kUpdaterSourceFailure7 = 7,
  kUpdaterSourceFailure9 = 9,
  kUpdaterSourceFailure30 = 30,
};

// Source failures that the update and mirror runs treat alike; only
// kUpdaterFileNotOnServer and kUpdaterDownloadFailed are returned by a step.
// They are the only failures another attempt (later, or at another site)
// may mend: every other failure ends the run at once.
inline constexpr bool IsSourceFailure(int result) {
  return result == kUpdaterSourceFailure5 || result == kUpdaterFileNotOnServer || result == kUpdaterSourceFailure7 ||
         result == kUpdaterSourceFailure9 || result == kUpdaterDownloadFailed || result == kUpdaterSourceFailure30;
}
