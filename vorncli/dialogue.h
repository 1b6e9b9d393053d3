// The terminal dialogue of the main flow: enrolment on the first run, the
// password on later runs, and reading a password without echo.
#pragma once

#include <string>

#include "tovellib/error.h"

namespace vorncli {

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

// Reads one line from standard input (unbuffered, so nothing after it is
// taken) and returns its first blank-delimited word; empty on an empty line,
// end of input or a read error.
std::string readCodeWord();

// What the dialogue settled.
struct DialogueResult {
  bool proceed = false;  // false: end the main flow (status 0)
  std::string code;      // enrolment code, empty on later runs
  std::string password;  // the password as typed
};

// First run: the texts, the code and the password twice.
DialogueResult firstRunDialogue(const std::string& keyPath);
// Later run: the password once (the caller checks it against the key file).
DialogueResult unlockDialogue();

}  // namespace vorncli
