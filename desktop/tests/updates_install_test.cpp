#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "life_fakes.hpp"
#include "updates/curl_transport.hpp"
#include "updates/replace_executable.hpp"

namespace tovel::updates {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ReplaceExecutable, SwapsTheWholeFileAndKeepsItsPermissions) {
  char pattern[] = "/tmp/tovel-install-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const auto program = dir / "tovel";
  std::ofstream(program) << "old program";
  chmod(program.c_str(), 0751);
  struct stat before {};
  stat(program.c_str(), &before);

  EXPECT_EQ(replace_file_atomically(program, testing::bytes("new program")), std::nullopt);
  EXPECT_EQ(read(program), "new program");
  struct stat after {};
  stat(program.c_str(), &after);
  EXPECT_EQ(after.st_mode & 07777, 0751u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed into place, never rewritten in place
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  auto missing = replace_file_atomically(dir / "absent", testing::bytes("x"));
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("cannot be found"), std::string::npos);
  fs::create_directory(dir / "folder");
  EXPECT_TRUE(replace_file_atomically(dir / "folder", testing::bytes("x")));
  fs::remove_all(dir);
}

// A loopback HTTP server that answers each connection with one canned response.
class CannedServer {
 public:
  explicit CannedServer(std::string response) : response_(std::move(response)) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        auto socket = acceptor_.accept(ec);
        if (ec || stop_) return;
        boost::asio::streambuf request;
        boost::asio::read_until(socket, request, "\r\n\r\n", ec);
        ++requests;
        boost::asio::write(socket, boost::asio::buffer(response_), ec);
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      }
    });
  }
  ~CannedServer() {
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  std::atomic<int> requests{0};

 private:
  std::string response_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string http(const std::string& status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

TEST(CurlTransportTest, FetchesFromLoopbackWithinTheLimit) {
  CannedServer ok(http("200 OK", "{\"version\":\"1.0.0\"}"));
  CurlTransport transport("Tovel/test (Linux)");
  auto body = transport.get(ok.url("/desktop/latest.json"), 1024);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(body)) << std::get<std::string>(body);
  EXPECT_EQ(std::string(std::get<0>(body).begin(), std::get<0>(body).end()), "{\"version\":\"1.0.0\"}");

  auto small = transport.get(ok.url("/x"), 5);
  ASSERT_TRUE(std::holds_alternative<std::string>(small));
  EXPECT_NE(std::get<std::string>(small).find("larger than 5 bytes"), std::string::npos);

  CannedServer missing(http("404 Not Found", "no"));
  auto gone = transport.get(missing.url("/x"), 1024);
  ASSERT_TRUE(std::holds_alternative<std::string>(gone));
  EXPECT_NE(std::get<std::string>(gone).find("status 404"), std::string::npos);

  // A redirect may only lead to https, never to another plain-http address.
  CannedServer redirect(http("302 Found", "", "Location: " + ok.url("/other") + "\r\n"));
  EXPECT_TRUE(std::holds_alternative<std::string>(transport.get(redirect.url("/x"), 1024)));

  transport.cancel_all();
  EXPECT_TRUE(std::holds_alternative<std::string>(transport.get(ok.url("/x"), 1024)));
}

TEST(CurlTransportTest, OnlyHttpsLeavesTheMachine) {
  const std::pair<const char*, bool> table[] = {
      {"https://download.tovel.example/desktop/latest.json", true},
      {"http://127.0.0.1:8080/latest.json", true},
      {"http://localhost/latest.json", true},
      {"http://[::1]:9/latest.json", true},
      {"http://download.tovel.example/latest.json", false},
      {"http://127.0.0.1.evil.test/latest.json", false},
      {"file:///etc/passwd", false},
      {"ftp://127.0.0.1/x", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [url, allowed] : table) EXPECT_EQ(update_url_allowed(url), allowed) << url;
}

}  // namespace
}  // namespace tovel::updates
