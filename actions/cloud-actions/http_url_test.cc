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
      {"https://h.example:0/", false},
      {"https://h.example:65536/", false},
      {"https://h.example:-1/", false},
      // Parent directories, however written, anywhere (query included).
      {"https://h.example/a/../b", false},
      {"https://h.example/a/.%2e/b", false},
      {"https://h.example/a/%2E./b", false},
      {"https://h.example/a/%2e%2E/b", false},
      {"https://h.example/a?x=..", false},
      {"https://h.example/a/%2E%2e/b", false},
      {"https://h.example/a%2f..%2fb", false},
      // Dots encoded twice, for a server that decodes again.
      {"https://h.example/a/%252e%252e/b", false},
      {"https://h.example/a/.%252E/b", false},
      {"https://h.example/a/%25252e%25252e/b", false},
      {"https://h.example/a/%252e%252e", false},
      // Encoded text that is no dot segment stays.
      {"https://h.example/a/%2541/b", true, "https", "h.example", "/a/%2541/b",
       "https://h.example/a/%2541/b"},
      {"https://h.example/a/x%252e/b", true, "https", "h.example",
       "/a/x%252e/b", "https://h.example/a/x%252e/b"},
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
  struct Case {
    const char* entry;
    const char* endpoint;
    bool allowed;
  };
  const Case kCases[] = {
      {"https://api.example.com/v1/devices",
       "https://api.example.com/v1/devices", true},
      {"https://api.example.com/v1/devices",
       "https://api.example.com/v1/devices/abc", true},
      {"https://api.example.com/v1/devices",
       "https://api.example.com/v1/devices?id=1", true},
      {"https://api.example.com/v1/devices",
       "https://api.example.com/v1/devices#top", true},
      // The path's letter case counts, and a prefix ends on a segment.
      {"https://api.example.com/v1/devices",
       "https://api.example.com/V1/DEVICES/abc", false},
      {"https://api.example.com/v1/devices",
       "https://api.example.com/v1/devicesXYZ", false},
      {"https://api.example.com/v1/devices",
       "https://api.example.com/v1/devices%2fx", false},
      {"http://127.0.0.1:8080/actions/", "http://127.0.0.1:8080/actions/x",
       true},
      {"http://127.0.0.1:8080/actions/", "http://127.0.0.1:8080/ACTIONS/x",
       false},
      {"http://127.0.0.1:8080/actions/", "http://127.0.0.1:8080/actionsx",
       false},
      {"http://127.0.0.1:8080/actions/", "http://127.0.0.1:8080/actions",
       false},
      {"https://api.example.com", "https://api.example.com/anything", true},
      // The origin: scheme, host as written and effective port.
      {"https://api.example.com/v1/", "https://api.example.com:443/v1/x", true},
      {"https://api.example.com:443/v1/", "https://api.example.com/v1/x", true},
      {"http://api.example.com/v1/", "http://api.example.com:80/v1/x", true},
      {"https://api.example.com/v1/", "https://api.example.com:8443/v1/x",
       false},
      {"http://127.0.0.1:8080/actions/", "http://127.0.0.1:15555/actions/steal",
       false},
      {"http://127.0.0.1:8080/actions/", "http://127.0.0.1/actions/x", false},
      {"https://api.example.com:80/v1/", "http://api.example.com/v1/x", false},
      {"https://api.example.com/v1/", "https://API.example.com/v1/x", false},
      {"https://api.example.com/v1/", "http://api.example.com/v1/x", false},
      {"https://api.example.com/v1/",
       "https://api.example.com.evil.example/v1/x", false},
      {"https://api.example.com/v1/",
       "https://api.example.com@evil.example/v1/", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.entry) + " allows " + c.endpoint);
    HTTPURL entry, endpoint;
    ASSERT_TRUE(entry.Parse(c.entry));
    ASSERT_TRUE(endpoint.Parse(c.endpoint));
    EXPECT_EQ(c.allowed, entry.Allows(endpoint));
  }
}

}  // namespace
}  // namespace actions
}  // namespace quorvane
