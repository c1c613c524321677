// Each face is copied into a sealed memory file and added by its /proc path: fontconfig, FreeType and HarfBuzz
// open faces by file name, and a memory file leaves nothing behind on disk when the helper ends, however it ends.
// The descriptors stay open for the process's life, as the paths must stay valid.

#include "x11/fontconfig_faces.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/fd_write.hpp"
#include "fonts/pretendard.hpp"

namespace helper::x11 {
namespace {

// A read-only memory file with `bytes`; -1 when one cannot be made.
int sealed_memory_file(const char* name, std::span<const std::uint8_t> bytes) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  const auto written = base::write_all(fd, bytes);
  if (!written || ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

FcConfig* register_faces() {
  struct Face {
    const char* name;
    std::span<const std::uint8_t> bytes;
  };
  const Face faces[] = {{"Pretendard-Regular.ttf", fonts::pretendard_regular()},
                        {"Pretendard-SemiBold.ttf", fonts::pretendard_semibold()}};
  for (const auto& face : faces) {
    if (face.bytes.empty()) return nullptr;
  }
  FcConfig* config = FcConfigGetCurrent();
  if (!config) return nullptr;
  std::vector<int> files;
  for (const auto& face : faces) {
    const int fd = sealed_memory_file(face.name, face.bytes);
    if (fd >= 0) files.push_back(fd);
    const auto path = fmt::format("/proc/self/fd/{}", fd);
    if (fd < 0 || FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str())) != FcTrue) {
      // Both faces or neither: with one, pango would draw the other weight in it.
      FcConfigAppFontClear(config);
      for (const int file : files) ::close(file);
      return nullptr;
    }
  }
  FcConfigReference(config);  // held for the process's life, whatever becomes current later
  return config;
}

}  // namespace

FcConfig* builtin_faces_config() {
  static std::once_flag once;
  static FcConfig* config = nullptr;
  std::call_once(once, [] { config = register_faces(); });
  return config;
}

}  // namespace helper::x11
