#pragma once
// The two exceptions that carry a process exit code from the start-up, reload
// and manager-start steps to the process entry.
#include <string>
#include <utility>

class EProgramExit {
 public:
  EProgramExit(int exit_code, std::string text) : code(exit_code), message(std::move(text)) {}
  virtual ~EProgramExit() = default;

  int code;
  std::string message;
};

// A manager thread could not be started (always exit code 30).
class ECriticalExit : public EProgramExit {
 public:
  using EProgramExit::EProgramExit;
};
