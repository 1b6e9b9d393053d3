// vornsrv: the server of the vorn protocol. See "vornsrv --help".
#include "tovellib/heap_tuning.h"
#include "vornsrv/cli.h"

int main(int argc, char** argv) {
  tovel::TuneHeapForLargeBuffers();
  return vornsrv::RunCli(argc, argv);
}
