// "_Printf": a printf over guest arguments. Every conversion is checked and
// formatted by the host one at a time with a value of the right type; "%n"
// writes nothing, and widths are bounded since the text is cut anyway.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/core/runtime/callbacks.h"
#include "engine/core/runtime/guest_space.h"

namespace {

// Walks the guest's format once and rebuilds each conversion as a small host format, so the host's
// printf never receives the guest's own string. Arguments are 32-bit stack slots taken in order
// through frame.arg, and 64-bit integers and doubles use two. An unreadable format, string or
// argument slot raises GuestFault, which passes out of the function.
constexpr size_t kTextMax = 511;
constexpr size_t kFormatMax = 4096;
constexpr size_t kStringArgMax = 1024;
constexpr int kFieldMax = 600;

}  // namespace

std::string guest_format(guest::CallFrame& frame, uint32_t format_address, unsigned first_arg) {
  const std::string format = frame.space().read_string(format_address, kFormatMax);
  unsigned next = first_arg;
  std::string out;
  // A result longer than this, such as a huge %f value with a high precision, is cut by snprintf.
  char piece[kFieldMax + 64];
  // Once the text is full the loop ends, and the arguments of the remaining conversions are not
  // read.
  for (size_t i = 0; i < format.size() && out.size() < kTextMax;) {
    if (format[i] != '%') {
      out += format[i++];
      continue;
    }
    size_t j = i + 1;
    std::string spec = "%";
    while (j < format.size() && std::strchr("-+ #0", format[j]) != nullptr) spec += format[j++];
    auto number = [&](bool allow_star) {
      if (allow_star && j < format.size() && format[j] == '*') {
        ++j;
        // A width of 5000 becomes 600; a negative one keeps its sign, which the host reads as left
        // alignment.
        int value = int32_t(frame.arg(next++));
        if (value > kFieldMax) value = kFieldMax;
        if (value < -kFieldMax) value = -kFieldMax;
        spec += std::to_string(value);
        return;
      }
      int value = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        // Clamping at every digit keeps a long run of digits from overflowing int: the largest
        // step is 600 * 10 + 9.
        value = std::min(value * 10 + (format[j++] - '0'), kFieldMax);
      }
      spec += std::to_string(value);
    };
    if (j < format.size() && (format[j] == '*' || (format[j] >= '1' && format[j] <= '9'))) number(true);
    if (j < format.size() && format[j] == '.') {
      ++j;
      // A negative precision from "*" counts as if none were given; passed on
      // it would make a malformed host format.
      if (j < format.size() && format[j] == '*' && int32_t(frame.arg(next)) < 0) {
        ++j;
        // The slot is used up even though its value is dropped, so later conversions still read
        // their own arguments.
        ++next;
      } else {
        spec += '.';
        // With no digits after the point this adds 0, so "%.f" becomes "%.0f".
        number(true);
      }
    }
    int longs = 0;
    while (j < format.size() && std::strchr("hlLqjzt", format[j]) != nullptr) {
      // A single l stays at 32 bits, the size of one slot; two of them, or I64 below, select 64
      // bits. The other length letters are skipped, so "%hd" prints the whole slot.
      if (format[j] == 'l' || format[j] == 'L' || format[j] == 'q') ++longs;
      ++j;
    }
    if (j + 2 < format.size() && format.compare(j, 3, "I64") == 0) {
      longs = 2;
      j += 3;
    }
    if (j >= format.size()) {
      // The format ended inside a conversion, so its raw text is kept: "50%" prints as "50%".
      out += format.substr(i);
      break;
    }
    const char conversion = format[j++];
    piece[0] = '\0';
    switch (conversion) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (longs >= 2) {
          // The low half lies in the first slot, as in a little-endian 64-bit value on the stack.
          uint64_t value = frame.arg(next) | uint64_t(frame.arg(next + 1)) << 32;
          next += 2;
          std::snprintf(piece, sizeof piece, (spec + "ll" + conversion).c_str(),
                        (conversion == 'd' || conversion == 'i') ? (long long)(int64_t)value : (long long)value);
        } else {
          const uint32_t value = frame.arg(next++);
          if (conversion == 'd' || conversion == 'i') {
            std::snprintf(piece, sizeof piece, (spec + conversion).c_str(), int32_t(value));
          } else {
            std::snprintf(piece, sizeof piece, (spec + conversion).c_str(), value);
          }
        }
        break;
      case 'c':
        std::snprintf(piece, sizeof piece, (spec + 'c').c_str(), int(uint8_t(frame.arg(next++))));
        break;
      case 'p':
        std::snprintf(piece, sizeof piece, "%08X", frame.arg(next++));
        break;
      case 's': {
        const uint32_t address = frame.arg(next++);
        const std::string text = address == 0 ? "(null)" : frame.space().read_string(address, kStringArgMax);
        std::snprintf(piece, sizeof piece, (spec + 's').c_str(), text.c_str());
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        const uint64_t bits = frame.arg(next) | uint64_t(frame.arg(next + 1)) << 32;
        next += 2;
        double value;
        std::memcpy(&value, &bits, sizeof value);
        std::snprintf(piece, sizeof piece, (spec + conversion).c_str(), value);
        break;
      }
      case 'n':
        // The pointer's slot is still passed over, to keep the following arguments in step.
        ++next;
        break;
      case '%':
        std::strcpy(piece, "%");
        break;
      default:
        // An unknown conversion is copied as text and takes no argument.
        std::snprintf(piece, sizeof piece, "%s", format.substr(i, j - i).c_str());
        break;
    }
    out += piece;
    i = j;
  }
  if (out.size() > kTextMax) out.resize(kTextMax);
  return out;
}
