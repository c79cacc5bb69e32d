// Other devices in radio range of a running node's BLE set-up service,
// through BlueZ's fake, for a look at what the phone (bin/blephone) gets
// beside them:
//   ble_crowd claim SECONDS [ADDRESS]
//       polls its status every 20 ms and writes a fresh public key whenever
//       the status says it may (1 or 255): a device without the secret
//       that claims a handshake again and again;
//   ble_crowd fail SECONDS [ADDRESS | rotate]
//       reads the node's key, writes a valid key of its own, then a one-byte
//       nonce (a failed step), as fast as it is answered; "rotate" takes a
//       new address for every round.
// Run it on the node's bus (its DBUS_SYSTEM_BUS_ADDRESS, as bin/blephone
// has it). It prints what it did when its time is up.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/base/time.h"
#include "platform/dbus/bus.h"
#include "testing/ble_phone.h"
#include "testing/run_loop.h"

namespace {

constexpr char kStatusUuid[] = "D3D14F85-133D-4F19-A1C1-A471B2C23826";
constexpr char kPublicKeyUuid[] = "22216033-F99B-412B-AFCA-670FD4BEDFF5";
constexpr char kNonceUuid[] = "2DAB7A51-4BC8-4349-9624-46F1411FD030";

// A new address for each round of a rotating device.
std::string NextAddress() {
  static unsigned counter = 0;
  ++counter;
  return base::StringPrintf("DE:AD:%02X:%02X:%02X:%02X", getpid() & 0xff,
                            (counter >> 16) & 0xff, (counter >> 8) & 0xff,
                            counter & 0xff);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: ble_crowd claim|fail SECONDS [ADDRESS|rotate]\n";
    return 2;
  }
  const std::string mode = argv[1];
  const int seconds = atoi(argv[2]);
  const std::string address = argc > 3 ? argv[3] : "DE:AD:BE:EF:00:01";
  const bool rotate = address == "rotate";
  if ((mode != "claim" && mode != "fail") || seconds <= 0) {
    std::cerr << "ble_crowd: claim or fail, for a number of seconds\n";
    return 2;
  }
  logging::SetMinLogLevel(logging::LOGGING_ERROR);
  base::MessageLoop loop;
  dbus::Bus bus;
  if (!bus.Connect()) {
    std::cerr << "ble_crowd: no system bus\n";
    return 1;
  }
  std::unique_ptr<aptest::BlePhone> device = std::make_unique<aptest::BlePhone>(
      &bus, rotate ? NextAddress() : address);
  const base::TimeTicks end =
      base::TimeTicks::Now() + base::TimeDelta::Seconds(seconds);
  size_t rounds = 0, claims = 0, refused = 0;
  while (base::TimeTicks::Now() < end) {
    aptest::Bytes status, key, ignored;
    std::string error;
    if (mode == "claim") {
      if (!device->Read(kStatusUuid, &status, &error)) ++refused;
      if (status == aptest::Bytes{1} || status == aptest::Bytes{255}) {
        aptest::PhoneCrypto crypto;
        device->Read(kPublicKeyUuid, &key, &error);
        if (device->Write(kPublicKeyUuid, crypto.public_key(), &error))
          ++claims;
        else
          ++refused;
      }
      aptest::RunLoopUntil([] { return false; },
                           base::TimeDelta::Milliseconds(20));
    } else {
      if (rotate && rounds > 0) {
        device.reset();
        device = std::make_unique<aptest::BlePhone>(&bus, NextAddress());
      }
      aptest::PhoneCrypto crypto;
      device->Read(kPublicKeyUuid, &key, &error);
      if (!device->Write(kPublicKeyUuid, crypto.public_key(), &error) ||
          !device->Write(kNonceUuid, aptest::Bytes{1}, &error)) {
        ++refused;
      }
    }
    ++rounds;
  }
  std::cout << "ble_crowd " << mode << " " << (rotate ? "rotate" : address)
            << ": " << rounds << " rounds, " << claims << " claims, " << refused
            << " refused in " << seconds << " s" << std::endl;
  return 0;
}
