#pragma once
// A temporary controller root for one test: a fresh directory that QX_RT_ROOT names while the
// object lives (the earlier value comes back afterwards), removed with everything in it.
#include <string>

namespace qxtest {

class TempRtRoot {
 public:
  TempRtRoot();
  ~TempRtRoot();
  TempRtRoot(TempRtRoot const&) = delete;
  TempRtRoot& operator=(TempRtRoot const&) = delete;

  std::string const& path() const { return path_; }
  // The absolute path of a file under the root ("qx-rt.ini" -> "<root>/qx-rt.ini").
  std::string file(std::string const& relative) const;
  // Writes a file under the root, making its directories; the bytes are written as given.
  void write(std::string const& relative, std::string const& content) const;
  // Writes the configuration file "qx-rt.ini".
  void writeIni(std::string const& content) const { write("qx-rt.ini", content); }
  // Puts the built companion library ($QX_TEST_BINARY_DIR/libvokentar.so) where the module
  // loads it from: "c/qx-rt/system/vokentar.out" under the root. Answers that path.
  std::string installCompanionLibrary() const;

 private:
  std::string path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace qxtest
