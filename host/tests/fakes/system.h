// A system whose utilities, files, host name and environment are whatever the test says,
// and which records what it was asked to run and start.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.h"

namespace quorvane::fakes {

class FakeSystem : public SystemServices {
 public:
  // A utility's standard output when it succeeds; absent means it could not be started or
  // failed, which the interface does not tell apart.
  std::map<std::vector<std::string>, std::string> utilities;
  std::map<std::string, std::string> files;
  std::optional<std::string> host;
  std::map<std::string, std::string> environment;
  bool can_start = true;

  std::vector<std::vector<std::string>> ran;
  std::vector<std::vector<std::string>> started;

  std::optional<std::string> run_utility(const std::vector<std::string>& argv) override {
    ran.push_back(argv);
    return find(utilities, argv);
  }
  std::optional<std::string> read_file(const std::string& path) override { return find(files, path); }
  std::optional<std::string> host_name() override { return host; }
  std::optional<std::string> env(const std::string& name) override { return find(environment, name); }
  bool start(const std::vector<std::string>& argv) override {
    started.push_back(argv);
    return can_start;
  }

 private:
  template <class Map, class Key>
  static std::optional<std::string> find(const Map& map, const Key& key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace quorvane::fakes
