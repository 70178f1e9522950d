#include "common/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/fsutil.h"
#include "common/process.h"

namespace kovtan::http {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Seen {
  std::string body;
  std::string content_type;
  std::optional<std::string> authorization;
};

// A loopback server on a port of its own, with the answers the client must cope with.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process::ignore_sigpipe();  // the engine's set-up; the server may write to a client that gave up
    dir_ = fsutil::make_private_dir(::testing::TempDir(), "http-");
    payload_.resize(3 << 20);
    for (size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<char>((i * 2654435761u) >> 24);
    routes();
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is ignored until the accept loop runs, so TearDown must not come before it.
    while (!server_.is_running()) std::this_thread::yield();
  }

  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    release_.notify_all();
    server_.stop();
    thread_.join();
    fsutil::remove_tree(dir_);
  }

  void routes() {
    server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      Seen s{req.body, req.get_header_value("Content-Type"), std::nullopt};
      if (req.has_header("Authorization")) s.authorization = req.get_header_value("Authorization");
      seen_.push_back(s);
      res.set_content(R"({"ok": true})", "application/json");
    });
    server_.Post("/denied", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_content(R"({"error": "token expired"})", "application/json");
    });
    server_.Post("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(url("/echo"), 307);
    });
    server_.Post("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      release_.wait(lock, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    server_.Get("/media.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(payload_, "application/octet-stream");
    });
    server_.Get("/hop", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(url("/media.bin?sig=SECRET"));
    });
    server_.Get("/to-ftp", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1:" + std::to_string(port_) + "/media.bin");
    });
    server_.Get("/gone", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such media", "text/plain");
    });
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string dir_;
  std::string payload_;
  std::mutex mu_;
  std::condition_variable release_;
  bool released_ = false;
  std::vector<Seen> seen_;
};

// A port on which nothing listens: bound, so no one else takes it, but never listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot bind a loopback port");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(HttpTest, PostCarriesBodyContentTypeAndBearerToken) {
  struct Case {
    std::string token;
    std::optional<std::string> authorization;
  };
  for (const Case& c : {Case{"tok-123", "Bearer tok-123"}, Case{"", std::nullopt}}) {
    Response r = post_json(url("/echo"), R"({"job": "a b", "n": 1})", c.token, 5);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.ok() && r.success());
    EXPECT_EQ(r.body, R"({"ok": true})");
    EXPECT_EQ(r.error, "");
    auto s = seen();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back().body, R"({"job": "a b", "n": 1})");
    EXPECT_EQ(s.back().content_type, "application/json");
    EXPECT_EQ(s.back().authorization, c.authorization);
  }
}

TEST_F(HttpTest, PostLargeBodyArrivesWhole) {
  std::string big = "\"" + std::string(3 << 20, 'x') + "\"";
  Response r = post_json(url("/echo"), big, "t", 10);
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].body, big);
}

TEST_F(HttpTest, ErrorStatusesAndRedirectsComeBackAsAnswers) {
  Response denied = post_json(url("/denied"), "{}", "tok", 5);
  EXPECT_EQ(denied.status, 401);
  EXPECT_TRUE(denied.ok());
  EXPECT_FALSE(denied.success());
  EXPECT_EQ(denied.body, R"({"error": "token expired"})");

  // The token must not travel on to wherever a redirect points.
  Response moved = post_json(url("/moved"), "{}", "tok", 5);
  EXPECT_EQ(moved.status, 307);
  EXPECT_TRUE(seen().empty());
}

TEST_F(HttpTest, TransportFailuresGiveStatusZeroAndNeverLeakSecrets) {
  RefusingPort refusing;
  std::string base = "http://user:PASSWORD@127.0.0.1:" + std::to_string(refusing.port());
  struct Case {
    std::string url;
    std::string token;
    double timeout_s;
  };
  const std::vector<Case> cases = {
      {base + "/v1/jobs?token=SECRET#SECRET", "TOKEN", 5},  // connection refused
      {url("/echo?token=SECRET"), "TOKEN\r\nX-Evil: 1", 5},  // header injection
      {url("/echo?token=SECRET"), "TOKEN", 0},
      {url("/echo?token=SECRET"), "TOKEN", std::nan("")},
      {"ftp://user:PASSWORD@127.0.0.1/x?token=SECRET", "TOKEN", 5},
      {"not a url?token=SECRET", "TOKEN", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Response r = post_json(c.url, "{}", c.token, c.timeout_s);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error.empty());
    for (const char* secret : {"SECRET", "TOKEN", "PASSWORD"})
      EXPECT_EQ(r.error.find(secret), std::string::npos) << r.error;
  }
  EXPECT_TRUE(seen().empty()) << "a refused request reached the server";
  Response refused = post_json(base + "/v1/jobs?token=SECRET", "{}", "TOKEN", 5);
  EXPECT_NE(refused.error.find("127.0.0.1:" + std::to_string(refusing.port()) + "/v1/jobs"), std::string::npos)
      << refused.error;
}

TEST_F(HttpTest, PostTimesOutWithStatusZero) {
  // The server holds the request until the test ends; the client must give up on its own.
  Response r = post_json(url("/slow?token=SECRET"), "{}", "TOKEN", 0.2);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
  EXPECT_EQ(r.error.find("SECRET"), std::string::npos) << r.error;
}

TEST_F(HttpTest, GetToFileWritesTheBytesFollowingRedirects) {
  for (std::string path : {"/media.bin", "/hop"}) {
    SCOPED_TRACE(path);
    std::string out = file("media.part");
    uint64_t last_done = 0, last_total = 0;
    Response r = get_to_file(url(path), out, 10, [&](uint64_t done, uint64_t total) {
      last_done = done;
      last_total = total;
      return true;
    });
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(read_file(out) == payload_) << "file differs from what was served";
    EXPECT_EQ(last_done, payload_.size());
    EXPECT_EQ(last_total, payload_.size());
  }
}

TEST_F(HttpTest, GetFailuresAreReportedAndKeepErrorPagesOutOfTheFile) {
  std::string out = file("media.part");
  Response gone = get_to_file(url("/gone"), out, 10.0);
  EXPECT_EQ(gone.status, 404);
  EXPECT_FALSE(gone.success());
  EXPECT_EQ(gone.body, "no such media");
  EXPECT_EQ(read_file(out), "");

  Response ftp = get_to_file(url("/to-ftp"), out, 10);
  EXPECT_EQ(ftp.status, 0);
  EXPECT_FALSE(ftp.error.empty());

  Response unwritable = get_to_file(url("/media.bin?sig=SECRET"), file("no/such/folder/x"), 10);
  EXPECT_EQ(unwritable.status, 0);
  EXPECT_NE(unwritable.error.find("no/such/folder/x"), std::string::npos) << unwritable.error;
  EXPECT_EQ(unwritable.error.find("SECRET"), std::string::npos) << unwritable.error;
}

TEST_F(HttpTest, ProgressCanCancelTheDownload) {
  std::string out = file("media.part");
  Response cancelled = get_to_file(url("/media.bin"), out, 10, [](uint64_t, uint64_t) { return false; });
  EXPECT_EQ(cancelled.status, 0);
  EXPECT_NE(cancelled.error.find("cancelled"), std::string::npos) << cancelled.error;

  auto throwing = [](uint64_t, uint64_t) -> bool { throw std::length_error("disk budget"); };
  EXPECT_THROW(get_to_file(url("/media.bin"), out, 10, throwing), std::length_error);

  // The caller's own cancellation: before the transfer nothing is asked for or created; during it the
  // transfer ends as a failure.
  const std::string fresh = file("fresh.part");
  GetOptions stop_at_once;
  stop_at_once.timeout_s = 10;
  stop_at_once.cancelled = [] { return true; };
  Response refused = get_to_file(url("/media.bin"), fresh, stop_at_once);
  EXPECT_EQ(refused.status, 0);
  EXPECT_NE(refused.error.find("cancelled"), std::string::npos) << refused.error;
  EXPECT_FALSE(std::filesystem::exists(fresh));
  int asked = 0;
  GetOptions stop_later;
  stop_later.timeout_s = 10;
  stop_later.cancelled = [&asked] { return ++asked > 1; };
  Response stopped = get_to_file(url("/media.bin"), out, stop_later);
  EXPECT_EQ(stopped.status, 0);
  EXPECT_NE(stopped.error.find("cancelled"), std::string::npos) << stopped.error;
}

TEST(RedactUrl, DropsUserInfoQueryAndFragment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.example.test/v1/jobs?token=abc", "https://api.example.test/v1/jobs"},
      {"https://u:p@host:8443/a/b?x=1#frag", "https://host:8443/a/b"},
      {"http://host?token=abc", "http://host"},
      {"http://host#a@b", "http://host"},
      {"http://host/a@b/c", "http://host/a@b/c"},
      {"/relative/path?q=1", "/relative/path"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_url(in), out) << in;
}

}  // namespace
}  // namespace kovtan::http
