// corvane-mount: shows the engine's projected tree as a read-only folder
// through FUSE, until SIGINT or SIGTERM, the end of standard input (with
// -exit-on-stdin-eof, when the launcher that started it exits) or an unmount
// from outside.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/flags.h"
#include "base/log.h"
#include "driveclient/client.h"
#include "linuxfs/fs.h"
#include "platform/paths.h"
#include "platform/signals.h"

using namespace corvane;

int main(int argc, char** argv) {
  FlagSet flags("corvane-mount");
  auto& folder = flags.stringFlag("mount", platform::MountDir(), "empty folder to mount");
  auto& endpoint = flags.stringFlag("endpoint-file", platform::Endpoint(), "engine endpoint record");
  auto& stdinEOF = flags.boolFlag("exit-on-stdin-eof", false, "stop when the parent launcher exits");
  flags.parseOrExit(argc, argv);

  // Before any other thread starts, so that every thread has the signals
  // blocked and only the watcher sees them.
  platform::SignalContext signals(Context::background());

  auto client = driveclient::Client::Open(endpoint);
  if (!client) fatal("start Corvane first: " + client.error().message());
  {
    // An endpoint file left behind by a daemon that died names nobody.
    auto probe = withTimeout(signals.ctx(), std::chrono::seconds(10));
    if (auto st = (*client)->Health(probe.ctx); !st) fatal("start Corvane first: " + st.error().message());
  }
  auto reader = linuxfs::ClientReader(**client);
  auto server = linuxfs::Server::Mount(folder, *reader);
  if (!server) fatal("could not mount Corvane (FUSE3 is required): " + server.error().message());

  // The one-slot queue: the first signal or the end of standard input.
  auto stop = withCancel(signals.ctx());
  if (stdinEOF) {
    // Blocked in read until the launcher's end of the pipe closes; it may
    // still be blocked when the program ends, so it is not joined.
    std::thread([cancel = stop.cancel] {
      char buf[4096];
      while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
      }
      cancel();
    }).detach();
  }
  std::atomic<bool> served{false};
  std::thread unmounter([&] {
    while (!stop.ctx.waitFor(std::chrono::hours(24))) {
    }
    if (served) return;
    if (auto st = (*server)->Unmount(); !st) stdLogger().printf("unmount: {}", st.error());
  });

  std::printf("Corvane mounted at %s\n", folder.c_str());
  std::fflush(stdout);

  (*server)->Wait();
  served = true;
  stop.cancel();
  unmounter.join();
  server->reset();
  (*client)->Close();
  return 0;
}
