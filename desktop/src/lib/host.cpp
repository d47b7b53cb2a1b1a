/*
 * Wires the toolkit-free host together. The constructor fills the command table, and the backend
 * then drives the Host through second_launch, navigate and page_replaced. The shell commands are
 * thin adapters over Channels, Events, the stored deep links and the platform window and opener.
 * Deep links are shared between second_launch and the deep-link command under their own mutex.
 * Callbacks gathered by at_shutdown run in the destructor before the two-thread runtime is joined,
 * and the test commands exist only when the launch asked for automation.
 */
#include "lib/host.hpp"

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include <memory>

#include "files/file_commands.hpp"
#include "http/fetch.hpp"
#include "lib/text.hpp"
#include "media_stream/media_streams.hpp"
#include "secrets/secret_commands.hpp"
#include "life/desktop_life.hpp"

namespace tovel {

namespace {

Json string_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace

Host::Host(Description description, LaunchOptions launch, HostPlatform platform)
    : description_(std::move(description)), launch_(std::move(launch)), platform_(platform) {
  deep_links_ = launch_.deep_links;
  // Every deep-link event, whether emitted by second_launch or by the page through shell_emit,
  // brings the window forward.
  events_.listen(std::string(kDeepLinkEvent), [this](const Json&) { platform_.window.show(); });
  register_commands();
  register_shell_facilities();
  if (launch_.automation) register_test_commands();
}

Host::~Host() {
  // Channels close first; the shutdown list is swapped out under the lock, so the callbacks run
  // without holding it.
  channels_.close_all();
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(shutdown_mutex_);
    stops.swap(shutdown_);
  }
  // Callbacks run newest first.
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
  // join waits for work still posted to the pool, such as a test stream's pump.
  runtime_.join();
}

void Host::second_launch(const std::vector<std::string>& args) {
  const auto options = parse_launch_args(args);
  // Without tovel: links, a second launch only raises the window and leaves the stored links
  // unchanged.
  if (options.deep_links.empty()) {
    platform_.window.show();
    return;
  }
  {
    std::lock_guard lock(deep_links_mutex_);
    // The stored list is replaced, not appended to, so shell_deep_link_current reports only the
    // latest launch's links.
    deep_links_ = options.deep_links;
  }
  // The host's own listener shows the window.
  events_.emit(std::string(kDeepLinkEvent), string_list(options.deep_links));
}

// kOpenExternally hands the URL to the opener and keeps the web view in place, whatever the opener
// returns.
bool Host::navigate(const std::string& url) {
  switch (decide_navigation(url)) {
    case NavigationDecision::kAllow:
      return true;
    case NavigationDecision::kOpenExternally:
      platform_.opener.open(url);
      return false;
    case NavigationDecision::kRefuse:
      return false;
  }
  return false;
}

// Closing the channels and answering a waiting event pull with an empty list ends the requests the
// old page left open.
void Host::page_replaced() {
  channels_.close_all();
  events_.page_gone();
}

std::vector<std::string> Host::current_deep_links() const {
  std::lock_guard lock(deep_links_mutex_);
  return deep_links_;
}

void Host::at_shutdown(std::function<void()> stop) {
  std::lock_guard lock(shutdown_mutex_);
  shutdown_.push_back(std::move(stop));
}

void Host::register_commands() {
  http::register_fetch_commands(commands_, *this);
  files::register_file_commands(commands_, *this);
  media::register_media_stream_commands(commands_, *this);
  secrets::register_secret_commands(commands_, *this);
  register_life_commands(commands_, platform_.life);
  // Answers with the connect-src sources of the same policy that is sent in the page header.
  commands_.add("connect_sources", Payload::kNamed,
                [this](const Invocation&, const Args&, Respond respond) {
                  respond(string_list(description_.policy.connect_sources()));
                });
}

void Host::register_shell_facilities() {
  commands_.add("shell_event_next", Payload::kNamed,
                [this](const Invocation&, const Args&, Respond respond) {
                  // The respond callback is parked inside Events. The request stays open until an
                  // event arrives, a newer pull replaces it, or the page goes.
                  events_.next([respond](Json batch) { respond(std::move(batch)); });
                });
  commands_.add("shell_emit", Payload::kNamed,
                [this](const Invocation&, const Args& args, Respond respond) {
                  const auto name = args.text("event");
                  events_.emit(name, args.value("payload"));
                  respond(Json(nullptr));
                });
  commands_.add("shell_channel_open", Payload::kNamed,
                [this](const Invocation&, const Args&, Respond respond) {
                  respond(Json(channels_.open()));
                });
  commands_.add("shell_channel_next", Payload::kNamed,
                [this](const Invocation&, const Args& args, Respond respond) {
                  // A failure from the channel becomes a failed response; otherwise the batch is
                  // the command's result.
                  channels_.next(args.u32("id"), [respond](Channels::PullResult r) {
                    if (auto* f = std::get_if<Failure>(&r)) {
                      respond(*f);
                    } else {
                      respond(std::move(std::get<ChannelBatch>(r)));
                    }
                  });
                });
  commands_.add("shell_channel_close", Payload::kNamed,
                [this](const Invocation&, const Args& args, Respond respond) {
                  channels_.close(args.u32("id"));
                  respond(Json(nullptr));
                });
  commands_.add("shell_deep_link_current", Payload::kNamed,
                [this](const Invocation&, const Args&, Respond respond) {
                  respond(string_list(current_deep_links()));
                });
  commands_.add("shell_notification_permission", Payload::kNamed,
                [](const Invocation&, const Args&, Respond respond) {
                  // A desktop program may always post notifications; the user governs them in
                  // the system's own settings.
                  respond(Json("granted"));
                });
  commands_.add("shell_set_theme", Payload::kNamed,
                [this](const Invocation&, const Args& args, Respond respond) {
                  const auto theme = args.optional_text("theme");
                  platform::Theme t = platform::Theme::kSystem;
                  // A missing theme means following the system, and an unknown one fails without
                  // touching the window.
                  if (theme == "light") {
                    t = platform::Theme::kLight;
                  } else if (theme == "dark") {
                    t = platform::Theme::kDark;
                  } else if (theme) {
                    respond(failure("The window theme must be light or dark."));
                    return;
                  }
                  platform_.window.set_theme(t);
                  respond(Json(nullptr));
                });
  commands_.add("shell_set_background", Payload::kNamed,
                [this](const Invocation&, const Args& args, Respond respond) {
                  if (!platform_.window.set_background(args.text("color"))) {
                    respond(failure("That window colour is not valid."));
                    return;
                  }
                  respond(Json(nullptr));
                });
  commands_.add("shell_open", Payload::kNamed,
                [this](const Invocation&, const Args& args, Respond respond) {
                  const auto url = args.text("url");
                  // Only web and mail links leave the app: a page must not be able to start
                  // whatever program happens to own some other scheme or a local file.
                  auto parsed = boost::urls::parse_absolute_uri(url);
                  // Text that does not parse as an absolute URI gets an empty scheme and is
                  // refused. The scheme is lowercased, so "HTTPS:" passes.
                  const std::string scheme = parsed ? ascii_lower(parsed->scheme()) : "";
                  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
                    respond(failure("Tovel opens only web and mail links."));
                    return;
                  }
                  if (!platform_.opener.open(url)) {
                    respond(failure("Tovel could not open that link."));
                    return;
                  }
                  respond(Json(nullptr));
                });
}

// Commands that exist only while a test drives the host: an echo of a raw body and a generated
// byte stream, which measure the bridge itself.
void Host::register_test_commands() {
  commands_.add("test_echo", Payload::kRaw,
                [](const Invocation& inv, const Args&, Respond respond) { respond(inv.body); });

  commands_.add("test_stream", Payload::kNamed, [this](const Invocation&, const Args& args,
                                                       Respond respond) {
    // Each posted pump and each writable callback holds a shared_ptr to the stream, so it lives
    // until the last byte is sent or sending stops.
    struct Stream : std::enable_shared_from_this<Stream> {
      Host* host;
      std::uint32_t id;
      std::uint64_t remaining;
      std::uint32_t piece;
      std::uint64_t offset = 0;
      void pump() {
        auto& ch = host->channels();
        while (remaining > 0) {
          if (ch.queued_bytes(id) >= Channels::kHighWater) {
            // Wait for the page to catch up instead of buffering the whole stream.
            ch.when_writable(id, [self = shared_from_this()] {
              boost::asio::post(self->host->runtime(), [self] { self->pump(); });
            });
            return;
          }
          // With bytes 10 and piece 4, the rounds send 4, 4 and 2 bytes before the end marker.
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, remaining));
          Bytes bytes(n);
          // Each byte depends only on its absolute offset in the stream, so offset 0 is 7 and
          // offset 1 is 38 whatever the piece size.
          for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((offset + i) * 31u + 7u);
          offset += n;
          remaining -= n;
          // A refused send ends the pump without the end marker or finish.
          if (!ch.send_bytes(id, std::move(bytes))) return;
        }
        ch.send_json(id, Json{{"end", true}});
        ch.finish(id);
      }
    };
    const auto id = args.u32("channel");
    // The channel is checked before anything is posted, so an unknown id fails the command itself.
    if (!channels_.is_open(id)) {
      respond(failure("That channel is not open."));
      return;
    }
    auto s = std::make_shared<Stream>();
    s->host = this;
    s->id = id;
    s->remaining = args.u64("bytes");
    // A piece of 0 would never shrink remaining, so each round sends at least one byte.
    s->piece = std::max<std::uint32_t>(1, args.u32("piece"));
    // The pump runs on the runtime, and the command answers at once.
    boost::asio::post(runtime_, [s] { s->pump(); });
    respond(Json(nullptr));
  });
}

}  // namespace tovel
