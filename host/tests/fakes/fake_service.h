// Runs tools/fake-service/fake_service.py as a child process for a test: HTTPS on 127.0.0.1 with a
// fresh test CA, and its control interface (see the tool's README) reached over plain HTTP.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace quorvane::test_support {

class FakeService {
 public:
  // Starts the service in a new temporary folder and waits until it listens.
  static Result<std::unique_ptr<FakeService>> start(const std::string& script);
  ~FakeService();  // ends the process and removes the folder

  const std::string& base() const { return base_; }  // "https://127.0.0.1:PORT"
  std::string ca_file() const { return dir_ + "/ca/ca.pem"; }
  std::string ca_pem() const;

  // The control interface: GET /log, /stats, /state; POST /reset, /fault, /confirm, /session,
  // /commands. Answers null when the control call fails.
  Json get(const std::string& path) const;
  Json post(const std::string& path, const Json& body) const;

  void reset() const { post("/reset", Json::object()); }
  void fault(const Json& spec) const { post("/fault", spec); }
  int stat(const std::string& name) const { return get("/stats").value(name, -1); }

 private:
  FakeService(pid_t pid, std::string dir) : pid_(pid), dir_(std::move(dir)) {}
  Json control(const std::string& method, const std::string& path, const std::string& body) const;

  pid_t pid_;
  std::string dir_;
  std::string base_;
  int control_port_ = 0;
};

}  // namespace quorvane::test_support
