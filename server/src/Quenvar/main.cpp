// The relay daemon's entry: settings, the daemon, its run (daemon.h).

#include "Quenvar/command_line.h"
#include "Quenvar/daemon.h"

int main(int argc, char** argv) {
  using namespace quenvar;
  // Before anything else, and before any other thread starts.
  SignalWatcher signals = Daemon::Prepare();
  Daemon daemon(parseCommandLine(argc, argv), std::move(signals));
  return daemon.Run();
}
