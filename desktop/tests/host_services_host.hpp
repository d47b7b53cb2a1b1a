#pragma once

// A whole host with fake system pieces, driven the way the page drives it: commands by name,
// channels pulled until their end frame.
#include <memory>

#include "host_services_support.hpp"
#include "lib/host.hpp"
#include "test_support.hpp"

namespace tovel::testing {

struct ServicesHost {
  FakeWindow window;
  FakeOpener opener;
  FakeSaveDialog dialog;
  FakeSecretStore secrets;
  RecordingMark mark;
  TempDir data;
  std::unique_ptr<Host> host;

  // As in a development build: the test servers listen on loopback ports.
  static NetworkSettings development() {
    return NetworkSettings{.service_origin = "https://s.test", .loopback_http = LoopbackHttp::kAllowed};
  }

  explicit ServicesHost(bool with_secrets = true, bool with_data = true, NetworkSettings network = development()) {
    HostPlatform platform{window, opener};
    platform.save_dialog = &dialog;
    platform.secrets = with_secrets ? &secrets : nullptr;
    platform.download_mark = &mark;
    if (with_data) platform.data_folder = data.path;
    host = std::make_unique<Host>(
        Description{AssetTable({}), ContentSecurityPolicy::standard({"s.test", "o.test", "f.test", "ff.test", "fc.test"}),
                    std::move(network)},
        LaunchOptions{}, platform);
  }

  ~ServicesHost() {
    dialog.settle();
    host.reset();
  }
  ServicesHost(const ServicesHost&) = delete;
  ServicesHost& operator=(const ServicesHost&) = delete;

  Awaited call(const std::string& name, const Json& args = Json::object()) {
    Awaited a;
    const auto text = args.dump();
    host->commands().dispatch({name, Bytes(text.begin(), text.end()), {}}, a.respond());
    return a;
  }
  Awaited raw(const std::string& name, Bytes body, RequestHeaders headers) {
    Awaited a;
    host->commands().dispatch({name, std::move(body), std::move(headers)}, a.respond());
    return a;
  }

  std::uint32_t open_channel() { return call("shell_channel_open").json().get<std::uint32_t>(); }

  struct Drained {
    Bytes body;
    std::vector<Json> json;  // the closing messages, in order
    std::size_t pieces = 0;
    bool ended = false;      // the end frame arrived
  };
  // Pulls the channel until the host finishes it, or until a pull stays unanswered for wait.
  Drained drain(std::uint32_t id, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    Drained d;
    for (;;) {
      auto pull = call("shell_channel_next", {{"id", id}});
      if (!pull.ready(wait)) return d;
      auto* batch = std::get_if<Bytes>(&pull.get());
      if (batch == nullptr) return d;
      auto frames = decode_frames(*batch);
      if (!frames) return d;
      for (auto& frame : *frames) {
        if (frame.kind == FrameKind::kEnd) {
          d.ended = true;
          return d;
        }
        if (frame.kind == FrameKind::kBytes) {
          ++d.pieces;
          d.body.insert(d.body.end(), frame.payload.begin(), frame.payload.end());
        } else {
          d.json.push_back(Json::parse(frame.payload.begin(), frame.payload.end()));
        }
      }
    }
  }
};

}  // namespace tovel::testing
