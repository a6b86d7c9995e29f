// updater-release: makes the releases that the updater accepts.
//
//   keygen  -o KEY [-key-id ID]            new signing key; prints the key set
//   pack    DIR -o ARCHIVE                 deterministic release archive
//   publish -archive ZIP -tree DIR ...     sign and lay out a static release tree
//   verify  TREE (-keys JSON | -key KEY)   check a tree as the updater would
//   serve   TREE [-addr HOST:PORT]         HTTPS server of a tree for development
//
// Every failure is one line on standard error and exit code 1; a usage
// error exits with 2.

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/flags/flags.h"
#include "internal/base/context.h"
#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/platform/signals.h"
#include "internal/platform/system.h"
#include "internal/releases/keys.h"
#include "internal/releases/manifest.h"
#include "tools/release/certificate.h"
#include "tools/release/files.h"
#include "tools/release/keygen.h"
#include "tools/release/pack.h"
#include "tools/release/publish.h"
#include "tools/release/serve.h"
#include "tools/release/signing.h"
#include "tools/release/verify.h"
#include "tools/release/verify_url.h"

namespace updater::tool {
namespace {

namespace fs = std::filesystem;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr const char* kProgram = "updater-release";

// A command is named in three places that must agree: this text, the comparisons in Run, and the
// list in Run's message for an unknown command.
constexpr const char* kUsage =
    "usage: updater-release COMMAND [ARGUMENTS]\n"
    "\n"
    "  keygen -o KEY [-key-id beta]\n"
    "      new Ed25519 signing key, its private half written to KEY (PKCS#8 PEM, mode 0600);\n"
    "      prints the key set to build the updater with (UPDATER_RELEASE_KEYS)\n"
    "  pack DIR -o ARCHIVE [-platform windows-amd64] [-ignore FILE] [-list]\n"
    "      deterministic release archive of the contents of DIR\n"
    "  publish -archive ZIP -tree TREE -base-url URL -gateway URL -platform P -build LABEL -sequence N\n"
    "          -key KEY [-key-id beta] -keys JSON [-stage DIR]\n"
    "      signs the release and lays it out in the static tree TREE, served at URL on the gateway's origin,\n"
    "      with a key that the updater's key set JSON trusts\n"
    "  verify TREE (-keys JSON | -key KEY [-key-id beta]) [-gateway URL] [-platform P]\n"
    "      checks the releases the tree serves exactly as the updater takes them in\n"
    "  verify GATEWAY_URL (-keys JSON | -key KEY) [-platform P] [-ca CA.pem] [-full] [-tree TREE]\n"
    "      checks the live host as a player's updater would, printing each check\n"
    "  serve TREE [-addr 127.0.0.1:0] [-cert CERT -key KEY | -cert-dir DIR]\n"
    "      HTTPS server of the tree for development and tests\n"
    "\n"
    "Run updater-release COMMAND -h for the flags of one command.\n";

// A command's failure: one line, and the exit code.
int Failed(std::string_view command, std::string_view message) {
  // Gives lines such as "updater-release pack: missing -o". Callers return the result for a
  // failure of the work itself; for a usage error they drop it and return kExitUsage instead.
  platform::WriteErrorLine(std::string(kProgram) + " " + std::string(command) + ": " + std::string(message));
  return kExitFailure;
}

// Parses flags and positional arguments in any order: the flag parser stops
// at the first argument that is not a flag, so the rest is parsed again after it.
struct Arguments {
  std::optional<int> exit;  // set when the command is done (help or a usage error)
  // Owned copies in the order given, without the flags and their values.
  std::vector<std::string> positional;
};
// For "DIR -o out.zip" the first round stops at DIR, which becomes positional, and the second
// round parses "-o out.zip". Each round either returns or drops at least one argument, so the loop
// ends.
Arguments Parse(FlagSet& flags, std::string_view command, std::span<const std::string_view> args) {
  Arguments result;
  for (;;) {
    const FlagSet::Parsed parsed = flags.Parse(args);
    if (parsed.outcome == FlagSet::Outcome::kHelp) {
      // Help that was asked for is a success: it goes to standard output with exit code 0, while a
      // usage error goes to standard error.
      std::cout << parsed.output;
      result.exit = 0;
      return result;
    }
    if (parsed.outcome == FlagSet::Outcome::kError) {
      // Only the first line of the parser's output is kept, so that a failure stays one line.
      // Without a newline, find gives npos and substr keeps the whole text.
      const std::string line = parsed.output.substr(0, parsed.output.find('\n'));
      Failed(command, line);
      result.exit = kExitUsage;
      return result;
    }
    if (parsed.rest.empty()) return result;
    // After "--" everything is positional.
    const bool stop = parsed.rest.data() != args.data() && parsed.rest.data()[-1] == "--";
    // `rest` is the tail of `args`, so the element before it is the last one the parser consumed.
    // The pointer comparison comes first because, when nothing was consumed, there is no element
    // before it in the span. For "-- -a -b" the parser leaves "-a -b" and both become positional,
    // though they look like flags.
    if (stop) {
      for (std::string_view arg : parsed.rest) result.positional.emplace_back(arg);
      return result;
    }
    // Takes a single argument and goes back to the parser, since a flag may follow it.
    result.positional.emplace_back(parsed.rest.front());
    args = parsed.rest.subspan(1);
  }
}

// Fails unless exactly `count` positional arguments were given.
std::optional<int> Expect(std::string_view command, const Arguments& arguments, std::size_t count,
                          std::string_view what) {
  // Comes before the count, so that "pack -h" ends with the help's exit code 0 and not with a
  // complaint about a missing directory. Commands therefore call Expect right after Parse and
  // before using any flag.
  if (arguments.exit) return arguments.exit;
  // The wording covers the two counts that the commands pass, 0 and 1; another count would need
  // its own message.
  if (arguments.positional.size() != count) {
    Failed(command, count == 0 ? "takes no arguments" : "needs exactly one argument: " + std::string(what));
    return kExitUsage;
  }
  return std::nullopt;
}

// Fails when a required flag is empty.
std::optional<int> Require(std::string_view command,
                           std::initializer_list<std::pair<const char*, const std::string*>> flags) {
  // Stops at the first empty flag in the order listed, so one run reports one missing flag. A flag
  // given an empty value, as in -o "", counts as missing too. The values are pointers because the
  // strings are filled in by Parse.
  for (const auto& [name, value] : flags) {
    if (value->empty()) {
      Failed(command, std::string("missing -") + name);
      return kExitUsage;
    }
  }
  return std::nullopt;
}

// Prints nothing but the key set on standard output, so it can be redirected to a file; failures
// go to standard error.
int Keygen(std::span<const std::string_view> args) {
  FlagSet flags("updater-release keygen");
  std::string out, key_id;
  flags.String("o", &out, "", "write the private key to this new file");
  flags.String("key-id", &key_id, kDefaultKeyID, "key ID in the key set");
  const Arguments arguments = Parse(flags, "keygen", args);
  if (auto exit = Expect("keygen", arguments, 0, "")) return *exit;
  if (auto exit = Require("keygen", {{"o", &out}})) return *exit;
  // The qualifier matters: inside this unnamed namespace a plain Keygen would find the command
  // itself, not the function from keygen.h. Pack and Publish below are called the same way for the
  // same reason.
  auto keys = tool::Keygen(out, key_id);
  if (!keys) return Failed("keygen", keys.error().message());
  std::cout << *keys << '\n';
  return 0;
}

int Pack(std::span<const std::string_view> args) {
  FlagSet flags("updater-release pack");
  std::string out;
  PackOptions options;
  flags.String("o", &out, "", "the archive to write");
  flags.String("platform", &options.platform, releases::kWindowsPlatform,
               "whose name rules hold: windows-amd64 (the stricter) or darwin-universal");
  std::string ignore;
  bool list = false;
  flags.String("ignore", &ignore, "",
               "a file of patterns of what else to leave out (beside .git, .svn, .hg, .DS_Store, Thumbs.db, "
               "desktop.ini), one a line");
  flags.Bool("list", &list, false, "print every entry packed (\"+ NAME\") and every name left out (\"- NAME\")");
  const Arguments arguments = Parse(flags, "pack", args);
  if (auto exit = Expect("pack", arguments, 1, "the directory to pack")) return *exit;
  if (auto exit = Require("pack", {{"o", &out}})) return *exit;
  // Checked here, before the ignore file is read or anything is packed, so that a mistyped
  // platform is a usage error with exit code 2.
  if (options.platform != releases::kWindowsPlatform && options.platform != releases::kMacPlatform) {
    Failed("pack", "unknown platform \"" + options.platform + "\" (windows-amd64 or darwin-universal)");
    return kExitUsage;
  }
  if (!ignore.empty()) {
    // 1 << 20 is 1048576 bytes; ReadFile refuses a larger ignore file, and the command then fails
    // with exit code 1.
    constexpr std::int64_t kIgnoreLimit = 1 << 20;
    auto text = ReadFile(ignore, kIgnoreLimit);
    if (!text) return Failed("pack", text.error().message());
    options.ignore = ParseIgnore(*text);
  }
  auto packed = tool::Pack(arguments.positional[0], out, options);
  if (!packed) return Failed("pack", packed.error().message());
  // The list is printed once packing has succeeded, so a failed run shows no entries. The summary
  // line follows it in either case.
  if (list) {
    for (const std::string& name : packed->names) std::cout << "+ " << name << '\n';
    for (const std::string& name : packed->left_out) std::cout << "- " << name << '\n';
  }
  std::cout << out << ": " << packed->entries << " entries, " << packed->unpacked_size << " bytes unpacked, "
            << packed->archive_size << " bytes";
  if (!packed->left_out.empty()) std::cout << ", " << packed->left_out.size() << " names left out";
  std::cout << '\n';
  return 0;
}

// Gathers the request in stages: flags, trusted key set, then signing key. tool::Publish is called
// once these have parsed and loaded, so a bad key set or key file ends the command before
// publishing starts.
int Publish(std::span<const std::string_view> args) {
  FlagSet flags("updater-release publish");
  PublishRequest request;
  std::string archive, tree, key_file, key_id;
  flags.String("archive", &archive, "", "the release archive (as pack makes it)");
  flags.String("tree", &tree, "", "the static tree to publish into");
  flags.String("base-url", &request.base_url, "",
               "where the tree is served: the updater's gateway (https://HOST[:PORT])");
  flags.String("platform", &request.platform, "", "windows-amd64 or darwin-universal");
  flags.String("build", &request.build, "", "the build label");
  flags.Uint64("sequence", &request.sequence, 0, "the release's sequence, above the one the tree serves");
  flags.String("key", &key_file, "", "the private signing key (PKCS#8 PEM)");
  flags.String("key-id", &key_id, kDefaultKeyID, "the signing key's ID in the updater's key set");
  std::string keys_text, gateway, stage;
  flags.String("stage", &stage, "",
               "write the new files here (at their paths in the tree) and only read TREE: what to upload, in the "
               "order the README gives");
  flags.String("keys", &keys_text, "", "the updater's key set (JSON, as UPDATER_RELEASE_KEYS): it must trust the key");
  flags.String("gateway", &gateway, "",
               "the updater's gateway (-gateway of the updater): the archive's url must be on its origin");
  const Arguments arguments = Parse(flags, "publish", args);
  if (auto exit = Expect("publish", arguments, 0, "")) return *exit;
  // Require takes strings, so the numeric sequence is not in this list; left out, it goes into the
  // request as 0. -stage and -key-id are absent because one is optional and the other has a
  // default.
  if (auto exit = Require("publish", {{"archive", &archive},
                                      {"tree", &tree},
                                      {"base-url", &request.base_url},
                                      {"platform", &request.platform},
                                      {"build", &request.build},
                                      {"key", &key_file},
                                      {"keys", &keys_text},
                                      {"gateway", &gateway}})) {
    return *exit;
  }
  // The error is prefixed with the flag's name, since the key set is text from the command line
  // and has no path to point to.
  auto trusted = releases::ParseKeys(keys_text);
  if (!trusted) return Failed("publish", "-keys: " + trusted.error().message());
  request.trusted = std::move(*trusted);
  request.gateway = gateway;
  // Set only when the flag was given, so that the request can tell no stage from an empty path.
  if (!stage.empty()) request.stage = fs::path(stage);
  request.archive = archive;
  request.tree = tree;
  auto key = SigningKey::Load(key_file, key_id);
  if (!key) return Failed("publish", key.error().message());
  auto published = tool::Publish(request, *key);
  if (!published) return Failed("publish", published.error().message());
  std::cout << published->manifest.Platform << ": sequence " << published->manifest.Sequence << ", build "
            << published->manifest.Build << ", " << published->manifest.URL << '\n';
  return 0;
}

// Checks either a live host or a local tree, depending on the positional argument. Both ways share
// the choice of trusted keys, made first, and then go to VerifyUrl or VerifyTree.
int Verify(std::span<const std::string_view> args) {
  FlagSet flags("updater-release verify");
  std::string keys_text, key_file, key_id, gateway, platform;
  flags.String("keys", &keys_text, "", "the updater's key set (JSON, as UPDATER_RELEASE_KEYS)");
  flags.String("key", &key_file, "", "a private signing key (PKCS#8 PEM) whose public half to trust instead");
  flags.String("key-id", &key_id, kDefaultKeyID, "that key's ID");
  flags.String("gateway", &gateway, "", "the updater's gateway (default: the manifest url's origin)");
  flags.String("platform", &platform, "", "check only this platform (default: every platform served)");
  std::string ca, tree;
  bool full = false;
  flags.String("ca", &ca, "", "with a URL: trust the CAs of this PEM file instead of the system's (private hosts)");
  flags.Bool("full", &full, false, "with a URL: also fetch the whole archive and check its SHA-256");
  flags.String("tree", &tree, "", "with a URL: the tree just uploaded, whose envelopes the host must serve");
  const Arguments arguments = Parse(flags, "verify", args);
  if (auto exit = Expect("verify", arguments, 1, "the tree or the gateway URL to verify")) return *exit;
  // The two tests are equal when both flags are empty or both are given, so this refuses both
  // cases and lets exactly one through.
  if (keys_text.empty() == key_file.empty()) {
    Failed("verify", "needs one of -keys and -key");
    return kExitUsage;
  }
  releases::Keys keys;
  // From here on, one non-empty flag means the other is empty. A private key is turned into the
  // key set that trusts it, so the checks below see the same type in either case.
  if (!key_file.empty()) {
    auto key = SigningKey::Load(key_file, key_id);
    if (!key) return Failed("verify", key.error().message());
    keys = key->Keys();
  } else {
    auto parsed = releases::ParseKeys(keys_text);
    if (!parsed) return Failed("verify", "-keys: " + parsed.error().message());
    keys = std::move(*parsed);
  }
  // The prefix alone decides, and it is case-sensitive: anything that does not start with one of
  // these two spellings is taken as the path of a tree. With a URL the argument itself is the
  // gateway and -gateway is not used.
  if (arguments.positional[0].starts_with("https://") || arguments.positional[0].starts_with("http://")) {
    UrlCheckOptions options{.gateway = arguments.positional[0], .keys = std::move(keys), .ca_bundle = ca, .full = full};
    if (!platform.empty()) options.platform = platform;
    if (!tree.empty()) options.tree = fs::path(tree);
    // Each line is printed with std::endl, which flushes it, so progress is visible while a long
    // check such as -full is still running.
    auto checked =
        VerifyUrl(Context::Background(), options, [](const std::string& line) { std::cout << line << std::endl; });
    if (!checked) return Failed("verify", checked.error().message());
    return 0;
  }
  // An empty flag becomes nullopt, which asks for the default, rather than an empty name to match.
  // The views point into the local strings, which outlive the call.
  auto verified =
      VerifyTree(arguments.positional[0], platform.empty() ? std::nullopt : std::optional<std::string_view>(platform),
                 keys, gateway.empty() ? std::nullopt : std::optional<std::string_view>(gateway));
  if (!verified) return Failed("verify", verified.error().message());
  for (const VerifiedRelease& release : *verified) {
    std::cout << release.platform << ": sequence " << release.manifest.Sequence << ", build " << release.manifest.Build
              << ": ok\n";
  }
  // Warnings are computed from releases that have already verified and do not change the exit
  // code, which stays 0.
  for (const std::string& warning : TreeWarnings(arguments.positional[0], *verified)) {
    std::cout << "warning: " << warning << '\n';
  }
  return 0;
}

// Settles the certificate first, either the given pair or a generated one, then starts the server
// and blocks until the stop context is done.
int Serve(std::span<const std::string_view> args) {
  FlagSet flags("updater-release serve");
  ServeOptions options;
  std::string certificate, key, certificate_dir;
  flags.String("addr", &options.address, "127.0.0.1:0", "HOST:PORT to listen on; port 0 takes a free one");
  flags.String("cert", &certificate, "", "server certificate (PEM); with -key");
  flags.String("key", &key, "", "server private key (PEM); with -cert");
  flags.String("cert-dir", &certificate_dir, "",
               "without -cert: a new directory for a generated CA (ca.pem) and server certificate "
               "(default: a new temporary directory)");
  const Arguments arguments = Parse(flags, "serve", args);
  if (auto exit = Expect("serve", arguments, 1, "the tree to serve")) return *exit;
  // The tests differ when exactly one of the two flags is given. Past this point both are set or
  // both are empty, so testing `certificate` alone is enough below.
  if (certificate.empty() != key.empty()) {
    Failed("serve", "-cert and -key go together");
    return kExitUsage;
  }
  options.tree = arguments.positional[0];
  if (certificate.empty()) {
    fs::path directory = certificate_dir;
    // Without -cert-dir a directory with a unique name is made, so servers started side by side do
    // not share certificates. A directory named by the user is created at that path, and failing
    // to make it ends the command.
    if (directory.empty()) {
      std::error_code code;
      const fs::path temporary = fs::temp_directory_path(code);
      if (code) return Failed("serve", "temporary directory: " + code.message());
      auto made = platform::MakeUniqueDirectory(temporary, "updater-release-tls-", platform::Mode::kPrivateDirectory);
      if (!made) return Failed("serve", made.error().message());
      directory = *made;
    } else if (auto made = platform::MakeDirectory(directory, platform::Mode::kPrivateDirectory); !made) {
      return Failed("serve", made.error().message());
    }
    auto made = MakeDevelopmentCertificates(directory);
    if (!made) return Failed("serve", made.error().message());
    options.certificate = made->certificate;
    options.key = made->key;
    // Clients need this path, because the generated CA is not among the ones their system trusts.
    std::cout << "CA certificate: " << platform::PathText(made->ca) << " (SSL_CERT_FILE for the updater)\n";
  } else {
    options.certificate = certificate;
    options.key = key;
  }

  // Made before the server starts, so the stop context exists by the time requests can arrive.
  platform::SignalContext stop = platform::NotifyContext(Context::Background());
  auto server = ReleaseServer::Start(options);
  if (!server) return Failed("serve", server.error().message());
  // std::endl flushes, so a script that reads this through a pipe gets the address at once,
  // although the process keeps running.
  std::cout << "serving " << platform::PathText(options.tree) << " at " << (*server)->url() << std::endl;
  // The loop has no body because Wait does the blocking; when 24 hours pass without a stop it
  // returns false and the wait begins again.
  while (!stop.context.Wait(std::chrono::hours(24))) {
  }
  (*server)->Stop();
  stop.listener->Stop();
  return 0;
}

// Picks the command by exact match on the first argument and passes on the rest, so the commands
// never see their own name. The unqualified calls reach the functions above, which return the exit
// code of the process.
int Run(std::span<const std::string_view> args) {
  if (args.empty()) {
    // Running without a command is a usage error, so the text goes to standard error with code 2;
    // asking for help below prints the same text to standard output with code 0.
    platform::WriteError(kUsage);
    return kExitUsage;
  }
  const std::string_view command = args.front();
  const auto rest = args.subspan(1);
  if (command == "keygen") return Keygen(rest);
  if (command == "pack") return Pack(rest);
  if (command == "publish") return Publish(rest);
  if (command == "verify") return Verify(rest);
  if (command == "serve") return Serve(rest);
  if (command == "help" || command == "-h" || command == "-help" || command == "--help") {
    std::cout << kUsage;
    return 0;
  }
  platform::WriteErrorLine(std::string(kProgram) + ": unknown command \"" + std::string(command) +
                           "\" (keygen, pack, publish, verify, serve)");
  return kExitUsage;
}

}  // namespace
}  // namespace updater::tool

int main(int argc, char** argv) {
  // Skips the program's name. The views point into argv, which lasts as long as the program, so
  // nothing is copied.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return updater::tool::Run(args);
}
