// Signer: a private key file read, and a signature line appended to data.
#include "engine/core/bases/writer/signing.h"

#include <stdexcept>

#include "engine/core/signer/signer.h"

namespace basebuild {

Signer::Signer(const std::string& key_path) : key_(std::make_unique<zumsign::PrivateKey>()) {
  const Bytes text = read_file(key_path);
  if (!zumsign::ParsePrivateKey(std::string(text.begin(), text.end()), key_.get())) {
    throw std::runtime_error("not a private key file: " + key_path);
  }
}

// Defined here, where zumsign::PrivateKey is a complete type: the header only declares it, and
// unique_ptr cannot delete an incomplete type.
Signer::~Signer() = default;

Bytes Signer::sign(const Bytes& data) const {
  std::string signed_data(data.begin(), data.end());
  if (!zumsign::AppendSignature(&signed_data, *key_)) throw std::runtime_error("cannot sign the data");
  return Bytes(signed_data.begin(), signed_data.end());
}

void Signer::write_signed(const std::string& path, const Bytes& data) const {
  try {
    // Signing finishes before write_file is called, so a failed signature leaves the file at the
    // path as it was. The handler adds the path to std::runtime_error; other exception types pass
    // unchanged.
    write_file(path, sign(data));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + " (" + path + ")");
  }
}

}  // namespace basebuild
