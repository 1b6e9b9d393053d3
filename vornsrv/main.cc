// vornsrv: the server of the vorn protocol. See "vornsrv --help".
#include "vornsrv/cli.h"

int main(int argc, char** argv) { return vornsrv::RunCli(argc, argv); }
