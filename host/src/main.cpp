/*
 * Runs the receiver on the command line and returns its exit status.
 */
#include "start.h"

int main(int argc, char** argv) { return quorvane::run_receiver(argc, argv, {}); }
