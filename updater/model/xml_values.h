// The value rules shared by the updater's XML readers: dates and integers.
// Each raises _err with the reader's message when the value is not good.
#pragma once

#include <cstdint>

#include "updater/model/string.h"

// Date rule: "%d%m%Y %H%M" read completely by the updater's strptime, or
// followed by two digits of seconds (00 to 59). Returns the text unchanged.
STRING ParseUpdateDate(const char* text);

// Seconds of a date that passed ParseUpdateDate, as a 32-bit time: local
// time, corrected by the zone gettimeofday reports. A date whose time does
// not fit 32 bits unsigned raises the date format error.
uint32_t UpdateDateSeconds(const STRING& text);

// Integer rule: an empty value fails; otherwise strtol-like with base 10
// (blanks and a sign, digits up to the first other character, none gives 0).
// A value outside the signed 32-bit range fails on every platform.
int32_t ParseXmlInteger(const char* text);
