// Which datagrams may move a peer to another address. A NAT that gives every destination its own
// port, or a relay, makes a peer speak from an address nobody announced; a node then answers it
// where it really is, but only after the datagram proved who sent it.
#pragma once

#include <optional>
#include <set>
#include <string>

namespace vyr {

// During a punch: whether a punch datagram carrying `id` may add its source address to the
// addresses the punch sends to. It must name the required peer or, without one, an expected
// host identifier; any other node moves nothing.
bool punch_adopts(const std::string& id, const std::optional<std::string>& required_peer,
                  const std::set<std::string>& expected);

}  // namespace vyr
