// The progress filter of CallbackInterface.
#include "updater/transfer/callback_interface.h"

#include <cstdio>

void CallbackInterface::OnProgress(Message* message) {
  if (message->GetType() != kMessageProgress) {
    OnMessage(message);
    return;
  }
  if (!progress_on_) return;
  received_ += static_cast<unsigned long>(message->GetCode());
  // A total of zero makes the step zero; such a download is reported
  // as complete rather than dividing by zero.
  const float step = static_cast<float>(expected_) / 100.0f;
  const int percent = step > 0.0f ? static_cast<int>(static_cast<float>(received_) / step) : 100;
  char text[50];
  const int length =
      std::snprintf(text, sizeof text, "%ld/%ld", static_cast<long>(expected_), static_cast<long>(received_));
  if (length < 0 || length >= static_cast<int>(sizeof text)) return;
  Message filtered(kMessageProgress, percent, text);
  OnMessage(&filtered);
}
