// RequestAnswer: the answers the asking step of the update engine tells apart
// for each RequestCode (callback_interface.h); any other value takes the
// step's "otherwise" path.
#pragma once

enum RequestAnswer : int {
  kAnswerCancel = 1,          // kRequestDialupWait, kRequestCancelOperation, kRequestComponentStopped/Restarted: cancel
  kAnswerRetry = 2,           // kRequestRetryReserveWrite: retry the write
  kAnswerDialupWaitFor = 3,   // kRequestDialupDropped: yes, wait for the connection
  kAnswerDialupBack = 4,      // kRequestDialupWait: the connection is back
  kAnswerGoOn = 5,            // kRequestStartUpdate: go on with the update
  kAnswerGiveUp = 6,          // kRequestStartUpdate, kRequestRetryReserveWrite: give up
  kAnswerRestartNow = 7,      // kRequestRestartSystem, kRequestApplyRestartPatch
  kAnswerRestartLater = 8,    // kRequestRestartSystem, kRequestApplyRestartPatch: not now
  kAnswerRollbackCode = 9,    // kRequestRollbackKinds: code files only
  kAnswerRollbackBases = 10,  // kRequestRollbackKinds: bases only
  kAnswerComponentDone = 12,  // kRequestComponentStopped/Restarted: done
};
