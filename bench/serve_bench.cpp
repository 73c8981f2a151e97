// kdr serve under load beside nginx: the sample world converted to an
// archive and served by kdr serve, and the same resources extracted into a
// folder and served by nginx as files. wrk requests random resources of one
// size class for a while at many connections, against each server in turn.
//
// Both servers run as many threads (workers) as wrk, each kept on its own
// processor when there are as many processors: kdr serve does that by
// itself, nginx is told to (worker_cpu_affinity auto).
//
// Reported per size class (small: under 1 KiB; typical: 8 to 32 KiB, about
// 16 KiB): requests per second, p99 latency, errors and non-2xx answers, and
// the servers' own processor time per request. The runs of the two servers
// alternate, and each figure is the median of its rounds: on a small or
// shared machine one run's tail latency swings by several times from
// stalls that are the machine's, not the server's, and the median keeps a
// lucky or unlucky round from deciding.
// Target: no error and no non-2xx; at least the peer's requests per second;
// p99 no worse than twice the peer's. A missed target is reported, never fatal.
//
// Beside them, the same kdr serve behind nginx as the caching proxy of the
// README ("Serving behind a cache", read from the source tree above the
// build folder): requests/s and p99 through the proxy's cache, for
// information (no target).
//
// Then pictures (PNG of the world's textures), each asked once beforehand so
// that it is kept, beside raw resources of the same sizes, both from kdr
// serve. Target: at least half the raw resources' requests per second.
//
// Usage: serve_bench [--scale N] [--seconds S] [--connections C] [--threads T] [--rounds R]
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <unistd.h>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/sample_world_fixture.hpp"
#include "kelvadorin/testing/nginx_server.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/served_kdr.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Ends the run: thrown, so that the servers already started are stopped on
// the way out instead of being left running.
struct Failure {
  std::string why;
};
[[noreturn]] void die(const std::string& why) { throw Failure{why}; }

struct Options {
  uint32_t scale = 10;
  int seconds = 10;
  int connections = 64;
  int threads = 2;
  int rounds = 7;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (value <= 0) die("bad value for " + flag);
    if (flag == "--scale") o.scale = static_cast<uint32_t>(value);
    else if (flag == "--seconds") o.seconds = value;
    else if (flag == "--connections") o.connections = value;
    else if (flag == "--threads") o.threads = value;
    else if (flag == "--rounds") o.rounds = value;
    else die("unknown option " + flag);
  }
  return o;
}

struct Load {
  double requests_per_second = 0;
  double p99_ms = 0;
  long errors = 0;
  long non_2xx = 0;
  long requests = 0;
  double cpu_us_per_request = 0;
};

// Processor time of a process and its children (nginx's workers), in clock ticks.
long cpu_ticks(int pid) {
  long ticks = 0;
  std::string stat = kdr::testing::read_file(fmt::format("/proc/{}/stat", pid));
  const size_t end = stat.rfind(')');
  if (end != std::string::npos) {
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    for (int i = 3; fields >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stol(field);
  }
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::istringstream children(kdr::testing::read_file(task.path() / "children"));
    for (int child; children >> child;) ticks += cpu_ticks(child);
  }
  return ticks;
}

double to_ms(const std::string& number, const std::string& unit) {
  const double v = std::stod(number);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

// wrk's --latency report, read back.
Load run_wrk(const std::string& base, const fs::path& script, const Options& o, const fs::path& scratch, int pid) {
  const long ticks_before = cpu_ticks(pid);
  auto r = kdr::testing::run_command(fmt::format("wrk -t{} -c{} -d{}s --latency -s '{}' '{}'", o.threads,
                                                 o.connections, o.seconds, script.string(), base),
                                     scratch);
  if (r.status != 0) die("wrk failed: " + r.err + r.out);
  Load load;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) load.requests_per_second = std::stod(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) load.p99_ms = to_ms(m[1], m[2]);
  if (std::regex_search(r.out, m, std::regex(R"(([0-9]+) requests in)"))) load.requests = std::stol(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) load.non_2xx = std::stol(m[1]);
  if (std::regex_search(r.out, m,
                        std::regex(R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))")))
    load.errors = std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]);
  if (load.requests > 0)
    load.cpu_us_per_request =
        static_cast<double>(cpu_ticks(pid) - ticks_before) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
        static_cast<double>(load.requests);
  return load;
}

// The README above the folder this program runs from, where a build folder
// inside the source tree finds it; empty when there is none.
fs::path readme_above() {
  for (fs::path dir = kdr::bench::own_folder(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "README.md") && fs::exists(dir / "kelvadorin")) return dir / "README.md";
    if (dir == dir.parent_path()) break;
  }
  return {};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The rounds of one server in one figure: the median of each measure, and
// the errors and non-2xx answers of every round.
Load summary(const std::vector<Load>& rounds) {
  Load s;
  std::vector<double> rps, p99, cpu;
  for (const Load& r : rounds) {
    rps.push_back(r.requests_per_second);
    p99.push_back(r.p99_ms);
    cpu.push_back(r.cpu_us_per_request);
    s.errors += r.errors;
    s.non_2xx += r.non_2xx;
    s.requests += r.requests;
  }
  s.requests_per_second = median(rps);
  s.p99_ms = median(p99);
  s.cpu_us_per_request = median(cpu);
  return s;
}

// Every round's figures, for a reader who wants to see the spread.
std::string rounds_text(const std::vector<Load>& rounds) {
  std::string text;
  for (const Load& r : rounds) text += fmt::format(" {:.0f}/{:.1f}", r.requests_per_second, r.p99_ms);
  return text;
}

// A wrk script that asks for the paths in a random order.
void write_script(const fs::path& file, const std::vector<std::string>& paths) {
  std::string lua = "local paths = {\n";
  for (const auto& p : paths) lua += fmt::format("  \"{}\",\n", p);
  lua += "}\n"
         "local n = #paths\n"
         "init = function(args) math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16)) end\n"
         "request = function() return wrk.format(\"GET\", paths[math.random(n)]) end\n";
  kdr::testing::write_file(file, lua);
}

// Kept pictures against raw resources of the same sizes, both from kdr
// serve; true when the target is met.
bool pictures_from_memory(const nlohmann::json& manifest, const kdr::testing::ServedKdr& served, const Options& o,
                          const fs::path& dir) {
  std::vector<std::string> pictures;
  for (const auto& e : manifest["entries"]) {
    const std::string id = e["file_id"];
    if (e["namespace"] == "vuz/portal" && id.starts_with("0x06") && pictures.size() < 200)
      pictures.push_back(fmt::format("/a/world/png/vuz/portal/{}", id));
  }
  // Each picture asked once, which keeps it; one that draws nothing is left out.
  std::string command = "curl -s -w '%{http_code} %{size_download}\\n'";
  for (const auto& p : pictures) command += fmt::format(" -o /dev/null '{}'", served.url(p));
  auto r = kdr::testing::run_command(command, dir);
  std::istringstream answers(r.out);
  std::vector<std::string> kept;
  uint64_t smallest = UINT64_MAX, largest = 0;
  for (const auto& p : pictures) {
    int status = 0;
    uint64_t size = 0;
    if (!(answers >> status >> size)) break;
    if (status != 200) continue;
    kept.push_back(p);
    smallest = std::min(smallest, size);
    largest = std::max(largest, size);
  }
  std::vector<std::string> raw;
  for (const auto& e : manifest["entries"]) {
    const uint64_t size = e["size"];
    if (size >= smallest && size <= largest)
      raw.push_back(fmt::format("/a/world/{}/{}", e["namespace"].get<std::string>(), e["file_id"].get<std::string>()));
  }
  if (kept.empty() || raw.empty()) {
    fmt::print("{:<20} no pictures, or no raw resources of their sizes\n", "pictures");
    return false;
  }
  write_script(dir / "pictures.lua", kept);
  write_script(dir / "raw.lua", raw);
  std::vector<Load> picture_rounds, raw_rounds;
  for (int round = 0; round < o.rounds; ++round) {
    picture_rounds.push_back(run_wrk(served.url(""), dir / "pictures.lua", o, dir, served.pid()));
    raw_rounds.push_back(run_wrk(served.url(""), dir / "raw.lua", o, dir, served.pid()));
  }
  const Load pictured = summary(picture_rounds), plain = summary(raw_rounds);
  const std::string sizes = fmt::format("{}-{} B", smallest, largest);
  for (const auto& [what, load, rounds] :
       {std::tuple{"kept png", pictured, &picture_rounds}, std::tuple{"raw", plain, &raw_rounds}}) {
    fmt::print("{:<20} {:>8} {:>14.0f} {:>10.2f} {:>8} {:>8} {:>12.1f}\n", "pictures " + sizes, what,
               load.requests_per_second, load.p99_ms, load.errors, load.non_2xx, load.cpu_us_per_request);
    fmt::print("{:<20} {:>8} rounds (requests/s / p99 ms):{}\n", "", "", rounds_text(*rounds));
  }
  const bool clean = pictured.errors == 0 && pictured.non_2xx == 0 && pictured.requests > 0;
  const double ratio = pictured.requests_per_second / plain.requests_per_second;
  fmt::print("{:<20} {} pictures, {} raw resources; target {}: {}{:.2f}x the raw resources' requests/s (at least 0.5x)\n",
             "", kept.size(), raw.size(), clean && ratio >= 0.5 ? "met" : "MISSED", clean ? "" : "errors or non-2xx; ",
             ratio);
  return clean && ratio >= 0.5;
}

}  // namespace

int run(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (kdr::testing::run_command("command -v wrk", fs::current_path()).status != 0)
    die("wrk is not installed (scripts/install-deps.sh installs it)");
  kdr::testing::TempDir dir;
  auto world = kdr::bench::generate_sample_world(dir.path(), o.scale, false, "serve_bench");
  if (!world) return 1;
  const std::string kdr = (kdr::bench::own_folder() / "kdr").string();
  const fs::path archive = dir / "world.kdr";
  const fs::path folder = dir / "files";
  for (const std::string& command :
       {fmt::format("'{}' convert -q --portal '{}' --cell '{}' -o '{}'", kdr, world->portal_container().string(),
                    world->cell_container().string(), archive.string()),
        fmt::format("'{}' extract '{}' '{}'", kdr, archive.string(), folder.string())}) {
    auto r = kdr::testing::run_command(command, dir.path());
    if (r.status != 0) die(command + ": " + r.err);
  }

  // The size classes, from the extraction's manifest: the same resources for both servers.
  struct Class {
    std::string name;
    uint64_t min, max;
    std::vector<std::string> kdr_paths, file_paths;
  } classes[] = {{"small (< 1 KiB)", 1, 1023, {}, {}}, {"typical (8-32 KiB)", 8 * 1024, 32 * 1024, {}, {}}};
  const auto manifest = nlohmann::json::parse(kdr::testing::read_file(folder / "manifest.json"));
  for (const auto& e : manifest["entries"]) {
    const uint64_t size = e["size"];
    for (auto& c : classes)
      if (size >= c.min && size <= c.max) {
        c.kdr_paths.push_back(fmt::format("/a/world/{}/{}", e["namespace"].get<std::string>(),
                                          e["file_id"].get<std::string>()));
        c.file_paths.push_back("/" + e["file"].get<std::string>());
      }
  }

  std::string why;
  auto served = kdr::testing::ServedKdr::start(
      kdr, {archive.string(), "--quiet", "--threads", std::to_string(o.threads)}, dir.path(), why);
  if (!served) die(why);
  auto nginx = kdr::testing::NginxServer::start(
      folder, dir.path(), why, {.workers = o.threads, .connections = 4096, .access_log = false, .sendfile = true, .pin_workers = true});
  if (!nginx) die(why);
  // The README's caching proxy in front of the same kdr serve; the bench
  // goes on without it when the README cannot be found or used.
  std::unique_ptr<kdr::testing::NginxServer> proxy;
  std::string proxy_missing;
  if (const fs::path readme = readme_above(); readme.empty()) {
    proxy_missing = "no README.md above " + kdr::bench::own_folder().string();
  } else {
    proxy = kdr::testing::NginxServer::start_http(
        [&](const std::vector<int>& ports) {
          return kdr::testing::readme_proxy_config(readme, served->port(), ports, dir / "cache", folder, proxy_missing);
        },
        2, dir.path() / "proxy", proxy_missing,
        {.workers = o.threads, .connections = 4096, .access_log = false, .sendfile = true, .pin_workers = true});
  }
  if (!proxy) fmt::print("no caching proxy: {}\n", proxy_missing);

  fmt::print("kdr serve beside nginx{}, wrk {} s at {} connections ({} wrk threads, {} server threads), scale {}\n",
             proxy ? " and behind nginx's cache (proxy)" : "", o.seconds, o.connections, o.threads, o.threads, o.scale);
  fmt::print("median of {} alternating rounds; errors and non-2xx summed over all\n", o.rounds);
  fmt::print("{:<20} {:>8} {:>14} {:>10} {:>8} {:>8} {:>12}\n", "class", "server", "requests/s", "p99 ms", "errors",
             "non-2xx", "cpu us/req");
  bool met = true;
  // The proxy's cache filled once before it is measured, as it would be in service.
  const Options priming = [&] {
    Options p = o;
    p.seconds = 1;
    return p;
  }();
  for (const auto& c : classes) {
    if (c.kdr_paths.empty()) {
      fmt::print("{:<20} no resources of this size\n", c.name);
      continue;
    }
    write_script(dir / "kdr.lua", c.kdr_paths);
    write_script(dir / "nginx.lua", c.file_paths);
    std::vector<Load> our_rounds, peer_rounds, proxy_rounds;
    if (proxy) run_wrk(proxy->url(""), dir / "kdr.lua", priming, dir.path(), proxy->pid());
    for (int round = 0; round < o.rounds; ++round) {
      our_rounds.push_back(run_wrk(served->url(""), dir / "kdr.lua", o, dir.path(), served->pid()));
      peer_rounds.push_back(run_wrk(nginx->url(""), dir / "nginx.lua", o, dir.path(), nginx->pid()));
      if (proxy) proxy_rounds.push_back(run_wrk(proxy->url(""), dir / "kdr.lua", o, dir.path(), proxy->pid()));
    }
    const Load ours = summary(our_rounds), peer = summary(peer_rounds);
    for (const auto& [server, load, rounds] :
         {std::tuple{"kdr", ours, &our_rounds}, std::tuple{"nginx", peer, &peer_rounds}}) {
      fmt::print("{:<20} {:>8} {:>14.0f} {:>10.2f} {:>8} {:>8} {:>12.1f}\n", c.name, server,
                 load.requests_per_second, load.p99_ms, load.errors, load.non_2xx, load.cpu_us_per_request);
      fmt::print("{:<20} {:>8} rounds (requests/s / p99 ms):{}\n", "", "", rounds_text(*rounds));
    }
    // The proxy's processor time is nginx's alone: kdr serve only sees the
    // first request for each resource and a revalidation every few seconds.
    if (proxy) {
      const Load cached = summary(proxy_rounds);
      fmt::print("{:<20} {:>8} {:>14.0f} {:>10.2f} {:>8} {:>8} {:>12.1f}\n", c.name, "proxy", cached.requests_per_second,
                 cached.p99_ms, cached.errors, cached.non_2xx, cached.cpu_us_per_request);
      fmt::print("{:<20} {:>8} rounds (requests/s / p99 ms):{}\n", "", "", rounds_text(proxy_rounds));
      fmt::print("{:<20} through the caching proxy: {:.2f}x kdr serve's requests/s directly, p99 {:.2f}x\n", "",
                 cached.requests_per_second / ours.requests_per_second, cached.p99_ms / ours.p99_ms);
    }
    const bool clean = ours.errors == 0 && ours.non_2xx == 0 && ours.requests > 0;
    const bool throughput = ours.requests_per_second >= peer.requests_per_second;
    const bool latency = ours.p99_ms <= 2 * peer.p99_ms;
    fmt::print("{:<20} {} resources; target {}: {}{}{}\n", "", c.kdr_paths.size(),
               clean && throughput && latency ? "met" : "MISSED", clean ? "" : "errors or non-2xx; ",
               fmt::format("{:.2f}x the peer's requests/s; ", ours.requests_per_second / peer.requests_per_second),
               fmt::format("p99 {:.2f}x the peer's", ours.p99_ms / peer.p99_ms));
    met = met && clean && throughput && latency;
  }
  met = pictures_from_memory(manifest, *served, o, dir.path()) && met;
  served->stop(SIGTERM);
  fmt::print("serve_bench: {}\n", met ? "every target met" : "a target was missed (see above)");
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Failure& failure) {
    fmt::print(stderr, "serve_bench: {}\n", failure.why);
    return 1;
  }
}
