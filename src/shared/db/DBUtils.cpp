/*
 * Builds and frees Firebird queries and transactions, caches prepared queries, reads settings from
 * the database, moves blobs and locates the client library. The free functions give a query either
 * the caller's transaction or a new read transaction that the query owns. TQueryCache keeps each
 * cached query in a slot tied to the caller's TQueryHandle: the handle's 1-based FSlot indexes
 * FSlots, and freeing from either side detaches the handle, while a before-disconnect hook empties
 * the cache. TDBSettings, which the cache uses for its setting getters, runs one prepared lookup
 * per value and commits its read transaction after each one.
 */
#include "DBUtils.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "BaseProtocol.h"
#include "Debug.h"

namespace pelmar {

namespace {

// File name of the client library; it is returned bare when no file is found under the given
// directory.
const char* const ClientLibraryName = "libfbclient.so.2";
// Labels passed with FLock to each guarded section.
const std::string LockFreeQueries = "FreeQueries";
const std::string LockReleaseHandle = "TQueryHandle";
const std::string LockDestroyCache = "~TQueryCache";

// Rolls back the query's active transaction when asked, then frees the query (and the
// transaction it owns). The query is freed also when the rollback fails.
void ReleaseQuery(std::unique_ptr<TQuery> Query, bool FreeTransaction) {
  // The rollback happens only when asked; the query, and any transaction it owns, are freed as
  // Query leaves scope, on the throwing path too.
  if (FreeTransaction && Query->Transaction() && Query->Transaction()->Active())
    Query->Transaction()->Rollback();
}

TDatabase& RequireDatabase(TDatabase* Database) {
  // A null database raises this bug check from NewWriteTransaction as well.
  if (!Database)
    throw EBugCheckError("NewTransaction: DefaultDatabase not assigned!");
  return *Database;
}

}  // namespace

std::unique_ptr<TTransaction> NewTransaction(TDatabase* Database) {
  return std::make_unique<TTransaction>(RequireDatabase(Database), TTransactionKind::tkRead);
}

std::unique_ptr<TTransaction> NewWriteTransaction(TDatabase* Database) {
  return std::make_unique<TTransaction>(RequireDatabase(Database), TTransactionKind::tkWrite);
}

std::unique_ptr<TQuery> NewQuery(TTransaction* Transaction, TDatabase* Database) {
  auto Query = std::make_unique<TQuery>();
  // A given transaction is only set, so the caller keeps owning it; otherwise the query adopts a
  // new read transaction on Database, which must then not be null.
  if (Transaction)
    Query->SetTransaction(Transaction);
  else
    Query->AdoptTransaction(NewTransaction(Database));
  return Query;
}

std::unique_ptr<TQuery> NewQuerySQL(const std::string& SQL, TTransaction* Transaction,
                                    TDatabase* Database) {
  // On a failure the query, and the transaction it made for itself, go with the unique_ptr.
  std::unique_ptr<TQuery> Query = NewQuery(Transaction, Database);
  Query->SetSQL(SQL);
  // Empty SQL leaves the query unprepared, so SQL can be set and prepared later.
  if (!SQL.empty())
    Query->Prepare();
  return Query;
}

std::unique_ptr<TQuery> NewWriteQuery(TDatabase* Database) {
  auto Query = std::make_unique<TQuery>();
  Query->AdoptTransaction(NewWriteTransaction(Database));
  return Query;
}

std::unique_ptr<TQuery> NewWriteQuerySQL(TDatabase* Database, const std::string& SQL) {
  std::unique_ptr<TQuery> Query = NewWriteQuery(Database);
  Query->SetSQL(SQL);
  if (!SQL.empty())
    Query->Prepare();
  return Query;
}

void FreeQuery(std::unique_ptr<TQuery>& Query, bool FreeTransaction) {
  // The caller's pointer is moved out before the rollback, so it is null afterwards even when the
  // rollback raises.
  if (Query)
    ReleaseQuery(std::move(Query), FreeTransaction);
}

void CommitTransaction(TTransaction* Transaction) {
  // Null or inactive transactions are left alone, so this may follow a commit or rollback.
  if (Transaction && Transaction->Active())
    Transaction->Commit();
}

// ---------------------------------------------------------------------------------------------
// The query cache

TQueryHandle::~TQueryHandle() {
  // Only a handle still tied to a cache frees its slot; TakeSlot clears FCache, so a query already
  // freed through the cache is not freed again.
  if (FCache)
    FCache->Release(*this);
}

// One cached query.
struct TQueryCache::TSlot {
  TQueryHandle* Handle;  // the caller's handle, emptied when the slot is
  std::string Group;
  std::unique_ptr<TQuery> Query;  // owns its transaction
};

TQueryCache::TQueryCache(TDatabase& Database) : FDatabase(Database), FSettings(&Database) {
  // Every cached query and its transaction is freed before the connection closes; errors are
  // logged and never raised into the disconnect.
  FDisconnectHandler = FDatabase.AddBeforeDisconnect([this](TDatabase&) {
    try {
      FreeQueries();
    } catch (const std::exception& E) {
      // The connection is going away; what could not be freed cleanly is released with it.
      DebugLog(std::string("Cached queries freed before a disconnect: ") + E.what());
    }
  });
}

TQueryCache::~TQueryCache() {
  // The hook is removed first, so a disconnect during destruction cannot run FreeQueries on a
  // cache that is being torn down.
  FDatabase.RemoveBeforeDisconnect(FDisconnectHandler);
  TCriticalSectionGuard Guard(FLock, LockDestroyCache);
  for (std::size_t I = FSlots.size(); I-- > 0;) {
    if (!FSlots[I])
      continue;
    try {
      // Each failure is logged on its own, so the remaining queries are still freed.
      ReleaseQuery(TakeSlot(I), true);
    } catch (const std::exception& E) {
      DebugLog(std::string("TQueryCache: a cached query could not be freed: ") + E.what());
    }
  }
}

std::unique_ptr<TQuery> TQueryCache::TakeSlot(std::size_t Index) {
  std::unique_ptr<TSlot> Slot = std::move(FSlots[Index]);
  // The handle is detached first, so its destructor and later lookups no longer reach this slot.
  Slot->Handle->FCache = nullptr;
  Slot->Handle->FSlot = 0;
  // Empty slots at the end go, so that queries made and freed again and again (one object's
  // load query each time) do not lengthen the list for ever.
  while (!FSlots.empty() && !FSlots.back())
    FSlots.pop_back();
  return std::move(Slot->Query);
}

void TQueryCache::Release(TQueryHandle& Handle) noexcept {
  try {
    TCriticalSectionGuard Guard(FLock, LockReleaseHandle);
    // FSlot is 1-based and 0 marks a handle without a query; a handle of another cache, or with a
    // slot past the end, is ignored.
    if (Handle.FCache != this || Handle.FSlot <= 0 ||
        static_cast<std::size_t>(Handle.FSlot) > FSlots.size())
      return;
    ReleaseQuery(TakeSlot(static_cast<std::size_t>(Handle.FSlot) - 1), true);
  } catch (const std::exception& E) {
    DebugLog(std::string("TQueryHandle: its cached query could not be freed: ") + E.what());
  }
}

TQuery* TQueryCache::FindCachedQuery(const TQueryHandle& Handle) const {
  if (Handle.FCache != this || Handle.FSlot <= 0 ||
      static_cast<std::size_t>(Handle.FSlot) > FSlots.size())
    return nullptr;
  // FSlot 3 reads FSlots[2]; a slot emptied earlier gives nullptr.
  const auto& Slot = FSlots[static_cast<std::size_t>(Handle.FSlot) - 1];
  return Slot ? Slot->Query.get() : nullptr;
}

TQuery* TQueryCache::CachedQuery(TQueryHandle& Handle, const std::string& SQL,
                                 const std::string& Group,
                                 std::unique_ptr<TTransaction> Transaction) {
  if (TQuery* Found = FindCachedQuery(Handle)) {
    // A cached query whose transaction is gone gets the given one or a new read transaction; when
    // it still has one, a given Transaction is freed on return.
    if (!Found->Transaction())
      Found->AdoptTransaction(Transaction ? std::move(Transaction) : NewTransaction(&FDatabase));
    return Found;
  }
  // Reaching here with a handle still attached to a cache raises the bug check.
  if (Handle.FCache != nullptr)
    throw EBugCheckError("CachedQuery: the query handle belongs to another cache");

  auto Query = std::make_unique<TQuery>();
  Query->AdoptTransaction(Transaction ? std::move(Transaction) : NewTransaction(&FDatabase));
  Query->SetSQL(SQL);
  Query->SetRetainPrepared(true);
  if (!SQL.empty())
    Query->Prepare();  // on failure the query and its transaction go with the unique_ptr

  auto Slot = std::make_unique<TSlot>();
  Slot->Handle = &Handle;
  Slot->Group = Group;
  Slot->Query = std::move(Query);
  TQuery* Result = Slot->Query.get();
  FSlots.push_back(std::move(Slot));
  Handle.FCache = this;
  // The handle gets the new slot's 1-based position, e.g. 1 for the first cached query.
  Handle.FSlot = static_cast<std::int32_t>(FSlots.size());
  return Result;
}

TQuery* TQueryCache::GetQuery(TQueryHandle& Handle, const std::string& SQL,
                              const std::string& Group, std::unique_ptr<TTransaction> Transaction) {
  // A write transaction is made only for a new query with none given; a cached query that lost its
  // transaction gets a read one from CachedQuery instead.
  if (!Transaction && !FindCachedQuery(Handle))
    Transaction = NewWriteTransaction(&FDatabase);
  // On a failure the write transaction made here is freed with the query CachedQuery made.
  return CachedQuery(Handle, SQL, Group, std::move(Transaction));
}

void TQueryCache::FreeQueries(const std::string& Group) {
  TCriticalSectionGuard Guard(FLock, LockFreeQueries);
  std::optional<EDatabaseError> FirstError;
  for (std::size_t I = FSlots.size(); I-- > 0;) {
    // The size check is needed because TakeSlot drops trailing empty slots: with [A, empty, B],
    // freeing B shrinks the list to one entry, so I = 1 is past the end.
    if (I >= FSlots.size() || !FSlots[I] || (!Group.empty() && FSlots[I]->Group != Group))
      continue;
    try {
      ReleaseQuery(TakeSlot(I), true);
    } catch (const EDatabaseError& E) {
      // Free the rest first; the first failure is reported at the end.
      if (!FirstError)
        FirstError = E;
    }
  }
  // Without a group every live slot was taken, so only empty ones remain and clear drops them.
  if (Group.empty())
    FSlots.clear();
  if (FirstError)
    throw *FirstError;
}

void TQueryCache::FreeQuery(TQuery*& Query, bool FreeTransaction) {
  if (!Query)
    return;
  // A linear search by pointer; the caller's pointer is cleared before the release, so it is null
  // even when the rollback raises.
  for (std::size_t I = 0; I < FSlots.size(); ++I)
    if (FSlots[I] && FSlots[I]->Query.get() == Query) {
      Query = nullptr;
      ReleaseQuery(TakeSlot(I), FreeTransaction);
      return;
    }
  throw EBugCheckError("FreeQuery: the query is not in the query cache");
}

std::int32_t TQueryCache::GetSettingInt(std::uint8_t Component, const std::string& Name,
                                        std::int32_t Default) {
  // The component is set on the shared settings object right before the read, because Locate looks
  // up by FComponent.
  FSettings.SetComponent(Component);
  return FSettings.GetIntValue(Name, Default);
}

TDateTime TQueryCache::GetSettingDate(std::uint8_t Component, const std::string& Name,
                                      TDateTime Default) {
  FSettings.SetComponent(Component);
  return FSettings.GetDateValue(Name, Default);
}

// ---------------------------------------------------------------------------------------------
// Settings

TDBSettings::~TDBSettings() = default;

bool TDBSettings::Locate(const std::string& Name) {
  // The lookup is prepared once, on first use, and kept for later calls.
  if (!FReadQuery) {
    auto Query = std::make_unique<TQuery>();
    Query->AdoptTransaction(NewTransaction(FDatabase));
    Query->SetSQL(
        std::string("SELECT   VAL_STR, VAL_DATE, VAL_BLOB, VAL_BOOL, VAL_INT, VAL_TS FROM ") +
        FTableName + " " + "WHERE " + "  COMPONENT = :COMPONENT " + "  AND VAR = :VAR");
    Query->SetRetainPrepared(true);
    Query->Prepare();
    FReadQuery = std::move(Query);
  }
  TQuery& Q = *FReadQuery;
  // Cleared so that a missing row cannot leave the previous name's values behind.
  FValInt = TVariant::Null();
  FValDate = TVariant::Null();
  bool Found = false;
  try {
    Q.ParamByName("COMPONENT").SetAsInteger(FComponent);
    Q.ParamByName("VAR").SetAsString(Name);
    Q.ExecQuery();
    if (!Q.Eof()) {
      FValInt = Q.FieldByName("VAL_INT").Value();
      FValDate = Q.FieldByName("VAL_DATE").Value();
      Q.Next();
      // Counts as found only when exactly one row matched; with duplicates the values are loaded,
      // but the getters fall back to the default.
      Found = Q.Eof() && Q.RecordCount() == 1;
    }
  } catch (const EDatabaseError&) {
    // The read transaction is still ended on failure, and the original error is the one rethrown.
    try {
      CommitTransaction(Q.Transaction());
    } catch (const EDatabaseError&) {
      // The first failure is the one the caller needs to see.
    }
    throw;
  }
  // Committing after each lookup leaves no transaction open between lookups.
  CommitTransaction(Q.Transaction());
  return Found;
}

std::int32_t TDBSettings::GetIntValue(const std::string& Name, std::int32_t Default) {
  // A found row with a null value also gives Default.
  if (Locate(Name) && !FValInt.IsNull())
    return FValInt.AsInteger();
  return Default;
}

TDateTime TDBSettings::GetDateValue(const std::string& Name, TDateTime Default) {
  if (Locate(Name) && !FValDate.IsNull())
    return FValDate.AsDouble();
  return Default;
}

void TDBSettings::CloseQueries(bool CommitWrite) {
  // The write transaction is committed before freeing, so ReleaseQuery finds it inactive and skips
  // the rollback; without CommitWrite, open work is rolled back.
  if (CommitWrite && FWriteQuery && FWriteQuery->Transaction() &&
      FWriteQuery->Transaction()->Active())
    FWriteQuery->Transaction()->Commit();
  FreeQuery(FReadQuery, true);
  FreeQuery(FWriteQuery, true);
}

// ---------------------------------------------------------------------------------------------
// Blobs and the client library

void BufferToBlob(TBufferProtocol& Buffer, TParam& Param) {
  // Copies the whole buffer from its start whatever the position was, then leaves the position at
  // the end.
  Buffer.SetPosition(0);
  std::string Bytes;
  if (Buffer.Size() > 0)
    Bytes.assign(reinterpret_cast<const char*>(Buffer.Data()),
                 static_cast<std::size_t>(Buffer.Size()));
  Buffer.SetPosition(Buffer.Size());
  Param.SetAsBlob(std::move(Bytes));
}

void BlobToBuffer(TBufferProtocol& Buffer, const TField& Field) {
  std::string Bytes = Field.AsBlob();
  // Appends at the buffer's current position, then rewinds so the caller reads from the start.
  if (!Bytes.empty())
    Buffer.WriteData(static_cast<std::int32_t>(Bytes.size()), Bytes.data());
  Buffer.SetPosition(0);
}

std::string GetFbClientLibrary(const std::string& FirebirdDir) {
  if (FirebirdDir.empty())
    return ClientLibraryName;
  std::filesystem::path Dir(FirebirdDir);
  std::error_code Ignored;
  // The lib subdirectory is tried first; the error code makes an unreadable path count as missing
  // rather than raise.
  for (const std::filesystem::path& Candidate :
       {Dir / "lib" / ClientLibraryName, Dir / ClientLibraryName}) {
    if (std::filesystem::is_regular_file(Candidate, Ignored))
      return Candidate.string();
  }
  return ClientLibraryName;
}

std::string GetFbClientLibrary() {
  // With FIREBIRD unset, the bare library name is returned.
  const char* Dir = std::getenv("FIREBIRD");
  return GetFbClientLibrary(Dir ? Dir : "");
}

}  // namespace pelmar
