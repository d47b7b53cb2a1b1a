/*
 * Carries out the ringing commands: each handler reads its arguments on the calling thread, posts
 * the work to the main thread and answers null at once, before the work has run.
 */
#include "ringing/ringing.hpp"

namespace tovel::ringing {

void Ringing::ring(const std::string& title, const std::string& body) {
  window_.show();
  attention_.request();
  // A ring's notification is never posted silent; only shell_notify passes the page's silent flag.
  notifier_.notify(title, body, false);
}

void Ringing::stop() { attention_.withdraw(); }

void register_ringing_commands(CommandTable& commands, Ringing& ringing, platform::MainThread& main_thread) {
  commands.add("ring", Payload::kNamed, [&ringing, &main_thread](const Invocation&, const Args& args, Respond respond) {
    auto title = args.text("title");
    auto body = args.text("body");
    // The strings are copied out of args before posting, so the task owns them; ringing and
    // main_thread are captured by reference and must outlive every posted task.
    main_thread.post([&ringing, title = std::move(title), body = std::move(body)] { ringing.ring(title, body); });
    respond(Json(nullptr));
  });
  commands.add("stop_ring", Payload::kNamed, [&ringing, &main_thread](const Invocation&, const Args&, Respond respond) {
    main_thread.post([&ringing] { ringing.stop(); });
    respond(Json(nullptr));
  });
  commands.add("shell_notify", Payload::kNamed, [&ringing, &main_thread](const Invocation&, const Args& args, Respond respond) {
    auto title = args.text("title");
    auto body = args.text("body");
    // A missing silent flag means a notification that is not silent.
    const bool silent = args.optional_boolean("silent").value_or(false);
    main_thread.post([&ringing, title = std::move(title), body = std::move(body), silent] { ringing.notify(title, body, silent); });
    respond(Json(nullptr));
  });
}

}  // namespace tovel::ringing
