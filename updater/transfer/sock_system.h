// SockSystem: the process-wide count of socket-system initialisations that
// every stdSocket checks.
#pragma once

// Process-wide count of socket-system initialisations; the socket unit raises
// it while the program starts. A socket built while it is zero is unusable.
class SockSystem {
 public:
  static void Raise();
  static void Lower();
  static bool Ready();
};
