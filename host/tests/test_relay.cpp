// The relay and its HTTP client, against the fake service over real TLS on 127.0.0.1.
#include "core/relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/worker_pool.h"
#include "fakes/fake_service.h"
#include "fakes/http_client.h"
#include "hang_limit.h"
#include "json_escapes.h"
#include "scoped_env.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using test_support::FakeService;

const std::string kUnsupported = "不支持的客户端请求";
const std::string kCannotConnect = "NETWORK:无法连接服务器，正在重试…";
const std::string kUnavailable = "NETWORK:服务器暂时不可用，正在重试…";
const std::string kInvalid = "NETWORK:服务器响应无效，正在重试…";

class RelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = FakeService::start(QV_FAKE_SERVICE);
    ASSERT_TRUE(started.ok()) << started.error();
    service_ = std::move(started).value();
  }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(service_) << "the fake service did not start";
    fake().reset();
    client_ = make_client(5s);
  }

  static const FakeService& fake() { return *service_; }

  // A client that trusts only the fake service's test CA.
  static std::shared_ptr<HttpClient> make_client(std::chrono::milliseconds limit) {
    auto made = make_http_client({fake().ca_pem(), limit});
    EXPECT_TRUE(made.ok()) << made.error();
    return made.ok() ? made.value() : nullptr;
  }

  Result<Json> call(std::string_view path, const Json& body = Json::object(),
                    std::string_view token = "") const {
    return api(*client_, fake().base(), path, body, token);
  }

  static std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    return text;
  }

  // The value of a header of a logged request, by its name in lower case; null when absent.
  static Json header(const Json& request, const std::string& name) {
    for (const auto& pair : request["headers"]) {
      if (lower(pair[0]) == name) return pair[1];
    }
    return nullptr;
  }

  static inline std::unique_ptr<FakeService> service_;
  std::shared_ptr<HttpClient> client_;
};

void expect_failure(const Result<Json>& result, const std::string& text, const std::string& what) {
  ASSERT_FALSE(result.ok()) << what << " gave " << result.value().dump();
  EXPECT_EQ(result.error(), text) << what;
}

TEST_F(RelayTest, PathsOutsideTheSixAreRefusedWithoutAConnection) {
  std::vector<std::string> refused = {
      "/auth/logout/", "/Auth/logout", "/auth/qr/poll?x=1", " /command/poll", "/command", "",
      "/device/heartbeat#", "auth/logout", "/auth/qr/create\n", std::string("/auth/logout\0", 13),
      "https://evil.example/auth/logout", "/auth/qr/%70oll", "/device/../auth/logout"};
  // No allowed path is 14 bytes long: every allowed path cut or padded to 14 bytes is refused.
  for (auto path : ALLOWED_PATHS) {
    EXPECT_NE(path.size(), 14u);
    std::string padded(path.substr(0, 14));
    padded.resize(14, '/');
    refused.push_back(padded);
  }
  for (const auto& path : refused) expect_failure(call(path), kUnsupported, "path '" + path + "'");
  EXPECT_EQ(fake().stat("connections"), 0);
}

TEST_F(RelayTest, EachAllowedPathIsPostedToTheBaseFollowedByThePath) {
  for (auto path : ALLOWED_PATHS) {
    auto reply = call(path);
    ASSERT_TRUE(reply.ok()) << path << ": " << reply.error();
    EXPECT_TRUE(reply.value().contains("code")) << reply.value().dump();
  }
  const Json log = fake().get("/log");
  ASSERT_EQ(log.size(), ALLOWED_PATHS.size());
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i]["method"], "POST");
    EXPECT_EQ(log[i]["path"], ALLOWED_PATHS[i]);
  }
}

TEST_F(RelayTest, RequestCarriesCompactSortedBodyAndOnlyTheExpectedHeaders) {
  struct Case {
    std::string token;
    Json body;
    std::string sent_body;
  };
  const Case cases[] = {
      {"", nullptr, "null"},
      {"tok-1", Json::parse(R"({"b":1,"a":{"d":[1,2.5,true,null],"c":"中文"}})"),
       R"({"a":{"c":"中文","d":[1,2.5,true,null]},"b":1})"},
      {"a\tb", Json::array({"x", 0}), R"(["x",0])"},
      {"", "text", R"("text")"},
      // Large enough that libcurl would otherwise ask for "100-continue" first.
      {"", std::string(1100000, 'x'), '"' + std::string(1100000, 'x') + '"'},
  };
  for (const auto& c : cases) {
    fake().reset();
    ASSERT_TRUE(call("/auth/logout", c.body, c.token).ok());
    const Json log = fake().get("/log");
    ASSERT_EQ(log.size(), 1u);
    const Json& request = log[0];
    EXPECT_TRUE(request["body"] == c.sent_body) << request["body"].get<std::string>().substr(0, 80);

    std::set<std::string> names;
    for (const auto& pair : request["headers"]) names.insert(lower(pair[0]));
    std::set<std::string> expected = {"host", "accept", "content-type", "content-length"};
    if (!c.token.empty()) expected.insert("authorization");
    EXPECT_EQ(names, expected) << request["headers"].dump();
    EXPECT_EQ(header(request, "accept"), "*/*");
    EXPECT_EQ(header(request, "content-type"), "application/json");
    if (!c.token.empty()) {
      EXPECT_EQ(header(request, "authorization"), "Bearer " + c.token);
    }
  }
}

TEST_F(RelayTest, TokenWithAControlCharacterSendsNothing) {
  for (std::string token : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                            std::string("\x1f"), std::string("ab\x7f")}) {
    expect_failure(call("/device/heartbeat", Json::object(), token), kCannotConnect, "token");
  }
  EXPECT_EQ(fake().stat("connections"), 0);
}

TEST_F(RelayTest, ReplyIsExactlyOneJsonValueHandedBackUnchanged) {
  struct Case {
    int status;
    std::string body;
    std::optional<Json> value;  // none: fails with `text`
    std::string text;
  };
  const Case cases[] = {
      {200, R"({"code":401,"msg":"登录已失效","data":null})",
       Json::parse(R"({"code":401,"msg":"登录已失效","data":null})"), ""},
      {200, " \r\n\t[1,\"x\"] \n", Json::array({1, "x"}), ""},
      {200, R"("text")", Json("text"), ""},
      {200, "-12.5e1", Json(-125.0), ""},
      {200, "null", Json(nullptr), ""},
      {302, R"({"code":302})", Json::parse(R"({"code":302})"), ""},
      {302, "", std::nullopt, kInvalid},
      {200, "", std::nullopt, kInvalid},
      {200, "<!doctype html><html><body>hi</body></html>", std::nullopt, kInvalid},
      {200, R"({"a":1} x)", std::nullopt, kInvalid},
      {200, R"({"a":1}{"a":2})", std::nullopt, kInvalid},
      {200, std::string("{\"a\":1}\0garbage", 15), std::nullopt, kInvalid},
      {200, std::string("[1] \0", 5), std::nullopt, kInvalid},
      {200, R"("a\u0000b")", Json(std::string("a\0b", 3)), ""},  // an escaped NUL is text
      {200, "\xEF\xBB\xBF{}", std::nullopt, kInvalid},
      {200, "[1,", std::nullopt, kInvalid},
      {400, R"({"code":200,"data":{}})", std::nullopt, kUnavailable},
      {401, R"({"code":200,"data":{}})", std::nullopt, kUnavailable},
      {404, R"({"code":200,"data":{}})", std::nullopt, kUnavailable},
      {500, R"({"code":200,"data":{}})", std::nullopt, kUnavailable},
      {599, "", std::nullopt, kUnavailable},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.status) + " '" + c.body + "'";
    // A followed redirect would show up in the log as a request for /auth/logout.
    fake().fault({{"path", "/device/heartbeat"},
                  {"status", c.status},
                  {"body", c.body},
                  {"headers", {{"Location", fake().base() + "/auth/logout"}}}});
    const auto reply = call("/device/heartbeat");
    if (c.value) {
      ASSERT_TRUE(reply.ok()) << what << ": " << reply.error();
      EXPECT_EQ(reply.value(), *c.value) << what;
    } else {
      expect_failure(reply, c.text, what);
    }
  }
  const Json log = fake().get("/log");
  EXPECT_EQ(log.size(), std::size(cases));
  for (const auto& request : log) EXPECT_EQ(request["path"], "/device/heartbeat");
}

// JSON allows an escape of any UTF-16 code unit, a surrogate that is no pair's half included.
TEST_F(RelayTest, RepliesWithEscapesOfSurrogatesAreRead) {
  for (const auto& c : test_support::surrogate_escape_cases()) {
    fake().fault({{"path", "/device/heartbeat"}, {"body", c.text}});
    const auto reply = call("/device/heartbeat");
    if (!c.value) {
      expect_failure(reply, kInvalid, c.text);
      continue;
    }
    ASSERT_TRUE(reply.ok()) << c.text << ": " << reply.error();
    EXPECT_EQ(reply.value(), *c.value) << c.text;
  }
}

TEST_F(RelayTest, FailuresBeforeTheHeadAreConnectionFailures) {
  fake().fault({{"path", "/auth/qr/create"}, {"delay_head", 10}});
  expect_failure(call("/auth/qr/create"), kCannotConnect, "no head within the limit");

  // A kept-alive connection that closes without a reply fails the call: the request is not
  // sent again behind the caller's back (the service may have acted on it already).
  ASSERT_TRUE(call("/auth/qr/poll").ok());  // leaves a connection to reuse
  fake().fault({{"path", "/auth/qr/poll"}, {"close", true}, {"count", 2}});
  const std::size_t before = fake().get("/log").size();
  expect_failure(call("/auth/qr/poll"), kCannotConnect, "connection closed");
  EXPECT_EQ(fake().get("/log").size(), before + 1);

  for (std::string base : {"ftp://127.0.0.1:1", "not a url", "https://127.0.0.1:1"}) {
    expect_failure(api(*client_, base, "/auth/logout", Json::object(), ""), kCannotConnect, base);
  }
}

TEST_F(RelayTest, FailuresDuringTheBodyAreInvalidReplies) {
  fake().fault({{"path", "/command/poll"}, {"stall_body", 10}});
  expect_failure(call("/command/poll"), kInvalid, "body stalled past the limit");
}

// Waits until the service has noted `key` in the log entry of request `seq` (it does so on its own
// thread, maybe after the client gave up); answers the entry.
Json logged_entry(const FakeService& fake, int seq, const std::string& key) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fake.get("/log")) {
      if (entry["seq"] == seq && entry.contains(key)) return entry;
    }
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

TEST_F(RelayTest, RepliesLongerThanTheLimitAreNotReadAndAreInvalid) {
  const std::size_t limit = HttpClientOptions{}.body_limit;
  constexpr std::size_t kHuge = 200u << 20;
  // A time limit that reading the huge replies whole would not reach.
  auto client = make_client(60s);
  const std::string envelope = R"({"code":200,"msg":"","data":null})";
  struct Case {
    std::size_t length;  // blanks, then the envelope
    bool chunked;
    bool accepted;
  };
  const Case cases[] = {
      {limit, false, true},      {limit, true, true},      {limit + 1, false, false},
      {limit + 1, true, false},  {kHuge, false, false},    {kHuge, true, false},
  };
  int seq = 0;
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.length) + (c.chunked ? " bytes, chunked" : " bytes");
    fake().fault({{"path", "/command/poll"},
                  {"body", envelope},
                  {"pad", c.length - envelope.size()},
                  {"chunked", c.chunked}});
    const auto reply = api(*client, fake().base(), "/command/poll", Json::object(), "");
    ++seq;
    if (c.accepted) {
      ASSERT_TRUE(reply.ok()) << what << ": " << reply.error();
      EXPECT_EQ(reply.value(), Json::parse(envelope)) << what;
      continue;
    }
    expect_failure(reply, kInvalid, what);
    if (c.length < kHuge) continue;
    // The client hung up soon after the limit: the service got out no more than that and what
    // the sockets on the way hold, far from the whole reply.
    const Json entry = logged_entry(fake(), seq, "sent");
    ASSERT_FALSE(entry.is_null()) << what << ": the service never finished sending";
    EXPECT_LT(entry["sent"].get<std::size_t>(), kHuge / 4) << what;
  }
}

TEST_F(RelayTest, TheBodyOfAnErrorStatusIsNeverRead) {
  // Were the stalled body read, the call would last until the time limit.
  auto client = make_client(30s);
  fake().fault({{"path", "/command/poll"}, {"status", 500}, {"stall_body", 30}});
  const auto start = std::chrono::steady_clock::now();
  expect_failure(api(*client, fake().base(), "/command/poll", Json::object(), ""), kUnavailable,
                 "500 with a stalled body");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// The proxy and trust-store variables, unset for one test and put back afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment() {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy",
                             "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      vars_.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
  void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

TEST_F(RelayTest, CompiledInRootsDoNotTrustAPrivateCa) {
  // The system's store, as OpenSSL finds it, would trust the test CA.
  ScopedEnvironment env;
  env.set("SSL_CERT_FILE", fake().ca_file());
  env.set("SSL_CERT_DIR", fake().ca_file().substr(0, fake().ca_file().rfind('/')));
  auto made = make_http_client({std::string(compiled_in_roots()), 5s});
  ASSERT_TRUE(made.ok()) << made.error();
  expect_failure(api(*made.value(), fake().base(), "/auth/logout", Json::object(), ""),
                 kCannotConnect, "private CA");
  // The service counts the failed handshake on its own thread, maybe after the client gave up.
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (fake().stat("tls_failures") < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(fake().stat("tls_failures"), 1);
  EXPECT_EQ(fake().stat("requests"), 0);
}

TEST_F(RelayTest, ASlowCallDoesNotHoldUpAnother) {
  auto client = make_client(10s);
  fake().fault({{"path", "/device/heartbeat"}, {"delay_head", 2}});
  std::atomic<int> finished{0};
  int slow_place = 0;
  std::thread slow([&] {
    EXPECT_TRUE(api(*client, fake().base(), "/device/heartbeat", Json::object(), "").ok());
    slow_place = ++finished;
  });
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (fake().stat("requests") < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(api(*client, fake().base(), "/auth/qr/create", Json::object(), "").ok());
  const int fast_place = ++finished;
  slow.join();
  EXPECT_EQ(fast_place, 1);
  EXPECT_EQ(slow_place, 2);
}

// Calls run on the worker pool, as the bridge runs them. The service answers none of them until
// all have arrived, so a call that waited for a worker held by another would show as a request
// that arrived only after the service gave up gathering.
TEST_F(RelayTest, CallsOnTheWorkerPoolNeverWaitForEachOther) {
  constexpr unsigned kWorkers = 4;  // as many as the receiver keeps
  constexpr int kCalls = 2 * kWorkers + 1;
  auto client = make_client(30s);
  fake().fault({{"path", "/device/heartbeat"}, {"count", kCalls}, {"gather", kCalls}, {"gather_wait", 10}});
  WorkerPool pool(kWorkers);
  std::mutex mutex;
  std::condition_variable done;
  int finished = 0, succeeded = 0;
  const auto run = [&](std::string_view path) {
    pool.post([&, path] {
      const bool ok = api(*client, fake().base(), path, Json::object(), "").ok();
      std::lock_guard lock(mutex);
      ++finished;
      succeeded += ok;
      done.notify_all();
    });
  };
  const auto wait_for = [&](int count) {
    std::unique_lock lock(mutex);
    return done.wait_for(lock, 60s, [&] { return finished >= count; });
  };
  for (int i = 0; i < kCalls; ++i) run("/device/heartbeat");
  ASSERT_TRUE(wait_for(kCalls));
  EXPECT_EQ(succeeded, kCalls);
  const Json log = fake().get("/log");
  ASSERT_EQ(log.size(), size_t{kCalls});
  for (const auto& entry : log) EXPECT_EQ(entry["gathered"], true) << "request " << entry["seq"];

  // The burst's connections stay open for later calls: calls one after the other open none.
  const int handshakes = fake().stat("handshakes");
  EXPECT_LE(handshakes, kCalls);
  for (int i = 1; i <= 10; ++i) {
    run("/auth/qr/create");
    ASSERT_TRUE(wait_for(kCalls + i));
  }
  EXPECT_EQ(succeeded, kCalls + 10);
  EXPECT_EQ(fake().stat("handshakes"), handshakes);
}

TEST_F(RelayTest, ConnectionsAreKeptAndReusedAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  std::atomic<int> next{0}, ok{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&] {
      while (next++ < kCalls) ok += call("/auth/qr/create").ok();
    });
  }
  for (auto& thread : pool) thread.join();
  EXPECT_EQ(ok, kCalls);
  const Json stats = fake().get("/stats");
  EXPECT_EQ(stats["requests"], kCalls);
  EXPECT_GE(stats["handshakes"], 1);
  EXPECT_LE(stats["handshakes"], kThreads);
  for (const auto& protocol : stats["alpn"]) EXPECT_EQ(protocol, "http/1.1");
}

// Bytes that the service writes on a kept connection between calls (a reply written twice, the
// 408 with which a server closes an idle connection) are never read as a later call's reply: that
// connection carries no more calls, the next one goes on a new connection, and the calls after it
// share that one again.
TEST_F(RelayTest, AKeptConnectionThatGotBytesBetweenCallsCarriesNoMoreCalls) {
  struct Case {
    std::string what;
    Json after_reply;  // what the service writes after the first reply
    int connections;
  };
  const Case cases[] = {
      {"nothing", Json::object(), 1},
      {"the same reply again", {{"repeat_after", 0.3}}, 2},
      {"a 408 and the connection closed", {{"timeout_after", 0.3}}, 2},
  };
  constexpr int kCalls = 5;
  for (const Case& c : cases) {
    fake().reset();
    Json fault = c.after_reply;
    fault["path"] = "/auth/qr/create";
    fake().fault(fault);
    auto client = make_client(5s);
    const auto create = [&] { return api(*client, fake().base(), "/auth/qr/create", Json::object(), ""); };
    ASSERT_TRUE(create().ok()) << c.what;
    if (!c.after_reply.empty()) {
      ASSERT_FALSE(logged_entry(fake(), 1, "after_reply").is_null()) << c.what;
    }
    for (int seq = 2; seq <= kCalls; ++seq) {
      const auto reply = create();
      ASSERT_TRUE(reply.ok()) << c.what << ", call " << seq << ": " << reply.error();
      const Json entry = logged_entry(fake(), seq, "reply");
      ASSERT_FALSE(entry.is_null()) << c.what << ", call " << seq;
      EXPECT_EQ(reply.value(), Json::parse(entry["reply"].get<std::string>())) << c.what << ", call " << seq;
      EXPECT_EQ(entry["connection"], c.connections) << c.what << ", call " << seq;
    }
    EXPECT_EQ(fake().stat("requests"), kCalls) << c.what;
    EXPECT_EQ(fake().stat("handshakes"), c.connections) << c.what;
  }
}

TEST(ProxyFromEnvironment, UpperCaseFirstThenLowerCaseHttpsBeforeAll) {
  ScopedEnvironment env;
  EXPECT_EQ(proxy_from_environment().proxy, "");
  env.set("all_proxy", "http://all-lower:1");
  EXPECT_EQ(proxy_from_environment().proxy, "http://all-lower:1");
  env.set("ALL_PROXY", "http://all-upper:1");
  EXPECT_EQ(proxy_from_environment().proxy, "http://all-upper:1");
  env.set("https_proxy", "http://https-lower:1");
  EXPECT_EQ(proxy_from_environment().proxy, "http://https-lower:1");
  env.set("HTTPS_PROXY", "http://https-upper:1");
  EXPECT_EQ(proxy_from_environment().proxy, "http://https-upper:1");
  env.set("no_proxy", "lower");
  EXPECT_EQ(proxy_from_environment().no_proxy, "lower");
  env.set("NO_PROXY", "upper");
  EXPECT_EQ(proxy_from_environment().no_proxy, "upper");
}

int closed_loopback_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

TEST_F(RelayTest, ProxyFromTheEnvironmentIsUsedUnlessNoProxyExcepts) {
  ScopedEnvironment env;
  env.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(closed_loopback_port()));
  auto through_proxy = make_client(5s);
  expect_failure(api(*through_proxy, fake().base(), "/auth/logout", Json::object(), ""),
                 kCannotConnect, "dead proxy");
  EXPECT_EQ(fake().stat("connections"), 0);

  env.set("NO_PROXY", "127.0.0.1");
  auto excepted = make_client(5s);
  EXPECT_TRUE(api(*excepted, fake().base(), "/auth/logout", Json::object(), "").ok());
}

TEST(HttpClientFactory, NeedsAtLeastOneRootCertificate) {
  EXPECT_FALSE(make_http_client({"", 1s}).ok());
  EXPECT_FALSE(make_http_client({"-----BEGIN CERTIFICATE-----\nnot base64\n", 1s}).ok());
  const std::string roots(compiled_in_roots());
  EXPECT_TRUE(make_http_client({roots, 1s}).ok());
}

// The one slow test: the real 20 s limit, for a service that never answers and for one that
// stalls the body, run side by side so that it costs 20 s once.
TEST_F(RelayTest, Slow_RealTwentySecondLimitBoundsHeadAndBody) {
  auto client = make_client(20s);
  ASSERT_TRUE(client);
  fake().fault({{"path", "/device/heartbeat"}, {"delay_head", 40}});
  fake().fault({{"path", "/command/poll"}, {"stall_body", 40}});
  const auto start = std::chrono::steady_clock::now();
  auto timed = [&](std::string_view path, Result<Json>* out, std::chrono::duration<double>* took) {
    *out = api(*client, fake().base(), path, Json::object(), "");
    *took = std::chrono::steady_clock::now() - start;
  };
  Result<Json> head = fail(""), body = fail("");
  std::chrono::duration<double> head_took{}, body_took{};
  std::thread a(timed, "/device/heartbeat", &head, &head_took);
  std::thread b(timed, "/command/poll", &body, &body_took);
  a.join();
  b.join();
  expect_failure(head, kCannotConnect, "no head");
  expect_failure(body, kInvalid, "stalled body");
  for (auto took : {head_took, body_took}) {
    EXPECT_GE(took.count(), 19.9);
    EXPECT_LT(took.count(), 30.0);
  }
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// A reply nested deeper than any envelope of the service is refused before anyone has to write
// it out again (that writing recurses once per level).
TEST(RelayReplyNesting, DeeplyNestedRepliesAreInvalid) {
  const auto nested = [](int levels, std::string_view inner) {
    return R"({"code":200,"msg":"","data":{"cmds":)" + std::string(levels, '[') + std::string(inner) +
           std::string(levels, ']') + "}}";
  };
  struct Case {
    std::string body;
    bool accepted;
  };
  const Case cases[] = {
      {nested(100, ""), true},
      {nested(100000, ""), false},
      {nested(126, R"("[[[[[[[[[[[[\"[[[[")"), true},  // brackets inside strings do not count
  };
  for (const Case& c : cases) {
    test_support::FakeHttpClient client(HttpReply{HttpReply::Outcome::Complete, 200, c.body});
    Result<Json> r = api(client, "https://service.test", "/command/poll", Json::object(), "t");
    EXPECT_EQ(r.ok(), c.accepted) << c.body.substr(0, 80);
    if (!c.accepted) {
      EXPECT_EQ(r.error(), "NETWORK:服务器响应无效，正在重试…");
    }
  }
}

}  // namespace
}  // namespace quorvane
