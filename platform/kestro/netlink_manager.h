#ifndef PLATFORM_KESTRO_NETLINK_MANAGER_H_
#define PLATFORM_KESTRO_NETLINK_MANAGER_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"
#include "platform/kestro/netlink_message.h"
#include "platform/kestro/netlink_socket.h"
#include "platform/kestro/nl80211_message.h"

namespace kestro {

// A broadcast handler. Copies of one handler are the same handler, so a
// handler kept by its owner can be removed again.
class NetlinkMessageHandler {
 public:
  NetlinkMessageHandler() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<
                            std::decay_t<F>, NetlinkMessageHandler>>>
  NetlinkMessageHandler(F callback)  // NOLINT(runtime/explicit)
      : callback_(std::make_shared<std::function<void(const NetlinkMessage&)>>(
            std::move(callback))) {}

  void Run(const NetlinkMessage& message) const {
    if (callback_ && *callback_) (*callback_)(message);
  }
  bool is_null() const { return !callback_ || !*callback_; }
  bool operator==(const NetlinkMessageHandler& other) const {
    return callback_ == other.callback_;
  }

 private:
  std::shared_ptr<std::function<void(const NetlinkMessage&)>> callback_;
};

// Talks generic netlink (nl80211 and the controller that resolves family
// names) on the message loop: requests with their handlers, matched by
// sequence number; dumps that end in done; kernel errors; time-outs;
// multicast events to broadcast handlers.
class NetlinkManager {
 public:
  // What reaches a request's auxiliary handler besides replies.
  enum AuxiliaryMessageType {
    kDone = 0,                       // end of a dump (a DoneMessage)
    kErrorFromKernel = 1,            // an ErrorAckMessage with an errno
    kTimeoutWaitingForResponse = 2,  // no message; nothing came in time
    kUnexpectedResponseType = 3,     // a reply of another kind
  };

  using Nl80211MessageHandler = std::function<void(const Nl80211Message&)>;
  using ControlNetlinkMessageHandler =
      std::function<void(const ControlNetlinkMessage&)>;
  // Runs on a request's acknowledgement. Leaving |remove_callbacks| true
  // ends the request; false keeps waiting for more replies.
  using NetlinkAckHandler = std::function<void(bool* remove_callbacks)>;
  using NetlinkAuxiliaryMessageHandler = std::function<void(
      AuxiliaryMessageType type, const NetlinkMessage* raw_message)>;

  // Multicast group names of nl80211.
  static constexpr char kEventTypeConfig[] = "config";
  static constexpr char kEventTypeScan[] = "scan";
  static constexpr char kEventTypeRegulatory[] = "regulatory";
  static constexpr char kEventTypeMlme[] = "mlme";
  static constexpr char kEventTypeVendor[] = "vendor";

  static constexpr base::TimeDelta kDefaultResponseTimeout =
      base::TimeDelta::Seconds(5);
  // How long GetFamily blocks for the controller's answer.
  static constexpr base::TimeDelta kFamilyResolutionTimeout =
      base::TimeDelta::Seconds(1);

  NetlinkManager();
  NetlinkManager(const NetlinkManager&) = delete;
  NetlinkManager& operator=(const NetlinkManager&) = delete;
  virtual ~NetlinkManager();

  // The process-wide manager.
  static NetlinkManager* GetInstance();

  // Opens the socket: the stand-in kernel named by the environment variable
  // NetlinkSocket::kFakeKernelEnvironment when it is set, the kernel's
  // generic netlink otherwise.
  bool Init();
  // Uses |socket| (tests, the emulated node).
  bool Init(std::unique_ptr<NetlinkSocket> socket);
  // Reads the socket on the current message loop from now on.
  void Start();
  // Closes the socket and forgets requests, handlers and families.
  void Reset();

  // Resolves a generic netlink family by name, blocking briefly for the
  // answer, and registers |factory| for its messages. Returns the family's
  // message type, or NetlinkMessage::kIllegalMessageType with an error log
  // when the family does not exist or nothing answered.
  uint16_t GetFamily(const std::string& name,
                     const NetlinkMessageFactory::FactoryMethod& factory);
  // Joins |group| of a resolved family.
  bool SubscribeToEvents(const std::string& family, const std::string& group);

  // Handlers of multicast messages (sequence number 0), every family.
  bool AddBroadcastHandler(const NetlinkMessageHandler& handler);
  bool RemoveBroadcastHandler(const NetlinkMessageHandler& handler);
  bool FindBroadcastHandler(const NetlinkMessageHandler& handler) const;
  void ClearBroadcastHandlers();

  // Sends a request. Replies go to |message_handler|; the acknowledgement to
  // |ack_handler|; the end of a dump, a kernel error, a time-out and a reply
  // of another kind to |error_handler|, which ends the request. False (and
  // no handler runs) when the message could not be sent.
  virtual bool SendNl80211Message(
      Nl80211Message* message, const Nl80211MessageHandler& message_handler,
      const NetlinkAckHandler& ack_handler,
      const NetlinkAuxiliaryMessageHandler& error_handler);
  virtual bool SendControlMessage(
      ControlNetlinkMessage* message,
      const ControlNetlinkMessageHandler& message_handler,
      const NetlinkAckHandler& ack_handler,
      const NetlinkAuxiliaryMessageHandler& error_handler);

  // A do-nothing acknowledgement handler.
  static void OnAckDoNothing(bool* remove_callbacks);
  // An auxiliary handler that only logs failures.
  static void OnNetlinkMessageError(AuxiliaryMessageType type,
                                    const NetlinkMessage* raw_message);

  void set_response_timeout(base::TimeDelta timeout) {
    response_timeout_ = timeout;
  }
  size_t pending_request_count() const { return pending_.size(); }

 private:
  struct Family {
    uint16_t id = NetlinkMessage::kIllegalMessageType;
    std::map<std::string, uint32_t> groups;
  };
  struct PendingRequest {
    uint16_t expected_type;
    bool is_dump;
    // False when the reply is not of the request's message class.
    std::function<bool(const NetlinkMessage&)> reply_handler;
    NetlinkAckHandler ack_handler;
    NetlinkAuxiliaryMessageHandler error_handler;
    base::MessageLoop::TaskId timeout_task = base::MessageLoop::kNullTaskId;
  };

  bool SendMessage(GenericNetlinkMessage* message,
                   std::function<bool(const NetlinkMessage&)> reply_handler,
                   const NetlinkAckHandler& ack_handler,
                   const NetlinkAuxiliaryMessageHandler& error_handler);
  void OnReadable();
  // Splits a datagram into messages and dispatches each.
  void OnDatagram(const ByteString& datagram);
  void OnMessage(const NetlinkMessage& message);
  void ArmTimeout(uint32_t sequence_number);
  void OnTimeout(uint32_t sequence_number);
  // Ends the request and runs its error handler.
  void FinishWithError(uint32_t sequence_number, AuxiliaryMessageType type,
                       const NetlinkMessage* message);

  std::unique_ptr<NetlinkSocket> socket_;
  NetlinkMessageFactory message_factory_;
  std::map<std::string, Family> families_;
  std::vector<NetlinkMessageHandler> broadcast_handlers_;
  std::map<uint32_t, PendingRequest> pending_;
  base::MessageLoop::WatchId watch_ = base::MessageLoop::kNullWatchId;
  base::MessageLoop* loop_ = nullptr;
  base::TimeDelta response_timeout_ = kDefaultResponseTimeout;
  // Set while GetFamily waits, to catch the controller's answer.
  uint32_t family_request_sequence_ = 0;
  std::unique_ptr<NetlinkMessage> family_reply_;

  base::WeakPtrFactory<NetlinkManager> weak_factory_{this};
};

}  // namespace kestro

#endif  // PLATFORM_KESTRO_NETLINK_MANAGER_H_
