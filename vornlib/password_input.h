// Reading a password (or passphrase) typed at the terminal without echo, as
// every program of the system asks for one.
#pragma once

#include <string>

#include "tovellib/error.h"

namespace vorn {

// Reads one password line from the terminal on standard input with echo off
// (line mode, signal keys and CR-to-NL mapping on). Backspace (0x7f, 0x08)
// drops the last byte, a newline ends, a carriage return is dropped, an end of
// input after at least one byte ends. The terminal's settings are restored on
// every way out, also when a signal ends the process during the prompt.
// Errors: standard input is not a terminal; end of input before any byte.
// The prompt is printed once echo is off.
tovel::Result<std::string> readRawPassword(const char* prompt);

// The same byte loop over any descriptor (no terminal handling), for tests.
tovel::Result<std::string> readPasswordBytes(int fd);

}  // namespace vorn
