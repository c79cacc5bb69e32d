#include "ap-daemons/flockwarden/crypto_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "ap-daemons/flockwarden/encryption.h"

namespace quorvane {
namespace ap {
namespace {

// More than a pipe holds, so the child blocks until the parent reads.
constexpr size_t kLength = 300 * 1024;

TEST(CryptoProcessTest, HandsBackTheChildsResultAndKeepsItsStateThere) {
  int touched = 0;
  base::SecureBytes result;
  stavro::ErrorPtr error;
  ASSERT_TRUE(RunCryptoWork(
      [&touched](base::SecureBytes* out, stavro::ErrorPtr*) {
        touched = 1;
        out->resize(kLength);
        for (size_t i = 0; i < kLength; ++i) out->at(i) = i % 251;
        return true;
      },
      &result, &error));
  EXPECT_FALSE(error);
  ASSERT_EQ(kLength, result.size());
  for (size_t i = 0; i < kLength; i += 4099) EXPECT_EQ(i % 251, result[i]);
  // What the work changed stayed in the child.
  EXPECT_EQ(0, touched);
}

TEST(CryptoProcessTest, CarriesTheChildsErrorsAndItsEnd) {
  struct Case {
    const char* name;
    CryptoWork work;
    std::string outer;
    std::string inner;
  } cases[] = {
      {"two errors",
       [](base::SecureBytes*, stavro::ErrorPtr* error) {
         AddGenericError(error, "inner\nline");
         AddGenericError(error, "outer");
         return false;
       },
       "outer", "inner line"},
      {"failure without an error",
       [](base::SecureBytes*, stavro::ErrorPtr*) { return false; },
       "Cryptographic operation failed", ""},
      {"killed",
       [](base::SecureBytes*, stavro::ErrorPtr*) {
         raise(SIGKILL);
         return true;
       },
       "The cryptography process ended without an answer", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::SecureBytes result(3, 7);
    stavro::ErrorPtr error;
    EXPECT_FALSE(RunCryptoWork(c.work, &result, &error));
    EXPECT_TRUE(result.empty());
    ASSERT_TRUE(error);
    EXPECT_EQ(kApErrorDomain, error->GetDomain());
    EXPECT_EQ(c.outer, error->GetMessage());
    if (c.inner.empty()) {
      EXPECT_FALSE(error->GetInnerError());
    } else {
      ASSERT_TRUE(error->GetInnerError());
      EXPECT_EQ(c.inner, error->GetInnerError()->GetMessage());
    }
  }
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
