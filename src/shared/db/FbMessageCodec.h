// The message buffers of the Firebird client library, apart from the library itself: where each
// value of a statement's input or output message lies (TFbColumn, which FbDatabase reads from the
// statement's metadata), how a parameter's value is written into an input message, and how a
// column's value is read out of an output message. Works on memory only: the bytes of a blob go
// through a reader or writer that the caller passes in. Failures raise EDatabaseError, the
// data-access layer's error, which lives here at its lowest unit; EncodeParam names its
// exceptions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "DateTime.h"
#include "Exception.h"
#include "Variant.h"

namespace pelmar {

// The data-access layer's database error: what the Firebird client or server reported, or a
// misuse this layer detected (a missing parameter, a value that does not fit). Message is the
// server's text, its lines joined by "\n".
class EDatabaseError : public Exception {
 public:
  explicit EDatabaseError(std::string Message, std::int32_t SQLCode = 0,
                          std::int64_t IBErrorCode = 0, bool ConnectionLost = false)
      : Exception(std::move(Message)),
        FSQLCode(SQLCode),
        FIBErrorCode(IBErrorCode),
        FConnectionLost(ConnectionLost) {}
  const char* ClassName() const override { return "EDatabaseError"; }
  // The SQL code (-204 for an unknown table); 0 for errors of this layer.
  std::int32_t SQLCode() const { return FSQLCode; }
  // The first Firebird error code of the status vector (335544580 ...); 0 for this layer's.
  std::int64_t IBErrorCode() const { return FIBErrorCode; }
  // The connection to the server is gone (network error, server stopped, connection killed).
  bool ConnectionLost() const { return FConnectionLost; }

 private:
  std::int32_t FSQLCode;
  std::int64_t FIBErrorCode;
  bool FConnectionLost;
};

// The client library's SQL type codes (SQL_TEXT, ... of ibase.h), without the null flag.
constexpr unsigned FbSqlVarying = 448;
constexpr unsigned FbSqlText = 452;
constexpr unsigned FbSqlDouble = 480;
constexpr unsigned FbSqlFloat = 482;
constexpr unsigned FbSqlLong = 496;
constexpr unsigned FbSqlShort = 500;
constexpr unsigned FbSqlTimestamp = 510;
constexpr unsigned FbSqlBlob = 520;
constexpr unsigned FbSqlDFloat = 530;
constexpr unsigned FbSqlTypeTime = 560;
constexpr unsigned FbSqlTypeDate = 570;
constexpr unsigned FbSqlInt64 = 580;
constexpr unsigned FbSqlBoolean = 32764;
constexpr unsigned FbSqlNull = 32766;

// Character set ids of the client library.
constexpr unsigned FbCharSetOctets = 1;
constexpr unsigned FbCharSetUtf8 = 4;

// One value's place in a message: its SQL type code (without the null flag), sub-type, scale (0
// or the negative power of ten of a scaled number), byte length and character set, and the
// offsets of the value and of its 16-bit null flag (-1 for NULL, 0 otherwise) in the buffer.
struct TFbColumn {
  unsigned Type = 0;
  int SubType = 0;
  int Scale = 0;
  unsigned Length = 0;
  unsigned CharSet = 0;
  unsigned Offset = 0;
  unsigned NullOffset = 0;

  bool operator==(const TFbColumn&) const = default;
};

// A blob's id as a message holds it (the client library's ISC_QUAD).
struct TFbBlobId {
  std::int32_t High = 0;
  std::uint32_t Low = 0;

  bool operator==(const TFbBlobId&) const = default;
};

// Stores Bytes as a new blob and returns its id.
using TFbBlobWriter = std::function<TFbBlobId(const std::string& Bytes)>;
// The bytes of the blob Id.
using TFbBlobReader = std::function<std::string(TFbBlobId Id)>;

// The declaration a parameter takes instead of Column for Value: a text value for a parameter
// that is neither text nor blob is sent as text (VARYING of the text's length, at least 1 byte,
// UTF-8, sub-type and scale 0), and the server converts it with its own rules and errors. The
// offsets are the client library's to assign. Nothing when the parameter keeps Column.
std::optional<TFbColumn> TextParamColumn(const TFbColumn& Column, const TVariant& Value);

// Writes Value into the input message Message at Column's place and sets its null flag; a null
// value leaves the value's bytes alone. A number is scaled to Column's scale and must fit its
// type; a blob's bytes (the value as a string) go to WriteBlob, and the id it returns into the
// message. Label names the parameter in error texts ("Parameter \"ID\""). Raises EDatabaseError
// for a value that does not fit, a type this layer does not handle, and a value that an integer,
// date or time column cannot take; a value that a float, Boolean, text or blob column cannot take
// raises its own EVariantError. REQUIRES: Column lies within Message.
void EncodeParam(std::span<std::uint8_t> Message, const TFbColumn& Column, const TVariant& Value,
                 const std::string& Label, const TFbBlobWriter& WriteBlob);

// The value of Column in the output message Message: Null, Integer (SMALLINT, INTEGER), Int64
// (BIGINT), Double (floats and scaled numbers), Date (TIMESTAMP, DATE, TIME), Boolean or String
// (text without a CHAR column's padding, and a blob's bytes, which ReadBlob reads by the id in the
// message). Name names the field in error texts. Raises EDatabaseError for a type this layer does
// not handle. REQUIRES: Column lies within Message.
TVariant DecodeField(std::span<const std::uint8_t> Message, const TFbColumn& Column,
                     const std::string& Name, const TFbBlobReader& ReadBlob);

// Date-time values of the client library: days since 17 November 1858 and 1/10000 s of the day.
void DateTimeToFb(TDateTime Value, std::int32_t& Date, std::uint32_t& Time);
TDateTime FbToDateTime(std::int32_t Date, std::uint32_t Time);

}  // namespace pelmar
