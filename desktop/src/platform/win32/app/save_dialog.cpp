#include "platform/win32/app/save_dialog.hpp"

#include <shobjidl.h>

#include "platform/win32/app/com_callback.hpp"
#include "platform/win32/wide.hpp"

namespace tovel::win32 {

void Win32SaveDialog::ask(const std::string& suggested_name, std::function<void(platform::SaveChoice)> answer) {
  main_thread_.post([this, suggested_name, answer = std::move(answer)] { answer(show(suggested_name)); });
}

platform::SaveChoice Win32SaveDialog::show(const std::string& suggested_name) {
  Com<IFileSaveDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                              dialog.out()))) {
    return platform::SaveCancelled{};
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  // Only real files on a drive or share: the save is streamed there by the host, so a virtual
  // place of the shell (a phone, a library) cannot take it.
  dialog->SetOptions(options | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM | FOS_NOREADONLYRETURN | FOS_PATHMUSTEXIST);
  const auto name = widen(suggested_name);
  dialog->SetFileName(name.c_str());
  const HRESULT shown = dialog->Show(owner_ ? owner_() : nullptr);
  if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED) || FAILED(shown)) return platform::SaveCancelled{};
  Com<IShellItem> item;
  if (FAILED(dialog->GetResult(reinterpret_cast<IShellItem**>(item.out()))) || !item) {
    return platform::SaveCancelled{};
  }
  PWSTR path = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || path == nullptr) return platform::SaveNotLocal{};
  std::filesystem::path chosen(path);
  CoTaskMemFree(path);
  return chosen;
}

}  // namespace tovel::win32
