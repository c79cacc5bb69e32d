// The current index of each interface of a fixed set of names, followed
// through rtnetlink link messages. An interface deleted and made again (a
// bridge taken away and added back, a guest network turned off and on)
// comes back with a new index, and one may be made only after the start:
// whoever holds an index of such an interface hears of every change.

#ifndef AP_DAEMONS_COMMON_LINK_INDEXES_H_
#define AP_DAEMONS_COMMON_LINK_INDEXES_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestro {
class RTNLHandler;
class RTNLListener;
class RTNLMessage;
}  // namespace kestro

namespace quorvane {
namespace ap {

class LinkIndexes {
 public:
  // |name| now has |index| (0: there is no such interface any more);
  // |old_index| is the one it had (0: none).
  using ChangedCallback =
      std::function<void(const std::string& name, int old_index, int index)>;

  // Looks the indexes up now and follows the link messages of
  // |rtnl_handler| (the process-wide one by default), which it starts with
  // the link group. The callback runs on changes only, never from here.
  LinkIndexes(const std::vector<std::string>& names, ChangedCallback changed,
              kestro::RTNLHandler* rtnl_handler = nullptr);
  LinkIndexes(const LinkIndexes&) = delete;
  LinkIndexes& operator=(const LinkIndexes&) = delete;
  ~LinkIndexes();

  // 0 for a name that is not there now or not followed.
  int Index(const std::string& name) const;
  // Every followed name with its index, 0 for those not there.
  const std::map<std::string, int>& indexes() const { return indexes_; }

 private:
  void OnLinkMessage(const kestro::RTNLMessage& message);
  void Set(const std::string& name, int index);

  ChangedCallback changed_;
  std::map<std::string, int> indexes_;
  std::unique_ptr<kestro::RTNLListener> listener_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_LINK_INDEXES_H_
