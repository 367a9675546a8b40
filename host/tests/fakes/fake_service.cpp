#include "fakes/fake_service.h"

#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorvane::test_support {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t append_to(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

Result<std::unique_ptr<FakeService>> FakeService::start(const std::string& script) {
  char dir_template[] = "/tmp/qv-fake-service-XXXXXX";
  if (!mkdtemp(dir_template)) return fail("mkdtemp failed");
  const std::string dir = dir_template;
  const std::string ports = dir + "/ports.json";
  const std::string ca_dir = dir + "/ca";

  const pid_t pid = fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    const std::string log = dir + "/service.log";
    if (!freopen(log.c_str(), "w", stdout)) _exit(126);
    execlp("python3", "python3", script.c_str(), "--ca-dir", ca_dir.c_str(), "--port-file",
           ports.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::unique_ptr<FakeService> service(new FakeService(pid, dir));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(ports)) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      service->pid_ = 0;
      return fail("the fake service ended early; see " + dir + "/service.log");
    }
    if (std::chrono::steady_clock::now() > deadline) return fail("the fake service did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Json info = Json::parse(read_file(ports));
  service->base_ = info.at("base").get<std::string>();
  service->control_port_ = info.at("control_port").get<int>();
  return service;
}

FakeService::~FakeService() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string FakeService::ca_pem() const { return read_file(ca_file()); }

Json FakeService::get(const std::string& path) const { return control("GET", path, ""); }

Json FakeService::post(const std::string& path, const Json& body) const {
  return control("POST", path, body.dump());
}

Json FakeService::control(const std::string& method, const std::string& path,
                          const std::string& body) const {
  CURL* h = curl_easy_init();
  if (!h) return nullptr;
  const std::string url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
  std::string reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_to);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  const CURLcode code = curl_easy_perform(h);
  curl_easy_cleanup(h);
  if (code != CURLE_OK) return nullptr;
  return Json::parse(reply, nullptr, false);
}

}  // namespace quorvane::test_support
