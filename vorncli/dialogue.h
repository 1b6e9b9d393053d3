// The terminal dialogue of the main flow: enrolment on the first run, the
// password on later runs (the password is read by vornlib/password_input).
#pragma once

#include <string>
#include <string_view>

#include "tovellib/error.h"
#include "vornlib/password_input.h"

namespace vorncli {

using vorn::readPasswordBytes;
using vorn::readRawPassword;

// Reads one line from standard input (unbuffered, so nothing after it is
// taken) and returns its first blank-delimited word; empty on an empty line,
// end of input or a read error.
std::string readCodeWord();

// Writes text to standard output at once (flushed): a prompt must show before
// the program waits for input, a banner before the volume blocks.
void printText(std::string_view text);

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
