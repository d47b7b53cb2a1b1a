# The libraries of the Windows build, under the target names the Linux build gets from its
# packages. TOVEL_WINDOWS_PREFIX is where desktop/windows/build-deps.sh put brotli, libcurl
# (Schannel) and libsodium, beside links to the header-only Boost and nlohmann-json.
set(TOVEL_WINDOWS_PREFIX "" CACHE PATH "The libraries built for Windows (desktop/windows/build-deps.sh)")
if(NOT EXISTS "${TOVEL_WINDOWS_PREFIX}/lib/libcurl.a")
  message(FATAL_ERROR "Set TOVEL_WINDOWS_PREFIX to the output of desktop/windows/build-deps.sh.")
endif()
set(prefix "${TOVEL_WINDOWS_PREFIX}")

# Windows 10 is the oldest system the host supports (WebView2, the share manager's interop).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000 UNICODE _UNICODE
  WIN32_LEAN_AND_MEAN NOMINMAX)
# Large sources (Asio, Beast) pass the object format's section limit otherwise.
add_compile_options(-Wa,-mbig-obj)

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
# Boost.URL is compiled into the host from its own sources (platform/win32/boost_url.cpp).
add_library(Boost::url INTERFACE IMPORTED)
set_target_properties(Boost::url PROPERTIES INTERFACE_LINK_LIBRARIES Boost::headers)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include")

add_library(PkgConfig::BROTLI INTERFACE IMPORTED)
set_target_properties(PkgConfig::BROTLI PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include"
  INTERFACE_LINK_LIBRARIES "${prefix}/lib/libbrotlienc-static.a;${prefix}/lib/libbrotlidec-static.a;${prefix}/lib/libbrotlicommon-static.a")
add_library(PkgConfig::CURL INTERFACE IMPORTED)
set_target_properties(PkgConfig::CURL PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${prefix}/lib/libcurl.a;ws2_32;crypt32;secur32;bcrypt;advapi32;normaliz")

# Random bytes and AES-GCM from the system's CNG; Ed25519, which CNG lacks, from libsodium.
add_library(tovel_sodium INTERFACE IMPORTED)
set_target_properties(tovel_sodium PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include"
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC INTERFACE_LINK_LIBRARIES "${prefix}/lib/libsodium.a")
set(TOVEL_CRYPTO_LIBRARIES bcrypt tovel_sodium)

# What the Windows backend calls: the registry, the credential store, the shell, COM and WinRT.
set(TOVEL_SYSTEM_LIBRARIES advapi32 shell32 shlwapi ole32 oleaut32 uuid user32 gdi32 comdlg32 runtimeobject)
