#pragma once
// Lines a child process of a test reports to its parent through a pipe.
#include <unistd.h>

#include <string>

namespace qx::test {

inline void Say(int fd, std::string const& line) {
  std::string const text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
}

// The next line without its newline; empty at the end of the pipe.
inline std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace qx::test
