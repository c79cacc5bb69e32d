// A switchable service of steerling: stopped or running, switched by the
// command line and the runtime flags whose keys contain its name.

#ifndef AP_DAEMONS_STEERLING_SERVICE_H_
#define AP_DAEMONS_STEERLING_SERVICE_H_

#include <stdint.h>

#include <string>

namespace quorvane {
namespace ap {

class Service {
 public:
  explicit Service(std::string name) : name_(std::move(name)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  virtual ~Service() = default;

  // A runtime flag whose key contains the name (the key itself excepted).
  virtual void OnFlagChanged(const std::string& /*name*/,
                             const std::string& /*value*/) {}

  // Enable on a running service and Disable on a stopped one do nothing.
  void Enable() {
    if (running_) return;
    running_ = true;
    OnStart();
  }
  void Disable() {
    if (!running_) return;
    running_ = false;
    OnStop();
  }
  std::string name() const { return name_; }
  bool running() const { return running_; }

 protected:
  virtual void OnStart() = 0;
  virtual void OnStop() = 0;

 private:
  const std::string name_;
  bool running_ = false;
};

// A flag value as a decimal integer: optional leading white space and sign,
// then digits up to the first other character. False (|value| untouched)
// when there are no digits or the number does not fit.
bool ParseFlagInteger(const std::string& text, int32_t* value);
bool ParseFlagInteger64(const std::string& text, int64_t* value);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_STEERLING_SERVICE_H_
