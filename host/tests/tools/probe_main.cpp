// The receiver around the probe page: the page's console goes to standard output, and
// QV_PROBE_FAIL names a start-up step to fail ("http-client", "config-thread", "config").
#include <cstdlib>

#include "start.h"

int main(int argc, char** argv) {
  quorvane::StartOptions options;
  options.console_to_stdout = true;
  if (const char* step = std::getenv("QV_PROBE_FAIL")) options.fail_step = step;
  return quorvane::run_receiver(argc, argv, options);
}
