// A second start of Tovel as the single-instance check sees it, for the Windows tests: it tries
// to claim the instance and, finding it taken, hands its arguments to the first process.
// Exit status: 0 handed over, 2 the instance was free (no first process), 3 no first process
// answered.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/win32/single_instance.hpp"
#include "platform/win32/wide.hpp"

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 64;
  const std::string id = tovel::win32::narrow(argv[1]);
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.push_back(tovel::win32::narrow(argv[i]));
  LocalFree(argv);
  if (auto mine = tovel::win32::SingleInstance::claim(id)) return 2;
  return tovel::win32::SingleInstance::hand_over(id, args) ? 0 : 3;
}
