// Decompressing what the daemons send gzipped, for tests.

#ifndef TESTING_GZIP_H_
#define TESTING_GZIP_H_

#include <string>

namespace aptest {

// Appends to |out| what |data| decompresses to; true when |data| is one
// gzip stream read to its end.
bool Gunzip(const std::string& data, std::string* out);

// What |data| decompresses to, as far as it goes.
std::string Gunzip(const std::string& data);

}  // namespace aptest

#endif  // TESTING_GZIP_H_
