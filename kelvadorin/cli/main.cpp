// kdr: pack game data into KDR archives and inspect them.
#include <csignal>
#include <exception>
#include <new>
#include <unistd.h>

#include "kelvadorin/cli/command.hpp"
#include "kelvadorin/dat/version.hpp"
#include "kelvadorin/tools/atomic_output.hpp"

namespace {

// An interrupted run removes its half-written outputs before exiting.
extern "C" void on_interrupt(int sig) {
  kdr::remove_pending_outputs();
  ::_exit(128 + sig);
}

// A signal ignored when kdr started (nohup, a supervisor) stays ignored.
void catch_unless_ignored(int sig) {
  struct sigaction current{};
  if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
  struct sigaction action{};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

// "kdr 0.2.0", then one line per byte format with the versions it reads and writes.
std::string version_text() {
  std::string text = fmt::format("kdr {}", kdr::library_version());
  for (const kdr::FormatVersion& f : kdr::format_versions()) {
    std::string reads = f.oldest_read == f.newest_read ? fmt::format("{}", f.newest_read)
                                                        : fmt::format("{} to {}", f.oldest_read, f.newest_read);
    text += fmt::format("\n{}: reads version {}, writes version {}", f.name, reads, f.written);
  }
  return text;
}

int run_kdr(int argc, char** argv) {
  CLI::App app{"kdr: convert game portal and cell data into KDR archives, and inspect, verify and read them."};
  app.set_version_flag("--version", version_text());
  app.require_subcommand(1);
  app.fallthrough(false);

  std::vector<std::pair<CLI::App*, kdr::cli::Runner>> commands;
  auto add = [&](kdr::cli::Runner (*make)(CLI::App&)) {
    size_t before = app.get_subcommands({}).size();
    kdr::cli::Runner run = make(app);
    commands.emplace_back(app.get_subcommands({})[before], std::move(run));
  };
  add(kdr::cli::add_convert_command);
  add(kdr::cli::add_info_command);
  add(kdr::cli::add_ls_command);
  add(kdr::cli::add_cat_command);
  add(kdr::cli::add_verify_command);
  add(kdr::cli::add_extract_command);
  add(kdr::cli::add_show_command);
  add(kdr::cli::add_spells_command);
  add(kdr::cli::add_shard_command);
  add(kdr::cli::add_diff_command);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version print to standard output too.
    int rc = app.exit(e);
    return kdr::cli::finish_output(rc == 0 ? 0 : 2);
  }
  for (auto& [sub, command] : commands)
    if (sub->parsed()) return kdr::cli::finish_output(kdr::cli::run_guarded(command));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) catch_unless_ignored(sig);
  // Commands are guarded one by one; this catches what setting up the
  // parser or reporting a failure might still throw.
  try {
    return run_kdr(argc, argv);
  } catch (const std::bad_alloc&) {
    return kdr::cli::fail("out of memory");
  } catch (const std::exception& e) {
    return kdr::cli::fail(e.what());
  } catch (...) {
    return kdr::cli::fail("unexpected failure");
  }
}
