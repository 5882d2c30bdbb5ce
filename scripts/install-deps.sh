#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the program, the package build
# and the tests need: `file` for CPack's library dependencies, xdg-utils for
# the opener that sign-in, links and reveal call, lintian for the package's
# check, mold for the test builds' links, iproute2 for the loopback of its
# own that each fixed-port test gets, weston for the GUI tests on Wayland
# (its headless backend), clang-format for the check of the C++ files'
# format. Packages already present are left alone; nothing is downloaded
# otherwise.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config git mold
    libwebkit2gtk-4.1-dev libgtk-3-dev
    nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libpcre2-dev libbrotli-dev libfmt-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libboost-dev libarchive-dev libnotify-dev libpng-dev
    clang clang-format desktop-file-utils appstream dpkg-dev file xdg-utils lintian
    xvfb xauth dbus-x11 xclip weston python3 python3-venv nodejs iproute2
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if ((${#missing[@]} > 0)); then
    sudo_cmd=()
    if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
    "${sudo_cmd[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
