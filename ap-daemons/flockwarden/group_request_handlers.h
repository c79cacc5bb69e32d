// The group requests of the local HTTP API: GET get-group-configuration
// hands out this node's group bundle (what the other nodes fetch from their
// root); POST join-group joins this node, while it is set up, to a group.

#ifndef AP_DAEMONS_FLOCKWARDEN_GROUP_REQUEST_HANDLERS_H_
#define AP_DAEMONS_FLOCKWARDEN_GROUP_REQUEST_HANDLERS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "ap-daemons/flockwarden/group.h"
#include "platform/base/weak_ptr.h"
#include "platform/webserv/server.h"

namespace quorvane {
namespace ap {

class GroupConfigurationRequestHandler
    : public webserv::RequestHandlerInterface {
 public:
  explicit GroupConfigurationRequestHandler(std::unique_ptr<Group> group);
  ~GroupConfigurationRequestHandler() override;

  void HandleRequest(std::unique_ptr<webserv::Request> request,
                     std::unique_ptr<webserv::Response> response) override;

 private:
  std::unique_ptr<Group> group_;
};

class JoinGroupRequestHandler : public webserv::RequestHandlerInterface {
 public:
  explicit JoinGroupRequestHandler(std::unique_ptr<Group> group);
  ~JoinGroupRequestHandler() override;

  void HandleRequest(std::unique_ptr<webserv::Request> request,
                     std::unique_ptr<webserv::Response> response) override;

 private:
  void OnRequestDataRead(std::unique_ptr<webserv::Request> request,
                         std::unique_ptr<webserv::Response> response,
                         const std::vector<uint8_t>& body);
  void OnRequestDataFailed(std::unique_ptr<webserv::Response> response);
  static void OnJoinCompleted(std::shared_ptr<webserv::Response> response,
                              JoinResult result);

  std::unique_ptr<Group> group_;
  base::WeakPtrFactory<JoinGroupRequestHandler> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_GROUP_REQUEST_HANDLERS_H_
