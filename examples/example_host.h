#pragma once
// What the example programs share: the module's main interface with a start-up in force, and
// text conversions for the command line and the terminal.
#include <string>
#include <vector>

#include "kovra/kvsock/IKovraSockets.h"
#include "qx/kel/StringBase.h"

namespace example {

using Wide = qx::kel::StringBase<char16_t, char, char16_t>;

// The main interface with one reference and one start-up; ends both when it goes.
class Module {
 public:
  Module();
  ~Module();
  Module(Module const&) = delete;
  Module& operator=(Module const&) = delete;
  // False when the module could not be started (a message has been written).
  bool ok() const { return sockets_ != nullptr; }
  kovra::IKovraSockets* operator->() const { return sockets_; }

 private:
  kovra::IKovraSockets* sockets_ = nullptr;
};

Wide ToWide(char const* text);
std::string ToNarrow(Wide const& text);
// Reads the command line: "--help" (or "-h") prints the usage to standard output and answers 0;
// another option prints it to standard error and answers 2; "--" ends the options. Otherwise
// the operands are stored and the answer is -1 (go on). A count of operands outside
// [minOperands, maxOperands] also answers 2 with the usage.
int ReadCommandLine(int argc, char** argv, char const* usage, int minOperands, int maxOperands,
                    std::vector<char const*>& operands);
// Blocks SIGINT and SIGTERM (call before the module starts threads) and waits for one of them.
void BlockStopSignals();
void WaitForStopSignal();

}  // namespace example
