// Reports every element of one XML document as (path, name, text), in the
// order the elements end, without keeping a tree. The path names the
// enclosing elements from the outermost: "/root/device/" for an element
// directly inside <device> inside the document element <root>, "/" for the
// document element itself.
//
// Documents come from devices on the LAN, so a document that declares
// entities of its own is refused outright: only the predefined and
// character references expand, and nothing can make a small body grow.

#ifndef AP_DAEMONS_MONITOR_PARSERS_XML_PARSER_H_
#define AP_DAEMONS_MONITOR_PARSERS_XML_PARSER_H_

#include <deque>
#include <functional>
#include <string>

struct XML_ParserStruct;

namespace quorvane {
namespace ap {

class XmlParser {
 public:
  using ElementCallback = std::function<void(
      const std::string& path, const std::string& name,
      const std::string& text)>;

  XmlParser();
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;
  ~XmlParser();

  // Parses |document| whole, calling |callback| as each element ends with
  // the element's text trimmed of ASCII blanks: the text that follows its
  // last child element (all of it, however expat splits it), empty for an
  // element without text. Attributes are not reported. False for a
  // malformed or refused document; the elements that ended before the fault
  // have been reported. One document per parser.
  bool Parse(const std::string& document, const ElementCallback& callback);

 private:
  static void OnStartElement(void* user_data, const char* name,
                             const char** attributes);
  static void OnEndElement(void* user_data, const char* name);
  static void OnCharacterData(void* user_data, const char* data, int length);
  static void OnEntityDeclaration(void* user_data, const char* name,
                                  int is_parameter_entity, const char* value,
                                  int value_length, const char* base,
                                  const char* system_id,
                                  const char* public_id,
                                  const char* notation_name);

  std::string GetElementPath() const;

  XML_ParserStruct* parser_;
  // Innermost open element first.
  std::deque<std::string> element_stack_;
  std::string text_;
  ElementCallback callback_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PARSERS_XML_PARSER_H_
