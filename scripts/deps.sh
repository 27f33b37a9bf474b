#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the simulated
# robot need. Quick when everything is present already.
set -euo pipefail
PKGS=(
  cmake g++ make ninja-build pkg-config ccache git
  clang libclang-rt-14-dev llvm
  libeigen3-dev libboost-dev libyaml-cpp-dev liburdfdom-dev liborocos-kdl-dev
  libasio-dev libwebsockets-dev libspdlog-dev libfmt-dev libopencv-dev
  libmxml-dev libtinyxml2-dev nlohmann-json3-dev libonnx-dev libprotobuf-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-onnx python3-numpy python3-cvxopt
  iproute2 util-linux procps iputils-ping
  python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-rtsp gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good
  tshark
  libssl-dev libcap-dev zlib1g-dev
  curl
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
