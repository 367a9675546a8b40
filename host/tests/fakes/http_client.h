// An HttpClient for unit tests: records every request and answers with a reply set beforehand.
#pragma once

#include <mutex>
#include <vector>

#include "platform/http_client.h"

namespace quorvane::test_support {

class FakeHttpClient : public HttpClient {
 public:
  explicit FakeHttpClient(HttpReply reply = {HttpReply::Outcome::Complete, 200,
                                             R"({"code":200,"msg":"ok","data":null})"})
      : reply_(std::move(reply)) {}

  HttpReply post_json(const HttpRequest& request) const override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    return reply_;
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  const HttpReply reply_;
  mutable std::mutex mutex_;
  mutable std::vector<HttpRequest> requests_;
};

}  // namespace quorvane::test_support
