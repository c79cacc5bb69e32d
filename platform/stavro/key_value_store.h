// A map from key text to value text, stored as a text file of "key=value"
// lines in ascending key order. Values are kept verbatim (quotes and spaces
// included).

#ifndef PLATFORM_STAVRO_KEY_VALUE_STORE_H_
#define PLATFORM_STAVRO_KEY_VALUE_STORE_H_

#include <map>
#include <string>
#include <vector>

namespace stavro {

class KeyValueStore {
 public:
  KeyValueStore() = default;
  KeyValueStore(const KeyValueStore&) = default;
  KeyValueStore& operator=(const KeyValueStore&) = default;
  virtual ~KeyValueStore() = default;

  // Merges the entries of the file into the store. Blank lines and lines
  // beginning with '#' are skipped; whitespace around a key is dropped, the
  // value is everything after the first '='. A line without '=' or with an
  // empty key is skipped with a warning: one damaged line must not cost
  // every other entry. Returns false, leaving the store unchanged, only
  // when the file can't be read.
  bool Load(const std::string& path);
  bool LoadFromString(const std::string& data);

  // Writes every entry to |path|, replacing the file atomically (temporary
  // file, fsync, rename) with mode 0600. Returns false and leaves the old file
  // in place when that fails or when an entry can't be written as one line (a
  // key that is empty or holds '=', '#' at its start, or a line feed; a value
  // holding a line feed).
  bool Save(const std::string& path) const;
  bool SaveToString(std::string* data) const;

  bool GetString(const std::string& key, std::string* value) const;
  void SetString(const std::string& key, const std::string& value);
  // "true" and "false".
  bool GetBoolean(const std::string& key, bool* value) const;
  void SetBoolean(const std::string& key, bool value);

  bool HasKey(const std::string& key) const;
  bool Delete(const std::string& key);
  void Clear() { store_.clear(); }
  bool IsEmpty() const { return store_.empty(); }
  // In ascending order.
  std::vector<std::string> GetKeys() const;
  const std::map<std::string, std::string>& GetEntries() const {
    return store_;
  }

  bool operator==(const KeyValueStore& other) const {
    return store_ == other.store_;
  }
  bool operator!=(const KeyValueStore& other) const {
    return store_ != other.store_;
  }

 private:
  std::map<std::string, std::string> store_;
};

}  // namespace stavro

#endif  // PLATFORM_STAVRO_KEY_VALUE_STORE_H_
