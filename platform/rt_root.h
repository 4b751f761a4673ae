#pragma once
// The controller's file-system root. Paths that the controller writes from "/" ("/qx-rt.ini",
// "/c/qx-rt/system") lie under the directory named by the environment variable QX_RT_ROOT, or
// under "/" when it is unset or empty. The variable is read on every call.
#include <string>

// The root directory, as set (never empty).
std::string qxRtRoot();

// A controller path ("/qx-rt.ini") under the root ("$QX_RT_ROOT/qx-rt.ini").
std::string qxRtPath(char const* controllerPath);
