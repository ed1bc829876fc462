// libFuzzer target: the signature lines that end a signed data file, checked
// against the built-in key from a whole buffer and from a stream read in
// pieces of every size. The first input byte picks the piece size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/sign/check_file_sign.h"
#include "engine/core/sign/sign_check.h"
#include "engine/core/sign/sign_codes.h"

namespace {

struct Pieces {
  const uint8_t* data;
  size_t left;
};

int64_t ReadPiece(void* handle, void* buffer, size_t size) {
  auto* pieces = static_cast<Pieces*>(handle);
  const size_t n = std::min(size, pieces->left);
  std::copy(pieces->data, pieces->data + n, static_cast<uint8_t*>(buffer));
  pieces->data += n;
  pieces->left -= n;
  return static_cast<int64_t>(n);
}

void CheckSignedLength(size_t signed_length, size_t size) {
  if (signed_length > size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = zumsign::kSignMinWorkBuffer + data[0] * 4;
  ++data;
  --size;

  const uint8_t* lines[zumsign::kSignMaxLines];
  size_t count = zumsign::kSignMaxLines;
  size_t signed_length = 0;
  zumsign::sign_find_lines(data, static_cast<int64_t>(size), lines, &count, &signed_length, size % 2 == 0);
  if (count > zumsign::kSignMaxLines) std::abort();
  CheckSignedLength(signed_length, size);

  signed_length = 0;
  zumsign::sign_check_buffer(data, size, &signed_length, true, nullptr, 0, false);
  CheckSignedLength(signed_length, size);

  std::vector<uint8_t> buffer(piece);
  Pieces pieces{data, size};
  signed_length = 0;
  zumsign::sign_check_stream(ReadPiece, &pieces, buffer.data(), buffer.size(), &signed_length, true, nullptr, 0, false);
  CheckSignedLength(signed_length, size);

  size_t whole_signed = 0;
  CheckBufferSign(std::string(reinterpret_cast<const char*>(data), size), &whole_signed);
  CheckSignedLength(whole_signed, size);
  return 0;
}
