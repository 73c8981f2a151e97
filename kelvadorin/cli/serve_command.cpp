// kdr serve: the archives' resources over HTTP, and the viewer for people.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "kelvadorin/cli/command.hpp"
#include "kelvadorin/tools/base/interrupts_blocked.hpp"
#include "kelvadorin/serve/archive_registry.hpp"
#include "kelvadorin/serve/http_server.hpp"
#include "kelvadorin/serve/request_log_writer.hpp"
#include "kelvadorin/serve/routes.hpp"

namespace kdr::cli {

namespace {

// In-flight responses get this long to finish once a stop is asked for,
// and the request log as long again to write what it holds.
constexpr auto kStopGrace = std::chrono::milliseconds(4500);
constexpr auto kLogGrace = std::chrono::milliseconds(1000);

struct ServeArgs {
  std::vector<std::string> archives;
  std::string bind = "127.0.0.1:8080";
  unsigned jobs = default_jobs();
  unsigned max_connections = 1024;
  double idle_timeout = 10;
  std::vector<std::string> cors;
  bool quiet = false;
};

// Each connection is a descriptor: the soft limit goes up to the hard one,
// and the connection limit comes down to what the descriptors allow.
unsigned connections_possible(unsigned wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  // Room for twice the limit (see ServerOptions) and the server's own files.
  const rlim_t spare = limit.rlim_cur > 128 ? (limit.rlim_cur - 128) / 2 : 1;
  return static_cast<unsigned>(std::min<rlim_t>(wanted, std::max<rlim_t>(spare, 1)));
}

int run_serve(const ServeArgs& args) {
  // Every thread the server starts inherits this mask, so the stop signals
  // come only to the sigwait below, where they end the serving gracefully.
  InterruptsBlocked blocked;
  ::signal(SIGPIPE, SIG_IGN);
  // The address is checked before any archive is opened.
  if (auto bind = serve::parse_bind_address(args.bind); !bind) return fail(bind.error());
  std::vector<std::filesystem::path> paths(args.archives.begin(), args.archives.end());
  // Lines are written by a thread of the log's own: a standard error nobody
  // reads never holds up an answer, nor a request that opens a replacement.
  serve::RequestLogWriter log(STDERR_FILENO);
  // A refused replacement is said even with --quiet.
  auto registry =
      serve::ArchiveRegistry::open(paths, FileSystem::posix(), [&log](std::string_view line) { log.add(line); });
  if (!registry) {
    log.stop(kLogGrace);
    return fail(registry.error());
  }

  serve::Routes routes(**registry, serve::CrossOrigin{args.cors});

  serve::ServerOptions options;
  options.bind = args.bind;
  options.threads = args.jobs;
  options.max_connections = connections_possible(args.max_connections);
  options.idle_timeout = std::chrono::milliseconds(static_cast<int64_t>(args.idle_timeout * 1000));
  if (!args.quiet) options.request_log = [&log](std::string_view line) { log.add(line); };
  auto server = serve::HttpServer::start(routes, options);
  if (!server) {
    log.stop(kLogGrace);
    return fail(server.error());
  }
  // Through the log, so that it comes before any request's line.
  log.add(fmt::format("listening on {}\n", (*server)->url()));

  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stop, sig);
  int received = 0;
  while (::sigwait(&stop, &received) != 0) {
  }
  (*server)->stop(kStopGrace);
  log.stop(kLogGrace);
  return 0;
}

}  // namespace

Runner add_serve_command(CLI::App& app) {
  auto args = std::make_shared<ServeArgs>();
  auto* sub = app.add_subcommand(
      "serve", "Serve archives over HTTP: resources by namespace and id, the archive files, boot shards, the JSON "
               "documents of info, ls and show, texture pictures, and a viewer page at /");
  sub->add_option("archives", args->archives, "The .kdr archives; each is served as /a/NAME/, its file name without .kdr")
      ->required()
      ->check(non_empty_path_check());
  sub->add_option("--bind", args->bind, "ADDRESS:PORT to listen on; port 0 takes a free port (IPv6 in brackets)")
      ->option_text("ADDRESS:PORT")
      ->capture_default_str();
  // As every command's --jobs, with the server's own limit; --threads, its
  // first name, is still taken.
  sub->add_option("-j,--jobs,--threads", args->jobs, "Threads answering requests")
      ->check(CLI::Range(1u, serve::ServerOptions::kMaxThreads))
      ->capture_default_str();
  sub->add_option("--max-connections", args->max_connections,
                  "Connections open at once; at the limit the longest idle one is closed for a new one")
      ->check(CLI::Range(1u, 1u << 20))
      ->capture_default_str();
  sub->add_option("--idle-timeout", args->idle_timeout,
                  "Seconds a connection may go without a request in progress (a slow client's headers included)")
      ->check(CLI::Range(0.05, 3600.0))
      ->capture_default_str();
  sub->add_option("--cors", args->cors,
                  "Let pages of this origin (https://host[:port]) read what the server answers, a viewer on "
                  "another host say; repeatable; * for any origin")
      ->option_text("ORIGIN")
      ->check([](const std::string& origin) -> std::string {
        if (origin == "*" || ((origin.starts_with("http://") || origin.starts_with("https://")) &&
                              origin.find('/', origin.find("//") + 2) == std::string::npos))
          return {};
        return "an origin is scheme://host[:port] with no path, or *";
      });
  sub->add_flag("-q,--quiet", args->quiet, "No line per request on standard error");
  return {[args] { return run_serve(*args); }, [args] { return std::string("serving archives"); }};
}

}  // namespace kdr::cli
