#include "ap/common/upload_type_url.h"

namespace quorvane {
namespace ap {

const char kUploadDomain[] = "salvetto.com";

std::string UploadTypeUrl(const std::string& full_type_name) {
  return std::string("type.") + kUploadDomain + "/" + full_type_name;
}

}  // namespace ap
}  // namespace quorvane
