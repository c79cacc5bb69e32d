#include "platform/stavro/key_value_store.h"

#include <string_view>

#include "platform/base/file_util.h"
#include "platform/base/logging.h"

namespace stavro {

namespace {

const char kWhitespace[] = " \t\r";

std::string_view Trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(kWhitespace);
  if (begin == std::string_view::npos) return std::string_view();
  const size_t end = text.find_last_not_of(kWhitespace);
  return text.substr(begin, end - begin + 1);
}

bool IsWritableEntry(const std::string& key, const std::string& value) {
  return !key.empty() && key.find_first_of("=\n") == std::string::npos &&
         key[0] != '#' && Trim(key) == key &&
         value.find('\n') == std::string::npos;
}

}  // namespace

bool KeyValueStore::Load(const std::string& path) {
  std::string data;
  if (!base::ReadFileToString(base::FilePath(path), &data)) return false;
  return LoadFromString(data);
}

bool KeyValueStore::LoadFromString(const std::string& data) {
  const std::string_view text(data);
  int number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const size_t equals = line.find('=');
    const std::string_view key = equals == std::string_view::npos
                                     ? std::string_view()
                                     : Trim(line.substr(0, equals));
    if (key.empty()) {
      // The line itself may hold a secret: only its number is logged.
      LOG(WARNING) << "Skipping malformed key-value line " << number;
      continue;
    }
    // Files are written in key order, so the end is the place of each new
    // key and the insertion costs no search.
    store_.insert_or_assign(store_.end(), std::string(key),
                            std::string(line.substr(equals + 1)));
  }
  return true;
}

bool KeyValueStore::SaveToString(std::string* data) const {
  std::string out;
  for (const auto& entry : store_) {
    if (!IsWritableEntry(entry.first, entry.second)) return false;
    out.append(entry.first).append(1, '=').append(entry.second).append(1, '\n');
  }
  *data = std::move(out);
  return true;
}

bool KeyValueStore::Save(const std::string& path) const {
  std::string data;
  if (!SaveToString(&data)) return false;
  // Stores hold passphrases: only the owner may read them.
  return base::WriteFileAtomically(base::FilePath(path), data, 0600);
}

bool KeyValueStore::GetString(const std::string& key,
                              std::string* value) const {
  auto it = store_.find(key);
  if (it == store_.end()) return false;
  *value = it->second;
  return true;
}

void KeyValueStore::SetString(const std::string& key,
                              const std::string& value) {
  store_[key] = value;
}

bool KeyValueStore::GetBoolean(const std::string& key, bool* value) const {
  std::string text;
  if (!GetString(key, &text)) return false;
  if (text == "true") {
    *value = true;
    return true;
  }
  if (text == "false") {
    *value = false;
    return true;
  }
  return false;
}

void KeyValueStore::SetBoolean(const std::string& key, bool value) {
  SetString(key, value ? "true" : "false");
}

bool KeyValueStore::HasKey(const std::string& key) const {
  return store_.count(key) != 0;
}

bool KeyValueStore::Delete(const std::string& key) {
  return store_.erase(key) != 0;
}

std::vector<std::string> KeyValueStore::GetKeys() const {
  std::vector<std::string> keys;
  keys.reserve(store_.size());
  for (const auto& entry : store_) keys.push_back(entry.first);
  return keys;
}

}  // namespace stavro
