# Tray, login start, share sheet and the update check: their build settings and libraries.
# Included by the main CMakeLists.txt after the host's targets exist.

# Deployment values of the update check. Without an endpoint a build never checks in the
# background; without a public key it never installs anything it downloads.
set(TOVEL_UPDATE_ENDPOINT "" CACHE STRING "The update endpoint serving the release manifest (https)")
set(TOVEL_UPDATE_PUBLIC_KEY "" CACHE STRING "Ed25519 public key for update signatures, unpadded standard Base64")
if(WIN32)
  set(TOVEL_DEFAULT_UPDATE_TARGET "windows-x86_64")
else()
  set(TOVEL_DEFAULT_UPDATE_TARGET "linux-${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(TOVEL_UPDATE_TARGET "${TOVEL_DEFAULT_UPDATE_TARGET}" CACHE STRING "This build's key in the release manifest's platforms")
set(TOVEL_PACKAGE_KIND "" CACHE STRING "deb or rpm for a copy installed from a Linux package, which never updates itself")
set(TOVEL_DOWNLOAD_PAGE "https://tovel.example/download" CACHE STRING "The product's download page")
set(TOVEL_WEBSITE "https://tovel.example" CACHE STRING "The product's web site, linked from the about box")
string(TOLOWER "${TOVEL_UPDATE_TARGET}" TOVEL_UPDATE_TARGET)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/updates/update_config.hpp.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/updates/update_config.hpp @ONLY)

# The update check downloads with libcurl and verifies with Ed25519 (lib/crypto).
if(NOT WIN32)
  pkg_check_modules(TOVEL_LIFE_CURL REQUIRED IMPORTED_TARGET libcurl)
  target_link_libraries(tovel_host_lib PUBLIC PkgConfig::TOVEL_LIFE_CURL OpenSSL::Crypto)
endif()

if(TOVEL_APP AND NOT WIN32)
  pkg_check_modules(TOVEL_LIFE_GTK REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1 libnotify)
  target_link_libraries(tovel PRIVATE PkgConfig::TOVEL_LIFE_GTK)
endif()
