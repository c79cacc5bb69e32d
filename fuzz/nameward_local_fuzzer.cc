// Feeds the DNS forwarder's own side: the lease file dnsmasq writes, with
// the host names LAN clients send, and then a query from a LAN client,
// answered from those leases (names under the local labels and reverse
// lookups of the local ranges) as the server answers it before asking any
// resolver. Checks that every lease kept has a name of one label under
// "lan" that reads back the same and a canonical address; that the name
// and address tables agree; and that a query the forwarder answers itself
// gets exactly one well-formed answer to its own question, naming what the
// leases say; one it refuses (another operation, or a query that asks
// nothing) gets a header and at most its own question section back, with
// the authority bit clear and no records.
//
// Input: the lease file's text, a line "%%", then the query's bytes.

#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ap/dns/dns.h"
#include "ap/nameward/dhcp.h"
#include "ap/nameward/local.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace dns = quorvane::ap::dns;
namespace nameward = quorvane::ap::nameward;

using fuzzing::Check;

void CheckLeases(const nameward::LeaseTable& leases) {
  for (const auto& [mac, lease] : leases) {
    const std::string& name = lease.first;
    const std::string& address = lease.second;
    dns::Name parsed;
    std::string error;
    Check(dns::NameFromString(name, &parsed, &error));
    Check(parsed.labels.size() == 2 && parsed.labels[1] == "lan");
    Check(dns::NameToString(parsed) == name);
    for (char c : name) Check(c < 'A' || c > 'Z');
    Check(!address.empty() && nameward::CanonicalAddress(address) == address);
    for (char c : mac) Check(c < 'A' || c > 'Z');
  }
}

void CheckAnswer(const dns::Packet& query, const std::string& bytes,
                 const nameward::Monitor& monitor) {
  dns::Packet answer;
  std::string error;
  Check(dns::Decode(bytes, &answer, &error));
  Check(answer.id == query.id && answer.is_response);
  Check(dns::Equals(answer.question, query.question));
  Check(answer.response_code == 0 ||
        answer.response_code == dns::kResponseNameError);
  if (answer.response_code != 0) Check(answer.answers.empty());
  for (const dns::Record& record : answer.answers) {
    Check(dns::Equals(record.name, query.question.name));
    Check(record.type == query.question.type);
    if (record.type == dns::kTypeA && !record.data.empty()) {
      // The address of the name the leases give.
      std::optional<std::string> ip =
          monitor.GetIp(dns::NameToString(query.question.name));
      Check(ip.has_value() && record.data.size() == 4);
      char text[INET_ADDRSTRLEN];
      Check(*ip == inet_ntop(AF_INET, record.data.data(), text, sizeof(text)));
    }
  }
}

// A refusal: the query's ID, the response bit, the authority bit clear, no
// records, and the query's question or none, so no longer than a header and
// the longest question.
void CheckRefusal(const dns::Packet& query, const std::string& bytes) {
  Check(bytes.size() >= dns::kHeaderSize &&
        bytes.size() <= dns::kHeaderSize + dns::kMaxNameLength + 2 + 4);
  Check(bytes.compare(0, 2, query.raw.substr(0, 2)) == 0);
  Check((bytes[2] & 0x80) && !(bytes[2] & 0x04));
  Check(bytes[4] == 0 && (bytes[5] == 0 || bytes[5] == 1));
  for (int i = 6; i < 12; ++i) Check(bytes[i] == 0);
  dns::Packet answer;
  std::string error;
  Check(dns::Decode(bytes, &answer, &error));
  if (bytes[5] == 1 && !query.is_truncated) {
    Check(dns::Equals(answer.question, query.question));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t separator = input.find("\n%%\n");
  const std::string_view lease_text = input.substr(0, separator);
  const std::string query_bytes(separator == std::string_view::npos
                                    ? std::string_view()
                                    : input.substr(separator + 4));

  const nameward::LeaseTable leases = nameward::ParseLeaseFile(lease_text);
  CheckLeases(leases);
  nameward::Monitor monitor("/nonexistent/dnsmasq.leases");
  for (const auto& [mac, lease] : leases) {
    monitor.ModifyLanEntry(lease.first, lease.second, mac);
  }
  Check(monitor.lease_count() <= leases.size());
  for (const auto& [mac, lease] : leases) {
    // Whatever a name resolves to names it back.
    std::optional<std::string> ip = monitor.GetIp(lease.first);
    if (ip) Check(monitor.GetName(*ip) == lease.first);
  }

  dns::Packet query;
  std::string error;
  if (!dns::Decode(query_bytes, &query, &error)) return 0;
  // As the server does: what it does not serve is refused first.
  if (std::optional<nameward::LocalAnswer> refusal =
          nameward::RefuseUnserved(query)) {
    CheckRefusal(query, refusal->bytes);
    return 0;
  }
  std::optional<nameward::LocalAnswer> local =
      nameward::HandleLocalRequest(query, monitor);
  bool is_private = false;
  if (!local) {
    local = nameward::HandlePtrQuestion(query, monitor, &is_private);
  }
  if (!local) return 0;
  Check(!is_private);
  // A query answered here gets its answer: nothing else will be sent.
  Check(!local->bytes.empty());
  CheckAnswer(query, local->bytes, monitor);
  return 0;
}
