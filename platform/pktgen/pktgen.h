// The end of a packet generator's run. On the device the kernel's write of
// "start" to /proc/net/pktgen/pgctrl returns only once every device it
// started has sent its count (or the run was stopped). This machine has no
// pktgen: its stand-in keeps the generator's files as plain files, where
// that write returns at once, and appends a device's result line
// ("Result: OK: ...", as the kernel shows it) when the device's count is
// sent. WaitForRunEnd waits for that line, so that the writer of "start"
// returns when it would on the device.

#ifndef PLATFORM_PKTGEN_PKTGEN_H_
#define PLATFORM_PKTGEN_PKTGEN_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace pktgen {

// The size of |device_file| now, to be given to WaitForRunEnd; 0 when it
// cannot be read.
int64_t RunMark(const std::string& device_file);

// Called right after "start" was written, with the device file of one of
// the devices started and its size before the write. Returns at once when
// the file is the kernel's (the write already waited); else once a result
// line stands in it behind |mark|, or once it is gone. Blocks the calling
// process without a loop, so it belongs in a child of its own; that child
// ends with its parent.
void WaitForRunEnd(const std::string& device_file, int64_t mark);

// Whether |text| (what a device file gained since the start) holds the
// line that ends the run: "Result: " followed by anything but "Starting",
// after the run's own "Result: Starting". The stand-in handles commands
// behind their writes, so the result line of an earlier run, which the
// reset before this start ended, can still come after the start's mark;
// it comes before this run's start line.
bool HoldsRunEnd(std::string_view text);

}  // namespace pktgen

#endif  // PLATFORM_PKTGEN_PKTGEN_H_
