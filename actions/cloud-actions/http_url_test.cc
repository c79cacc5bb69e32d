#include "actions/cloud-actions/http_url.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace actions {
namespace {

struct ParseCase {
  const char* url;
  bool valid;
  const char* scheme = "";
  const char* host = "";
  const char* path = "";
  const char* spec = "";
};

TEST(HttpUrlTest, Parse) {
  const ParseCase kCases[] = {
      {"https://api.example.com/v1/x", true, "https", "api.example.com",
       "/v1/x", "https://api.example.com/v1/x"},
      {"http://Host.Example", true, "http", "Host.Example", "/",
       "http://Host.Example/"},
      {"https://h.example:8443/p", true, "https", "h.example", "/p",
       "https://h.example:8443/p"},
      {"https://h.example?q=1", true, "https", "h.example", "/?q=1",
       "https://h.example/?q=1"},
      {"https://h.example#frag", true, "https", "h.example", "/#frag",
       "https://h.example/#frag"},
      {"https://h.example/a.b/c%2Fd", true, "https", "h.example", "/a.b/c%2Fd",
       "https://h.example/a.b/c%2Fd"},
      // Scheme and host.
      {"HTTPS://h.example/", false},
      {"ftp://h.example/", false},
      {"https:///path", false},
      {"https://:443/path", false},
      {"https://h.example:x/", false},
      {"https://h.example:1:2/", false},
      // Parent directories, however written, anywhere (query included).
      {"https://h.example/a/../b", false},
      {"https://h.example/a/.%2e/b", false},
      {"https://h.example/a/%2E./b", false},
      {"https://h.example/a/%2e%2E/b", false},
      {"https://h.example/a?x=..", false},
      // Text that HTTP libraries read in ways of their own.
      {"https://h.example/a b", false},
      {"https://h.example /a", false},
      {"https://h.example/a\tb", false},
      {"https://h.example/a\nb", false},
      {"https://h.example/a\x7f", false},
      {"https://allowed.example\\@evil.example/", false},
      {"https://h.example/a\\b", false},
  };
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(c.url);
    HTTPURL url;
    ASSERT_EQ(c.valid, url.Parse(c.url));
    if (!c.valid) continue;
    EXPECT_EQ(c.scheme, url.scheme());
    EXPECT_EQ(c.host, url.host());
    EXPECT_EQ(c.path, url.path());
    EXPECT_EQ(c.spec, url.Spec());
  }
}

TEST(HttpUrlTest, Allows) {
  HTTPURL entry;
  ASSERT_TRUE(entry.Parse("https://api.example.com/v1/devices"));
  const std::pair<const char*, bool> kCases[] = {
      {"https://api.example.com/v1/devices", true},
      {"https://api.example.com/V1/DEVICES/abc", true},
      {"https://api.example.com/v1/devicesXYZ", true},
      {"https://api.example.com:8443/v1/devices/1", true},
      {"https://API.example.com/v1/devices", false},
      {"http://api.example.com/v1/devices", false},
      {"https://api.example.com/v1/other", false},
      {"https://api.example.com.evil.example/v1/devices", false},
      {"https://api.example.com@evil.example/v1/devices", false},
  };
  for (const auto& [text, allowed] : kCases) {
    SCOPED_TRACE(text);
    HTTPURL endpoint;
    ASSERT_TRUE(endpoint.Parse(text));
    EXPECT_EQ(allowed, entry.Allows(endpoint));
  }
}

TEST(HttpUrlTest, IsLoopback) {
  const std::pair<const char*, bool> kCases[] = {
      {"http://127.0.0.1:8080/a", true},
      {"http://127.1.2.3/a", true},
      {"http://localhost/a", false},
      {"http://128.0.0.1/a", false},
      {"http://127.0.0.1.evil.example/a", false},
  };
  for (const auto& [text, loopback] : kCases) {
    SCOPED_TRACE(text);
    HTTPURL url;
    ASSERT_TRUE(url.Parse(text));
    EXPECT_EQ(loopback, url.IsLoopback());
  }
}

}  // namespace
}  // namespace actions
}  // namespace quorvane
