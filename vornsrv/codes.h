// The server's names for the result codes of tovellib/result_codes.h: the
// file-system outcomes by their own names, the refusals as refusal::k...
#pragma once

#include "tovellib/result_codes.h"

namespace vornsrv {

using Code = tovel::ResultCode;

using tovel::result::kEEXIST;
using tovel::result::kEIO;
using tovel::result::kEISDIR;
using tovel::result::kENAMETOOLONG;
using tovel::result::kENOATTR;
using tovel::result::kENOENT;
using tovel::result::kENOTDIR;
using tovel::result::kENOTEMPTY;
using tovel::result::kEPERM;
using tovel::result::kOk;

namespace refusal = tovel::refusal;
using tovel::refusal::IsRefusal;

}  // namespace vornsrv
