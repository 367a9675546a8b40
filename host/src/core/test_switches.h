// The test switches: command-line switches that let a script press a slide key or switch
// the login item without the page, and read the outcome from a file in the temporary
// directory. The first stage of setup.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/app.h"

namespace quorvane {

inline constexpr char kSendKeyResultFile[] = "vantrelix-sendkey.txt";
inline constexpr char kAutostartResultFile[] = "vantrelix-autostart.txt";

using Wait = std::function<void(std::chrono::milliseconds)>;

// Acts on at most one switch of app.args, writes its result file and requests the exit with
// status 0; true when a switch acted, false (having done nothing) when none is present.
// A key switch waits 800 ms before the key, through `wait` (a blocking sleep by default).
bool run_test_switches(App& app);
bool run_test_switches_with_wait(App& app, const Wait& wait);

// $TMPDIR when set and not empty, else "/tmp".
std::string result_directory();

}  // namespace quorvane
