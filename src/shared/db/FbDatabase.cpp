/*
 * Wraps the Firebird client's object interface into a connection (TDatabase), transactions
 * (TTransaction) and queries (TQuery) with named parameters and typed fields. A TDatabase keeps
 * raw, unowned lists of its transactions and queries under FLock, plus a generation counter that
 * rises on every attach, drop, close or connection loss; transactions and queries stamp that
 * generation when they get a server handle and treat the handle as dead once it differs, dropping
 * it without a server call. A query turns :NAME into ? once in SetSQL, asks the server for the
 * statement and its field layout in Prepare, and in ExecQuery encodes the parameters, then opens a
 * cursor for selects or executes anything else, decoding each fetched row into its fields. Server
 * failures become EDatabaseError through MakeError; RaiseStatus first lets a lost connection be
 * handled by ConnectionLost.
 */
#include "FbDatabase.h"

#include <dlfcn.h>
#include <firebird/Interface.h>

#include <algorithm>
#include <optional>

#include "Format.h"

using namespace Firebird;

namespace pelmar {

namespace {

// One status object of the client library for a sequence of calls.
class TStatus {
 public:
  // The status comes from Master and is disposed with this object; the wrapper records a call's
  // errors instead of throwing, so callers test Failed after a call or after a run of calls.
  explicit TStatus(IMaster* Master) : FStatus(Master->getStatus()), FWrapper(FStatus) {}
  ~TStatus() { FStatus->dispose(); }
  TStatus(const TStatus&) = delete;
  TStatus& operator=(const TStatus&) = delete;
  CheckStatusWrapper* W() { return &FWrapper; }
  // Only the error bit counts: a status that holds warnings alone is not a failure.
  bool Failed() const { return (FWrapper.getState() & IStatus::STATE_ERRORS) != 0; }
  void Clear() { FWrapper.init(); }

 private:
  IStatus* FStatus;
  CheckStatusWrapper FWrapper;
};

// Releases a reference-counted client object at the end of a scope.
template <typename T>
class TRef {
 public:
  // Takes over one reference without adding one; a null value releases nothing.
  explicit TRef(T* Value = nullptr) : FValue(Value) {}
  ~TRef() {
    if (FValue)
      FValue->release();
  }
  TRef(const TRef&) = delete;
  TRef& operator=(const TRef&) = delete;
  // The moved-from object is left null, so the reference is released once only.
  TRef(TRef&& Other) noexcept : FValue(Other.Release()) {}
  T* operator->() const { return FValue; }
  T* Get() const { return FValue; }
  // The old reference is released before Value is taken.
  void Reset(T* Value) {
    if (FValue)
      FValue->release();
    FValue = Value;
  }
  // Gives up the reference without releasing it, for objects that a successful close or free has
  // already released on the library's side.
  T* Release() {
    T* V = FValue;
    FValue = nullptr;
    return V;
  }

 private:
  T* FValue;
};

// Codes that mean the link to the server is gone. MakeError marks an error that carries any of
// them, and RaiseStatus and TTransaction::End then hand it to ConnectionLost.
bool IsConnectionLostCode(std::intptr_t Code) {
  switch (Code) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_lost_db_connection:
    case isc_conn_lost:
    case isc_att_shutdown:
    case isc_shutdown:
      return true;
    default:
      return false;
  }
}

// The text comes from fb_interpret, which advances P past one message per call; the lines are
// joined with newlines.
EDatabaseError MakeError(IStatus* Status) {
  const intptr_t* Vector = Status->getErrors();
  std::string Text;
  char Line[1024];
  const ISC_STATUS* P = Vector;
  while (fb_interpret(Line, sizeof Line, &P) > 0) {
    if (!Text.empty())
      Text += "\n";
    Text += Line;
  }
  bool Lost = false;
  std::int64_t First = 0;
  // Each cluster is a tag and one argument, except isc_arg_cstring, which carries a length and a
  // pointer and so takes three entries. For {isc_arg_gds, isc_net_read_err, isc_arg_gds, X,
  // isc_arg_end}, First becomes isc_net_read_err and Lost becomes true; a loss code anywhere in
  // the vector sets Lost, not only the first one.
  for (const intptr_t* V = Vector; *V != isc_arg_end;) {
    if (*V == isc_arg_gds) {
      if (First == 0)
        First = V[1];
      Lost = Lost || IsConnectionLostCode(V[1]);
    }
    V += (*V == isc_arg_cstring) ? 3 : 2;
  }
  if (Text.empty())
    Text = "Unknown database error";
  // The SQLCODE is derived from the whole vector, while First keeps the first GDS code on its own.
  return EDatabaseError(Text, isc_sqlcode(Vector), First, Lost);
}

// Masters of the client libraries loaded by name, shared by every TDatabase of the process and
// keyed by the library path.
std::mutex LoadedLock;
std::map<std::string, IMaster*> Loaded;  // guarded by LoadedLock

// An empty name means the client library linked into the program. Any other name is loaded at most
// once, and later databases naming the same path get the same cached master. The lookup and the
// load happen under one lock.
IMaster* LoadMaster(const std::string& Library) {
  if (Library.empty())
    return fb_get_master_interface();
  std::lock_guard L(LoadedLock);
  auto It = Loaded.find(Library);
  if (It != Loaded.end())
    return It->second;
  // Never unloaded: the client library keeps threads of its own.
  void* Handle = dlopen(Library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!Handle) {
    // The message is copied before the second dlerror call.
    std::string Reason = dlerror();
    (void)dlerror();  // releases the loader's message buffer
    throw EDatabaseError("Cannot load the Firebird client library \"" + Library + "\": " + Reason);
  }
  using TGetMaster = IMaster* (*)();
  // A library without this entry point is refused before anything is cached for it.
  auto GetMaster = reinterpret_cast<TGetMaster>(dlsym(Handle, "fb_get_master_interface"));
  if (!GetMaster)
    throw EDatabaseError("\"" + Library + "\" is not a Firebird 3 client library");
  IMaster* Master = GetMaster();
  Loaded[Library] = Master;
  return Master;
}

// Folds only ASCII letters; all other bytes pass unchanged, so name comparisons ignore case only
// for ASCII.
std::string UpperAscii(std::string S) {
  for (char& C : S)
    if (C >= 'a' && C <= 'z')
      C = static_cast<char>(C - 'a' + 'A');
  return S;
}

// An identifier starts with a letter or an underscore; digits and '$' may follow (IsIdentChar).
bool IsIdentStart(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '_';
}
bool IsIdentChar(char C) {
  return IsIdentStart(C) || (C >= '0' && C <= '9') || C == '$';
}

// The end of the literal, quoted identifier or comment that starts at SQL[I], in which a ":NAME"
// is no parameter; I when none starts there. An unterminated one runs to the end of the text.
std::size_t SkipQuotedOrComment(const std::string& SQL, std::size_t I) {
  const std::size_t N = SQL.size();
  const char C = SQL[I];
  // For 'it''s' the doubled quote is skipped by J += 2, the loop stops at the closing quote, and
  // the index after that quote is returned. For the unterminated 'ab, J reaches N and min(N + 1,
  // N) gives N.
  if (C == '\'' || C == '"') {
    // A doubled quote stands for itself.
    std::size_t J = I + 1;
    while (J < N) {
      if (SQL[J] == C) {
        if (J + 1 < N && SQL[J + 1] == C) {
          J += 2;
          continue;
        }
        break;
      }
      ++J;
    }
    return std::min(J + 1, N);
  }
  // A q counts only when it does not continue an identifier, so in seq'x' the q is ordinary text.
  // Bracket openers close with their partner and every other character closes with itself. For
  // q'{a'b}' at I = 0, Open is '{', the scan stops at J = 6, where the text has '}' followed by a
  // quote, and 8, the full length, is returned.
  if ((C == 'q' || C == 'Q') && I + 2 < N && SQL[I + 1] == '\'' &&
      (I == 0 || !IsIdentChar(SQL[I - 1]))) {
    // Alternative quoting: q'{...}', q'!...!'.
    char Open = SQL[I + 2];
    char Close = Open == '('   ? ')'
                 : Open == '[' ? ']'
                 : Open == '{' ? '}'
                 : Open == '<' ? '>'
                               : Open;
    std::size_t J = I + 3;
    while (J + 1 < N && !(SQL[J] == Close && SQL[J + 1] == '\''))
      ++J;
    return std::min(J + 2, N);
  }
  // The comment ends before the newline, so the newline is copied afterwards as ordinary text.
  if (C == '-' && I + 1 < N && SQL[I + 1] == '-') {
    std::size_t J = SQL.find('\n', I);
    return J == std::string::npos ? N : J;
  }
  if (C == '/' && I + 1 < N && SQL[I + 1] == '*') {
    std::size_t J = SQL.find("*/", I + 2);
    return J == std::string::npos ? N : J + 2;
  }
  return I;
}

// A named parameter is labelled by its name. A null or unnamed one gets its 1-based position, so
// Index 2 gives "Parameter #3".
std::string ParamLabel(const TParam* Param, unsigned Index) {
  if (Param && !Param->Name().empty())
    return "Parameter \"" + Param->Name() + "\"";
  return Format("Parameter #%u", Index + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The client library, the SQL text

void ShutdownDatabaseClient() {
  // The master of the linked-in library comes first, and every loaded master that differs from it
  // is added. Each dispatcher is then told that the application is stopping.
  std::vector<IMaster*> Masters{fb_get_master_interface()};
  {
    std::lock_guard L(LoadedLock);
    for (auto& [Name, Master] : Loaded)
      if (Master != Masters[0])
        Masters.push_back(Master);
  }
  for (IMaster* M : Masters) {
    TStatus S(M);
    TRef<IProvider> Dispatcher(M->getDispatcher());
    Dispatcher->shutdown(S.W(), 0, fb_shutrsn_app_stopped);
  }
}

// Appends one entry to Names for each '?' in the output, in order: the upper-cased name for :NAME,
// the exact text for :"Name", and an empty string for a bare ?. Names is not cleared first.
// Literals and comments are copied unchanged. For example, A = :id AND B = ? -- :x becomes A = ?
// AND B = ? -- :x, with Names {"ID", ""}.
std::string TranslateNamedParams(const std::string& SQL, std::vector<std::string>& Names) {
  std::string Out;
  Out.reserve(SQL.size());
  const std::size_t N = SQL.size();
  std::size_t I = 0;
  while (I < N) {
    const char C = SQL[I];
    if (const std::size_t End = SkipQuotedOrComment(SQL, I); End != I) {
      Out.append(SQL, I, End - I);
      I = End;
    } else if (C == ':' && I + 1 < N && IsIdentStart(SQL[I + 1])) {
      std::size_t J = I + 1;
      while (J < N && IsIdentChar(SQL[J]))
        ++J;
      Names.push_back(UpperAscii(SQL.substr(I + 1, J - I - 1)));
      Out += '?';
      I = J;
    } else if (C == ':' && I + 1 < N && SQL[I + 1] == '"') {
      std::size_t J = SQL.find('"', I + 2);
      J = J == std::string::npos ? N : J;
      Names.push_back(SQL.substr(I + 2, J - I - 2));
      Out += '?';
      I = std::min(J + 1, N);
    } else if (C == '?') {
      Names.emplace_back();
      Out += '?';
      ++I;
    } else {
      Out += C;
      ++I;
    }
  }
  return Out;
}

// ---------------------------------------------------------------------------------------------
// TDatabase

TDatabase::TDatabase() = default;

// Handlers run first, while the registered objects are still linked. The lists are then taken and
// cleared under the lock, so the later Unregister calls of those objects find nothing, and each
// object is detached so that it no longer points at this database.
TDatabase::~TDatabase() {
  try {
    // The handlers run also for a connection that is not open: what they release would
    // otherwise point at this object.
    if (FAttachment || FLostPending)
      Close();
    else
      RunBeforeDisconnect();
  } catch (const std::exception&) {
    // Nothing can be reported from a destructor; the handles are released either way.
  }
  std::vector<TQuery*> Queries;
  std::vector<TTransaction*> Transactions;
  {
    std::lock_guard L(FLock);
    Queries = FQueries;
    Transactions = FTransactions;
    FQueries.clear();
    FTransactions.clear();
  }
  for (TQuery* Q : Queries)
    Q->DetachDatabase();
  for (TTransaction* T : Transactions)
    T->Detach();
}

// The master is loaded on first need and kept, so FLibraryName counts only until the first call.
IMaster* TDatabase::Master() {
  if (!FMaster)
    FMaster = LoadMaster(FLibraryName);
  return FMaster;
}

bool TDatabase::Connected() const {
  return FAttachment != nullptr;
}

void TDatabase::CheckConnected() const {
  if (!FAttachment)
    throw EDatabaseError("Database not connected");
}

// The parameter block always carries the dialect, and the user, the password and the character set
// only when they are set; creating a database adds UTF8 and forced writes. Insert errors gather in
// S and are checked once, after all inserts.
void TDatabase::Attach(bool Create, bool ForcedWrites) {
  IMaster* M = Master();
  TStatus S(M);
  IXpbBuilder* Dpb = M->getUtilInterface()->getXpbBuilder(S.W(), IXpbBuilder::DPB, nullptr, 0);
  if (S.Failed())
    RaiseStatus(S.W(), false);
  // Disposes the builder on every exit, including the raises below.
  struct TDispose {
    IXpbBuilder* B;
    ~TDispose() { B->dispose(); }
  } DisposeDpb{Dpb};
  if (!FUserName.empty())
    Dpb->insertString(S.W(), isc_dpb_user_name, FUserName.c_str());
  if (!FPassword.empty())
    Dpb->insertString(S.W(), isc_dpb_password, FPassword.c_str());
  if (!FCharSet.empty())
    Dpb->insertString(S.W(), isc_dpb_lc_ctype, FCharSet.c_str());
  Dpb->insertInt(S.W(), isc_dpb_sql_dialect, FSQLDialect);
  if (Create) {
    Dpb->insertString(S.W(), isc_dpb_set_db_charset, "UTF8");
    Dpb->insertInt(S.W(), isc_dpb_force_write, ForcedWrites ? 1 : 0);
  }
  if (S.Failed())
    RaiseStatus(S.W(), false);
  TRef<IProvider> Provider(M->getDispatcher());
  // Reportable is false for these raises, because there is no attachment yet whose loss could be
  // handled.
  IAttachment* A =
      Create ? Provider->createDatabase(S.W(), FDatabaseName.c_str(), Dpb->getBufferLength(S.W()),
                                        Dpb->getBuffer(S.W()))
             : Provider->attachDatabase(S.W(), FDatabaseName.c_str(), Dpb->getBufferLength(S.W()),
                                        Dpb->getBuffer(S.W()));
  if (S.Failed()) {
    if (A)
      A->release();
    RaiseStatus(S.W(), false);
  }
  FAttachment = A;
  // The new generation makes every handle from an earlier connection stale.
  ++FGeneration;
}

// Does nothing while attached. A pending loss is closed first, so the before-disconnect handlers
// run and the registered objects are released before the new attach.
void TDatabase::Open() {
  if (FAttachment)
    return;
  if (FLostPending)
    Close();
  Attach(false, true);
}

void TDatabase::CreateDatabase(bool ForcedWrites) {
  if (FLostPending)
    Close();
  if (FAttachment)
    throw EDatabaseError("CreateDatabase: the connection is open");
  Attach(true, ForcedWrites);
}

// Handlers run and every query and transaction is released gracefully before the drop is asked
// for. If the drop fails, the attachment stays as it is.
void TDatabase::DropDatabase() {
  CheckConnected();
  RunBeforeDisconnect();
  std::string FirstError;
  ReleaseAll(true, FirstError);
  TStatus S(Master());
  FAttachment->dropDatabase(S.W());
  if (S.Failed()) {
    EDatabaseError E = MakeError(S.W());
    // The database is still there; keep the connection usable.
    throw E;
  }
  FAttachment = nullptr;  // released by a successful drop
  ++FGeneration;
}

// Returns at once when there is neither an attachment nor a pending loss, so a second Close is
// harmless.
void TDatabase::Close() {
  if (!FAttachment && !FLostPending)
    return;
  RunBeforeDisconnect();
  std::string FirstError;
  // Graceful only while attached: after a loss the handles are dropped without server calls.
  ReleaseAll(FAttachment != nullptr, FirstError);
  std::optional<EDatabaseError> Error;
  if (FAttachment) {
    TStatus S(Master());
    FAttachment->detach(S.W());
    // A failed detach leaves the reference with this object, so it is released here; a successful
    // detach has already released it.
    if (S.Failed()) {
      Error = MakeError(S.W());
      FAttachment->release();
    }
    FAttachment = nullptr;
  }
  FLostPending = false;
  ++FGeneration;
  // Both states are reset before raising, so the connection is closed either way. A detach error
  // takes precedence over the first rollback error from ReleaseAll.
  if (Error)
    throw *Error;
  if (!FirstError.empty())
    throw EDatabaseError(FirstError);
}

// The list is copied under the lock and used without it, because closing a cursor can reach
// ConnectionLost and ReleaseAll, which take the lock again. Every cursor is tried, and the first
// failure is raised at the end.
void TDatabase::CloseDataSets() {
  std::vector<TQuery*> Queries;
  {
    std::lock_guard L(FLock);
    Queries = FQueries;
  }
  std::optional<EDatabaseError> First;
  for (TQuery* Q : Queries) {
    try {
      Q->CloseCursor(true);
    } catch (const EDatabaseError& E) {
      if (!First)
        First = E;
    }
  }
  if (First)
    throw *First;
}

// The handlers are copied so that none runs under the lock; a handler may then free queries, or
// add and remove handlers, without taking the lock again.
void TDatabase::RunBeforeDisconnect() {
  std::vector<TBeforeDisconnectEvent> Handlers;
  {
    std::lock_guard L(FLock);
    for (auto& [Id, H] : FBeforeDisconnect)
      Handlers.push_back(H);
  }
  for (auto& H : Handlers)
    H(*this);
}

// Statements are freed first and transactions rolled back after them. A failed free falls back to
// Forget. Only the first rollback message is kept in FirstError, and it is not raised here. The
// lists are left as they are: the objects stay registered and can be used again after a new
// attach.
void TDatabase::ReleaseAll(bool Graceful, std::string& FirstError) {
  std::vector<TQuery*> Queries;
  std::vector<TTransaction*> Transactions;
  {
    std::lock_guard L(FLock);
    Queries = FQueries;
    Transactions = FTransactions;
  }
  for (TQuery* Q : Queries) {
    if (Graceful) {
      try {
        Q->FreeHandle();
      } catch (const EDatabaseError&) {
        Q->Forget();
      }
    } else {
      Q->Forget();
    }
  }
  for (TTransaction* T : Transactions) {
    if (Graceful && T->Active()) {
      try {
        T->Rollback();
      } catch (const EDatabaseError& E) {
        if (FirstError.empty())
          FirstError = E.Message();
      }
    }
    T->Forget();
  }
}

// Ids come from a counter that only increases, so an id is not handed out twice; keep it for
// RemoveBeforeDisconnect.
int TDatabase::AddBeforeDisconnect(TBeforeDisconnectEvent Handler) {
  std::lock_guard L(FLock);
  int Id = FNextHandlerId++;
  FBeforeDisconnect[Id] = std::move(Handler);
  return Id;
}

// An id that is not registered leaves the handlers alone.
void TDatabase::RemoveBeforeDisconnect(int Id) {
  std::lock_guard L(FLock);
  FBeforeDisconnect.erase(Id);
}

// Loss handling runs only for reportable calls and while attached, so one loss is handled once.
void TDatabase::RaiseStatus(IStatus* Status, bool Reportable) {
  EDatabaseError E = MakeError(Status);
  if (Reportable && E.ConnectionLost() && FAttachment)
    ConnectionLost(E);
  throw E;
}

// The default action marks the connection lost. OnLostConnect may set another action to keep the
// attachment. If the handler throws, the connection is still marked lost, and the handler's
// exception replaces E.
void TDatabase::ConnectionLost(const EDatabaseError& E) {
  TLostConnectAction Action = TLostConnectAction::lcaCloseConnect;
  // Releases every registered object and the attachment reference without server calls, and bumps
  // the generation so that all existing handles become stale.
  auto MarkLost = [this] {
    std::string Ignored;
    ReleaseAll(false, Ignored);
    if (FAttachment) {
      FAttachment->release();
      FAttachment = nullptr;
    }
    // The before-disconnect handlers run at the next Open or Close, not here: the caller that
    // met the loss may still hold one of the queries they free.
    FLostPending = true;
    ++FGeneration;
  };
  try {
    if (OnLostConnect)
      OnLostConnect(*this, E, Action);
  } catch (...) {
    MarkLost();
    throw;
  }
  if (Action == TLostConnectAction::lcaCloseConnect)
    MarkLost();
}

// Raw, unowned pointers: transactions register in their constructor and unregister in their
// destructor; queries register and unregister through SetTransaction and their destructor.
void TDatabase::Register(TTransaction* Transaction) {
  std::lock_guard L(FLock);
  FTransactions.push_back(Transaction);
}

void TDatabase::Unregister(TTransaction* Transaction) {
  std::lock_guard L(FLock);
  // std::erase removes every entry equal to the pointer.
  std::erase(FTransactions, Transaction);
}

void TDatabase::Register(TQuery* Query) {
  std::lock_guard L(FLock);
  FQueries.push_back(Query);
}

void TDatabase::Unregister(TQuery* Query) {
  std::lock_guard L(FLock);
  std::erase(FQueries, Query);
}

// ---------------------------------------------------------------------------------------------
// TTransaction

TTransaction::TTransaction(TDatabase& Database, TTransactionKind Kind)
    : FDatabase(&Database), FKind(Kind) {
  // Registering lets the database roll back or forget this transaction on Close, a loss or its own
  // destruction.
  FDatabase->Register(this);
}

// Queries that still use this transaction are unlinked first, so none keeps a dangling pointer.
// DetachTransaction also gives up a query's ownership without deleting, since this destructor is
// that deletion. Then any active transaction is rolled back.
TTransaction::~TTransaction() {
  if (FDatabase) {
    std::vector<TQuery*> Queries;
    {
      std::lock_guard L(FDatabase->FLock);
      Queries = FDatabase->FQueries;
    }
    for (TQuery* Q : Queries)
      if (Q->FTransaction == this)
        Q->DetachTransaction();
    if (Active()) {
      try {
        Rollback();
      } catch (const EDatabaseError&) {
        // Nothing can be reported from a destructor; the server rolls back a transaction whose
        // connection ends.
      }
    }
    Forget();
    FDatabase->Unregister(this);
  }
}

// Both kinds read committed with record versions and nowait, so a lock conflict fails at once
// instead of waiting; only the read/write tag differs.
std::vector<std::uint8_t> TTransaction::Params() const {
  if (FKind == TTransactionKind::tkRead)
    return {isc_tpb_version3, isc_tpb_read, isc_tpb_nowait, isc_tpb_rec_version,
            isc_tpb_read_committed};
  return {isc_tpb_version3, isc_tpb_write, isc_tpb_nowait, isc_tpb_read_committed,
          isc_tpb_rec_version};
}

// A handle counts only under the connection generation that made it: after a reconnect an old
// FHandle reads as inactive, and StartTransaction forgets it.
bool TTransaction::Active() const {
  return FHandle && FDatabase && FDatabase->FAttachment && FGeneration == FDatabase->FGeneration;
}

void TTransaction::StartTransaction() {
  if (!FDatabase)
    throw EDatabaseError("Database not connected");
  if (Active())
    throw EDatabaseError("Transaction is already active");
  Forget();
  FDatabase->CheckConnected();
  std::vector<std::uint8_t> Tpb = Params();
  TStatus S(FDatabase->Master());
  ITransaction* T = FDatabase->FAttachment->startTransaction(
      S.W(), static_cast<unsigned>(Tpb.size()), Tpb.data());
  if (S.Failed()) {
    if (T)
      T->release();
    FDatabase->RaiseStatus(S.W());
  }
  FHandle = T;
  FGeneration = FDatabase->FGeneration;
}

void TTransaction::CloseCursors() {
  std::vector<TQuery*> Queries;
  {
    std::lock_guard L(FDatabase->FLock);
    Queries = FDatabase->FQueries;
  }
  for (TQuery* Q : Queries)
    if (Q->FTransaction == this)
      Q->CloseCursor(true);
}

// The cursors of this transaction's queries are closed first. A failure there is ignored unless it
// took the connection away, since the commit or rollback can still proceed.
void TTransaction::End(bool Commit) {
  if (!Active())
    throw EDatabaseError("Transaction is not active");
  TDatabase& D = *FDatabase;
  try {
    CloseCursors();
  } catch (const EDatabaseError&) {
    if (!Active())
      throw;  // the connection went away while closing
  }
  TStatus S(D.Master());
  if (Commit)
    FHandle->commit(S.W());
  else
    FHandle->rollback(S.W());
  if (!S.Failed()) {
    FHandle = nullptr;  // released by the successful call
    return;
  }
  EDatabaseError E = MakeError(S.W());
  // After a refused commit a rollback is tried, so the transaction ends one way or the other. The
  // handle is released by that rollback or by Forget below.
  if (Commit && !E.ConnectionLost()) {
    // A commit the server refused leaves nothing half done behind: roll the work back.
    TStatus R(D.Master());
    FHandle->rollback(R.W());
    if (!R.Failed())
      FHandle = nullptr;
  }
  Forget();
  // E is already built, so the loss is reported here directly rather than through RaiseStatus, and
  // only while still attached.
  if (E.ConnectionLost() && D.FAttachment)
    D.ConnectionLost(E);
  throw E;
}

void TTransaction::Commit() {
  End(true);
}
void TTransaction::Rollback() {
  End(false);
}

// Drops the reference without asking the server to end the transaction.
void TTransaction::Forget() {
  if (FHandle) {
    FHandle->release();
    FHandle = nullptr;
  }
}

// Used by the database's destructor; after it, this transaction's destructor leaves the database
// alone.
void TTransaction::Detach() {
  Forget();
  FDatabase = nullptr;
}

// ---------------------------------------------------------------------------------------------
// TParam, TField

void TParam::SetValue(const TVariant& Value) {
  // Empty counts as NULL, as in the run-time library.
  FValue = Value.IsEmpty() ? TVariant::Null() : Value;
}

// The typed readers raise on NULL; AsBlob returns an empty string instead.
void TField::CheckNotNull() const {
  if (FValue.IsNull())
    throw EDatabaseError("Field \"" + FName + "\" is null");
}

// A conversion failure of TVariant is raised again as EDatabaseError naming the field.
template <typename T>
T TField::Read(T (TVariant::*As)() const) const {
  CheckNotNull();
  try {
    return (FValue.*As)();
  } catch (const Exception& E) {
    throw EDatabaseError("Field \"" + FName + "\": " + E.Message());
  }
}

std::int32_t TField::AsInteger() const {
  return Read(&TVariant::AsInteger);
}
std::int64_t TField::AsInt64() const {
  return Read(&TVariant::AsInt64);
}
double TField::AsDouble() const {
  return Read(&TVariant::AsDouble);
}
bool TField::AsBoolean() const {
  return Read(&TVariant::AsBoolean);
}
// Goes through AsDouble, so NULL and conversion failures raise as they do there.
TDateTime TField::AsDateTime() const {
  return AsDouble();
}
std::string TField::AsString() const {
  return Read(&TVariant::AsString);
}

std::string TField::AsBlob() const {
  if (FValue.IsNull())
    return {};
  return AsString();
}

// ---------------------------------------------------------------------------------------------
// TQuery

namespace {

// The input message of one execution.
struct TInputMessage {
  // The metadata stays with the buffer because the buffer is laid out by it, and DeclareTextParams
  // may have rebuilt it.
  TRef<IMessageMetadata> Meta;
  std::vector<std::uint8_t> Buffer;
};

// Where each value of a message lies, as the client library lays the message out.
std::vector<TFbColumn> DescribeMessage(TDatabase& D, IMessageMetadata* Meta) {
  // The loop stops at the first failure, which is raised once after it; a failed getCount gives
  // zero columns. The low type bit is cleared because it marks a nullable type, and the null flag
  // lies at NullOffset.
  TStatus S(D.Master());
  const unsigned Count = Meta->getCount(S.W());
  std::vector<TFbColumn> Columns(S.Failed() ? 0 : Count);
  for (unsigned I = 0; I < Columns.size() && !S.Failed(); ++I) {
    TFbColumn& C = Columns[I];
    C.Type = Meta->getType(S.W(), I) & ~1u;
    C.SubType = Meta->getSubType(S.W(), I);
    C.Scale = Meta->getScale(S.W(), I);
    C.Length = Meta->getLength(S.W(), I);
    C.CharSet = Meta->getCharSet(S.W(), I);
    C.Offset = Meta->getOffset(S.W(), I);
    C.NullOffset = Meta->getNullOffset(S.W(), I);
  }
  if (S.Failed())
    D.RaiseStatus(S.W());
  return Columns;
}

const TVariant& ParamValue(const TParam* Param) {
  static const TVariant Null = TVariant::Null();
  return Param ? Param->Value() : Null;
}

// Declares every parameter that gets a text for a value of another type as that text
// (TextParamColumn). Returns false, leaving Meta alone, when no parameter does.
bool DeclareTextParams(TDatabase& D, TRef<IMessageMetadata>& Meta,
                       const std::vector<TFbColumn>& Columns, const std::vector<TParam*>& Params) {
  std::vector<std::optional<TFbColumn>> Texts(Params.size());
  for (std::size_t I = 0; I < Params.size(); ++I)
    Texts[I] = TextParamColumn(Columns[I], ParamValue(Params[I]));
  if (std::none_of(Texts.begin(), Texts.end(), [](const auto& T) { return T.has_value(); }))
    return false;
  TStatus S(D.Master());
  TRef<IMetadataBuilder> Builder(Meta->getBuilder(S.W()));
  for (unsigned I = 0; I < Texts.size() && !S.Failed(); ++I) {
    if (!Texts[I])
      continue;
    Builder->setType(S.W(), I, Texts[I]->Type | 1);  // nullable
    Builder->setSubType(S.W(), I, Texts[I]->SubType);
    Builder->setScale(S.W(), I, Texts[I]->Scale);
    Builder->setLength(S.W(), I, Texts[I]->Length);
    Builder->setCharSet(S.W(), I, Texts[I]->CharSet);
  }
  if (S.Failed())
    D.RaiseStatus(S.W());
  Meta.Reset(Builder->getMetadata(S.W()));
  if (S.Failed())
    D.RaiseStatus(S.W());
  return true;
}

// Reads segments of up to 32768 bytes until RESULT_NO_DATA. A partial segment result is appended
// like a full one.
std::string ReadBlob(TDatabase& D, ITransaction* Tra, TFbBlobId Id) {
  TStatus S(D.Master());
  ISC_QUAD Quad{Id.High, Id.Low};
  TRef<IBlob> Blob(D.Attachment()->openBlob(S.W(), Tra, &Quad, 0, nullptr));
  if (S.Failed())
    D.RaiseStatus(S.W());
  std::string Bytes;
  char Chunk[32768];
  for (;;) {
    unsigned Got = 0;
    int R = Blob->getSegment(S.W(), sizeof Chunk, Chunk, &Got);
    if (S.Failed())
      D.RaiseStatus(S.W());
    if (R == IStatus::RESULT_NO_DATA)
      break;
    Bytes.append(Chunk, Got);
  }
  Blob->close(S.W());
  if (S.Failed())
    D.RaiseStatus(S.W());
  Blob.Release();  // released by the successful close
  return Bytes;
}

// Writes parts of at most 32768 bytes; empty Bytes still creates an empty blob. createBlob fills
// Id, and the returned id goes into the parameter's message.
TFbBlobId WriteBlob(TDatabase& D, ITransaction* Tra, const std::string& Bytes) {
  TStatus S(D.Master());
  ISC_QUAD Id{};
  TRef<IBlob> Blob(D.Attachment()->createBlob(S.W(), Tra, &Id, 0, nullptr));
  if (S.Failed())
    D.RaiseStatus(S.W());
  for (std::size_t Done = 0; Done < Bytes.size();) {
    unsigned Part = static_cast<unsigned>(std::min<std::size_t>(Bytes.size() - Done, 32768));
    Blob->putSegment(S.W(), Part, Bytes.data() + Done);
    if (S.Failed())
      D.RaiseStatus(S.W());
    Done += Part;
  }
  Blob->close(S.W());
  if (S.Failed())
    D.RaiseStatus(S.W());
  Blob.Release();
  return TFbBlobId{Id.gds_quad_high, Id.gds_quad_low};
}

// The input message of Statement for Params, the parameter of each "?" in order (null for a
// bare one): every value in its place, a blob's bytes written in Tra first.
TInputMessage EncodeParams(TDatabase& D, IStatement* Statement, ITransaction* Tra,
                           const std::vector<TParam*>& Params) {
  // The buffer is zero-filled and sized to the message length. Blob values are written in Tra
  // before execution, because the message carries only their ids.
  TStatus S(D.Master());
  TInputMessage In;
  In.Meta.Reset(Statement->getInputMetadata(S.W()));
  if (S.Failed())
    D.RaiseStatus(S.W());
  // As many columns as Params: Prepare checked that.
  std::vector<TFbColumn> Columns = DescribeMessage(D, In.Meta.Get());
  if (DeclareTextParams(D, In.Meta, Columns, Params))
    Columns = DescribeMessage(D, In.Meta.Get());
  In.Buffer.assign(In.Meta->getMessageLength(S.W()), 0);
  if (S.Failed())
    D.RaiseStatus(S.W());
  const TFbBlobWriter NewBlob = [&](const std::string& Bytes) { return WriteBlob(D, Tra, Bytes); };
  for (unsigned I = 0; I < Params.size(); ++I)
    EncodeParam(In.Buffer, Columns[I], ParamValue(Params[I]), ParamLabel(Params[I], I), NewBlob);
  return In;
}

}  // namespace

// Registers the query with the transaction's database through SetTransaction.
TQuery::TQuery(TTransaction* Transaction) {
  SetTransaction(Transaction);
}

// A failed free falls back to Forget. The owned transaction is destroyed last, after this query
// has unregistered, so its destructor no longer finds this query among the database's queries.
TQuery::~TQuery() {
  try {
    FreeHandle();
  } catch (const EDatabaseError&) {
    Forget();
  }
  if (FRegisteredWith)
    FRegisteredWith->Unregister(this);
  FRegisteredWith = nullptr;
  FTransaction = nullptr;
  FOwnedTransaction.reset();
}

TDatabase& TQuery::RequireDatabase() const {
  TDatabase* D = Database();
  if (!D)
    throw EDatabaseError("The query has no transaction");
  return *D;
}

// The cursor is always closed. The statement is freed, and the registration moved, only when the
// database changes, because a prepared statement belongs to one connection. An owned transaction
// other than Value is destroyed.
void TQuery::SetTransaction(TTransaction* Value) {
  if (Value == FTransaction)
    return;
  CloseCursor(true);
  TDatabase* NewDatabase = Value ? Value->Database() : nullptr;
  if (NewDatabase != FRegisteredWith) {
    FreeHandle();
    if (FRegisteredWith)
      FRegisteredWith->Unregister(this);
    FRegisteredWith = NewDatabase;
    if (FRegisteredWith)
      FRegisteredWith->Register(this);
  }
  FTransaction = Value;
  if (FOwnedTransaction && FOwnedTransaction.get() != Value)
    FOwnedTransaction.reset();
}

// SetTransaction runs first, so a previously owned transaction is destroyed before the new one is
// stored.
void TQuery::AdoptTransaction(std::unique_ptr<TTransaction> Value) {
  TTransaction* Raw = Value.get();
  SetTransaction(Raw);
  FOwnedTransaction = std::move(Value);
}

// Called from the transaction's destructor: a failed cursor close falls back to Forget, and
// ownership is given up without deleting.
void TQuery::DetachTransaction() {
  try {
    CloseCursor(true);
  } catch (const EDatabaseError&) {
    Forget();
  }
  FTransaction = nullptr;
  if (FOwnedTransaction)
    (void)FOwnedTransaction.release();  // being destroyed by its owner right now
}

// Called when the database goes away; handles are dropped without server calls.
void TQuery::DetachDatabase() {
  Forget();
  FRegisteredWith = nullptr;
}

// One TParam per distinct name (ASCII case ignored) and a fresh one per bare ?; FPositions holds
// one entry per ? in order. So ":A, :b, :a, ?" gives FParams [A, B, unnamed] and FPositions [A, B,
// A, unnamed]. Earlier parameter values are lost, and the fields stay empty until the next
// Prepare.
void TQuery::SetSQL(const std::string& Value) {
  FreeHandle();
  FSQL = Value;
  std::vector<std::string> Names;
  FServerSQL = TranslateNamedParams(Value, Names);
  FParams.clear();
  FPositions.clear();
  FFields.clear();
  for (const std::string& Name : Names) {
    TParam* P = Name.empty() ? nullptr : FindParam(Name);
    if (!P) {
      FParams.push_back(std::make_unique<TParam>(Name));
      P = FParams.back().get();
    }
    FPositions.push_back(P);
  }
}

// Indexes the distinct parameters, not the ? positions.
TParam& TQuery::Params(int Index) {
  if (Index < 0 || Index >= ParamCount())
    throw EDatabaseError(Format("Parameter index %d out of range", Index));
  return *FParams[static_cast<std::size_t>(Index)];
}

// Unnamed parameters are never matched.
TParam* TQuery::FindParam(const std::string& Name) {
  std::string Upper = UpperAscii(Name);
  for (auto& P : FParams)
    if (!P->Name().empty() && UpperAscii(P->Name()) == Upper)
      return P.get();
  return nullptr;
}

TParam& TQuery::ParamByName(const std::string& Name) {
  if (TParam* P = FindParam(Name))
    return *P;
  throw EDatabaseError("Parameter \"" + Name + "\" not found");
}

TField& TQuery::Fields(int Index) {
  if (Index < 0 || Index >= FieldCount())
    throw EDatabaseError(Format("Field index %d out of range", Index));
  return *FFields[static_cast<std::size_t>(Index)];
}

TField* TQuery::FindField(const std::string& Name) {
  std::string Upper = UpperAscii(Name);
  for (auto& F : FFields)
    if (UpperAscii(F->Name()) == Upper)
      return F.get();
  return nullptr;
}

TField& TQuery::FieldByName(const std::string& Name) {
  if (TField* F = FindField(Name))
    return *F;
  throw EDatabaseError("Field \"" + Name + "\" not found");
}

// False for a statement made under an earlier connection generation, or when the database is not
// connected.
bool TQuery::Prepared() const {
  return FStatement && FRegisteredWith && FRegisteredWith->Connected() &&
         FGeneration == FRegisteredWith->Generation();
}

bool TQuery::Open() const {
  return FCursor != nullptr && Prepared();
}

void TQuery::CheckFresh() {
  // Handles made under an earlier connection are dead: drop them without asking the server.
  if (FStatement && !Prepared())
    Forget();
}

// Releases the handles without server calls and marks the query as at its end and not executed.
void TQuery::Forget() {
  if (FCursor) {
    FCursor->release();
    FCursor = nullptr;
  }
  if (FOutMeta) {
    FOutMeta->release();
    FOutMeta = nullptr;
  }
  if (FStatement) {
    FStatement->release();
    FStatement = nullptr;
  }
  FEof = true;
  FExecuted = false;
}

// An ungraceful close, or one on a stale handle, only releases the reference. If a server close
// fails, the reference is still released before the error is raised.
void TQuery::CloseCursor(bool Graceful) {
  if (!FCursor)
    return;
  if (!Graceful || !Open()) {
    FCursor->release();
    FCursor = nullptr;
    return;
  }
  TDatabase& D = *FRegisteredWith;
  TStatus S(D.Master());
  FCursor->close(S.W());
  if (S.Failed()) {
    FCursor->release();
    FCursor = nullptr;
    D.RaiseStatus(S.W());
  }
  FCursor = nullptr;  // released by the successful close
}

// CheckFresh runs first, so free is only sent for a statement of the current connection; after it,
// a remaining FStatement always has FRegisteredWith set.
void TQuery::FreeHandle() {
  CheckFresh();
  CloseCursor(true);
  if (FOutMeta) {
    FOutMeta->release();
    FOutMeta = nullptr;
  }
  if (FStatement) {
    TDatabase& D = *FRegisteredWith;
    TStatus S(D.Master());
    FStatement->free(S.W());
    if (S.Failed()) {
      FStatement->release();
      FStatement = nullptr;
      D.RaiseStatus(S.W());
    }
    FStatement = nullptr;  // released by the successful free
  }
  FEof = true;
  FExecuted = false;
}

// A field is named by its alias, else by its column name, else by an empty string. The output
// buffer is sized to the whole output message.
void TQuery::BuildFields() {
  FFields.clear();
  FOutColumns.clear();
  TDatabase& D = *FRegisteredWith;
  FOutColumns = DescribeMessage(D, FOutMeta);
  TStatus S(D.Master());
  for (unsigned I = 0; I < FOutColumns.size() && !S.Failed(); ++I) {
    const char* Alias = FOutMeta->getAlias(S.W(), I);
    const char* Field = FOutMeta->getField(S.W(), I);
    std::string Name = Alias && *Alias ? Alias : (Field ? Field : "");
    FFields.push_back(std::make_unique<TField>(Name, FOutColumns[I].Type));
  }
  FOutBuffer.assign(FOutMeta->getMessageLength(S.W()), 0);
  if (S.Failed())
    D.RaiseStatus(S.W());
}

// Prepare needs a transaction handle, so the transaction is started if it is not active.
void TQuery::Prepare() {
  TDatabase& D = RequireDatabase();
  CheckFresh();
  if (Prepared())
    return;
  D.CheckConnected();
  if (FServerSQL.empty())
    throw EDatabaseError("Empty SQL statement");
  if (!FTransaction->Active())
    FTransaction->StartTransaction();
  TStatus S(D.Master());
  IStatement* Statement = D.Attachment()->prepare(
      S.W(), FTransaction->Handle(), static_cast<unsigned>(FServerSQL.size()), FServerSQL.c_str(),
      static_cast<unsigned>(D.SQLDialect()), IStatement::PREPARE_PREFETCH_METADATA);
  if (S.Failed()) {
    if (Statement)
      Statement->release();
    D.RaiseStatus(S.W());
  }
  FStatement = Statement;
  FGeneration = D.Generation();
  D.CountPrepare();
  try {
    FStatementType = FStatement->getType(S.W());
    FOutMeta = FStatement->getOutputMetadata(S.W());
    if (S.Failed())
      D.RaiseStatus(S.W());
    TRef<IMessageMetadata> In(FStatement->getInputMetadata(S.W()));
    unsigned InCount = S.Failed() ? 0 : In->getCount(S.W());
    if (S.Failed())
      D.RaiseStatus(S.W());
    // The server's parameter count must match the ? count from TranslateNamedParams, or the
    // parameters could not be placed.
    if (InCount != FPositions.size())
      throw EDatabaseError(Format("The statement has %u parameters, the text names %u", InCount,
                                  static_cast<unsigned>(FPositions.size())));
    BuildFields();
  } catch (...) {
    Forget();
    throw;
  }
}

// Selects open a cursor; every other type is executed and returns output only when it has fields.
void TQuery::ExecQuery() {
  TDatabase& D = RequireDatabase();
  D.CheckConnected();
  ReadyToExecute();
  TInputMessage In = EncodeParams(D, FStatement, FTransaction->Handle(), FPositions);
  if (FStatementType == isc_info_sql_stmt_select ||
      FStatementType == isc_info_sql_stmt_select_for_upd)
    OpenCursor(In.Meta.Get(), In.Buffer.data());
  else
    ExecuteStatement(In.Meta.Get(), In.Buffer.data());
}

// Without FRetainPrepared, a statement that has run once is freed and prepared again. The
// transaction is started again if it ended between executions.
void TQuery::ReadyToExecute() {
  CheckFresh();
  CloseCursor(true);
  // A statement that is not retained serves one execution only.
  if (!FRetainPrepared && FExecuted)
    FreeHandle();
  FRecordCount = 0;
  FEof = true;
  if (!Prepared())
    Prepare();
  if (!FTransaction->Active())
    FTransaction->StartTransaction();
}

// The first row is fetched at once, so Eof is already true for an empty result.
void TQuery::OpenCursor(IMessageMetadata* InMeta, std::uint8_t* InBuffer) {
  TDatabase& D = *FRegisteredWith;
  TStatus S(D.Master());
  IResultSet* Cursor =
      FStatement->openCursor(S.W(), FTransaction->Handle(), InMeta, InBuffer, FOutMeta, 0);
  if (S.Failed()) {
    if (Cursor)
      Cursor->release();
    D.RaiseStatus(S.W());
  }
  FCursor = Cursor;
  FExecuted = true;
  FEof = false;
  FetchRow();
}

// With output fields, one row is counted and FetchRow decodes it from FOutBuffer, since there is
// no cursor.
void TQuery::ExecuteStatement(IMessageMetadata* InMeta, std::uint8_t* InBuffer) {
  TDatabase& D = *FRegisteredWith;
  TStatus S(D.Master());
  const bool HasOutput = !FFields.empty();
  FStatement->execute(S.W(), FTransaction->Handle(), InMeta, InBuffer,
                      HasOutput ? FOutMeta : nullptr, HasOutput ? FOutBuffer.data() : nullptr);
  if (S.Failed())
    D.RaiseStatus(S.W());
  FExecuted = true;
  if (HasOutput) {
    // EXECUTE PROCEDURE answers one row.
    FEof = false;
    FRecordCount = 1;
    FetchRow();
  }
}

// 0 when the query has not run or its statement is stale.
std::int64_t TQuery::RowsAffected() {
  if (!FExecuted || !Prepared())
    return 0;
  TDatabase& D = *FRegisteredWith;
  TStatus S(D.Master());
  ISC_UINT64 Count = FStatement->getAffectedRecords(S.W());
  if (S.Failed())
    D.RaiseStatus(S.W());
  return static_cast<std::int64_t>(Count);
}

// At the end of the rows the cursor is closed and the fields keep the values of the last row.
void TQuery::FetchRow() {
  if (FCursor && !FetchNext()) {
    FEof = true;
    CloseCursor(true);
    return;
  }
  DecodeRow();
}

bool TQuery::FetchNext() {
  TDatabase& D = *FRegisteredWith;
  TStatus S(D.Master());
  const int R = FCursor->fetchNext(S.W(), FOutBuffer.data());
  if (S.Failed())
    D.RaiseStatus(S.W());
  if (R == IStatus::RESULT_NO_DATA)
    return false;
  ++FRecordCount;
  return true;
}

// Blob fields are read in full while the row is decoded, in the query's transaction.
void TQuery::DecodeRow() {
  TDatabase& D = *FRegisteredWith;
  const TFbBlobReader BlobBytes = [&D, this](TFbBlobId Id) {
    return ReadBlob(D, FTransaction->Handle(), Id);
  };
  for (std::size_t I = 0; I < FFields.size(); ++I)
    FFields[I]->SetValue(DecodeField(FOutBuffer, FOutColumns[I], FFields[I]->Name(), BlobBytes));
}

// After the end of the rows, or on a stale cursor, Next only sets Eof.
void TQuery::Next() {
  if (!Open()) {
    FEof = true;
    return;
  }
  FetchRow();
}

// With FRetainPrepared, the statement stays prepared for the next execution.
void TQuery::Close() {
  CloseCursor(true);
  FEof = true;
  if (!FRetainPrepared)
    FreeHandle();
}

}  // namespace pelmar
