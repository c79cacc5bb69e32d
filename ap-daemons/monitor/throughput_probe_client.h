// Asynchronous calls to the throughput probe daemon (airprobe), which runs
// one test at a time in the order the requests arrive and answers each
// when its test has ended.

#ifndef AP_DAEMONS_MONITOR_THROUGHPUT_PROBE_CLIENT_H_
#define AP_DAEMONS_MONITOR_THROUGHPUT_PROBE_CLIENT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dbus {
class Bus;
}  // namespace dbus

namespace quorvane {
namespace ap {
namespace throughput_probe {

constexpr char kServiceName[] = "org.salvetto.ap.Gustmark";
constexpr char kManagerPath[] = "/org/salvetto/ap/Gustmark/Manager";
constexpr char kManagerInterface[] = "org.salvetto.ap.Gustmark.Manager";

// Per-sample throughput in bit/s and the station's power-save state in
// each sample.
using SpeedsCallback =
    std::function<void(const std::vector<int32_t>& throughput,
                       const std::vector<int32_t>& power_save)>;

// GetSpeeds: |samples| samples over |duration_ms| of 1420-byte packets to
// |mac| (lower-case colon form) on |interface_name|. |on_failure| runs for
// an error reply, a time-out (the bus's default) or a reply that is not
// two lists of int32.
void GetSpeeds(dbus::Bus* bus, const std::string& interface_name,
               const std::string& mac, int32_t duration_ms, int32_t samples,
               SpeedsCallback on_success, std::function<void()> on_failure);

// DirectSend: |packet_count| packets of |packet_size| bytes to |mac| within
// |duration_ms|.
void DirectSend(dbus::Bus* bus, const std::string& interface_name,
                const std::string& mac, int32_t duration_ms,
                int32_t packet_count, int32_t packet_size,
                std::function<void()> on_success,
                std::function<void()> on_failure);

}  // namespace throughput_probe
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_THROUGHPUT_PROBE_CLIENT_H_
