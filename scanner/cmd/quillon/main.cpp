/*
 * Passes the command line to RunMain and returns its exit code.
 */
#include "scanner/cmd/quillon/app.h"

int main(int argc, char** argv) { return quillon::cmd::RunMain(argc, argv); }
