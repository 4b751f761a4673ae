#include "platform/rt_root.h"

#include <cstdlib>

std::string qxRtRoot() {
  char const* root = std::getenv("QX_RT_ROOT");
  if (root == nullptr || *root == '\0') return "/";
  return root;
}

std::string qxRtPath(char const* controllerPath) {
  std::string path = qxRtRoot();
  if (controllerPath == nullptr) return path;
  while (*controllerPath == '/') ++controllerPath;
  if (path.back() != '/') path += '/';
  path += controllerPath;
  return path;
}
