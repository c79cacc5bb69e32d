// Bridge discovery on this platform: neither the cloud's discovery service
// nor SSDP reports a bridge here, so bridges become reachable only through
// the addresses of the cloud's station list.

#ifndef ACTIONS_LOCAL_ACTIONS_QUORVANE_QUORVANE_DISCOVERY_H_
#define ACTIONS_LOCAL_ACTIONS_QUORVANE_QUORVANE_DISCOVERY_H_

#include "actions/local-actions/discovery.h"

namespace quorvane {
namespace actions {

class HttpClient;

class QuorvaneNupnpClient : public NupnpClient {
 public:
  explicit QuorvaneNupnpClient(HttpClient* /*http_client*/) {}
  // Never calls back.
  void Discover(DiscoverCallback /*callback*/) override {}
};

// Opens no socket; its listeners are never called.
class QuorvaneSsdpClient : public SsdpClient {};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_LOCAL_ACTIONS_QUORVANE_QUORVANE_DISCOVERY_H_
