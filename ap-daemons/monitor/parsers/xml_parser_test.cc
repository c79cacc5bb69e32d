// The element reports of the XML parser: paths, trimmed and joined text,
// documents that break off, and documents refused for declaring entities.

#include "ap-daemons/monitor/parsers/xml_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace ap {
namespace {

struct Element {
  std::string path;
  std::string name;
  std::string text;
  bool operator==(const Element& other) const {
    return path == other.path && name == other.name && text == other.text;
  }
};

std::ostream& operator<<(std::ostream& out, const Element& element) {
  return out << "{" << element.path << ", " << element.name << ", \""
             << element.text << "\"}";
}

struct XmlCase {
  const char* name;
  std::string document;
  bool parses;
  std::vector<Element> elements;
};

const XmlCase kCases[] = {
    {"PathsInEndOrder",
     "<root><device><modelName>  Model X \n</modelName></device></root>",
     true,
     {{"/root/device/", "modelName", "Model X"},
      {"/root/", "device", ""},
      {"/", "root", ""}}},
    // Expat hands text over in pieces at references and line ends; the
    // whole text is kept, not its last piece.
    {"ReferencesKeepTheWholeText",
     "<root><a>A &amp; B</a><b>x&#65;y</b><c>one\ntwo</c></root>",
     true,
     {{"/root/", "a", "A & B"},
      {"/root/", "b", "xAy"},
      {"/root/", "c", "one\ntwo"},
      {"/", "root", ""}}},
    {"BlankTextIsEmpty",
     "<root><a> \t\n </a><b/></root>",
     true,
     {{"/root/", "a", ""}, {"/root/", "b", ""}, {"/", "root", ""}}},
    // Text before a child is dropped; text after the last one is kept.
    {"TextAfterTheLastChild",
     "<root>before<a>x</a> after </root>",
     true,
     {{"/root/", "a", "x"}, {"/", "root", "after"}}},
    {"AttributesAreNotReported",
     "<root><a href=\"x\" id='y'>t</a></root>",
     true,
     {{"/root/", "a", "t"}, {"/", "root", ""}}},
    {"BreakKeepsTheElementsBefore",
     "<root><device><modelName>M</modelName><friendly",
     false,
     {{"/root/device/", "modelName", "M"}}},
    {"MismatchedTag",
     "<root><a>x</a></b>",
     false,
     {{"/root/", "a", "x"}}},
    {"NotXml", "{\"json\": true}", false, {}},
    {"Empty", "", false, {}},
    // Declared entities could make a small body expand without bound: the
    // document is refused before its first element.
    {"EntityDeclarationRefused",
     "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
     "<root><x>&b;</x></root>",
     false,
     {}},
    {"ExternalEntityRefused",
     "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
     "<root><x>&e;</x></root>",
     false,
     {}},
    {"UndeclaredEntity", "<root><x>&nope;</x></root>", false, {}},
};

class XmlParserTest : public ::testing::TestWithParam<XmlCase> {};

TEST_P(XmlParserTest, ReportsElements) {
  const XmlCase& test_case = GetParam();
  std::vector<Element> elements;
  XmlParser parser;
  const bool parsed = parser.Parse(
      test_case.document, [&elements](const std::string& path,
                                      const std::string& name,
                                      const std::string& text) {
        elements.push_back({path, name, text});
      });
  EXPECT_EQ(parsed, test_case.parses);
  EXPECT_EQ(elements, test_case.elements);
}

INSTANTIATE_TEST_SUITE_P(Table, XmlParserTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<XmlCase>& info) {
                           return std::string(info.param.name);
                         });

// A billion-laughs document of internal entities, nested ten deep, never
// reaches its element.
TEST(XmlParserBoundsTest, NestedEntitiesAreRefused) {
  std::string document = "<!DOCTYPE r [<!ENTITY e0 \"lol\">";
  for (int i = 1; i < 10; ++i) {
    document += "<!ENTITY e" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) document += "&e" + std::to_string(i - 1) + ";";
    document += "\">";
  }
  document += "]><root>&e9;</root>";
  size_t reported = 0;
  XmlParser parser;
  EXPECT_FALSE(parser.Parse(document,
                            [&reported](const std::string&, const std::string&,
                                        const std::string& text) {
                              reported += text.size();
                            }));
  EXPECT_EQ(reported, 0u);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
