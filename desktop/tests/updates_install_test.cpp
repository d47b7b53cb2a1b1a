/*
 * Tests the Linux update path with the real transport and file calls: atomic replacement of the
 * program file, the libcurl transport fetching from a loopback server, the rule for which URLs may
 * be fetched, and a full check, download, verify and replace run. CannedServer supplies the HTTP
 * side by answering each connection with a fixed reply on a background thread, and http() builds
 * those replies. The end-to-end test connects Updates to CurlTransport, SystemClock and a
 * recording UpdateUi, then does the exit-time steps by hand: take the pending download, verify it
 * again, and write it over a temporary program file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio.hpp>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "life_fakes.hpp"
#include "platform/linux/replace_executable.hpp"
#include "test_support.hpp"
#include "updates/curl_transport.hpp"
#include "updates/updates.hpp"

namespace tovel::updates {
namespace {

namespace fs = std::filesystem;

using tovel::testing::read_text;

TEST(ReplaceExecutable, SwapsTheWholeFileAndKeepsItsPermissions) {
  // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array rather
  // than a string literal.
  char pattern[] = "/tmp/tovel-install-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const auto program = dir / "tovel";
  std::ofstream(program) << "old program";
  chmod(program.c_str(), 0751);
  struct stat before {};
  stat(program.c_str(), &before);

  EXPECT_EQ(linux_os::replace_file_atomically(program, testing::bytes("new program")), std::nullopt);
  EXPECT_EQ(read_text(program), "new program");
  struct stat after {};
  stat(program.c_str(), &after);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits that st_mode also carries.
  EXPECT_EQ(after.st_mode & 07777, 0751u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed into place, never rewritten in place
  // Exactly one entry means no temporary file was left beside the program.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A target that does not exist is refused with a message rather than created.
  auto missing = linux_os::replace_file_atomically(dir / "absent", testing::bytes("x"));
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("cannot be found"), std::string::npos);
  fs::create_directory(dir / "folder");
  // A directory in the target's place is also refused; only the truthiness of the message is
  // checked here.
  EXPECT_TRUE(linux_os::replace_file_atomically(dir / "folder", testing::bytes("x")));
  fs::remove_all(dir);
}

// A loopback HTTP server that answers each connection with a canned response chosen by the
// request's path (or the same response for every path).
class CannedServer {
 public:
  // Maps the empty path to the single response, which the fallback lookup on the empty key then
  // serves for every path.
  explicit CannedServer(std::string response) : CannedServer(std::map<std::string, std::string>{{"", response}}) {}
  explicit CannedServer(std::map<std::string, std::string> responses) : responses_(std::move(responses)) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // The thread captures this, so the destructor must join it before any member it touches is
    // destroyed.
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        auto socket = acceptor_.accept(ec);
        // stop_ is checked after accept returns, so the destructor's wake-up connection ends the
        // loop without being answered.
        if (ec || stop_) return;
        boost::asio::streambuf request;
        // Reads until the blank line that ends the headers; the buffer may hold more, but only the
        // request line is parsed.
        boost::asio::read_until(socket, request, "\r\n\r\n", ec);
        // Counted even when the read failed, so requests records connections accepted, not
        // well-formed requests.
        ++requests;
        std::string line(boost::asio::buffers_begin(request.data()), boost::asio::buffers_end(request.data()));
        // For "GET /x HTTP/1.1", start is 4 and the path is "/x"; with no space at all, npos plus
        // one wraps to 0.
        const auto start = line.find(' ') + 1;
        const std::string path = line.substr(start, line.find(' ', start) - start);
        auto it = responses_.find(path);
        if (it == responses_.end()) it = responses_.find("");
        const std::string response = it != responses_.end() ? it->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        boost::asio::write(socket, boost::asio::buffer(response), ec);
        // Shutting down both directions ends the stream so the client sees the body is complete,
        // matching Connection: close.
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      }
    });
  }
  ~CannedServer() {
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    // accept blocks with no timeout, so a throwaway connection is the way to wake the thread after
    // stop_ is set.
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  std::atomic<int> requests{0};

 private:
  std::map<std::string, std::string> responses_;
  boost::asio::io_context io_;
  // io_ is declared before acceptor_ so it is constructed first, and thread_ is declared last so
  // it starts only after every other member exists.
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// extra is inserted as raw header text and must end in its own CRLF, as the Location header in the
// redirect case does.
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

  // The 19-byte JSON body exceeds a 5-byte limit; "/x" has no entry of its own and falls back to
  // the single response.
  auto small = transport.get(ok.url("/x"), 5);
  ASSERT_TRUE(std::holds_alternative<std::string>(small));
  EXPECT_NE(std::get<std::string>(small).find("larger than 5 bytes"), std::string::npos);

  CannedServer missing(http("404 Not Found", "no"));
  auto gone = transport.get(missing.url("/x"), 1024);
  ASSERT_TRUE(std::holds_alternative<std::string>(gone));
  EXPECT_NE(std::get<std::string>(gone).find("status 404"), std::string::npos);

  // A redirect may only lead to https, never to another plain-http address.
  CannedServer redirect(http("302 Found", "", "Location: " + ok.url("/other") + "\r\n"));
  // The target is the working server on loopback, which plain http may reach directly, so the
  // error here comes from the redirect itself.
  EXPECT_TRUE(std::holds_alternative<std::string>(transport.get(redirect.url("/x"), 1024)));

  // After cancel_all, even a request to the working server returns an error text, so cancelling
  // affects later requests too.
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

// The whole Linux update with the real pieces: the manifest and the installer fetched over
// loopback HTTP with libcurl, the signature checked with OpenSSL, the download held until exit,
// checked again and written over the program file.
TEST(LinuxUpdate, DownloadsVerifiesAndReplacesTheProgram) {
  char pattern[] = "/tmp/tovel-update-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const auto program = dir / "tovel";
  std::ofstream(program) << "version 1.0.0";
  chmod(program.c_str(), 0755);

  testing::SigningKey key;
  const std::string installer = "version 1.1.0";
  // Signed for the same target and version the manifest below names, so verification can succeed
  // only if Updates passes those exact values.
  const std::string signature = key.sign("linux-x86_64", "1.1.0", testing::bytes(installer));
  // This server has no empty-path entry, so any other path gets the built-in 404.
  CannedServer site({{"/tovel-1.1.0", http("200 OK", installer)}});
  const auto manifest = nlohmann::json{
      {"version", "1.1.0"},
      {"platforms", {{"linux-x86_64", {{"url", site.url("/tovel-1.1.0")}, {"signature", signature}}}}}};
  CannedServer endpoint({{"/desktop/latest.json", http("200 OK", manifest.dump())}});

  // Records every notify body and dialog text and accepts every question, so one entry in texts
  // means a single dialog and no notification.
  struct Ui final : UpdateUi {
    std::vector<std::string> texts;
    int quits = 0;
    void add_restart_items() override {}
    void rename_restart_items(std::string_view) override {}
    void notify(const std::string&, const std::string& body) override { texts.push_back(body); }
    void ask(const platform::DialogRequest& r, std::function<void(bool)> answer) override {
      texts.push_back(r.text);
      answer(true);  // "Restart now"
    }
    void open_download_page() override {}
    void quit() override { ++quits; }
  } ui;
  CurlTransport transport("Tovel/1.0.0 (Linux)");
  SystemClock clock;
  UpdateSettings settings;
  settings.version = "1.0.0";
  settings.endpoint = endpoint.url("/desktop/latest.json");
  settings.target = "linux-x86_64";
  settings.public_key = key.public_key();
  Updates updates(settings, transport, clock, ui);

  updates.check(Updates::Mode::kInteractive);
  ASSERT_EQ(ui.texts, std::vector<std::string>{"Tovel 1.1.0 is ready. Restart Tovel to start using it."});
  // Accepting the restart question leads to exactly one quit request.
  EXPECT_EQ(ui.quits, 1);
  EXPECT_EQ(read_text(program), "version 1.0.0");  // nothing changes before exit

  // take_for_exit hands over the held download and whether a restart was asked for.
  auto exit = updates.take_for_exit();
  ASSERT_TRUE(exit.pending);
  EXPECT_TRUE(exit.restart);
  // The installer is verified again at exit, after it has been held in memory since the check.
  ASSERT_EQ(updates.verify(*exit.pending), Verdict::kValid);
  EXPECT_EQ(linux_os::replace_file_atomically(program, exit.pending->installer), std::nullopt);
  EXPECT_EQ(read_text(program), "version 1.1.0");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tovel::updates
