/*
 * Implements the /SETKEY command. RunSetKey checks the privilege flag, the channel ID and the
 * optional account before it reads anything. It then takes one line from the injected reader,
 * trims it, and either stores it through TChannelKeys or, when the line is empty, removes the key.
 * ReadKeyFromInput is the reader used for real input: on a terminal it prompts and reads with echo
 * off through TNoEcho. TNoEcho keeps the saved mode in file-level state, so
 * RestoreKeyPromptTerminal can restore it from a signal path as well.
 */
#include "KeySetup.h"

#include <openssl/crypto.h>

#include <termios.h>
#include <unistd.h>

#include <atomic>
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
  // Only size() bytes are overwritten, not any spare capacity of the string.
  ~TWipedText() { OPENSSL_cleanse(Text.data(), Text.size()); }
};

// The terminal's mode before echo was turned off; EchoOff says it must be put back.
termios SavedTerminal{};
// Atomic, and consumed with exchange, so that when both the destructor and a signal path call
// RestoreKeyPromptTerminal only one of them restores the mode.
std::atomic<bool> EchoOff{false};

// Turns the terminal's echo off for its life.
class TNoEcho {
 public:
  TNoEcho() {
    // If the mode cannot be read, echo stays on and EchoOff stays false, so nothing is restored
    // later.
    if (::tcgetattr(STDIN_FILENO, &SavedTerminal) != 0)
      return;
    termios Quiet = SavedTerminal;
    Quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH discards anything typed before the prompt, so that input does not become part of
    // the key.
    EchoOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &Quiet) == 0;
  }
  ~TNoEcho() { RestoreKeyPromptTerminal(); }
  TNoEcho(const TNoEcho&) = delete;
  TNoEcho& operator=(const TNoEcho&) = delete;
};

}  // namespace

void RestoreKeyPromptTerminal() {
  if (EchoOff.exchange(false))
    ::tcsetattr(STDIN_FILENO, TCSANOW, &SavedTerminal);
}

std::optional<std::string> ReadKeyFromInput(std::int32_t ChannelID) {
  std::string Line;
  // Redirected input gets no prompt and no echo change: its first line is taken as it is.
  if (::isatty(STDIN_FILENO) == 0) {
    if (!std::getline(std::cin, Line))
      return std::nullopt;
    return Line;
  }
  std::fprintf(stderr,
               "Encryption key of channel %d (16, 24 or 32 bytes as hex pairs, "
               "01-02-...; an empty line removes it): ",
               static_cast<int>(ChannelID));
  std::fflush(stderr);
  bool Read = false;
  {
    TNoEcho Quiet;
    Read = static_cast<bool>(std::getline(std::cin, Line));
  }
  // With echo off, the user's Enter printed no newline; this ends the prompt line.
  std::fputc('\n', stderr);
  if (!Read)
    return std::nullopt;
  return Line;
}

int RunSetKey(const TCustomSetup& Setup, const std::string& ChannelID, bool Admin,
              const TKeyReader& ReadKey, std::ostream& Out, std::ostream& Err,
              const std::string& Account) {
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
  if (!Account.empty() && TChannelKeys::AccountName(Account).empty()) {
    Err << "/SETKEY takes an account of 1 to 16 letters and digits, not \"" << Account << "\"\n";
    return 2;
  }
  // Whose key: the channel's, or one account's of it.
  const std::string Whose = Account.empty() ? "channel " + std::to_string(ID)
                                            : "account " + TChannelKeys::AccountName(Account) +
                                                  " of channel " + std::to_string(ID);
  std::optional<std::string> Line = ReadKey(ID);
  if (!Line) {
    Err << "No key read: the input ended before a line; nothing changed\n";
    return 1;
  }
  // Swapped rather than copied, so Line keeps no second copy of the key and the only copy is the
  // one wiped on return.
  TWipedText Key;
  Key.Text.swap(*Line);
  // For example, "01-02-03 \r" becomes "01-02-03"; a line of blanks alone becomes empty and so
  // removes the key.
  while (!Key.Text.empty() && (Key.Text.back() == '\r' || Key.Text.back() == ' '))
    Key.Text.pop_back();
  TRegistry Registry(Setup.RegistryRoot());
  try {
    if (Key.Text.empty()) {
      if (TChannelKeys::Remove(Registry, Setup.RegistryPath(), ID, Account))
        Out << "Encryption key of " << Whose << " removed\n";
      else
        Out << (Account.empty() ? "Channel " + std::to_string(ID) : "The " + Whose)
            << " had no encryption key\n";
    } else {
      TChannelKeys::Store(Registry, Setup.RegistryPath(), ID, Key.Text, Account);
      Out << "Encryption key of " << Whose << " stored in "
          << TChannelKeys::KeyPath(Setup.RegistryPath(), ID, Account)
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
