// Time helpers of the transports: UTC broken-down times to seconds, and the
// readers of HTTP dates and FTP "mdtm" replies.
#pragma once

#include <cstdint>
#include <ctime>

// The broken-down time is UTC; seconds since 1970, or 0xFFFFFFFF when the C
// library rejects it.
uint32_t MakeUtcTime(struct tm* time);

// Whether the text left after a date match ends the date: the end of the
// text, "GMT", or a "+"/"-" zone offset, after blanks. Null is no match.
bool IsZoneSuffix(const char* rest);

// An HTTP date in any of its three forms; 0xFFFFFFFF when none matches.
uint32_t ParseHttpTime(const char* text);

// "YYYYMMDDHHMMSS" of an "mdtm" reply; false when it does not read.
bool ParseFtpTime(const char* text, uint32_t* out);
