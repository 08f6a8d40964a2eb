// USSD replies as the modules write them, through the line parser and the decoder, and the
// code check that runs before anything is sent.
#include <gtest/gtest.h>

#include <string>

#include "modem/common/ussd.h"

namespace {

using namespace std::string_literals;

// Sends fixed reply strings through parse_cusd and then decode_ussd_text, and compares status,
// coding scheme and UTF-8 text. The scheme found in the line picks the alphabet, while the
// module's charset tells in what written form the characters arrive. The smaller tests pin the
// pieces around that path: the scheme table, the charset answer, septet unpacking and the check on
// outgoing codes. Everything works on strings, with no simulator.
struct ReplyCase {
  const char* label;
  std::string reply;  // the whole read, as the channel returns it
  // Needed beside dcs, because one scheme arrives in several forms: with dcs 15 the text is plain
  // under Gsm, four hex digits per UTF-16 unit under Ucs2, and hex octets under Hex.
  UssdCharset charset;
  int status;
  int dcs;
  std::string text;  // decoded, UTF-8
};

TEST(UssdReply, BalanceInEveryCoding) {
  // In the first HEX row 42 61 6C 1B 65 holds one septet per octet, 1B 65 being the escaped euro;
  // C2 in the next row is above 7F, so those septets must be packed. In the dcs 17 row the text
  // starts at 0049, so the two octets E5 32 before it must be dropped.
  const ReplyCase cases[] = {
      {"EC25 GSM, 7-bit as text, commas in it",
       "\r\n+CUSD: 0,\"Ihr Guthaben: 5,00 EUR. Gueltig bis 31.12.\",15\r\n", UssdCharset::Gsm, 0,
       15, "Ihr Guthaben: 5,00 EUR. Gueltig bis 31.12."},
      {"EC25 GSM, euro from the extension table as raw septets",
       "\r\n+CUSD: 0,\"Balance 5.00\x1b\x65 \x02\x31\",15\r\n"s, UssdCharset::Gsm, 0, 15,
       "Balance 5.00\xE2\x82\xAC $1"},
      {"EC25 GSM, Cyrillic balance in UCS-2 hex (dcs 72)",
       "\r\n+CUSD: 0,\"04110430043B0430043D0441003A0020003100350030002E003000300020044004430431"
       "002E\",72\r\n",
       UssdCharset::Gsm, 0, 72, "Баланс: 150.00 руб."},
      {"RM520N UCS2, Chinese balance (dcs 72)",
       "\r\n+CUSD: 0,\"60A876844F59989D4E3A00350030002E003000305143\",72\r\n", UssdCharset::Ucs2, 0,
       72, "您的余额为50.00元"},
      {"RM520N UCS2, 7-bit message as UTF-16BE hex, euro and a surrogate pair",
       "\r\n+CUSD: 0,\"00420061006C0061006E00630065003A002000310032002E00350030002020AC0020D83DDE"
       "00\",15\r\n",
       UssdCharset::Ucs2, 0, 15, "Balance: 12.50 € 😀"},
      {"RM520N IRA, packed septets handed through as hex, euro escaped",
       "\r\n+CUSD: 0,\"D3309BFCD68166AC1A6C530689D373D02CE682C55C\",15\r\n", UssdCharset::Ira, 0,
       15, "Saldo: 3,50€ bis 31.01."},
      {"EC25 IRA, a balance of hex digits only stays text", "\r\n+CUSD: 0,\"1234\",15\r\n",
       UssdCharset::Ira, 0, 15, "1234"},
      {"HEX charset, septets one per octet", "\r\n+CUSD: 0,\"42616C1B65\",15\r\n", UssdCharset::Hex,
       0, 15, "Bal€"},
      {"HEX charset, packed with a zero padding septet", "\r\n+CUSD: 0,\"C2303BEC1E9701\",15\r\n",
       UssdCharset::Hex, 0, 15, "Balance"},
      {"8-bit data (dcs 68) as hex octets", "\r\n+CUSD: 2,\"436166E9204F6CE9\",68\r\n",
       UssdCharset::Gsm, 2, 68, "Café Olé"},
      {"UCS-2 with a language indication (dcs 17)",
       "\r\n+CUSD: 0,\"E53200490068007200200047007500740068006100620065006E\",17\r\n",
       UssdCharset::Gsm, 0, 17, "Ihr Guthaben"},
      {"echo, OK, then the network's line",
       "AT+CUSD=1,\"*100#\",15\r\r\nOK\r\n\r\n+CUSD: 1,\"1 Balance\n2 Tariff\",15\r\n",
       UssdCharset::Gsm, 1, 15, "1 Balance\n2 Tariff"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto line = parse_cusd(c.reply);
    // The result is dereferenced below, so a failed parse has to end the test here, leaving later
    // rows unchecked.
    ASSERT_TRUE(line);
    EXPECT_EQ(line->status, c.status);
    EXPECT_EQ(line->dcs, c.dcs);
    auto text = decode_ussd_text(line->text, line->dcs, c.charset);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
  }
}

TEST(UssdReply, LinesWithoutTextOrNotUssd) {
  auto cancelled = parse_cusd("\r\n+CUSD: 2\r\n");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 2);
  EXPECT_EQ(cancelled->text, "");
  // -1 marks a line without a scheme; ussd_alphabet maps it to Gsm7.
  EXPECT_EQ(cancelled->dcs, -1);
  EXPECT_FALSE(parse_cusd("\r\nOK\r\n"));
  EXPECT_FALSE(parse_cusd("\r\n+CUSD: \"x\",15\r\n"));
}

TEST(UssdReply, TextNotInTheFormItsCodingCallsFor) {
  EXPECT_FALSE(decode_ussd_text("Balance", 72, UssdCharset::Gsm));  // UCS-2 must be hex
  EXPECT_FALSE(decode_ussd_text("0411043", 72, UssdCharset::Gsm));  // odd digit count
  EXPECT_FALSE(decode_ussd_text("041104", 72, UssdCharset::Gsm));   // odd octet count
  EXPECT_FALSE(decode_ussd_text("zz", 68, UssdCharset::Gsm));
  // A lone surrogate is kept as U+FFFD rather than failing the whole reply.
  EXPECT_EQ(*decode_ussd_text("D83D0041", 72, UssdCharset::Gsm),
            "\xEF\xBF\xBD"
            "A");
}

TEST(UssdCodingScheme, Alphabets) {
  // Bits 2 and 3 choose the alphabet in rows such as 0x44 (01, 8-bit) and 0x48 (10, UCS-2), but
  // not in 0x11, so a single mask cannot serve the whole table.
  const struct {
    int dcs;
    UssdAlphabet alphabet;
  } cases[] = {
      {0x0F, UssdAlphabet::Gsm7}, {0x00, UssdAlphabet::Gsm7},  {0x10, UssdAlphabet::Gsm7},
      {0x11, UssdAlphabet::Ucs2}, {0x44, UssdAlphabet::Eight}, {0x48, UssdAlphabet::Ucs2},
      {0x40, UssdAlphabet::Gsm7}, {0x94, UssdAlphabet::Eight}, {0x98, UssdAlphabet::Ucs2},
      {0xF0, UssdAlphabet::Gsm7}, {0xF4, UssdAlphabet::Eight}, {-1, UssdAlphabet::Gsm7},
  };
  for (const auto& c : cases) EXPECT_EQ(ussd_alphabet(c.dcs), c.alphabet) << c.dcs;
}

TEST(UssdCharsetRead, ModulesAnswers) {
  EXPECT_EQ(parse_cscs_read("\r\n+CSCS: \"UCS2\"\r\n\r\nOK\r\n"), UssdCharset::Ucs2);
  // The echo holds +CSCS as well, followed by a question mark, so the answer must be told from it.
  EXPECT_EQ(parse_cscs_read("AT+CSCS?\r\r\n+CSCS: \"IRA\"\r\n\r\nOK\r\n"), UssdCharset::Ira);
  EXPECT_EQ(parse_cscs_read("\r\n+CSCS: \"GSM\"\r\n\r\nOK\r\n"), UssdCharset::Gsm);
  EXPECT_EQ(parse_cscs_read("\r\nERROR\r\n"), UssdCharset::Gsm);
}

TEST(UssdCode, OnlyDialCharacters) {
  for (const char* code : {"*100#", "#123#", "*101*1#", "1", "00", "+4915112345678", "*#06#"})
    EXPECT_TRUE(ussd_code_is_valid(code)) << code;
  const std::string too_long(kUssdCodeMax + 1, '1');
  // The s suffix keeps the NUL in "1\0"; as a plain C string it would shrink to the valid code
  // "1".
  for (const std::string& code :
       {""s, "*100#\""s, "*100#\r\nAT+CFUN=0"s, "*100# "s, "abc"s, "*100#,15"s, "1\0"s, too_long})
    EXPECT_FALSE(ussd_code_is_valid(code)) << code;
  EXPECT_TRUE(ussd_code_is_valid(std::string(kUssdCodeMax, '1')));
}

TEST(Gsm7, PackingEdges) {
  // Eight septets fill seven octets exactly; a trailing CR there is the USSD padding.
  EXPECT_EQ(unpack_gsm7(*hex_to_octets("C2303BEC1E9701")), "Balance");
  // Seven septets take 49 of the 56 bits, which leaves a zero septet at the end. Zero is also the
  // code of '@', so unpacking has to drop it or the text would gain a character.
  EXPECT_EQ(unpack_gsm7(*hex_to_octets("31D98C56B3DD00")), "1234567");
  EXPECT_EQ(unpack_gsm7(""), "");
  EXPECT_EQ(gsm7_to_utf8("\x1b\x3c\x1b\x3e\x1b\x2f\x1b\x40\x1b\x14\x1b\x28\x1b\x29\x1b\x3d"),
            "[]\\|^{}~");
  EXPECT_EQ(gsm7_to_utf8("\x00\x01\x24\x40\x5b\x7f"s), "@£¤¡Äà");
  EXPECT_EQ(gsm7_to_utf8("\x1b\x41"), "A");  // an unknown escape shows the default character
}

}  // namespace
