// ctest-label: os
#include "CPDrv.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Exception.h"
#include "Failure.h"
#include "FakeClock.h"
#include "LoopbackPeer.h"
#include "PtyPair.h"
#include "SurGardFrames.h"
#include "Wait.h"

namespace pelmar {
namespace {

using test::OpenDescriptorCount;
using test::TFakeClock;
using test::TPtyPair;
using test::TSerialPortDir;

using test::Failure;

// Each name gives one enumerator; both ends of the data-bit range are checked, along with every
// parity letter and all three stop-bit names, "1.5" among them.
TEST(LineNamesTest, NamesAndTheirOrdinals) {
  EXPECT_EQ(db5BITS, DataBitsFromName("5"));
  EXPECT_EQ(db8BITS, DataBitsFromName("8"));
  EXPECT_EQ(ptNONE, ParityFromName("N"));
  EXPECT_EQ(ptODD, ParityFromName("O"));
  EXPECT_EQ(ptEVEN, ParityFromName("E"));
  EXPECT_EQ(ptMARK, ParityFromName("M"));
  EXPECT_EQ(ptSPACE, ParityFromName("S"));
  EXPECT_EQ(sb1BITS, StopBitsFromName("1"));
  EXPECT_EQ(sb1HALFBITS, StopBitsFromName("1.5"));
  EXPECT_EQ(sb2BITS, StopBitsFromName("2"));
}

// Names are matched exactly. Lower case "n", the spelled-out "NONE", a comma decimal "1,5", "0"
// and the empty string all raise, and each expected text quotes the name as it was given.
TEST(LineNamesTest, UnknownNamesRaise) {
  struct {
    // Each case wraps its call in a function that returns a string, so the three lookups, whose
    // return types differ, fit one table; std::to_string only gives the lambdas that common type.
    std::string (*Call)();
    const char* Want;
  } Cases[] = {
      {[] { return std::to_string(DataBitsFromName("9")); }, "Unknown data bits name - \"9\"!"},
      {[] { return std::to_string(DataBitsFromName("")); }, "Unknown data bits name - \"\"!"},
      {[] { return std::to_string(ParityFromName("n")); }, "Unknown parity name - \"n\"!"},
      {[] { return std::to_string(ParityFromName("NONE")); }, "Unknown parity name - \"NONE\"!"},
      {[] { return std::to_string(StopBitsFromName("1,5")); }, "Unknown stop bits name - \"1,5\"!"},
      {[] { return std::to_string(StopBitsFromName("0")); }, "Unknown stop bits name - \"0\"!"},
  };
  // The expected message is compared with what Failure reports for the call, so a call that
  // returns instead of raising fails the case.
  for (const auto& C : Cases)
    EXPECT_EQ(C.Want, Failure(C.Call));
}

// Ports are numbered from 1, and port 1 names the first device (ttyS0 in the device-name cases
// below).
TEST(CommPortDriverTest, Defaults) {
  TCommPortDriver Driver;
  EXPECT_EQ(1, Driver.Port());
  EXPECT_EQ(br9600, Driver.BaudRate());
  EXPECT_EQ(9600u, Driver.BaudRateValue());
  EXPECT_EQ(db8BITS, Driver.DataBits());
  EXPECT_EQ(sb1BITS, Driver.StopBits());
  EXPECT_EQ(ptNONE, Driver.Parity());
  EXPECT_EQ(hfNONERTSON, Driver.HwFlow());
  EXPECT_EQ(sfNONE, Driver.SwFlow());
  EXPECT_EQ(2048u, Driver.InBufSize());
  EXPECT_EQ(2048u, Driver.OutBufSize());
  EXPECT_TRUE(Driver.EnableDTROnOpen());
  EXPECT_EQ(500, Driver.OutputTimeout());
  EXPECT_EQ(200u, Driver.InputTimeout());
  EXPECT_FALSE(Driver.CheckLineStatus());
  EXPECT_FALSE(Driver.Connected());
}

// Rate and value follow each other. An enumerated rate sets the value, and any value, even the
// standard 9600, makes the rate brCustom. Choosing brCustom afterwards keeps the last value given
// (12345).
TEST(CommPortDriverTest, BaudRateAndItsValueFollowEachOther) {
  TCommPortDriver Driver;
  Driver.SetBaudRate(br19200);
  EXPECT_EQ(19200u, Driver.BaudRateValue());
  Driver.SetBaudRate(br256000);
  EXPECT_EQ(256000u, Driver.BaudRateValue());
  Driver.SetBaudRateValue(9600);
  EXPECT_EQ(brCustom, Driver.BaudRate()) << "the value always makes the rate custom";
  Driver.SetBaudRateValue(12345);
  Driver.SetBaudRate(brCustom);
  EXPECT_EQ(12345u, Driver.BaudRateValue());
}

// Both queue sizes are clamped to 128..8192: 0 and 127 become 128, 100000 becomes 8192, and sizes
// inside the range are kept as given.
TEST(CommPortDriverTest, QueueSizesAreClamped) {
  struct {
    std::uint32_t Set, Want;
  } Cases[] = {{0, 128}, {127, 128}, {128, 128}, {4096, 4096}, {8192, 8192}, {100000, 8192}};
  TCommPortDriver Driver;
  for (const auto& C : Cases) {
    Driver.SetInBufSize(C.Set);
    Driver.SetOutBufSize(C.Set);
    EXPECT_EQ(C.Want, Driver.InBufSize()) << C.Set;
    EXPECT_EQ(C.Want, Driver.OutBufSize()) << C.Set;
  }
}

// Restores the device template and its environment variable.
class DeviceNameTest : public ::testing::Test {
 protected:
  // The variable is saved and cleared so that each test starts with it unset.
  DeviceNameTest() {
    if (const char* Old = std::getenv("PELMAR_SERIAL_DEVICE"))
      OldEnv = Old;
    unsetenv("PELMAR_SERIAL_DEVICE");
  }
  // The template setting is emptied again so that later tests fall back on the variable or the
  // default.
  ~DeviceNameTest() override {
    SetSerialDeviceTemplate("");
    if (OldEnv.empty())
      unsetenv("PELMAR_SERIAL_DEVICE");
    else
      setenv("PELMAR_SERIAL_DEVICE", OldEnv.c_str(), 1);
  }
  // Empty both when the variable was unset and when it was set to an empty string, so either way
  // it is restored as unset.
  std::string OldEnv;
};

// The setting wins over the variable, the variable over the ttyS default, and an empty variable
// counts as unset. The first %d gets the port minus one (port 17 gives ttyS16), and a template
// without %d names the same device for every port. Other conversions stay as text: "/tmp/%s%d%d"
// with port 2 gives "/tmp/%s1%d".
TEST_F(DeviceNameTest, PortNumbersNameDevicesThroughTheTemplate) {
  struct {
    const char* Env;
    const char* Setting;
    unsigned Port;
    const char* Want;
  } Cases[] = {
      {nullptr, "", 1, "/dev/ttyS0"},
      {nullptr, "", 17, "/dev/ttyS16"},
      {"", "", 2, "/dev/ttyS1"},
      {"/dev/ttyUSB%d", "", 3, "/dev/ttyUSB2"},
      {"/dev/ttyUSB%d", "/dev/ttyACM%d", 1, "/dev/ttyACM0"},
      {nullptr, "/dev/serial/by-id/usb-receiver", 4, "/dev/serial/by-id/usb-receiver"},
      {"/tmp/%s%d%d", "", 2, "/tmp/%s1%d"},
  };
  for (const auto& C : Cases) {
    if (C.Env)
      setenv("PELMAR_SERIAL_DEVICE", C.Env, 1);
    else
      unsetenv("PELMAR_SERIAL_DEVICE");
    SetSerialDeviceTemplate(C.Setting);
    // Printing the variable and the setting tells apart cases that share a port number.
    EXPECT_EQ(C.Want, SerialDeviceName(C.Port)) << (C.Env ? C.Env : "(unset)") << " " << C.Setting;
  }
}

// The variable is set before the driver is made, so its default port 1 already names ttyUSB0. Port
// 0 is stored as the number but leaves the device that port 3 chose.
TEST_F(DeviceNameTest, PortSelectsTheDeviceOnlyWhileClosed) {
  setenv("PELMAR_SERIAL_DEVICE", "/dev/ttyUSB%d", 1);
  TCommPortDriver Driver;
  EXPECT_EQ("/dev/ttyUSB0", Driver.PortName());
  Driver.SetPort(3);
  EXPECT_EQ("/dev/ttyUSB2", Driver.PortName());
  Driver.SetPort(0);
  EXPECT_EQ(0, Driver.Port());
  EXPECT_EQ("/dev/ttyUSB2", Driver.PortName()) << "port 0 keeps the device";
}

// A driver on serial port 1, which is the slave side of a pseudo-terminal.
class PtyDriverTest : public ::testing::Test {
 protected:
  // Port 1 is linked to the slave side, so Connect reaches the pseudo-terminal by port number
  // alone; the tests compare PortName with Dir.DeviceOf(1).
  PtyDriverTest() {
    Dir.Link(1, Pty.SlaveName());
    Driver.SetPort(1);
  }

  // Reads through the driver until Count bytes came, waiting in real time (at most 5 s).
  std::string ReadWithin(std::size_t Count) {
    std::string Out;
    test::WaitUntil(std::chrono::seconds(5), [&] {
      char Buffer[256];
      // Each read asks for no more than is still missing, so later bytes stay queued for the next
      // call.
      int N = Driver.ReadAvailable(Buffer,
                                   static_cast<int>(std::min(sizeof Buffer, Count - Out.size())));
      if (N > 0)
        Out.append(Buffer, static_cast<std::size_t>(N));
      return Out.size() >= Count;
    });
    // What arrived is returned even when the wait ran out, so a short read fails the caller's
    // comparison instead of hanging.
    return Out;
  }

  TSerialPortDir Dir;
  TPtyPair Pty;
  TCommPortDriver Driver;
};

TEST_F(PtyDriverTest, ConnectConfiguresARawLine) {
  Driver.SetBaudRateValue(19200);
  Driver.SetDataBits(db7BITS);
  Driver.SetParity(ptEVEN);
  Driver.SetStopBits(sb2BITS);
  // LastError holds an errno value, shown through strerror.
  ASSERT_TRUE(Driver.Connect()) << std::strerror(Driver.LastError());
  EXPECT_EQ(Dir.DeviceOf(1), Driver.PortName());

  // A pseudo-terminal forces 8 data bits without parity; the rest shows as configured.
  termios T = Pty.Attributes();
  // The attributes are read back from the pty, so they show what the line took; the pty overrides
  // data bits and parity, and these are not checked here.
  EXPECT_EQ(B19200, cfgetospeed(&T));
  EXPECT_TRUE(T.c_cflag & CSTOPB);
  EXPECT_TRUE(T.c_cflag & CREAD);
  EXPECT_TRUE(T.c_cflag & CLOCAL);
  EXPECT_FALSE(T.c_cflag & CRTSCTS);
  EXPECT_FALSE(T.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
  EXPECT_FALSE(T.c_oflag & OPOST);
  EXPECT_FALSE(T.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF));
  // VMIN and VTIME of zero make a read return at once with whatever is queued.
  EXPECT_EQ(0, T.c_cc[VMIN]);
  EXPECT_EQ(0, T.c_cc[VTIME]);
  // These are the usual XON and XOFF characters, kept even though software flow is off.
  EXPECT_EQ(0x11, T.c_cc[VSTART]);
  EXPECT_EQ(0x13, T.c_cc[VSTOP]);
}

TEST_F(PtyDriverTest, SettingsChangedWhileOpenReachTheLineAtOnce) {
  ASSERT_TRUE(Driver.Connect());
  struct {
    std::uint32_t Baud;
    TDataBits DataBits;
    TParity Parity;
    TStopBits StopBits;
    THwFlowControl HwFlow;
    TSwFlowControl SwFlow;
    tcflag_t Size, ParityBits;
    bool TwoStopBits;
  } Cases[] = {
      {9600, db8BITS, ptNONE, sb1BITS, hfNONE, sfNONE, CS8, 0, false},
      {1200, db7BITS, ptODD, sb1BITS, hfNONERTSON, sfNONE, CS7, PARENB | PARODD, false},
      {4800, db6BITS, ptMARK, sb2BITS, hfRTSCTS, sfXONXOFF, CS6, PARENB | PARODD | CMSPAR, true},
      {14400, db5BITS, ptSPACE, sb1HALFBITS, hfNONE, sfNONE, CS5, PARENB | CMSPAR, true},
      {12345, db8BITS, ptEVEN, sb1BITS, hfRTSCTS, sfNONE, CS8, PARENB, false},
      {250000, db8BITS, ptNONE, sb2BITS, hfNONE, sfXONXOFF, CS8, 0, true},
      {115200, db8BITS, ptNONE, sb1BITS, hfNONE, sfNONE, CS8, 0, false},
  };
  // Each case changes settings on the open port without reconnecting, and the line is read back at
  // once.
  for (const auto& C : Cases) {
    Driver.SetBaudRateValue(C.Baud);
    Driver.SetDataBits(C.DataBits);
    Driver.SetParity(C.Parity);
    Driver.SetStopBits(C.StopBits);
    Driver.SetHwFlow(C.HwFlow);
    Driver.SetSwFlow(C.SwFlow);
    termios T = Pty.Attributes();
    std::uint32_t Baud = 0;
    EXPECT_EQ(0, GetLineSpeed(Pty.Slave(), Baud));
    // Non-standard rates such as 12345 and 250000 must read back exactly as well.
    EXPECT_EQ(C.Baud, Baud);
    // A pseudo-terminal forces CS8 and clears PARENB; what the driver asks for is checked on
    // the attributes it builds.
    termios Asked = Driver.LineAttributes(T);
    // Asked is built from the pty's current attributes, so the size and parity that the driver
    // requests can be checked even though the pty replaced them.
    EXPECT_EQ(C.Size, Asked.c_cflag & CSIZE) << C.Baud;
    EXPECT_EQ(C.ParityBits, Asked.c_cflag & (PARENB | PARODD | CMSPAR)) << C.Baud;
    // Of the parity bits, only PARODD and CMSPAR survive on the pty, so those are checked on T and
    // PARENB only on Asked.
    EXPECT_EQ(C.ParityBits & (PARODD | CMSPAR), T.c_cflag & (PARODD | CMSPAR)) << C.Baud;
    // One and a half stop bits also set CSTOPB, as the 14400 case expects.
    EXPECT_EQ(C.TwoStopBits, (T.c_cflag & CSTOPB) != 0) << C.Baud;
    EXPECT_EQ(C.HwFlow == hfRTSCTS, (T.c_cflag & CRTSCTS) != 0) << C.Baud;
    EXPECT_EQ(C.SwFlow == sfXONXOFF, (T.c_iflag & IXON) != 0) << C.Baud;
    EXPECT_EQ(C.SwFlow == sfXONXOFF, (T.c_iflag & IXOFF) != 0) << C.Baud;
  }
  termios T = Pty.Attributes();
  // After the last case, 115200, the line holds the standard B115200 code.
  EXPECT_EQ(B115200, cfgetospeed(&T)) << "standard rates keep their own speed code";
}

// The second driver fails with EBUSY and stays closed; once the first disconnects, the same object
// connects.
TEST_F(PtyDriverTest, PortInUseIsRefused) {
  ASSERT_TRUE(Driver.Connect());
  TCommPortDriver Second;
  Second.SetPort(1);
  EXPECT_FALSE(Second.Connect());
  EXPECT_EQ(EBUSY, Second.LastError());
  EXPECT_FALSE(Second.Connected());
  Driver.Disconnect();
  EXPECT_TRUE(Second.Connect()) << "free again once the first owner closed it";
}

TEST_F(PtyDriverTest, DevicesThatCannotBeOpened) {
  // Comparing descriptor counts before and after shows that the failed Connect calls keep nothing
  // open.
  const int StartFds = OpenDescriptorCount();
  TCommPortDriver Absent;
  Absent.SetPort(5);
  EXPECT_FALSE(Absent.Connect());
  EXPECT_EQ(ENOENT, Absent.LastError());

  std::string File = Dir.DeviceOf(6);
  // Port 6 names a regular file, which opens but is refused with ENOTTY.
  std::ofstream(File) << "not a tty";
  TCommPortDriver NotATty;
  NotATty.SetPort(6);
  EXPECT_FALSE(NotATty.Connect());
  EXPECT_EQ(ENOTTY, NotATty.LastError());
  EXPECT_EQ(StartFds, OpenDescriptorCount());
}

TEST_F(PtyDriverTest, ReadsWhatArrivedWithoutWaiting) {
  char Buffer[16];
  // A closed port raises instead of returning 0.
  EXPECT_EQ("Port not open!", Failure([&] { Driver.ReadAvailable(Buffer, 1); }));
  Pty.Send("stale");  // arrives before the port is opened and is discarded by it
  ASSERT_TRUE(Driver.Connect());
  auto Start = std::chrono::steady_clock::now();
  // Nothing is queued, since "stale" was dropped, and the read still returns within 100 ms.
  EXPECT_EQ(0, Driver.ReadAvailable(Buffer, sizeof Buffer));
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(100));

  const std::string Report = test::ReportFrame();
  Pty.Send(Report);
  EXPECT_EQ(Report, ReadWithin(Report.size()));
  Pty.Send("abcdef");
  // "abcdef" is queued as one block; the first read takes 2 bytes and the other 4 remain.
  EXPECT_EQ("ab", ReadWithin(2)) << "never more than asked for";
  EXPECT_EQ("cdef", ReadWithin(4));
}

TEST_F(PtyDriverTest, FlushDiscardsPendingInput) {
  EXPECT_FALSE(Driver.FlushBuffers(true, true)) << "closed";
  ASSERT_TRUE(Driver.Connect());
  Pty.Send("junk");
  // Waiting until the descriptor is readable makes sure "junk" is in the input queue before the
  // input-only flush; otherwise the data could arrive after it.
  ASSERT_TRUE(test::WaitReadable(Driver.Handle()));
  EXPECT_TRUE(Driver.FlushBuffers(true, false));
  char Buffer[8];
  EXPECT_EQ(0, Driver.ReadAvailable(Buffer, sizeof Buffer));
}

TEST_F(PtyDriverTest, SendsData) {
  // Sending on a closed port returns 0 and raises nothing.
  EXPECT_EQ(0, Driver.SendData("x", 1)) << "closed";
  ASSERT_TRUE(Driver.Connect());
  EXPECT_EQ(1, Driver.SendData("\x06", 1));
  EXPECT_EQ("\x06", Pty.Receive(1));
  std::string Block(10000, 'z');
  std::string Received;
  // A reader thread drains the master while SendData writes, so the whole 10000-byte block can go
  // through.
  std::thread Reader([&] { Received = Pty.Receive(Block.size()); });
  EXPECT_EQ(10000, Driver.SendData(Block.data(), static_cast<int>(Block.size())));
  Reader.join();
  EXPECT_EQ(Block, Received);
}

TEST_F(PtyDriverTest, WriteTheFarEndNeverTakesEndsAfterOutputTimeout) {
  // The ticker advances the fake clock 5 ticks per turn, so the default 500 ms output timeout can
  // run out while nothing reads the master.
  TFakeClock Clock;
  ASSERT_TRUE(Driver.Connect());
  std::atomic<bool> Done{false};
  std::thread Ticker([&] {
    while (!Done) {
      Clock.Advance(5);
      std::this_thread::yield();
    }
  });
  // Nothing reads the master, so a 1 MiB block cannot all be taken and the write has to stop
  // partway.
  std::string Block(1 << 20, 'q');
  std::uint32_t Before = Clock.Ticks();
  int Written = Driver.SendData(Block.data(), static_cast<int>(Block.size()));
  Done = true;
  Ticker.join();
  EXPECT_GT(Written, 0);
  EXPECT_LT(Written, static_cast<int>(Block.size())) << "the rest is dropped without an error";
  // More than the 500-tick timeout passed, and the port stays connected after the partial write.
  EXPECT_GT(Clock.Ticks() - Before, 500u);
  EXPECT_TRUE(Driver.Connected());
}

TEST_F(PtyDriverTest, VanishedDeviceFailsReadAndWrite) {
  ASSERT_TRUE(Driver.Connect());
  // Closing the master hangs up the slave: the read must raise EIO, and a write must raise
  // EOSError too.
  Pty.CloseMaster();
  char Buffer[8];
  try {
    Driver.ReadAvailable(Buffer, sizeof Buffer);
    // ADD_FAILURE rather than an assertion, so that the write check below still runs.
    ADD_FAILURE() << "a hung-up line reads without error";
  } catch (const EOSError& E) {
    EXPECT_EQ(EIO, E.ErrorCode()) << E.Message();
  }
  EXPECT_THROW(Driver.SendData("x", 1), EOSError);
}

TEST_F(PtyDriverTest, QueueSizesStayWhileOpen) {
  // While the port is open, new queue sizes and a new port are ignored; sizes stay at 2048, and
  // port and device stay those of the open line.
  ASSERT_TRUE(Driver.Connect());
  Driver.SetInBufSize(4096);
  Driver.SetOutBufSize(4096);
  Driver.SetPort(2);
  EXPECT_EQ(2048u, Driver.InBufSize());
  EXPECT_EQ(2048u, Driver.OutBufSize());
  EXPECT_EQ(1, Driver.Port());
  EXPECT_EQ(Dir.DeviceOf(1), Driver.PortName());
}

}  // namespace
}  // namespace pelmar
