#include "ap-daemons/monitor/parsers/device_description.h"

#include "ap-daemons/monitor/parsers/xml_parser.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kDevicePath[] = "/root/device/";

bool IsKeptAttribute(const std::string& name) {
  for (const char* kept : kDeviceAttributeNames) {
    if (name == kept) return true;
  }
  return false;
}

}  // namespace

const char* const kDeviceAttributeNames[5] = {
    "manufacturer", "modelName", "modelNumber", "friendlyName", "roomName",
};

std::map<std::string, std::string> ReadDeviceAttributes(
    const std::string& description) {
  std::map<std::string, std::string> attributes;
  XmlParser parser;
  // The result is not looked at: elements before a break still count.
  parser.Parse(description,
               [&attributes](const std::string& path, const std::string& name,
                             const std::string& text) {
                 if (path == kDevicePath && IsKeptAttribute(name) &&
                     !text.empty() &&
                     text.size() <= kMaxDeviceAttributeLength) {
                   attributes[name] = text;
                 }
               });
  return attributes;
}

}  // namespace ap
}  // namespace quorvane
