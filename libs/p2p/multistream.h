// multistream-select 1.0 ("/multistream/1.0.0"): agreeing on the protocol a connection or stream
// speaks next.
//
// The initiator sends the header and its first proposal together and falls back through its list on
// "na"; the listener answers each proposal with the same line or "na". Reads go byte by byte where it
// matters so that nothing past the agreement is consumed: those bytes belong to the next protocol.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "libs/p2p/stream.h"

namespace p2p::multistream {

struct Config {
  std::size_t max_message_bytes = 1024;  // one protocol line
  int max_proposals = 16;                // a listener gives up after this many "na" answers
};

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";

asio::awaitable<base::Result<std::string>> select_outbound(ByteStream& s, const std::vector<std::string>& protocols,
                                                           const Config& config = {});
// `supported` answers whether a proposed protocol is served here.
asio::awaitable<base::Result<std::string>> select_inbound(ByteStream& s,
                                                          const std::function<bool(const std::string&)>& supported,
                                                          const Config& config = {});

}  // namespace p2p::multistream
