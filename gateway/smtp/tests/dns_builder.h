/*
 * Appends to one byte buffer, so the order of the Add calls is the order of the records on the
 * wire. The constructor lays down header and question, which fixes the question name at offset 12
 * for later compression pointers. The record methods share Record for the fields before the data
 * length, and Name decides between labels and a pointer. Bytes fills in the answer count on a
 * copy, so a builder can be read and then extended.
 */
#pragma once
// Builds canned DNS answers for tests: a header, one question and answer
// records. Names inside the question's domain are written compressed.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

class DnsAnswerBuilder {
 public:
  // answer_count goes into the header as given; the records added need not
  // agree with it (tests lie on purpose). 0 means "count the records added".
  DnsAnswerBuilder(std::string question, uint16_t answer_count) : question_(std::move(question)) {
    // These 12 bytes put the question name at offset 12, the value Pointer relies on. Bytes 6 and
    // 7, the answer count, stay zero until Bytes is called.
    bytes_ = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
    fixed_count_ = answer_count;
    // Written with Labels, since Name would find the question equal to itself and emit a pointer
    // to its own position.
    Labels(question_);
    bytes_.push_back(0);
    Put16(15);  // MX
    Put16(1);   // IN
  }

  void AddA(const std::string& owner, uint32_t address, uint32_t ttl) {
    Record(owner, 1, ttl);
    Put16(4);
    Put32(address);
  }
  void AddMX(const std::string& owner, uint16_t preference, const std::string& exchange, uint32_t ttl) {
    AddMXWithLength(owner, preference, exchange, ttl, 0);
  }
  // length 0: the true data length.
  void AddMXWithLength(const std::string& owner, uint16_t preference, const std::string& exchange, uint32_t ttl,
                       uint16_t length) {
    Record(owner, 15, ttl);
    // An index rather than a pointer, because the appends below may reallocate the buffer.
    const size_t length_at = bytes_.size();
    Put16(0);
    const size_t start = bytes_.size();
    Put16(preference);
    Name(exchange);
    // Known only now, as compression decides the size of the name: "mx1.example.org" under
    // "example.org" gives 2 + 4 + 2 = 8.
    const size_t real = bytes_.size() - start;
    const uint16_t value = length ? length : static_cast<uint16_t>(real);
    bytes_[length_at] = static_cast<unsigned char>(value >> 8);
    bytes_[length_at + 1] = static_cast<unsigned char>(value);
  }
  // Leaves records_ alone, so a test that wants these bytes read as a record must set the count
  // itself.
  void AddRaw(std::initializer_list<unsigned char> raw) { bytes_.insert(bytes_.end(), raw); }

  std::vector<unsigned char> Bytes() const {
    std::vector<unsigned char> out = bytes_;
    const uint16_t count = fixed_count_ ? fixed_count_ : records_;
    out[6] = static_cast<unsigned char>(count >> 8);
    out[7] = static_cast<unsigned char>(count);
    return out;
  }
  bool UsedCompression() const { return compressed_; }

 private:
  void Record(const std::string& owner, uint16_t type, uint32_t ttl) {
    ++records_;
    Name(owner);
    Put16(type);
    Put16(1);
    Put32(ttl);
  }
  void Name(const std::string& name) {
    if (name == question_) {
      Pointer();
      return;
    }
    // The leading dot keeps "notexample.org" from matching "example.org". The size test comes
    // first so that the subtraction cannot wrap for short names.
    const std::string suffix = "." + question_;
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      Labels(name.substr(0, name.size() - suffix.size()));
      Pointer();
      return;
    }
    Labels(name);
    bytes_.push_back(0);
  }
  void Pointer() {
    compressed_ = true;
    bytes_.push_back(0xc0);
    // Offset of the question name, right after the header.
    bytes_.push_back(12);
  }
  void Labels(const std::string& name) {
    size_t start = 0;
    while (start <= name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      // Empty pieces are skipped, because a zero length byte would end the name early. The last
      // piece sets dot to the size, so start passes it and the loop ends.
      if (dot > start) {
        bytes_.push_back(static_cast<unsigned char>(dot - start));
        bytes_.insert(bytes_.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
      }
      start = dot + 1;
    }
  }
  void Put16(uint16_t v) {
    bytes_.push_back(static_cast<unsigned char>(v >> 8));
    bytes_.push_back(static_cast<unsigned char>(v));
  }
  void Put32(uint32_t v) {
    // High half first, as DNS uses network byte order: 0x7f000001 becomes 7f 00 00 01.
    Put16(static_cast<uint16_t>(v >> 16));
    Put16(static_cast<uint16_t>(v));
  }

  std::string question_;
  std::vector<unsigned char> bytes_;
  uint16_t fixed_count_ = 0;
  uint16_t records_ = 0;
  bool compressed_ = false;
};
