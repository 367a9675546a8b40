// The one HTTP client of the process: POSTs a JSON body over HTTPS and tells the caller how the
// exchange ended. Made once at start-up and shared by every thread that talks to the service.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorvane {

struct HttpRequest {
  std::string url;
  std::string body;          // sent as is, with content-type application/json
  std::string bearer_token;  // empty: no authorization header at all
};

struct HttpReply {
  enum class Outcome {
    NoReply,      // no status line and headers: bad URL or header, DNS, connect, proxy, TLS,
                  // time limit, or the connection closed before the head
    ErrorStatus,  // status 400 to 599; the body was not read
    BrokenBody,   // the head came, but reading the body failed, hit the time limit or passed
                  // the size limit
    Complete,     // any other status, with the whole body
  };
  Outcome outcome = Outcome::NoReply;
  int status = 0;    // with ErrorStatus and Complete
  std::string body;  // with Complete
};

// Thread-safe: any number of threads may post at once through one client.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpReply post_json(const HttpRequest& request) const = 0;
};

struct HttpClientOptions {
  std::string roots_pem;  // PEM text of the only trusted roots; the system store is never used
  std::chrono::milliseconds time_limit{20000};  // whole exchange, body included
  // A longer reply body is not read on: the call ends as BrokenBody. Far above any reply of the
  // service, which are a few kilobytes.
  std::size_t body_limit = 1024 * 1024;
};

// The proxy taken from the environment: HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy (the first
// one set and not empty), with the exceptions of NO_PROXY, else no_proxy. Empty: none.
struct ProxySettings {
  std::string proxy;
  std::string no_proxy;
};
ProxySettings proxy_from_environment();

// The public roots built into the program (plus the build's extra test root, if any).
std::string_view compiled_in_roots();

// Makes the client, with the proxy of the environment at this moment. The first call also sets up the HTTP library for the whole process, so call
// it before any other thread runs. The failure text is the client's own error.
Result<std::shared_ptr<HttpClient>> make_http_client(const HttpClientOptions& options);

}  // namespace quorvane
