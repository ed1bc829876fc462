// The expat reader base: handler errors stop a parse, and only the text up
// to the root's end is parsed.
#include "updater/model/expat_impl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "updater/model/xml_document.h"
#include "updater/model/xml_error.h"

namespace {

class Recorder : public CExpatImpl<Recorder> {
 public:
  void StartElement(const char* name, const char**) {
    events.push_back(std::string("<") + name);
    if (std::strcmp(name, "bad") == 0) throw _err("bad element");
    if (std::strcmp(name, "worse") == 0) throw std::runtime_error("not an _err");
  }
  void EndElement(const char* name) { events.push_back(std::string("/") + name); }
  void CharacterData(const char* text, int length) { text_.append(text, static_cast<size_t>(length)); }

  XmlParseOutcome Parse(const std::string& text) { return ParseDocumentText(*this, text, "/root>"); }

  std::vector<std::string> events;
  std::string text_;
};

TEST(ExpatReaderBase, HandlerErrorsStopTheParseAndReachTheDriver) {
  Recorder reader;
  ASSERT_TRUE(reader.CreateParser(nullptr, nullptr));
  ASSERT_TRUE(reader.CreateParser("", ""));  // the first parser is freed (LeakSanitizer checks)
  try {
    reader.Parse("<root><a/><bad/><after/></root>");
    FAIL() << "no error";
  } catch (const _err& e) {
    EXPECT_EQ(e.message, "bad element");
  }
  EXPECT_EQ(reader.events, (std::vector<std::string>{"<root", "<a", "/a", "<bad"}));

  // Any other exception passes the same way, not through Expat.
  Recorder other;
  ASSERT_TRUE(other.CreateParser());
  EXPECT_THROW(other.Parse("<root><worse/></root>"), std::runtime_error);

  // Entity declarations end the parse before anything can expand.
  Recorder laughs;
  ASSERT_TRUE(laughs.CreateParser());
  try {
    laughs.Parse("<!DOCTYPE root [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]><root x=\"&b;\"/>");
    FAIL() << "no error";
  } catch (const _err& e) {
    EXPECT_EQ(e.message, "XML entity declarations are not accepted");
  }
  EXPECT_TRUE(laughs.events.empty());

  // A parser freed by its driver is not freed again by the destructor.
  Recorder freed;
  ASSERT_TRUE(freed.CreateParser());
  freed.Destroy();
  EXPECT_FALSE(freed.HasParser());
}

TEST(ExpatReaderBase, OnlyTheTextUpToTheRootsEndIsParsedAsAWholeDocument) {
  Recorder reader;
  ASSERT_TRUE(reader.CreateParser());
  XmlParseOutcome done = reader.Parse("<root>t<a/></root>\r\n; \xAD\xAD not xml");
  EXPECT_EQ(done.result, XmlParseOutcome::kParsed);
  EXPECT_TRUE(done.markerFound);
  EXPECT_EQ(reader.text_, "t");

  Recorder cut;
  ASSERT_TRUE(cut.CreateParser());
  XmlParseOutcome open = cut.Parse("<root><a/>");
  EXPECT_EQ(open.result, XmlParseOutcome::kRejected);
  EXPECT_FALSE(open.markerFound);
  EXPECT_NE(open.excerpt.find("<a/>"), std::string::npos) << open.excerpt;
}

}  // namespace
