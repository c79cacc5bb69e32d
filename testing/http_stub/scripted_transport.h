// An HTTP transport for tests on the message loop: each request is
// answered from the loop with the next scripted reply (a transport error
// when none is left, nothing for a held one); the URLs and headers asked
// are kept.

#ifndef TESTING_HTTP_STUB_SCRIPTED_TRANSPORT_H_
#define TESTING_HTTP_STUB_SCRIPTED_TRANSPORT_H_

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/stavro/error.h"
#include "platform/stavro/http/http_transport.h"

namespace aptest {

class ScriptedTransport : public stavro::http::Transport {
 public:
  using HeaderList = stavro::http::HeaderList;
  using RequestID = stavro::http::RequestID;

  struct Reply {
    int status = 200;
    std::string body;
    bool fail = false;
    std::string content_type = "application/json";
    // Never answered: a request still in flight when the test looks.
    bool hold = false;
    // Answered that much later (on the loop's clock, virtual in tests on
    // the test loop), so that a later request's answer can come first.
    base::TimeDelta delay = base::TimeDelta();
  };

  void Add(Reply reply) { replies_.push_back(std::move(reply)); }
  const std::vector<std::string>& urls() const { return urls_; }
  // The headers of each connection, in the order they were made.
  const std::vector<stavro::http::HeaderList>& headers() const {
    return headers_;
  }
  // The body of each request, in the order they were made.
  const std::vector<std::string>& bodies() const { return *bodies_; }

  std::shared_ptr<stavro::http::Connection> CreateConnection(
      const std::string& url, const std::string& /*method*/,
      const HeaderList& headers, const std::string& /*user_agent*/,
      const std::string& /*referer*/, stavro::ErrorPtr* /*error*/) override {
    urls_.push_back(url);
    headers_.push_back(headers);
    bodies_->emplace_back();
    return std::make_shared<Connection>(bodies_, bodies_->size() - 1);
  }
  void RunCallbackAsync(base::OnceClosure callback) override {
    base::MessageLoop::current()->PostTask(std::move(callback));
  }
  RequestID StartAsyncTransfer(
      std::shared_ptr<stavro::http::Connection> /*connection*/,
      stavro::http::SuccessCallback success,
      stavro::http::ErrorCallback error) override {
    Reply reply;
    if (replies_.empty()) {
      reply.fail = true;
    } else {
      reply = replies_.front();
      replies_.pop_front();
    }
    RequestID id = ++last_id_;
    if (reply.hold) return id;
    auto answer = [reply, id, success, error]() {
      if (reply.fail) {
        stavro::ErrorPtr failure;
        stavro::Error::AddTo(&failure, stavro::http::errors::kTransferDomain,
                             stavro::http::errors::kConnectFailed,
                             "connection refused");
        error(id, failure.get());
        return;
      }
      success(id, std::make_unique<stavro::http::Response>(
                      reply.status, "",
                      HeaderList{{"Content-Type", reply.content_type}},
                      reply.body));
    };
    if (reply.delay.is_zero()) {
      base::MessageLoop::current()->PostTask(std::move(answer));
    } else {
      base::MessageLoop::current()->PostDelayedTask(std::move(answer),
                                                    reply.delay);
    }
    return id;
  }
  bool CancelRequest(RequestID /*id*/) override { return false; }
  void SetDefaultTimeout(base::TimeDelta /*timeout*/) override {}
  void UseCustomCertificate(const std::string& /*ca_file*/) override {}

 private:
  class Connection : public stavro::http::Connection {
   public:
    Connection(std::shared_ptr<std::vector<std::string>> bodies, size_t index)
        : bodies_(std::move(bodies)), index_(index) {}
    void SetRequestData(std::string data) override {
      (*bodies_)[index_] = std::move(data);
    }

   private:
    std::shared_ptr<std::vector<std::string>> bodies_;
    size_t index_;
  };

  std::deque<Reply> replies_;
  std::vector<std::string> urls_;
  std::vector<stavro::http::HeaderList> headers_;
  std::shared_ptr<std::vector<std::string>> bodies_ =
      std::make_shared<std::vector<std::string>>();
  RequestID last_id_ = 0;
};

}  // namespace aptest

#endif  // TESTING_HTTP_STUB_SCRIPTED_TRANSPORT_H_
