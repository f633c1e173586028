/*
 * Hands the command line to BatchCliMain and exits with its result.
 */
#include "app/batch/BatchCli.h"

int main(int argc, char** argv) { return BatchCliMain(argc, argv); }
