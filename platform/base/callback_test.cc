#include "platform/base/callback.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/cancelable_callback.h"
#include "platform/base/test_message_loop.h"
#include "platform/base/weak_ptr.h"

namespace base {
namespace {

using ::testing::ElementsAre;

class Owner {
 public:
  explicit Owner(std::vector<std::string>* log) : log_(log) {}
  virtual ~Owner() = default;

  void Note(const std::string& what) { log_->push_back(what); }
  int Add(int a, int b) { return a + b + bias_; }
  std::string Describe(const std::string& prefix) const {
    return prefix + ":owner";
  }
  WeakPtr<Owner> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }
  WeakPtrFactory<Owner>& factory() { return weak_factory_; }

 private:
  std::vector<std::string>* log_;
  int bias_ = 100;
  WeakPtrFactory<Owner> weak_factory_{this};
};

class Derived : public Owner {
 public:
  using Owner::Owner;
  WeakPtr<Derived> GetDerivedWeakPtr() { return derived_factory_.GetWeakPtr(); }

 private:
  WeakPtrFactory<Derived> derived_factory_{this};
};

TEST(WeakPtrTest, NullsWhenOwnerGoesOrFactoryInvalidates) {
  std::vector<std::string> log;
  auto owner = std::make_unique<Owner>(&log);
  EXPECT_FALSE(owner->factory().HasWeakPtrs());
  WeakPtr<Owner> weak = owner->GetWeakPtr();
  WeakPtr<Owner> copy = weak;
  EXPECT_TRUE(owner->factory().HasWeakPtrs());
  EXPECT_EQ(owner.get(), weak.get());
  weak->Note("via arrow");
  (*copy).Note("via star");

  owner->factory().InvalidateWeakPtrs();
  EXPECT_FALSE(weak);
  EXPECT_EQ(nullptr, copy.get());
  EXPECT_FALSE(owner->factory().HasWeakPtrs());

  WeakPtr<Owner> fresh = owner->GetWeakPtr();
  EXPECT_TRUE(fresh);
  owner.reset();
  EXPECT_FALSE(fresh);
  EXPECT_THAT(log, ElementsAre("via arrow", "via star"));

  WeakPtr<Owner> empty;
  EXPECT_FALSE(empty);
}

TEST(WeakPtrTest, ConvertsToBaseClass) {
  std::vector<std::string> log;
  auto derived = std::make_unique<Derived>(&log);
  WeakPtr<Owner> as_base = derived->GetDerivedWeakPtr();
  EXPECT_EQ(derived.get(), as_base.get());
  derived.reset();
  EXPECT_FALSE(as_base);
}

TEST(BindWeakTest, RunsWhileOwnerLivesNoOpAfterIncludingQueued) {
  TestMessageLoop loop;
  std::vector<std::string> log;
  auto owner = std::make_unique<Owner>(&log);

  OnceClosure bound = BindWeak(owner->GetWeakPtr(), &Owner::Note, "bound");
  RepeatingCallback<void(const std::string&)> unbound =
      BindWeak(owner->GetWeakPtr(), &Owner::Note);
  RepeatingCallback<int(int)> add =
      BindWeak(owner->GetWeakPtr(), &Owner::Add, 1);
  auto describe = BindWeak(owner->GetWeakPtr(), &Owner::Describe);

  bound();
  unbound("arg");
  EXPECT_EQ(103, add(2));
  EXPECT_EQ("x:owner", describe("x"));

  loop.PostTask(BindWeak(owner->GetWeakPtr(), &Owner::Note, "queued"));
  loop.PostDelayedTask(BindWeak(owner->GetWeakPtr(), &Owner::Note, "later"),
                       TimeDelta::Seconds(1));
  owner.reset();
  loop.FastForwardBy(TimeDelta::Seconds(2));
  bound();
  unbound("after");
  EXPECT_EQ(0, add(2)) << "default value once the owner is gone";
  EXPECT_EQ("", describe("x"));
  EXPECT_THAT(log, ElementsAre("bound", "arg"));
}

TEST(BindWeakTest, DoNothingConvertsToAnyVoidCallback) {
  RepeatingCallback<void(int, const std::string&)> cb = DoNothing();
  cb(1, "x");
  OnceClosure closure = DoNothing();
  closure();
}

TEST(CancelableClosureTest, CancelAndResetDisableHandedOutCopies) {
  std::vector<std::string> log;
  CancelableClosure cancelable;
  EXPECT_TRUE(cancelable.IsCancelled());
  EXPECT_FALSE(cancelable.callback());

  cancelable.Reset([&] { log.push_back("first"); });
  OnceClosure first = cancelable.callback();
  first();
  cancelable.Reset([&] { log.push_back("second"); });
  OnceClosure second = cancelable.callback();
  first();
  second();
  cancelable.Cancel();
  EXPECT_TRUE(cancelable.IsCancelled());
  second();
  EXPECT_THAT(log, ElementsAre("first", "second"));

  // Cancelling from inside the callback itself is safe.
  cancelable.Reset([&] {
    cancelable.Cancel();
    log.push_back("self-cancel");
  });
  OnceClosure self = cancelable.callback();
  self();
  self();
  EXPECT_THAT(log, ElementsAre("first", "second", "self-cancel"));

  // And outliving the wrapper is harmless.
  OnceClosure orphan;
  {
    CancelableCallback<void(int)> scoped([&](int) { log.push_back("x"); });
    orphan = [cb = scoped.callback()] { cb(1); };
  }
  orphan();
  EXPECT_EQ(3u, log.size());
}

}  // namespace
}  // namespace base
