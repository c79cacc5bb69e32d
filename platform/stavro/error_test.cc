#include "platform/stavro/error.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace stavro {
namespace {

TEST(ErrorTest, ChainsNewestOutermost) {
  ErrorPtr error;
  Error::AddTo(&error, "system", "ENOENT", "no file");
  Error::AddToPrintf(&error, "ap", "io_error", "Failed to read %s", "x");
  ASSERT_TRUE(error);
  EXPECT_EQ("ap", error->GetDomain());
  EXPECT_EQ("io_error", error->GetCode());
  EXPECT_EQ("Failed to read x", error->GetMessage());
  ASSERT_TRUE(error->GetInnerError());
  EXPECT_EQ("ENOENT", error->GetInnerError()->GetCode());
  EXPECT_EQ(error->GetInnerError(), error->GetFirstError());
  EXPECT_TRUE(error->HasDomain("system"));
  EXPECT_TRUE(error->HasError("ap", "io_error"));
  EXPECT_FALSE(error->HasError("ap", "ENOENT"));
  EXPECT_EQ(error->GetInnerError(),
            Error::FindErrorOfDomain(error.get(), "system"));
  EXPECT_EQ(nullptr, Error::FindError(nullptr, "ap", "io_error"));
  EXPECT_EQ("ap/io_error: Failed to read x <- system/ENOENT: no file",
            error->ToString());
}

TEST(ErrorTest, NullSinkIsIgnoredAndCloneIsDeep) {
  Error::AddTo(nullptr, "ap", "generic_error", "ignored");
  ErrorPtr error = Error::Create("ap", "a", "1", Error::Create("b", "c", "2"));
  ErrorPtr copy = error->Clone();
  EXPECT_EQ(*error, *copy);
  EXPECT_NE(error->GetInnerError(), copy->GetInnerError());
  EXPECT_NE(*error, *Error::Create("ap", "a", "1"));
}

TEST(ErrorTest, SystemErrorNamesErrno) {
  ErrorPtr error;
  Error::AddSystemError(&error, ENOENT, "open failed");
  EXPECT_EQ(errors::kSystemDomain, error->GetDomain());
  EXPECT_EQ("ENOENT", error->GetCode());
  EXPECT_EQ("open failed: No such file or directory", error->GetMessage());
}

}  // namespace
}  // namespace stavro
