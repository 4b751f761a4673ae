#include "support/TempRtRoot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace qxtest {

TempRtRoot::TempRtRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qx-rt-root-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary root");
  path_ = pattern;
  if (char const* old = std::getenv("QX_RT_ROOT")) {
    previous_ = old;
    hadPrevious_ = true;
  }
  setenv("QX_RT_ROOT", path_.c_str(), 1);
}

TempRtRoot::~TempRtRoot() {
  if (hadPrevious_) setenv("QX_RT_ROOT", previous_.c_str(), 1);
  else unsetenv("QX_RT_ROOT");
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempRtRoot::file(std::string const& relative) const { return path_ + "/" + relative; }

void TempRtRoot::write(std::string const& relative, std::string const& content) const {
  std::filesystem::path target = file(relative);
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + target.string());
}

std::string TempRtRoot::installCompanionLibrary() const {
  char const* dir = std::getenv("QX_TEST_BINARY_DIR");
  if (dir == nullptr) throw std::runtime_error("QX_TEST_BINARY_DIR is not set");
  std::string target = file("c/qx-rt/system/vokentar.out");
  std::filesystem::create_directories(file("c/qx-rt/system"));
  std::filesystem::create_symlink(std::string(dir) + "/libvokentar.so", target);
  return target;
}

}  // namespace qxtest
