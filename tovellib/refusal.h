// The refusal codes (tovel::refusal) live in the one table of result codes;
// this header stays for the files that name only refusals.
#pragma once

#include "tovellib/result_codes.h"  // IWYU pragma: export
