// Feeds arbitrary documents to the XML element reports and the device
// attribute filter of UPnP descriptions, and checks what they keep: only
// the five attribute names, each text 1 to 100 bytes without surrounding
// blanks, and element paths that start and end with "/".

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ap-daemons/monitor/parsers/device_description.h"
#include "ap-daemons/monitor/parsers/xml_parser.h"
#include "fuzz/fuzz_check.h"

namespace {

using fuzzing::Check;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::ap;  // NOLINT(build/namespaces)
  const std::string document(reinterpret_cast<const char*>(data), size);

  XmlParser parser;
  parser.Parse(document, [size](const std::string& path,
                                const std::string& name,
                                const std::string& text) {
    Check(!path.empty() && path.front() == '/' && path.back() == '/');
    Check(!name.empty());
    // Only predefined and character references expand, so no text outgrows
    // the document (twice it, for UTF-16 documents turned into UTF-8).
    Check(text.size() <= 2 * size);
    Check(text.empty() || (!IsBlank(text.front()) && !IsBlank(text.back())));
  });

  for (const auto& [name, text] : ReadDeviceAttributes(document)) {
    bool known = false;
    for (const char* kept : kDeviceAttributeNames) {
      known = known || name == kept;
    }
    Check(known);
    Check(!text.empty() && text.size() <= kMaxDeviceAttributeLength);
    Check(!IsBlank(text.front()) && !IsBlank(text.back()));
  }
  return 0;
}
