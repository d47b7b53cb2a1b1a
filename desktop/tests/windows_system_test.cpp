#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>
#include <wincred.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "files/file_io.hpp"
#include "platform/stack_thread.hpp"
#include "platform/win32/credential_store.hpp"
#include "platform/win32/known_folders.hpp"
#include "platform/win32/registry.hpp"
#include "platform/win32/run_login_item.hpp"
#include "platform/win32/single_instance.hpp"
#include "platform/win32/tray.hpp"
#include "platform/win32/url_scheme.hpp"
#include "platform/win32/wide.hpp"
#include "platform/win32/zone_download_mark.hpp"
#include "test_support.hpp"

// The Windows pieces of the host, run against the real system calls (under Wine on Linux): the
// data folder, the registry entries for login start and tovel: links, the Credential Manager,
// file replacement and the download mark, single instance between two processes, and the thread
// with a large stack.
namespace tovel::win32 {
namespace {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path = testing::new_temp_folder("tovel-win-");
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Wine answers for Windows in the tests run on Linux; a few of its gaps are named where they matter.
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WindowsFolders, TheDataFolderIsTheRoamingFolderOrTheOverride) {
  SetEnvironmentVariableW(L"TOVEL_DATA_DIR", nullptr);
  PWSTR roaming = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming)));
  const fs::path expected = fs::path(roaming) / L"com.brenvask.tovel";
  CoTaskMemFree(roaming);
  EXPECT_EQ(data_folder(), expected);
  EXPECT_NE(expected.wstring().find(L"Roaming"), std::wstring::npos) << expected.string();

  // The override is read as UTF-16, so a folder name outside the ANSI code page survives.
  SetEnvironmentVariableW(L"TOVEL_DATA_DIR", L"C:\\data\\\u00e9\u4e2d");
  EXPECT_EQ(data_folder().wstring(), L"C:\\data\\\u00e9\u4e2d");
  SetEnvironmentVariableW(L"TOVEL_DATA_DIR", nullptr);

  const auto exe = own_executable();
  EXPECT_TRUE(fs::exists(exe)) << exe.string();
  EXPECT_EQ(exe.extension(), ".exe");
}

TEST(WindowsText, ConvertsBetweenUtf8AndUtf16AndNamesSystemErrors) {
  const std::string text = "Tovel \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80";
  EXPECT_EQ(widen(text), L"Tovel \u00e9 \u4e2d \U0001F600");
  EXPECT_EQ(narrow(widen(text)), text);
  // The system's sentence (its wording differs between Windows and Wine), without the line break
  // Windows ends it with.
  const auto sentence = system_message(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(sentence.empty());
  EXPECT_EQ(sentence.find_first_of("\r\n"), std::string::npos) << sentence;
  EXPECT_NE(sentence.back(), ' ');
  EXPECT_EQ(system_message(0x2bad1234u), "error 0x2bad1234");
}

struct RegistryTest : ::testing::Test {
  // A value name of the test's own, so the real entry of an installed Tovel is never touched.
  const std::string name = "Tovel test " + std::to_string(GetCurrentProcessId());
  void TearDown() override {
    delete_user_value(std::string(kRunKey), name);
    delete_user_value(std::string(kStartupApprovedKey), name);
  }
  static void set_approval(const std::string& name, unsigned char first) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, widen(kStartupApprovedKey).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const unsigned char value[12] = {first};
    RegSetValueExW(key, widen(name).c_str(), 0, REG_BINARY, value, sizeof value);
    RegCloseKey(key);
  }
};

TEST_F(RegistryTest, LoginStartAddsReadsAndRemovesTheRunEntry) {
  RunLoginItem item(name, "C:\\Program Files\\Tovel\\tovel.exe");
  EXPECT_EQ(std::get<bool>(item.enabled()), false);
  EXPECT_EQ(item.disable(), std::nullopt);  // nothing to remove is fine

  EXPECT_EQ(item.enable(), std::nullopt);
  EXPECT_EQ(std::get<bool>(item.enabled()), true);
  auto command = read_user_string(std::string(kRunKey), name);
  EXPECT_EQ(std::get<std::optional<std::string>>(command), "\"C:\\Program Files\\Tovel\\tovel.exe\" --hidden");

  // Switched off in the system's start-up settings: present, but off, until Tovel switches it on.
  set_approval(name, 0x03);
  EXPECT_EQ(std::get<bool>(item.enabled()), false);
  set_approval(name, 0x02);
  EXPECT_EQ(std::get<bool>(item.enabled()), true);
  set_approval(name, 0x03);
  EXPECT_EQ(item.enable(), std::nullopt);
  EXPECT_EQ(std::get<bool>(item.enabled()), true);

  EXPECT_EQ(item.disable(), std::nullopt);
  EXPECT_EQ(std::get<bool>(item.enabled()), false);
  EXPECT_EQ(std::get<std::optional<std::string>>(read_user_string(std::string(kRunKey), name)), std::nullopt);

  RunLoginItem unplaceable(name, "");
  EXPECT_EQ(unplaceable.enable(), "Tovel cannot start itself from the place it is installed in.");
}

TEST(WindowsLoginStart, CommandsAndApprovals) {
  EXPECT_EQ(run_command("C:\\T\\tovel.exe"), "\"C:\\T\\tovel.exe\" --hidden");
  EXPECT_EQ(run_command("C:\\T\"x"), std::nullopt);
  EXPECT_EQ(run_command("C:\\T\nx"), std::nullopt);
  const std::pair<std::vector<unsigned char>, bool> approvals[] = {
      {{0x02, 0, 0}, true}, {{0x06}, true}, {{0x03, 1, 2}, false}, {{0x07}, false}, {{}, true}};
  for (const auto& [value, on] : approvals) EXPECT_EQ(startup_approved(value), on) << int(value.empty() ? -1 : value[0]);
}

TEST(WindowsLinks, RegistersTheSchemeSoTheShellFindsItsCommand) {
  const std::string scheme = "tovel-test-" + std::to_string(GetCurrentProcessId());
  const std::string exe = "C:\\Users\\\xc3\xa9 T\\Tovel\\tovel.exe";
  ASSERT_EQ(register_url_scheme(scheme, exe), std::nullopt);
  EXPECT_EQ(std::get<std::optional<std::string>>(read_user_string("Software\\Classes\\" + scheme + "\\shell\\open\\command", "")),
            "\"" + exe + "\" \"%1\"");
  // The shell reads the merged classes root, where Windows shows a per-user class. Wine keeps the
  // classes root apart from the user's classes, so the merged view is checked on Windows only.
  if (!under_wine()) {
    wchar_t command[512] = {};
    DWORD size = sizeof command;
    ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, widen(scheme + "\\shell\\open\\command").c_str(), nullptr,
                           RRF_RT_REG_SZ, nullptr, command, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(narrow(command), "\"" + exe + "\" \"%1\"");
  }
  auto protocol = read_user_string("Software\\Classes\\" + scheme, "URL Protocol");
  EXPECT_EQ(std::get<std::optional<std::string>>(protocol), "");
  // Registering again at the next start rewrites the same entries.
  ASSERT_EQ(register_url_scheme(scheme, "D:\\tovel.exe"), std::nullopt);
  EXPECT_EQ(std::get<std::optional<std::string>>(read_user_string("Software\\Classes\\" + scheme + "\\shell\\open\\command", "")),
            "\"D:\\tovel.exe\" \"%1\"");
  EXPECT_EQ(register_url_scheme(scheme, "bad\"path"), "Tovel cannot register its links from the place it is installed in.");
  RegDeleteTreeW(HKEY_CURRENT_USER, widen("Software\\Classes\\" + scheme).c_str());
}

TEST(WindowsCredentials, StoresReplacesAndRemovesAnEntry) {
  CredentialStore store("com.brenvask.tovel.test-" + std::to_string(GetCurrentProcessId()));
  const std::string key = "session:token_1";
  EXPECT_EQ(std::get<std::optional<std::string>>(store.get(key)), std::nullopt);
  EXPECT_EQ(store.remove(key), std::nullopt);  // removing nothing succeeds

  const std::string value = "s\xc3\xa9" "cret with \"quotes\" and\nlines";
  ASSERT_FALSE(store.set(key, value).has_value());
  EXPECT_EQ(std::get<std::optional<std::string>>(store.get(key)), value);
  ASSERT_FALSE(store.set(key, "second").has_value());
  EXPECT_EQ(std::get<std::optional<std::string>>(store.get(key)), "second");
  // Entries are apart by key.
  EXPECT_EQ(std::get<std::optional<std::string>>(store.get("session:token_2")), std::nullopt);

  EXPECT_EQ(store.remove(key), std::nullopt);
  EXPECT_EQ(std::get<std::optional<std::string>>(store.get(key)), std::nullopt);

  auto too_long = store.set(key, std::string(CRED_MAX_CREDENTIAL_BLOB_SIZE + 1, 'x'));
  ASSERT_TRUE(too_long.has_value());
  EXPECT_NE(too_long->text.find("longer than the Credential Manager keeps"), std::string::npos);
  EXPECT_EQ(std::get<std::optional<std::string>>(store.get(key)), std::nullopt);
}

TEST(WindowsFiles, ReplacingAFileTakesItsNameEvenWhenTheTargetExists) {
  TempFolder dir;
  const auto from = dir.path / L"part \u00e9";
  const auto to = dir.path / L"saved \u4e2d.txt";
  std::ofstream(to) << "old";
  {
    auto opened = files::File::open(from, files::OpenMode::kCreateNew);
    ASSERT_TRUE(std::holds_alternative<files::File>(opened));
    auto& file = std::get<files::File>(opened);
    const std::uint8_t body[] = {'n', 'e', 'w'};
    EXPECT_EQ(file.write_at(0, body), std::nullopt);
    EXPECT_EQ(file.flush(), std::nullopt);
    EXPECT_EQ(file.close(), std::nullopt);
  }
  // Created new: a second create of the same name fails.
  EXPECT_TRUE(std::holds_alternative<files::IoError>(files::File::open(from, files::OpenMode::kCreateNew)));
  EXPECT_EQ(files::replace_file(from, to), std::nullopt);
  EXPECT_EQ(read_all(to), "new");
  EXPECT_FALSE(fs::exists(from));

  auto missing = files::File::open(dir.path / "none", files::OpenMode::kWriteExisting);
  ASSERT_TRUE(std::holds_alternative<files::IoError>(missing));
  EXPECT_TRUE(std::get<files::IoError>(missing).missing);
  EXPECT_EQ(files::remove_file(dir.path / "none"), std::nullopt);
}

TEST(WindowsFiles, TheDownloadMarkIsAZoneStreamWhereTheVolumeKeepsStreams) {
  TempFolder dir;
  const auto file = dir.path / "report.pdf";
  std::ofstream(file) << "x";
  ZoneDownloadMark().mark(file);
  if (!volume_has_named_streams(file)) {
    // The mark is left out rather than written as a stray file beside the download.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
    GTEST_SKIP() << "this volume keeps no alternate data streams (Wine's file system does not)";
  }
  EXPECT_EQ(read_all(file.wstring() + L":Zone.Identifier"), "[ZoneTransfer]\r\nZoneId=3\r\n");
  EXPECT_EQ(read_all(file), "x");
}

TEST(WindowsSingleInstance, ArgumentListsSurviveTheMessage) {
  const std::vector<std::vector<std::string>> lists = {
      {}, {""}, {"tovel:chat/1"}, {"--hidden", "tovel:x y", "\xc3\xa9"}, {"a", "", "b"}};
  for (const auto& list : lists) EXPECT_EQ(decode_arguments(encode_arguments(list)), list);
  EXPECT_EQ(decode_arguments(std::string_view("no end", 6)), std::nullopt);
}

TEST(WindowsSingleInstance, ASecondProcessHandsItsLinksToTheFirst) {
  const std::string id = "com.brenvask.tovel.test-" + std::to_string(GetCurrentProcessId());
  std::promise<std::vector<std::string>> received;
  std::promise<DWORD> listening;
  std::atomic<DWORD> thread_id{0};
  // The first process's side: the instance, its window and a message loop, on a thread of its own.
  std::thread first([&] {
    auto instance = SingleInstance::claim(id);
    if (!instance || !instance->listen([&](std::vector<std::string> args) { received.set_value(std::move(args)); })) {
      listening.set_value(0);
      return;
    }
    thread_id = GetCurrentThreadId();
    listening.set_value(1);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  });
  struct Stop {
    std::thread& thread;
    std::atomic<DWORD>& id;
    ~Stop() {
      if (id != 0) PostThreadMessageW(id, WM_QUIT, 0, 0);
      thread.join();
    }
  };
  std::optional<Stop> stop(std::in_place, first, thread_id);
  ASSERT_EQ(listening.get_future().get(), 1u);
  EXPECT_EQ(SingleInstance::claim(id), nullptr);  // taken within this session

  const auto helper = own_executable().parent_path() / L"second_instance.exe";
  std::wstring line = L"\"" + helper.wstring() + L"\" " + widen(id) + L" tovel:chat/42 \"tovel:call/\u00e9 x\" --hidden";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << last_error_message();
  WaitForSingleObject(pi.hProcess, 30000);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  EXPECT_EQ(code, 0u);

  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<std::string>{"tovel:chat/42", "tovel:call/\xc3\xa9 x", "--hidden"}));
  stop.reset();
  // With the first process gone, the next start is the first again.
  EXPECT_NE(SingleInstance::claim(id), nullptr);
}

TEST(WindowsStackThread, TheDescriptionThreadHasAnEightMebibyteStack) {
  ULONG_PTR low = 0, high = 0;
  ASSERT_TRUE(platform::run_on_thread_with_stack(8u << 20, [&] { GetCurrentThreadStackLimits(&low, &high); }));
  EXPECT_GE(high - low, 8u << 20);
  EXPECT_THROW(platform::run_on_thread_with_stack(8u << 20, [] { throw std::runtime_error("x"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace tovel::win32

namespace tovel::win32 {
namespace {

TEST(WindowsTray, TheMenuModelBecomesAPopupMenuWhoseChoicesReportTheirIds) {
  const std::vector<platform::MenuItem> items = {
      {"open", "Open Tovel"}, {"", "", platform::MenuItemKind::kSeparator}, {"about", "About & more", platform::MenuItemKind::kAbout},
      {"quit", "Quit Tovel"}};
  auto built = build_menu(items);
  ASSERT_NE(built.menu, nullptr);
  EXPECT_EQ(GetMenuItemCount(built.menu), 4);
  wchar_t text[64] = {};
  GetMenuStringW(built.menu, 3, text, 64, MF_BYCOMMAND);
  EXPECT_EQ(std::wstring(text), L"About && more");  // shown as "About & more", not as a mnemonic
  EXPECT_EQ(built.ids, (std::map<UINT, std::string>{{1, "open"}, {3, "about"}, {4, "quit"}}));
  DestroyMenu(built.menu);
}

TEST(WindowsTray, ClicksAndMenuChoicesReachTheHost) {
  Win32Tray tray(LoadIconW(nullptr, IDI_APPLICATION));
  std::vector<std::string> chosen;
  int clicks = 0;
  tray.set_tooltip("before");  // nothing exists yet: ignored
  tray.create({{"open", "Open Tovel"}, {"quit", "Quit Tovel"}}, "Tovel", [&](const std::string& id) { chosen.push_back(id); },
              [&] { ++clicks; });
  ASSERT_NE(tray.window(), nullptr);
  // What the shell sends for a left click on the icon, and what the menu sends for a choice.
  SendMessageW(tray.window(), WM_APP + 1, 0, MAKELPARAM(WM_LBUTTONUP, 1));
  SendMessageW(tray.window(), WM_COMMAND, MAKEWPARAM(2, 0), 0);
  tray.set_menu({{"updates", "Check for updates"}});
  SendMessageW(tray.window(), WM_COMMAND, MAKEWPARAM(1, 0), 0);
  SendMessageW(tray.window(), WM_COMMAND, MAKEWPARAM(7, 0), 0);  // no such item
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "updates"}));
  tray.set_tooltip("Tovel: 3 unread messages");
  tray.notify("Ann", "Hello", false);
  // Whether a shell took the icon depends on the desktop (Wine's needs its own desktop window).
  std::printf("tray icon %s by the shell\n", tray.shown() ? "accepted" : "not accepted");
}

}  // namespace
}  // namespace tovel::win32
