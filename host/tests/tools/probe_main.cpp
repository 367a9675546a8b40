// The receiver around the probe page: the page's console goes to standard output,
// QV_PROBE_FAIL names a start-up step to fail ("http-client", "config-thread", "config"), and
// QV_PROBE_PAGE an address to load in place of the probe page (a foreign page, to show what it
// cannot reach).
#include <cstdlib>

#include "start.h"

int main(int argc, char** argv) {
  quorvane::StartOptions options;
  options.console_to_stdout = true;
  if (const char* step = std::getenv("QV_PROBE_FAIL")) options.fail_step = step;
  if (const char* page = std::getenv("QV_PROBE_PAGE")) options.first_page = page;
  return quorvane::run_receiver(argc, argv, options);
}
