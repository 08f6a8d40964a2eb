/*
 * Hands the arguments to tarn_modem_main and exits with its result.
 */
#include "cli/cli.h"

int main(int argc, char** argv) { return tarn_modem_main(argc, argv); }
