#include "platform/webserv/handler_table.h"

namespace webserv {

uint32_t HandlerTable::Add(const std::string& protocol_handler,
                           const std::string& path, const std::string& method,
                           const std::string& owner,
                           const std::string& service_name,
                           uint32_t client_handler_id) {
  uint32_t id = next_id_++;
  if (next_id_ == 0) next_id_ = 1;
  entries_[id] = {id,           protocol_handler, path, method, owner,
                  service_name, client_handler_id};
  return id;
}

bool HandlerTable::Remove(uint32_t id, const std::string& owner) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.owner != owner) return false;
  entries_.erase(it);
  return true;
}

size_t HandlerTable::RemoveOwner(const std::string& owner) {
  size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.owner == owner) {
      it = entries_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

bool HandlerTable::HasOwner(const std::string& owner) const {
  for (const auto& [id, entry] : entries_) {
    if (entry.owner == owner) return true;
  }
  return false;
}

const HandlerEntry* HandlerTable::Find(const std::string& protocol_handler,
                                       const std::string& path,
                                       const std::string& method) const {
  const HandlerEntry* best = nullptr;
  // Rank: exact path first, then the longest prefix; then exact method.
  size_t best_length = 0;
  bool best_exact_path = false;
  bool best_exact_method = false;
  for (const auto& [id, entry] : entries_) {
    if (entry.protocol_handler != protocol_handler) continue;
    if (!entry.method.empty() && entry.method != method) continue;
    bool exact_path = entry.path == path;
    if (!exact_path) {
      if (entry.path.empty() || entry.path.back() != '/' ||
          path.compare(0, entry.path.size(), entry.path) != 0) {
        continue;
      }
    }
    bool exact_method = !entry.method.empty();
    bool better;
    if (!best) {
      better = true;
    } else if (exact_path != best_exact_path) {
      better = exact_path;
    } else if (entry.path.size() != best_length) {
      better = entry.path.size() > best_length;
    } else if (exact_method != best_exact_method) {
      better = exact_method;
    } else {
      better = true;  // ids grow: later registration
    }
    if (better) {
      best = &entry;
      best_length = entry.path.size();
      best_exact_path = exact_path;
      best_exact_method = exact_method;
    }
  }
  return best;
}

const HandlerEntry* HandlerTable::Get(uint32_t id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace webserv
