// The test base builder's signed files and set lists.
#include "engine/core/tests/support/base_builder.h"

#include "engine/core/bases/writer/signing.h"

namespace testbase {

// Turns text into bytes and writes them plain or signed; a set list takes the same signing path as
// other data.
void write_text(const std::string& path, const std::string& text) { write_file(path, Bytes(text.begin(), text.end())); }

void write_signed(const std::string& path, const Bytes& data) {
  // Static, so the first call builds the signer and later calls reuse it.
  static const basebuild::Signer signer(std::string(VESTRA_TEST_SIGN_KEY) + ".key");
  signer.write_signed(path, data);
}

void write_set_list(const std::string& folder, const std::vector<std::string>& files, int verdicts) {
  const std::string list = basebuild::set_list_text(files, verdicts);
  write_signed(folder + "/zeb.set", Bytes(list.begin(), list.end()));
}

}  // namespace testbase
