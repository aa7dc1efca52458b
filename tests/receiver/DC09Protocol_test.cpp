#include "DC09Protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Exception.h"
#include "Failure.h"

namespace pelmar {
namespace {

using test::Failure;

}  // namespace

void PrintTo(const TDC09Message& M, std::ostream* Out) {
  *Out << (M.Encrypted ? "*" : "") << M.Id << " seq " << M.Sequence << " R "
       << M.Receiver.value_or("-") << " L " << M.Line << " # " << M.Account.value_or("-")
       << " A " << M.AccountPrefix.value_or("-") << " [" << M.Data << "]";
  for (const std::string& X : M.ExtraData)
    *Out << "[" << X << "]";
  *Out << (M.Time ? M.Time->Text() : "");
}

namespace {

// Messages quoted in public reports of panel users (shared/dc09-examples.md), with the quirks
// they show: the text between LF and CR.
struct TExample {
  const char* Name;
  std::string Text;
  const char* Id;
  const char* Sequence;
  const char* Receiver;  // nullptr: none
  const char* Line;
  const char* Account;  // nullptr: none
  const char* Data;
  const char* Time;  // nullptr: none
};

std::string RawCrc(std::string Text) {
  return std::string("\xF6\xF3", 2) + Text;
}

const TExample Examples[] = {
    {"NULL with R and L", "189F0029\"NULL\"0000R1L1#9413[]_17:01:50,09-07-2023", "NULL", "0000", "1",
     "1", "9413", "", "_17:01:50,09-07-2023"},
    {"NULL without a time", "FE2E0013\"NULL\"0000L0#8312[]", "NULL", "0000", nullptr, "0", "8312", "",
     nullptr},
    {"NULL", "EA740027\"NULL\"0000L0#1409[]_20:38:07,08-27-2026", "NULL", "0000", nullptr, "0",
     "1409", "", "_20:38:07,08-27-2026"},
    {"ACK a panel takes", "59890012\"ACK\"0000L0#1409[]", "ACK", "0000", nullptr, "0", "1409", "",
     nullptr},
    {"SIA-DCS", "EAC0003A\"SIA-DCS\"1663L0#0000[#0000|Nri1/NL501]_12:40:58,12-22-2021", "SIA-DCS",
     "1663", nullptr, "0", "0000", "#0000|Nri1/NL501", "_12:40:58,12-22-2021"},
    {"ACK", "5BAD0012\"ACK\"1665L0#0000[]", "ACK", "1665", nullptr, "0", "0000", "", nullptr},
    {"SIA-DCS of a 3-digit account", "B40B0039\"SIA-DCS\"0004L0#AAA[#AAA|Nri0/RP0000]_09:10:30,02-20-2023",
     "SIA-DCS", "0004", nullptr, "0", "AAA", "#AAA|Nri0/RP0000", "_09:10:30,02-20-2023"},
    {"ADM-CID of a non-hex account", "7A28002F\"ADM-CID\"6616R0L0#foc7688[#foc7688|1351 01 000]",
     "ADM-CID", "6616", "0", "0", "foc7688", "#foc7688|1351 01 000", nullptr},
    {"NAK with the receiver's time", "AC4E0025\"NAK\"0000R0L0A0[]_11:52:07,05-07-2019", "NAK", "0000",
     "0", "0", nullptr, "", "_11:52:07,05-07-2019"},
    {"first of two in one segment", "12CE0026\"NULL\"0000L0#CCC[]_02:48:01,03-10-2026", "NULL",
     "0000", nullptr, "0", "CCC", "", "_02:48:01,03-10-2026"},
    {"second of two in one segment", "ECFA0012\"NULL\"0000L0#CCC[]", "NULL", "0000", nullptr, "0",
     "CCC", "", nullptr},
    {"CRC as two raw bytes, x-data",
     RawCrc("0044\"ADM-CID\"1447R01L01#0001[#0001|1603 01 000][S13]_04:45:01,08-30-2014"),
     "ADM-CID", "1447", "01", "01", "0001", "#0001|1603 01 000", "_04:45:01,08-30-2014"},
};

TEST(DC09ProtocolTest, PublishedExamplesReadWithTheirChecksums) {
  for (const TExample& E : Examples) {
    const TDC09Parsed P = ParseDC09(E.Text, nullptr);
    ASSERT_EQ(TDC09Fault::None, P.Fault) << E.Name << ": " << P.Reason;
    const TDC09Message& M = P.Message;
    EXPECT_EQ(E.Id, M.Id) << E.Name;
    EXPECT_FALSE(M.Encrypted) << E.Name;
    EXPECT_EQ(E.Sequence, M.Sequence) << E.Name;
    EXPECT_EQ(E.Receiver ? std::optional<std::string>(E.Receiver) : std::nullopt, M.Receiver)
        << E.Name;
    EXPECT_EQ(E.Line, M.Line) << E.Name;
    EXPECT_EQ(E.Account ? std::optional<std::string>(E.Account) : std::nullopt, M.Account)
        << E.Name;
    EXPECT_EQ(E.Data, M.Data) << E.Name;
    EXPECT_EQ(E.Time ? std::string(E.Time) : "", M.Time ? M.Time->Text() : "") << E.Name;
  }
  // The x-data field of the last one.
  EXPECT_EQ(std::vector<std::string>{"S13"}, ParseDC09(Examples[11].Text, nullptr).Message.ExtraData);
}

// What the receiver writes reads back as it was meant, and what the panels sent rebuilds to the
// same bytes (the ACK a panel accepted among them).
TEST(DC09ProtocolTest, BuiltMessagesAreTheExamplesByteForByte) {
  for (const TExample& E : Examples) {
    if (std::string(E.Name) == "CRC as two raw bytes, x-data")
      continue;  // rebuilt with its CRC in hex, as the receiver writes them
    const TDC09Message M = ParseDC09(E.Text, nullptr).Message;
    EXPECT_EQ("\n" + E.Text + "\r", BuildDC09(M)) << E.Name;
  }
}

TEST(DC09ProtocolTest, FaultsThatGetNoAnswerAndFaultsThatGetADuh) {
  const std::string Good = "59890012\"ACK\"0000L0#1409[]";
  struct {
    const char* Name;
    std::string Text;
    TDC09Fault Want;
  } Cases[] = {
      {"a CRC digit changed", "59880012\"ACK\"0000L0#1409[]", TDC09Fault::Crc},
      {"a body byte changed", "59890012\"ACK\"0001L0#1409[]", TDC09Fault::Crc},
      {"length one too long", "59890013\"ACK\"0000L0#1409[]", TDC09Fault::Length},
      {"length one too short", "59890011\"ACK\"0000L0#1409[]", TDC09Fault::Length},
      {"no length field", "5989\"ACK\"0000L0#1409[]", TDC09Fault::Length},
      {"nothing at all", "", TDC09Fault::Length},
      {"lower-case CRC", "ea740027\"NULL\"0000L0#1409[]_20:38:07,08-27-2026", TDC09Fault::None},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(C.Want, ParseDC09(C.Text, nullptr).Fault) << C.Name;

  // With a right CRC and length, fields that cannot be read are a DUH.
  auto Framed = [](const std::string& Body) {
    char Head[9];
    std::snprintf(Head, sizeof Head, "%04X0%03X", DC09Crc(Body),
                  static_cast<unsigned>(Body.size()));
    return std::string(Head) + Body;
  };
  struct {
    const char* Name;
    std::string Body;
    std::string Reason;
  } Duh[] = {
      {"no quotes", "NULL0000L0#1[]", "no quoted ID"},
      {"no sequence", "\"NULL\"L0#1[]", "no sequence number"},
      {"a field that does not exist", "\"NULL\"0000X0#1[]", "an unknown header field"},
      {"no data", "\"NULL\"0000L0#1", "no data field"},
      {"an open bracket", "\"NULL\"0000L0#1[", "a bracket is not closed"},
      {"a broken time", "\"NULL\"0000L0#1[]_25:00:00,01-01-2026", "unreadable text after the data"},
      {"a 17-character account", "\"NULL\"0000L0#12345678901234567[]",
       "an account of more than 16 characters"},
  };
  for (const auto& C : Duh) {
    const TDC09Parsed P = ParseDC09(Framed(C.Body), nullptr);
    EXPECT_EQ(TDC09Fault::Format, P.Fault) << C.Name;
    EXPECT_EQ(C.Reason, P.Reason) << C.Name;
  }
  // The fields read before the fault stay, for the DUH.
  const TDC09Parsed Partial = ParseDC09(Framed("\"ADM-CID\"0042L3#77[1130 01 001"), nullptr);
  EXPECT_EQ("0042", Partial.Message.Sequence);
  EXPECT_EQ("77", Partial.Message.Account.value_or(""));
  // Tolerated: a bare L, receiver and line of several digits.
  EXPECT_EQ(TDC09Fault::None, ParseDC09(Framed("\"NULL\"0000R12ABCL#1[]"), nullptr).Fault);
  EXPECT_EQ(TDC09Fault::None, ParseDC09(Framed("\"NULL\"0000R1L123456#1[]"), nullptr).Fault);
}

TDC09Key Key(std::size_t Bytes) {
  TDC09Key K(Bytes);
  for (std::size_t I = 0; I < Bytes; ++I)
    K[I] = static_cast<std::uint8_t>(0x10 + I * 7);
  return K;
}

// Encrypted messages of every key length read back, whatever bytes the pad holds, a "|" among
// them; another key or none is a DUH, never a report.
TEST(DC09ProtocolTest, EncryptedMessagesReadBackWithTheirKeyOnly) {
  TDC09Message M;
  M.Id = "ADM-CID";
  M.Sequence = "0077";
  M.Receiver = "12";
  M.Line = "3";
  M.Account = "1234";
  M.Data = "#1234|1130 01 015";
  M.ExtraData = {"S1"};
  M.Time = TDC09Time{2026, 12, 13, 15, 4, 5};
  for (std::size_t Bytes : {16, 24, 32}) {
    const TDC09Key K = Key(Bytes);
    auto KeyOf = [&K](const std::string& Account) -> std::optional<TDC09Key> {
      return Account == "1234" ? std::optional<TDC09Key>(K) : std::nullopt;
    };
    // The pad fills the text to whole blocks: its length follows from the rest (5 bytes here).
    for (const std::string& Pad :
         {std::string(""), std::string("|||||"), std::string("\x00\xFF|]\x01", 5)}) {
      const std::string Frame = BuildDC09(M, &K, Pad);
      const std::string Text = Frame.substr(1, Frame.size() - 2);
      const TDC09Parsed P = ParseDC09(Text, KeyOf);
      ASSERT_EQ(TDC09Fault::None, P.Fault) << Bytes << ": " << P.Reason;
      TDC09Message Want = M;
      Want.Encrypted = true;
      EXPECT_EQ(Want, P.Message) << Bytes;
      EXPECT_NE(std::string::npos, Text.find("\"*ADM-CID\"0077R12L3#1234[")) << Text;
    }
    const std::string Text = BuildDC09(M, &K).substr(1);
    EXPECT_EQ(TDC09Fault::NoKey, ParseDC09(Text.substr(0, Text.size() - 1), nullptr).Fault);
    const TDC09Key Other = Key(16 + (Bytes == 16 ? 8 : 0));
    EXPECT_EQ(TDC09Fault::Decrypt,
              ParseDC09(Text.substr(0, Text.size() - 1),
                        [&Other](const std::string&) { return std::optional<TDC09Key>(Other); })
                  .Fault);
  }
  TDC09Message NoTime = M;
  NoTime.Time.reset();
  const TDC09Key K16 = Key(16);
  EXPECT_EQ("An encrypted DC-09 message needs a time", Failure([&] { BuildDC09(NoTime, &K16); }));
}

// The receiver's answers: an ACK echoes the message's sequence, receiver, line and account; one
// to an encrypted message goes encrypted with a time; a NAK carries the receiver's time.
TEST(DC09ProtocolTest, AnswersEchoTheMessage) {
  const TDC09Time Now{2026, 12, 13, 17, 1, 50};
  const TDC09Message Poll = ParseDC09(Examples[0].Text, nullptr).Message;
  const std::string Ack = DC09Answer("ACK", Poll, nullptr, Now);
  const TDC09Parsed A = ParseDC09(Ack.substr(1, Ack.size() - 2), nullptr);
  ASSERT_EQ(TDC09Fault::None, A.Fault) << A.Reason;
  EXPECT_EQ("ACK", A.Message.Id);
  EXPECT_EQ("0000", A.Message.Sequence);
  EXPECT_EQ("1", A.Message.Receiver.value_or(""));
  EXPECT_EQ("1", A.Message.Line);
  EXPECT_EQ("9413", A.Message.Account.value_or(""));
  EXPECT_EQ("", A.Message.Data);
  EXPECT_FALSE(A.Message.Time) << "a plain ACK has no time";
  // The ACK of the examples, rebuilt from its poll.
  EXPECT_EQ("\n59890012\"ACK\"0000L0#1409[]\r",
            DC09Answer("ACK", ParseDC09(Examples[2].Text, nullptr).Message, nullptr, Now));

  const TDC09Key K = Key(16);
  TDC09Message Encrypted = Poll;
  Encrypted.Encrypted = true;
  const std::string Secret = DC09Answer("ACK", Encrypted, &K, Now);
  const TDC09Parsed S = ParseDC09(Secret.substr(1, Secret.size() - 2),
                                  [&K](const std::string&) { return std::optional<TDC09Key>(K); });
  ASSERT_EQ(TDC09Fault::None, S.Fault) << S.Reason;
  EXPECT_TRUE(S.Message.Encrypted);
  EXPECT_EQ(Now, S.Message.Time);

  EXPECT_EQ("\nAC4E0025\"NAK\"0000R0L0A0[]_11:52:07,05-07-2019\r",
            DC09Nak(TDC09Time{2019, 5, 7, 11, 52, 7}));
}

TEST(DC09ProtocolTest, ContactIdOfAdmCidAndSiaDcs) {
  struct {
    const char* Data;
    const char* HeaderAccount;
    bool Reads;
    TciMessage Want;
    bool Fits;
  } Cases[] = {
      {"#1234|1130 01 015", "1234", true, {0x1234, 18, 1, 0x130, 1, 0x15, false}, true},
      {"#12b4|3602 00 000", nullptr, true, {0x12B4, 18, 3, 0x602, 0, 0, false}, true},
      {"6401 FF FFF", "CCC", true, {0xCCC, 18, 6, 0x401, 0xFF, 0xFFF, false}, true},
      {"#foc7688|1351 01 000", "foc7688", true, {0xFFFFFFFF, 18, 1, 0x351, 1, 0, false}, false},
      {"#123456789|1130 01 001", nullptr, true, {0xFFFFFFFF, 18, 1, 0x130, 1, 1, false}, false},
      {"#7FFFFFFF|1130 01 001", nullptr, true, {0x7FFFFFFF, 18, 1, 0x130, 1, 1, false}, true},
      {"#1234|2130 01 001", nullptr, false, {}, false},
      {"#1234|1130 01 0015", nullptr, false, {}, false},
      {"#1234 1130 01 001", nullptr, false, {}, false},
      {"1130 G1 001", "1", false, {}, false},
  };
  for (const auto& C : Cases) {
    TDC09Message M;
    M.Id = "ADM-CID";
    M.Data = C.Data;
    if (C.HeaderAccount)
      M.Account = C.HeaderAccount;
    if (!C.Reads) {
      EXPECT_NE("", Failure([&] { ParseAdmCid(M); })) << C.Data;
      continue;
    }
    const TDC09Report R = ParseAdmCid(M);
    EXPECT_EQ(C.Want, R.Msg) << C.Data;
    EXPECT_EQ(C.Fits, R.AccountFits) << C.Data;
  }

  TDC09Message Test = ParseDC09(Examples[6].Text, nullptr).Message;
  const std::optional<TDC09Report> Rp = SiaDcsAsContactId(Test);
  ASSERT_TRUE(Rp);
  EXPECT_EQ((TciMessage{0xAAA, 18, 1, 0x602, 0, 0, false}), Rp->Msg);
  // NL (here a network event) has no Contact ID equivalent.
  EXPECT_FALSE(SiaDcsAsContactId(ParseDC09(Examples[4].Text, nullptr).Message));
  Test.Data = "#AAA|Nri12/BR003";
  EXPECT_EQ((TciMessage{0xAAA, 18, 3, 0x130, 0x12, 3, false}), SiaDcsAsContactId(Test)->Msg);
}

// A stream cut into messages whatever the pieces: several in one segment, one split over
// several, a NUL or LF after the CR, a CRC of raw bytes that are a CR and an LF, garbage
// between them, and a message whose length is wrong dropped without losing the next.
TEST(DC09ProtocolTest, StreamCutsMessagesWhateverThePieces) {
  const std::string A = "\n" + Examples[9].Text + "\r";
  const std::string B = "\n" + Examples[10].Text + "\r\0\n";
  TDC09Message Raw;
  Raw.Id = "NULL";
  Raw.Line = "0";
  Raw.Account = "1";
  // A body whose CRC bytes are CR and LF: searched for until one is found.
  std::string Body;
  for (int Seq = 0; Seq < 10000; ++Seq) {
    char S[5];
    std::snprintf(S, sizeof S, "%04d", Seq);
    Body = "\"NULL\"" + std::string(S) + "L0#1[]";
    const std::uint16_t Crc = DC09Crc(Body);
    if ((Crc >> 8) == '\r' || (Crc & 0xFF) == '\n' || (Crc >> 8) == '\n' || (Crc & 0xFF) == '\r')
      break;
  }
  const std::uint16_t Crc = DC09Crc(Body);
  char Length[5];
  std::snprintf(Length, sizeof Length, "0%03X", static_cast<unsigned>(Body.size()));
  const std::string C = "\n" + std::string(1, static_cast<char>(Crc >> 8)) +
                        std::string(1, static_cast<char>(Crc & 0xFF)) + Length + Body + "\r";
  const std::string BadLength = "\n59890013\"ACK\"0000L0#1409[]\r";
  const std::string All = "noise" + A + B + BadLength + C;
  for (std::size_t Piece : {All.size(), std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
    TDC09Stream Stream;
    std::vector<std::string> Messages;
    for (std::size_t At = 0; At < All.size(); At += Piece)
      Stream.Feed(std::string_view(All).substr(At, Piece), Messages);
    ASSERT_EQ(3u, Messages.size()) << Piece;
    EXPECT_EQ(Examples[9].Text, Messages[0]) << Piece;
    EXPECT_EQ(Examples[10].Text, Messages[1]) << Piece;
    EXPECT_EQ(TDC09Fault::None, ParseDC09(Messages[2], nullptr).Fault) << Piece;
    EXPECT_EQ(0u, Stream.Pending()) << Piece;
  }
  // Never more than a message is held.
  TDC09Stream Flood;
  std::vector<std::string> None;
  Flood.Feed("\n59890FFF\"ACK\"" + std::string(10000, 'x'), None);
  EXPECT_TRUE(None.empty());
  EXPECT_LE(Flood.Pending(), TDC09Stream::MaxMessage);
  Flood.Feed(std::string(100000, '\n'), None);
  EXPECT_LE(Flood.Pending(), TDC09Stream::MaxMessage);
}

TEST(DC09ProtocolTest, TimesConvertBothWays) {
  EXPECT_EQ(0, (TDC09Time{1970, 1, 1, 0, 0, 0}).UnixSeconds());
  EXPECT_EQ(1765638245, (TDC09Time{2025, 12, 13, 15, 4, 5}).UnixSeconds());
  EXPECT_EQ((TDC09Time{2024, 2, 29, 23, 59, 59}),
            TDC09Time::FromUnixSeconds((TDC09Time{2024, 2, 29, 23, 59, 59}).UnixSeconds()));
  EXPECT_EQ("_04:45:01,08-30-2014", (TDC09Time{2014, 8, 30, 4, 45, 1}).Text());
}

}  // namespace
}  // namespace pelmar
