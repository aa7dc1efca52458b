/*
 * Creates one scratch database on the server for each forced-writes setting, using the creation
 * script, and opens a connection to it; the database is dropped when its object is destroyed.
 * Bench keeps one instance per setting in a function-local static map. The constructor therefore
 * runs on first request, and the destructors run at static destruction during program exit. A
 * failed creation is recorded in FError and leaves the connection unopened, and the destructor
 * then skips the drop.
 */
#include "BenchDatabase.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "DBUtils.h"
#include "FirebirdFixture.h"

namespace pelmar::test {

namespace {

// An unset variable and an empty one both fall back to Default.
std::string Env(const char* Name, const char* Default) {
  const char* V = std::getenv(Name);
  return V && *V ? V : Default;
}

}  // namespace

TBenchDatabase::TBenchDatabase(bool ForcedWrites) {
  // The process id and the mode suffix in the file name keep concurrent runs apart, and keep the
  // two modes apart too.
  const std::string File = "/tmp/pelmar_bench_" + std::to_string(getpid()) +
                           (ForcedWrites ? "_sync" : "_async") + ".fdb";
  const std::string Name =
      Env("PELMAR_FB_HOST", "127.0.0.1") + "/" + Env("PELMAR_FB_PORT", "3051") + ":" + File;
  const std::string Command = SourceRoot() + "/db/create-database.sh " +
                              (ForcedWrites ? "" : "--no-forced-writes ") + "--server " + Name +
                              " >/dev/null 2>&1";
  if (std::system(Command.c_str()) != 0) {
    FError = "cannot create " + Name + " (is the server running? scripts/firebird-start.sh)";
    return;
  }
  FDatabase.SetDatabaseName(Name);
  FDatabase.SetUserName(Env("PELMAR_FB_USER", "SYSDBA"));
  FDatabase.SetPassword(Env("PELMAR_FB_PASSWORD", "masterkey"));
  FDatabase.Open();
}

TBenchDatabase::~TBenchDatabase() {
  // Nothing was created, so there is nothing to drop.
  if (!FError.empty())
    return;
  try {
    // The query cache was built on FDatabase, so it is released before the connection is reopened
    // and the database dropped.
    FQueries.reset();
    if (!FDatabase.Connected())
      FDatabase.Open();
    FDatabase.DropDatabase();
  } catch (const std::exception& E) {
    std::fprintf(stderr, "bench database: %s\n", E.what());
  }
}

TBenchDatabase& Bench(bool ForcedWrites) {
  static std::map<bool, std::unique_ptr<TBenchDatabase>> Databases;
  auto& D = Databases[ForcedWrites];
  if (!D)
    D = std::make_unique<TBenchDatabase>(ForcedWrites);
  return *D;
}

}  // namespace pelmar::test
