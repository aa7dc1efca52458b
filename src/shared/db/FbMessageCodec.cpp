/*
 * Converts between TVariant values and the byte layout of Firebird input and output messages, and
 * between TDateTime and the client library's date and time pair. Each TFbColumn gives a value's
 * type, scale, length, character set and offsets in the buffer, and the int16 null indicator at
 * NullOffset decides whether the value bytes count at all. EncodeParam writes one parameter into
 * the input message and DecodeField reads one field from the output message. Both hand blob work
 * to caller-supplied callbacks: the writer returns the id to store, the reader turns an id into
 * bytes. TextParamColumn lets a caller send a text value to a non-text parameter as a VARCHAR that
 * the server converts.
 */
#include "FbMessageCodec.h"

#include <firebird/Interface.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "Format.h"

namespace pelmar {

// The header's type codes must equal the client library's, because columns carry codes taken from
// the server's metadata and the switches below compare them against the header's names.
static_assert(FbSqlVarying == SQL_VARYING && FbSqlText == SQL_TEXT && FbSqlDouble == SQL_DOUBLE &&
              FbSqlFloat == SQL_FLOAT && FbSqlLong == SQL_LONG && FbSqlShort == SQL_SHORT &&
              FbSqlTimestamp == SQL_TIMESTAMP && FbSqlBlob == SQL_BLOB &&
              FbSqlDFloat == SQL_D_FLOAT && FbSqlTypeTime == SQL_TYPE_TIME &&
              FbSqlTypeDate == SQL_TYPE_DATE && FbSqlInt64 == SQL_INT64 &&
              FbSqlBoolean == SQL_BOOLEAN && FbSqlNull == SQL_NULL);
// TFbBlobId is copied byte for byte where the client library expects an ISC_QUAD, so size and
// field offsets must match exactly.
static_assert(sizeof(TFbBlobId) == sizeof(ISC_QUAD) &&
              offsetof(TFbBlobId, High) == offsetof(ISC_QUAD, gds_quad_high) &&
              offsetof(TFbBlobId, Low) == offsetof(ISC_QUAD, gds_quad_low));

namespace {

// Days from 17 November 1858 (the client library's day 0) to 30 December 1899.
constexpr std::int32_t FbDateDelta = 15018;
constexpr std::int64_t MsPerDay = 86400000;

// memcpy lets a value sit at any offset the metadata gives, whatever its alignment; there is no
// bounds check, so Offset plus sizeof(T) must lie inside Message.
template <typename T>
void Store(std::span<std::uint8_t> Message, unsigned Offset, T Value) {
  std::memcpy(Message.data() + Offset, &Value, sizeof Value);
}
template <typename T>
T Load(std::span<const std::uint8_t> Message, unsigned Offset) {
  T Value;
  std::memcpy(&Value, Message.data() + Offset, sizeof Value);
  return Value;
}

bool IsTextType(unsigned Type) {
  return Type == FbSqlText || Type == FbSqlVarying;
}

bool IsTextValue(const TVariant& V) {
  return V.VarType() == TVarType::String || V.VarType() == TVarType::OleStr;
}

// Powers of ten for scaled numbers; the scale of a Firebird number is -18 .. 0.
std::int64_t Pow10(int N) {
  // N at or below 0 gives 1; the largest scale, N=18, gives 10^18, which still fits in int64.
  std::int64_t R = 1;
  while (N-- > 0)
    R *= 10;
  return R;
}

// Names the types a range error can mention; any other code appears as "type N".
std::string FbTypeName(unsigned Type) {
  switch (Type) {
    case FbSqlShort:
      return "SMALLINT";
    case FbSqlLong:
      return "INTEGER";
    case FbSqlInt64:
      return "BIGINT";
    case FbSqlBoolean:
      return "BOOLEAN";
    case FbSqlTimestamp:
      return "TIMESTAMP";
    case FbSqlTypeDate:
      return "DATE";
    case FbSqlTypeTime:
      return "TIME";
    default:
      return Format("type %u", Type);
  }
}

// Integer value of V for a number column of the given scale; raises for values out of Min..Max.
std::int64_t ScaledInteger(const TVariant& V, int Scale, std::int64_t Min, std::int64_t Max,
                           const std::string& Label, unsigned Type) {
  // A column of scale -2 stores hundredths, so Factor is 100 and a value is multiplied by it
  // before it is stored.
  const int Shift = Scale < 0 ? -Scale : 0;
  const std::int64_t Factor = Pow10(Shift);
  std::int64_t Result;
  bool Fits = true;
  switch (V.VarType()) {
    case TVarType::Double:
    case TVarType::Single:
    case TVarType::Currency:
    case TVarType::Date: {
      // The value is rounded, not truncated: 12.34 at scale -2 gives 1234 even though 12.34 * 100
      // is slightly below 1234 as a double.
      double D = std::nearbyint(V.AsDouble() * static_cast<double>(Factor));
      // Max + 1.0 is a power of two, exact as a double, unlike Max itself for 64 bits.
      Fits =
          std::isfinite(D) && D >= static_cast<double>(Min) && D < static_cast<double>(Max) + 1.0;
      Result = Fits ? static_cast<std::int64_t>(D) : 0;
      break;
    }
    case TVarType::Boolean:
      // true is stored as one whole unit, so it becomes 100 at scale -2 and 1 without a scale.
      Result = V.AsBoolean() ? Factor : 0;
      break;
    default: {
      std::int64_t I;
      try {
        // Strings and other variants go through AsInt64; a conversion failure is raised again with
        // the parameter's label in front.
        I = V.AsInt64();
      } catch (const Exception& E) {
        throw EDatabaseError(Label + ": " + E.Message());
      }
      // 5 at scale -2 becomes 500. A product that overflows int64, or lies outside the range of
      // the target type, sets Fits to false.
      Fits = !__builtin_mul_overflow(I, Factor, &Result) && Result >= Min && Result <= Max;
      break;
    }
  }
  if (!Fits)
    throw EDatabaseError(Label + ": value " + V.AsString() + " is out of the range of " +
                         FbTypeName(Type));
  return Result;
}

// A CHAR is padded with blanks to its length, a VARCHAR carries its length in front.
void EncodeText(std::span<std::uint8_t> Message, const TFbColumn& Column, const std::string& Text,
                const std::string& Label) {
  // Length is counted in bytes of the UTF-8 text, not in characters.
  if (Text.size() > Column.Length)
    throw EDatabaseError(Format("%s: a text of %u bytes does not fit the parameter's %u bytes",
                                Label, static_cast<unsigned>(Text.size()), Column.Length));
  // Whatever the column's character set, text travels as the connection's UTF-8 bytes.
  std::uint8_t* At = Message.data() + Column.Offset;
  if (Column.Type == FbSqlText) {
    // Blanks fill the whole CHAR first, so a shorter text is right-padded.
    std::memset(At, ' ', Column.Length);
    std::copy(Text.begin(), Text.end(), At);
  } else {
    // The two-byte length prefix is followed directly by the bytes, and nothing after them is
    // cleared.
    Store<std::uint16_t>(Message, Column.Offset, static_cast<std::uint16_t>(Text.size()));
    std::copy(Text.begin(), Text.end(), At + 2);
  }
}

template <typename T>
void EncodeInteger(std::span<std::uint8_t> Message, const TFbColumn& Column, const TVariant& Value,
                   const std::string& Label) {
  constexpr std::int64_t Min = std::numeric_limits<T>::min();
  constexpr std::int64_t Max = std::numeric_limits<T>::max();
  // The range check uses T's own limits, so 40000 sent to a SMALLINT raises before the narrowing
  // cast.
  Store<T>(Message, Column.Offset,
           static_cast<T>(ScaledInteger(Value, Column.Scale, Min, Max, Label, Column.Type)));
}

void EncodeDateTime(std::span<std::uint8_t> Message, const TFbColumn& Column, const TVariant& Value,
                    const std::string& Label) {
  double Days;
  try {
    Days = Value.AsDouble();
  } catch (const Exception& E) {
    throw EDatabaseError(Label + ": " + E.Message());
  }
  std::int32_t Date;
  std::uint32_t Time;
  DateTimeToFb(Days, Date, Time);
  // A TIMESTAMP keeps date then time at Offset + 4. A DATE drops the time of day and a TIME drops
  // the date.
  if (Column.Type == FbSqlTimestamp) {
    Store<std::int32_t>(Message, Column.Offset, Date);
    Store<std::uint32_t>(Message, Column.Offset + 4, Time);
  } else if (Column.Type == FbSqlTypeDate) {
    Store<std::int32_t>(Message, Column.Offset, Date);
  } else {
    Store<std::uint32_t>(Message, Column.Offset, Time);
  }
}

std::string DecodeText(std::span<const std::uint8_t> Message, const TFbColumn& Column) {
  const char* At = reinterpret_cast<const char*>(Message.data() + Column.Offset);
  if (Column.Type == FbSqlVarying) {
    const std::uint16_t Size = Load<std::uint16_t>(Message, Column.Offset);
    // The length prefix is capped at the column's length, so the copy never reaches past the
    // column's bytes.
    return std::string(At + 2, std::min<unsigned>(Size, Column.Length));
  }
  std::string Text(At, Column.Length);
  // CHAR columns arrive padded with blanks (to 4 bytes a character in UTF-8).
  if (Column.CharSet != FbCharSetOctets) {
    std::size_t End = Text.find_last_not_of(' ');
    // A value of only blanks becomes the empty string.
    Text.resize(End == std::string::npos ? 0 : End + 1);
  }
  return Text;
}

// A number of Column's scale: the integer itself when it has none, else a Double.
template <typename T>
TVariant DecodeInteger(std::span<const std::uint8_t> Message, const TFbColumn& Column) {
  const T Value = Load<T>(Message, Column.Offset);
  // A scaled number becomes a Double: 1234 at scale -2 reads as 12.34.
  if (Column.Scale < 0)
    return TVariant(static_cast<double>(Value) / static_cast<double>(Pow10(-Column.Scale)));
  // SMALLINT is widened so it comes back as an Integer variant, like INTEGER.
  if constexpr (sizeof(T) < sizeof(std::int32_t))
    return TVariant(std::int32_t{Value});
  else
    return TVariant(Value);
}

TDateTime DecodeDateTime(std::span<const std::uint8_t> Message, const TFbColumn& Column) {
  switch (Column.Type) {
    case FbSqlTimestamp:
      return FbToDateTime(Load<std::int32_t>(Message, Column.Offset),
                          Load<std::uint32_t>(Message, Column.Offset + 4));
    case FbSqlTypeDate:
      return FbToDateTime(Load<std::int32_t>(Message, Column.Offset), 0);
    default:
      // A TIME has no date, so it is read on the day whose TDateTime value is 0, which leaves just
      // the fraction of a day.
      return FbToDateTime(FbDateDelta, Load<std::uint32_t>(Message, Column.Offset));
  }
}

}  // namespace

std::optional<TFbColumn> TextParamColumn(const TFbColumn& Column, const TVariant& Value) {
  // nullopt means the parameter is encoded with the column the server described. Text bound for a
  // text or blob column never gets a substitute.
  if (Value.IsNull() || !IsTextValue(Value) || IsTextType(Column.Type) || Column.Type == FbSqlBlob)
    return std::nullopt;
  TFbColumn Text;
  Text.Type = FbSqlVarying;
  // An empty text still gets a length of 1. Only type, length and character set are set here; the
  // offsets are not.
  Text.Length = static_cast<unsigned>(std::max<std::size_t>(Value.AsString().size(), 1));
  Text.CharSet = FbCharSetUtf8;
  return Text;
}

void EncodeParam(std::span<std::uint8_t> Message, const TFbColumn& Column, const TVariant& Value,
                 const std::string& Label, const TFbBlobWriter& WriteBlob) {
  // The indicator is written first. A NULL leaves the value bytes as they were, since the server
  // ignores them.
  Store<std::int16_t>(Message, Column.NullOffset, Value.IsNull() ? -1 : 0);
  if (Value.IsNull())
    return;
  switch (Column.Type) {
    case FbSqlText:
    case FbSqlVarying:
      EncodeText(Message, Column, Value.AsString(), Label);
      break;
    case FbSqlShort:
      EncodeInteger<std::int16_t>(Message, Column, Value, Label);
      break;
    case FbSqlLong:
      EncodeInteger<std::int32_t>(Message, Column, Value, Label);
      break;
    case FbSqlInt64:
      EncodeInteger<std::int64_t>(Message, Column, Value, Label);
      break;
    case FbSqlFloat:
      Store<float>(Message, Column.Offset, static_cast<float>(Value.AsDouble()));
      break;
    case FbSqlDouble:
    case FbSqlDFloat:
      Store<double>(Message, Column.Offset, Value.AsDouble());
      break;
    case FbSqlBoolean:
      Store<std::uint8_t>(Message, Column.Offset, Value.AsBoolean() ? 1 : 0);
      break;
    case FbSqlTimestamp:
    case FbSqlTypeDate:
    case FbSqlTypeTime:
      EncodeDateTime(Message, Column, Value, Label);
      break;
    case FbSqlBlob:
      // WriteBlob receives the bytes and returns the new blob's id, which is stored in place of
      // the value.
      Store<TFbBlobId>(Message, Column.Offset, WriteBlob(Value.AsString()));
      break;
    case FbSqlNull:
      break;
    default:
      throw EDatabaseError(Format("%s: type %u is not supported", Label, Column.Type));
  }
}

TVariant DecodeField(std::span<const std::uint8_t> Message, const TFbColumn& Column,
                     const std::string& Name, const TFbBlobReader& ReadBlob) {
  // Any nonzero indicator counts as NULL, whatever the value bytes hold.
  if (Load<std::int16_t>(Message, Column.NullOffset) != 0)
    return TVariant::Null();
  switch (Column.Type) {
    case FbSqlText:
    case FbSqlVarying:
      return TVariant(DecodeText(Message, Column));
    case FbSqlShort:
      return DecodeInteger<std::int16_t>(Message, Column);
    case FbSqlLong:
      return DecodeInteger<std::int32_t>(Message, Column);
    case FbSqlInt64:
      return DecodeInteger<std::int64_t>(Message, Column);
    case FbSqlFloat:
      return TVariant(static_cast<double>(Load<float>(Message, Column.Offset)));
    case FbSqlDouble:
    case FbSqlDFloat:
      return TVariant(Load<double>(Message, Column.Offset));
    case FbSqlBoolean:
      return TVariant(Load<std::uint8_t>(Message, Column.Offset) != 0);
    case FbSqlTimestamp:
    case FbSqlTypeDate:
    case FbSqlTypeTime:
      return TVariant::DateTime(DecodeDateTime(Message, Column));
    case FbSqlBlob:
      // ReadBlob turns the stored id into the blob's bytes, which come back as a String variant.
      return TVariant(ReadBlob(Load<TFbBlobId>(Message, Column.Offset)));
    case FbSqlNull:
      return TVariant::Null();
    default:
      throw EDatabaseError(Format("Field \"%s\": type %u is not supported", Name, Column.Type));
  }
}

void DateTimeToFb(TDateTime Value, std::int32_t& Date, std::uint32_t& Time) {
  double Days = std::trunc(Value);
  // The time of day is taken as an absolute fraction in milliseconds, matching TDateTime's
  // negative values, where -1.25 means day -1 plus a quarter day.
  std::int64_t Ms = std::llround(std::fabs(Value - Days) * MsPerDay);
  // Rounding can reach a whole day. For example, 0.9999999999 rounds to 86400000 ms, which becomes
  // 0 ms on the next day away from zero.
  if (Ms >= MsPerDay) {
    Ms -= MsPerDay;
    Days += Value < 0 ? -1 : 1;
  }
  Date = static_cast<std::int32_t>(Days) + FbDateDelta;
  // Firebird counts time in tenths of a millisecond: 1.5 gives Date 15019 and Time 432000000.
  Time = static_cast<std::uint32_t>(Ms * 10);
}

TDateTime FbToDateTime(std::int32_t Date, std::uint32_t Time) {
  double Days = static_cast<double>(Date - FbDateDelta);
  double Frac = static_cast<double>(Time) / (MsPerDay * 10.0);
  // For days before the base date the fraction is subtracted, undoing DateTimeToFb: Date 15017
  // with Time 216000000 gives -1.25.
  return Days >= 0 ? Days + Frac : Days - Frac;
}

}  // namespace pelmar
