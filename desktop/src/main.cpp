#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>

#include "lib/app_identity.hpp"
#include "lib/host.hpp"
#ifdef _WIN32
#include "platform/win32/app/win32_app.hpp"
#else
#include "platform/gtk/gtk_app.hpp"
#endif
#include "platform/stack_thread.hpp"

int main(int argc, char** argv) {
  using namespace tovel;
  std::optional<Description> description;
  try {
    // The embedded tables are built on a thread of their own with a large stack, as they would not
    // fit the main thread's stack on every system.
    const bool ran = platform::run_on_thread_with_stack(identity::kDescriptionStackBytes, [&] {
      description.emplace(Description{AssetTable::embedded(), ContentSecurityPolicy::from_build_settings(),
                                      NetworkSettings::from_build([](const char* name) -> std::optional<std::string> {
                                        const char* v = std::getenv(name);
                                        return v ? std::optional<std::string>(v) : std::nullopt;
                                      })});
    });
    if (!ran) {
      std::cerr << "unable to create thread with 8MiB stack\n";
      return 1;
    }
#ifdef _WIN32
    // Windows hands the program its arguments as UTF-16; the backend reads them from there.
    (void)argc;
    (void)argv;
    return win32::run(std::move(*description));
#else
    return gtk::run(argc, argv, std::move(*description));
#endif
  } catch (const std::exception&) {
    std::cerr << "Tovel could not start\n";
    return 1;
  }
}
