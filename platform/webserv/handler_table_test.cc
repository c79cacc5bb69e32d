#include "platform/webserv/handler_table.h"

#include <gtest/gtest.h>

namespace webserv {
namespace {

TEST(HandlerTableTest, FindsTheMostSpecificHandler) {
  HandlerTable table;
  uint32_t exact_get = table.Add("http", "/api/v1/a", "GET", ":1.1", "one");
  uint32_t exact_any = table.Add("http", "/api/v1/a", "", ":1.2", "two");
  uint32_t short_prefix = table.Add("http", "/api/v1/", "", ":1.1", "one");
  uint32_t long_prefix = table.Add("http", "/api/v1/c/", "POST", ":1.2", "two");
  uint32_t guest = table.Add("http-guest", "/api/v1/a", "GET", ":1.3", "g");

  struct Case {
    const char* protocol_handler;
    const char* path;
    const char* method;
    uint32_t expected;  // 0: nobody
  } cases[] = {
      {"http", "/api/v1/a", "GET", exact_get},
      {"http", "/api/v1/a", "POST", exact_any},
      {"http", "/api/v1/a/", "GET", short_prefix},
      {"http", "/api/v1/c/x/y", "POST", long_prefix},
      {"http", "/api/v1/c/x/y", "GET", short_prefix},
      {"http", "/api/v1/c", "POST", short_prefix},
      {"http", "/api/v1", "GET", 0},
      {"http", "/other", "GET", 0},
      {"http", "/api/v1/a", "get", exact_any},  // methods compare exactly
      {"http-guest", "/api/v1/a", "GET", guest},
      {"http-guest", "/api/v1/b", "GET", 0},
      {"http-station-mode", "/api/v1/a", "GET", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.protocol_handler) + " " + c.method + " " +
                 c.path);
    const HandlerEntry* entry =
        table.Find(c.protocol_handler, c.path, c.method);
    EXPECT_EQ(c.expected, entry ? entry->id : 0u);
  }
}

TEST(HandlerTableTest, LatestEqualRegistrationWinsUntilItsOwnerGoes) {
  HandlerTable table;
  uint32_t old_id = table.Add("http", "/api/v1/a", "GET", ":1.1", "old");
  uint32_t new_id = table.Add("http", "/api/v1/a", "GET", ":1.9", "new");
  EXPECT_EQ(new_id, table.Find("http", "/api/v1/a", "GET")->id);

  EXPECT_EQ(1u, table.RemoveOwner(":1.9"));
  EXPECT_FALSE(table.HasOwner(":1.9"));
  EXPECT_EQ(old_id, table.Find("http", "/api/v1/a", "GET")->id);
}

TEST(HandlerTableTest, OnlyTheOwnerRemovesAnEntry) {
  HandlerTable table;
  uint32_t id = table.Add("http", "/api/v1/a", "GET", ":1.1", "one");
  EXPECT_FALSE(table.Remove(id, ":1.2"));
  EXPECT_NE(nullptr, table.Get(id));
  EXPECT_TRUE(table.Remove(id, ":1.1"));
  EXPECT_EQ(nullptr, table.Find("http", "/api/v1/a", "GET"));
  EXPECT_FALSE(table.Remove(id, ":1.1"));
}

}  // namespace
}  // namespace webserv
