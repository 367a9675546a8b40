// The HTTP client on libcurl with OpenSSL.
//
// libcurl does not support one connection cache shared by threads that run at the same time, so
// the client keeps a pool of easy handles instead: a call takes an idle handle (or makes one),
// uses it alone, and puts it back. Each handle keeps its own open connection, which the next
// call that takes it reuses unless anything arrived on it in between, so the number of
// connections never exceeds the number of calls that ran at once.
#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "platform/http_client.h"

namespace quorvane {
namespace {

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

// What the callbacks learn during one exchange.
struct Exchange {
  std::size_t body_limit = 0;
  int status = 0;
  bool head_done = false;
  std::string body;
};

bool is_error_status(int status) { return status >= 400 && status <= 599; }

// Called for each line of each head (status line and the blank line included; interim 1xx heads
// come first, a proxy's CONNECT head is suppressed). Returning less than the line aborts.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (exchange.head_done) return line.size();  // trailers
  if (line.starts_with("HTTP/")) {
    const auto code = line.substr(line.find(' ') + 1, 3);
    exchange.status = 0;
    std::from_chars(code.data(), code.data() + code.size(), exchange.status);
  } else if ((line == "\r\n" || line == "\n") && exchange.status >= 200) {
    exchange.head_done = true;
    if (is_error_status(exchange.status)) return 0;  // such a body is never read
  }
  return line.size();
}

// A body longer than the limit is given up on at once (returning less than the piece aborts):
// it would only cost memory and time on the way to being refused.
size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (n > exchange.body_limit - exchange.body.size()) return 0;
  exchange.body.append(data, n);
  return n;
}

// The request body, handed to libcurl piece by piece. It cannot be rewound: libcurl would
// otherwise send the request again by itself when a kept-alive connection closes before the
// reply, and a call is sent at most once (the page decides when to try again).
struct Upload {
  std::string_view body;
  std::size_t offset = 0;
};

size_t on_upload_data(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->body.size() - upload->offset);
  std::memcpy(buffer, upload->body.data() + upload->offset, n);
  upload->offset += n;
  return n;
}

int refuse_rewind(void*, curl_off_t, int) { return CURL_SEEKFUNC_FAIL; }

// Whether the connection that the handle keeps for its next call got anything between calls:
// bytes (a reply nobody asked for, a server's 408 before it hangs up) or the end of the stream.
// libcurl's own check of a kept TLS connection takes waiting bytes for a sign of life and would
// read them as the next call's reply. The client talks to one service, so a handle keeps at most
// one connection: the one it used last.
bool connection_stirred(CURL* handle) {
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) return true;
  if (socket == CURL_SOCKET_BAD) return false;  // none kept
  pollfd waiting{socket, POLLIN, 0};
  return ::poll(&waiting, 1, 0) != 0;
}

// A header value may hold any byte but the control characters other than tab.
bool fits_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

HeaderList request_headers(const std::string& token) {
  // Accept is curl's own default too; the empty Expect keeps curl from waiting for a 100.
  std::vector<std::string> lines = {"Accept: */*", "Content-Type: application/json", "Expect:"};
  if (!token.empty()) lines.push_back("Authorization: Bearer " + token);
  HeaderList list;
  for (const auto& line : lines) {
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (!longer) return nullptr;
    list.release();
    list.reset(longer);
  }
  return list;
}

HttpReply reply_of(CURLcode code, Exchange exchange) {
  using Outcome = HttpReply::Outcome;
  if (!exchange.head_done) return {Outcome::NoReply, 0, {}};
  if (is_error_status(exchange.status)) return {Outcome::ErrorStatus, exchange.status, {}};
  if (code != CURLE_OK) return {Outcome::BrokenBody, exchange.status, {}};
  return {Outcome::Complete, exchange.status, std::move(exchange.body)};
}

int count_certificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  int count = 0;
  for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
    if (sk_X509_INFO_value(infos, i)->x509) ++count;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  BIO_free(bio);
  return count;
}

std::string first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

Status init_library_once() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return fail(std::string("curl_global_init: ") + curl_easy_strerror(code));
  return Ok{};
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(HttpClientOptions options, ProxySettings proxy)
      : options_(std::move(options)), proxy_(std::move(proxy)) {}

  // Makes the first handle, so that a setting libcurl refuses shows up now, not at a call.
  Status prepare() {
    auto handle = new_handle();
    if (!handle.ok()) return fail(handle.error());
    idle_.push_back(std::move(handle).value());
    return Ok{};
  }

  HttpReply post_json(const HttpRequest& request) const override {
    if (!fits_header_value(request.bearer_token)) return {};
    Easy easy = take_handle();
    HeaderList headers = request_headers(request.bearer_token);
    if (!easy || !headers) return {};
    Exchange exchange;
    exchange.body_limit = options_.body_limit;
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    Upload upload{request.body};
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    const CURLcode code = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
    give_back(std::move(easy));
    return reply_of(code, std::move(exchange));
  }

 private:
  Result<Easy> new_handle() const {
    Easy easy(curl_easy_init());
    if (!easy) return fail("curl_easy_init failed");
    CURL* h = easy.get();
    curl_blob roots{const_cast<char*>(options_.roots_pem.data()), options_.roots_pem.size(),
                    CURL_BLOB_NOCOPY};
    for (CURLcode code : {
             curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
             curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"),
             curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}),
             curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L),
             curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(options_.time_limit.count())),
             curl_easy_setopt(h, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2}),
             curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L),
             curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L),
             curl_easy_setopt(h, CURLOPT_CAINFO, nullptr),
             curl_easy_setopt(h, CURLOPT_CAPATH, nullptr),
             curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots),
             curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr),
             curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr),
             curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &roots),
             curl_easy_setopt(h, CURLOPT_PROXY, proxy_.proxy.c_str()),  // "": no proxy
             curl_easy_setopt(h, CURLOPT_NOPROXY, proxy_.no_proxy.c_str()),
             curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
             curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line),
             curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_data),
             curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload_data),
             curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, refuse_rewind),
         }) {
      if (code != CURLE_OK) return fail(std::string("curl_easy_setopt: ") + curl_easy_strerror(code));
    }
    return easy;
  }

  // An idle handle whose kept connection is quiet, or a new one. A handle whose connection has
  // bytes waiting or was closed by the other end is dropped with its connection.
  Easy take_handle() const {
    while (Easy easy = take_idle()) {
      if (!connection_stirred(easy.get())) return easy;
    }
    auto made = new_handle();
    return made.ok() ? std::move(made).value() : nullptr;
  }

  Easy take_idle() const {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    Easy easy = std::move(idle_.back());
    idle_.pop_back();
    return easy;
  }

  void give_back(Easy easy) const {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(easy));
  }

  const HttpClientOptions options_;
  const ProxySettings proxy_;
  mutable std::mutex mutex_;
  mutable std::vector<Easy> idle_;  // most recently used last
};

}  // namespace

ProxySettings proxy_from_environment() {
  // libcurl alone would prefer the lower-case names; the upper-case ones come first here.
  return {first_set({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}),
          first_set({"NO_PROXY", "no_proxy"})};
}

Result<std::shared_ptr<HttpClient>> make_http_client(const HttpClientOptions& options) {
  if (auto init = init_library_once(); !init.ok()) return fail(init.error());
  if (count_certificates(options.roots_pem) == 0) return fail("no trusted root certificates");
  auto client = std::make_shared<CurlHttpClient>(options, proxy_from_environment());
  if (auto ready = client->prepare(); !ready.ok()) return fail(ready.error());
  return std::shared_ptr<HttpClient>(std::move(client));
}

}  // namespace quorvane
