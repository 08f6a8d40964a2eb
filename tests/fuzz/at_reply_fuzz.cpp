// The AT reply functions (is_ok, has_keystr, get_at_field, the charset conversions) and the
// channel's reply reading, fed packet by packet from the input.
//   input: <room byte> <flags byte> <command> NUL <packet sizes> NUL <reply bytes>
#include <cstdlib>
#include <string>

#include "at/channel.h"
#include "at/reply.h"
#include "fuzz_input.h"

namespace {

struct Packets {
  std::string_view sizes;  // one byte per read: its size, 0 for an empty read
  std::string_view bytes;
} feed;

int read_packet(int, char* buffer, size_t length) {
  if (feed.sizes.empty() && feed.bytes.empty()) return 0;
  size_t want = feed.bytes.size();
  if (!feed.sizes.empty()) {
    want = static_cast<unsigned char>(feed.sizes[0]);
    feed.sizes.remove_prefix(1);
  }
  if (want > length) want = length;
  if (want > feed.bytes.size()) want = feed.bytes.size();
  feed.bytes.copy(buffer, want);
  feed.bytes.remove_prefix(want);
  return static_cast<int>(want);
}

void check(bool holds) {
  if (!holds) std::abort();
}

void reply_functions(std::string_view text, std::string_view key, int index, size_t size) {
  is_ok(text);
  has_keystr(text, key);
  std::string field = "untouched";
  std::string nul_terminated(text);
  if (get_at_field(nul_terminated.c_str(), index, field, size) == 0)
    check(field.size() < (size ? size : 1));
  else
    check(field == "untouched");
  std::string out;
  int n = charset_convert(kUcs2Charset, "UTF-8", text, out, 256);
  check(n < 0 || static_cast<size_t>(n) == out.size());
  charset_convert_prefix(kUcs2Charset, "UTF-8", text, out, 64);
  check(out.size() <= 64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarn_fuzz::Input in(data, size);
  static const size_t kRooms[] = {0, 1, 7, 64, 4095};
  size_t room = kRooms[in.byte() % 5];
  uint8_t flags = in.byte();
  std::string command(in.field());
  feed.sizes = in.field();
  feed.bytes = in.rest();
  reply_functions(feed.bytes, command, flags % 8, room);

  at_channel::ReadPlan plan;
  plan.command = command;
  plan.room = room;
  plan.patience = 1 + flags % 4;
  plan.echo = flags & 0x80;
  std::string reply;
  at_channel::ReadOutcome got = at_channel::read_reply(-1, read_packet, plan, reply);
  check(got.total == reply.size() && reply.size() <= room);
  return 0;
}
