// ctest-label: os
#include "Registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Failure.h"
#include "ToolProcess.h"

namespace pelmar {
namespace {

using test::Failure;
using test::ReadFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Writes Text byte for byte, replacing any file; the temporary stream flushes and closes at the
// end of the statement.
void WriteText(const std::string& Path, const std::string& Text) {
  std::ofstream(Path, std::ios::binary) << Text;
}

// Keeps only the permission bits (07777 masks away the file type); returns 0 when stat fails, so a
// missing file reads as mode 0.
mode_t Mode(const std::string& Path) {
  struct stat St;
  return stat(Path.c_str(), &St) == 0 ? St.st_mode & 07777 : 0;
}

class RegistryTest : public ::testing::Test {
 protected:
  // Declared before Root and Reg because members are built in declaration order and Root is made
  // from it.
  test::TTempDir Temp;
  // A registry on a root of its own that does not exist yet.
  std::string Root = Temp.File("root");
  // Reg starts with no key open; each test opens the keys it uses.
  TRegistry Reg{Root};

  // The values file of Key, made by opening the key.
  std::string KeyFile(const std::string& Key) {
    // A separate registry, so opening the key here leaves Reg's open key unchanged; the path
    // returned is where the test can write the key's values by hand.
    TRegistry R(Root);
    EXPECT_TRUE(R.OpenKey(Key, true)) << Key;
    return R.ValuesFileName();
  }
};

TEST_F(RegistryTest, EveryTypeComesBackFromDiskAsWritten) {
  // The length 18 is given explicitly so that the embedded NUL byte is kept instead of ending the
  // string.
  const std::string Binary("nul\0 soh\x01 del\x7F end", 18);
  struct Case {
    std::string Name;
    TRegValue Value;
  } Cases[] = {
      {"plain", {"Core service address", TRegDataType::rdString, "127.0.0.1", 0, {}}},
      {"empty text", {"Core service password", TRegDataType::rdString, "", 0, {}}},
      {"escapes", {"Quotes", TRegDataType::rdString, "say \"hi\" \\ C:\\dir\\ \n\r\t end", 0, {}}},
      {"control bytes", {"Binary", TRegDataType::rdString, Binary, 0, {}}},
      {"utf-8", {"Имя", TRegDataType::rdString, "Пароль № 1", 0, {}}},
      {"name with =", {"a = b", TRegDataType::rdString, "x", 0, {}}},
      {"name with blanks", {"  padded\t", TRegDataType::rdString, "x", 0, {}}},
      {"name like a comment", {"# not a comment", TRegDataType::rdString, "x", 0, {}}},
      {"name with quote and backslash", {"\"q\"\\", TRegDataType::rdString, "x", 0, {}}},
      {"default value", {"", TRegDataType::rdString, "default", 0, {}}},
      {"expand", {"File", TRegDataType::rdExpandString, "%SystemRoot%\\PelMar.evt", 0, {}}},
      {"dword", {"Core service port", TRegDataType::rdInteger, "", 4701, {}}},
      {"dword min", {"Min", TRegDataType::rdInteger, "", INT32_MIN, {}}},
      {"dword max", {"Max", TRegDataType::rdInteger, "", INT32_MAX, {}}},
      {"multi", {"Sources", TRegDataType::rdMultiSz, "", 0, {"PelCID", "Other"}}},
      {"multi empty", {"Empty", TRegDataType::rdMultiSz, "", 0, {}}},
      {"multi specials",
       {"Specials", TRegDataType::rdMultiSz, "", 0, {"", "a \"b\"", "line\nbreak", "\\"}}},
  };
  // Passing true creates the key and every key above it.
  ASSERT_TRUE(Reg.OpenKey("Software\\PelMar\\Test", true));
  for (const Case& C : Cases) {
    switch (C.Value.DataType) {
      case TRegDataType::rdString:
        Reg.WriteString(C.Value.Name, C.Value.Text);
        break;
      case TRegDataType::rdExpandString:
        Reg.WriteExpandString(C.Value.Name, C.Value.Text);
        break;
      case TRegDataType::rdInteger:
        Reg.WriteInteger(C.Value.Name, C.Value.Number);
        break;
      default:
        // The default branch covers rdMultiSz, the only other type among the cases.
        Reg.WriteMultiSz(C.Value.Name, C.Value.List);
    }
  }

  // A fresh registry on the same root sees only what reached the files.
  TRegistry Other(Root);
  ASSERT_TRUE(Other.OpenKeyReadOnly("Software\\PelMar\\Test"));
  std::vector<std::string> Names;
  for (const Case& C : Cases) {
    Names.push_back(C.Value.Name);
    EXPECT_EQ(C.Value.DataType, Other.GetDataType(C.Value.Name)) << C.Name;
    switch (C.Value.DataType) {
      case TRegDataType::rdString:
      case TRegDataType::rdExpandString:
        EXPECT_EQ(C.Value.Text, Other.ReadString(C.Value.Name)) << C.Name;
        break;
      case TRegDataType::rdInteger:
        EXPECT_EQ(C.Value.Number, Other.ReadInteger(C.Value.Name)) << C.Name;
        break;
      default:
        EXPECT_EQ(C.Value.List, Other.ReadMultiSz(C.Value.Name)) << C.Name;
    }
  }
  // Names come back in the order they were first written.
  EXPECT_EQ(Names, Other.GetValueNames());
}

TEST_F(RegistryTest, FileIsTextAnAdministratorCanRead) {
  ASSERT_TRUE(Reg.OpenKey("Software\\PelMar\\ContactID\\General", true));
  Reg.WriteString("Core service address", "127.0.0.1");
  Reg.WriteInteger("Core service port", 4701);
  Reg.WriteExpandString("Log", "$HOME/log");
  Reg.WriteMultiSz("Sources", {"PelCID", "Other"});
  Reg.WriteString("a=b", "two\nlines");
  // The key becomes a directory path under the root, with its backslashes turned into slashes, and
  // its values are stored in values.conf.
  EXPECT_EQ(Root + "/Software/PelMar/ContactID/General/values.conf", Reg.ValuesFileName());
  // Each value is one line of the form "name = type data". A name containing '=' is quoted, and a
  // newline inside text is written as the escape \n.
  EXPECT_EQ(
      "Core service address = string \"127.0.0.1\"\n"
      "Core service port = dword 4701\n"
      "Log = expand \"$HOME/log\"\n"
      "Sources = multi \"PelCID\" \"Other\"\n"
      "\"a=b\" = string \"two\\nlines\"\n",
      ReadFile(Reg.ValuesFileName()));
}

TEST_F(RegistryTest, HandWrittenFileIsReadAndItsOtherLinesSurviveAWrite) {
  // KeyFile creates the key, so the hand-written file has a directory to live in.
  std::string File = KeyFile("Software\\PelMar");
  const std::string Text =
      "# Settings of the station\r\n"
      "\r\n"
      "  Port   =   DWORD   0x1F  \r\n"
      "; old notes\n"
      "Wide\t=\tdword 4294967295\n"
      "\"Quoted\"=string\"x\"\n"
      "Tabbed = string \"a\tb\"\n"
      "List = multi\n"
      "Name = string \"old\"";
  WriteText(File, Text);
  ASSERT_TRUE(Reg.OpenKey("Software\\PelMar", false));
  // Lookup ignores letter case, and the number is read as hex: 0x1F is 31.
  EXPECT_EQ(31, Reg.ReadInteger("port"));
  // 4294967295 fits 32 bits when unsigned and is read back as the signed int -1.
  EXPECT_EQ(-1, Reg.ReadInteger("Wide"));
  EXPECT_EQ("x", Reg.ReadString("Quoted"));
  EXPECT_EQ("a\tb", Reg.ReadString("Tabbed"));
  EXPECT_EQ(std::vector<std::string>{}, Reg.ReadMultiSz("List"));

  // The rewrite keeps every other line as written, blanks and comments included, but turns CRLF
  // into LF and ends the file with a newline. Only the matching line changes, and it keeps its
  // spelling Name.
  Reg.WriteString("NAME", "new");
  EXPECT_EQ(
      "# Settings of the station\n"
      "\n"
      "  Port   =   DWORD   0x1F  \n"
      "; old notes\n"
      "Wide\t=\tdword 4294967295\n"
      "\"Quoted\"=string\"x\"\n"
      "Tabbed = string \"a\tb\"\n"
      "List = multi\n"
      "Name = string \"new\"\n",
      ReadFile(File));
}

TEST_F(RegistryTest, KeysAndValuesAreFoundInAnyLetterCaseAndKeepTheirSpelling) {
  // Leading and trailing backslashes are dropped from the path.
  ASSERT_TRUE(Reg.OpenKey("\\Software\\PelMar\\ContactID\\", true));
  EXPECT_EQ("Software\\PelMar\\ContactID", Reg.CurrentPath());
  Reg.WriteInteger("Version", 1);
  // The upper-case path finds the existing keys, and CurrentPath reports their stored spelling,
  // with the new part General spelled as given.
  ASSERT_TRUE(Reg.OpenKey("SOFTWARE\\pelmar\\contactid\\General", true));
  EXPECT_EQ("Software\\PelMar\\ContactID\\General", Reg.CurrentPath());
  Reg.WriteString("Server", "db1");
  // Writing SERVER replaces Server's data but keeps the first spelling.
  Reg.WriteString("SERVER", "db2");
  EXPECT_THAT(Reg.GetValueNames(), ElementsAre("Server"));
  EXPECT_EQ("db2", Reg.ReadString("server"));
  EXPECT_TRUE(Reg.ValueExists("sErVeR"));

  EXPECT_TRUE(Reg.KeyExists("software\\PELMAR"));
  ASSERT_TRUE(Reg.OpenKeyReadOnly("software\\pelmar\\CONTACTID"));
  EXPECT_EQ(1, Reg.ReadInteger("VERSION"));
  EXPECT_THAT(Reg.GetKeyNames(), ElementsAre("General"));
  EXPECT_TRUE(std::filesystem::is_directory(Root + "/Software/PelMar/ContactID/General"));
}

TEST_F(RegistryTest, KeysAreOpenedCreatedListedAndDeleted) {
  // Opening a missing key without create fails and leaves ENOENT in LastError.
  EXPECT_FALSE(Reg.OpenKey("Software", false));
  EXPECT_EQ(ENOENT, Reg.LastError());
  EXPECT_FALSE(Reg.KeyExists("Software"));
  EXPECT_EQ("", Reg.CurrentPath());

  ASSERT_TRUE(Reg.OpenKey("SYSTEM\\EventLog\\PelMar\\PelCID", true));
  Reg.WriteInteger("TypesSupported", 7);
  for (const char* Key : {"SYSTEM\\EventLog\\PelMar\\beta", "SYSTEM\\EventLog\\PelMar\\Alpha"})
    ASSERT_TRUE(Reg.OpenKey(Key, true)) << Key;
  ASSERT_TRUE(Reg.OpenKey("SYSTEM\\EventLog\\PelMar", false));
  // Subkeys are listed sorted without regard to case: Alpha, beta, PelCID.
  EXPECT_THAT(Reg.GetKeyNames(), ElementsAre("Alpha", "beta", "PelCID"));

  // A failed open leaves the key that was open.
  EXPECT_FALSE(Reg.OpenKey("SYSTEM\\Missing", false));
  EXPECT_EQ("SYSTEM\\EventLog\\PelMar", Reg.CurrentPath());

  ASSERT_TRUE(Reg.OpenKey("SYSTEM\\EventLog\\PelMar\\PelCID", false));
  // Deleting removes the whole subtree, whatever case the path is written in; because the open key
  // lay inside it, no key is open afterwards.
  EXPECT_TRUE(Reg.DeleteKey("system\\eventlog\\pelmar"));
  EXPECT_EQ("", Reg.CurrentPath()) << "the deleted key was open";
  EXPECT_FALSE(Reg.ValueExists("TypesSupported"));
  EXPECT_FALSE(Reg.KeyExists("SYSTEM\\EventLog\\PelMar"));
  EXPECT_TRUE(Reg.KeyExists("SYSTEM\\EventLog"));
  // A second delete finds nothing, and an empty path is refused.
  EXPECT_FALSE(Reg.DeleteKey("SYSTEM\\EventLog\\PelMar"));
  EXPECT_FALSE(Reg.DeleteKey(""));
  EXPECT_TRUE(std::filesystem::is_empty(Root + "/SYSTEM/EventLog"))
      << "nothing of the deleted key stays behind";
  // CloseKey with no key open does not fail, so calling it twice is allowed.
  Reg.CloseKey();
  Reg.CloseKey();
}

TEST_F(RegistryTest, KeyNamesThatCannotBeDirectoriesAreRefused) {
  // Refused names include a slash, a dot component, the name of the values file in any case, and
  // that name with .tmp appended; each is refused with EINVAL.
  for (const char* Key :
       {"a/b", "Software\\..", ".", "values.conf", "x\\VALUES.CONF", "Values.conf.tmp"}) {
    EXPECT_FALSE(Reg.OpenKey(Key, true)) << Key;
    EXPECT_EQ(EINVAL, Reg.LastError()) << Key;
  }
  // Only exact matches are refused: values.confx is an ordinary key.
  ASSERT_TRUE(Reg.OpenKey("values.confx", true));
}

TEST_F(RegistryTest, MissingValuesAndOtherTypesRaiseNamingKeyAndValue) {
  ASSERT_TRUE(Reg.OpenKey("Software\\PelMar\\ContactID\\General", true));
  Reg.WriteString("Core service port", "4701");
  Reg.WriteInteger("Number", 1);
  // Messages name the key path, followed by its values file in parentheses.
  const std::string Where = "Software\\PelMar\\ContactID\\General (" + Reg.ValuesFileName() + ")";
  struct Case {
    std::string Message;
    std::function<void()> Call;
  } Cases[] = {
      {"Invalid data type for \"Core service port\" in " + Where,
       [&] { Reg.ReadInteger("Core service port"); }},
      {"String list expected for \"Core service port\" in " + Where,
       [&] { Reg.ReadMultiSz("Core service port"); }},
      {"Invalid data type for \"Number\" in " + Where, [&] { Reg.ReadString("Number"); }},
      {"Failed to get data for \"Missing\" in " + Where, [&] { Reg.ReadString("Missing"); }},
      {"Failed to get data for \"Missing\" in " + Where, [&] { Reg.ReadInteger("Missing"); }},
      {"Unable read MULTI_SZ value \"Missing\" in " + Where, [&] { Reg.ReadMultiSz("Missing"); }},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(C.Message, Failure(C.Call));
  // A missing value has type rdUnknown, deleting it returns false, and deletion matches the name
  // without regard to case.
  EXPECT_EQ(TRegDataType::rdUnknown, Reg.GetDataType("Missing"));
  EXPECT_FALSE(Reg.DeleteValue("Missing"));
  EXPECT_TRUE(Reg.DeleteValue("number"));
  EXPECT_THAT(Reg.GetValueNames(), ElementsAre("Core service port"));

  Reg.CloseKey();
  // With no key open, reads and writes raise without naming a key or file, while ValueExists
  // returns false instead of raising.
  EXPECT_EQ("Failed to get data for \"X\": no key is open", Failure([&] { Reg.ReadString("X"); }));
  EXPECT_EQ("Failed to set data for \"X\": no key is open",
            Failure([&] { Reg.WriteInteger("X", 1); }));
  EXPECT_FALSE(Reg.ValueExists("Core service port"));

  ASSERT_TRUE(Reg.OpenKeyReadOnly("Software\\PelMar\\ContactID\\General"));
  // A key opened read-only refuses writes, and the message names the key, the file and the reason.
  EXPECT_EQ("Failed to set data for \"X\" in " + Where + ": the key is open read-only",
            Failure([&] { Reg.WriteInteger("X", 1); }));
}

TEST_F(RegistryTest, HandBrokenFileNamesFileLineAndText) {
  struct Case {
    std::string Line;
    std::string Reason;
  } Cases[] = {
      {"Name string \"x\"", "'=' expected after the value name"},
      {"\"Name\" string \"x\"", "'=' expected after the value name"},
      {" = string \"x\"", "value name expected before '='"},
      {"Na\"me = string \"x\"", "a name with '\"' must be quoted as a whole"},
      {"Name =", "type expected after '=' (string, expand, dword or multi)"},
      {"Name = strng \"x\"", "unknown type \"strng\" (string, expand, dword or multi expected)"},
      {"Name = string x", "quoted text expected after \"string\""},
      {"Name = expand", "quoted text expected after \"expand\""},
      {"Name = string \"x", "quoted text without its closing '\"'"},
      {"Name = string \"x\\", "quoted text without its closing '\"'"},
      {"Name = string \"a\\qb\"", "unknown escape \"\\q\""},
      {"Name = string \"\\x4\"", "\\x must be followed by two hexadecimal digits"},
      {"Name = string \"x\" trailing", "unexpected text after the value: \"trailing\""},
      {"Name = string \"x\" # note", "unexpected text after the value: \"# note\""},
      {"Name = dword", "number expected after \"dword\""},
      {"Name = dword 12a", "invalid number \"12a\""},
      {"Name = dword -", "invalid number \"-\""},
      {"Name = dword 0xG", "invalid number \"0xG\""},
      {"Name = dword 4294967296", "number \"4294967296\" out of the range of a 32-bit number"},
      {"Name = dword -2147483649", "number \"-2147483649\" out of the range of a 32-bit number"},
      {"Name = dword 0x100000000", "number \"0x100000000\" out of the range of a 32-bit number"},
      {"Name = dword 1 2", "unexpected text after the value: \"2\""},
      {"Name = multi \"a\" b", "quoted text expected in the list, not \"b\""},
      {"Name = multi \"a\",\"b\"", "quoted text expected in the list, not \",\"b\"\""},
      {"Good = dword 2", "value \"Good\" already given on line 2"},
      {"GOOD = dword 2", "value \"GOOD\" already given on line 2"},
  };
  std::string File = KeyFile("Software\\PelMar");
  ASSERT_TRUE(Reg.OpenKey("Software\\PelMar", false));
  for (const Case& C : Cases) {
    const std::string Text = "# comment\nGood = dword 1\n" + C.Line + "\nLast = dword 3\n";
    WriteText(File, Text);
    EXPECT_EQ(File + ":3: " + C.Reason + ": " + C.Line, Failure([&] { Reg.ReadInteger("Good"); }))
        << C.Line;
    // A write never replaces a file it could not read.
    EXPECT_THAT(Failure([&] { Reg.WriteInteger("Good", 5); }), HasSubstr(File + ":3: "));
    // The file is left byte for byte as the test wrote it.
    EXPECT_EQ(Text, ReadFile(File));
  }

  // A control byte inside quotes is refused, and the quoted line shows it as the escape \x01.
  WriteText(File, "A = string \"x\x01\"\n");
  EXPECT_EQ(File + ":1: control character 0x01: A = string \"x\\x01\"",
            Failure([&] { Reg.ValueExists("A"); }));
  WriteText(File, "A = dword 1\n" + std::string("\0", 1));
  EXPECT_EQ(File + ":2: control character 0x00: \\x00", Failure([&] { Reg.GetValueNames(); }));
  WriteText(File, "A = string \"" + std::string(300, 'x'));
  // The prefix A = string " is 12 characters and is followed by 188 x's, so the line is cut to 200
  // characters and then marked with "...".
  EXPECT_EQ(File + ":1: quoted text without its closing '\"': A = string \"" +
                std::string(188, 'x') + "...",
            Failure([&] { Reg.GetDataType("A"); }));
}

TEST_F(RegistryTest, UnreadableAndUnwritablePlacesRaiseWithPathAndSystemText) {
  // Tests run as root, which may write anywhere; a regular file where a directory should be
  // stops root as well.
  std::string Blocker = Temp.File("blocker", "not a directory");
  // The root lies under a regular file, so creating the key fails with ENOTDIR.
  TRegistry Blocked(Blocker + "/root");
  EXPECT_FALSE(Blocked.OpenKey("Software", true));
  EXPECT_EQ(ENOTDIR, Blocked.LastError());
  EXPECT_FALSE(Blocked.KeyExists("Software"));

  ASSERT_TRUE(Reg.OpenKey("Software\\Gone", true));
  std::string Directory = Root + "/Software/Gone";
  // Replacing the open key's directory with a file makes the next write fail; the exception
  // carries errno and, after the path, the system's text.
  std::filesystem::remove(Directory);
  WriteText(Directory, "now a file");
  try {
    Reg.WriteString("Name", "x");
    ADD_FAILURE() << "wrote into a file";
  } catch (const ERegistryException& E) {
    EXPECT_EQ(ENOTDIR, E.ErrorCode());
    EXPECT_EQ("Failed to set data for \"Name\" in Software\\Gone (" + Directory +
                  "/values.conf): " + Directory + ": Not a directory",
              E.Message());
  }

  ASSERT_TRUE(Reg.OpenKey("Software\\Odd", true));
  // A directory stands where values.conf should be, so reading fails with the path and "Is a
  // directory".
  std::filesystem::create_directory(Reg.ValuesFileName());
  EXPECT_EQ("Cannot read " + Reg.ValuesFileName() + ": Is a directory",
            Failure([&] { Reg.ReadString("Name"); }));
  EXPECT_THAT(Failure([&] { Reg.WriteString("Name", "x"); }), HasSubstr("Is a directory"));
}

TEST_F(RegistryTest, FileWithAPasswordIsOnlyForItsOwner) {
  ASSERT_TRUE(Reg.OpenKey("Software\\PelMar\\ContactID\\Database", true));
  std::string Database = Reg.ValuesFileName();
  Reg.WriteString("Server address", "127.0.0.1");
  // A new file holding no password gets 0644; a value whose name contains password, in any case,
  // narrows the file to 0600.
  EXPECT_EQ(0644, Mode(Database));
  Reg.WriteString("Password", "quillstem");
  EXPECT_EQ(0600, Mode(Database));
  // Without the password the file keeps the mode it has.
  Reg.DeleteValue("PASSWORD");
  EXPECT_EQ(0600, Mode(Database));

  ASSERT_TRUE(Reg.OpenKey("Software\\PelMar\\ContactID\\General", true));
  std::string General = Reg.ValuesFileName();
  Reg.WriteInteger("Core service port", 4701);
  // The mode is set by hand; writes keep 0664 while no password value is present.
  chmod(General.c_str(), 0664);
  Reg.WriteInteger("Core service port", 4702);
  EXPECT_EQ(0664, Mode(General)) << "an administrator's mode is kept";
  // An empty password still narrows the mode: the name alone decides, here PassWord inside a
  // longer name.
  Reg.WriteString("Core service PassWord", "");
  EXPECT_EQ(0600, Mode(General));
}

TEST_F(RegistryTest, SecretsAreKeptFromOtherUsersAndFromMessages) {
  ASSERT_TRUE(Reg.OpenKey("Software\\PelMar\\ContactID\\Channels\\101", true));
  const std::string File = Reg.ValuesFileName();
  Reg.WriteString("Encryption key", "2B-7E-15-16-28-AE-D2-A6-AB-F7-15-88-09-CF-4F-3C");
  // A value named Encryption key also makes the file 0600.
  EXPECT_EQ(0600, Mode(File));

  // A broken line that may hold a secret is named by file and line only.
  struct TCase {
    std::string Line;
    bool Shown;
  };
  // Broken lines whose name looks secret give a message with neither the text nor the reason; only
  // the line for Key is quoted back.
  const TCase Cases[] = {
      {"Encryption key = string \"2B-7E-15", false},
      {"Encryption key = dword 2B-7E-15", false},  // the reason would quote the number
      {"Encryption key = multi 2B-7E-15", false},
      {"Encryption key = string \"2B\" -7E-15", false},
      {"\"Core service password\" = strin \"hunter2\"", false},
      {"PASSWORD string \"hunter2\"", false},
      {"Key = string \"2B-7E-15", true},
  };
  for (const TCase& C : Cases) {
    WriteText(File, C.Line + "\n");
    // ValueExists parses the whole file, so any broken line raises.
    const std::string Message = Failure([&] { Reg.ValueExists("Encryption key"); });
    if (C.Shown) {
      EXPECT_THAT(Message, HasSubstr(C.Line));
    } else {
      EXPECT_EQ(File + ":1: malformed line (not shown: it may hold a secret)", Message);
    }
  }
}

// Root writing into a store that belongs to the service's user: the new keys and files become
// that user's, so the service can still read them.
TEST_F(RegistryTest, NewKeysAndFilesTakeTheOwnerOfTheirDirectory) {
  // Giving files to another user needs root, so the test is skipped for any other user.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give files away";
  const uid_t User = 65534;  // nobody
  std::filesystem::create_directories(Root);
  ASSERT_EQ(0, chown(Root.c_str(), User, User));
  ASSERT_TRUE(Reg.OpenKey("Software\\Channels\\101", true));
  Reg.WriteString("Encryption key", "00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF");
  // Every directory created and the values file must carry the owner and group of the root
  // directory.
  for (const std::string& Path : {Root + "/Software", Root + "/Software/Channels",
                                  Root + "/Software/Channels/101", Reg.ValuesFileName()}) {
    struct stat St;
    ASSERT_EQ(0, stat(Path.c_str(), &St)) << Path;
    EXPECT_EQ(User, St.st_uid) << Path;
    EXPECT_EQ(User, St.st_gid) << Path;
  }
}

TEST_F(RegistryTest, WritesLeaveNoTemporaryFiles) {
  ASSERT_TRUE(Reg.OpenKey("Software", true));
  // After five writes and a delete, the key's directory must hold only values.conf.
  for (int I = 0; I < 5; ++I)
    Reg.WriteInteger("N" + std::to_string(I), I);
  Reg.DeleteValue("N0");
  std::vector<std::string> Entries;
  for (const auto& E : std::filesystem::directory_iterator(Root + "/Software"))
    Entries.push_back(E.path().filename().string());
  EXPECT_THAT(Entries, ElementsAre("values.conf"));
}

TEST_F(RegistryTest, ReaderNeverSeesAHalfWrittenFile) {
  // A is 2000 x 40 = 80000 bytes of text and B is 1000 x 90 = 90000, large enough that a read may
  // overlap a write.
  const std::vector<std::string> A(2000, std::string(40, 'a'));
  const std::vector<std::string> B(1000, std::string(90, 'b'));
  ASSERT_TRUE(Reg.OpenKey("Software", true));
  Reg.WriteMultiSz("List", A);
  std::atomic<bool> Done{false};
  std::thread Writer([&] {
    TRegistry W(Root);
    W.OpenKey("Software", false);
    for (int I = 0; I < 60; ++I)
      W.WriteMultiSz("List", I % 2 == 0 ? B : A);
    Done = true;
  });
  int Reads = 0;
  std::string Problem;
  TRegistry R(Root);
  R.OpenKeyReadOnly("Software");
  // Reading goes on until the writer is done, and happens at least once; any list other than A or
  // B, or any error, means a reader saw a partial file.
  while (!Done || Reads == 0) {
    try {
      std::vector<std::string> Got = R.ReadMultiSz("List");
      if (Got != A && Got != B)
        Problem = "a list of " + std::to_string(Got.size()) + " entries";
    } catch (const ERegistryException& E) {
      Problem = E.Message();
    }
    ++Reads;
  }
  Writer.join();
  EXPECT_EQ("", Problem) << "after " << Reads << " reads";
}

TEST_F(RegistryTest, ConcurrentWritersOfOneKeyLoseNoValue) {
  ASSERT_TRUE(Reg.OpenKey("Software", true));
  auto Write = [&](const std::string& Prefix) {
    TRegistry W(Root);
    W.OpenKey("Software", false);
    for (int I = 0; I < 40; ++I)
      W.WriteInteger(Prefix + std::to_string(I), I);
  };
  // Two registries write 40 distinct names each to the same key at once; all 80 must survive, so
  // neither writer's rewrite may drop the other's values.
  std::thread First(Write, "a"), Second(Write, "b");
  First.join();
  Second.join();
  EXPECT_EQ(80u, Reg.GetValueNames().size());
}

TEST(RegistryRoot, ComesFromTheEnvironment) {
  // The variable is saved and then restored at the end, so the test leaves the environment as it
  // found it.
  const char* Saved = std::getenv("PELMAR_SETTINGS_DIR");
  std::string Before = Saved != nullptr ? Saved : "";
  setenv("PELMAR_SETTINGS_DIR", "/tmp/elsewhere", 1);
  EXPECT_EQ("/tmp/elsewhere", TRegistry().RootDirectory());
  // An empty variable falls back to /etc/pelmar, just as an unset one does.
  setenv("PELMAR_SETTINGS_DIR", "", 1);
  EXPECT_EQ("/etc/pelmar", TRegistry::DefaultRoot());
  unsetenv("PELMAR_SETTINGS_DIR");
  EXPECT_EQ("/etc/pelmar", TRegistry::DefaultRoot());
  // A root given to the constructor takes precedence over the environment.
  EXPECT_EQ("/srv/x", TRegistry("/srv/x").RootDirectory());
  if (Saved != nullptr)
    setenv("PELMAR_SETTINGS_DIR", Before.c_str(), 1);
}

}  // namespace
}  // namespace pelmar
