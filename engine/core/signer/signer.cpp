// The signing side: group parameters, key pairs and their records, and
// signature lines appended to data.
#include "engine/core/signer/signer.h"

#include <cstring>
#include <sstream>

#include "engine/core/sign/key_record.h"
#include "engine/core/sign/montgomery.h"
#include "engine/core/sign/sha1.h"
#include "engine/core/sign/sign_check.h"
#include "engine/core/sign/text_encoding.h"
#include "engine/core/signer/bignum.h"

namespace zumsign {
namespace {

using big::Num;

// Makes Schnorr-type signatures in a subgroup of prime order q modulo a prime p.
// GenerateGroupParams creates such a group and FormatGroupParams turns it into source text, while
// the key and signature functions work in the group that sign_group() returns. A key is a secret
// exponent x; PublicKeyRecord derives from it what a verifier needs, and KeyRecordText encodes
// that record. AppendSignature finds where the signed data ends and has SignatureLine hash it and
// build the line.
constexpr int kPrimeRounds = 40;
constexpr int kGroupBits = 512;
constexpr int kOrderBits = 144;
constexpr int kGroupDigits = kGroupBits / 16;
constexpr size_t kRecordParts = 3;

Num GroupModulus() { return Num(sign_group().modulus, sign_group().modulus + kGroupDigits); }
Num GroupOrder() { return Num(sign_group().order, sign_group().order + kOrderDigits); }
Num GroupGenerator() {  // B0 in Montgomery form
  return Num(sign_group().base_powers[0], sign_group().base_powers[0] + kGroupDigits);
}

// A random number in [1, q).
Num RandomBelowOrder(const Num& q) {
  // Draws again instead of reducing modulo q, which would favour small values. With the top bit of
  // q set, as GenerateGroupParams makes it, about half the draws or more pass.
  for (;;) {
    Num n = big::Random(kOrderBits, false);
    if (!big::IsZero(n) && big::Compare(n, q) < 0) return n;
  }
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Takes exactly 2n lowercase hex digits, high half first: "a3" gives 10 * 16 + 3 = 163. When a bad
// character turns up, the bytes before it have already been written to `out`.
bool FromHex(const std::string& text, uint8_t* out, size_t n) {
  if (text.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned value = 0;
    for (int k = 0; k < 2; ++k) {
      char c = text[2 * i + static_cast<size_t>(k)];
      unsigned v;
      if (c >= '0' && c <= '9')
        v = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v = static_cast<unsigned>(c - 'a' + 10);
      else
        return false;
      value = value * 16 + v;
    }
    out[i] = static_cast<uint8_t>(value);
  }
  return true;
}

void AppendDigits(std::ostringstream& out, const uint16_t* digits, int count) {
  out << "{";
  for (int i = 0; i < count; ++i) {
    if (i % 8 == 0) out << "\n    ";
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "0x%04x,", digits[i]);
    out << buffer << (i % 8 == 7 ? "" : " ");
  }
  out << "\n  }";
}

}  // namespace

bool GenerateGroupParams(GroupParams* out) {
  Num q;
  do {
    // The set top bit fixes the length at 144 bits, and the next line makes the candidate odd.
    q = big::Random(kOrderBits, true);
    q[0] |= 1;
  } while (!big::IsProbablePrime(q, kPrimeRounds));

  // Add keeps the digit count of its first operand, so q is widened first to leave room for 2q.
  Num q_wide = q;
  q_wide.resize(kGroupDigits, 0);
  Num p, cofactor;
  for (;;) {
    // p = 2qc + 1 with a 512-bit result.
    cofactor = big::Random(kGroupBits - kOrderBits - 1, true);
    cofactor.resize(kGroupDigits, 0);
    Num two_q = big::Add(q_wide, q_wide);
    p = big::Mul(two_q, cofactor, kGroupDigits);
    p[0] |= 1;  // 2qc is even, so this adds one
    // 2q has 145 bits and the cofactor 367, so the product has 511 or 512 bits; the shorter ones
    // are thrown away.
    if (big::BitLength(p) != kGroupBits) continue;
    if (big::IsProbablePrime(p, kPrimeRounds)) break;
  }
  big::MontContext mont(p);
  Num exponent = big::Add(cofactor, cofactor);  // (p - 1) / q
  Num g;
  for (;;) {
    // 510 bits keep h below p, whose bit 511 is set.
    Num h = big::Random(kGroupBits - 2, false);
    h.resize(kGroupDigits, 0);
    if (big::Compare(h, Num{2}) < 0) continue;
    // By Fermat's little theorem g^q = h^(p-1) = 1, so the order of g divides the prime q. Once g
    // = 1 is ruled out, the order is exactly q.
    g = mont.Pow(mont.ToMont(h), exponent);
    if (big::Compare(g, mont.One()) != 0) break;
  }

  std::memcpy(out->modulus, p.data(), sizeof(out->modulus));
  out->n_prime = mont.n_prime();
  Num base = g;
  // Row j * kOddPowers + m receives B_j^(2m+1): the base, its cube, its fifth power and so on,
  // each one the last times the square. All of them stay in Montgomery form, which is also how
  // GroupGenerator reads row 0.
  for (int j = 0; j < kBaseCount; ++j) {
    Num square = mont.Mul(base, base);
    Num power = base;
    for (int m = 0; m < kOddPowers; ++m) {
      std::memcpy(out->base_powers[j * kOddPowers + m], power.data(), sizeof(out->base_powers[0]));
      power = mont.Mul(power, square);
    }
    base = mont.Square(base, 24);
  }
  std::memcpy(out->order, q.data(), sizeof(out->order));
  return true;
}

std::string FormatGroupParams(const GroupParams& params) {
  std::ostringstream out;
  out << "// Group parameters of the data-file signatures, made by \"signtool genparams\".\n"
         "// The signing tool and the verifier must use the same values.\n\n";
  out << "constexpr uint16_t kModulus[32] = ";
  AppendDigits(out, params.modulus, 32);
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "0x%04x", params.n_prime);
  out << ";\n\nconstexpr uint16_t kNPrime = " << buffer << ";\n\n";
  out << "constexpr uint16_t kBasePowers[" << kBaseCount * kOddPowers << "][32] = {\n";
  for (const auto& power : params.base_powers) {
    out << "  ";
    AppendDigits(out, power, 32);
    out << ",\n";
  }
  out << "};\n\nconstexpr uint16_t kOrder[" << kOrderDigits << "] = ";
  AppendDigits(out, params.order, kOrderDigits);
  out << ";\n";
  return out.str();
}

bool ValidKeyIdentifier(const std::string& identifier) {
  if (identifier.size() < kKeyIdMin || identifier.size() > kKeyIdMax) return false;
  for (char c : identifier) {
    // The range test comes first because strchr would also match a zero character, at the end of
    // its list. Bytes from 0x80 up fail whether char is signed or not.
    if (c < 0x20 || c > 0x7E || std::strchr("<>&\"'\\", c) != nullptr) return false;
  }
  return true;
}

// Leaves `key` untouched when the identifier is refused.
bool GenerateKey(const std::string& identifier, PrivateKey* key) {
  if (!ValidKeyIdentifier(identifier)) return false;
  key->identifier = identifier;
  std::vector<uint8_t> x = big::ToBytes(RandomBelowOrder(GroupOrder()), kPrivateKeyBytes);
  std::memcpy(key->x.data(), x.data(), kPrivateKeyBytes);
  return true;
}

std::vector<uint8_t> PublicKeyRecord(const PrivateKey& key) {
  big::MontContext mont(GroupModulus());
  Num q = GroupOrder();
  Num x = big::FromBytes(key.x.data(), key.x.size(), kOrderDigits);
  // Y = g^-x, so that g^s * Y^r gives back the commitment g^k.
  Num y = mont.Pow(GroupGenerator(), big::Sub(q, x));
  size_t id_size = key.identifier.size();
  // The 12 header bytes hold the checksum (0 to 3), the length (4 and 5), the version (6) and the
  // identifier length (10), low byte first; the others stay zero. An identifier of 128 characters
  // gives 12 + 128 + 192 = 332 bytes, stored as 0x4C, 0x01.
  std::vector<uint8_t> record(12 + id_size + kRecordParts * kKeyPartSize, 0);
  std::memcpy(record.data() + 12, key.identifier.data(), id_size);
  for (size_t part = 0; part < kRecordParts; ++part) {
    std::vector<uint8_t> bytes = big::ToBytes(y, kKeyPartSize);
    std::memcpy(record.data() + 12 + id_size + part * kKeyPartSize, bytes.data(), kKeyPartSize);
    // The parts are Y, Y^(2^24) and Y^(2^48), still in Montgomery form, in step with the spacing
    // of the group's bases.
    y = mont.Square(y, 24);
  }
  auto length = static_cast<uint16_t>(record.size());
  record[4] = static_cast<uint8_t>(length);
  record[5] = static_cast<uint8_t>(length >> 8);
  record[6] = static_cast<uint8_t>(kKeyVersion);
  record[10] = static_cast<uint8_t>(key.identifier.size());
  // Has to come last: the sum is taken with all other fields set and its own four bytes still
  // zero.
  uint32_t sum = key_record_checksum(record.data(), record.size());
  for (int i = 0; i < 4; ++i) record[static_cast<size_t>(i)] = static_cast<uint8_t>(sum >> (8 * i));
  return record;
}

std::string KeyRecordText(const std::vector<uint8_t>& record) {
  std::string text(sign_text_encoded_size(record.size()), '\0');
  sign_text_encode(record.data(), record.size(), text.data(), text.size());
  return "0001" + text;
}

// The text holds x as plain hex, so it must be kept as secret as the key itself.
std::string FormatPrivateKey(const PrivateKey& key) {
  return "vestra-sign-private-key 1\nid " + key.identifier + "\nx " + Hex(key.x.data(), key.x.size()) + "\n";
}

// The first line must match exactly; later lines with an unknown start are skipped. If "id" or "x"
// comes twice, the last one counts, and `key` may be partly changed even when the result is false.
bool ParsePrivateKey(const std::string& text, PrivateKey* key) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "vestra-sign-private-key 1") return false;
  bool have_id = false, have_x = false;
  while (std::getline(in, line)) {
    if (line.rfind("id ", 0) == 0) {
      key->identifier = line.substr(3);
      have_id = ValidKeyIdentifier(key->identifier);
    } else if (line.rfind("x ", 0) == 0) {
      have_x = FromHex(line.substr(2), key->x.data(), key->x.size());
    }
  }
  return have_id && have_x;
}

bool AppendSignature(std::string* data, const PrivateKey& key) {
  if (data->empty()) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data->data());
  size_t count = kSignMaxLines;
  size_t signed_length = 0;
  sign_find_lines(bytes, static_cast<int64_t>(data->size()), nullptr, &count, &signed_length);
  if (count >= kSignMaxLines) return false;
  // SignatureLine has finished reading `bytes` before append runs, so it does not matter that
  // append may move the string's storage.
  data->append(SignatureLine(bytes, signed_length, key));
  return true;
}

std::string SignatureLine(const void* data, size_t signed_length, const PrivateKey& key) {
  Sha1State data_hash;
  sha1_buffer(&data_hash, data, signed_length);

  big::MontContext mont(GroupModulus());
  Num q = GroupOrder();
  // Each signature needs a fresh secret k. Two signatures with the same k would give x away,
  // because s1 - s2 = x * (r1 - r2) mod q.
  Num k = RandomBelowOrder(q);
  std::vector<uint8_t> commitment = big::ToBytes(mont.FromMont(mont.Pow(GroupGenerator(), k)), kMontBytes);

  // Padded with zeros, so the hash takes the same number of bytes for each identifier. The copy
  // relies on the length limit that ValidKeyIdentifier checks.
  uint8_t identifier[kKeyIdMax] = {};
  std::memcpy(identifier, key.identifier.data(), key.identifier.size());
  Sha1State hash;
  sha1_init(&hash);
  // The second hash starts from the words of the data hash instead of the usual start values,
  // which ties the signature to the data.
  std::memcpy(hash.h, data_hash.h, sizeof(hash.h));
  sha1_update(&hash, kSignerMarker, kSignerMarkerSize);
  sha1_update(&hash, identifier, sizeof(identifier));
  sha1_update(&hash, commitment.data(), commitment.size());
  sha1_final(&hash);

  // s = k + x*r mod q
  big::MontContext mont_q(q);
  Num x = big::FromBytes(key.x.data(), key.x.size(), kOrderDigits);
  Num r = big::FromBytes(hash.digest, 9, kOrderDigits);
  // With only x in Montgomery form, the factor R cancels and the product is the plain x * r mod q.
  Num xr = mont_q.Mul(mont_q.ToMont(x), r);
  Num wide_k = k;
  // Add drops the carry beyond the digits of its first operand, so k gets one more digit to catch
  // it.
  wide_k.push_back(0);
  Num s = big::Add(wide_k, xr);
  // k and xr are both below q, so one subtraction is enough. In small numbers, q = 11, k = 7, x =
  // 3 and r = 6 give xr = 7 and s = 14 - 11 = 3.
  if (big::Compare(s, q) >= 0) s = big::Sub(s, q);
  s.resize(kOrderDigits);

  uint8_t value[kSignValueBytes];
  std::vector<uint8_t> s_bytes = big::ToBytes(s, 18);
  // 18 bytes of s and 9 of r make 27 bytes, or 216 bits, which is 36 symbols of six bits.
  std::memcpy(value, s_bytes.data(), 18);
  std::memcpy(value + 18, hash.digest, 9);

  std::string line(reinterpret_cast<const char*>(kSignLineHead), sizeof(kSignLineHead));
  // The line shows only the first kKeyIdOnLine characters, while the hash above covers the whole
  // identifier.
  line.append(key.identifier, 0, kKeyIdOnLine);
  char symbols[kSignValueSymbols];
  sign_text_encode(value, sizeof(value), symbols, sizeof(symbols));
  line.append(symbols, sizeof(symbols));
  line.append(reinterpret_cast<const char*>(kSignLineTail), sizeof(kSignLineTail));
  return line;
}

// Looks only at the last kSignLineSize bytes, so of several signature lines it returns the newest.
std::string SignatureText(const std::string& data) {
  if (data.size() < kSignLineSize) return "";
  const auto* line = reinterpret_cast<const uint8_t*>(data.data()) + data.size() - kSignLineSize;
  if (!sign_is_line(line)) return "";
  return std::string(reinterpret_cast<const char*>(line) + 4, kSignTextSize);
}

}  // namespace zumsign
