// Signing of built base files with a private key file ("signtool genkey"
// writes one): the data gets one signature line appended.
#pragma once

#include <memory>
#include <string>

#include "engine/core/bases/writer/base_writer.h"

namespace zumsign {
struct PrivateKey;
}

namespace basebuild {

class Signer {
 public:
  // Reads and parses the key file; throws std::runtime_error when it cannot.
  explicit Signer(const std::string& key_path);
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  Bytes sign(const Bytes& data) const;
  void write_signed(const std::string& path, const Bytes& data) const;

 private:
  std::unique_ptr<zumsign::PrivateKey> key_;
};

}  // namespace basebuild
