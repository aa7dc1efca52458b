/*
 * Binds the test helpers to the service's own SQL by aliasing the constants of the main module and
 * the service client, so tests issue the same statements. RecordCidEvent fills the cached query's
 * seven parameters and hands it to ExecAndCommit, which commits whether or not the execution
 * throws.
 */
#include "ServiceDatabase.h"

#include "ServiceClient.h"
#include "ServiceMain.h"

namespace pelmar::test {

const char* const CidEventSQL = TDataModule1::CidEventSQL;
const char* const StatusSQL = TDataModule1::StatusSQL;
const char* const LogEventSQL = TServiceClient::LogEventSQL;
const char* const NowSQL = TDataModule1::NowSQL;

TVariant Small(std::int64_t Value) {
  return TVariant::OfInteger(TVarType::SmallInt, Value);
}
TVariant Word(std::uint16_t Value) {
  return TVariant(Value);
}
TVariant Byte(std::uint8_t Value) {
  return TVariant(Value);
}

// Committing before the rethrow ends the transaction, so a failed statement does not leave it open
// for the next use of the cached query.
void ExecAndCommit(TQuery& Q) {
  try {
    Q.ExecQuery();
  } catch (...) {
    CommitTransaction(Q.Transaction());
    throw;
  }
  CommitTransaction(Q.Transaction());
}

void RecordCidEvent(TQueryCache& Queries, TQueryHandle& Handle, const TCidEvent& Event) {
  TQuery* Q = Queries.GetQuery(Handle, CidEventSQL);
  Q->ParamByName("ACCOUNT_ID").SetValue(Event.AccountId);
  Q->ParamByName("OBJECT_ID").SetValue(Event.ObjectId);
  Q->ParamByName("EVENT_CODE").SetAsInteger(Event.EventCode);
  Q->ParamByName("ACCOUNT_IDX").SetAsInteger(Event.AccountIdx);
  Q->ParamByName("GROUP_IDX").SetValue(Event.GroupIdx);
  Q->ParamByName("ZONE_IDX").SetAsInteger(Event.ZoneIdx);
  Q->ParamByName("ENABLE_ALARMS").SetAsBoolean(Event.EnableAlarms);
  ExecAndCommit(*Q);
}

// at() throws std::out_of_range when the result has no row or no column.
std::int64_t Count(const std::vector<std::vector<TVariant>>& Rows) {
  return Rows.at(0).at(0).AsInt64();
}

}  // namespace pelmar::test
