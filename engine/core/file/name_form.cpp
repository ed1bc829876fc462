// The engine's name form: lower case after the first character.
#include "engine/core/file/name_form.h"

namespace zumio {

void MakeNameForm(char* text) {
  if (text == nullptr || *text == '\0') return;
  for (char* p = text + 1; *p != '\0'; ++p) *p = static_cast<char>(*p | 0x20);
}

const char* ConvertName(const char* name) { return name; }

}  // namespace zumio
