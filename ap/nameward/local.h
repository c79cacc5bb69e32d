// Answers the forwarder gives from its own tables: names under the local
// top-level labels and reverse lookups of the device's own address ranges.

#ifndef AP_NAMEWARD_LOCAL_H_
#define AP_NAMEWARD_LOCAL_H_

#include <optional>
#include <string>

#include "ap/dns/dns.h"

namespace quorvane {
namespace ap {
namespace nameward {

class Monitor;

struct LocalAnswer {
  // The answer's bytes; empty when it could not be encoded (nothing is
  // sent then).
  std::string bytes;
};

// A known name: its A record, or an empty answer (no error) for any other
// type; an unknown name under a local top-level label or a root question: a
// name error; anything else: none.
std::optional<LocalAnswer> HandleLocalRequest(const dns::Packet& query,
                                              const Monitor& monitor);

// A reverse lookup of a local range: the name, or a name error. `is_private`
// tells whether the address lies in a private range that is not local
// (never asked of the built-in public resolvers in automatic mode).
std::optional<LocalAnswer> HandlePtrQuestion(const dns::Packet& query,
                                             const Monitor& monitor,
                                             bool* is_private);

// A name error for `query`, as sent when no resolver answered a private
// reverse lookup.
std::optional<LocalAnswer> NameError(const dns::Packet& query);

// A server failure for `query`, as sent when no resolver answered (or none
// is configured), so the client need not wait for its own time-out.
std::optional<LocalAnswer> ServerFailure(const dns::Packet& query);

// A refusal of a message the server does not serve: of any operation but the
// standard query (not implemented), or a standard query that asks nothing
// (format error): without a question, or with the truncation flag, behind
// which nothing is decoded. The answer carries the question section as it
// came and the authority bit clear. None for a query with its question.
std::optional<LocalAnswer> RefuseUnserved(const dns::Packet& query);

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane

#endif  // AP_NAMEWARD_LOCAL_H_
