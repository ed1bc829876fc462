// The MIME structure parser over arbitrary message text, with a part budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "gateway/mime/mime_parser.h"

namespace {

// Touches every argument so the sanitizers see each event's data.
class Sink : public CBasicMailParser {
 public:
  void BeginMessage() override {}
  void FinishMessage() override {}
  void HeaderLine(const std::string& line) override { total_ += line.size(); }
  void BeginBody(MimeParameters& parameters) override {
    for (const auto& [key, value] : parameters) total_ += key.size() + value.size();
  }
  void BodyLine(const std::string& line) override { total_ += line.size(); }
  void EndMessage(const std::string& line, int part_kind, bool malformed) override {
    total_ += line.size() + static_cast<size_t>(part_kind) + malformed;
    if (part_kind == kMimeNestedHead) ++depth_;
    ++parts_;
  }
  size_t parts() const { return parts_; }
  // Every end of nested parts follows a nested head of its own.
  void EndNested() override {
    if (depth_ == 0) std::abort();
    --depth_;
  }
  void SetBoundary(const std::string& boundary) override { total_ += boundary.size(); }
  void SetMessageId(const std::string& value) override { total_ += value.size(); }

 private:
  size_t total_ = 0;
  size_t depth_ = 0;
  size_t parts_ = 0;
};

}  // namespace

// The first byte, when it is a digit, is the part budget (0 to 9): the rest
// of a message beyond it is one part, and no parse ends more than three parts
// past it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MimePartBudget budget;
  if (size > 0 && data[0] >= '0' && data[0] <= '9') {
    budget.left = static_cast<size_t>(data[0] - '0');
    ++data;
    --size;
  }
  const size_t limit = budget.left;
  std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
  Sink sink;
  ParseMimeMessage(sink, input, budget);
  if (sink.parts() > limit + 3) std::abort();
  return 0;
}
