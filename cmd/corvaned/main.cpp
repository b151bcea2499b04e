// corvaned: the engine daemon. Settles the data directory, takes its lock,
// opens and starts the engine and serves until a signal or a shutdown
// request, then tears everything down in order.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "api/api.h"
#include "base/flags.h"
#include "base/log.h"
#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/hosts.h"
#include "engine/nodeprocess.h"
#include "platform/lock.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "semantic/coordinator.h"
#include "semantic/fixture.h"
#include "semantic/scripted.h"
#include "semantic/tools.h"
#include "semantic/wikipedia.h"
#include "source/http.h"
#include "source/ipfs.h"

namespace {

using namespace corvane;

// routersGiven tells an explicitly empty -provider-routers apart from one left unset.
struct Options {
  std::string data, profile, sampleSource, listen, endpointFile, ipfsAPI, providerRouters, research, wikiLists;
  bool ai = true, externalIPFS = false;
  bool routersGiven = false;
  std::int64_t providerWait = 0;  // seconds
};

// Defines every flag, parses argv, then copies each flag's value into Options; values are read
// only after parsing.
Options parseOptions(int argc, char** argv) {
  FlagSet fs("corvaned");
  Options o;
  auto& data = fs.stringFlag("data", "", "engine data directory (database + managed cache); default depends on -profile");
  auto& profile = fs.stringFlag("profile", "default",
                                 "default | dev. The dev profile uses an isolated data directory (Corvane-dev) and may "
                                 "auto-attach the sample collection with -sample-source; a normal install never "
                                 "attaches anything");
  auto& sample = fs.stringFlag("sample-source", "",
                                "dev profile only: link to attach on startup as 'Sample collection' if not already saved");
  auto& listen = fs.stringFlag("listen", "127.0.0.1:0", "loopback listen address");
  auto& endpoint = fs.stringFlag(
      "endpoint-file", "",
      "additional endpoint file to write (e.g. the app-group container for the File Provider extension)");
  auto& ai = fs.boolFlag("ai", true, "enable the semantic agent (scripted interpreter)");
  auto& ipfsAPI = fs.stringFlag("ipfs-api", "", "IPFS runtime RPC endpoint (default http://127.0.0.1:5001)");
  auto& external = fs.boolFlag("external-ipfs", false,
                                "use an existing node without automatic startup or configuration");
  // The default router lives in the settings table, so the option's own
  // default only says where to look.
  auto& routers = fs.stringFlag(
      "provider-routers", "",
      "comma-separated delegated routing API bases; empty uses only Kubo routing and remembered peers (default: the "
      "delegated_routing_default setting, " + engine::Hosts{}.delegatedRoutingDefault + ")");
  auto& research = fs.stringFlag("research", "wikipedia",
                                  "research adapter: wikipedia (public list pages) | fixture (recorded test evidence) | none");
  // The default is kDefaultProviderWait truncated to whole seconds.
  auto& providerWait = fs.intFlag(
      "provider-wait", std::chrono::duration_cast<std::chrono::seconds>(source::kDefaultProviderWait).count(),
      "seconds an IPFS listing may take, and a read may wait for the node's next byte, before the content counts as "
      "provided by nobody for now");
  auto& wikiLists = fs.stringFlag(
      "wiki-lists", "",
      "comma-separated platform=Page_Title pairs for the wikipedia adapter (default: 32X=List_of_32X_games)");
  fs.parseOrExit(argc, argv);
  o.data = data;
  o.profile = profile;
  o.sampleSource = sample;
  o.listen = listen;
  o.endpointFile = endpoint;
  o.ai = ai;
  o.ipfsAPI = ipfsAPI;
  o.externalIPFS = external;
  o.providerRouters = routers;
  o.routersGiven = fs.wasSet("provider-routers");
  o.research = research;
  o.wikiLists = wikiLists;
  o.providerWait = providerWait;
  return o;
}

// The research adapter that -research names; none for anything but
// "fixture" and "wikipedia".
std::shared_ptr<semantic::Researcher> researcher(const Options& o, const engine::Hosts& hosts) {
  // Any other -research value, including "none", yields no researcher.
  if (o.research == "fixture") return std::make_shared<semantic::FixtureResearcher>();
  if (o.research != "wikipedia") return nullptr;
  // The wikipedia adapter uses a 60-second HTTP client and takes its base URL and user agent from
  // the engine's host settings.
  return std::make_shared<semantic::WikipediaListResearcher>(semantic::WikipediaListResearcher::Config{
      .Client = std::make_shared<const source::HTTPClient>(std::chrono::seconds(60)),
      .UserAgent = semantic::researchUserAgent(hosts.productSite),
      .BaseURL = hosts.wikipediaBaseURL,
      .Lists = semantic::parseWikiLists(o.wikiLists)});
}

// The folder of the running executable; the current folder when that
// cannot be found.
std::filesystem::path executableDir() {
  std::error_code ec;
  // Reads the /proc link, so it works only where /proc exists; on failure current_path is
  // returned, or an empty path if that fails too.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return self.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parseOptions(argc, argv);

  std::string dataDir = opt.data;
  // An explicit -data is used as given; only the platform default gets the "-dev" suffix.
  if (dataDir.empty()) {
    dataDir = platform::DataDir();
    if (opt.profile == "dev") dataDir += "-dev";
  }

  stdLogger().setPrefix("corvaned ");
  // A sample source is refused outside the dev profile before anything on disk is touched.
  if (opt.profile != "dev" && !opt.sampleSource.empty()) {
    fatal("-sample-source is only allowed with -profile dev; a normal install stays empty");
  }
  // A day at most: the limit is added to clock readings, which a huge
  // value would overflow.
  if (opt.providerWait <= 0 || opt.providerWait > 86400) fatal("-provider-wait must be from 1 to 86400 seconds");

  // ctx ends on a signal and is passed to the node launch, the engine's open and start, the sample
  // attach and the server.
  platform::SignalContext signals(Context::background());
  const Context& ctx = signals.ctx();

  std::optional<std::vector<std::string>> routers;
  // Only a flag the user set becomes a list; when it is left unset, routers stays empty and
  // cfg.ProviderRouters carries no value.
  if (opt.routersGiven) routers = engine::splitList(opt.providerRouters);

  // The directory must exist before the lock file can be made inside it.
  if (auto r = platform::MakeDataDir(dataDir); !r) fatal(r.error().message());

  // Taken before the node, the engine or the endpoint files touch the directory, and released only
  // at the very end of shutdown.
  auto lock = platform::Lock((std::filesystem::path(dataDir) / "engine.lock").string());
  if (!lock) fatal(lock.error().message());

  // The managed IPFS node: the ipfs program beside this one, unless told to
  // use a node elsewhere. It is closed on every ordinary way out.
  std::shared_ptr<engine::ManagedNode> managed;
  // A bundled node is launched only when neither -external-ipfs nor -ipfs-api was given and an
  // ipfs file exists beside the executable; otherwise managed stays null.
  if (!opt.externalIPFS && opt.ipfsAPI.empty()) {
    const auto bin = executableDir() / "ipfs";
    struct stat st{};
    if (::stat(bin.c_str(), &st) == 0) {
      auto launched = engine::LaunchBundledNode(ctx, bin.string(), dataDir);
      if (!launched) fatal(launched.error().message());
      managed = *launched;
    }
  }

  engine::Config cfg;
  cfg.DataDir = dataDir;
  // A launched node's API address is used; the -ipfs-api value is empty in that case.
  cfg.IPFSAPI = managed ? managed->api : opt.ipfsAPI;
  cfg.ProviderRouters = routers;
  cfg.ExternalIPFS = opt.externalIPFS;
  cfg.ManagedIPFS = managed;
  cfg.ProviderWait = std::chrono::seconds(opt.providerWait);
  auto eng = engine::Engine::Open(ctx, cfg);
  if (!eng) {
    // With no engine to stop the launched node, it is closed here directly before exiting.
    if (managed) (void)managed->Close();
    fatal("open engine: " + eng.error().message());
  }
  // A failed start closes the opened engine before exiting.
  if (auto r = (*eng)->Start(ctx); !r) {
    (void)(*eng)->Close();
    fatal("start engine: " + r.error().message());
  }

  // The semantic agent; it must outlive the API that calls it.
  semantic::Tools tools;
  semantic::ScriptedModel model;
  std::optional<semantic::Coordinator> coordinator;
  if (opt.ai) {
    // Tools keeps a raw pointer to the engine, which stays open until after the server is closed.
    tools.E = eng->get();
    tools.Researcher = researcher(opt, (*eng)->hosts());
    // Declared after tools and model, the coordinator is destroyed before the objects it was built
    // from.
    coordinator.emplace(tools, model);
  }

  if (opt.profile == "dev" && !opt.sampleSource.empty()) {
    auto r = (*eng)->AttachSource(ctx, opt.sampleSource, "Sample collection");
    // An already-saved sample, as on every restart after the first, is expected and not logged;
    // other failures are logged and the daemon carries on.
    if (!r && !is(r.error(), engine::ErrSourceAlreadySaved)) {
      stdLogger().printf("dev sample source not attached: {}", r.error());
    }
  }

  // engine.json in the data directory is always written; an empty -endpoint-file is skipped by the
  // server.
  const std::string endpoint = (std::filesystem::path(dataDir) / "engine.json").string();
  auto server = api::Server::Start(ctx, **eng,
                                  {.Listen = opt.listen,
                                   .EndpointFiles = {endpoint, opt.endpointFile},
                                   .Coordinator = coordinator ? &*coordinator : nullptr});
  if (!server) {
    (void)(*eng)->Close();
    fatal("api: " + server.error().message());
  }
  std::printf("Corvane engine listening on %s (data %s)\n", (*server)->Addr().c_str(), dataDir.c_str());
  std::fflush(stdout);

  // Serve until a signal or a client's shutdown request.
  {
    // stopping ends when ctx ends on a signal or, through the hook, when the server's Quit context
    // ends; each 24-hour timeout just waits again.
    auto [stopping, stop] = withCancel(ctx);
    CancelHook onQuit = (*server)->Quit().onCancel(stop);
    while (!stopping.waitFor(std::chrono::hours(24))) {
    }
  }

  // The server is closed and destroyed before the engine, which must outlive the server's Close
  // and the requests it awaits.
  if (auto r = (*server)->Close(); !r) stdLogger().printf("close api: {}", r.error());
  server->reset();
  if (auto r = (*eng)->Close(); !r) stdLogger().printf("close engine: {}", r.error());
  // Both endpoint files are removed so no client finds the port of a stopped daemon; removal
  // errors are ignored.
  for (const auto& path : {endpoint, opt.endpointFile}) {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove(path, ignored);
  }
  // Stopped already by the engine's close; this finds it stopped.
  if (managed) {
    if (auto r = managed->Close(); !r) stdLogger().printf("close IPFS node: {}", r.error());
  }
  // Released last, after the node is closed.
  lock->release();
  return 0;
}
