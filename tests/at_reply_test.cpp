// Reply judges and field extraction over replies as modules send them.
#include <gtest/gtest.h>

#include <string>

#include "at/reply.h"

namespace {

// The tables here hold raw modem text beside the result it must give, covering field lookup, the
// final-OK check, keyword search and charset conversion. Each test loops over its table and labels
// failures with the row's own text, so one bad row does not hide the others. Where a function
// writes to an output string, the string is filled with a marker before the call. That makes "left
// alone" distinct from "set to empty", which is part of the contract being checked.
struct FieldCase {
  const char* label;
  const char* text;
  int index;
  int result;
  std::string field;  // expected out; "<untouched>" when the call must leave it alone
  // Counts one position beyond the text it lets through: size 4 turns Vodafone.de into Vod, and
  // size 1 yields an empty field, still with result 0.
  size_t size = 4096;
};

TEST(GetAtField, Cases) {
  // A field counts only once its end is seen, a comma or the CR. So index 2 of "a,b,c" fails
  // without a CR while index 1 succeeds. Quotes are stripped but do not protect a comma: field 0
  // of "\"a,b\",c" is a.
  const FieldCase cases[] = {
      {"quoted middle field", "a,\"b\",c\r\n", 1, 0, "b"},
      {"last field before CR", "a,\"b\",c\r\n", 2, 0, "c"},
      {"past the last field", "a,\"b\",c\r\n", 3, -1, "<untouched>"},
      {"field 0 before a comma", "a,\"b\",c\r\n", 0, 0, "a"},
      {"last field without CR", "a,b,c", 2, -1, "<untouched>"},
      {"middle field without CR", "a,b,c", 1, 0, "b"},
      {"unquoted line without comma", "abc\r\n", 0, -1, "<untouched>"},
      {"quoted line without comma", "\"abc\"\r\n", 0, 0, "abc"},
      {"LF ends the line", "a\nb,c\r\n", 1, -1, "<untouched>"},
      {"empty field", "a,,c\r\n", 1, 0, ""},
      {"empty quoted field", "\"\",x\r\n", 0, 0, ""},
      {"EC25 +CSQ past its prefix", "23,99\r\n\r\nOK\r\n", 1, 0, "99"},
      {"EC25 +CSQ field 0", "23,99\r\n\r\nOK\r\n", 0, 0, "23"},
      {"EC25 +COPS operator", "0,0,\"Vodafone.de\",7\r\n\r\nOK\r\n", 2, 0, "Vodafone.de"},
      {"EC25 +COPS act", "0,0,\"Vodafone.de\",7\r\n\r\nOK\r\n", 3, 0, "7"},
      {"prefix kept in field 0", "+CSQ: 23,99\r\n", 0, 0, "+CSQ: 23"},
      {"comma inside quotes splits", "\"a,b\",c\r\n", 0, 0, "a"},
      {"cut to size-1", "0,0,\"Vodafone.de\",7\r\n", 2, 0, "Vod", 4},
      {"size 1 leaves room for nothing", "0,0,\"Vodafone.de\",7\r\n", 2, 0, "", 1},
      {"empty text", "", 0, -1, "<untouched>"},
  };
  for (const FieldCase& c : cases) {
    std::string out = "<untouched>";
    EXPECT_EQ(get_at_field(c.text, c.index, out, c.size), c.result) << c.label;
    EXPECT_EQ(out, c.field) << c.label;
  }
}

TEST(GetAtField, NullText) {
  std::string out = "keep";
  EXPECT_EQ(get_at_field(nullptr, 0, out), -1);
  EXPECT_EQ(out, "keep");
}

TEST(IsOk, Cases) {
  // OK counts only with a line end after it, and what stands before it is not examined. A reply
  // cut inside the name BOOK is therefore not final, yet BOOK followed by CR is accepted.
  const struct {
    const char* label;
    const char* text;
    int expected;
  } cases[] = {
      {"plain AT", "\r\nOK\r\n", 1},
      {"with echo", "AT\r\r\nOK\r\n", 1},
      {"OK then LF only", "OK\n", 1},
      {"OK at the end without line end", "\r\nOK", 0},
      {"bare OK", "OK", 0},
      {"ERROR", "\r\nERROR\r\n", 0},
      {"operator BOOK cut before the final OK", "\r\n+COPS: 0,0,\"BOOK", 0},
      {"operator BOOK then the final OK", "\r\n+COPS: 0,0,\"BOOK\",7\r\n\r\nOK\r\n", 1},
      {"BOOK at a line end counts", "BOOK\r\n", 1},
      {"empty", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ok(c.text), c.expected) << c.label;
}

TEST(HasKeystr, Cases) {
  // An empty key matches any text except an empty one. A bare strstr would also match the empty
  // text, so that row pins a separate rule.
  const struct {
    const char* text;
    const char* key;
    int expected;
  } cases[] = {
      {"\r\n+CPIN: READY\r\n\r\nOK\r\n", "READY", 1},
      {"\r\n+CME ERROR: 10\r\n", "READY", 0},
      {"\r\nOK\r\n", "", 1},
      {"", "", 0},
      {"", "OK", 0},
      {"RE", "READY", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(has_keystr(c.text, c.key), c.expected) << '"' << c.text << "\" / " << c.key;
}

struct ConvertCase {
  const char* label;
  const char* from;
  const char* to;
  std::string input;
  // Room is in output bytes with none set aside for a terminator: the 8 bytes of Vodafone fit in
  // room 8 and fail in room 7.
  size_t room;
  int result;
  std::string out;  // "<untouched>" when the call must leave it alone
};

TEST(CharsetConvert, Cases) {
  // "Hi 😀ä" in big-endian UTF-16: the emoji is the surrogate pair D83D DE00.
  const std::string hi_emoji("\x00H\x00i\x00 \xD8\x3D\xDE\x00\x00\xE4", 12);
  // An operator name as +COPS reports it in UCS-2 mode.
  const std::string vodafone("\x00V\x00o\x00\x64\x00\x61\x00\x66\x00o\x00n\x00\x65", 16);
  // The result is the UTF-8 byte count: "Hi " takes 3, the emoji 4 and the last letter 2, giving
  // 9.
  const ConvertCase cases[] = {
      {"UCS-2 text with an emoji", kUcs2Charset, "UTF-8", hi_emoji, 64, 9, "Hi \xF0\x9F\x98\x80\xC3\xA4"},
      {"operator name", "ucs-2be", "utf-8", vodafone, 64, 8, "Vodafone"},
      {"output room exactly enough", "ucs-2be", "utf-8", vodafone, 8, 8, "Vodafone"},
      {"output room too small", "ucs-2be", "utf-8", vodafone, 7, -1, "<untouched>"},
      {"half a character", kUcs2Charset, "UTF-8", std::string("\x00H\x00", 3), 64, -1,
       "<untouched>"},
      {"unknown charset", "no-such-charset", "UTF-8", "x", 64, -1, "<untouched>"},
      {"empty input", "ucs-2be", "utf-8", "", 64, 0, ""},
  };
  for (const ConvertCase& c : cases) {
    // A failed conversion must leave this marker in place, even when part of the input was
    // convertible.
    std::string out = "<untouched>";
    EXPECT_EQ(charset_convert(c.from, c.to, c.input, out, c.room), c.result) << c.label;
    EXPECT_EQ(out, c.out) << c.label;
  }
}

// What a caller's buffer holds when iconv stops early.
TEST(CharsetConvertPrefix, KeepsWhatWasConverted) {
  // The explicit length is required because the literal starts with a zero byte, where a plain C
  // string would end.
  const std::string hi_emoji("\x00H\x00i\x00 \xD8\x3D\xDE\x00\x00\xE4", 12);
  const struct {
    const char* label;
    const char* from;
    std::string input;
    size_t room;
    int result;
    std::string out;
  } cases[] = {
      {"all of it", kUcs2Charset, hi_emoji, 64, 9, "Hi \xF0\x9F\x98\x80\xC3\xA4"},
      {"room ends inside the emoji", kUcs2Charset, hi_emoji, 6, -1, "Hi "},
      {"input ends inside the pair", kUcs2Charset, hi_emoji.substr(0, 9), 64, -1, "Hi "},
      {"lone low surrogate", kUcs2Charset, std::string("\x00H\xDC\x00\x00i", 6), 64, -1, "H"},
      {"unknown charset", "no-such-charset", "x", 64, -1, ""},
  };
  for (const auto& c : cases) {
    // Unlike charset_convert, this variant replaces the old content even when it returns -1, so
    // "stale" may not survive in any row.
    std::string out = "stale";
    EXPECT_EQ(charset_convert_prefix(c.from, "UTF-8", c.input, out, c.room), c.result) << c.label;
    EXPECT_EQ(out, c.out) << c.label;
  }
}

}  // namespace
