// A Log for tests that keeps every formatted line with its unit and level.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "updater/model/log.h"

struct LoggedLine {
  std::string unit;
  int level;
  std::string text;
};

class RecordingLog : public Log {
 public:
  RecordingLog() : Log(0, nullptr, false) {}

  void Write(const char* unit, int level, const char* format, ...) override {
    // Whole, however long: a path a line names may be longer than a page.
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    lines.push_back({unit != nullptr ? unit : "", level, text});
  }
  void SetLevel(int) override {}
  int SetLogFile(const char*) override { return 1; }

  // Every text joined by newlines, for matching with HasSubstr.
  std::string All() const {
    std::string all;
    for (const auto& line : lines) all += line.text + "\n";
    return all;
  }
  bool Contains(const std::string& text) const {
    for (const auto& line : lines) {
      if (line.text == text) return true;
    }
    return false;
  }

  std::vector<LoggedLine> lines;
};
