/*
 * Wires the save and spool commands of the command table to one shared set of services: a Saves
 * registry for files the user saves, a Spool of upload pieces under the data folder, and the save
 * dialog. Each handler checks its arguments on the calling thread, then posts the file work to a
 * single strand, so save and spool work runs one piece at a time in the order posted, and responds
 * from there. save_begin first waits on the dialog, whose answer may arrive on any thread, and
 * only then posts. Under automation a queue of test answers sits in front of the real dialog.
 */
#include "files/file_commands.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <deque>

#include "files/save_name.hpp"
#include "files/saves.hpp"
#include "files/spool.hpp"
#include "lib/host.hpp"

namespace tovel::files {

namespace {

// Holds the state every handler captures through one shared pointer, so work still posted to the
// strand keeps it alive after registration returns.
struct FileServices {
  FileServices(boost::asio::any_io_executor executor, platform::DownloadMark* mark,
               platform::SaveDialog* dialog, std::filesystem::path data)
      : strand(boost::asio::make_strand(executor)),
        saves(mark != nullptr ? *mark : no_mark),
        dialog(dialog),
        spool(std::move(data)) {}

  // Serializes all save and spool work posted by the handlers below.
  boost::asio::strand<boost::asio::any_io_executor> strand;
  // A system without a mark for downloaded files keeps them unmarked.
  struct NoMark final : platform::DownloadMark {
    void mark(const std::filesystem::path&) override {}
  } no_mark;
  // Built from no_mark when the platform has no mark. Members initialize in declaration order, so
  // no_mark must stay declared before saves for the reference to point at a constructed object.
  Saves saves;
  // The dialog save_begin asks: the answering wrapper under automation, else the platform's own,
  // which may be null.
  platform::SaveDialog* dialog;
  Spool spool;
};

// While a test drives the host, it can queue the answers the save dialog gives, since a driver
// cannot reach into a native dialog. Without queued answers the real dialog is shown.
class AnsweringDialog final : public platform::SaveDialog {
 public:
  explicit AnsweringDialog(platform::SaveDialog* real) : real_(real) {}
  // Answers are used first in, first out, one per ask.
  void queue(platform::SaveChoice choice) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(choice));
  }
  // Takes the oldest queued answer if there is one. The mutex is released before answer runs, so
  // an answer that queues again does not wait on a mutex this thread already holds.
  void ask(const std::string& name, std::function<void(platform::SaveChoice)> answer) override {
    std::unique_lock lock(mutex_);
    if (!queued_.empty()) {
      auto choice = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      return answer(std::move(choice));
    }
    lock.unlock();
    // With no real dialog and nothing queued, the save counts as cancelled.
    if (real_ == nullptr) return answer(platform::SaveCancelled{});
    real_->ask(name, std::move(answer));
  }

 private:
  platform::SaveDialog* real_;
  std::mutex mutex_;
  std::deque<platform::SaveChoice> queued_;
};

// Turns an optional failure into a response: the failure itself, or JSON null for success.
Outcome outcome(std::optional<Failure> f) { return f ? Outcome(*f) : Outcome(Json(nullptr)); }

}  // namespace

// Registration only creates the services and adds handlers; no file work happens until a command
// arrives.
void register_file_commands(CommandTable& table, Host& host) {
  const auto& p = host.platform();
  std::shared_ptr<AnsweringDialog> answering;
  // The answering wrapper exists only when the host was launched for automation, and so does the
  // test command below.
  if (host.launch().automation) answering = std::make_shared<AnsweringDialog>(p.save_dialog);
  auto s = std::make_shared<FileServices>(host.runtime().get_executor(), p.download_mark,
                                          answering ? answering.get() : p.save_dialog, p.data_folder);
  if (answering) {
    // test_save_answer {path}: the next save dialog answers this path (null: the user cancels).
    table.add("test_save_answer", Payload::kNamed, [answering, s](const Invocation&, const Args& args, Respond respond) {
      // A missing path queues a cancellation; otherwise the next ask answers with that path.
      const auto path = args.optional_text("path");
      answering->queue(path ? platform::SaveChoice(std::filesystem::path(*path)) : platform::SaveCancelled{});
      respond(Json(nullptr));
    });
  }

  // ---- saves ----
  table.add("save_begin", Payload::kNamed, [s](const Invocation&, const Args& args, Respond respond) {
    // The page's suggested name is sanitized before the user sees it in the dialog.
    const auto name = sanitize_file_name(args.text("name"));
    if (s->dialog == nullptr) return respond(failure(std::string(save_text::kNotLocal)));
    // No lock is held while the dialog is open; the answer may come on any thread.
    s->dialog->ask(name, [s, respond](platform::SaveChoice choice) {
      // A cancelled dialog answers null, which is not a failure.
      if (std::holds_alternative<platform::SaveCancelled>(choice)) return respond(Json(nullptr));
      if (std::holds_alternative<platform::SaveNotLocal>(choice)) {
        return respond(failure(std::string(save_text::kNotLocal)));
      }
      // Only a chosen path leads to file work. begin creates the hidden file on the strand, and
      // the response carries the new save id as text.
      boost::asio::post(s->strand, [s, respond, path = std::get<std::filesystem::path>(choice)] {
        auto begun = s->saves.begin(path);
        if (auto* f = std::get_if<Failure>(&begun)) return respond(*f);
        respond(Json(std::get<std::string>(begun)));
      });
    });
  });
  table.add("save_write", Payload::kRaw, [s](const Invocation& inv, const Args&, Respond respond) {
    // A piece carries its save id and byte offset in headers and its data in the raw body. A
    // missing id reads as a stopped save; an offset that is not a decimal number reads as
    // unreadable.
    const auto id = inv.headers.text("x-tovel-save");
    if (!id) return respond(failure(std::string(save_text::kStopped)));
    const auto offset = inv.headers.decimal("x-tovel-offset");
    if (!offset) return respond(failure(std::string(save_text::kUnreadable)));
    boost::asio::post(s->strand, [s, respond, id = std::string(*id), offset = *offset, body = inv.body] {
      // Saves::write accepts a piece only at the current end of the save, so pieces must arrive in
      // order.
      respond(outcome(s->saves.write(id, offset, body)));
    });
  });
  table.add("save_finish", Payload::kNamed, [s](const Invocation&, const Args& args, Respond respond) {
    // size is the total the page expects; if it differs from the bytes written, the save is
    // discarded.
    boost::asio::post(s->strand, [s, respond, id = args.text("id"), size = args.u64("size")] {
      respond(outcome(s->saves.finish(id, size)));
    });
  });
  table.add("save_abort", Payload::kNamed, [s](const Invocation&, const Args& args, Respond respond) {
    boost::asio::post(s->strand, [s, respond, id = args.text("id")] {
      // Aborting an unknown id is no error, so this always answers null.
      s->saves.abort(id);
      respond(Json(nullptr));
    });
  });

  // ---- the upload spool ----
  table.add("spool_write", Payload::kRaw, [s](const Invocation& inv, const Args&, Respond respond) {
    // As for saves, the offset comes from a header and the raw body is the data.
    const auto offset = inv.headers.decimal("x-tovel-offset");
    if (!offset) return respond(failure(std::string(spool_text::kUnreadable)));
    // A missing or damaged id counts as empty, which the id rule refuses.
    std::string id(inv.headers.text("x-tovel-id").value_or(""));
    boost::asio::post(s->strand, [s, respond, id = std::move(id), offset = *offset, body = inv.body] {
      respond(outcome(s->spool.write(id, offset, body)));
    });
  });
  table.add("spool_size", Payload::kNamed, [s](const Invocation&, const Args& args, Respond respond) {
    boost::asio::post(s->strand, [s, respond, id = args.text("id")] {
      // Answers null for an id with no readable spool file, or a number giving its size in bytes.
      auto size = s->spool.size(id);
      if (auto* f = std::get_if<Failure>(&size)) return respond(*f);
      const auto& n = std::get<std::optional<std::uint64_t>>(size);
      respond(n ? Json(*n) : Json(nullptr));
    });
  });
  table.add("spool_read", Payload::kNamed, [s](const Invocation&, const Args& args, Respond respond) {
    // Reads the half-open byte range from start to end; the bytes themselves are the response.
    boost::asio::post(s->strand, [s, respond, id = args.text("id"), start = args.u64("start"), end = args.u64("end")] {
      auto bytes = s->spool.read(id, start, end);
      if (auto* f = std::get_if<Failure>(&bytes)) return respond(*f);
      respond(std::move(std::get<Bytes>(bytes)));
    });
  });
  table.add("spool_delete", Payload::kNamed, [s](const Invocation&, const Args& args, Respond respond) {
    boost::asio::post(s->strand, [s, respond, id = args.text("id")] {
      // Removing an id that has no file succeeds.
      respond(outcome(s->spool.remove(id)));
    });
  });
  table.add("spool_ids", Payload::kNamed, [s](const Invocation&, const Args&, Respond respond) {
    boost::asio::post(s->strand, [s, respond] {
      auto ids = s->spool.ids();
      if (auto* f = std::get_if<Failure>(&ids)) return respond(*f);
      Json list = Json::array();
      // The names arrive already sorted by Spool::ids. An error while listing the folder ends the
      // list early rather than failing the command.
      for (auto& id : std::get<std::vector<std::string>>(ids)) list.push_back(std::move(id));
      respond(std::move(list));
    });
  });
}

}  // namespace tovel::files
