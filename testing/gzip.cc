#include "testing/gzip.h"

#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstdint>

namespace aptest {

bool Gunzip(const std::string& data, std::string* out) {
  google::protobuf::io::ArrayInputStream input(data.data(), data.size());
  google::protobuf::io::GzipInputStream gzip(
      &input, google::protobuf::io::GzipInputStream::GZIP);
  const void* buffer;
  int size;
  while (gzip.Next(&buffer, &size)) {
    out->append(static_cast<const char*>(buffer), size);
  }
  return input.ByteCount() == static_cast<int64_t>(data.size());
}

std::string Gunzip(const std::string& data) {
  std::string out;
  Gunzip(data, &out);
  return out;
}

}  // namespace aptest
