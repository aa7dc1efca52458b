/*
 * Implements the console settings form. Every item sits in one doubly linked display list owned by
 * TConsoleMenu, while categories and settings also keep chains of their own, so each constructor
 * and destructor must keep all these links and the form's row and button counts in step. Rows are
 * not stored but derived from position: a category takes two rows and a setting one, and buttons
 * are placed by index below them. Execute reads keys and offers each to the selected item first,
 * and only keys the item declines move the selection. Selecting a setting opens an edit window
 * through Enter, and Leave checks and stores the edit and can refuse.
 */
#include "ConsoleMenu.h"

#include <algorithm>
#include <charconv>

namespace pelmar {

namespace {

// What a secret shows while it is not edited: the same whatever its length.
const char* const SecretMask = "********";

// Text is a decimal integer (an optional sign and at least one digit) within Min to Max.
bool ParseInRange(const std::string& Text, std::int32_t Min, std::int32_t Max,
                  std::int32_t& Value) {
  // Rejects empty text and anything over 12 characters; a sign plus eleven digits still fits
  // std::int64_t, so the parse cannot overflow before the range check.
  if (Text.empty() || Text.size() > 12)
    return false;
  const char* Begin = Text.data();
  // A leading '+' is skipped because std::from_chars accepts only '-' as a sign.
  if (*Begin == '+')
    ++Begin;
  std::int64_t Number = 0;
  auto [End, Error] = std::from_chars(Begin, Text.data() + Text.size(), Number);
  // The whole text must be consumed: "12a" stops at 'a' and fails, and Begin == End also rejects
  // text that was only a '+'.
  if (Error != std::errc() || End != Text.data() + Text.size() || Begin == End)
    return false;
  // Example: "+42" with Min 0 and Max 100 yields 42; "300" parses but is out of range, so the
  // function fails and Value is left untouched.
  if (Number < Min || Number > Max)
    return false;
  Value = static_cast<std::int32_t>(Number);
  return true;
}

}  // namespace

// ---- TCMenuBaseItem ----

TCMenuBaseItem::TCMenuBaseItem(TConsoleMenu& Menu, TCMenuBaseItem* After) : FMenu(Menu) {
  // With an anchor, the item is spliced between After and its old successor, and both neighbours'
  // links are fixed.
  if (After != nullptr) {
    FPrev = After;
    FNext = After->FNext;
    if (FNext != nullptr)
      FNext->FPrev = this;
    After->FNext = this;
  } else {
    // Without one, it becomes the new head of the form's list, ahead of any existing items.
    FNext = Menu.FFirstItem;
    if (FNext != nullptr)
      FNext->FPrev = this;
    Menu.FFirstItem = this;
  }
}

// Unlinks from the display list, and clears the selection when this item held it, so FSelected
// does not point at a destroyed item.
TCMenuBaseItem::~TCMenuBaseItem() {
  if (FPrev != nullptr)
    FPrev->FNext = FNext;
  else if (FMenu.FFirstItem == this)
    FMenu.FFirstItem = FNext;
  if (FNext != nullptr)
    FNext->FPrev = FPrev;
  if (FMenu.FSelected == this)
    FMenu.FSelected = nullptr;
}

TConsole* TCMenuBaseItem::Con() const {
  return FMenu.FConsole;
}

// Walks the list from the head, starting at 1 and adding 2 per category and 1 per other item
// before this one. Example: the first category is at 1 (its caption on row 2), its settings at 3
// and 4, the next category at 5. Buttons override this.
int TCMenuBaseItem::Row() const {
  int Result = 1;
  for (const TCMenuBaseItem* Item = FMenu.FFirstItem; Item != nullptr && Item != this;
       Item = Item->FNext)
    Result += dynamic_cast<const TCMenuCategory*>(Item) != nullptr ? 2 : 1;
  return Result;
}

void TCMenuBaseItem::WriteAt(const std::string& Text, int X, int Background, int Foreground,
                             int Y) {
  TConsole* C = Con();
  if (C == nullptr)
    return;
  C->SetForeground(Foreground);
  C->SetBackground(Background);
  C->MoveCursor(X, Y);
  C->WriteText(Text);
  C->SetForeground(MenuText);
  C->SetBackground(MenuBackground);
}

// ---- TCMenuSetting ----

TCMenuSetting::TCMenuSetting(TCMenuCategory& Category, const std::string& Caption)
    : TCMenuBaseItem(Category.Menu(), Category.FLastSetting != nullptr
                                          ? static_cast<TCMenuBaseItem*>(Category.FLastSetting)
                                          : &Category),
      FCategory(Category) {
  FCaption = Caption;
  // The base constructor has already placed the setting after the category's last setting (or the
  // category itself); here it joins the category's own chain and counts as one row of the form.
  FPrevSetting = Category.FLastSetting;
  if (FPrevSetting != nullptr)
    FPrevSetting->FNextSetting = this;
  else
    Category.FFirstSetting = this;
  Category.FLastSetting = this;
  ++FMenu.FRowCount;
}

// Unlinks from the category's chain only; the base destructor then removes it from the display
// list.
TCMenuSetting::~TCMenuSetting() {
  if (FPrevSetting != nullptr)
    FPrevSetting->FNextSetting = FNextSetting;
  else
    FCategory.FFirstSetting = FNextSetting;
  if (FNextSetting != nullptr)
    FNextSetting->FPrevSetting = FPrevSetting;
  else
    FCategory.FLastSetting = FPrevSetting;
}

bool TCMenuSetting::Selected() const {
  return FMenu.Selected() == this;
}

void TCMenuSetting::SetCursor(int Pos) {
  FCursor = Pos;
}

// Unselected, the setting is a line of the form; selected, it repaints the edit window that Enter
// set up.
void TCMenuSetting::Draw() {
  TConsole* C = Con();
  if (C == nullptr)
    return;
  const int Width = FMenu.ValueWidth();
  if (!Selected()) {
    C->SetForeground(MenuText);
    C->SetBackground(MenuBackground);
    C->MoveCursor(1, Row());
    // The two leading spaces overwrite the " >" marker that SelectItem wrote while the setting was
    // selected.
    C->WriteText("  " + ToConsoleText(FCaption) + (FShowColon ? ":" : ""));
    C->MoveCursor(FMenu.LabelWidth(), Row());
    // A non-empty secret shows the fixed mask, so its length is not shown; an empty one shows
    // nothing.
    const std::string Text = FSecret && !GetText().empty() ? SecretMask : GetText();
    C->WriteText(Text.substr(0, static_cast<std::size_t>(Width)));
    // A shorter value clears the rest of the line, so remnants of a longer earlier value
    // disappear.
    if (static_cast<int>(Text.size()) < Width)
      C->ClearToLineEnd();
    return;
  }
  // Selected: the text window is the edit window.
  C->MoveCursor(1, 1);
  C->SetForeground(EditForeground);
  C->SetBackground(EditBackground);
  C->ClearWindow();
  C->WriteText(FSecret ? std::string(FEditText.size(), '*') : FEditText);
  C->SetForeground(MenuText);
  C->SetBackground(MenuBackground);
  C->MoveCursor(FCursor % Width + 1, FCursor / Width + 1);
}

// Starts editing from the current value with the cursor at its end, then opens an edit window over
// the value column.
void TCMenuSetting::Enter() {
  TConsole* C = Con();
  const int Width = FMenu.ValueWidth();
  // One extra line per full Width of value: a 60-character value at Width 45 gives Extra 1, so the
  // window spans Row() and Row()+1.
  const int Extra = static_cast<int>(GetText().size()) / Width;
  FEditText = GetText();
  FCursor = static_cast<int>(FEditText.size());
  if (C == nullptr)
    return;
  // Room below the setting for a value longer than one line.
  for (int I = 0; I < Extra; ++I) {
    // Each inserted line pushes the following items down on screen; Leave deletes the same number.
    C->MoveCursor(1, Row() + 1);
    C->InsertLine();
  }
  C->SetWindow(0, 0, 0, 0);
  C->SetWindow(FMenu.LabelWidth() + 2, Row(), C->BufferWidth() - 4, Row() + Extra);
  C->ShowCursor();
}

// Commits the edit if it changed and passes IsValidText. An invalid edit beeps and returns false,
// which makes SelectItem keep the selection and the edit window.
bool TCMenuSetting::Leave() {
  // Length is taken before SetText, so the number of lines deleted below matches what Enter
  // inserted for the same old value.
  const int Length = static_cast<int>(GetText().size());
  bool OK = true;
  if (FEditText != GetText()) {
    if (IsValidText(FEditText)) {
      SetText(FEditText);
    } else {
      if (TConsole* C = Con())
        C->SoundBeep(6000, 200);
      OK = false;
    }
  }
  if (OK) {
    if (TConsole* C = Con()) {
      // The form's window replaces the edit window before the extra lines are deleted, so the
      // deletions act on the form's window.
      FMenu.RestoreMenuWindow();
      const int Extra = Length / FMenu.ValueWidth();
      for (int I = 0; I < Extra; ++I) {
        C->MoveCursor(1, Row() + 1);
        C->DeleteLine();
      }
      // The items below moved with the inserted and deleted lines, so they are repainted from the
      // next item on.
      if (Extra > 0)
        FMenu.DrawFrom(FNext);
    }
  }
  return OK;
}

// Returns false only for vertical moves and Tab, so the form moves the selection. Every other key
// is consumed, and other extended keys still cause a redraw.
bool TCMenuSetting::HandleKey(int Key, bool Extended) {
  const int Length = static_cast<int>(FEditText.size());
  if (Extended) {
    switch (Key) {
      case kcUp:
      case kcPageUp:
      case kcDown:
      case kcPageDown:
        return false;
      case kcHome:
        FCursor = 0;
        break;
      case kcLeft:
        if (FCursor > 0)
          --FCursor;
        break;
      case kcRight:
        if (FCursor < Length)
          ++FCursor;
        break;
      case kcEnd:
        FCursor = Length;
        break;
      // Delete removes the character under the cursor, and the cursor stays put.
      case kcDelete:
        if (FCursor < Length)
          FEditText.erase(static_cast<std::size_t>(FCursor), 1);
        break;
      default:
        break;
    }
    Draw();
    return true;
  }
  switch (Key) {
    case kcTab:
      return false;
    case kcCtrlC:
      ClipboardPut(FEditText);
      break;
    // Backspace removes the character before the cursor and moves the cursor back into its place.
    case kcBackspace:
      if (FCursor > 0) {
        FEditText.erase(static_cast<std::size_t>(FCursor - 1), 1);
        --FCursor;
      }
      break;
    // Paste replaces the whole edit text rather than inserting at the cursor, then drops the
    // characters that IsValidChar rejects.
    case kcCtrlV:
      FEditText = ClipboardGet();
      // Walking backwards keeps the indices of the characters not yet visited valid while erasing.
      for (int I = static_cast<int>(FEditText.size()) - 1; I >= 0; --I)
        if (!IsValidChar(static_cast<unsigned char>(FEditText[static_cast<std::size_t>(I)])))
          FEditText.erase(static_cast<std::size_t>(I), 1);
      FCursor = static_cast<int>(FEditText.size());
      break;
    case kcCtrlBackspace:
      FEditText.clear();
      FCursor = 0;
      break;
    default:
      // A character the setting rejects is consumed with no change and no redraw.
      if (!IsValidChar(Key))
        return true;
      FEditText.insert(static_cast<std::size_t>(FCursor), 1, static_cast<char>(Key));
      ++FCursor;
      break;
  }
  Draw();
  return true;
}

// ---- TCMenuSettingStr ----

TCMenuSettingStr::TCMenuSettingStr(TCMenuCategory& Category, std::string& Target,
                                   const std::string& Caption, const std::string& Default,
                                   int MaxLength)
    : TCMenuSetting(Category, Caption), FTarget(Target), FDefault(Default), FMaxLength(MaxLength) {
  // The caller's variable gets the default at construction, before any load from the store.
  FTarget = FDefault;
}

void TCMenuSettingStr::SetText(const std::string& Text) {
  // Cuts the text to MaxLength characters and converts it with FromConsoleText, while GetText uses
  // ToConsoleText.
  FTarget = FromConsoleText(Text.substr(0, static_cast<std::size_t>(FMaxLength)));
}

bool TCMenuSettingStr::IsValidChar(int Key) const {
  // Refuses every character once the edit text has reached MaxLength; otherwise accepts codes 32
  // to 126 and 128 to 254.
  return static_cast<int>(FEditText.size()) < FMaxLength &&
         ((Key >= 32 && Key <= 126) || (Key >= 128 && Key <= 254));
}

bool TCMenuSettingStr::IsValidText(const std::string& Text) const {
  return static_cast<int>(Text.size()) <= FMaxLength;
}

// The value is named by the caption, inside the category key that SaveToRegistry has open.
void TCMenuSettingStr::SaveTo(TRegistry& Registry) {
  Registry.WriteString(FCaption, FTarget);
}

// LoadFromRegistry calls this only when the value exists.
void TCMenuSettingStr::LoadFrom(TRegistry& Registry) {
  FTarget = Registry.ReadString(FCaption);
}

// ---- TCMenuSettingInt ----

TCMenuSettingInt::TCMenuSettingInt(TCMenuCategory& Category, std::int32_t& Target,
                                   const std::string& Caption, std::int32_t Default,
                                   std::int32_t Min, std::int32_t Max)
    : TCMenuSetting(Category, Caption), FTarget(Target), FDefault(Default), FMax(Max), FMin(Min) {
  FTarget = FDefault;
}

// Text that does not parse or is out of range leaves the variable unchanged; Leave calls this only
// after IsValidText succeeded.
void TCMenuSettingInt::SetText(const std::string& Text) {
  std::int32_t Value = 0;
  if (ParseInRange(Text, FMin, FMax, Value))
    FTarget = Value;
}

bool TCMenuSettingInt::IsValidText(const std::string& Text) const {
  std::int32_t Value = 0;
  return ParseInRange(Text, FMin, FMax, Value);
}

void TCMenuSettingInt::SaveTo(TRegistry& Registry) {
  Registry.WriteInteger(FCaption, FTarget);
}

void TCMenuSettingInt::LoadFrom(TRegistry& Registry) {
  FTarget = Registry.ReadInteger(FCaption);
}

// ---- TCMenuCategory ----

TCMenuCategory::TCMenuCategory(TConsoleMenu& Menu, const std::string& Caption)
    : TCMenuBaseItem(Menu, Menu.FLastCategory == nullptr ? nullptr
                           : Menu.FLastCategory->FLastSetting != nullptr
                               ? static_cast<TCMenuBaseItem*>(Menu.FLastCategory->FLastSetting)
                               : Menu.FLastCategory) {
  // The base constructor linked the category after the last setting of the previous category (or
  // after that category when it has none), which keeps categories ahead of buttons; AddCategory
  // links the category chain.
  FCaption = Caption;
}

// Unlinks from the category chain; the base destructor removes the category from the display list.
TCMenuCategory::~TCMenuCategory() {
  if (FPrevCategory != nullptr)
    FPrevCategory->FNextCategory = FNextCategory;
  else if (FMenu.FFirstCategory == this)
    FMenu.FFirstCategory = FNextCategory;
  if (FNextCategory != nullptr)
    FNextCategory->FPrevCategory = FPrevCategory;
  else if (FMenu.FLastCategory == this)
    FMenu.FLastCategory = FPrevCategory;
}

void TCMenuCategory::Draw() {
  TConsole* C = Con();
  if (C == nullptr)
    return;
  C->SetForeground(CategoryColor);
  // Row() is the blank spacing line, and the caption goes on the line below it.
  C->MoveCursor(1, Row() + 1);
  C->WriteText(ToConsoleText(FCaption));
  C->SetForeground(MenuText);
  C->SetBackground(MenuBackground);
  for (TCMenuSetting* S = FFirstSetting; S != nullptr; S = S->NextSetting())
    S->Draw();
}

TCMenuSettingStr& TCMenuCategory::AddString(std::string& Target, const std::string& Caption,
                                            const std::string& Default, int MaxLength) {
  // The form stores the setting; the returned reference stays valid for the form's lifetime.
  return FMenu.Own(std::make_unique<TCMenuSettingStr>(*this, Target, Caption, Default, MaxLength));
}

TCMenuSettingInt& TCMenuCategory::AddInteger(std::int32_t& Target, const std::string& Caption,
                                             std::int32_t Default, std::int32_t Min,
                                             std::int32_t Max) {
  return FMenu.Own(std::make_unique<TCMenuSettingInt>(*this, Target, Caption, Default, Min, Max));
}

// ---- TCMenuButton ----

TCMenuButton::TCMenuButton(TConsoleMenu& Menu, TCMenuBaseItem* After, int Index,
                           TCMenuButtonClick OnClick)
    : TCMenuBaseItem(Menu, After), FIndex(Index), FOnClick(std::move(OnClick)) {}

// Buttons sit below all category and setting rows: with FRowCount 4, button 0 is on row 7 and
// button 1 on row 8.
int TCMenuButton::Row() const {
  return FMenu.FRowCount + FIndex + 3;
}

void TCMenuButton::SetCaption(const std::string& Text) {
  if (Text == FCaption)
    return;
  // Replacing a caption blanks the old text (foreground and background both the menu background)
  // before drawing the new one; the first caption is only stored.
  if (!FCaption.empty()) {
    WriteAt(std::string(ToConsoleText(FCaption).size(), ' '), 1, MenuBackground, MenuBackground,
            Row());
    FCaption = Text;
    Draw();
  } else {
    FCaption = Text;
  }
}

void TCMenuButton::Draw() {
  TConsole* C = Con();
  if (C == nullptr)
    return;
  // The selected button is drawn in inverted colours.
  const bool Selected = FMenu.Selected() == this;
  C->SetForeground(Selected ? MenuBackground : ButtonColor);
  C->SetBackground(Selected ? ButtonColor : MenuBackground);
  C->MoveCursor(1, Row());
  C->WriteText(ToConsoleText(FCaption));
  C->SetForeground(MenuText);
  if (Selected)
    C->SetBackground(MenuBackground);
}

void TCMenuButton::Enter() {
  if (TConsole* C = Con())
    C->HideCursor();
}

bool TCMenuButton::HandleKey(int Key, bool Extended) {
  // Only Enter presses the button; other keys go back to the form.
  if (Extended || Key != kcEnter)
    return false;
  // The handler's result decides whether Execute's loop ends; a button without a handler does not
  // close the form.
  FMenu.FDone = FOnClick ? FOnClick(FMenu) : false;
  return true;
}

// ---- TConsoleMenu ----

TConsoleMenu::TConsoleMenu() = default;

TConsoleMenu::~TConsoleMenu() {
  // Latest first: a category's settings go before the category.
  while (!FItems.empty())
    FItems.pop_back();
}

template <typename T>
T& TConsoleMenu::Own(std::unique_ptr<T> Item) {
  // The reference is taken before the pointer moves into FItems; the object itself stays in place
  // when the vector grows.
  T& Result = *Item;
  FItems.push_back(std::move(Item));
  return Result;
}

TCMenuCategory& TConsoleMenu::AddCategory(const std::string& Caption) {
  TCMenuCategory& Category = Own(std::make_unique<TCMenuCategory>(*this, Caption));
  // With the category already in the display list, it is appended to the category chain and
  // counted as two rows: the spacing line and the caption.
  Category.FPrevCategory = FLastCategory;
  if (FLastCategory != nullptr)
    FLastCategory->FNextCategory = &Category;
  else
    FFirstCategory = &Category;
  FLastCategory = &Category;
  FRowCount += 2;
  ++FCategoryCount;
  return Category;
}

TCMenuButton& TConsoleMenu::AddButton(const std::string& Caption, TCMenuButtonClick OnClick) {
  // A new button goes after the last button; the first one goes after the last setting of the last
  // category, or after that category itself.
  TCMenuBaseItem* After = FLastButton;
  if (After == nullptr && FLastCategory != nullptr)
    After = FLastCategory->FLastSetting != nullptr
                ? static_cast<TCMenuBaseItem*>(FLastCategory->FLastSetting)
                : FLastCategory;
  // With no categories and no buttons, the button goes after the last item, or becomes the head of
  // an empty list.
  if (After == nullptr)
    for (After = FFirstItem; After != nullptr && After->Next() != nullptr; After = After->Next()) {
    }
  // The index sets the button's row offset below the settings.
  const int Index = FLastButton == nullptr ? 0 : FButtonCount;
  TCMenuButton& Button =
      Own(std::make_unique<TCMenuButton>(*this, After, Index, std::move(OnClick)));
  // The caption is set after construction, so SetCaption sees an empty caption and only stores it.
  Button.SetCaption(Caption);
  if (FFirstButton == nullptr)
    FFirstButton = &Button;
  FLastButton = &Button;
  ++FButtonCount;
  return Button;
}

TCMenuButton& TConsoleMenu::AddExitButton(const std::string& Caption) {
  return AddButton(Caption, [](TConsoleMenu&) { return true; });
}

TCMenuButton& TConsoleMenu::AddSaveButton(const std::string& Caption) {
  return AddButton(Caption, [](TConsoleMenu& Menu) {
    Menu.SaveToRegistry();
    return true;
  });
}

// The handler returns false, so the form stays open showing the defaults.
TCMenuButton& TConsoleMenu::AddDefaultsButton(const std::string& Caption) {
  return AddButton(Caption, [](TConsoleMenu& Menu) {
    Menu.RestoreDefaults();
    return false;
  });
}

// Only records where the values live; loading and saving do nothing until this has been called.
void TConsoleMenu::UseRegistry(const std::string& Root, const std::string& Path) {
  FRootKey = Root;
  FRegistryPath = Path;
  FUseRegistry = true;
}

void TConsoleMenu::LoadFromRegistry() {
  if (!FUseRegistry)
    return;
  TRegistry Registry(FRootKey);
  // When the form's key is absent, nothing is loaded and the defaults stay.
  if (!Registry.KeyExists(FRegistryPath))
    return;
  for (TCMenuCategory* Category = FFirstCategory; Category != nullptr;
       Category = Category->NextCategory()) {
    // Each category has a subkey named by its caption, and a missing subkey is skipped.
    if (!Registry.OpenKeyReadOnly(FRegistryPath + "\\" + Category->Caption()))
      continue;
    for (TCMenuSetting* S = Category->FirstSetting(); S != nullptr; S = S->NextSetting())
      if (Registry.ValueExists(S->Caption()))
        S->LoadFrom(Registry);
    Registry.CloseKey();
  }
}

void TConsoleMenu::SaveToRegistry() {
  if (!FUseRegistry)
    return;
  TRegistry Registry(FRootKey);
  for (TCMenuCategory* Category = FFirstCategory; Category != nullptr;
       Category = Category->NextCategory()) {
    const std::string Key = FRegistryPath + "\\" + Category->Caption();
    // OpenKey with true creates a missing key; a failure raises with the system's error text and
    // code.
    if (!Registry.OpenKey(Key, true)) {
      const int Err = Registry.LastError();
      throw ERegistryException("Cannot create the key " + Key + " in " + Registry.RootDirectory() +
                                   ": " + SysErrorMessage(Err),
                               Err);
    }
    for (TCMenuSetting* S = Category->FirstSetting(); S != nullptr; S = S->NextSetting())
      S->SaveTo(Registry);
    Registry.CloseKey();
  }
}

void TConsoleMenu::RestoreDefaults() {
  // Walks the display list from the first setting, skipping categories, and stops at the first
  // item that is neither, which is a button.
  TCMenuBaseItem* Item = FFirstCategory != nullptr ? FFirstCategory->FirstSetting() : nullptr;
  for (; Item != nullptr; Item = Item->Next()) {
    if (dynamic_cast<TCMenuCategory*>(Item) != nullptr)
      continue;
    auto* Setting = dynamic_cast<TCMenuSetting*>(Item);
    if (Setting == nullptr)
      break;
    Setting->ResetToDefault();
    // Each setting is redrawn at once, so an open form shows the defaults.
    Setting->Draw();
  }
}

void TConsoleMenu::RestoreMenuWindow() {
  FConsole->SetWindow(3, 1, FConsole->BufferWidth() - 4, FConsole->BufferHeight() - 1);
}

void TConsoleMenu::DrawFrom(TCMenuBaseItem* Item) {
  for (; Item != nullptr; Item = Item->Next())
    Item->Draw();
}

// Binds the console, lays out and draws the form, and selects the first setting (or the first
// button when there is no setting), then loops on keys.
void TConsoleMenu::Execute(TConsole& Console) {
  FConsole = &Console;
  Console.LoadScreenInfo();
  Console.SetTitle(FTitle);
  // The caller's colours are saved here and restored after the loop.
  FSavedForeground = Console.Foreground();
  FSavedBackground = Console.Background();
  LayOut(Console);
  FSelected = nullptr;
  FDone = false;
  DrawFrom(FFirstCategory);
  Console.MoveCursor(1, 1);
  if (FFirstCategory != nullptr && FFirstCategory->FirstSetting() != nullptr)
    SelectItem(FFirstCategory->FirstSetting());
  else
    SelectItem(FFirstButton);
  for (;;) {
    int Key = Console.ReadKeyCode();
    // A 0 code announces an extended key, whose real code is the next one read.
    if (Key == 0) {
      Key = Console.ReadKeyCode();
      HandleExtendedKey(Key);
    } else {
      HandleCharacterKey(Key);
    }
    // The loop ends on Esc or when a button's handler set FDone.
    if (Key == kcEscape || FDone)
      break;
  }
  Console.SetWindow(0, 0, 0, 0);
  Console.SetForeground(FSavedForeground);
  Console.SetBackground(FSavedBackground);
  Console.ClearWindow();
  // Clearing the console pointer makes later Draw calls do nothing outside Execute.
  FSelected = nullptr;
  FConsole = nullptr;
}

void TConsoleMenu::LayOut(TConsole& Console) {
  FWidth = Console.ScreenWidth();
  FHeight = Console.ScreenHeight();
  // The value column is what remains after the label column and 5 margin columns: a screen 80 wide
  // with label 30 gives 45, and never less than 1.
  FValueWidth = std::max(FWidth - FLabelWidth - 5, 1);
  // The buffer holds the whole form: one row per category line and setting, one per button, plus
  // 4.
  Console.EnsureBufferSize(FLabelWidth + FValueWidth + 5, FRowCount + FButtonCount + 4);
  // The window is shrunk to the form when the screen is larger.
  FHeight = std::min(FHeight, FRowCount + FButtonCount + 4);
  FWidth = std::min(FWidth, FLabelWidth + FValueWidth + 5);
  Console.EnsureWindowSize(FWidth, FHeight);
  Console.SetBackground(MenuBackground);
  Console.SetWindow(0, 0, 0, 0);
  Console.ClearWindow();
  RestoreMenuWindow();
}

void TConsoleMenu::HandleExtendedKey(int Key) {
  // The selected item has the key first; the ones it leaves move the selection.
  if (FSelected == nullptr || FSelected->HandleKey(Key, true))
    return;
  // PageUp and PageDown jump to the first setting and to the last button.
  switch (Key) {
    case kcUp:
      SelectPrevious();
      break;
    case kcPageUp:
      SelectFirst();
      break;
    case kcDown:
      SelectNext();
      break;
    case kcPageDown:
      SelectLastButton();
      break;
    default:
      break;
  }
}

void TConsoleMenu::HandleCharacterKey(int Key) {
  // Tab goes to the item first; settings, buttons and categories all decline it, so the selection
  // moves to the next item.
  if (Key == kcTab) {
    if (FSelected != nullptr && !FSelected->HandleKey(kcTab, false))
      SelectNext();
  } else if (Key == kcCtrlC || Key == kcBackspace || Key == kcEnter || Key == kcCtrlV ||
             (Key >= 32 && Key <= 254)) {
    // Only these editing keys and characters 32 to 254 reach the item; other codes are ignored.
    if (FSelected != nullptr)
      FSelected->HandleKey(Key, false);
  }
}

void TConsoleMenu::SelectItem(TCMenuBaseItem* Item) {
  // Does nothing for nullptr or for the item already selected.
  if (Item == nullptr || Item == FSelected)
    return;
  TConsole& C = *FConsole;
  // Scroll the item into the console's view.
  const int Row = Item->Row();
  // Moves the console's cursor two rows above the item, or two rows below it near the screen's
  // end, so the console scrolls the item into view.
  if (Row < C.ScreenHeight() - 3)
    C.MoveCursor(C.CursorColumn(), Row - 2);
  else
    C.MoveCursor(C.CursorColumn(), Row + 2);
  if (FSelected != nullptr) {
    // A setting with an invalid edit refuses to be left, and the selection stays.
    if (!FSelected->Leave())
      return;
    TCMenuBaseItem* Old = FSelected;
    // FSelected is cleared before the old item redraws, so the old item draws itself unselected.
    FSelected = nullptr;
    Old->Draw();
  }
  C.MoveCursor(1, Row);
  // Settings get a " >" marker in their caption's indent.
  if (dynamic_cast<TCMenuSetting*>(Item) != nullptr)
    C.WriteText(" >");
  // FSelected is set before Enter and Draw because a setting's Draw checks whether it is selected.
  FSelected = Item;
  Item->Enter();
  Item->Draw();
}

void TConsoleMenu::SelectNext() {
  if (FSelected == nullptr)
    return;
  TCMenuBaseItem* Item = FSelected->Next();
  // Moving down onto a category lands on its first setting instead, because categories are not
  // selected.
  if (auto* Category = dynamic_cast<TCMenuCategory*>(Item))
    Item = Category->FirstSetting();
  if (Item != nullptr)
    SelectItem(Item);
}

void TConsoleMenu::SelectPrevious() {
  if (FSelected == nullptr)
    return;
  TCMenuBaseItem* Item = FSelected->Prev();
  // Going up from the first category's first setting stays put.
  if (Item == nullptr || Item == FFirstCategory)
    return;
  // A category in between is skipped, so the selection lands on the last setting of the previous
  // category.
  if (dynamic_cast<TCMenuCategory*>(Item) != nullptr)
    Item = Item->Prev();
  if (Item != nullptr)
    SelectItem(Item);
}

void TConsoleMenu::SelectFirst() {
  if (FFirstCategory != nullptr)
    SelectItem(FFirstCategory->FirstSetting());
}

void TConsoleMenu::SelectLastButton() {
  SelectItem(FLastButton);
}

}  // namespace pelmar
