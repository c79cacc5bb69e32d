// The router's registrations: which process serves which path and method on
// which protocol handler.

#ifndef PLATFORM_WEBSERV_HANDLER_TABLE_H_
#define PLATFORM_WEBSERV_HANDLER_TABLE_H_

#include <cstdint>
#include <map>
#include <string>

namespace webserv {

struct HandlerEntry {
  uint32_t id = 0;
  std::string protocol_handler;
  // Starts with "/"; ending in "/" it serves every path below it.
  std::string path;
  // Compared exactly; empty for every method.
  std::string method;
  // The unique bus name of the registering process.
  std::string owner;
  // The name the process gave for itself, for logs.
  std::string service_name;
  // The process's own id of the handler.
  uint32_t client_handler_id = 0;
};

class HandlerTable {
 public:
  // Returns the new entry's id (never 0).
  uint32_t Add(const std::string& protocol_handler, const std::string& path,
               const std::string& method, const std::string& owner,
               const std::string& service_name, uint32_t client_handler_id = 0);
  // Only the owner may remove its entry.
  bool Remove(uint32_t id, const std::string& owner);
  // Removes every entry of |owner|; returns how many there were.
  size_t RemoveOwner(const std::string& owner);
  bool HasOwner(const std::string& owner) const;

  // The entry that serves a request: an exact path beats a prefix, a
  // longer prefix beats a shorter one, an exact method beats "every
  // method", and among equals the latest registration wins (a restarted
  // daemon may register before the loss of its old instance is seen).
  const HandlerEntry* Find(const std::string& protocol_handler,
                           const std::string& path,
                           const std::string& method) const;
  const HandlerEntry* Get(uint32_t id) const;

 private:
  uint32_t next_id_ = 1;
  std::map<uint32_t, HandlerEntry> entries_;
};

}  // namespace webserv

#endif  // PLATFORM_WEBSERV_HANDLER_TABLE_H_
