// Stand-ins for nearhand's outside world in unit tests: an HTTP client whose
// requests the test answers, and recording metrics and discovery clients.

#ifndef ACTIONS_LOCAL_ACTIONS_TEST_FAKES_H_
#define ACTIONS_LOCAL_ACTIONS_TEST_FAKES_H_

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "actions/local-actions/discovery.h"
#include "actions/local-actions/http_client.h"
#include "actions/local-actions/metrics.h"

namespace quorvane {
namespace actions {

class FakeHttpClient : public HttpClient {
 public:
  struct Request {
    std::string method;
    std::string url;
    // "(none)" when the request had no body.
    std::string body;
    SuccessCallback success;
    ErrorCallback error;
  };

  void PostJson(const std::string& url, const nlohmann::json* body,
                SuccessCallback success, ErrorCallback error) override {
    Add("POST", url, body, std::move(success), std::move(error));
  }
  void PutJson(const std::string& url, const nlohmann::json* body,
               SuccessCallback success, ErrorCallback error) override {
    Add("PUT", url, body, std::move(success), std::move(error));
  }
  void Get(const std::string& url, SuccessCallback success,
           ErrorCallback error) override {
    Add("GET", url, nullptr, std::move(success), std::move(error));
  }

  // "METHOD URL BODY" of each request, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const Request& request : requests_) {
      lines.push_back(request.method + " " + request.url + " " + request.body);
    }
    return lines;
  }
  size_t size() const { return requests_.size(); }
  bool empty() const { return requests_.empty(); }
  void Clear() { requests_.clear(); }

  // Answers the oldest pending request and forgets it.
  void Answer(const nlohmann::json& response) {
    Request request = Take();
    request.success(response);
  }
  void AnswerText(const std::string& json_text) {
    Answer(nlohmann::json::parse(json_text));
  }
  void Fail(const std::string& code, const std::string& message) {
    Request request = Take();
    request.error(ActionError{code, message});
  }
  // The oldest pending request, without answering it.
  const Request& Front() const { return requests_.front(); }

 private:
  void Add(const std::string& method, const std::string& url,
           const nlohmann::json* body, SuccessCallback success,
           ErrorCallback error) {
    requests_.push_back({method, url, body ? body->dump() : "(none)",
                         std::move(success), std::move(error)});
  }
  Request Take() {
    Request request = std::move(requests_.front());
    requests_.erase(requests_.begin());
    return request;
  }

  std::vector<Request> requests_;
};

class FakeMetrics : public Metrics {
 public:
  void SendEnumToVix(const std::string& name, int sample, int bound) override {
    samples.push_back(name + " " + std::to_string(sample) + " " +
                      std::to_string(bound));
  }
  void SendToVix(const std::string& name, int sample, int min, int max,
                 int buckets) override {
    samples.push_back(name + " " + std::to_string(sample) + " " +
                      std::to_string(min) + " " + std::to_string(max) + " " +
                      std::to_string(buckets));
  }
  // The samples of |name|: "SAMPLE BOUND" or "SAMPLE MIN MAX BUCKETS".
  std::vector<std::string> Of(const std::string& name) const {
    std::vector<std::string> result;
    for (const std::string& sample : samples) {
      if (sample.rfind(name + " ", 0) == 0) {
        result.push_back(sample.substr(name.size() + 1));
      }
    }
    return result;
  }

  std::vector<std::string> samples;
};

// Answers each discovery as the test scripted: |results| in turn, then
// nothing.
class FakeNupnpClient : public NupnpClient {
 public:
  struct Result {
    bool success;
    BridgeList bridges;
  };
  void Discover(DiscoverCallback callback) override {
    ++calls;
    if (results.empty()) return;
    Result result = results.front();
    results.erase(results.begin());
    callback(result.success, ActionError(), result.bridges);
  }

  std::vector<Result> results;
  int calls = 0;
};

class FakeSsdpClient : public SsdpClient {
 public:
  // True when a listener took the device.
  bool Announce(const SsdpDevice& device) {
    for (const Listener& listener : listeners()) {
      if (listener(device)) return true;
    }
    return false;
  }
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_LOCAL_ACTIONS_TEST_FAKES_H_
