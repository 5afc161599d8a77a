// Framed output for one-shot subcommands and the start banner.
//
// One exchange with the operator reads top to bottom: a title (black on cyan), log lines at four
// levels, spinners, note boxes and a closing line, joined by a left rail:
//
//   ┌   tallowmar-agent init
//   │
//   ◆  Created /home/op/.tallowmar/config.toml
//   │
//   └  Edit the file to set your preferred defaults
//
// Output goes to standard output. Colours are used only on a terminal and never when NO_COLOR is
// set. A failed write (a closed pipe, a full disk) is ignored: what the agent reports never
// depends on whether the operator's terminal is still there.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace term {

// Text styles for parts of a line; empty strings when colour is off.
struct Style {
  static std::string cyan(std::string_view s);
  static std::string green(std::string_view s);
  static std::string red(std::string_view s);
  static std::string yellow(std::string_view s);
  static std::string bold(std::string_view s);
  static std::string dim(std::string_view s);
};

void intro(std::string_view title);
void info(std::string_view message);
void success(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);
// A box with a title around `text` (lines separated by '\n').
void note(std::string_view text, std::string_view title);
// Clears the screen and puts the cursor home; with `scrollback` the terminal's history goes too
// (after a secret was shown). Only on a terminal.
void clear_screen(bool scrollback = false);
// The closing line; an empty message gives a bare rail end.
void outro(std::string_view message);

// A line that shows work in progress and is replaced by its outcome. On a terminal it animates
// until stop(); elsewhere only the final line is written.
class Spinner {
 public:
  explicit Spinner(std::string_view message);
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;
  ~Spinner();
  void stop(std::string_view final_message);

 private:
  struct Impl;
  Impl* impl_;
};

// For tests: write to `out` instead of stdout and force colour on or off.
void set_output_for_testing(std::FILE* out, bool colour);

}  // namespace term
