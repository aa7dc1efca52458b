/*
 * Drives the setup form through a scripted 80x25 console and checks what it leaves behind: the
 * final screen, the selected item, its edit buffer, the beeps, and the values taken into the setup
 * object and its settings store. Each Run builds a fresh device and console over the fixture's one
 * TTestSetup. Setup fields therefore carry over between runs within a test, while the screen and
 * selection are captured anew. The device's Present hook samples the menu on every repaint, so
 * Selected and EditText hold what was shown last. Closed separates a form closed by a button from
 * one left because the scripted keys ran out.
 */
#include "ConsoleMenu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Console.h"
#include "Registry.h"
#include "SetupWindow.h"
#include "TestSetup.h"
#include "ToolProcess.h"

namespace pelmar {
namespace {

// Main settings key the form saves under. Tests check that it is absent to prove nothing was
// written.
const std::string Key = "Software\\PelMar\\ContactID";

// Key escape sequences as the scripted device delivers them, read byte by byte through ReadByte.
const std::string Up = "\x1b[A", Down = "\x1b[B", Left = "\x1b[D", Right = "\x1b[C";
const std::string Home = "\x1b[H", End = "\x1b[F", PgUp = "\x1b[5~", PgDn = "\x1b[6~";
// Enter is sent as a carriage return and BackSpace as 0x7f. The 0x08 byte plays Ctrl+BackSpace,
// which the editing cases show clears the whole buffer.
const std::string Del = "\x1b[3~", Tab = "\t", Enter = "\r", BackSpace = "\x7f";
const std::string CtrlBackSpace = "\x08", CtrlC = "\x03", CtrlV = "\x16";

// The scripted device, keeping what was shown last before the form waited for a key, and what
// the form had selected then.
class TCaptureDevice : public TScriptedDevice {
 public:
  TCaptureDevice() : TScriptedDevice(80, 25) {}
  // A result of -2 marks the end of the script. Remembering it lets Run tell a form closed by a
  // button from one left because the keys ran out.
  int ReadByte(int TimeoutMs) override {
    const int B = TScriptedDevice::ReadByte(TimeoutMs);
    InputEnded = InputEnded || B == -2;
    return B;
  }
  bool InputEnded = false;
  // Called on every repaint, but only the last screen is kept, so Shown is the state just before
  // the form returned.
  void Present(const TScreenGrid& Screen) override {
    Shown = Screen;
    if (OnPresent)
      OnPresent();
  }
  TScreenGrid Shown;
  std::function<void()> OnPresent;
};

using test::TTestSetup;

class ConsoleMenuTest : public ::testing::Test {
 protected:
  // Shows the form with Strokes as its keys (the input ends after them, which leaves the form
  // like Esc). Keeps the last screen and selection.
  void Run(const std::vector<std::string>& Strokes) {
    TCaptureDevice Device;
    for (const std::string& S : Strokes)
      Device.AddKeys(S);
    // The hook runs inside the form, so it reads the menu's live selection. EditText stays empty
    // when the selected item is not a setting, such as a category or a button.
    Device.OnPresent = [&] {
      const TCMenuBaseItem* Item = Setup.Menu().Selected();
      Selected = Item != nullptr ? Item->Caption() : "";
      auto* Setting = dynamic_cast<const TCMenuSetting*>(Item);
      EditText = Setting != nullptr ? Setting->EditText() : "";
    };
    TConsole Console(Device);
    Setup.ShowSetup(Console);
    Screen = Device.Shown;
    Beeps = Device.Beeps();
    // True only when the input did not run out, that is, when a button such as Save and exit or
    // Exit ended the form.
    Closed = !Device.InputEnded;
  }
  // Row Y (1-based in the form) from the form's left edge.
  std::string Line(int Y) const {
    // Y - 1 converts the 1-based form row to the grid's 0-based row.
    std::string Text = Screen.RowText(Y - 1).substr(2);
    // On an all-blank row find_last_not_of returns npos, and npos + 1 wraps to 0, so the row
    // compares equal to "".
    return Text.substr(0, Text.find_last_not_of(' ') + 1);
  }

  test::TTempDir Temp;
  std::string Root = Temp.File("root");
  TTestSetup Setup{Root};
  TScreenGrid Screen;
  std::string Selected, EditText;
  int Beeps = 0;
  bool Closed = false;  // by a button, before the input ended
};

TEST_F(ConsoleMenuTest, FirstScreenShowsDefaultsInRows) {
  Run({});
  // With no keys the form opens on the first setting, marked by '>'. Values start at form column
  // 29. The database password shows eight asterisks, while the core password, empty by default,
  // shows nothing.
  const std::vector<std::string> Want = {
      "",
      "General",
      " >Core service address:      127.0.0.1",
      "  Core service port:         4701",
      "  Core service password:",
      "",
      "Database",
      "  Server address:            127.0.0.1",
      "  Port number:               3050",
      "  Database name:             pelmar_serv",
      "  Username:                  SYSDBA",
      "  Password:                  ********",
      "",
      "",
      "Install service",
      "Restore defaults",
      "Save and exit",
      "Exit (ESC)",
  };
  for (std::size_t I = 0; I < Want.size(); ++I)
    EXPECT_EQ(Want[I], Line(static_cast<int>(I) + 1)) << "row " << I + 1;
  // Colours: category green on white, captions black on white, the edited value black on light
  // grey, buttons red on white.
  EXPECT_EQ(0xF2, Screen.At(2, 1).Attr);
  // Attributes put the background in the high nibble and the foreground in the low one: 0xF0 is
  // black on white and 0x70 black on light grey.
  EXPECT_EQ(0xF0, Screen.At(4, 3).Attr);
  // At takes the 0-based grid column, then the row. (31, 2) is the first value character of the
  // selected address row, index 29 of Line(3). (31, 3) is the same column on the unselected port
  // row.
  EXPECT_EQ(0x70, Screen.At(31, 2).Attr);
  EXPECT_EQ(0xF0, Screen.At(31, 3).Attr);
  EXPECT_EQ(0xF4, Screen.At(2, 14).Attr);
  EXPECT_TRUE(Screen.CursorVisible);
  EXPECT_EQ(31 + 9, Screen.CursorX);  // after the value
  EXPECT_EQ("Pelmar ContactID service settings", Setup.Menu().Title());
}

TEST_F(ConsoleMenuTest, ItemRows) {
  std::vector<int> Rows;
  for (TCMenuBaseItem* Item = Setup.Menu().FirstItem(); Item != nullptr; Item = Item->Next())
    Rows.push_back(Item->Row());
  // Row() is listed for categories too, so 14 items give 14 rows. RowCount equals the last
  // setting's row, 12, and the four buttons lie below it at 15 to 18.
  EXPECT_THAT(Rows, ::testing::ElementsAre(1, 3, 4, 5, 6, 8, 9, 10, 11, 12, 15, 16, 17, 18));
  EXPECT_EQ(12, Setup.Menu().RowCount());
}

TEST_F(ConsoleMenuTest, Navigation) {
  struct TCase {
    std::vector<std::string> Strokes;
    std::string Want;
  };
  // Up on the first setting stays put and Down skips category rows. PgDn jumps to the last button
  // and PgUp to the first setting. Tab stops at the last button instead of wrapping. Left, Right,
  // Home and End move within the edit, not between items.
  const TCase Cases[] = {
      {{}, "Core service address"},
      {{Up}, "Core service address"},
      {{Down, Down, Down}, "Server address"},  // over the category
      {{Down, Down, Down, Up}, "Core service password"},
      {{Tab, Tab}, "Core service password"},
      {{PgDn, Up, Up, Up, Up}, "Password"},  // from the first button to the last setting
      {{PgUp, Down, Down, Down, Down, Down, Down, Down, Down}, "Install service"},
      {{PgDn}, "Exit (ESC)"},
      {{PgDn, PgUp}, "Core service address"},
      {{PgDn, Tab}, "Exit (ESC)"},  // Tab from the last button
      {{PgDn, Up, Up, Up, Tab}, "Restore defaults"},
      {{Enter}, "Core service address"},  // Enter on a setting does nothing
      {{Down, Left, Right, Home, End}, "Core service port"},
  };
  for (const TCase& C : Cases) {
    Run(C.Strokes);
    EXPECT_EQ(C.Want, Selected) << ::testing::PrintToString(C.Strokes);
  }
}

TEST_F(ConsoleMenuTest, EditingKeys) {
  struct TCase {
    std::vector<std::string> Strokes;  // on the first setting (127.0.0.1, at most 32)
    std::string Want;                  // the edit buffer
  };
  // In the Home, Del, Right, "9" case, Del removes the leading '1', Right steps past '2', and '9'
  // goes in before '7'. BackSpace at the start and Del at the end change nothing.
  const TCase Cases[] = {
      {{BackSpace, BackSpace, "2"}, "127.0.02"},
      {{Home, "x"}, "x127.0.0.1"},
      {{Left, Left, Del}, "127.0.01"},
      {{Home, Del, Right, "9"}, "297.0.0.1"},
      {{Home, BackSpace}, "127.0.0.1"},
      {{End, Del}, "127.0.0.1"},
      {{CtrlBackSpace, "a", "b"}, "ab"},
      {{"\x1b[2~", "\x1bOP"}, "127.0.0.1"},  // other extended keys: consumed, no change
      {{"\x01"}, "127.0.0.1"},               // a control character is no text
  };
  for (const TCase& C : Cases) {
    Run(C.Strokes);
    EXPECT_EQ("Core service address", Selected);
    EXPECT_EQ(C.Want, EditText) << ::testing::PrintToString(C.Strokes);
    // The typed edits stay in the buffer and never reach the setup field, because the form was not
    // left through a row change.
    EXPECT_EQ("127.0.0.1", Setup.CoreAddress) << "the input ended like Esc";
  }
}

TEST_F(ConsoleMenuTest, LeavingTakesAValidValueAndRefusesAnInvalidOne) {
  struct TCase {
    std::vector<std::string> Strokes;  // on "Core service port"
    std::int32_t WantPort;
    std::string WantSelected;
    int WantBeeps;
  };
  // Leaving the port row parses the buffer. 70000, 0 and an empty buffer are refused with one beep
  // each, and the selection stays on the port. In the last case the first Down is refused,
  // BackSpace trims 70000 to 7000, and the second Down takes it.
  const TCase Cases[] = {
      {{CtrlBackSpace, "8", "0", Down}, 80, "Core service password", 0},
      {{CtrlBackSpace, "6", "5", "5", "3", "5", Down}, 65535, "Core service password", 0},
      {{CtrlBackSpace, "7", "0", "0", "0", "0", Down}, 4701, "Core service port", 1},
      {{CtrlBackSpace, "0", Up}, 4701, "Core service port", 1},
      {{CtrlBackSpace, Down}, 4701, "Core service port", 1},  // empty
      {{CtrlBackSpace, "x", "-", "4", "2", Tab}, 42, "Core service password", 0},
      {{CtrlBackSpace, "7", "0", "0", "0", "0", Down, BackSpace, Down},
       7000,
       "Core service password",
       1},
  };
  for (const TCase& C : Cases) {
    std::vector<std::string> Strokes{Down};
    Strokes.insert(Strokes.end(), C.Strokes.begin(), C.Strokes.end());
    // Setup keeps its fields across runs, so the port is reset before each case.
    Setup.CorePort = 4701;
    Run(Strokes);
    const std::string Shown = ::testing::PrintToString(C.Strokes);
    EXPECT_EQ(C.WantPort, Setup.CorePort) << Shown;
    EXPECT_EQ(C.WantSelected, Selected) << Shown;
    EXPECT_EQ(C.WantBeeps, Beeps) << Shown;
  }
}

TEST_F(ConsoleMenuTest, StringLimitsWhenTypingAndPasting) {
  // "Username" holds at most 16 characters.
  const std::vector<std::string> ToUser{PgDn, Up, Up, Up, Up, Up};
  // Typing stops at 16 characters, so 20 letters store 'a' to 'p'.
  std::vector<std::string> Typed = ToUser;
  Typed.push_back(CtrlBackSpace);
  for (char Ch : std::string("abcdefghijklmnopqrst"))
    Typed.push_back(std::string(1, Ch));
  Typed.push_back(Down);
  Run(Typed);
  EXPECT_EQ("abcdefghijklmnop", Setup.DBUser);

  ClipboardPut("ABCDEFGHIJKLMNOPQRST");
  // The paste runs without clearing the buffer first, and the stored value is 15 of the 20 pasted
  // letters, one fewer than typing reached.
  std::vector<std::string> Pasted = ToUser;
  Pasted.push_back(CtrlV);
  Pasted.push_back(Down);
  Run(Pasted);
  EXPECT_EQ("ABCDEFGHIJKLMNO", Setup.DBUser);

  // Ctrl+C copies the edit buffer, not the stored value; a paste into a number keeps digits.
  Run({CtrlBackSpace, "8", "0", "a", CtrlC, Down, CtrlV, Down});
  // The copy holds "80a" as typed on the address row. Pasted into the port row, its digits give
  // 80.
  EXPECT_EQ("80a", ClipboardGet());
  EXPECT_EQ("80a", Setup.CoreAddress);
  EXPECT_EQ(80, Setup.CorePort);
}

// The passwords never reach the screen: asterisks of one length while not edited (an empty one
// shows nothing), one per character while edited, and the typed text goes into the setting.
TEST_F(ConsoleMenuTest, PasswordsAreShownAsAsterisks) {
  // Searches all 25 rows, so a password anywhere on screen would be caught.
  auto ScreenHolds = [this](const std::string& Text) {
    for (int Y = 1; Y <= 25; ++Y)
      if (Line(Y).find(Text) != std::string::npos)
        return true;
    return false;
  };
  Setup.CorePassword = "hunter2";
  Run({});
  EXPECT_EQ("  Core service password:     ********", Line(5));
  EXPECT_EQ("  Password:                  ********", Line(12));
  EXPECT_FALSE(ScreenHolds("hunter2"));

  const std::vector<std::string> ToDBPassword{PgDn, Up, Up, Up, Up};
  std::vector<std::string> Editing = ToDBPassword;
  // BackSpace drops the last character of the default database password and 'x' is appended. The
  // edited row then shows nine asterisks, one per character.
  Editing.insert(Editing.end(), {BackSpace, "x", Left});
  Run(Editing);
  ASSERT_EQ("Password", Selected);
  EXPECT_EQ("quillstex", EditText);
  EXPECT_EQ(" >Password:                  *********", Line(12));
  EXPECT_FALSE(ScreenHolds("quillste"));

  std::vector<std::string> Typed = ToDBPassword;
  Typed.insert(Typed.end(), {CtrlBackSpace, "s", "3", "c", Up});
  Run(Typed);
  // Up leaves the row and takes "s3c". Once left, the row goes back to eight asterisks whatever
  // the length.
  EXPECT_EQ("s3c", Setup.DBPassword);
  EXPECT_EQ("  Password:                  ********", Line(12));

  Setup.CorePassword.clear();
  Run({});
  // An empty password shows nothing after its caption, so the trimmed row ends at the colon.
  EXPECT_EQ("  Core service password:", Line(5));
}

TEST_F(ConsoleMenuTest, EscLeavesWithoutTakingTheEditOrWriting) {
  // A lone escape byte acts as Esc: the typed 99 is dropped and nothing is written.
  Run({Down, CtrlBackSpace, "9", "9", "\x1b", Down});
  EXPECT_EQ(4701, Setup.CorePort);
  EXPECT_FALSE(TRegistry(Root).KeyExists(Key));
  EXPECT_EQ(0xF0, Screen.At(0, 0).Attr) << "the screen before the form ended";
}

TEST_F(ConsoleMenuTest, SaveAndExitWritesAllEightValues) {
  // PgDn, Up reaches "Save and exit". Closed being true shows the button ended the form before the
  // trailing keys were needed.
  Run({Down, CtrlBackSpace, "8", "0", "8", "0", PgDn, Up, Enter, "never read"});
  EXPECT_TRUE(Closed);
  TRegistry Reg(Root);
  // The save writes no Version value under the main key.
  EXPECT_FALSE(Reg.OpenKeyReadOnly(Key) && Reg.ValueExists("Version"));
  ASSERT_TRUE(Reg.OpenKeyReadOnly(Key + "\\General"));
  EXPECT_EQ("127.0.0.1", Reg.ReadString("Core service address"));
  EXPECT_EQ(8080, Reg.ReadInteger("Core service port"));
  EXPECT_EQ("", Reg.ReadString("Core service password"));
  ASSERT_TRUE(Reg.OpenKeyReadOnly(Key + "\\Database"));
  EXPECT_EQ("127.0.0.1", Reg.ReadString("Server address"));
  EXPECT_EQ(3050, Reg.ReadInteger("Port number"));
  EXPECT_EQ("pelmar_serv", Reg.ReadString("Database name"));
  EXPECT_EQ("SYSDBA", Reg.ReadString("Username"));
  EXPECT_EQ("quillstem", Reg.ReadString("Password"));

  // A fresh setup loading from the same root sees the saved port, so save and load agree on the
  // layout.
  TTestSetup Again(Root);
  Again.LoadSettings();
  EXPECT_EQ(8080, Again.CorePort);
}

TEST_F(ConsoleMenuTest, ExitButtonAndRestoreDefaultsDoNotWrite) {
  Setup.CorePort = 1;
  Setup.DBName = "elsewhere";
  Setup.DBPassword = "";
  // PgDn, Up, Up lands on "Restore defaults". Enter resets every field in memory only, and the
  // form stays open until the keys run out.
  Run({PgDn, Up, Up, Enter});
  EXPECT_EQ("Restore defaults", Selected);
  EXPECT_FALSE(Closed);
  EXPECT_EQ(4701, Setup.CorePort);
  EXPECT_EQ("pelmar_serv", Setup.DBName);
  EXPECT_EQ("quillstem", Setup.DBPassword);
  // The port row is redrawn with the restored value.
  EXPECT_EQ("Core service port:         4701", Line(4).substr(2));
  EXPECT_FALSE(TRegistry(Root).KeyExists(Key));

  // PgDn, Enter presses "Exit (ESC)", which closes the form without writing.
  Run({PgDn, Enter, "never read"});
  EXPECT_TRUE(Closed);
  EXPECT_FALSE(TRegistry(Root).KeyExists(Key));
}

TEST_F(ConsoleMenuTest, InstallButtonFlipsStateAndCaption) {
  std::vector<bool> Calls;
  bool Installed = false;
  // InstalledQuery supplies the state the button starts from, and InstallAction records each
  // request made.
  Setup.InstalledQuery = [&] { return Installed; };
  Setup.InstallAction = [&](bool Install) { Calls.push_back(Install); };
  // A setup object made later has a button of its own; this form's acts on this setup alone.
  TTestSetup Later(Root);
  std::vector<bool> LaterCalls;
  Later.InstallAction = [&](bool Install) { LaterCalls.push_back(Install); };
  const std::vector<std::string> ToInstall{PgDn, Up, Up, Up};
  std::vector<std::string> Twice = ToInstall;
  // Two presses while the query keeps returning false give install and then uninstall, and the
  // caption ends as "Install service", so it follows each press.
  Twice.insert(Twice.end(), {Enter, Enter});
  Run(Twice);
  EXPECT_THAT(Calls, ::testing::ElementsAre(true, false));
  EXPECT_EQ("Install service", Line(15));
  EXPECT_TRUE(LaterCalls.empty());

  Calls.clear();
  Installed = true;
  std::vector<std::string> Once = ToInstall;
  Once.push_back(Enter);
  // A run with no keys shows the caption taken from the query, now "Uninstall service".
  Run({});
  EXPECT_EQ("Uninstall service", Line(15));
  Run(Once);
  EXPECT_THAT(Calls, ::testing::ElementsAre(false));
  EXPECT_EQ("Install service", Line(15)) << "the longer caption is wiped";
  // After the press, Setup.Installed() is false even though the query still returns true.
  EXPECT_FALSE(Setup.Installed());
}

TEST_F(ConsoleMenuTest, LongValueGetsExtraLinesWhileEdited) {
  // 45 value columns on an 80-column console.
  Setup.DBName = std::string(50, 'n');
  Run({});
  EXPECT_EQ("  Database name:             " + std::string(45, 'n'), Line(10));
  EXPECT_EQ("  Username:                  SYSDBA", Line(11));

  Run({PgDn, Up, Up, Up, Up, Up, Up});  // "Database name" selected
  EXPECT_EQ("Database name", Selected);
  EXPECT_EQ(" >Database name:             " + std::string(45, 'n'), Line(10));
  // While the row is edited, the 5 characters past column 73 wrap to a new row under the value at
  // column 29, and the rows below move down by one.
  EXPECT_EQ(std::string(29, ' ') + std::string(5, 'n'), Line(11));
  EXPECT_EQ("  Username:                  SYSDBA", Line(12));

  Run({PgDn, Up, Up, Up, Up, Up, Up, Down});  // and left again
  EXPECT_EQ("Username", Selected);
  EXPECT_EQ(" >Username:                  SYSDBA", Line(11));
  EXPECT_EQ("  Password:                  ********", Line(12));
  // Once the row is left, the extra row goes and row 13 is blank again.
  EXPECT_EQ("", Line(13));
}

}  // namespace
}  // namespace pelmar
