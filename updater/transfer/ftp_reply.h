// Readers of FTP control-connection text, kept apart from the transport so
// they can be tested and fuzzed on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum FtpReplyStatus {
  kFtpReplyIncomplete,  // more bytes are needed
  kFtpReplyComplete,
  kFtpReplyMalformed,  // not a reply: no three-digit code, or far too long
};

struct FtpReply {
  std::string code;       // three digits
  std::string last_line;  // the reply's last line, without its line end
};

// Takes one complete reply (single or multi-line) from the front of the
// pending bytes; bytes after it stay pending for the next reply.
FtpReplyStatus TakeFtpReply(std::string* pending, FtpReply* reply);

// The data port of a "227" reply's "(h1,h2,h3,h4,p1,p2)", and the address it
// names (only logged: data goes to the control connection's peer).
bool ParsePasvReply(std::string_view line, std::string* address, uint16_t* port);

// The decimal number after the first blank of a reply line; 0 when there is
// no blank, false when it does not fit 32 bits.
bool ParseReplyNumber(std::string_view line, uint32_t* out);
