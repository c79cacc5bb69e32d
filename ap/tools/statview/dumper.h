// statview's sources of state. Each dumper has a name, by which the tool's
// one argument picks it, and prints its source to standard output: a state
// file or a controller property as protocol-buffer text, or the events of
// the metrics library's event file.

#ifndef AP_TOOLS_STATVIEW_DUMPER_H_
#define AP_TOOLS_STATVIEW_DUMPER_H_

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace quorvane {
namespace ap {
namespace statview {

constexpr char kVixEventsPath[] = "/var/lib/metrics/vix-events";
constexpr char kControllerService[] = "org.salvetto.ap.Controller";
constexpr char kControllerPath[] = "/org/salvetto/ap/Controller/Configuration";

// The largest event payload the tool reads; a longer record is refused.
constexpr int kMaxEventPayload = 1024;

class Dumper {
 public:
  virtual ~Dumper() = default;

  // The name the tool matches and lists.
  virtual std::string String() const = 0;
  // Prints the source to |out|. On failure returns false with the one line
  // the tool stops with in |error|; whatever was printed before stays.
  virtual bool Dump(std::ostream& out, std::string* error) const = 0;
};

// Decodes |bytes| into |message| and prints it in text format. Bytes that
// do not decode are not reported: what was decoded before them is printed.
void DumpMessage(const std::string& bytes, google::protobuf::Message* message,
                 std::ostream& out);

// A state file holding one binary message. The name is the fixed path; the
// file is read below the filesystem root.
class File : public Dumper {
 public:
  // Changes the decoded message before it is printed (masks its secrets).
  using Redactor = std::function<void(google::protobuf::Message*)>;

  File(std::string name, std::unique_ptr<google::protobuf::Message> message,
       Redactor redactor = nullptr);

  std::string String() const override { return name_; }
  bool Dump(std::ostream& out, std::string* error) const override;

 private:
  std::string name_;
  std::unique_ptr<google::protobuf::Message> message_;
  Redactor redactor_;
};

// A property of type ay holding one binary message. |name| is the interface
// suffix and the property ("Configuration.RuntimeState"): joined to the
// destination with a dot, everything before the last dot is the interface.
class DbusProperty : public Dumper {
 public:
  DbusProperty(std::string name, std::string destination, std::string path,
               std::unique_ptr<google::protobuf::Message> message);

  std::string String() const override { return name_; }
  bool Dump(std::ostream& out, std::string* error) const override;

 private:
  std::string name_;
  std::string destination_;
  std::string path_;
  std::unique_ptr<google::protobuf::Message> message_;
};

// The metrics library's event file: records of a 4-byte little-endian
// length (counting itself) and a payload of three zero-separated pieces, of
// which the second is printed, one line per record.
class VixEvents : public Dumper {
 public:
  // |path| is read as given (the tool passes the rooted fixed path).
  explicit VixEvents(std::string path);

  std::string String() const override { return "vix-events"; }
  bool Dump(std::ostream& out, std::string* error) const override;

 private:
  std::string path_;
};

// The tool's six dumpers, in the order they are listed.
// |show_secrets|: the mesh keys are printed as they are, not masked.
std::vector<std::unique_ptr<Dumper>> BuildDumpers(bool show_secrets = false);

// What stands in a masked secret, whatever its length.
constexpr char kSecretMask[] = "********";
// The flag that has the mesh keys printed in clear.
constexpr char kShowSecretsFlag[] = "--show_secrets";

// The whole tool: |args| as main() gets them (the invoked path first);
// kShowSecretsFlag among them has the mesh keys printed in clear.
// Prints to |out|; a failure goes to |err| as one line with the date and
// time. Returns the exit status.
int Run(const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err);

}  // namespace statview
}  // namespace ap
}  // namespace quorvane

#endif  // AP_TOOLS_STATVIEW_DUMPER_H_
