// The template language: parse and expand an arbitrary template against a
// small context (the shape the notification templates get, a file among its
// variables), and check it as tplverify does.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "template/check.h"
#include "template/lang_error.h"
#include "template/lang_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vorn::lang_context context = [] {
    vorn::lang_context root;
    vorn::lang_context parts("PARTS", "");
    for (const char* name : {"a.txt", "b.exe"}) {
      vorn::lang_context part("PART", name);
      part.add_child(vorn::lang_context("STATUS", "infected"));
      parts.add_child(std::move(part));
    }
    root.add_child(std::move(parts));
    root.add_child(vorn::lang_context("SENDER", "a@b.example"));
    root.var("NAME") = "x[file:///etc/passwd]";
    root.set_file("SOURCEFILE", "/queue/data");
    return root;
  }();
  std::string text(reinterpret_cast<const char*>(data), size);
  vorn::expanded_text output;
  try {
    vorn::lang_parser parser(text);
    parser.parse(context, output, 0);
  } catch (const vorn::zum_lang_err&) {
  } catch (const vorn::lang_nesting_error&) {
  }
  // The files stand in the text, in order, and only the context names them.
  std::size_t last = 0;
  for (const vorn::file_reference& file : output.files) {
    if (file.offset < last || file.offset > output.text.size() || file.path != "/queue/data") __builtin_trap();
    last = file.offset;
  }
  // The check of tplverify and of a reload, on the same text.
  try {
    vorn::check_template(text);
  } catch (const vorn::zum_lang_err&) {
  } catch (const vorn::lang_nesting_error&) {
  }
  return 0;
}
