// MyCallbacks: the console side of the engine's callbacks. Stage texts go to
// standard output; every question is answered from a fixed table of default
// answers, so the updater runs unattended. Once SIGTERM or SIGINT asked the
// program to end, or the run's deadline has passed, the questions that can
// cancel are answered "cancel".
#pragma once

#include "updater/transfer/callback_interface.h"

class MyCallbacks : public CallbackInterface {
 public:
  void OnMessage(Message* message) override;
  int OnRequest(int request) override;
};

// The text of a stage message (code, and the message's own text after a
// blank) on standard output; unknown codes on standard error.
int ShowMessage(const Message* message);
// The answer to a request, from the default-answer table.
int HandleRequest(int request);
// The run's deadline counts from the program's start, over every product
// it updates: StartRunClock at the start, then RunDeadline of the product's
// configuration, seconds after that start. A deadline set before the clock
// was started counts from then.
void StartRunClock();
void SetRunDeadline(int seconds);
// True once the run's deadline has passed (the first call that finds it so
// says so in the report).
bool RunDeadlinePassed();
