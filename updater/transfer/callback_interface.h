// CallbackInterface: the front end's side of the updater, as the update engine
// and the network module call it: messages, questions and download progress.
// Byte-count progress passes a filter in this base class that turns it into
// percent of the expected total; the front end does not override the filter.
#pragma once

#include "updater/transfer/message.h"

// Questions asked through OnRequest; the answer's meaning depends on the code.
enum RequestCode : int {
  kRequestStartUpdate = 160,
  kRequestUpdatedPressKey = 161,
  kRequestRetryReserveWrite = 162,
  kRequestRestartSystem = 163,
  kRequestRollbackKinds = 164,
  kRequestContinueDownload = 166,
  kRequestDialupWait = 167,
  kRequestDialupDropped = 168,
  kRequestCancelOperation = 169,
  kRequestComponentStopped = 170,
  kRequestComponentRestarted = 171,
  kRequestApplyRestartPatch = 173,
};

// Answers to kRequestContinueDownload.
enum DownloadAnswer : int {
  kDownloadGoOn = 0,
  kDownloadCancel = 1,
  kDownloadPause = 3,
  kDownloadResume = 4,
};

class CallbackInterface {
 public:
  CallbackInterface() = default;
  CallbackInterface(const CallbackInterface&) = delete;
  CallbackInterface& operator=(const CallbackInterface&) = delete;
  virtual ~CallbackInterface() = default;

  virtual void OnMessage(Message* message) = 0;
  virtual int OnRequest(int request) = 0;
  // A progress message (type kMessageProgress) carries the bytes received
  // since the last one; it reaches OnMessage as percent of the total with the
  // text "total/received", and is dropped while progress is switched off.
  // Other messages go to OnMessage unchanged.
  virtual void OnProgress(Message* message);

  // The download of the listed files sets the total and switches progress on
  // while it fetches them.
  void StartProgress(unsigned long total) {
    expected_ = total;
    received_ = 0;
    progress_on_ = true;
  }
  void StopProgress() { progress_on_ = false; }

 private:
  unsigned long expected_ = 0;
  unsigned long received_ = 0;
  bool progress_on_ = false;
};
