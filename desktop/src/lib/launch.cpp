#include "lib/launch.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <exception>

#include "lib/app_identity.hpp"

namespace tovel {

bool is_deep_link(std::string_view arg) {
  const auto scheme = identity::kDeepLinkScheme;
  if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
  return std::equal(scheme.begin(), scheme.end(), arg.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

LaunchOptions parse_launch_args(const std::vector<std::string>& args) {
  LaunchOptions out;
  for (const auto& a : args) {
    if (a == identity::kHiddenSwitch) {
      out.hidden = true;
    } else if (a == "--automation") {
      out.automation = true;
    } else if (is_deep_link(a)) {
      out.deep_links.push_back(a);
    }
  }
  return out;
}

std::filesystem::path data_folder(
    const std::function<std::optional<std::string>(const char*)>& env) {
  if (auto v = env("TOVEL_DATA_DIR"); v && !v->empty()) return *v;
  const std::filesystem::path id{std::string(identity::kAppId)};
  if (auto v = env("XDG_DATA_HOME"); v && !v->empty() && v->front() == '/') return *v / id;
  if (auto v = env("HOME"); v && !v->empty()) return std::filesystem::path(*v) / ".local/share" / id;
  return {};
}

std::optional<std::string> desktop_exec_program(std::string_view executable) {
  if (executable.empty() ||
      executable.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  // The Exec key wants the program quoted with ", `, $ and \ escaped, and then the value as a
  // whole is a desktop-entry string, in which every backslash is doubled again; a literal percent
  // sign is written twice so it is not taken for a field code.
  std::string quoted = "\"";
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string exec;
  for (char c : quoted) {
    if (c == '\\') {
      exec += "\\\\";
    } else if (c == '%') {
      exec += "%%";
    } else {
      exec += c;
    }
  }
  return exec;
}

std::optional<std::string> desktop_entry_text(const std::string& executable) {
  auto exec = desktop_exec_program(executable);
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tovel\n"
         "Comment=End-to-end encrypted messages and calls\n"
         "Exec=" + *exec + " %u\n"
         "Icon=" + std::string(identity::kAppId) + "\n"
         "Terminal=false\n"
         "Categories=Network;InstantMessaging;Chat;\n"
         "MimeType=x-scheme-handler/" + std::string(identity::kDeepLinkScheme) + ";\n"
         "StartupWMClass=" + std::string(identity::kAppId) + "\n";
}

namespace {

struct ThreadWork {
  const std::function<void()>* work;
  std::exception_ptr error;
};

void* thread_main(void* arg) {
  auto* w = static_cast<ThreadWork*>(arg);
  try {
    (*w->work)();
  } catch (...) {
    w->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  ThreadWork w{&work, nullptr};
  pthread_t thread;
  const bool created = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                       pthread_create(&thread, &attr, thread_main, &w) == 0;
  pthread_attr_destroy(&attr);
  if (!created) return false;
  pthread_join(thread, nullptr);
  if (w.error) std::rethrow_exception(w.error);
  return true;
}

}  // namespace tovel
