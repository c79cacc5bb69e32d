// Feeds what a node of a mesh takes from the others to the mesh key
// manager: the root's answer to get-group-configuration as a child reads
// it (the JSON reply, its Base64 bundle and the keys in it, opened with the
// KEK and MAC the cloud sent apart), mesh keys with KEKs and MACs of any
// length as cloud commands carry them, and key-switch datagrams to a node
// whose mesh key file holds whatever the input says. A key opens only with
// the KEK and MAC it was sealed with, and a switch is armed only by a
// datagram that starts with the new key's MAC.
//
// Input: one byte choosing the case, then
//   0: the 17-byte MAC, then the JSON reply; the KEK is kKek below;
//   1: a length byte and the KEK, a length byte and the MAC, then the
//      encrypted key;
//   2: two bytes of big-endian length and the mesh key file, then the
//      datagram.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "ap-daemons/flockwarden/mesh_key_manager.h"
#include "ap-daemons/flockwarden/mesh_test_support.h"
#include "ap-daemons/flockwarden/time_provider.h"
#include "fuzz/exit_temp_dir.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_logging.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/test_message_loop.h"
#include "platform/stavro/http/http_request.h"
#include "platform/stavro/http/http_transport.h"
#include "testing/temp_dir.h"

namespace {

using quorvane::ap::Bytes;
using quorvane::ap::MeshConfigurationLocalApiResponse;
using quorvane::ap::MeshKey;
using quorvane::ap::MeshKeyManager;

// The KEK of the seeds: the AES key (32 bytes of 0x11) and the IV (12
// bytes of 0x22).
Bytes Kek() {
  Bytes kek(32, 0x11);
  kek.insert(kek.end(), 12, 0x22);
  return kek;
}

using fuzzing::Check;

struct Fixture {
  Fixture() {
    fuzzing::QuietLogging();
  }
  base::TestMessageLoop loop;
  fuzzing::ExitTempDir dir;
  quorvane::ap::LoopbackLan lan;
  quorvane::ap::TimeProvider clock;
};

// The child's steps on the root's answer.
void OpenReply(const Bytes& mac, const std::string& body) {
  const stavro::http::Response response(
      200, "OK", {{"Content-Type", "application/json"}}, body);
  std::optional<nlohmann::json> json =
      stavro::http::ParseJsonResponse(&response, nullptr, nullptr);
  if (!json) return;
  auto member = json->find("groupConfiguration");
  if (member == json->end() || !member->is_string()) return;
  MeshConfigurationLocalApiResponse bundle;
  if (!MeshKeyManager::DecodeGroupConfiguration(member->get<std::string>(),
                                                &bundle)) {
    return;
  }
  std::string mesh_id;
  MeshKey key;
  if (MeshKeyManager::ExtractMeshConfiguration(Kek(), mac, bundle, &mesh_id,
                                               &key)) {
    Check(!mesh_id.empty() && mesh_id == bundle.mesh_id());
    // One bit less of the MAC opens nothing.
    Bytes wrong = mac;
    wrong.back() ^= 1;
    MeshKey other;
    Check(!MeshKeyManager::DecryptMeshKey(bundle.encrypted_current_key(),
                                          Kek(), wrong, &other));
  }
  MeshKey next;
  MeshKeyManager::DecryptMeshKey(bundle.encrypted_new_key(), Kek(), mac,
                                 &next);
}

Bytes Take(const uint8_t** data, size_t* size) {
  if (*size == 0) return Bytes();
  const size_t length = std::min<size_t>(**data, *size - 1);
  Bytes taken(*data + 1, *data + 1 + length);
  *data += 1 + length;
  *size -= 1 + length;
  return taken;
}

void SwitchOnDatagram(Fixture* fixture, const uint8_t* data, size_t size) {
  if (size < 2) return;
  const size_t length = std::min<size_t>((data[0] << 8) | data[1], size - 2);
  const std::string file(reinterpret_cast<const char*>(data + 2), length);
  const Bytes datagram(data + 2 + length, data + size);
  const std::string path = fixture->dir.path() + "/configuration";
  base::WriteFile(base::FilePath(path), file);

  quorvane::ap::MeshKeyManagerOptions options;
  options.key_file_path = path;
  options.rekey_port = 0;
  options.network_interfaces = &fixture->lan;
  MeshKeyManager manager(nullptr, nullptr, nullptr, &fixture->clock, nullptr,
                         nullptr, nullptr, nullptr, options);
  manager.Init();
  // A file without a whole current key leaves new credentials behind.
  Check(manager.mesh_configuration().has_current_key());
  Check(!manager.mesh_configuration().mesh_id().empty());
  manager.HandleRekeyNotification(datagram, "127.0.0.2");
  // The switch is armed or not; either way it never runs here.
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;
  if (size == 0) return 0;
  const uint8_t choice = data[0] % 3;
  ++data;
  --size;
  switch (choice) {
    case 0: {
      const size_t mac_length = std::min<size_t>(size, quorvane::ap::kMacLength);
      OpenReply(Bytes(data, data + mac_length),
                std::string(reinterpret_cast<const char*>(data) + mac_length,
                            size - mac_length));
      break;
    }
    case 1: {
      const Bytes kek = Take(&data, &size);
      const Bytes mac = Take(&data, &size);
      quorvane::ap::EncryptedMeshKey encrypted;
      encrypted.set_encrypted_data(std::string(data, data + size));
      MeshKey key;
      MeshKeyManager::DecryptMeshKey(encrypted, kek, mac, &key);
      break;
    }
    case 2:
      SwitchOnDatagram(fixture, data, size);
      // The cancelled timers of the manager gone.
      fixture->loop.FastForwardBy(base::TimeDelta());
      break;
  }
  return 0;
}
