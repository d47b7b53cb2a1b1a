#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>

#include "lib/app_identity.hpp"
#include "lib/host.hpp"
#include "platform/gtk/gtk_app.hpp"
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
    return gtk::run(argc, argv, std::move(*description));
  } catch (const std::exception&) {
    std::cerr << "Tovel could not start\n";
    return 1;
  }
}
