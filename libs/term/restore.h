// The terminal is always given back: one process-wide record of the mode to restore.
//
// Whoever switches a terminal to raw mode or to the alternate screen (a prompt, the dashboard)
// arms the record with the settings it saved; the normal path disarms it after restoring. While
// it is armed, a crash (std::terminate, SIGSEGV, SIGABRT, SIGBUS, SIGFPE) or a fatal signal
// (SIGTERM, SIGHUP, SIGINT before anyone else handles it) first puts the terminal back, then the
// signal takes its default action. The restore path uses only tcsetattr and write, so it is safe
// inside a signal handler.
#pragma once

#include <termios.h>

namespace term {

// Installs the signal handlers and the terminate handler once; later calls do nothing. Signals
// whose handler is already set by someone else are left to that handler.
void install_crash_restore();

// Records `saved` as the mode of `fd` to restore; replaces an earlier record.
void restore_arm(int fd, const termios& saved);
// Marks the alternate screen as entered or left, so a restore leaves it too.
void restore_set_alt_screen(bool on);
// Forgets the record without touching the terminal (the owner restored it itself).
void restore_disarm();
// Restores now if armed, then disarms. Async-signal-safe.
void restore_now() noexcept;
bool restore_armed() noexcept;

}  // namespace term
