// What the status endpoint reads from the connection manager and the update
// engine, kept between requests while the peers' signals keep it fresh: a
// value is kept only once it was read after its signals were followed, is
// changed by every signal sent after that read, and is dropped when the
// peer changes owner or the objects it depends on change.

#ifndef AP_DAEMONS_PORTICO_PEER_STATE_CACHE_H_
#define AP_DAEMONS_PORTICO_PEER_STATE_CACHE_H_

#include <dbus/dbus.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ap-daemons/common/plovenix_proxies.h"
#include "ap-daemons/common/update_engine_client.h"
#include "platform/base/weak_ptr.h"
#include "platform/stavro/variant_dictionary.h"

namespace dbus {
class Bus;
class Signal;
}  // namespace dbus

namespace quorvane {
namespace ap {

// True when |later| was sent after |earlier| by the same connection (the
// serials of one sender grow, modulo 2^32).
bool SentAfter(uint32_t later, uint32_t earlier);

// The properties of the connection manager's objects as read with
// GetProperties and changed since by their PropertyChanged signals.
class ConnectionManagerCache {
 public:
  static constexpr const char* kService = org::salvetto::plovenix::kServiceName;

  explicit ConnectionManagerCache(std::shared_ptr<dbus::Bus> bus);
  ConnectionManagerCache(const ConnectionManagerCache&) = delete;
  ConnectionManagerCache& operator=(const ConnectionManagerCache&) = delete;
  ~ConnectionManagerCache();

  // The properties of the object at |path|, or null when they are not kept.
  const stavro::VariantDictionary* Find(const std::string& path) const;
  // Keeps the properties of the object at |path| (of |interface|) that a
  // GetProperties reply with |serial| carried; nothing is kept while the
  // signals are not followed.
  void Keep(const std::string& path, const std::string& interface,
            uint32_t serial, stavro::VariantDictionary properties);

 private:
  struct Entry {
    std::string interface;
    uint32_t serial = 0;
    stavro::VariantDictionary properties;
  };

  static DBusHandlerResult OnMessageThunk(DBusConnection* connection,
                                          DBusMessage* message, void* data);
  void OnPropertyChanged(dbus::Signal* signal);
  // Forgets the objects of |interface| read before |serial|.
  void DropOlder(const std::string& interface, uint32_t serial);

  std::shared_ptr<dbus::Bus> bus_;
  std::string rule_;
  bool following_ = false;
  int owner_listener_ = -1;
  // The unique name of the connection manager now, whose signals count.
  std::string owner_;
  std::map<std::string, Entry> entries_;
  base::WeakPtrFactory<ConnectionManagerCache> weak_factory_{this};
};

// The update engine's status as read with GetStatus and replaced since by
// its StatusUpdate signals.
class UpdateEngineStatusCache {
 public:
  explicit UpdateEngineStatusCache(std::shared_ptr<dbus::Bus> bus);
  UpdateEngineStatusCache(const UpdateEngineStatusCache&) = delete;
  UpdateEngineStatusCache& operator=(const UpdateEngineStatusCache&) = delete;
  ~UpdateEngineStatusCache();

  // The status, or null when none is kept.
  const UpdateEngineStatus* Find() const;
  // Keeps the status a GetStatus reply with |serial| carried, once the
  // signal is followed.
  void Keep(uint32_t serial, const UpdateEngineStatus& status);

 private:
  void OnStatusUpdate(dbus::Signal* signal);

  std::shared_ptr<dbus::Bus> bus_;
  bool following_ = false;
  int owner_listener_ = -1;
  std::optional<UpdateEngineStatus> status_;
  uint32_t serial_ = 0;
  base::WeakPtrFactory<UpdateEngineStatusCache> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_PORTICO_PEER_STATE_CACHE_H_
