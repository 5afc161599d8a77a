/*
 * Runs both sides of the negotiation over a ByteStream, using length-prefixed lines that end in a
 * newline. append_line builds the messages and read_line checks and strips them. select_outbound
 * proposes its protocols in order until one is echoed, and select_inbound answers proposals until
 * it supports one. On success both return the agreed name.
 */
#include "libs/p2p/multistream.h"

namespace p2p::multistream {
namespace {

void append_line(Bytes& out, std::string_view line) {
  // The length counts the newline, so "na" is sent as 03 6e 61 0a.
  append_varint(out, line.size() + 1);
  out.insert(out.end(), line.begin(), line.end());
  out.push_back('\n');
}

asio::awaitable<base::Result<std::string>> read_line(ByteStream& s, const Config& config) {
  auto msg = co_await read_length_prefixed(s, config.max_message_bytes);
  if (!msg) co_return base::Error{"multistream: " + msg.error()};
  // An empty message is refused first, because back() needs at least one byte.
  if (msg->empty() || msg->back() != '\n') co_return base::Error{"multistream: message does not end in a newline"};
  co_return std::string(msg->begin(), msg->end() - 1);
}

}  // namespace

asio::awaitable<base::Result<std::string>> select_outbound(ByteStream& s, const std::vector<std::string>& protocols,
                                                           const Config& config) {
  if (protocols.empty()) co_return base::Error{"multistream: no protocol to propose"};
  Bytes first;
  append_line(first, kProtocolId);
  append_line(first, protocols[0]);
  // Header and first proposal share one write, which saves a round trip when the peer accepts the
  // first choice. The loop below therefore writes only from the second proposal on.
  auto w = co_await s.write(first);
  if (!w) co_return std::move(w).take_error();
  auto header = co_await read_line(s, config);
  if (!header) co_return std::move(header).take_error();
  if (*header != kProtocolId) co_return base::Error{"multistream: peer speaks \"" + *header + "\""};
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0) {
      Bytes next;
      append_line(next, protocols[i]);
      auto w2 = co_await s.write(next);
      if (!w2) co_return std::move(w2).take_error();
    }
    auto answer = co_await read_line(s, config);
    if (!answer) co_return std::move(answer).take_error();
    // Agreement is an exact echo of the proposal; "na" moves to the next one, and any other answer
    // ends the negotiation.
    if (*answer == protocols[i]) co_return protocols[i];
    if (*answer != "na") co_return base::Error{"multistream: unexpected answer \"" + *answer + "\""};
  }
  co_return base::Error{"multistream: peer supports none of the proposed protocols"};
}

asio::awaitable<base::Result<std::string>> select_inbound(ByteStream& s,
                                                          const std::function<bool(const std::string&)>& supported,
                                                          const Config& config) {
  auto header = co_await read_line(s, config);
  if (!header) co_return std::move(header).take_error();
  if (*header != kProtocolId) co_return base::Error{"multistream: peer speaks \"" + *header + "\""};
  Bytes out;
  append_line(out, kProtocolId);
  auto w = co_await s.write(out);
  if (!w) co_return std::move(w).take_error();
  // Bounds the work one peer can cause: with the default of 16, the sixteenth refusal is still
  // sent and then the call fails.
  for (int i = 0; i < config.max_proposals; ++i) {
    auto proposal = co_await read_line(s, config);
    if (!proposal) co_return std::move(proposal).take_error();
    Bytes answer;
    bool ok = supported(*proposal);
    append_line(answer, ok ? std::string_view{*proposal} : std::string_view{"na"});
    auto w2 = co_await s.write(answer);
    if (!w2) co_return std::move(w2).take_error();
    if (ok) co_return *proposal;
  }
  co_return base::Error{"multistream: too many proposals"};
}

}  // namespace p2p::multistream
