#ifndef AP_COMMON_UPLOAD_TYPE_URL_H_
#define AP_COMMON_UPLOAD_TYPE_URL_H_

#include <string>

namespace quorvane {
namespace ap {

// The domain of every upload's type URL.
extern const char kUploadDomain[];

// "type." + kUploadDomain + "/" + |full_type_name| (package and message
// name joined with a dot): the type URL a serialized message is uploaded
// under.
std::string UploadTypeUrl(const std::string& full_type_name);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_UPLOAD_TYPE_URL_H_
