// MessageCode: the stages and stage results the update engine and the file
// transactions report in Message records; the front end owns their texts.
#pragma once

enum MessageCode : int {
  kMsgCheckReservedFiles = 6,
  kMsgCheckReservedDescription = 7,
  kMsgCheckDescriptionSignature = 8,
  kMsgClearReserveFolder = 9,
  kMsgCompareDescriptions = 10,
  kMsgFetchListedFiles = 11,
  kMsgDownloadDescription = 13,
  kMsgDownloadFile = 14,
  kMsgGetProductConfiguration = 15,
  kMsgGetUpdaterConfiguration = 16,
  kMsgParseDescription = 18,
  kMsgReadReservedDescription = 19,
  kMsgReplaceFiles = 21,
  kMsgRestartSystemNow = 23,
  kMsgDelaySystemRestart = 24,
  kMsgSaveLists = 26,
  kMsgWaitUserAnswer = 29,
  kMsgStopComponents = 30,
  kMsgRestartComponents = 31,
  kMsgInitNetwork = 34,
  kMsgLockFolder = 36,
  kMsgUnlockFolder = 37,
  kMsgWaitDialup = 38,
  kMsgDelayOperation = 39,
  kMsgExiting = 40,
  // Stage results (messages of type kMessageStageEnd).
  kMsgCurrentIsNewer = 42,
  kMsgNothingToUpdate = 44,
  kMsgFileOperationFailed = 45,
  kMsgLocalFileSystemFailed = 46,
  kMsgIntegrityBroken = 47,
  kMsgCannotRollBack = 49,
  kMsgCannotRollBackToNewer = 50,
  kMsgReservedFilesInconsistent = 51,
  kMsgConfigurationRequestFailed = 52,
  kMsgInternalError = 56,
  kMsgNetworkModuleError = 57,
  kMsgWrongSignature = 58,
  kMsgInvalidDescription = 59,
  kMsgDownloadFailure = 60,
  kMsgCancelled = 61,
  kMsgDone = 62,
};

// Progress messages of a wait carry the percent of the time waited; a wait
// that ran to its end reports this last.
inline constexpr int kProgressComplete = 100;
