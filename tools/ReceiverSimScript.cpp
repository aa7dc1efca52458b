/*
 * Turns a text script into the list of steps the receiver simulator runs, and builds the bytes of
 * the frames those steps send. ParseScript splits each line into words and hands it to ParseStep.
 * ParseStep either expands a "repeat" through ParseRepeat or builds one step with SingleStep,
 * which gets report and link test bytes from ReportFrame and LinkTestFrame and raw or noise bytes
 * from BytesOfHex. One TScriptSize is shared by the whole parse and refuses a script before it
 * passes its step or byte limits. Every parse error is std::invalid_argument, which ParseScript
 * prefixes with the script name and line number.
 */
#include "ReceiverSimScript.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace pelmar::receiversim {

namespace {

// GeneratedReports counts zones 001 to 999 within a group and then moves to the next group, from
// 01 to 99 and round again; for example report index 999 gets group 02, zone 001.
constexpr int GeneratedZones = 999;
constexpr int GeneratedGroups = 99;

// The steps of a script read so far and the bytes they hold; raises before a limit is passed.
struct TScriptSize {
  TScriptLimits Limits;
  std::size_t Steps = 0;
  std::size_t Bytes = 0;

  // Compares against the room left rather than adding to the counts, so a huge request cannot
  // overflow size_t; with Limits.Steps 10 and Steps 8, MoreSteps 3 exceeds the 2 left and raises.
  // This relies on the counts never passing the limits, which Add keeps.
  void Check(std::size_t MoreSteps, std::size_t MoreBytes) const {
    if (MoreSteps > Limits.Steps - Steps)
      throw std::invalid_argument("the script holds more than " + std::to_string(Limits.Steps) +
                                  " steps");
    if (MoreBytes > Limits.Bytes - Bytes)
      throw std::invalid_argument("the script holds more than " + std::to_string(Limits.Bytes) +
                                  " bytes");
  }
  // Checks before counting, so a refused step leaves both counts unchanged.
  void Add(std::size_t MoreSteps, std::size_t MoreBytes) {
    Check(MoreSteps, MoreBytes);
    Steps += MoreSteps;
    Bytes += MoreBytes;
  }
};

// Adds the frame's bytes and the step's own Bytes, which hold noise bytes or an await path.
std::size_t BytesOf(const TStep& Step) {
  return Step.Frame.Bytes.size() + Step.Bytes.size();
}

// Gives true for an empty string, so callers check the length themselves.
bool IsHex(const std::string& S) {
  for (char C : S)
    if (!std::isxdigit(static_cast<unsigned char>(C)))
      return false;
  return true;
}

void CheckField(const std::string& Name, const std::string& Value, std::size_t Digits) {
  if (Value.size() != Digits || !IsHex(Value))
    throw std::invalid_argument(Name + " \"" + Value + "\" must be " + std::to_string(Digits) +
                                " hex digits");
}

// Pads with zeros to at least Width but keeps every digit of a wider value: Digits(7, 3) is "007"
// and Digits(1234, 3) is "1234". Field relies on this to see a repetition that does not fit.
std::string Digits(int Value, int Width) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "%0*d", Width, Value);
  return Text;
}

// A number from 0 to Max, decimal digits only.
long Number(const std::string& Name, const std::string& Text, long Max) {
  // Nine digits at most keep std::stol within range even for a 32-bit long, because 999999999 is
  // below 2^31.
  if (Text.empty() || Text.size() > 9)
    throw std::invalid_argument(Name + " \"" + Text + "\" is not a number");
  for (char C : Text)
    if (!std::isdigit(static_cast<unsigned char>(C)))
      throw std::invalid_argument(Name + " \"" + Text + "\" is not a number");
  long Value = std::stol(Text);
  if (Value > Max)
    throw std::invalid_argument(Name + " " + Text + " is more than " + std::to_string(Max));
  return Value;
}

// Splits on any whitespace, so a blank line gives an empty vector.
std::vector<std::string> Words(const std::string& Line) {
  std::istringstream In(Line);
  std::vector<std::string> Out;
  for (std::string W; In >> W;)
    Out.push_back(W);
  return Out;
}

void WantWords(const std::vector<std::string>& W, std::size_t From, std::size_t Count,
               const char* Usage) {
  // Wants exactly Count words after the command word at From - 1.
  if (W.size() - From != Count)
    throw std::invalid_argument(std::string("usage: ") + Usage);
}

// A report field of a repeated step: "#" becomes the repetition number in the field's digits.
std::string Field(const std::string& Value, std::size_t Width, int Repetition) {
  // With width 3, repetition 12 becomes "012", while repetition 1000 becomes "1000", which is
  // longer than 3 and raises. Repetition 0 means the step is outside any repeat.
  if (Value != "#")
    return Value;
  if (Repetition == 0)
    throw std::invalid_argument("\"#\" stands for the repetition number and needs repeat");
  std::string Text = Digits(Repetition, static_cast<int>(Width));
  if (Text.size() > Width)
    throw std::invalid_argument("repetition " + std::to_string(Repetition) + " does not fit in " +
                                std::to_string(Width) + " digits");
  return Text;
}

// The one step of the words from From on, any but repeat; Repetition is 1.. inside repeat,
// else 0.
TStep SingleStep(const std::vector<std::string>& W, std::size_t From, int Repetition,
                 const TOrigin& Origin) {
  const std::string& Command = W[From];
  TStep Step;
  if (Command == "report") {
    WantWords(W, From + 1, 5, "report ACCOUNT QUALIFIER CODE GROUP ZONE");
    // The qualifier is passed as written; only the other four fields may be "#".
    Step.Frame = ReportFrame(Field(W[From + 1], 4, Repetition), W[From + 2],
                             Field(W[From + 3], 3, Repetition), Field(W[From + 4], 2, Repetition),
                             Field(W[From + 5], 3, Repetition), Origin);
  } else if (Command == "linktest") {
    WantWords(W, From + 1, 0, "linktest");
    Step.Frame = LinkTestFrame(Origin);
  } else if (Command == "raw" || Command == "noise") {
    std::string Hex;
    // Joins all the remaining words, so the hex may be spread over words: "raw 01 02" gives
    // "0102".
    for (std::size_t I = From + 1; I < W.size(); ++I)
      Hex += W[I];
    if (Hex.empty())
      throw std::invalid_argument("usage: " + Command + " HEX");
    std::string Bytes = BytesOfHex(Hex);
    if (Command == "raw") {
      // The frame's log text is "raw:" followed by its bytes in upper-case hex.
      Step.Frame = {TFrameKind::Raw, Bytes, "raw:" + HexOf(Bytes)};
    } else {
      Step.Kind = TStep::Noise;
      Step.Bytes = Bytes;
    }
  } else if (Command == "garbage") {
    WantWords(W, From + 1, 1, "garbage COUNT");
    Step.Kind = TStep::Garbage;
    Step.Count = static_cast<int>(Number("count", W[From + 1], 65536));
  } else if (Command == "cut") {
    WantWords(W, From + 1, 0, "cut");
    Step.Kind = TStep::Cut;
  } else if (Command == "wait") {
    WantWords(W, From + 1, 1, "wait MILLISECONDS");
    Step.Kind = TStep::Wait;
    Step.Ms = static_cast<std::uint32_t>(Number("wait", W[From + 1], 86400000));
  } else if (Command == "await") {
    WantWords(W, From + 1, 1, "await PATH");
    Step.Kind = TStep::Await;
    // The awaited path is kept in Bytes, and StartStep in the sender reads it from there.
    Step.Bytes = W[From + 1];
  } else {
    throw std::invalid_argument("unknown step \"" + Command + "\"");
  }
  return Step;
}

// Declared ahead because ParseStep and ParseRepeat call each other.
void ParseStep(const std::vector<std::string>& W, std::size_t From, int Repetition,
               const TOrigin& Origin, TScriptSize& Size, std::vector<TStep>& Out);

// "repeat COUNT STEP" from From on: the step COUNT times.
void ParseRepeat(const std::vector<std::string>& W, std::size_t From, int Repetition,
                 const TOrigin& Origin, TScriptSize& Size, std::vector<TStep>& Out) {
  // Needs "repeat", COUNT and at least one word of the step.
  if (W.size() - From < 3)
    throw std::invalid_argument("usage: repeat COUNT STEP");
  // A non-zero Repetition means the caller is itself a repeat, so repeats never nest and "#"
  // always has exactly one repetition number.
  if (Repetition != 0)
    throw std::invalid_argument("repeat cannot be repeated");
  long Count = Number("count", W[From + 1], 1000000);
  // A count of 0 returns before the step's words are read at all.
  if (Count == 0)
    return;
  // Every repetition holds as many bytes as the first: the whole is checked before it is made.
  ParseStep(W, From + 2, 1, Origin, Size, Out);
  const auto More = static_cast<std::size_t>(Count - 1);
  // For repeat 1000 with a 30-byte first step, 999 more steps and 29970 more bytes are checked
  // before any copy is made.
  Size.Check(More, More * BytesOf(Out.back()));
  // Only a step with a "#" field differs between repetitions; any other is read once.
  const bool Numbered =
      std::find(W.begin() + static_cast<std::ptrdiff_t>(From) + 2, W.end(), "#") != W.end();
  Out.reserve(Out.size() + More);
  for (long I = 2; I <= Count; ++I) {
    if (Numbered) {
      ParseStep(W, From + 2, static_cast<int>(I), Origin, Size, Out);
      continue;
    }
    // Without "#" each repetition is identical, so the first one is copied rather than parsed
    // again.
    TStep Copy = Out.back();
    Size.Add(1, BytesOf(Copy));
    Out.push_back(std::move(Copy));
  }
}

// The steps of the words from From on, appended to Out; Repetition is 1.. inside repeat, else 0.
void ParseStep(const std::vector<std::string>& W, std::size_t From, int Repetition,
               const TOrigin& Origin, TScriptSize& Size, std::vector<TStep>& Out) {
  if (W[From] == "repeat") {
    ParseRepeat(W, From, Repetition, Origin, Size, Out);
    return;
  }
  TStep Step = SingleStep(W, From, Repetition, Origin);
  Size.Add(1, BytesOf(Step));
  Out.push_back(std::move(Step));
}

}  // namespace

TFrame ReportFrame(const std::string& Account, const std::string& Qualifier,
                   const std::string& Code, const std::string& Group, const std::string& Zone,
                   const TOrigin& Origin) {
  CheckField("account", Account, 4);
  if (Qualifier.size() != 1 || !std::isgraph(static_cast<unsigned char>(Qualifier[0])))
    throw std::invalid_argument("qualifier \"" + Qualifier + "\" must be one letter (E, R, S)");
  CheckField("event code", Code, 3);
  CheckField("group", Group, 2);
  CheckField("zone", Zone, 3);
  std::string Bytes = "5" + Digits(Origin.Receiver, 2) + Digits(Origin.Line, 1) + " 18" + Account +
                      Qualifier + Code + Group + Zone + DC4;
  return {TFrameKind::Report, Bytes, Account + ":" + Qualifier + Code + ":" + Group + ":" + Zone};
}

// Splits at every colon, so an extra colon gives five parts and is refused; the 4-character second
// part becomes the qualifier and a 3-character code.
TFrame ReportFrameOf(const std::string& Text, const TOrigin& Origin) {
  std::vector<std::string> Parts;
  std::size_t Start = 0;
  for (std::size_t Colon; (Colon = Text.find(':', Start)) != std::string::npos; Start = Colon + 1)
    Parts.push_back(Text.substr(Start, Colon - Start));
  Parts.push_back(Text.substr(Start));
  if (Parts.size() != 4 || Parts[1].size() != 4)
    throw std::invalid_argument("report \"" + Text +
                                "\" must be ACCOUNT:QCODE:GROUP:ZONE, as in 1234:E130:01:015");
  return ReportFrame(Parts[0], Parts[1].substr(0, 1), Parts[1].substr(1), Parts[2], Parts[3],
                     Origin);
}

// "1", the receiver and the line are padded with spaces to 15 characters, then '@' sits at index
// 15. Spaces follow up to FrameLength - 1, and DC4 is the last of FrameLength bytes.
TFrame LinkTestFrame(const TOrigin& Origin) {
  std::string Bytes = "1" + Digits(Origin.Receiver, 2) + Digits(Origin.Line, 1);
  Bytes.resize(15, ' ');
  Bytes += '@';
  Bytes.resize(FrameLength - 1, ' ');
  Bytes += DC4;
  return {TFrameKind::LinkTest, Bytes, "linktest"};
}

// Spaces and tabs are dropped first, so "0A 1b" gives the two bytes 0x0A and 0x1B; either letter
// case is accepted.
std::string BytesOfHex(const std::string& Hex) {
  std::string Packed;
  for (char C : Hex)
    if (C != ' ' && C != '\t')
      Packed += C;
  if (Packed.empty() || Packed.size() % 2 != 0 || !IsHex(Packed))
    throw std::invalid_argument("\"" + Hex + "\" is not a whole number of hex bytes");
  std::string Bytes;
  for (std::size_t I = 0; I < Packed.size(); I += 2)
    Bytes += static_cast<char>(std::stoi(Packed.substr(I, 2), nullptr, 16));
  return Bytes;
}

std::string HexOf(const std::string& Bytes) {
  static const char Digit[] = "0123456789ABCDEF";
  std::string Out;
  for (unsigned char C : Bytes) {
    Out += Digit[C >> 4];
    Out += Digit[C & 15];
  }
  return Out;
}

// An event "E130" gives the qualifier "E" and the code "130". The account is checked by
// ReportFrame for every report, so a bad one raises on the first.
std::vector<TStep> GeneratedReports(int Count, const std::string& Account, const std::string& Event,
                                    const TOrigin& Origin) {
  if (Event.size() != 4)
    throw std::invalid_argument("event \"" + Event + "\" must be a qualifier and 3 digits (E130)");
  std::vector<TStep> Steps;
  Steps.reserve(static_cast<std::size_t>(Count));
  for (int I = 0; I < Count; ++I) {
    TStep Step;
    Step.Frame = ReportFrame(Account, Event.substr(0, 1), Event.substr(1),
                             Digits(1 + (I / GeneratedZones) % GeneratedGroups, 2),
                             Digits(1 + I % GeneratedZones, 3), Origin);
    Steps.push_back(std::move(Step));
  }
  return Steps;
}

std::vector<TStep> ParseScript(std::istream& In, const std::string& Name, const TOrigin& Origin,
                               const TScriptLimits& Limits) {
  std::vector<TStep> Steps;
  // One size for the whole script, so the limits cover all lines together.
  TScriptSize Size{Limits};
  int Number = 0;
  for (std::string Line; std::getline(In, Line);) {
    ++Number;
    std::vector<std::string> W = Words(Line);
    // Only a first word that starts with '#' makes a comment line; a "#" later on a line is a
    // repetition field.
    if (W.empty() || W[0][0] == '#')
      continue;
    try {
      ParseStep(W, 0, 0, Origin, Size, Steps);
    } catch (const std::invalid_argument& E) {
      // Only std::invalid_argument gets the "name:line: " prefix; other exceptions pass through
      // unchanged.
      throw std::invalid_argument(Name + ":" + std::to_string(Number) + ": " + E.what());
    }
  }
  return Steps;
}

}  // namespace pelmar::receiversim
