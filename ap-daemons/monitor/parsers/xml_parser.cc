#include "ap-daemons/monitor/parsers/xml_parser.h"

#include <expat.h>

#include <limits>

#include "platform/base/logging.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {

namespace {

bool IsAsciiBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

std::string TrimAsciiBlanks(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsAsciiBlank(text[begin])) ++begin;
  while (end > begin && IsAsciiBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

XmlParser::XmlParser() : parser_(XML_ParserCreate(nullptr)) {
  CHECK(parser_) << "Out of memory for the XML parser";
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, &XmlParser::OnStartElement,
                        &XmlParser::OnEndElement);
  XML_SetCharacterDataHandler(parser_, &XmlParser::OnCharacterData);
  XML_SetEntityDeclHandler(parser_, &XmlParser::OnEntityDeclaration);
}

XmlParser::~XmlParser() { XML_ParserFree(parser_); }

bool XmlParser::Parse(const std::string& document,
                      const ElementCallback& callback) {
  callback_ = callback;
  if (document.size() >
      static_cast<size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  return XML_Parse(parser_, document.data(), static_cast<int>(document.size()),
                   /*isFinal=*/1) == XML_STATUS_OK;
}

// static
void XmlParser::OnStartElement(void* user_data, const char* name,
                               const char** /*attributes*/) {
  XmlParser* self = static_cast<XmlParser*>(user_data);
  self->element_stack_.emplace_front(name);
  self->text_.clear();
}

// static
void XmlParser::OnEndElement(void* user_data, const char* name) {
  XmlParser* self = static_cast<XmlParser*>(user_data);
  CHECK(!self->element_stack_.empty());
  CHECK_EQ(self->element_stack_.front(), std::string(name));
  self->element_stack_.pop_front();
  const std::string path = self->GetElementPath();
  const std::string text = TrimAsciiBlanks(self->text_);
  self->text_.clear();
  if (self->callback_) self->callback_(path, name, text);
}

// static
void XmlParser::OnCharacterData(void* user_data, const char* data,
                                int length) {
  XmlParser* self = static_cast<XmlParser*>(user_data);
  CHECK(!self->element_stack_.empty());
  // Expat hands one run of text over in pieces (at line ends, references
  // and buffer edges); the pieces are joined and trimmed at the end tag.
  self->text_.append(data, static_cast<size_t>(length));
}

// static
void XmlParser::OnEntityDeclaration(
    void* user_data, const char* /*name*/, int /*is_parameter_entity*/,
    const char* /*value*/, int /*value_length*/, const char* /*base*/,
    const char* /*system_id*/, const char* /*public_id*/,
    const char* /*notation_name*/) {
  XmlParser* self = static_cast<XmlParser*>(user_data);
  XML_StopParser(self->parser_, XML_FALSE);
}

std::string XmlParser::GetElementPath() const {
  std::string path = "/";
  for (const std::string& name : element_stack_) path = "/" + name + path;
  return path;
}

}  // namespace ap
}  // namespace quorvane
