/*
 * Checks how TQuery handles named parameters. TranslateNamedParams turns each :NAME outside
 * quotes, comments and q'{…}' literals into a ? marker and lists the names in order; a name is
 * uppercased unless it is quoted, and a plain ? gives an empty name. TQuery keeps one parameter
 * per distinct name, compared without regard to case.
 */
#include "FbDatabase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmar {
namespace {

TEST(TranslateNamedParamsTest, NamesBecomeMarkersOutsideQuotesAndComments) {
  struct {
    std::string Sql;
    std::string Want;
    std::vector<std::string> Names;
  } Cases[] = {
      {"SELECT ID FROM T WHERE ID = :ID", "SELECT ID FROM T WHERE ID = ?", {"ID"}},
      {"EXECUTE PROCEDURE P(   :A,   :b_2,   :C$)",
       "EXECUTE PROCEDURE P(   ?,   ?,   ?)",
       {"A", "B_2", "C$"}},
      {"UPDATE T SET X = :V WHERE Y = :V", "UPDATE T SET X = ? WHERE Y = ?", {"V", "V"}},
      {"VALUES (:OBJECT_ID, :STATUS, 'NOW')", "VALUES (?, ?, 'NOW')", {"OBJECT_ID", "STATUS"}},
      {"select rdb$set_context('USER_SESSION', :VAR, :USER_ID) from rdb$database",
       "select rdb$set_context('USER_SESSION', ?, ?) from rdb$database",
       {"VAR", "USER_ID"}},
      {"SELECT ':X', 'it''s :Y', \":Z\" FROM T", "SELECT ':X', 'it''s :Y', \":Z\" FROM T", {}},
      {"SELECT 1 -- :A\nFROM T /* :B */ WHERE C = :C",
       "SELECT 1 -- :A\nFROM T /* :B */ WHERE C = ?",
       {"C"}},
      {"SELECT q'{:A}' FROM T WHERE B = :B", "SELECT q'{:A}' FROM T WHERE B = ?", {"B"}},
      {"SELECT X FROM T WHERE A = ? AND B = :B",
       "SELECT X FROM T WHERE A = ? AND B = ?",
       {"", "B"}},
      {"SELECT :\"Mixed\" FROM T", "SELECT ? FROM T", {"Mixed"}},
      {"SELECT 1 FROM T WHERE A = :1", "SELECT 1 FROM T WHERE A = :1", {}},
      {"SELECT 'unterminated :A", "SELECT 'unterminated :A", {}},
  };
  for (const auto& C : Cases) {
    std::vector<std::string> Names;
    // Names is filled in marker order and keeps repeats, so :V used twice yields two "V" entries.
    EXPECT_EQ(C.Want, TranslateNamedParams(C.Sql, Names)) << C.Sql;
    EXPECT_EQ(C.Names, Names) << C.Sql;
  }
}

TEST(QueryParamsTest, OneParameterPerDistinctNameFoundWithoutRegardToCase) {
  // No transaction or database is set, so the parameter tests need no server.
  TQuery Q;
  Q.SetSQL("UPDATE T SET X = :Value, Y = :OTHER WHERE Z = :value");
  // :Value and :value count as one parameter, which is why there are two parameters for three
  // markers.
  ASSERT_EQ(2, Q.ParamCount());
  EXPECT_EQ("VALUE", Q.Params(0).Name());
  EXPECT_EQ(&Q.Params(0), &Q.ParamByName("value"));
  EXPECT_EQ(&Q.Params(1), &Q.ParamByName("Other"));
  try {
    Q.ParamByName("MISSING");
    FAIL() << "no exception";
  } catch (const EDatabaseError& E) {
    EXPECT_EQ("Parameter \"MISSING\" not found", E.Message());
    EXPECT_STREQ("EDatabaseError", E.ClassName());
  }
}

TEST(QueryParamsTest, UsingAQueryWithoutTransactionIsADatabaseError) {
  TQuery Q;
  Q.SetSQL("SELECT 1 FROM RDB$DATABASE");
  // Without a transaction, both executing and preparing fail, and the query stays unprepared.
  EXPECT_THROW(Q.ExecQuery(), EDatabaseError);
  EXPECT_THROW(Q.Prepare(), EDatabaseError);
  EXPECT_FALSE(Q.Prepared());
}

}  // namespace
}  // namespace pelmar
