// Interactive prompts on the controlling terminal: text input, hidden password, yes/no, select.
//
// They read and draw on /dev/tty, never on standard input or output, so they work when output is
// piped and a password never lands in a pipe. Each prompt puts the terminal in raw mode for its own
// duration and restores it on every exit path. End of input, a closed terminal, Ctrl+C and Esc end
// the prompt with an error ("cancelled", "end of input", "no terminal: ...") instead of looping.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "libs/base/secret_string.h"

namespace term {

base::Result<std::string> input(std::string_view label, std::string_view placeholder = {});
// Shows "▪" for every character typed.
base::Result<base::SecretString> password(std::string_view label);
base::Result<bool> confirm(std::string_view label, bool default_yes = false);
base::Result<std::size_t> select(std::string_view label, std::span<const std::string> options,
                                 std::size_t initial = 0);
// A choice whose items each carry a hint, shown dim beside the highlighted item.
struct SelectItem {
  std::string label;
  std::string hint;
};
base::Result<std::size_t> select(std::string_view label, std::span<const SelectItem> items, std::size_t initial = 0);

// The colours of the bar beside a prompt and of its state symbol, per state (SGR parameter texts
// such as "36" or "2;36"). Everything else about the drawing is fixed.
struct PromptTheme {
  enum State { Active, Submitted, Cancelled, Error, kStates };
  std::string bar[kStates];
  std::string symbol[kStates];
};
// Installed once at start-up; prompts read it when they draw.
void set_theme(const PromptTheme& theme);
// The program's theme: cyan while active, dim cyan with a green symbol once submitted, dim red
// when cancelled, red on error.
PromptTheme tallowmar_theme();

// A plain line read with echo off: writes `prompt` to the terminal, reads until Enter.
base::Result<base::SecretString> read_hidden_line(std::string_view prompt);

}  // namespace term
