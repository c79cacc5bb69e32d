#ifndef PLATFORM_KESTRO_RTNL_HANDLER_H_
#define PLATFORM_KESTRO_RTNL_HANDLER_H_

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/base/weak_ptr.h"
#include "platform/kestro/rtnl_listener.h"
#include "platform/kestro/rtnl_message.h"
#include "platform/kestro/sockets.h"

namespace kestro {

// The rtnetlink socket of the process: kernel notifications of the joined
// groups and dump answers go to listeners by kind; requests (add, delete,
// dump) go to the kernel. Everything runs on the message loop.
class RTNLHandler {
 public:
  // Kinds of messages, for listeners and dump requests.
  static constexpr int kRequestLink = 1;
  static constexpr int kRequestAddr = 2;
  static constexpr int kRequestRoute = 4;
  static constexpr int kRequestRule = 8;
  static constexpr int kRequestNeighbor = 16;        // IPv4 neighbours
  static constexpr int kRequestBridgeNeighbor = 32;  // forwarding entries

  // Gets the positive errno of a failed request.
  using ErrorHandler = std::function<void(int error)>;

  RTNLHandler();
  RTNLHandler(const RTNLHandler&) = delete;
  RTNLHandler& operator=(const RTNLHandler&) = delete;
  virtual ~RTNLHandler();

  static RTNLHandler* GetInstance();

  // Opens the socket, joins the RTMGRP_* groups of |netlink_groups_mask|
  // and reads on the current message loop. On a started handler it joins
  // the groups of the mask not yet joined, so that every user of the
  // process-wide handler gets the notifications it asks for.
  virtual void Start(uint32_t netlink_groups_mask);
  virtual void Stop();

  virtual void AddListener(RTNLListener* listener);
  virtual void RemoveListener(RTNLListener* listener);

  // Asks for full dumps of the kinds in |request_flags|. The kernel takes
  // one dump at a time per socket, so they are sent one after the other;
  // their answers reach listeners like notifications.
  virtual void RequestDump(int request_flags);

  // Sends |message| with the next sequence number (stored in |seq| when
  // given) and an acknowledgement request. A kernel error is logged, or
  // given to |error_handler|. False when it could not be sent.
  virtual bool SendMessage(RTNLMessage* message, uint32_t* seq = nullptr);
  virtual bool SendMessageWithErrorHandler(RTNLMessage* message,
                                           ErrorHandler error_handler,
                                           uint32_t* seq = nullptr);

  void set_sockets_for_testing(std::unique_ptr<Sockets> sockets) {
    sockets_ = std::move(sockets);
  }

 private:
  struct PendingRequest {
    ErrorHandler error_handler;
    bool is_dump = false;
  };

  void JoinGroups(uint32_t netlink_groups_mask);
  void OnReadable();
  void ParseDatagram(const unsigned char* data, size_t length);
  void DispatchMessage(const RTNLMessage& message);
  void SendNextDump();
  void FinishRequest(uint32_t seq, int error, bool is_done);

  std::unique_ptr<Sockets> sockets_;
  int socket_ = Sockets::kInvalidSocket;
  // The RTMGRP_* groups joined.
  uint32_t groups_ = 0;
  base::MessageLoop* loop_ = nullptr;
  base::MessageLoop::WatchId watch_ = base::MessageLoop::kNullWatchId;
  uint32_t next_seq_ = 1;
  std::vector<RTNLListener*> listeners_;
  std::map<uint32_t, PendingRequest> pending_;
  // Dumps waiting for the one in flight to end.
  std::deque<int> queued_dumps_;
  uint32_t dump_in_flight_ = 0;

  base::WeakPtrFactory<RTNLHandler> weak_factory_{this};
};

}  // namespace kestro

#endif  // PLATFORM_KESTRO_RTNL_HANDLER_H_
