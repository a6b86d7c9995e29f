/*
 * Publishes test releases into a folder served by nginx, runs the updater against them as a child
 * process and gathers what each run cost. A ReleaseBench starts the server in its constructor;
 * Publish then adds releases to the tree, and Prepare fetches one and combines the child's
 * resource usage, nginx's request list and the run log. The server is one object for the whole
 * program, so only one ReleaseBench may live at a time. Failures of these steps end the program
 * through Die.
 */
#include "tests/bench/bench_releases.h"

#include <errno.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>

#include "internal/platform/path.h"
#include "internal/store/layout.h"
#include "internal/store/record_file.h"
#include "internal/store/records.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/https_server.h"
#include "tests/support/release_fixture.h"
#include "tools/release/pack.h"

namespace updater::bench {
namespace {

namespace fs = std::filesystem;

// The server of the running bench. Of static storage so that Die's exit
// stops it too.
std::optional<testing::Nginx> nginx;

const fs::path kProgram = fs::path(UPDATER_BINARY_DIR) / "updater-testkeys";

// The lines `pid` wrote to the run log of `root` (the older generation too)
// that say how the release was fetched.
std::vector<std::string> FetchLines(const fs::path& root, std::int64_t pid) {
  std::vector<std::string> lines;
  // The spaces on both sides keep process 123 from matching lines of 1234 or 5123.
  const std::string mark = " " + std::to_string(pid) + " ";
  // The older log comes first, so the lines come out in the order they were written.
  for (const char* name : {kOldLogFile, kLogFile}) {
    if (!fs::exists(root / name)) continue;
    std::istringstream log(testing::ReadFile(root / name));
    for (std::string line; std::getline(log, line);) {
      const std::size_t at = line.find(mark);
      if (at == std::string::npos) continue;
      const std::string text = line.substr(at + mark.size());
      if (text.starts_with("fetch-changed") || text.starts_with("full download")) lines.push_back(text);
    }
  }
  return lines;
}

}  // namespace

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void Die(const std::string& what) {
  std::cerr << program_invocation_short_name << ": " << what << "\n";
  // std::exit destroys static objects but not the locals of the calling functions, so cleanup that
  // must happen here cannot rest on a local's destructor.
  std::exit(1);
}

std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t value = random();
    // Each draw fills 8 bytes and the last copy is cut to fit: for size 10, the step at 0 copies 8
    // bytes and the step at 8 copies 2.
    std::memcpy(bytes.data() + i, &value, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

void WriteBytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  testing::WriteFile(path, bytes);
}

ReleaseBench::ReleaseBench(const fs::path& dir)
    : dir_(dir), key_(testing::SigningKey::FromPEMFile(testing::TestReleaseKeyPath().string())) {
  // The folder has to exist before Serve hands it to nginx.
  fs::create_directories(dir_ / "tree");
  Serve({});
}

ReleaseBench::~ReleaseBench() { nginx.reset(); }

void ReleaseBench::Serve(testing::NginxOptions options) {
  // The port must be read before the reset below destroys the object that knows it. On the first
  // call there is no server, and the port in the options stands.
  if (nginx) options.port = nginx->port();
  // The old server has to be gone before the new one can listen on the same port.
  nginx.reset();
  nginx.emplace(dir_ / "tree", testing::TestPki::Shared().certificate(), testing::TestPki::Shared().private_key(),
                dir_ / "nginx", options);
  if (!nginx->WaitUntilServing()) Die("nginx does not start: " + nginx->log());
}

tool::Published ReleaseBench::Publish(const fs::path& game, std::uint64_t sequence, double* seconds) {
  const fs::path archive = dir_ / ("release-" + std::to_string(sequence) + ".zip");
  if (auto packed = tool::Pack(game, archive); !packed) Die(packed.error().message());
  // Started after the pack, so that compressing the archive is not counted.
  const auto started = Clock::now();
  auto published = tool::Publish({.archive = archive,
                                  .tree = dir_ / "tree",
                                  .base_url = nginx->url(),
                                  .platform = releases::kWindowsPlatform,
                                  .build = "b" + std::to_string(sequence),
                                  .sequence = sequence,
                                  .patch = patch},
                                 key_.key());
  // Taken before the archive is removed, to keep that out of the figure as well.
  if (seconds != nullptr) *seconds = Seconds(started);
  if (!published) Die(published.error().message());
  fs::remove(archive);
  return *published;
}

// Prepare looks for the run log here, so this must stay the same path that the program derives
// from its XDG_CONFIG_HOME.
fs::path ReleaseBench::Root(const fs::path& home) { return home / "QuellStorm" / "installations" / "beta"; }

PrepareRun ReleaseBench::Prepare(const fs::path& home, std::uint64_t current) {
  fs::create_directories(home);
  const fs::path status = home / "status.json";
  const std::vector<std::string> argv = {kProgram.string(), "-gateway",      nginx->url(),
                                         "-status",         status.string(), "-action",
                                         "prepare",         "-current",      std::to_string(current)};
  // Both home variables point into the bench's folder, away from the user's own settings, and
  // SSL_CERT_FILE lets the child accept the test server's certificate.
  const std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + home.string(),
                                        "SSL_CERT_FILE=" + testing::TestPki::Shared().ca_bundle().string()};
  PrepareRun run;
  // The request list also holds earlier traffic, so its length now marks where this run begins:
  // with 12 before and 15 after, the last 3 belong to it.
  const std::size_t before = nginx->requests().size();
  const auto started = Clock::now();
  const auto pid = static_cast<pid_t>(testing::SpawnProgram(
      kProgram, argv, {.env = env, .cwd = home, .out = home / "out.txt", .err = home / "err.txt"}));
  if (pid < 0) Die("cannot start " + kProgram.string());
  int wait_status = 0;
  rusage usage{};
  pid_t waited = -1;
  do {
    // wait4 reports the usage of this one child, while getrusage for children would give the
    // largest peak of all those waited for so far. A signal can interrupt the wait, hence the
    // retry on EINTR.
    waited = ::wait4(pid, &wait_status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  // Read right after the wait, so the time covers starting and running the program but not reading
  // its results.
  run.seconds = Seconds(started);
  if (waited != pid) Die("cannot wait for the updater");
  Result result;
  // The order matters: the exit code means something only after a normal exit, and State only once
  // the status file has been read.
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0 || !readJSON(status, result) ||
      result.State != "ready") {
    Die("prepare failed: " + testing::ReadFile(status) + " " + testing::ReadFile(home / "err.txt"));
  }
  run.directory = platform::PathFromText(result.Directory);
  auto answered = nginx->requests();
  run.answered.assign(answered.begin() + static_cast<std::ptrdiff_t>(before), answered.end());
  for (const auto& request : run.answered) run.fetched += request.body_bytes;
  run.requests = static_cast<int>(run.answered.size());
  // Linux gives ru_maxrss in KiB, so 51200 becomes 52428800 bytes.
  run.peak_rss = static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
  // The log may hold several runs of the same installation; the process id picks out this one.
  run.how = FetchLines(Root(home), pid);
  return run;
}

}  // namespace updater::bench
