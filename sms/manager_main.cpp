/*
 * Hands the arguments to the daemon and exits with its result.
 */
#include "sms/manager.h"

int main(int argc, char** argv) { return tarn_sms_manager_main(argc, argv); }
