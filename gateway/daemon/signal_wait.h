#pragma once
// The daemon's signals: SIGINT, SIGQUIT, SIGTERM and SIGHUP are blocked in
// every thread and taken only by the main thread's SignalWait between two
// passes of the control loop. No asynchronous handler exists.
#include <signal.h>

class CSmtpInterceptorComponent;

sigset_t MakeSignalSet();

// The component SignalWait acts on; null while there is none.
void SetTopComponent(CSmtpInterceptorComponent* component);

// Waits up to 3 seconds for one of the signals: SIGHUP reloads, SIGINT,
// SIGQUIT and SIGTERM request a stop with code 0.
void SignalWait();
