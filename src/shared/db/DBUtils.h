// The helpers through which the service reaches its database: read and write transactions,
// prepared queries, the cache of prepared queries of one connection (with its lock and its reader
// of SYS_PROPERTIES), blob copies of buffers, and the location of the client library.
//
// The cache belongs to whoever owns the connection (the service's main module) and dies with
// it; nothing here is process-wide. Callers hold the cache's Lock() around every use of the
// cache, its queries and its settings reader (FreeQueries and the handles take it themselves).
// Database failures raise EDatabaseError (FbDatabase.h) and pass through unchanged; a helper frees
// only what it made itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DateTime.h"
#include "FbDatabase.h"
#include "Utilities.h"

namespace pelmar {

class TBufferProtocol;
class TQueryCache;

// A new read transaction ("read, nowait, rec_version, read_committed") on Database. Raises
// EBugCheckError "NewTransaction: DefaultDatabase not assigned!" for null.
std::unique_ptr<TTransaction> NewTransaction(TDatabase* Database);
// As NewTransaction, with "write, nowait, read_committed, rec_version".
std::unique_ptr<TTransaction> NewWriteTransaction(TDatabase* Database);

// A new query on Transaction (not owned) or, when null, on a new read transaction of Database
// that the query owns. The query starts its transaction when executed and prepares its
// statement anew for each execution (see TQuery).
std::unique_ptr<TQuery> NewQuery(TTransaction* Transaction, TDatabase* Database);
// NewQuery, then the SQL text, prepared. On a failure nothing made here survives.
std::unique_ptr<TQuery> NewQuerySQL(const std::string& SQL, TTransaction* Transaction,
                                    TDatabase* Database);
// A new query on a new write transaction of Database, which it owns.
std::unique_ptr<TQuery> NewWriteQuery(TDatabase* Database);
std::unique_ptr<TQuery> NewWriteQuerySQL(TDatabase* Database, const std::string& SQL);

// Frees Query and sets it to null: with FreeTransaction an active transaction is rolled back
// first (the query is freed also when that fails, which then raises). A transaction the query
// owns goes with it; a caller's transaction stays with its owner.
void FreeQuery(std::unique_ptr<TQuery>& Query, bool FreeTransaction);
// Commits when Transaction is active; otherwise nothing.
void CommitTransaction(TTransaction* Transaction);

// A caller's handle of one query in a TQueryCache: empty (Slot 0) while its query is not cached,
// otherwise naming the query by its 1-based slot. The cache empties the handle when it frees the
// query; a handle that goes away frees its query from the cache. Handle and cache never own each
// other. Lives in its owner's object, like the statement it stands for.
class TQueryHandle {
 public:
  TQueryHandle() = default;
  // Frees the query it names, under the cache's lock.
  ~TQueryHandle();
  TQueryHandle(const TQueryHandle&) = delete;
  TQueryHandle& operator=(const TQueryHandle&) = delete;

  std::int32_t Slot() const { return FSlot; }
  bool Empty() const { return FSlot == 0; }

 private:
  friend class TQueryCache;
  TQueryCache* FCache = nullptr;  // the cache that holds its query; a link
  std::int32_t FSlot = 0;
};

// Settings in the table SYS_PROPERTIES, keyed by COMPONENT and VAR.
class TDBSettings {
 public:
  explicit TDBSettings(TDatabase* Database) : FDatabase(Database) {}
  ~TDBSettings();
  TDBSettings(const TDBSettings&) = delete;
  TDBSettings& operator=(const TDBSettings&) = delete;

  TDatabase* Database() const { return FDatabase; }
  std::uint8_t Component() const { return FComponent; }
  void SetComponent(std::uint8_t Value) { FComponent = Value; }
  const std::string& TableName() const { return FTableName; }

  // Reads the row (Component, Name); true iff exactly one row was found. Its values are held for
  // GetIntValue and GetDateValue. The read transaction is committed also after a failure.
  bool Locate(const std::string& Name);
  // VAL_INT of the row, or Default when there is no row or the value is NULL.
  std::int32_t GetIntValue(const std::string& Name, std::int32_t Default);
  // VAL_DATE of the row, or Default.
  TDateTime GetDateValue(const std::string& Name, TDateTime Default);
  // Commits the write query's active transaction when CommitWrite, then frees both queries.
  void CloseQueries(bool CommitWrite);

  TQuery* ReadQuery() const { return FReadQuery.get(); }

 private:
  TDatabase* FDatabase;
  std::unique_ptr<TQuery> FReadQuery;
  std::unique_ptr<TQuery> FWriteQuery;  // never made by this service; only freed
  std::uint8_t FComponent = 0;
  const std::string FTableName = "SYS_PROPERTIES";
  TVariant FValInt;
  TVariant FValDate;
};

// The shared use of one database connection: its lock, the prepared queries its users keep for
// statements they run often (grouped by name, freed by group), and its settings reader. The
// queries are freed before the connection closes (a before-disconnect handler, registered for
// the cache's life) and with the cache. The connection must outlive the cache.
//
// The lock (the "DatabaseLock") serialises the use of the connection, the cache and the settings.
// Where locks nest the order is: the object-list lock, then this lock, then the log buffer's list
// lock. REQUIRES for every member but Lock, Database and FreeQueries: the lock is held.
class TQueryCache {
 public:
  explicit TQueryCache(TDatabase& Database);
  // Frees every cached query (a failure goes to the debug log) and empties the handles.
  ~TQueryCache();
  TQueryCache(const TQueryCache&) = delete;
  TQueryCache& operator=(const TQueryCache&) = delete;

  TDatabase& Database() const { return FDatabase; }
  TDebugCriticalSection& Lock() const { return FLock; }

  // The cached, prepared query of Handle, made on first use with a write transaction when
  // Transaction is null. The query stays prepared between executions and belongs to the cache.
  TQuery* GetQuery(TQueryHandle& Handle, const std::string& SQL, const std::string& Group = "",
                   std::unique_ptr<TTransaction> Transaction = nullptr);
  // The lookup and insertion under GetQuery; a query made here without a transaction gets a
  // read transaction. Transaction is adopted by the new query, or by a found query that has
  // none, and dropped otherwise. A new query takes the first slot at the end of the list.
  // Raises EBugCheckError for a handle of another cache.
  TQuery* CachedQuery(TQueryHandle& Handle, const std::string& SQL, const std::string& Group = "",
                      std::unique_ptr<TTransaction> Transaction = nullptr);
  // The cached query of Handle, or null.
  TQuery* FindCachedQuery(const TQueryHandle& Handle) const;
  // Frees the cached queries of Group (rolling back active transactions), or all of them when
  // Group is empty, which also empties the slot list. Takes the lock as "FreeQueries". Every
  // query is freed; the first failure is raised at the end.
  void FreeQueries(const std::string& Group = "");
  // Frees the cached Query and sets it to null (FreeTransaction as for the free FreeQuery).
  // Raises EBugCheckError for a query that is not cached here.
  void FreeQuery(TQuery*& Query, bool FreeTransaction);
  // Slots of the list, empty ones included.
  std::int32_t Slots() const { return static_cast<std::int32_t>(FSlots.size()); }

  // SYS_PROPERTIES of the connection.
  TDBSettings& Settings() { return FSettings; }
  // VAL_INT / VAL_DATE of (Component, Name), or Default.
  std::int32_t GetSettingInt(std::uint8_t Component, const std::string& Name, std::int32_t Default);
  TDateTime GetSettingDate(std::uint8_t Component, const std::string& Name, TDateTime Default);
  // Frees the settings queries and their transactions.
  void CloseSettings(bool CommitWrite) { FSettings.CloseQueries(CommitWrite); }

 private:
  friend class TQueryHandle;
  struct TSlot;

  // Frees the query of Handle (the handle goes away). Never raises.
  void Release(TQueryHandle& Handle) noexcept;
  // Empties slot Index: its handle is emptied, its query returned.
  std::unique_ptr<TQuery> TakeSlot(std::size_t Index);

  TDatabase& FDatabase;
  mutable TDebugCriticalSection FLock;
  std::vector<std::unique_ptr<TSlot>> FSlots;  // guarded by FLock
  TDBSettings FSettings;                       // guarded by FLock
  int FDisconnectHandler = 0;
};

// Loads the blob parameter with all bytes of Buffer (Position ends at the end).
void BufferToBlob(TBufferProtocol& Buffer, TParam& Param);
// Writes the blob field's bytes into Buffer at its position, then rewinds Buffer to 0.
void BlobToBuffer(TBufferProtocol& Buffer, const TField& Field);

// The client library to load: $FIREBIRD/lib/libfbclient.so.2, else $FIREBIRD/libfbclient.so.2
// when that file exists, else "libfbclient.so.2" for the ordinary library search.
std::string GetFbClientLibrary();
// The same with FirebirdDir in place of $FIREBIRD (empty: not set).
std::string GetFbClientLibrary(const std::string& FirebirdDir);

}  // namespace pelmar
