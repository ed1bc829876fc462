// The signature check: SHA-1 and CRC-32 vectors, the text encoding, signed
// files, flipped bytes, foreign keys and key records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/sign/check_file_sign.h"
#include "engine/core/sign/key_record.h"
#include "engine/core/sign/sha1.h"
#include "engine/core/sign/sign_check.h"
#include "engine/core/sign/sign_codes.h"
#include "engine/core/sign/text_encoding.h"
#include "engine/core/signer/signer.h"

namespace zumsign {
namespace {

// A file that cannot be opened gives an empty string, not an error; callers notice it by what they
// do with the content.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Reads and parses the key file again on every call. The build supplies the path without its
// ".key" ending.
PrivateKey TestKey() {
  PrivateKey key;
  EXPECT_TRUE(ParsePrivateKey(ReadAll(std::string(VESTRA_TEST_SIGN_KEY) + ".key"), &key));
  return key;
}

// A second key the program does not know.
const PrivateKey& ForeignKey() {
  // Generated once, on first use, so that all tests in the process share the same foreign key.
  static const PrivateKey key = [] {
    PrivateKey k;
    EXPECT_TRUE(GenerateKey("another signer key 0001", &k));
    return k;
  }();
  return key;
}

// Takes the data by value: the line is appended to a copy and the caller's string stays as it was.
std::string Signed(std::string data, const PrivateKey& key) {
  EXPECT_TRUE(AppendSignature(&data, key));
  return data;
}

// The bytes depend only on their position, so a test can build the same data again to compare.
// They repeat after 251, a prime, and so never fall in step with blocks of 64 bytes.
std::string Sample(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
  return data;
}

// A line of the right shape that no key made.
std::string JunkLine(char fill) {
  // 4 bytes of lead, 58 of fill and 2 of tail make 64, the length of a real signature line.
  std::string line("\r\n; ");
  line.append(58, fill);
  line.append("\xAD\xAD");
  return line;
}

int CheckBuiltin(const std::string& data) {
  return sign_check_buffer(data.data(), data.size(), nullptr, true, nullptr, 0, false);
}

struct MemoryReader {
  const std::string* data;
  size_t at = 0;
  static int64_t Read(void* handle, void* buffer, size_t size) {
    auto* self = static_cast<MemoryReader*>(handle);
    // The last read may be short, and later ones return 0, which tells the stream check that the
    // data has ended.
    size_t n = std::min(size, self->data->size() - self->at);
    std::memcpy(buffer, self->data->data() + self->at, n);
    self->at += n;
    return static_cast<int64_t>(n);
  }
};

// Each call starts a new reader at the first byte. The buffer size is a parameter so that tests
// can make the data and its lines cross many refills.
int CheckStream(const std::string& data, size_t buffer_size, const SignKeyRef* keys = nullptr, size_t count = 0,
                bool builtin = true, bool all = false, size_t* signed_length = nullptr) {
  MemoryReader reader{&data};
  std::vector<uint8_t> buffer(buffer_size);
  return sign_check_stream(&MemoryReader::Read, &reader, buffer.data(), buffer.size(), signed_length, builtin, keys,
                           count, all);
}

std::string WordsToStandard(const uint8_t digest[20]) {
  // The digest words come least significant byte first; FIPS prints them the
  // other way round.
  char hex[41];
  // Each snprintf also writes a NUL behind its two digits, which the next one overwrites; the last
  // lands in hex[40], hence 41 bytes. For the first word the order is digest[3], digest[2],
  // digest[1], digest[0].
  for (int w = 0; w < 5; ++w) {
    for (int b = 0; b < 4; ++b) std::snprintf(hex + 8 * w + 2 * b, 3, "%02x", digest[4 * w + 3 - b]);
  }
  return hex;
}

TEST(Sha1, MatchesFipsVectors) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    Sha1State state;
    sha1_buffer(&state, c.input.data(), c.input.size());
    // For "abc" the first word is a9993e36, stored as 36 3e 99 a9, so digest[3] and h[0] are both
    // 0xa9.
    EXPECT_EQ(WordsToStandard(state.digest), c.digest) << c.input.size();
    // The chaining words keep only their top byte for the next hash.
    EXPECT_EQ(state.h[0], static_cast<uint32_t>(state.digest[3]));
  }
}

TEST(Sha1, UpdatesInPiecesGiveTheSameDigest) {
  std::string data = Sample(100000);
  Sha1State whole, pieces;
  sha1_buffer(&whole, data.data(), data.size());
  sha1_init(&pieces);
  // The steps run 1, 4, 13, 40, 121 and so on, up to 9001, so the pieces end at uneven places
  // within the 64-byte blocks. The position advances by the old step before the next one is worked
  // out.
  for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 9001 + 1) {
    sha1_update(&pieces, data.data() + at, std::min(step, data.size() - at));
  }
  sha1_final(&pieces);
  EXPECT_EQ(0, std::memcmp(whole.digest, pieces.digest, 20));
}

TEST(Crc32, GivesTheStandardCheckValue) {
  // The function neither sets the start value nor inverts the result; the caller does both. The
  // size comes before the data.
  EXPECT_EQ(crc32_update(9, "123456789", 0xFFFFFFFFu) ^ 0xFFFFFFFFu, 0xCBF43926u);
  // Bytes are added unsigned: 1 + 2 + 255 = 258. Read as signed characters they would give 2.
  EXPECT_EQ(byte_sum("\x01\x02\xFF", 3), 258u);
}

TEST(TextEncoding, RoundTripsEveryLengthAndStopsAtForeignCharacters) {
  // Lengths 0 to 13 cover each remainder by 3, and so both full groups of four symbols and the
  // shorter endings.
  for (size_t n = 0; n <= 13; ++n) {
    std::string bytes = Sample(n);
    std::string text(sign_text_encoded_size(n), '\0');
    ASSERT_EQ(sign_text_encode(reinterpret_cast<const uint8_t*>(bytes.data()), n, text.data(), text.size()),
              text.size());
    EXPECT_EQ(text.find_first_of("<>&\"'"), std::string::npos);
    // The "<" is not a symbol of the encoding, so decoding stops there and must still return
    // exactly the n bytes before it.
    text += "<rest";
    uint8_t out[32] = {};
    ASSERT_EQ(sign_text_decode(text.data(), text.size(), out, sizeof(out)), n);
    EXPECT_EQ(0, std::memcmp(out, bytes.data(), n));
  }
  uint8_t small[2];
  // Four symbols hold three bytes, one more than fits, and the result is 0 instead of a partial
  // count.
  EXPECT_EQ(sign_text_decode("ABCD", 4, small, sizeof(small)), 0u);
  char buffer[3];
  const uint8_t three[3] = {1, 2, 3};
  EXPECT_EQ(sign_text_encode(three, 3, buffer, sizeof(buffer)), 0u);
  char same[8] = "abcdefg";
  // Input and output are the same memory, which the plain encoder refuses; the in-place one below
  // accepts it and writes 4 symbols.
  EXPECT_EQ(sign_text_encode(reinterpret_cast<uint8_t*>(same), 3, same, sizeof(same)), 0u);
  EXPECT_EQ(sign_text_encode_inplace(reinterpret_cast<uint8_t*>(same), 3, same, sizeof(same)), 4u);

  // In place over a longer text: the same symbols as a separate encoding.
  std::string source = Sample(29);
  std::string expected(sign_text_encoded_size(29), '\0');
  sign_text_encode(reinterpret_cast<const uint8_t*>(source.data()), 29, expected.data(), expected.size());
  // The area must have its full encoded size beforehand. As the text is longer than its source,
  // the encoder must not overwrite source bytes that it has yet to read.
  std::string area = source + std::string(expected.size() - 29, '\0');
  ASSERT_EQ(sign_text_encode_inplace(reinterpret_cast<const uint8_t*>(area.data()), 29, area.data(), area.size()),
            expected.size());
  EXPECT_EQ(area, expected);
}

TEST(SignCheck, FilesSignedByTheToolVerifyEverywhere) {
  std::string data = Signed(Sample(20000), TestKey());
  size_t signed_length = 0;
  EXPECT_EQ(sign_check_buffer(data.data(), data.size(), &signed_length, true, nullptr, 0, false), kSignOk);
  // The signed length counts the data without its signature line.
  EXPECT_EQ(signed_length, 20000u);
  EXPECT_EQ(CheckBufferSign(data), 0);
  // 65 is one byte more than a signature line and the least that works; 30000 takes data and line
  // in one read.
  for (size_t buffer : {65u, 100u, 4096u, 8192u, 30000u}) {
    size_t stream_length = 0;
    EXPECT_EQ(CheckStream(data, buffer, nullptr, 0, true, false, &stream_length), kSignOk) << buffer;
    EXPECT_EQ(stream_length, 20000u);
  }
  std::string path = ::testing::TempDir() + "/signed-" + std::to_string(getpid());
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before it is checked.
  std::ofstream(path, std::ios::binary) << data;
  EXPECT_EQ(CheckFileSign(path), 0);
  std::remove(path.c_str());

  std::string text = SignatureText(data);
  ASSERT_EQ(text.size(), kSignTextSize);
  // The signature text opens with the name of the key, of which the first 22 characters are
  // compared.
  EXPECT_EQ(text.substr(0, 22), std::string("vestra test key 2026 v01").substr(0, 22));
  EXPECT_EQ(text.find_first_of("<>&\"'"), std::string::npos);
}

TEST(SignCheck, FlippedBytesAndForeignKeysFail) {
  std::string data = Signed(Sample(3000), TestKey());
  // Three offsets hit the data and two the line. Those two, at 30 and 60, lie behind the 4 lead
  // bytes and the 22 characters naming the key, so the line is still matched to its key and fails
  // as a bad signature.
  for (size_t at : {size_t{0}, size_t{1500}, size_t{2999}, size_t{3000 + 30}, size_t{3000 + 60}}) {
    std::string bad = data;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    EXPECT_EQ(CheckBuiltin(bad), kSignBadSignature) << at;
    EXPECT_EQ(CheckStream(bad, 8192), kSignBadSignature) << at;
    // CheckBufferSign gives kSignNotValid both for a bad signature and for a missing line, where
    // the lower-level checks tell them apart.
    EXPECT_EQ(CheckBufferSign(bad), kSignNotValid) << at;
  }
  std::string foreign = Signed(Sample(3000), ForeignKey());
  // A line made by a key that was not offered counts as no line at all, not as a bad signature.
  EXPECT_EQ(CheckBuiltin(foreign), kSignNoLine);
  EXPECT_EQ(CheckStream(foreign, 8192), kSignNoLine);
  EXPECT_EQ(CheckBufferSign(foreign), kSignNotValid);
}

TEST(SignCheck, DataWithoutABlockHasNoSignature) {
  std::string data = Signed(Sample(500), TestKey());
  std::string no_tail = data;
  no_tail.back() = 'x';
  std::string line_end = data + "\r\n";
  std::string only_line = data.substr(500);
  // In turn: no line, a line with a wrong last byte, a line that is not at the very end, and a
  // line with no data in front.
  const std::string cases[] = {Sample(500), no_tail, line_end, only_line};
  for (const auto& c : cases) EXPECT_EQ(CheckBuiltin(c), kSignNoLine);
  // The line on its own is not streamed here, because the stream check accepts a line over empty
  // data, as the next test shows.
  EXPECT_EQ(CheckStream(no_tail, 8192), kSignNoLine);
  EXPECT_EQ(CheckStream(line_end, 8192), kSignNoLine);
}

TEST(SignCheck, StreamAcceptsALineOverEmptyData) {
  std::string line = SignatureLine("", 0, TestKey());
  EXPECT_EQ(CheckBuiltin(line), kSignNoLine);
  // Starts at 99 so that the 0 expected below can only have been written by the call.
  size_t signed_length = 99;
  EXPECT_EQ(CheckStream(line, 8192, nullptr, 0, true, false, &signed_length), kSignOk);
  EXPECT_EQ(signed_length, 0u);
}

TEST(SignCheck, OnlyTheLastTwentyLinesFormTheBlock) {
  std::string data = Sample(1000) + JunkLine('a');  // the 21st line from the end is data
  // The signature covers 1064 bytes, the sample and the junk line, so it holds only if that line
  // is counted as data.
  std::string good = SignatureLine(data.data(), data.size(), TestKey());
  std::string twenty_one = data;
  // 19 junk lines and the good one fill the block of 20, which leaves the 'a' line just outside
  // it.
  for (int i = 0; i < 19; ++i) twenty_one += JunkLine(static_cast<char>('b' + i));
  twenty_one += good;
  EXPECT_EQ(CheckBuiltin(twenty_one), kSignOk);
  // The 20 lines take 1280 bytes, far more than the buffer of 100, so the stream check has to find
  // the block over many reads.
  EXPECT_EQ(CheckStream(twenty_one, 100), kSignOk);

  // One more line pushes the signed line's data boundary: it no longer fits.
  std::string twenty_two = data + JunkLine('z') + twenty_one.substr(data.size());
  EXPECT_EQ(CheckBuiltin(twenty_two), kSignBadSignature);
  EXPECT_EQ(CheckStream(twenty_two, 100), kSignBadSignature);

  std::string full = Sample(10);
  for (int i = 0; i < 20; ++i) full += JunkLine('q');
  // A further line would push the first of the 20 into the data, so the signer refuses to append.
  EXPECT_FALSE(AppendSignature(&full, TestKey()));
}

TEST(SignCheck, AnyKeyAndAllKeysModes) {
  std::vector<uint8_t> foreign = PublicKeyRecord(ForeignKey());
  SignKeyRef list[] = {{foreign.data(), foreign.size()}};
  // Both lines cover the same 700 bytes, as the lines at the end are not part of the data; that is
  // why both keys verify in the all-keys mode.
  std::string both = Signed(Signed(Sample(700), TestKey()), ForeignKey());
  std::string test_only = Signed(Sample(700), TestKey());
  std::string foreign_only = Signed(Sample(700), ForeignKey());
  std::string foreign_broken = foreign_only;
  foreign_broken[100] ^= 1;

  // With all set, each key needs a valid line, and one without a line gives kSignNoLine. Otherwise
  // one valid line is enough, and a line that fails outranks a key that has none, as
  // foreign_broken shows.
  struct Case {
    const std::string* data;
    bool all;
    int expected;
  } cases[] = {
      {&both, false, kSignOk},
      {&both, true, kSignOk},
      {&test_only, false, kSignOk},
      {&test_only, true, kSignNoLine},
      {&foreign_only, false, kSignOk},
      {&foreign_only, true, kSignNoLine},
      {&foreign_broken, false, kSignBadSignature},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign_check_buffer(c.data->data(), c.data->size(), nullptr, true, list, 1, c.all), c.expected);
    EXPECT_EQ(CheckStream(*c.data, 8192, list, 1, true, c.all), c.expected);
  }
  // The foreign key alone, in text form.
  std::string text = KeyRecordText(foreign);
  SignKeyRef text_list[] = {{text.data(), text.size()}};
  // The built-in key is switched off, so the result rests on the listed key alone.
  EXPECT_EQ(sign_check_buffer(foreign_only.data(), foreign_only.size(), nullptr, false, text_list, 1, true), 0);
}

TEST(SignCheck, TwoLinesOfOneKeyArePickedByDirection) {
  std::string data = Sample(800);
  std::string good = SignatureLine(data.data(), data.size(), TestKey());
  std::string bad = good;
  // The replacement is again a symbol of the encoding and lies past the key's name, so the line
  // still counts as one of this key.
  bad[40] = bad[40] == 'A' ? 'B' : 'A';
  // One line per key is judged: a good line does not make up for a bad one that is met first.
  EXPECT_EQ(CheckBuiltin(data + good + bad), kSignBadSignature);  // the one nearer the end
  EXPECT_EQ(CheckStream(data + good + bad, 8192), kSignOk);       // the one nearer the start
  EXPECT_EQ(CheckBuiltin(data + bad + good), kSignOk);
  EXPECT_EQ(CheckStream(data + bad + good, 8192), kSignBadSignature);
}

std::vector<uint8_t> Record(uint16_t length, int32_t version, uint16_t id_length, int checksum_delta = 0) {
  // Layout, low bytes first: checksum in 0 to 3, length in 4 and 5, version in 6 to 9, id length
  // in 10 and 11. At least 12 bytes are made so that these fields fit whatever length is claimed.
  std::vector<uint8_t> r(std::max<size_t>(length, 12), 0x41);
  r[4] = static_cast<uint8_t>(length);
  r[5] = static_cast<uint8_t>(length >> 8);
  for (int i = 0; i < 4; ++i)
    r[6 + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(version) >> (8 * i));
  r[10] = static_cast<uint8_t>(id_length);
  r[11] = static_cast<uint8_t>(id_length >> 8);
  // Taken while the first four bytes still hold filler. They are overwritten next, so the checksum
  // cannot depend on them. A nonzero delta spoils it on purpose.
  uint32_t sum = key_record_checksum(r.data(), r.size()) + static_cast<uint32_t>(checksum_delta);
  for (int i = 0; i < 4; ++i) r[static_cast<size_t>(i)] = static_cast<uint8_t>(sum >> (8 * i));
  return r;
}

// The smallest accepted record has an id of 23 bytes behind the 12 header bytes, 35 in all; 34
// with 22 is refused. Version 2 in a well-formed record has its own code, but a wrong version
// together with an id length of 200 gives kSignBadKey.
TEST(KeyRecord, MalformedRecordsGiveTheirCodes) {
  struct Case {
    std::vector<uint8_t> record;
    int expected;
  } cases[] = {
      {Record(228, 1, 24), kSignOk},        {Record(228, 2, 24), kSignKeyVersion}, {Record(34, 1, 22), kSignBadKey},
      {Record(397, 1, 24), kSignBadKey},    {Record(228, 1, 22), kSignBadKey},     {Record(300, 1, 129), kSignBadKey},
      {Record(228, 1, 24, 1), kSignBadKey}, {Record(35, 1, 23), kSignOk},          {Record(228, 0, 200), kSignBadKey},
  };
  std::string data = Signed(Sample(100), TestKey());
  for (const auto& c : cases) {
    size_t length = 0;
    // A null key argument only checks the record and loads nothing.
    EXPECT_EQ(sign_load_key(nullptr, {c.record.data(), c.record.size()}, &length), c.expected);
    std::string text = KeyRecordText(c.record);
    EXPECT_EQ(sign_load_key(nullptr, {text.data(), text.size()}, nullptr), c.expected);
    if (c.expected != kSignOk) {
      SignKeyRef list[] = {{c.record.data(), c.record.size()}};
      // The data carries a valid built-in signature, yet a malformed key in the list makes the
      // call return that key's code.
      EXPECT_EQ(sign_check_buffer(data.data(), data.size(), nullptr, true, list, 1, true), c.expected);
    }
  }
  // A record that claims more bytes than it has.
  std::vector<uint8_t> cut = Record(228, 1, 24);
  // The header says 228 bytes but the reference offers 100, so the claimed length must be compared
  // with the real one before use.
  EXPECT_EQ(sign_load_key(nullptr, {cut.data(), 100}, nullptr), kSignBadKey);
  // A text form that decodes to more than 396 bytes.
  std::string long_text = "0001" + std::string(532, 'A');
  EXPECT_EQ(sign_load_key(nullptr, {long_text.data(), long_text.size()}, nullptr), kSignBadKey);
}

TEST(SignCheck, ArgumentAndReaderFailures) {
  std::string data = Signed(Sample(100), TestKey());
  SignKeyRef null_entry[] = {{nullptr, 0}};
  EXPECT_EQ(sign_check_buffer(data.data(), 0, nullptr, true, nullptr, 0, false), kSignBadArguments);
  // A list pointer with a count of 0 is refused, even though the built-in key is switched on.
  EXPECT_EQ(sign_check_buffer(data.data(), data.size(), nullptr, true, null_entry, 0, false), kSignBadArguments);
  // With neither the built-in key nor a list there is nothing to check against.
  EXPECT_EQ(sign_check_buffer(data.data(), data.size(), nullptr, false, nullptr, 0, false), kSignBadArguments);
  EXPECT_EQ(sign_check_buffer(data.data(), data.size(), nullptr, false, null_entry, 1, false), kSignBadArguments);
  // 64 bytes hold just one signature line; the check needs at least one byte more.
  EXPECT_EQ(CheckStream(data, 64), kSignSmallBuffer);

  uint8_t buffer[100];
  // A reader that claims more than it was asked for is handled like one that fails, since using
  // its count would run past the buffer.
  auto too_much = [](void*, void*, size_t size) -> int64_t { return static_cast<int64_t>(size) + 1; };
  auto failing = [](void*, void*, size_t) -> int64_t { return -1; };
  EXPECT_EQ(sign_check_stream(too_much, nullptr, buffer, sizeof(buffer), nullptr, true, nullptr, 0, false),
            kSignReadFailed);
  EXPECT_EQ(sign_check_stream(failing, nullptr, buffer, sizeof(buffer), nullptr, true, nullptr, 0, false),
            kSignReadFailed);

  size_t size = 0;
  // A null buffer of size 0 only asks for the size and counts as success.
  EXPECT_EQ(sign_get_builtin_key(nullptr, 0, &size), 0);
  EXPECT_EQ(size, kBuiltinKeySize);
  uint8_t key[kBuiltinKeySize];
  EXPECT_EQ(sign_get_builtin_key(key, 100, nullptr), kSignSmallBuffer);
  ASSERT_EQ(sign_get_builtin_key(key, sizeof(key), nullptr), 0);
  std::vector<uint8_t> test_record = PublicKeyRecord(TestKey());
  ASSERT_EQ(test_record.size(), kBuiltinKeySize);
  // The built-in key is the public half of the test key, which is why data signed with TestKey()
  // passes wherever the built-in key is switched on.
  EXPECT_EQ(0, std::memcmp(key, test_record.data(), kBuiltinKeySize));
  EXPECT_EQ(sign_version(), 0xffffffu);
}

TEST(CheckFileSign, ReportsReadFailures) {
  EXPECT_EQ(CheckFileSign("/nonexistent/zeb.set"), kReadFailed);
  // The error number is kept apart from errno, so later calls cannot change it before it is read.
  EXPECT_EQ(GetSavedErrno(), ENOENT);

  std::string path = ::testing::TempDir() + "/whole-" + std::to_string(getpid());
  std::ofstream(path, std::ios::binary) << Sample(5000);
  std::string out;
  // The limit is inclusive: 4999 refuses the file of 5000 bytes, while 5000 below accepts it.
  EXPECT_EQ(ReadWholeFile(path.c_str(), &out, 4999), kReadTooLarge);
  // The missing output is reported in preference to the size, although the file is over the limit
  // of 0 too.
  EXPECT_EQ(ReadWholeFile(path.c_str(), nullptr, 0), kReadNoOutput);
  EXPECT_EQ(ReadWholeFile(path.c_str(), &out, 5000), 0);
  EXPECT_EQ(out, Sample(5000));
  // A readable file without a signature line is not valid, which is a different code from the one
  // for a file that cannot be read.
  EXPECT_EQ(CheckFileSign(path), kSignNotValid);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace zumsign
