#ifndef TESTING_FAKES_FAKE_AUDIO_VISUAL_H_
#define TESTING_FAKES_FAKE_AUDIO_VISUAL_H_

#include <string>

#include "testing/fakes/fake.h"

namespace aptest {

// The light daemon on the bus (service org.salvetto.ap.AudioVisual,
// /org/salvetto/ap/AudioVisual/Manager):
//   SetLedState(s category, s state, u seconds)
//       records "SetLedState CATEGORY STATE SECONDS"; the categories
//       "setup_activity" and "vox" succeed, any other is refused with
//       org.freedesktop.DBus.Error.InvalidArgs "Unexpected led state: "
//       followed by the category
// answering as scripted under "SetLedState" or "SetLedState:CATEGORY".
class FakeAudioVisual : public Fake {
 public:
  static constexpr char kName[] = "audio-visual";
  static constexpr char kService[] = "org.salvetto.ap.AudioVisual";
  static constexpr char kPath[] = "/org/salvetto/ap/AudioVisual/Manager";
  static constexpr char kInterface[] = "org.salvetto.ap.AudioVisual.Manager";

  explicit FakeAudioVisual(FakeHost* host) : Fake(host) {}

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  void HandleSetLedState(dbus::MethodCall* call,
                         dbus::ExportedObject::ResponseSender sender);
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_AUDIO_VISUAL_H_
