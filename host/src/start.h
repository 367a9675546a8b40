// Start-up of the receiver: the order in which the process is assembled and run.
#pragma once

#include <string>

namespace quorvane {

// Settings that only test builds change: the product always starts with the defaults.
struct StartOptions {
  bool console_to_stdout = false;  // the page's console on standard output
  std::string fail_step;           // "http-client", "config-thread", "config" or "tray": fail that step
  std::string first_page;          // an address the window loads in place of the page
};

// Runs the receiver; answers the process's exit status (it does not return while it runs).
int run_receiver(int argc, char** argv, const StartOptions& options);

}  // namespace quorvane
