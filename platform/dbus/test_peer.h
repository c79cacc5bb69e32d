#ifndef PLATFORM_DBUS_TEST_PEER_H_
#define PLATFORM_DBUS_TEST_PEER_H_

// Names served by dbus_test_peer, the other process of the bus tests.
namespace dbus_test_peer {

constexpr char kService[] = "org.quorvane.ap.Testing.Peer";
constexpr char kPath[] = "/org/quorvane/ap/Testing/Peer";
constexpr char kInterface[] = "org.quorvane.ap.Testing.Peer";
constexpr char kManagerPath[] = "/org/quorvane/ap/Testing";
constexpr char kItemInterface[] = "org.quorvane.ap.Testing.Item";
constexpr char kItemPathPrefix[] = "/org/quorvane/ap/Testing/Items/";
// An object whose property Count (u) changes, announced, just before each
// Get or GetAll of it is answered with the older value; Label (s) is only
// ever read.
constexpr char kLatePath[] = "/org/quorvane/ap/Testing/Late";
constexpr char kFailedError[] = "org.quorvane.ap.Testing.Error.Failed";
constexpr char kFailedMessage[] = "failed on purpose";

}  // namespace dbus_test_peer

#endif  // PLATFORM_DBUS_TEST_PEER_H_
