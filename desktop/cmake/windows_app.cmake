# tovel.exe: the Windows backend's window on WebView2 (src/platform/win32/app/), with the web client
# embedded. Included by the main CMakeLists.txt for a Windows build with TOVEL_APP.

# WebView2Loader.dll and the package's bindings, from desktop/windows/fetch-webview2.sh.
set(TOVEL_WEBVIEW2_DIR "" CACHE PATH "The WebView2 loader package's files (desktop/windows/fetch-webview2.sh)")
if(NOT EXISTS "${TOVEL_WEBVIEW2_DIR}/WebView2Loader.dll")
  message(FATAL_ERROR "Set TOVEL_WEBVIEW2_DIR to the output of desktop/windows/fetch-webview2.sh.")
endif()

file(GLOB TOVEL_WIN32_APP_SOURCES CONFIGURE_DEPENDS src/platform/win32/app/*.cpp)
# WIN32: a program with windows, which opens no console of its own.
add_executable(tovel WIN32
  src/main.cpp
  ${TOVEL_WIN32_APP_SOURCES}
  ${ASSET_OUT}/assets_table.cpp
  ${ASSET_OUT}/assets_blobs.S
)
add_dependencies(tovel embedded_assets)
target_link_libraries(tovel PRIVATE tovel_host_lib dwmapi shlwapi)
# The loader is loaded from the program's own folder at start.
add_custom_command(TARGET tovel POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "${TOVEL_WEBVIEW2_DIR}/WebView2Loader.dll" "$<TARGET_FILE_DIR:tovel>"
  VERBATIM)

# What the Windows tests use to read and answer a message box as the user would.
add_executable(message_box tests/tools/message_box.cpp)
target_link_libraries(message_box PRIVATE user32 shell32)
