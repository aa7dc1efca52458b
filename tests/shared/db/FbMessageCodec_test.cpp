/*
 * Checks the codec between TVariant values and the client library's message buffers. EncodeParam
 * writes a value at a column's offsets and its null flag at NullOffset, and it reports values that
 * do not fit as errors naming the parameter. TextParamColumn picks the VARCHAR that a text for
 * another type is sent as. DecodeField reads a field back and reports NULL for any nonzero flag.
 * Blob bytes pass through the writer and reader callbacks, so the message holds only the blob id.
 * DateTimeToFb and FbToDateTime convert between TDateTime and the library's day and time counts.
 */
#include "FbMessageCodec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "FbDatabase.h"
#include "Hex.h"
#include "ServiceDatabase.h"

namespace pelmar {
namespace {

using test::Small;

// The messages of these tests hold one value: its null flag at 0, the value right after it.
constexpr unsigned ValueOffset = 2;

// Every test column puts its null flag at byte 0 and its value at ValueOffset, so a message reads
// as two flag bytes followed by the value.
TFbColumn Col(unsigned Type, unsigned Length, int Scale = 0, unsigned CharSet = FbCharSetUtf8) {
  TFbColumn C;
  C.Type = Type;
  C.Length = Length;
  C.Scale = Scale;
  C.CharSet = CharSet;
  C.NullOffset = 0;
  C.Offset = ValueOffset;
  return C;
}

// A message of Column's size whose bytes are all EE, so that the bytes a test does not expect to
// be written show.
std::vector<std::uint8_t> BlankMessage(const TFbColumn& Column) {
  // A VARYING value carries a two-byte length in front of its bytes, so it needs two extra bytes:
  // VARCHAR(5) gives 2 + 5 + 2 = 9 bytes.
  const unsigned Size = Column.Offset + Column.Length + (Column.Type == FbSqlVarying ? 2 : 0);
  return std::vector<std::uint8_t>(Size, 0xEE);
}

// A value as the checks compare it: its kind and its text.
std::string Text(const TVariant& V) {
  // The kind is printed with the text so that, for example, Integer 12 and String 12 compare as
  // different.
  if (V.IsNull())
    return "Null";
  return VarTypeName(V.VarType()) + " " + V.AsString();
}

// This writer fails the test if it is called; it is used where no value is meant to reach a blob.
TFbBlobId NoBlobWrite(const std::string& Bytes) {
  ADD_FAILURE() << "a blob was written: " << test::ToHex(Bytes);
  return {};
}
// This reader fails the test if it is called, for decodes that must not touch a blob.
std::string NoBlobRead(TFbBlobId Id) {
  ADD_FAILURE() << "a blob was read: " << Id.High << " " << Id.Low;
  return {};
}

// Lists one column of each type the codec handles, plus two scaled integers, so the NULL tests
// cover every encode and decode branch.
const TFbColumn EveryType[] = {
    Col(FbSqlText, 3),    Col(FbSqlVarying, 3),   Col(FbSqlShort, 2),     Col(FbSqlLong, 4),
    Col(FbSqlInt64, 8),   Col(FbSqlFloat, 4),     Col(FbSqlDouble, 8),    Col(FbSqlDFloat, 8),
    Col(FbSqlBoolean, 1), Col(FbSqlTimestamp, 8), Col(FbSqlTypeDate, 4),  Col(FbSqlTypeTime, 4),
    Col(FbSqlBlob, 8),    Col(FbSqlNull, 0),      Col(FbSqlShort, 2, -2), Col(FbSqlInt64, 8, -4),
};

// ---------------------------------------------------------------------------------------------
// Encoding parameters

TEST(EncodeParamTest, EveryTypeIsWrittenInTheClientLibrarysLayout) {
  // The time part counts ten-thousandths of a second: 8 h is 8 × 3600 × 10000 = 288000000, and 1
  // ms adds 10.
  const TDateTime Morning = EncodeDateTime(2015, 1, 4, 8, 0, 0, 1);  // day 57026, 288000010
  // Scaled columns hold the value times ten to the power of minus Scale. With scale -2, 12.34
  // becomes 1234 (D2 04) and 12 becomes 1200 (B0 04). The value 0.125 gives 12.5, which rounds to
  // 12 (0C). With scale -4, 1.5 becomes 15000 (98 3A).
  struct {
    TFbColumn Column;
    TVariant Value;
    const char* Want;  // the whole message: null flag, value
  } Cases[] = {
      {Col(FbSqlText, 5), "ab", "00 00 61 62 20 20 20"},  // padded with blanks
      {Col(FbSqlText, 2), "ab", "00 00 61 62"},
      {Col(FbSqlVarying, 5), "abc", "00 00 03 00 61 62 63 EE EE"},  // its length in front
      {Col(FbSqlVarying, 4), "Ж", "00 00 02 00 D0 96 EE EE"},       // UTF-8 bytes
      {Col(FbSqlVarying, 4), "", "00 00 00 00 EE EE EE EE"},
      {Col(FbSqlVarying, 4), 42, "00 00 02 00 34 32 EE EE"},  // a number as its text
      {Col(FbSqlShort, 2), 1234, "00 00 D2 04"},
      {Col(FbSqlShort, 2), Small(-32768), "00 00 00 80"},
      {Col(FbSqlShort, 2), true, "00 00 01 00"},  // True counts 1 here
      {Col(FbSqlShort, 2, -2), 12.34, "00 00 D2 04"},
      {Col(FbSqlShort, 2, -2), 12, "00 00 B0 04"},
      {Col(FbSqlShort, 2, -2), 0.125, "00 00 0C 00"},  // rounded half to even
      {Col(FbSqlLong, 4), 0x12345678, "00 00 78 56 34 12"},
      {Col(FbSqlLong, 4), TVariant(std::uint16_t{65535}), "00 00 FF FF 00 00"},
      {Col(FbSqlLong, 4, -2), true, "00 00 64 00 00 00"},
      {Col(FbSqlInt64, 8), std::numeric_limits<std::int64_t>::max(),
       "00 00 FF FF FF FF FF FF FF 7F"},
      {Col(FbSqlInt64, 8, -4), 1.5, "00 00 98 3A 00 00 00 00 00 00"},
      {Col(FbSqlFloat, 4), 1.5, "00 00 00 00 C0 3F"},
      {Col(FbSqlDouble, 8), -0.25, "00 00 00 00 00 00 00 00 D0 BF"},
      {Col(FbSqlDouble, 8), 3, "00 00 00 00 00 00 00 00 08 40"},
      {Col(FbSqlDFloat, 8), 1.5, "00 00 00 00 00 00 00 00 F8 3F"},
      {Col(FbSqlBoolean, 1), true, "00 00 01"},
      {Col(FbSqlBoolean, 1), false, "00 00 00"},
      {Col(FbSqlBoolean, 1), 5, "00 00 01"},
      {Col(FbSqlTimestamp, 8), TVariant::DateTime(Morning), "00 00 C2 DE 00 00 0A 88 2A 11"},
      {Col(FbSqlTimestamp, 8), 42008.5, "00 00 C2 DE 00 00 00 CC BF 19"},  // a number of days
      {Col(FbSqlTypeDate, 4), TVariant::DateTime(Morning), "00 00 C2 DE 00 00"},
      {Col(FbSqlTypeTime, 4), TVariant::DateTime(Morning), "00 00 0A 88 2A 11"},
      {Col(FbSqlNull, 0), 1, "00 00"},  // "? IS NULL": only the flag
  };
  // Each message starts filled with EE, so the EE bytes left in Want show that nothing was written
  // past the value.
  for (const auto& C : Cases) {
    std::vector<std::uint8_t> Message = BlankMessage(C.Column);
    // The label given to EncodeParam is the prefix of its error messages, as the error tests show.
    EncodeParam(Message, C.Column, C.Value, "Parameter \"P\"", NoBlobWrite);
    EXPECT_EQ(C.Want, test::ToHex(Message)) << Text(C.Value) << " as type " << C.Column.Type;
  }
}

TEST(EncodeParamTest, NullSetsTheFlagAndLeavesTheValueAlone) {
  std::vector<TFbColumn> Columns(std::begin(EveryType), std::end(EveryType));
  // Type 540 is not supported for values, yet a NULL of it must still encode, because only the
  // flag is written.
  Columns.push_back(Col(540, 8));  // an array: a NULL needs no support for the type
  // Both an explicit Null and a default-constructed TVariant count as NULL.
  for (const TVariant& Null : {TVariant::Null(), TVariant()}) {
    for (const TFbColumn& Column : Columns) {
      std::vector<std::uint8_t> Message = BlankMessage(Column);
      std::vector<std::uint8_t> Want = Message;
      // A NULL writes FF FF into the flag and leaves the value bytes as they were, still EE.
      Want[0] = Want[1] = 0xFF;
      EncodeParam(Message, Column, Null, "Parameter \"P\"", NoBlobWrite);
      EXPECT_EQ(test::ToHex(Want), test::ToHex(Message))
          << VarTypeName(Null.VarType()) << " as type " << Column.Type;
    }
  }
}

TEST(EncodeParamTest, ValuesThatDoNotFitAreDatabaseErrorsNamingTheParameter) {
  // The range checks apply after scaling. With scale -2, 327.68 becomes 32768, which is one past
  // the SMALLINT maximum. With scale -2, 21474837 becomes 2147483700, above the INTEGER maximum.
  // With scale -1, the largest int64 overflows when multiplied by 10.
  struct {
    TFbColumn Column;
    TVariant Value;
    const char* Want;
  } Cases[] = {
      {Col(FbSqlShort, 2), 70000, "Parameter \"P\": value 70000 is out of the range of SMALLINT"},
      {Col(FbSqlShort, 2), -32769, "Parameter \"P\": value -32769 is out of the range of SMALLINT"},
      {Col(FbSqlShort, 2, -2), 327.68,
       "Parameter \"P\": value 327.68 is out of the range of SMALLINT"},
      {Col(FbSqlLong, 4), std::int64_t{2147483648},
       "Parameter \"P\": value 2147483648 is out of the range of INTEGER"},
      {Col(FbSqlLong, 4), 3e9, "Parameter \"P\": value 3000000000 is out of the range of INTEGER"},
      {Col(FbSqlLong, 4, -2), 21474837,
       "Parameter \"P\": value 21474837 is out of the range of INTEGER"},
      {Col(FbSqlInt64, 8, -1), std::numeric_limits<std::int64_t>::max(),
       "Parameter \"P\": value 9223372036854775807 is out of the range of BIGINT"},
      {Col(FbSqlInt64, 8), 1e19, "Parameter \"P\": value 1e+19 is out of the range of BIGINT"},
      {Col(FbSqlInt64, 8), std::numeric_limits<double>::quiet_NaN(),
       "Parameter \"P\": value nan is out of the range of BIGINT"},
      // The value's conversion error, under the parameter's name.
      {Col(FbSqlLong, 4), TVariant::OfKind(TVarType::Dispatch),
       "Parameter \"P\": Could not convert variant of type (Dispatch) into type (Int64)"},
      {Col(FbSqlTimestamp, 8), "tomorrow",
       "Parameter \"P\": Could not convert variant of type (String) into type (Double)"},
      // Texts longer than the parameter, counted in bytes.
      {Col(FbSqlText, 3), "abcd",
       "Parameter \"P\": a text of 4 bytes does not fit the parameter's 3 bytes"},
      {Col(FbSqlVarying, 800), std::string(801, 'x'),
       "Parameter \"P\": a text of 801 bytes does not fit the parameter's 800 bytes"},
      {Col(FbSqlVarying, 4), "ЖЖЖ",
       "Parameter \"P\": a text of 6 bytes does not fit the parameter's 4 bytes"},
      {Col(540, 8), 1, "Parameter \"P\": type 540 is not supported"},  // an array
  };
  // Every case must throw EDatabaseError; a missing exception is recorded and the loop goes on to
  // the other cases.
  for (const auto& C : Cases) {
    std::vector<std::uint8_t> Message = BlankMessage(C.Column);
    try {
      EncodeParam(Message, C.Column, C.Value, "Parameter \"P\"", NoBlobWrite);
      ADD_FAILURE() << "no exception: " << C.Want;
    } catch (const EDatabaseError& E) {
      EXPECT_EQ(C.Want, E.Message());
    }
  }
}

// Integer columns wrap a conversion failure in an EDatabaseError with the parameter's name. Float,
// double and boolean columns let the value's own EVariantError through unchanged, without the
// name.
TEST(EncodeParamTest, FloatsAndBooleansRaiseTheValuesOwnConversionError) {
  const TFbColumn Columns[] = {Col(FbSqlFloat, 4), Col(FbSqlDouble, 8), Col(FbSqlBoolean, 1)};
  const char* Want[] = {"Could not convert variant of type (Dispatch) into type (Double)",
                        "Could not convert variant of type (Dispatch) into type (Double)",
                        "Could not convert variant of type (Dispatch) into type (Boolean)"};
  for (std::size_t I = 0; I < std::size(Columns); ++I) {
    std::vector<std::uint8_t> Message = BlankMessage(Columns[I]);
    try {
      EncodeParam(Message, Columns[I], TVariant::OfKind(TVarType::Dispatch), "Parameter \"P\"",
                  NoBlobWrite);
      ADD_FAILURE() << "no exception: " << Want[I];
    } catch (const Exception& E) {
      EXPECT_EQ(Want[I], E.Message());
      EXPECT_STREQ("EVariantError", E.ClassName()) << Want[I];
    }
  }
}

// The writer receives the blob's bytes, and the id it returns is what lands in the message. In the
// checked layout, 0x11223344 comes first and then 0x55667788, each little-endian.
TEST(EncodeParamTest, BlobBytesGoToTheWriterAndItsIdIntoTheMessage) {
  struct {
    TVariant Value;
    std::string Written;
  } Cases[] = {
      {test::ByteString("00 FF 7F 80 0D 0A 00"), test::ByteString("00 FF 7F 80 0D 0A 00")},
      {"", ""},    // an empty blob is still a blob
      {42, "42"},  // a number as its text
  };
  for (const auto& C : Cases) {
    std::vector<std::string> Writes;
    const TFbColumn Column = Col(FbSqlBlob, 8);
    std::vector<std::uint8_t> Message = BlankMessage(Column);
    EncodeParam(Message, Column, C.Value, "Parameter \"P\"", [&](const std::string& Bytes) {
      Writes.push_back(Bytes);
      return TFbBlobId{0x11223344, 0x55667788};
    });
    // Exactly one write is expected per value, even for an empty text.
    EXPECT_EQ(std::vector<std::string>{C.Written}, Writes) << Text(C.Value);
    EXPECT_EQ("00 00 44 33 22 11 88 77 66 55", test::ToHex(Message)) << Text(C.Value);
  }
}

// Each column here has its own offsets, as in a real message with alignment. INTEGER takes bytes 0
// to 3 and its flag sits at 4. The VARCHAR length sits at 6 and its bytes at 8 to 10, with its
// flag at 12. TIMESTAMP takes 16 to 23 and its flag sits at 24, 26 bytes in all.
TEST(EncodeParamTest, ValuesGoToTheirOwnOffsets) {
  // INTEGER, VARCHAR(3) and TIMESTAMP laid out as the client library aligns them.
  TFbColumn Id = Col(FbSqlLong, 4);
  Id.Offset = 0;
  Id.NullOffset = 4;
  TFbColumn Name = Col(FbSqlVarying, 3);
  Name.Offset = 6;
  Name.NullOffset = 12;
  TFbColumn Time = Col(FbSqlTimestamp, 8);
  Time.Offset = 16;
  Time.NullOffset = 24;
  std::vector<std::uint8_t> Message(26, 0);
  EncodeParam(Message, Id, 7, "Parameter \"ID\"", NoBlobWrite);
  EncodeParam(Message, Name, "ab", "Parameter \"NAME\"", NoBlobWrite);
  // The NULL timestamp sets only its flag at 24 and leaves bytes 16 to 23 zero.
  EncodeParam(Message, Time, TVariant::Null(), "Parameter \"TIME\"", NoBlobWrite);
  EXPECT_EQ(
      "07 00 00 00 00 00 02 00 61 62 00 00 00 00 00 00 "
      "00 00 00 00 00 00 00 00 FF FF",
      test::ToHex(Message));
  // Decoding the same message back from each column's offsets returns the values that were
  // encoded.
  EXPECT_EQ("Integer 7", Text(DecodeField(Message, Id, "ID", NoBlobRead)));
  EXPECT_EQ("String ab", Text(DecodeField(Message, Name, "NAME", NoBlobRead)));
  EXPECT_EQ("Null", Text(DecodeField(Message, Time, "TIME", NoBlobRead)));
}

// A string for a non-text column gets a UTF-8 VARCHAR as long as its byte count, with a minimum of
// 1; "ЖЖ" is 4 bytes. Text and blob columns, non-string values and NULL keep their column, so the
// function returns nothing for them.
TEST(TextParamColumnTest, TextForAnotherTypeIsSentAsTextForTheServerToConvert) {
  struct {
    unsigned Type;
    TVariant Value;
    unsigned WantLength;  // of the VARCHAR it is sent as; 0 when it keeps its column
  } Cases[] = {
      {FbSqlLong, "12", 2},
      {FbSqlLong, "", 1},  // at least one byte
      {FbSqlInt64, "ЖЖ", 4},
      {FbSqlShort, TVariant::OfString(TVarType::OleStr, "5"), 1},
      {FbSqlTimestamp, "2015-01-04", 10},
      {FbSqlBoolean, "true", 4},
      {FbSqlDouble, "1.5", 3},
      {FbSqlNull, "x", 1},
      {FbSqlText, "x", 0},
      {FbSqlVarying, "x", 0},
      {FbSqlBlob, "bytes", 0},  // a blob takes the bytes as they are
      {FbSqlLong, 12, 0},
      {FbSqlLong, TVariant::Null(), 0},
  };
  for (const auto& C : Cases) {
    // The column is built with scale -2 and the octets character set. The expected VARCHAR sets
    // only type, length and UTF-8, so neither the scale nor the character set is carried over.
    TFbColumn Column = Col(C.Type, 4, -2, FbCharSetOctets);
    std::optional<TFbColumn> Got = TextParamColumn(Column, C.Value);
    if (C.WantLength == 0) {
      EXPECT_FALSE(Got.has_value()) << Text(C.Value) << " as type " << C.Type;
      continue;
    }
    TFbColumn Want;
    Want.Type = FbSqlVarying;
    Want.Length = C.WantLength;
    Want.CharSet = FbCharSetUtf8;
    ASSERT_TRUE(Got.has_value()) << Text(C.Value) << " as type " << C.Type;
    EXPECT_EQ(Want, *Got) << Text(C.Value) << " as type " << C.Type;
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding fields

TEST(DecodeFieldTest, EveryTypeIsReadFromTheClientLibrarysLayout) {
  // CHAR values in UTF-8 lose their trailing blanks, while octet columns keep them. A VARYING
  // length larger than the column, such as FF 00 (255) for length 3, is cut to the column's 3
  // bytes.
  struct {
    TFbColumn Column;
    const char* Message;  // null flag, value
    const char* Want;     // kind and text
  } Cases[] = {
      {Col(FbSqlText, 5), "00 00 61 62 20 20 20", "String ab"},
      {Col(FbSqlText, 8), "00 00 D0 96 20 20 20 20 20 20", "String Ж"},  // CHAR(2) in UTF-8
      {Col(FbSqlText, 4), "00 00 20 20 20 20", "String "},
      {Col(FbSqlText, 3, 0, FbCharSetOctets), "00 00 61 20 20", "String a  "},  // bytes as they are
      {Col(FbSqlVarying, 5), "00 00 03 00 61 62 63 EE EE", "String abc"},
      {Col(FbSqlVarying, 3), "00 00 FF 00 61 62 63", "String abc"},  // never past the column
      {Col(FbSqlShort, 2), "00 00 2E FB", "Integer -1234"},
      {Col(FbSqlShort, 2, -2), "00 00 D2 04", "Double 12.34"},
      {Col(FbSqlLong, 4), "00 00 78 56 34 12", "Integer 305419896"},
      {Col(FbSqlLong, 4, -3), "00 00 79 29 ED FF", "Double -1234.567"},
      {Col(FbSqlInt64, 8), "00 00 CB 04 FB 71 1F 01 00 00", "Int64 1234567890123"},
      {Col(FbSqlInt64, 8, -4), "00 00 98 3A 00 00 00 00 00 00", "Double 1.5"},
      {Col(FbSqlFloat, 4), "00 00 CD CC CC 3D", "Double 0.100000001490116"},
      {Col(FbSqlDouble, 8), "00 00 00 00 00 00 00 00 D0 BF", "Double -0.25"},
      {Col(FbSqlDFloat, 8), "00 00 00 00 00 00 00 00 F8 3F", "Double 1.5"},
      {Col(FbSqlBoolean, 1), "00 00 01", "Boolean True"},
      {Col(FbSqlBoolean, 1), "00 00 00", "Boolean False"},
      {Col(FbSqlBoolean, 1), "00 00 02", "Boolean True"},
      {Col(FbSqlTimestamp, 8), "00 00 C2 DE 00 00 0A 88 2A 11", "Date 2015-01-04 08:00:00.001"},
      {Col(FbSqlTypeDate, 4), "00 00 C2 DE 00 00", "Date 2015-01-04 00:00:00.000"},
      {Col(FbSqlTypeTime, 4), "00 00 00 CC BF 19", "Date 1899-12-30 12:00:00.000"},
      {Col(FbSqlNull, 0), "00 00", "Null"},
  };
  for (const auto& C : Cases) {
    // test::Bytes turns the hex text of each case into the message bytes.
    const std::vector<std::uint8_t> Message = test::Bytes(C.Message);
    EXPECT_EQ(C.Want, Text(DecodeField(Message, C.Column, "F", NoBlobRead))) << C.Message;
  }
}

// Any nonzero flag means NULL, whatever the value bytes hold, even for the unsupported type 540.
TEST(DecodeFieldTest, AnyNullFlagButZeroIsNull) {
  std::vector<TFbColumn> Columns(std::begin(EveryType), std::end(EveryType));
  Columns.push_back(Col(540, 8));  // an array: a NULL needs no support for the type
  for (const char* Flag : {"FF FF", "01 00"}) {
    for (const TFbColumn& Column : Columns) {
      std::vector<std::uint8_t> Message = BlankMessage(Column);
      const std::vector<std::uint8_t> Bytes = test::Bytes(Flag);
      Message[0] = Bytes[0];
      Message[1] = Bytes[1];
      EXPECT_EQ("Null", Text(DecodeField(Message, Column, "F", NoBlobRead)))
          << Flag << " as type " << Column.Type;
    }
  }
}

TEST(DecodeFieldTest, TypesThisLayerDoesNotHandleAreDatabaseErrorsNamingTheField) {
  // Unlike NULL, a non-null field of these types is refused with the field's name in the message.
  for (unsigned Type : {540u, 550u}) {  // array, quad
    const std::vector<std::uint8_t> Message = test::Bytes("00 00 01 02 03 04 05 06 07 08");
    try {
      DecodeField(Message, Col(Type, 8), "LIST", NoBlobRead);
      ADD_FAILURE() << "no exception for type " << Type;
    } catch (const EDatabaseError& E) {
      EXPECT_EQ("Field \"LIST\": type " + std::to_string(Type) + " is not supported", E.Message());
    }
  }
}

// The id in the message reaches the reader once, in the same order that encoding writes it. The
// reader's bytes become the value unchanged, including an empty blob and one of 100000 bytes.
TEST(DecodeFieldTest, BlobIsReadByTheIdInTheMessage) {
  struct {
    std::string Bytes;
  } Cases[] = {
      {test::ByteString("00 FF 7F 80 0D 0A 00")},
      {""},
      {std::string(100000, '\xA5')},
  };
  for (const auto& C : Cases) {
    std::vector<TFbBlobId> Reads;
    const std::vector<std::uint8_t> Message = test::Bytes("00 00 44 33 22 11 88 77 66 55");
    TVariant Got = DecodeField(Message, Col(FbSqlBlob, 8), "STATUS", [&](TFbBlobId Id) {
      Reads.push_back(Id);
      return C.Bytes;
    });
    ASSERT_EQ(1u, Reads.size()) << C.Bytes.size();
    EXPECT_EQ((TFbBlobId{0x11223344, 0x55667788}), Reads[0]);
    EXPECT_EQ(TVariant(C.Bytes), Got) << C.Bytes.size();
  }
}

// ---------------------------------------------------------------------------------------------
// Date-time values

TEST(FbDateTimeTest, ConversionsToAndFromTheClientLibrarysForm) {
  // A TDateTime of 0.0 maps to date 15018, so the date is the whole days plus 15018. Half a day is
  // 432000000 time units. A fraction of 0.999999999 rounds to 864000000 units, which carries over
  // into the next day.
  struct {
    TDateTime Value;
    std::int32_t Date;
    std::uint32_t Time;
  } Cases[] = {
      {0.0, 15018, 0},                            // 1899-12-30
      {42008.0, 15018 + 42008, 0},                // 2015-01-04
      {42008.5, 15018 + 42008, 432000000},        // noon
      {42008.0 + 0.999999999, 15018 + 42009, 0},  // rounds up to the next midnight
      {EncodeDateTime(2015, 1, 4, 8, 0, 0, 1), 15018 + 42008, 288000010},
  };
  for (const auto& C : Cases) {
    std::int32_t D;
    std::uint32_t T;
    DateTimeToFb(C.Value, D, T);
    EXPECT_EQ(C.Date, D) << C.Value;
    EXPECT_EQ(C.Time, T) << C.Value;
    // The return conversion needs to agree only within 1e-8 days, because the time is kept in
    // ten-thousandths of a second.
    EXPECT_NEAR(C.Value, FbToDateTime(D, T), 1e-8) << C.Value;
  }
}

}  // namespace
}  // namespace pelmar
