// The device's LED control library, as this machine offers it: every call
// is appended as one line to kLightCallsFile under the filesystem root, and
// the ambient-light sensor is the number in kLightAmbientFile there. The
// proximity sensor is the IIO device at kLightProximityDevice (also under
// the root).

#ifndef PLATFORM_LIGHT_LIGHT_H_
#define PLATFORM_LIGHT_LIGHT_H_

#include <cstdint>
#include <string>

constexpr char kLightCallsFile[] = "/var/run/light/calls";
constexpr char kLightAmbientFile[] = "/var/run/light/ambient";
constexpr char kLightProximityDevice[] = "/dev/iio:device0";

// "init DEVELOPER" (1 or 0).
bool light_init(bool developer_mode);
// "brightness VALUE".
bool light_set_master_brightness(uint8_t brightness);
// Reads the ambient light (0-255); false when the sensor gave nothing (the
// file is missing or does not hold a number in that range).
bool light_get_ambient_brightness(uint8_t* brightness);
// The proximity sensor's device path; every board has one.
std::string light_get_proximity_device_path();
// "state STATE" and "state STATE transition TRANSITION".
bool light_set_state(uint32_t state);
bool light_set_state_with_transition(uint32_t state, uint32_t transition);

#endif  // PLATFORM_LIGHT_LIGHT_H_
