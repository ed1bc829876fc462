// The journal's vocabulary: every event name and key the update engine and
// the file transactions publish, and the error codes carried in "Body".
#pragma once

// Events.
inline constexpr const char* kEventUpdateStarted = "UPD_UpdateStarted";            // PublishEvent
inline constexpr const char* kEventUpdateDone = "UPD_UpdateDone";                  // PublishResult, "Result"
inline constexpr const char* kEventRollbackStart = "UPD_RollbackStart";            // PublishEvent
inline constexpr const char* kEventRollbackDone = "UPD_RollbackDone";              // PublishResult, "Result"
inline constexpr const char* kEventRetranslationStart = "UPD_RetranslationStart";  // PublishEvent
inline constexpr const char* kEventRetranslationDone = "UPD_RetranslationDone";    // PublishResult, "Result"
inline constexpr const char* kEventNothingToUpdate = "UPD_NothingToUpdate";        // PublishEvent
inline constexpr const char* kEventUpdateSource = "UPD_UpdateSource";              // PublishString, "Srv"
inline constexpr const char* kEventUpdateVersion = "UPD_UpdateVersion";            // PublishInt, "Ver"
inline constexpr const char* kEventDownloading = "UPD_Downloading";                // PublishString, "Filename"
inline constexpr const char* kEventFileCopied = "UPD_FileCopied";                  // PublishString, "Filename"
inline constexpr const char* kEventFileRemoved = "UPD_FileRemoved";                // PublishString, "Filename"
inline constexpr const char* kEventFileReplaced = "UPD_FileReplaced";              // PublishString, "Filename"
inline constexpr const char* kEventFileAdded = "UPD_FileAdded";                    // PublishString, "Filename"
inline constexpr const char* kEventFileTransformed = "UPD_FileTransformed";        // PublishString, "Filename"
inline constexpr const char* kEventFileRolledBack = "UPD_FileRolledBack";          // PublishString, "Filename"
// A component failed and every operation of it was undone; "Name" is its
// description (the primary one for the files without a part).
inline constexpr const char* kEventComponentRolledBack = "UPD_ComponentRolledBack";  // PublishString, "Name"
inline constexpr const char* kEventStopComponent = "UPD_StopComponent";              // PublishString, "Code"
inline constexpr const char* kEventRestartComponent = "UPD_RestartComponent";        // PublishString, "Code"
inline constexpr const char* kEventRebootOS = "UPD_RebootOS";                        // PublishEvent
inline constexpr const char* kEventRebootDelayed = "UPD_RebootDelayed";              // PublishEvent
// PublishInt with "Body", or PublishIntString with "Body" and one of
// "Name", "DirName", "Filename" or "UpdateInfoEntry".
inline constexpr const char* kEventError = "UPD_Error";

// Keys.
inline constexpr const char* kKeyResult = "Result";
inline constexpr const char* kKeySource = "Srv";
inline constexpr const char* kKeyVersion = "Ver";
inline constexpr const char* kKeyFilename = "Filename";
inline constexpr const char* kKeyCode = "Code";
inline constexpr const char* kKeyBody = "Body";
inline constexpr const char* kKeyName = "Name";
inline constexpr const char* kKeyDirName = "DirName";
inline constexpr const char* kKeyUpdateInfoEntry = "UpdateInfoEntry";

// Codes carried in "Body" of "UPD_Error".
enum JournalErrorCode : int {
  kJournalDownloadFailed = 103,          // a file cannot be downloaded
  kJournalTimeoutNotSet = 104,           // the network time-out cannot be set
  kJournalProxyNotSet = 105,             // the proxy cannot be set
  kJournalDownloadListsFailed = 106,     // the download lists cannot be built
  kJournalReserveFolderFailed = 108,     // the reserve folder cannot be created or cleared
  kJournalFolderFailed = 109,            // a folder cannot be created or cleared ("Name" names it)
  kJournalListedFilesFailed = 112,       // downloading the listed files failed
  kJournalNoProductConfiguration = 113,  // update run
  kJournalReservedFilesUnlisted = 114,   // the reserved files cannot be listed
  kJournalSitesUnreadable = 115,         // the site information cannot be read
  kJournalNoSettingsOrLists = 116,       // the updater configuration or the lists cannot be obtained
  kJournalNetworkInitFailed = 117,       // the network module cannot be initialised
  kJournalRollbackNoProductConfiguration = 118,
  kJournalRollbackNoSettings = 119,
  kJournalCurrentDescriptionBad = 122,   // the current description that goes with a rollback does not parse
  kJournalReservedDescriptionBad = 123,  // the reserved description does not parse
  kJournalProxyCredentialsNotSet = 124,
  kJournalReservedDescriptionMissing = 131,
  kJournalReservedFilesMismatch = 133,
  kJournalDescriptionNotNewer = 134,
  kJournalComponentsNotStopped = 135,
  kJournalCancelled = 136,  // carries "Body" only
  kJournalDescriptionUnparsable = 137,
  kJournalDescriptionSame = 138,     // information, not an error
  kJournalProductWriteFailed = 139,  // writing to the product folder failed
  kJournalReserveWriteFailed = 140,  // writing to the reserve folder failed
  kJournalWrongSignature = 141,
  kJournalReservedDescriptionSignature = 142,
  kJournalSourceLocked = 143,
  kJournalFileNotOnServer = 144,  // with "Filename"
  kJournalWrongSize = 145,
  kJournalTimedOut = 146,
  kJournalDialupNotRestored = 147,
  kJournalComponentNotRestarted = 149,
  kJournalRemoveFailed = 150,  // with "Filename", or "UpdateInfoEntry" from the postponed lists
  kJournalReplaceFailed = 151,
  kJournalAddFailed = 152,
  kJournalTransformFailed = 153,
};
