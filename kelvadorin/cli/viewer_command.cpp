// kdr viewer: the archive viewer as static files, for any static host.
#include <fmt/ranges.h>

#include "kelvadorin/cli/command.hpp"
#include "kelvadorin/serve/viewer_folder.hpp"

namespace kdr::cli {

namespace {

// Filled in by the parser, then read by run_viewer once parsing is done.
struct ViewerArgs {
  std::string dir;
  bool quiet = false;
};

int run_viewer(const ViewerArgs& args) {
  // The result reports whether an earlier viewer was replaced, the file and byte counts, and the
  // archives the page offers.
  auto written = serve::write_viewer_folder(args.dir);
  // On failure, nothing is printed to standard output.
  if (!written) return fail(written.error());
  if (!args.quiet) {
    print_out("{} {} files ({} bytes) to {}\n"
              "put .kdr archives beside index.html and open index.html?archive=NAME.kdr\n",
              written->replaced ? "rewrote" : "wrote", written->files, written->bytes, args.dir);
    // The second line appears only when archives were found beside the page.
    if (!written->examples.empty())
      print_out("the page offers {} to open: {}\n",
                written->examples.size() == 1 ? "the archive beside it" : "the archives beside it",
                fmt::join(written->examples, ", "));
  }
  return 0;
}

}  // namespace

Runner add_viewer_command(CLI::App& app) {
  // Shared by both returned closures, so the values parsed into it after this function returns are
  // still reachable.
  auto args = std::make_shared<ViewerArgs>();
  auto* sub = app.add_subcommand(
      "viewer", "Write the archive viewer as static files, to serve with archives from any static host");
  sub->add_option("dir", args->dir,
                  "The folder to write: new, or a web root (archives and other files there stay; "
                  "only files an earlier kdr viewer wrote are replaced)")
      ->required()
      ->type_name("DIR")
      ->check(non_empty_path_check());
  sub->add_flag("-q,--quiet", args->quiet, "Print nothing on success");
  // The first closure runs the command; the second describes, as text, what it is doing.
  return {[args] { return run_viewer(*args); }, [args] { return "writing the viewer to " + args->dir; }};
}

}  // namespace kdr::cli
