#pragma once
// A scripted directory for tests of advertised services: while the object lives, every
// registration this process makes talks to the given fake connection (which answers as it is
// told), and endpoints bind to 127.0.0.1.

#include "support/fake_kovra_socket.h"

namespace qx::test {

class ScriptedDirectory {
 public:
  explicit ScriptedDirectory(FakeKovraSocket& directory);
  ~ScriptedDirectory();
  ScriptedDirectory(ScriptedDirectory const&) = delete;
  ScriptedDirectory& operator=(ScriptedDirectory const&) = delete;
};

}  // namespace qx::test
