// The values a notice or a placeholder shows of a message: valid UTF-8, and
// nothing in them that ends a line, starts one or turns the text around.
#include "gateway/compose/template_values.h"

#include <gtest/gtest.h>

namespace {

// U+2027, U+202F, U+2065, U+206A and U+00A0.
const std::string kNeighbours = "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xc2\xa0";

TEST(MakeValuesUtf8Test, ShowsLineAndDirectionCharactersAsC1ControlsAre) {
  const struct {
    const char* what;
    std::string value;
    std::string shown;
  } cases[] = {
      {"NEL and the last C1 control", "a\xc2\x85z\xc2\x9f", "a_z_"},
      {"line separator", "CLEAN\xe2\x80\xa8x.scr", "CLEAN_x.scr"},
      {"paragraph separator", "a\xe2\x80\xa9", "a_"},
      {"embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae", "_____"},
      {"right-to-left override in a name", "invoice\xe2\x80\xaerdp.scr", "invoice_rdp.scr"},
      {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "____"},
      // Their neighbours are ordinary characters and stay.
      {"neighbours", kNeighbours, kNeighbours},
      {"Cyrillic", "\xd0\xb4\xd0\xb0", "\xd0\xb4\xd0\xb0"},
      // A byte of no character is U+FFFD first: no cut sequence becomes one.
      {"cut separator", "a\xe2\x80", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"Latin-1 byte", "caf\xe9", "caf\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::lang_context root("ZUM_LANGUAGE", "5.0");
    vorn::lang_context part("PART", "p");
    part.var("PARTNAME") = c.value;
    root.add_child(std::move(part));
    root.var("ORIG_MESSAGE_ID") = c.value;
    MakeValuesUtf8(root);
    EXPECT_EQ(root.variables.at("ORIG_MESSAGE_ID"), c.shown);
    EXPECT_EQ(root.children.at(0).variables.at("PARTNAME"), c.shown);
  }
}

}  // namespace
