#include "KeySetup.h"

#include <openssl/crypto.h>

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <ostream>

#include "ChannelKeys.h"
#include "Exception.h"
#include "Registry.h"
#include "Utilities.h"

namespace pelmar {

namespace {

// Clears the key's text from memory when the command is done with it.
struct TWipedText {
  std::string Text;
  ~TWipedText() { OPENSSL_cleanse(Text.data(), Text.size()); }
};

// Turns the terminal's echo off for its life.
class TNoEcho {
 public:
  TNoEcho() {
    if (::tcgetattr(STDIN_FILENO, &FSaved) != 0)
      return;
    termios Quiet = FSaved;
    Quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    FActive = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &Quiet) == 0;
  }
  ~TNoEcho() {
    if (FActive)
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &FSaved);
  }
  TNoEcho(const TNoEcho&) = delete;
  TNoEcho& operator=(const TNoEcho&) = delete;

 private:
  termios FSaved{};
  bool FActive = false;
};

}  // namespace

std::string ReadKeyFromInput(std::int32_t ChannelID) {
  std::string Line;
  if (::isatty(STDIN_FILENO) == 0) {
    std::getline(std::cin, Line);
    return Line;
  }
  std::fprintf(stderr,
               "Encryption key of channel %d (16, 24 or 32 bytes as hex pairs, "
               "01-02-...; an empty line removes it): ",
               static_cast<int>(ChannelID));
  std::fflush(stderr);
  {
    TNoEcho Quiet;
    std::getline(std::cin, Line);
  }
  std::fputc('\n', stderr);
  return Line;
}

int RunSetKey(const TCustomSetup& Setup, const std::string& ChannelID, bool Admin,
              const TKeyReader& ReadKey, std::ostream& Out, std::ostream& Err) {
  if (!Admin) {
    Err << "Need administrator privileges to change an encryption key!\n";
    return 2;
  }
  const std::int32_t ID = TChannelKeys::ChannelIDOf(ChannelID);
  if (ID == 0) {
    Err << "/SETKEY needs the ID of a channel object (a number from 1 to 2147483647), not \""
        << ChannelID << "\"\n";
    return 2;
  }
  TWipedText Key{ReadKey(ID)};
  while (!Key.Text.empty() && (Key.Text.back() == '\r' || Key.Text.back() == ' '))
    Key.Text.pop_back();
  TRegistry Registry(Setup.RegistryRoot());
  try {
    if (Key.Text.empty()) {
      if (TChannelKeys::Remove(Registry, Setup.RegistryPath(), ID))
        Out << "Encryption key of channel " << ID << " removed\n";
      else
        Out << "Channel " << ID << " had no encryption key\n";
    } else {
      TChannelKeys::Store(Registry, Setup.RegistryPath(), ID, Key.Text);
      Out << "Encryption key of channel " << ID << " stored in "
          << TChannelKeys::KeyPath(Setup.RegistryPath(), ID)
          << "; a running service uses it from the channel's next connection after "
             "\"systemctl reload PelCID\"\n";
    }
  } catch (const std::exception& E) {
    Err << ExceptionMessage(E) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace pelmar
