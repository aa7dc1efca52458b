// The installation database as the service works on it, for the database tests: the service's
// statements, the widths of the values its objects pass, and its way of recording a report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DBUtils.h"
#include "FbDatabase.h"

namespace pelmar::test {

// The service's statements, exactly as it issues them.
extern const char* const CidEventSQL;  // records a report (PR_CID_EVENT, 7 parameters)
extern const char* const StatusSQL;    // stores an object's status (SYS_OBJECT_STATUSES)
extern const char* const LogEventSQL;  // writes an event-log record (PR_LOG_EVENT, 14 parameters)
extern const char* const NowSQL;       // the server's time

// Values of the widths the service's objects pass.
TVariant Small(std::int64_t Value);
TVariant Word(std::uint16_t Value);
TVariant Byte(std::uint8_t Value);

// Executes Q and commits its transaction; when the execution fails, commits all the same and
// raises the failure, as the service's writers do.
void ExecAndCommit(TQuery& Q);

// The parameters of one report; the defaults make a report of account 1, zone 3.
struct TCidEvent {
  TVariant AccountId = 1;
  TVariant ObjectId = TVariant::Null();
  std::int32_t EventCode = 1304;
  std::int32_t AccountIdx = 0x1234;
  TVariant GroupIdx = Word(1);
  std::int32_t ZoneIdx = 3;
  bool EnableAlarms = true;
};

// Records Event through Handle's cached CidEventSQL query and commits, as the event handling does.
void RecordCidEvent(TQueryCache& Queries, TQueryHandle& Handle, const TCidEvent& Event);

// The number a "SELECT COUNT(*) ..." answered, from its rows (TFirebirdTest::Select).
std::int64_t Count(const std::vector<std::vector<TVariant>>& Rows);

}  // namespace pelmar::test
