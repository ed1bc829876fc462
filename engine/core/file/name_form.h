// The name form of the engine: names and name masks lower-cased after their
// first character, so that comparisons are plain byte comparisons.
#pragma once

namespace zumio {

// Lower-cases (by setting the 0x20 bit) every character after the first, in
// place. The engine keeps names and name masks in this form so that the
// comparisons it makes later are plain byte comparisons.
void MakeNameForm(char* text);

// The name conversion of the layer: names are used as they are on this
// platform.
const char* ConvertName(const char* name);

}  // namespace zumio
