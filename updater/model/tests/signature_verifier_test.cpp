#include "updater/model/signature_verifier.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "updater/model/tests/model_test_util.h"

namespace {

class SignatureVerifierTest : public testing::Test {
 protected:
  int Text(const std::string& path, std::string* text) {
    char* out = sentinel_;
    int rc = verifier_.GetFileSignature(path.c_str(), &out);
    if (rc == 0) {
      *text = out;
      std::free(out);
    } else {
      EXPECT_EQ(out, sentinel_) << "*out must stay untouched on failure";
    }
    return rc;
  }

  TempDir dir_;
  SignatureVerifier verifier_;
  char sentinel_[1] = {0};
};

TEST_F(SignatureVerifierTest, GoodFileGivesItsLastLinesText) {
  const std::string path = dir_ / "signed.xml";
  WriteSigned(path, "<UpdateFiles/>\n");
  SignFile(path);  // two lines: the text is that of the last one
  EXPECT_EQ(verifier_.CheckFileSignature(path.c_str()), 0);
  std::string text;
  ASSERT_EQ(Text(path, &text), 0);
  EXPECT_EQ(text.size(), 58u);
  EXPECT_EQ(text, SigntoolSignature(path));
  const std::string data = ReadFile(path);
  EXPECT_EQ(text, data.substr(data.size() - 60, 58));
}

TEST_F(SignatureVerifierTest, AnythingButAGoodSignatureIsMinusOne) {
  const std::string flipped = dir_ / "flipped";
  WriteSigned(flipped, "some signed data of a file\n");
  FlipByte(flipped, 3);
  const std::string unsigned_file = dir_ / "unsigned";
  WriteFile(unsigned_file, std::string(200, 'x'));
  const std::string tiny = dir_ / "tiny";
  WriteFile(tiny, "short");
  const std::string missing = dir_ / "missing";
  for (const std::string& path : {flipped, unsigned_file, tiny, missing, dir_.path()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(verifier_.CheckFileSignature(path.c_str()), -1);
    std::string text;
    EXPECT_EQ(Text(path, &text), -1);
  }
}

}  // namespace
